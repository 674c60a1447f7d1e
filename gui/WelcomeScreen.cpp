/*
 * Builds and runs the sign-in screen: a card whose widgets are created once and then shown or
 * hidden by setMode for signing in, creating an account or asking for a reset link, and a waiting
 * view that setRestoring swaps in. Input passes through validate and leaves as a signal; the
 * screen signs nobody in itself. Progress and results come back through setBusy, showError,
 * showResetSent and resetOAuthButtons. Because setBusy(false) runs setMode again, which hides the
 * banner and the reset note, an error or a reset confirmation has to be shown after it.
 */
#include "gui/WelcomeScreen.h"

#include "foundation/ThemePalette.h"

#include <QApplication>
#include <QDateTime>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace velmarinth {

// Judges by the lightness of the palette's window colour, which runs from 0 to 255: #202020 has 32
// and counts as dark, #F0F0F0 has 240 and counts as light.
bool isDarkPalette()
{
    // With no application object, or only a QCoreApplication, there is no GUI palette to ask; the
    // answer is then dark.
    if (!QCoreApplication::instance() || !qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return true;
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

namespace {

// The turning arc of the restoring view: runs only while visible.
class BusySpinner : public QWidget {
public:
    explicit BusySpinner(QWidget *parent = nullptr)
        : QWidget(parent)
        , m_timer(new QTimer(this))
    {
        setFixedSize(22, 22);
        m_timer->setInterval(30);
        QObject::connect(m_timer, &QTimer::timeout, this, [this] {
            // 8 degrees every 30 ms make a full turn in 45 ticks, about 1.35 seconds. The modulo
            // keeps the angle between 0 and 359.
            m_angle = (m_angle + 8) % 360;
            update();
        });
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPen pen(QColor(155, 138, 251, 255), 2.4);
        pen.setCapStyle(Qt::RoundCap);
        painter.setPen(pen);
        // drawArc counts sixteenths of a degree counter-clockwise, so the negated start turns the
        // arc clockwise; the span of 270 degrees leaves a quarter open. The inset of 3 keeps the
        // 2.4-wide pen inside the widget.
        painter.drawArc(QRectF(rect()).adjusted(3, 3, -3, -3), -m_angle * 16, 270 * 16);
    }
    // Show and hide events also arrive when a parent is shown or hidden, so setRestoring doesn't
    // have to start or stop the spinner itself.
    void showEvent(QShowEvent *) override { m_timer->start(); }
    void hideEvent(QHideEvent *) override { m_timer->stop(); }

private:
    QTimer *m_timer;
    int m_angle = 0;
};

// Shared by the error labels under the fields and the text of the error banner, so both kinds of
// message look alike.
QString fieldLabelStyle(const char *colour)
{
    return QStringLiteral("QLabel { color: %1; font-size: 14px; font-weight: 500; background: transparent; border: none; }")
        .arg(QLatin1String(colour));
}

QLabel *plainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    // Everything this screen shows may come from outside (the service's
    // messages): never read as markup.
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Comes without colours: applyTheme styles the fields. The height of 44 matches the provider
// buttons and the primary button.
QLineEdit *field(const QString &placeholder, bool password, QWidget *parent)
{
    auto *edit = new QLineEdit(parent);
    edit->setPlaceholderText(placeholder);
    edit->setFixedHeight(44);
    if (password)
        edit->setEchoMode(QLineEdit::Password);
    return edit;
}

// A real push button that looks like a link, so it keeps the clicked signal and keyboard
// operation. Its colours come from applyTheme.
QPushButton *linkButton(const QString &text, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

} // namespace

// ---- OAuthButton ---------------------------------------------------------------------

OAuthButton::OAuthButton(const QString &provider, QWidget *parent)
    : QPushButton(parent)
    , m_provider(provider)
{
    setFixedHeight(44);
    setCursor(Qt::PointingHandCursor);
    // Tab reaches the button, but a click doesn't take the focus away from a field being edited.
    setFocusPolicy(Qt::TabFocus);
    // Only the caption is capitalised: "google" reads "Continue with Google". m_provider keeps the
    // lower-case id, which the style, the icon and oauthButton compare against. An empty id has no
    // first letter, hence the check.
    QString name = provider;
    if (!name.isEmpty())
        name[0] = name[0].toUpper();
    setText(QStringLiteral("     Continue with %1").arg(name));
    applyStyle();
}

// Two providers have fixed colours; the remaining case contrasts with the theme, white on dark and
// black on light. The theme is read when this runs, so a later palette change needs another call.
void OAuthButton::applyStyle()
{
    const char *background, *hover, *text, *border;
    if (m_provider == QLatin1String("google")) {
        background = "#FFFFFF", hover = "#F8F8F8", text = "#1F1F1F", border = "#DADCE0";
    } else if (m_provider == QLatin1String("microsoft")) {
        background = "#2F2F2F", hover = "#404040", text = "#FFFFFF", border = "#2F2F2F";
    } else if (isDarkPalette()) {
        background = "#FFFFFF", hover = "#E8E8E8", text = "#000000", border = "#FFFFFF";
    } else {
        background = "#000000", hover = "#1A1A1A", text = "#FFFFFF", border = "#000000";
    }
    // Arguments bind by number, not by where they stand in the text: %4 is the border colour
    // although it comes second. The left padding of 44 keeps the strip free in which paintEvent
    // draws the icon.
    setStyleSheet(QStringLiteral("QPushButton { background-color: %1; border: 1px solid %4; border-radius: %5px; color: %3; "
                                 "font-size: 14px; font-weight: 500; text-align: left; padding-left: 44px; } "
                                 "QPushButton:hover { background-color: %2; } QPushButton:disabled { opacity: 0.6; }")
                      .arg(QLatin1String(background), QLatin1String(hover), QLatin1String(text),
                           QLatin1String(border), QString::number(8)));
}

// The base class paints the background and caption first; the icon, or the spinner while loading,
// then goes on top in the strip left of the caption.
void OAuthButton::paintEvent(QPaintEvent *event)
{
    QPushButton::paintEvent(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Centres a 20 pixel icon: at a height of 44 it starts at 12.
    const int y0 = (height() - 20) / 2;
    if (m_loading) {
        painter.setBrush(Qt::NoBrush);
        QPen pen(QColor(QStringLiteral("#A0A0A0")), 2, Qt::SolidLine, Qt::SquareCap);
        painter.setPen(pen);
        // The angle comes from the clock, so no state is kept between repaints: 0.72 degrees per
        // millisecond is a full turn in 500 ms. Something must still trigger the repaints, which
        // m_oauthSpinTimer in WelcomeScreen does.
        const double degrees = std::fmod(double(QDateTime::currentMSecsSinceEpoch()) * 0.72, 360.0);
        // 4320 is 270 degrees in sixteenths. The return below leaves the provider's icon out while
        // loading.
        painter.drawArc(QRect(16, y0 + 2, 16, 16), int(degrees * 16), 4320);
        return;
    }
    if (m_provider == QLatin1String("google")) {
        painter.setBrush(Qt::NoBrush);
        // Start angles in degrees, counter-clockwise from 3 o'clock, each arc spanning 90. So 45
        // covers 45 to 135, the top; -45 is the right, -135 the bottom and 135 the left side.
        const struct {
            const char *colour;
            int start;
        } arcs[] = {{"#4285F4", 45}, {"#34A853", -45}, {"#FBBC05", -135}, {"#EA4335", 135}};
        for (const auto &arc : arcs) {
            // Flat caps end exactly at the arc's angle, so neighbouring colours meet without
            // running over each other.
            painter.setPen(QPen(QColor(QLatin1String(arc.colour)), 3, Qt::SolidLine, Qt::FlatCap));
            painter.drawArc(QRect(14, y0, 20, 20), arc.start * 16, 90 * 16);
        }
        painter.setPen(Qt::NoPen);
        painter.fillRect(QRectF(23, y0 + 8.5, 10, 3), QColor(QStringLiteral("#4285F4")));
    } else if (m_provider == QLatin1String("microsoft")) {
        painter.setPen(Qt::NoPen);
        // Four squares of 8 with a gap of 2: the columns cover 15 to 23 and 25 to 33, and the rows
        // are spaced the same way.
        painter.fillRect(QRect(15, y0 + 1, 8, 8), QColor(QStringLiteral("#F25022")));
        painter.fillRect(QRect(25, y0 + 1, 8, 8), QColor(QStringLiteral("#7FBA00")));
        painter.fillRect(QRect(15, y0 + 11, 8, 8), QColor(QStringLiteral("#00A4EF")));
        painter.fillRect(QRect(25, y0 + 11, 8, 8), QColor(QStringLiteral("#FFB900")));
    } else if (m_provider == QLatin1String("apple")) {
        painter.setPen(Qt::NoPen);
        // The opposite of the background applyStyle picks for this provider; the two must stay in
        // contrast.
        painter.setBrush(QColor(isDarkPalette() ? QStringLiteral("#000000") : QStringLiteral("#FFFFFF")));
        QPainterPath body;
        body.addEllipse(QPointF(22, y0 + 13), 5.5, 7);
        body.addEllipse(QPointF(26, y0 + 13), 5.5, 7);
        painter.drawPath(body);
        QPainterPath leaf;
        leaf.addEllipse(QPointF(26, y0 + 5), 3, 2);
        painter.drawPath(leaf);
    }
}

// ---- StrengthBar ---------------------------------------------------------------------

StrengthBar::StrengthBar(QWidget *parent)
    : QWidget(parent)
{
    setFixedHeight(4);
}

// Gives 0 for no password, 1 below eight characters, and then 2 to 4 by the kinds of character.
// Mixed case is needed for 3, and a digit plus some other character on top of it for 4:
// "abcdefgh1!" is 2, "Abcdefgh" is 3 and "Abcdefg1!" is 4.
int StrengthBar::levelFor(const QString &password)
{
    if (password.isEmpty())
        return 0;
    // The same minimum as in validatePassword; change both together, or the bar would praise a
    // password the form rejects.
    if (password.size() < 8)
        return 1;
    // "other" takes whatever is neither cased nor a digit: punctuation, spaces and letters of
    // scripts without case.
    bool upper = false, lower = false, digit = false, other = false;
    for (const QChar c : password) {
        if (c.isUpper())
            upper = true;
        else if (c.isLower())
            lower = true;
        else if (c.isDigit())
            digit = true;
        else
            other = true;
    }
    if (upper && lower)
        return digit && other ? 4 : 3;
    return 2;
}

// Keeps only the level, not the password itself.
void StrengthBar::setPassword(const QString &password)
{
    m_level = levelFor(password);
    update();
}

void StrengthBar::paintEvent(QPaintEvent *)
{
    // Indexed by level. Levels 2 and 3 share a colour and differ only in the number of lit
    // segments; entry 0 never shows, because level 0 lights none.
    static const char *const active[] = {"#444444", "#FF453A", "#FFD60A", "#FFD60A", "#30D158"};
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QColor on {QLatin1String(active[qBound(0, m_level, 4)])};
    const QColor off(isDarkPalette() ? QStringLiteral("#27272a") : QStringLiteral("#D1D1D6"));
    // Three gaps of 3 pixels make the 9. A bar 348 wide gets segments of 84, and the division's
    // remainder stays empty at the right end.
    const int segment = (width() - 9) / 4;
    for (int i = 0; i < 4; ++i) {
        // Level 3 lights segments 0, 1 and 2. Lit segments all take the colour of the current
        // level, not one of their own.
        painter.setBrush(m_level > i ? on : off);
        painter.drawRoundedRect(QRect(i * (segment + 3), 0, segment, height()), 2, 2);
    }
}

// ---- WelcomeScreen -------------------------------------------------------------------

WelcomeScreen::WelcomeScreen(bool signInFirst, QWidget *parent)
    : QWidget(parent)
    , m_mode(signInFirst ? SignIn : CreateAccount)
{
    m_oauthSpinTimer = new QTimer(this);
    m_oauthSpinTimer->setInterval(30);
    // One timer serves all three buttons. onOAuthClicked disables the button it sets loading, so
    // being disabled marks the one whose spinner must be repainted.
    connect(m_oauthSpinTimer, &QTimer::timeout, this, [this] {
        for (OAuthButton *button : {m_googleButton, m_microsoftButton, m_appleButton})
            if (button && !button->isEnabled())
                button->update();
    });
    // The order matters: applyTheme and setMode use the widgets that buildUi creates.
    buildUi();
    applyTheme();
    setMode(m_mode);
}

// Returns null for a provider that none of the three buttons carries, so callers have to check.
OAuthButton *WelcomeScreen::oauthButton(const QString &provider) const
{
    for (OAuthButton *button : {m_googleButton, m_microsoftButton, m_appleButton})
        if (button->provider() == provider)
            return button;
    return nullptr;
}

// Creates the widgets of all modes at once, in their order from top to bottom. setMode later
// changes only texts and visibility, so what was typed in one mode, such as the email address, is
// still there in the next.
void WelcomeScreen::buildUi()
{
    // The screen's own background is painted from its type-selector sheet.
    setAttribute(Qt::WA_StyledBackground);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    // Lets the content follow the width of the viewport, which keeps the fixed-width card centred
    // when the window is resized.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The scroll bar gets no width, but the wheel still scrolls a card taller than the window.
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; } QScrollBar { width: 0px; }"));
    outer->addWidget(scroll);
    // Needs no parent here: setWidget below hands it to the scroll area, which then owns it.
    auto *content = new QWidget;
    content->setStyleSheet(QStringLiteral("background: transparent;"));
    auto *contentLayout = new QVBoxLayout(content);
    contentLayout->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    contentLayout->setContentsMargins(24, 24, 24, 32);
    scroll->setWidget(content);

    m_card = new QFrame(content);
    // applyTheme's selector matches this name. Labels are QFrames too, so without the id the
    // card's border would be offered to them as well.
    m_card->setObjectName(QStringLiteral("wCard"));
    m_card->setFixedWidth(420);
    auto *col = new QVBoxLayout(m_card);
    col->setContentsMargins(36, 32, 36, 32);
    col->setSpacing(0);

    m_brandLabel = plainLabel(QStringLiteral("Velmarinth"), m_card);
    m_brandLabel->setAlignment(Qt::AlignCenter);
    col->addWidget(m_brandLabel);
    col->addSpacing(6);
    m_titleLabel = plainLabel(QString(), m_card);
    m_titleLabel->setAlignment(Qt::AlignCenter);
    col->addWidget(m_titleLabel);
    col->addSpacing(2);
    m_subtitleLabel = plainLabel(QString(), m_card);
    m_subtitleLabel->setAlignment(Qt::AlignCenter);
    m_subtitleLabel->setWordWrap(true);
    col->addWidget(m_subtitleLabel);
    col->addSpacing(20);

    m_errorBanner = new QWidget(m_card);
    m_errorBanner->setAttribute(Qt::WA_StyledBackground);
    m_errorBanner->hide();
    auto *bannerLayout = new QVBoxLayout(m_errorBanner);
    bannerLayout->setContentsMargins(12, 8, 12, 8);
    m_errorLabel = plainLabel(QString(), m_errorBanner);
    m_errorLabel->setWordWrap(true);
    bannerLayout->addWidget(m_errorLabel);
    col->addWidget(m_errorBanner);

    m_googleButton = new OAuthButton(QStringLiteral("google"), m_card);
    col->addWidget(m_googleButton);
    col->addSpacing(6);
    m_microsoftButton = new OAuthButton(QStringLiteral("microsoft"), m_card);
    col->addWidget(m_microsoftButton);
    col->addSpacing(6);
    m_appleButton = new OAuthButton(QStringLiteral("apple"), m_card);
    col->addWidget(m_appleButton);
    col->addSpacing(20);
    // A widget instead of addSpacing, because setMode has to hide this gap together with the
    // provider buttons.
    m_providerSpacer = new QWidget(m_card);
    m_providerSpacer->setFixedHeight(20);
    col->addWidget(m_providerSpacer);
    col->addSpacing(20);

    // The pointers are passed by reference, so the helper fills the members itself. Each error
    // label is placed directly under its field and starts hidden.
    auto addField = [&](QLabel *&caption, const QString &captionText, QLineEdit *&edit, QLineEdit *made, QLabel *&error) {
        caption = plainLabel(captionText, m_card);
        col->addWidget(caption);
        col->addSpacing(2);
        edit = made;
        col->addWidget(edit);
        error = plainLabel(QString(), m_card);
        error->setWordWrap(true);
        error->hide();
        col->addWidget(error);
    };
    addField(m_nameCaption, QStringLiteral("Display name"), m_nameEdit, field(QStringLiteral("Your name"), false, m_card),
             m_nameError);
    col->addSpacing(12);
    addField(m_emailCaption, QStringLiteral("Email address"), m_emailEdit,
             field(QStringLiteral("you@example.com"), false, m_card), m_emailError);
    col->addSpacing(12);
    addField(m_passwordCaption, QStringLiteral("Password"), m_passwordEdit,
             field(QStringLiteral("Password"), true, m_card), m_passwordError);
    m_strengthBar = new StrengthBar(m_card);
    col->addWidget(m_strengthBar);
    col->addSpacing(12);
    addField(m_confirmCaption, QStringLiteral("Confirm password"), m_confirmEdit,
             field(QStringLiteral("Confirm password"), true, m_card), m_confirmError);
    col->addSpacing(20);

    m_primaryButton = new QPushButton(m_card);
    m_primaryButton->setFixedHeight(44);
    m_primaryButton->setCursor(Qt::PointingHandCursor);
    col->addWidget(m_primaryButton);
    col->addSpacing(12);

    // One container for both links, so setMode can show or hide them as a unit.
    m_linkRow = new QWidget(m_card);
    m_linkRow->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
    auto *linkLayout = new QHBoxLayout(m_linkRow);
    linkLayout->setContentsMargins(0, 0, 0, 0);
    m_forgotButton = linkButton(QStringLiteral("Forgot password?"), m_linkRow);
    m_createButton = linkButton(QStringLiteral("Create account"), m_linkRow);
    linkLayout->addWidget(m_forgotButton);
    linkLayout->addStretch();
    linkLayout->addWidget(m_createButton);
    col->addWidget(m_linkRow);

    m_privacyNote = plainLabel(QStringLiteral("By creating an account you agree to our Privacy Policy"), m_card);
    m_privacyNote->setAlignment(Qt::AlignCenter);
    m_privacyNote->setWordWrap(true);
    col->addWidget(m_privacyNote);
    m_haveAccountButton = linkButton(QStringLiteral("Already have an account? Sign in"), m_card);
    col->addWidget(m_haveAccountButton);
    m_backButton = linkButton(QStringLiteral("Back to sign in"), m_card);
    col->addWidget(m_backButton);
    // The wording fits whether or not the address has an account, so the screen doesn't give away
    // which addresses are registered.
    m_resetSentNote = plainLabel(
        QStringLiteral("If an account exists for that email, we\u2019ve sent a reset link. Check your inbox."), m_card);
    m_resetSentNote->setAlignment(Qt::AlignCenter);
    m_resetSentNote->setWordWrap(true);
    col->addWidget(m_resetSentNote);
    col->addStretch();
    contentLayout->addWidget(m_card, 0, Qt::AlignCenter);

    // The restoring view; its colours are set with the rest of the theme.
    m_restoringView = new QWidget(content);
    m_restoringView->setFixedWidth(420);
    m_restoringView->hide();
    auto *restoring = new QVBoxLayout(m_restoringView);
    restoring->setContentsMargins(36, 32, 36, 32);
    restoring->setAlignment(Qt::AlignCenter);
    restoring->setSpacing(12);
    m_restoringTitle = plainLabel(QStringLiteral("Velmarinth"), m_restoringView);
    m_restoringTitle->setAlignment(Qt::AlignCenter);
    restoring->addWidget(m_restoringTitle);
    m_restoringText = plainLabel(QStringLiteral("Signing you in\u2026"), m_restoringView);
    m_restoringText->setAlignment(Qt::AlignCenter);
    restoring->addWidget(m_restoringText);
    auto *spinnerRow = new QHBoxLayout;
    m_restoringSpinner = new BusySpinner(m_restoringView);
    spinnerRow->addStretch();
    spinnerRow->addWidget(m_restoringSpinner);
    spinnerRow->addStretch();
    restoring->addLayout(spinnerRow);
    m_slowHint = plainLabel(tr("Still working \u2014 a slow network can make this take a moment."), m_restoringView);
    m_slowHint->setAlignment(Qt::AlignCenter);
    m_slowHint->setWordWrap(true);
    m_slowHint->hide();
    restoring->addWidget(m_slowHint);
    contentLayout->addWidget(m_restoringView, 0, Qt::AlignCenter);

    for (OAuthButton *button : {m_googleButton, m_microsoftButton, m_appleButton}) {
        // Copied and captured by value, because the lambda runs long after this loop has ended.
        const QString provider = button->provider();
        connect(button, &QPushButton::clicked, this, [this, provider] { onOAuthClicked(provider); });
    }
    connect(m_passwordEdit, &QLineEdit::textChanged, m_strengthBar, &StrengthBar::setPassword);
    connect(m_primaryButton, &QPushButton::clicked, this, &WelcomeScreen::onSubmit);
    connect(m_forgotButton, &QPushButton::clicked, this, [this] { setMode(ResetPassword); });
    connect(m_createButton, &QPushButton::clicked, this, [this] { setMode(CreateAccount); });
    connect(m_haveAccountButton, &QPushButton::clicked, this, [this] { setMode(SignIn); });
    connect(m_backButton, &QPushButton::clicked, this, [this] { setMode(SignIn); });
}

// Only assigns style sheets, so it can run again after a palette change. Colours come in dark and
// light pairs through pick, or from ThemePalette. The error banner isn't covered here: showError
// styles it each time.
void WelcomeScreen::applyTheme()
{
    const bool dark = isDarkPalette();
    const ThemePalette palette;
    // The result only points at the literal, which lives as long as the program, so nothing is
    // copied or left dangling.
    auto pick = [dark](const char *d, const char *l) { return QLatin1String(dark ? d : l); };
    const auto screenBackground = pick("#111114", "#F5F5F7");
    const auto cardBackground = pick("#1a1a1e", "#FFFFFF");
    const auto cardBorder = pick("rgba(255,255,255,0.06)", "rgba(0,0,0,0.08)");
    const auto fieldBackground = pick("#242428", "#F0F0F2");
    const auto fieldBorder = pick("#27272a", "#D1D1D6");
    const auto primaryText = pick("#FFFFFF", "#1D1D1F");
    const auto secondaryText = pick("#a1a1aa", "#3A3A3D");
    const auto accent = pick("#6C63FF", "#5B4FD6");
    const auto accentHover = pick("#7B73FF", "#6B5FE6");

    // In a style sheet a type selector writes the namespace's :: as --, so this rule names
    // velmarinth::WelcomeScreen and leaves the children alone. Renaming the class or the namespace
    // means changing this string too; otherwise the background silently disappears.
    setStyleSheet(QStringLiteral("velmarinth--WelcomeScreen { background-color: %1; }").arg(screenBackground));
    m_card->setStyleSheet(QStringLiteral("QFrame#wCard { background-color: %1; border: 1px solid %2; border-radius: %3px; }")
                              .arg(cardBackground, cardBorder, QString::number(16)));
    m_brandLabel->setStyleSheet(
        QStringLiteral("QLabel { color: %1; font-size: 20px; font-weight: 700; background: transparent; border: none; }")
            .arg(QLatin1String(palette.accent)));
    m_titleLabel->setStyleSheet(
        QStringLiteral("QLabel { color: %1; font-size: 26px; font-weight: 600; background: transparent; border: none; }")
            .arg(primaryText));
    m_subtitleLabel->setStyleSheet(
        QStringLiteral("QLabel { color: %1; font-size: 14px; background: transparent; border: none; }").arg(secondaryText));
    const QString captionStyle =
        QStringLiteral("QLabel { color: %1; font-size: 14px; font-weight: 500; background: transparent; border: none; }")
            .arg(secondaryText);
    for (QLabel *caption : {m_nameCaption, m_emailCaption, m_passwordCaption, m_confirmCaption})
        caption->setStyleSheet(captionStyle);
    // %5 stands in two places, the selection background and the focus border, and one argument
    // fills both.
    const QString fieldStyle =
        QStringLiteral("QLineEdit { background-color: %1; border: 1.5px solid %2; border-radius: %3px; padding: 0 14px; "
                       "font-size: 14px; color: %4; selection-background-color: %5; selection-color: #FFFFFF; } "
                       "QLineEdit:focus { border: 2px solid %5; }")
            .arg(fieldBackground, fieldBorder, QString::number(8), primaryText, QLatin1String(palette.accent));
    for (QLineEdit *edit : {m_nameEdit, m_emailEdit, m_passwordEdit, m_confirmEdit})
        edit->setStyleSheet(fieldStyle);
    const QString errorStyle = fieldLabelStyle(palette.error);
    for (QLabel *error : {m_nameError, m_emailError, m_passwordError, m_confirmError})
        error->setStyleSheet(errorStyle);
    m_primaryButton->setStyleSheet(
        QStringLiteral("QPushButton { background-color: %1; border: none; border-radius: %3px; color: #FFFFFF; "
                       "font-size: 16px; font-weight: 600; } QPushButton:hover { background-color: %2; } "
                       "QPushButton:disabled { opacity: 0.5; }")
            .arg(accent, accentHover, QString::number(8)));
    const QString linkStyle =
        QStringLiteral("QPushButton { color: %1; font-size: 14px; font-weight: 500; border: none; background: transparent; "
                       "padding: 4px 0; } QPushButton:hover { color: %2; text-decoration: underline; }")
            .arg(QLatin1String(palette.accent), QLatin1String(palette.accentHover));
    for (QPushButton *link : {m_forgotButton, m_createButton, m_haveAccountButton, m_backButton})
        link->setStyleSheet(linkStyle);
    m_privacyNote->setStyleSheet(
        QStringLiteral("QLabel { color: %1; font-size: 14px; background: transparent; border: none; }")
            .arg(QLatin1String(palette.textMuted)));
    m_resetSentNote->setStyleSheet(
        QStringLiteral("QLabel { color: %1; font-size: 14px; padding: 16px 0; background: transparent; border: none; }")
            .arg(QLatin1String(palette.textSecondary)));

    // The restoring view has no card behind it: its title and text stand on
    // the screen background, so they take the theme's text colours (the
    // dark theme's are white and grey; on the light background those would
    // all but vanish).
    m_restoringTitle->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: 26px; font-weight: 700;          "
                                                   "background: transparent; }")
                                        .arg(primaryText));
    m_restoringText->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: 14px; font-weight: 400;          "
                                                  "background: transparent; padding-top: 6px; }")
                                       .arg(secondaryText));
    m_slowHint->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: 12px; background: transparent;          "
                                             "padding-top: 4px; }")
                                  .arg(QLatin1String(palette.textMuted)));
}

