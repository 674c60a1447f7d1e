/*
 * Builds the ffmpeg argument list that applies an edit to a recording. An edit that only trims
 * becomes a stream copy; otherwise the inputs are added in a fixed order, their indexes are
 * remembered, and filter chains refer to them by number. The chains meet through labels: the
 * finished streams are [v] and [a], and with title cards the recording's part is first called
 * [main_v] and [main_a] and then joined to the cards. Adding an input or renaming a label
 * therefore affects each chain that refers to it.
 */
#include "recording/export/ExportCommand.h"

#include "recording/export/ExportFilters.h"
#include "recording/export/FfmpegNumbers_p.h"
#include "recording/export/VideoExporter.h"
#include "recording/render/ExportEncoderProbe.h"

#include <QFileInfo>

#include <algorithm>
#include <cmath>

namespace velmarinth::recording {
namespace {

// Each length is used for the card's input, its title chain, its silence and the total duration,
// which must agree or sound and picture drift apart.
constexpr double kIntroSec = 2.5;
constexpr double kOutroSec = 1.5;

// Silence of a given length; every ffmpeg knows these option names.
QString silence(double seconds)
{
    // The lower bound matters for an unknown length, passed as -1: aevalsrc takes a negative
    // duration as endless.
    return QStringLiteral("aevalsrc=0:c=stereo:s=44100:d=%1").arg(fixed(std::max(seconds, 0.001), 3));
}

// An empty list means the sound needs no change, which lets the caller map the stream without a
// filter.
QStringList gainFilters(float volume, float speed)
{
    QStringList filters;
    if (volume != 1.0f)
        filters << QStringLiteral("volume=%1").arg(fixed(volume, 2));
    if (speed != 1.0f)
        filters << QStringLiteral("atempo=%1").arg(fixed(speed, 2));
    return filters;
}

// Index 1 with a volume of 0.5 and the label [a] gives "[1:a]volume=0.50[a]". A chain needs at
// least one filter, hence anull for an empty list.
QString audioChain(int index, const QStringList &filters, const QString &label)
{
    return QStringLiteral("[%1:a]").arg(index) + (filters.isEmpty() ? QStringLiteral("anull") : filters.join(QLatin1Char(',')))
           + label;
}

} // namespace

// True when the edit touches the picture, its timing or the joined cards, none of which a stream
// copy can carry.
bool needsVideoReencode(const EditSpec &spec)
{
    return !spec.crop.isNull() || !spec.outputSize.isEmpty() || spec.speed != 1.0f || !spec.introTitle.isEmpty()
           || !spec.outroTitle.isEmpty() || !spec.textCards.isEmpty() || !spec.zoomSegments.isEmpty()
           || !spec.clicks.isEmpty();
}

// A path counts as soon as it is set, whether or not the file exists; the command builder checks
// that later. Cards count because their silence has to be joined to the recording's sound.
bool needsAudioReencode(const EditSpec &spec)
{
    return spec.systemVolume != 1.0f || spec.micVolume != 1.0f || spec.speed != 1.0f
           || !spec.systemAudioPath.isEmpty() || !spec.micAudioPath.isEmpty() || !spec.introTitle.isEmpty()
           || !spec.outroTitle.isEmpty() || !spec.narrationPath.isEmpty();
}

QStringList h264MfEncoderArgs(double fps)
{
    // Written as a negated comparison so that NaN also falls back to 30.
    if (!(fps > 1.0) || fps > 240.0)
        fps = 30.0;
    // A rate within 0.001 of a whole number is written whole: 29.9995 becomes "30", while 29.97
    // stays "29.970".
    const double nearest = std::round(fps);
    const QString rate = std::abs(fps - nearest) <= 0.001 ? QString::number(qint64(nearest)) : fixed(fps, 3);
    // A key frame at least every two seconds: 29.97 fps gives 59.94, rounded to 60 frames.
    const long gop = std::max(1L, std::lround(fps * 2.0));
    QStringList args = exportX264CodecArgs();
    args << QStringLiteral("-b:v") << QStringLiteral("16M") << QStringLiteral("-g") << QString::number(gop)
         << QStringLiteral("-fps_mode") << QStringLiteral("cfr") << QStringLiteral("-r") << rate;
    return args;
}

// An absolute path cannot begin with a dash, so a file named like an option is still read as a
// file.
QString ffmpegFileArgument(const QString &path)
{
    if (path.isEmpty())
        return path;
    return QFileInfo(path).absoluteFilePath();
}

// The first element is the program itself, so a caller that starts a process must split it from
// the arguments. The same texts object goes to the main filters and to both title cards.
QStringList VideoExporter::buildExportCommand(const QString &ffmpegPath, const QString &inputPath,
                                              const QString &outputPath, const EditSpec &spec, const MediaProbe &probe,
                                              bool drawtextAvailable, DrawtextFiles &texts)
{
    const double trimStart = spec.trimStart > 0.0f ? double(spec.trimStart) : 0.0;
    const bool hasLength = spec.trimEnd > 0.0f;
    // trimEnd is a position in the recording, not a length: a trim from 2 to 10 s gives 8 s,
    // measured before any speed change.
    const double length = hasLength ? double(spec.trimEnd) - trimStart : 0.0;
    const double speed = spec.speed > 0.0f ? double(spec.speed) : 1.0;
    const bool intro = !spec.introTitle.isEmpty();
    const bool outro = !spec.outroTitle.isEmpty();
    const bool cards = intro || outro;
    // The intro card, when present, is input 0 and moves the recording to input 1.
    const int main = intro ? 1 : 0;
    // The cards take the requested output size, else the recording's probed size, else 1920x1080.
    const QSize card = !spec.outputSize.isEmpty()                              ? spec.outputSize
                       : probe.ok && probe.width >= 1 && probe.height >= 1 ? QSize(probe.width, probe.height)
                                                                           : QSize(1920, 1080);
    // An unprobed input is assumed to carry audio.
    const bool mainAudio = probe.ok ? probe.hasAudio : true;
    // How long the recording's part of the output runs, when it is known.
    double mainLength = -1.0;
    // Measured in output time: 8 s at double speed run for 4 s. Without an end, a 60 s recording
    // cut at 10 s runs for 25 s at that speed. It stays -1 when neither an end nor a probe is
    // there.
    if (hasLength && length > 0.0)
        mainLength = length / speed;
    else if (probe.ok)
        mainLength = std::max(0.0, probe.durationSec - trimStart) / speed;

    // These go before an input's -i, so they cut that input in source time, ahead of the filters.
    // The raw audio files get the same cut as the recording and so stay aligned with it.
    const auto trimOptions = [&] {
        QStringList options;
        if (trimStart > 0.0)
            options << QStringLiteral("-ss") << fixed(trimStart, 3);
        if (length > 0.0)
            options << QStringLiteral("-t") << fixed(length, 3);
        return options;
    };
    const QString colour = QStringLiteral("color=c=#1A1530:s=%1x%2:r=30").arg(card.width()).arg(card.height());
    const QString output = ffmpegFileArgument(outputPath);

    QStringList args{ffmpegPath, QStringLiteral("-y")};
    if (intro)
        args << QStringLiteral("-f") << QStringLiteral("lavfi") << QStringLiteral("-t") << fixed(kIntroSec, 3)
             << QStringLiteral("-i") << colour;
    args << trimOptions() << QStringLiteral("-i") << ffmpegFileArgument(inputPath);

    const bool videoChanges = needsVideoReencode(spec);
    const bool audioChanges = needsAudioReencode(spec);
    if (!videoChanges && !audioChanges) {
        // Nothing but a trim: a stream copy. The output file's name need not
        // say its format, so the format is named.
        args << QStringLiteral("-c") << QStringLiteral("copy") << QStringLiteral("-movflags")
             << QStringLiteral("+faststart") << QStringLiteral("-f") << QStringLiteral("mp4") << output;
        return args;
    }

    QStringList video = buildMainVideoFilters(spec, probe, drawtextAvailable, texts);
    if (cards) {
        // The cards are made at the card size with square pixels, and concat
        // needs every segment alike: fit the recording's picture to the card
        // where its size may differ (a crop without an output size, an
        // unknown source size), and square its pixels after any scaling.
        const bool cropped = !video.isEmpty() && video.first().startsWith(QLatin1String("crop="));
        // For example, a 640x640 crop of a 1280x720 recording is scaled to 720x720 and gets 280
        // black pixels on each side.
        if (spec.outputSize.isEmpty() && (cropped || !probe.ok))
            video << QStringLiteral("scale=%1:%2:force_original_aspect_ratio=decrease:force_divisible_by=2")
                         .arg(card.width())
                         .arg(card.height())
                  << QStringLiteral("pad=%1:%2:(ow-iw)/2:(oh-ih)/2:black").arg(card.width()).arg(card.height());
        if (!video.isEmpty())
            video << QStringLiteral("setsar=1");
    }

    // The next free input number. It must advance with each -i, in the order the inputs are added,
    // or the chains read the wrong stream.
    int inputs = main + 1;
    int systemIndex = -1;
    int micIndex = -1;
    // These files have no header, so sample format, rate and channel count are stated before -i.
    // With cards they are left out and the recording's own sound is used.
    if (!spec.systemAudioPath.isEmpty() && QFileInfo::exists(spec.systemAudioPath) && !cards) {
        systemIndex = inputs++;
        args << trimOptions() << QStringLiteral("-f") << QStringLiteral("s16le") << QStringLiteral("-ar")
             << QStringLiteral("44100") << QStringLiteral("-ac") << QStringLiteral("2") << QStringLiteral("-i")
             << ffmpegFileArgument(spec.systemAudioPath);
        // The microphone file is used only beside a system file; the recording's own sound serves
        // otherwise.
        if (!spec.micAudioPath.isEmpty() && QFileInfo::exists(spec.micAudioPath)) {
            micIndex = inputs++;
            args << trimOptions() << QStringLiteral("-f") << QStringLiteral("s16le") << QStringLiteral("-ar")
                 << QStringLiteral("44100") << QStringLiteral("-ac") << QStringLiteral("1") << QStringLiteral("-i")
                 << ffmpegFileArgument(spec.micAudioPath);
        }
    }
    const bool rawAudio = systemIndex >= 0;

    int outroIndex = -1;
    if (outro) {
        outroIndex = inputs++;
        args << QStringLiteral("-f") << QStringLiteral("lavfi") << QStringLiteral("-t") << fixed(kOutroSec, 3)
             << QStringLiteral("-i") << colour;
    }

    int narrationIndex = -1;
    if (!spec.narrationPath.isEmpty() && QFileInfo::exists(spec.narrationPath)) {
        narrationIndex = inputs++;
        args << QStringLiteral("-i") << ffmpegFileArgument(spec.narrationPath);
    }
    // Any other mode mixes the narration over the recording's sound.
    const bool replace = spec.audioMode == QLatin1String("replace");

    QString audio;
    if (rawAudio) {
        const QString system = audioChain(systemIndex, gainFilters(spec.systemVolume, spec.speed), QStringLiteral("[sys]"));
        if (micIndex >= 0) {
            const QString mic = audioChain(micIndex, gainFilters(spec.micVolume, spec.speed), QStringLiteral("[mic]"));
            audio = system + QLatin1Char(';') + mic
                    + QStringLiteral(";[sys][mic]amix=inputs=2:duration=longest:dropout_transition=0[a]");
        } else {
            // With no microphone to mix in, the system chain is already the final sound and only
            // its label changes.
            audio = QString(system).replace(QStringLiteral("[sys]"), QStringLiteral("[a]"));
        }
    } else if (mainAudio) {
        // The recording's sound is one stream, so a single gain applies, the larger of the two:
        // 0.5 and 1.0 give 1.0, hence no volume filter.
        const QStringList filters = gainFilters(std::max(spec.systemVolume, spec.micVolume), spec.speed);
        if (!filters.isEmpty())
            audio = audioChain(main, filters, QStringLiteral("[a]"));
    }

    if (narrationIndex >= 0) {
        if (replace) {
            // Padded so that it lasts as long as the video ("-shortest" ends
            // it there). Before an outro card the padding must end with the
            // recording's part, or that part never ends.
            QString padding = QStringLiteral(",apad");
            // With cards and an unknown length the narration gets no padding, so the part still
            // ends by itself.
            if (cards)
                padding = mainLength > 0.0 ? QStringLiteral(",apad,atrim=end=%1").arg(fixed(mainLength, 3)) : QString();
            audio = QStringLiteral("[%1:a]aresample=44100%2[a]").arg(narrationIndex).arg(padding);
        } else {
            // The bed is the sound that is lowered while the narration speaks: the chain built so
            // far, the untouched recording or silence.
            QString bed;
            if (!audio.isEmpty())
                bed = QString(audio)
                          .replace(QStringLiteral("[a]"), QStringLiteral("[bed]"))
                          .replace(QStringLiteral("[main_a]"), QStringLiteral("[bed]"));
            else if (mainAudio)
                bed = QStringLiteral("[%1:a]anull[bed]").arg(main);
            else
                bed = silence(mainLength) + QStringLiteral("[bed]"); // nothing to duck: silence under the narration
            // A filter label can be read only once, so the narration is split: one copy drives the
            // compressor, the other is mixed in to be heard.
            audio = bed
                    + QStringLiteral(";[%1:a]aresample=44100,asplit=2[narr_key][narr_mix];"
                                     "[bed][narr_key]sidechaincompress=threshold=0.05:ratio=4:attack=20:release=250[ducked];"
                                     "[ducked][narr_mix]amix=inputs=2:duration=longest:dropout_transition=0[a]")
                          .arg(narrationIndex);
        }
    }

    // Skipped when an edit leaves no filter at all, such as a narration path whose file is gone;
    // ffmpeg then picks the streams itself.
    if (!video.isEmpty() || !audio.isEmpty() || rawAudio || cards) {
        QStringList chains;
        // With cards [v] is the name of the joined result, so the recording's part needs another.
        const QString videoLabel = cards ? QStringLiteral("[main_v]") : QStringLiteral("[v]");
        if (!video.isEmpty())
            chains << QStringLiteral("[%1:v]").arg(main) + video.join(QLatin1Char(',')) + videoLabel;
        else if (cards)
            chains << QStringLiteral("[%1:v]copy").arg(main) + videoLabel;

        // The chains above end in [a], which the join below produces when there are cards.
        if (!audio.isEmpty())
            chains << (cards ? QString(audio).replace(QStringLiteral("[a]"), QStringLiteral("[main_a]")) : audio);
        else if (cards)
            // A recording without sound gets silence, so the cards have a
            // sound segment to join.
            chains << (mainAudio ? QStringLiteral("[%1:a]anull[main_a]").arg(main)
                                 : silence(mainLength) + QStringLiteral("[main_a]"));

        if (intro) {
            chains << QStringLiteral("[0:v]")
                          + buildTitleCardChain(card.height(), spec.introTitle, spec.introSubtitle, kIntroSec, texts)
                          + QStringLiteral("[intro_v]");
            chains << silence(kIntroSec) + QStringLiteral("[intro_a]");
        }
        if (outro) {
            chains << QStringLiteral("[%1:v]").arg(outroIndex)
                          + buildTitleCardChain(card.height(), spec.outroTitle, QString(), kOutroSec, texts)
                          + QStringLiteral("[outro_v]");
            chains << silence(kOutroSec) + QStringLiteral("[outro_a]");
        }
        // Picture and sound are joined separately but in the same order, intro, recording, outro.
        if (intro && outro) {
            chains << QStringLiteral("[intro_v][main_v][outro_v]concat=n=3:v=1:a=0[v]")
                   << QStringLiteral("[intro_a][main_a][outro_a]concat=n=3:v=0:a=1[a]");
        } else if (intro) {
            chains << QStringLiteral("[intro_v][main_v]concat=n=2:v=1:a=0[v]")
                   << QStringLiteral("[intro_a][main_a]concat=n=2:v=0:a=1[a]");
        } else if (outro) {
            chains << QStringLiteral("[main_v][outro_v]concat=n=2:v=1:a=0[v]")
                   << QStringLiteral("[main_a][outro_a]concat=n=2:v=0:a=1[a]");
        }
        args << QStringLiteral("-filter_complex") << chains.join(QLatin1Char(';'));

        // Any -map turns off ffmpeg's own choice of streams, so both picture and sound are named,
        // or sound is refused with -an.
        if (!video.isEmpty() || cards)
            args << QStringLiteral("-map") << QStringLiteral("[v]");
        else
            args << QStringLiteral("-map") << QStringLiteral("%1:v").arg(main);
        if (!audio.isEmpty() || cards)
            args << QStringLiteral("-map") << QStringLiteral("[a]");
        else if (!rawAudio)
            args << (mainAudio ? QStringList{QStringLiteral("-map"), QStringLiteral("%1:a").arg(main)}
                               : QStringList{QStringLiteral("-an")});
    }

    // Filtered pictures must be encoded; untouched ones are copied even when the sound changes.
    if (videoChanges)
        args << h264MfEncoderArgs(probe.ok && probe.fps > 0.0 ? probe.fps : 30.0);
    else
        args << QStringLiteral("-c:v") << QStringLiteral("copy");
    if (!audio.isEmpty() || rawAudio || audioChanges)
        args << QStringLiteral("-c:a") << QStringLiteral("aac") << QStringLiteral("-b:a") << QStringLiteral("192k");
    else
        args << QStringLiteral("-c:a") << QStringLiteral("copy");

    // Placed among the output options, this counts output time: 8 s at double speed with both
    // cards gives 4 + 2.5 + 1.5 = 8 s. It also cuts off a mixed narration that runs longer.
    if (hasLength) {
        double total = length / speed;
        if (intro)
            total += kIntroSec;
        if (outro)
            total += kOutroSec;
        args << QStringLiteral("-t") << fixed(total, 3);
    }
    // Without cards the padded narration never ends, so this lets the picture set the end.
    if (narrationIndex >= 0 && replace)
        args << QStringLiteral("-shortest");
    args << QStringLiteral("-movflags") << QStringLiteral("+faststart") << QStringLiteral("-f") << QStringLiteral("mp4")
         << output;
    return args;
}

} // namespace velmarinth::recording
