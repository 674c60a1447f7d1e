/*
 * Builds the recap slideshow in three steps: it gathers picture paths, turns them into an ffmpeg
 * command, and runs that command while the caller waits. Control starts in renderAnimatedRecap,
 * which stops early when no picture is left. The filter graph names one video stream per picture
 * and chains the streams with fades, so the argument list must give the inputs in the same order
 * and map the graph's last label.
 */
#include "recording/export/AnimatedRecap.h"

#include "foundation/ToolRunner.h"
#include "recording/edit/SessionFile.h"
#include "recording/edit/SessionLayout.h"
#include "recording/export/ExportOutputFile.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QLoggingCategory>

namespace velmarinth::recording {
namespace {

// The smart-capture snapshot category, private to this file.
Q_LOGGING_CATEGORY(lcRecapRender, "velmarinth.recording.smartkf")

constexpr int kFrameW = 1920;
constexpr int kFrameH = 1080;
constexpr int kFps = 30;
constexpr double kShowSeconds = 2.6;
constexpr double kFadeSeconds = 0.6;
// A slide's length less its fade, 2.6 - 0.6, so each new slide starts just as the one before
// begins to fade. The three values must change together.
constexpr double kFadeEvery = 2.0;
constexpr double kZoomStep = 0.22 / 78.0;
constexpr int kRenderTimeoutMs = 300000;

// The canonical path of `path` when it names an existing regular file
// inside one of `roots`; empty otherwise.
QString confinedFile(const QString &path, const QStringList &roots)
{
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile())
        return {};
    // Links and ".." are resolved before the comparison, so a link inside a root that points
    // elsewhere is refused.
    const QString canonical = info.canonicalFilePath();
    if (canonical.isEmpty())
        return {};
    for (const QString &root : roots) {
        const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
        // The added slash keeps siblings out: with the root /a/s1, the path /a/s10/p.png does not
        // match.
        if (!canonicalRoot.isEmpty() && canonical.startsWith(canonicalRoot + QLatin1Char('/')))
            return canonical;
    }
    return {};
}

} // namespace

QStringList collectAnimatedRecapPictures(const QString &baseFolder, const QStringList &explicitPictures,
                                         const QStringList &extraRoots, QString *whyNone)
{
    const QStringList roots = QStringList {baseFolder} + extraRoots;
    QStringList pictures;
    for (const QString &entry : explicitPictures) {
        if (pictures.size() >= kAnimatedRecapMaxPictures)
            break;
        if (entry.isEmpty())
            continue;
        const QString path = QDir::isAbsolutePath(entry) ? entry : baseFolder + QLatin1Char('/') + entry;
        const QString confined = confinedFile(path, roots);
        // An entry that exists but is refused gets a warning; a missing one is dropped silently.
        if (!confined.isEmpty())
            pictures << confined;
        else if (QFileInfo::exists(path))
            qCWarning(lcRecapRender).noquote() << "recap: skipping a picture outside the session folder:" << path;
    }
    // One accepted explicit picture is enough to leave session.json unread. If every explicit
    // entry was dropped, the session's own list is used instead.
    if (!pictures.isEmpty())
        return pictures;

    // A session.json that leads out of the folder is another folder's list.
    const JsonObjectFile session = readSessionJson(baseFolder);
    if (session.state != JsonObjectFile::State::Object) {
        qCInfo(lcRecapRender) << "recap: no explicit frames and no" << "session.json in" << baseFolder;
        if (whyNone)
            *whyNone = QStringLiteral("no explicit frames and no ") + SessionLayout::sessionJson();
        return {};
    }
    // A value of the wrong type becomes an empty array, object or string here, so a malformed
    // record is skipped like one without a path. The extra roots do not count for these records.
    const QJsonArray keyframes = session.object.value(QLatin1String("keyframes")).toArray();
    for (const QJsonValue &value : keyframes) {
        if (pictures.size() >= kAnimatedRecapMaxPictures)
            break;
        const QString framePath = value.toObject().value(QLatin1String("frame_path")).toString();
        if (framePath.isEmpty())
            continue;
        // Snapshot records keep frame_path relative to the session folder;
        // whatever it holds, it stays inside that folder.
        const QString confined = confinedFile(baseFolder + QLatin1Char('/') + framePath, {baseFolder});
        if (!confined.isEmpty())
            pictures << confined;
    }
    if (pictures.isEmpty()) {
        qCInfo(lcRecapRender) << "recap: no snapshot images to animate in" << baseFolder;
        if (whyNone)
            *whyNone = QStringLiteral("no snapshot images to animate");
    }
    return pictures;
}

