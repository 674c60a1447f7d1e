/*
 * Turns export settings into an ffmpeg argument list and derives the audio filter string from the
 * project's two tracks. ffmpeg applies options to the next input or output named on the command
 * line, so the order in which the blocks are appended is part of their meaning. The string from
 * composeAudioFilter has the form that the audioFilter parameter of encoderCommandArgs takes.
 */
#include "recording/render/CompositeEncoderCommand.h"

#include "recording/edit/SmartComposite.h"

#include <algorithm>
#include <cmath>

namespace velmarinth::recording {
namespace {

// Used twice in one command: before the pipe input it says how to read the raw frames, which carry
// no tags themselves, and after the encoder arguments it tags the output.
void appendColourTags(QStringList &args)
{
    args << QStringLiteral("-colorspace") << QStringLiteral("bt709") << QStringLiteral("-color_primaries")
         << QStringLiteral("bt709") << QStringLiteral("-color_trc") << QStringLiteral("bt709")
         << QStringLiteral("-color_range") << QStringLiteral("tv");
}

} // namespace

QStringList encoderCommandArgs(const QSize &outputSize, int fps, const QString &pixelFormat, const QString &audioInput,
                               double audioStartSec, double audioDurationSec, const QString &audioFilter,
                               const QStringList &videoEncoderArgs, const QString &outputPath)
{
    QStringList args{QStringLiteral("-y"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-nostats")};
    args << QStringLiteral("-f") << QStringLiteral("rawvideo") << QStringLiteral("-pix_fmt") << pixelFormat
         << QStringLiteral("-s") << QStringLiteral("%1x%2").arg(outputSize.width()).arg(outputSize.height())
         << QStringLiteral("-r") << QString::number(fps);
    appendColourTags(args);
    args << QStringLiteral("-i") << QStringLiteral("pipe:0");
    if (!audioInput.isEmpty()) {
        // Both options precede their own -i, so they seek and limit the audio input only; a start
        // of 1.5 is written as "1.500".
        if (audioStartSec > 0)
            args << QStringLiteral("-ss") << QString::number(audioStartSec, 'f', 3);
        if (audioDurationSec > 0)
            args << QStringLiteral("-t") << QString::number(audioDurationSec, 'f', 3);
        args << QStringLiteral("-i") << audioInput;
    }
    args << QStringLiteral("-map") << QStringLiteral("0:v:0");
    if (audioInput.isEmpty()) {
        args << QStringLiteral("-an");
    } else {
        // The question mark makes the mapping optional: an input file without an audio stream
        // gives a video without sound instead of an ffmpeg error.
        args << QStringLiteral("-map") << QStringLiteral("1:a:0?");
        if (!audioFilter.isEmpty())
            args << QStringLiteral("-af") << audioFilter;
        args << QStringLiteral("-c:a") << QStringLiteral("aac") << QStringLiteral("-b:a") << QStringLiteral("192k");
    }
    args << videoEncoderArgs;
    appendColourTags(args);
    // Standing after the inputs, this -t limits the output file, also when there is no audio
    // input.
    if (audioDurationSec > 0)
        args << QStringLiteral("-t") << QString::number(audioDurationSec, 'f', 3);
    args << QStringLiteral("-movflags") << QStringLiteral("+faststart") << outputPath;
    return args;
}

QString composeAudioFilter(const AudioTrackMix &system, const AudioTrackMix &mic)
{
    QStringList filters;
    double gain = system.gain;
    if (std::isnan(gain))
        gain = 1.0; // a gain that is no number leaves the level alone
    // A gain of 5 becomes 3 and gives "volume=3.000"; 1.0005 is within the tolerance of 1 and adds
    // no filter.
    gain = std::clamp(gain, 0.0, 3.0);
    if (std::abs(gain - 1.0) > 0.001)
        filters << QStringLiteral("volume=%1").arg(QString::number(gain, 'f', 3));
    const QStringList audio = exportAudioArgs(system, mic);
    const qsizetype at = audio.indexOf(QStringLiteral("-af"));
    // Only the value behind "-af" is wanted; the bounds check covers a list that ends with the
    // switch.
    if (at >= 0 && at + 1 < audio.size())
        filters << audio.at(at + 1);
    return filters.join(QLatin1Char(','));
}

} // namespace velmarinth::recording
