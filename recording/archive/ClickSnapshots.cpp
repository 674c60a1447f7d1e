/*
 * Turns a take's clicks into still pictures and the JSON entries that describe them.
 * extractClickSnapshots checks the input files, builds zoom segments from the presses, and runs
 * ffmpeg once per segment. Each picture is written to a temporary file beside its target and
 * renamed over it once complete. A segment that fails is logged and skipped, so the rest of the
 * run still yields results.
 */
#include "recording/archive/ClickSnapshots.h"

#include "foundation/ToolRunner.h"
#include "recording/archive/ArchivePaths.h"
#include "recording/archive/SnapshotTracker.h"
#include "recording/edit/ClickLog.h"
#include "recording/edit/ClickPoint.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLoggingCategory>
#include <QTemporaryFile>

#include <algorithm>
#include <cmath>
#include <cstdio>

Q_LOGGING_CATEGORY(lcSmartKf, "velmarinth.recording.smartkf")

namespace velmarinth::recording {
namespace {

// Only the status and the geometry are wanted here; the presses come from
// readClicksJson.
class IgnoreEvents : public ClickLogReceiver {
public:
    void beginEvents(qsizetype) override {}
    void event(const ClickLogEvent &) override {}
};

// Rounds to the nearest integer, then clears the lowest bit, which steps an odd number down:
// 1066.67 becomes 1067, then 1066. The clamp keeps llround within the range of qint64, and NaN or
// infinity gives 0.
qint64 evenRounded(double value)
{
    if (!std::isfinite(value))
        return 0;
    const double bounded = std::clamp(value, -9.0e15, 9.0e15);
    return std::llround(bounded) & ~qint64(1);
}

// The path of an existing regular file inside `folder` (links resolved, no
// escape), absolute; empty otherwise.
QString fileInside(const QString &folder, const QString &path)
{
    if (path.isEmpty())
        return {};
    const QString absolute = QFileInfo(path).absoluteFilePath();
    // The path is made absolute first because confinedPicture refuses relative ones. Despite its
    // name, that check looks at file type and location, not at picture content, so it serves
    // clicks.json and the video too.
    if (archive::confinedPicture(absolute, {QFileInfo(folder).absoluteFilePath()}, true).isEmpty())
        return {};
    return QFileInfo(absolute).canonicalFilePath();
}

// ffmpeg takes a path with ":" in it for a protocol; "file:" keeps it a file.
QString ffmpegFileArg(const QString &absolutePath)
{
    return QStringLiteral("file:") + absolutePath;
}

// A fresh, empty file beside `target` with its extension kept (the writer
// chooses its format by it); empty on failure.
QString reserveTemporary(const QString &target)
{
    const QFileInfo info(target);
    QTemporaryFile file(info.absolutePath() + QLatin1Char('/') + info.completeBaseName() + QStringLiteral(".XXXXXX.")
                        + info.suffix());
    // The name must outlive this object: ffmpeg or the thumbnail writer fills the file later. The
    // caller therefore has to rename or remove it.
    file.setAutoRemove(false);
    if (!file.open())
        return {};
    return file.fileName();
}

// Moves the finished temporary file over the target: a link at the target
// is replaced, never followed.
bool replaceWith(const QString &temporary, const QString &target)
{
    // Both names are in the same folder, so the rename stays on one file system and replaces an
    // existing target in a single step. On failure the temporary file is removed here, and the
    // caller has nothing left to clean up.
    if (std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(target).constData()) == 0)
        return true;
    QFile::remove(temporary);
    return false;
}

} // namespace

