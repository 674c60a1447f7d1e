#pragma once
// The animated recap: an MP4 slideshow of a session's snapshot pictures.
// Each picture is letterboxed into a 1920 x 1080 frame, zooms slowly towards
// its centre for 2.60 s and cross-fades (0.60 s) into the next; N pictures
// last 2.00 x (N - 1) + 2.60 s. One ffmpeg command with one filter graph.
//
// Pictures come from folders a user may have been sent, so only files that
// lie inside the base folder or one of the extra roots given (after
// following links) are used.
//
// Free functions. renderAnimatedRecap blocks while ffmpeg runs (up to five
// minutes): call it from a pool job. It touches only its arguments and files.

#include <QString>
#include <QStringList>

namespace velmarinth::recording {

inline constexpr int kAnimatedRecapMaxPictures = 40;

// The pictures to animate, in order (absolute, canonical paths): the
// explicit ones that exist (relative ones joined to the base folder), else
// the "keyframes" of the base folder's session.json; at most 40. Empty with
// the reason, as logged, when there are none.
QStringList collectAnimatedRecapPictures(const QString &baseFolder, const QStringList &explicitPictures,
                                         const QStringList &extraRoots = {}, QString *whyNone = nullptr);

// The filter graph and the complete ffmpeg argument list for these pictures.
QString animatedRecapFilterGraph(int pictureCount);
QStringList animatedRecapArguments(const QStringList &pictures, const QString &outputPath);

// Renders the recap of the pictures (see collectAnimatedRecapPictures) into
// outputPath; true when ffmpeg exited with 0 and the file is not empty.
// When ffmpeg ran out of disk space, `diskFull` (if given) gets the message
// for the user, naming the folder; otherwise it is left as it was.
bool renderAnimatedRecap(const QString &baseFolder, const QString &outputPath, const QString &ffmpegPath,
                         const QStringList &explicitPictures, const QStringList &extraRoots = {},
                         QString *diskFull = nullptr);

} // namespace velmarinth::recording
