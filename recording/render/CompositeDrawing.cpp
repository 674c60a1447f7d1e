/*
 * Paints the layers of one output frame at time t from what SmartComposite reports for that time,
 * and computes blur boxes and captions through separate functions. Layer positions are fractions
 * of the video rectangle, whereas cursor and click positions are fractions of the screen picture
 * and pass through the current zoom into the content rectangle. Painting order decides what covers
 * what, and the background and overlay are left to callbacks that the caller supplies. Painter
 * state changed for a layer is saved and restored around it, so layers do not affect one another.
 */
#include "recording/render/CompositeDrawing.h"

#include "recording/render/CursorMarker.h"
#include "recording/render/LayerPainters.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace velmarinth::recording {
namespace {

// Places a rectangle given in fractions of r: x 0.25 and w 0.5 in an r that starts at 100 and is
// 800 wide give x 300 and width 400.
QRectF mapped(const RectN &n, const QRectF &r)
{
    return QRectF(r.x() + r.width() * n.x, r.y() + r.height() * n.y, r.width() * n.w, r.height() * n.h);
}

// A point normalised over the whole screen picture, on the output through the zoom.
QPointF throughZoom(double px, double py, const QRectF &content, const RectN &z)
{
    // A zoom rectangle with no usable size counts as the full picture, which avoids dividing by
    // zero. With z.x 0.25 and z.w 0.5, px 0.5 lands at (0.5 - 0.25) / 0.5 = 0.5, the middle of the
    // content; points outside the zoom land outside the content.
    const double zw = z.w > 1e-9 ? z.w : 1.0;
    const double zh = z.h > 1e-9 ? z.h : 1.0;
    return QPointF(content.x() + content.width() * (px - z.x) / zw, content.y() + content.height() * (py - z.y) / zh);
}

// Maps the stored style to the number paintCursorMarker takes; an unknown id falls back to 0.
int cursorStyle(const QString &styleId)
{
    if (styleId == QLatin1String("glow"))
        return 1;
    if (styleId == QLatin1String("ring"))
        return 2;
    if (styleId == QLatin1String("spotlight"))
        return 3;
    return 0;
}

void paintCamera(QPainter &painter, const QRectF &videoRect, const SmartComposite &composite, double t,
                 const QImage &camera)
{
    // The value of cameraHiddenAt is used directly as opacity: 1 paints the camera fully and
    // values up to 0.001 skip it. The negated comparison also rejects NaN, which clamp lets
    // through.
    const CameraLayer &settings = composite.project().camera;
    const double a = std::clamp(composite.cameraHiddenAt(t), 0.0, 1.0);
    if (!(a > 0.001))
        return;
    const QRectF c = mapped(composite.cameraStateAt(t), videoRect);
    if (!(c.width() > 1.0 && c.height() > 1.0))
        return;

    painter.save();
    painter.setOpacity(a);
    // The corner radius is a fraction of the shorter side, capped at half of it, so a 200 x 200
    // box with round 0.5 becomes a circle of radius 100.
    const double k = std::min(c.height(), c.width());
    const double corner = std::min(0.5, settings.round) * k;
    QPainterPath clip;
    clip.addRoundedRect(c, corner, corner, Qt::AbsoluteSize);
    painter.setClipPath(clip, Qt::IntersectClip);

    const double iw = camera.width();
    const double ih = camera.height();
    // Takes the larger of the two scales so that the camera picture fills the box, then crops the
    // excess evenly on both sides. A 1280 x 720 picture in a 200 x 200 box scales by 200 / 720, so
    // the source is 720 x 720 starting at x = 280.
    const double D = std::max(c.height() / ih, c.width() / iw);
    const QRectF source = D > 0.0 ? QRectF((iw - c.width() / D) / 2.0, (ih - c.height() / D) / 2.0, c.width() / D,
                                           c.height() / D)
                                  : QRectF(0.0, 0.0, iw, ih);
    if (settings.mirror) {
        painter.save();
        // Together with the scale this maps x to 2 * centre - x, which flips the picture about the
        // box's own centre and leaves the box where it is.
        painter.translate(2.0 * c.center().x(), 0.0);
        painter.scale(-1.0, 1.0);
        painter.drawImage(c, camera, source);
        painter.restore();
    } else {
        painter.drawImage(c, camera, source);
    }
    // The border is drawn without the clip, so its outer edge is not cut by it; the final restore
    // brings back the caller's clip.
    painter.setClipping(false);

    if (settings.border) {
        // A stroke is centred on its path, so the path is inset by half the width to keep the
        // border inside the box. For a shorter side of 200 the border is 3 wide, the inset 1.5 and
        // the radius 1.5 smaller than the picture's.
        const double B = std::max(2.0, k * 0.015);
        painter.setPen(QPen(QColor(255, 255, 255, 235), B));
        painter.setBrush(Qt::NoBrush);
        const double r = std::max(0.0, corner - B / 2.0);
        painter.drawRoundedRect(c.adjusted(B / 2.0, B / 2.0, -B / 2.0, -B / 2.0), r, r, Qt::AbsoluteSize);
    }
    painter.restore();
}

void paintCursor(QPainter &painter, const SmartComposite &composite, double t, const QRectF &content,
                 const RectN &z, int screenWidth)
{
    if (!composite.cursorVisibleAt(t))
        return;
    const CursorSettings &cursor = composite.project().cursor;
    const QPointF p = composite.cursorPositionAt(t);
    const QPointF at = throughZoom(p.x(), p.y(), content, z);
    // The marker scales with the screen picture and the zoom, and 1.4 is the size setting that
    // leaves it unchanged. Content 1280 wide, a screen of 2560, zoom width 0.5 and size 1.4 give
    // 0.5 * 2 * 1 = 1. The floor of 0.35 keeps it visible in small outputs.
    const double scale = std::max(0.35, content.width() / std::max(screenWidth, 1) * (z.w > 1e-9 ? 1.0 / z.w : 1.0)
                                            * (cursor.size > 1e-6 ? cursor.size / 1.4 : 1.0));
    painter.save();
    // The marker's canvas is the content rectangle, so a spotlight dims the
    // picture it highlights wherever the padding puts it.
    painter.translate(content.topLeft());
    paintCursorMarker(painter, at.x() - content.x(), at.y() - content.y(), cursorStyle(cursor.styleId), scale,
                      int(content.width()), int(content.height()));
    painter.restore();
}

void paintClickRipple(QPainter &painter, const SmartComposite &composite, double t, const QRectF &content,
                      const RectN &z)
{
    const ClickEffect e = composite.clickEffectAt(t);
    const CursorSettings &cursor = composite.project().cursor;
    if (!e.active || cursor.clickFx == QLatin1String("none"))
        return;
    const QPointF centre = throughZoom(e.x, e.y, content, z);
    // As progress runs from 0 to 1 the ring grows and fades: opacity falls from 0.85 to 0.
    const double B = std::clamp(e.progress, 0.0, 1.0);
    QColor colour(cursor.color.isEmpty() ? QStringLiteral("#FFFFFF") : cursor.color);
    colour.setAlphaF(float(std::clamp(1.0 - B, 0.0, 1.0) * 0.85));
    // Sizes are relative to content 1280 wide and do not shrink below half. At 1920 the factor is
    // 1.5, so the radius grows from 21 to 72.
    const double k = std::max(0.5, content.width() / 1280.0);
    painter.save();
    painter.setPen(QPen(colour, std::max(1.5, k * 2.5)));
    painter.setBrush(Qt::NoBrush);
    const double radius = (B * 34.0 + 14.0) * k;
    painter.drawEllipse(centre, radius, radius);
    painter.restore();
}

} // namespace

