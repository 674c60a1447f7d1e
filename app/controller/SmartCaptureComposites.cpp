/*
 * Burns a second picture layer into a recorded video: a separate bubble clip near the bottom right
 * corner, or a cursor drawn from recorded clicks and piped to ffmpeg frame by frame. Both
 * composites work the same way: ffmpeg writes a temp file beside the video, ffprobe confirms a
 * video stream in it, and only then is it renamed over the original. A false result means no
 * composite was made and leaves the video under its own name, with the temp file removed. The
 * calls block their thread until ffmpeg and ffprobe are done.
 */
#include "app/controller/SmartCaptureComposites.h"

#include "foundation/AppPaths.h"
#include "recording/archive/CursorOverlayStream.h"
#include "recording/edit/ClickPoint.h"
#include "recording/export/ExportCommand.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <cstdio>

namespace velmarinth::smartcapture {

namespace {

constexpr int kProbeWaitMs = 10000;
constexpr int kStartWaitMs = 5000;
constexpr int kStallMs = 9000;
constexpr int kTerminateWaitMs = 3000;
// The cursor composite re-encodes the whole take; a long take may take
// hours, a stuck ffmpeg must not hold a pool thread forever.
constexpr qint64 kCursorOverallMs = 6ll * 60 * 60 * 1000;

bool replaceByRename(const QString &temp, const QString &target)
{
    return std::rename(QFile::encodeName(temp).constData(), QFile::encodeName(target).constData()) == 0;
}

// These must come last on the command line, because ffmpeg applies output options to the file
// named after them. Audio is copied as it is, since the filters only touch the picture.
QStringList finishingArguments(double fps, const QString &temp)
{
    QStringList args = recording::h264MfEncoderArgs(fps);
    args << QStringLiteral("-c:a") << QStringLiteral("copy") << QStringLiteral("-pix_fmt") << QStringLiteral("yuv420p")
         << QStringLiteral("-movflags") << QStringLiteral("+faststart") << recording::ffmpegFileArgument(temp);
    return args;
}

// Returns seconds, or 0.0 when the length is unknown: a timeout, a failed start, or output such as
// "N/A" that doesn't parse. A printed "12.480000" gives 12.48.
double probeDuration(const QString &ffprobe, const QString &video)
{
    QProcess p;
    p.start(ffprobe, {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                      QStringLiteral("format=duration"), QStringLiteral("-of"), QStringLiteral("default=nw=1:nk=1"),
                      recording::ffmpegFileArgument(video)});
    if (!p.waitForFinished(kProbeWaitMs)) {
        p.kill();
        p.waitForFinished(kTerminateWaitMs);
        return 0.0;
    }
    bool ok = false;
    const double d = QString::fromUtf8(p.readAllStandardOutput()).trimmed().toDouble(&ok);
    return ok && d > 0.0 ? d : 0.0;
}

// Asks first and forces second, so a process that ignores the request holds the caller for about 6
// seconds at most (3 + 3).
void endProcess(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(kTerminateWaitMs)) {
        process.kill();
        process.waitForFinished(kTerminateWaitMs);
    }
}

} // namespace

bool probeHasVideo(const QString &ffprobe, const QString &path)
{
    QProcess p;
    p.start(ffprobe, {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
                      QStringLiteral("v"), QStringLiteral("-show_entries"), QStringLiteral("stream=codec_type"),
                      QStringLiteral("-of"), QStringLiteral("csv=p=0"), recording::ffmpegFileArgument(path)});
    if (!p.waitForFinished(kProbeWaitMs)) {
        p.kill();
        p.waitForFinished(kTerminateWaitMs);
        return false;
    }
    // Both tests matter: a file without a video stream can be probed successfully and print
    // nothing.
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0
        && p.readAllStandardOutput().contains("video");
}

bool compositeBubbleOverlay(const QString &video, const QString &bubble, const QString &ffmpeg,
                            const recording::FfmpegRunTimings &timings)
{
    if (!QFileInfo::exists(video) || QFileInfo(bubble).size() < 1)
        return false;
    // Staying in the video's folder keeps the rename on one file system, and the .mp4 ending tells
    // ffmpeg which container to write.
    const QString temp = video + QStringLiteral(".bub.mp4");
    QFile::remove(temp);
    // The bubble keeps a 24 pixel margin: a 320x180 bubble on a 1920x1080 video lands at x = 1920
    // - 320 - 24 = 1576, y = 876. When the bubble ends first, its last frame stays on screen. The
    // "?" in the audio map lets a video without sound through.
    QStringList args{QStringLiteral("-y"), QStringLiteral("-i"), recording::ffmpegFileArgument(video),
                     QStringLiteral("-i"), recording::ffmpegFileArgument(bubble), QStringLiteral("-filter_complex"),
                     QStringLiteral("[0:v][1:v]overlay=W-w-24:H-h-24:eof_action=repeat[v]"), QStringLiteral("-map"),
                     QStringLiteral("[v]"), QStringLiteral("-map"), QStringLiteral("0:a?")};
    args << finishingArguments(30.0, temp);
    const bool ran = recording::runFfmpegProcess(ffmpeg, args, temp, timings);
    if (!ran || !probeHasVideo(AppPaths::ffprobePath(), temp) || !replaceByRename(temp, video)) {
        QFile::remove(temp);
        return false;
    }
    // The bubble is in the video now; its own file goes only after that.
    QFile::remove(bubble);
    return true;
}

