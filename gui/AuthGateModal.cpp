/*
 * Builds the overlay once in the constructor and then reuses it for each gate. showGate stores the
 * caller's action, resets the form and starts the fade-in; from there the user submits the card,
 * picks a provider or closes the modal. A submission passes the field checks, marks the modal busy
 * and leaves as a signal; the owner answers with showError, which makes the form usable again, or
 * onAuthenticated, which closes it and runs the stored action. setMode switches the one set of
 * widgets between sign-in and registration, and because it also hides the error label, an error
 * has to be shown after it.
 */
#include "gui/AuthGateModal.h"

#include "foundation/ThemePalette.h"
#include "gui/WelcomeScreen.h"

#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmarinth {

namespace {

// Pairs of style sheet colours, dark first and light second, chosen by the flag the struct is
// initialised with. The returned views point into string literals, so they outlive the struct and
// can be passed straight to arg().
struct ModalColours {
    bool dark;
    QLatin1String pick(const char *d, const char *l) const { return QLatin1String(dark ? d : l); }
    QLatin1String cardBackground() const { return pick("#1A1A1A", "#FFFFFF"); }
    QLatin1String cardBorder() const { return pick("rgba(255,255,255,0.08)", "rgba(0,0,0,0.06)"); }
    QLatin1String providerBackground() const { return pick("#2A2A2A", "#F5F5F7"); }
    QLatin1String separator() const { return pick("#3A3A3A", "#D5D5D8"); }
    QLatin1String providerText() const { return pick("#FFFFFF", "#1D1D1F"); }
    QLatin1String providerHover() const { return pick("#2c2c32", "#E8E8E8"); }
    QLatin1String fieldBackground() const { return pick("#2A2A2A", "#F0F0F2"); }
    QLatin1String fieldText() const { return pick("#FFFFFF", "#1D1D1F"); }
    QLatin1String fieldBorder() const { return pick("#3A3A3A", "#D5D5D8"); }
    QLatin1String fieldFocus() const { return pick("#6C63FF", "#5B4FD6"); }
    QLatin1String placeholder() const { return pick("#777777", "#86868B"); }
};

// Makes a one pixel line that stretches sideways. It clears its own border because the card's
// style sheet has a rule for QFrame, which would otherwise reach this frame too and draw a rounded
// outline around it.
QFrame *separatorLine(const QString &colour, QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setFixedHeight(1);
    line->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    line->setStyleSheet(QStringLiteral("background-color: %1; border: none;").arg(colour));
    return line;
}

} // namespace

// The widget starts hidden and transparent, and the animation object is created before the form is
// built. One animation serves both directions: showGate and fadeOut set its start and end values
// before running it.
AuthGateModal::AuthGateModal(QWidget *parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);
    m_fadeAnimation = new QPropertyAnimation(this, "windowOpacity", this);
    m_fadeAnimation->setDuration(250);
    m_fadeAnimation->setEasingCurve(QEasingCurve::OutCubic);
    setWindowOpacity(0);
    hide();
    buildUi();
}

// Finds a button by the key stored in its dynamic "provider" property, for example "google", and
// not by its caption. Returns null for a key that buildUi did not register.
QPushButton *AuthGateModal::providerButton(const QString &provider) const
{
    for (QPushButton *button : m_providerButtons)
        if (button->property("provider").toString() == provider)
            return button;
    return nullptr;
}

// Creates a field styled for the palette in use at this moment. The field is first a child of the
// modal; adding it to the card's layout in buildUi moves it under the card.
QLineEdit *AuthGateModal::makeInput(const QString &placeholder, bool password)
{
    const ModalColours colours {isDarkPalette()};
    auto *edit = new QLineEdit(this);
    edit->setPlaceholderText(placeholder);
    edit->setFixedHeight(44);
    if (password)
        edit->setEchoMode(QLineEdit::Password);
    edit->setStyleSheet(QStringLiteral("QLineEdit { background-color: %1; color: %2; font-size: 14px; border: 1px solid %3; "
                                       "border-radius: %4px; padding: 0 12px; } QLineEdit:focus { border-color: %5; } "
                                       "QLineEdit::placeholder { color: %6; }")
                            .arg(colours.fieldBackground(), colours.fieldText(), colours.fieldBorder(), QString::number(8),
                                 colours.fieldFocus(), colours.placeholder()));
    // Enter submits from whichever field has the focus, through the same checks as the primary
    // button.
    connect(edit, &QLineEdit::returnPressed, this, &AuthGateModal::onSubmit);
    return edit;
}

