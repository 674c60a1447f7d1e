// The composite export end to end: a session folder with a recording whose
// pictures carry their index, two camera segments and a third that is
// missing, an iPhone recording 2 s in, a background, zoom, blur, caption
// and cursor; the MP4 judged by ffprobe and by frames ffmpeg grabs from it.
// Then every failure, with scripted encoders that never start, stop early,
// never read, fail silently or write nothing, and cancels at every wait:
// each gives its text and leaves the earlier file as it was.

#include "recording/edit/SmartComposite.h"
#include "recording/export/CompositeExportJob.h"
#include "recording/export/ExportCommand.h"
#include "recording/export/SmartCompositeExporter.h"
#include "recording/render/LayerPainters.h"
#include "tests/export/CompositeTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestMain.h"

#include <QLoggingCategory>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <cmath>
#include <thread>

using namespace velmarinth::recording;
using namespace velmarinth::test;

namespace {

// Runs exports over generated clips and judges them from outside: ffprobe for the streams, single
// grabbed pixels for the layers, and collected callbacks and leftover files for the failures. The
// session folder is built once in initTestCase; project(), spec() and job() then hand each test
// fresh values to alter before the run. Most tests call runCompositeJob directly, which blocks
// until the job has reported its end. The last two go through SmartCompositeExporter, which works
// in the background and answers by signals, so they need a running event loop.
const QRgb kBackground = qRgb(255, 0, 255);
const QRgb kCameraFirst = qRgb(0, 200, 0);
const QRgb kCameraSecond = qRgb(0, 0, 230);
const QRgb kPhone = qRgb(230, 0, 0);

// Compares channel by channel, because YUV conversion and lossy coding shift flat colours a
// little. The layer colours differ by far more than 40 in at least one channel; the two camera
// colours are 200 apart in green.
bool near(QRgb a, QRgb b, int tolerance = 40)
{
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance
           && std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

QString rgb(QRgb c)
{
    return QStringLiteral("rgb(%1,%2,%3)").arg(qRed(c)).arg(qGreen(c)).arg(qBlue(c));
}

// What a run reported, in order.
struct Reports {
    QList<int> progress;
    QStringList notes;
    // A count instead of a flag, so that a job reporting its end twice is caught.
    int finished = 0;
    bool ok = false;
    QString text;
    bool fileCompleteAt100 = false;
    QString outputPath;

    // The callbacks capture this, so the Reports object must outlive the run and must not be
    // copied or moved while they are in use.
    JobReport report()
    {
        JobReport r;
        r.onProgress = [this](int p) {
            progress << p;
            // The file size is read inside the callback, at the moment 100 is reported. outputPath
            // therefore has to be set before the job starts.
            if (p == 100)
                fileCompleteAt100 = QFileInfo(outputPath).size() > 0;
        };
        r.onNote = [this](const QString &t) { notes << t; };
        r.onFinished = [this](bool o, const QString &t) {
            ++finished;
            ok = o;
            text = t;
        };
        return r;
    }
};

} // namespace

// Qt Test runs the slots in the order declared, on one object, so all of them share the folder
// built in initTestCase. checkLeftAlone searches the whole root for partial files, so a test that
// left one behind would also fail later tests.
class TestCompositeExport : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_root;
    QString m_session;
    QString m_recording;
    QString m_ffmpeg;
    // Measured from the finished clip, because container and audio framing can make its length
    // differ slightly from the 3 s asked for. The expected frame count is derived from it.
    double m_recordingSeconds = 0.0;

    QString out(const QString &name) const { return m_root.filePath(name); }

