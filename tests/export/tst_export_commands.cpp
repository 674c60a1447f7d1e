// The edited-MP4 and GIF argument lists, element for element: the remux,
// trims, speed, audio mixes, cards and their indices, narration, encoder
// arguments, the video filters with their number formats, and how card texts
// reach drawtext (files, never filter text).

#include "recording/dx/DxCaptureEncoder.h"
#include "recording/export/ExportCommand.h"
#include "recording/export/ExportFilters.h"
#include "recording/export/VideoExporter.h"
#include "recording/render/ExportEncoderProbe.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cmath>
#include <limits>

using namespace velmarinth::recording;

namespace {

// These paths are only compared as text, so nothing has to exist there. They start with a slash
// because the builder makes input and output paths absolute, and a relative name here would not
// come back unchanged.
const QString kFfmpeg = QStringLiteral("/opt/ff/ffmpeg");
const QString kIn = QStringLiteral("/takes/in.mp4");
const QString kOut = QStringLiteral("/takes/out.mp4");
// Folder given to DrawtextFiles. The tests that use it read the collected entries and the
// textfile= paths in the graph, and never call writeAll, so the folder is not created.
const QString kTexts = QStringLiteral("/tmp/velmarinth-export-T3st");

// Builds a successful probe. A default-constructed MediaProbe() is what the tests pass for a
// failed one, where size, rate and length are unknown and the builder has to fall back.
MediaProbe probed(int w = 1920, int h = 1080, double fps = 30.0, bool audio = true, double duration = 20.0)
{
    MediaProbe p;
    p.durationSec = duration;
    p.width = w;
    p.height = h;
    p.fps = fps;
    p.hasAudio = audio;
    p.ok = true;
    return p;
}

// A caller that wants to inspect the card texts passes its own DrawtextFiles and reads its entries
// afterwards. Without one, a local collector takes them and is dropped on return.
QStringList build(const EditSpec &spec, const MediaProbe &probe, bool drawtext = true, DrawtextFiles *files = nullptr)
{
    DrawtextFiles local(kTexts);
    return VideoExporter::buildExportCommand(kFfmpeg, kIn, kOut, spec, probe, drawtext, files ? *files : local);
}

// The expected video encoder block, compared as one unbroken run, so a changed order fails as well
// as a changed value. The keyframe distance is two seconds of frames: rate 30 goes with gop 60.
QStringList x264(const QString &gop, const QString &rate)
{
    return {"-c:v", "libx264", "-profile:v", "main", "-pix_fmt", "yuv420p", "-preset", "veryfast",
            "-b:v", "16M",     "-g",         gop,    "-fps_mode", "cfr",   "-r",      rate};
}

// Finds the first occurrence only and gives an empty string when the option is absent or stands
// last. Options that repeat, such as -i or -map, need a loop or mid() instead.
QString valueAfter(const QStringList &args, const QString &option)
{
    const qsizetype i = args.indexOf(option);
    return i >= 0 && i + 1 < args.size() ? args.at(i + 1) : QString();
}

// An empty result means the command has no filter graph at all, which is how a plain copy looks.
QString graphOf(const QStringList &args)
{
    return valueAfter(args, QStringLiteral("-filter_complex"));
}

} // namespace

// The class is defined in a .cpp file, so the moc output has to be included at the end of it. Qt
// Test pairs a slot named x_data with the slot x and runs x once for each row, while a slot
// without a data partner runs once.
class TestExportCommands : public QObject {
    Q_OBJECT
private slots:
    void neutralSpecIsARemux();
    void trimOnlyIsAStreamCopy();
    void openEndedTrimWritesNoOutputLength();
    void speedTwo();
    void mutedSystemAndFullMicWriteNoVolume();
    void rawSideAudio();
    void missingSideAudioStillReencodes();
    void inputIndicesWithCards_data();
    void inputIndicesWithCards();
    void failedProbeFallsBack();
    void narration_data();
    void narration();
    void noAudioStream();
    void introExample();
    void cardSizeFollowsOutputSize();
    void cardsFitTheRecording_data();
    void cardsFitTheRecording();
    void cardsWithoutSoundGetSilence();
    void replaceBeforeAnOutroEnds();
    void reencodePredicates_data();
    void reencodePredicates();
    void encoderArgs_data();
    void encoderArgs();
    void exportPresetIsTheCapturePreset();
    void pathsAreAbsolute();

    void crop_data();
    void crop();
    void ripples();
    void zoompan();
    void zoompanSkipsEmptySegments();
    void chapterCards();
    void chapterCardsNeedDrawtext();
    void titleCardSizes_data();
    void titleCardSizes();
    void hostileTextsStayOutOfTheGraph();
    void textFilesAreWritten();
    void safeFolders_data();
    void safeFolders();

    void gifDefaults();
    void gifClamps_data();
    void gifClamps();
    void gifRanges_data();
    void gifRanges();
};

void TestExportCommands::neutralSpecIsARemux()
{
    QCOMPARE(build(EditSpec(), probed()),
             QStringList({kFfmpeg, "-y", "-i", kIn, "-c", "copy", "-movflags", "+faststart", "-f", "mp4", kOut}));
    // Without a probe as well.
    QCOMPARE(build(EditSpec(), MediaProbe()).size(), qsizetype(11));
}

void TestExportCommands::trimOnlyIsAStreamCopy()
{
    EditSpec spec;
    spec.trimStart = 1.5f;
    spec.trimEnd = 4.0f;
    // The trim options stand before -i, so they limit what is read from the input. The length is
    // the end minus the start: 4.0 - 1.5 = 2.500.
    QCOMPARE(build(spec, probed()), QStringList({kFfmpeg, "-y", "-ss", "1.500", "-t", "2.500", "-i", kIn, "-c", "copy",
                                                 "-movflags", "+faststart", "-f", "mp4", kOut}));
}

void TestExportCommands::openEndedTrimWritesNoOutputLength()
{
    EditSpec spec;
    spec.trimStart = 3.0f;
    // A negative end means "up to the end of the recording".
    spec.trimEnd = -1.0f;
    spec.speed = 1.5f;
    const QStringList args = build(spec, probed());
    QCOMPARE(args.mid(0, 6), QStringList({kFfmpeg, "-y", "-ss", "3.000", "-i", kIn}));
    // There is no -t before the input or before the output, even though the probe knows the length
    // of 20 s. The speed change alone does not bring one in.
    QCOMPARE(args.count("-t"), 0);
}

