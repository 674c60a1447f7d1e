#include "tests/controller/PinReader.h"

#include <QColor>
#include <QFont>
#include <QList>
#include <QPainter>
#include <QRect>
#include <QVector>

#include <algorithm>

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

// The bounding boxes of the connected areas of ink (a digit of the card's
// font is one stroke). Columns alone would not do: a violet line across the
// window (a paused take's bar) shares every column with the digits.
QList<QRect> inkAreas(const QImage &image)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    const int w = rgb.width(), h = rgb.height();
    QVector<quint8> state(qsizetype(w) * h, 0); // 0 unseen, 1 ink, 2 done
    for (int y = 0; y < h; ++y) {
        const QRgb *row = reinterpret_cast<const QRgb *>(rgb.constScanLine(y));
        for (int x = 0; x < w; ++x)
            state[qsizetype(y) * w + x] = isDigitInk(QColor(row[x])) ? 1 : 0;
    }
    QList<QRect> areas;
    QList<QPoint> stack;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (state[qsizetype(y) * w + x] != 1)
                continue;
            QRect box;
            state[qsizetype(y) * w + x] = 2;
            stack = {QPoint(x, y)};
            while (!stack.isEmpty()) {
                const QPoint p = stack.takeLast();
                box |= QRect(p, QSize(1, 1));
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int qx = p.x() + dx, qy = p.y() + dy;
                        if (qx >= 0 && qy >= 0 && qx < w && qy < h && state[qsizetype(qy) * w + qx] == 1) {
                            state[qsizetype(qy) * w + qx] = 2;
                            stack.append(QPoint(qx, qy));
                        }
                    }
            }
            areas << box;
        }
    std::sort(areas.begin(), areas.end(), [](const QRect &a, const QRect &b) { return a.left() < b.left(); });
    return areas;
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
    QList<QRect> all = inkAreas(shot);
    all.removeIf([](const QRect &box) { return box.height() < 30 || box.height() > 90 || box.width() > 70; });
    // Other violet figures of a like size (the sidebar's token count) stand
    // elsewhere: the PIN is the one line of exactly four glyphs sharing a
    // top and a height.
    QList<QList<QRect>> lines;
    for (const QRect &box : std::as_const(all)) {
        bool placed = false;
        for (QList<QRect> &line : lines)
            if (qAbs(line.first().top() - box.top()) <= 4 && qAbs(line.first().height() - box.height()) <= 4) {
                line << box;
                placed = true;
                break;
            }
        if (!placed)
            lines << QList<QRect> {box};
    }
    lines.removeIf([](const QList<QRect> &line) { return line.size() != 4; });
    if (lines.size() != 1)
        return {};
    const QList<QRect> boxes = lines.first();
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
