/*
 * Builds the small stage widgets and the style sheet of the chip. Each constructor sets its object
 * name before its sheet, because the selectors in the sheets match on that name and a widget
 * without it would stay unstyled. The chip draws its dot as an icon and redraws it through
 * refresh() at each colour change; card and button are finished once constructed.
 */
#include "stage/StageKit.h"

#include "gui/stagekit/MessageBoxStyle.h"

#include <QPainter>
#include <QPixmap>

#include <cmath>

namespace velmarinth::stage {

QString chipStyleSheet(const QString &selector)
{
    // Both arguments go in during one pass: the selector lands in each %1 and the focus ring text
    // in %2. The chipOn rules match the property's text, so the boolean true has to read as
    // "true".
    return QStringLiteral("%1 { background-color: transparent; border: 1px solid #2A2C34; border-radius: 14px;"
                          " min-height: 28px; max-height: 28px; padding: 0 10px; color: #9A9EA8; font-size: 12px;"
                          " font-weight: 600; }"
                          "%1:hover { background-color: #232732; }"
                          "%1:focus { %2 }"
                          "%1[chipOn=\"true\"] { background-color: rgba(124,108,245,0.18); border-color: #7C6CF5;"
                          " color: #F4F5F8; }"
                          "%1[chipOn=\"true\"]:hover { background-color: rgba(124,108,245,0.26); }")
        .arg(selector, focusRingStyle(0, 10, 1));
}

StageCard::StageCard(QWidget *parent)
    : QFrame(parent)
{
    setObjectName(QStringLiteral("stageCard"));
    setFrameShape(QFrame::NoFrame);
    setStyleSheet(QStringLiteral("%1 {  background-color: %2;  border: 1px solid %3;  border-radius: %4px;}")
                      .arg(QStringLiteral("QFrame#stageCard"), QStringLiteral("#1D1F27"), QStringLiteral("#2B2D34"))
                      .arg(12));
}

StageChip::StageChip(const QString &text, QWidget *parent)
    : QPushButton(parent)
    , m_text(text)
{
    setObjectName(QStringLiteral("stageChip"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setCheckable(false);
    setProperty("chipOn", false);
    setAccessibleName(text);
    setToolTip(text + QLatin1Char('.'));
    refresh();
    setStyleSheet(chipStyleSheet(QStringLiteral("QPushButton#stageChip")));
}

void StageChip::setDotColor(const QColor &color)
{
    m_dotColor = color;
    refresh();
}

void StageChip::refresh()
{
    setText(m_text);
    if (!m_dotColor.isValid()) {
        setIcon(QIcon());
        return;
    }
    const qreal ratio = devicePixelRatioF();
    // The pixmap is sized in device pixels but painted in logical ones: at a ratio of 1.5 it is 18
    // pixels wide, while the 8 wide dot keeps 2 units of margin in the 12 unit square.
    const int side = int(std::lround(12 * ratio));
    QPixmap dot(side, side);
    dot.setDevicePixelRatio(ratio);
    dot.fill(Qt::transparent);
    QPainter painter(&dot);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_dotColor);
    painter.drawEllipse(QRectF(2, 2, 8, 8));
    // Painting has to end before the pixmap is copied into the icon.
    painter.end();
    setIcon(QIcon(dot));
}

StagePillButton::StagePillButton(const QString &text, int variant, QWidget *parent)
    : QPushButton(text, parent)
    , m_variant(variant)
{
    setObjectName(QStringLiteral("stagePillButton"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(text);
    setToolTip(text + QLatin1Char('.'));
    applyStyle();
}

void StagePillButton::applyStyle()
{
    setStyleSheet(dialogButtonStyle(QStringLiteral("QPushButton#stagePillButton"), m_variant));
}

} // namespace velmarinth::stage