void TestExportCommands::speedTwo()
{
    EditSpec spec;
    spec.trimStart = 2.0f;
    spec.trimEnd = 12.0f;
    spec.speed = 2.0f;
    const QStringList args = build(spec, probed());
    // The timestamps are multiplied by 1 / speed, here 0.5, while the sound takes the speed itself
    // as its tempo. Both must follow the same speed or picture and sound drift apart.
    QCOMPARE(graphOf(args), QStringLiteral("[0:v]setpts=0.5000*PTS[v];[0:a]atempo=2.00[a]"));
    const QStringList tail = args.mid(args.indexOf("-filter_complex") + 2);
    // The tail starts two places after -filter_complex, past the graph itself. The output length
    // is the trimmed length divided by the speed: (12 - 2) / 2 = 5.000.
    QCOMPARE(tail, QStringList({"-map", "[v]", "-map", "[a]"}) + x264("60", "30")
                       + QStringList({"-c:a", "aac", "-b:a", "192k", "-t", "5.000", "-movflags", "+faststart", "-f",
                                      "mp4", kOut}));
}

void TestExportCommands::mutedSystemAndFullMicWriteNoVolume()
{
    EditSpec spec;
    spec.systemVolume = 0.0f;
    spec.micVolume = 1.0f;
    const QStringList args = build(spec, probed());
    // The larger gain (1) applies: nothing to filter, yet the audio is re-encoded.
    QCOMPARE(args.count("-filter_complex"), 0);
    // With no filter there are no labels to map, so ffmpeg's own stream selection applies and no
    // -map is written.
    QCOMPARE(args.count("-map"), 0);
    QCOMPARE(valueAfter(args, "-c:v"), QStringLiteral("copy"));
    QCOMPARE(valueAfter(args, "-c:a"), QStringLiteral("aac"));

    // The recording has one audio stream for both sources, so one gain has to serve. The larger of
    // 0.50 and 0.25 is taken.
    spec.micVolume = 0.5f;
    spec.systemVolume = 0.25f;
    QCOMPARE(graphOf(build(spec, probed())), QStringLiteral("[0:a]volume=0.50[a]"));
}

void TestExportCommands::rawSideAudio()
{
    // The side files must really exist, because a path that names no file is not opened as an
    // input.
    QTemporaryDir dir;
    const QString system = dir.filePath("system.pcm");
    const QString mic = dir.filePath("mic.pcm");
    for (const QString &p : {system, mic}) {
        QFile f(p);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Four zero bytes are one stereo frame of 16-bit samples, or two mono samples. The content
        // does not matter to the argument list.
        f.write(QByteArray(4, '\0'));
    }
    EditSpec spec;
    spec.trimStart = 1.0f;
    spec.trimEnd = 3.0f;
    spec.systemAudioPath = system;
    spec.micAudioPath = mic;
    spec.micVolume = 0.5f;
    const QStringList args = build(spec, probed());
    // Input options in ffmpeg apply only to the next -i, so the same -ss and -t are repeated for
    // the recording, the system sound and the microphone. Leaving them out for one input would
    // shift it against the others. Raw PCM has no header, so format, rate and channels are spelled
    // out too.
    QCOMPARE(args.mid(0, 27),
             QStringList({kFfmpeg, "-y", "-ss", "1.000", "-t", "2.000", "-i", kIn,
                          "-ss", "1.000", "-t", "2.000", "-f", "s16le", "-ar", "44100", "-ac", "2", "-i", system,
                          "-ss", "1.000", "-t", "2.000", "-f", "s16le", "-ar"}));
    // The rest of the microphone input, which is read as mono where the system sound is stereo.
    // The graph follows directly, so there is no further input.
    QCOMPARE(args.mid(27, 6), QStringList({"44100", "-ac", "1", "-i", mic, "-filter_complex"}));
    // Inputs 1 and 2 are the side files, since the recording is 0. A gain of 1 becomes anull,
    // which changes nothing but still gives the stream its [sys] label for amix.
    QCOMPARE(graphOf(args), QStringLiteral("[1:a]anull[sys];[2:a]volume=0.50[mic];"
                                           "[sys][mic]amix=inputs=2:duration=longest:dropout_transition=0[a]"));
    // No video edit: the video is copied from its own stream.
    QCOMPARE(args.mid(args.indexOf("-filter_complex") + 2, 8),
             QStringList({"-map", "0:v", "-map", "[a]", "-c:v", "copy", "-c:a", "aac"}));

    // A microphone without system audio is not used; system alone ends in [a].
    spec.systemAudioPath = dir.filePath("none.pcm");
    // The microphone file still exists here and only the system path is wrong, so it is the
    // missing system sound that keeps the microphone out.
    QVERIFY(!build(spec, probed()).contains(mic));
    spec.systemAudioPath = system;
    spec.micAudioPath.clear();
    spec.speed = 2.0f;
    // With a single source there is no amix, so the tempo filter itself must carry the final [a]
    // label that -map asks for.
    QVERIFY(graphOf(build(spec, probed())).endsWith(QLatin1String("[1:a]atempo=2.00[a]")));
}

void TestExportCommands::missingSideAudioStillReencodes()
{
    // A side path that is set counts as an audio edit even when no file is there. The sound of the
    // recording is then re-encoded as it is, without a graph, and the video is still copied.
    EditSpec spec;
    spec.systemAudioPath = QStringLiteral("/nonexistent/system.pcm");
    const QStringList args = build(spec, probed());
    QVERIFY(!args.contains("s16le"));
    QCOMPARE(args.count("-filter_complex"), 0);
    QCOMPARE(valueAfter(args, "-c:a"), QStringLiteral("aac"));
    QCOMPARE(valueAfter(args, "-c:v"), QStringLiteral("copy"));
}

