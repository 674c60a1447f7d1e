#pragma once
// Usage analytics: named events with small JSON payloads, queued in memory
// (at most 450, the oldest dropped), sent in batches to the web service's
// analytics endpoint every minute, and kept in analytics_pending.json when a
// run ends with events unsent. The installation is identified by an
// anonymous device id of its own; no account data, address, path, file
// content or secret is part of an event. While the user has switched sharing
// off nothing is collected, sent or kept on disk, and no device id is made.
//
// Threads: everything runs on the thread that owns the object (the GUI
// thread). shutdown() waits for the final batch in a nested event loop that
// excludes user input, for at most its budget.

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

namespace velmarinth::analytics {

struct AnalyticsEvent {
    QString eventName;
    // With "tier" and "signed_in" added by track().
    QJsonObject payload;
    QDateTime clientTimestamp; // UTC
    // Empty: the running program's version / the system's version when sent.
    QString appVersion;
    QString osVersion;
};

class AnalyticsManager : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxQueued = 450;
    static constexpr int kMaxNameLength = 100;

    // The manager's clocks and places; the defaults are the product's.
    struct Options {
        int flushIntervalMs = 60000;
        int transferTimeoutMs = 15000;
        int shutdownBudgetMs = 3000;
        // Where analytics_pending.json lives; empty: the data directory.
        QString dataDir;
        // The current time in UTC; empty: the system clock.
        std::function<QDateTime()> clock;
    };

    explicit AnalyticsManager(QObject *parent = nullptr);
    explicit AnalyticsManager(const Options &options, QObject *parent = nullptr);
    ~AnalyticsManager() override;

    QString deviceId() const { return m_deviceId; }
    bool isEnabled() const { return m_enabled; }
    QString platform() const { return m_platform; }

    void setBaseUrl(const QString &baseUrl);
    void setEnabled(bool enabled);
    void setUserContext(const QString &tier, const QJsonValue &signedIn);

    void start();
    void track(const QString &eventName, const QJsonObject &payload = {});
    void shutdown();

    // What is queued now, oldest first (tests and diagnostics).
    QList<AnalyticsEvent> queuedEvents() const { return m_queue; }
    bool isFlushTimerActive() const;
    bool isBatchInFlight() const { return m_inFlight; }
    bool isShutDown() const { return m_shutDown; }
    QString pendingFilePath() const;
    // The URL batches go to.
    QString eventsUrl() const;

    // The application's version text that events carry.
    static QString appVersionText();

signals:
    void flushCompleted(int accepted);
    void flushFailed(const QString &error);

public slots:
    void onFlushTimer();
    void onReplyFinished(QNetworkReply *reply);

private:
    void loadOrCreateDeviceId(bool create);
    void flush();
    QJsonObject buildBatch() const;
    void loadPending();
    void savePending();
    void removePendingFile();
    QDateTime now() const;

    bool m_enabled = true;
    bool m_shutDown = false;
    bool m_pendingLoaded = false; // analytics_pending.json was read this run
    QString m_deviceId;
    QString m_baseUrl;
    QString m_platform;
    QString m_tier;
    QJsonValue m_signedIn;
    QList<AnalyticsEvent> m_queue;
    QNetworkAccessManager *m_network = nullptr;
    QTimer *m_flushTimer = nullptr;
    bool m_inFlight = false;
    int m_batchCount = 0;
    int m_transferTimeoutMs = 15000;
    int m_shutdownBudgetMs = 3000;
    QString m_dataDir;
    std::function<QDateTime()> m_clock;
};

} // namespace velmarinth::analytics