// Besides switching modes, this puts the current mode back to its starting look: setBusy(false)
// calls it with an unchanged mode. Field contents are left as typed.
void WelcomeScreen::setMode(int mode)
{
    m_mode = mode;
    m_errorBanner->hide();
    clearFieldErrors();
    m_busy = false;

    switch (mode) {
    case SignIn:
        m_titleLabel->setText(QStringLiteral("Welcome back"));
        m_subtitleLabel->setText(QStringLiteral("Sign in to access your sessions and AI features"));
        m_passwordEdit->setPlaceholderText(QStringLiteral("Password"));
        m_primaryButton->setText(QStringLiteral("Sign In"));
        break;
    case CreateAccount:
        m_titleLabel->setText(QStringLiteral("Create your account"));
        m_subtitleLabel->setText(QStringLiteral("Keep your sessions and use the AI features"));
        m_passwordEdit->setPlaceholderText(QStringLiteral("Create a password"));
        m_primaryButton->setText(QStringLiteral("Create Account"));
        break;
    // Takes any value other than the two above. The password placeholder is left alone, since that
    // field is hidden in this branch.
    default:
        m_titleLabel->setText(QStringLiteral("Reset your password"));
        m_subtitleLabel->setText(QStringLiteral("We\u2019ll send a reset link to your email address"));
        m_primaryButton->setText(QStringLiteral("Send Reset Link"));
        break;
    }

    // The groups decide what each mode shows. A widget on the card that is in none of them, like
    // the title, stays visible in every mode, so a new mode-specific widget has to be added to a
    // group.
    const QList<QWidget *> linkGroup {m_linkRow};
    const QList<QWidget *> createGroup {m_nameCaption, m_nameEdit,    m_nameError,    m_strengthBar,      m_confirmCaption,
                                        m_confirmEdit, m_confirmError, m_privacyNote, m_haveAccountButton};
    const QList<QWidget *> backGroup {m_backButton};
    const QList<QWidget *> credentialsGroup {m_emailCaption,    m_emailEdit,     m_emailError,
                                             m_passwordCaption, m_passwordEdit, m_passwordError};
    const QList<QWidget *> providerGroup {m_googleButton, m_microsoftButton, m_appleButton, m_providerSpacer};

    // The reset mode takes only the email part of credentialsGroup, so the password widgets are
    // hidden.
    QList<QWidget *> visible;
    if (mode == SignIn)
        visible << linkGroup << credentialsGroup << providerGroup;
    else if (mode == CreateAccount)
        visible << createGroup << credentialsGroup << providerGroup;
    else
        visible << backGroup << m_emailCaption << m_emailEdit << m_emailError;
    // Goes through every grouped widget, not just the chosen ones, so whatever the previous mode
    // showed is hidden again.
    for (const QList<QWidget *> &group : {linkGroup, createGroup, backGroup, credentialsGroup, providerGroup})
        for (QWidget *widget : group)
            widget->setVisible(visible.contains(widget));
    // Undoes showResetSent, which hides the button and shows the note.
    m_primaryButton->show();
    m_resetSentNote->hide();
}

