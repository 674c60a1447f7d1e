/*
 * Converts annotation marks to and from JSON and paints them with QPainter. Marks hold coordinates
 * and widths as fractions of a picture; paintMarks maps them to pixels of the given frame, turns
 * the entrance progress into a fade and a scale, and passes paintable marks to the painter for
 * their kind. Lines and arrows are revealed point by point, while labels and pins fade in and
 * grow. paintMarksOnImage takes the same path at full progress over a copy of an image. Reading is
 * lenient: unusable fields fall back to defaults, and only marks without points are dropped.
 */
#include "recording/edit/AnnotationMark.h"

#include <QFont>
#include <QFontMetricsF>
#include <QImage>
#include <QJsonObject>
#include <QJsonValue>
#include <QPainter>
#include <QPen>
#include <QRectF>

#include <algorithm>
#include <cmath>

namespace velmarinth::recording {
namespace {

// Same value as the default of AnnotationMark::color; stands in when a mark's colour is invalid.
const QColor kDefaultMarkColor(0x7B, 0x6C, 0xF6);

// A value that is not an array gives an empty list. Entries that are not pairs are left out, and a
// member that is not a number counts as 0, so [[0.5, "a"], [1]] gives the single point (0.5, 0).
QList<QPointF> pointsFromJson(const QJsonValue &value)
{
    QList<QPointF> out;
    const QJsonArray array = value.toArray();
    out.reserve(array.size());
    for (const QJsonValue &element : array) {
        if (!element.isArray())
            continue;
        const QJsonArray pair = element.toArray();
        if (pair.size() != 2)
            continue;
        out.append(QPointF(pair.at(0).toDouble(0.0), pair.at(1).toDouble(0.0)));
    }
    return out;
}

QJsonArray pointsToJson(const QList<QPointF> &points)
{
    QJsonArray out;
    for (const QPointF &p : points)
        out.append(QJsonArray{p.x(), p.y()});
    return out;
}

// A kind outside the enum is written as a stroke, the same fallback kindFromName uses for an
// unknown or missing name.
QString kindName(int kind)
{
    switch (kind) {
    case AnnotationMark::Arrow:
        return QStringLiteral("arrow");
    case AnnotationMark::Text:
        return QStringLiteral("text");
    case AnnotationMark::Pin:
        return QStringLiteral("pin");
    default:
        return QStringLiteral("stroke");
    }
}

int kindFromName(const QJsonValue &value)
{
    const QString name = value.toString();
    if (name == QLatin1String("arrow"))
        return AnnotationMark::Arrow;
    if (name == QLatin1String("text"))
        return AnnotationMark::Text;
    if (name == QLatin1String("pin"))
        return AnnotationMark::Pin;
    return AnnotationMark::Stroke;
}

bool isFinitePoint(const QPointF &p)
{
    return std::isfinite(p.x()) && std::isfinite(p.y());
}

// Marks arrive from files and other processes; a coordinate that is not a
// number would reach the rasteriser's integer arithmetic, so such a mark is
// not drawn at all.
bool isPaintable(const AnnotationMark &mark)
{
    if (mark.points.isEmpty() || !std::isfinite(mark.width))
        return false;
    return std::all_of(mark.points.begin(), mark.points.end(), isFinitePoint)
        && std::all_of(mark.barbs.begin(), mark.barbs.end(), isFinitePoint);
}

QColor fillColor(const AnnotationMark &mark)
{
    return mark.color.isValid() ? mark.color : kDefaultMarkColor;
}

// Scales the painter by `pop` about `anchor`, so a label or pin grows out of
// the point it is attached to.
void popAbout(QPainter &painter, const QPointF &anchor, double pop)
{
    // The calls apply to a point in reverse: the anchor moves to the origin, the scale happens
    // there, and the anchor moves back. In another order the mark would slide while it grows.
    painter.translate(anchor);
    painter.scale(pop, pop);
    painter.translate(-anchor);
}

// `mapped` and the barbs in `mark` are already in pixels here, while mark.width is still a
// fraction and is scaled by frameWidth.
void paintLine(QPainter &painter, const AnnotationMark &mark, const QList<QPointF> &mapped,
               double frameWidth, double f)
{
    const double d = std::max(1.5, mark.width * frameWidth);
    const int n = int(mapped.size());
    int g = n;
    // Shows part of the line: 10 points at f = 0.25 give ceil(2.5) = 3. At least two are taken so
    // that a segment exists from the start, but no more than there are, so a single point gives g
    // = 1 and no segment.
    if (f < 1.0)
        g = std::min(n, std::max(2, int(std::ceil(f * n))));

    QColor color = mark.color;
    color.setAlpha(230);
    if (g >= 2) {
        // The taper spans 12 % of the shown points, and at least one so that the divisions by k
        // hold. With g = 20, k is 2 and last is 17: segment 0 gets 0.15 of the width, segment 1
        // gets 0.25 * 0.85 + 0.15 = 0.3625, and for a stroke segment 18 gets 0.3625 again. An
        // arrow is not thinned towards its tip.
        const int k = std::max(1, int(g * 0.12));
        const int last = g - k - 1;
        for (int i = 0; i <= g - 2; ++i) {
            double factor = 1.0;
            if (i < k) {
                const double r = double(i) / k;
                factor = r * r * 0.85 + 0.15;
            } else if (mark.kind == AnnotationMark::Stroke && i > last) {
                const double r = double(g - i - 1) / k;
                factor = r * r * 0.85 + 0.15;
            }
            // The width varies along the line, so each segment needs its own pen; the round caps
            // cover the joints.
            painter.setPen(QPen(color, factor * d, Qt::SolidLine, Qt::RoundCap, Qt::BevelJoin));
            painter.drawLine(mapped.at(i), mapped.at(i + 1));
        }
    }
    // The barbs have fixed positions near the end of the finished line, so they wait until the
    // line has almost reached them.
    if (mark.kind == AnnotationMark::Arrow && f >= 0.98 && g >= 1) {
        painter.setPen(QPen(color, d, Qt::SolidLine, Qt::RoundCap));
        const QPointF tip = mapped.at(g - 1);
        for (const QPointF &barb : mark.barbs)
            painter.drawLine(tip, barb);
    }
}

void paintText(QPainter &painter, const AnnotationMark &mark, const QPointF &anchor,
               const QRectF &frame, double ease, double pop)
{
    if (mark.text.trimmed().isEmpty())
        return;
    painter.save();
    // setOpacity replaces the painter's current opacity instead of multiplying it; the restore
    // below brings the old value back.
    painter.setOpacity(ease);
    popAbout(painter, anchor, pop);

    QFont font = painter.font();
    // A frame 1080 pixels high gives int(25.92) = 25; small frames stop at 11.
    font.setPixelSize(std::max(11, int(frame.height() * 0.024)));
    font.setWeight(QFont::Bold);
    painter.setFont(font);
    const QFontMetricsF metrics(font);
    const double padX = metrics.height() * 0.45;
    const double padY = metrics.height() * 0.22;
    QRectF box(anchor.x(), anchor.y(), metrics.horizontalAdvance(mark.text) + 2 * padX,
               metrics.height() + 2 * padY);
    // The label extends right and down from its anchor and is moved only if it passes the right or
    // bottom edge, ending 2 pixels inside. The box does not depend on pop, so its layout stays put
    // during the entrance.
    if (box.right() > frame.right())
        box.moveRight(frame.right() - 2);
    if (box.bottom() > frame.bottom())
        box.moveBottom(frame.bottom() - 2);

    QColor fill = fillColor(mark);
    fill.setAlpha(235);
    const double radius = box.height() / 2;
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 70));
    painter.drawRoundedRect(box.translated(0, 2), radius, radius);
    painter.setBrush(fill);
    painter.drawRoundedRect(box, radius, radius);

