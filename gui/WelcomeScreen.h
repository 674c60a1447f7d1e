#pragma once
// The page shown to a user who is not signed in: one card to sign in with
// e-mail and password, create an account or ask for a password-reset link,
// with three buttons that start an OAuth sign-in. While a stored sign-in is
// restored at start-up a restoring view with a spinner stands in its place.
//
// The screen never talks to the web service: it checks its own fields, emits
// one request signal per submission and shows what its owner reports back
// (setBusy, showError, showResetSent, resetOAuthButtons, setRestoring). It
// never sets itself busy: the owner does, before it starts a request.
// Text from outside (the service's messages) is shown as plain text.
//
// Threads: the GUI thread only.

#include <QFrame>
#include <QPushButton>
#include <QString>
#include <QWidget>

class QLabel;
class QLineEdit;
class QTimer;

namespace velmarinth {

// True when there is no application object or the application palette's
// window colour is dark (HSL lightness below 128). Style sheets ask once, at
// construction; painting asks on every paint.
bool isDarkPalette();

// A provider button ("google", "microsoft", "apple") that paints the
// provider's mark at its left, or a turning arc while its sign-in runs.
class OAuthButton : public QPushButton {
    Q_OBJECT
public:
    explicit OAuthButton(const QString &provider, QWidget *parent = nullptr);

    QString provider() const { return m_provider; }
    bool isLoading() const { return m_loading; }
    // Set by the welcome screen.
    void setLoading(bool loading) { m_loading = loading; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void applyStyle();

    QString m_provider;
    bool m_loading = false;
};

// The four-segment password-strength bar (level 0..4).
class StrengthBar : public QWidget {
    Q_OBJECT
public:
    explicit StrengthBar(QWidget *parent = nullptr);

    void setPassword(const QString &password);
    int level() const { return m_level; }
    // The level a password earns: 0 empty, 1 shorter than 8, then 2 to 4 by
    // the kinds of characters it mixes.
    static int levelFor(const QString &password);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int m_level = 0;
};

class WelcomeScreen : public QWidget {
    Q_OBJECT
public:
    enum Mode { SignIn = 0, CreateAccount = 1, ResetPassword = 2 };

    // The main window passes false: the screen opens on "create account".
    explicit WelcomeScreen(bool signInFirst = false, QWidget *parent = nullptr);

    void setRestoring(bool restoring);
    void showError(const QString &message);
    void setBusy(bool busy);
    void showResetSent();
    void resetOAuthButtons();

    int mode() const { return m_mode; }
    bool isBusy() const { return m_busy; }
    // How long the restoring view waits before it shows its slow-network
    // hint; tests shorten it. Takes effect at the next setRestoring (true).
    void setSlowHintDelay(int ms) { m_slowHintDelayMs = ms; }

    // The parts tests and screenshots look at.
    QFrame *card() const { return m_card; }
    QWidget *restoringView() const { return m_restoringView; }
    QLabel *slowHint() const { return m_slowHint; }
    QLabel *restoringTitle() const { return m_restoringTitle; }
    QLabel *restoringText() const { return m_restoringText; }
    QLabel *titleLabel() const { return m_titleLabel; }
    QLabel *subtitleLabel() const { return m_subtitleLabel; }
    QWidget *errorBanner() const { return m_errorBanner; }
    QLabel *errorLabel() const { return m_errorLabel; }
    OAuthButton *oauthButton(const QString &provider) const;
    QLineEdit *nameEdit() const { return m_nameEdit; }
    QLineEdit *emailEdit() const { return m_emailEdit; }
    QLineEdit *passwordEdit() const { return m_passwordEdit; }
    QLineEdit *confirmEdit() const { return m_confirmEdit; }
    QLabel *nameError() const { return m_nameError; }
    QLabel *emailError() const { return m_emailError; }
    QLabel *passwordError() const { return m_passwordError; }
    QLabel *confirmError() const { return m_confirmError; }
    StrengthBar *strengthBar() const { return m_strengthBar; }
    QPushButton *primaryButton() const { return m_primaryButton; }
    QPushButton *forgotButton() const { return m_forgotButton; }
    QPushButton *createButton() const { return m_createButton; }
    QPushButton *haveAccountButton() const { return m_haveAccountButton; }
    QPushButton *backButton() const { return m_backButton; }
    QLabel *resetSentNote() const { return m_resetSentNote; }

signals:
    void loginRequested(const QString &email, const QString &password);
    void registerRequested(const QString &email, const QString &password, const QString &displayName);
    void oauthRequested(const QString &provider);
    void passwordResetRequested(const QString &email);

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    void buildUi();
    void applyTheme();
    void setMode(int mode);
    void clearFieldErrors();
    bool validate();
    bool validateEmail();
    bool validatePassword();
    void onSubmit();
    void onOAuthClicked(const QString &provider);
    static void showFieldError(QLabel *label, const QString &message);

    int m_mode = CreateAccount;
    bool m_busy = false;
    QFrame *m_card = nullptr;
    QWidget *m_restoringView = nullptr;
    QWidget *m_restoringSpinner = nullptr;
    QLabel *m_restoringTitle = nullptr;
    QLabel *m_restoringText = nullptr;
    QLabel *m_slowHint = nullptr;
    QTimer *m_restoreTimer = nullptr;
    int m_slowHintDelayMs = 6000;
    QLabel *m_brandLabel = nullptr;
    QLabel *m_titleLabel = nullptr;
    QLabel *m_subtitleLabel = nullptr;
    QWidget *m_errorBanner = nullptr;
    QLabel *m_errorLabel = nullptr;
    OAuthButton *m_googleButton = nullptr;
    OAuthButton *m_microsoftButton = nullptr;
    OAuthButton *m_appleButton = nullptr;
    QTimer *m_oauthSpinTimer = nullptr;
    QWidget *m_providerSpacer = nullptr;
    QLabel *m_nameCaption = nullptr;
    QLineEdit *m_nameEdit = nullptr;
    QLabel *m_nameError = nullptr;
    QLabel *m_emailCaption = nullptr;
    QLineEdit *m_emailEdit = nullptr;
    QLabel *m_emailError = nullptr;
    QLabel *m_passwordCaption = nullptr;
    QLineEdit *m_passwordEdit = nullptr;
    QLabel *m_passwordError = nullptr;
    StrengthBar *m_strengthBar = nullptr;
    QLabel *m_confirmCaption = nullptr;
    QLineEdit *m_confirmEdit = nullptr;
    QLabel *m_confirmError = nullptr;
    QPushButton *m_primaryButton = nullptr;
    QWidget *m_linkRow = nullptr;
    QPushButton *m_forgotButton = nullptr;
    QPushButton *m_createButton = nullptr;
    QPushButton *m_haveAccountButton = nullptr;
    QPushButton *m_backButton = nullptr;
    QLabel *m_privacyNote = nullptr;
    QLabel *m_resetSentNote = nullptr;
};

} // namespace velmarinth
