// The compositor preview end to end on a private X server and PulseAudio
// daemon, with its real players: an ffmpeg-made take (frame index in the
// pixels, a tone), two camera segments (red, then green), an iPhone clip, a
// zoom, a blur and a caption. Screenshots show the background and the camera
// switching at the segment boundary; the playhead callback comes with the
// media's progress; muting silences the null sink's monitor (parec) and gain
// 0.5 halves it. Judged by pixels, counts and levels, never by the clock.

#include "foundation/AppPaths.h"
#include "recording/edit/SmartComposite.h"
#include "stage/CompositorPreview.h"
#include "stage/CompositorView.h"
#include "tests/support/AudioAnalysis.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/TestMain.h"
#include "tests/support/XvfbServer.h"

#include <QTemporaryDir>
#include <QWidget>

#include <algorithm>
#include <memory>

using namespace velmarinth;

namespace {

bool ffmpeg(const QStringList &args)
{
    QByteArray out;
    const int rc = test::runProcess(AppPaths::ffmpegPath(),
                                    QStringList{"-hide_banner", "-loglevel", "error", "-nostdin", "-y"} + args, &out,
                                    180000);
    if (rc != 0)
        qWarning() << "ffmpeg" << rc << out;
    return rc == 0;
}

bool solidClip(const QString &path, const QString &color, const QSize &size, int seconds)
{
    return ffmpeg({"-f", "lavfi", "-i",
                   QStringLiteral("color=c=%1:s=%2x%3:r=30:d=%4").arg(color).arg(size.width()).arg(size.height()).arg(seconds),
                   "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", path});
}

// Pixels whose colour is clearly that of the camera clips.
int countPixels(const QImage &image, bool red)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            if (red ? (qRed(p) > 180 && qGreen(p) < 70 && qBlue(p) < 70)
                    : (qGreen(p) > 100 && qRed(p) < 60 && qBlue(p) < 60))
                ++n;
        }
    return n;
}

// Lengths of the white and black runs along row `y` between x0 and x1,
// without the first and last (cut by the ends). The take's bars at frame
// 85 (binary 01010101) alternate, each an eighth of the picture wide.
QList<int> barRuns(const QImage &image, int y, int x0, int x1)
{
    QList<int> runs;
    int current = -1;
    int length = 0;
    for (int x = std::max(0, x0); x < std::min(image.width(), x1); ++x) {
        const int g = qGray(image.pixel(x, y));
        const int kind = g > 200 ? 1 : (g < 50 ? 0 : current);
        if (kind == current) {
            ++length;
            continue;
        }
        if (current >= 0)
            runs.append(length);
        current = kind;
        length = 1;
    }
    if (!runs.isEmpty())
        runs.removeFirst();
    return runs;
}

int median(QList<int> values)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

// Pixels of the iPhone clip's blue.
int countBlue(const QImage &image)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            if (qBlue(p) > 200 && qRed(p) < 100 && qGreen(p) < 120)
                ++n;
        }
    return n;
}

} // namespace

