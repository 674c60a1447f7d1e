#pragma once
// The client of the web service's AI endpoints. One streamed request at a
// time: a POST with a JSON body whose answer arrives as server-sent events
// (SSEClient), collected and turned into signals (chunks, the finished
// answer of each request kind, token balance, readable errors). The undo
// refund of an edit command is the one request answered with plain JSON.
//
// Every refusal and failure of a streamed request ends in one `error`
// (after `tokensExhausted` for a request refused for lack of tokens),
// except the first authentication failure of a request: that refreshes the
// token through the account layer and sends the same request again, with
// the same idempotency key, once.
//
// The bearer token is only sent over HTTPS or to a loopback address, and
// never logged.
//
// Threads: the service, its reader, its replies and every signal live on
// the GUI thread. The one job elsewhere is the token refresh of the
// automatic retry, on Qt's global thread pool; its outcome comes back
// queued. The account layer guards its own token state.

#include "ai/AiRequestRecords.h"

#include <QFuture>
#include <QImage>
#include <QJsonObject>
#include <QList>
#include <QMetaObject>
#include <QNetworkReply>
#include <QObject>
#include <QRect>
#include <QString>

class QNetworkAccessManager;

namespace velmarinth::Auth {
class ApiClient;
}

namespace velmarinth::ai {

class SSEClient;

// The request kind of a stream: decides where its events go.
using AiRequestKind = QString;

class AIService : public QObject {
    Q_OBJECT
public:
    explicit AIService(QObject *parent = nullptr);
    ~AIService() override;

    void setApiClient(Auth::ApiClient *client);
    void setBackendUrl(const QString &url);
    QString backendUrl() const { return m_backendUrl; }
    void setAccessToken(const QString &token);
    bool isReady() const;
    QString notReadyReason() const;
    int tokensRemaining() const { return m_tokensRemaining; }
    QString lastEditUsageId() const { return m_editUsageId; }
    // A streamed request is in flight or waits for its token refresh.
    bool isBusy() const { return m_busy || m_refreshPending; }
    QString currentKind() const { return m_currentKind; }
    // Stops reading the current answer and drops a pending resend; emits
    // nothing.
    void cancelRequest();
    // The per-request transfer time-out (30000 ms).
    void setTransferTimeout(int ms);

    // ---- streamed requests ---------------------------------------------
    void analyse(const QString &action, const QImage &frame);
    void ask(const QString &question, const QImage &frame);
    void describeSnapshot(const QImage &frame, const QString &key, const KeyframeMeta &meta);
    void summariseSession(const QString &sessionId, const QList<SummaryFrame> &frames);
    void smartExtract(const QImage &frame, const QString &formatHint);
    void resolveEditCommand(const QString &instruction, const QString &contextJson, const QImage &frame,
                            bool *instructionTrimmed = nullptr);
    void polishScript(const QString &format, const QString &audience, const QList<recording::PolishFrame> &frames,
                      const QString &userHint, const QString &sessionTitle, qint64 recordingDurationMs);

    // ---- plain JSON ------------------------------------------------------
    void requestUndoRefund(const QString &usageId);

    // The caps of the request bodies.
    static constexpr int kMaxQuestionChars = 2000;
    static constexpr int kMaxInstructionChars = 4000;
    static constexpr int kMaxContextChars = 2000;
    static constexpr int kMaxSummaryImages = 5;
    static constexpr int kMaxPolishFrames = 20;

signals:
    void tokenReceived(const QString &text);
    void analysisComplete(const QString &fullText, const QString &action);
    void polishScriptReady(const QJsonObject &script);
    void highlightReady(const QJsonObject &response);
    void highlightSkimReady(const QJsonObject &response);
    void smartExtractReady(const QString &result, const QString &format);
    void contentReady(const QString &markdown, const QString &format);
    void snapshotDescriptionChunk(const QString &key, const QString &text);
    void snapshotDescriptionReady(const QString &key, const QString &fullText);
    void editCommandReady(const QString &json);
    void editUndoRefundResult(bool refunded, int tokensRemaining);
    void tokensChanged(int remaining);
    void tokensExhausted();
    void error(const QString &message);

private:
    enum class RefreshOutcome { Refreshed, Refused, Failed };

    // Steps 1 and 2 of every streamed request; false (and `error`) when
    // refused.
    bool admit();
    // False when the request was cancelled while its refresh waited.
    bool prepareRequest();
    void begin(const QString &kind);
    void postStream(const QString &path, const QJsonObject &body);
    void handleSseEvent(const QJsonObject &event);
    void onStreamComplete();
    void onStreamError(const QString &message, QNetworkReply::NetworkError netError, int httpStatus);
    void retryAfterRefresh();
    void settleRefresh(quint64 serial, RefreshOutcome outcome, const QString &failure);
    void dropPendingRefresh();
    void fail(const QString &message);
    bool mayCarryToken(const QUrl &url) const;

    Auth::ApiClient *m_apiClient = nullptr;
    QString m_lastPath;
    QJsonObject m_lastBody;
    bool m_retried = false;
    QString m_idempotencyKey;
    QNetworkAccessManager *m_network = nullptr;
    SSEClient *m_sse = nullptr;
    QString m_backendUrl;
    QString m_accessToken;
    int m_tokensRemaining = -1;
    AiRequestKind m_currentKind;
    QString m_accumulated;
    bool m_busy = false;
    QString m_extractFormat;
    QString m_contentFormat;
    QString m_snapshotKey;
    QString m_editUsageId;

    // The automatic retry: a refresh job is running for the request of
    // this serial; its two single-shot connections go together.
    bool m_refreshPending = false;
    quint64 m_refreshSerial = 0;
    QMetaObject::Connection m_onRefreshed;
    QMetaObject::Connection m_onRefused;
    QFuture<void> m_refreshJob;
    // Bumped by every request and by cancelRequest.
    quint64 m_requestSerial = 0;
};

} // namespace velmarinth::ai
