// Poster repair of the sessions library: the check, the ffmpeg grab and the
// background job that replaces a missing or black thumbnail.png.

#include "recording/archive/ArchivePaths.h"
#include "recording/archive/SessionArchive.h"

#include "foundation/AppPaths.h"
#include "foundation/ToolRunner.h"
#include "foundation/ThreadHandOff.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QLoggingCategory>
#include <QPointer>
#include <QTemporaryFile>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

Q_LOGGING_CATEGORY(lcRecordingArchive, "velmarinth.recording.archive")

namespace velmarinth::recording {

namespace {

constexpr int kExtractTimeoutMs = 30000;
constexpr int kDarkThreshold = 18;

struct PosterJob {
    QString sessionDir;
    QString videoPath;
    QString posterPath;
    QString outputPath;
    double duration = 0;
};

// One attempt into a fresh temporary picture beside thumbnail.png; the
// picture replaces thumbnail.png only when it passes the poster check, and
// a thumbnail.png that needs no repair is never replaced. A link named
// thumbnail.png is replaced, not followed (rename works on the name).
bool attemptRepair(const QString &ffmpeg, const PosterJob &job, double seek, int window)
{
    QTemporaryFile temporary(job.sessionDir + QStringLiteral("/.thumbnail-XXXXXX.png"));
    if (!temporary.open()) {
        qCWarning(lcRecordingArchive) << "poster extract: no temporary file in" << job.sessionDir;
        return false;
    }
    const QString candidate = temporary.fileName();
    temporary.close();
    if (!extractPosterFrame(ffmpeg, job.videoPath, candidate, seek, window) || posterNeedsRepair(candidate))
        return false;
    if (!QFileInfo(job.outputPath).isSymLink() && !posterNeedsRepair(job.outputPath)) {
        qCInfo(lcRecordingArchive) << "poster: keeping the thumbnail.png that is there" << job.outputPath;
        return false;
    }
    if (std::rename(QFile::encodeName(candidate).constData(), QFile::encodeName(job.outputPath).constData()) != 0) {
        qCWarning(lcRecordingArchive) << "poster: could not put the picture in place" << job.outputPath;
        return false;
    }
    temporary.setAutoRemove(false);
    return true;
}

} // namespace

bool posterNeedsRepair(const QString &path)
{
    if (path.isEmpty() || !QFileInfo(path).isFile())
        return true;
    const QImage image = archive::decodePicture(path);
    if (image.isNull())
        return true;
    const QImage small =
        image.scaled(32, 32, Qt::IgnoreAspectRatio, Qt::FastTransformation).convertToFormat(QImage::Format_RGB32);
    int brightest = 0;
    for (int y = 0; y < small.height(); ++y) {
        const QRgb *line = reinterpret_cast<const QRgb *>(small.constScanLine(y));
        for (int x = 0; x < small.width(); ++x) {
            const int value = (5 * qBlue(line[x]) + 16 * qGreen(line[x]) + 11 * qRed(line[x])) >> 5;
            brightest = qMax(brightest, value);
        }
    }
    return brightest < kDarkThreshold;
}

double posterSeek(double duration)
{
    return duration > 0 ? qBound(0.5, duration * 0.1, 30.0) : 1.0;
}

QStringList posterFrameArguments(const QString &videoPath, const QString &outputPath, double seek, int window)
{
    QStringList args {QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                      QStringLiteral("-y")};
    if (seek > 0)
        args << QStringLiteral("-ss") << QString::number(seek, 'f', 2);
    // Only a local file is read, whatever its name looks like; "-update 1"
    // writes one picture under exactly the given name, so a "%" in a folder
    // name never turns it into a numbered pattern.
    args << QStringLiteral("-protocol_whitelist") << QStringLiteral("file") << QStringLiteral("-i")
         << QStringLiteral("file:") + videoPath << QStringLiteral("-frames:v") << QStringLiteral("1")
         << QStringLiteral("-vf") << QStringLiteral("thumbnail=%1,scale='min(1280,iw)':-2").arg(window)
         << QStringLiteral("-update") << QStringLiteral("1") << outputPath;
    return args;
}

bool extractPosterFrame(const QString &ffmpegPath, const QString &videoPath, const QString &outputPath,
                        double seek, int window)
{
    const QStringList args = posterFrameArguments(videoPath, outputPath, seek, window);
    qCInfo(lcRecordingArchive) << "poster extract:" << ffmpegPath << args.join(QLatin1Char(' '));
    const ToolResult result = runTool(ffmpegPath, args, kExtractTimeoutMs, true);
    if (!result.started) {
        qCWarning(lcRecordingArchive).noquote() << "poster extract: ffmpeg failed to start (path=" + ffmpegPath + ")";
        return false;
    }
    if (result.timedOut) {
        qCWarning(lcRecordingArchive) << "poster extract: timed out — killed";
        return false;
    }
    const QFileInfo output(outputPath);
    if (result.exitCode == 0 && output.isFile() && output.size() >= 1)
        return true;
    qCWarning(lcRecordingArchive) << "poster extract failed rc=" << result.exitCode
                                  << QString::fromUtf8(result.output.right(800));
    return false;
}

struct SessionArchive::PosterWork {
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0; // jobs started and not yet ended
};

SessionArchive::~SessionArchive()
{
    if (!m_posterWork)
        return;
    // The jobs finish the folders they were given (each grab is bounded), as
    // they would before the program's pool lets it end; the wait is bounded
    // too, and a job still running after it only touches its own copies.
    std::unique_lock<std::mutex> lock(m_posterWork->mutex);
    if (!m_posterWork->idle.wait_for(lock, std::chrono::seconds(60), [this] { return m_posterWork->running == 0; }))
        qCWarning(lcRecordingArchive) << "poster repair still running as the library closes";
}

void SessionArchive::ensurePosterThumbnails()
{
    const QString canonicalRoot = archive::canonicalFolder(m_root);
    QList<PosterJob> jobs;
    for (const SessionInfo &info : std::as_const(m_sessions)) {
        if (info.kind != 0 || m_posterAttempted.contains(info.dir) || info.mp4Path.isEmpty())
            continue;
        const QString video = archive::resolveAgainst(info.dir, info.mp4Path);
        // Only a video inside the session folder is read.
        const QString confined = archive::confinedPicture(video, {info.dir}, true);
        if (confined.isEmpty() || QFileInfo(confined).size() <= 0)
            continue;
        if (canonicalRoot.isEmpty() || !archive::isWithin(canonicalRoot, archive::canonicalFolder(info.dir)))
            continue;
        m_posterAttempted.insert(info.dir);
        jobs.append(PosterJob {info.dir, confined, info.thumbnailPath,
                               info.dir + QStringLiteral("/thumbnail.png"), info.duration});
    }
    if (jobs.isEmpty())
        return;
    const QString ffmpeg = m_ffmpegPath.isEmpty() ? AppPaths::ffmpegPath() : m_ffmpegPath;
    QPointer<SessionArchive> archive(this);
    if (!m_posterWork)
        m_posterWork = std::make_shared<PosterWork>();
    const std::shared_ptr<PosterWork> work = m_posterWork;
    {
        const std::lock_guard<std::mutex> lock(work->mutex);
        ++work->running;
    }
    handoff::startJob([archive, jobs, ffmpeg, work] {
        for (const PosterJob &job : jobs) {
            if (!posterNeedsRepair(job.posterPath))
                continue;
            const bool repaired = attemptRepair(ffmpeg, job, posterSeek(job.duration), 50)
                || attemptRepair(ffmpeg, job, 0, 120);
            if (!repaired) {
                qCWarning(lcRecordingArchive) << "poster repair failed for" << job.sessionDir;
                continue;
            }
            qCInfo(lcRecordingArchive) << "poster repaired:" << job.outputPath;
            handoff::postTo(
                QCoreApplication::instance(),
                [archive, dir = job.sessionDir] {
                    if (archive)
                        archive->posterRepaired(dir);
                },
                Qt::QueuedConnection);
        }
        const std::lock_guard<std::mutex> lock(work->mutex);
        --work->running;
        work->idle.notify_all();
    });
}

} // namespace velmarinth::recording
