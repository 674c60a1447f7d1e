// The video exporter with scripted ffmpeg and ffprobe stand-ins: refusals,
// one export at a time, a silent cancel, the probe it runs or skips, the
// output it chooses, the earlier file kept on failure, outputs that would
// overwrite an input, and the ffmpeg and ffprobe paths.

#include "recording/export/VideoExporter.h"
#include "tests/export/ExportTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestMain.h"

#include <QSignalSpy>
#include <QTemporaryDir>

#include <cmath>
#include <limits>
#include <memory>

#include <unistd.h>

using namespace velmarinth;
using namespace velmarinth::recording;
using namespace velmarinth::test;

namespace {

// Plays ffmpeg from files beside the script. Each call is logged as one line in calls.log, and the
// empty for loop leaves the last argument, the output, in $out. The mode file picks the ending;
// without it, or with an unknown word, the run succeeds at 5 s of output time. In hang mode the
// started file is made after the partial output, so a test that sees it knows both exist, and exec
// puts sleep in the shell's place, so ending the process leaves no child behind.
const QByteArray kFakeFfmpeg = R"sh(dir=$(dirname "$0")
printf '%s\n' "ffmpeg $*" >> "$dir/calls.log"
if [ "$1" = "-filters" ]; then cat "$dir/filters.txt" 2>/dev/null; exit 0; fi
for out; do :; done
case "$(cat "$dir/mode" 2>/dev/null)" in
  fail) echo 'Conversion failed!'; exit 1;;
  hang) printf partial > "$out"; : > "$dir/started"; exec sleep 30;;
  *) echo 'frame=1 time=00:00:05.00 speed=1x'; sleep 0.3; printf video > "$out"; exit 0;;
esac
)sh";

// Prints probe.json and exits with the code in probe.exit, or 0 without that file. The JSON is
// printed even when the code reports a failure, which failedProbeWarns relies on.
const QByteArray kFakeFfprobe = R"sh(dir=$(dirname "$0")
printf '%s\n' "ffprobe $*" >> "$dir/calls.log"
cat "$dir/probe.json" 2>/dev/null
exit "$(cat "$dir/probe.exit" 2>/dev/null || echo 0)"
)sh";

// The shape of ffmpeg's filter list: a legend, a rule, then one filter per line with its name in
// the second column.
const QByteArray kFilters = " T.. = Timeline support\n ---\n T.C drawtext          V->V       Draw text.\n";

// Describes a 320 x 180 video at 30 frames a second with an audio stream. The duration is quoted
// because ffprobe prints it as a string.
QByteArray probeJson(double duration)
{
    return QStringLiteral(R"({"streams": [{"codec_type": "video", "width": 320, "height": 180, "r_frame_rate": "30/1"},
        {"codec_type": "audio"}], "format": {"duration": "%1"}})")
        .arg(duration)
        .toUtf8();
}

// What watch() collects from one run. total() counts only the signals that end a run, so progress
// alone does not stop the wait.
struct Results {
    QList<int> progress;
    QStringList complete;
    QStringList errors;
    int total() const { return int(complete.size() + errors.size()); }
};

} // namespace

// init() gives each test, and each data row, a new folder and exporter. The tests steer the two
// scripts through files in that folder (mode, filters.txt, probe.json, probe.exit) and read what
// was run from calls.log. A running export is followed with watch(), a refused one with
// expectRefusal().
class TestVideoExporter : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void refusals_data();
    void refusals();
    void trimTolerance();
    void gifRefusals_data();
    void gifRefusals();
    void oneExportAtATime();
    void cancelIsSilent();
    void cancelWhenIdle();
    void nextExportFromTheResultSlot();
    void destroyingCancels();
    void outputSizeSkipsTheProbe();
    void failedProbeWarns();
    void defaultOutputAndPartialFile();
    void failureKeepsTheEarlierFile();
    void overwritingAnInputIsRefused_data();
    void overwritingAnInputIsRefused();
    void gifProgress_data();
    void gifProgress();
    void toolPaths();
    void drawtextProbe();
    void drawtextIsProbedWhenFirstNeeded();
    void cardTextsLiveForTheRun();

