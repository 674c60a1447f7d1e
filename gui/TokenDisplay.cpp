/*
 * Draws a card with a ring gauge and refreshes it from one call. The constructor fixes the card's
 * size and builds its children once; after that, data enters through setBalance, which stores the
 * three numbers, writes the ring's fields, the labels and the tooltip, and may start a short
 * geometry pulse. The ring has no logic of its own: it paints whatever its public fields hold at
 * the next repaint, so a change to them needs an update() call.
 */
#include "gui/TokenDisplay.h"

#include "foundation/ThemePalette.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPropertyAnimation>
#include <QVBoxLayout>

namespace velmarinth {

namespace {

QString tokenStyle(const char *colour, int weight)
{
    return QStringLiteral("color: %1; font-size: 14px; font-weight: %2; border: none; background: transparent;")
        .arg(QLatin1String(colour))
        .arg(weight);
}

} // namespace

TokenRing::TokenRing(QWidget *parent)
    : QWidget(parent)
{
    setFixedSize(100, 100);
}

void TokenRing::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The inset of 4 keeps the 4-wide strokes, which reach 2 pixels to either side of their path,
    // inside the widget; at 100 by 100 the ring is 92 across.
    const QRectF area(4, 4, width() - 8, height() - 8);
    auto pen = [](const QColor &colour, double width) {
        QPen p(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        return p;
    };
    painter.setBrush(Qt::NoBrush);
    painter.setPen(pen(QColor(255, 255, 255, 18), 4));
    painter.drawArc(area, 0, 360 * 16);
    if (fraction > 0) {
        // Qt counts arcs in sixteenths of a degree, counter-clockwise from 3 o'clock, so 90 * 16
        // starts at the top. A fraction of 0.25 gives a span of 1440, the quarter from 12 back to
        // 9 o'clock.
        const int span = int(fraction * 360 * 16);
        QColor glow = color;
        glow.setAlpha(80);
        // The wide translucent stroke goes first, so the solid arc lies on top of it.
        painter.setPen(pen(glow, 10));
        painter.drawArc(area, 90 * 16, span);
        painter.setPen(pen(color, 4));
        painter.drawArc(area, 90 * 16, span);
    }
    QFont font;
    font.setPixelSize(28);
    font.setWeight(QFont::Bold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, -0.5);
    painter.setFont(font);
    painter.setPen(color);
    painter.drawText(area, Qt::AlignCenter, text);
}

TokenDisplay::TokenDisplay(QWidget *parent)
    : QFrame(parent)
{
    // The id selector below matches this name. QLabel is a QFrame too, so a plain QFrame selector
    // would also reach the labels inside the card.
    setObjectName(QStringLiteral("tokenDisplay"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("QFrame#tokenDisplay {  background-color: %1;  border: 1px solid rgba(255,255,255,0.06);  "
                                 "border-radius: 12px;}")
                      .arg(QLatin1String(ThemePalette().surfaceRaised)));
    setFixedHeight(140);
    setMinimumWidth(348);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    buildUi();
}

void TokenDisplay::buildUi()
{
    const ThemePalette palette;
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(14, 8, 14, 8);
    column->setSpacing(4);
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    column->addLayout(row, 1);

    auto *titleColumn = new QWidget(this);
    // Same width as the breakdown column: with equal stretches on both sides the ring stays
    // centred. The two columns and the ring take 280 of the card's minimum width of 348.
    titleColumn->setFixedWidth(90);
    titleColumn->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
    auto *titleLayout = new QVBoxLayout(titleColumn);
    titleLayout->setContentsMargins(0, 0, 0, 0);
    titleLayout->setSpacing(3);
    titleLayout->addStretch(1);
    auto *title = new QLabel(QStringLiteral("AI Tokens"), titleColumn);
    title->setStyleSheet(tokenStyle(palette.textPrimary, 600));
    titleLayout->addWidget(title);
    titleLayout->addStretch(1);

    m_ring = new TokenRing(this);
    m_ring->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);

    auto *breakdownColumn = new QWidget(this);
    breakdownColumn->setFixedWidth(90);
    breakdownColumn->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
    auto *breakdownLayout = new QVBoxLayout(breakdownColumn);
    breakdownLayout->setContentsMargins(0, 0, 0, 0);
    breakdownLayout->setSpacing(2);
    breakdownLayout->addStretch(1);
    m_breakdownLabel = new QLabel(QStringLiteral("0 monthly\n0 bonus"), breakdownColumn);
    m_breakdownLabel->setTextFormat(Qt::PlainText);
    m_breakdownLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_breakdownLabel->setStyleSheet(tokenStyle(palette.textSecondary, 400));
    breakdownLayout->addWidget(m_breakdownLabel);
    breakdownLayout->addStretch(1);

    row->addWidget(titleColumn);
    row->addStretch(1);
    row->addWidget(m_ring, 0, Qt::AlignCenter);
    row->addStretch(1);
    row->addWidget(breakdownColumn);

    // Has no text until the first setBalance.
    m_statusLabel = new QLabel(this);
    m_statusLabel->setTextFormat(Qt::PlainText);
    m_statusLabel->setAlignment(Qt::AlignCenter);
    m_statusLabel->setStyleSheet(tokenStyle(palette.textMuted, 400));
    column->addWidget(m_statusLabel);
}

void TokenDisplay::setBalance(int monthlyRemaining, int bonusTokens, int monthlyTokenLimit)
{
    const ThemePalette palette;
    m_monthlyRemaining = monthlyRemaining;
    m_bonusTokens = bonusTokens;
    m_monthlyTokenLimit = monthlyTokenLimit;
    // Summed in 64 bits: the parts come from the service.
    const qint64 total = qint64(monthlyRemaining) + bonusTokens;

    // A limit below 1 gives an empty ring instead of a division by zero. Bonus tokens can lift the
    // total over the limit: 8 + 7 on a limit of 10 is 1.5, clamped to a full ring, while the
    // number still reads 15.
    m_ring->fraction = monthlyTokenLimit >= 1 ? qBound(0.0, double(total) / monthlyTokenLimit, 1.0) : 0.0;
    m_ring->text = QString::number(total);
    // 4 and up is accent, 1 to 3 indicator, 0 and below error. The status line further down uses
    // the same limits; change both together.
    const char *colour = total > 3 ? palette.accent : total >= 1 ? palette.indicator : palette.error;
    m_ring->color = QColor(QLatin1String(colour));
    m_ring->update();

    m_breakdownLabel->setText(QStringLiteral("%1 monthly\n%2 bonus").arg(monthlyRemaining).arg(bonusTokens));
    setToolTip(QStringLiteral("%1 monthly + %2 bonus = %3 total").arg(monthlyRemaining).arg(bonusTokens).arg(total));

    // Each branch sets text and style, because the label keeps the style of the previous balance.
    if (total <= 0) {
        m_statusLabel->setText(QStringLiteral("No tokens remaining"));
        m_statusLabel->setStyleSheet(tokenStyle(palette.error, 500));
    } else if (total <= 3) {
        m_statusLabel->setText(QStringLiteral("Running low on tokens"));
        m_statusLabel->setStyleSheet(tokenStyle(palette.indicator, 500));
    } else {
        m_statusLabel->setText(QStringLiteral("%1 tokens %2").arg(total).arg(QStringLiteral("this cycle")));
        m_statusLabel->setStyleSheet(tokenStyle(palette.textMuted, 400));
    }

    // Only a card on screen pulses: a hidden one (a balance that arrives
    // before the sidebar is laid out) would be driven back to its geometry
    // from before the layout placed it.
    if (total <= monthlyTokenLimit && isVisible()) {
        // A pulse still running has the card one pixel larger: it ends at
        // its resting geometry first, or each quick repeat would leave the
        // card a pixel larger than before.
        if (m_pulse) {
            // stop() leaves the card at the geometry the animation had reached, so the resting one
            // is put back before geometry() is read below.
            m_pulse->stop();
            setGeometry(m_restingGeometry);
        }
        m_restingGeometry = geometry();
        m_pulse = new QPropertyAnimation(this, "geometry", this);
        m_pulse->setDuration(300);
        m_pulse->setStartValue(m_restingGeometry.adjusted(-1, -1, 1, 1));
        m_pulse->setEndValue(m_restingGeometry);
        // The animation deletes itself when it ends, and the QPointer then turns null, so a
        // finished pulse needs no cleanup here.
        m_pulse->start(QAbstractAnimation::DeleteWhenStopped);
        ++m_pulses;
    }
}

} // namespace velmarinth
