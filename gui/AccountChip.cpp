/*
 * Draws the account chip and builds its popover. setProfile() sets the address, the signed-in
 * flag, the initials and the tool tip together, and the constructor calls it with an empty address
 * to start signed out. A left press reads that flag: signed in, openPopover() builds a popup from
 * the current address and initials; otherwise signInClicked goes out. The chip does no account
 * work itself, as the popover's rows just emit its signals.
 */
#include "gui/AccountChip.h"

#include "foundation/ThemePalette.h"

#include <QEnterEvent>
#include <QTextDocument>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

namespace velmarinth {

namespace {

// The radius must be half the label's side for a round avatar: 11 for the 22 pixel label on the
// chip, 18 for the 36 pixel one in the popover. Chained arg() calls fill the lowest marker left,
// so their order is colour, font size, radius.
QString avatarStyle(int fontPx, int radius)
{
    const ThemePalette palette;
    return QStringLiteral("QLabel { background-color: qlineargradient(  x1:0, y1:0, x2:1, y2:1, stop:0 %1, "
                          "stop:1 #8B5CF6);   color: #FFFFFF; font-size: %2px; font-weight: 700;   "
                          "border-radius: %3px; border: none; }")
        .arg(QLatin1String(palette.accent))
        .arg(fontPx)
        .arg(radius);
}

} // namespace

// Works on the part before the first "@", or on the whole string if there is none. Only the first
// two parts between separators count: "a-b_c@x" gives "AB". Without a separator the first two
// characters are taken, or the only one: "j@x" gives "J".
QString initialsFromEmail(const QString &email)
{
    if (email.isEmpty())
        return QStringLiteral("?");
    const qsizetype at = email.indexOf(QLatin1Char('@'));
    const QString local = at < 0 ? email : email.left(at);
    if (local.isEmpty())
        return QStringLiteral("?");
    static const QRegularExpression separators(QStringLiteral("[._\\-]"));
    // Empty parts are kept so that a leading separator still splits: "_bob" becomes "" and "bob"
    // and gives "B". Skipping them would leave one part and give "BO".
    const QStringList parts = local.split(separators, Qt::KeepEmptyParts);
    if (parts.size() < 2)
        return local.left(2).toUpper();
    return (parts.at(0).left(1) + parts.at(1).left(1)).toUpper();
}

AccountChip::AccountChip(QWidget *parent)
    : QWidget(parent)
{
    const ThemePalette palette;
    setObjectName(QStringLiteral("accountChip"));
    setCursor(Qt::PointingHandCursor);
    setToolTip(QStringLiteral("Account"));
    setAccessibleName(QStringLiteral("Account"));
    setAttribute(Qt::WA_Hover);

    avatarLabel = new QLabel(QStringLiteral("?"), this);
    avatarLabel->setTextFormat(Qt::PlainText);
    avatarLabel->setFixedSize(22, 22);
    avatarLabel->setAlignment(Qt::AlignCenter);
    avatarLabel->setStyleSheet(avatarStyle(10, 11));

    chevronLabel = new QLabel(QStringLiteral("\u25BE"), this);
    chevronLabel->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: 9px;   background: transparent; "
                                               "border: none; }")
                                    .arg(QLatin1String(palette.textMuted)));

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(3, 3, 7, 3);
    layout->setSpacing(6);
    layout->addWidget(avatarLabel);
    layout->addWidget(chevronLabel);
    // The 22 pixel avatar plus the 3 pixel margins above and below.
    setFixedHeight(28);
    // The signed-out state: the tool tip asks for sign-in.
    setProfile(QString());
}

// An open popover is not updated: its labels hold the text copied when it was built.
void AccountChip::setProfile(const QString &address)
{
    email = address;
    signedIn = !address.isEmpty();
    avatarLabel->setText(signedIn ? initialsFromEmail(address) : QStringLiteral("?"));
    // Tool tips guess rich text, so the address is escaped first and markup in it shows as plain
    // characters.
    setToolTip(signedIn ? Qt::convertFromPlainText(address, Qt::WhiteSpaceNormal) : QStringLiteral("Sign in"));
}

void AccountChip::enterEvent(QEnterEvent *event)
{
    // Kept for paintEvent(); update() only schedules that repaint.
    hovered = true;
    update();
    QWidget::enterEvent(event);
}

void AccountChip::leaveEvent(QEvent *event)
{
    hovered = false;
    update();
    QWidget::leaveEvent(event);
}

// Acts on the press, not the release. Other buttons go to QWidget, which ignores the event so that
// it can travel on to the parent.
void AccountChip::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    if (signedIn)
        openPopover();
    else
        emit signInClicked();
}

