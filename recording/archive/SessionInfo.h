#pragma once
// One entry of the sessions library: a recorded take (a folder with
// session.json) or a snapshot capture (a recap_ folder with recap.json).
// A plain value kept in a QList.

#include <QDateTime>
#include <QJsonObject>
#include <QMetaType>
#include <QString>

namespace velmarinth::recording {

struct SessionInfo {
    QString id;
    QDateTime startTime;
    double duration = 0;
    QString canvas;             // "1920x1080"
    int screenshotCount = 0;
    QString mp4Path;            // as stored: absolute or relative to dir
    QString thumbnailPath;      // the poster picture
    QJsonObject sessionJson;    // the whole session.json when it has "recordings"
    int kind = 0;               // 0 recorded session, 1 snapshot capture
    QString device = QStringLiteral("iphone");
    int keyframeCount = 0;
    QString aiWriteup;
    QString aiSummary;
    bool isEdited = false;      // session.json's "is_edited"
    QString dir;                // root + "/" + folder name
};

} // namespace velmarinth::recording

Q_DECLARE_METATYPE(velmarinth::recording::SessionInfo)
