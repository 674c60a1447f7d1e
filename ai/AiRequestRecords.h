#pragma once
// The records callers fill for AI requests, and the two image helpers the
// requests share: the JPEG frame encoding and the crop rectangle of a
// snapshot.

#include "recording/edit/PolishFrame.h"

#include <QImage>
#include <QPointF>
#include <QRect>
#include <QRectF>
#include <QSize>
#include <QString>

namespace velmarinth::ai {

// The hints that travel with a keyframe image.
struct KeyframeMeta {
    QString keyframeType; // empty: no other hint is sent
    int pinNumber = -1;   // negative: none
    double pinX = -1.0;   // normalised 0..1; either negative: no pin
    double pinY = -1.0;
    QRectF zoomRect;      // normalised; null or invalid: none
    QString userNote;
    double timestampSec = -1.0; // from the session's first snapshot; negative: unknown
};

// One sampled keyframe of a session summary.
struct SummaryFrame {
    QImage image;
    QString keyframeType;
    int pinNumber = -1;
    double pinX = -1.0;
    double pinY = -1.0;
    QRectF zoomRect;
    QString userNote;
    double timestampSec = -1.0;
};

// The longer side an image is sent at, at most.
inline constexpr int kMaxFrameSide = 1568;

// The image (or its crop) downscaled to at most kMaxFrameSide on the longer
// side, as base64 JPEG of quality 85. Empty for a null image.
QString encodeFrame(const QImage &image, const QRect &crop = {});
// The size the encoding sends an image of `size` at.
QSize encodedFrameSize(const QSize &size);

// The pixel rectangle of a snapshot's crop: the zoom rectangle when it is
// valid, else a quarter-frame box around the pin; null when neither.
QRect cropRectFor(const QSize &frameSize, const QRectF &zoomRect, const QPointF &pin);

// `text` cut to at most `maxUnits` UTF-16 units without splitting a
// surrogate pair.
QString cutText(const QString &text, qsizetype maxUnits);

} // namespace velmarinth::ai