QString animatedRecapFilterGraph(int pictureCount)
{
    // The picture is fitted inside the frame, centred on black, then zoomed about its middle. d=1
    // gives one output frame per input frame, because the looped input already supplies the
    // slide's whole run of frames. The quotes keep the comma inside min() from ending the filter.
    const QString slide = QStringLiteral(
        "[%1:v]scale=%2:%3:force_original_aspect_ratio=decrease,pad=%2:%3:(ow-iw)/2:(oh-ih)/2:color=black,"
        "zoompan=z='min(1+%4*on,1.22)':x='iw/2-(iw/zoom/2)':y='ih/2-(ih/zoom/2)':d=1:s=%2x%3:fps=%5,setsar=1[v%1];");
    QString graph;
    for (int i = 0; i < pictureCount; ++i) {
        // The numbers put in hold no percent sign, so a later replacement cannot hit text inserted
        // by an earlier one.
        QString chain = slide;
        chain.replace(QLatin1String("%1"), QString::number(i))
            .replace(QLatin1String("%2"), QString::number(kFrameW))
            .replace(QLatin1String("%3"), QString::number(kFrameH))
            .replace(QLatin1String("%4"), QString::number(kZoomStep, 'f', 6))
            .replace(QLatin1String("%5"), QString::number(kFps));
        graph += chain;
    }
    QString running = QStringLiteral("v0");
    // Offsets count from the start of the joined stream. With three pictures, v0 and v1 fade at
    // 2.00 into x1, which lasts 4.60 s; x1 and v2 then fade at 4.00 into vout. A single picture
    // skips the loop and keeps the label v0.
    for (int i = 1; i < pictureCount; ++i) {
        const QString result = i == pictureCount - 1 ? QStringLiteral("vout") : QStringLiteral("x%1").arg(i);
        graph += QStringLiteral("[%1][v%2]xfade=transition=fade:duration=%3:offset=%4[%5];")
                     .arg(running, QString::number(i), QString::number(kFadeSeconds, 'f', 2),
                          QString::number(kFadeEvery * i, 'f', 2), result);
        running = result;
    }
    if (graph.endsWith(QLatin1Char(';')))
        graph.chop(1);
    return graph;
}

QStringList animatedRecapArguments(const QStringList &pictures, const QString &outputPath)
{
    // "-xerror": a picture that cannot be decoded ends the run at once; a
    // looped input would otherwise retry it until the time-out.
    QStringList args {QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                      QStringLiteral("-y"), QStringLiteral("-xerror")};
    for (const QString &picture : pictures) {
        // A looped picture is read at 25 frames per second unless told
        // otherwise, which stretches each slide; a "%" in its path would make
        // the image reader take it for a numbered sequence; and left to
        // probing, some JPEGs get the single-picture reader, which has
        // neither option.
        args << QStringLiteral("-framerate") << QString::number(kFps) << QStringLiteral("-loop") << QStringLiteral("1")
             << QStringLiteral("-t") << QString::number(kShowSeconds, 'f', 2) << QStringLiteral("-f")
             << QStringLiteral("image2") << QStringLiteral("-pattern_type") << QStringLiteral("none")
             << QStringLiteral("-i") << QFileInfo(picture).absoluteFilePath();
    }
    args << QStringLiteral("-filter_complex") << animatedRecapFilterGraph(int(pictures.size()));
    // Must name the label the graph ended with: vout after at least one fade, v0 for a lone
    // picture.
    args << QStringLiteral("-map") << (pictures.size() >= 2 ? QStringLiteral("[vout]") : QStringLiteral("[v0]"));
    args << QStringLiteral("-an") << QStringLiteral("-pix_fmt") << QStringLiteral("yuv420p") << QStringLiteral("-r")
         << QString::number(kFps) << QFileInfo(outputPath).absoluteFilePath();
    return args;
}

bool renderAnimatedRecap(const QString &baseFolder, const QString &outputPath, const QString &ffmpegPath,
                         const QStringList &explicitPictures, const QStringList &extraRoots, QString *diskFull)
{
    const QStringList pictures = collectAnimatedRecapPictures(baseFolder, explicitPictures, extraRoots);
    if (pictures.isEmpty())
        return false;
    const QStringList args = animatedRecapArguments(pictures, outputPath);
    qCInfo(lcRecapRender).noquote() << "recap render:" << ffmpegPath << args.join(QLatin1Char(' '));

    const ToolResult run = runTool(ffmpegPath, args, kRenderTimeoutMs, true);
    if (!run.started) {
        qCWarning(lcRecapRender) << "recap render: ffmpeg failed to start" << "(path=" << ffmpegPath << ")";
        return false;
    }
    if (run.timedOut) {
        qCWarning(lcRecapRender) << "recap render: ffmpeg timed out after" << kRenderTimeoutMs / 1000 << "s — killed";
        return false;
    }
    const QFileInfo output(outputPath);
    if (run.exitCode != 0 || !output.exists() || output.size() <= 0) {
        // The log keeps the last 2000 bytes of ffmpeg's output, while the disk-full search reads
        // all of it.
        qCWarning(lcRecapRender) << "recap render failed rc=" << run.exitCode << "output:"
                             << QString::fromUtf8(run.output.right(2000));
        if (diskFull && saysDiskFull(QString::fromUtf8(run.output)))
            *diskFull = diskFullMessage(outputPath);
        return false;
    }
    qCInfo(lcRecapRender) << "Animated recap written:" << outputPath << "· slides:" << pictures.size();
    return true;
}

} // namespace velmarinth::recording
