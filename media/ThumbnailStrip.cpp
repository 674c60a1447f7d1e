#include "media/ThumbnailStrip.h"

#include "foundation/AppPaths.h"
#include "foundation/ThreadHandOff.h"
#include "foundation/ToolRunner.h"
#include "media/AudioPeaks.h"
#include "platform/fs/SaveFile.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QImageReader>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <optional>

#include <cstdio>

Q_LOGGING_CATEGORY(lcThumbs, "velmarinth.media.thumbs")

namespace velmarinth::media {
namespace {

constexpr int kExtractMs = 180000;

bool hasMarker(const QString &folder)
{
    QFile marker(folder + QStringLiteral("/done"));
    return isRegularFile(marker.fileName()) && !QFileInfo(marker.fileName()).isSymLink() && marker.open(QIODevice::ReadOnly) && marker.read(3) == "ok";
}

// The frames of a strip folder, or nothing when the folder holds a picture
// our extraction cannot have made (another height, a shape no video has) or
// more frames than a strip has: each size is read from the picture's header
// before anything is decoded, so a cache from elsewhere cannot make the
// editor decode huge pictures.
std::optional<QList<QImage>> loadFrames(const QString &folder, int height)
{
    QList<QImage> frames;
    const QStringList names =
        QDir(folder).entryList({QStringLiteral("*.jpg")}, QDir::Files | QDir::NoSymLinks, QDir::Name);
    if (names.size() > ThumbnailStrip::kMaxFrames)
        return std::nullopt;
    for (const QString &name : names) {
        const QString path = folder + QLatin1Char('/') + name;
        if (!isRegularFile(path))
            return std::nullopt;
        QImageReader reader(path, "jpeg");
        const QSize size = reader.size();
        if (!size.isValid() || size.height() != height || size.width() < 1
            || size.width() > height * ThumbnailStrip::kMaxFrameAspect)
            return std::nullopt;
        QImage image = reader.read();
        if (image.isNull() || image.size() != size)
            continue;
        frames.append(image.convertToFormat(QImage::Format_RGB32));
    }
    return frames;
}

// A finished folder whose pictures are not a strip of ours: its marker and
// frames go (links and anything else stay), so the strip is made afresh.
void discardStrip(const QString &folder)
{
    QDir dir(folder);
    dir.remove(QStringLiteral("done"));
    for (const QString &name : dir.entryList({QStringLiteral("*.jpg")}, QDir::Files | QDir::NoSymLinks))
        dir.remove(name);
    QDir().rmdir(folder);
}

bool writeMarker(const QString &folder)
{
    QSaveFile marker(folder + QStringLiteral("/done"));
    return marker.open(QIODevice::WriteOnly) && marker.write("ok", 2) == 2 && platform::commitSaveFile(marker);
}

// A folder under the final name without a marker was left by something that
// did not finish (no run of ours writes there directly): its frames go, and
// the folder with them when nothing else is in it.
void clearIncomplete(const QString &folder)
{
    QDir dir(folder);
    for (const QString &name : dir.entryList({QStringLiteral("*.jpg")}, QDir::Files | QDir::NoSymLinks))
        dir.remove(name);
    QDir().rmdir(folder);
}

} // namespace

ThumbnailStrip::ThumbnailStrip(QObject *parent)
    : QObject(parent)
    , m_ffmpeg(AppPaths::ffmpegPath())
{
}

ThumbnailStrip::~ThumbnailStrip()
{
    cancelInFlight();
}

void ThumbnailStrip::setToolPath(const QString &ffmpeg)
{
    m_ffmpeg = ffmpeg;
}

void ThumbnailStrip::cancelInFlight()
{
    for (const CancelFlag &flag : m_inFlight)
        flag->store(true);
    m_inFlight.clear();
}

double ThumbnailStrip::intervalFor(double durationSec, double minIntervalSec)
{
    return std::max(0.04, std::max(durationSec / 600.0, minIntervalSec));
}

QString ThumbnailStrip::folderName(double intervalSec, int height, const QFileInfo &source)
{
    return QStringLiteral("s%1_h%2_%3_%4")
        .arg(std::llround(intervalSec * 1000.0))
        .arg(height)
        .arg(source.lastModified().toSecsSinceEpoch())
        .arg(source.size());
}

QString ThumbnailStrip::outputPattern(const QString &folder)
{
    QString escaped = QFileInfo(folder).absoluteFilePath();
    escaped.replace(QLatin1Char('%'), QStringLiteral("%%"));
    return QStringLiteral("file:") + escaped + QStringLiteral("/%05d.jpg");
}

void ThumbnailStrip::start(const QString &sourcePath, const QString &cacheDir, double durationSec,
                           double minIntervalSec, int height)
{
    if (sourcePath.isEmpty() || !(durationSec > 0) || height < 1)
        return;
    cancelInFlight();
    ++m_generation;
    Job job;
    job.sourcePath = sourcePath;
    job.cacheDir = cacheDir;
    job.intervalSec = intervalFor(durationSec, minIntervalSec);
    job.height = height;
    job.generation = m_generation;
    job.ffmpeg = m_ffmpeg;
    job.cancelled = std::make_shared<std::atomic<bool>>(false);
    m_inFlight.push_back(job.cancelled);

    auto *watcher = new QFutureWatcher<Result>(this);
    const int generation = m_generation;
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, generation] {
        const QFuture<Result> future = watcher->future();
        watcher->deleteLater();
        if (future.resultCount() == 0 || generation != m_generation)
            return;
        m_inFlight.clear();
        const Result result = future.result();
        emit ready(result.frames, result.intervalSec, result.sourcePath);
    });
    watcher->setFuture(handoff::runJob([job] { return buildStrip(job); }));
}