// Creates the widgets from top to bottom in the order they appear on the card. It runs once, from
// the constructor, and must end with setMode, which needs the title, the fields, the error label,
// the button and the switch label to exist.
void AuthGateModal::buildUi()
{
    const ModalColours colours {isDarkPalette()};
    const ThemePalette palette;
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setAlignment(Qt::AlignCenter);

    m_card = new QFrame(this);
    // The width is fixed while the height follows the content, so the card grows and shrinks as
    // fields and messages are shown or hidden. With side margins of 36 the content is 420 - 72 =
    // 348 pixels wide.
    m_card->setFixedWidth(420);
    m_card->setStyleSheet(QStringLiteral("QFrame { background-color: %1; border: 1px solid %2; border-radius: %3px; }")
                              .arg(colours.cardBackground(), colours.cardBorder(), QString::number(16)));
    auto *shadow = new QGraphicsDropShadowEffect(m_card);
    shadow->setBlurRadius(40);
    shadow->setOffset(0, 8);
    shadow->setColor(QColor(0, 0, 0, 80));
    m_card->setGraphicsEffect(shadow);
    auto *col = new QVBoxLayout(m_card);
    col->setContentsMargins(36, 32, 36, 32);
    col->setSpacing(0);
    layout->addWidget(m_card);

    m_messageLabel = new QLabel(m_card);
    // The reason comes from the caller, so markup in it is shown literally and not interpreted.
    m_messageLabel->setTextFormat(Qt::PlainText);
    m_messageLabel->setWordWrap(true);
    m_messageLabel->setAlignment(Qt::AlignCenter);
    // QLabel derives from QFrame, so the card's QFrame rule applies to labels as well. The
    // transparent background and the missing border undo it; without them the label would be drawn
    // as a box of its own.
    m_messageLabel->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: 14px; background: transparent; border: none; "
                                                 "padding: 0 0 16px 0; }")
                                      .arg(QLatin1String(palette.textSecondary)));
    col->addWidget(m_messageLabel);
    m_titleLabel = new QLabel(QStringLiteral("Sign In"), m_card);
    m_titleLabel->setTextFormat(Qt::PlainText);
    m_titleLabel->setAlignment(Qt::AlignCenter);
    m_titleLabel->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: 20px; font-weight: 700; background: transparent; "
                                               "border: none; padding: 0 0 20px 0; }")
                                    .arg(QLatin1String(palette.textPrimary)));
    col->addWidget(m_titleLabel);

    m_nameEdit = makeInput(QStringLiteral("Display name"), false);
    col->addWidget(m_nameEdit);
    col->addSpacing(10);
    m_emailEdit = makeInput(QStringLiteral("Email address"), false);
    col->addWidget(m_emailEdit);
    col->addSpacing(10);
    m_passwordEdit = makeInput(QStringLiteral("Password"), true);
    col->addWidget(m_passwordEdit);
    col->addSpacing(10);
    m_confirmEdit = makeInput(QStringLiteral("Confirm password"), true);
    col->addWidget(m_confirmEdit);
    col->addSpacing(16);

    m_errorLabel = new QLabel(m_card);
    // The service's messages arrive here: plain text only.
    m_errorLabel->setTextFormat(Qt::PlainText);
    m_errorLabel->setWordWrap(true);
    m_errorLabel->setAlignment(Qt::AlignCenter);
    m_errorLabel->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: 14px; background: transparent; border: none; "
                                               "padding: 0 0 8px 0; }")
                                    .arg(QLatin1String(palette.error)));
    // A hidden label takes no room in the layout, so the gap between the fields and the button
    // opens when there is an error to show.
    m_errorLabel->hide();
    col->addWidget(m_errorLabel);

    m_primaryButton = new QPushButton(QStringLiteral("Sign In"), m_card);
    m_primaryButton->setFixedHeight(44);
    m_primaryButton->setCursor(Qt::PointingHandCursor);
    m_primaryButton->setStyleSheet(
        QStringLiteral("QPushButton { background-color: %1; color: #FFFFFF; font-size: 16px; font-weight: 600; border: none; "
                       "border-radius: %3px; } QPushButton:hover { background-color: %2; } "
                       "QPushButton:disabled { background-color: %4; color: %5; }")
            .arg(QLatin1String(palette.accent), QLatin1String(palette.accentHover), QString::number(8),
                 QLatin1String(palette.border), QLatin1String(palette.textMuted)));
    connect(m_primaryButton, &QPushButton::clicked, this, &AuthGateModal::onSubmit);
    col->addWidget(m_primaryButton);
    col->addSpacing(16);

    auto *divider = new QWidget(m_card);
    divider->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
    auto *dividerLayout = new QHBoxLayout(divider);
    dividerLayout->setContentsMargins(0, 0, 0, 0);
    dividerLayout->setSpacing(12);
    dividerLayout->addWidget(separatorLine(colours.separator(), divider));
    auto *orLabel = new QLabel(QStringLiteral("or"), divider);
    orLabel->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: 14px; background: transparent; border: none; }")
                               .arg(QLatin1String(palette.textMuted)));
    dividerLayout->addWidget(orLabel);
    dividerLayout->addWidget(separatorLine(colours.separator(), divider));
    col->addWidget(divider);
    col->addSpacing(16);

    // The key is what the rest of the code works with: it is stored on the button for
    // providerButton and sent with oauthRequested. The text is just the caption.
    const struct {
        const char *text;
        const char *key;
    } providers[] = {{"Continue with Google", "google"},
                     {"Continue with Microsoft", "microsoft"},
                     {"Continue with Apple", "apple"}};
    const QString providerStyle =
        QStringLiteral("QPushButton { background-color: %1; color: %2; font-size: 14px; font-weight: 500; border: 1px solid %3; "
                       "border-radius: %4px; } QPushButton:hover { background-color: %5; }")
            .arg(colours.providerBackground(), colours.providerText(), colours.separator(), QString::number(8),
                 colours.providerHover());
    for (const auto &provider : providers) {
        auto *button = new QPushButton(QLatin1String(provider.text), m_card);
        const QString key = QLatin1String(provider.key);
        button->setProperty("provider", key);
        button->setFixedHeight(44);
        button->setCursor(Qt::PointingHandCursor);
        button->setStyleSheet(providerStyle);
        // The key is captured by value because the local ends with this loop round. The busy state
        // is set before the signal: a directly connected owner may call showError during the emit,
        // and setting busy afterwards would lock the form again.
        connect(button, &QPushButton::clicked, this, [this, key] {
            setBusy(true);
            emit oauthRequested(key);
        });
        m_providerButtons << button;
        col->addWidget(button);
        col->addSpacing(8);
    }
    col->addSpacing(8);

    m_switchLabel = new QLabel(m_card);
    m_switchLabel->setAlignment(Qt::AlignCenter);
    m_switchLabel->setTextFormat(Qt::RichText);
    // With external links left off, QLabel emits linkActivated for a clicked anchor instead of
    // trying to open "login" or "register" as an address.
    m_switchLabel->setOpenExternalLinks(false);
    m_switchLabel->setTextInteractionFlags(Qt::TextBrowserInteraction);
    m_switchLabel->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: 14px; background: transparent; border: none; } "
                                                "QLabel a { color: %2; text-decoration: none; }")
                                     .arg(QLatin1String(palette.textMuted), QLatin1String(palette.accent)));
    // The anchor's href carries the target mode: "register" gives 1, anything else gives 0.
    connect(m_switchLabel, &QLabel::linkActivated, this,
            [this](const QString &link) { setMode(link == QLatin1String("register") ? 1 : 0); });
    col->addWidget(m_switchLabel);

    // Gives the switch label its first text and hides the two registration fields, which were
    // created visible.
    setMode(0);
}

