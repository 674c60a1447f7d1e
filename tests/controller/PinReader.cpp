#include "tests/controller/PinReader.h"

#include <QColor>
#include <QFont>
#include <QList>
#include <QPainter>
#include <QRect>

namespace velmarinth::test {

namespace {

// The PIN card draws its digits in violet (106, 99, 255).
bool isDigitInk(const QColor &c) { return c.blue() > 180 && c.red() < 160 && c.blue() - c.red() > 80; }

// A glyph cut to its ink and scaled to a fixed grid of darkness values.
QImage normalisedGlyph(const QImage &source, const QRect &box)
{
    QImage ink(box.size(), QImage::Format_Grayscale8);
    for (int y = 0; y < box.height(); ++y)
        for (int x = 0; x < box.width(); ++x)
            ink.setPixel(x, y, isDigitInk(source.pixelColor(box.x() + x, box.y() + y)) ? 0xFFFFFF : 0);
    return ink.scaled(24, 36, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// The ink boxes of the glyphs in a region, left to right (columns without
// ink separate them).
QList<QRect> glyphBoxes(const QImage &image, const QRect &region)
{
    QList<QRect> boxes;
    QRect current;
    for (int x = region.left(); x <= region.right(); ++x) {
        int top = -1, bottom = -1;
        for (int y = region.top(); y <= region.bottom(); ++y)
            if (isDigitInk(image.pixelColor(x, y))) {
                if (top < 0)
                    top = y;
                bottom = y;
            }
        if (top >= 0) {
            current |= QRect(x, top, 1, bottom - top + 1);
        } else if (!current.isNull()) {
            if (current.width() > 2)
                boxes << current;
            current = QRect();
        }
    }
    if (!current.isNull() && current.width() > 2)
        boxes << current;
    return boxes;
}

// The ten digits as the card paints them (the same font and colour), as
// normalised glyphs.
QList<QImage> digitTemplates()
{
    QList<QImage> templates;
    for (int d = 0; d < 10; ++d) {
        QImage canvas(160, 140, QImage::Format_RGB32);
        canvas.fill(QColor(30, 30, 30));
        QPainter p(&canvas);
        p.setRenderHint(QPainter::Antialiasing);
        QFont font(QStringLiteral("Arial"));
        font.setPointSize(48);
        font.setWeight(QFont::Bold);
        p.setFont(font);
        p.setPen(QColor(106, 99, 255));
        p.drawText(canvas.rect(), Qt::AlignCenter, QString::number(d));
        p.end();
        const QList<QRect> boxes = glyphBoxes(canvas, canvas.rect());
        templates << (boxes.size() == 1 ? normalisedGlyph(canvas, boxes.first()) : QImage());
    }
    return templates;
}

double distance(const QImage &a, const QImage &b)
{
    double sum = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const int d = qGray(a.pixel(x, y)) - qGray(b.pixel(x, y));
            sum += d * d;
        }
    return sum;
}

} // namespace

QString readPin(const QImage &shot)
{
    // The card's digits are violet glyphs of a digit's size: the window's
    // other violet marks are smaller (the brand mark, links, switches) or
    // wider (a selected card's outline).
    QList<QRect> boxes = glyphBoxes(shot, shot.rect());
    boxes.removeIf([](const QRect &box) { return box.height() < 30 || box.height() > 90 || box.width() > 70; });
    if (boxes.size() != 4)
        return {};
    static const QList<QImage> templates = digitTemplates();
    QString pin;
    for (const QRect &box : boxes) {
        const QImage glyph = normalisedGlyph(shot, box);
        int best = -1;
        double bestDistance = 0;
        for (int d = 0; d < 10; ++d) {
            const double dist = distance(glyph, templates[d]);
            if (best < 0 || dist < bestDistance) {
                best = d;
                bestDistance = dist;
            }
        }
        pin += QString::number(best);
    }
    return pin;
}

} // namespace velmarinth::test
