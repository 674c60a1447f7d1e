/*
 * Queues usage events in memory, posts them as JSON batches and keeps unsent ones on disk between
 * runs. track appends to m_queue, the timer calls flush, and onReplyFinished removes what the
 * backend took or rejected and leaves the rest for a later flush. m_inFlight allows one batch at a
 * time, and m_batchCount says how many events at the front of the queue belong to it. start reads
 * the kept file before it records its own event; shutdown sends within a time budget, then saves
 * what is left.
 */
#include "analytics/AnalyticsManager.h"

#include "foundation/AppPaths.h"
#include "foundation/SettingsStore.h"
#include "platform/fs/SaveFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSaveFile>
#include <QSettings>
#include <QSysInfo>
#include <QTimer>
#include <QUuid>
#include <QtDebug>

namespace velmarinth::analytics {

namespace {

const char *const kDeviceIdKey = "analytics/deviceId";
const char *const kPendingFileName = "analytics_pending.json";
// The label events carry until the account state is known.
const char *const kDefaultTier = "anonymous";
// Our own file, but a damaged or planted one must not cost unbounded memory.
constexpr qint64 kMaxPendingFileBytes = 8 * 1024 * 1024;
// The window for events read back from disk: from 604800 seconds (7 days) ago to 86400 seconds (1
// day) ahead. The forward part tolerates a clock that was set back between runs.
constexpr qint64 kKeepWindowSecs = 7 * 24 * 3600;
constexpr qint64 kFutureSlackSecs = 24 * 3600;

QString osVersionText()
{
    return QSysInfo::productVersion();
}

} // namespace

QString AnalyticsManager::appVersionText()
{
    const QString version = QCoreApplication::applicationVersion();
    return version.isEmpty() ? QStringLiteral("1.0.35") : version;
}

AnalyticsManager::AnalyticsManager(QObject *parent)
    : AnalyticsManager(Options(), parent)
{
}

AnalyticsManager::AnalyticsManager(const Options &options, QObject *parent)
    : QObject(parent)
    , m_enabled(SettingsStore::instance().analyticsEnabled())
    // Platform text the program sends about itself.
    , m_platform(QStringLiteral("linux"))
    , m_tier(QString::fromLatin1(kDefaultTier))
    , m_signedIn(false)
    , m_network(new QNetworkAccessManager(this))
    , m_flushTimer(new QTimer(this))
    , m_transferTimeoutMs(options.transferTimeoutMs)
    , m_shutdownBudgetMs(options.shutdownBudgetMs)
    , m_dataDir(options.dataDir)
    , m_clock(options.clock)
{
    m_flushTimer->setInterval(options.flushIntervalMs);
    m_flushTimer->setSingleShot(false);
    // An installation whose user never shared anything gets no id on disk.
    loadOrCreateDeviceId(m_enabled);
    qInfo("AnalyticsManager: %s, device %s",
          m_enabled ? "on" : "off (Settings > Privacy > Share usage data)",
          qPrintable(m_deviceId.isEmpty() ? QStringLiteral("(none)") : m_deviceId));
    connect(m_flushTimer, &QTimer::timeout, this, &AnalyticsManager::onFlushTimer);
    connect(m_network, &QNetworkAccessManager::finished, this, &AnalyticsManager::onReplyFinished);
}

// Without an earlier shutdown call, destruction can wait for the network up to the shutdown
// budget. After one, only the save is repeated, which picks up events tracked since.
AnalyticsManager::~AnalyticsManager()
{
    if (m_shutDown)
        savePending();
    else
        shutdown();
    // A batch still outstanding is abandoned; its answer must not reach a
    // half-destroyed manager.
    disconnect(m_network, nullptr, this, nullptr);
}

QDateTime AnalyticsManager::now() const
{
    // New events are stamped and old ones are aged by this same clock, so a supplied m_clock
    // governs both.
    return (m_clock ? m_clock() : QDateTime::currentDateTimeUtc()).toUTC();
}

void AnalyticsManager::loadOrCreateDeviceId(bool create)
{
    // A store of its own, apart from the program's settings.
    QSettings store(QStringLiteral("Velmarinth"), QCoreApplication::organizationDomain());
    m_deviceId = store.value(QLatin1String(kDeviceIdKey)).toString();
    // A stored id is read even when create is false; only making a new one depends on the flag.
    if (m_deviceId.isEmpty() && create) {
        m_deviceId = QUuid::createUuid().toString(QUuid::WithoutBraces);
        store.setValue(QLatin1String(kDeviceIdKey), m_deviceId);
        store.sync();
    }
}

void AnalyticsManager::setBaseUrl(const QString &baseUrl)
{
    m_baseUrl = baseUrl;
}

QString AnalyticsManager::eventsUrl() const
{
    const QString base = m_baseUrl.isEmpty() ? QString::fromLatin1(SettingsStore::kDefaultBackendUrl) : m_baseUrl;
    // The path brings its own slash, so the base URL is expected without one at its end.
    return base + QStringLiteral("/api/v1/analytics/events");
}

QString AnalyticsManager::pendingFilePath() const
{
    const QString dir = m_dataDir.isEmpty() ? AppPaths::userDataDir() : m_dataDir;
    return dir + QLatin1Char('/') + QLatin1String(kPendingFileName);
}

bool AnalyticsManager::isFlushTimerActive() const
{
    return m_flushTimer->isActive();
}

void AnalyticsManager::setEnabled(bool enabled)
{
    m_enabled = enabled;
    SettingsStore::instance().setAnalyticsEnabled(enabled);
    if (!enabled) {
        m_flushTimer->stop();
        removePendingFile();
        return;
    }
    // The constructor has already loaded any stored id, so an empty one means that none was ever
    // made. The kept file is not read here; if start never ran, savePending merges it.
    if (m_deviceId.isEmpty())
        loadOrCreateDeviceId(true);
    if (!m_flushTimer->isActive())
        m_flushTimer->start();
}

void AnalyticsManager::setUserContext(const QString &tier, const QJsonValue &signedIn)
{
    // Affects later events only, since track copies both values into each payload.
    m_tier = tier;
    m_signedIn = signedIn;
}

void AnalyticsManager::start()
{
    if (!m_enabled)
        return;
    // Makes the destructor run the full shutdown again when start follows an earlier shutdown.
    m_shutDown = false;
    // Comes before track, so that events of the previous run stand ahead of app_launched.
    loadPending();
    m_flushTimer->start();
    track(QStringLiteral("app_launched"), QJsonObject {{QStringLiteral("app_version"), appVersionText()},
                                                       {QStringLiteral("platform"), m_platform},
                                                       {QStringLiteral("os_version"), osVersionText()}});
}

void AnalyticsManager::track(const QString &eventName, const QJsonObject &payload)
{
    if (!m_enabled)
        return;
    AnalyticsEvent event;
    event.eventName = eventName;
    event.payload = payload;
    // Values given by the caller win. The defaults are fixed now, not at sending time, so an event
    // keeps the account state it was recorded under.
    if (!event.payload.contains(QLatin1String("tier")))
        event.payload.insert(QStringLiteral("tier"), m_tier);
    if (!event.payload.contains(QLatin1String("signed_in")))
        event.payload.insert(QStringLiteral("signed_in"), m_signedIn);
    event.clientTimestamp = now();
    m_queue.append(event);
    // The oldest events go first. With 5 events outstanding and 2 of them dropped, m_batchCount
    // falls to 3 and a success removes just those 3.
    while (m_queue.size() > kMaxQueued) {
        m_queue.removeFirst();
        // The dropped event was part of the outstanding batch: its answer
        // must not remove one that was not sent.
        if (m_batchCount > 0)
            --m_batchCount;
    }
}

void AnalyticsManager::onFlushTimer()
{
    flush();
}

QJsonObject AnalyticsManager::buildBatch() const
{
    QJsonArray events;
    for (const AnalyticsEvent &event : m_queue) {
        // Only events read back from disk carry their own versions, so one recorded before an
        // update still reports the version it came from.
        events.append(QJsonObject {
            {QStringLiteral("event_name"), event.eventName},
            {QStringLiteral("payload"), event.payload},
            {QStringLiteral("app_version"), event.appVersion.isEmpty() ? appVersionText() : event.appVersion},
            {QStringLiteral("platform"), m_platform},
            {QStringLiteral("os_version"), event.osVersion.isEmpty() ? osVersionText() : event.osVersion},
            {QStringLiteral("client_timestamp"), event.clientTimestamp.toUTC().toString(Qt::ISODate)},
        });
    }
    return QJsonObject {{QStringLiteral("device_id"), m_deviceId}, {QStringLiteral("events"), events}};
}

void AnalyticsManager::flush()
{
    // Events stay queued until their answer arrives, so a second post in the meantime would send
    // them twice.
    if (m_queue.isEmpty() || m_inFlight)
        return;
    const QByteArray body = QJsonDocument(buildBatch()).toJson(QJsonDocument::Compact);
    QNetworkRequest request {QUrl(eventsUrl())};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setTransferTimeout(m_transferTimeoutMs);
    m_inFlight = true;
    // The batch is the whole queue as it stands. Events tracked while it is under way land behind
    // this count and are left for the next one.
    m_batchCount = int(m_queue.size());
    m_network->post(request, body);
}

void AnalyticsManager::onReplyFinished(QNetworkReply *reply)
{
    if (!reply)
        return;
    // Qt does not allow a reply to be deleted directly in a slot of the finished signal.
    reply->deleteLater();
    // Cleared before any signal goes out: shutdown reads it once its wait ends, and a connected
    // slot may want to flush again.
    m_inFlight = false;
    const int n = qMin(int(m_queue.size()), m_batchCount);
    m_batchCount = 0;
    // Without an HTTP answer the attribute is unset and toInt gives 0, which selects the
    // network-error branch below.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();

    if (status >= 200 && status <= 299) {
        qInfo("AnalyticsManager: sent %d events", n);
        m_queue.remove(0, n);
        emit flushCompleted(n);
    } else if (status >= 400 && status <= 499 && status != 408 && status != 429) {
        // Sending the same batch again would meet the same refusal, so a 400 drops it. 408 and 429
        // are passing conditions and go to the retry branch.
        qWarning("AnalyticsManager: backend rejected the batch (HTTP %d) — dropping %d events", status, n);
        m_queue.remove(0, n);
        emit flushFailed(QStringLiteral("Rejected (HTTP %1)").arg(status));
    } else if (status == 0) {
        const QString error = reply->errorString();
        qWarning("AnalyticsManager: flush failed — %s, will retry", qPrintable(error));
        emit flushFailed(error);
    } else {
        // For 503 or 429, say, nothing leaves the queue; the next flush sends these events again
        // along with newer ones.
        qWarning("AnalyticsManager: HTTP %d, will retry", status);
        emit flushFailed(QStringLiteral("HTTP %1").arg(status));
    }
}

void AnalyticsManager::loadPending()
{
    // Set even when there is no file, so savePending does not read a second time.
    m_pendingLoaded = true;
    QFile file(pendingFilePath());
    if (!file.open(QIODevice::ReadOnly))
        return;
    // An oversized file counts as empty and yields no events, but is still removed below.
    const QByteArray bytes = file.size() <= kMaxPendingFileBytes ? file.read(kMaxPendingFileBytes) : QByteArray();
    file.close();
    // Removed before parsing, so damaged content is met only once. From here the events exist in
    // memory alone until savePending writes them.
    file.remove();

    // Text that is not valid JSON, or has no events array, ends up as an empty array.
    const QJsonArray stored = QJsonDocument::fromJson(bytes).object().value(QLatin1String("events")).toArray();
    const QDateTime current = now();
    const QDateTime oldest = current.addSecs(-kKeepWindowSecs);
    const QDateTime newest = current.addSecs(kFutureSlackSecs);
    QList<AnalyticsEvent> kept;
    for (const QJsonValue &value : stored) {
        const QJsonObject entry = value.toObject();
        const QString name = entry.value(QLatin1String("event_name")).toString();
        const QDateTime when =
            QDateTime::fromString(entry.value(QLatin1String("client_timestamp")).toString(), Qt::ISODateWithMs)
                .toUTC();
        // A time that cannot be parsed is invalid and drops the entry. An event 8 days old goes;
        // one stamped 23 hours ahead stays.
        if (name.isEmpty() || name.size() > kMaxNameLength || !when.isValid() || when < oldest || when > newest)
            continue;
        AnalyticsEvent event;
        event.eventName = name;
        event.payload = entry.value(QLatin1String("payload")).toObject();
        event.clientTimestamp = when;
        event.appVersion = entry.value(QLatin1String("app_version")).toString();
        event.osVersion = entry.value(QLatin1String("os_version")).toString();
        kept.append(event);
    }
    if (kept.isEmpty())
        return;
    qInfo("AnalyticsManager: sending %d events kept from a previous run", int(kept.size()));
    // Older events go in front, so the trimming below takes them first when both sets together
    // exceed the limit.
    kept.append(m_queue);
    m_queue = kept;
    while (m_queue.size() > kMaxQueued)
        m_queue.removeFirst();
}

void AnalyticsManager::removePendingFile()
{
    QFile::remove(pendingFilePath());
}

void AnalyticsManager::savePending()
{
    // With sharing off, nothing may stay on disk, not even what an earlier run kept.
    if (!m_enabled) {
        removePendingFile();
        return;
    }
    // A run that never started has not read what an earlier run kept:
    // those events join this run's instead of being replaced or deleted.
    if (!m_pendingLoaded) {
        m_pendingLoaded = true;
        loadPending();
    }
    // An old file has to go, or the next start would load events that are no longer waiting.
    if (m_queue.isEmpty()) {
        removePendingFile();
        return;
    }
    const qsizetype first = qMax<qsizetype>(0, m_queue.size() - kMaxQueued);
    QJsonArray events;
    for (qsizetype i = first; i < m_queue.size(); ++i) {
        const AnalyticsEvent &event = m_queue.at(i);
        events.append(QJsonObject {
            {QStringLiteral("event_name"), event.eventName},
            {QStringLiteral("payload"), event.payload},
            {QStringLiteral("client_timestamp"), event.clientTimestamp.toUTC().toString(Qt::ISODateWithMs)},
            {QStringLiteral("app_version"), event.appVersion.isEmpty() ? appVersionText() : event.appVersion},
            {QStringLiteral("os_version"), event.osVersion.isEmpty() ? osVersionText() : event.osVersion},
        });
    }
    const int count = int(events.size());
    const QString path = pendingFilePath();
    // QSaveFile does not create missing directories.
    QDir().mkpath(QFileInfo(path).absolutePath());
    // Data goes to a temporary file that replaces the target only on commit, so an early return
    // here leaves no half-written file.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        qWarning("AnalyticsManager: could not keep %d unsent events: %s", count, qPrintable(file.errorString()));
        return;
    }
    const QByteArray bytes =
        QJsonDocument(QJsonObject {{QStringLiteral("version"), 1}, {QStringLiteral("events"), events}})
            .toJson(QJsonDocument::Compact);
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        qWarning("AnalyticsManager: could not keep %d unsent events: %s", count, qPrintable(file.errorString()));
        return;
    }
    if (velmarinth::platform::commitSaveFile(file))
        qInfo("AnalyticsManager: kept %d unsent events for the next launch", count);
    else
        qWarning("AnalyticsManager: could not keep %d unsent events: %s", count, qPrintable(file.errorString()));
}