    // Near-black text on fills lighter than 190 of 255, white on the rest, to keep the label
    // readable.
    painter.setPen(fill.lightness() > 190 ? QColor(0x1A, 0x1A, 0x1A) : QColor(Qt::white));
    painter.drawText(box, Qt::AlignCenter, mark.text);
    painter.restore();
}

void paintPin(QPainter &painter, const AnnotationMark &mark, const QPointF &anchor, const QRectF &frame,
              double ease, double pop)
{
    painter.save();
    painter.setOpacity(ease);
    popAbout(painter, anchor, pop);

    // In a frame 1920 pixels wide the radius is 23.04, the ring about 3.69 and the font
    // int(21.888) = 21 pixels.
    const double r = std::max(9.0, frame.width() * 0.012);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 60));
    painter.drawEllipse(anchor + QPointF(1.5, 1.5), r + 1, r + 1);

    painter.setPen(QPen(Qt::white, std::max(1.5, r * 0.16), Qt::SolidLine));
    painter.setBrush(fillColor(mark));
    painter.drawEllipse(anchor, r, r);

    QFont font = painter.font();
    font.setPixelSize(std::max(8, int(r * 0.95)));
    font.setWeight(QFont::Bold);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRectF(anchor.x() - r, anchor.y() - r, 2 * r, 2 * r), Qt::AlignCenter,
                     QString::number(std::max(1, mark.number)));
    painter.restore();
}

} // namespace

