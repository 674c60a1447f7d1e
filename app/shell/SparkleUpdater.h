#pragma once
// Update checks: fetch the appcast over HTTPS, verify its Ed25519 signature
// and tell the owner what it says. Nothing is downloaded or installed.
// GUI thread; network replies arrive on it.

#include <QByteArray>
#include <QObject>
#include <QString>

#include <atomic>
#include <string>

class QNetworkAccessManager;
class QNetworkReply;

namespace velmarinth {

struct AppcastItem {
    QString version;        // sparkle:version
    QString shortVersion;   // sparkle:shortVersionString (display)
    QString title;
    QString infoUrl;        // release notes or download page shown to the user
};

// Feed parsing and checks, usable without a network (tests).
namespace appcast {
// Verifies the "sparkle-signatures" comment that ends a signed feed: its
// edSignature covers the first `length` bytes, which must be everything
// before the comment. Returns false with a reason otherwise.
bool verifySignedFeed(const QByteArray &feed, const QByteArray &publicKey32, QString *reason);
// Items of the feed for this platform (sparkle:os absent or "linux").
QList<AppcastItem> parseItems(const QByteArray &feed, QString *reason);
// <0, 0, >0 like strcmp, comparing dotted numeric versions.
int compareVersions(const QString &a, const QString &b);
} // namespace appcast

class SparkleUpdater : public QObject {
    Q_OBJECT
public:
    enum class Outcome { UpToDate, UpdateAvailable, Failed, Skipped };
    Q_ENUM(Outcome)

    // Feed and key from the settings store.
    explicit SparkleUpdater(QObject *parent = nullptr);
    SparkleUpdater(const QString &feedUrl, const QString &publicKeyBase64, QObject *parent = nullptr);
    ~SparkleUpdater() override;

    void checkInBackground();
    void checkForUpdates();
    bool isStarted() const { return m_started; }
    std::string feedUrl() const;

    // True exactly while a recording runs; an update must never end a take.
    static void setRecordingInFlight(bool inFlight);
    static bool recordingInFlight();
    // The close rules an installer would have to ask about.
    static bool canShutdown();
    static void requestShutdown();

    static QString currentVersion();

signals:
    void updateAvailable(const velmarinth::AppcastItem &item, bool userInitiated);
    void upToDate(bool userInitiated);
    void checkFailed(const QString &reason, bool userInitiated);
    void checkFinished(velmarinth::SparkleUpdater::Outcome outcome);

private:
    void start(bool userInitiated);
    void onFinished(QNetworkReply *reply, bool userInitiated);
    void fail(const QString &reason, bool userInitiated);

    QNetworkAccessManager *m_nam = nullptr;
    QByteArray m_feedUrl;
    QByteArray m_publicKey;
    bool m_started = false;
    QNetworkReply *m_pending = nullptr;
    bool m_pendingUserInitiated = false; // someone asked for the running check
};

} // namespace velmarinth

Q_DECLARE_METATYPE(velmarinth::AppcastItem)
