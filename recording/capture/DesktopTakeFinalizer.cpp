/*
 * Turns a stopped desktop take into a playable video and a session.json, working on one
 * FinalizeJob that every step reads and updates. For a live take, finalizeTake ends the capture
 * threads, writes the frames still owed, closes the encoder, then calls muxAudio and
 * writeSessionJson. The order matters: the mux needs a closed video file, and session.json records
 * the path, length and sound flag that the mux leaves in the job. Recovery rebuilds a job from the
 * files in a folder without session.json and joins the same path at muxAudio. createTakeFolder
 * reserves a take's folder, and writeTakeInfo leaves the note that recovery reads back.
 */
#include "recording/capture/DesktopTakeFinalizer.h"

#include "foundation/AppPaths.h"
#include "foundation/ToolRunner.h"
#include "foundation/WorkerThread.h"
#include "platform/fs/SaveFile.h"
#include "recording/capture/CpuH264Writer.h"
#include "recording/capture/InputCapture.h"
#include "recording/capture/VideoFileProbe.h"
#include "recording/capture/WasapiCapture.h"
#include "recording/dx/DxCaptureEncoder.h"
#include "recording/edit/SessionFile.h"
#include "recording/edit/SessionLayout.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QTimeZone>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>


Q_LOGGING_CATEGORY(lcTakeFinalize, "velmarinth.recording.wgc.finalize")