void ThumbnailStrip::cancel()
{
    ++m_generation;
    cancelInFlight();
}

ThumbnailStrip::Result ThumbnailStrip::buildStrip(const Job &job)
{
    Result result;
    result.intervalSec = job.intervalSec;
    result.sourcePath = job.sourcePath;
    result.generation = job.generation;
    const auto cancelled = [&job] { return job.cancelled && job.cancelled->load(); };

    if (!isRegularFile(job.sourcePath)) {
        qCWarning(lcThumbs) << "strip skipped: source missing" << job.sourcePath;
        return result;
    }
    const QFileInfo source(job.sourcePath);
    const QString name = folderName(job.intervalSec, job.height, source);
    const QString thumbsDir = job.cacheDir + QStringLiteral("/thumbs");
    const QString folder = thumbsDir + QLatin1Char('/') + name;

    // A copied take's cache may hold links under these names: nothing is
    // read, deleted or written through them.
    if (QFileInfo(thumbsDir).isSymLink() || QFileInfo(folder).isSymLink()) {
        qCWarning(lcThumbs) << "strip" << name << "skipped: its cache folder is a link";
        return result;
    }
    if (hasMarker(folder)) {
        if (std::optional<QList<QImage>> frames = loadFrames(folder, job.height)) {
            result.frames = *frames;
            qCInfo(lcThumbs) << "strip" << name << result.frames.size() << "frames";
            return result;
        }
        qCWarning(lcThumbs) << "strip" << name << "holds pictures that are not its frames: made again";
        discardStrip(folder);
    }
    // Nothing is made in the take's folder for a strip that cannot be made
    // or is no longer wanted (a take closed while the job waited its turn).
    if (cancelled())
        return result;
    if (QStandardPaths::findExecutable(job.ffmpeg).isEmpty()) {
        qCWarning(lcThumbs) << "strip" << name << "skipped: no ffmpeg at" << job.ffmpeg;
        return result;
    }
    const QString sessionDir = QFileInfo(job.cacheDir).absolutePath();
    if (!QFileInfo(sessionDir).isDir()) {
        qCWarning(lcThumbs) << "strip" << name << "skipped: cache parent missing" << sessionDir;
        return result;
    }
    if (!QDir().mkpath(thumbsDir)) {
        qCWarning(lcThumbs) << "cannot create" << thumbsDir;
        return result;
    }
    if (cancelled())
        return result;

    // A private folder beside the final one (0700, removed with this object
    // unless it was renamed into place).
    QTemporaryDir work(thumbsDir + QStringLiteral("/.") + name + QStringLiteral(".part-XXXXXX"));
    if (!work.isValid()) {
        qCWarning(lcThumbs) << "cannot create" << work.path();
        return result;
    }

    char fps[64];
    std::snprintf(fps, sizeof fps, "%.6f", 1.0 / job.intervalSec);
    recording::ToolOptions options;
    options.finishMs = kExtractMs;
    options.capture = recording::ToolCapture::Merged;
    options.outputLimit = 4096;
    options.cancel = job.cancelled.get();
    const recording::ToolResult run = recording::runTool(
        job.ffmpeg,
        {QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-nostdin"),
         QStringLiteral("-y"), QStringLiteral("-threads"), QStringLiteral("2"), QStringLiteral("-i"),
         toolFileArgument(job.sourcePath), QStringLiteral("-an"), QStringLiteral("-vf"),
         QStringLiteral("fps=%1,scale=-2:%2").arg(QString::fromLatin1(fps)).arg(job.height), QStringLiteral("-q:v"),
         QStringLiteral("4"), QStringLiteral("-start_number"), QStringLiteral("0"), outputPattern(work.path())},
        options);
    if (run.cancelled)
        return result; // stale: no folder is completed for it
    if (!run.started) {
        qCWarning(lcThumbs) << "ffmpeg failed to start:" << job.ffmpeg;
        return result;
    }
    if (run.timedOut) {
        qCWarning(lcThumbs) << "ffmpeg timed out for" << job.sourcePath;
        return result;
    }
    if (run.exitCode != 0) {
        qCWarning(lcThumbs).noquote() << "ffmpeg exit" << run.exitCode << QString::fromUtf8(run.output.left(400));
        return result;
    }
    result.frames = loadFrames(work.path(), job.height).value_or(QList<QImage>());
    if (result.frames.isEmpty()) {
        // Nothing to show is no reason to stop asking: no marker.
        qCWarning(lcThumbs) << "strip" << name << "made no frames";
        return result;
    }
    if (cancelled() || !writeMarker(work.path()))
        return result;

    if (!hasMarker(folder)) {
        if (QFileInfo::exists(folder))
            clearIncomplete(folder);
        QDir().rename(work.path(), folder); // loses to a concurrent run's rename: both are complete
    }
    if (!QFileInfo::exists(work.path()))
        work.setAutoRemove(false);
    qCInfo(lcThumbs) << "strip" << name << result.frames.size() << "frames";
    return result;
}

} // namespace velmarinth::media
