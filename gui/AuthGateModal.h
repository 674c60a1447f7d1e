#pragma once
// A sign-in overlay over the main window's content: a caller that needs a
// signed-in user calls showGate with a short reason and the action to run
// once sign-in succeeds. Everything behind it is dimmed; a centred card
// signs in with e-mail and password, creates an account or starts an OAuth
// sign-in. Like the welcome screen it never talks to the web service: it
// checks its fields, emits a request signal and shows what its owner
// reports back (showError, onAuthenticated).
//
// Esc or a click outside the card closes it (dismissed); the pending action
// then stays stored but never runs unless the owner later reports a sign-in
// while the modal is shown again. While a request from the modal runs,
// further submissions are ignored: two sign-ins in flight could end signed
// out beside a stored token.
//
// Threads: the GUI thread only.

#include <QWidget>

#include <functional>

class QFrame;
class QLabel;
class QLineEdit;
class QPropertyAnimation;
class QPushButton;

namespace velmarinth {

class AuthGateModal : public QWidget {
    Q_OBJECT
public:
    explicit AuthGateModal(QWidget *parent);

    void showGate(const QString &message, std::function<void()> action);
    void showError(const QString &message);
    void onAuthenticated();

    int mode() const { return m_mode; }
    bool isBusy() const { return m_busy; }
    bool hasPendingAction() const { return bool(m_pendingAction); }
    // Shown for a gate and not closed since: false from the moment Esc, a
    // click outside or a sign-in starts the fade-out, though the modal
    // stays on screen until the fade ends.
    bool isOpen() const { return m_open; }

    // The parts tests and screenshots look at.
    QFrame *card() const { return m_card; }
    QLabel *messageLabel() const { return m_messageLabel; }
    QLabel *titleLabel() const { return m_titleLabel; }
    QLineEdit *nameEdit() const { return m_nameEdit; }
    QLineEdit *emailEdit() const { return m_emailEdit; }
    QLineEdit *passwordEdit() const { return m_passwordEdit; }
    QLineEdit *confirmEdit() const { return m_confirmEdit; }
    QLabel *errorLabel() const { return m_errorLabel; }
    QPushButton *primaryButton() const { return m_primaryButton; }
    QLabel *switchLabel() const { return m_switchLabel; }
    QPushButton *providerButton(const QString &provider) const;
    QPropertyAnimation *fadeAnimation() const { return m_fadeAnimation; }

signals:
    void loginRequested(const QString &email, const QString &password);
    void registerRequested(const QString &email, const QString &password, const QString &displayName);
    void oauthRequested(const QString &provider);
    void dismissed();
    void authenticated();

protected:
    bool event(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void buildUi();
    QLineEdit *makeInput(const QString &placeholder, bool password);
    void setMode(int mode);
    void setBusy(bool busy);
    void fadeOut();
    void onSubmit();

    int m_mode = 0;
    bool m_busy = false;
    bool m_open = false;
    std::function<void()> m_pendingAction;
    QFrame *m_card = nullptr;
    QLabel *m_messageLabel = nullptr;
    QLabel *m_titleLabel = nullptr;
    QLineEdit *m_nameEdit = nullptr;
    QLineEdit *m_emailEdit = nullptr;
    QLineEdit *m_passwordEdit = nullptr;
    QLineEdit *m_confirmEdit = nullptr;
    QLabel *m_errorLabel = nullptr;
    QPushButton *m_primaryButton = nullptr;
    QList<QPushButton *> m_providerButtons;
    QLabel *m_switchLabel = nullptr;
    QPropertyAnimation *m_fadeAnimation = nullptr;
};

} // namespace velmarinth
