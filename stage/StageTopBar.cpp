/*
 * Builds the bar's child widgets once, in the constructor, and then lets the slots rewrite
 * captions, tooltips and accessible names in place. Clicks on the connection chip and the gear
 * both come out as settingsRequested, clicks on the token pill and the account button as
 * accountRequested. The chip has two writers, showIdle and setConnectionState, and m_connected
 * decides between them: a receiver name set during a live session is stored and appears once the
 * session ends. The rules in applyStyle find their widgets by the object names given in
 * buildLayout, so the two methods have to change together.
 */
#include "stage/StageTopBar.h"

#include "gui/stagekit/StageIcons.h"
#include "stage/StageKit.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLoggingCategory>
#include <QPushButton>
#include <QResizeEvent>
#include <QTextDocumentFragment>

#include <climits>

namespace velmarinth::stage {

namespace {

Q_LOGGING_CATEGORY(lcTopBar, "velmarinth.stage.topbar")

// What the bar says, in the log whenever it changes (quoted: the chip may
// carry a phone's own name).
void logShown(const char *item, const QString &before, const QString &now)
{
    if (before != now)
        qCInfo(lcTopBar) << "Top bar" << item << "shows" << now;
}

// The fill colour sits in the drawing itself, and buildLayout passes an invalid QColor with it;
// the gear below is drawn in black and gets its grey as an argument.
const char *const kTokenSvg =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\">"
    "<path d=\"M12 3l2.2 6.8L21 12l-6.8 2.2L12 21l-2.2-6.8L3 12l6.8-2.2z\" fill=\"#7C6CF5\"/></svg>";

const char *const kGearSvg =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"#000\" "
    "stroke-width=\"1.5\" stroke-linecap=\"round\" stroke-linejoin=\"round\">"
    "<circle cx=\"12\" cy=\"12\" r=\"3\"/>"
    "<path d=\"M10.3 3h3.4l.5 2.3 1.6.9 2.2-.8 1.7 2.9-1.7 1.6v1.8l1.7 1.6-1.7 2.9-2.2-.8-1.6.9-.5 2.3"
    "h-3.4l-.5-2.3-1.6-.9-2.2.8-1.7-2.9 1.7-1.6v-1.8L4.1 8.3l1.7-2.9 2.2.8 1.6-.9z\"/></svg>";

// Outside text (the receiver name, the sender's device name) goes into
// tooltips as plain text, never as markup.
QString plainTip(const QString &text)
{
    // Qt guesses whether a tooltip is rich text, so a name such as "<b>x</b>" would be rendered as
    // markup. This escapes it, and WhiteSpaceNormal still lets long tips wrap.
    return Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

} // namespace

QString initialsFor(const QString &email)
{
    const int at = email.indexOf(QLatin1Char('@'));
    // Without an "@" the whole text counts as the local part; "@example.com" leaves it empty and
    // ends in "?".
    const QString local = at < 0 ? email : email.left(at);
    if (email.isEmpty() || local.isEmpty())
        return QStringLiteral("?");
    QStringList parts;
    QString cur;
    for (const QChar c : local) {
        if (c == QLatin1Char('.') || c == QLatin1Char('_') || c == QLatin1Char('-')) {
            // Empty parts are kept on purpose: "ada..b" splits into "ada", "" and "b", which the
            // test below has to see.
            parts << cur;
            cur.clear();
        } else {
            cur += c;
        }
    }
    parts << cur;
    if (parts.size() >= 2 && !parts.at(0).isEmpty() && !parts.at(1).isEmpty())
        return (parts.at(0).left(1) + parts.at(1).left(1)).toUpper();
    return local.left(2).toUpper();
}

qint64 tokenTotal(int monthlyRemaining, int bonusTokens)
{
    // Both operands are widened before the addition; adding them as ints would overflow first.
    // INT_MAX plus 1 comes out as INT_MAX.
    const qint64 sum = qint64(monthlyRemaining) + qint64(bonusTokens);
    return qBound(qint64(INT_MIN), sum, qint64(INT_MAX));
}

StageTopBar::StageTopBar(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("topBar"));
    // A QWidget subclass does not paint a style sheet background by itself; without this attribute
    // the #topBar background and bottom border would not show.
    setAttribute(Qt::WA_StyledBackground);
    buildLayout();
    applyStyle();
}

void StageTopBar::buildLayout()
{
    const qreal dpr = devicePixelRatioF();
    setFixedHeight(44);

    auto *outer = new QHBoxLayout(this);
    outer->setContentsMargins(20, 0, 24, 0);
    outer->setSpacing(0);
    m_row = new QWidget(this);
    m_row->setObjectName(QStringLiteral("topBarRow"));
    // The row's stretch of 1000 against 1 on either side gives it nearly the full width until it
    // reaches the maximum set in resizeEvent. From then on the two outer stretches share the rest
    // and keep the row centred between the margins.
    outer->addStretch(1);
    outer->addWidget(m_row, 1000);
    outer->addStretch(1);

    auto *row = new QHBoxLayout(m_row);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);

