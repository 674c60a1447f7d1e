// Accounts: the REST client and the account manager the controller owns,
// the sign-in page and modal's requests, restoring a stored sign-in at
// start-up, what the sign-in state changes (page, profile refresh, AI token,
// waiting work), the token balance from the profile, and opening the
// account page with a one-time portal token.

#include "app/controller/VelmarinthApp.h"
#include "gui/Sidebar.h"

#include "app/controller/ControllerLog_p.h"
#include "auth/ApiClient.h"
#include "auth/AuthManager.h"
#include "auth/Liveness.h"
#include "ai/AIService.h"
#include "gui/AuthGateModal.h"
#include "gui/WelcomeScreen.h"
#include "foundation/SettingsStore.h"
#include "foundation/ThreadHandOff.h"

#include <QDesktopServices>
#include <QMessageBox>
#include <QTimer>

namespace velmarinth {

void VelmarinthApp::createAccountServices()
{
    m_accountReturn = Auth::Liveness::make(this);
    m_apiClient = Auth::ApiClient::create(SettingsStore::instance().backendUrl());
    m_authManager = std::make_unique<Auth::AuthManager>(m_apiClient);
    Auth::AuthManager *auth = m_authManager.get();
    connect(auth, &Auth::AuthManager::authStateChanged, this, &VelmarinthApp::onAuthStateChanged);
    connect(auth, &Auth::AuthManager::userProfileUpdated, this, &VelmarinthApp::onUserProfileUpdated);
    connect(auth, &Auth::AuthManager::tokenBalanceUpdated, this, &VelmarinthApp::onTokenBalanceUpdated);
    connect(auth, &Auth::AuthManager::authError, this, &VelmarinthApp::onAuthError);
    connect(auth, &Auth::AuthManager::passwordResetSent, this, &VelmarinthApp::onPasswordResetSent);
    connect(auth, &Auth::AuthManager::signInNotRemembered, this, &VelmarinthApp::onSignInNotRemembered);
}

void VelmarinthApp::wireAccount()
{
    // The sign-in page and the modal only ask; the account manager answers
    // through the connections made at construction.
    if (WelcomeScreen *page = m_welcomeScreen) {
        connect(page, &WelcomeScreen::loginRequested, this, &VelmarinthApp::onLoginRequested);
        connect(page, &WelcomeScreen::registerRequested, this, &VelmarinthApp::onRegisterRequested);
        connect(page, &WelcomeScreen::oauthRequested, this, &VelmarinthApp::onOAuthRequested);
        connect(page, &WelcomeScreen::passwordResetRequested, this, &VelmarinthApp::onPasswordResetRequested);
    }
    if (AuthGateModal *gate = m_authGate) {
        connect(gate, &AuthGateModal::loginRequested, this, &VelmarinthApp::onLoginRequested);
        connect(gate, &AuthGateModal::registerRequested, this, &VelmarinthApp::onRegisterRequested);
        connect(gate, &AuthGateModal::oauthRequested, this, &VelmarinthApp::onOAuthRequested);
        connect(gate, &AuthGateModal::dismissed, this, [] { qCInfo(lcApp) << "Sign-in modal dismissed"; });
        if (m_authManager)
            connect(m_authManager.get(), &Auth::AuthManager::authError, gate, &AuthGateModal::showError);
    }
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
    // The page says "Signing you in…" until the restore ends either way:
    // the change to SignedIn or SignedOut ends the restoring view. With no
    // stored sign-in the form stays, with no spinner to flash by.
    if (m_welcomeScreen && expectsStoredSignIn())
        m_welcomeScreen->setRestoring(true);
    if (m_authManager)
        m_authManager->tryRestoreSession();
}

bool VelmarinthApp::expectsStoredSignIn() const
{
    return m_authManager && Auth::AuthManager::hasStoredSignIn();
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

void VelmarinthApp::onLoginRequested(const QString &email, const QString &password)
{
    qCInfo(lcApp).noquote() << "Login requested:" << email;
    if (m_welcomeScreen)
        m_welcomeScreen->setBusy(true);
    if (m_authManager)
        m_authManager->login(email, password);
}

void VelmarinthApp::onRegisterRequested(const QString &email, const QString &password, const QString &displayName)
{
    qCInfo(lcApp).noquote() << "Register requested:" << email;
    if (m_welcomeScreen)
        m_welcomeScreen->setBusy(true);
    if (m_authManager)
        m_authManager->registerAccount(email, password, displayName);
}

void VelmarinthApp::onOAuthRequested(const QString &provider)
{
    // The provider button shows its own spinner: the page stays usable.
    qCInfo(lcApp).noquote() << "OAuth requested:" << provider;
    if (m_authManager)
        m_authManager->startOAuth(provider);
}

void VelmarinthApp::onPasswordResetRequested(const QString &email)
{
    qCInfo(lcApp).noquote() << "Password reset requested:" << email;
    if (m_welcomeScreen)
        m_welcomeScreen->setBusy(true);
    if (m_authManager)
        m_authManager->requestPasswordReset(email);
}

void VelmarinthApp::onPasswordResetSent()
{
    qCInfo(lcApp) << "Password reset email sent";
    if (m_welcomeScreen) {
        m_welcomeScreen->setBusy(false);
        m_welcomeScreen->showResetSent();
    }
}

void VelmarinthApp::onSignOut()
{
    // Everything else follows from the change to SignedOut.
    qCInfo(lcApp) << "User requested sign out";
    if (m_authManager)
        m_authManager->logout();
}

void VelmarinthApp::onAuthStateChanged(Auth::AuthState state)
{
    qCInfo(lcApp) << "Auth state changed:" << int(state);
    // Only a sign-in the user just made counts: a restore or a refresh that
    // ends signed in reports nothing.
    if (m_analytics && m_lastAuthState == int(Auth::AuthState::Authenticating)) {
        if (state == Auth::AuthState::SignedIn) {
            track(QStringLiteral("sign_in_completed"),
                  {{QStringLiteral("source"), m_wizardSignIn ? QStringLiteral("wizard") : QStringLiteral("other")}});
            if (m_wizardSignIn)
                track(QStringLiteral("wizard_signin_completed"));
        }
        m_wizardSignIn = false;
    }
    m_lastAuthState = int(state);
    syncAnalyticsUserContext();

    if (state == Auth::AuthState::SignedIn) {
        linkAnalyticsDeviceToAccount();
        if (m_profileTimer && !m_profileTimer->isActive())
            m_profileTimer->start();
        if (m_aiService && m_apiClient)
            m_aiService->setAccessToken(m_apiClient->accessToken());
        if (m_mainWindow)
            m_mainWindow->showMainPage();
        if (m_welcomeScreen) {
            m_welcomeScreen->setBusy(false);
            m_welcomeScreen->resetOAuthButtons();
        }
        // The action that waited for an account runs only when the user is
        // still looking at the modal: never after Esc or a click outside,
        // not even while the dismissed modal is still fading out.
        if (m_authGate && m_authGate->isVisible() && m_authGate->isOpen())
            m_authGate->onAuthenticated();
        flushSessionSyncQueue();
        checkForUpdatesInBackground();
        if (m_welcomeScreen)
            m_welcomeScreen->setRestoring(false);
        // The account sections show the e-mail.
        if (m_authManager && m_authManager->currentProfile()) {
            if (Sidebar *sidebar = sidebarView())
                sidebar->setUserProfile(m_authManager->currentProfile()->email);
            showProfileOnStage(m_authManager->currentProfile()->email);
        }
    } else if (state == Auth::AuthState::SignedOut) {
        if (m_welcomeScreen)
            m_welcomeScreen->setRestoring(false);
        if (m_profileTimer)
            m_profileTimer->stop();
        if (m_mainWindow)
            m_mainWindow->showWelcome();
        if (Sidebar *sidebar = sidebarView())
            sidebar->setUserProfile(QString());
        showProfileOnStage(QString());
    }
}

void VelmarinthApp::onAuthError(const QString &message)
{
    qCWarning(lcApp).noquote() << "Auth error:" << message;
    // The order matters: setBusy (false) re-enters the form and hides the
    // banner, which showError then fills.
    if (m_welcomeScreen) {
        m_welcomeScreen->setBusy(false);
        m_welcomeScreen->resetOAuthButtons();
        m_welcomeScreen->showError(message);
    }
}

void VelmarinthApp::onSignInNotRemembered(const QString &message)
{
    qCWarning(lcApp).noquote() << "Sign-in not remembered:" << message;
    if (m_signInNoticeBox || !m_mainWindow)
        return;
    // Not modal: the user is signed in and may go on at once.
    auto *box = new QMessageBox(QMessageBox::Information, tr("Sign-in not remembered"), message, QMessageBox::Ok,
                                m_mainWindow.get());
    box->setObjectName(QStringLiteral("signInNotRememberedBox"));
    box->setTextFormat(Qt::PlainText);
    box->setWindowModality(Qt::NonModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    m_signInNoticeBox = box;
    box->show();
}

void VelmarinthApp::onUserProfileUpdated(const Auth::UserProfile &profile)
{
    qCInfo(lcApp).noquote() << "User profile updated:" << profile.email;
    if (Sidebar *sidebar = sidebarView())
        sidebar->setUserProfile(profile.email);
    showProfileOnStage(profile.email);
    m_tokenBalance.totalTokens = profile.tokensRemaining;
    m_tokenBalance.bonusTokens = profile.bonusTokens;
    m_tokenBalance.monthlyRemaining = profile.tokensRemaining - profile.bonusTokens;
    // A negative limit is no limit the service could mean: keep the last one.
    if (profile.monthlyTokenLimit >= 0)
        m_tokenBalance.monthlyLimit = profile.monthlyTokenLimit;
    // The widgets that show the balance (the sidebar's token card, the stage
    // top bar and settings page, the session viewer) take it from here, as
    // the profile sent it.
    emit tokenBalanceChanged(profile.monthlyRemaining, profile.bonusTokens, profile.monthlyTokenLimit);
    if (SessionViewerInterface *viewer = m_views.viewer)
        viewer->setTokenBalance(profile.monthlyRemaining + profile.bonusTokens, profile.monthlyTokenLimit);
    // The Guide view's tokens too, not only after the next AI answer.
    syncGuideAiPanel();
}

void VelmarinthApp::onTokenBalanceUpdated(int totalTokens)
{
    // The balance reaches the widgets through the profile and the AI
    // service's reports.
    qCInfo(lcApp) << "Token balance updated:" << totalTokens;
}

void VelmarinthApp::onManageAccountClicked()
{
    if (!m_authManager || m_authManager->state() != Auth::AuthState::SignedIn || !m_apiClient) {
        qCWarning(lcApp) << "Manage clicked but not signed in";
        return;
    }
    track(QStringLiteral("manage_account_clicked"));
    const QString accountUrl = SettingsStore::instance().accountUrl();
    handoff::startJob([api = m_apiClient, back = m_accountReturn, accountUrl] {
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
