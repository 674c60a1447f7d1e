// A desktop take's rules, each on its own: output sizes and bit rates, which
// frame indices each pace tick writes (with pauses), the audio mix's time
// limit and argument lists, the take folder that never reuses a folder, the
// promotion of the video-only file, and the stub source's contract.

#include "recording/capture/CpuH264Writer.h"
#include "recording/capture/DesktopTakeFinalizer.h"
#include "recording/edit/SessionFile.h"
#include "recording/capture/DesktopTakeMath.h"
#include "recording/capture/StubDesktopCaptureSource.h"
#include "recording/edit/PauseLedger.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

using namespace velmarinth::recording;
using namespace velmarinth::recording::desktoptake;

namespace {

// Checks the desktop take's rules by calling its helpers directly and comparing results with
// worked values. The arithmetic rules mostly run from tables, while the pacing tests feed each
// step's last index into the next call, as a running take must. The folder, promotion and recovery
// tests work on real files in temporary folders, and recovery is judged by the session.json it
// leaves behind. The stub tests need a running event loop, because its frames come from a timer.
// No state is shared between tests, so each can run alone. Times are in ticks of 100 ns, hence
// 10000 to a millisecond.
constexpr qint64 kMs = 10000; // ticks per millisecond

// An existing file is truncated first, so the result holds exactly these bytes. Parent folders are
// not created: a missing one makes open fail and the call return false, so the tests make their
// folders beforehand.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// A file that cannot be opened reads as an empty array, the same as an empty file. The callers
// compare with non-empty text, so a lost file still fails their check.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

// QtTest runs each private slot as a test, except that a slot named with the suffix _data fills
// the table for the slot of the same name, which then runs once per row. Renaming one of such a
// pair without the other breaks the link.
class TstDesktopTakeRules : public QObject {
    Q_OBJECT

private slots:
    void outputSides_data();
    void outputSides();
    void regionToOutput_data();
    void regionToOutput();
    void bitrates_data();
    void bitrates();
    void takeSizes_data();
    void takeSizes();
    void paceTicksInOrder();
    void paceAtSixty();
    void pausedTicksWriteNothing();
    // Inside this class the slot's name hides the function pictureSeconds of the namespace, so the
    // tests must call that one as desktoptake::pictureSeconds.
    void pictureSeconds();
    void muxTimeouts_data();
    void muxTimeouts();
    void muxArgumentsOneTrack();
    void muxArgumentsTwoTracks();
    void muxArgumentsWithoutPicture();
    void takeFolderClash();
    void takeFolderUncreatable();
    void promotionReplacesTarget();
    void promotionKeepsTempWhenTargetUnwritable();
    void recoveryOfASilentTakeAndNothingElse();
    void recoveryKeepsTheTakesRate();
    void stubContract();
    void stubDeliversFrames();
};

// Sides go down to the next even number but never below 2, so 1365 gives 1364 while 0 and 1 are
// raised to 2. The zero row keeps an empty picture from producing a size of zero.
void TstDesktopTakeRules::outputSides_data()
{
    QTest::addColumn<int>("pixels");
    QTest::addColumn<int>("side");
    QTest::newRow("one pixel") << 1 << 2;
    QTest::newRow("zero") << 0 << 2;
    QTest::newRow("odd") << 1365 << 1364;
    QTest::newRow("even") << 1920 << 1920;
    QTest::newRow("three") << 3 << 2;
}

void TstDesktopTakeRules::outputSides()
{
    QFETCH(int, pixels);
    QFETCH(int, side);
    QCOMPARE(evenSide(pixels), side);
}

// The scaled rectangle keeps its odd sides; only the output size is made even. A change that evens
// the physical rectangle itself would fail the first two rows.
void TstDesktopTakeRules::regionToOutput_data()
{
    QTest::addColumn<QRect>("region");
    QTest::addColumn<double>("ratio");
    QTest::addColumn<QRect>("physical");
    QTest::addColumn<QSize>("output");
    // 961.5 x 541.5 truncates to 961 x 541, made even.
    QTest::newRow("641x361 at 1.5") << QRect(0, 0, 641, 361) << 1.5 << QRect(0, 0, 961, 541) << QSize(960, 540);
    QTest::newRow("641x361 at 1") << QRect(0, 0, 641, 361) << 1.0 << QRect(0, 0, 641, 361) << QSize(640, 360);
    // A region on a monitor right of the primary one keeps its place.
    QTest::newRow("second monitor") << QRect(2000, 100, 400, 300) << 1.0 << QRect(2000, 100, 400, 300)
                                    << QSize(400, 300);
    // 11 and 21 times 1.5 are 16.5 and 31.5, which become 16 and 31: the origin is truncated like
    // the sides, not rounded to 17 and 32.
    QTest::newRow("origin scaled too") << QRect(11, 21, 100, 100) << 1.5 << QRect(16, 31, 150, 150) << QSize(150, 150);
}

void TstDesktopTakeRules::regionToOutput()
{
    QFETCH(QRect, region);
    QFETCH(double, ratio);
    QFETCH(QRect, physical);
    QFETCH(QSize, output);
    QCOMPARE(physicalRect(region, ratio), physical);
    QCOMPARE(evenSize(physicalRect(region, ratio).size()), output);
}

// The rows fit a tenth of a bit per pixel and frame, held between 2000000 and 24000000. At 30 fps,
// 1920 x 1080 x 3 is 6220800; 640 x 360 x 3 is only 691200 and is raised to the lower bound.
void TstDesktopTakeRules::bitrates_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("bitrate");
    QTest::newRow("1080p") << QSize(1920, 1080) << 6220800;
    QTest::newRow("lower bound") << QSize(640, 360) << 2000000;
    QTest::newRow("upper bound, not 24883200") << QSize(3840, 2160) << 24000000;
}