// Paints only the hover pill; the avatar and chevron are child widgets and draw themselves on top.
void AccountChip::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A 1 pixel line is centred on its path, so the half-pixel inset keeps the outline sharp and
    // inside the widget: at height 28 the path runs from 0.5 to 27.5 and the line covers 0 to 28.
    const QRectF pill(0.5, 0.5, width() - 1, height() - 1);
    const qreal radius = height() / 2.0;
    if (hovered) {
        painter.setPen(QPen(QColor(255, 255, 255, 36), 1));
        painter.setBrush(QColor(255, 255, 255, 15));
    } else {
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::transparent);
    }
    painter.drawRoundedRect(pill, radius, radius);
}

// Being of type Qt::Popup, the window closes by itself on a click outside it.
void AccountChip::openPopover()
{
    const ThemePalette palette;
    auto *popup = new QFrame(this, Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
    // Closing deletes the popup with its children, and the QPointer m_popover then turns null by
    // itself, so popover() returns no dangling pointer.
    popup->setAttribute(Qt::WA_DeleteOnClose);
    // Lets what lies behind show through at the corners that the rounded border leaves free.
    popup->setAttribute(Qt::WA_TranslucentBackground);
    popup->setAttribute(Qt::WA_StyledBackground);
    popup->setObjectName(QStringLiteral("accountPopover"));
    // The selector names the object because QLabel is a QFrame as well: a bare QFrame rule would
    // draw this border around the labels inside.
    popup->setStyleSheet(QStringLiteral("QFrame#accountPopover {   background: %1;   border: 1px solid "
                                        "rgba(255,255,255,0.14);   border-radius: 12px; }")
                             .arg(QLatin1String(palette.panel)));
    auto *column = new QVBoxLayout(popup);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *head = new QFrame(popup);
    head->setObjectName(QStringLiteral("popoverHead"));
    head->setStyleSheet(QStringLiteral("QFrame#popoverHead { background-color: %1;   border-bottom: 1px solid "
                                       "rgba(255,255,255,0.08); }")
                            .arg(QLatin1String(palette.panel)));
    auto *headLayout = new QHBoxLayout(head);
    headLayout->setContentsMargins(14, 12, 14, 12);
    headLayout->setSpacing(12);
    auto *avatar = new QLabel(avatarLabel->text(), head);
    avatar->setTextFormat(Qt::PlainText);
    avatar->setFixedSize(36, 36);
    avatar->setAlignment(Qt::AlignCenter);
    avatar->setStyleSheet(avatarStyle(14, 18));
    headLayout->addWidget(avatar);
    auto *textColumn = new QVBoxLayout;
    textColumn->setSpacing(2);
    // The address came from the account service: plain text only.
    auto *address = new QLabel(email, head);
    address->setObjectName(QStringLiteral("popoverEmail"));
    address->setTextFormat(Qt::PlainText);
    address->setWordWrap(true);
    address->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: 13px; font-weight: 600;   background: "
                                          "transparent; border: none; }")
                               .arg(QLatin1String(palette.textPrimary)));
    textColumn->addWidget(address);
    headLayout->addLayout(textColumn, 1);
    column->addWidget(head);

    // One arg() call fills all four markers by number, wherever they stand in the string: %3 is
    // the panel colour, %2 the accent.
    const QString rowStyle =
        QStringLiteral("QPushButton { color: %1; font-size: 13px; font-weight: 500;   background-color: %3; border: "
                       "none;   padding: 0 16px; text-align: left; } QPushButton:hover { color: %2;   "
                       "background-color: %4; }")
            .arg(QLatin1String(palette.textPrimary), QLatin1String(palette.accent), QLatin1String(palette.panel),
                 QStringLiteral("#22222a"));
    const auto addRow = [&](const QString &text, void (AccountChip::*signal)()) {
        auto *row = new QPushButton(text, popup);
        row->setFlat(true);
        row->setAccessibleName(text);
        row->setCursor(Qt::PointingHandCursor);
        row->setFixedHeight(38);
        row->setStyleSheet(rowStyle);
        // The click comes after openPopover() has returned, so popup and signal are captured by
        // value. close() only schedules the deletion, so the clicked row outlives its own handler.
        connect(row, &QPushButton::clicked, this, [this, popup, signal] {
            emit(this->*signal)();
            popup->close();
        });
        column->addWidget(row);
    };
    addRow(QStringLiteral("Manage account"), &AccountChip::manageAccountClicked);
    addRow(QStringLiteral("Sign out"), &AccountChip::signOutClicked);

    popup->setFixedWidth(268);
    popup->adjustSize();
    // Lines up the right edges with a 6 pixel gap below the chip: with the chip's right edge at x
    // = 300, the 268 pixel wide popup starts at 32. The width must be set before this.
    const QPoint anchor = mapToGlobal(QPoint(width(), height() + 6));
    popup->move(anchor.x() - popup->width(), anchor.y());
    m_popover = popup;
    popup->show();
}

} // namespace velmarinth
