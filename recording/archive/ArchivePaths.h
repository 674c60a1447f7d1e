#pragma once
// Path rules of the sessions library and the recap: picture paths read from
// session.json or recap.json are used only as regular files inside the
// folders they may come from, and pictures are decoded within a bound.
//
// Stateless free functions; any thread.

#include <QImage>
#include <QString>
#include <QStringList>

namespace velmarinth::recording::archive {

// The sessions folder of the settings (the default one when none is set).
QString sessionsRoot();

// The canonical form of an existing folder; empty when it does not exist.
QString canonicalFolder(const QString &folder);

// True when `path` is `root` or lies below it (both already canonical).
bool isWithin(const QString &root, const QString &path);

// `path` (cleaned) when it may be used as a picture: an existing regular
// file whose canonical path lies within one of `roots`, or, unless
// `mustExist`, a missing file whose folder lies within one of them (a
// dangling link is refused). Empty otherwise.
QString confinedPicture(const QString &path, const QStringList &roots, bool mustExist);

// Joins a path read from a file to its folder ("a/b" → folder/a/b; an
// absolute path stays), cleaned.
QString resolveAgainst(const QString &folder, const QString &path);

// Decodes a picture through QImageReader within its allocation limit. With
// a budget, a picture larger than what is left stays null and the budget
// shrinks by what was decoded. Only a regular file is read: anything else
// at the path (a FIFO included) stays null at once.
QImage decodePicture(const QString &path, qint64 *budget = nullptr);

// As decodePicture, decoded straight to the size that covers `cover` with
// the picture's aspect kept (for thumbnails). The budget counts the
// picture's full size, what the decoder may hold while it reads.
QImage decodePictureCovering(const QString &path, QSize cover, qint64 *budget = nullptr);

} // namespace velmarinth::recording::archive