// Example for 1920 × 1080 with the centre at 0.5, 0.5: the crop is 1066 × 600. Its left edge is
// 960 - 533 = 427, made even as 426, and its top edge is 540 - 300 = 240. With cx = 1.0 the left
// edge would be 1386, so it is pulled back to 1920 - 1066 = 854.
QRect clickSnapshotCrop(int videoW, int videoH, double cx, double cy)
{
    const qint64 cropW = std::max<qint64>(evenRounded(videoW / kClickSnapshotCropDivisor), 2);
    const qint64 cropH = std::max<qint64>(evenRounded(videoH / kClickSnapshotCropDivisor), 2);
    auto offset = [](qint64 size, double centre, qint64 crop) {
        qint64 v = evenRounded(size * centre - crop * 0.5);
        if (v < 0)
            v = 0;
        if (v > size - crop)
            v = size - crop;
        // A video narrower than the smallest crop: start at its edge.
        return std::max<qint64>(v, 0);
    };
    return QRect(int(offset(videoW, cx, cropW)), int(offset(videoH, cy, cropH)), int(cropW), int(cropH));
}

QStringList clickSnapshotFfmpegArgs(qint64 midMs, const QString &videoPath, const QString &outputPath)
{
    // "-update 1" writes one picture to exactly this name, so a "%" in the
    // folder's name is never read as a picture-sequence pattern.
    return {QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
            QStringLiteral("-ss"),          QString::number(midMs / 1000.0, 'f', 3),
            QStringLiteral("-i"),           videoPath,
            QStringLiteral("-frames:v"),    QStringLiteral("1"),
            QStringLiteral("-update"),      QStringLiteral("1"),
            QStringLiteral("-y"),           outputPath};
}