// Without smart capture or an enabled background the screen fills the whole video rectangle.
// Cursor and ripple use this same rectangle, which keeps them aligned with the picture.
QRectF compositeContentRect(const SmartComposite &composite, const QRectF &videoRect)
{
    const SmartProject &project = composite.project();
    if (!project.smartCapture || !project.background.enabled)
        return videoRect;
    return mapped(composite.backgroundContentRect(), videoRect);
}

bool paintCompositeLayers(QPainter &painter, const QRectF &videoRect, const SmartComposite &composite, double t,
                          const QImage &screen, const QImage &camera, const QImage &iphone,
                          CompositeLayerSteps &steps)
{
    // The result tells whether the full set of layers was painted, not whether anything was drawn:
    // the plain screen path below draws the picture and still returns false.
    if (screen.isNull() || videoRect.isEmpty())
        return false;
    const SmartProject &project = composite.project();
    if (!project.smartCapture) {
        painter.drawImage(videoRect, screen, QRectF(screen.rect()));
        return false;
    }

    const double W = screen.width();
    const double H = screen.height();
    const RectN z = composite.zoomRectAt(t);
    // The zoom is applied by cropping: the zoomed part of the screen, in its own pixels, is
    // stretched over the target rectangle.
    const QRectF source(W * z.x, H * z.y, W * z.w, H * z.h);
    const QRectF content = compositeContentRect(composite, videoRect);

    if (project.background.enabled) {
        const BackgroundSettings &background = project.background;
        QPointF p1, p2;
        composite.backgroundPhase(t, p1, p2);
        // Must come before the screen, which is then drawn over it, clipped to rounded corners.
        steps.background(painter, videoRect, content, background, resolvedBackgroundStyle(background), p1, p2);
        const double radius = std::min(content.height(), content.width()) * background.round;
        QPainterPath clip;
        clip.addRoundedRect(content, radius, radius, Qt::AbsoluteSize);
        painter.save();
        painter.setClipPath(clip, Qt::IntersectClip);
        painter.drawImage(content, screen, source);
        painter.restore();
    } else {
        painter.drawImage(videoRect, screen, source);
    }

    if (project.iphone.enabled && !iphone.isNull()) {
        // As with the camera, the value serves as opacity. The phone is placed in the video
        // rectangle, so the screen zoom does not move it.
        const double a = std::clamp(composite.iphoneHiddenAt(t), 0.0, 1.0);
        const RectN s = composite.iphoneStateAt(t);
        if (a > 0.001 && s.w > 0.0001 && s.h > 0.0001) {
            painter.save();
            painter.setOpacity(a);
            paintIphoneLayer(painter, mapped(s, videoRect), iphone, project.iphone.frame);
            painter.restore();
        }
    }

    // Called at this point so that the overlay covers screen and phone, while camera, cursor and
    // click ripple stay on top of it.
    steps.overlay(painter, videoRect);

    if (project.camera.enabled && !camera.isNull())
        paintCamera(painter, videoRect, composite, t, camera);

    paintCursor(painter, composite, t, content, z, screen.width());
    paintClickRipple(painter, composite, t, content, z);
    return true;
}