private:
    void expectRefusal(const std::function<void()> &start, const QString &message);
    Results watch(VideoExporter &exporter, int timeoutMs = 20000);
    QString path(const QString &name) const { return m_dir->filePath(name); }
    // One line per call of either script, oldest first. Arguments are joined by single spaces, so
    // splitting a line again works only while no argument holds a space.
    QStringList calls() const { return QString::fromUtf8(readAll(path("calls.log"))).split('\n', Qt::SkipEmptyParts); }
    // A failing QVERIFY returns from this helper only; the test is marked as failed but its next
    // lines still run.
    void setMode(const QByteArray &mode) { QVERIFY(writeFile(path("mode"), mode)); }

    // Declared before m_exporter so that it is destroyed after it: the folder outlives an export
    // still using it.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<VideoExporter> m_exporter;
    QString m_input;
    QString m_tmp;
};

void TestVideoExporter::initTestCase()
{
    // Card texts go to a folder of this test's own.
    m_tmp = TestEnv::root() + "/tmp";
    QVERIFY(QDir().mkpath(m_tmp));
    // Qt takes its temporary folder from TMPDIR. The default QTemporaryDir of init() lands there
    // too, which is why the card text checks filter by name.
    qputenv("TMPDIR", m_tmp.toUtf8());
}

void TestVideoExporter::init()
{
    // The old exporter goes before its folder is replaced, so a run left over from a failed test
    // ends while its files still exist.
    m_exporter.reset();
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(!writeScript(path("ffmpeg"), kFakeFfmpeg).isEmpty());
    QVERIFY(!writeScript(path("ffprobe"), kFakeFfprobe).isEmpty());
    QVERIFY(writeFile(path("filters.txt"), kFilters));
    QVERIFY(writeFile(path("probe.json"), probeJson(12.0)));
    m_input = path("take.mov");
    QVERIFY(writeFile(m_input, "recording"));
    m_exporter = std::make_unique<VideoExporter>();
    // Naming ffmpeg also settles ffprobe, which is taken from the same folder, so both scripts are
    // in use from here on.
    m_exporter->setFfmpegPath(path("ffmpeg"));
    // The hang script sleeps for 30 s, far longer than the 3 s stall time and the half second of
    // cancel wait set here.
    VideoExporter::Timings timings;
    timings.worker.pollMs = 100;
    timings.worker.stallMs = 3000;
    timings.worker.cancelWaitMs = 500;
    m_exporter->setTimings(timings);
    QFile::remove(path("calls.log"));
}

// Runs the event loop until the first complete or error signal, or until the timeout, when the
// result has neither. It connects after the export was started, so a refusal sent during the start
// call is missed; expectRefusal() is for those.
Results TestVideoExporter::watch(VideoExporter &exporter, int timeoutMs)
{
    Results r;
    // All three connections hang on this one object, so deleting it drops them together.
    auto *context = new QObject(&exporter);
    connect(&exporter, &VideoExporter::exportProgress, context, [&r](int p) { r.progress << p; });
    connect(&exporter, &VideoExporter::exportComplete, context, [&r](const QString &p) { r.complete << p; });
    connect(&exporter, &VideoExporter::exportError, context, [&r](const QString &m) { r.errors << m; });
    QElapsedTimer t;
    t.start();
    while (r.total() == 0 && t.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    // The lambdas hold a reference to r, so they must be disconnected before the function returns;
    // a later signal would write to a dead object.
    delete context;
    return r;
}

void TestVideoExporter::expectRefusal(const std::function<void()> &start, const QString &message)
{
    // The spies have to exist before start() runs, because the error is sent during that call.
    QSignalSpy errors(m_exporter.get(), &VideoExporter::exportError);
    QSignalSpy complete(m_exporter.get(), &VideoExporter::exportComplete);
    start();
    // Refusals arrive at once, and nothing starts.
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors.at(0).at(0).toString(), message);
    QVERIFY(!m_exporter->isRunning());
    // Gives a run that was started by mistake time to show up in the log or as a signal.
    QTest::qWait(200);
    QCOMPARE(complete.size(), 0);
    // Encoding runs begin with -y, so a -filters query in the log does not count as a start.
    QCOMPARE(calls().filter("ffmpeg -y").size(), qsizetype(0));
}

