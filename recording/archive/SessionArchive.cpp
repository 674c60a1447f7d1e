#include "recording/archive/SessionArchive.h"

#include "recording/archive/ArchivePaths.h"
#include "recording/archive/SessionJson_p.h"
#include "recording/dx/Mp4Box.h"
#include "recording/edit/SessionFile.h"
#include "recording/edit/SessionLayout.h"

#include "foundation/AppPaths.h"
#include "foundation/ThreadHandOff.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QJsonArray>
#include <QPointer>
#include <QRegularExpression>
#include <QTimeZone>

#include <algorithm>
#include <cmath>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmarinth::recording {

namespace {

const QString kRecapJson = SessionLayout::recapJson();
const QString kRecapPrefix = QStringLiteral("recap_");

int integer(const QJsonValue &v, int fallback)
{
    if (!v.isDouble())
        return fallback;
    const double d = v.toDouble();
    if (!(d >= std::numeric_limits<int>::min() && d <= std::numeric_limits<int>::max()))
        return fallback;
    return int(d);
}

bool namesFile(const QString &path)
{
    return !path.isEmpty() && QFileInfo(path).isFile();
}

// A recap_ folder's stamp before a "_N" suffix that a second recap of the
// same second got.
QDateTime recapStamp(const QString &stamp)
{
    static const QRegularExpression kSuffixed(QStringLiteral("^(\\d{8}_\\d{6})_\\d+$"));
    const QRegularExpressionMatch match = kSuffixed.match(stamp);
    const QString bare = match.hasMatch() ? match.captured(1) : stamp;
    return QDateTime::fromString(bare, QStringLiteral("yyyyMMdd_HHmmss"));
}

SessionInfo readRecapFolder(const QString &dir, const QString &name, const QString &canonicalRoot)
{
    SessionInfo info;
    info.dir = dir;
    info.kind = 1;
    const QString stamp = name.mid(kRecapPrefix.size());
    info.id = stamp.isEmpty() ? name : stamp;
    info.startTime = recapStamp(stamp);
    const QString manifest = sessionFilePath(dir, kRecapJson);
    if (manifest.isEmpty())
        return info;
    const JsonObjectFile file = readJsonObjectFile(manifest);
    if (file.state != JsonObjectFile::State::Object)
        return info;
    const QJsonArray items = file.object.value(QLatin1String("items")).toArray();
    info.keyframeCount = int(qMin<qsizetype>(items.size(), SessionArchive::kMaxRecapItems));
    if (!items.isEmpty()) {
        const QString first = text(items.first().toObject(), "file");
        if (!first.isEmpty())
            info.thumbnailPath =
                archive::confinedPicture(archive::resolveAgainst(dir, first), {canonicalRoot}, false);
    }
    return info;
}

// Removes `name` under the open folder `parentFd` and, for a folder,
// everything below it, by the names' bytes as they stand on disk: a name
// that is not valid UTF-8 has no QString that reaches it again, and a
// removal through QString names stopped at such a file halfway. A link goes
// as a link and is never followed; a FIFO is never opened. True when all of
// it is gone.
bool removeTreeAt(int parentFd, const char *name)
{
    const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOTDIR && errno != ELOOP)
            return false;
        return ::unlinkat(parentFd, name, 0) == 0;
    }
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    bool removed = true;
    while (const dirent *entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        removed = removeTreeAt(fd, entry->d_name) && removed;
    }
    ::closedir(dir);
    return removed && ::unlinkat(parentFd, name, AT_REMOVEDIR) == 0;
}