// Empties the labels as well as hiding them: setMode may show them again, and an old message must
// not come back with them.
void WelcomeScreen::clearFieldErrors()
{
    for (QLabel *error : {m_nameError, m_emailError, m_passwordError, m_confirmError}) {
        error->clear();
        error->hide();
    }
}

void WelcomeScreen::showFieldError(QLabel *label, const QString &message)
{
    label->setText(message);
    label->show();
}

bool WelcomeScreen::validateEmail()
{
    static const QRegularExpression shape(QStringLiteral(".+@.+\\..+"));
    const QString email = m_emailEdit->text().trimmed();
    if (email.isEmpty() || !shape.match(email).hasMatch()) {
        showFieldError(m_emailError, QStringLiteral("Enter a valid email address"));
        return false;
    }
    m_emailError->hide();
    return true;
}

// Signing in only needs a password that isn't empty; the minimum of eight applies to new accounts,
// so five characters pass in one mode and fail in the other. Nothing is trimmed: spaces count as
// part of the password.
bool WelcomeScreen::validatePassword()
{
    const QString password = m_passwordEdit->text();
    if (m_mode == SignIn && password.isEmpty()) {
        showFieldError(m_passwordError, QStringLiteral("Enter your password"));
        return false;
    }
    if (m_mode == CreateAccount && password.size() < 8) {
        showFieldError(m_passwordError, QStringLiteral("Password must be at least 8 characters"));
        return false;
    }
    m_passwordError->hide();
    return true;
}

