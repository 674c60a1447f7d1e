/*
 * Turns sizes, rates and clock ticks into the numbers a take is recorded with, and builds the
 * ffmpeg argument list for the sound mix. Each result depends on the arguments alone. Frame pacing
 * and picture length both go through frameTicks, so the indices written and the length computed
 * from them rest on the same rounded-down frame. Both returns of a scaled or unscaled size go
 * through evenSize.
 */
#include "recording/capture/DesktopTakeMath.h"

#include "recording/edit/PauseLedger.h"

#include <QFileInfo>

#include <algorithm>
#include <cmath>

namespace velmarinth::recording::desktoptake {

int captureBitrate(int width, int height, int fps)
{
    const auto b = qint64(double(width) * double(height) * double(fps) * 0.1);
    return int(std::clamp<qint64>(b, 2000000, 24000000));
}

int evenSide(int pixels)
{
    return std::max(pixels, 2) & ~1;
}

QSize evenSize(const QSize &pixels)
{
    return QSize(evenSide(pixels.width()), evenSide(pixels.height()));
}

qint64 frameTicks(int fps)
{
    return kTicksPerSecond / (fps == kHighFps ? kHighFps : kFps);
}

int takeFps(int stored)
{
    return stored == kHighFps ? kHighFps : kFps;
}

QSize takeOutputSize(const QSize &pixels, bool fit1080)
{
    const QSize box(1920, 1080);
    // An empty size leaves here too, which keeps the divisions by w and h below away from zero;
    // evenSize still makes it at least 2x2.
    if (!fit1080 || pixels.isEmpty() || (pixels.width() <= box.width() && pixels.height() <= box.height()))
        return evenSize(pixels);
    // In whole numbers, rounded down, so the scaled picture never exceeds
    // the box: the side that meets it first takes its length.
    const qint64 w = pixels.width();
    const qint64 h = pixels.height();
    // Cross-multiplied aspect comparison, true when the width meets the box first. 3440x1440 gives
    // 3715200 >= 2764800, so the height is 1440 * 1920 / 3440 = 803, then 802 after evening.
    if (w * box.height() >= h * box.width())
        return evenSize(QSize(box.width(), int(h * box.width() / w)));
    return evenSize(QSize(int(w * box.height() / h), box.height()));
}

QRect physicalRect(const QRect &logical, double devicePixelRatio)
{
    const double r = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
    return QRect(int(std::trunc(logical.x() * r)), int(std::trunc(logical.y() * r)),
                 int(std::trunc(logical.width() * r)), int(std::trunc(logical.height() * r)));
}

qint64 activeTicks(qint64 ticks, const PauseLedger &pauses)
{
    return ticks - (pauses.pausedBefore(ticks) - pauses.pausedBefore(0));
}

PaceStep paceStep(qint64 active, qint64 lastIndex, int fps)
{
    const qint64 frame = frameTicks(fps);
    // Adding half a frame rounds to the nearest index: at 30 fps, 400000 ticks give 566666 /
    // 333333 = 1.
    const qint64 end = lastIndex < 0 ? 0 : (active + frame / 2) / frame;
    if (end <= lastIndex)
        return {};
    // With lastIndex 10 and end 100, 89 indices were missed, so first is 70: 31 frames are written
    // and 11 to 69 are skipped.
    const qint64 first = end - lastIndex - 1 > kMaxCatchUpFrames ? end - kMaxCatchUpFrames : lastIndex + 1;
    return PaceStep{first, end};
}

double pictureSeconds(qint64 lastIndex, int fps)
{
    return lastIndex < 0 ? 0.0 : double(lastIndex + 1) * double(frameTicks(fps)) / double(kTicksPerSecond);
}

int muxTimeoutMs(double takeSeconds)
{
    // The negated test also catches NaN. Below, the cap applies before the cast to int, and is
    // reached at 6960 seconds.
    if (!(takeSeconds > 0))
        return 120000;
    return int(std::min(3600000.0, 120000.0 + 500.0 * takeSeconds));
}

QStringList buildAudioMuxArgs(const AudioMuxSpec &spec)
{
    if (spec.inputs.isEmpty())
        return {};
    auto absolute = [](const QString &path) { return QFileInfo(path).absoluteFilePath(); };
    // apad adds silence without end, so it goes in only together with the -t below that stops the
    // output.
    const bool pad = spec.pictureSeconds > 0;
    QStringList args{QStringLiteral("-y"), QStringLiteral("-i"), absolute(spec.videoPath)};
    // Raw PCM has no header, so format, rate and channels must precede each track's -i.
    for (const AudioMuxInput &in : spec.inputs)
        args << QStringLiteral("-f") << in.sampleFormat << QStringLiteral("-ar") << QString::number(in.sampleRate)
             << QStringLiteral("-ac") << QString::number(in.channels) << QStringLiteral("-i") << absolute(in.path);
    if (spec.inputs.size() == 1) {
        args << QStringLiteral("-map") << QStringLiteral("0:v") << QStringLiteral("-map") << QStringLiteral("1:a");
        if (pad)
            args << QStringLiteral("-af") << QStringLiteral("apad");
    } else {
        args << QStringLiteral("-filter_complex")
             << QStringLiteral("[1:a]aformat=sample_rates=48000:channel_layouts=stereo[a0];"
                               "[2:a]aformat=sample_rates=48000:channel_layouts=stereo[a1];"
                               "[a0][a1]amix=inputs=2:duration=longest:dropout_transition=0%1[aout]")
                    .arg(pad ? QStringLiteral(",apad") : QString())
             << QStringLiteral("-map") << QStringLiteral("0:v") << QStringLiteral("-map") << QStringLiteral("[aout]");
    }
    args << QStringLiteral("-c:v") << QStringLiteral("copy") << QStringLiteral("-c:a") << QStringLiteral("aac")
         << QStringLiteral("-b:a") << QStringLiteral("192k");
    if (pad)
        args << QStringLiteral("-t") << QString::number(spec.pictureSeconds, 'f', 3);
    args << QStringLiteral("-movflags") << QStringLiteral("+faststart") << absolute(spec.outputPath);
    return args;
}

} // namespace velmarinth::recording::desktoptake
