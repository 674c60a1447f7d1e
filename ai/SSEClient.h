#pragma once
// Reads the server-sent-event stream of one QNetworkReply at a time and
// hands every event to its owner as a JSON object. It makes no requests:
// the owner posts and passes the reply to start().
//
// The AI endpoints send one "data: " line per event, each a JSON object.
// That is the whole format this reader understands: comment lines, blank
// lines, other fields and "data:" without the space carry nothing here, and
// several data lines are never joined. The answer ends with the reply.
//
// Untrusted input: a line may be at most kMaxLineBytes long; a longer one
// ends the stream with streamError. The reply is read kReadSliceBytes at a
// time, so the reader never holds more than a line and a slice, however
// much the network layer has gathered meanwhile. An error reply's body (HTTP status 400
// and up) is never read as events: it is kept, bounded, for its "detail".
//
// Threads: the reader, its reply and its owner all live on the GUI thread;
// no lock.

#include <QByteArray>
#include <QJsonObject>
#include <QNetworkReply>
#include <QObject>
#include <QString>

namespace velmarinth::ai {

class SSEClient : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype kMaxLineBytes = 8 * 1024 * 1024;
    static constexpr qsizetype kMaxErrorBodyBytes = 64 * 1024;
    static constexpr qsizetype kReadSliceBytes = 256 * 1024;

    explicit SSEClient(QObject *parent = nullptr);
    ~SSEClient() override;

    // Reads `reply` (not owned); a stream being read is first aborted.
    void start(QNetworkReply *reply);
    // Stops reading without a signal; the reply is neither aborted nor
    // deleted.
    void abort();
    bool isActive() const { return m_active; }
    // Received bytes waiting for the end of their line.
    qsizetype bufferedBytes() const { return m_buffer.size(); }

signals:
    void eventReceived(const QJsonObject &event);
    void streamComplete();
    void streamError(const QString &message, QNetworkReply::NetworkError netError = QNetworkReply::NoError,
                     int httpStatus = 0);

private slots:
    void onReadyRead();
    void onFinished();
    void onErrorOccurred(QNetworkReply::NetworkError code);

private:
    // Delivers every complete line of m_buffer in one pass; false when the
    // stream ended (aborted or replaced by a handler, or a line too long).
    bool processBuffer();
    // Reads what the reply holds, a slice at a time, each through
    // processBuffer; false as processBuffer.
    bool drainReply();
    void handleLine(QByteArrayView line);
    void detach();
    void failLineTooLong();
    bool isErrorReply() const;

    QNetworkReply *m_reply = nullptr;
    QByteArray m_buffer;
    bool m_active = false;
    // Bumped whenever the stream being read changes, so that a handler that
    // aborts or restarts the reader from inside eventReceived stops the
    // delivery of the old stream's remaining lines.
    quint64 m_generation = 0;
    QByteArray m_errorBody;
};

} // namespace velmarinth::ai

