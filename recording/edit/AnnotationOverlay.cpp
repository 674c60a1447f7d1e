/*
 * Finds the annotation spans active at a given time, describes their look as a cache key and
 * renders them to a transparent image. Key and renderer use the same span lookup, entrance
 * progress and zoom rectangle, which keeps them in step. Rendering has two layers: span marks
 * follow the zoom and the background inset, then extra marks go on top in whole-image coordinates.
 */
#include "recording/edit/AnnotationOverlay.h"

#include <QPainter>
#include <QRectF>

#include <algorithm>
#include <cmath>

namespace velmarinth::recording {
namespace {

constexpr double kEntranceSeconds = 0.45;

bool roundedMs(double t, qint64 &ms)
{
    double v = t * 1000.0;
    if (!std::isfinite(v))
        return false;
    // Converting a double outside the range of qint64 is undefined, hence the clamp. NaN and
    // infinity were turned away above, which leaves no span active.
    ms = qint64(std::round(std::clamp(v, -9.0e18, 9.0e18)));
    return true;
}

RectN overlayZoomRect(const SmartComposite &composite, double t)
{
    if (!composite.project().smartCapture)
        return {0.0, 0.0, 1.0, 1.0};
    return composite.zoomRectAt(t);
}

} // namespace

QList<int> activeAnnotationSpans(const QList<AnnotationSpan> &spans, double t)
{
    QList<int> active;
    qint64 ms = 0;
    if (!roundedMs(t, ms))
        return active;
    for (qsizetype i = 0; i < spans.size(); ++i) {
        const AnnotationSpan &s = spans.at(i);
        // The end is exclusive, so where one span ends and another starts on the same millisecond,
        // only the later one is active.
        if (!s.marks.isEmpty() && s.startMs <= ms && ms < s.endMs)
            active.append(int(i));
    }
    return active;
}

double annotationEntranceProgress(const AnnotationSpan &span, double t, const QString &entrance)
{
    if (entrance != QLatin1String("animate"))
        return 1.0;
    // A span starting at 2000 ms has progress 0.5 at t = 2.225. Rounding can make a span active up
    // to half a millisecond early; the clamp turns that negative value into 0.
    return std::clamp((t - double(span.startMs) / 1000.0) / kEntranceSeconds, 0.0, 1.0);
}

QString annotationOverlayKey(const SmartComposite &composite, double t, QList<int> *activeOut)
{
    const SmartProject &project = composite.project();
    const QList<int> active = activeAnnotationSpans(project.annotations, t);
    // Set before the early return, so the caller's list is replaced even when nothing is active.
    if (activeOut)
        *activeOut = active;
    if (active.isEmpty())
        return QString();

    double p = 1.0;
    // All spans enter at the same speed, so for a given active set the least progress also fixes
    // that of the others, and one number is enough.
    for (int i : active)
        p = std::min(p, annotationEntranceProgress(project.annotations.at(i), t, project.annotationEntrance));
    // 0.51 becomes floor(15.3) / 30 = 0.5. The renderer uses the unrounded progress, so times
    // within one step share a key.
    if (p < 1.0)
        p = std::floor(p * 30.0) / 30.0;

    const RectN z = overlayZoomRect(composite, t);
    QString key;
    for (int i : active) {
        key += QString::number(i);
        key += QLatin1Char(',');
    }
    // The output size, the extra marks and the content of the spans' marks are not part of the
    // key.
    key += QStringLiteral("|p%1|z%2,%3,%4,%5|b%6")
               .arg(QString::number(p, 'f', 3), QString::number(z.x, 'f', 4), QString::number(z.y, 'f', 4),
                    QString::number(z.w, 'f', 4), QString::number(z.h, 'f', 4),
                    QLatin1String(project.smartCapture && project.background.enabled ? "1" : "0"));
    return key;
}

QImage renderAnnotationOverlay(const SmartComposite &composite, double t, const QSize &outputSize,
                               const QList<AnnotationMark> &extraMarks)
{
    const SmartProject &project = composite.project();
    const QList<int> active = activeAnnotationSpans(project.annotations, t);
    if ((active.isEmpty() && extraMarks.isEmpty()) || outputSize.isEmpty())
        return QImage();

    QImage image(outputSize, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return QImage(); // the size cannot be allocated
    // A new QImage has uninitialised pixels.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    const double width = outputSize.width();
    const double height = outputSize.height();

    if (!active.isEmpty()) {
        const RectN c = project.smartCapture && project.background.enabled ? composite.backgroundContentRect()
                                                                           : RectN{0.0, 0.0, 1.0, 1.0};
        const RectN z = overlayZoomRect(composite, t);
        const QRectF content(c.x * width, c.y * height, c.w * width, c.h * height);
        // The lower bound avoids dividing by zero. With content 1000 wide at x = 0 and a zoom of x
        // 0.25 and w 0.5, the frame starts at -500 and is 2000 wide, so source 0.25 lands on 0 and
        // 0.75 on 1000.
        const double zw = std::max(z.w, 1e-6);
        const double zh = std::max(z.h, 1e-6);
        // The whole source frame, placed so that its zoomed part fills the content.
        const QRectF marksFrame(content.x() - content.width() * z.x / zw, content.y() - content.height() * z.y / zh,
                                content.width() / zw, content.height() / zh);
        painter.save();
        // Zoomed marks can reach past the content; the clip cuts them there, and the restore lifts
        // it for the extra marks.
        painter.setClipRect(content, Qt::ReplaceClip);
        for (int i : active) {
            const AnnotationSpan &span = project.annotations.at(i);
            paintMarks(painter, marksFrame, span.marks,
                       annotationEntranceProgress(span, t, project.annotationEntrance));
        }
        painter.restore();
    }
    if (!extraMarks.isEmpty())
        paintMarks(painter, QRectF(0.0, 0.0, width, height), extraMarks, 1.0);
    painter.end();
    return image;
}

} // namespace velmarinth::recording