void TstDesktopTakeRules::bitrates()
{
    QFETCH(QSize, size);
    QFETCH(int, bitrate);
    QCOMPARE(captureBitrate(size.width(), size.height(), 30), bitrate);
}

// The video size of a take: the picture's own (even), or with the 1080p
// choice one larger than 1920x1080 scaled down into it, aspect kept.
void TstDesktopTakeRules::takeSizes_data()
{
    QTest::addColumn<QSize>("pixels");
    QTest::addColumn<bool>("fit1080");
    QTest::addColumn<QSize>("output");
    QTest::newRow("native 1440p") << QSize(2560, 1440) << false << QSize(2560, 1440);
    QTest::newRow("1440p to 1080p") << QSize(2560, 1440) << true << QSize(1920, 1080);
    QTest::newRow("4K to 1080p") << QSize(3840, 2160) << true << QSize(1920, 1080);
    // Wider than 16:9: the width meets the box first.
    QTest::newRow("ultrawide") << QSize(3440, 1440) << true << QSize(1920, 802);
    // Taller: the height does.
    QTest::newRow("portrait region") << QSize(1000, 2000) << true << QSize(540, 1080);
    QTest::newRow("only wider") << QSize(2000, 1000) << true << QSize(1920, 960);
    // Never enlarged; odd sides made even as always.
    QTest::newRow("small window") << QSize(801, 601) << true << QSize(800, 600);
    QTest::newRow("exactly 1080p") << QSize(1920, 1080) << true << QSize(1920, 1080);
}

void TstDesktopTakeRules::takeSizes()
{
    QFETCH(QSize, pixels);
    QFETCH(bool, fit1080);
    QFETCH(QSize, output);
    QCOMPARE(takeOutputSize(pixels, fit1080), output);
}

// The ticks of one take, as the source's pace timer would see them.
void TstDesktopTakeRules::paceTicksInOrder()
{
    struct Tick {
        qint64 ms;
        qint64 first;
        qint64 end;
    };
    // The first tick writes frame 0 whenever it comes; 66 ms in, indices 1
    // and 2 (one repeat); a 2 s stall writes 31 frames, skipping 29; a tick
    // with nothing new writes nothing.
    const QList<Tick> ticks{{0, 0, 0}, {66, 1, 2}, {70, 3, -1}, {2066, 32, 62}, {2100, 63, 63}};
    // -1 stands for no frame written yet, which is what lets the first tick ask for frame 0.
    qint64 last = -1;
    for (const Tick &t : ticks) {
        const PaceStep step = paceStep(t.ms * kMs, last);
        QCOMPARE(step.writes(), t.end >= t.first);
        // A step that writes nothing must leave the last index alone. After the 70 ms tick it is
        // still 2, and the stall at 2066 ms is counted from there.
        if (!step.writes())
            continue;
        QCOMPARE(step.first, t.first);
        QCOMPARE(step.end, t.end);
        last = step.end;
    }
    // The stall makes indices 3 to 62 due, 60 in all. Only the newest 31 are written, 32 to 62, so
    // a long stall cannot set off an unbounded burst of repeats, yet the index still catches up
    // with the clock.
    QCOMPARE(paceStep(2066 * kMs, 2).count(), 31);
    // The first tick late: still only frame 0.
    QCOMPARE(paceStep(500 * kMs, -1).end, 0);
}

