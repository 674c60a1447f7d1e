// Edited MP4s and GIFs made by the real ffmpeg from a 4 s 320x180 test
// recording with AAC sound, checked with ffprobe and with frames that ffmpeg
// extracts: every kind of edit, the cards (hostile titles included, which
// must neither break the command nor open a file), the mended combinations,
// the GIF's size, rate and loop, and the earlier file after a failure or a
// cancel.

#include "foundation/AppPaths.h"
#include "recording/export/VideoExporter.h"
#include "tests/export/ExportTestSupport.h"
#include "tests/support/TestMain.h"

#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <functional>
#include <memory>

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

using namespace velmarinth;
using namespace velmarinth::recording;
using namespace velmarinth::test;

namespace {

using SpecSetup = std::function<void(EditSpec &, const QString &dir)>;

// The defaults describe the unedited test recording, so `Expected{}` means that an edit changes
// neither length nor size. Rows fill the fields by position, so a new field belongs at the end.
struct Expected {
    double duration = 4.0;
    int width = 320;
    int height = 180;
    bool audio = true;
    // False for the rows whose edit leaves the video stream alone. Their profile and pixel format
    // are the recording's own and are not checked.
    bool reencoded = true; // H.264 Main from the export's own encoder
};

// What one export reported, in the order it arrived. A run that reached its time limit leaves both
// complete and errors empty.
struct Result {
    QStringList complete;
    QStringList errors;
    QList<int> progress;
};

// Watches a file for any open while it exists.
class OpenWatch {
public:
    explicit OpenWatch(const QString &path)
    {
        // Non-blocking, so that events() can empty the queue and return instead of waiting for an
        // event that should never come. Close-on-exec keeps the descriptor out of the ffmpeg
        // processes started meanwhile.
        m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_fd >= 0)
            m_watch = inotify_add_watch(m_fd, QFile::encodeName(path).constData(), IN_OPEN | IN_ACCESS);
    }
    ~OpenWatch()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool valid() const { return m_fd >= 0 && m_watch >= 0; }
    // Events seen so far.
    int events()
    {
        char buffer[4096];
        int count = 0;
        for (;;) {
            // With the queue empty the read fails at once and ends the loop. Reading also removes
            // the events, so a second call counts only what came after the first. The kernel may
            // merge equal neighbouring events: zero is exact, a higher count is not a number of
            // opens.
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            for (ssize_t i = 0; i < n;) {
                const auto *e = reinterpret_cast<const inotify_event *>(buffer + i);
                ++count;
                // Records differ in size: a fixed header, then `len` bytes of name. Stepping by
                // the header alone would lose the start of the next record whenever a name is
                // present.
                i += ssize_t(sizeof(inotify_event) + e->len);
            }
        }
        return count;
    }

private:
    int m_fd = -1;
    int m_watch = -1;
};

// The usual 0.299, 0.587 and 0.114 weights add up to 1, so the result keeps the 0 to 255 range of
// the channels.
double luminance(QRgb c)
{
    return 0.299 * qRed(c) + 0.587 * qGreen(c) + 0.114 * qBlue(c);
}

// Mean luminance and near-white pixels of the band where a chapter card of
// a 180-high frame sits.
double bandLuminance(const QImage &img)
{
    // The band is 44 rows by 140 columns, 6160 pixels. The image must be at least 230 wide and 80
    // high, which a 320x180 frame is; the coordinates are not checked against its size.
    double sum = 0;
    int n = 0;
    for (int y = 36; y < 80; ++y)
        for (int x = 90; x < 230; ++x, ++n)
            sum += luminance(img.pixel(x, y));
    return n ? sum / n : 0.0;
}

// Counts over the same band as bandLuminance. All three channels have to be above 200, so bright
// but coloured parts of the test picture are not taken for text.
int bandWhite(const QImage &img)
{
    int n = 0;
    for (int y = 36; y < 80; ++y)
        for (int x = 90; x < 230; ++x) {
            const QRgb c = img.pixel(x, y);
            n += qRed(c) > 200 && qGreen(c) > 200 && qBlue(c) > 200 ? 1 : 0;
        }
    return n;
}

} // namespace

// These let a row carry a function that fills in the edit and the values expected from it. The
// macros stand after the unnamed namespace because they need both types and must be at global
// scope themselves.
Q_DECLARE_METATYPE(SpecSetup)
Q_DECLARE_METATYPE(Expected)