// Mode 1 is registration; other values are treated as sign-in. What the user typed stays in the
// fields, so an e-mail address survives switching back and forth. The busy flag and the button's
// enabled state are not touched here, but the button's caption is rewritten, which is how a
// finished request loses its progress text.
void AuthGateModal::setMode(int mode)
{
    m_mode = mode;
    m_errorLabel->hide();
    // The link colour is written into the anchor: Qt's label style sheets
    // do not reach the anchors of rich text.
    const QString link = QStringLiteral("<a href=\"%1\" style=\"color: %2; text-decoration: none;\">%3</a>");
    const QLatin1String accent(ThemePalette().accent);
    if (mode == 1) {
        m_titleLabel->setText(QStringLiteral("Create Account"));
        m_primaryButton->setText(QStringLiteral("Create Account"));
        m_nameEdit->show();
        m_confirmEdit->show();
        m_switchLabel->setText(QStringLiteral("Already have an account? ") +
                               link.arg(QStringLiteral("login"), accent, QStringLiteral("Sign in")));
    } else {
        m_titleLabel->setText(QStringLiteral("Sign In"));
        m_primaryButton->setText(QStringLiteral("Sign In"));
        m_nameEdit->hide();
        m_confirmEdit->hide();
        m_switchLabel->setText(QStringLiteral("Don't have an account? ") +
                               link.arg(QStringLiteral("register"), accent, QStringLiteral("Create one")));
    }
}

