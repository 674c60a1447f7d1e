#pragma once
// One frame the session viewer samples from a recording for a polish
// request: what the AI service sends of it, in this order.

#include <QImage>
#include <QString>
#include <QtGlobal>

namespace velmarinth::recording {

struct PolishFrame {
    QString id;
    qint64 timestampMs = 0; // milliseconds into the recording
    QString source;         // empty: sampled at a uniform interval
    QString ocrTitle;
    QImage image;
};

} // namespace velmarinth::recording