    auto *mark = new QLabel(QStringLiteral("V"), m_row);
    mark->setFixedSize(24, 24);
    mark->setAlignment(Qt::AlignCenter);
    mark->setStyleSheet(QStringLiteral("QLabel { background: %1; border: none; border-radius: 6px; color: #fff; "
                                       "font-size: 14px; font-weight: 800; }")
                            .arg(QStringLiteral("#7C6CF5")));
    row->addWidget(mark, 0, Qt::AlignVCenter);

    auto *brand = new QLabel(QStringLiteral("Velmarinth"), m_row);
    brand->setStyleSheet(QStringLiteral("QLabel { background: transparent; border: none; color: %1; "
                                        "font-size: 14px; font-weight: 600; }")
                             .arg(QStringLiteral("#F4F5F8")));
    row->addWidget(brand, 0, Qt::AlignVCenter);

    auto *sep = new QFrame(m_row);
    sep->setFrameShape(QFrame::VLine);
    sep->setFixedSize(1, 22);
    sep->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(QStringLiteral("#2A2C34")));
    row->addWidget(sep, 0, Qt::AlignVCenter);

    m_chip = new StageChip(QString(), m_row);
    m_chip->setObjectName(QStringLiteral("connectionChip"));
    connect(m_chip, &QPushButton::clicked, this, &StageTopBar::settingsRequested);
    row->addWidget(m_chip, 0, Qt::AlignVCenter);
    // Needs m_chip to exist already. It fills the empty caption from m_receiverName, whose default
    // member value covers the time before setReceiverName is called.
    showIdle();

    row->addStretch(1);

    m_tokenIcon = QIcon(renderSvgIcon(QByteArray(kTokenSvg), 14, dpr, QColor()));
    m_tokenChip = new QPushButton(m_row);
    m_tokenChip->setObjectName(QStringLiteral("aiPill"));
    m_tokenChip->setCursor(Qt::PointingHandCursor);
    m_tokenChip->setFocusPolicy(Qt::StrongFocus);
    m_tokenChip->setAccessibleName(QStringLiteral("AI tokens"));
    m_tokenChip->setIcon(m_tokenIcon);
    // Stays hidden until setTokenBalance delivers a first figure, so no made-up balance is ever
    // shown.
    m_tokenChip->hide();
    connect(m_tokenChip, &QPushButton::clicked, this, &StageTopBar::accountRequested);
    row->addWidget(m_tokenChip, 0, Qt::AlignVCenter);

    m_accountButton = new QPushButton(m_row);
    m_accountButton->setObjectName(QStringLiteral("acctBtn"));
    m_accountButton->setCursor(Qt::PointingHandCursor);
    m_accountButton->setFocusPolicy(Qt::StrongFocus);
    m_accountButton->setAccessibleName(QStringLiteral("Account"));
    m_accountButton->setToolTip(QStringLiteral("Account and AI tokens"));
    m_accountButton->setMinimumWidth(104);
    m_accountButton->setFixedHeight(32);
    // The avatar is a child label laid out inside the button, not the button's own text or icon,
    // so setUserProfile can change the initials without touching the button's caption.
    auto *acct = new QHBoxLayout(m_accountButton);
    acct->setContentsMargins(6, 0, 12, 0);
    acct->setSpacing(7);
    m_avatar = new QLabel(QStringLiteral("?"), m_accountButton);
    m_avatar->setFixedSize(22, 22);
    m_avatar->setAlignment(Qt::AlignCenter);
    // Lets clicks on the initials fall through to the button; otherwise the label would be the
    // widget under the mouse.
    m_avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
    // A radius of 11 is half of the 22 px side, which makes the square label a circle.
    m_avatar->setStyleSheet(QStringLiteral("QLabel { background: %1; border: none; border-radius: 11px; color: %2; "
                                           "font-size: 11px; font-weight: 600; }")
                                .arg(QStringLiteral("#2A2D38"), QStringLiteral("#F4F5F8")));
    acct->addWidget(m_avatar);
    acct->addStretch(1);
    connect(m_accountButton, &QPushButton::clicked, this, &StageTopBar::accountRequested);
    row->addWidget(m_accountButton, 0, Qt::AlignVCenter);

    m_settingsButton = new QPushButton(m_row);
    m_settingsButton->setObjectName(QStringLiteral("iconBtn"));
    m_settingsButton->setCursor(Qt::PointingHandCursor);
    m_settingsButton->setFocusPolicy(Qt::StrongFocus);
    m_settingsButton->setFixedSize(32, 32);
    m_settingsButton->setIcon(QIcon(renderSvgIcon(QByteArray(kGearSvg), 18, dpr, QColor(206, 210, 219))));
    m_settingsButton->setIconSize(QSize(18, 18));
    m_settingsButton->setAccessibleName(QStringLiteral("Settings"));
    m_settingsButton->setToolTip(QStringLiteral("Settings %1")
                                     .arg(QKeySequence(Qt::CTRL | Qt::Key_Comma).toString(QKeySequence::NativeText)));
    connect(m_settingsButton, &QPushButton::clicked, this, &StageTopBar::settingsRequested);
    row->addWidget(m_settingsButton, 0, Qt::AlignVCenter);
}

