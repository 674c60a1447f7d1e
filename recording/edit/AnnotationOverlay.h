#pragma once
// The timed annotations of a project drawn over the composed picture as one
// transparent image per output frame, with a key that changes only when the
// overlay's look changes, so callers can cache the images under it.
//
// Free functions over a composite that is shared read-only; safe to call from
// the preview and the export's paint workers at once.

#include "recording/edit/AnnotationMark.h"
#include "recording/edit/SmartComposite.h"
#include "recording/edit/SmartProject.h"

#include <QImage>
#include <QList>
#include <QSize>
#include <QString>

namespace velmarinth::recording {

// Indices of the spans with marks whose [startMs, endMs) holds t (rounded to
// whole milliseconds), in list order.
QList<int> activeAnnotationSpans(const QList<AnnotationSpan> &spans, double t);

// 1, or with the "animate" entrance the marks' progress over 0.45 s from the
// span's start.
double annotationEntranceProgress(const AnnotationSpan &span, double t, const QString &entrance);

// Empty when nothing is active; otherwise the active indices, the entrance
// progress in steps of 1/30, the zoom rectangle and the background flag, for
// example "0,2,|p1.000|z0.0000,0.0000,1.0000,1.0000|b0".
QString annotationOverlayKey(const SmartComposite &composite, double t, QList<int> *active = nullptr);

// A premultiplied ARGB32 image of outputSize, transparent except for the
// active spans' marks (placed on the zoomed and inset source frame and
// clipped to the content rectangle) and the extra marks (normalised to the
// whole image, drawn on top). Null when there is nothing to draw.
QImage renderAnnotationOverlay(const SmartComposite &composite, double t, const QSize &outputSize,
                               const QList<AnnotationMark> &extraMarks = {});

} // namespace velmarinth::recording
