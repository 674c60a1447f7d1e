/*
 * Builds the data paths on top of userDataDir(), so asking for a file's path creates the folder
 * around it but not the file. The runtime directory is chosen from candidates in order, the first
 * two accepted only after an ownership and mode check. Tools are looked up through findTool(), and
 * the ffmpeg and ffprobe results are then kept in function-local statics.
 */
#include "foundation/AppPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcPaths, "velmarinth.app.paths")

namespace velmarinth {
namespace {

// A directory only we can enter: created 0700, owned by us, not a symlink.
bool ensurePrivateDir(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    // An existing entry is no failure here: it may come from an earlier run, and the checks below
    // decide whether it is acceptable.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st {};
    // lstat does not follow links, so a symlink to a directory fails S_ISDIR.
    if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return false;
    // A folder of ours with mode 0755 leaves 0055 under this mask and is tightened; 0700 leaves 0
    // and needs no chmod.
    if ((st.st_mode & 0077) != 0 && ::chmod(native.constData(), 0700) != 0)
        return false;
    return true;
}

} // namespace

QString AppPaths::ensureDir(const QString &path)
{
    if (!path.isEmpty() && !QFileInfo::exists(path))
        QDir().mkpath(path);
    return path;
}

QString AppPaths::userDataDir()
{
    return ensureDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
}

QString AppPaths::settingsPath() { return userDataDir() + QLatin1String("/settings.json"); }
QString AppPaths::identityKeyPath() { return userDataDir() + QLatin1String("/identity.key"); }
QString AppPaths::logsDir() { return ensureDir(userDataDir() + QLatin1String("/logs")); }
QString AppPaths::logFilePath() { return logsDir() + QLatin1String("/airplay.log"); }
QString AppPaths::sessionsDir() { return ensureDir(userDataDir() + QLatin1String("/sessions")); }

QString AppPaths::runtimeDir()
{
    const QString xdg = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!xdg.isEmpty() && QFileInfo(xdg).isDir()) {
        const QString dir = xdg + QLatin1String("/velmarinth");
        if (ensurePrivateDir(dir))
            return dir;
    }
    // No runtime dir: a per-uid folder under the temp folder, accepted only
    // when it is ours and private, so nobody can squat or read it.
    const QString dir = QDir::tempPath() + QStringLiteral("/velmarinth-%1").arg(::getuid());
    if (ensurePrivateDir(dir))
        return dir;
    const QString fallback = userDataDir() + QLatin1String("/run");
    ensurePrivateDir(fallback);
    return fallback;
}

QString AppPaths::findTool(const QString &name)
{
    // applicationDirPath() needs the application object; before it exists, only PATH is searched.
    const QString appDir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString();
    if (!appDir.isEmpty()) {
        const QFileInfo beside(appDir + QLatin1Char('/') + name);
        if (beside.isFile() && beside.isExecutable())
            return beside.absoluteFilePath();
    }
    const QString onPath = QStandardPaths::findExecutable(name);
    if (!onPath.isEmpty())
        return onPath;
    return name;
}

QString AppPaths::ffmpegPath()
{
    // The first call fixes the answer for the process, so it belongs after the application
    // object's creation, or a copy beside the program is not considered.
    static const QString path = findTool(QStringLiteral("ffmpeg"));
    return path;
}

QString AppPaths::ffprobePath()
{
    static const QString path = findTool(QStringLiteral("ffprobe"));
    return path;
}

} // namespace velmarinth
