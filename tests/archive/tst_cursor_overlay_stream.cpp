// The cursor overlay stream: frame counts, refused arguments, where the
// marker sits (against a frame painted at the expected point) before,
// between and after the events and under a zoom's ease, style clamping, a
// sink that stops the stream, and the frames laid over a video by a real
// ffmpeg ("-f rawvideo -pixel_format rgba" from a pipe, overlay), read back
// with ffprobe and a decode.

#include "foundation/AppPaths.h"
#include "recording/archive/CursorOverlayStream.h"
#include "recording/edit/ClickPoint.h"
#include "recording/render/CursorMarker.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <limits>

using namespace velmarinth;
using namespace velmarinth::recording;

namespace {

struct Event {
    double t;
    double x;
    double y;
    int type;
};

QString writeClicks(const QTemporaryDir &dir, const QString &name, const QList<Event> &events, int videoW = 1920,
                    int videoH = 1080, double originX = 0, double originY = 0, double pxPerPt = 1)
{
    QJsonArray array;
    for (const Event &e : events)
        array.append(QJsonObject {{"t", e.t}, {"x", e.x}, {"y", e.y}, {"type", e.type}});
    const QJsonObject root {{"geometry",
                             QJsonObject {{"originXpts", originX}, {"originYpts", originY}, {"pxPerPt", pxPerPt},
                                          {"videoW", videoW}, {"videoH", videoH}}},
                            {"events", array}};
    const QString path = dir.filePath(name);
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(QJsonDocument(root).toJson());
    return path;
}

// What a frame with the marker at (x, y) must be.
QImage expectedFrame(double x, double y, int style, int w, int h)
{
    QImage canvas(w, h, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    QPainter painter(&canvas);
    paintCursorMarker(painter, x, y, style, 1.0, w, h);
    painter.end();
    return canvas.convertToFormat(QImage::Format_RGBA8888);
}

struct Collected {
    QList<QImage> frames;
    int refuseAt = -1; // 1-based frame number the sink refuses
    CursorOverlaySink sink()
    {
        return [this](const QImage &frame) {
            if (int(frames.size()) + 1 == refuseAt)
                return false;
            frames.append(frame.copy());
            return true;
        };
    }
};

int countFrames(const QString &clicks, double fps, double duration)
{
    int calls = 0;
    const int n = streamCursorOverlay(clicks, {}, 0, 16, 9, fps, duration, [&calls](const QImage &) {
        ++calls;
        return true;
    });
    return n == calls ? n : -1;
}

ZoomSegment segment(qint64 startMs, qint64 endMs, double cx, double cy, double level = 2.0, qint64 easeMs = 550)
{
    ZoomSegment s;
    s.startMs = startMs;
    s.endMs = endMs;
    s.cx = cx;
    s.cy = cy;
    s.level = level;
    s.easeInMs = easeMs;
    s.easeOutMs = easeMs;
    return s;
}

} // namespace

class TestCursorOverlayStream : public QObject {
    Q_OBJECT

    QTemporaryDir m_tmp;

private slots:
    void frameCount_data()
    {
        QTest::addColumn<double>("fps");
        QTest::addColumn<double>("duration");
        QTest::addColumn<int>("frames");
        QTest::newRow("5.5 s at 30") << 30.0 << 5.5 << 165;
        QTest::newRow("5.51 s at 30") << 30.0 << 5.51 << 166;
        QTest::newRow("a sliver") << 30.0 << 0.001 << 1;
        QTest::newRow("29.97 for 10 s") << 29.97 << 10.0 << 300;
    }
    void frameCount()
    {
        QFETCH(double, fps);
        QFETCH(double, duration);
        QFETCH(int, frames);
        const QString clicks = writeClicks(m_tmp, "count.json", {{0, 10, 10, 0}});
        test::LogCapture log;
        QCOMPARE(countFrames(clicks, fps, duration), frames);
        QCOMPARE(log.count(QStringLiteral("Cursor overlay streamed %1 frames · 16 x 9 @").arg(frames)), 1);
    }