// At 60 fps a frame lasts 166666 ticks: twice the indices for the same
// time, and the picture's length counts them at that rate.
void TstDesktopTakeRules::paceAtSixty()
{
    // A second has 10000000 ticks; divided by 60 that is 166666.67, cut to a whole number. Lengths
    // must be built from this truncated value, not from 1 / 60, to match the frames written.
    QCOMPARE(frameTicks(60), qint64(166666));
    QCOMPARE(frameTicks(30), kFrameTicks);
    // Rates the settings do not offer count as 30.
    QCOMPARE(frameTicks(25), kFrameTicks);
    QCOMPARE(takeFps(60), 60);
    QCOMPARE(takeFps(0), 30);
    qint64 last = paceStep(0, -1, 60).end;
    QCOMPARE(last, 0);
    // 33 ms is 1.98 frames at this rate, so indices 1 and 2 are due, where at 30 fps the same tick
    // would reach only index 1.
    const PaceStep step = paceStep(33 * kMs, last, 60);
    QCOMPARE(step.first, 1);
    QCOMPARE(step.end, 2);
    QCOMPARE(paceStep(1000 * kMs, 2, 60).end, 60);
    // The first argument is the last index, not a count, so 59 means 60 frames: 0.9999996 s at 60
    // fps and 1.9999998 s when the same index is read at 30.
    QCOMPARE(desktoptake::pictureSeconds(59, 60), 60 * 166666 / 1e7);
    QCOMPARE(desktoptake::pictureSeconds(59, 30), 60 * 333333 / 1e7);
}

void TstDesktopTakeRules::pausedTicksWriteNothing()
{
    PauseLedger pauses;
    qint64 last = 0; // frame 0 written at the start
    // With no pause in the ledger the active time equals the time passed in: 100 ms is 3 frames.
    last = paceStep(activeTicks(100 * kMs, pauses), last).end; // index 3
    QCOMPARE(last, 3);
    pauses.beginPause(100 * kMs);
    QVERIFY(pauses.isPaused()); // the source writes nothing while this holds
    // After a 5 s pause the index goes on from the active time, no jump.
    pauses.endPause(5100 * kMs);
    // 5166 ms less the 5000 ms pause leaves 166 ms of active time, 4.98 frames, so indices 4 and 5
    // are due. Without the subtraction the index would leap to 155.
    const PaceStep after = paceStep(activeTicks(5166 * kMs, pauses), last);
    QCOMPARE(after.first, 4);
    QCOMPARE(after.end, 5);
}

void TstDesktopTakeRules::pictureSeconds()
{
    // -1 is the last index of a take that wrote no frame, and its length is exactly zero.
    QCOMPARE(desktoptake::pictureSeconds(-1), 0.0);
    QCOMPARE(desktoptake::pictureSeconds(29), 30 * 333333 / 1e7);
    // 370 frames of 333333 ticks are 12.333321 s. Three decimals is the form in which the length
    // reaches the mix's -t argument.
    QCOMPARE(QString::number(desktoptake::pictureSeconds(369), 'f', 3), QStringLiteral("12.333"));
}

// The rows fit two minutes plus half a millisecond for each millisecond of picture, capped at one
// hour. A minute gives 120000 + 30000 = 150000; two hours would give 3720000 and is cut to
// 3600000.
void TstDesktopTakeRules::muxTimeouts_data()
{
    QTest::addColumn<double>("seconds");
    QTest::addColumn<int>("timeoutMs");
    QTest::newRow("two hours") << 7200.0 << 3600000;
    QTest::newRow("a minute") << 60.0 << 150000;
    QTest::newRow("no length") << 0.0 << 120000;
    // 1.0015 s adds 500.75 ms, of which only 500 is kept.
    QTest::newRow("fraction truncated") << 1.0015 << 120500;
}

