// The composite export on the video device: the muxer's argument list, the
// layer timing (offsets, a late start, camera segments switching and being
// released, notes), the whole export against the CPU pipeline (ffprobe and
// ffmpeg's psnr), the fallbacks to the CPU, scripted muxers that stop, fail
// or never read, and cancels in the frame loop and in the final wait. Every
// failure leaves the earlier file at the target as it was.

#include "recording/edit/SmartComposite.h"
#include "recording/export/CompositeExportJob.h"
#include "recording/export/DxCompositeExport.h"
#include "recording/export/DxExportLayers_p.h"
#include "recording/export/ExportCommand.h"
#include "tests/export/CompositeTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestMain.h"

#include <QLoggingCategory>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <thread>

using namespace velmarinth::recording;
using namespace velmarinth::recording::dx;
using namespace velmarinth::test;

namespace {

// Turns a leased picture back into the frame number that makeIndexClip coded into it, so timing
// tests can compare plain integers. The pixels are read straight from the texture's mapped plane,
// without a decoder or a window.
int leaseIndex(const std::shared_ptr<DxTexture> &lease)
{
    // A missing lease gets its own negative value, so "no picture" can't pass for frame 0 in a
    // comparison.
    if (!lease)
        return -2;
    // The QImage only wraps the texture's memory, and takes the texture's row pitch because rows
    // may be padded beyond width * 4 bytes. copy() then gives frameIndexOf an image that owns its
    // pixels.
    const auto &tex = *lease->texture;
    return frameIndexOf(
        QImage(tex.plane(0, 0), lease->width, lease->height, tex.rowPitch(), QImage::Format_RGB32).copy());
}

// Samples the centre pixel, which is enough for the single-colour clips. Unlike leaseIndex it
// dereferences the lease unchecked, so callers must test for null first.
QRgb leaseColour(const std::shared_ptr<DxTexture> &lease)
{
    const auto &tex = *lease->texture;
    return QImage(tex.plane(0, 0), lease->width, lease->height, tex.rowPitch(), QImage::Format_RGB32)
        .pixel(lease->width / 2, lease->height / 2);
}

// Result of one comparison in dB. When ffmpeg fails, frames and mean stay 0 while min keeps its
// start value, so a caller has to check frames before it relies on min.
struct Psnr {
    double mean = 0.0;
    double min = 1e9;
    int frames = 0;
};

// ffmpeg's psnr filter, frame by frame, of two videos of the same size.
Psnr psnrOf(const QString &a, const QString &b, const QString &statsFile)
{
    Psnr r;
    // An earlier stats file must go first, or its numbers could be read as the result of this run.
    QFile::remove(statsFile);
    QFile stats(statsFile);
    const int code = runProcess("ffmpeg", {"-hide_banner", "-loglevel", "error", "-i", a, "-i", b, "-lavfi",
                                           "[0:v][1:v]psnr=stats_file=" + statsFile, "-f", "null", "-"});
    if (code != 0 || !stats.open(QIODevice::ReadOnly))
        return r;
    double sum = 0.0;
    const QRegularExpression avg(QStringLiteral("psnr_avg:(\\S+)"));
    // Lines without a psnr_avg field, such as the empty piece after the last newline, are skipped
    // and don't count as frames.
    for (const QByteArray &line : stats.readAll().split('\n')) {
        const QRegularExpressionMatch m = avg.match(QString::fromLatin1(line));
        if (!m.hasMatch())
            continue;
        // Identical frames are reported as "inf", which would make the whole mean infinite. They
        // count as 100 dB instead: one identical frame and one at 40 dB give a mean of 70.
        const double v = m.captured(1) == "inf" ? 100.0 : m.captured(1).toDouble();
        sum += v;
        r.min = std::min(r.min, v);
        ++r.frames;
    }
    r.mean = r.frames ? sum / r.frames : 0.0;
    return r;
}

} // namespace

// The slots share one temporary directory and the clips that initTestCase makes there. Several
// tests expect no partial file anywhere in that directory, so a leftover from one test also fails
// the ones after it.
class TestDxExport : public QObject {
    Q_OBJECT

    QTemporaryDir m_root;
    // Subdirectory with the input clips and layer files. Exports are written beside it, directly
    // in the temporary directory, where the search for partial files starts.
    QString m_session;
    QString m_recording;
    QString m_ffmpeg;
    // Given to the layer contexts that the tests build themselves; runDxExport isn't handed a
    // device and has to get its own.
    std::shared_ptr<DxDevice> m_device;

