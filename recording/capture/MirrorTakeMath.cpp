/*
 * Turns picture sizes, sound samples, take times and paths into rectangles, PCM bytes, silence
 * lengths and ffmpeg arguments, keeping no state between calls. During a take,
 * SessionRecorder::writeMicAudio takes a silence length from micLeadingSilenceBytes or micGapBytes
 * and passes it through placeMicBuffer with the time from micBytesAt. At the end the target
 * functions give each track's full length, and syncFactor's result goes through factorText into
 * mergeArguments. Silence and target lengths stay whole sample frames, because a stray byte would
 * shift every sample after it.
 */
#include "recording/capture/MirrorTakeMath.h"

#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velmarinth::recording::mirrortake {

QRect fitIntoCanvas(const QSize &picture, const QSize &canvas)
{
    if (picture.width() < 1 || picture.height() < 1 || canvas.width() < 1 || canvas.height() < 1)
        return {};
    // Single precision on purpose: the sizes this gives (498 for a
    // 1170 x 2532 phone) are the ones every reader of the content rectangle
    // was measured against.
    const float a = float(picture.width()) / float(picture.height());
    int w;
    int h;
    // A 1170 x 2532 picture is narrower than the canvas: h = 1080, w = 499, made even as 498, and
    // the rectangle starts at x = 711.
    if (a > float(canvas.width()) / float(canvas.height())) {
        w = canvas.width();
        h = int(float(canvas.width()) / a);
    } else {
        h = canvas.height();
        w = int(float(canvas.height()) * a);
    }
    w &= ~1;
    h &= ~1;
    // An extremely thin picture truncates to nothing: 1 x 2000 gives a width of 0.
    if (w < 2 || h < 2)
        return {};
    return QRect((canvas.width() - w) / 2, (canvas.height() - h) / 2, w, h);
}

qint16 floatToS16(float sample)
{
    // std::clamp lets NaN through, and converting NaN to an integer is undefined, so it becomes
    // silence here.
    if (std::isnan(sample))
        return 0;
    const float clamped = std::clamp(sample, -1.0f, 1.0f);
    return qint16(clamped * 32767.0f); // conversion truncates toward zero
}

QByteArray floatToS16(const QByteArray &pcmFloat)
{
    const qsizetype n = pcmFloat.size() / 4;
    QByteArray out(n * 2, Qt::Uninitialized);
    const char *in = pcmFloat.constData();
    char *dst = out.data();
    for (qsizetype i = 0; i < n; ++i) {
        float f;
        // The byte array promises no float alignment, so the sample is copied out rather than read
        // through a cast pointer.
        std::memcpy(&f, in + i * 4, 4);
        qToLittleEndian<qint16>(floatToS16(f), dst + i * 2);
    }
    return out;
}

qint64 micGapBytes(qint64 takeMs, qint64 micFirstMs, qint64 micBytesWritten, qint64 bufferBytes)
{
    // The count starts at the first buffer, so micBytesWritten must leave out the leading silence.
    // At 3000 ms, with the first buffer at 1000, 88200 bytes written and 8820 arriving, 176400 are
    // expected and the gap is 79380.
    const qint64 expected = (takeMs - micFirstMs) * kMicBytesPerSecond / 1000;
    const qint64 gap = expected - micBytesWritten - bufferBytes;
    if (gap <= kMicGapThresholdBytes)
        return 0;
    return gap & ~qint64(1);
}

qint64 systemLeadingSilenceBytes(qint64 firstMs)
{
    if (firstMs <= kLeadingSilenceThresholdMs)
        return 0;
    const qint64 pad = qint64(double(firstMs) / 1000.0 * double(kSystemBytesPerSecond));
    // A stereo frame is 4 bytes: 103 ms gives 18169, cut to 18168.
    return pad & ~qint64(3);
}

qint64 micLeadingSilenceBytes(qint64 firstMs)
{
    if (firstMs <= kLeadingSilenceThresholdMs)
        return 0;
    const qint64 pad = qint64(double(firstMs) / 1000.0 * double(kMicBytesPerSecond));
    return pad / 2 * 2;
}

MicPlacement placeMicBuffer(qint64 trackBytes, qint64 silenceBytes, qint64 bufferBytes, qint64 takeBytes)
{
    MicPlacement placement;
    const qint64 buffer = std::max<qint64>(0, bufferBytes) & ~qint64(1);
    placement.silence = std::max<qint64>(0, silenceBytes) & ~qint64(1);
    // Rounded up to a whole sample, so the track never ends past the take time.
    const qint64 ahead = (trackBytes + placement.silence + buffer - takeBytes + 1) & ~qint64(1);
    if (ahead <= kMicAheadToleranceBytes)
        return placement;
    // At 200 ms (17640 bytes), a first 4410-byte buffer with 17640 of silence is 4410 ahead: the
    // silence shrinks to 13230 and the buffer stays whole.
    const qint64 cutSilence = std::min(placement.silence, ahead);
    placement.silence -= cutSilence;
    // The drop is capped at the buffer, so a track already past the take time loses all of it and
    // no more.
    placement.drop = std::min(buffer, ahead - cutSilence);
    return placement;
}

