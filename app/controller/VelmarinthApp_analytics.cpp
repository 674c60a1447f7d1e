// Usage analytics of the controller (launch, first use of a feature,
// mirroring sessions, takes, quit), the local HTTP interface for local
// tools, and the account's session sync and device link.
//
// Nothing here carries an address, a path, an e-mail address, a token or
// file content: events hold names, counts, durations and reasons.

#include "app/controller/VelmarinthApp.h"

#include "analytics/AnalyticsManager.h"
#include "app/controller/ControllerLog_p.h"
#include "auth/ApiClient.h"
#include "auth/AuthManager.h"
#include "auth/Liveness.h"
#include "foundation/SettingsStore.h"
#include "mcp/LocalApiServer.h"
#include "foundation/ThreadHandOff.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QSettings>

#include <cmath>

namespace velmarinth {

namespace {

const char *const kPendingSyncs = "pendingSessionSyncs";

QString currentVersion()
{
    return analytics::AnalyticsManager::appVersionText();
}

// Half away from zero, as the service's reports round.
double roundToTenths(double seconds)
{
    const double scaled = seconds * 10.0;
    return double(qint64(scaled + (scaled >= 0 ? 0.5 : -0.5))) / 10.0;
}

} // namespace

void VelmarinthApp::createLocalTools()
{
    m_analytics = std::make_unique<analytics::AnalyticsManager>();
    m_analytics->setBaseUrl(SettingsStore::instance().backendUrl());

    m_localApi = std::make_unique<mcp::LocalApiServer>();
    m_localApi->setSessionsRoot(SettingsStore::instance().sessionsFolder());
    if (!m_localApi->start(m_ports.localApi))
        qCWarning(lcApp).noquote() << QStringLiteral("MCP local API failed to start (port %1 may be in use)")
                                          .arg(m_ports.localApi);
    connect(m_localApi.get(), &mcp::LocalApiServer::requestServed, this,
            [](const QString &method, const QString &path, int statusCode) {
                qCDebug(lcApp).noquote() << "MCP" << statusCode << method << path;
            });
}

void VelmarinthApp::track(const QString &eventName, const QJsonObject &payload)
{
    if (m_analytics)
        m_analytics->track(eventName, payload);
}

void VelmarinthApp::trackAppUpdated()
{
    QSettings settings;
    const QString previous = settings.value(QStringLiteral("analytics/lastRunVersion")).toString();
    const QString current = currentVersion();
    if (previous == current)
        return;
    settings.setValue(QStringLiteral("analytics/lastRunVersion"), current);
    QString from = previous;
    if (from.isEmpty()) {
        // A first launch ever reports nothing; a version from before this
        // key existed is known only by its completed start-up wizard.
        if (!settings.contains(QStringLiteral("wizard/completedVersion")))
            return;
        from = QStringLiteral("unknown");
    }
    track(QStringLiteral("app_updated"), {{QStringLiteral("from"), from},
                                          {QStringLiteral("to"), current},
                                          {QStringLiteral("new_version"), current}});
}

void VelmarinthApp::trackFeatureFirstUse(const QString &feature)
{
    // With sharing off nothing is written either, so the first use after
    // sharing is switched on is still reported.
    if (!m_analytics || !m_analytics->isEnabled() || m_firstUseThisRun.contains(feature))
        return;
    m_firstUseThisRun.insert(feature);
    QSettings settings;
    const QString key = QStringLiteral("analytics/firstUse/") + feature;
    if (settings.value(key, false).toBool())
        return;
    settings.setValue(key, true);
    track(QStringLiteral("ux_feature_first_use"), {{QStringLiteral("feature"), feature}});
}

void VelmarinthApp::trackMirroringStarted()
{
    if (!m_mirroringStartPending)
        return;
    m_mirroringStartPending = false;
    track(QStringLiteral("mirroring_started"));
}

void VelmarinthApp::reportRecordingEnded(recording::PausableTimer &record, const char *reason)
{
    if (!record.clock.isValid())
        return;
    const qint64 elapsed = record.clock.elapsed();
    const qint64 paused = record.pauses.pausedBefore(elapsed);
    record.clock.invalidate();
    record.pauses.clear();
    if (!m_analytics)
        return;
    track(QStringLiteral("recording_ended"), recordingEndedPayload(record.source, elapsed, paused, reason));
}

QJsonObject VelmarinthApp::recordingEndedPayload(const QString &source, qint64 elapsedMs, qint64 pausedMs,
                                                 const char *reason)
{
    QJsonObject payload {{QStringLiteral("source"), source},
                         {QStringLiteral("duration_s"), roundToTenths(double(elapsedMs - pausedMs) / 1000.0)}};
    if (pausedMs >= 500)
        payload.insert(QStringLiteral("paused_s"), qint64(std::floor(double(pausedMs) / 1000.0 + 0.5)));
    if (reason)
        payload.insert(QStringLiteral("reason"), QString::fromLatin1(reason));
    return payload;
}

void VelmarinthApp::trackQuit()
{
    if (m_desktopTakeTelemetry.clock.isValid())
        reportRecordingEnded(m_desktopTakeTelemetry, "quit");
    if (m_mirrorTakeTelemetry.clock.isValid()) {
        // The mirror take recorder joins the controller with the take flows;
        // until then a running mirror take is known by its record alone.
        reportRecordingEnded(m_mirrorTakeTelemetry, "quit");
    }
    if (m_mirroringStartMs >= 0 && m_analytics) {
        const double seconds = double(qMax<qint64>(0, m_clock() - m_mirroringStartMs)) / 1000.0;
        track(QStringLiteral("session_duration"), {{QStringLiteral("duration"), QString::number(seconds, 'f', 1)}});
        track(QStringLiteral("mirroring_ended"), {{QStringLiteral("reason"), QStringLiteral("quit")}});
    }
    m_mirroringStartMs = -1;
}

void VelmarinthApp::syncAnalyticsUserContext()
{
    if (!m_analytics)
        return;
    QJsonValue signedIn(false);
    if (m_authManager) {
        const auto state = m_authManager->state();
        if (state == Auth::AuthState::Unknown || state == Auth::AuthState::Refreshing)
            signedIn = QStringLiteral("unknown");
        else
            signedIn = state == Auth::AuthState::SignedIn;
    }
    // The tier is the account's plan, which the profile does not tell here:
    // the manager keeps its own label.
    m_analytics->setUserContext(QStringLiteral("anonymous"), signedIn);
}

// ---- session sync and the device link -------------------------------------------------

void VelmarinthApp::flushSessionSyncQueue()
{
    qCInfo(lcApp) << "Flushing pending session sync queue";
    if (!m_apiClient || !m_authManager || m_authManager->state() != Auth::AuthState::SignedIn)
        return;
    QSettings settings;
    const int size = settings.beginReadArray(QLatin1String(kPendingSyncs));
    QList<QJsonObject> records;
    for (int i = 0; i < size; ++i) {
        settings.setArrayIndex(i);
        records.append({{QStringLiteral("session_id"), settings.value(QStringLiteral("session_id")).toString()},
                        {QStringLiteral("duration"), settings.value(QStringLiteral("duration")).toDouble()},
                        {QStringLiteral("device_id"), settings.value(QStringLiteral("device_id")).toString()}});
    }
    settings.endArray();
    if (records.isEmpty()) {
        qCInfo(lcApp) << "No pending session syncs";
        return;
    }
    qCInfo(lcApp) << "Syncing" << records.size() << "pending sessions";
    // The worker has its own copy; the settings are rewritten on this thread.
    handoff::startJob([api = m_apiClient, back = m_accountReturn, self = this, records] {
        QList<QJsonObject> kept;
        for (const QJsonObject &record : records) {
            try {
                api->syncSessions(record);
                qCInfo(lcApp).noquote() << "Synced session:" << record.value(QLatin1String("session_id")).toString();
            } catch (const Auth::ApiError &e) {
                qCWarning(lcApp).noquote() << "Session sync failed:" << e.message;
                kept.append(record);
            }
        }
        // Runs on the controller only while it lives (the call is dropped
        // with it otherwise), so `self` is valid there.
        back->post([self, kept] { self->storePendingSessionSyncs(kept); });
    });
}

void VelmarinthApp::storePendingSessionSyncs(const QList<QJsonObject> &records)
{
    QSettings settings;
    settings.remove(QLatin1String(kPendingSyncs));
    settings.beginWriteArray(QLatin1String(kPendingSyncs), int(records.size()));
    for (int i = 0; i < records.size(); ++i) {
        settings.setArrayIndex(i);
        const QJsonObject &record = records.at(i);
        settings.setValue(QStringLiteral("session_id"), record.value(QLatin1String("session_id")).toString());
        settings.setValue(QStringLiteral("duration"), record.value(QLatin1String("duration")).toDouble());
        settings.setValue(QStringLiteral("device_id"), record.value(QLatin1String("device_id")).toString());
    }
    settings.endArray();
    settings.sync();
}

void VelmarinthApp::syncSessionMetadata(const QJsonObject &metadata)
{
    if (!m_apiClient || !m_authManager || m_authManager->state() != Auth::AuthState::SignedIn)
        return;
    // A failed upload of a finished take is dropped; only the queue retries.
    handoff::startJob([api = m_apiClient, metadata] {
        try {
            api->syncSessions(metadata);
            qCInfo(lcApp) << "Session sync complete";
        } catch (const Auth::ApiError &) {
        }
    });
}

void VelmarinthApp::linkAnalyticsDeviceToAccount()
{
    if (!m_analytics || !m_analytics->isEnabled() || !m_apiClient)
        return;
    const QString deviceId = m_analytics->deviceId();
    const QString platform = m_analytics->platform();
    static const QStringList kPlatforms {QStringLiteral("macos"), QStringLiteral("windows"), QStringLiteral("linux")};
    if (deviceId.isEmpty() || !kPlatforms.contains(platform))
        return;
    handoff::startJob([api = m_apiClient, deviceId, platform] {
        try {
            api->linkDevice(deviceId, platform);
        } catch (const Auth::ApiError &e) {
            qCWarning(lcApp).noquote() << "Analytics device link failed (will retry next launch):" << e.message;
        }
    });
}

} // namespace velmarinth