void TestVideoExporter::refusals_data()
{
    QTest::addColumn<bool>("inputExists");
    QTest::addColumn<EditSpec>("spec");
    QTest::addColumn<QString>("message");
    // Builds a spec that differs from the defaults only in what the given change sets, so each row
    // has one reason to be refused.
    const auto with = [](auto change) {
        EditSpec s;
        change(s);
        return s;
    };
    // The %1 is filled in by refusals(): Qt Test builds this table before init() makes the row's
    // folder, so the input path is not known yet.
    QTest::newRow("missing input") << false << EditSpec() << "Input file not found: %1";
    QTest::newRow("trim end before start") << true << with([](EditSpec &s) { s.trimStart = 5; s.trimEnd = 4; })
                                           << "The trim end must be after the trim start.";
    // NaN compares false with everything, so a plain check for speed <= 0 would let it pass, and
    // infinity is above 0. Both need to be refused in their own right.
    for (float speed : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()})
        QTest::addRow("speed %g", double(speed)) << true << with([speed](EditSpec &s) { s.speed = speed; })
                                                 << "The export speed must be a number above 0.";
}

void TestVideoExporter::refusals()
{
    QFETCH(bool, inputExists);
    QFETCH(EditSpec, spec);
    QFETCH(QString, message);
    // init() has already written the input, so the missing one is made by deleting it.
    if (!inputExists)
        QFile::remove(m_input);
    spec.outputPath = path("out.mp4");
    expectRefusal([&] { m_exporter->startExport(m_input, spec); },
                  message.contains("%1") ? message.arg(m_input) : message);
    // A refusal leaves neither an output nor a partial file in the folder.
    QVERIFY(!QFile::exists(spec.outputPath));
    QCOMPARE(partialFiles(m_dir->path()), QStringList());
}

// An end slightly after the start is still refused: 0.04 s is too short and 0.06 s is enough, so
// the limit lies between them. The second export also shows that a refusal leaves the exporter
// usable.
void TestVideoExporter::trimTolerance()
{
    EditSpec spec;
    spec.outputPath = path("out.mp4");
    spec.trimStart = 5.0f;
    spec.trimEnd = 5.04f;
    expectRefusal([&] { m_exporter->startExport(m_input, spec); }, "The trim end must be after the trim start.");
    spec.trimEnd = 5.06f;
    m_exporter->startExport(m_input, spec);
    const Results r = watch(*m_exporter);
    QCOMPARE(r.errors, QStringList());
    QCOMPARE(r.complete, QStringList{spec.outputPath});
}

void TestVideoExporter::gifRefusals_data()
{
    QTest::addColumn<double>("start");
    QTest::addColumn<double>("end");
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("message");
    QTest::newRow("no output") << 0.0 << -1.0 << "" << "No GIF output path";
    // The end is after the start, but 0.04 s still counts as no longer than a frame.
    QTest::newRow("range too short") << 2.0 << 2.04 << "out.gif" << "The GIF range must be longer than a frame.";
    QTest::newRow("range reversed") << 4.0 << 2.0 << "out.gif" << "The GIF range must be longer than a frame.";
}

void TestVideoExporter::gifRefusals()
{
    QFETCH(double, start);
    QFETCH(double, end);
    QFETCH(QString, output);
    QFETCH(QString, message);
    GifExportOptions options;
    options.startSec = start;
    options.endSec = end;
    // path("") would name the test's folder, which is not an empty output path, so the empty case
    // is passed on as it is.
    options.outputPath = output.isEmpty() ? QString() : path(output);
    expectRefusal([&] { m_exporter->startGifExport(m_input, options); }, message);
}