// Runs all checks of the mode instead of stopping at the first failure, so the user sees every
// mistake at once.
bool WelcomeScreen::validate()
{
    clearFieldErrors();
    bool ok = validateEmail();
    // The password, name and confirmation fields are hidden in this mode, so they must not block
    // the request.
    if (m_mode == ResetPassword)
        return ok;
    // The call stands to the left of && on purpose: the other way round, a bad email would skip it
    // and the password message would not appear.
    ok = validatePassword() && ok;
    if (m_mode == CreateAccount) {
        if (m_nameEdit->text().trimmed().isEmpty()) {
            showFieldError(m_nameError, QStringLiteral("Enter your display name"));
            ok = false;
        } else {
            m_nameError->hide();
        }
        // Compared exactly as typed, so a trailing space in just one of the fields is a mismatch.
        if (m_confirmEdit->text() != m_passwordEdit->text()) {
            showFieldError(m_confirmError, QStringLiteral("Passwords don\u2019t match"));
            ok = false;
        } else {
            m_confirmError->hide();
        }
    }
    return ok;
}

// Reached from the primary button and from keyPressEvent. The busy check is needed for the key:
// setBusy disables the button, but that doesn't stop Return.
void WelcomeScreen::onSubmit()
{
    if (m_busy)
        return;
    m_errorBanner->hide();
    if (!validate())
        return;
    const QString email = m_emailEdit->text().trimmed();
    // The email address and the display name go out trimmed, the password as typed.
    if (m_mode == SignIn)
        emit loginRequested(email, m_passwordEdit->text());
    else if (m_mode == CreateAccount)
        emit registerRequested(email, m_passwordEdit->text(), m_nameEdit->text().trimmed());
    else
        emit passwordResetRequested(email);
}