void AnalyticsManager::shutdown()
{
    m_shutDown = true;
    m_flushTimer->stop();
    if (!m_enabled) {
        // Emptied so that a later start in the same run has nothing from before to send.
        m_queue.clear();
        removePendingFile();
        return;
    }
    if (!m_queue.isEmpty()) {
        QElapsedTimer budget;
        budget.start();
        while (!m_queue.isEmpty()) {
            // The budget covers all rounds together: with 2000 ms allowed and 1500 spent, the next
            // wait lasts at most 500.
            const qint64 remaining = m_shutdownBudgetMs - budget.elapsed();
            if (remaining <= 0)
                break;
            // A batch already under way is waited for instead of being posted again.
            if (!m_inFlight) {
                flush();
                // With nothing posted, no answer would come to end the wait.
                if (!m_inFlight)
                    break;
            }
            QEventLoop loop;
            bool failed = false;
            // The answer is delivered by the event loop, so connecting before exec cannot miss it.
            // The lambdas refer to locals of this round, hence the disconnects after it.
            const auto done = connect(this, &AnalyticsManager::flushCompleted, &loop, [&loop] { loop.quit(); });
            const auto fail = connect(this, &AnalyticsManager::flushFailed, &loop, [&loop, &failed] {
                failed = true;
                loop.quit();
            });
            // The loop is the timer's context object, so a timer still pending when the loop is
            // gone does nothing.
            QTimer::singleShot(int(remaining), &loop, &QEventLoop::quit);
            // User input is held back, so clicks and keys cannot start new work in the middle of
            // shutdown.
            loop.exec(QEventLoop::ExcludeUserInputEvents);
            disconnect(done);
            disconnect(fail);
            // Still in flight means that time ran out, and a failure is not retried here. After a
            // success another round sends events that were added during the wait.
            if (m_inFlight || failed)
                break;
        }
    }
    // This includes a batch that was never answered, so the next launch sends it again even if the
    // backend did receive it.
    savePending();
}

} // namespace velmarinth::analytics