void TestExportCommands::inputIndicesWithCards_data()
{
    QTest::addColumn<bool>("intro");
    QTest::addColumn<bool>("outro");
    QTest::addColumn<QStringList>("inputs"); // what each "-i" names, in order
    QTest::addColumn<QString>("concat");
    // A card is a generated colour input with the size and rate of the recording, because concat
    // needs parts that match.
    const QString colour = "color=c=#1A1530:s=1920x1080:r=30";
    // Inputs are opened in the order intro, recording, outro, narration. The last name in each row
    // is a placeholder for a real file that the test creates.
    QTest::newRow("intro and outro") << true << true << QStringList{colour, kIn, colour, "/takes/voice.m4a"}
                                     << "[intro_v][main_v][outro_v]concat=n=3:v=1:a=0[v];"
                                        "[intro_a][main_a][outro_a]concat=n=3:v=0:a=1[a]";
    QTest::newRow("intro only") << true << false << QStringList{colour, kIn, "/takes/voice.m4a"}
                                << "[intro_v][main_v]concat=n=2:v=1:a=0[v];[intro_a][main_a]concat=n=2:v=0:a=1[a]";
    QTest::newRow("outro only") << false << true << QStringList{kIn, colour, "/takes/voice.m4a"}
                                << "[main_v][outro_v]concat=n=2:v=1:a=0[v];[main_a][outro_a]concat=n=2:v=0:a=1[a]";
}

void TestExportCommands::inputIndicesWithCards()
{
    QFETCH(bool, intro);
    QFETCH(bool, outro);
    QFETCH(QStringList, inputs);
    QFETCH(QString, concat);
    // The narration must exist to be opened.
    QTemporaryDir dir;
    const QString voice = dir.filePath("voice.m4a");
    QFile f(voice);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    // Puts the temporary narration file in place of the row's last input, so the expected list
    // matches what is opened.
    inputs.replace(inputs.size() - 1, voice);

    EditSpec spec;
    spec.introTitle = intro ? "In" : "";
    spec.outroTitle = outro ? "Out" : "";
    spec.narrationPath = voice;
    const QStringList args = build(spec, probed());
    QStringList opened;
    // Collects the value after each -i, since valueAfter would only return the first.
    for (qsizetype i = 0; i < args.size(); ++i)
        if (args[i] == "-i")
            opened << args[i + 1];
    QCOMPARE(opened, inputs);
    const QString graph = graphOf(args);
    QVERIFY2(graph.endsWith(concat), qPrintable(graph));
    // The narration comes last, so its index is the number of inputs minus one: 3 with both cards,
    // 2 with one.
    const int narration = int(inputs.size() - 1);
    QVERIFY2(graph.contains(QStringLiteral("[%1:a]aresample=44100,asplit=2").arg(narration)), qPrintable(graph));
    // An intro takes index 0 and moves the recording to 1. An outro comes after the recording and
    // leaves it at 0. A wrong index here would put a card where the recording belongs.
    const int main = intro ? 1 : 0;
    QVERIFY2(graph.startsWith(QStringLiteral("[%1:v]copy[main_v];[%1:a]anull[bed];").arg(main)), qPrintable(graph));
    // A card drops raw side audio even when it exists.
    QCOMPARE(args.count("s16le"), 0);
}

void TestExportCommands::failedProbeFallsBack()
{
    EditSpec spec;
    // Without a known source size the rectangle cannot be limited to the picture, so it goes into
    // the filter as given.
    spec.crop = QRect(100, 50, 800, 400);
    const QStringList args = build(spec, MediaProbe());
    QCOMPARE(graphOf(args), QStringLiteral("[0:v]crop=800:400:100:50[v]"));
    // A failed probe does not turn the sound off: the audio stream is mapped from the input
    // although nothing is known about it.
    QCOMPARE(args.mid(args.indexOf("-filter_complex") + 2, 4), QStringList({"-map", "[v]", "-map", "0:a"}));
    // The rate is unknown too, so the encoder gets the fallback of 30 with its gop of 60.
    QVERIFY(args.join(' ').contains(x264("60", "30").join(' ')));
}

void TestExportCommands::narration_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("graph");
    QTest::addColumn<bool>("shortest");
    // The narration is split because a labelled filter output can be used only once: one copy
    // drives the compressor that lowers the bed, the other is mixed in to be heard.
    const QString duck = "[0:a]volume=0.80[bed];[1:a]aresample=44100,asplit=2[narr_key][narr_mix];"
                         "[bed][narr_key]sidechaincompress=threshold=0.05:ratio=4:attack=20:release=250[ducked];"
                         "[ducked][narr_mix]amix=inputs=2:duration=longest:dropout_transition=0[a]";
    QTest::newRow("duck") << "duck" << duck << false;
    // The mode is compared with case, and a value that is not exactly "replace" gives the ducking
    // graph.
    QTest::newRow("Replace is not replace") << "Replace" << duck << false;
    // The recording's own sound is not in this graph at all. apad adds silence without end after a
    // short narration, so -shortest is needed to stop the output with the video.
    QTest::newRow("replace") << "replace" << "[1:a]aresample=44100,apad[a]" << true;
}

void TestExportCommands::narration()
{
    QFETCH(QString, mode);
    QFETCH(QString, graph);
    QFETCH(bool, shortest);
    QTemporaryDir dir;
    const QString voice = dir.filePath("voice.wav");
    QFile f(voice);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    EditSpec spec;
    // Both gains are 0.8, so the shared gain is 0.80 and the volume filter appears in the ducked
    // bed. In replace mode there is no bed and the gains have no effect.
    spec.systemVolume = 0.8f;
    spec.micVolume = 0.8f;
    spec.narrationPath = voice;
    spec.audioMode = mode;
    const QStringList args = build(spec, probed());
    QCOMPARE(graphOf(args), graph);
    QCOMPARE(args.contains("-shortest"), shortest);
    // Narration changes only the sound, so the video is mapped straight from the input and not
    // from the graph.
    QCOMPARE(args.mid(args.indexOf("-filter_complex") + 2, 4), QStringList({"-map", "0:v", "-map", "[a]"}));
}