void TstDesktopTakeRules::muxTimeouts()
{
    QFETCH(double, seconds);
    QFETCH(int, timeoutMs);
    QCOMPARE(muxTimeoutMs(seconds), timeoutMs);
}

void TstDesktopTakeRules::muxArgumentsOneTrack()
{
    AudioMuxSpec spec;
    spec.videoPath = QStringLiteral("/s/t/_video_noaudio.mp4");
    spec.outputPath = QStringLiteral("/s/t/recording.mp4");
    spec.inputs = {AudioMuxInput{QStringLiteral("/s/t/_system.pcm"), QStringLiteral("f32le"), 48000, 2}};
    spec.pictureSeconds = desktoptake::pictureSeconds(369);
    // The order is part of the rule, since ffmpeg applies input options to the next -i. Raw PCM
    // has no header, so format, rate and channels must stand before its path. The video is input
    // 0, which makes the first sound track 1:a. apad adds silence without end, and -t stops the
    // output at the picture's length.
    const QStringList expected{"-y", "-i", "/s/t/_video_noaudio.mp4", "-f", "f32le", "-ar", "48000", "-ac", "2",
                               "-i", "/s/t/_system.pcm", "-map", "0:v", "-map", "1:a", "-af", "apad", "-c:v",
                               "copy", "-c:a", "aac", "-b:a", "192k", "-t", "12.333", "-movflags", "+faststart",
                               "/s/t/recording.mp4"};
    QCOMPARE(buildAudioMuxArgs(spec), expected);
}

void TstDesktopTakeRules::muxArgumentsTwoTracks()
{
    AudioMuxSpec spec;
    spec.videoPath = QStringLiteral("/s/v.mp4");
    spec.outputPath = QStringLiteral("/s/r.mp4");
    spec.inputs = {AudioMuxInput{QStringLiteral("/s/sys.pcm"), QStringLiteral("f32le"), 48000, 2},
                   AudioMuxInput{QStringLiteral("/s/mic.pcm"), QStringLiteral("s16le"), 44100, 1}};
    spec.pictureSeconds = 2.0;
    const QStringList args = buildAudioMuxArgs(spec);
    // Two tracks need a filter graph: each is first brought to 48000 Hz stereo, as the second
    // comes in at 44100 Hz mono, then both are mixed. duration=longest keeps the longer track
    // whole, and apad moves inside the graph, after the mix. The map then names the graph's result
    // instead of an input.
    const QStringList expected{
        "-y", "-i", "/s/v.mp4", "-f", "f32le", "-ar", "48000", "-ac", "2", "-i", "/s/sys.pcm", "-f", "s16le", "-ar",
        "44100", "-ac", "1", "-i", "/s/mic.pcm", "-filter_complex",
        "[1:a]aformat=sample_rates=48000:channel_layouts=stereo[a0];[2:a]aformat=sample_rates=48000:channel_layouts="
        "stereo[a1];[a0][a1]amix=inputs=2:duration=longest:dropout_transition=0,apad[aout]",
        "-map", "0:v", "-map", "[aout]", "-c:v", "copy", "-c:a", "aac", "-b:a", "192k", "-t", "2.000", "-movflags",
        "+faststart", "/s/r.mp4"};
    QCOMPARE(args, expected);
}

void TstDesktopTakeRules::muxArgumentsWithoutPicture()
{
    AudioMuxSpec spec;
    spec.videoPath = QStringLiteral("/v.mp4");
    spec.outputPath = QStringLiteral("/r.mp4");
    QVERIFY(buildAudioMuxArgs(spec).isEmpty()); // nothing to mix
    spec.inputs = {AudioMuxInput{QStringLiteral("/a.pcm"), QStringLiteral("f32le"), 48000, 2}};
    const QStringList args = buildAudioMuxArgs(spec);
    // With no picture length set, apad and -t must go together: padding without a time limit would
    // make an output that never ends.
    QVERIFY(!args.contains(QStringLiteral("apad")));
    QVERIFY(!args.contains(QStringLiteral("-t")));
    QCOMPARE(args.last(), QStringLiteral("/r.mp4"));
    // A relative path is made absolute, so it can never read as an option.
    spec.inputs.first().path = QStringLiteral("-evil.pcm");
    QVERIFY(buildAudioMuxArgs(spec).contains(QDir::current().absoluteFilePath(QStringLiteral("-evil.pcm"))));
}