    QString out(const QString &name) const { return m_root.filePath(name); }
    QString sessionFile(const QString &name) const { return QDir(m_session).filePath(name); }

    // The project of the CPU export's own end-to-end test.
    SmartProject project() const
    {
        // A 3 s, 320x180 project with every kind of layer switched on, so that one export runs all
        // of them together. Tests that need other timing change their own copy.
        SmartProject p;
        p.smartCapture = true;
        p.geometry.videoW = 320;
        p.geometry.videoH = 180;
        p.duration = 3.0;
        p.background.enabled = true;
        p.background.style = "solid";
        p.background.color = "#FF00FF";
        p.background.padding = 0.1;
        p.zoom.autoZoom = false;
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
        // An end of 0 leaves a segment open. The first camera clip covers 0 to 1.5 s and the
        // second the rest. webcam_3.mov is never created, and although it would start at 5 s,
        // after the end, it still causes the "missing" note that the comparison test expects.
        p.camera.segments = {{"webcam.mov", 0, 1500}, {"webcam_2.mov", 1500, 0}, {"webcam_3.mov", 5000, 0}};
        p.iphone.enabled = true;
        p.iphone.path = "iphone.mp4";
        // The clip joins at 2 s and runs for 2 s, so the 3 s export shows only its first second.
        p.iphone.offsetMs = 2000;
        p.iphone.layout = "bl";
        p.iphone.size = 0.15;
        return p;
    }

    EditSpec spec(const QString &output) const
    {
        EditSpec s;
        s.smartComposite = true;
        s.project = project();
        // 31 samples from 0.0 to 3.0 s, both ends included, so the cursor has a position for the
        // whole recording while x moves from 120 to 150.
        for (int i = 0; i <= 30; ++i) {
            CursorSample c;
            c.t = i * 0.1;
            c.x = 120 + i;
            c.y = 50;
            s.cursor << c;
        }
        s.sessionDir = m_session;
        s.outputPath = output;
        return s;
    }

    // Without a program the real ffmpeg does the muxing; the failure and cancel tests pass a shell
    // script in its place.
    DxExportRequest request(const EditSpec &s, const QString &ffmpeg = {}) const
    {
        DxExportRequest r;
        r.ffmpegPath = ffmpeg.isEmpty() ? m_ffmpeg : ffmpeg;
        r.sourcePath = m_recording;
        r.spec = s;
        r.threads = 2;
        return r;
    }

    // Input for runCompositeJob, which tries the device path first and falls back to the CPU
    // pipeline. Both shared flags are new for each job, so no state carries over from one test to
    // the next.
    CompositeJob job(const EditSpec &s) const
    {
        CompositeJob j;
        j.ffmpegPath = m_ffmpeg;
        j.sourcePath = m_recording;
        j.spec = s;
        j.videoEncoderArgs = h264MfEncoderArgs(30);
        j.threadPolicy.cores = 4;
        j.liveFlags = std::make_shared<LiveFlags>();
        j.cancelFlag = std::make_shared<std::atomic<bool>>(false);
        return j;
    }

    // Plants a 14-byte placeholder at the target. A failed export must leave exactly these bytes,
    // and a successful one must replace them.
    QString earlierFile(const QString &name)
    {
        const QString path = out(name);
        writeFile(path, "EARLIER EXPORT");
        return path;
    }

    // A failing QCOMPARE returns only from this helper, not from the test that called it. It
    // therefore comes after the checks on status and message, and nothing that follows may depend
    // on it having passed.
    void checkLeftAlone(const QString &path)
    {
        QCOMPARE(readAll(path), QByteArray("EARLIER EXPORT"));
        QCOMPARE(partialFiles(m_root.path()), QStringList());
    }