// A take folder without its session.json whose recording survived: the
// program could not write the file (a full disk at the end of the take), or
// has not finished the take yet. A finished take is listed from its
// recording, which must be the folder's own file and hold a whole movie
// box; a take still written, or killed before its end, holds files only
// such a take has, and is left to its recorder or to the next start.
std::optional<SessionInfo> readTakeWithoutSessionFile(const QString &dir, const QString &canonicalDir,
                                                      const QString &name)
{
    for (const QString &file : SessionLayout::unfinishedTakeFiles()) {
        const QFileInfo marker(canonicalDir + QLatin1Char('/') + file);
        if (marker.exists() || marker.isSymLink())
            return std::nullopt;
    }
    // Checked before it is opened: a link or a FIFO is never read.
    const QFileInfo recording(canonicalDir + QLatin1Char('/') + SessionLayout::recording());
    if (recording.isSymLink() || !recording.isFile() || recording.size() <= 0)
        return std::nullopt;
    const dx::Mp4MovieFacts movie = dx::readMovieFacts(recording.filePath());
    if (!movie.whole)
        return std::nullopt;
    SessionInfo info;
    info.dir = dir;
    info.kind = 0;
    info.id = name;
    // Take folders are named by the take's UTC start, to the second.
    info.startTime = QDateTime(QDate::fromString(name.left(8), QStringLiteral("yyyyMMdd")),
                               QTime::fromString(name.mid(9, 6), QStringLiteral("HHmmss")), QTimeZone::utc());
    if (!info.startTime.isValid())
        info.startTime = recording.birthTime().isValid() ? recording.birthTime() : recording.lastModified();
    info.duration = std::isfinite(movie.seconds) && movie.seconds > 0 ? movie.seconds : 0;
    if (!movie.size.isEmpty())
        info.canvas = QStringLiteral("%1x%2").arg(movie.size.width()).arg(movie.size.height());
    info.mp4Path = dir + QLatin1Char('/') + SessionLayout::recording();
    const QFileInfo poster(canonicalDir + QLatin1Char('/') + SessionLayout::thumbnail());
    if (!poster.isSymLink() && poster.isFile())
        info.thumbnailPath = dir + QLatin1Char('/') + SessionLayout::thumbnail();
    return info;
}

} // namespace

SessionInfo readSessionJson(const QJsonObject &object, const QString &dir, const QString &canonicalRoot,
                            const QString &canonicalDir)
{
    SessionInfo info;
    info.dir = dir;
    info.kind = 0;
    info.device = text(object, "device");
    if (info.device.isEmpty())
        info.device = object.contains(QLatin1String("source")) ? QStringLiteral("desktop") : QStringLiteral("iphone");
    info.id = text(object, "session_id");
    const QJsonValue duration = object.value(QLatin1String("duration"));
    info.duration = duration.isDouble() && std::isfinite(duration.toDouble()) ? duration.toDouble() : 0;
    info.canvas = text(object, "canvas");
    info.mp4Path = text(object, "mp4_path");
    info.screenshotCount = integer(object.value(QLatin1String("screenshot_count")), 0);
    const QJsonValue keyframes = object.value(QLatin1String("keyframes"));
    const int keyframeDefault = keyframes.isArray() ? int(qMin<qsizetype>(keyframes.toArray().size(), INT_MAX)) : 0;
    info.keyframeCount = integer(object.value(QLatin1String("keyframe_count")), keyframeDefault);
    info.isEdited = object.value(QLatin1String("is_edited")).toBool(false);
    const QString start = text(object, "start_time");
    if (!start.isEmpty())
        info.startTime = QDateTime::fromString(start, Qt::ISODateWithMs);

    const QStringList roots {canonicalRoot};
    const QString cleanDir = QDir::cleanPath(dir);
    auto picture = [&](const QString &value) -> QString {
        // No file name holds a NUL; the short cut below must refuse what the
        // full check refuses.
        if (value.isEmpty() || value.contains(QChar(0)))
            return {};
        const QString resolved = archive::resolveAgainst(dir, value);
        const QFileInfo named(resolved);
        if (!canonicalDir.isEmpty() && named.absolutePath() == cleanDir) {
            // A file directly in a folder already known to lie inside the
            // root: only the file itself, as a link, could lead elsewhere.
            const QFileInfo child(canonicalDir + QLatin1Char('/') + named.fileName());
            if (!child.isSymLink()) {
                if (!child.exists())
                    return resolved;
                return child.isFile() ? resolved : QString();
            }
        }
        return archive::confinedPicture(resolved, roots, false);
    };
    QString poster = picture(text(object, "thumbnail_path"));
    if (!namesFile(poster)) {
        const QString thumbnail = picture(SessionLayout::thumbnail());
        if (namesFile(thumbnail))
            poster = thumbnail;
    }
    if (!namesFile(poster)) {
        const QJsonArray screenshots = object.value(QLatin1String("screenshots")).toArray();
        if (!screenshots.isEmpty()) {
            const QString first = picture(text(screenshots.first().toObject(), "path"));
            if (!first.isEmpty())
                poster = first;
        }
    }
    info.thumbnailPath = poster;
    if (object.contains(QLatin1String("recordings")))
        info.sessionJson = object;
    return info;
}