void TestExportCommands::noAudioStream()
{
    EditSpec spec;
    spec.crop = QRect(0, 0, 640, 360);
    // The last argument reports a recording without sound. The command then has to say -an, since
    // mapping 0:a would fail on a stream that is not there.
    const QStringList args = build(spec, probed(1280, 720, 30, false));
    QCOMPARE(graphOf(args), QStringLiteral("[0:v]crop=640:360:0:0[v]"));
    QCOMPARE(args.mid(args.indexOf("-filter_complex") + 2, 3), QStringList({"-map", "[v]", "-an"}));
}

void TestExportCommands::introExample()
{
    // Probed 1920x1080 at 30 fps with audio; trim 2..12; an intro "Demo".
    EditSpec spec;
    spec.trimStart = 2.0f;
    spec.trimEnd = 12.0f;
    spec.introTitle = "Demo";
    DrawtextFiles files(kTexts);
    const QStringList args = build(spec, probed(), true, &files);
    const QString graph =
        "[1:v]copy[main_v];[1:a]anull[main_a];"
        "[0:v]drawtext=fontfile=Arial:textfile=" + kTexts + "/text_1.txt:expansion=none:fontcolor=#FFFFFF:fontsize=75:"
        "x=(w-text_w)/2:y=(h-text_h)/2-43,fade=t=in:st=0:d=0.3,fade=t=out:st=2.20:d=0.3[intro_v];"
        "aevalsrc=0:c=stereo:s=44100:d=2.500[intro_a];"
        "[intro_v][main_v]concat=n=2:v=1:a=0[v];[intro_a][main_a]concat=n=2:v=0:a=1[a]";
    // The colour source has no end of its own, so -t 2.500 before it sets the intro's length. The
    // intro's fade out starts at 2.5 - 0.3 = 2.20, and the output runs for 10 s of recording plus
    // 2.5 s of intro, 12.500.
    QCOMPARE(args, QStringList({kFfmpeg, "-y", "-f", "lavfi", "-t", "2.500", "-i", "color=c=#1A1530:s=1920x1080:r=30",
                                "-ss", "2.000", "-t", "10.000", "-i", kIn, "-filter_complex", graph, "-map", "[v]",
                                "-map", "[a]"})
                       + x264("60", "30")
                       + QStringList({"-c:a", "aac", "-b:a", "192k", "-t", "12.500", "-movflags", "+faststart", "-f",
                                      "mp4", kOut}));
    // One title gives one entry. The graph holds only the path, and the words "Demo" are found
    // only in the entry.
    QCOMPARE(files.entries().size(), qsizetype(1));
    QCOMPARE(files.entries()[0].contents, QByteArray("Demo"));
}

void TestExportCommands::cardSizeFollowsOutputSize()
{
    EditSpec spec;
    spec.outroTitle = "Bye";
    // The card takes the output size, so this works even though the probe has failed. The card's
    // rate falls back to 30.
    spec.outputSize = QSize(1280, 720);
    const QStringList args = build(spec, MediaProbe());
    QVERIFY(args.contains("color=c=#1A1530:s=1280x720:r=30"));
    const QString graph = graphOf(args);
    // The recording is fitted inside 1280x720, padded with black and given square pixels, because
    // concat refuses parts whose size or pixel shape differ. Even sizes are forced for the yuv420p
    // output.
    QVERIFY2(graph.startsWith("[0:v]scale=1280:720:force_original_aspect_ratio=decrease:force_divisible_by=2,"
                              "pad=1280:720:(ow-iw)/2:(oh-ih)/2:black,setsar=1[main_v];[0:a]anull[main_a];"
                              "[1:v]drawtext=fontfile=Arial:textfile="),
             qPrintable(graph));
    // 720 high: title 50, offset 28; the outro has no subtitle.
    QVERIFY2(graph.contains(":fontsize=50:x=(w-text_w)/2:y=(h-text_h)/2-28,fade=t=in:st=0:d=0.3,"
                            "fade=t=out:st=1.20:d=0.3[outro_v];aevalsrc=0:c=stereo:s=44100:d=1.500[outro_a]"),
             qPrintable(graph));
}

void TestExportCommands::cardsFitTheRecording_data()
{
    QTest::addColumn<QRect>("crop");
    QTest::addColumn<bool>("probeOk");
    QTest::addColumn<QString>("mainChain");
    // 1920x1080 comes either from the probe or, when that failed, from the fallback card size.
    const QString fit = "scale=1920:1080:force_original_aspect_ratio=decrease:force_divisible_by=2,"
                        "pad=1920:1080:(ow-iw)/2:(oh-ih)/2:black,setsar=1";
    // The crop leaves 800x400 while the card keeps the recording's 1920x1080, so the cropped
    // picture must be fitted back before the two are joined.
    QTest::newRow("crop without output size") << QRect(100, 50, 800, 400) << true
                                              << "[1:v]crop=800:400:100:50," + fit + "[main_v]";
    // Nothing proves that the source has the card's size, so it is fitted to be sure. Only a known
    // size without a crop can be passed on with copy.
    QTest::newRow("unknown source size") << QRect() << false << "[1:v]" + fit + "[main_v]";
    QTest::newRow("known size, no crop") << QRect() << true << "[1:v]copy[main_v]";
}

void TestExportCommands::cardsFitTheRecording()
{
    QFETCH(QRect, crop);
    QFETCH(bool, probeOk);
    QFETCH(QString, mainChain);
    EditSpec spec;
    spec.crop = crop;
    spec.introTitle = "Hello";
    const QString graph = graphOf(build(spec, probeOk ? probed() : MediaProbe()));
    // The chains are separated by semicolons, and the one for the recording's video comes first.
    QCOMPARE(graph.section(';', 0, 0), mainChain);
}

void TestExportCommands::cardsWithoutSoundGetSilence()
{
    EditSpec spec;
    spec.trimStart = 1.0f;
    spec.introTitle = "Hello";
    spec.speed = 2.0f;
    // 9 s of recording after the trim, at double speed: 4.5 s of silence.
    const QString graph = graphOf(build(spec, probed(1920, 1080, 30, false, 10.0)));
    // concat needs a sound part for the recording as well as for the card, so silence of exactly
    // the recording's edited length stands in for the missing stream. Its chain is the second one
    // in the graph.
    QCOMPARE(graph.section(';', 1, 1), QStringLiteral("aevalsrc=0:c=stereo:s=44100:d=4.500[main_a]"));
}