// Going busy disables the primary button and swaps its caption for a progress text that fits the
// mode. Going idle reruns setMode to restore the caption, and this hides the error label as well.
void AuthGateModal::setBusy(bool busy)
{
    m_busy = busy;
    m_primaryButton->setEnabled(!busy);
    if (busy)
        m_primaryButton->setText(m_mode == 1 ? QStringLiteral("Creating account...") : QStringLiteral("Signing in..."));
    else
        setMode(m_mode);
}

// Checks the fields for the current mode and either emits the matching request or shows the first
// problem found. The success branches return early, so the code at the end runs for a failed
// check.
void AuthGateModal::onSubmit()
{
    // A second request while one runs could leave two sign-ins racing: the
    // later failure would sign out beside the token the first one stored.
    if (m_busy)
        return;
    // The address is trimmed, since stray spaces often come from pasting. The password is taken as
    // typed, because spaces may be part of it.
    const QString email = m_emailEdit->text().trimmed();
    const QString password = m_passwordEdit->text();
    QString failure;
    if (m_mode == 1) {
        const QString name = m_nameEdit->text().trimmed();
        // The checks follow the order of the fields and stop at the first failure. With name and
        // address filled in and the password "abcdefg", size() is 7, so the length message appears
        // and the confirmation is not compared. size() counts UTF-16 units, so a character outside
        // the basic plane counts as two.
        if (name.isEmpty())
            failure = QStringLiteral("Please enter your name.");
        else if (email.isEmpty())
            failure = QStringLiteral("Please enter your email.");
        else if (password.isEmpty())
            failure = QStringLiteral("Please enter a password.");
        else if (password.size() < 8)
            failure = QStringLiteral("Password must be at least 8 characters.");
        else if (m_confirmEdit->text() != password)
            failure = QStringLiteral("Passwords do not match.");
        if (failure.isEmpty()) {
            // Busy goes first here too, so that an answer given during the emit has the last word
            // on the form's state.
            setBusy(true);
            emit registerRequested(email, password, name);
            return;
        }
    } else {
        // Signing in asks just for a non-empty password; the length rule belongs to creating an
        // account.
        if (email.isEmpty())
            failure = QStringLiteral("Please enter your email.");
        else if (password.isEmpty())
            failure = QStringLiteral("Please enter your password.");
        if (failure.isEmpty()) {
            setBusy(true);
            emit loginRequested(email, password);
            return;
        }
    }
    m_busy = false;
    m_primaryButton->setEnabled(true);
    // setMode hides the error label, so it has to run before the text is set and shown.
    setMode(m_mode);
    m_errorLabel->setText(failure);
    m_errorLabel->show();
}

// Called by the owner when a request failed. It ends the busy state and keeps the mode and the
// field contents, so the user can correct the input and submit again. The pending action stays
// stored for that next attempt.
void AuthGateModal::showError(const QString &message)
{
    m_busy = false;
    m_primaryButton->setEnabled(true);
    setMode(m_mode);
    m_errorLabel->setText(message);
    m_errorLabel->show();
}