// The hang script keeps a GIF export running while one export of each kind is tried. Both share
// the same lock, so a GIF run also blocks a video one.
void TestVideoExporter::oneExportAtATime()
{
    setMode("hang");
    GifExportOptions gif;
    gif.outputPath = path("out.gif");
    m_exporter->startGifExport(m_input, gif);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(path("started")), 10000);
    QVERIFY(m_exporter->isRunning());

    EditSpec spec;
    spec.outputPath = path("out.mp4");
    QSignalSpy errors(m_exporter.get(), &VideoExporter::exportError);
    m_exporter->startExport(m_input, spec);
    m_exporter->startGifExport(m_input, gif);
    // No events are processed between the calls and this line, so both refusals must have been
    // sent directly.
    QCOMPARE(errors.size(), 2);
    QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("Export already in progress"));
    QCOMPARE(errors.at(1).at(0).toString(), QStringLiteral("Export already in progress"));
    // The running export goes on.
    QVERIFY(m_exporter->isRunning());
    // The hung run is ended here, not left for the next init() to stop.
    m_exporter->cancel();
    QTRY_VERIFY_WITH_TIMEOUT(!m_exporter->isRunning(), 10000);
}

void TestVideoExporter::cancelIsSilent()
{
    setMode("hang");
    QVERIFY(writeFile(path("out.mp4"), "earlier"));
    EditSpec spec;
    spec.outputPath = path("out.mp4");
    QSignalSpy errors(m_exporter.get(), &VideoExporter::exportError);
    QSignalSpy complete(m_exporter.get(), &VideoExporter::exportComplete);
    m_exporter->startExport(m_input, spec);
    // Waiting for the marker makes sure the cancel hits a running ffmpeg that has already written
    // part of its output.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(path("started")), 10000);
    m_exporter->cancel();
    QTRY_VERIFY_WITH_TIMEOUT(!m_exporter->isRunning(), 10000);
    // Leaves time for a late signal to arrive before the counts are checked.
    QTest::qWait(300);
    QCOMPARE(errors.size(), 0);
    QCOMPARE(complete.size(), 0);
    // The script had written "partial" by then, so the old content shows that the output path
    // itself was not touched.
    QCOMPARE(readAll(path("out.mp4")), QByteArray("earlier"));
    QCOMPARE(partialFiles(m_dir->path()), QStringList());

    // A new export is accepted once the cancelled one has ended.
    setMode("ok");
    // The mode "ok" matches no case of its own in the script and falls to the successful one.
    m_exporter->startExport(m_input, spec);
    const Results r = watch(*m_exporter);
    QCOMPARE(r.complete, QStringList{spec.outputPath});
    QCOMPARE(readAll(path("out.mp4")), QByteArray("video"));
}

// With nothing running, cancel() does nothing and reports nothing.
void TestVideoExporter::cancelWhenIdle()
{
    QSignalSpy errors(m_exporter.get(), &VideoExporter::exportError);
    m_exporter->cancel();
    QVERIFY(!m_exporter->isRunning());
    QCOMPARE(errors.size(), 0);
}

void TestVideoExporter::nextExportFromTheResultSlot()
{
    // A receiver may start the next export as soon as one ends, while the
    // finished run's thread may still be winding down.
    EditSpec first;
    first.outputPath = path("first.mp4");
    EditSpec second;
    second.outputPath = path("second.mp4");
    QStringList errors;
    QStringList complete;
    connect(m_exporter.get(), &VideoExporter::exportError, this, [&errors](const QString &m) { errors << m; });
    // Starts the second export from inside the first one's signal. The check on the path matters:
    // without it the second result would start another export, and so on without end. The lambdas
    // refer to local variables, so no run may be left when the test returns.
    connect(m_exporter.get(), &VideoExporter::exportComplete, this, [&](const QString &p) {
        complete << p;
        if (p == first.outputPath)
            m_exporter->startExport(m_input, second);
    });
    m_exporter->startExport(m_input, first);
    QTRY_COMPARE_WITH_TIMEOUT(complete.size(), qsizetype(2), 20000);
    QCOMPARE(errors, QStringList());
    QCOMPARE(complete, QStringList({first.outputPath, second.outputPath}));
    // Running may stay true for a moment after the result signal, so this is polled.
    QTRY_VERIFY(!m_exporter->isRunning());
}