// Marks the clicked button as loading and disables it, so a second click can't start the same
// request again. resetOAuthButtons is the counterpart that undoes this.
void WelcomeScreen::onOAuthClicked(const QString &provider)
{
    if (m_busy)
        return;
    m_errorBanner->hide();
    if (OAuthButton *button = oauthButton(provider)) {
        button->setLoading(true);
        button->setEnabled(false);
        button->update();
    }
    // Everything is set up before the signal goes out. A directly connected slot may fail at once
    // and call resetOAuthButtons; if the emit came first, the lines above would set the button
    // loading again afterwards.
    m_oauthSpinTimer->start();
    emit oauthRequested(provider);
}

// Resets all three buttons, so the caller needn't know which one was clicked. Neither setMode nor
// setBusy touches this state: when a provider sign-in ends, whatever its outcome, this is what
// stops the spinner.
void WelcomeScreen::resetOAuthButtons()
{
    m_oauthSpinTimer->stop();
    for (OAuthButton *button : {m_googleButton, m_microsoftButton, m_appleButton}) {
        button->setLoading(false);
        button->setEnabled(true);
        button->update();
    }
}

void WelcomeScreen::setBusy(bool busy)
{
    // The flag blocks onSubmit and onOAuthClicked, while the disabled button shows the state to
    // the user.
    m_busy = busy;
    m_primaryButton->setEnabled(!busy);
    if (busy) {
        m_primaryButton->setText(m_mode == SignIn          ? QStringLiteral("Signing in\u2026")
                                 : m_mode == CreateAccount ? QStringLiteral("Creating account\u2026")
                                                           : QStringLiteral("Sending\u2026"));
    } else {
        setMode(m_mode);
    }
}

