#pragma once
// Keyframes of a phone take as the snapshot tracker records them in the
// take's session.json: one flat-colour portrait JPEG each under keyframes/
// (the colour says on the screen which snapshot is shown), with the title
// the text recogniser would read off it ("Step 1", "Step 2", …).

#include "recording/archive/SnapshotTracker.h"

#include <QColor>
#include <QDir>
#include <QImage>
#include <QJsonArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace velmarinth::test {

struct TrackedKeyframe {
    double seconds = 0;
    QColor colour;
    QString source = QStringLiteral("scene");
};

// The session.json "keyframes" entries of `keyframes` in `take`, their
// pictures written and their paths added to `pictures`; false when a picture
// could not be written.
inline bool writeTrackedKeyframes(const QString &take, const QList<TrackedKeyframe> &keyframes, QJsonArray *entries,
                                  QStringList *pictures)
{
    if (!QDir().mkpath(take + QStringLiteral("/keyframes")))
        return false;
    for (int i = 0; i < keyframes.size(); ++i) {
        const QString picture = take + QStringLiteral("/keyframes/keyframe_%1.jpg").arg(i + 1);
        QImage image(300, 600, QImage::Format_RGB32);
        image.fill(keyframes.at(i).colour);
        if (!image.save(picture, "JPEG", 95))
            return false;
        *pictures << picture;
        recording::SnapshotInfo info;
        info.id = QStringLiteral("kf%1").arg(i + 1);
        info.timestampMs = qint64(keyframes.at(i).seconds * 1000);
        info.source = keyframes.at(i).source;
        info.framePath = picture;
        info.ocrTitle = QStringLiteral("Step %1").arg(i + 1);
        entries->append(recording::SnapshotTracker::snapshotToJson(info));
    }
    return true;
}

} // namespace velmarinth::test