    // The full set of layers that the tests start from. Changing a time, colour or padding here
    // also changes the probe times and pixel positions that exportsTheComposite expects.
    SmartProject project() const
    {
        SmartProject p;
        p.smartCapture = true;
        p.geometry.videoW = 320;
        p.geometry.videoH = 180;
        p.duration = 3.0;
        p.background.enabled = true;
        p.background.style = "solid";
        p.background.color = "#FF00FF";
        // A tenth of the frame on each side, 32 and 18 pixels at 320 x 180. This leaves the
        // corners to the background, where the tests read its colour.
        p.background.padding = 0.1;
        p.zoom.autoZoom = false;
        // The zoom lies in the first second, so it is over before 1.5 s, where the recording's
        // picture index is read.
        p.zoom.segments = {ZoomSegment{200, 800, 0.3, 0.3, 1.6, 100, 100, true}};
        p.cursor.enabled = true;
        p.blurs = {BlurItem{0, 3000, 0.02, 0.02, 0.15, 0.15, 0.8, "rect"}};
        CaptionItem caption;
        caption.tStart = 0.0;
        caption.tEnd = 3.0;
        caption.text = "Composite";
        caption.position = "top";
        p.captions = {caption};
        p.camera.enabled = true;
        p.camera.layout = CameraLayout::BottomRight;
        p.camera.size = 0.18;
        // The first segment gives way to the second at 1500 ms. The second has 0 as its end and
        // still shows at 2.5 s, so 0 does not cut it off. No test creates webcam_3.mov, which is
        // what produces the missing-segment note.
        p.camera.segments = {{"webcam.mov", 0, 1500}, {"webcam_2.mov", 1500, 0}, {"webcam_3.mov", 5000, 0}};
        p.iphone.enabled = true;
        p.iphone.path = "iphone.mp4";
        // Two seconds in: the phone must be absent from the frame at 1.8 s and present at 2.5 s.
        p.iphone.offsetMs = 2000;
        p.iphone.layout = "bl";
        p.iphone.size = 0.15;
        return p;
    }

    // 31 samples from 0 to 3 s, one every 0.1 s, moving a pixel to the right each time. Their
    // times are in seconds, while the project's segments use milliseconds.
    QList<CursorSample> cursor() const
    {
        QList<CursorSample> samples;
        for (int i = 0; i <= 30; ++i) {
            CursorSample s;
            s.t = i * 0.1;
            s.x = 120 + i;
            s.y = 50;
            samples << s;
        }
        return samples;
    }

    EditSpec spec(const QString &output) const
    {
        EditSpec s;
        s.smartComposite = true;
        s.project = project();
        s.cursor = cursor();
        s.sessionDir = m_session;
        s.outputPath = output;
        return s;
    }

    // Builds a job that runs with the real ffmpeg unless a path is given. Both flag objects are
    // new for each job, so a cancel or mirroring state set by one test cannot reach another.
    CompositeJob job(const EditSpec &s, const QString &ffmpeg = {}) const
    {
        CompositeJob j;
        j.ffmpegPath = ffmpeg.isEmpty() ? m_ffmpeg : ffmpeg;
        j.sourcePath = m_recording;
        j.spec = s;
        j.videoEncoderArgs = h264MfEncoderArgs(30);
        // Fixed instead of taken from the machine, so the thread plan logged in
        // pacedWhileMirroring is the same everywhere.
        j.threadPolicy.cores = 4;
        j.liveFlags = std::make_shared<LiveFlags>();
        j.cancelFlag = std::make_shared<std::atomic<bool>>(false);
        return j;
    }

    // The script takes the encoder's place and ignores the arguments it is given; its body decides
    // how it treats its input and how it ends.
    QString fakeEncoder(const QString &name, const QByteArray &body)
    {
        return writeScript(out(name + ".sh"), body);
    }

    // The earlier export at `path`, which every failure must leave alone.
    QString earlierFile(const QString &name)
    {
        const QString path = out(name);
        writeFile(path, "EARLIER EXPORT");
        return path;
    }

