/*
 * Paints the parts of a composite frame around the screen picture and keeps the still ones for
 * reuse. A background call goes through one shared routine that either copies a finished picture
 * from the current thread's cache or paints fill and shadow into a new picture and stores it.
 * Painters the cache does not suit, and failed allocations, take the direct route with the same
 * fill and shadow functions. An animated gradient is filled anew per call and reuses just the
 * shadow. The iPhone layer is painted directly each time and shares only the aspect-ratio fit with
 * callers.
 */
#include "recording/render/LayerPainters.h"

#include "recording/render/WallpaperImage.h"

#include <QLinearGradient>
#include <QLoggingCategory>
#include <QPaintDevice>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

Q_LOGGING_CATEGORY(lcRenderLayers, "velmarinth.recording.render.layers")

namespace velmarinth::recording {
namespace {

// The inputs that decide how a still background with its shadow looks. A new setting that changes
// those pixels must be added here and to the comparison, or the cache keeps serving the old
// picture.
struct BackgroundKey {
    QRectF background;
    QRectF content;
    QString style;
    QString image;
    QString color;
    QString color2;
    double round = 0.0;
    double shadowOpacity = 0.0;
    QPointF p1;
    QPointF p2;

    bool operator==(const BackgroundKey &o) const
    {
        // The gradient points are compared coordinate by coordinate because QPointF's own == is
        // approximate and could take a slightly moved point for the same one.
        return background == o.background && content == o.content && style == o.style && image == o.image
            && color == o.color && color2 == o.color2 && round == o.round && shadowOpacity == o.shadowOpacity
            && p1.x() == o.p1.x() && p1.y() == o.p1.y() && p2.x() == o.p2.x() && p2.y() == o.p2.y();
    }
};

struct ShadowKey {
    QRectF content;
    double round = 0.0;
    double shadowOpacity = 0.0;

