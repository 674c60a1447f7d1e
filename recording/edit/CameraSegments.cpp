/*
 * Resolves media paths to regular files inside a session folder, builds the list of usable camera
 * segments from them and finds the segment covering a time. Paths are first checked as text, then
 * in canonical form on disk. The time lookup relies on the list being sorted by offset, as
 * existingCameraSegments returns it.
 */
#include "recording/edit/CameraSegments.h"

#include "recording/edit/SmartComposite.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <sys/stat.h>

Q_LOGGING_CATEGORY(lcCameraSegments, "velmarinth.recording.camerasegments")

namespace velmarinth::recording {

QString sessionMediaPath(const QString &sessionDir, const QString &path)
{
    if (sessionDir.isEmpty() || path.isEmpty())
        return {};
    for (const QChar c : path) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return {};
    }
    // "name:rest" would be a protocol to libavformat; project files name
    // plain files only.
    if (path.contains(QLatin1String("://")) || path.startsWith(QLatin1Char(':')))
        return {};
    const QStringList parts = QDir::fromNativeSeparators(path).split(QLatin1Char('/'));
    // Compares whole path parts, so a name such as "a..b" passes.
    if (parts.contains(QLatin1String("..")))
        return {};

    const QString root = QFileInfo(sessionDir).canonicalFilePath();
    if (root.isEmpty() || !QFileInfo(root).isDir())
        return {};
    const QString candidate = QDir::isAbsolutePath(path) ? path : QDir(sessionDir).filePath(path);
    // Resolves symbolic links, so the prefix test below judges the real location; empty when the
    // file does not exist.
    const QString canonical = QFileInfo(candidate).canonicalFilePath();
    if (canonical.isEmpty())
        return {};
    // The trailing slash keeps a sibling such as /takes/one2 from matching the root /takes/one.
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    if (!canonical.startsWith(prefix) || canonical.size() <= prefix.size())
        return {};
    struct stat st {};
    if (::stat(QFile::encodeName(canonical).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    return canonical;
}

std::vector<CameraSegmentFile> existingCameraSegments(const CameraLayer &camera, const QString &sessionDir,
                                                      const QString &fallbackTrack)
{
    CameraLayer scratch = camera;
    if (scratch.segments.isEmpty() && scratch.track.isEmpty())
        scratch.track = fallbackTrack;

    std::vector<CameraSegmentFile> out;
    for (const CameraSegmentFile &segment : normalizedCameraSegments(scratch)) {
        // Used only in the warning; the returned entry carries the checked canonical path.
        const QString resolved = QDir::isAbsolutePath(segment.path) || sessionDir.isEmpty()
                                     ? segment.path
                                     : QDir(sessionDir).filePath(segment.path);
        const QString inside = sessionMediaPath(sessionDir, segment.path);
        if (inside.isEmpty()) {
            qCWarning(lcCameraSegments).noquote() << "camera segment file missing — skipped ·" << resolved;
            continue;
        }
        out.push_back(CameraSegmentFile{inside, segment.offsetMs, segment.endMs});
    }
    return out;
}

int cameraSegmentIndexAt(const std::vector<CameraSegmentFile> &files, double t)
{
    const double m = t * 1000.0;
    // Walks back to the latest segment that has started. With segments 0 to 5000 and 8000 onwards,
    // t = 6 skips the second and is past the first one's end, so the result is -1. An endMs of 0
    // or less means no end. The small tolerance absorbs rounding in t * 1000 and is the same on
    // both edges, so touching segments hand over at one instant.
    for (int i = int(files.size()) - 1; i >= 0; --i) {
        const CameraSegmentFile &f = files[size_t(i)];
        if (m < double(f.offsetMs) - 0.000001)
            continue;
        if (f.endMs > 0 && m >= double(f.endMs) - 0.000001)
            return -1;
        return i;
    }
    return -1;
}

} // namespace velmarinth::recording