    // A failed export must keep the old bytes and also remove its own partial file; checking the
    // bytes alone would miss a leftover.
    void checkLeftAlone(const QString &path)
    {
        QCOMPARE(readAll(path), QByteArray("EARLIER EXPORT"));
        QCOMPARE(partialFiles(m_root.path()), QStringList());
    }

private slots:
    void initTestCase()
    {
        // Several tests count info lines of this category, so it has to be switched on before any
        // job runs.
        QLoggingCategory::setFilterRules("velmarinth.recording.compositeexport.info=true");
        QVERIFY(m_root.isValid());
        m_ffmpeg = QStandardPaths::findExecutable("ffmpeg");
        QVERIFY(!m_ffmpeg.isEmpty());
        m_session = m_root.filePath("session");
        QVERIFY(QDir().mkpath(m_session));
        m_recording = QDir(m_session).filePath("recording.mp4");
        // 90 pictures at 30 per second with a tone of equal length, 3 s in all. An empty result
        // means that the clip could not be made.
        QVERIFY(!makeIndexClip(m_recording, 30, 90, "320x180", {"-c:v", "libx264", "-pix_fmt", "yuv420p"},
                               {"-f", "lavfi", "-i", "sine=f=440:d=3:sample_rate=48000"},
                               {"-c:a", "aac", "-map", "0:v", "-map", "1:a"})
                     .isEmpty());
        m_recordingSeconds = formatDuration(ffprobeJson(m_recording));
        QVERIFY(m_recordingSeconds > 2.9);
        // QRgb carries alpha in its top byte, which is masked off before printing. The six-digit
        // padding keeps leading zeros: qRgb(0, 200, 0) becomes 0x00c800. Each clip lasts 2 s,
        // longer than the 1.5 s a camera segment is on screen.
        const auto flat = [](const QString &path, QRgb c, const QString &size) {
            return runProcess("ffmpeg", {"-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                         QStringLiteral("color=c=0x%1:s=%2:r=30:d=2")
                                             .arg(c & 0xFFFFFF, 6, 16, QLatin1Char('0'))
                                             .arg(size),
                                         "-c:v", "libx264", "-pix_fmt", "yuv420p", path});
        };
        QCOMPARE(flat(QDir(m_session).filePath("webcam.mov"), kCameraFirst, "160x120"), 0);
        QCOMPARE(flat(QDir(m_session).filePath("webcam_2.mov"), kCameraSecond, "160x120"), 0);
        // Portrait, unlike the other clips, so the phone layer has a shape of its own.
        QCOMPARE(flat(QDir(m_session).filePath("iphone.mp4"), kPhone, "180x320"), 0);
    }