void TestVideoExporter::destroyingCancels()
{
    setMode("hang");
    QVERIFY(writeFile(path("out.mp4"), "earlier"));
    EditSpec spec;
    spec.outputPath = path("out.mp4");
    m_exporter->startExport(m_input, spec);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(path("started")), 10000);
    // The checks follow with no event loop between, so the destructor itself has to stop ffmpeg
    // and remove the partial file before it returns.
    m_exporter.reset();
    QCOMPARE(readAll(path("out.mp4")), QByteArray("earlier"));
    QCOMPARE(partialFiles(m_dir->path()), QStringList());
}

void TestVideoExporter::outputSizeSkipsTheProbe()
{
    EditSpec spec;
    spec.outputPath = path("out.mp4");
    // With the output size and the project's duration both given, the export can run without
    // asking ffprobe for anything.
    spec.outputSize = QSize(640, 360);
    spec.project.duration = 10.0;
    m_exporter->startExport(m_input, spec);
    const Results r = watch(*m_exporter);
    QCOMPARE(r.errors, QStringList());
    // time=00:00:05.00 of the project's 10 s.
    QCOMPARE(r.progress.value(0), 50);
    const QString log = calls().join('\n');
    QVERIFY2(!log.contains("ffprobe"), qPrintable(log));

    // Without an output size the input is probed (12 s).
    spec.outputSize = QSize();
    m_exporter->startExport(m_input, spec);
    const Results probed = watch(*m_exporter);
    // 5 of 12 s is 41.67, cut to 41. The project's 10 s is still set and would give 50, so the
    // probed duration takes precedence.
    QCOMPARE(probed.progress.value(0), 41);
    QVERIFY(calls().join('\n').contains("ffprobe -v quiet -print_format json -show_format -show_streams " + m_input));
}

void TestVideoExporter::failedProbeWarns()
{
    // Valid JSON, but ffprobe failed: nothing is taken from it.
    QVERIFY(writeFile(path("probe.exit"), "1"));
    // Has to be in place before the export starts, since the warning is logged during it.
    LogCapture log;
    EditSpec spec;
    spec.outputPath = path("out.mp4");
    spec.speed = 2.0f;
    spec.project.duration = 20.0;
    m_exporter->startExport(m_input, spec);
    const Results r = watch(*m_exporter);
    QCOMPARE(log.count("VideoExporter: ffprobe failed — progress will be approximate"), 1);
    QCOMPARE(r.errors, QStringList());
    // The project's 20 s at double speed: 10 s.
    QCOMPARE(r.progress.value(0), 50);
    // Unprobed: encoded at 30 fps, audio assumed.
    const QString command = calls().filter(QStringLiteral("ffmpeg -y")).value(0);
    // The atempo filter shows that the sound is sped up along with the picture, at the same factor
    // of 2.
    QVERIFY2(command.contains("-r 30 ") && command.contains("[0:a]atempo=2.00[a]"), qPrintable(command));
}

void TestVideoExporter::defaultOutputAndPartialFile()
{
    EditSpec spec; // no output path: beside the input
    spec.crop = QRect(0, 0, 160, 90);
    m_exporter->startExport(m_input, spec);
    const Results r = watch(*m_exporter);
    // The name comes from the input's base name, and its .mov gives way to .mp4.
    const QString expected = path("take_edited.mp4");
    QCOMPARE(r.complete, QStringList{expected});
    QCOMPARE(readAll(expected), QByteArray("video"));
    QCOMPARE(r.progress.last(), 100);
    // ffmpeg wrote a hidden partial file beside the target, its format named.
    const QStringList args = calls().filter("ffmpeg -y").value(0).split(' ');
    const QString written = args.last();
    // ffmpeg picks the format from the file extension, and .part tells it nothing, so -f has to
    // name it.
    QCOMPARE(args.at(args.size() - 3), QStringLiteral("-f"));
    QCOMPARE(args.at(args.size() - 2), QStringLiteral("mp4"));
    QVERIFY2(written.startsWith(path(".take_edited.")) && written.endsWith(".part"), qPrintable(written));
    // The partial file is gone once the export is complete, and its content is at the target.
    QVERIFY(!QFile::exists(written));
}