namespace velmarinth::recording {

using namespace desktoptake;

namespace {

// How long the frames owed at stop wait for a busy encoder, all together.
constexpr qint64 kOwedFramesWaitMs = 60000;

// Gives -1 for a missing path or a folder and 0 for an empty file, so a test for > 0 rejects all
// of these at once.
qint64 fileSize(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() ? info.size() : -1;
}

QString inFolder(const QString &folder, const char *name)
{
    return folder + QLatin1Char('/') + QLatin1String(name);
}

} // namespace

FinalizeJob::FinalizeJob() = default;

namespace {

// The picture and pointer threads end first (stop() only asked them to), and
// the pointer track is written once its reader has ended.
void endCapture(FinalizeJob &job)
{
    // Every member is reset once it has ended, so a second call finds null pointers and does
    // nothing. The destructor relies on this after finalizeTake has already run.
    if (job.captureThread)
        job.captureThread->stop();
    // The thread object goes before the connection, so no capture thread is left when the
    // connection is released.
    job.captureThread.reset();
    job.captureConnection.reset();
    if (job.inputCapture) {
        job.inputCapture->stop();
        // With an empty path the pointer track is dropped without being written.
        if (!job.clicksPath.isEmpty())
            job.inputCapture->writeJson(job.clicksPath);
        job.inputCapture.reset();
    }
}

} // namespace

// Covers a job dropped before finalizeTake ran: the threads are still joined in order and the
// pointer track is saved, but no mux runs and no session.json is written. After finalizeTake the
// pointers are null and nothing is left to do here.
FinalizeJob::~FinalizeJob()
{
    endCapture(*this);
    // A track is never destroyed while its thread runs: microphone first.
    if (micCapture)
        micCapture->stop();
    if (systemCapture)
        systemCapture->stop();
}

// Moves the finished video to its final name and returns the path where it really is: target on
// success, temp when both the rename and the copy fail. Callers must store the returned path
// rather than assume target.
QString promoteVideoFile(const QString &temp, const QString &target)
{
    std::error_code ec;
    // encodeName gives the byte form Qt itself uses for file names, so std::filesystem addresses
    // the same file even when the name is not plain ASCII.
    const std::filesystem::path from(QFile::encodeName(temp).toStdString());
    const std::filesystem::path to(QFile::encodeName(target).toStdString());
    // rename(2) replaces the target in one step: there is never a moment
    // without a video, unlike removing the target first.
    std::filesystem::rename(from, to, ec);
    if (!ec)
        return target;
    // Kept now because copy_file reuses ec; the warning below reports why the rename failed.
    const QString renameError = QString::fromStdString(ec.message());
    // A rename cannot cross file systems, a copy can. Unlike the rename it is not one step, so
    // temp must stay until the copy is checked.
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    // The sizes must match before temp is removed, so a short copy never replaces the only
    // complete video.
    if (!ec && fileSize(target) == fileSize(temp)) {
        QFile::remove(temp);
        return target;
    }
    qCWarning(lcTakeFinalize).noquote() << "Could not promote video temp to" << target << "(" << renameError
                                        << ") — the recording stays in" << temp;
    return temp;
}

// Sets finalVideoPath, hasAudio and fileSeconds, which writeSessionJson reads next. The video must
// already be closed. A mux that fails or times out is not an error for the caller: the take is
// kept as video only.
void muxAudio(FinalizeJob &job)
{
    job.finalVideoPath = job.outputPath;
    // Such a take has its video at outputPath already, so there is no temp file to promote.
    if (!job.audioWanted) {
        job.hasAudio = false;
        job.fileSeconds = job.pictureSeconds;
        return;
    }
    // A track counts when its capture object exists, or recovery vouches for the file, and the
    // file holds data. A capture that delivered nothing leaves no usable input and is not handed
    // to ffmpeg.
    auto usable = [&job](const std::unique_ptr<WasapiCapture> &capture, const QString &path) {
        return (capture || job.assumeTracksPresent) && !path.isEmpty() && fileSize(path) > 0;
    };
    const bool systemUsable = usable(job.systemCapture, job.systemPcmPath);
    const bool micUsable = usable(job.micCapture, job.micPcmPath);
    job.hasAudio = false;
    job.fileSeconds = job.pictureSeconds;
    // Without a track ffmpeg is not run at all; moving the temp video into place is enough.
    if (!systemUsable && !micUsable) {
        qCInfo(lcTakeFinalize).noquote() << "No audio captured; writing video-only recording.";
        job.finalVideoPath = promoteVideoFile(job.videoTempPath, job.outputPath);
        return;
    }
    AudioMuxSpec spec;
    spec.videoPath = job.videoTempPath;
    spec.outputPath = job.outputPath;
    spec.pictureSeconds = job.pictureSeconds;
    // Every track is written as float32 little-endian, 48000 Hz, stereo.
    auto input = [](const std::unique_ptr<WasapiCapture> &capture, const QString &path) {
        AudioMuxInput in;
        in.path = path;
        // A recovered job has no capture object to ask, so these fallbacks must stay equal to the
        // format the tracks are written in; raw PCM carries no header that would reveal a
        // mismatch.
        in.sampleFormat = capture ? capture->sampleFormat() : QStringLiteral("f32le");
        in.sampleRate = capture ? capture->sampleRate() : 48000;
        in.channels = capture ? capture->channels() : 2;
        return in;
    };
    if (systemUsable)
        spec.inputs.append(input(job.systemCapture, job.systemPcmPath));
    if (micUsable)
        spec.inputs.append(input(job.micCapture, job.micPcmPath));
    const QStringList args = buildAudioMuxArgs(spec);
    // A positive override wins; otherwise the limit is worked out from the length of the take.
    const int timeoutMs = job.muxTimeoutOverrideMs > 0 ? job.muxTimeoutOverrideMs : muxTimeoutMs(job.takeSeconds);

    ToolOptions options;
    options.finishMs = timeoutMs;
    options.capture = ToolCapture::Merged;
    options.outputLimit = 800;
    const ToolResult result = runTool(job.ffmpegPath, args, options);
    if (result.timedOut)
        qCWarning(lcTakeFinalize).noquote() << "Audio mux did not finish within" << timeoutMs
                                            << "ms — stopping it and keeping the video-only file.";
    // Exit code 0 is not enough: an empty or missing output also counts as a failure, because the
    // source files are deleted on the strength of this test.
    const bool ok = result.started && !result.timedOut && result.exitCode == 0 && fileSize(job.outputPath) > 0;
    if (ok) {
        job.hasAudio = true;
        // The temp video and the used tracks go only after a good mux. After a failed one the PCM
        // files stay in the folder.
        QFile::remove(job.videoTempPath);
        if (systemUsable)
            QFile::remove(job.systemPcmPath);
        if (micUsable)
            QFile::remove(job.micPcmPath);
        qCInfo(lcTakeFinalize).noquote() << "Audio muxed into" << job.outputPath
                                         << QStringLiteral("(system=%1 mic=%2)").arg(int(systemUsable)).arg(int(micUsable));
        return;
    }
    qCWarning(lcTakeFinalize).noquote() << "Audio mux failed; keeping video-only recording. ffmpeg stderr:"
                                        << QString::fromUtf8(result.output.right(800)).trimmed()
                                        << (result.started ? QString() : result.error);
    // What a failed ffmpeg left at the target is no recording.
    job.finalVideoPath = promoteVideoFile(job.videoTempPath, job.outputPath);
}

// Returns true only when session.json itself was written. A thumbnail that cannot be saved is
// logged and left out of the list, without failing the call.
bool writeSessionJson(const FinalizeJob &job)
{
    if (job.sessionFolder.isEmpty())
        return false;
    const QString video = job.finalVideoPath.isEmpty() ? job.outputPath : job.finalVideoPath;
    const bool filePresent = fileSize(video) > 0;
    // The length of the file is preferred to the take clock when there is a file. With fileSeconds
    // 12.5 and takeSeconds 12.8 the session says 12.5; with no video on disk it says 12.8.
    const double duration = filePresent && job.fileSeconds > 0 ? job.fileSeconds : job.takeSeconds;
    QJsonObject o;
    o.insert(QStringLiteral("session_id"), job.sessionId);
    o.insert(QStringLiteral("start_time"), job.startTime.toUTC().toString(Qt::ISODateWithMs));
    o.insert(QStringLiteral("end_time"), job.endTime.toUTC().toString(Qt::ISODateWithMs));
    o.insert(QStringLiteral("duration"), duration);
    // Without a video the path is empty and the recordings list below stays empty too, so the
    // session never points at a file that is not there.
    o.insert(QStringLiteral("mp4_path"), filePresent ? QFileInfo(video).absoluteFilePath() : QString());
    o.insert(QStringLiteral("canvas"), QStringLiteral("%1x%2").arg(job.outputWidth).arg(job.outputHeight));
    o.insert(QStringLiteral("fps"), job.fps);
    o.insert(QStringLiteral("source"), job.takeKind);
    o.insert(QStringLiteral("has_audio"), job.hasAudio);

    QJsonArray screenshots;
    // A job without a poster, such as a recovered one, gets an empty list and a count of 0.
    if (!job.poster.isNull()) {
        // Only shrinks, keeping the proportions: 1920x1080 becomes 480x270, while a picture 320
        // wide keeps its size.
        QImage picture = job.poster.width() > 480
                             ? job.poster.scaledToWidth(480, Qt::SmoothTransformation)
                             : job.poster;
        picture = picture.convertToFormat(QImage::Format_RGB32);
        const QString path = job.sessionFolder + QStringLiteral("/thumbnail.png");
        QSaveFile file(path);
        // The chain commits only after the PNG was encoded in full. If a step before that fails,
        // QSaveFile discards its temporary file and an older thumbnail.png is left as it was.
        const bool saved = file.open(QIODevice::WriteOnly) && picture.save(&file, "PNG") && velmarinth::platform::commitSaveFile(file);
        if (saved) {
            screenshots.append(QJsonObject{{QStringLiteral("path"), SessionLayout::thumbnail()},
                                           {QStringLiteral("timestamp"), 0}});
            qCInfo(lcTakeFinalize).noquote() << "thumbnail.png written:" << path;
        } else {
            qCWarning(lcTakeFinalize).noquote() << "Could not write thumbnail.png in" << job.sessionFolder;
        }
    }
    o.insert(QStringLiteral("screenshots"), screenshots);
    o.insert(QStringLiteral("screenshot_count"), screenshots.size());
    QJsonArray recordings;
    if (filePresent)
        recordings.append(QJsonObject{{QStringLiteral("path"), QFileInfo(video).absoluteFilePath()},
                                      {QStringLiteral("duration"), duration}});
    o.insert(QStringLiteral("recordings"), recordings);

    // Written last, after the video and the thumbnail, because recovery skips any folder that has
    // this file.
    const QString path = job.sessionFolder + QLatin1Char('/') + SessionLayout::sessionJson();
    QString error;
    if (!writeJsonObjectFile(path, o, &error)) {
        qCWarning(lcTakeFinalize).noquote() << "Could not write session.json in" << job.sessionFolder << "-" << error;
        return false;
    }
    qCInfo(lcTakeFinalize).noquote() << "session.json written:" << path;
    return true;
}

// Blocks until the take is complete, which can include the wait for owed frames and the whole
// ffmpeg run. A failing step is logged and the next ones still run, so whatever was captured is
// kept as far as possible.
void finalizeTake(FinalizeJob &job)
{
    QElapsedTimer total;
    total.start();
    QElapsedTimer step;
    step.start();
    endCapture(job);
    // The tracks are stopped here so their files are complete, but the objects must live until
    // muxAudio has asked them for their sample format.
    if (job.micCapture)
        job.micCapture->stop();
    if (job.systemCapture)
        job.systemCapture->stop();
    // restart() returns the time since the previous call and starts again, so each figure in the
    // closing log line covers one step.
    const qint64 audioMs = step.restart();

    bool finished = true;
    QString why;
    // Only one writer is finished, the GPU encoder first if there is one. With neither, the job
    // goes straight on to the mux.
    if (job.gpuEncoder) {
        // A refused frame waits kSlotWaitMs for a slot; the worker frees one
        // with each frame it encodes, so only a worker that stopped taking
        // frames ends this early.
        QElapsedTimer owed;
        owed.start();
        // Both ends are included: tailFirst 120 and tailEnd 122 write three frames, and a tailEnd
        // below tailFirst writes none.
        for (qint64 i = job.tailFirst; i <= job.tailEnd; ++i) {
            QString failure;
            bool ok;
            do {
                // Whether to try again is decided by the word "backlog" in the failure text, so
                // that wording in the encoder must not change. Any other failure ends the loop at
                // once. The clock is shared by all owed frames, but each frame reached gets at
                // least one try.
                ok = job.gpuEncoder->repeatLastFrame(i, &failure);
            } while (!ok && failure.contains(QLatin1String("backlog")) && owed.elapsed() < kOwedFramesWaitMs);
            if (!ok) {
                qCWarning(lcTakeFinalize).noquote() << "GPU writer: the frames owed at stop were not written:" << failure;
                break;
            }
        }
        // Runs even when the owed frames broke off, so the frames already encoded still become a
        // file.
        if (!job.gpuEncoder->finish(&why)) {
            finished = false;
            qCWarning(lcTakeFinalize).noquote() << "GPU writer finish failed:" << why;
        }
        // Released before the mux, so the encoder no longer holds the file ffmpeg is about to
        // read.
        job.gpuEncoder.reset();
    } else if (job.cpuWriter) {
        for (qint64 i = job.tailFirst; i <= job.tailEnd && job.cpuWriter->isWriting(); ++i) {
            QString failure;
            const qint64 frame = frameTicks(job.fps);
            // The start time comes from the frame's index, not from a running sum: frame 3 starts
            // at 3 * frame and lasts one frame, so the owed frames continue the same time grid.
            if (!job.cpuWriter->writeFrame(job.tailFrame, i * frame, frame, &failure)) {
                qCWarning(lcTakeFinalize).noquote() << "CPU writer write failed:" << failure;
                break;
            }
        }
        if (job.cpuWriter->isWriting() && !job.cpuWriter->finalize(&why)) {
            finished = false;
            qCWarning(lcTakeFinalize).noquote() << "CPU writer finish failed:" << why;
        }
        job.cpuWriter.reset();
    }
    const qint64 finishMs = step.restart();

    muxAudio(job);
    const qint64 muxMs = step.restart();
    job.micCapture.reset();
    job.systemCapture.reset();

    writeSessionJson(job);
    QFile::remove(inFolder(job.sessionFolder, kTakeInfoName));
    const qint64 jsonMs = step.elapsed();
    qCInfo(lcTakeFinalize).noquote()
        << QStringLiteral("WGC finalize done in %1 (audio threads %2 ms, video finish %3%4, audio mux %5 ms, "
                          "session.json+poster %6 ms) · take %7 s · hasAudio=%8")
               .arg(total.elapsed()).arg(audioMs).arg(finishMs).arg(finished ? QString() : QStringLiteral(" FAILED"))
               .arg(muxMs).arg(jsonMs).arg(job.takeSeconds, 0, 'f', 3).arg(job.hasAudio ? 1 : 0)
        << job.finalVideoPath;
}

// Tries base, then base_2, base_3 and so on up to base_999, and creates the first name that is
// free. Any of the out pointers may be null. id and folder are set only on success; error is the
// technical text and forUser the one to show.
bool createTakeFolder(const QString &root, const QString &base, QString *id, QString *folder, QString *error,
                      QString *forUser)
{
    if (!QDir().mkpath(root)) {
        if (error)
            *error = QStringLiteral("cannot create the sessions folder %1").arg(root);
        if (forUser)
            *forUser = QStringLiteral("Velmarinth couldn’t create the sessions folder %1.").arg(root);
        return false;
    }
    for (int n = 1; n < 1000; ++n) {
        const QString name = n == 1 ? base : QStringLiteral("%1_%2").arg(base).arg(n);
        const QString path = QDir(root).absoluteFilePath(name);
        // mkdir either makes the folder or fails: no other take can have
        // made it in between.
        if (::mkdir(QFile::encodeName(path).constData(), 0755) != 0) {
            // Also met when a plain file has that name; the next number is tried. Every other
            // error would hit the next name as well, so it ends the search.
            if (errno == EEXIST)
                continue;
            // errno is turned into text before any further call can overwrite it.
            const QString reason = QString::fromLocal8Bit(std::strerror(errno));
            if (error)
                *error = QStringLiteral("cannot create the take folder %1: %2").arg(path, reason);
            if (forUser)
                *forUser =
                    QStringLiteral("Velmarinth couldn’t create the take’s folder in %1: %2.").arg(root, reason);
            return false;
        }
        if (id)
            *id = name;
        if (folder)
            *folder = path;
        return true;
    }
    if (error)
        *error = QStringLiteral("every take folder name for %1 is taken").arg(base);
    if (forUser)
        *forUser = QStringLiteral("Velmarinth couldn’t create the take’s folder in %1.").arg(root);
    return false;
}

// Leaves a note in the take's folder for recoverInterruptedDesktopTakes, which reads back the
// source, start time and rate. It takes the picture size from the video itself, not from the
// canvas stored here.
bool writeTakeInfo(const QString &folder, const QString &kind, const QDateTime &start, int width, int height, int fps)
{
    const QJsonObject o{{QStringLiteral("source"), kind},
                        {QStringLiteral("start_time"), start.toUTC().toString(Qt::ISODateWithMs)},
                        {QStringLiteral("canvas"), QStringLiteral("%1x%2").arg(width).arg(height)},
                        {QStringLiteral("fps"), fps}};
    return writeJsonObjectFile(inFolder(folder, kTakeInfoName), o);
}

// Returns the folders whose session.json was written now, in name order. A take still being
// recorded has the same files as an interrupted one, so the caller must run this when none is
// active or exclude its folder through onlyFolders. It blocks, as each folder may need an ffmpeg
// run.
QStringList recoverInterruptedDesktopTakes(const QString &sessionsRoot, const QString &ffmpegPath,
                                           const std::function<bool(const QString &)> &onlyFolders)
{
    QStringList finished;
    const QString root = QDir(sessionsRoot.isEmpty() ? AppPaths::sessionsDir() : sessionsRoot).absolutePath();
    const QStringList names = QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name);
    for (const QString &name : names) {
        const QString folder = root + QLatin1Char('/') + name;
        if (onlyFolders && !onlyFolders(folder))
            continue;
        auto at = [&folder](const char *file) { return inFolder(folder, file); };
        const QFileInfo sessionJson(folder + QLatin1Char('/') + SessionLayout::sessionJson());
        // exists() follows links and is false for a dangling one, so links are tested separately;
        // either way the folder is left alone.
        if (sessionJson.exists() || sessionJson.isSymLink())
            continue;
        if (QFileInfo::exists(at(kMirrorVideoName)) || QFileInfo(at(kMirrorVideoName)).isSymLink())
            continue; // a mirror take: its own recorder finishes it
        const bool hasTemp = QFileInfo(at(kVideoTempName)).isFile();
        const bool hasSystem = QFileInfo(at(kSystemPcmName)).isFile();
        const bool hasMic = QFileInfo(at(kMicPcmName)).isFile();
        // A take without sound writes recording.mp4 itself; its "_take.json"
        // says it is a desktop take.
        const bool silentTake = QFileInfo(at(kTakeInfoName)).isFile() && fileSize(at(kRecordingName)) > 0;
        if (!hasTemp && !hasSystem && !hasMic && !silentTake)
            continue;
        bool linked = false;
        // The isFile() tests above follow links, so they cannot tell a link from a real file. One
        // link is enough to leave the folder untouched, since the steps below rename, overwrite
        // and delete by these names.
        for (const char *file : {kVideoTempName, kSystemPcmName, kMicPcmName, kRecordingName, kTakeInfoName})
            linked = linked || QFileInfo(at(file)).isSymLink();
        if (linked) {
            qCWarning(lcTakeFinalize).noquote() << "Not finishing" << folder << "- it holds links";
            continue;
        }
        qCInfo(lcTakeFinalize).noquote() << "Finishing the interrupted desktop take" << folder;

        FinalizeJob job;
        job.sessionFolder = folder;
        job.sessionId = name;
        job.ffmpegPath = ffmpegPath.isEmpty() ? AppPaths::ffmpegPath() : ffmpegPath;
        job.outputPath = at(kRecordingName);
        job.videoTempPath = at(kVideoTempName);
        job.systemPcmPath = hasSystem ? at(kSystemPcmName) : QString();
        job.micPcmPath = hasMic ? at(kMicPcmName) : QString();
        // Also right when no track was found: muxAudio then takes its video-only path, which moves
        // the temp video to the final name.
        job.audioWanted = true;
        // There are no capture objects here; without this flag muxAudio would ignore the PCM
        // files.
        job.assumeTracksPresent = true;
        const JsonObjectFile info = readJsonObjectFile(at(kTakeInfoName));
        job.takeKind = info.object.value(QStringLiteral("source")).toString(QStringLiteral("desktop_wgc_fulldisplay"));
        job.startTime = QDateTime::fromString(info.object.value(QStringLiteral("start_time")).toString(), Qt::ISODateWithMs);
        // Falls back to the folder name, read as UTC: 20250131_142530 gives 31 January 2025,
        // 14:25:30. The positions are fixed, so a suffix such as _2 does no harm.
        if (!job.startTime.isValid())
            job.startTime = QDateTime(QDate::fromString(name.left(8), QStringLiteral("yyyyMMdd")),
                                      QTime::fromString(name.mid(9, 6), QStringLiteral("HHmmss")), QTimeZone::utc());
        const QString video = hasTemp ? at(kVideoTempName) : at(kRecordingName);
        // The last write to the video stands in for the end of the take. It is read before
        // muxAudio, which may delete or move that file.
        job.endTime = QFileInfo(video).lastModified().toUTC();
        const VideoFileFacts facts = probeVideoFile(video);
        job.outputWidth = facts.width;
        job.outputHeight = facts.height;
        // The rate the take was written at (a take info from before there
        // was a choice names none: 30).
        job.fps = takeFps(info.object.value(QStringLiteral("fps")).toInt(kFps));
        // Passes the index of the last frame, counted from 0: 299 for a video of 300 frames.
        job.pictureSeconds = pictureSeconds(facts.frames - 1, job.fps);
        // The take clock died with the program: the video is what is known.
        job.takeSeconds = job.pictureSeconds;
        // A silent take also comes this way: its recording already has the final name, and there
        // is no temp file to move.
        if (!hasTemp) {
            // Sound without a video of its own cannot be mixed into anything.
            job.audioWanted = false;
        }
        muxAudio(job);
        if (writeSessionJson(job)) {
            // The note goes only once session.json exists. If that write failed, a silent take can
            // still be recognised by it on the next run.
            QFile::remove(at(kTakeInfoName));
            finished.append(folder);
        }
    }
    return finished;
}

} // namespace velmarinth::recording
