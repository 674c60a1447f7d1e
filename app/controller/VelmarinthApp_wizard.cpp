// The start-up tour: when it shows (a first start, a new major version, a
// replay the user asked for), what its signals do (usage events, the Google
// sign-in, permission choices) and where its completion is kept
// ("wizard/completedVersion" and "wizard/lastShownAt" in the native
// settings). GUI thread.

#include "app/controller/VelmarinthApp.h"

#include "analytics/AnalyticsManager.h"
#include "app/controller/ControllerLog_p.h"
#include "auth/AuthManager.h"
#include "gui/StartupWizard.h"

#include <QDateTime>
#include <QJsonValue>
#include <QSettings>
#include <QTimer>

namespace velmarinth {

namespace {

const char *const kCompletedVersion = "wizard/completedVersion";
const char *const kLastShownAt = "wizard/lastShownAt";

} // namespace

bool VelmarinthApp::startupWizardDue(const QVariant &completedVersion, int major)
{
    if (!completedVersion.isValid())
        return true;
    bool ok = false;
    const int stored = completedVersion.toString().trimmed().toInt(&ok, 10);
    return (ok ? stored : 0) < major;
}

QJsonObject VelmarinthApp::telemetryPayload(const QVariantMap &props)
{
    QJsonObject payload;
    for (auto it = props.cbegin(); it != props.cend(); ++it)
        payload.insert(it.key(), QJsonValue::fromVariant(it.value()));
    return payload;
}

void VelmarinthApp::forwardTelemetry(const QString &eventName, const QVariantMap &props)
{
    // The analytics manager drops everything while sharing is off.
    if (m_analytics)
        m_analytics->track(eventName, telemetryPayload(props));
}

void VelmarinthApp::scheduleStartupWizard()
{
    const QVariant stored = QSettings().value(QLatin1String(kCompletedVersion));
    if (!startupWizardDue(stored, StartupWizard::runningMajorVersion())) {
        qCInfo(lcApp) << "StartupWizard not due - completedVersion =" << stored.toString();
        return;
    }
    QTimer::singleShot(m_timings.startupWizardDelayMs, this, [this] { showStartupWizard(false); });
}

void VelmarinthApp::showStartupWizard(bool manual)
{
    MainWindow *window = m_mainWindow.get();
    if (!window)
        return;
    if (!m_startupWizard) {
        m_startupWizard = new StartupWizard(window);
        connect(m_startupWizard, &StartupWizard::telemetryEvent, this, &VelmarinthApp::forwardTelemetry);
        connect(m_startupWizard, &StartupWizard::signInRequested, this, [this] {
            if (!m_authManager)
                return;
            qCInfo(lcApp) << "StartupWizard: signInRequested -> startOAuth(google)";
            setWizardSignIn(true);
            m_authManager->startOAuth(QStringLiteral("google"));
        });
        connect(m_startupWizard, &StartupWizard::permissionChoiceMade, this,
                [](const QString &permission, bool granted) {
                    qCInfo(lcApp).noquote() << "StartupWizard permission:" << permission << "granted=" << granted;
                });
        connect(m_startupWizard, &StartupWizard::wizardDismissed, this, &VelmarinthApp::onStartupWizardDismissed);
    }
    QSettings settings;
    settings.setValue(QLatin1String(kLastShownAt), QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
    int trigger = StartupWizard::Manual;
    QString fromVersion;
    if (!manual) {
        fromVersion = settings.value(QLatin1String(kCompletedVersion)).toString();
        trigger = fromVersion.isEmpty() ? StartupWizard::FirstLaunch : StartupWizard::VersionBump;
    }
    // The dismissal belongs to this showing: an automatic showing after a
    // replay earlier in the run still records its completion.
    m_wizardShowingManual = manual;
    m_startupWizard->showForTrigger(trigger, fromVersion);
    qCInfo(lcApp).nospace() << "StartupWizard shown (manual=" << manual << ")";
}

void VelmarinthApp::onStartupWizardDismissed()
{
    if (m_wizardShowingManual) {
        qCInfo(lcApp) << "StartupWizard manual replay finished" << "(completedVersion unchanged)";
        return;
    }
    markWizardCompleted();
}

void VelmarinthApp::markWizardCompleted()
{
    const int major = StartupWizard::runningMajorVersion();
    QSettings().setValue(QLatin1String(kCompletedVersion), QString::number(major));
    qCInfo(lcApp) << "Startup wizard completed - completedVersion =" << major;
}

} // namespace velmarinth
