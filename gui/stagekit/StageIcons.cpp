/*
 * Turns SVG data into pixmaps. stageIcon registers the resources, reads the named file and passes
 * its bytes to renderSvgIcon, which takes its pixel size from scaledSize, draws and then tints.
 * Nothing is cached, so each call reads and renders again.
 */
#include "gui/stagekit/StageIcons.h"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

#include <cmath>
#include <limits>

// The resources of a static library are registered only when something
// links their object; this function is that reference.
static void initStageKitResources()
{
    // This macro must be used outside any namespace, hence the global function.
    Q_INIT_RESOURCE(stagekit);
}

namespace velmarinth {

void ensureStageIconResources()
{
    // A local static is initialised once, even when threads race here.
    static const bool done = [] {
        initStageKitResources();
        return true;
    }();
    Q_UNUSED(done);
}

namespace {

int roundClamped(double value)
{
    // Converting NaN or an out-of-range double to int is undefined, so both are caught before the
    // cast.
    if (std::isnan(value))
        return 0;
    const double rounded = std::round(value); // halves away from zero
    if (rounded >= double(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (rounded <= double(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return int(rounded);
}

} // namespace

QSize scaledSize(const QSize &size, double factor)
{
    return QSize(roundClamped(size.width() * factor), roundClamped(size.height() * factor));
}

QPixmap renderSvgIcon(const QByteArray &svg, int size, qreal devicePixelRatio, const QColor &color)
{
    const QSize pixels = scaledSize(QSize(size, size), devicePixelRatio);
    // Both sides are equal, so testing the width is enough.
    if (pixels.width() <= 0)
        return QPixmap();
    QPixmap pixmap(pixels);
    pixmap.fill(Qt::transparent);
    {
        QPainter painter(&pixmap);
        QSvgRenderer renderer(svg);
        renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(pixels)));
        if (color.isValid()) {
            painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
            painter.fillRect(pixmap.rect(), color);
        }
    }
    // Set after drawing, which works in device pixels: size 16 at ratio 2 fills 32 x 32. Set
    // earlier, the painter would scale that rectangle again.
    pixmap.setDevicePixelRatio(devicePixelRatio);
    return pixmap;
}

QPixmap stageIcon(const QString &name, int size, qreal devicePixelRatio, const QColor &color)
{
    ensureStageIconResources();
    QFile file(QStringLiteral(":/icons/stage/%1.svg").arg(name));
    if (!file.open(QIODevice::ReadOnly))
        return QPixmap();
    return renderSvgIcon(file.readAll(), size, devicePixelRatio, color);
}

} // namespace velmarinth