void TestVideoExporter::failureKeepsTheEarlierFile()
{
    setMode("fail");
    QVERIFY(writeFile(path("out.mp4"), "earlier"));
    EditSpec spec;
    spec.outputPath = path("out.mp4");
    // The title makes the export create a card text folder, whose removal is checked at the end.
    spec.introTitle = "Title";
    m_exporter->startExport(m_input, spec);
    const Results r = watch(*m_exporter);
    // The message carries the exit code and what ffmpeg printed, with its final line break kept.
    QCOMPARE(r.errors, QStringList{"ffmpeg exited with code 1: Conversion failed!\n"});
    QCOMPARE(readAll(path("out.mp4")), QByteArray("earlier"));
    QCOMPARE(partialFiles(m_dir->path()), QStringList());
    // The card text folder went with the export.
    QTRY_COMPARE(QDir(m_tmp).entryList({"velmarinth-export-*"}, QDir::Dirs), QStringList());
}

void TestVideoExporter::overwritingAnInputIsRefused_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("same path") << "same";
    QTest::newRow("through a symbolic link") << "symlink";
    QTest::newRow("a hard link") << "hardlink";
    QTest::newRow("through ..") << "dotdot";
    QTest::newRow("the narration") << "narration";
    QTest::newRow("the system audio") << "system";
    QTest::newRow("gif over its input") << "gif";
}

void TestVideoExporter::overwritingAnInputIsRefused()
{
    QFETCH(QString, how);
    EditSpec spec;
    spec.outputPath = m_input;
    // The link has a path of its own, so the refusal depends on following it to the input.
    if (how == "symlink") {
        spec.outputPath = path("link.mov");
        QVERIFY(QFile::link(m_input, spec.outputPath));
    } else if (how == "hardlink") {
        spec.outputPath = path("hard.mov");
        // A hard link has no target to follow: both names belong to one file, so comparing
        // resolved paths is not enough and the files' identity has to be compared.
        QCOMPARE(::link(QFile::encodeName(m_input).constData(), QFile::encodeName(spec.outputPath).constData()), 0);
    } else if (how == "dotdot") {
        // The folder has to exist, or the system could not resolve the path through it.
        QVERIFY(QDir(m_dir->path()).mkdir("sub"));
        spec.outputPath = path("sub/../take.mov");
    } else if (how == "narration" || how == "system") {
        // Here the output clashes with a second input, not the recording. The conditional below
        // selects which of the two spec fields gets the same path.
        spec.outputPath = path("voice.wav");
        QVERIFY(writeFile(spec.outputPath, "voice"));
        (how == "narration" ? spec.narrationPath : spec.systemAudioPath) = spec.outputPath;
    }
    // The message shows the path as it was given, not the file it resolves to.
    const QString message = "The export would overwrite its own input: " + spec.outputPath;
    if (how == "gif") {
        GifExportOptions options;
        options.endSec = 2.0;
        options.outputPath = m_input;
        expectRefusal([&] { m_exporter->startGifExport(m_input, options); }, "The export would overwrite its own input: " + m_input);
    } else {
        expectRefusal([&] { m_exporter->startExport(m_input, spec); }, message);
    }
    QCOMPARE(readAll(m_input), QByteArray("recording"));
}

