// The device frame source on index-coded clips (each picture's luma carries
// its index): which picture lands on which output frame when the file's
// rate differs from the output's, after a seek, at the end of a range or of
// the stream and across a gap in the timestamps; other codecs refused;
// sizes rounded to even; the switch that turns the decoder off.

#include "recording/dx/DxFrameSource.h"
#include "tests/export/CompositeTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestMain.h"

#include <QTemporaryDir>
#include <QtTest>

#include <cmath>

using namespace velmarinth::recording::dx;
using namespace velmarinth::test;

namespace {

QImage leaseImage(const std::shared_ptr<DxTexture> &lease)
{
    const auto &tex = *lease->texture;
    return QImage(tex.plane(0, 0), lease->width, lease->height, tex.rowPitch(), QImage::Format_RGB32).copy();
}

// The index of the picture the source should deliver at each output frame:
// the newest picture whose time is at most T + a quarter frame, the first
// picture while none is; output stops once T + half a frame passes the
// stream's end.
QList<int> expectedIndices(const QList<double> &times, double frameDur, double startSec, double durationSec, int fps)
{
    QList<int> out;
    const double streamEnd = times.last() + frameDur;
    for (int k = 0;; ++k) {
        const double t = startSec + double(k) / fps;
        if (durationSec > 0 && t + 0.5 / fps > startSec + durationSec)
            break;
        if (streamEnd < t + 0.5 / fps)
            break;
        int pick = 0;
        for (int i = 0; i < times.size(); ++i) {
            if (times[i] <= t + 0.25 / fps + 1e-9)
                pick = i;
        }
        out << pick;
    }
    return out;
}

} // namespace