QList<BlurBox> blurBoxesAt(const SmartComposite &composite, double t, const QRectF &video, double r)
{
    QList<BlurBox> boxes;
    for (const BlurItem &item : composite.blursAt(t)) {
        const double w = video.width() * item.w;
        if (w <= 1.0)
            continue;
        const double h = video.height() * item.h;
        if (h <= 1.0)
            continue;
        const double x = video.x() + video.width() * item.x;
        const double y = video.y() + video.height() * item.y;
        BlurBox box;
        // The factor r converts from the units of the video rectangle to those of the returned
        // box; the conversion to int drops fractions.
        box.rect = QRect(int(x * r), int(y * r), int(w * r), int(h * r));
        // The radius is a quarter of the shorter side times strength, at least 3 before r is
        // applied. A 200 x 100 box with strength 1 and r 2 gives 25 * 2 = 50.
        box.radius = int(std::lround(std::max(3.0, std::min(w, h) * item.strength * 0.25) * r));
        boxes.append(box);
    }
    return boxes;
}

QFont captionFont(const QString &name, double pixelSize)
{
    QFont font;
    if (name == QLatin1String("mono")) {
        font.setFamilies({QStringLiteral("Consolas")});
        font.setStyleHint(QFont::Monospace, QFont::PreferDefault);
    } else if (name == QLatin1String("serif")) {
        font.setFamilies({QStringLiteral("Georgia")});
        font.setStyleHint(QFont::Serif, QFont::PreferDefault);
    } else {
        font.setFamilies({QStringLiteral("Segoe UI")});
        font.setStyleHint(QFont::SansSerif, QFont::PreferDefault);
    }
    // Clamping before the conversion to int keeps huge values in range, and NaN or infinity
    // becomes 1, so setPixelSize receives a positive size.
    const double rounded = std::isfinite(pixelSize) ? std::round(std::clamp(pixelSize, 1.0, 100000.0)) : 1.0;
    font.setPixelSize(std::max(1, int(rounded)));
    font.setWeight(QFont::DemiBold);
    return font;
}