// Opens the modal for a new request. An action left from an earlier gate is replaced, and the form
// returns to sign-in with empty fields, so no typed password carries over from one gate to the
// next.
void AuthGateModal::showGate(const QString &message, std::function<void()> action)
{
    m_pendingAction = std::move(action);
    m_busy = false;
    m_primaryButton->setEnabled(true);
    m_errorLabel->hide();
    if (message.isEmpty()) {
        m_messageLabel->hide();
    } else {
        m_messageLabel->setText(message);
        m_messageLabel->show();
    }
    setMode(0);
    for (QLineEdit *edit : {m_nameEdit, m_emailEdit, m_passwordEdit, m_confirmEdit})
        edit->clear();
    // The parent's rect is in the parent's own coordinates, which are the ones a child's geometry
    // uses, so the overlay covers the parent completely.
    if (parentWidget())
        setGeometry(parentWidget()->rect());
    m_open = true;
    show();
    raise();
    m_fadeAnimation->stop();
    // An earlier fadeOut may have connected finished to hide. If the modal is reopened 100 ms into
    // that fade, the leftover connection would hide it again as soon as the new 250 ms fade-in
    // ended.
    disconnect(m_fadeAnimation, &QPropertyAnimation::finished, nullptr, nullptr);
    m_fadeAnimation->setStartValue(0.0);
    m_fadeAnimation->setEndValue(1.0);
    m_fadeAnimation->start();
    m_emailEdit->setFocus(Qt::OtherFocusReason);
}

// Starts the closing animation and hides the widget when it finishes. The pending action is left
// alone, which lets onAuthenticated take it before calling this.
void AuthGateModal::fadeOut()
{
    // Closed from now on, though still on screen for the fade.
    m_open = false;
    m_fadeAnimation->stop();
    m_fadeAnimation->setStartValue(1.0);
    m_fadeAnimation->setEndValue(0.0);
    // Dropping the old connection first keeps repeated closes from stacking several hide
    // connections on the shared animation.
    disconnect(m_fadeAnimation, &QPropertyAnimation::finished, nullptr, nullptr);
    connect(m_fadeAnimation, &QPropertyAnimation::finished, this, &QWidget::hide);
    m_fadeAnimation->start();
}

// Reports success in a fixed order: the modal starts to close, listeners are told, and the stored
// action runs last. An action may therefore call showGate itself, since its fade-in then replaces
// the fade-out started here.
void AuthGateModal::onAuthenticated()
{
    // The action is moved to a local before anything else runs, so a second report cannot run it
    // twice and a new gate opened from the action keeps its own. A moved-from std::function has an
    // unspecified value, hence the explicit reset.
    std::function<void()> action = std::move(m_pendingAction);
    m_pendingAction = nullptr;
    fadeOut();
    emit authenticated();
    if (action) {
        try {
            action();
        } catch (...) {
            // The caller's action is its own business: a failure there must
            // not break the sign-in that already succeeded.
        }
    }
}

bool AuthGateModal::event(QEvent *event)
{
    // Esc belongs to the modal while it is shown: the window's own Escape
    // shortcut (leaving full screen, closing panels) would otherwise take it
    // first and the modal could not be closed from the keyboard.
    if (event->type() == QEvent::ShortcutOverride && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape) {
        // Accepting the override makes Qt deliver Esc as an ordinary key press, which then reaches
        // keyPressEvent.
        event->accept();
        return true;
    }
    return QWidget::event(event);
}

void AuthGateModal::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        fadeOut();
        emit dismissed();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Presses that the card and its labels do not handle travel up to the modal, so the position has
// to be tested. The card is a direct child, so its geometry is already in the modal's coordinates.
// In a modal 1000 pixels wide the card starts at x = 290, and a press at x = 100 closes the modal.
void AuthGateModal::mousePressEvent(QMouseEvent *event)
{
    if (m_card->geometry().contains(event->position().toPoint())) {
        QWidget::mousePressEvent(event);
        return;
    }
    fadeOut();
    emit dismissed();
}

void AuthGateModal::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // An alpha of 170 out of 255 covers the content with black at about two thirds strength.
    painter.fillRect(rect(), QColor(0, 0, 0, 170));
}

// Whatever size the modal is given, it goes back to covering its parent. The nested setGeometry
// ends the recursion, because setting an unchanged geometry causes no further resize. This runs on
// the modal's own resize events, not on the parent's.
void AuthGateModal::resizeEvent(QResizeEvent *event)
{
    if (parentWidget())
        setGeometry(parentWidget()->rect());
    QWidget::resizeEvent(event);
}

} // namespace velmarinth
