/*
 * Computes rectangles and paints for the selection overlays from arguments alone, keeping nothing
 * between calls. QRect edges are inclusive (right() is left() + width() - 1), and the sums here
 * rely on that. The backdrop has to be painted first, then the dimming, then the hint or label on
 * top. The outline, hint and label functions leave their pen and other settings on the painter.
 */
#include "gui/SelectionOverlayLook.h"

#include <QFontMetrics>
#include <QPainter>

namespace velmarinth::selection {

QRect selectionRect(const QPoint &anchor, const QPoint &current)
{
    // Not QRect(anchor, current).normalized(): for a drag up or to the left
    // that drops the two corner pixels.
    return QRect(QPoint(qMin(anchor.x(), current.x()), qMin(anchor.y(), current.y())),
                 QPoint(qMax(anchor.x(), current.x()), qMax(anchor.y(), current.y())));
}

bool isUsableSelection(const QRect &selection)
{
    return !selection.isNull() && selection.width() >= kMinimumSide && selection.height() >= kMinimumSide;
}

ButtonPlacement placeButtons(const QRect &selection, const QSize &overlaySize, const QSize &startSize,
                             const QSize &cancelSize)
{
    const int h = qMax(startSize.height(), cancelSize.height());
    int y = selection.bottom() + 12;
    // Below needs a 12 px gap, the button height and a 12 px margin. With an overlay 1080 high, a
    // selection bottom of 1030 and h = 36, 1068 < 1078, so the buttons move up to y = 982.
    if (overlaySize.height() - 12 < selection.bottom() + 12 + h)
        y = selection.bottom() - (h + 12);
    int startX = selection.right() - startSize.width();
    int cancelX = startX - cancelSize.width() - 6;
    // Too near the left edge, the pair is laid out from there: Cancel at 12, then its width, a 6
    // px gap and Start, hence the 18.
    if (cancelX < 12) {
        cancelX = 12;
        startX = cancelSize.width() + 18;
    }
    // Comes after the left-edge case and so wins when the overlay is too narrow for both buttons.
    if (startX + startSize.width() > overlaySize.width() - 12) {
        startX = overlaySize.width() - startSize.width() - 12;
        cancelX = overlaySize.width() - startSize.width() - cancelSize.width() - 18;
    }
    y = qMax(y, 12);
    return {QPoint(startX, y), QPoint(cancelX, y)};
}

QRect labelRect(const QRect &area, int textWidth, int overlayWidth)
{
    int x = area.left();
    int y = area.top() - 26;
    // The 22 px box and a 4 px gap need 26 px above the area; with a top of 10 the label goes to y
    // = 16 instead.
    if (y < 0)
        y = area.top() + 6;
    if (x + textWidth + 16 > overlayWidth - 4)
        x = overlayWidth - (textWidth + 20);
    return QRect(qMax(x, 4), y, textWidth + 16, 22);
}

QRect CardGrid::bounds() const
{
    QRect all;
    for (const QRect &card : cards)
        all = all.united(card);
    return all;
}

CardGrid cardGrid(int overlayWidth, int overlayHeight, int windowCount)
{
    CardGrid grid;
    // A cell is a card plus a 14 px gap, 254 x 178. An overlay of 1920 x 1080 gives 1774 / 254 = 6
    // columns and 934 / 178 = 5 rows, so windows past the 30th get no card.
    grid.columns = qMax(1, (overlayWidth - 146) / 254);
    grid.rows = qMax(1, (overlayHeight - 146) / 178);
    grid.count = qMin(qMax(windowCount, 0), grid.columns * grid.rows);
    const int usedRows = (grid.count + grid.columns - 1) / grid.columns;
    // Adding 14 leaves the gap after the last column out of the centring: 6 columns give (1920 -
    // 1524 + 14) / 2 = 205.
    grid.x0 = (overlayWidth - grid.columns * 254 + 14) / 2;
    grid.y0 = (overlayHeight - usedRows * 178 + 14) / 2;
    for (int i = 0; i < grid.count; ++i)
        grid.cards << QRect(grid.x0 + (i % grid.columns) * 254, grid.y0 + (i / grid.columns) * 178 + 24, kCardWidth,
                            kCardHeight);
    return grid;
}

void paintBackdrop(QPainter &painter, const QRect &all, const QImage &still)
{
    if (!still.isNull())
        painter.drawImage(all, still);
    else
        painter.fillRect(all, QColor(0, 0, 0, 1));
}

void paintDimAll(QPainter &painter, const QRect &all)
{
    painter.fillRect(all, QColor(0, 0, 0, 102));
}

void paintDimmedOutline(QPainter &painter, const QRect &all, const QRect &area)
{
    const QColor dim(0, 0, 0, 102);
    // The bands above and below span the full width and the side ones only the area's height, so
    // no pixel is dimmed twice.
    painter.fillRect(QRect(all.left(), all.top(), all.width(), area.top() - all.top()), dim);
    painter.fillRect(QRect(all.left(), area.bottom() + 1, all.width(), all.bottom() - area.bottom()), dim);
    painter.fillRect(QRect(all.left(), area.top(), area.left() - all.left(), area.height()), dim);
    painter.fillRect(QRect(area.right() + 1, area.top(), all.right() - area.right(), area.height()), dim);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor("#6C63FF"), 2, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    painter.drawRect(area);
}

void paintHint(QPainter &painter, const QRect &area, const QString &text)
{
    QFont font = painter.font();
    font.setPixelSize(20);
    font.setWeight(QFont::Weight(600));
    painter.setFont(font);
    painter.setPen(QColor(242, 244, 248));
    painter.drawText(area, Qt::AlignCenter, text);
}

void paintLabel(QPainter &painter, const QRect &area, const QString &text, int overlayWidth)
{
    QFont font;
    font.setFamilies({QStringLiteral("SF Mono"), QStringLiteral("Menlo"), QStringLiteral("monospace")});
    font.setPointSize(11);
    painter.setFont(font);
    // Built from the font just set, so the measured width matches the drawn text.
    const QFontMetrics metrics(font);
    // Long window titles are cut so the label stays on the overlay.
    const QString shown = metrics.elidedText(text, Qt::ElideRight, qMax(40, overlayWidth - 48));
    const QRect box = labelRect(area, metrics.horizontalAdvance(shown), overlayWidth);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 190));
    painter.drawRoundedRect(box, 4, 4);
    painter.setPen(QColor("#FFFFFF"));
    painter.drawText(box, Qt::AlignCenter, shown);
}

QString boundedText(const QString &text)
{
    return text.left(511);
}

} // namespace velmarinth::selection