void TestVideoExporter::gifProgress_data()
{
    QTest::addColumn<int>("probeExit");
    QTest::addColumn<double>("start");
    QTest::addColumn<QList<int>>("progress");
    // ffmpeg reports 5 s: of 12 s that is 41 after cutting, and from 2 s on only 10 s remain,
    // which gives 50. When the probe fails no duration is known, so nothing but the final 100 is
    // sent.
    QTest::newRow("probed 12 s") << 0 << 0.0 << QList<int>{41, 100};
    QTest::newRow("probed, from 2 s") << 0 << 2.0 << QList<int>{50, 100};
    QTest::newRow("probe failed") << 1 << 0.0 << QList<int>{100};
}

void TestVideoExporter::gifProgress()
{
    QFETCH(int, probeExit);
    QFETCH(double, start);
    QFETCH(QList<int>, progress);
    QVERIFY(writeFile(path("probe.exit"), QByteArray::number(probeExit)));
    GifExportOptions options;
    options.startSec = start;
    options.outputPath = path("out.gif");
    m_exporter->startGifExport(m_input, options);
    const Results r = watch(*m_exporter);
    QCOMPARE(r.complete, QStringList{options.outputPath});
    // The whole list is compared, so a repeated or extra value fails as well.
    QCOMPARE(r.progress, progress);
    const QStringList args = calls().filter("ffmpeg -y").value(0).split(' ');
    QCOMPARE(args.at(args.size() - 3), QStringLiteral("-f"));
    QCOMPARE(args.at(args.size() - 2), QStringLiteral("gif"));
}

void TestVideoExporter::toolPaths()
{
    // An exporter of its own, because init() has already given m_exporter a path and the defaults
    // are wanted here.
    VideoExporter exporter;
    QCOMPARE(exporter.ffprobePath(), QStringLiteral("ffprobe"));
    // Neither file has to exist: setting the path only works out the folder that ffprobe is
    // expected in.
    exporter.setFfmpegPath("/opt/tools/ffmpeg");
    QCOMPARE(exporter.ffmpegPath(), QStringLiteral("/opt/tools/ffmpeg"));
    QCOMPARE(exporter.ffprobePath(), QStringLiteral("/opt/tools/ffprobe"));
    // An empty path is ignored and the earlier one stays.
    exporter.setFfmpegPath(QString());
    QCOMPARE(exporter.ffmpegPath(), QStringLiteral("/opt/tools/ffmpeg"));
    // A bare name is looked up on PATH, never in the working folder.
    exporter.setFfmpegPath("ffmpeg");
    QCOMPARE(exporter.ffprobePath(), QStringLiteral("ffprobe"));
}

void TestVideoExporter::drawtextProbe()
{
    QVERIFY(m_exporter->drawtextAvailable());
    // The name only begins with drawtext, so a search for that text anywhere in the list would
    // wrongly find it; the whole name has to match.
    QVERIFY(writeFile(path("filters.txt"), " T.C drawtext2  V->V  Not it.\n"));
    LogCapture log;
    // Setting the path again, even to the same value, discards the known answer, so the changed
    // list is read.
    m_exporter->setFfmpegPath(path("ffmpeg"));
    QVERIFY(!m_exporter->drawtextAvailable());
    QCOMPARE(log.count("VideoExporter: bundled ffmpeg is missing the `drawtext` filter — chapter title cards will be "
                       "disabled"),
             1);

    // Chapter cards are left out, the intro card is not.
    EditSpec spec;
    spec.outputPath = path("out.mp4");
    spec.introTitle = "Intro";
    spec.textCards = {TextCard{0.0, 1.0, "Chapter", ""}};
    m_exporter->startExport(m_input, spec);
    QCOMPARE(watch(*m_exporter).errors, QStringList());
    // One drawtext in the command is the intro's; the chapter card would have added another.
    QCOMPARE(calls().filter("ffmpeg -y").value(0).count("drawtext"), 1);

    // A program that cannot start leaves the value as it was.
    m_exporter->setFfmpegPath(path("missing/ffmpeg"));
    // The last answer was no, and it stays no. The lines below do the same from yes, so a failed
    // start does not simply fall back to a fixed value.
    QVERIFY(!m_exporter->drawtextAvailable());
    QVERIFY(writeFile(path("filters.txt"), kFilters));
    m_exporter->setFfmpegPath(path("ffmpeg"));
    QVERIFY(m_exporter->drawtextAvailable());
    m_exporter->setFfmpegPath(path("missing/ffmpeg"));
    QVERIFY(m_exporter->drawtextAvailable());
}

