// Accounts: the REST client and the account manager the controller owns,
// restoring a stored sign-in at start-up, the profile refresh while signed
// in, and opening the account page with a one-time portal token.

#include "app/controller/VelmarinthApp.h"

#include "app/controller/ControllerLog_p.h"
#include "auth/ApiClient.h"
#include "auth/AuthManager.h"
#include "auth/Liveness.h"
#include "foundation/SettingsStore.h"

#include <QDesktopServices>
#include <QThreadPool>
#include <QTimer>

namespace velmarinth {

void VelmarinthApp::createAccountServices()
{
    m_accountReturn = Auth::Liveness::make(this);
    m_apiClient = Auth::ApiClient::create(SettingsStore::instance().backendUrl());
    m_authManager = std::make_unique<Auth::AuthManager>(m_apiClient);
    connect(m_authManager.get(), &Auth::AuthManager::authStateChanged, this, &VelmarinthApp::onAuthStateChanged);
    connect(m_authManager.get(), &Auth::AuthManager::authError, this, &VelmarinthApp::onAuthError);
}

void VelmarinthApp::startAccountServices()
{
    // Runs only while signed in: started and stopped by the sign-in state.
    m_profileTimer = new QTimer(this);
    m_profileTimer->setInterval(m_timings.profileRefreshMs);
    connect(m_profileTimer, &QTimer::timeout, this, [this] {
        if (m_authManager)
            m_authManager->refreshProfile();
    });
    if (m_authManager)
        m_authManager->tryRestoreSession();
}

void VelmarinthApp::stopAccountServices()
{
    if (m_profileTimer)
        m_profileTimer->stop();
    if (m_accountReturn)
        m_accountReturn->revoke();
    // Requests still waiting end now, so no worker holds the process up.
    if (m_apiClient)
        m_apiClient->abortAll();
}

bool VelmarinthApp::isProfileRefreshActive() const
{
    return m_profileTimer && m_profileTimer->isActive();
}

void VelmarinthApp::onAuthStateChanged(Auth::AuthState state)
{
    qCInfo(lcApp) << "Auth state changed:" << int(state);
    // There is no start-up wizard's sign-in in this build: every completed
    // sign-in is "other".
    if (m_lastAuthState == int(Auth::AuthState::Authenticating) && state == Auth::AuthState::SignedIn)
        track(QStringLiteral("sign_in_completed"), {{QStringLiteral("source"), QStringLiteral("other")}});
    m_lastAuthState = int(state);
    syncAnalyticsUserContext();
    if (state == Auth::AuthState::SignedIn) {
        linkAnalyticsDeviceToAccount();
        if (m_profileTimer && !m_profileTimer->isActive())
            m_profileTimer->start();
        flushSessionSyncQueue();
    } else if (state == Auth::AuthState::SignedOut) {
        if (m_profileTimer)
            m_profileTimer->stop();
    }
}

void VelmarinthApp::onAuthError(const QString &message)
{
    qCWarning(lcApp).noquote() << "Auth error:" << message;
}

void VelmarinthApp::onManageAccountClicked()
{
    if (!m_authManager || m_authManager->state() != Auth::AuthState::SignedIn || !m_apiClient) {
        qCWarning(lcApp) << "Manage clicked but not signed in";
        return;
    }
    track(QStringLiteral("manage_account_clicked"));
    const QString accountUrl = SettingsStore::instance().accountUrl();
    QThreadPool::globalInstance()->start([api = m_apiClient, back = m_accountReturn, accountUrl] {
        QString suffix;
        try {
            const QString token = api->requestPortalToken().value(QStringLiteral("portal_token")).toString();
            if (!token.isEmpty())
                suffix = QStringLiteral("#token=") + token;
        } catch (const Auth::ApiError &e) {
            qCWarning(lcApp).noquote() << "Portal token request failed:" << e.message;
        }
        back->post([url = accountUrl + suffix] {
            qCInfo(lcApp) << "Opening account page in browser";
            QDesktopServices::openUrl(QUrl(url));
        });
    });
}

} // namespace velmarinth