class TestExportFfmpeg : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void exports_data();
    void exports();
    void hostileTitlesShowOnTheCard();
    void chapterCardIsDrawn();
    void gif();
    void failureKeepsTheEarlierFile();
    void cancelKeepsTheEarlierFile();

private:
    // Returns at the first completion or error, or when the time is up.
    Result run(const std::function<void()> &start, int timeoutMs = 120000);
    QImage frameAt(const QString &video, double seconds);

    // One directory serves all tests of the class, so each test needs file names of its own, and
    // the checks for leftover partial files look at everything made so far.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Also shared: every test starts its export on the same object, so the previous one must have
    // ended first. Declared after the directory, it is destroyed before it.
    std::unique_ptr<VideoExporter> m_exporter;
    QString m_recording;
    // The same kind of recording without a sound track, for the rows where the export has to
    // manage without one.
    QString m_silent;
};

// Runs once, before the other tests. If a check fails here, Qt Test skips them all, so a missing
// tool or filter shows up as one failure and not as many.
void TestExportFfmpeg::initTestCase()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_recording = makeRecording(m_dir->filePath("recording.mp4"));
    QVERIFY(!m_recording.isEmpty());
    m_silent = makeRecording(m_dir->filePath("silent.mp4"), false);
    QVERIFY(!m_silent.isEmpty());
    // Raw side audio as a desktop take writes it, and a narration.
    QCOMPARE(runProcess("ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "sine=f=330:d=4",
                                   "-ac", "2", "-ar", "44100", "-f", "s16le", m_dir->filePath("system.pcm")}),
             0);
    // Raw samples carry no header, and the rows hand over only paths and volumes. The layout is
    // therefore part of the contract: two channels for the system sound, one for the microphone,
    // both 16-bit at 44100 Hz.
    QCOMPARE(runProcess("ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "sine=f=550:d=4",
                                   "-ac", "1", "-ar", "44100", "-f", "s16le", m_dir->filePath("mic.pcm")}),
             0);
    // Half as long as the recording. The narration rows still expect the full 4 s, so the export
    // must not end where the narration does.
    QCOMPARE(runProcess("ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "sine=f=880:d=2",
                                   m_dir->filePath("narration.wav")}),
             0);
    m_exporter = std::make_unique<VideoExporter>();
    m_exporter->setFfmpegPath(AppPaths::ffmpegPath());
    // The cards need ffmpeg's drawtext filter, which not every build has.
    QVERIFY(m_exporter->drawtextAvailable());
}

Result TestExportFfmpeg::run(const std::function<void()> &start, int timeoutMs)
{
    Result r;
    // Ends the connections when this function returns. The lambdas write into the local result,
    // and the exporter lives on, so without this a later signal would write into a result that is
    // gone.
    QObject context;
    connect(m_exporter.get(), &VideoExporter::exportComplete, &context, [&r](const QString &p) { r.complete << p; });
    connect(m_exporter.get(), &VideoExporter::exportError, &context, [&r](const QString &m) { r.errors << m; });
    connect(m_exporter.get(), &VideoExporter::exportProgress, &context, [&r](int p) { r.progress << p; });
    // Called only after the connections are made, so a signal sent from within the start call
    // itself is recorded too.
    start();
    QElapsedTimer t;
    t.start();
    // The exporter reports through the event loop, so events are processed here while waiting.
    // Reaching the limit returns empty lists, which the callers' comparisons then turn into a
    // failure.
    while (r.complete.isEmpty() && r.errors.isEmpty() && t.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return r;
}

// Takes one frame at the given second and returns a null image if ffmpeg fails. The counter gives
// each picture a new name, so a frame from an earlier call is never read by mistake.
QImage TestExportFfmpeg::frameAt(const QString &video, double seconds)
{
    static int counter = 0;
    const QString png = m_dir->filePath(QStringLiteral("frame-%1.png").arg(++counter));
    if (runProcess("ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-ss", QString::number(seconds, 'f', 3), "-i",
                              video, "-frames:v", "1", png})
        != 0)
        return {};
    // VELMARINTH_GUI_SHOTS keeps the frames looked at.
    const QString shots = qEnvironmentVariable("VELMARINTH_GUI_SHOTS");
    if (!shots.isEmpty() && QDir().mkpath(shots))
        QFile::copy(png, QStringLiteral("%1/export-%2-%3s.png")
                             .arg(shots, QFileInfo(video).completeBaseName(), QString::number(seconds)));
    // One pixel format for all frames, whatever the PNG was stored as, so the pixel checks compare
    // like with like.
    return QImage(png).convertToFormat(QImage::Format_RGB32);
}