    // Nothing streamed, no frame asked for and nothing logged.
    void refusedArguments()
    {
        const QString good = writeClicks(m_tmp, "good.json", {{0, 10, 10, 0}});
        const QString noSize = writeClicks(m_tmp, "nosize.json", {{0, 10, 10, 0}}, 0, 1080);
        const QString noEvents = writeClicks(m_tmp, "noevents.json", {});
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const double inf = std::numeric_limits<double>::infinity();
        const struct {
            const char *what;
            QString clicks;
            int w;
            int h;
            double fps;
            double duration;
        } cases[] = {
            {"width 0", good, 0, 9, 30, 1},
            {"height 0", good, 16, 0, 30, 1},
            {"fps 0", good, 16, 9, 0, 1},
            {"fps NaN", good, 16, 9, nan, 1},
            {"fps infinite", good, 16, 9, inf, 1},
            {"duration negative", good, 16, 9, 30, -1},
            {"duration NaN", good, 16, 9, 30, nan},
            {"duration infinite", good, 16, 9, 30, inf},
            {"more frames than an int holds", good, 16, 9, 1e6, 1e4},
            {"missing clicks.json", m_tmp.filePath("missing.json"), 16, 9, 30, 1},
            {"videoW 0", noSize, 16, 9, 30, 1},
            {"no events", noEvents, 16, 9, 30, 1},
        };
        test::LogCapture log;
        for (const auto &c : cases) {
            int calls = 0;
            const int n = streamCursorOverlay(c.clicks, {}, 0, c.w, c.h, c.fps, c.duration, [&calls](const QImage &) {
                ++calls;
                return true;
            });
            QVERIFY2(n == 0 && calls == 0, c.what);
        }
        QCOMPARE(streamCursorOverlay(good, {}, 0, 16, 9, 30, 1, CursorOverlaySink()), 0);
        QCOMPARE(log.count("Cursor overlay streamed"), 0);
    }

    void sinkStopsTheStream()
    {
        const QString clicks = writeClicks(m_tmp, "stop.json", {{0, 10, 10, 0}});
        Collected c;
        c.refuseAt = 10;
        test::LogCapture log;
        QCOMPARE(streamCursorOverlay(clicks, {}, 0, 16, 9, 30, 5, c.sink()), 9);
        QCOMPARE(c.frames.size(), 9);
        QCOMPARE(log.count("Cursor overlay streamed 9 frames"), 1);
    }

    // The pointer path (moves count, not only presses), frame by frame at
    // 10 fps, scaled from the 1920 × 1080 video to 320 × 180: the first
    // event's point until its time, straight lines between events, the last
    // point after the last event; two events at one time divide by nothing.
    // The geometry's origin and scale apply.
    void markerFollowsThePath()
    {
        const QString clicks = writeClicks(m_tmp, "path.json",
                                           {{2000, 1000 + 450, 500 + 150, 0},
                                            {1000, 1000 + 150, 500 + 150, 1},
                                            {1000, 1000 + 300, 500 + 300, 0}},
                                           1920, 1080, 1000, 500, 2.0);
        Collected c;
        QCOMPARE(streamCursorOverlay(clicks, {}, 2, 320, 180, 10, 3, c.sink()), 30);
        // Events (sorted, equal times kept in file order), in video pixels:
        // 1000 ms (300, 300), 1000 ms (600, 600), 2000 ms (900, 300).
        auto at = [](int k) -> QPointF {
            const double tMs = k * 100.0;
            QPointF video;
            if (tMs <= 1000)
                video = QPointF(300, 300);
            else if (tMs >= 2000)
                video = QPointF(900, 300);
            else {
                const double u = (tMs - 1000) / 1000;
                video = QPointF(600 + 300 * u, 600 - 300 * u);
            }
            return video / 6.0;
        };
        for (int k = 0; k < 30; ++k) {
            QCOMPARE(c.frames.at(k).format(), QImage::Format_RGBA8888);
            const QPointF p = at(k);
            QVERIFY2(c.frames.at(k) == expectedFrame(p.x(), p.y(), 2, 320, 180), qPrintable(QString::number(k)));
        }
        // Transparent away from the marker, not premultiplied where it is.
        QCOMPARE(qAlpha(c.frames.at(0).pixel(300, 170)), 0);
    }