// The identity and times of a session file and its folder (one stat each).
bool SessionArchive::identify(const QString &file, const QString &folder, ScanMemo &memo)
{
    struct stat f {};
    struct stat d {};
    if (::stat(QFile::encodeName(file).constData(), &f) != 0 || ::stat(QFile::encodeName(folder).constData(), &d) != 0)
        return false;
    memo.fileIdentity[0] = quint64(f.st_dev);
    memo.fileIdentity[1] = quint64(f.st_ino);
    memo.fileIdentity[2] = quint64(f.st_size);
    memo.fileIdentity[3] = quint64(f.st_mtim.tv_sec) * 1000000000ull + quint64(f.st_mtim.tv_nsec);
    memo.fileIdentity[4] = quint64(f.st_ctim.tv_sec) * 1000000000ull + quint64(f.st_ctim.tv_nsec);
    memo.folderIdentity[0] = quint64(d.st_ino);
    memo.folderIdentity[1] = quint64(d.st_mtim.tv_sec) * 1000000000ull + quint64(d.st_mtim.tv_nsec);
    memo.folderIdentity[2] = quint64(d.st_ctim.tv_sec) * 1000000000ull + quint64(d.st_ctim.tv_nsec);
    return true;
}

void sortSessions(QList<SessionInfo> &sessions)
{
    auto before = [](const SessionInfo &a, const SessionInfo &b) {
        if (a.startTime.isValid() && b.startTime.isValid())
            return a.startTime > b.startTime;
        return a.id > b.id;
    };
    // Bottom-up merge sort over indices: every access stays in its run
    // whatever the comparison answers, and ties keep their order.
    const qsizetype n = sessions.size();
    QList<SessionInfo> buffer(n);
    for (qsizetype width = 1; width < n; width *= 2) {
        for (qsizetype lo = 0; lo < n; lo += 2 * width) {
            const qsizetype mid = qMin(lo + width, n);
            const qsizetype hi = qMin(lo + 2 * width, n);
            qsizetype i = lo, j = mid, k = lo;
            while (i < mid && j < hi)
                buffer[k++] = before(sessions.at(j), sessions.at(i)) ? sessions.at(j++) : sessions.at(i++);
            while (i < mid)
                buffer[k++] = sessions.at(i++);
            while (j < hi)
                buffer[k++] = sessions.at(j++);
        }
        sessions.swap(buffer);
    }
}

SessionArchive::SessionArchive(const QString &root, QObject *parent)
    : QObject(parent)
    , m_root(QDir::cleanPath(root.isEmpty() ? AppPaths::sessionsDir() : root))
{
    qRegisterMetaType<SessionInfo>("velmarinth::recording::SessionInfo");
}

QList<SessionInfo> SessionArchive::scan() const
{
    ScanResult result = scanRoot(m_root, m_memo);
    m_memo = std::move(result.memo);
    m_rootMissing = result.rootMissing;
    return result.sessions;
}

