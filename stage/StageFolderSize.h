#pragma once
// The space a sessions folder uses, for the settings page's Storage section.
// Runs on a pool thread: it receives its own copy of the path and touches
// nothing else; the caller's stop flag (owned by the GUI thread, read here)
// ends a walk that is no longer wanted at its next entry.

#include <QString>

#include <atomic>

namespace velmarinth::stage {

// The sum of the sizes of the regular files in `path` and all its
// subfolders, in bytes. Dot-named files and folders count (the figure is the
// space used); symbolic links are neither followed nor counted. A folder that
// does not exist or cannot be read gives 0; unreadable subfolders are
// skipped. When `stop` becomes true the walk returns what it has so far.
qint64 folderSizeBytes(const QString &path, const std::atomic<bool> *stop = nullptr);

} // namespace velmarinth::stage