// Each row changes only the fields it is about and leaves the rest of the spec at its defaults.
// The output path is not set here, because exports() fills it in after the setup has run.
void TestExportFfmpeg::exports_data()
{
    QTest::addColumn<SpecSetup>("setup");
    QTest::addColumn<bool>("silentInput");
    QTest::addColumn<Expected>("expected");

    QTest::newRow("trim only, stream copy")
        << SpecSetup([](EditSpec &s, const QString &) { s.trimStart = 1.0f; s.trimEnd = 3.0f; }) << false
        << Expected{2.0, 320, 180, true, false};
    // The odd 161x91 has to become 160x90: yuv420p stores colour for blocks of 2x2 pixels, so both
    // sides must be even.
    QTest::newRow("crop") << SpecSetup([](EditSpec &s, const QString &) { s.crop = QRect(40, 20, 161, 91); }) << false
                          << Expected{4.0, 160, 90};
    QTest::newRow("output size") << SpecSetup([](EditSpec &s, const QString &) {
        s.outputSize = QSize(640, 360);
        s.project.duration = 4.0;
    }) << false << Expected{4.0, 640, 360};
    QTest::newRow("ripples") << SpecSetup([](EditSpec &s, const QString &) {
        s.clicks = {ClickPoint{1000, 0.5, 0.5}, ClickPoint{2500, 0.2, 0.8}};
    }) << false << Expected{};
    QTest::newRow("eased zoom") << SpecSetup([](EditSpec &s, const QString &) {
        ZoomSegment z;
        z.startMs = 500;
        z.endMs = 3000;
        z.cx = 0.3;
        z.cy = 0.6;
        s.zoomSegments = {z};
    }) << false << Expected{};
    QTest::newRow("speed 2") << SpecSetup([](EditSpec &s, const QString &) { s.speed = 2.0f; }) << false
                             << Expected{2.0};
    // The trim is in the recording's own time and the speed applies to what is left: (3 - 1) / 2 =
    // 1 s.
    QTest::newRow("speed 2 with a trim")
        << SpecSetup([](EditSpec &s, const QString &) { s.speed = 2.0f; s.trimStart = 1.0f; s.trimEnd = 3.0f; })
        << false << Expected{1.0};
    // The titles are full of characters with a meaning in ffmpeg's filter syntax, a line break
    // included. The length adds up as 2.5 s intro + 4 s recording + 1.5 s outro = 8 s.
    QTest::newRow("intro and outro, hostile titles") << SpecSetup([](EditSpec &s, const QString &) {
        s.introTitle = "a: b ' c % d , e \\ f ; [g] h\nmovie=/etc/passwd";
        s.introSubtitle = "%{pts} '[x]";
        s.outroTitle = "end', drawbox=c=red";
    }) << false << Expected{8.0};
    // Chapter cards lie over the picture and add no time, unlike the intro and outro. A card gives
    // its start and its length: the first covers 0.5 to 2.0 s, the second 2.5 to 3.5 s and has no
    // subtitle.
    QTest::newRow("chapter cards") << SpecSetup([](EditSpec &s, const QString &) {
        s.textCards = {TextCard{0.5, 1.5, "First: it's 100%", "and more"}, TextCard{2.5, 1.0, "Second", ""}};
    }) << false << Expected{};
    QTest::newRow("system and microphone mix") << SpecSetup([](EditSpec &s, const QString &dir) {
        s.systemAudioPath = dir + "/system.pcm";
        s.micAudioPath = dir + "/mic.pcm";
        s.systemVolume = 0.8f;
        s.micVolume = 1.2f;
    }) << false << Expected{4.0, 320, 180, true, false};
    QTest::newRow("narration ducks") << SpecSetup([](EditSpec &s, const QString &dir) {
        s.narrationPath = dir + "/narration.wav";
    }) << false << Expected{4.0, 320, 180, true, false};
    QTest::newRow("narration replaces") << SpecSetup([](EditSpec &s, const QString &dir) {
        s.narrationPath = dir + "/narration.wav";
        s.audioMode = "replace";
    }) << false << Expected{4.0, 320, 180, true, false};

    // Combinations the cards used to break.
    QTest::newRow("card with a crop, no output size") << SpecSetup([](EditSpec &s, const QString &) {
        // Without an output size the 200x120 crop does not set the frame size here: the row
        // expects the recording's 320x180, the defaults of Expected. The intro adds 2.5 s to the 4
        // s.
        s.crop = QRect(0, 0, 200, 120);
        s.introTitle = "Cropped";
    }) << false << Expected{6.5};
    QTest::newRow("card with an odd output size") << SpecSetup([](EditSpec &s, const QString &) {
        // Odd in shape, not in number: 300x200 is 3:2 while the recording is 16:9. The file must
        // have exactly the size asked for, and the outro adds 1.5 s.
        s.outputSize = QSize(300, 200);
        s.project.duration = 4.0;
        s.outroTitle = "Odd";
    }) << false << Expected{5.5, 300, 200};
    // The export must have a sound track although the recording has none. The row after this one
    // has no card and expects the file to stay without sound.
    QTest::newRow("card on a recording without sound")
        << SpecSetup([](EditSpec &s, const QString &) { s.introTitle = "Silent"; }) << true << Expected{6.5};
    QTest::newRow("no sound, video edit")
        << SpecSetup([](EditSpec &s, const QString &) { s.crop = QRect(0, 0, 160, 90); }) << true
        << Expected{4.0, 160, 90, false};
    QTest::newRow("narration replaces before an outro") << SpecSetup([](EditSpec &s, const QString &dir) {
        s.narrationPath = dir + "/narration.wav";
        s.audioMode = "replace";
        s.outroTitle = "Bye";
    }) << false << Expected{5.5};
    // The only sound is the 2 s narration, yet the file must last for the whole intro and
    // recording, 2.5 + 4 = 6.5 s.
    QTest::newRow("narration over a recording without sound") << SpecSetup([](EditSpec &s, const QString &dir) {
        s.narrationPath = dir + "/narration.wav";
        s.introTitle = "Voice";
    }) << true << Expected{6.5};
}