class TestPreviewHarness : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_pulse.start(&error), qPrintable(error));
        m_pulse.exportToEnvironment();
        QVERIFY(m_dir.isValid());
        m_take = m_dir.filePath("recording.mp4");
        QVERIFY(ffmpeg({"-f", "lavfi", "-i",
                        "color=c=black:s=64x16:r=30:d=10,format=gray,"
                        "geq=lum='255*mod(floor(N/pow(2\\,floor(8*X/W)))\\,2)',scale=640:360:flags=neighbor,"
                        "format=yuv420p",
                        "-f", "lavfi", "-i", "sine=f=440:d=10:sample_rate=44100,volume=4", "-c:v", "libx264",
                        "-preset", "ultrafast", "-c:a", "aac", "-b:a", "128k", m_take}));
        QVERIFY(solidClip(m_dir.filePath("cam1.mp4"), "red", QSize(320, 240), 10));
        QVERIFY(solidClip(m_dir.filePath("cam2.mp4"), "0x00C000", QSize(320, 240), 10));
        QVERIFY(solidClip(m_dir.filePath("iphone.mp4"), "0x3040FF", QSize(444, 960), 10));
    }

    void playsLayersInStep()
    {
        QWidget host;
        host.resize(640, 360);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        auto preview = std::make_unique<stage::CompositorPreview>(&host);
        QList<double> playhead;
        preview->setOnFrame([&](double t) { playhead.append(t); });

        recording::SmartProject project;
        project.smartCapture = true;
        project.duration = 10;
        project.geometry.videoW = 640;
        project.geometry.videoH = 360;
        project.background.enabled = true;
        project.background.color = QStringLiteral("#F0E000");
        project.camera.enabled = true;
        project.camera.size = 0.3;
        project.camera.round = 0.0;
        project.camera.segments = {{m_dir.filePath("cam1.mp4"), 0, 2000}, {m_dir.filePath("cam2.mp4"), 2000, 0}};
        recording::ZoomSegment zoom;
        zoom.startMs = 0;
        zoom.endMs = 10000;
        zoom.level = 1.5;
        zoom.edit = true;
        project.zoom.segments.append(zoom);
        recording::BlurItem blur;
        blur.endMs = 10000;
        blur.w = 0.3;
        blur.h = 0.3;
        project.blurs.append(blur);
        recording::CaptionItem caption;
        caption.tEnd = 10;
        caption.text = QStringLiteral("Harness");
        project.captions.append(caption);
        m_project = project;
        preview->load(m_take, QString(), recording::SmartComposite(recording::SmartProject(project), {}));
        QCOMPARE(preview->videoSize(), QSize(640, 360));
        // The wait is bounded; a duration learnt later still counts.
        QTRY_VERIFY_WITH_TIMEOUT(preview->duration() > 9.0, 60000);
        preview->setCameraSegments({{m_dir.filePath("cam1.mp4"), 0, 2000}, {m_dir.filePath("cam2.mp4"), 2000, 0}});
        QCOMPARE(preview->cameraSlotCount(), 2);

        // Inside the first segment, paused: the first camera (red).
        preview->seek(1.0);
        QTRY_VERIFY_WITH_TIMEOUT(countPixels(preview->view()->grab().toImage(), true) > 200, 60000);
        const QImage before = preview->view()->grab().toImage();
        QCOMPARE(countPixels(before, false), 0);
        QCOMPARE(preview->activeCamera(), 0);
        // The wallpaper shows around the picture.
        const QRgb corner = before.pixel(2, 2);
        QVERIFY2(qRed(corner) > 200 && qGreen(corner) > 190 && qBlue(corner) < 60, qPrintable(QString::number(corner, 16)));

        // Played across the boundary at 2 s: the second camera (green).
        preview->play();
        QTRY_VERIFY_WITH_TIMEOUT(!playhead.isEmpty() && playhead.last() > 2.4, 60000);
        QTRY_VERIFY_WITH_TIMEOUT(countPixels(preview->view()->grab().toImage(), false) > 200, 60000);
        QCOMPARE(countPixels(preview->view()->grab().toImage(), true), 0);
        QCOMPARE(preview->activeCamera(), 1);

        // The playhead callback follows the media: one per poll that saw it
        // move, about 30 for each second played on a quiet machine. A busy
        // one polls less often; what must hold is that the callback comes
        // all along the play, never only at its ends, and never twice for
        // one position.
        const int start = int(playhead.size());
        const double from = playhead.last();
        QTRY_VERIFY_WITH_TIMEOUT(playhead.last() > from + 1.5, 60000);
        const double played = playhead.last() - from;
        const double perSecond = (playhead.size() - start) / played;
        qInfo() << "playhead callbacks per media second" << perSecond;
        QVERIFY2(perSecond > 2 && perSecond < 45, qPrintable(QString::number(perSecond)));
        for (int i = 1; i < playhead.size(); ++i)
            QVERIFY(playhead[i] != playhead[i - 1]);
        preview.reset();
    }

    // Paused on frame 85: the iPhone clip stands at the left of the picture,
    // and a zoom of 1.5 widens the take's bars by that much.
    void zoomAndIphoneLayerShow()
    {
        QWidget host;
        host.resize(640, 360);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        stage::CompositorPreview preview(&host);
        recording::SmartProject project;
        project.smartCapture = true;
        project.duration = 10;
        project.geometry.videoW = 640;
        project.geometry.videoH = 360;
        project.background.enabled = true;
        project.background.color = QStringLiteral("#F0E000");
        project.zoom.autoZoom = false;
        project.iphone.enabled = true;
        project.iphone.path = m_dir.filePath("iphone.mp4");
        project.iphone.size = 0.2;
        project.iphone.cx = 0.15;
        project.iphone.cy = 0.5;
        preview.load(m_take, QString(), recording::SmartComposite(recording::SmartProject(project), {}));
        preview.setIphoneLayer(m_dir.filePath("iphone.mp4"), 0.0);
        preview.seek(85.0 / 30.0 + 0.005);

        const QRectF video = preview.videoRect();
        QVERIFY(video.width() > 100);
        const int y = int(video.center().y());
        // Right of the phone: the bars alone.
        const int x0 = int(video.left() + video.width() * 0.3);
        const int x1 = int(video.right());
        QList<int> plain;
        QTRY_VERIFY_WITH_TIMEOUT((plain = barRuns(preview.view()->grab().toImage(), y, x0, x1)).size() >= 3, 60000);
        QTRY_VERIFY_WITH_TIMEOUT(countBlue(preview.view()->grab().toImage()) > 2000, 60000);
        // The phone sits left of the middle, inside the picture.
        const QImage withPhone = preview.view()->grab().toImage();
        int blueLeft = 0;
        int blueRight = 0;
        for (int x = 0; x < withPhone.width(); ++x) {
            const QRgb p = withPhone.pixel(x, y);
            if (qBlue(p) > 200 && qRed(p) < 100 && qGreen(p) < 120)
                (x < video.center().x() ? blueLeft : blueRight) += 1;
        }
        QVERIFY2(blueLeft > 20 && blueRight == 0, qPrintable(QStringLiteral("%1 %2").arg(blueLeft).arg(blueRight)));

        recording::ZoomSegment zoom;
        zoom.startMs = 0;
        zoom.endMs = 10000;
        zoom.level = 1.5;
        zoom.edit = true;
        project.zoom.segments.append(zoom);
        preview.updateComposite(recording::SmartComposite(recording::SmartProject(project), {}));
        QList<int> zoomed;
        QTRY_VERIFY_WITH_TIMEOUT((zoomed = barRuns(preview.view()->grab().toImage(), y, x0, x1)).size() >= 2
                                     && median(zoomed) > median(plain) * 1.3,
                                 30000);
        const double ratio = double(median(zoomed)) / double(median(plain));
        qInfo() << "bar width" << median(plain) << "->" << median(zoomed) << "ratio" << ratio;
        QVERIFY2(ratio > 1.4 && ratio < 1.6, qPrintable(QString::number(ratio)));
    }

    // Gain 1, then 0.5, then muted, each for a stretch of playback: the
    // monitor's tone level halves, then goes.
    void gainAndMuteReachTheSink()
    {
        QWidget host;
        host.resize(320, 180);
        host.show();
        test::PulseRecorder recorder(m_pulse);
        QString error;
        QVERIFY2(recorder.start(m_pulse.monitorOf(m_pulse.defaultSink()), 44100, 2, &error), qPrintable(error));
        stage::CompositorPreview preview(&host);
        double at = 0;
        preview.setOnFrame([&](double t) { at = t; });
        recording::SmartProject project;
        preview.load(m_take, QString(), recording::SmartComposite(recording::SmartProject(project), {}));
        preview.play();
        const auto level = [&](double gain, bool muted) -> double {
            recording::SmartProject p = project;
            p.audio.system.gain = gain;
            p.audio.system.muted = muted;
            preview.updateComposite(recording::SmartComposite(std::move(p), {}));
            const double from = at;
            recorder.takeSoFar();
            // A stretch of playback; only its last 30 % counts, well after
            // the change has come through the sink's buffers.
            if (!QTest::qWaitFor([&] { return at > from + 2.4; }, 60000))
                return -1.0;
            const QVector<float> left = test::channelOf(recorder.takeSoFar(), 2, 0);
            const qsizetype tail = left.size() * 3 / 10;
            return test::rms(left, left.size() - tail, tail);
        };
        const double full = level(1.0, false);
        const double halfGain = level(0.5, false);
        const double muted = level(1.0, true);
        qInfo() << "monitor rms: gain 1" << full << "gain 0.5" << halfGain << "muted" << muted;
        QVERIFY2(full > 0.02, qPrintable(QString::number(full)));
        QVERIFY2(halfGain / full > 0.4 && halfGain / full < 0.6, qPrintable(QString::number(halfGain / full)));
        QVERIFY2(muted < full * 0.02, qPrintable(QString::number(muted)));
        recorder.stop();
    }

private:
    test::PulseAudioServer m_pulse;
    QTemporaryDir m_dir;
    QString m_take;
    recording::SmartProject m_project;
};

int main(int argc, char *argv[])
{
    return test::runOnXvfb(argc, argv, []() -> QObject * { return new TestPreviewHarness; }, __FILE__);
}

#include "tst_preview_harness.moc"