// Replaces the form with the note, while the title and the link back to signing in stay. The next
// setMode brings the email field and the button back.
void WelcomeScreen::showResetSent()
{
    // The casts give the list a single element type; with mixed pointer types the loop would not
    // compile.
    for (QWidget *widget : {static_cast<QWidget *>(m_primaryButton), static_cast<QWidget *>(m_emailCaption),
                            static_cast<QWidget *>(m_emailEdit), static_cast<QWidget *>(m_emailError)})
        widget->hide();
    m_resetSentNote->show();
}

// The banner stays up until setMode hides it or the next accepted submit or provider click does.
// Its style is set here, so it uses the palette of the moment the error appears.
void WelcomeScreen::showError(const QString &message)
{
    m_errorLabel->setText(message);
    m_errorLabel->setStyleSheet(fieldLabelStyle(ThemePalette().error));
    m_errorBanner->setStyleSheet(
        QStringLiteral("background-color: rgba(255,69,58,0.08); border-left: 3px solid %1; border-radius: 6px;")
            .arg(QLatin1String(ThemePalette().error)));
    m_errorBanner->show();
}

// The card and the waiting view share one layout and are switched in opposite directions, so just
// one of them shows at a time.
void WelcomeScreen::setRestoring(bool restoring)
{
    if (!m_card || !m_restoringView)
        return;
    m_card->setVisible(!restoring);
    m_restoringView->setVisible(restoring);
    // Created on first use and then kept, so the timeout is connected only once however often this
    // is called.
    if (!m_restoreTimer) {
        m_restoreTimer = new QTimer(this);
        m_restoreTimer->setSingleShot(true);
        connect(m_restoreTimer, &QTimer::timeout, this, [this] {
            // isVisible() is also false while a parent is hidden, so the hint is left out if the
            // screen itself isn't showing when the delay ends.
            if (m_restoringView->isVisible())
                m_slowHint->show();
        });
    }
    if (restoring) {
        m_slowHint->hide();
        // Starting a running timer restarts it, so a repeated call with true hides the hint and
        // begins the full delay again.
        m_restoreTimer->start(m_slowHintDelayMs);
    } else {
        // Without the stop, a delay begun earlier could run out during a later wait and show the
        // hint too soon.
        m_restoreTimer->stop();
        m_slowHint->hide();
    }
}

// Key events that a focused child doesn't accept travel up to here. QLineEdit passes Return on, so
// pressing it in any field submits the form; Enter on the number pad has its own key code.
void WelcomeScreen::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        onSubmit();
        return;
    }
    // Other keys go to the base class, which ignores them so that they can travel on to the
    // parent.
    QWidget::keyPressEvent(event);
}

} // namespace velmarinth