class TstDxFrameSource : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    std::shared_ptr<DxDevice> m_device;

    QString clip(const QString &name, double fps, int frames, const QStringList &codec = {},
                 const QString &size = QStringLiteral("160x90"))
    {
        return makeIndexClip(m_dir.filePath(name), fps, frames, size, codec);
    }

    QList<int> readAll(DxFrameSource &source, int limit = 1000)
    {
        QList<int> indices;
        std::shared_ptr<DxTexture> lease;
        while (indices.size() < limit && source.readFrame(lease)) {
            indices << frameIndexOf(leaseImage(lease));
            lease.reset();
        }
        return indices;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QString error;
        m_device = DxDevice::acquireShared(&error);
        QVERIFY2(m_device, qPrintable(error));
        QVERIFY(m_device->caps().h264Decode);
        QVERIFY(!m_device->caps().d3d11vaH264); // the mirror decoder keeps its software path
    }

    void timing_data()
    {
        QTest::addColumn<double>("clipFps");
        QTest::addColumn<int>("clipFrames");
        QTest::addColumn<QStringList>("codec");
        QTest::addColumn<double>("startSec");
        QTest::addColumn<double>("durationSec");
        QTest::addColumn<int>("expectedCount"); // -1: not checked beyond the index list
        const QStringList gop50{"-c:v", "libx264", "-qp", "0", "-g", "50", "-keyint_min", "50", "-pix_fmt", "yuv420p"};
        QTest::newRow("25 fps read at 30 repeats some pictures") << 25.0 << 25 << QStringList() << 0.0 << -1.0 << 30;
        QTest::newRow("60 fps read at 30 takes every other") << 60.0 << 60 << QStringList() << 0.0 << -1.0 << 30;
        QTest::newRow("start at 10 s, keyframes every 2 s") << 25.0 << 300 << gop50 << 10.0 << 1.0 << 30;
        QTest::newRow("2 s range is 60 frames") << 30.0 << 90 << QStringList() << 0.0 << 2.0 << 60;
        QTest::newRow("stream ends at 4.0 s") << 30.0 << 120 << QStringList() << 0.0 << -1.0 << 120;
    }

    void timing()
    {
        QFETCH(double, clipFps);
        QFETCH(int, clipFrames);
        QFETCH(QStringList, codec);
        QFETCH(double, startSec);
        QFETCH(double, durationSec);
        QFETCH(int, expectedCount);
        const QString path = clip(QStringLiteral("timing_%1.mp4").arg(QTest::currentDataTag()).replace(' ', '_'), clipFps,
                                  clipFrames, codec);
        QVERIFY(!path.isEmpty());
        QList<double> times;
        for (int i = 0; i < clipFrames; ++i)
            times << i / clipFps;

        DxFrameSource source(m_device);
        DxFrameSource::Options options;
        options.startSec = startSec;
        options.durationSec = durationSec;
        options.fps = 30;
        QVERIFY2(source.open(path, options), qPrintable(source.errorString()));
        const QList<int> got = readAll(source);
        const QList<int> want = expectedIndices(times, 1.0 / clipFps, startSec, durationSec, 30);
        QCOMPARE(got.size(), expectedCount);
        QCOMPARE(got, want);
        // At the end it keeps saying so, without an error.
        std::shared_ptr<DxTexture> lease;
        QVERIFY(!source.readFrame(lease));
        QVERIFY(source.errorString().isEmpty());
    }

    // Timestamps jump by 0.5 s after picture 14: the last picture before the
    // gap is repeated across it, each time in a lease of its own.
    void gapRepeatsTheLastPicture()
    {
        const QString path = m_dir.filePath("gap.mp4");
        QVERIFY(runProcess("ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                      "color=c=black:s=160x90:r=30", "-vf",
                                      indexLumaFilter() + ",setpts='(N+if(gte(N,15),15,0))/30/TB'", "-frames:v",
                                      "30", "-fps_mode", "passthrough", "-c:v", "libx264", "-qp", "0", "-pix_fmt",
                                      "yuv420p", path})
                == 0);
        QList<double> times;
        for (int i = 0; i < 30; ++i)
            times << (i + (i >= 15 ? 15 : 0)) / 30.0;
        DxFrameSource source(m_device);
        QVERIFY2(source.open(path, {}), qPrintable(source.errorString()));
        std::vector<std::shared_ptr<DxTexture>> held;
        QList<int> got;
        std::shared_ptr<DxTexture> lease;
        while (source.readFrame(lease)) {
            got << frameIndexOf(leaseImage(lease));
            if (held.size() < 4)
                held.push_back(lease); // a few held leases must not disturb the repeats
            lease.reset();
        }
        QCOMPARE(got, expectedIndices(times, 1.0 / 30, 0, -1, 30));
        QCOMPARE(got.count(14), 16);
        QVERIFY(held[0]->texture != held[1]->texture);
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("expected");
        QTest::newRow("HEVC") << "hevc" << "is hevc, not H.264; hardware decode is H.264-only";
        QTest::newRow("VP9") << "vp9" << "is vp9, not H.264; hardware decode is H.264-only";
        QTest::newRow("missing file") << "missing" << "cannot open '";
        QTest::newRow("not a video") << "text" << "cannot";
        QTest::newRow("fps 0") << "fps0" << "DxFrameSource: fps must be > 0 (got 0)";
    }

    void refusals()
    {
        QFETCH(QString, kind);
        QFETCH(QString, expected);
        QString path;
        DxFrameSource::Options options;
        if (kind == "hevc")
            path = clip("hevc.mp4", 30, 10, {"-c:v", "libx265", "-x265-params", "log-level=error", "-pix_fmt", "yuv420p"});
        else if (kind == "vp9")
            path = clip("vp9.webm", 30, 10, {"-c:v", "libvpx-vp9", "-pix_fmt", "yuv420p"});
        else if (kind == "missing")
            path = m_dir.filePath("nothing.mp4");
        else if (kind == "text") {
            path = m_dir.filePath("text.mp4");
            writeFile(path, "not a video at all");
        } else {
            path = clip("fps0.mp4", 30, 10);
            options.fps = 0;
        }
        QVERIFY(!path.isEmpty());
        DxFrameSource source(m_device);
        LogCapture log;
        QVERIFY(!source.open(path, options));
        QVERIFY2(source.errorString().contains(expected), qPrintable(source.errorString()));
        std::shared_ptr<DxTexture> lease;
        QVERIFY(!source.readFrame(lease));
        QVERIFY(!lease);
    }

    void outputSizeRoundsDownToEven()
    {
        const QString path = clip("big.mp4", 30, 3, {}, "1920x1080");
        QVERIFY(!path.isEmpty());
        DxFrameSource source(m_device);
        DxFrameSource::Options options;
        options.outputSize = QSize(961, 541);
        QVERIFY2(source.open(path, options), qPrintable(source.errorString()));
        QCOMPARE(source.sourceSize(), QSize(1920, 1080));
        std::shared_ptr<DxTexture> lease;
        QVERIFY(source.readFrame(lease));
        QCOMPARE(QSize(lease->width, lease->height), QSize(960, 540));
        QCOMPARE(lease->format, velmarinth::platform::gpu::Format::BGRA8);
        QCOMPARE(frameIndexOf(leaseImage(lease)), 0);
    }

    // The source may hand out maxInFlight leases; one more held by the
    // caller beyond the pool's room is refused rather than waited for.
    void tooManyInFlight()
    {
        const QString path = clip("inflight.mp4", 30, 30);
        DxFrameSource source(m_device);
        DxFrameSource::Options options;
        options.maxInFlight = 2;
        QVERIFY(source.open(path, options));
        std::vector<std::shared_ptr<DxTexture>> held;
        std::shared_ptr<DxTexture> lease;
        while (source.readFrame(lease))
            held.push_back(std::move(lease));
        QVERIFY2(source.errorString().startsWith("too many frames in flight ("), qPrintable(source.errorString()));
        // maxInFlight + 2 textures: the copy kept for repeats is one of the
        // caller's, so the caller may hold them all before the refusal.
        QCOMPARE(int(held.size()), 2 + 2);
    }

    // BT.709 and BT.601 clips of the same colour come out that colour (the
    // wrong matrix is off by 10 or more in a channel; rounding by a few).
    void colourMatrixFollowsTheStream()
    {
        for (const QString &matrix : {QStringLiteral("bt709"), QStringLiteral("smpte170m")}) {
            const QString path = m_dir.filePath(matrix + ".mp4");
            QVERIFY(runProcess("ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                          "color=c=0x3070C0:s=160x90:r=30", "-frames:v", "2", "-vf",
                                          "scale=out_color_matrix=" + (matrix == "bt709" ? QString("bt709") : QString("bt601")),
                                          "-colorspace", matrix, "-c:v", "libx264", "-qp", "0", "-pix_fmt", "yuv420p", path})
                    == 0);
            DxFrameSource source(m_device);
            QVERIFY(source.open(path, {}));
            std::shared_ptr<DxTexture> lease;
            QVERIFY(source.readFrame(lease));
            const QRgb c = leaseImage(lease).pixel(80, 45);
            QVERIFY2(std::abs(qRed(c) - 0x30) <= 6 && std::abs(qGreen(c) - 0x70) <= 6 && std::abs(qBlue(c) - 0xC0) <= 6,
                     qPrintable(QStringLiteral("%1: %2 %3 %4").arg(matrix).arg(qRed(c)).arg(qGreen(c)).arg(qBlue(c))));
        }
    }
};

VELMARINTH_TEST_MAIN_CORE(TstDxFrameSource)
#include "tst_dxframesource.moc"
