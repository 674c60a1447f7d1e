/*
 * Turns the connection state into the look of one small pill: idle, connecting and connected
 * differ in dot colour, name text, button visibility and fixed width. The child widgets are built
 * once in the constructor and changed in place afterwards. The state setters and the owner's show
 * or hide wish all end in applyVisibility(), which combines the two flags, shows or hides the pill
 * and tells listeners. Widths are set before that call, so a slot on sizeChanged() reads the new
 * size. A click on the button is only passed on as disconnectClicked(); the pill keeps its look
 * until a setter is called.
 */
#include "gui/SystemBar.h"

#include "foundation/ThemePalette.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QTextDocument>

namespace velmarinth {

namespace {

QString nameStyle(const char *colour, int weight)
{
    return QStringLiteral("QLabel { color: %1; font-size: 14px; font-weight: %2; background: transparent; border: "
                          "none; }")
        .arg(QLatin1String(colour))
        .arg(weight);
}

} // namespace

// Lengths are counted in UTF-16 units, so most emoji count as two. A 20-unit name passes whole; a
// 21-unit one becomes 18 units plus the ellipsis, or 17 plus the ellipsis when unit 18 opens a
// surrogate pair.
QString systemBarDisplayName(const QString &deviceName)
{
    if (deviceName.size() <= 20)
        return deviceName;
    QString shown = deviceName.left(18);
    // Half of a pair would draw as a replacement box.
    if (shown.back().isHighSurrogate())
        shown.chop(1);
    return shown + QChar(0x2026);
}

QString PillNameLabel::shownText() const
{
    // Measured afresh from the current font and content width, so the cut follows a resize while
    // text() keeps the full string.
    return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
}

QSize PillNameLabel::minimumSizeHint() const
{
    return {0, QLabel::minimumSizeHint().height()};
}

// QLabel::paintEvent() is not called, because it would draw the full text as well as the shortened
// one.
void PillNameLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    style()->drawItemText(&painter, contentsRect(), int(alignment()), palette(), isEnabled(), shownText(),
                          foregroundRole());
}

SystemBar::SystemBar(QWidget *parent)
    : QFrame(parent)
{
    setFixedHeight(44);
    setFixedWidth(190);
    buildUi();
}

void SystemBar::buildUi()
{
    const ThemePalette palette;
    setStyleSheet(QStringLiteral("velmarinth--SystemBar {  background-color: %1;  border: 1px solid %2;  "
                                 "border-radius: 14px;}")
                      .arg(QLatin1String(palette.floatingSurface), QLatin1String(palette.border)));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(14, 4, 14, 4);
    // Zero, because the gaps are added one by one below; those gaps stay in the layout even while
    // the separator and button are hidden.
    layout->setSpacing(0);

    dot = new QLabel(this);
    // An 8 px square with a 4 px radius draws as a circle. setDotColour() repeats the radius
    // because a new style sheet replaces the old one whole.
    dot->setFixedSize(8, 8);
    dot->setStyleSheet(QStringLiteral("QLabel {  background-color: #555555;  border-radius: 4px;  border: none;}"));
    layout->addWidget(dot);
    layout->addSpacing(8);

    // The sender names itself: plain text only.
    nameLabel = new PillNameLabel(QStringLiteral("No connection"), this);
    nameLabel->setTextFormat(Qt::PlainText);
    nameLabel->setStyleSheet(QStringLiteral("QLabel {  color: %1;  font-size: 14px;  font-weight: 500;  background: "
                                            "transparent;  border: none;}")
                                 .arg(QLatin1String(palette.textSecondary)));
    layout->addWidget(nameLabel);
    layout->addSpacing(8);

    separator = new QFrame(this);
    separator->setFixedSize(1, 22);
    separator->setStyleSheet(QStringLiteral("background-color: %1;").arg(QLatin1String(palette.border)));
    separator->hide();
    layout->addWidget(separator);
    layout->addSpacing(6);

    disconnectButton = new QPushButton(QStringLiteral("Disconnect"), this);
    disconnectButton->setFixedHeight(30);
    disconnectButton->setCursor(Qt::PointingHandCursor);
    disconnectButton->setAccessibleName(QStringLiteral("Disconnect"));
    disconnectButton->setToolTip(QStringLiteral("End the mirroring session"));
    disconnectButton->setStyleSheet(
        QStringLiteral("QPushButton {  background-color: transparent;  color: %1;  border: 1px solid transparent;  "
                       "border-radius: 8px;  font-size: 14px; font-weight: 500;  padding: 0 10px;}QPushButton:hover "
                       "{  background-color: rgba(255, 59, 92, 0.15);  color: %2;  border-color: rgba(255, 59, 92, "
                       "0.3);}")
            .arg(QLatin1String(palette.textMuted), QLatin1String(palette.danger)));
    disconnectButton->hide();
    connect(disconnectButton, &QPushButton::clicked, this, &SystemBar::disconnectClicked);
    layout->addWidget(disconnectButton);

    // connected is still false here, so the pill starts hidden.
    applyVisibility();
}

void SystemBar::setDotColour(const QString &colour)
{
    dot->setStyleSheet(QStringLiteral("QLabel { background-color: %1; border-radius: 4px; border: none; }").arg(colour));
}

void SystemBar::setConnecting(const QString &deviceName)
{
    const ThemePalette palette;
    // Set while still connecting: for applyVisibility() the flag means that there is a sender to
    // show, not that the session is up.
    connected = true;
    setDotColour(QLatin1String(palette.warning));
    nameLabel->setText(QStringLiteral("Connecting to %1\u2026").arg(deviceName));
    separator->hide();
    disconnectButton->hide();
    setFixedWidth(250);
    applyVisibility();
}

void SystemBar::setConnected(const QString &deviceName)
{
    const ThemePalette palette;
    connected = true;
    setDotColour(QLatin1String(palette.success));
    nameLabel->setText(systemBarDisplayName(deviceName));
    // The sender names itself: shown as written, never as markup.
    nameLabel->setToolTip(Qt::convertFromPlainText(deviceName, Qt::WhiteSpaceNormal));
    nameLabel->setStyleSheet(nameStyle(palette.textPrimary, 600));
    separator->show();
    disconnectButton->show();
    // Margins take 28 of the 300 px, and the dot, gaps and separator 31, which leaves 241 for the
    // name and the button together.
    setFixedWidth(300);
    applyVisibility();
}

void SystemBar::setDisconnected()
{
    const ThemePalette palette;
    connected = false;
    setDotColour(QStringLiteral("#555555"));
    nameLabel->setText(QStringLiteral("No connection"));
    nameLabel->setToolTip(QString());
    nameLabel->setStyleSheet(nameStyle(palette.textSecondary, 500));
    separator->hide();
    disconnectButton->hide();
    setFixedWidth(190);
    applyVisibility();
}

void SystemBar::setBarVisible(bool visible)
{
    // Remembered without a connection too, so a pill that was asked away stays hidden when the
    // next sender connects.
    barRequested = visible;
    applyVisibility();
}

// Signals go out on each call, even when the visibility did not change, so receivers must cope
// with repeats. sizeChanged() is sent only for a shown pill, and before visibilityChanged(true).
void SystemBar::applyVisibility()
{
    if (connected && barRequested) {
        setVisible(true);
        emit sizeChanged();
        emit visibilityChanged(true);
    } else {
        setVisible(false);
        emit visibilityChanged(false);
    }
}

} // namespace velmarinth