    // Where the pointer lands under a level-2 zoom centred at (0.25, 0.25)
    // from 1 s to 5 s: the window is clamped to the frame's top-left
    // quarter at full weight, so the video's corner maps to (0, 0) and its
    // centre to (outW, outH); weight 0 at the segment's start and end, full
    // after the ease, half way through the ease half the zoom.
    void mappingUnderAZoom_data()
    {
        QTest::addColumn<double>("tSec");
        QTest::addColumn<QPointF>("pointer");
        QTest::addColumn<QPointF>("expected");
        const QPointF centre(960, 540);
        QTest::newRow("corner at full weight") << 3.0 << QPointF(0, 0) << QPointF(0, 0);
        QTest::newRow("centre at full weight") << 3.0 << centre << QPointF(640, 360);
        QTest::newRow("at the start: no zoom") << 1.0 << centre << QPointF(320, 180);
        QTest::newRow("after the ease: full") << 1.55 << centre << QPointF(640, 360);
        QTest::newRow("at the end: no zoom") << 5.0 << centre << QPointF(320, 180);
        QTest::newRow("outside: no zoom") << 8.0 << QPointF(96, 54) << QPointF(32, 18);
        // w = 0.5: L = 1.5, centre (0.375, 0.375); window 1280 × 720 at
        // 720 − 640 = 80, 405 − 360 = 45.
        QTest::newRow("half way through the ease")
            << 1.275 << centre << QPointF((960 - 80) * 1.5 / 3, (540 - 45) * 1.5 / 3);
    }
    void mappingUnderAZoom()
    {
        QFETCH(double, tSec);
        QFETCH(QPointF, pointer);
        QFETCH(QPointF, expected);
        const std::vector<ZoomSegment> zoom {segment(1000, 5000, 0.25, 0.25)};
        const QPointF p = cursorOverlayPosition(pointer.x(), pointer.y(), tSec, zoom, 1920, 1080, 640, 360);
        QVERIFY2(std::abs(p.x() - expected.x()) < 1e-6 && std::abs(p.y() - expected.y()) < 1e-6,
                 qPrintable(QStringLiteral("(%1, %2)").arg(p.x()).arg(p.y())));
    }

    // Overlapping segments add up their weights.
    void overlappingZoomsAddUp()
    {
        const std::vector<ZoomSegment> zoom {segment(0, 10000, 0.5, 0.5, 1.5), segment(0, 10000, 0.5, 0.5, 1.5)};
        // L = 2 about the centre: the centre stays, a quarter point maps to
        // the frame's corner.
        const QPointF p = cursorOverlayPosition(480, 270, 5.0, zoom, 1920, 1080, 1920, 1080);
        QCOMPARE(p, QPointF(0, 0));
    }

    // Styles are clamped to 0..3.
    void styleIsClamped_data()
    {
        QTest::addColumn<int>("style");
        QTest::addColumn<int>("drawnAs");
        QTest::newRow("7 draws as 3") << 7 << 3;
        QTest::newRow("-1 draws as 0") << -1 << 0;
        QTest::newRow("1 stays") << 1 << 1;
    }
    void styleIsClamped()
    {
        QFETCH(int, style);
        QFETCH(int, drawnAs);
        const QString clicks = writeClicks(m_tmp, "style.json", {{0, 960, 540, 1}});
        Collected c;
        QCOMPARE(streamCursorOverlay(clicks, {}, style, 192, 108, 10, 0.1, c.sink()), 1);
        QCOMPARE(c.frames.at(0), expectedFrame(96, 54, drawnAs, 192, 108));
    }

    // A pointer position no painter can place (numbers beyond a double's
    // range in the file) gives empty frames, not a failure.
    void absurdPositionsGiveEmptyFrames()
    {
        const QString path = m_tmp.filePath("absurd.json");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(R"({"geometry":{"videoW":1920,"videoH":1080,"pxPerPt":1e308},"events":[{"t":0,"x":1e308,"y":-1e308}]})");
        file.close();
        Collected c;
        QCOMPARE(streamCursorOverlay(path, {}, 2, 32, 18, 10, 0.3, c.sink()), 3);
        QImage empty(32, 18, QImage::Format_RGBA8888);
        empty.fill(Qt::transparent);
        QCOMPARE(c.frames.at(0), empty);
    }