void TestExportCommands::replaceBeforeAnOutroEnds()
{
    QTemporaryDir dir;
    const QString voice = dir.filePath("voice.wav");
    QFile f(voice);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    EditSpec spec;
    spec.outroTitle = "Bye";
    spec.narrationPath = voice;
    spec.audioMode = "replace";
    // The padded narration would never end, and concat would then never reach the outro. atrim
    // cuts it at the recording's 6 s. The index is 2 because recording and outro come first.
    QCOMPARE(graphOf(build(spec, probed(1920, 1080, 30, true, 6.0))).section(';', 1, 1),
             QStringLiteral("[2:a]aresample=44100,apad,atrim=end=6.000[main_a]"));
    // Length unknown: no padding, so the recording's part still ends.
    QCOMPARE(graphOf(build(spec, MediaProbe())).section(';', 1, 1), QStringLiteral("[2:a]aresample=44100[main_a]"));
}

void TestExportCommands::reencodePredicates_data()
{
    QTest::addColumn<EditSpec>("spec");
    QTest::addColumn<bool>("video");
    QTest::addColumn<bool>("audio");
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Starts each row from a default spec and changes only what the lambda sets, so a result can
    // be put down to that one field.
    auto with = [](auto change) {
        EditSpec s;
        change(s);
        return s;
    };
    QTest::newRow("neutral") << EditSpec() << false << false;
    QTest::newRow("trim") << with([](EditSpec &s) { s.trimStart = 1; s.trimEnd = 2; }) << false << false;
    QTest::newRow("crop") << with([](EditSpec &s) { s.crop = QRect(0, 0, 10, 10); }) << true << false;
    QTest::newRow("output size") << with([](EditSpec &s) { s.outputSize = QSize(640, 360); }) << true << false;
    // A size with a zero side is treated as no size, so it does not force a re-encode.
    QTest::newRow("invalid size") << with([](EditSpec &s) { s.outputSize = QSize(0, 360); }) << false << false;
    QTest::newRow("speed") << with([](EditSpec &s) { s.speed = 1.5f; }) << true << true;
    // NaN is not equal to 1, so it counts as an edit. Both predicates must agree on this for
    // speed, which changes picture and sound together.
    QTest::newRow("speed NaN") << with([nan](EditSpec &s) { s.speed = nan; }) << true << true;
    QTest::newRow("intro") << with([](EditSpec &s) { s.introTitle = "x"; }) << true << true;
    // Only a title makes an intro. A subtitle without one leaves the recording untouched.
    QTest::newRow("subtitle alone") << with([](EditSpec &s) { s.introSubtitle = "x"; }) << false << false;
    // Chapter cards are drawn over the picture and add no time, so the sound can stay as it is. An
    // intro adds a part of its own and therefore touches both.
    QTest::newRow("cards") << with([](EditSpec &s) { s.textCards.append(TextCard{1, 1, "x", ""}); }) << true << false;
    QTest::newRow("zoom") << with([](EditSpec &s) { s.zoomSegments.append(ZoomSegment{}); }) << true << false;
    QTest::newRow("clicks") << with([](EditSpec &s) { s.clicks.append(ClickPoint{}); }) << true << false;
    QTest::newRow("volume") << with([](EditSpec &s) { s.micVolume = 0.0f; }) << false << true;
    QTest::newRow("volume NaN") << with([nan](EditSpec &s) { s.systemVolume = nan; }) << false << true;
    QTest::newRow("narration") << with([](EditSpec &s) { s.narrationPath = "/x.wav"; }) << false << true;
}

void TestExportCommands::reencodePredicates()
{
    QFETCH(EditSpec, spec);
    QFETCH(bool, video);
    QFETCH(bool, audio);
    QCOMPARE(needsVideoReencode(spec), video);
    QCOMPARE(needsAudioReencode(spec), audio);
}

void TestExportCommands::encoderArgs_data()
{
    QTest::addColumn<double>("fps");
    QTest::addColumn<QString>("gop");
    QTest::addColumn<QString>("rate");
    // A rate of 0, one of 300 and NaN are all replaced by 30, while 240 is still accepted.
    QTest::newRow("0") << 0.0 << "60" << "30";
    QTest::newRow("300") << 300.0 << "60" << "30";
    QTest::newRow("NaN") << std::nan("") << "60" << "30";
    // Fractional rates keep three decimals. The gop is twice the rate, rounded: 59.94 becomes 60,
    // and for 1.2 below 2.4 becomes 2.
    QTest::newRow("29.97") << 29.97 << "60" << "29.970";
    QTest::newRow("30000/1001") << 30000.0 / 1001.0 << "60" << "29.970";
    QTest::newRow("1.2") << 1.2 << "2" << "1.200";
    // A rate this close to a whole number is written as that number, 60, without decimals.
    QTest::newRow("59.9995") << 59.9995 << "120" << "60";
    QTest::newRow("240") << 240.0 << "480" << "240";
}

void TestExportCommands::encoderArgs()
{
    QFETCH(double, fps);
    QFETCH(QString, gop);
    QFETCH(QString, rate);
    QCOMPARE(h264MfEncoderArgs(fps), x264(gop, rate));
}

void TestExportCommands::exportPresetIsTheCapturePreset()
{
    // The two constants live in different headers and must stay equal. Wrapping them in QByteArray
    // compares the characters and not the pointers.
    QCOMPARE(QByteArray(kExportX264Preset), QByteArray(velmarinth::recording::dx::DxCaptureEncoder::kX264Preset));
}

void TestExportCommands::pathsAreAbsolute()
{
    // A file named like an option or a protocol stays a file.
    EditSpec spec;
    DrawtextFiles files(kTexts);
    const QStringList args = VideoExporter::buildExportCommand(kFfmpeg, "-i.mp4", "http:x.mp4", spec, probed(), true,
                                                               files);
    // Without a trim the input follows the program, -y and -i, so it stands at index 3.
    QCOMPARE(args.at(3), QDir::current().absoluteFilePath("-i.mp4"));
    QCOMPARE(args.last(), QDir::current().absoluteFilePath("http:x.mp4"));
    // An empty path has to stay empty. Made absolute, it would turn into the current folder.
    QCOMPARE(ffmpegFileArgument(QString()), QString());
}