    bool operator==(const ShadowKey &o) const
    {
        return content == o.content && round == o.round && shadowOpacity == o.shadowOpacity;
    }
};

// A cache of one entry: a different key replaces the picture, so two alternating keys on one
// thread repaint each time.
template <typename Key>
struct PictureCache {
    bool valid = false;
    Key key;
    // Whole-pixel rectangle the picture covers in the caller's coordinates; its top left is where
    // the picture is drawn.
    QRect aligned;
    QImage picture;
    int paints = 0;
};

thread_local PictureCache<BackgroundKey> t_backgroundCache;
thread_local PictureCache<ShadowKey> t_shadowCache;

// A cached picture holds one pixel per unit and is drawn at a whole-pixel position, so it matches
// direct painting just for an untransformed painter at device pixel ratio 1. Even a plain
// translation rules the cache out.
bool cachingApplies(const QPainter &painter)
{
    const QPaintDevice *device = painter.device();
    return device && painter.combinedTransform().type() == QTransform::TxNone
        && qFuzzyCompare(device->devicePixelRatioF(), 1.0);
}

// A transparent picture of `aligned`'s size with a painter translated so that
// it draws in the caller's coordinates; false when it cannot be allocated.
template <typename Paint>
bool paintIntoPicture(const QPainter &caller, const QRect &aligned, QImage &picture, Paint paint)
{
    QImage image(aligned.size(), QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return false;
    // A new QImage has undefined contents, and the shadow is blended onto them, so they are
    // cleared first.
    image.fill(Qt::transparent);
    QPainter p(&image);
    // Hints such as antialiasing are carried over so that the picture's edges come out as they
    // would on the caller's painter.
    p.setRenderHints(caller.renderHints());
    // With `aligned` starting at (135, 65), the caller's point (135, 65) lands on pixel (0, 0).
    p.translate(-aligned.topLeft());
    paint(p);
    // The painter has to let go of the image before the image is moved away.
    p.end();
    picture = std::move(image);
    return true;
}

QPainterPath roundedPath(const QRectF &rect, double rx, double ry)
{
    QPainterPath path;
    path.addRoundedRect(rect, rx, ry, Qt::AbsoluteSize);
    return path;
}

} // namespace

QString resolvedBackgroundStyle(const BackgroundSettings &background)
{
    if (!background.style.isEmpty())
        return background.style;
    return background.image.isEmpty() ? QStringLiteral("solid") : QStringLiteral("image");
}

bool backgroundWantsPicture(const BackgroundSettings &background, const QString &style)
{
    // True even with an empty path; callers therefore check the path or the picture separately
    // before drawing.
    if (style == QLatin1String("image"))
        return true;
    return !background.image.isEmpty() && style != QLatin1String("solid") && style != QLatin1String("gradient")
        && style != QLatin1String("animated");
}

namespace {

// Background and shadow through this thread's caches; `fill` paints the
// background alone over the rectangle it is given.
template <typename Fill>
void paintBackgroundLayerThrough(QPainter &painter, const QRectF &background, const QRectF &content,
                                 const BackgroundSettings &settings, const QString &style, QPointF p1, QPointF p2,
                                 Fill fill)
{
    // The shadow goes on after the fill in each branch, since the fill would cover it.
    if (!cachingApplies(painter)) {
        fill(painter);
        paintShadow(painter, content, settings);
        return;
    }
    // The turning gradient's end points change from frame to frame, so a whole-background entry
    // would hardly be hit. The shadow does not depend on them and keeps its own cache.
    if (style == QLatin1String("animated")) {
        fill(painter);
        paintShadowCached(painter, content, settings);
        return;
    }
    const BackgroundKey key{background, content, style, settings.image, settings.color, settings.color2,
                            settings.round, settings.shadowOpacity, p1, p2};
    PictureCache<BackgroundKey> &cache = t_backgroundCache;
    if (cache.valid && !cache.picture.isNull() && cache.key == key) {
        painter.drawImage(cache.aligned.topLeft(), cache.picture);
        return;
    }
    // The picture spans the background's rectangle, grown outward to whole pixels. Shadow that
    // reaches beyond it is not part of the picture.
    const QRect aligned = background.toAlignedRect();
    QImage picture;
    const bool made = paintIntoPicture(painter, aligned, picture, [&](QPainter &p) {
        fill(p);
        paintShadow(p, content, settings);
    });
    if (!made) {
        // No memory for the picture: this frame is painted directly.
        fill(painter);
        paintShadow(painter, content, settings);
        return;
    }
    // The entry is replaced only after painting succeeded, so a failed allocation leaves the
    // previous picture and its key matching.
    cache.valid = true;
    cache.key = key;
    cache.aligned = aligned;
    cache.picture = std::move(picture);
    ++cache.paints;
    painter.drawImage(aligned.topLeft(), cache.picture);
}

} // namespace

void paintBackgroundLayer(QPainter &painter, const QRectF &background, const QRectF &content,
                          const BackgroundSettings &settings, const QString &style, QPointF p1, QPointF p2)
{
    paintBackgroundLayerThrough(painter, background, content, settings, style, p1, p2,
                                [&](QPainter &p) { paintBackground(p, background, settings, style, p1, p2); });
}

void paintBackgroundLayerWith(QPainter &painter, const QRectF &background, const QRectF &content,
                              const BackgroundSettings &settings, const QString &style, QPointF p1, QPointF p2,
                              const QImage &coverPicture)
{
    paintBackgroundLayerThrough(painter, background, content, settings, style, p1, p2, [&](QPainter &p) {
        paintBackgroundWith(p, background, settings, style, p1, p2, coverPicture);
    });
}

void paintBackground(QPainter &painter, const QRectF &background, const BackgroundSettings &settings,
                     const QString &style, QPointF p1, QPointF p2)
{
    QImage cover;
    // Style "image" may come without a path; the cover then stays null and the colour fill below
    // takes over.
    if (backgroundWantsPicture(settings, style) && !settings.image.isEmpty()) {
        // Kept per thread, so a painter that cannot use the background cache
        // (transformed, high-DPI) still reads the file once, not every frame.
        thread_local WallpaperCache wallpapers(false);
        QString why;
        cover = wallpapers.coverPicture(settings.image, background.size().toSize(), &why);
        if (cover.isNull())
            qCDebug(lcRenderLayers).noquote() << "wallpaper unreadable:" << settings.image << why;
    }
    paintBackgroundWith(painter, background, settings, style, p1, p2, cover);
}

void paintBackgroundWith(QPainter &painter, const QRectF &R, const BackgroundSettings &settings,
                         const QString &style, QPointF p1, QPointF p2, const QImage &cover)
{
    if (backgroundWantsPicture(settings, style) && !cover.isNull()) {
        // Takes the middle part of the cover at R's size, without scaling. A 1920x1200 cover for a
        // 1920x1080 rectangle is read from x 0, y 60, so 60 rows are lost at the top and at the
        // bottom.
        const QRectF source((cover.width() - R.width()) / 2.0, (cover.height() - R.height()) / 2.0, R.width(),
                            R.height());
        painter.drawImage(R, cover, source);
        return;
    }
    if (style == QLatin1String("gradient") || style == QLatin1String("animated")) {
        // The points are fractions of R with y pointing up, hence 1 - y. For a 1920x1080 rectangle
        // at the origin, (0, 1) becomes the top left corner and (1, 0) becomes (1920, 1080).
        QLinearGradient gradient(QPointF(R.x() + R.width() * p1.x(), R.y() + R.height() * (1.0 - p1.y())),
                                 QPointF(R.x() + R.width() * p2.x(), R.y() + R.height() * (1.0 - p2.y())));
        gradient.setColorAt(0.0, QColor(settings.color));
        gradient.setColorAt(1.0, QColor(settings.color2));
        painter.fillRect(R, gradient);
        return;
    }
    // Reached by "solid", by unknown styles without a picture, and by picture styles whose cover
    // is null.
    painter.fillRect(R, QColor(settings.color));
}

void paintShadow(QPainter &painter, const QRectF &C, const BackgroundSettings &settings)
{
    // Written as a negated comparison so that a NaN opacity also paints nothing.
    if (!(settings.shadowOpacity > 0.001))
        return;
    // The content's own corner radius, a fraction of the shorter side: 1600x900 with round 0.02
    // gives 18.
    const double corner = std::min(C.height(), C.width()) * settings.round;
    const double d = std::max(2.0, C.height() * 0.02);
    const double opacity = std::clamp(settings.shadowOpacity, 0.0, 1.0);
    painter.save();
    painter.setPen(Qt::NoPen);
    // Goes from the widest, faintest layer to the narrowest, strongest one. For content 900 high d
    // is 18: layer 6 reaches out 18 at alpha 0.009, layer 1 reaches 3 at 0.055. The layers
    // overlap, so darkness builds up inward to about 0.18 at full opacity.
    for (int n = 6; n >= 1; --n) {
        QColor black(0, 0, 0);
        black.setAlphaF(float((7 - n) * 0.055 / 6.0 * opacity));
        painter.setBrush(black);
        const double e = n * d / 6.0;
        // Each layer is moved down by d / 4, which makes the shadow fall below the content. Adding
        // e to the corner radius keeps the curves parallel to the content's corners.
        painter.drawRoundedRect(C.adjusted(-e, d / 4.0 - e, e, d / 4.0 + e), e + corner, e + corner, Qt::AbsoluteSize);
    }
    painter.restore();
}

void paintShadowCached(QPainter &painter, const QRectF &C, const BackgroundSettings &settings)
{
    if (!(settings.shadowOpacity > 0.001))
        return;
    if (!cachingApplies(painter)) {
        paintShadow(painter, C, settings);
        return;
    }
    const ShadowKey key{C, settings.round, settings.shadowOpacity};
    PictureCache<ShadowKey> &cache = t_shadowCache;
    if (cache.valid && !cache.picture.isNull() && cache.key == key) {
        painter.drawImage(cache.aligned.topLeft(), cache.picture);
        return;
    }
    // The lowest edge of the shadow lies d + d / 4 below the content, and 2 more pixels leave room
    // for soft edges. At height 900 that is 18 * 1.25 + 2 = 24.5. If paintShadow reaches further,
    // this margin must grow with it, or the cached shadow is cut off.
    const double g = std::max(2.0, C.height() * 0.02) * 1.25 + 2.0;
    const QRect aligned = C.adjusted(-g, -g, g, g).toAlignedRect();
    QImage picture;
    if (!paintIntoPicture(painter, aligned, picture, [&](QPainter &p) { paintShadow(p, C, settings); })) {
        paintShadow(painter, C, settings);
        return;
    }
    cache.valid = true;
    cache.key = key;
    cache.aligned = aligned;
    cache.picture = std::move(picture);
    ++cache.paints;
    painter.drawImage(aligned.topLeft(), cache.picture);
}

QRectF videoRectFor(const QSizeF &content, const QRectF &bounds)
{
    if (content.width() < 1.0 || content.height() < 1.0 || bounds.isEmpty())
        return QRectF();
    // Content wider than the bounds fills their width, otherwise their height. 1920x1080 in a
    // 1000x1000 square has a = 1.78, so it becomes 1000x562.5 with 218.75 left free above and
    // below.
    const double a = content.width() / content.height();
    double w, h;
    if (a > bounds.width() / bounds.height()) {
        w = bounds.width();
        h = w / a;
    } else {
        h = bounds.height();
        w = h * a;
    }
    return QRectF(bounds.x() + (bounds.width() - w) / 2.0, bounds.y() + (bounds.height() - h) / 2.0, w, h);
}

void paintIphoneLayer(QPainter &painter, const QRectF &R, const QImage &picture, bool frame)
{
    if (R.width() < 2.0 || R.height() < 2.0 || picture.isNull())
        return;
    if (!frame) {
        const QRectF fitted = videoRectFor(QSizeF(picture.size()), R);
        if (fitted.isEmpty())
            return;
        const double radius = std::min(R.height(), R.width()) * 0.045;
        painter.save();
        // IntersectClip keeps a clip the caller has set; replacing it could let the picture spill
        // outside that area.
        painter.setClipPath(roundedPath(fitted, radius, radius), Qt::IntersectClip);
        painter.drawImage(fitted, picture, QRectF(picture.rect()));
        painter.restore();
        return;
    }

    // Thickness of the phone's rim. In a 400x800 rectangle it is 17.6, which leaves a screen of
    // 364.8x764.8; a rectangle too narrow to keep a screen of 1x1 draws nothing at all.
    const double b = std::max(2.0, R.height() * 0.022);
    const QRectF inner = R.adjusted(b, b, -b, -b);
    if (inner.width() < 1.0 || inner.height() < 1.0)
        return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    const double d = R.height() * 0.092;
    const QPainterPath body = roundedPath(R, d, d);
    QLinearGradient bodyGradient(R.topLeft(), R.bottomLeft());
    bodyGradient.setColorAt(0.0, QColor(58, 63, 77));
    bodyGradient.setColorAt(1.0, QColor(43, 45, 52));
    painter.fillPath(body, bodyGradient);

    painter.save();
    painter.setClipPath(body, Qt::IntersectClip);
    // A faint highlight one unit high along the top edge, running between the two rounded corners.
    // The width is held at 0 when the corners take up the whole top.
    painter.fillRect(QRectF(R.left() + d, R.top() + 1.0, std::max(0.0, R.width() - 2.0 * d), 1.0),
                     QColor(245, 246, 250, 26));
    painter.restore();

    // The outer radius less the rim keeps the rim equally thick around the corners: 73.6 - 17.6 =
    // 56 at height 800.
    const double innerRadius = std::max(0.0, d - b);
    const QPainterPath screen = roundedPath(inner, innerRadius, innerRadius);
    // Black under the picture shows as bars where its aspect ratio differs from the screen's.
    painter.fillPath(screen, Qt::black);
    painter.save();
    painter.setClipPath(screen, Qt::IntersectClip);
    const QRectF fitted = videoRectFor(QSizeF(picture.size()), inner);
    if (!fitted.isEmpty())
        painter.drawImage(fitted, picture, QRectF(picture.rect()));
    painter.restore();

    // The pill at the top of the screen is drawn last so that it lies over the picture. At 400x800
    // it is about 124 wide and 19.2 high, 20.8 below the screen's top edge.
    const double g = std::max(2.0, R.height() * 0.024);
    const double islandWidth = inner.width() * 0.34;
    const QRectF island(inner.center().x() - islandWidth / 2.0, inner.top() + R.height() * 0.026, islandWidth, g);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    painter.drawRoundedRect(island, g / 2.0, g / 2.0, Qt::AbsoluteSize);
    painter.restore();
}

LayerCacheStats layerCacheStats()
{
    return {t_backgroundCache.paints, t_shadowCache.paints};
}

} // namespace velmarinth::recording