SessionArchive::ScanResult SessionArchive::scanRoot(const QString &root, const QHash<QString, ScanMemo> &earlier)
{
    ScanResult scanned;
    QList<SessionInfo> &result = scanned.sessions;
    const QString canonicalRoot = archive::canonicalFolder(root);
    if (canonicalRoot.isEmpty()) {
        scanned.rootMissing = true;
        return scanned;
    }
    // Listed from the canonical root: a real folder found there is inside
    // the root as it stands, so only links are resolved (the library is
    // rescanned after every change, and resolving every path of every
    // session costs a system call per path component).
    QHash<QString, ScanMemo> memo_;
    constexpr quint64 kQuietNs = 2000000000ull;
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    const quint64 scanStartNs = quint64(now.tv_sec) * 1000000000ull + quint64(now.tv_nsec);
    const QFileInfoList folders =
        QDir(canonicalRoot).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::Reversed);
    for (const QFileInfo &folder : folders) {
        const QString name = folder.fileName();
        const bool linked = folder.isSymLink();
        const QString canonical = linked ? folder.canonicalFilePath() : canonicalRoot + QLatin1Char('/') + name;
        // A folder (or a link to one) that resolves outside the root is not
        // part of the library.
        if (canonical.isEmpty() || canonical == canonicalRoot || !archive::isWithin(canonicalRoot, canonical))
            continue;
        const QString dir = root + QLatin1Char('/') + name;
        const QFileInfo own(canonical + QLatin1Char('/') + kSessionJson);
        if (own.exists() || own.isSymLink()) {
            // In a real folder, a session.json that is no link is the
            // folder's own file; anything else goes through the full check.
            const bool direct = !linked && !own.isSymLink() && own.isFile();
            const QString path = direct ? own.filePath() : sessionFilePath(dir, kSessionJson);
            if (path.isEmpty())
                continue;
            // A real folder's own session.json that has not changed since
            // the last scan (same file, size and times, and no file added,
            // removed or renamed in the folder) gives what it gave then.
            ScanMemo memo;
            bool remembered = false;
            if (direct && identify(path, canonical, memo)) {
                const auto known = earlier.constFind(canonicalRoot + QLatin1Char('/') + name);
                remembered = known != earlier.constEnd()
                             && std::equal(std::begin(memo.fileIdentity), std::end(memo.fileIdentity),
                                           std::begin(known->fileIdentity))
                             && std::equal(std::begin(memo.folderIdentity), std::end(memo.folderIdentity),
                                           std::begin(known->folderIdentity));
                if (remembered)
                    memo.info = known->info;
            }
            if (!remembered) {
                const JsonObjectFile file = readJsonObjectFile(path);
                if (file.state != JsonObjectFile::State::Object)
                    continue;
                memo.info = readSessionJson(file.object, dir, canonicalRoot, linked ? QString() : canonical);
                if (memo.info.id.isEmpty())
                    memo.info.id = name;
            }
            // A file changed within the last two seconds may change again
            // within the file system's time granularity without its times
            // moving: it is read again until it has been quiet that long.
            if (direct && memo.fileIdentity[1] != 0 && memo.fileIdentity[3] + kQuietNs < scanStartNs
                && memo.folderIdentity[1] + kQuietNs < scanStartNs)
                memo_.insert(canonicalRoot + QLatin1Char('/') + name, memo);
            result.append(memo.info);
        } else if (name.startsWith(kRecapPrefix) && QFileInfo::exists(dir + QLatin1Char('/') + kRecapJson)) {
            SessionInfo info = readRecapFolder(dir, name, canonicalRoot);
            if (info.id.isEmpty())
                info.id = name;
            result.append(info);
        } else if (!linked) {
            if (std::optional<SessionInfo> take = readTakeWithoutSessionFile(dir, canonical, name))
                result.append(*take);
        }
    }
    scanned.memo = std::move(memo_);
    sortSessions(result);
    return scanned;
}

QList<SessionInfo> SessionArchive::list()
{
    if (!m_cached) {
        m_sessions = scan();
        m_cached = true;
    }
    return m_sessions;
}

void SessionArchive::refresh()
{
    ++m_generation;
    m_cached = false;
    m_sessions = scan();
    m_cached = true;
    emit sessionsLoaded(int(m_sessions.size()));
    ensurePosterThumbnails();
}

void SessionArchive::setRoot(const QString &root)
{
    const QString cleaned = QDir::cleanPath(root.isEmpty() ? AppPaths::sessionsDir() : root);
    if (cleaned == m_root)
        return;
    m_root = cleaned;
    // Nothing of the old folder's list may show under the new one, not even
    // a scan of it still under way.
    ++m_generation;
    m_cached = false;
    m_sessions.clear();
    m_memo.clear();
    m_posterAttempted.clear();
    if (m_rootWatch)
        rearmRootWatch();
    refreshInBackground();
}

void SessionArchive::refreshInBackground()
{
    if (m_scanning) {
        m_scanAgain = true;
        return;
    }
    startBackgroundScan();
}