    // The note callback keeps the bare pointer, so the list has to outlive the context and
    // whatever holds a copy of it. At 30 fps the expected picture of a layer is (export time -
    // layer start) * 30.
    ExportLayerContext layerContext(double exportStart, QStringList *notes)
    {
        ExportLayerContext c;
        c.device = m_device;
        c.sessionDir = m_session;
        c.exportStartSec = exportStart;
        c.fps = 30;
        c.note = [notes](const QString &t) { *notes << t; };
        return c;
    }

private slots:
    // Builds every shared input once. If a check fails here, Qt Test skips the test functions, so
    // they can take the device, ffmpeg and the clips for granted.
    void initTestCase()
    {
        // Several tests count log lines, so info messages of the recording categories must not be
        // filtered out.
        QLoggingCategory::setFilterRules("velmarinth.recording.*.info=true");
        QVERIFY(m_root.isValid());
        m_ffmpeg = QStandardPaths::findExecutable("ffmpeg");
        QVERIFY(!m_ffmpeg.isEmpty());
        QString error;
        m_device = DxDevice::acquireShared(&error);
        QVERIFY2(m_device, qPrintable(error));
        m_session = m_root.filePath("session");
        QVERIFY(QDir().mkpath(m_session));
        m_recording = sessionFile("recording.mp4");
        // 90 numbered frames at 30 fps with a 3 s tone. The explicit maps take the picture from
        // the first input and the sound from the second; the audio checks need that track.
        QVERIFY(!makeIndexClip(m_recording, 30, 90, "320x180", {"-c:v", "libx264", "-pix_fmt", "yuv420p"},
                               {"-f", "lavfi", "-i", "sine=f=440:d=3:sample_rate=48000"},
                               {"-c:a", "aac", "-map", "0:v", "-map", "1:a"})
                     .isEmpty());
        // Makes a 2 s clip of one colour. qRgb sets the alpha byte, so it is masked off, and the
        // rest is padded to six digits: qRgb(0, 200, 0) becomes 0x00c800.
        const auto flat = [](const QString &path, QRgb c, const QString &size, const QStringList &codec) {
            QStringList args{"-loglevel", "error", "-y", "-f", "lavfi", "-i",
                             QStringLiteral("color=c=0x%1:s=%2:r=30:d=2").arg(c & 0xFFFFFF, 6, 16, QLatin1Char('0')).arg(size)};
            args << codec << path;
            return runProcess("ffmpeg", args);
        };
        const QStringList h264{"-c:v", "libx264", "-pix_fmt", "yuv420p"};
        QCOMPARE(flat(sessionFile("webcam.mov"), qRgb(0, 200, 0), "160x120", h264), 0);
        QCOMPARE(flat(sessionFile("webcam_2.mov"), qRgb(0, 0, 230), "160x120", h264), 0);
        QCOMPARE(flat(sessionFile("iphone.mp4"), qRgb(230, 0, 0), "180x320", h264), 0);
        // Same colour and size as iphone.mp4, so only the codec can make the two layers take
        // different decode paths.
        QCOMPARE(flat(sessionFile("iphone_hevc.mp4"), qRgb(230, 0, 0), "180x320",
                      {"-c:v", "libx265", "-x265-params", "log-level=error", "-pix_fmt", "yuv420p"}),
                 0);
        // Index-coded layer videos for the timing cases (5 s at 30 fps).
        QVERIFY(!makeIndexClip(sessionFile("layer_index.mp4"), 30, 150, "160x90").isEmpty());
        // At 60 frames these clips last 2 s, much less than the 10 s slots they get later, so the
        // held last picture is tested as well.
        QVERIFY(!makeIndexClip(sessionFile("seg_a.mp4"), 30, 60, "160x90").isEmpty());
        QVERIFY(!makeIndexClip(sessionFile("seg_b.mp4"), 30, 60, "160x90").isEmpty());
    }