    void exportsTheComposite()
    {
        // A file already stands at the output path, so a successful run also has to replace it.
        const QString output = earlierFile("composite.mp4");
        Reports reports;
        reports.outputPath = output;
        LogCapture log;
        runCompositeJob(job(spec(output)), reports.report());
        QVERIFY2(reports.ok, qPrintable(reports.text));
        QCOMPARE(reports.finished, 1);
        QCOMPARE(reports.text, output);
        QCOMPARE(reports.notes, QStringList{"A camera segment's video is missing; exported without it."});
        QCOMPARE(partialFiles(m_root.path()), QStringList());

        // Progress: rising, below 100 until the end, then 100 with the file complete.
        QVERIFY(!reports.progress.isEmpty());
        QCOMPARE(reports.progress.last(), 100);
        QVERIFY(reports.fileCompleteAt100);
        // Looks at each report but the last, so 100 may appear once, at the very end.
        for (int i = 0; i + 1 < reports.progress.size(); ++i) {
            QVERIFY(reports.progress[i] <= 99);
            QVERIFY(reports.progress[i] <= reports.progress[i + 1]);
        }

        const QJsonObject probe = ffprobeJson(output);
        const QJsonObject video = firstStream(probe, "video");
        QCOMPARE(video.value("codec_name").toString(), QStringLiteral("h264"));
        QCOMPARE(video.value("profile").toString(), QStringLiteral("Main"));
        QCOMPARE(video.value("r_frame_rate").toString(), QStringLiteral("30/1"));
        QCOMPARE(video.value("width").toInt(), 320);
        QCOMPARE(video.value("height").toInt(), 180);
        QCOMPARE(video.value("color_space").toString(), QStringLiteral("bt709"));
        QCOMPARE(video.value("color_range").toString(), QStringLiteral("tv"));
        // ffprobe gives nb_frames as a string. A 3 s recording makes 3 * 30 = 90 frames.
        QCOMPARE(video.value("nb_frames").toString().toLongLong(), std::lround(m_recordingSeconds * 30));
        QCOMPARE(firstStream(probe, "audio").value("codec_name").toString(), QStringLiteral("aac"));
        // Index first, for playback before the whole file has arrived.
        const QByteArray bytes = readAll(output);
        QVERIFY(bytes.indexOf("moov") > 0 && bytes.indexOf("moov") < bytes.indexOf("mdat"));
        QCOMPARE(log.count("frames paced for live mirroring/recording"), 1);
        // No mirroring is set in this job, so the stage line must report zero paced frames.
        QCOMPARE(log.count(" · 0 frames paced"), 1);

        // Where the layers are.
        const SmartComposite composite(project(), cursor());
        const QRectF frame(0, 0, 320, 180);
        // Layer rectangles are fractions of the frame. A layer at x 0.5 with width 0.2 has its
        // centre at 0.6, which is pixel 192 of 320.
        const auto centreOf = [&](const RectN &r) {
            return QPoint(int(frame.width() * (r.x + r.w / 2)), int(frame.height() * (r.y + r.h / 2)));
        };
        struct Probe {
            double t;
            QRgb camera;
            bool phone;
        };
        // The times lie on both sides of the camera change at 1.5 s and of the phone's start at 2
        // s, far enough away not to depend on a single frame. The first also falls inside the
        // zoom, which must not move the camera or the corners.
        const QList<Probe> probes{{0.5, kCameraFirst, false}, {1.2, kCameraFirst, false},
                                  {1.8, kCameraSecond, false}, {2.5, kCameraSecond, true}};
        for (const Probe &p : probes) {
            const QImage grab = grabFrame(output, p.t, m_root.path());
            QVERIFY(!grab.isNull());
            if (!qEnvironmentVariableIsEmpty("VELMARINTH_RENDER_SHOTS"))
                grab.save(QDir(qEnvironmentVariable("VELMARINTH_RENDER_SHOTS")).filePath(QStringLiteral("composite_%1.png").arg(p.t)));
            for (const QPoint corner : {QPoint(2, 2), QPoint(317, 2), QPoint(2, 177), QPoint(317, 177)})
                QVERIFY2(near(grab.pixel(corner), kBackground), qPrintable(QStringLiteral("t=%1 corner %2 %3").arg(p.t).arg(corner.x()).arg(rgb(grab.pixel(corner)))));
            // The expected place comes from the same project through SmartComposite, so a change
            // of layout rules moves the probe along with the picture.
            const QPoint cam = centreOf(composite.cameraStateAt(p.t));
            QVERIFY2(near(grab.pixel(cam), p.camera), qPrintable(QStringLiteral("t=%1 camera %2").arg(p.t).arg(rgb(grab.pixel(cam)))));
            // The rectangle is taken at 2.5 s for each probe, because the phone is not shown at
            // the earlier times. The same spot must then lack the phone's colour before its start.
            const RectN phoneRect = composite.iphoneStateAt(2.5);
            const QPoint phone = centreOf(phoneRect);
            QCOMPARE(near(grab.pixel(phone), kPhone), p.phone);
        }
        // The recording itself runs underneath: at 1.5 s (no zoom) its content
        // shows picture 45.
        const QImage grab = grabFrame(output, 1.5, m_root.path());
        const QRectF content = QRectF(32, 18, 256, 144); // padding 0.1 of the frame on each side
        // The inset of 8 pixels keeps the edge of the content out of the reading. One picture
        // either way is accepted, since a grab by time can land on a neighbouring frame.
        const int index = frameIndexOf(grab.copy(content.toRect().adjusted(8, 8, -8, -8)));
        QVERIFY2(std::abs(index - 45) <= 1, qPrintable(QString::number(index)));
    }