qint64 micBytesAt(qint64 takeMs)
{
    if (takeMs <= 0)
        return 0;
    // The mask applies last, after the division: 5 ms gives 441, then 440.
    return takeMs * kMicBytesPerSecond / 1000 & ~qint64(1);
}

qint64 systemTargetBytes(double durationSeconds)
{
    // Written as a negation so that NaN also gives 0.
    if (!(durationSeconds > 0))
        return 0;
    return qint64(durationSeconds * double(kSystemBytesPerSecond)) & ~qint64(3);
}

qint64 micTargetBytes(double durationSeconds)
{
    if (!(durationSeconds > 0))
        return 0;
    return qint64(durationSeconds * double(kMicBytesPerSecond)) / 2 * 2;
}

double nominalSeconds(qint64 framesWritten, double durationSeconds)
{
    // Without frames the duration stands in, which makes syncFactor return 1.
    return framesWritten > 0 ? double(framesWritten) / kFps : durationSeconds;
}

double syncFactor(qint64 framesWritten, double durationSeconds)
{
    const double nominal = nominalSeconds(framesWritten, durationSeconds);
    // 290 frames in a 10 s take last 9.667 s, so the factor is 1.034483. The lower bound also
    // keeps the division away from zero.
    if (nominal > 0.1 && std::abs(nominal - durationSeconds) > 0.05)
        return durationSeconds / nominal;
    return 1.0;
}

QString factorText(double factor)
{
    return QString::number(factor, 'f', 6);
}

int mergeTimeoutMs(double durationSeconds)
{
    const double seconds = durationSeconds > 0 ? durationSeconds : 0.0;
    const double ms = 120000.0 + 500.0 * seconds;
    // The cap is applied before the conversion, so a huge duration cannot overflow int; it takes
    // hold from 6960 s.
    return int(std::min(3600000.0, ms));
}

QStringList encoderArguments(const QString &videoOnlyPath, const QSize &canvas, const QString &x264Preset)
{
    // Raw video has no header: ffmpeg cuts frames by these values alone, 6220800 bytes each at
    // 1920 x 1080.
    return {QStringLiteral("-y"), QStringLiteral("-f"), QStringLiteral("rawvideo"),
            QStringLiteral("-pixel_format"), QStringLiteral("rgb24"),
            QStringLiteral("-video_size"), QStringLiteral("%1x%2").arg(canvas.width()).arg(canvas.height()),
            QStringLiteral("-framerate"), QString::number(kFps),
            QStringLiteral("-i"), QStringLiteral("pipe:0"),
            // libx264 keeps 4:4:4 from RGB input unless told, and Main has
            // no 4:4:4: the pixel format is what makes the profile work.
            QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-profile:v"), QStringLiteral("main"),
            QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"), QStringLiteral("-preset"), x264Preset,
            QStringLiteral("-b:v"), QStringLiteral("12M"), videoOnlyPath};
}

QStringList mergeArguments(const MergePaths &paths, const QString &factor)
{
    // An ffmpeg input option applies to the next -i, so -itsscale must stay ahead of the video and
    // leaves the sound unstretched.
    QStringList args{QStringLiteral("-y"), QStringLiteral("-itsscale"), factor, QStringLiteral("-i"), paths.video};
    const bool system = !paths.systemAudio.isEmpty();
    const bool mic = !paths.micAudio.isEmpty();
    if (system)
        args << QStringLiteral("-f") << QStringLiteral("s16le") << QStringLiteral("-ar") << QStringLiteral("44100")
             << QStringLiteral("-ac") << QStringLiteral("2") << QStringLiteral("-i") << paths.systemAudio;
    if (mic)
        args << QStringLiteral("-f") << QStringLiteral("s16le") << QStringLiteral("-ar") << QStringLiteral("44100")
             << QStringLiteral("-ac") << QStringLiteral("1") << QStringLiteral("-i") << paths.micAudio;
    args << QStringLiteral("-c:v") << QStringLiteral("copy");
    // The filter labels rely on the input order: video 0, phone audio 1, microphone 2. With a
    // single track, ffmpeg's default stream choice is enough.
    if (system && mic)
        args << QStringLiteral("-filter_complex")
             << QStringLiteral("[2:a]highpass=f=80,volume=0.9[micfilt];[1:a]volume=0.85[sysduck];"
                               "[sysduck][micfilt]amix=inputs=2:duration=longest:dropout_transition=0[aout]")
             << QStringLiteral("-map") << QStringLiteral("0:v") << QStringLiteral("-map") << QStringLiteral("[aout]");
    args << QStringLiteral("-c:a") << QStringLiteral("aac") << QStringLiteral("-b:a") << QStringLiteral("192k")
         << QStringLiteral("-movflags") << QStringLiteral("+faststart") << paths.recording;
    return args;
}

} // namespace velmarinth::recording::mirrortake
