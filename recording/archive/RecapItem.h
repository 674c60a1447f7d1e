#pragma once
// One picture of a session recap: a live pin, annotation, spotlight or zoom,
// a pin dropped at the playhead, a duplicate, or a keyframe snapshot that a
// recorded take already holds. The image file on disk is the item's
// identity (`path`); the rest is what the user wrote or drew on it and where
// it sits in the recording.
//
// A plain value (implicitly shared picture); copies travel through signals
// and to pool jobs.

#include "recording/edit/AnnotationMark.h"

#include <QDateTime>
#include <QImage>
#include <QList>
#include <QMetaType>
#include <QPointF>
#include <QRectF>
#include <QString>

namespace velmarinth::recording {

struct RecapItem {
    QString type;             // "pin", "annotation", "spotlight" or "zoom"
    int pinNumber = -1;       // a live pin's number; -1 for every other item
    QImage image;             // null when the file could not be read
    QString path;             // the image file; the item's identity
    QDateTime timestamp;      // local time the item was made; invalid for snapshots from session.json
    QString userNote;         // the write-up
    QString title;
    QRectF zoomRect;          // a zoom's rectangle as fractions of the frame
    QPointF pinXy {-1, -1};   // a live pin's position as fractions of the view
    QString origin;           // "manual_pin", a snapshot's "source", or empty
    double sec = -1;          // seconds into the recording; negative: not tied to a time
    QString label;            // recognised title or the manual pin's label
    QList<AnnotationMark> marks;
};

} // namespace velmarinth::recording

Q_DECLARE_METATYPE(velmarinth::recording::RecapItem)