    // The encoded video arrives on stdin as a raw H.264 stream and is copied, not encoded again;
    // only the audio comes from the recording. Each row holds the complete expected list.
    void muxerArgumentTable_data()
    {
        QTest::addColumn<QString>("audio");
        QTest::addColumn<double>("start");
        QTest::addColumn<double>("duration");
        QTest::addColumn<QString>("filter");
        QTest::addColumn<int>("threads");
        QTest::addColumn<QStringList>("expected");
        // A raw H.264 stream has no container timestamps, so the frame rate must be given before
        // the input it describes.
        const QStringList head{"-y", "-v", "error", "-nostats", "-f", "h264", "-r", "30", "-i", "pipe:0"};
        const QStringList colours{"-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709",
                                  "-color_range", "tv"};
        // -ss and -t stand before the recording and so trim only the audio input; the later -t
        // limits the output. The question mark in "1:a:0?" lets a recording without sound through.
        QTest::newRow("2.25 s + 5.5 s with audio")
            << "/rec.mp4" << 2.25 << 5.5 << "" << 4
            << head + QStringList{"-ss", "2.250", "-t", "5.500", "-i", "/rec.mp4", "-map", "0:v:0", "-map", "1:a:0?",
                                  "-c:a", "aac", "-b:a", "192k", "-c:v", "copy", "-threads", "4"}
                   + colours + QStringList{"-t", "5.500", "-movflags", "+faststart", "/out.mp4"};
        // A start of 0 leaves out -ss altogether.
        QTest::newRow("start 0") << "/rec.mp4" << 0.0 << 5.5 << "" << 4
                                 << head + QStringList{"-t", "5.500", "-i", "/rec.mp4", "-map", "0:v:0", "-map",
                                                       "1:a:0?", "-c:a", "aac", "-b:a", "192k", "-c:v", "copy",
                                                       "-threads", "4"}
                                        + colours + QStringList{"-t", "5.500", "-movflags", "+faststart", "/out.mp4"};
        // With no audio path, the start and the filter have nothing to act on, and neither appears
        // in the arguments.
        QTest::newRow("no audio") << "" << 2.25 << 5.5 << "volume=0.5" << 4
                                  << head + QStringList{"-map", "0:v:0", "-an", "-c:v", "copy", "-threads", "4"} + colours
                                         + QStringList{"-t", "5.500", "-movflags", "+faststart", "/out.mp4"};
        // A thread count of 0 comes out as 1.
        QTest::newRow("threads below 2") << "" << 0.0 << 1.0 << "" << 0
                                         << head + QStringList{"-map", "0:v:0", "-an", "-c:v", "copy", "-threads", "1"}
                                                + colours + QStringList{"-t", "1.000", "-movflags", "+faststart", "/out.mp4"};
        QTest::newRow("filter pair") << "/rec.mp4" << 0.0 << 2.0 << "volume=1.5" << 2
                                     << head + QStringList{"-t", "2.000", "-i", "/rec.mp4", "-map", "0:v:0", "-map",
                                                           "1:a:0?", "-af", "volume=1.5", "-c:a", "aac", "-b:a", "192k",
                                                           "-c:v", "copy", "-threads", "2"}
                                            + colours + QStringList{"-t", "2.000", "-movflags", "+faststart", "/out.mp4"};
    }

    void muxerArgumentTable()
    {
        QFETCH(QString, audio);
        QFETCH(double, start);
        QFETCH(double, duration);
        QFETCH(QString, filter);
        QFETCH(int, threads);
        QFETCH(QStringList, expected);
        // Compares the order too, which matters because ffmpeg applies options to the next file
        // named after them.
        QCOMPARE(muxerArguments(30, audio, start, duration, filter, threads, "/out.mp4"), expected);
    }

    // An iPhone layer 5 s into the recording: nothing before 5 s, its first
    // picture at 5 s when the export starts earlier; an export from 8 s
    // reads the file from 3 s.
    void iphoneOffsetAndLateStart()
    {
        SmartProject p = project();
        p.iphone.path = "layer_index.mp4";
        p.iphone.offsetMs = 5000;
        QStringList notes;
        {
            auto track = openIphoneLayer(p, QSize(160, 90), layerContext(0.0, &notes));
            QVERIFY(track && track->active);
            QVERIFY(track->source.gpuDecode());
            // The export begins before the layer does, so its file is read from the start and not
            // from a negative position.
            QCOMPARE(track->startSec, 0.0);
            QVERIFY(!track->frameAt(4.9));
            QCOMPARE(leaseIndex(track->frameAt(5.0)), 0);
            QCOMPARE(leaseIndex(track->frameAt(6.0)), 30);
        }
        {
            auto track = openIphoneLayer(p, QSize(160, 90), layerContext(8.0, &notes));
            QVERIFY(track && track->active);
            // 8 s into the recording minus the 5 s offset is 3 s into the file, which at 30 fps is
            // frame 90; half a second later it is frame 105.
            QCOMPARE(track->startSec, 3.0);
            QCOMPARE(leaseIndex(track->frameAt(8.0)), 90);
            QCOMPARE(leaseIndex(track->frameAt(8.5)), 105);
            // After its file ends (5 s in), the last picture stays.
            QCOMPARE(leaseIndex(track->frameAt(20.0)), 149);
        }
        QCOMPARE(notes, QStringList());
    }