bool compositeCursorOverlay(const QString &video, const QString &clicks, int cursorStyle, int width, int height,
                            double frameRate, const QString &ffmpeg, const QString &ffprobe)
{
    if (cursorStyle < 0 || width <= 0 || height <= 0 || !QFileInfo::exists(video) || !QFileInfo::exists(clicks))
        return false;
    const double duration = probeDuration(ffprobe, video);
    if (duration <= 0.0)
        return false;
    std::vector<recording::ClickPoint> points;
    if (!recording::readClicksJson(clicks, points) || points.empty())
        return false;
    const recording::AutoZoomParams params{2.0, 2200, 0.18, 450, 1200, 1400, 550};
    const std::vector<recording::ZoomSegment> segments = recording::buildAutoZoomSegments(points, params);

    const QString temp = video + QStringLiteral(".cur.mp4");
    QFile::remove(temp);
    // Raw video has no header, so size, pixel format and rate must be given before the pipe input
    // they describe. Each frame from the sink has to match them exactly: at 1920x1080 that is 1920
    // * 1080 * 4 = 8,294,400 bytes, and any other length would shift all later frames.
    QStringList args{QStringLiteral("-y"),
                     QStringLiteral("-i"),
                     recording::ffmpegFileArgument(video),
                     QStringLiteral("-f"),
                     QStringLiteral("rawvideo"),
                     QStringLiteral("-pixel_format"),
                     QStringLiteral("rgba"),
                     QStringLiteral("-video_size"),
                     QStringLiteral("%1x%2").arg(width).arg(height),
                     QStringLiteral("-framerate"),
                     QString::number(frameRate, 'f', 3),
                     QStringLiteral("-i"),
                     QStringLiteral("pipe:0"),
                     QStringLiteral("-filter_complex"),
                     QStringLiteral("[0:v][1:v]overlay=0:0:eof_action=repeat[v]"),
                     QStringLiteral("-map"),
                     QStringLiteral("[v]"),
                     QStringLiteral("-map"),
                     QStringLiteral("0:a?")};
    args << finishingArguments(frameRate, temp);

    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(ffmpeg, args);
    if (!process.waitForStarted(kStartWaitMs))
        return false;
    // Kept apart from the frame count, which can be above zero even though a later write failed.
    bool ok = true;
    const recording::CursorOverlaySink sink = [&process, &ok](const QImage &frame) {
        const char *data = reinterpret_cast<const char *>(frame.constBits());
        qint64 left = frame.sizeInBytes();
        while (left > 0) {
            if (process.state() != QProcess::Running) {
                ok = false;
                return false;
            }
            const qint64 n = process.write(data, left);
            if (n < 0 || !process.waitForBytesWritten(30000)) {
                ok = false;
                return false;
            }
            data += n;
            left -= n;
            // Discards ffmpeg's merged messages so they don't pile up in memory during a long
            // stream.
            process.readAll();
        }
        return true;
    };
    const int frames = recording::streamCursorOverlay(clicks, segments, cursorStyle, width, height, frameRate,
                                                      duration + 0.5, sink);
    // The end of input tells ffmpeg that no more frames are coming; without it, it would keep
    // waiting on the pipe and not exit.
    process.closeWriteChannel();
    if (frames <= 0 || !ok) {
        endProcess(process);
        QFile::remove(temp);
        return false;
    }
    // Waits for the exit while the output keeps growing or ffmpeg prints;
    // a stall or the overall limit ends it as a failure.
    QElapsedTimer overall;
    // Counts from the end of streaming, so the time spent feeding frames is not part of the limit.
    overall.start();
    QElapsedTimer idle;
    idle.start();
    // No real size equals -1, so the first sight of a non-empty output counts as progress.
    qint64 lastSize = -1;
    QDateTime lastModified;
    while (process.state() != QProcess::NotRunning) {
        if (process.waitForReadyRead(500)) {
            process.readAll();
            idle.restart();
        } else {
            const QFileInfo out(temp);
            if (out.size() > 0) {
                // The modification time is compared too, because a file can be rewritten in place
                // without growing. A missing or empty output is not treated as a stall; until it
                // has bytes, only the overall limit applies.
                if (out.size() != lastSize || out.lastModified() != lastModified) {
                    lastSize = out.size();
                    lastModified = out.lastModified();
                    idle.restart();
                } else if (idle.elapsed() > kStallMs) {
                    break;
                }
            }
        }
        if (overall.elapsed() > kCursorOverallMs)
            break;
    }
    if (process.state() != QProcess::NotRunning) {
        endProcess(process);
        QFile::remove(temp);
        return false;
    }
    const bool exitedWell = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    // The order matters: the rename comes last, so a failed exit or probe stops before the
    // original is touched.
    if (!exitedWell || !probeHasVideo(ffprobe, temp) || !replaceByRename(temp, video)) {
        QFile::remove(temp);
        return false;
    }
    return true;
}

} // namespace velmarinth::smartcapture