void TestExportCommands::crop_data()
{
    QTest::addColumn<QRect>("rect");
    QTest::addColumn<QString>("filter");
    // Cut to the picture, this rectangle is the whole 1920x1080 frame, so no filter is needed.
    QTest::newRow("covers all") << QRect(-10, -10, 5000, 5000) << "";
    // Position and size are rounded down to even numbers, as 4:2:0 video needs: 101 to 100 and 801
    // to 800.
    QTest::newRow("odd values") << QRect(101, 51, 801, 401) << "crop=800:400:100:50";
    QTest::newRow("one wide") << QRect(10, 10, 1, 100) << "crop=2:100:10:10";
    // Only one column is left at x = 1919. The width is raised to the minimum of 2, and x moves to
    // 1918 so that 1918 + 2 still fits in 1920.
    QTest::newRow("at the right edge") << QRect(1919, 0, 50, 1080) << "crop=2:1080:1918:0";
    QTest::newRow("null") << QRect() << "";
}

void TestExportCommands::crop()
{
    QFETCH(QRect, rect);
    QFETCH(QString, filter);
    QCOMPARE(buildCropFilter(rect, probed()), filter);
    EditSpec spec;
    spec.crop = rect;
    DrawtextFiles files(kTexts);
    // An empty crop must add no entry at all, because an empty string in the filter list would
    // leave a stray comma once joined.
    QCOMPARE(buildMainVideoFilters(spec, probed(), true, files), filter.isEmpty() ? QStringList() : QStringList{filter});
}

void TestExportCommands::ripples()
{
    // A click at 5000 ms with a trim start of 1 s is drawn from 4.000 on. Four boxes of 0.1 s
    // follow each other and grow from 26 to 146 wide. Half the width is taken off the position, 13
    // and 73, to keep them centred on the click.
    const QStringList filters = buildRippleFilters({ClickPoint{5000, 0.5, 0.25}}, 1.0);
    QCOMPARE(filters.size(), qsizetype(4));
    QCOMPARE(filters[0], QStringLiteral("drawbox=w=26.0:h=26.0:x='0.50000*iw-13.0':y='0.25000*ih-13.0':"
                                        "color=0xFF783C@0.9:thickness=4:enable='between(t,4.000,4.100)'"));
    QCOMPARE(filters[3], QStringLiteral("drawbox=w=146.0:h=146.0:x='0.50000*iw-73.0':y='0.25000*ih-73.0':"
                                        "color=0xFF783C@0.9:thickness=4:enable='between(t,4.300,4.400)'"));
    // 0.3 s before the trim start still draws; 0.5 s before does not.
    QCOMPARE(buildRippleFilters({ClickPoint{700, 0.1, 0.1}}, 1.0).size(), qsizetype(4));
    QCOMPARE(buildRippleFilters({ClickPoint{500, 0.1, 0.1}}, 1.0).size(), qsizetype(0));
    // A position that is not a number would only break the graph.
    QCOMPARE(buildRippleFilters({ClickPoint{500, std::nan(""), 0.1}}, 0.0).size(), qsizetype(0));
}

void TestExportCommands::zoompan()
{
    ZoomSegment s;
    s.startMs = 1000;
    s.endMs = 3000;
    s.level = 2.0;
    s.cx = 0.25;
    s.cy = 0.75;
    s.easeInMs = 400;
    s.easeOutMs = 400;
    // The weight of a segment: it climbs from 0 to 1 over the ease-in, and falls back to 0 at the
    // end. Time is the output frame number divided by the rate. At 1.2 s it is (1.2 - 1.0) / 0.4 =
    // 0.5, so a level of 2 is zoomed to 1.5.
    const QString e = "clip(min(((on/30.000)-1.000)/0.400,(3.000-(on/30.000))/0.400),0,1)";
    // The zoom adds level - 1 times the weight. The centre moves from the middle by the same
    // weight: 0.25 - 0.5 gives -0.25 and 0.75 - 0.5 gives 0.25. The outer clip keeps the visible
    // window inside the frame.
    QCOMPARE(buildZoompanFilter({s}, 0.0, 1920, 1080, 30.0),
             "zoompan=z='(1+(1.0000)*" + e + ")':x='clip((0.5+(-0.25000)*" + e
                 + ")*iw-(iw/zoom)/2,0,iw-iw/zoom)':y='clip((0.5+(0.25000)*" + e
                 + ")*ih-(ih/zoom)/2,0,ih-ih/zoom)':d=1:s=1920x1080:fps=30.000");

    // Eases of 0 are written as 0.050; a rate not above 0 as 30.000; the
    // trim start moves the segment; overlapping segments add up.
    s.easeInMs = 0;
    s.easeOutMs = 0;
    ZoomSegment t = s;
    t.level = 1.5;
    // With 0.5 s trimmed away, the segment from 1 to 3 s runs from 0.500 to 2.500. The second one
    // adds 0.5000 for its level of 1.5.
    const QString two = buildZoompanFilter({s, t}, 0.5, 640, 360, 0.0);
    QVERIFY2(two.startsWith("zoompan=z='(1+(1.0000)*clip(min(((on/30.000)-0.500)/0.050,(2.500-(on/30.000))/0.050),0,1)"
                            "+(0.5000)*clip("),
             qPrintable(two));
    QVERIFY(two.endsWith(":d=1:s=640x360:fps=30.000"));

    // The zoom frame follows the crop, then the output size.
    EditSpec spec;
    spec.zoomSegments = {s};
    spec.crop = QRect(0, 0, 800, 600);
    DrawtextFiles files(kTexts);
    QVERIFY(buildMainVideoFilters(spec, probed(), true, files).last().contains(":s=800x600:fps=30.000"));
    // The output size wins over the crop, which is still set to 800x600 here.
    spec.outputSize = QSize(1280, 720);
    QVERIFY(buildMainVideoFilters(spec, probed(1920, 1080, 29.97), true, files).last().contains(":s=1280x720:fps=29.970"));
}