void TestExportFfmpeg::exports()
{
    QFETCH(SpecSetup, setup);
    QFETCH(bool, silentInput);
    QFETCH(Expected, expected);
    EditSpec spec;
    setup(spec, m_dir->path());
    // The row's name becomes the file name, so no row can pass on a file that another one left
    // behind.
    spec.outputPath = m_dir->filePath(QStringLiteral("%1.mp4").arg(QTest::currentDataTag()).replace(' ', '_'));
    const Result r = run([&] { m_exporter->startExport(silentInput ? m_silent : m_recording, spec); });
    QCOMPARE(r.errors, QStringList());
    QCOMPARE(r.complete, QStringList{spec.outputPath});
    // Progress has to end at 100 also for edits that make the output shorter or longer than the
    // recording.
    QCOMPARE(r.progress.last(), 100);

    const QJsonObject probe = ffprobeJson(spec.outputPath);
    const QJsonObject video = firstStream(probe, "video");
    const QJsonObject audio = firstStream(probe, "audio");
    QCOMPARE(video.value("codec_name").toString(), QStringLiteral("h264"));
    QCOMPARE(video.value("width").toInt(), expected.width);
    QCOMPARE(video.value("height").toInt(), expected.height);
    if (expected.reencoded) {
        QCOMPARE(video.value("profile").toString(), QStringLiteral("Main"));
        QCOMPARE(video.value("pix_fmt").toString(), QStringLiteral("yuv420p"));
    }
    // Checked both ways: a sound track that should not be there fails as well as a missing one.
    QCOMPARE(!audio.isEmpty(), expected.audio);
    if (expected.audio)
        QCOMPARE(audio.value("codec_name").toString(), QStringLiteral("aac"));
    const double duration = formatDuration(probe);
    // Video ends on whole frames and AAC on whole blocks of samples, so the length cannot be met
    // exactly.
    QVERIFY2(std::abs(duration - expected.duration) < 0.2, qPrintable(QString::number(duration)));
    QCOMPARE(partialFiles(m_dir->path()), QStringList());
}