QList<AnnotationMark> marksFromJson(const QJsonArray &array)
{
    QList<AnnotationMark> out;
    out.reserve(array.size());
    for (const QJsonValue &element : array) {
        // An element that is not an object reads as an empty one, so it has no points and is
        // dropped below.
        const QJsonObject o = element.toObject();
        AnnotationMark mark;
        mark.kind = kindFromName(o.value(QLatin1String("kind")));
        mark.points = pointsFromJson(o.value(QLatin1String("points")));
        if (mark.points.isEmpty())
            continue;
        mark.barbs = pointsFromJson(o.value(QLatin1String("barbs")));
        mark.text = o.value(QLatin1String("text")).toString();
        mark.number = o.value(QLatin1String("number")).toInt(0);
        const QColor color(o.value(QLatin1String("color")).toString());
        // An unreadable or missing colour leaves the struct's default in place, as does a width
        // that is not a number.
        if (color.isValid())
            mark.color = color;
        const QJsonValue width = o.value(QLatin1String("width"));
        if (width.isDouble())
            mark.width = width.toDouble();
        out.append(mark);
    }
    return out;
}

QJsonArray marksToJson(const QList<AnnotationMark> &marks)
{
    QJsonArray out;
    for (const AnnotationMark &mark : marks) {
        QJsonObject o;
        o.insert(QLatin1String("kind"), kindName(mark.kind));
        o.insert(QLatin1String("points"), pointsToJson(mark.points));
        if (!mark.barbs.isEmpty())
            o.insert(QLatin1String("barbs"), pointsToJson(mark.barbs));
        if (!mark.text.isEmpty())
            o.insert(QLatin1String("text"), mark.text);
        // Zero and negative numbers are left out and read back as 0; paintPin shows 1 for all of
        // them.
        if (mark.number > 0)
            o.insert(QLatin1String("number"), mark.number);
        // name() gives #rrggbb, so the alpha channel is not stored.
        o.insert(QLatin1String("color"), mark.color.name());
        o.insert(QLatin1String("width"), mark.width);
        out.append(o);
    }
    return out;
}

void paintMarks(QPainter &painter, const QRectF &frame, const QList<AnnotationMark> &marks, double progress)
{
    // The negated comparison also returns for a NaN progress, which `progress <= 0.0` would let
    // through.
    if (frame.isEmpty() || !(progress > 0.0))
        return;
    const double f = std::min(progress, 1.0);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    // Quadratic ease-out: f = 0.5 gives ease 0.75 and pop 0.6 + 0.3 = 0.9, and both end at 1.
    // Lines use f itself.
    const double ease = 1.0 - (1.0 - f) * (1.0 - f);
    const double pop = 0.6 + 0.4 * ease;

    auto map = [&frame](const QPointF &p) {
        return QPointF(frame.x() + p.x() * frame.width(), frame.y() + p.y() * frame.height());
    };

    for (const AnnotationMark &mark : marks) {
        if (!isPaintable(mark))
            continue;
        switch (mark.kind) {
        case AnnotationMark::Stroke:
        case AnnotationMark::Arrow: {
            QList<QPointF> mapped;
            mapped.reserve(mark.points.size());
            for (const QPointF &p : mark.points)
                mapped.append(map(p));
            // Barbs are mapped in a copy because paintLine expects pixels and the caller's marks
            // must stay normalised.
            AnnotationMark head = mark;
            for (QPointF &b : head.barbs)
                b = map(b);
            paintLine(painter, head, mapped, frame.width(), f);
            break;
        }
        case AnnotationMark::Text:
            paintText(painter, mark, map(mark.points.first()), frame, ease, pop);
            break;
        case AnnotationMark::Pin:
            paintPin(painter, mark, map(mark.points.first()), frame, ease, pop);
            break;
        default:
            break;
        }
    }
    painter.restore();
}

QImage paintMarksOnImage(const QImage &image, const QList<AnnotationMark> &marks)
{
    if (image.isNull() || marks.isEmpty())
        return image.copy();
    // Either branch yields a separate image, so painting never alters the caller's.
    QImage out = image.format() == QImage::Format_ARGB32_Premultiplied
        ? image.copy()
        : image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&out);
    paintMarks(painter, QRectF(0, 0, out.width(), out.height()), marks, 1.0);
    painter.end();
    return out;
}

} // namespace velmarinth::recording