void TestExportCommands::zoompanSkipsEmptySegments()
{
    ZoomSegment s;
    s.startMs = 2000;
    s.endMs = 2000;
    // A segment that ends where it starts is dropped. With none left the result is empty, and the
    // main filter list must then stay empty too.
    QCOMPARE(buildZoompanFilter({s}, 0.0, 1920, 1080, 30.0), QString());
    EditSpec spec;
    spec.zoomSegments = {s};
    DrawtextFiles files(kTexts);
    QCOMPARE(buildMainVideoFilters(spec, probed(), true, files), QStringList());
}

void TestExportCommands::chapterCards()
{
    DrawtextFiles files(kTexts);
    // Only the first card is drawn: the second has no title, which drops its subtitle as well, and
    // the third lasts 0 s. The speed of 2 divides the times, so 10 to 12 s becomes 5.000 to 6.000.
    const QStringList filters =
        buildChapterCardFilters({TextCard{10.0, 2.0, "Chapter", "Sub"}, TextCard{1.0, 1.0, "", "x"},
                                 TextCard{3.0, 0.0, "Zero", ""}},
                                2.0, probed(), files);
    QCOMPARE(filters,
             QStringList({"drawtext=fontfile=Arial:textfile=" + kTexts + "/text_1.txt:expansion=none:fontcolor=#FFFFFF:"
                          "fontsize=34:box=1:boxcolor=0x111114CC:boxborderw=18:x=(w-text_w)/2:y=86:"
                          "enable='between(t,5.000,6.000)'",
                          "drawtext=fontfile=Arial:textfile=" + kTexts + "/text_2.txt:expansion=none:fontcolor=#C7CBD1:"
                          "fontsize=23:box=1:boxcolor=0x111114CC:boxborderw=14:x=(w-text_w)/2:y=144:"
                          "enable='between(t,5.000,6.000)'"}));
    // Dropped cards leave no text files behind, so the two entries belong to the first card's
    // title and subtitle.
    QCOMPARE(files.entries().size(), qsizetype(2));
    // Small sources keep the minimum sizes: 22, 48, 14 and 94.
    DrawtextFiles more(kTexts);
    const QString small = buildChapterCardFilters({TextCard{0, 1, "a", "b"}}, 1.0, probed(320, 180), more).join(' ');
    QVERIFY(small.contains("fontsize=22:") && small.contains(":y=48:") && small.contains("fontsize=14:")
            && small.contains(":y=94:"));
}

void TestExportCommands::chapterCardsNeedDrawtext()
{
    EditSpec spec;
    spec.textCards = {TextCard{1.0, 2.0, "Chapter", ""}};
    spec.introTitle = "Intro";
    DrawtextFiles files(kTexts);
    // With drawtext reported as unavailable, the chapter cards are left out without an error and
    // the video goes on without them.
    QCOMPARE(buildMainVideoFilters(spec, probed(), false, files), QStringList());
    const QStringList args = build(spec, probed(), false);
    // The intro card is still drawn.
    QVERIFY(graphOf(args).contains("[intro_v]"));
    // The one drawtext left is the intro's title. The flag has no say over intro and outro cards.
    QCOMPARE(graphOf(args).count("drawtext"), 1);
}

void TestExportCommands::titleCardSizes_data()
{
    QTest::addColumn<int>("height");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("subtitle");
    QTest::newRow("1080") << 1080 << "fontsize=75:x=(w-text_w)/2:y=(h-text_h)/2-43"
                          << "fontsize=34:x=(w-text_w)/2:y=(h-text_h)/2+43";
    QTest::newRow("720") << 720 << "fontsize=50:x=(w-text_w)/2:y=(h-text_h)/2-28"
                         << "fontsize=23:x=(w-text_w)/2:y=(h-text_h)/2+28";
    // At this height the font sizes stop at their minimum of 28 and 16, while the offset from the
    // middle keeps shrinking with the height, down to 7.
    QTest::newRow("180") << 180 << "fontsize=28:x=(w-text_w)/2:y=(h-text_h)/2-7"
                         << "fontsize=16:x=(w-text_w)/2:y=(h-text_h)/2+7";
}

void TestExportCommands::titleCardSizes()
{
    QFETCH(int, height);
    QFETCH(QString, title);
    QFETCH(QString, subtitle);
    DrawtextFiles files(kTexts);
    // Splitting at commas works because the card text is not part of the chain, and none of these
    // four filters has a comma inside.
    const QStringList chain = buildTitleCardChain(height, "T", "S", 2.5, files).split(',');
    QCOMPARE(chain.size(), qsizetype(4));
    QVERIFY2(chain[0].endsWith(title) && chain[0].contains("fontcolor=#FFFFFF"), qPrintable(chain[0]));
    QVERIFY2(chain[1].endsWith(subtitle) && chain[1].contains("fontcolor=#9CA3AF"), qPrintable(chain[1]));
    QCOMPARE(chain[2], QStringLiteral("fade=t=in:st=0:d=0.3"));
    QCOMPARE(chain[3], QStringLiteral("fade=t=out:st=2.20:d=0.3"));
}

void TestExportCommands::hostileTextsStayOutOfTheGraph()
{
    // Holds characters that mean something to the filter syntax, a line break, and a %{pts} that
    // drawtext would expand unless told not to.
    const QString hostile = "Q&A: 50% off, it's \\ ; [x] movie=/etc/passwd[m];[m]overlay\nline two %{pts}";
    EditSpec spec;
    spec.introTitle = hostile;
    spec.introSubtitle = hostile;
    spec.outroTitle = hostile;
    spec.textCards = {TextCard{0.5, 1.0, hostile, hostile}};
    DrawtextFiles files(kTexts);
    const QStringList args = build(spec, probed(), true, &files);
    const QString all = args.join('\n');
    QVERIFY(!all.contains("movie="));
    QVERIFY(!all.contains("passwd"));
    QVERIFY(!all.contains("text='"));
    // Five texts are drawn: the intro's title and subtitle, the outro's title, and the chapter's
    // title and subtitle.
    QCOMPARE(all.count("expansion=none"), 5);
    QCOMPARE(files.entries().size(), qsizetype(5));
    // Only the line break is changed, to a space. The rest of the text must reach the file exactly
    // as typed.
    const QByteArray shown = hostile.toUtf8().replace('\n', ' ');
    for (const DrawtextFiles::Entry &e : files.entries()) {
        QCOMPARE(e.contents, shown);
        QVERIFY(e.path.startsWith(kTexts + "/text_"));
        // The colon right after the path shows that it stands in the graph without quotes or
        // escapes, which is why the folder's characters are limited.
        QVERIFY(all.contains("textfile=" + e.path + ":"));
    }
    // A carriage return with its line feed counts as one break and gives one space, not two.
    QCOMPARE(DrawtextFiles::cardText("a\r\nb\rc\nd"), QStringLiteral("a b c d"));
}

