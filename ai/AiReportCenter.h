#pragma once
// Reports of AI content that is offensive, harmful, inaccurate or otherwise
// inappropriate. The centre remembers the most recent AI outputs (so that a
// report can quote one) and delivers a report by the first route that
// works: a POST to the web service, else a draft in the user's e-mail
// application, else a plain text for the user to copy. `sent` says which.
//
// The e-mail route is taken only when the desktop names a mailto handler
// (xdg-open reports success whenever it starts, whether or not anything
// can take the draft). The bearer token goes only over HTTPS or to a
// loopback address.
//
// Threads: the GUI thread; one process-wide instance.

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>

class QNetworkAccessManager;
class QNetworkReply;

namespace velmarinth::ai {

class AiReportCenter : public QObject {
    Q_OBJECT
public:
    struct RecentOutput {
        QString feature;
        QString text;
        QString usageId;
        QDateTime time;
    };
    struct Report {
        QString feature;
        QString output;
        QString usageId;
        QString reason;
        QString comment;
    };
    enum class Route { Backend = 0, Email = 1, Manual = 2 };
    Q_ENUM(Route)

    static constexpr int kMaxRecent = 12;
    static constexpr int kOutputLimit = 8000;
    static constexpr int kMailOutputLimit = 1200;
    static constexpr int kMaxMailtoBytes = 1900;

    static AiReportCenter *instance();
    // The address that receives e-mailed reports.
    static QString supportEmail();
    // `text` cut to `n` characters plus "… [shortened]" when longer (n > 0).
    static QString shortened(const QString &text, int n);

    void configure(const QString &baseUrl, std::function<QString()> accessTokenProvider);
    QString baseUrl() const { return m_baseUrl; }
    void setClientInfo(const QString &appVersion, const QString &platform);
    void recordOutput(const QString &feature, const QString &text, const QString &usageId);
    QList<RecentOutput> recentOutputs() const; // newest first
    void submit(const Report &report);

    QString buildReportText(const Report &report, int outputLimit) const;
    QUrl buildMailtoUrl(const Report &report) const;

    // The desktop's pieces, replaceable for tests: whether a mailto handler
    // is set up, and opening a URL with it.
    void setMailHandlerProbe(std::function<bool()> probe);
    void setUrlOpener(std::function<bool(const QUrl &)> opener);
    // `xdg-mime query default x-scheme-handler/mailto` names a handler.
    static bool desktopHasMailHandler();

signals:
    void sent(velmarinth::ai::AiReportCenter::Route route, const QString &text);

private:
    explicit AiReportCenter(QObject *parent = nullptr);
    void sendByEmail(const Report &report);
    void onBackendReply(QNetworkReply *reply, const Report &report);

    QNetworkAccessManager *m_network = nullptr;
    QString m_baseUrl;
    std::function<QString()> m_accessTokenProvider;
    QString m_appVersion;
    QString m_platform;
    QList<RecentOutput> m_recent; // oldest first
    std::function<bool()> m_mailHandlerProbe;
    std::function<bool(const QUrl &)> m_urlOpener;
};

} // namespace velmarinth::ai

Q_DECLARE_METATYPE(velmarinth::ai::AiReportCenter::Route)
