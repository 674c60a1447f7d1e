#pragma once
// The arithmetic and the look the region and window selectors share: the
// selection rectangle, where Start and Cancel go, the floating label above
// the chosen area, the thumbnail card grid, the dimming and the outline.
//
// Threads: GUI thread only.

#include <QImage>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

class QPainter;

namespace velmarinth::selection {

// A selection counts from 16 x 16 pixels.
constexpr int kMinimumSide = 16;

// The rectangle with both corner pixels inside, normalised.
QRect selectionRect(const QPoint &anchor, const QPoint &current);
bool isUsableSelection(const QRect &selection);

struct ButtonPlacement {
    QPoint start;
    QPoint cancel;
};
// Where Start (right) and Cancel (left of it) go for a selection in an
// overlay of overlaySize: below the selection, inside its lower edge near
// the overlay's bottom, kept 12 px off the overlay's edges.
ButtonPlacement placeButtons(const QRect &selection, const QSize &overlaySize, const QSize &startSize,
                             const QSize &cancelSize);

// The floating label's rectangle for a text textWidth wide above `area`
// (just inside its top when that is too close to the overlay's top).
QRect labelRect(const QRect &area, int textWidth, int overlayWidth);

struct CardGrid {
    int columns = 1;
    int rows = 1;
    int count = 0; // windows that get a card
    int x0 = 0;
    int y0 = 0;
    QList<QRect> cards;
    QRect bounds() const; // the union of the cards
};
constexpr int kCardWidth = 240;
constexpr int kCardHeight = 164;
constexpr int kThumbHeight = 118;
CardGrid cardGrid(int overlayWidth, int overlayHeight, int windowCount);

// The desktop still (compositor-less form) or the nearly transparent fill
// that lets the window catch the mouse everywhere.
void paintBackdrop(QPainter &painter, const QRect &all, const QImage &still);
// Dims everything outside `area` with four bands and outlines it.
void paintDimmedOutline(QPainter &painter, const QRect &all, const QRect &area);
void paintDimAll(QPainter &painter, const QRect &all);
void paintHint(QPainter &painter, const QRect &area, const QString &text);
void paintLabel(QPainter &painter, const QRect &area, const QString &text, int overlayWidth);

// Other programs' names and titles: plain text of at most 511 characters.
QString boundedText(const QString &text);

} // namespace velmarinth::selection
