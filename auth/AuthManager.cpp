/*
 * Drives the sign-in state of the application: it runs the client's blocking calls in worker jobs,
 * keeps the refresh token and profile in the keyring, and reports progress through signals. A
 * worker never changes the manager itself; it posts a function back, and that function is dropped
 * if a sign-out has raised m_generation since the job started. Keyring access for saving,
 * restoring and clearing is queued on one separate thread, so those jobs take effect in the order
 * they were asked for. Sign-in, registration and session restore all end in onSignedIn when they
 * succeed.
 */
#include "auth/AuthManager.h"

#include "auth/Credentials.h"
#include "auth/Liveness.h"
#include "foundation/ThreadHandOff.h"

#include <QJsonDocument>
#include <QLoggingCategory>
#include <QSemaphore>

Q_LOGGING_CATEGORY(lcAuth, "velmarinth.auth")

namespace velmarinth::Auth {

namespace {

// Reads, writes and deletes must agree on these two names; after a rename, entries stored under
// the old name would be neither found nor removed.
const QString kRefreshTokenKey = QStringLiteral("refresh_token");
const QString kProfileKey = QStringLiteral("user_profile");

// The initialiser runs once at program start. Registration under these names lets both types
// travel as arguments of queued signals.
const int kMetaTypes = [] {
    qRegisterMetaType<velmarinth::Auth::AuthState>("velmarinth::Auth::AuthState");
    qRegisterMetaType<velmarinth::Auth::UserProfile>("velmarinth::Auth::UserProfile");
    return 0;
}();

} // namespace

// Shared with the keyring thread's jobs.
struct AuthManager::KeyringNotes {
    // Atomic because unavailable() is called both by keyring jobs and by onRestoreRead, which runs
    // outside them.
    std::atomic<bool> warned {false};
    std::atomic<bool> told {false}; // signInNotRemembered was emitted

