#pragma once
// Tinted icons from the stage's own SVG files (":/icons/stage/<name>.svg"),
// rendered at a logical size for a device pixel ratio. Shared by the
// recording strip and the stage page's panels.

#include <QByteArray>
#include <QColor>
#include <QPixmap>
#include <QSize>
#include <QString>

namespace velmarinth {

// Registers ":/icons/stage" (idempotent). Code that names those files
// directly (style sheets, QIcon paths) calls it before using them.
void ensureStageIconResources();

// size x factor, each side rounded half away from zero and clamped to the
// int range; a NaN factor gives 0.
QSize scaledSize(const QSize &size, double factor);

// A square pixmap of size x devicePixelRatio pixels per side with the SVG
// drawn over all of it. A valid colour replaces the colour of every drawn
// pixel and keeps its alpha. The pixmap carries devicePixelRatio.
QPixmap renderSvgIcon(const QByteArray &svg, int size, qreal devicePixelRatio, const QColor &color);

// renderSvgIcon of ":/icons/stage/<name>.svg"; null when there is no such
// resource.
QPixmap stageIcon(const QString &name, int size, qreal devicePixelRatio, const QColor &color);

} // namespace velmarinth