void TestExportFfmpeg::hostileTitlesShowOnTheCard()
{
    // A title that would open a file if it reached the filter text.
    const QString canary = m_dir->filePath("canary.txt");
    QVERIFY(writeFile(canary, "secret"));
    // Set up after the file was written; otherwise the test's own opening of it would be counted.
    OpenWatch watch(canary);
    QVERIFY(watch.valid());
    EditSpec spec;
    // Closes the quoted text and goes on with filters that would read the canary, once as a movie
    // and once as a text file. The chapter title below tries the same with a filter graph of its
    // own.
    spec.introTitle = "x',movie=" + canary + "[m];[m]null,drawtext=textfile=" + canary + ":text='y";
    // drawtext evaluates %{...} in its text unless expansion is turned off. This one holds a
    // division by zero, so it has to be drawn as plain characters.
    spec.outroTitle = "%{eif:1/0:d} \\' : ,";
    spec.textCards = {TextCard{1.0, 1.0, "z'[a];movie=" + canary + "[b];[a][b]overlay", ""}};
    spec.outputPath = m_dir->filePath("hostile.mp4");
    const Result r = run([&] { m_exporter->startExport(m_recording, spec); });
    QCOMPARE(r.errors, QStringList());
    QCOMPARE(r.complete.size(), qsizetype(1));
    // A finished export alone would not prove this, since ffmpeg could have opened the file and
    // still succeeded.
    QCOMPARE(watch.events(), 0);

    // The intro card: the dark card colour, with light text in the middle.
    const QImage card = frameAt(spec.outputPath, 1.0);
    QVERIFY(!card.isNull());
    const QRgb corner = card.pixel(4, 4);
    // The corner holds no text, so it shows the bare card colour, 26, 21, 48. The tolerance of 8
    // allows for the conversion to YUV and the lossy encoding.
    QVERIFY2(std::abs(qRed(corner) - 0x1A) < 8 && std::abs(qGreen(corner) - 0x15) < 8 && std::abs(qBlue(corner) - 0x30) < 8,
             qPrintable(QString::number(corner, 16)));
    // Counts light pixels in the middle half of the height. The card itself is far darker than
    // 170, so they can only come from the title, which shows that the text was drawn and not
    // dropped.
    int light = 0;
    for (int y = card.height() / 4; y < card.height() * 3 / 4; ++y)
        for (int x = 0; x < card.width(); ++x)
            light += luminance(card.pixel(x, y)) > 170 ? 1 : 0;
    QVERIFY2(light > 100, qPrintable(QString::number(light)));
    // The picture outside the cards is the recording's.
    QVERIFY(frameAt(spec.outputPath, 4.0).pixel(4, 4) != corner);
}

// The card covers 1.0 to 3.0 s. The frame at 2.0 s lies inside it and the one at 3.5 s after it,
// and each is compared with the recording at the same moment, because the test picture moves.
void TestExportFfmpeg::chapterCardIsDrawn()
{
    EditSpec spec;
    spec.textCards = {TextCard{1.0, 2.0, "Chapter one", ""}};
    spec.outputPath = m_dir->filePath("chapter.mp4");
    QCOMPARE(run([&] { m_exporter->startExport(m_recording, spec); }).complete.size(), qsizetype(1));

    // In the card's band near the top: a dark box with light text on it,
    // where the recording has its own picture.
    const QImage withCard = frameAt(spec.outputPath, 2.0);
    const QImage original = frameAt(m_recording, 2.0);
    QVERIFY(!withCard.isNull() && !original.isNull());
    // The light text raises the mean a little, so the dark box has to bring the band below 60
    // percent of the original in spite of it.
    QVERIFY2(bandLuminance(withCard) < bandLuminance(original) * 0.6,
             qPrintable(QStringLiteral("%1 %2").arg(bandLuminance(withCard)).arg(bandLuminance(original))));
    QVERIFY2(bandWhite(withCard) > 30, qPrintable(QString::number(bandWhite(withCard))));
    // After the card the band is the recording's again.
    QVERIFY(std::abs(bandLuminance(frameAt(spec.outputPath, 3.5)) - bandLuminance(frameAt(m_recording, 3.5))) < 10);
}