    // The stream through a real ffmpeg: raw RGBA frames on its standard
    // input laid over a black video of the same length. The result has the
    // stream's frame count, and the orange ring sits where the pointer is,
    // under the zoom of the take's own click.
    void overlaidByFfmpeg()
    {
        const int w = 640;
        const int h = 360;
        const double fps = 30;
        const double duration = 2.0;
        // A press at 500 ms near the top-left (a zoom to (0.25, 0.25) from 50
        // to 1700 ms), then the pointer moves to the far corner by 1900 ms.
        const QList<Event> events {{500, 192, 108, 1}, {1000, 192, 108, 0}, {1900, 1728, 972, 0}};
        const QString clicks = writeClicks(m_tmp, "ffmpeg.json", events);
        std::vector<ClickPoint> points;
        QVERIFY(readClicksJson(clicks, points));
        const std::vector<ZoomSegment> zoom = buildAutoZoomSegments(points, AutoZoomParams {});
        QCOMPARE(zoom.size(), size_t(1));

        const QString out = m_tmp.filePath("overlaid.mkv");
        QProcess ffmpeg;
        ffmpeg.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        ffmpeg.start(AppPaths::ffmpegPath(),
                     {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                      QStringLiteral("color=c=black:size=%1x%2:rate=30:duration=%3").arg(w).arg(h).arg(duration), "-f",
                      "rawvideo", "-pixel_format", "rgba", "-video_size", QStringLiteral("%1x%2").arg(w).arg(h),
                      "-framerate", QString::number(fps, 'f', 3), "-i", "pipe:0", "-filter_complex",
                      "[0:v][1:v]overlay=0:0:eof_action=repeat[v]", "-map", "[v]", "-c:v", "ffv1", "-pix_fmt",
                      "bgr0", "-y", out});
        QVERIFY(ffmpeg.waitForStarted());
        const int streamed = streamCursorOverlay(clicks, zoom, 2, w, h, fps, duration, [&ffmpeg](const QImage &frame) {
            const char *data = reinterpret_cast<const char *>(frame.constBits());
            qint64 left = frame.sizeInBytes();
            while (left > 0) {
                const qint64 n = ffmpeg.write(data, left);
                if (n < 0 || !ffmpeg.waitForBytesWritten(30000))
                    return false;
                data += n;
                left -= n;
            }
            return true;
        });
        QCOMPARE(streamed, 60);
        ffmpeg.closeWriteChannel();
        QVERIFY(ffmpeg.waitForFinished(120000));
        QCOMPARE(ffmpeg.exitStatus(), QProcess::NormalExit);
        QCOMPARE(ffmpeg.exitCode(), 0);

        QByteArray probe;
        QCOMPARE(test::runProcess(AppPaths::ffprobePath(),
                                  {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                   "stream=nb_read_frames", "-of", "csv=p=0", out},
                                  &probe),
                 0);
        QCOMPARE(probe.trimmed(), QByteArray("60"));

        QByteArray raw;
        QCOMPARE(test::runProcess(AppPaths::ffmpegPath(),
                                  {"-hide_banner", "-loglevel", "error", "-i", out, "-f", "rawvideo", "-pix_fmt",
                                   "rgb24", "pipe:1"},
                                  &raw),
                 0);
        const qsizetype frameBytes = qsizetype(w) * h * 3;
        QCOMPARE(raw.size(), 60 * frameBytes);
        // The centroid of the orange pixels of frame k.
        auto marker = [&](int k) {
            const auto *p = reinterpret_cast<const uchar *>(raw.constData() + k * frameBytes);
            double sx = 0, sy = 0;
            int n = 0;
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    const uchar *px = p + (qsizetype(y) * w + x) * 3;
                    if (px[0] > 150 && px[1] > 50 && px[1] < 180 && px[2] < 120) {
                        sx += x;
                        sy += y;
                        ++n;
                    }
                }
            }
            return n ? QPointF(sx / n, sy / n) : QPointF(-1, -1);
        };
        const struct {
            int frame;
            QPointF pointer; // video pixels
        } checks[] = {
            {0, {192, 108}},    // before the zoom starts
            {24, {192, 108}},   // 800 ms: full zoom (the window at the origin)
            {42, {192 + 1536 * (0.4 / 0.9), 108 + 864 * (0.4 / 0.9)}}, // 1400 ms: easing out, moving
            {59, {1728, 972}},  // after the last event, after the zoom
        };
        for (const auto &c : checks) {
            const QPointF expected =
                cursorOverlayPosition(c.pointer.x(), c.pointer.y(), c.frame / fps, zoom, 1920, 1080, w, h);
            const QPointF seen = marker(c.frame);
            QVERIFY2(std::abs(seen.x() - expected.x()) < 2.0 && std::abs(seen.y() - expected.y()) < 2.0,
                     qPrintable(QStringLiteral("frame %1: marker at (%2, %3), pointer at (%4, %5)")
                                    .arg(c.frame)
                                    .arg(seen.x())
                                    .arg(seen.y())
                                    .arg(expected.x())
                                    .arg(expected.y())));
        }
        // Under the full zoom the pointer at (192, 108) of the video is at
        // twice its unzoomed place.
        const QPointF zoomed = cursorOverlayPosition(192, 108, 0.8, zoom, 1920, 1080, w, h);
        QCOMPARE(zoomed, QPointF(128, 72));
    }
};

VELMARINTH_TEST_MAIN_CORE(TestCursorOverlayStream)
#include "tst_cursor_overlay_stream.moc"