void SessionArchive::startBackgroundScan()
{
    m_scanning = true;
    m_scanAgain = false;
    const quint64 generation = ++m_generation;
    QPointer<SessionArchive> self(this);
    handoff::startJob([self, root = m_root, memo = m_memo, generation] {
        const ScanResult result = scanRoot(root, memo);
        handoff::postTo(
            QCoreApplication::instance(),
            [self, result, generation] {
                if (self)
                    self->backgroundScanDone(result, generation);
            },
            Qt::QueuedConnection);
    });
}

void SessionArchive::backgroundScanDone(const ScanResult &result, quint64 generation)
{
    if (generation != m_generation || m_scanAgain) {
        // The library changed while the folders were read, or someone asked
        // again: what this scan saw may be out of date.
        startBackgroundScan();
        return;
    }
    m_scanning = false;
    m_memo = result.memo;
    m_rootMissing = result.rootMissing;
    m_sessions = result.sessions;
    m_cached = true;
    emit sessionsLoaded(int(m_sessions.size()));
    ensurePosterThumbnails();
}

void SessionArchive::watchRoot()
{
    if (m_rootWatch)
        return;
    m_rootWatch = new QFileSystemWatcher(this);
    connect(m_rootWatch, &QFileSystemWatcher::directoryChanged, this, &SessionArchive::rootWatchFired);
    rearmRootWatch();
}

void SessionArchive::rearmRootWatch()
{
    // The root's going and coming shows in the folder above it; when that
    // is gone too, in the nearest folder above that exists. Watching the
    // root itself would wake us for every take folder made in it.
    const auto nearestAbove = [this] {
        QString folder = QFileInfo(m_root).absolutePath();
        while (!QFileInfo(folder).isDir()) {
            const QString up = QFileInfo(folder).absolutePath();
            if (up == folder)
                break;
            folder = up;
        }
        return folder;
    };
    // A folder made between the look and the watch would go unseen: look
    // again until what is watched is still the nearest.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const QString folder = nearestAbove();
        const QStringList watched = m_rootWatch->directories();
        if (watched == QStringList {folder})
            return;
        if (!watched.isEmpty())
            m_rootWatch->removePaths(watched);
        m_rootWatch->addPath(folder);
    }
}

void SessionArchive::rootWatchFired()
{
    rearmRootWatch();
    // Only the root's going or coming back counts here: other changes
    // beside it are none of the library's business.
    if (QFileInfo(m_root).isDir() == m_rootMissing)
        refreshInBackground();
}

bool SessionArchive::deleteSession(const QString &sessionId)
{
    // One folder name under the root, nothing else: whatever arrives, the
    // removal never reaches outside the root nor the root itself.
    if (sessionId.isEmpty() || sessionId == QLatin1String(".") || sessionId == QLatin1String("..")
        || sessionId.contains(QLatin1Char('/')) || sessionId.contains(QChar(0)))
        return false;
    const QString canonicalRoot = archive::canonicalFolder(m_root);
    if (canonicalRoot.isEmpty())
        return false;
    const QString path = m_root + QLatin1Char('/') + sessionId;
    const QFileInfo info(path);
    bool removed = false;
    if (info.isSymLink()) {
        // A linked folder goes as a link; its target stays.
        if (archive::canonicalFolder(info.absolutePath()) != canonicalRoot || !info.isDir())
            return false;
        removed = QFile::remove(path);
    } else if (info.isDir()) {
        const QString canonical = info.canonicalFilePath();
        if (canonical.isEmpty() || canonical == canonicalRoot
            || archive::canonicalFolder(QFileInfo(canonical).absolutePath()) != canonicalRoot)
            return false;
        removed = removeTreeAt(AT_FDCWD, QFile::encodeName(path).constData());
    }
    if (!removed)
        return false;
    m_cached = false;
    ++m_generation;
    emit sessionDeleted(sessionId);
    return true;
}

void SessionArchive::posterRepaired(const QString &sessionDir)
{
    m_cached = false;
    ++m_generation;
    emit posterThumbnailReady(sessionDir);
}

} // namespace velmarinth::recording