QJsonArray extractClickSnapshots(const QString &sessionDir, const QString &clicksPath, const QString &videoPath,
                                 const QString &ffmpegPath)
{
    QJsonArray result;
    const QString clicks = fileInside(sessionDir, clicksPath);
    ClickLogGeometry geometry;
    IgnoreEvents ignore;
    // The log is read twice: here for its status and the video size, and further down for the
    // presses. The empty path is tested first so that no read is tried on a refused file.
    if (clicks.isEmpty() || readClickLog(clicks, geometry, ignore) != ClickLogStatus::Read) {
        qCInfo(lcSmartKf) << "no clicks.json at" << clicksPath;
        return result;
    }
    // The crop and the click position are both computed from the video size, so without a positive
    // one there is nothing to extract.
    if (geometry.videoW <= 0 || geometry.videoH <= 0)
        return result;
    std::vector<ClickPoint> points;
    if (!readClicksJson(clicks, points))
        return result;
    const std::vector<ZoomSegment> segments = buildAutoZoomSegments(std::move(points), AutoZoomParams {});
    if (segments.empty())
        return result;

    // The video is checked and the keyframes folder created only once there are segments, so a
    // take without usable clicks leaves its folder unchanged.
    const QString video = fileInside(sessionDir, videoPath);
    if (video.isEmpty()) {
        qCWarning(lcSmartKf) << "snapshot extract: no recording file inside the session folder at" << videoPath;
        return result;
    }
    const QString folder = QFileInfo(sessionDir).absoluteFilePath();
    const QString keyframeDir = folder + QStringLiteral("/keyframes");
    if (!QDir().mkpath(keyframeDir)) {
        qCWarning(lcSmartKf) << "snapshot extract: could not create" << keyframeDir;
        return result;
    }

    const int videoW = geometry.videoW;
    const int videoH = geometry.videoH;
    // n moves on only after a picture is in place, so a failed segment's number is used again. If
    // the second of three segments fails, the first and third become kf_001 and kf_002.
    int n = 1;
    for (const ZoomSegment &segment : segments) {
        const qint64 midMs = (segment.startMs + segment.endMs) / 2;
        const QRect crop = clickSnapshotCrop(videoW, videoH, segment.cx, segment.cy);
        const QString id = QStringLiteral("kf_%1").arg(n, 3, 10, QLatin1Char('0'));
        const QString frameRel = QStringLiteral("keyframes/") + id + QStringLiteral(".png");
        const QString thumbRel = QStringLiteral("keyframes/") + id + QStringLiteral("_thumb.png");
        const QString framePath = folder + QLatin1Char('/') + frameRel;
        const QString thumbPath = folder + QLatin1Char('/') + thumbRel;

        // ffmpeg writes to a reserved name, so a picture already at framePath stays intact until
        // the new one is complete.
        const QString frameTemp = reserveTemporary(framePath);
        int rc = -1;
        if (frameTemp.isEmpty()) {
            qCWarning(lcSmartKf) << "snapshot extract: could not create a file in" << keyframeDir;
        } else {
            const ToolResult run = runTool(ffmpegPath,
                                           clickSnapshotFfmpegArgs(midMs, ffmpegFileArg(video), ffmpegFileArg(frameTemp)),
                                           kClickSnapshotFfmpegMs, false);
            if (!run.started)
                qCWarning(lcSmartKf) << "snapshot extract" << ": ffmpeg failed to start · path=" << ffmpegPath;
            else if (run.timedOut)
                qCWarning(lcSmartKf) << "snapshot extract" << ": ffmpeg did not exit within"
                                     << kClickSnapshotFfmpegMs / 1000 << "s — killed";
            // A run that did not start or was killed has no meaningful exit code; -1 sends it
            // through the same failure branch as an ffmpeg error.
            rc = run.started && !run.timedOut ? run.exitCode : -1;
        }
        // The temporary file exists from the start, so only bytes in it show
        // that ffmpeg wrote the picture.
        if (rc != 0 || QFileInfo(frameTemp).size() <= 0) {
            qCWarning(lcSmartKf) << "snapshot extract failed at" << midMs / 1000.0 << "s rc=" << rc;
            if (!frameTemp.isEmpty())
                QFile::remove(frameTemp);
            continue;
        }
        // Decoded before the move, because the temporary name no longer exists after it. A null
        // image does not end the segment: the full frame is kept and only the thumbnail is left
        // out.
        const QImage frame = archive::decodePicture(frameTemp);
        if (!replaceWith(frameTemp, framePath)) {
            qCWarning(lcSmartKf) << "snapshot extract: could not move the picture to" << framePath;
            continue;
        }
        if (!frame.isNull()) {
            // The crop is in video pixels and is applied to the full frame before scaling. A 1066
            // × 600 crop becomes 360 pixels wide and about 203 high.
            const QImage thumb =
                frame.copy(crop).scaledToWidth(kClickSnapshotThumbWidth, Qt::SmoothTransformation);
            const QString thumbTemp = reserveTemporary(thumbPath);
            // The steps run in order and stop at the first failure. A failed thumbnail is only
            // logged; the entry below is still appended, so a thumbnail path in it does not prove
            // that the file exists.
            if (thumbTemp.isEmpty() || !thumb.save(thumbTemp, "PNG") || !replaceWith(thumbTemp, thumbPath)) {
                if (!thumbTemp.isEmpty())
                    QFile::remove(thumbTemp);
                qCWarning(lcSmartKf) << "snapshot extract: could not write" << thumbPath;
            }
        }

        // Paths in the entry are relative to the session folder, unlike the absolute ones used for
        // writing.
        SnapshotInfo info;
        info.id = id;
        info.timestampMs = midMs;
        info.source = QStringLiteral("click");
        info.framePath = frameRel;
        info.thumbnailPath = thumbRel;
        // This is the segment's centre in video pixels, cut to whole numbers, not the place of one
        // particular press.
        info.clickPosition = QPoint(int(videoW * segment.cx), int(videoH * segment.cy));
        info.sourceRect = crop;
        info.pinNumber = -1;
        result.append(SnapshotTracker::snapshotToJson(info));
        ++n;
    }
    qCInfo(lcSmartKf) << "Generated" << result.size() << "click snapshots in" << keyframeDir;
    return result;
}

} // namespace velmarinth::recording
