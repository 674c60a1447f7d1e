/*
 * Checks an export request, works out how long the result should last, reserves a partial file for
 * the target and hands a complete ffmpeg command line to an ExportWorker. Both start methods
 * follow that path and meet in launch, which stores the worker in m_worker and starts it. From
 * then on m_worker marks the run in progress: busy and cancel consult it, and release clears it
 * once the worker reports a result or finishes. The ffprobe and drawtext questions are answered by
 * short blocking tool runs before the worker exists.
 */
#include "recording/export/VideoExporter.h"

#include "foundation/AppPaths.h"
#include "foundation/ToolRunner.h"
#include "recording/export/ExportCommand.h"
#include "recording/export/ExportOutputFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <memory>

Q_LOGGING_CATEGORY(lcVideoExporter, "velmarinth.recording.videoexporter")

namespace velmarinth::recording {
namespace {

// A 0700 folder of this export for its card texts, under a base whose path
// needs no escaping inside a filter.
std::shared_ptr<QTemporaryDir> makeTextFolder(QString *error)
{
    // The system's temporary folder is preferred and the runtime folder is the fallback. The
    // finished path is checked as well as the base, because QTemporaryDir replaces XXXXXX with
    // characters of its own and may fail to create the folder.
    for (const QString &base : {QDir::tempPath(), AppPaths::runtimeDir()}) {
        if (!DrawtextFiles::isSafeFolder(base))
            continue;
        // QTemporaryDir deletes its folder when destroyed, so the result is shared: whoever runs
        // ffmpeg has to hold it until the run is over.
        auto dir = std::make_shared<QTemporaryDir>(base + QStringLiteral("/velmarinth-export-XXXXXX"));
        if (dir->isValid() && DrawtextFiles::isSafeFolder(dir->path()))
            return dir;
    }
    *error = QStringLiteral("Could not create a private folder for the title texts.");
    return {};
}

// Decides whether startExport needs a text folder at all. Intro and outro titles ask for one even
// without drawtext; text cards ask for one only with drawtext and only if at least one has text,
// so three empty cards need none.
bool hasCardText(const EditSpec &spec, bool drawtextAvailable)
{
    if (!spec.introTitle.isEmpty() || !spec.outroTitle.isEmpty())
        return true;
    if (!drawtextAvailable)
        return false;
    return std::any_of(spec.textCards.cbegin(), spec.textCards.cend(),
                       [](const TextCard &card) { return !card.text.isEmpty(); });
}

} // namespace

VideoExporter::VideoExporter(QObject *parent)
    : QObject(parent)
{
}

VideoExporter::~VideoExporter()
{
    // The pointer is taken and cleared under the lock but deleted outside it, so the mutex is not
    // held while the delete waits, and a busy call from another thread finds null instead of a
    // dying worker.
    ExportWorker *worker = nullptr;
    {
        QMutexLocker lock(&m_mutex);
        worker = m_worker;
        m_worker = nullptr;
        if (worker)
            worker->requestCancel();
    }
    // Waits (bounded) for the run, which removes its partial file.
    delete worker;
}

void VideoExporter::setFfmpegPath(const QString &path)
{
    if (path.isEmpty())
        return;
    // A path such as /opt/tools/ffmpeg pairs with /opt/tools/ffprobe, a plain ffmpeg with a plain
    // ffprobe.
    m_ffmpegPath = path;
    // A bare program name is looked up on PATH, and so is its ffprobe; a
    // folder is never made up from the working directory.
    m_ffprobePath = path.contains(QLatin1Char('/')) ? QFileInfo(path).absolutePath() + QStringLiteral("/ffprobe")
                                                    : QStringLiteral("ffprobe");
    // Only reopens the question. m_drawtextAvailable keeps its previous answer until a probe of
    // the new program has run.
    m_drawtextProbePending = true;
}

bool VideoExporter::drawtextAvailable()
{
    if (m_drawtextProbePending)
        probeDrawtext();
    return m_drawtextAvailable;
}

void VideoExporter::setTimings(const Timings &timings)
{
    m_timings = timings;
}

QString VideoExporter::titleFontName()
{
    return QString::fromLatin1(kTitleFontName);
}

bool VideoExporter::busy() const
{
    QMutexLocker lock(&m_mutex);
    // A stored worker that is no longer running counts as idle, so a new start may replace
    // m_worker before release has been called for the old one.
    return m_worker && m_worker->isRunning();
}

bool VideoExporter::isRunning() const
{
    return busy();
}

void VideoExporter::cancel()
{
    // This only asks the worker to stop and leaves it in m_worker, so a start made right after a
    // cancel is refused until the run has really ended.
    QMutexLocker lock(&m_mutex);
    if (m_worker && m_worker->isRunning())
        m_worker->requestCancel();
}

MediaProbe VideoExporter::probeMedia(const QString &path) const
{
    ToolOptions options;
    options.finishMs = m_timings.mediaProbeMs;
    options.capture = ToolCapture::StandardOutput;
    options.outputLimit = kMaxToolDocument;
    const ToolResult result = runTool(m_ffprobePath,
                                      {QStringLiteral("-v"), QStringLiteral("quiet"), QStringLiteral("-print_format"),
                                       QStringLiteral("json"), QStringLiteral("-show_format"),
                                       QStringLiteral("-show_streams"), ffmpegFileArgument(path)},
                                      options);
    // Truncated output counts as a failure too, since a JSON document cut at the limit is not
    // complete.
    if (!result.started || result.timedOut || result.exitCode != 0 || result.outputTruncated)
        return {};
    return parseMediaProbeJson(result.output);
}

void VideoExporter::probeDrawtext()
{
    // Cleared before the run, so a probe that fails or times out is not repeated, and does not
    // block again, at every later start.
    m_drawtextProbePending = false;
    ToolOptions options;
    options.finishMs = m_timings.drawtextProbeMs;
    options.capture = ToolCapture::StandardOutput;
    options.outputLimit = kMaxToolDocument;
    const ToolResult result = runTool(m_ffmpegPath, {QStringLiteral("-filters")}, options);
    if (!result.started || result.timedOut)
        return;
    m_drawtextAvailable = filterListHasDrawtext(result.output);
    if (!m_drawtextAvailable)
        qCWarning(lcVideoExporter).noquote()
            << "VideoExporter: bundled ffmpeg is missing the `drawtext` filter — chapter title cards will be disabled";
}

void VideoExporter::startExport(const QString &inputPath, const EditSpec &spec)
{
    if (busy()) {
        emit exportError(QStringLiteral("Export already in progress"));
        return;
    }
    if (!QFileInfo::exists(inputPath)) {
        emit exportError(QStringLiteral("Input file not found: ") + inputPath);
        return;
    }
    // setpts and atempo divide by it: anything else makes no sense of time.
    if (!std::isfinite(spec.speed) || !(spec.speed > 0.0f)) {
        emit exportError(QStringLiteral("The export speed must be a number above 0."));
        return;
    }
    // A trimEnd of 0 or below means no end trim and skips the check. With a start of 2.0, an end
    // of 2.03 is refused and 2.1 passes. The negated comparison also refuses a NaN trimStart.
    if (spec.trimEnd > 0.0f && !(double(spec.trimEnd) > double(spec.trimStart) + 0.05)) {
        emit exportError(QStringLiteral("The trim end must be after the trim start."));
        return;
    }

    QString outputPath = spec.outputPath;
    // Only the last suffix is dropped: talk.v2.mkv becomes talk.v2_edited.mp4 in the input's own
    // folder.
    if (outputPath.isEmpty()) {
        const QFileInfo input(inputPath);
        outputPath = input.absolutePath() + QLatin1Char('/') + input.completeBaseName() + QStringLiteral("_edited.mp4");
    }
    // The audio tracks are inputs as much as the video is, so they are compared too, and this
    // happens before a partial file is created for the target.
    if (outputHitsInput(outputPath, {inputPath, spec.systemAudioPath, spec.micAudioPath, spec.narrationPath})) {
        emit exportError(QStringLiteral("The export would overwrite its own input: ") + outputPath);
        return;
    }

    MediaProbe probe;
    // The project's duration serves when no probe is made or the probe fails. A valid outputSize
    // skips the probe, and buildExportCommand then receives a default MediaProbe.
    double sourceDuration = std::max(spec.project.duration, 0.0);
    if (!spec.outputSize.isValid()) {
        probe = probeMedia(inputPath);
        if (!probe.ok)
            qCWarning(lcVideoExporter).noquote() << "VideoExporter: ffprobe failed — progress will be approximate";
        else
            sourceDuration = probe.durationSec;
    }

    // The length of the result after trimming and speed change: a trim from 10 to 40 at speed 2
    // gives 30 / 2 = 15 seconds.
    double expected = sourceDuration;
    if (spec.trimEnd > 0.0f)
        expected = double(spec.trimEnd) - double(spec.trimStart);
    else if (spec.trimStart > 0.0f)
        expected = sourceDuration - double(spec.trimStart);
    if (spec.speed != 1.0f)
        expected /= double(spec.speed);

    std::shared_ptr<QTemporaryDir> textFolder;
    DrawtextFiles texts;
    QString error;
    // Asked once and kept, so that the decision about the folder and the command built below rest
    // on the same answer.
    const bool drawtext = drawtextAvailable();
    if (hasCardText(spec, drawtext)) {
        textFolder = makeTextFolder(&error);
        if (!textFolder) {
            emit exportError(error);
            return;
        }
        texts = DrawtextFiles(textFolder->path());
    }

    // The last step that can refuse without cleaning up: once the partial file exists, a later
    // failure has to discard it.
    const QString partialPath = createPartialFile(outputPath, &error);
    if (partialPath.isEmpty()) {
        emit exportError(error);
        return;
    }
    const QStringList args =
        buildExportCommand(m_ffmpegPath, inputPath, partialPath, spec, probe, drawtext, texts);
    // Must come after buildExportCommand, which registers the texts, and before launch, because
    // ffmpeg reads them while it runs.
    if (!texts.writeAll(&error)) {
        discardPartialFile(partialPath);
        emit exportError(error);
        return;
    }

    // An unknown duration gives 0 and a trimStart beyond the end gives a negative value; both
    // become 0.1, so the worker receives a positive length.
    auto *worker = new ExportWorker(args, std::max(0.1, expected), outputPath, this);
    worker->setPartialPath(partialPath);
    // The local pointer ends with this method; the worker's share keeps the text folder on disk.
    // It is null when there are no card texts.
    worker->keepAlive(textFolder);
    launch(worker);
}

void VideoExporter::startGifExport(const QString &inputPath, const GifExportOptions &options)
{
    if (busy()) {
        emit exportError(QStringLiteral("Export already in progress"));
        return;
    }
    if (!QFileInfo::exists(inputPath)) {
        emit exportError(QStringLiteral("Input file not found: ") + inputPath);
        return;
    }
    if (options.outputPath.isEmpty()) {
        emit exportError(QStringLiteral("No GIF output path"));
        return;
    }

    double length = 0.0;
    // An explicit end needs no probe. A negative start counts as 0 in the length, so -1 to 3 lasts
    // 3 seconds.
    if (options.endSec > 0.0) {
        if (!(options.endSec > options.startSec + 0.05)) {
            emit exportError(QStringLiteral("The GIF range must be longer than a frame."));
            return;
        }
        length = options.endSec - std::max(options.startSec, 0.0);
    } else {
        // A failed probe does not stop the export; the length just stays 0.
        const MediaProbe probe = probeMedia(inputPath);
        if (probe.ok)
            length = std::max(0.0, probe.durationSec - std::max(options.startSec, 0.0));
    }
    if (outputHitsInput(options.outputPath, {inputPath})) {
        emit exportError(QStringLiteral("The export would overwrite its own input: ") + options.outputPath);
        return;
    }

    QString error;
    const QString partialPath = createPartialFile(options.outputPath, &error);
    if (partialPath.isEmpty()) {
        emit exportError(error);
        return;
    }
    // ffmpeg gets a copy of the options that names the partial file, while the worker is told the
    // real target.
    GifExportOptions written = options;
    written.outputPath = partialPath;
    auto *worker = new ExportWorker(buildGifCommand(inputPath, written), length, options.outputPath, this);
    worker->setPartialPath(partialPath);
    launch(worker);
}

QStringList VideoExporter::buildGifCommand(const QString &inputPath, const GifExportOptions &options) const
{
    // With -nostdin ffmpeg cannot ask whether to overwrite, so -y has to answer for an output file
    // that already exists.
    QStringList args{m_ffmpegPath, QStringLiteral("-y"), QStringLiteral("-hide_banner"), QStringLiteral("-nostdin")};
    // Placed before -i, both options apply to the input, so ffmpeg seeks to the range and reads no
    // more than it. A range of 2.5 to 6 becomes -ss 2.500 -t 3.500.
    if (options.startSec > 0.0)
        args << QStringLiteral("-ss") << QString::number(options.startSec, 'f', 3);
    if (options.endSec > 0.0 && options.endSec > options.startSec)
        args << QStringLiteral("-t") << QString::number(options.endSec - std::max(options.startSec, 0.0), 'f', 3);
    const int fps = std::clamp(options.fps, 1, 50);
    // Widths are raised to 16 and rounded down to even: 5 becomes 16, 721 becomes 720. The -2 in
    // the scale filter picks an even height that keeps the aspect.
    int width = std::max(options.width, 16);
    width -= width % 2;
    // split feeds the same frames to palettegen and paletteuse, so one ffmpeg run both builds the
    // palette and applies it. A -loop of 0 repeats the GIF without end.
    args << QStringLiteral("-i") << ffmpegFileArgument(inputPath) << QStringLiteral("-an")
         << QStringLiteral("-filter_complex")
         << QStringLiteral("fps=%1,scale=%2:-2:flags=lanczos,split[a][b];[a]palettegen=stats_mode=diff[p];"
                           "[b][p]paletteuse=dither=bayer:bayer_scale=5:diff_mode=rectangle")
                .arg(fps)
                .arg(width)
         << QStringLiteral("-loop") << QStringLiteral("0")
         // The partial file's name says nothing of its format.
         << QStringLiteral("-f") << QStringLiteral("gif") << ffmpegFileArgument(options.outputPath);
    return args;
}

void VideoExporter::launch(ExportWorker *worker)
{
    worker->setTimings(m_timings.worker);
    connect(worker, &ExportWorker::progress, this, &VideoExporter::exportProgress);
    connect(worker, &ExportWorker::completed, this, &VideoExporter::onWorkerCompleted);
    connect(worker, &ExportWorker::failed, this, &VideoExporter::onWorkerFailed);
    connect(worker, &ExportWorker::finished, this, [this, worker] { onWorkerFinished(worker); });
    // Storing and starting share one lock, so a busy call from another thread cannot see a worker
    // that is stored but not yet started. The signals are connected earlier so that none is
    // missed.
    QMutexLocker lock(&m_mutex);
    m_worker = worker;
    worker->start();
}

void VideoExporter::release(QObject *worker)
{
    QMutexLocker lock(&m_mutex);
    // The comparison protects a newer run: if a receiver starts run B when run A completes, A's
    // later finish finds B stored here and leaves it alone.
    if (worker && m_worker == worker)
        m_worker = nullptr;
}

void VideoExporter::onWorkerFinished(ExportWorker *worker)
{
    // For a cancelled run, which sends no result, this is where m_worker is cleared. After a
    // result the call changes nothing.
    release(worker);
    worker->deleteLater();
}

// The result ends the export: a receiver may start the next one at once,
// while the finished run's thread is still winding down.
void VideoExporter::onWorkerCompleted(const QString &outputPath)
{
    // sender() names the worker only while its signal is being delivered, so this slot relies on
    // the connection made in launch; in a direct call it would release nothing.
    release(sender());
    emit exportComplete(outputPath);
}

void VideoExporter::onWorkerFailed(const QString &message)
{
    release(sender());
    emit exportError(message);
}

} // namespace velmarinth::recording