void paintCaption(QPainter &painter, const QRectF &videoRect, const CaptionLayout &L, CaptionFontCache *cache)
{
    if (!L.active || L.lines.isEmpty() || !(L.alpha > 0.01))
        return;
    const QRectF box(videoRect.x() + videoRect.width() * L.x, videoRect.y() + videoRect.height() * L.y,
                     videoRect.width() * L.w, videoRect.height() * L.h);
    if (!(box.width() > 1.0 && box.height() > 1.0))
        return;

    painter.save();
    const double pill = std::min(18.0, box.height() * 0.5);
    QPainterPath path;
    path.addRoundedRect(box, pill, pill, Qt::AbsoluteSize);
    // The pill fades with the caption; at full alpha its black has alpha 140 of 255, about 55
    // percent.
    painter.fillPath(path, QColor(0, 0, 0, int(std::lround(std::clamp(L.alpha, 0.0, 1.0) * 140.25))));

    // Without a caller's cache the layout is computed into a local one that lasts for this call.
    CaptionFontCache local;
    CaptionFontCache &c = cache ? *cache : local;
    // The key holds just what affects the fit: box size, font and lines. Position, colour and
    // alpha are left out, so a caption that fades or moves reuses its font. Metrics are measured
    // for the painter's device, so a cache should stay with devices of one resolution.
    if (!(c.valid && c.width == box.width() && c.height == box.height() && c.fontKey == L.font && c.lines == L.lines)) {
        // Starts from 0.62 of the height available per line, at least 12: a box 102 high with two
        // lines gives 50 * 0.62 = 31.
        const double s = std::max(12.0, (box.height() - 2.0) / std::max<qsizetype>(1, L.lines.size()) * 0.62);
        QFont font = captionFont(L.font, s);
        double widest = 0.0;
        {
            const QFontMetricsF metrics(font, painter.device());
            for (const QString &line : L.lines)
                widest = std::max(widest, metrics.horizontalAdvance(line));
        }
        // Leaves a margin of 4 percent of the width, at least 4, and shrinks the font in
        // proportion if the widest line does not fit. In a box 1000 wide, a line of 1200 at size
        // 31 gives 31 * 960 / 1200 = 24.8, rounded to 25; the size does not go below 8.
        const double avail = box.width() - std::max(4.0, box.width() * 0.04);
        if (widest > avail && avail > 0.0)
            font = captionFont(L.font, std::max(8.0, avail * s / widest));
        c.valid = true;
        c.lines = L.lines;
        c.fontKey = L.font;
        c.width = box.width();
        c.height = box.height();
        c.font = font;
        // Measured on the final font, which may be smaller than the first try.
        c.lineHeight = QFontMetricsF(font, painter.device()).height();
        ++c.builds;
    }

    QColor colour(L.color);
    if (!colour.isValid())
        colour = Qt::white;
    // Multiplies the colour's own alpha, so a translucent caption colour stays translucent at full
    // caption alpha.
    colour.setAlphaF(float(std::clamp(colour.alphaF() * L.alpha, 0.0, 1.0)));
    painter.setFont(c.font);
    painter.setPen(colour);
    const double h = c.lineHeight;
    // Centres the block of lines vertically: two lines of height 40 start 40 above the middle of
    // the box.
    double top = box.center().y() - L.lines.size() * h * 0.5;
    for (const QString &line : L.lines) {
        painter.drawText(QRectF(box.x(), top, box.width(), h), Qt::AlignCenter, line);
        top += h;
    }
    painter.restore();
}

} // namespace velmarinth::recording
