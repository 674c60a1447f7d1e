#pragma once
// Committing a QSaveFile so that a full disk is noticed.
//
// QSaveFile::commit() closes the file, which writes out what is still
// buffered, but (Qt 6.4 at least) does not look at whether that worked: on
// a full disk it renames the empty or cut-off temporary file over the
// target, returns true, and the target's old content is gone. Writing out
// first, and checking, keeps the old file and reports the failure; the
// temporary file is discarded with the QSaveFile, and its errorString() says
// why.
//
// Threads: any; the QSaveFile is the caller's.

#include <QSaveFile>

namespace velmarinth::platform {

inline bool commitSaveFile(QSaveFile &file)
{
    return file.flush() && file.commit();
}

} // namespace velmarinth::platform