    void mutedAndTrimmed()
    {
        EditSpec s = spec(out("trimmed.mp4"));
        s.project.audio.system.muted = true;
        // One second is kept, which at 30 frames per second gives the 30 frames checked below.
        s.trimStart = 0.5f;
        s.trimEnd = 1.5f;
        // An odd size has to be rounded down, 161 x 91 to 160 x 90, because NV12 shares chroma
        // between pairs of columns and rows.
        s.outputWidth = 161;
        s.outputHeight = 91;
        Reports reports;
        runCompositeJob(job(s), reports.report());
        QVERIFY2(reports.ok, qPrintable(reports.text));
        const QJsonObject probe = ffprobeJson(s.outputPath);
        const QJsonObject video = firstStream(probe, "video");
        QCOMPARE(video.value("width").toInt(), 160);
        QCOMPARE(video.value("height").toInt(), 90);
        QCOMPARE(video.value("nb_frames").toString().toInt(), 30);
        // With the recording's sound muted the file has no audio stream at all, instead of a
        // silent one.
        QVERIFY(firstStream(probe, "audio").isEmpty());
    }

    // A wallpaper named in project.json is drawn only from the session (or
    // the program's own backgrounds); one elsewhere is left out, and the
    // export goes on with the background colour.
    void wallpaperOutsideTheSessionIsRefused()
    {
        QTemporaryDir elsewhere;
        QImage wallpaper(64, 36, QImage::Format_RGB32);
        wallpaper.fill(qRgb(0, 255, 255));
        QVERIFY(wallpaper.save(elsewhere.filePath("wall.png")));
        QVERIFY(wallpaper.save(QDir(m_session).filePath("wall.png")));
        // The same picture is used in both passes and just its place differs, so a change of
        // corner colour can come from nothing but the path check.
        for (const bool inside : {false, true}) {
            EditSpec s = spec(out(inside ? "wall_in.mp4" : "wall_out.mp4"));
            s.trimEnd = 0.5f;
            s.project.background.style = "image";
            // The inside case uses a bare file name, which has to be resolved against the session
            // folder.
            s.project.background.image = inside ? QStringLiteral("wall.png") : elsewhere.filePath("wall.png");
            LogCapture log;
            Reports reports;
            runCompositeJob(job(s), reports.report());
            QVERIFY2(reports.ok, qPrintable(reports.text));
            QCOMPARE(log.count("background image refused:"), inside ? 0 : 1);
            const QRgb corner = grabFrame(s.outputPath, 0.2, m_root.path()).pixel(2, 2);
            QVERIFY2(near(corner, inside ? qRgb(0, 255, 255) : kBackground), qPrintable(rgb(corner)));
        }
    }

    // Each script breaks a different stage, so the rows together cover starting, writing,
    // finishing and the final look at the output file.
    void failures_data()
    {
        QTest::addColumn<QByteArray>("script"); // empty: the real ffmpeg; "-": a program that does not exist
        QTest::addColumn<QString>("expected");  // a prefix
        QTest::addColumn<QString>("contains");
        QTest::newRow("encoder never starts") << QByteArray("-") << "could not start the encoder" << "";
        // The script's error output must reach the user's message, which is what the third column
        // checks.
        QTest::newRow("encoder exits early") << QByteArray("echo 'boom: unknown option' >&2\nexit 3\n")
                                             << "the encoder stopped: " << "boom: unknown option";
        // exec puts sleep in the shell's place, so ending the encoder process leaves no child
        // behind. The input pipe fills up and the job has to notice the stall by itself.
        QTest::newRow("encoder never reads") << QByteArray("exec sleep 60\n") << "the encoder stopped responding" << "";
        // cat drains the pipe, so all frames are accepted and the failure shows only once the
        // process has ended.
        QTest::newRow("encoder fails silently") << QByteArray("cat >/dev/null\nexit 1\n") << "ffmpeg exited with code 1: " << "";
        // The shell kills itself with a signal after reading all input, so the run ends as a
        // crash. The expected prefix leaves the number open.
        QTest::newRow("encoder crashes with code 0") << QByteArray("cat >/dev/null\nkill -9 $$\n") << "ffmpeg exited with code" << "";
        // A clean exit code is not enough for success: without an output file the job must still
        // fail.
        QTest::newRow("encoder writes nothing") << QByteArray("cat >/dev/null\nexit 0\n") << "the export is empty" << "";
    }

