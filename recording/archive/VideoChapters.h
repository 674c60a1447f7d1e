#pragma once
// A take's keyframe snapshots as a chapter list for an exported video: one
// line per chapter, "0:00 Intro" first, in the form video sites accept in a
// description. The snapshots come from a session.json, which may have been
// sent by someone else: values that are not finite or out of range are
// skipped, never converted.

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

namespace velmarinth::recording {

// The chapter text ("\n" after each line), or empty when the snapshots give
// fewer than two chapters besides the Intro. Snapshots outside
// [startSec, endSec] (endSec <= 0: no end) are left out; times map onto the
// export as (t - startSec) / speed + offsetSec; chapters are at least 10 s
// apart.
QString buildVideoChapters(const QJsonArray &snapshots, double startSec, double endSec, double speed,
                           double offsetSec);
// The recognised title (whitespace simplified, at most 60 characters), else
// "Pin N", else the annotation type capitalised, else "Highlight".
QString chapterTitle(const QJsonObject &snapshot);
// "m:ss" below an hour, "h:mm:ss" from an hour on; rounded to the second.
QString formatChapterTime(double seconds);

} // namespace velmarinth::recording