    // A keyring that is locked or missing is worth one warning per run;
    // the sign-in keeps working from memory.
    void unavailable(const char *what)
    {
        // exchange returns the previous value, so exactly one caller sees false and warns, even if
        // two arrive together.
        if (!warned.exchange(true))
            qCWarning(lcAuth).noquote() << what
                                        << "(the keyring is locked or not running; the sign-in is kept in memory for this run)";
        else
            qCDebug(lcAuth).noquote() << what << "(keyring unavailable)";
    }
};

AuthManager::AuthManager(std::shared_ptr<ApiClient> api, QObject *parent)
    : QObject(parent)
    , m_api(std::move(api))
    , m_live(Liveness::make(this))
    , m_keyringContext(std::make_shared<QObject>())
    , m_keyringNotes(std::make_shared<KeyringNotes>())
{
    Q_UNUSED(kMetaTypes);
    // Jobs are posted to this object, and its thread decides where they run; the move therefore
    // comes before the first job can be queued.
    m_keyringContext->moveToThread(m_keyringWorker.thread());
    m_keyringWorker.keepAlive(m_keyringContext);
    m_keyringWorker.startEventLoop();
    if (m_api) {
        // Workers can cause these signals to be emitted on their own threads. The default
        // connection type then queues the slot to the manager's thread, so the slots may touch its
        // members without a lock.
        connect(m_api.get(), &ApiClient::tokensRefreshed, this, &AuthManager::onTokensRefreshed);
        connect(m_api.get(), &ApiClient::authFailed, this, &AuthManager::onAuthFailed);
    }
}

AuthManager::~AuthManager()
{
    // Jobs carry a raw pointer to this manager and use it only inside m_live's posts, so revoking
    // comes before anything is taken down.
    m_live->revoke();
    stopLoopbackListener();
    // Deletions and writes already asked for still reach the keyring (a
    // sign-out right before quitting must not leave the token behind).
    waitForKeyring(m_timings.keyringDrainMs);
    m_keyringWorker.stop();
}

const QString &AuthManager::notRememberedMessage()
{
    static const QString text = QStringLiteral(
        "Your sign-in cannot be saved: no keyring (Secret Service) is running, or it is locked. "
        "You stay signed in until Velmarinth closes; after that you will need to sign in again.");
    return text;
}

void AuthManager::setTimings(const Timings &timings)
{
    m_timings = timings;
}

void AuthManager::setState(AuthState state)
{
    if (state == m_state)
        return;
    qCInfo(lcAuth) << "Auth state:" << int(m_state) << "->" << int(state);
    // The new state is stored before the signal goes out, so a slot that asks for the state or
    // starts another operation sees the current one.
    m_state = state;
    emit authStateChanged(state);
}

// ---- workers ---------------------------------------------------------------------

void AuthManager::Return::post(std::function<void(AuthManager *)> fn) const
{
    // The generation is compared when the function runs, not when it is posted. A login started at
    // generation 4 whose result is still queued when logout makes it 5 is dropped.
    live->post([m = manager, g = generation, fn = std::move(fn)] {
        if (g == m->m_generation)
            fn(m);
    });
}

void AuthManager::runWorker(Work work)
{
    if (!m_api)
        return;
    // The generation is copied here, at the start of the job, and the job holds its own share of
    // the client, which therefore outlives the request.
    handoff::startJob(
        [api = m_api, back = Return {m_live, this, m_generation}, work = std::move(work)] { work(*api, back); });
}

void AuthManager::fetchProfileAndNotify(ApiClient &api, const Return &back)
{
    const QJsonObject me = api.getMe();
    // Status 0 puts an unreadable reply among the temporary failures, so a session restore that
    // meets one keeps the stored token.
    if (me.isEmpty())
        throw ApiError(0, QStringLiteral("The server's reply could not be read. Please try again."));
    const UserProfile profile = UserProfile::fromJson(me);
    back.post([profile](AuthManager *m) { m->onSignedIn(profile); });
}

void AuthManager::onSignedIn(const UserProfile &profile)
{
    // The profile is in place and announced before the state turns to SignedIn, so a listener to
    // the state change can already read it.
    m_profile = profile;
    saveProfile(profile);
    emit userProfileUpdated(profile);
    emit tokenBalanceUpdated(profile.tokensRemaining);
    qCInfo(lcAuth).noquote() << "Signed in as" << profile.email;
    setState(AuthState::SignedIn);
}

// Ends a failed sign-in, registration or restore-like job without touching the keyring. The error
// is emitted even when the state was SignedOut already.
void AuthManager::onWorkerError(const QString &message)
{
    if (m_state != AuthState::SignedOut)
        setState(AuthState::SignedOut);
    emit authError(message);
}

// ---- operations --------------------------------------------------------------------

void AuthManager::login(const QString &email, const QString &password)
{
    setState(AuthState::Authenticating);
    runWorker([email, password](ApiClient &api, const Return &back) {
        try {
            api.login(email, password);
            // The token is saved before the profile is fetched. If that fetch gets no answer, the
            // user ends up signed out, but the next start can still restore the session.
            keepRefreshToken(api, back);
            fetchProfileAndNotify(api, back);
        } catch (const ApiError &e) {
            // The message is copied out because the exception is gone by the time the posted
            // function runs.
            back.post([message = e.message](AuthManager *m) { m->onWorkerError(message); });
        }
    });
}

void AuthManager::registerAccount(const QString &email, const QString &password, const QString &displayName)
{
    setState(AuthState::Authenticating);
    runWorker([email, password, displayName](ApiClient &api, const Return &back) {
        try {
            api.registerAccount(email, password, displayName);
            keepRefreshToken(api, back);
            fetchProfileAndNotify(api, back);
        } catch (const ApiError &e) {
            back.post([message = e.message](AuthManager *m) { m->onWorkerError(message); });
        }
    });
}

// Reads the token on the worker but posts the save back to the manager, so that the generation
// check covers it. A direct write from here could land after a sign-out's deletion and bring the
// token back.
void AuthManager::keepRefreshToken(ApiClient &api, const Return &back)
{
    const QString token = api.refreshToken();
    if (!token.isEmpty())
        back.post([token](AuthManager *m) { m->saveRefreshToken(token); });
}

void AuthManager::requestPasswordReset(const QString &email)
{
    // The user hears the same whether or not the address exists or the
    // request went through.
    runWorker([email](ApiClient &api, const Return &back) {
        try {
            api.requestPasswordReset(email);
        } catch (const ApiError &) {
        }
        // Posts through live directly, without the generation check, so the confirmation still
        // arrives if a sign-out happens in the meantime.
        back.live->post([m = back.manager] { emit m->passwordResetSent(); });
    });
}

void AuthManager::logout()
{
    qCInfo(lcAuth) << "Logging out...";
    stopLoopbackListener();
    m_attemptLive = false;
    m_expectedState.clear();

    // Everything started before the sign-out is void from here on.
    ++m_generation;
    // The revoke carries the tokens held now; the client forgets them at
    // once, without waiting for the service.
    const AuthTokens held = m_api ? m_api->heldTokens() : AuthTokens();
    // With no tokens held there is nothing to revoke, and no job is started.
    if (!held.accessToken.isEmpty() || !held.refreshToken.isEmpty())
        runWorker([held](ApiClient &api, const Return &) { api.revokeTokens(held); });

    m_profile.reset();
    // Saves queued earlier run first and are then deleted; saves still on their way from older
    // workers are stopped by the raised generation.
    clearStoredCredentials();
    if (m_api)
        m_api->clearTokens();
    setState(AuthState::SignedOut);
    emit logoutComplete();
}

// Updates the profile of a signed-in user in the background. Failures are logged and change
// nothing here, unlike in fetchProfileAndNotify's callers, which sign the user out.
void AuthManager::refreshProfile()
{
    if (m_state != AuthState::SignedIn)
        return;
    runWorker([](ApiClient &api, const Return &back) {
        try {
            const QJsonObject me = api.getMe();
            if (me.isEmpty())
                throw ApiError(0, QStringLiteral("The server's reply could not be read."));
            const UserProfile profile = UserProfile::fromJson(me);
            back.post([profile](AuthManager *m) {
                // onAuthFailed signs out without raising m_generation, so the check in
                // Return::post would let this result through and put the profile back.
                if (m->m_state != AuthState::SignedIn)
                    return;
                m->m_profile = profile;
                m->saveProfile(profile);
                emit m->userProfileUpdated(profile);
                emit m->tokenBalanceUpdated(profile.tokensRemaining);
                qCDebug(lcAuth) << "Profile refreshed; tokens remaining:" << profile.tokensRemaining;
            });
        } catch (const AuthenticationError &) {
            // The client's authFailed has signed the user out already.
        } catch (const ApiError &e) {
            qCInfo(lcAuth).noquote() << "Periodic profile refresh failed (will retry):" << e.status << e.message;
        }
    });
}

// Restores a session in three steps: a keyring job reads both entries, onRestoreRead judges them,
// and a worker exchanges the refresh token and fetches the profile. The state goes from Unknown
// through Refreshing to SignedIn, or to SignedOut at the first step that fails.
void AuthManager::tryRestoreSession()
{
    qCInfo(lcAuth) << "Attempting session restore from keychain...";
    setState(AuthState::Unknown);
    const quint64 generation = m_generation;
    keyring([live = m_live, m = this, generation] {
        const CredentialResult profile = readCredential(kProfileKey);
        const CredentialResult token = readCredential(kRefreshTokenKey);
        live->post([m, generation, profile, token] { m->onRestoreRead(generation, profile, token); });
    });
}

bool AuthManager::hasStoredSignIn()
{
    // Asks about the refresh token alone, because a cached profile without it cannot restore a
    // session.
    return credentialLikelyStored(kRefreshTokenKey);
}

void AuthManager::onRestoreRead(quint64 generation, const CredentialResult &profile, const CredentialResult &token)
{
    // A sign-in or sign-out since the restore began has the last word.
    if (generation != m_generation || m_state != AuthState::Unknown)
        return;
    // The cached profile can be shown before the service has answered. A missing or damaged one is
    // passed over, since only the token decides whether the restore goes on.
    if (profile.status == CredentialStatus::Ok && !profile.secret.isEmpty()) {
        const QJsonDocument doc = QJsonDocument::fromJson(profile.secret);
        if (doc.isObject()) {
            m_profile = UserProfile::fromJson(doc.object());
            emit userProfileUpdated(*m_profile);
            qCInfo(lcAuth).noquote() << "Cached profile loaded:" << m_profile->email;
        }
    }
    // Tested apart from a missing token, because here a sign-in may well be stored; nothing is
    // deleted, and a later start can try again.
    if (token.status == CredentialStatus::Unavailable) {
        m_keyringNotes->unavailable("Stored sign-in could not be read from the keychain");
        setState(AuthState::SignedOut);
        return;
    }
    const QString refresh = QString::fromUtf8(token.secret);
    if (token.status != CredentialStatus::Ok || refresh.isEmpty()) {
        qCInfo(lcAuth) << "No stored refresh token -- user must sign in";
        setState(AuthState::SignedOut);
        return;
    }
    if (!m_api) {
        setState(AuthState::SignedOut);
        return;
    }
    // Only the refresh token is known at this point; the empty access token with lifetime 0 is a
    // placeholder until refreshTokens brings a real one.
    m_api->setTokens(QString(), refresh, 0);
    setState(AuthState::Refreshing);
    runWorker([](ApiClient &api, const Return &back) {
        try {
            api.refreshTokens(QString());
            // The exchange may have replaced the refresh token, so the one held now is written
            // back.
            keepRefreshToken(api, back);
            fetchProfileAndNotify(api, back);
        } catch (const AuthenticationError &) {
            // This handler must stay ahead of the one for the base class, or a refusal would count
            // as temporary and the dead token would be tried at each start. It also covers a 401
            // from the profile request.
            back.post([](AuthManager *m) { m->onRestoreFailed(true); });
        } catch (const ApiError &e) {
            // No answer, a server error: the stored sign-in may be fine and
            // is kept for the next start.
            qCInfo(lcAuth).noquote() << "Session restore failed:" << e.status << e.message;
            back.post([](AuthManager *m) { m->onRestoreFailed(false); });
        }
    });
}

void AuthManager::onRestoreFailed(bool refused)
{
    setState(AuthState::SignedOut);
    if (refused)
        clearStoredCredentials();
}

void AuthManager::onTokensRefreshed()
{
    if (!m_api)
        return;
    // Takes what the client holds now, not what it held when the signal was sent: after a sign-out
    // that is empty, and nothing is written.
    const QString token = m_api->refreshToken();
    if (!token.isEmpty())
        saveRefreshToken(token);
}

void AuthManager::onAuthFailed(const QString &message)
{
    clearStoredCredentials();
    // The profile is dropped before the state changes and the error comes last, so listeners to
    // either signal find the signed-out state complete.
    m_profile.reset();
    setState(AuthState::SignedOut);
    emit authError(message.isEmpty() ? QStringLiteral("Your session has expired. Please sign in again.") : message);
}

// ---- keyring -----------------------------------------------------------------------

void AuthManager::keyring(std::function<void()> job)
{
    // The queued connection makes the caller return at once, and a save followed by a clear leaves
    // the entry deleted.
    handoff::postTo(m_keyringContext.get(), std::move(job), Qt::QueuedConnection);
}

bool AuthManager::waitForKeyring(int timeoutMs)
{
    if (!m_keyringWorker.isRunning())
        return true;
    // Shared with the job, because after a time-out this function returns while the job is still
    // queued and will release the semaphore later.
    auto done = std::make_shared<QSemaphore>();
    // This job stands behind everything queued so far, so its release means the earlier ones are
    // done. Calling this from the keyring thread would block the very loop that has to run it.
    keyring([done] { done->release(); });
    return done->tryAcquire(1, timeoutMs);
}

void AuthManager::saveRefreshToken(const QString &token)
{
    // An empty value would overwrite a usable token and read as "not signed in" at the next start.
    if (token.isEmpty())
        return;
    keyring([notes = m_keyringNotes, live = m_live, m = this, bytes = token.toUtf8()] {
        if (writeCredential(kRefreshTokenKey, bytes) == CredentialStatus::Ok) {
            qCDebug(lcAuth) << "Refresh token saved to keychain";
            return;
        }
        notes->unavailable("Failed to save refresh token to keychain");
        // A log line reaches nobody who is looking at the window: without
        // being told, the user meets the sign-in page again at the next
        // start and takes the account for lost.
        if (!notes->told.exchange(true))
            live->post([m] { emit m->signInNotRemembered(notRememberedMessage()); });
    });
}

void AuthManager::saveProfile(const UserProfile &profile)
{
    // The profile is turned into bytes before the job is queued, so the job needs neither the
    // manager nor the caller's object. A failure is only logged: without this entry a restore
    // still works from the token.
    keyring([notes = m_keyringNotes, bytes = QJsonDocument(profile.toJson()).toJson(QJsonDocument::Compact)] {
        if (writeCredential(kProfileKey, bytes) != CredentialStatus::Ok)
            notes->unavailable("Failed to save the profile to keychain");
    });
}

void AuthManager::clearStoredCredentials()
{
    keyring([notes = m_keyringNotes] {
        // Both deletions are carried out before either result is looked at, so trouble with the
        // token does not leave the profile behind.
        const CredentialStatus token = deleteCredential(kRefreshTokenKey);
        const CredentialStatus profile = deleteCredential(kProfileKey);
        if (token == CredentialStatus::Unavailable || profile == CredentialStatus::Unavailable)
            notes->unavailable("Stored sign-in could not be removed from the keychain");
        else
            qCDebug(lcAuth) << "Keychain credentials cleared";
    });
}

} // namespace velmarinth::Auth