    void failures()
    {
        QFETCH(QByteArray, script);
        QFETCH(QString, expected);
        QFETCH(QString, contains);
        const QString output = earlierFile("failed.mp4");
        QString program;
        if (script == "-")
            program = out("no-such-encoder");
        else
            program = fakeEncoder(QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_'), script);
        CompositeJob j = job(spec(output), program);
        // Shorter than the scripts' 60 s sleep, so the stalled row ends by the job's own limit and
        // not because the script finished.
        j.timings.stallMs = 1500;
        j.timings.encoderStartMs = 3000;
        Reports reports;
        runCompositeJob(j, reports.report());
        QCOMPARE(reports.finished, 1);
        QVERIFY(!reports.ok);
        QVERIFY2(reports.text.startsWith(expected), qPrintable(reports.text));
        QVERIFY2(reports.text.contains(contains), qPrintable(reports.text));
        if (expected.endsWith("code 1: "))
            QCOMPARE(reports.text, expected); // nothing on its error output
        // Some rows fail before the first report, so an empty list is fine, but a failed export
        // must not have shown 100.
        QVERIFY(reports.progress.isEmpty() || reports.progress.last() < 100);
        checkLeftAlone(output);
    }

    void refusedBeforeEncoding_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("expected");
        QTest::newRow("output is the recording") << "self" << "the export would overwrite one of its own inputs";
        QTest::newRow("output is a camera segment") << "camera" << "the export would overwrite one of its own inputs";
        QTest::newRow("recording missing") << "missing" << "could not read the recording";
        // From 1.00 to 1.04 s is 0.04 s, little more than one frame at 30 frames per second, and
        // is refused.
        QTest::newRow("range too short") << "short" << "nothing to export in the trimmed range";
    }

    void refusedBeforeEncoding()
    {
        QFETCH(QString, kind);
        QFETCH(QString, expected);
        // Read before the run, since the first row aims the export at the recording itself, and
        // the later tests need that clip intact.
        const QByteArray recording = readAll(m_recording);
        EditSpec s = spec(out("refused.mp4"));
        CompositeJob j = job(s);
        if (kind == "self")
            j.spec.outputPath = m_recording;
        else if (kind == "camera")
            j.spec.outputPath = QDir(m_session).filePath("webcam.mov");
        else if (kind == "missing")
            j.sourcePath = out("nothing.mp4");
        else if (kind == "short") {
            j.spec.trimStart = 1.0f;
            j.spec.trimEnd = 1.04f;
        }
        const QByteArray before = readAll(j.spec.outputPath);
        Reports reports;
        runCompositeJob(j, reports.report());
        QVERIFY(!reports.ok);
        QCOMPARE(reports.text, expected);
        QCOMPARE(readAll(m_recording), recording);
        QCOMPARE(readAll(j.spec.outputPath), before);
        // The self and camera rows point the output into the session folder, so leftovers are
        // looked for there and not in the root.
        QCOMPARE(partialFiles(m_session), QStringList());
    }