void TstDesktopTakeRules::takeFolderClash()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString base = QStringLiteral("20260101_120000");
    QStringList ids;
    for (int i = 0; i < 3; ++i) {
        QString id;
        QString folder;
        // The first round also shows that missing parents are created, as neither nested nor
        // sessions exists yet. Later rounds pass the same base and must get a new folder each
        // time, numbered from _2.
        QVERIFY(createTakeFolder(root.filePath(QStringLiteral("nested/sessions")), base, &id, &folder));
        QVERIFY(QFileInfo(folder).isDir());
        QCOMPARE(QFileInfo(folder).fileName(), id);
        ids << id;
    }
    QCOMPARE(ids, (QStringList{base, base + "_2", base + "_3"}));
    // A file in the way counts as taken too.
    QVERIFY(writeFile(root.filePath(QStringLiteral("nested/sessions/") + base + "_4"), "x"));
    QString id;
    // The folder result may be null when the caller wants only the id.
    QVERIFY(createTakeFolder(root.filePath(QStringLiteral("nested/sessions")), base, &id, nullptr));
    QCOMPARE(id, base + "_5");
}

void TstDesktopTakeRules::takeFolderUncreatable()
{
    if (::geteuid() == 0)
        QSKIP("root writes into read-only folders");
    QTemporaryDir root;
    // The owner may list and enter the folder but not write to it, so creating sessions inside it
    // fails.
    QVERIFY(QFile::setPermissions(root.path(), QFile::ReadOwner | QFile::ExeOwner));
    QString error;
    QString id = QStringLiteral("untouched");
    QVERIFY(!createTakeFolder(root.filePath(QStringLiteral("sessions")), QStringLiteral("20260101_120000"), &id,
                              nullptr, &error));
    // On failure the id keeps its former value, so a caller must go by the return value and not by
    // whether the id is filled.
    QCOMPARE(id, QStringLiteral("untouched"));
    QVERIFY(!error.isEmpty());
    QFile::setPermissions(root.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

void TstDesktopTakeRules::promotionReplacesTarget()
{
    QTemporaryDir dir;
    const QString temp = dir.filePath(QStringLiteral("_video_noaudio.mp4"));
    const QString target = dir.filePath(QStringLiteral("recording.mp4"));
    QVERIFY(writeFile(temp, "new video"));
    QVERIFY(writeFile(target, "an older, larger file that must not survive"));
    // The returned path tells where the video now is: the target after a move, the temporary file
    // if that failed. Callers must go on with this path. QFile::rename refuses an existing target,
    // so replacing one takes more than that call alone.
    QCOMPARE(promoteVideoFile(temp, target), target);
    QCOMPARE(readFile(target), QByteArray("new video"));
    QVERIFY(!QFile::exists(temp));
}

void TstDesktopTakeRules::promotionKeepsTempWhenTargetUnwritable()
{
    QTemporaryDir dir;
    const QString temp = dir.filePath(QStringLiteral("_video_noaudio.mp4"));
    QVERIFY(writeFile(temp, "the only copy"));
    // A target whose folder does not exist: neither rename nor copy works,
    // and the video must not be lost.
    const QString target = dir.filePath(QStringLiteral("gone/recording.mp4"));
    QCOMPARE(promoteVideoFile(temp, target), temp);
    QCOMPARE(readFile(temp), QByteArray("the only copy"));
    // A folder in the target's place cannot be replaced either.
    const QString folderTarget = dir.filePath(QStringLiteral("recording.mp4"));
    // The inner folder keeps the one in the way from being empty, so it cannot be cleared by a
    // plain removal of an empty folder.
    QVERIFY(QDir().mkpath(folderTarget + QStringLiteral("/inside")));
    QCOMPARE(promoteVideoFile(temp, folderTarget), temp);
    QCOMPARE(readFile(temp), QByteArray("the only copy"));
}

// A killed take without sound (recording.mp4 written directly) is finished
// from its "_take.json"; a mirror take's folder and a finished take are left
// alone.
void TstDesktopTakeRules::recoveryOfASilentTakeAndNothingElse()
{
    QTemporaryDir root;
    const QString silent = root.filePath(QStringLiteral("20260102_030405"));
    const QString mirror = root.filePath(QStringLiteral("20260102_030406"));
    const QString done = root.filePath(QStringLiteral("20260102_030407"));
    for (const QString &folder : {silent, mirror, done})
        QVERIFY(QDir().mkpath(folder));
    const QDateTime start = QDateTime::fromString(QStringLiteral("2026-01-02T03:04:05.250Z"), Qt::ISODateWithMs);
    // No rate is passed here, and the length checked below is that of 30 fps frames.
    QVERIFY(writeTakeInfo(silent, QStringLiteral("desktop_wgc_region"), start, 64, 48));
    {
        // The inner scope ends the writer's life before its file is copied and recovered.
        CpuH264Writer writer;
        QVERIFY(writer.open(silent + QStringLiteral("/recording.mp4"), 64, 48, 30, 0));
        QImage picture(64, 48, QImage::Format_RGB32);
        for (int i = 0; i < 45; ++i) {
            picture.fill(QColor(i * 5, 0, 0));
            // Each frame starts where the one before ends, so the 45 frames leave no gaps and
            // their total is the take's length.
            QVERIFY(writer.writeFrame(picture, i * kFrameTicks, kFrameTicks));
        }
        QVERIFY(writer.finalize());
    }
    QVERIFY(QFile::copy(silent + QStringLiteral("/recording.mp4"), mirror + QStringLiteral("/_video_only.mp4")));
    QVERIFY(writeFile(mirror + QStringLiteral("/_system.pcm"), QByteArray(4096, '\0')));
    QVERIFY(writeFile(done + QStringLiteral("/_system.pcm"), QByteArray(4096, '\0')));
    QVERIFY(writeFile(done + QStringLiteral("/session.json"), "{\"session_id\": \"kept\"}"));

    // The result lists just the folders that were finished, so comparing the whole list also
    // proves that the other two were passed over.
    QCOMPARE(recoverInterruptedDesktopTakes(root.path()), QStringList{silent});
    const JsonObjectFile session = readJsonObjectFile(silent + QStringLiteral("/session.json"));
    QCOMPARE(session.state, JsonObjectFile::State::Object);
    QCOMPARE(session.object.value(QStringLiteral("source")).toString(), QStringLiteral("desktop_wgc_region"));
    // The default of true makes a missing key fail here, so has_audio must really be written as
    // false.
    QCOMPARE(session.object.value(QStringLiteral("has_audio")).toBool(true), false);
    QCOMPARE(session.object.value(QStringLiteral("canvas")).toString(), QStringLiteral("64x48"));
    QCOMPARE(session.object.value(QStringLiteral("start_time")).toString(), QStringLiteral("2026-01-02T03:04:05.250Z"));
    // 45 x 333333 ticks are 1.4999985 s. The tolerance is tight enough that a rounded 1.5 would
    // fail, so the length has to come from the frame ticks.
    QVERIFY(qAbs(session.object.value(QStringLiteral("duration")).toDouble() - 45 * 333333 / 1e7) < 1e-6);
    QVERIFY(!QFile::exists(silent + QStringLiteral("/_take.json")));
    QVERIFY(!QFile::exists(mirror + QStringLiteral("/session.json")));
    QCOMPARE(readFile(done + QStringLiteral("/session.json")), QByteArray("{\"session_id\": \"kept\"}"));
}

// A 60 fps take the program left unfinished: its take info names the rate,
// so the recovered length and session.json's rate are those of its frames.
void TstDesktopTakeRules::recoveryKeepsTheTakesRate()
{
    QTemporaryDir root;
    const QString take = root.filePath(QStringLiteral("20260103_030405"));
    QVERIFY(QDir().mkpath(take));
    const QDateTime start = QDateTime::fromString(QStringLiteral("2026-01-03T03:04:05.000Z"), Qt::ISODateWithMs);
    // The sixth argument stores the rate in the take info. Read at 30 fps, the 90 frames below
    // would come out as nearly 3 s instead of 1.499994 s.
    QVERIFY(writeTakeInfo(take, QStringLiteral("desktop_wgc_fulldisplay"), start, 64, 48, 60));
    {
        CpuH264Writer writer;
        QVERIFY(writer.open(take + QStringLiteral("/recording.mp4"), 64, 48, 60, 0));
        QImage picture(64, 48, QImage::Format_RGB32);
        for (int i = 0; i < 90; ++i) {
            picture.fill(QColor(0, i * 2, 0));
            QVERIFY(writer.writeFrame(picture, i * frameTicks(60), frameTicks(60)));
        }
        QVERIFY(writer.finalize());
    }
    QCOMPARE(recoverInterruptedDesktopTakes(root.path()), QStringList{take});
    const JsonObjectFile session = readJsonObjectFile(take + QStringLiteral("/session.json"));
    QCOMPARE(session.state, JsonObjectFile::State::Object);
    QCOMPARE(session.object.value(QStringLiteral("fps")).toInt(), 60);
    QVERIFY2(qAbs(session.object.value(QStringLiteral("duration")).toDouble() - 90 * 166666 / 1e7) < 1e-6,
             qPrintable(QString::number(session.object.value(QStringLiteral("duration")).toDouble())));
}

void TstDesktopTakeRules::stubContract()
{
    StubDesktopCaptureSource stub;
    // The checks go through the base class, so they test what code that knows only the interface
    // will see.
    DesktopCaptureSource &source = stub;
    QCOMPARE(source.frameSize(), QSize());
    // A default QSize is -1 x -1, which is invalid, unlike 0 x 0. An idle source thus reports no
    // size at all, and does so again after stop.
    QVERIFY(!source.frameSize().isValid());
    QCOMPARE(source.recordingTimeMs(), -1);
    QVERIFY(!source.capturesMicrophone());
    QVERIFY(!source.isFinalizing());
    double x = 7, y = 8, px = 9;
    int w = 10, h = 11;
    // A false result must leave the arguments as they were, which the odd starting values make
    // visible.
    QVERIFY(!source.captureGeometry(x, y, px, w, h));
    QCOMPARE(x, 7.0);
    QCOMPARE(h, 11);
    source.stop(); // stopping a stopped source does nothing
    QVERIFY(source.start());
    QCOMPARE(source.frameSize(), QSize(1280, 720));
    QVERIFY(source.start()); // already running: true
    QVERIFY(!source.captureGeometry(x, y, px, w, h));
    QCOMPARE(source.takeMicLevel(), 0.0f);
    source.stop();
    QVERIFY(!source.isRunning());
    QCOMPARE(source.frameSize(), QSize());
    QCOMPARE(QMetaType::fromType<CaptureMode>().isValid(), true);
    QCOMPARE(captureModeName(CaptureMode::Region), QStringLiteral("Region"));
}

void TstDesktopTakeRules::stubDeliversFrames()
{
    StubDesktopCaptureSource stub;
    QList<DesktopFrame> frames;
    QVERIFY(stub.start());
    QTest::qWait(120); // no sink: the timer runs and calls nothing
    stub.setFrameSink([&frames](const DesktopFrame &f) { frames.append(f); });
    // This macro runs the event loop while it waits, which the stub's timer needs in order to
    // fire.
    QTRY_VERIFY_WITH_TIMEOUT(frames.size() >= 3, 10000);
    QCOMPARE(frames.first().image.format(), QImage::Format_RGB888);
    QCOMPARE(frames.first().image.size(), QSize(1280, 720));
    QCOMPARE(frames.first().image.pixelColor(640, 360), QColor(14, 15, 19));
    QVERIFY(frames.last().timestampNs > frames.first().timestampNs);
    // A second start does not restart the clock.
    const qint64 before = frames.last().timestampNs;
    QVERIFY(stub.start());
    const int seen = frames.size();
    QTRY_VERIFY_WITH_TIMEOUT(frames.size() > seen, 10000);
    // If the second start had reset the clock, the new stamps would begin again from a low value
    // and fall below the earlier one.
    QVERIFY(frames.last().timestampNs > before);
    stub.stop();
    const int stopped = frames.size();
    // The wait runs the event loop once more, so a timer still alive after stop would add frames
    // and change the count.
    QTest::qWait(100);
    QCOMPARE(frames.size(), stopped);
}

// The class with Q_OBJECT is declared in this .cpp and not in a header, so moc's output has to be
// included here, after the class is complete.
VELMARINTH_TEST_MAIN(TstDesktopTakeRules)
#include "tst_desktop_take_rules.moc"