void StageTopBar::applyStyle()
{
    // The focused token pill swaps a 1 px border and 13 px padding for 2 px and 12 px. Both add up
    // to 14 px a side, so the pill does not change width when it gains focus.
    setStyleSheet(QStringLiteral(
        "QWidget#topBar { background: #15161B; border-bottom: 1px solid #2B2D34; }"
        "QPushButton#aiPill { background: #1D1F27; border: 1px solid #3A3F4D; border-radius: 15px; min-height: 32px;"
        " padding: 0 13px; color: #F4F5F8; font-size: 13px; font-weight: 600; }"
        "QPushButton#aiPill:hover { background: #232732; border-color: #7C6CF5; }"
        "QPushButton#aiPill:focus { border: 2px solid #7C6CF5; padding: 0 12px; }"
        "QPushButton#acctBtn { background: #1D1F27; border: 1px solid #3A3F4D; border-radius: 16px;"
        " min-height: 32px; max-height: 32px; padding: 0px; }"
        "QPushButton#acctBtn:hover { background: #232732; border-color: #7C6CF5; }"
        "QPushButton#acctBtn:focus { border: 2px solid #7C6CF5; }"
        "QPushButton#iconBtn { background: #1D1F27; border: 1px solid #3A3F4D; border-radius: 9px; }"
        "QPushButton#iconBtn:hover { background: #232732; border-color: #7C6CF5; }"
        "QPushButton#iconBtn:focus { border: 2px solid #7C6CF5; }"));
}

void StageTopBar::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The limit follows the window between 1560 and 2040: a bar 1800 wide allows 1704, one 2500
    // wide stops at 2040. Below 1656 the limit stays at 1560. m_row is null until buildLayout has
    // made it.
    if (m_row)
        m_row->setMaximumWidth(qBound(1560, event->size().width() - 96, 2040));
}