    // Memory is sampled every few frames against the reading at frame 0;
    // growth beyond the limit ends the export, a reading of 0 is skipped.
    void memoryGuard()
    {
        QVERIFY(processMemoryBytes() > 0);
        for (const bool runaway : {true, false}) {
            const QString output = earlierFile("memory.mp4");
            EditSpec s = spec(output);
            s.trimEnd = 0.5f;
            CompositeJob j = job(s);
            j.timings.memorySampleFrames = 4;
            int samples = 0;
            // The lambda is stored in j and also refers to j, so it reads the limit the job really
            // uses. It stays valid because j outlives the run.
            j.timings.memoryReading = [&samples, runaway, &j]() -> qint64 {
                ++samples;
                if (!runaway)
                    return 0;
                const qint64 base = qint64(100) << 20;
                // The first reading sets the base of 100 MiB. The second exceeds the allowed
                // growth by a single byte, the smallest amount that must end the export.
                return samples == 1 ? base : base + j.timings.memoryGrowthLimit + 1;
            };
            Reports reports;
            runCompositeJob(j, reports.report());
            if (runaway) {
                QCOMPARE(reports.text, QStringLiteral("the export used too much memory"));
                QCOMPARE(samples, 2); // frames 0 and 4
                checkLeftAlone(output);
            } else {
                QVERIFY2(reports.ok, qPrintable(reports.text));
                QCOMPARE(samples, 4); // frames 0, 4, 8, 12 of 15
            }
        }
    }