void TestVideoExporter::drawtextIsProbedWhenFirstNeeded()
{
    // Counts the -filters queries in the log, which is the number of times ffmpeg was asked.
    const auto probes = [this] { return calls().filter(QStringLiteral("ffmpeg -filters")).size(); };
    // Making an exporter and naming its ffmpeg run nothing.
    {
        // It goes out of scope before the count, so destroying an unused exporter is covered too.
        VideoExporter fresh;
        fresh.setFfmpegPath(path("ffmpeg"));
    }
    QCOMPARE(probes(), qsizetype(0));

    // The first export asks once; later ones use the answer.
    EditSpec spec;
    spec.outputPath = path("out.mp4");
    // The chapter card is what makes this export need the answer about drawtext.
    spec.textCards = {TextCard{0.0, 1.0, "Chapter", ""}};
    m_exporter->startExport(m_input, spec);
    QCOMPARE(watch(*m_exporter).errors, QStringList());
    QCOMPARE(probes(), qsizetype(1));
    QCOMPARE(calls().filter("ffmpeg -y").value(0).count("drawtext"), 1);
    m_exporter->startExport(m_input, spec);
    QCOMPARE(watch(*m_exporter).errors, QStringList());
    // The log keeps growing over both exports, so a count still at 1 means the second did not ask.
    QCOMPARE(probes(), qsizetype(1));

    // Another ffmpeg is asked again, when next needed.
    QVERIFY(writeFile(path("filters.txt"), " T.C drawtext2  V->V  Not it.\n"));
    m_exporter->setFfmpegPath(path("ffmpeg"));
    // Setting the path only marks the answer as out of date; the query itself waits for the first
    // call that needs it, and the second call below reuses the result.
    QCOMPARE(probes(), qsizetype(1));
    QVERIFY(!m_exporter->drawtextAvailable());
    QVERIFY(!m_exporter->drawtextAvailable());
    QCOMPARE(probes(), qsizetype(2));
}

void TestVideoExporter::cardTextsLiveForTheRun()
{
    // While ffmpeg runs, its text files hold the titles, in a private folder.
    setMode("hang");
    EditSpec spec;
    spec.outputPath = path("out.mp4");
    // The quote, colon and percent sign have a meaning in ffmpeg's filter syntax. From a text file
    // read with expansion=none they arrive unchanged, and only the line break becomes a space.
    spec.introTitle = "it's: 50%\nnew line";
    m_exporter->startExport(m_input, spec);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(path("started")), 10000);
    const QStringList folders = QDir(m_tmp).entryList({"velmarinth-export-*"}, QDir::Dirs);
    QCOMPARE(folders.size(), qsizetype(1));
    const QString folder = m_tmp + "/" + folders[0];
    // The mask keeps the owner, group and other bits and leaves out Qt's separate bits for the
    // current user. Only the owner's three may be set, which is mode 700.
    QCOMPARE(QFile::permissions(folder) & QFile::Permissions(QFlag(0x7077)),
             QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QCOMPARE(readAll(folder + "/text_1.txt"), QByteArray("it's: 50% new line"));
    QVERIFY(calls().filter("ffmpeg -y").value(0).contains("textfile=" + folder + "/text_1.txt:expansion=none"));
    m_exporter->cancel();
    QTRY_VERIFY_WITH_TIMEOUT(!m_exporter->isRunning(), 10000);
    // Removal is polled because it may come slightly after the run is reported as ended.
    QTRY_VERIFY(!QFile::exists(folder));
}

VELMARINTH_TEST_MAIN_CORE(TestVideoExporter)
#include "tst_video_exporter.moc"