void StageTopBar::showIdle()
{
    // Read before the dot colour is set, because that call resets the caption and the log would
    // then compare against the wrong text. Callers must make sure m_chip exists.
    const QString before = m_chip->text();
    // The dot colour resets the chip's caption, so it goes first.
    m_chip->setDotColor(QColor(QStringLiteral("#2ECC6A")));
    m_chip->setText(QStringLiteral("AirPlay ready · visible as “%1”").arg(m_receiverName));
    logShown("chip", before, m_chip->text());
    m_chip->setAccessibleName(QStringLiteral("AirPlay ready — visible on this network as %1").arg(m_receiverName));
    // The name is inserted first and the finished sentence escaped afterwards, so the name cannot
    // bring markup in.
    m_chip->setToolTip(plainTip(QStringLiteral("The AirPlay receiver is ready and visible on this network as “%1”. "
                                               "Click for receiver settings — name, Require PIN, all AirPlay settings.")
                                    .arg(m_receiverName)));
}

void StageTopBar::setReceiverName(const QString &name)
{
    const QString trimmed = name.trimmed();
    // A blank name falls back to the product name, so the idle caption never has empty quotes.
    m_receiverName = trimmed.isEmpty() ? QStringLiteral("Velmarinth") : trimmed;
    // While a device is live the chip shows that device, so the new name is only stored; the next
    // disconnect calls showIdle, which reads it.
    if (m_chip && !m_connected)
        showIdle();
}

void StageTopBar::setConnectionState(bool connected, const QString &deviceName)
{
    if (!m_chip)
        return;
    // Set before showIdle or the live caption is written, so that a later setReceiverName knows
    // which of the two is on the chip.
    m_connected = connected;
    m_deviceName = deviceName;
    if (!connected) {
        showIdle();
        return;
    }
    const QString name = deviceName.isEmpty() ? QStringLiteral("iPhone") : deviceName;
    // The same order as in showIdle: old caption, dot colour, new caption.
    const QString before = m_chip->text();
    m_chip->setDotColor(QColor(QStringLiteral("#2ECC6A")));
    m_chip->setText(QStringLiteral("%1 · LIVE").arg(name));
    logShown("chip", before, m_chip->text());
    m_chip->setAccessibleName(QStringLiteral("%1 is mirroring live").arg(name));
    m_chip->setToolTip(
        plainTip(QStringLiteral("%1 is mirroring live. Click for receiver settings — name, Require PIN, disconnect.")
                     .arg(name)));
}

void StageTopBar::setTokenBalance(int monthlyRemaining, int bonusTokens, int monthlyLimit)
{
    Q_UNUSED(monthlyLimit);
    if (!m_tokenChip)
        return;
    const qint64 total = tokenTotal(monthlyRemaining, bonusTokens);
    m_tokenChip->setIcon(m_tokenIcon);
    // Must run before setText, which overwrites the old caption it compares with. A hidden pill
    // counts as having shown nothing, so its reappearance is logged even with an unchanged total.
    logShown("balance", m_tokenChip->isHidden() ? QString() : m_tokenChip->text(),
             QStringLiteral("%1 credits").arg(total));
    m_tokenChip->setText(QStringLiteral("%1 credits").arg(total));
    m_tokenChip->setAccessibleName(QStringLiteral("AI tokens: %1 remaining").arg(total));
    // The parts are printed as they came in while the total is clamped: 50 monthly and 20 bonus
    // read as 70. At the int limits the parts can add up to more than the total shown.
    m_tokenChip->setToolTip(QStringLiteral("You have %1 AI tokens — %2 monthly plus %3 bonus.")
                                .arg(total)
                                .arg(monthlyRemaining)
                                .arg(bonusTokens));
    m_tokenChip->show();
}

void StageTopBar::setUserProfile(const QString &email)
{
    if (m_avatar) {
        const QString before = m_avatar->text();
        m_avatar->setText(email.isEmpty() ? QStringLiteral("?") : initialsFor(email));
        // The log line carries the initials, while the address itself goes into the button's
        // accessible name.
        logShown("account", before, m_avatar->text());
    }
    if (email.isEmpty())
        m_accountButton->setAccessibleName(QStringLiteral("Account"));
    else
        m_accountButton->setAccessibleName(QStringLiteral("Account: %1").arg(email));
}

} // namespace velmarinth::stage