    // A cancel in each of the job's waits: between frames, while the
    // encoder takes no input, and while it finishes.
    void cancelAtEachWait_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<bool>("live");
        // An empty script selects the real ffmpeg. It would finish quickly, so this row turns on
        // live pacing to keep frames coming until the cancel.
        QTest::newRow("between frames") << QByteArray() << true;
        QTest::newRow("waiting to write") << QByteArray("exec sleep 60\n") << false;
        // cat returns once the job closes the pipe, then sleep holds the process open, so the job
        // is left waiting for its end.
        QTest::newRow("waiting for the finish") << QByteArray("cat >/dev/null\nexec sleep 60\n") << false;
    }

    void cancelAtEachWait()
    {
        QFETCH(QByteArray, script);
        QFETCH(bool, live);
        const QString output = earlierFile("cancelled.mp4");
        const QString program =
            script.isEmpty() ? QString() : fakeEncoder(QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_'), script);
        CompositeJob j = job(spec(output), program);
        j.liveFlags->mirroring = live; // paced: the export is still running when the cancel comes
        // Set in the job's progress callback and polled by the canceller thread, hence atomic.
        std::atomic<bool> sawProgress{false};
        Reports reports;
        JobReport report = reports.report();
        const auto inner = report.onProgress;
        // Wraps the collecting callback instead of replacing it, so the reports are still
        // recorded.
        report.onProgress = [&](int p) {
            inner(p);
            sawProgress = true;
        };
        // runCompositeJob blocks this thread, so the cancel has to come from another one. The poll
        // gives up after 600 * 50 ms = 30 s and cancels anyway, so a job without progress cannot
        // hang the test.
        std::thread canceller([&] {
            // Once frames flow (the wait to write and to finish come after them).
            for (int i = 0; i < 600 && !sawProgress; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // The cat row needs longer, because all frames must have been written before the wait
            // for the finish begins.
            std::this_thread::sleep_for(std::chrono::milliseconds(script.contains("cat") ? 2500 : 700));
            j.cancelFlag->store(true);
        });
        runCompositeJob(j, report);
        // Joined before the first check: a failing QCOMPARE returns from the function, and
        // destroying a thread that is still joinable ends the program.
        canceller.join();
        QCOMPARE(reports.finished, 1);
        QCOMPARE(reports.text, QStringLiteral("cancelled"));
        checkLeftAlone(output);
    }

    // During mirroring every batch holds one frame and is paced; the stage
    // line says how many frames were.
    void pacedWhileMirroring()
    {
        EditSpec s = spec(out("paced.mp4"));
        // One second makes 30 frames, the number the stage line must give as paced.
        s.trimEnd = 1.0f;
        CompositeJob j = job(s);
        // Two separate settings: the policy goes into the thread plan, while the live flag can
        // change during a run and is the one cancelAtEachWait uses for pacing.
        j.threadPolicy.mirroring = true;
        j.liveFlags->mirroring = true;
        LogCapture log;
        Reports reports;
        runCompositeJob(j, reports.report());
        QVERIFY2(reports.ok, qPrintable(reports.text));
        QCOMPARE(log.count(" · 30 frames paced for live mirroring/recording"), 1);
        QCOMPARE(log.count("threads dec=1 enc=2 paint=1 (4 cores, mirroring=1, recording=0)"), 1);
    }

    void exporterSignals()
    {
        SmartCompositeExporter exporter;
        exporter.setFfmpegPath(m_ffmpeg);
        exporter.cancel(); // nothing started: nothing happens
        QSignalSpy progress(&exporter, &SmartCompositeExporter::progress);
        QSignalSpy completed(&exporter, &SmartCompositeExporter::completed);
        QSignalSpy failed(&exporter, &SmartCompositeExporter::failed);
        QSignalSpy notes(&exporter, &SmartCompositeExporter::note);
        const QString output = out("signals.mp4");
        exporter.startExport(m_recording, spec(output));
        QVERIFY(exporter.isRunning());
        // A second start is refused at once through failed, without waiting for the event loop,
        // and must leave the running export alone.
        exporter.startExport(m_recording, spec(out("second.mp4")));
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("an export is already running"));
        // The wait runs the event loop, without which reports from the background job would not be
        // delivered here.
        QVERIFY(completed.wait(120000));
        QCOMPARE(completed.at(0).at(0).toString(), output);
        QCOMPARE(failed.size(), 1);
        // The single note is the one for the missing third camera segment.
        QCOMPARE(notes.size(), 1);
        QCOMPARE(progress.last().at(0).toInt(), 100);
        QVERIFY(!QFileInfo::exists(out("second.mp4")));
        // The exporter may still count as running for a moment after completed arrives, so the
        // test polls before starting the next export.
        QTRY_VERIFY(!exporter.isRunning());
        exporter.cancel(); // after the end: no effect
        // The next export gets a fresh cancel flag.
        exporter.startExport(m_recording, spec(out("third.mp4")));
        QVERIFY(completed.wait(120000));
        QCOMPARE(completed.size(), 2);
    }

    void exporterDestroyedMidExport()
    {
        const QString output = earlierFile("destroyed.mp4");
        auto *exporter = new SmartCompositeExporter;
        // The encoder takes no input and does not end by itself, so the job is certain to be busy
        // when the exporter is deleted.
        exporter->setFfmpegPath(fakeEncoder("slow", "exec sleep 60\n"));
        int emitted = 0;
        bool sawProgress = false;
        connect(exporter, &SmartCompositeExporter::progress, this, [&] { sawProgress = true; });
        exporter->startExport(m_recording, spec(output));
        // A first progress report proves that the job is under way, so the deletion really falls
        // in the middle of an export.
        QTRY_VERIFY_WITH_TIMEOUT(sawProgress, 60000);
        // The counters are connected after that first report, so just the signals that follow are
        // counted.
        connect(exporter, &SmartCompositeExporter::progress, this, [&] { ++emitted; });
        connect(exporter, &SmartCompositeExporter::completed, this, [&] { ++emitted; });
        connect(exporter, &SmartCompositeExporter::failed, this, [&] { ++emitted; });
        connect(exporter, &SmartCompositeExporter::note, this, [&] { ++emitted; });
        // Reports of the job still in the queue, and its "cancelled", must not arrive.
        delete exporter;
        // Runs the event loop for a while, so a report still queued would be delivered and
        // counted. Without this wait the check for zero could pass too early.
        QTest::qWait(700);
        QCOMPARE(emitted, 0);
        checkLeftAlone(output);
    }
};

VELMARINTH_TEST_MAIN(TestCompositeExport)
#include "tst_composite_export.moc"