    // A path that leaves the session directory gets the same note as a missing file, while a file
    // that exists but can't be decoded gets its own.
    void iphoneNotes_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("note");
        QTest::newRow("missing") << "gone.mp4" << "The iPhone layer's video is missing; exported without it.";
        QTest::newRow("outside the session") << "../outside.mp4" << "The iPhone layer's video is missing; exported without it.";
        QTest::newRow("unreadable") << "garbage.mp4" << "The iPhone layer's video could not be read; exported without it.";
    }

    void iphoneNotes()
    {
        QFETCH(QString, path);
        QFETCH(QString, note);
        writeFile(sessionFile("garbage.mp4"), "not a video");
        // The file outside the session is a real, readable video, so only its location can be the
        // reason for refusing it. QFile::copy doesn't overwrite, so the later rows keep the first
        // copy.
        QFile::copy(sessionFile("layer_index.mp4"), m_root.filePath("outside.mp4"));
        SmartProject p = project();
        p.iphone.path = path;
        QStringList notes;
        // A refused layer is a null track plus exactly one note, never an error that would stop
        // the export.
        QVERIFY(!openIphoneLayer(p, QSize(160, 90), layerContext(0.0, &notes)));
        QCOMPARE(notes, QStringList{note});
    }

    // HEVC is refused by the device source: decoded on the CPU and uploaded.
    void hevcLayerIsUploadedFromTheCpu()
    {
        SmartProject p = project();
        p.iphone.path = "iphone_hevc.mp4";
        p.iphone.offsetMs = 0;
        QStringList notes;
        velmarinth::test::LogCapture log;
        auto track = openIphoneLayer(p, QSize(90, 160), layerContext(0.0, &notes));
        QVERIFY(track && track->active);
        QVERIFY(!track->source.gpuDecode());
        // Both lines are counted before any frame is requested, so the choice of decoder must be
        // made and logged while the layer opens.
        QCOMPARE(log.count("CPU+upload"), 1);
        QCOMPARE(log.count("track decoded on the CPU and uploaded:"), 1);
        const std::shared_ptr<DxTexture> frame = track->frameAt(0.5);
        QVERIFY(frame);
        const QRgb c = leaseColour(frame);
        // Lossy coding and the YUV round trip shift the colour a little, so the check asks for
        // clearly red and not for exactly (230, 0, 0).
        QVERIFY2(qRed(c) > 180 && qGreen(c) < 50 && qBlue(c) < 50, qPrintable(QString::number(c, 16)));
    }

    // Segments [0 s, 10 s) and [10 s, end): at 10 s the second opens at 0 s
    // into its file and the first is released; a missing segment is one
    // note at once, an unreadable one a note when the export reaches it.
    void cameraSegmentsSwitch()
    {
        SmartProject p = project();
        p.camera.segments = {{"seg_a.mp4", 0, 10000}, {"seg_b.mp4", 10000, 20000}, {"seg_bad.mp4", 20000, 0},
                             {"seg_gone.mp4", 30000, 0}};
        writeFile(sessionFile("seg_bad.mp4"), "not a video");
        QStringList notes;
        ExportCameraSegments camera;
        camera.prepare(p, QSize(160, 90), layerContext(0.0, &notes));
        QCOMPARE(notes, QStringList{"A camera segment's video is missing; exported without it."});
        // The missing segment is dropped during prepare, but the unreadable one still counts,
        // because its content isn't looked at until its turn comes.
        QCOMPARE(camera.count(), 3);
        QCOMPARE(leaseIndex(camera.frameAt(0.0)), 0);
        QCOMPARE(leaseIndex(camera.frameAt(1.0)), 30);
        QCOMPARE(leaseIndex(camera.frameAt(9.9)), 59); // its 2 s file ended: the last picture stays
        // Only the segment in use is open; the later ones are known but hold no decoder yet.
        QCOMPARE(camera.openCount(), 1);
        // Time is counted from the segment's own start: 10.0 - 10.0 gives frame 0 and 11.0 - 10.0
        // gives frame 30.
        QCOMPARE(leaseIndex(camera.frameAt(10.0)), 0);
        QCOMPARE(camera.openCount(), 1); // the first is released
        QCOMPARE(leaseIndex(camera.frameAt(11.0)), 30);
        QCOMPARE(notes.size(), 1);
        // An unreadable segment yields no picture, and the previous segment's last one isn't held
        // in its place.
        QVERIFY(!camera.frameAt(20.0));
        QVERIFY(!camera.frameAt(21.0));
        QCOMPARE(notes.size(), 2); // tried once only
        QCOMPARE(notes.last(), QStringLiteral("A camera segment's video could not be read; exported without it."));
        camera.closeAll();
        QCOMPARE(camera.openCount(), 0);
    }

    // The same project by the device path and by the CPU pipeline: both files
    // are what ffprobe expects, they agree, and they look alike frame by frame.
    void devicePathMatchesTheCpuPipeline()
    {
        const QString device = earlierFile("device.mp4");
        QList<int> progress;
        QStringList notes;
        DxExportHooks hooks;
        bool completeAt100 = false;
        hooks.progress = [&](int p) {
            progress << p;
            // Looks at the target from inside the callback, because 100 may be reported only once
            // the finished file is in place. More than 100 bytes rules out the 14-byte
            // placeholder.
            if (p == 100)
                completeAt100 = QFileInfo(device).size() > 100;
        };
        hooks.note = [&](const QString &t) { notes << t; };
        velmarinth::test::LogCapture log;
        const DxExportResult result = runDxExport(request(spec(device)), hooks);
        QVERIFY2(result.status == 0, qPrintable(result.message));
        QVERIFY(result.message.isEmpty());
        QCOMPARE(result.frames, 90);
        QVERIFY(result.gpuInfo.startsWith("gpu=1 adapter=\""));
        QVERIFY(result.decodeMs > 0 && result.rasterMs > 0 && result.convertMs > 0 && result.encodeMs > 0);
        QCOMPARE(notes, QStringList{"A camera segment's video is missing; exported without it."});
        QCOMPARE(log.count("GPU composite export done in "), 1);
        // Two camera segments and not three, since the missing webcam_3.mov was left out.
        QCOMPARE(log.count(" · screen D3D11VA camera segments=2 iphone=1 audio=1"), 1);
        QCOMPARE(partialFiles(m_root.path()), QStringList());
        // Progress: 0..99 once each in order (99 again at the last frame), then 100 with the file complete.
        QVERIFY(completeAt100);
        QCOMPARE(progress.last(), 100);
        QCOMPARE(progress.first(), 1);
        // Covers all entries but the last, so 100 can appear only at the end. Equal neighbours are
        // allowed.
        for (int i = 0; i + 1 < progress.size(); ++i)
            QVERIFY(progress[i] <= 99 && progress[i] <= progress[i + 1]);

        const QString cpu = out("cpu.mp4");
        // Without this switch runCompositeJob would try the device path first, and the test could
        // compare that path with itself. It is unset again before the next check, because a
        // failing check returns at once and would leave it set for later tests.
        qputenv("VELMARINTH_EXPORT_CPU", "1");
        bool ok = false;
        QString text;
        JobReport report;
        report.onFinished = [&](bool o, const QString &t) {
            ok = o;
            text = t;
        };
        runCompositeJob(job(spec(cpu)), report);
        qunsetenv("VELMARINTH_EXPORT_CPU");
        QVERIFY2(ok, qPrintable(text));
        // The capture spans both exports. The device path logs "composite" in lower case, so this
        // line counts the CPU run alone.
        QCOMPARE(log.count("Composite export done in"), 1);

        QJsonObject streams[2];
        double durations[2] = {0, 0};
        const QStringList files{device, cpu};
        for (int i = 0; i < 2; ++i) {
            const QJsonObject probe = ffprobeJson(files[i]);
            const QJsonObject video = firstStream(probe, "video");
            QCOMPARE(video.value("codec_name").toString(), QStringLiteral("h264"));
            QCOMPARE(video.value("profile").toString(), QStringLiteral("Main"));
            QCOMPARE(video.value("r_frame_rate").toString(), QStringLiteral("30/1"));
            QCOMPARE(video.value("color_space").toString(), QStringLiteral("bt709"));
            QCOMPARE(video.value("color_range").toString(), QStringLiteral("tv"));
            QCOMPARE(firstStream(probe, "audio").value("codec_name").toString(), QStringLiteral("aac"));
            const QByteArray bytes = readAll(files[i]);
            // The index must come before the media data, which is what +faststart asks for, so
            // playback can begin before the whole file is loaded.
            QVERIFY(bytes.indexOf("moov") > 0 && bytes.indexOf("moov") < bytes.indexOf("mdat"));
            streams[i] = video;
            durations[i] = formatDuration(probe);
        }
        QCOMPARE(streams[0].value("width").toInt(), streams[1].value("width").toInt());
        QCOMPARE(streams[0].value("height").toInt(), streams[1].value("height").toInt());
        QCOMPARE(streams[0].value("nb_frames").toString(), streams[1].value("nb_frames").toString());
        // Allows one frame plus a millisecond, about 34 ms, for rounding in the container's
        // duration.
        QVERIFY2(std::abs(durations[0] - durations[1]) <= 1.0 / 30 + 1e-3,
                 qPrintable(QStringLiteral("%1 vs %2").arg(durations[0]).arg(durations[1])));

        // The filter needs two videos of equal size, so this comes after the width and height
        // checks.
        const Psnr psnr = psnrOf(device, cpu, out("psnr.log"));
        QCOMPARE(psnr.frames, 90);
        qInfo("device vs CPU psnr: mean %.2f dB, lowest frame %.2f dB", psnr.mean, psnr.min);
        // The mean catches a general drift, the minimum a single bad frame. With 89 frames at 45
        // dB and one at 20, the mean is still 44.7 and only the minimum fails.
        QVERIFY2(psnr.mean >= 38.0 && psnr.min >= 32.0,
                 qPrintable(QStringLiteral("mean %1 min %2").arg(psnr.mean).arg(psnr.min)));
    }

    // Switched off, or failing mid-export, the device path hands the export
    // to the CPU pipeline, which writes the file.
    void fallbacksToTheCpu_data()
    {
        QTest::addColumn<QByteArray>("variable");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QString>("logged");
        QTest::newRow("switched off") << QByteArray("VELMARINTH_DX_OFF") << QByteArray("export")
                                      << "GPU export unavailable, using the CPU pipeline:";
        // Frame 10 lies well inside the 30-frame export, so the device path has already done part
        // of its work when it gives up.
        QTest::newRow("device failure mid-export") << QByteArray(kFailAtFrameVariable) << QByteArray("10")
                                                   << "GPU export failed, redoing the export on the CPU: Direct2D render: forced failure at frame 10";
    }

    void fallbacksToTheCpu()
    {
        QFETCH(QByteArray, variable);
        QFETCH(QByteArray, value);
        QFETCH(QString, logged);
        const QString output = earlierFile("fallback.mp4");
        EditSpec s = spec(output);
        // One second at 30 fps: the 30 frames that the finished file must hold.
        s.trimEnd = 1.0f;
        qputenv(variable.constData(), value);
        velmarinth::test::LogCapture log;
        bool ok = false;
        int finished = 0;
        QList<int> progress;
        JobReport report;
        report.onProgress = [&](int p) { progress << p; };
        report.onFinished = [&](bool o, const QString &) {
            ok = o;
            ++finished;
        };
        runCompositeJob(job(s), report);
        // Cleared before the first check, since an early return would otherwise pass the setting
        // on to the following tests.
        qunsetenv(variable.constData());
        QVERIFY(ok);
        // The caller must hear of one result only, even when a failed device attempt came before
        // the CPU run.
        QCOMPARE(finished, 1);
        QCOMPARE(log.count(logged), 1);
        QCOMPARE(log.count("Composite export done in"), 1);
        QCOMPARE(firstStream(ffprobeJson(output), "video").value("nb_frames").toString(), QStringLiteral("30"));
        QCOMPARE(partialFiles(m_root.path()), QStringList());
    }

    void rangeEdges()
    {
        EditSpec s = spec(earlierFile("short.mp4"));
        s.trimStart = 1.0f;
        // 0.04 s is 1.2 frames at 30 fps and is refused. The 0.06 s range further down is 1.8
        // frames and exports 2.
        s.trimEnd = 1.04f;
        DxExportResult r = runDxExport(request(s), {});
        QCOMPARE(r.status, 2);
        QCOMPARE(r.message, QStringLiteral("nothing to export in the trimmed range"));
        checkLeftAlone(s.outputPath);
        s.trimEnd = 1.06f;
        r = runDxExport(request(s), {});
        QVERIFY2(r.status == 0, qPrintable(r.message));
        QCOMPARE(r.frames, 2);
        // Makes the source its own target, which must be refused before anything is written; later
        // tests still read this recording.
        s.outputPath = m_recording;
        r = runDxExport(request(s), {});
        QCOMPARE(r.status, 2);
        QCOMPARE(r.message, QStringLiteral("the export would overwrite one of its own inputs"));
    }

    void scriptedMuxers_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QString>("expected"); // a prefix
        QTest::addColumn<QString>("contains");
        // "-" isn't a script but stands for a program path that doesn't exist.
        QTest::newRow("never starts") << QByteArray("-") << "could not start the muxer" << "";
        // Takes 2000 bytes and quits, so the export meets a closed pipe while it still has frames
        // to send. The script's stderr must show up in the message.
        QTest::newRow("exits mid-export") << QByteArray("head -c 2000 >/dev/null\necho 'boom: muxer gone' >&2\nexit 3\n")
                                          << "the muxer stopped: " << "boom: muxer gone";
        // Reads the whole stream first, so the failure shows only in the exit code at the end.
        QTest::newRow("exit 1") << QByteArray("cat >/dev/null\necho 'bad stream' >&2\nexit 1\n")
                                << "ffmpeg exited with code 1: " << "bad stream";
        // exec puts sleep in place of the shell, so stopping the muxer's process stops the sleep
        // too and leaves no child behind.
        QTest::newRow("never reads") << QByteArray("exec sleep 60\n") << "the muxer stopped responding" << "";
        // Exit code 0 isn't enough to count as success: a muxer that leaves no output must still
        // fail the export.
        QTest::newRow("writes nothing") << QByteArray("cat >/dev/null\nexit 0\n") << "the export is empty" << "";
    }

    void scriptedMuxers()
    {
        QFETCH(QByteArray, script);
        QFETCH(QString, expected);
        QFETCH(QString, contains);
        const QString output = earlierFile("scripted.mp4");
        // Each row gets a script named after its tag, such as exit_1.sh for "exit 1".
        const QString program = script == "-" ? out("no-such-muxer")
                                              : writeScript(out(QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_') + ".sh"), script);
        DxExportRequest r = request(spec(output), program);
        r.timings.queueLimitBytes = 1; // every frame waits for the muxer to take its packets
        // Short limits, so that the muxer that never reads is given up after about 1.5 s and not
        // after its 60 s sleep.
        r.timings.stallMs = 1500;
        r.timings.muxerStartMs = 3000;
        QList<int> progress;
        DxExportHooks hooks;
        hooks.progress = [&](int p) { progress << p; };
        const DxExportResult result = runDxExport(r, hooks);
        QCOMPARE(result.status, 2);
        QVERIFY2(result.message.startsWith(expected), qPrintable(result.message));
        QVERIFY2(result.message.contains(contains), qPrintable(result.message));
        // Progress may be empty, as when the muxer never starts, but 100 must not be reported for
        // a failed export.
        QVERIFY(progress.isEmpty() || progress.last() < 100);
        checkLeftAlone(output);
    }

    // A cancel between frames and one while the muxer finishes: status 3,
    // "cancelled", the earlier file untouched.
    void cancels_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::newRow("in the frame loop") << QByteArray();
        // cat drains the pipe to its end, so every frame is delivered, and the sleep then keeps
        // the export waiting for the muxer to exit.
        QTest::newRow("in the final wait") << QByteArray("cat >/dev/null\nexec sleep 60\n");
    }

    void cancels()
    {
        QFETCH(QByteArray, script);
        const QString output = earlierFile("cancelled.mp4");
        const QString program =
            script.isEmpty() ? QString() : writeScript(out(QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_') + ".sh"), script);
        // Both values are shared between the export and the cancelling thread, hence the atomics.
        std::atomic<bool> cancel{false};
        std::atomic<int> lastProgress{-1};
        DxExportHooks hooks;
        hooks.cancelled = [&] { return cancel.load(); };
        hooks.live = [&] { return script.isEmpty(); }; // paced, so the loop is still running at the cancel
        hooks.progress = [&](int p) { lastProgress = p; };
        std::thread canceller([&] {
            // Gives up after 1200 * 25 ms = 30 s and cancels anyway, so an export that makes no
            // progress can't block the join for good.
            for (int i = 0; i < 1200; ++i) {
                const int p = lastProgress.load();
                // With the real muxer 10 percent is well inside the frame loop; with the script 99
                // means the frames are all but done.
                if ((script.isEmpty() && p >= 10) || (!script.isEmpty() && p >= 99))
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
            // 99 can be reported before the last frame is out, so the scripted case waits another
            // second for the export to reach its final wait.
            std::this_thread::sleep_for(std::chrono::milliseconds(script.isEmpty() ? 0 : 1000));
            cancel = true;
        });
        const DxExportResult result = runDxExport(request(spec(output), program), hooks);
        // Must come before the checks: a failing one returns, and destroying a std::thread that
        // hasn't been joined ends the program.
        canceller.join();
        QCOMPARE(result.status, 3);
        QCOMPARE(result.message, QStringLiteral("cancelled"));
        QVERIFY(lastProgress.load() < 100);
        checkLeftAlone(output);
    }

    // While live, every frame takes at least the pacing interval.
    void pacedWhileLive()
    {
        EditSpec s = spec(out("paced.mp4"));
        // Half a second at 30 fps is 15 frames.
        s.trimEnd = 0.5f;
        DxExportHooks hooks;
        hooks.live = [] { return true; };
        velmarinth::test::LogCapture log;
        QElapsedTimer timer;
        timer.start();
        const DxExportResult r = runDxExport(request(s), hooks);
        QVERIFY2(r.status == 0, qPrintable(r.message));
        // 15 frames at 50 ms each make at least 750 ms. Start-up and muxing only add to that, so
        // there is a lower bound and no upper one.
        QVERIFY(timer.elapsed() >= 15 * 50);
        QCOMPARE(log.count(" · 15 frames paced for live mirroring/recording → "), 1);
    }
};

VELMARINTH_TEST_MAIN(TestDxExport)
#include "tst_dx_export.moc"
