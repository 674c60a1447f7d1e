#pragma once
// The names of the files a session folder holds, in one place: the recorder
// and the take finaliser write them, the archive, the recap store, the
// exports, the local API and the controller read them. Reading and writing
// the JSON files goes through SessionFile.h's rules (sessionFilePath,
// readSessionJsonFile, writeJsonObjectFile); the two helpers here are those
// rules applied to session.json.
//
// Stateless free functions; any thread.

#include "recording/edit/SessionFile.h"

#include <QString>
#include <QStringList>

namespace velmarinth::recording {

struct SessionLayout {
    // The take's metadata: start time, duration, keyframes, screenshots.
    static QString sessionJson() { return QStringLiteral("session.json"); }
    // The editor's project: sources, edits and composite settings.
    static QString projectJson() { return QStringLiteral("project.json"); }
    // The take's video with its sound.
    static QString recording() { return QStringLiteral("recording.mp4"); }
    // The input events of a smart-capture take.
    static QString clicksJson() { return QStringLiteral("clicks.json"); }
    // The snapshots' recap manifest.
    static QString recapJson() { return QStringLiteral("recap.json"); }
    // The folder's picture in the library.
    static QString thumbnail() { return QStringLiteral("thumbnail.png"); }
    // Files a take holds only while it is written or until it is finished:
    // the mirror take's video without sound and the room it keeps for its
    // session.json, the desktop take's video and record of its start.
    static QStringList unfinishedTakeFiles()
    {
        return {QStringLiteral("_video_only.mp4"), QStringLiteral(".session-room.part"),
                QStringLiteral("_video_noaudio.mp4"), QStringLiteral("_take.json")};
    }
};

// session.json of `folder` as sessionFilePath admits it (empty when refused).
inline QString sessionJsonPath(const QString &folder)
{
    return sessionFilePath(folder, SessionLayout::sessionJson());
}

// session.json of `folder`, read under readSessionJsonFile's rules.
inline JsonObjectFile readSessionJson(const QString &folder)
{
    return readSessionJsonFile(folder, SessionLayout::sessionJson());
}

} // namespace velmarinth::recording