void TestExportCommands::textFilesAreWritten()
{
    QTemporaryDir dir;
    DrawtextFiles files(dir.path());
    // The accents check that the file is written as UTF-8, and the line break checks that text is
    // cleaned before it is stored.
    files.add("één\nline");
    files.add("second");
    QString error;
    QVERIFY(files.writeAll(&error));
    QFile f(files.entries()[0].path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(f.readAll()), QStringLiteral("één line"));
    // Masks out the owner's rights, which may vary. What is left must be empty: neither the group
    // nor others may read or write the card texts.
    QCOMPARE(f.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
             QFile::Permissions());

    // Without a folder nothing is written anywhere.
    DrawtextFiles noFolder;
    noFolder.add("x");
    QVERIFY(!noFolder.writeAll(&error));
    // An empty folder name joined with the file name would point to the root folder, so this makes
    // sure no file turned up there.
    QVERIFY(!QFile::exists("/text_1.txt"));

    DrawtextFiles nowhere(QStringLiteral("/nonexistent/folder"));
    nowhere.add("x");
    QVERIFY(!nowhere.writeAll(&error));
    // The message must name the file that could not be written.
    QVERIFY(error.contains("/nonexistent/folder/text_1.txt"));
}

void TestExportCommands::safeFolders_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("safe");
    // The folder's path goes into the filter graph as plain text, so only an absolute path of
    // simple characters is accepted. A colon would end the option there, a comma would end the
    // filter, and a quote would open a quoted part.
    QTest::newRow("temp") << "/tmp/velmarinth-export-aB3xYz" << true;
    QTest::newRow("relative") << "tmp/x" << false;
    QTest::newRow("colon") << "/tmp/a:b" << false;
    QTest::newRow("quote") << "/tmp/it's" << false;
    QTest::newRow("space") << "/tmp/a b" << false;
    QTest::newRow("comma") << "/tmp/a,b" << false;
    // A path with ".." is refused although it is absolute and has no special characters.
    QTest::newRow("dots") << "/tmp/../etc" << false;
    QTest::newRow("unicode") << "/tmp/é" << false;
}

void TestExportCommands::safeFolders()
{
    QFETCH(QString, path);
    QFETCH(bool, safe);
    QCOMPARE(DrawtextFiles::isSafeFolder(path), safe);
}

void TestExportCommands::gifDefaults()
{
    VideoExporter exporter;
    exporter.setFfmpegPath(kFfmpeg); // not there: the drawtext probe leaves its value
    GifExportOptions options;
    options.outputPath = "/takes/out.gif";
    // The frames are split because both steps need them: one copy builds the palette, the other is
    // drawn with it. The height of -2 follows the width and stays even, and -loop 0 repeats the
    // GIF for ever.
    QCOMPARE(exporter.buildGifCommand(kIn, options),
             QStringList({kFfmpeg, "-y", "-hide_banner", "-nostdin", "-i", kIn, "-an", "-filter_complex",
                          "fps=15,scale=720:-2:flags=lanczos,split[a][b];[a]palettegen=stats_mode=diff[p];"
                          "[b][p]paletteuse=dither=bayer:bayer_scale=5:diff_mode=rectangle",
                          "-loop", "0", "-f", "gif", "/takes/out.gif"}));
}

void TestExportCommands::gifClamps_data()
{
    QTest::addColumn<int>("fps");
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("head");
    // The frame rate is held between 1 and 50. The width is rounded down to an even number and is
    // never below 16, so 721 becomes 720 and both 10 and 17 become 16.
    QTest::newRow("0 fps, 721 wide") << 0 << 721 << "fps=1,scale=720:";
    QTest::newRow("60 fps, 10 wide") << 60 << 10 << "fps=50,scale=16:";
    QTest::newRow("17 wide") << 15 << 17 << "fps=15,scale=16:";
}

void TestExportCommands::gifClamps()
{
    QFETCH(int, fps);
    QFETCH(int, width);
    QFETCH(QString, head);
    VideoExporter exporter;
    GifExportOptions options;
    options.fps = fps;
    options.width = width;
    options.outputPath = "/o.gif";
    QVERIFY(valueAfter(exporter.buildGifCommand(kIn, options), "-filter_complex").startsWith(head));
}

void TestExportCommands::gifRanges_data()
{
    QTest::addColumn<double>("start");
    QTest::addColumn<double>("end");
    QTest::addColumn<QStringList>("range");
    QTest::newRow("2 to 5") << 2.0 << 5.0 << QStringList{"-ss", "2.000", "-t", "3.000"};
    // A start below 0 counts as 0 and writes no -ss. The length is then measured from 0, giving
    // 4.000 and not 5.
    QTest::newRow("-1 to 4") << -1.0 << 4.0 << QStringList{"-t", "4.000"};
    // A negative end leaves the length out, so the GIF runs to the end of the recording.
    QTest::newRow("2 to the end") << 2.0 << -1.0 << QStringList{"-ss", "2.000"};
}

void TestExportCommands::gifRanges()
{
    QFETCH(double, start);
    QFETCH(double, end);
    QFETCH(QStringList, range);
    VideoExporter exporter;
    GifExportOptions options;
    options.startSec = start;
    options.endSec = end;
    options.outputPath = "/o.gif";
    const QStringList args = exporter.buildGifCommand(kIn, options);
    // The range starts at index 4, after the program, -y, -hide_banner and -nostdin. Including the
    // following -i shows that nothing else was written before the input.
    QCOMPARE(args.mid(4, range.size() + 1), range + QStringList{"-i"});
}

VELMARINTH_TEST_MAIN_CORE(TestExportCommands)
#include "tst_export_commands.moc"
