#pragma once
// The user's sign-in: state, current profile and the credentials kept
// between runs. Every account operation that talks to the web service runs
// on a pool worker through the REST client and reports back on the GUI
// thread through the signals below; e-mail sign-in, account creation,
// password reset, sign-out, profile refresh, restoring a stored sign-in and
// the OAuth sign-in in the browser (a loopback listener or a
// "velmarinth://oauth/callback" URL).
//
// Threads: the manager lives on the GUI thread; every operation and signal
// is there. Workers share the REST client (shared ownership) and reach the
// manager only through a liveness token: once the manager is gone, or once
// the user signed out after a worker started, its result is dropped. The
// keyring (libsecret, which may block or prompt) is used only from the
// manager's "keyring" thread, one call after another in the order they were
// asked for. A keyring that is locked or not running is not "nothing
// stored": the sign-in then lives in memory for the run (one warning, and
// signInNotRemembered once, so the user learns it on screen) and nothing is
// deleted.

#include "auth/ApiClient.h"
#include "auth/Credentials.h"
#include "auth/UserProfile.h"
#include "foundation/WorkerThread.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class QTcpServer;
class QTcpSocket;
class QTimer;

namespace velmarinth::Auth {

class Liveness;

struct PkcePair {
    QString verifier;  // 86 characters
    QString challenge; // 43 characters, S256 of the verifier
};

// From the operating system's random source.
PkcePair generatePkce();
QString randomHex(int bytes = 16);
QString randomUuid();

// The listener's reading of one request line ("GET /path?query HTTP/1.1"):
// the callback URL, or an empty URL when the line has no target.
QUrl loopbackCallbackUrl(const QByteArray &requestLine);
// The whole HTTP answer the listener gives every request.
QByteArray loopbackCompletionResponse();
// The Apple callback address of the web service.
QString appleCallbackAddress();

class AuthManager : public QObject {
    Q_OBJECT
public:
    struct Timings {
        int signInTimeoutMs = 300000;   // a browser sign-in, start to callback
        int idleConnectionMs = 3000;    // a listener connection that sends no request line
        int keyringDrainMs = 5000;      // destruction waits this long for queued keyring calls
    };
    // The most a listener connection may send before its request line.
    static constexpr int kMaxRequestBytes = 4096;
    // What signInNotRemembered carries.
    static const QString &notRememberedMessage();

    explicit AuthManager(std::shared_ptr<ApiClient> api, QObject *parent = nullptr);
    ~AuthManager() override;

    void setTimings(const Timings &timings);

    void login(const QString &email, const QString &password);
    void registerAccount(const QString &email, const QString &password, const QString &displayName);
    void requestPasswordReset(const QString &email);
    void logout();
    void refreshProfile();
    void tryRestoreSession();
    // Whether tryRestoreSession will likely find a stored sign-in: read from
    // a hint, without the keyring, so the GUI thread may ask at start-up.
    static bool hasStoredSignIn();
    void startOAuth(const QString &provider);
    void handleOAuthCallback(const QUrl &url);

    AuthState state() const { return m_state; }
    std::optional<UserProfile> currentProfile() const { return m_profile; }
    ApiClient *api() const { return m_api.get(); }

    // Waits (bounded) until every keyring call asked for so far has run.
    bool waitForKeyring(int timeoutMs);

signals:
    void authStateChanged(velmarinth::Auth::AuthState state);
    void userProfileUpdated(const velmarinth::Auth::UserProfile &profile);
    void tokenBalanceUpdated(int tokensRemaining);
    void authError(const QString &message);
    void passwordResetSent();
    void logoutComplete();
    // The refresh token could not be stored (no Secret Service on the
    // session bus, or a locked keyring): the sign-in lasts until the
    // program closes. Once per manager, with the text to show the user.
    void signInNotRemembered(const QString &message);

private:
    struct KeyringNotes;
    // What a worker has of the manager: a way back to it. post() queues a
    // function on the GUI thread that runs only while the manager lives and
    // no sign-out happened since the worker started. Workers never touch
    // the manager otherwise.
    struct Return {
        std::shared_ptr<Liveness> live;
        AuthManager *manager = nullptr;
        quint64 generation = 0;
        void post(std::function<void(AuthManager *)> fn) const;
    };
    using Work = std::function<void(ApiClient &api, const Return &back)>;

    void setState(AuthState state);
    void runWorker(Work work);
    static void fetchProfileAndNotify(ApiClient &api, const Return &back);
    static void keepRefreshToken(ApiClient &api, const Return &back);
    void onSignedIn(const UserProfile &profile);
    void onWorkerError(const QString &message);
    void onRestoreRead(quint64 generation, const CredentialResult &profile, const CredentialResult &token);
    void onRestoreFailed(bool refused);
    void onTokensRefreshed();
    void onAuthFailed(const QString &message);

    void keyring(std::function<void()> job);
    void saveRefreshToken(const QString &token);
    void saveProfile(const UserProfile &profile);
    void clearStoredCredentials();

    // OAuth
    quint16 startLoopbackListener();
    void stopLoopbackListener();
    void acceptLoopbackConnection();
    void handleLoopbackRequest(QTcpSocket *socket, QTimer *idle, const std::shared_ptr<QByteArray> &buffer);
    void onSignInTimeout();
    QUrl authorizationUrl() const;

    std::shared_ptr<ApiClient> m_api;
    std::shared_ptr<Liveness> m_live;
    // Bumped by sign-out: results of workers started before are dropped.
    quint64 m_generation = 1;
    AuthState m_state = AuthState::Unknown;
    std::optional<UserProfile> m_profile;
    Timings m_timings;

    // The keyring thread and what its jobs share.
    WorkerThread m_keyringWorker {QStringLiteral("keyring")};
    std::shared_ptr<QObject> m_keyringContext;
    std::shared_ptr<KeyringNotes> m_keyringNotes;

    // The OAuth sign-in in progress.
    QString m_codeVerifier;
    QString m_codeChallenge;
    QString m_expectedState;
    QString m_sentState;
    QString m_oauthProvider;
    QString m_redirectUri;
    bool m_attemptLive = false;
    QPointer<QTcpServer> m_listener;
    QPointer<QTimer> m_signInTimer;
};

} // namespace velmarinth::Auth