// Asks for values a GIF export has to adjust. The odd width 201 becomes 200, and the height
// follows the 16:9 shape: 200 * 180 / 320 = 112.5, taken down to 112.
void TestExportFfmpeg::gif()
{
    GifExportOptions options;
    options.startSec = 1.0;
    options.endSec = 3.0;
    options.width = 201;
    // GIF frame delays are whole hundredths of a second, so 60 fps cannot be stored. A delay of 2
    // hundredths gives the 50 fps expected below.
    options.fps = 60;
    options.outputPath = m_dir->filePath("clip.gif");
    const Result r = run([&] { m_exporter->startGifExport(m_recording, options); });
    QCOMPARE(r.errors, QStringList());
    QCOMPARE(r.complete, QStringList{options.outputPath});
    const QJsonObject probe = ffprobeJson(options.outputPath);
    const QJsonObject video = firstStream(probe, "video");
    QCOMPARE(video.value("codec_name").toString(), QStringLiteral("gif"));
    QCOMPARE(video.value("width").toInt(), 200);
    QCOMPARE(video.value("height").toInt(), 112);
    QCOMPARE(video.value("r_frame_rate").toString(), QStringLiteral("50/1"));
    QVERIFY(firstStream(probe, "audio").isEmpty());
    const double duration = formatDuration(probe);
    QVERIFY2(std::abs(duration - 2.0) < 0.1, qPrintable(QString::number(duration)));

    // The application extension that makes it loop for ever.
    QByteArray out;
    // The marker is 14 bytes long, so the loop block starts at i + 14: its size 3, the id 1, a
    // two-byte count with the low byte first, and a closing 0. A count of 0 means no end.
    QCOMPARE(runProcess(TestEnv::python(),
                        {"-c",
                         "import sys\n"
                         "d = open(sys.argv[1], 'rb').read()\n"
                         "assert d[:6] in (b'GIF87a', b'GIF89a')\n"
                         "i = d.find(b'\\x21\\xff\\x0bNETSCAPE2.0')\n"
                         "assert i > 0, 'no loop block'\n"
                         "block = d[i + 14:i + 19]\n"
                         "assert block[0] == 3 and block[1] == 1 and block[4] == 0, block\n"
                         "print('loops', int.from_bytes(block[2:4], 'little'))\n",
                         options.outputPath},
                        &out),
             0);
    QCOMPARE(out.trimmed(), QByteArray("loops 0"));
}

// The target already exists when the export fails. It must keep its bytes, so the output may only
// take its place after ffmpeg has succeeded, and the unfinished file must be removed.
void TestExportFfmpeg::failureKeepsTheEarlierFile()
{
    const QString target = m_dir->filePath("kept.mp4");
    QVERIFY(writeFile(target, "the user's earlier export"));
    // Not a recording: ffmpeg refuses it.
    const QString bogus = m_dir->filePath("bogus.mp4");
    QVERIFY(writeFile(bogus, QByteArray(4096, 'x')));
    EditSpec spec;
    spec.outputPath = target;
    spec.speed = 2.0f;
    const Result r = run([&] { m_exporter->startExport(bogus, spec); });
    QCOMPARE(r.complete, QStringList());
    // Exactly one error and no completion: the failure must not be reported twice.
    QCOMPARE(r.errors.size(), qsizetype(1));
    QVERIFY2(r.errors[0].startsWith("ffmpeg exited with code "), qPrintable(r.errors[0]));
    QCOMPARE(readAll(target), QByteArray("the user's earlier export"));
    QCOMPARE(partialFiles(m_dir->path()), QStringList());
}

// Cancelling has to be silent, with neither an error nor a completion, and has to leave the target
// and the directory as they were.
void TestExportFfmpeg::cancelKeepsTheEarlierFile()
{
    // Long enough to be cancelled while it runs.
    const QString longRecording = m_dir->filePath("long.mp4");
    QCOMPARE(runProcess("ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                   "testsrc2=s=1280x720:r=30:d=60", "-c:v", "libx264", "-preset", "ultrafast",
                                   longRecording}, nullptr, 120000),
             0);
    const QString target = m_dir->filePath("cancelled.mp4");
    QVERIFY(writeFile(target, "the user's earlier export"));
    EditSpec spec;
    spec.outputPath = target;
    // The card makes the export encode the picture anew. An export that only copied the streams
    // could be over before the cancel arrives.
    spec.introTitle = "Long";
    // The spies are in place before the start, so no early signal is missed.
    QSignalSpy progress(m_exporter.get(), &VideoExporter::exportProgress);
    QSignalSpy errors(m_exporter.get(), &VideoExporter::exportError);
    QSignalSpy complete(m_exporter.get(), &VideoExporter::exportComplete);
    m_exporter->startExport(longRecording, spec);
    // Waits for a first sign of progress, so that the cancel hits an export already under way and
    // not one that is still starting.
    QVERIFY(progress.wait(60000));
    m_exporter->cancel();
    QTRY_VERIFY_WITH_TIMEOUT(!m_exporter->isRunning(), 20000);
    // Keeps the event loop going a little longer, so that a signal arriving late after the stop
    // would still be counted below.
    QTest::qWait(200);
    QCOMPARE(errors.size(), 0);
    QCOMPARE(complete.size(), 0);
    QCOMPARE(readAll(target), QByteArray("the user's earlier export"));
    QCOMPARE(partialFiles(m_dir->path()), QStringList());
}

VELMARINTH_TEST_MAIN_CORE(TestExportFfmpeg)
#include "tst_export_ffmpeg.moc"
