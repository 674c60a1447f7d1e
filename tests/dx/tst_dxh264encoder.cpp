// The device H.264 encoder: what open refuses (odd sizes, no frame rate,
// the switch that takes the device's encoder away), what encode refuses
// (BGRA, another size, after flush), and a stream ffprobe reads as Main
// profile without B-frames, BT.709 limited range, with every frame in it and
// the packet count close() reports. The probe answers once per device.

#include "recording/dx/DxH264Encoder.h"
#include "tests/dx/DxTestUtil.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestMain.h"

#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

using namespace velmarinth::recording::dx;
using namespace velmarinth::test::dx;

namespace {

// Fills one pooled texture with the picture and hands it over as a lease. The BGRA pixels are
// converted to BT.709 NV12 first, uploaded into a texture of their own and copied into the leased
// one. An empty pointer means the pool had nothing to give, so callers check the result before
// encoding.
std::shared_ptr<DxTexture> nv12Lease(DxTexturePool &pool, DxDevice &device, const QImage &picture)
{
    std::shared_ptr<DxTexture> lease = pool.acquire();
    if (!lease)
        return {};
    const QByteArray nv12 = ffmpegBgraToNv12(packedBgra(picture), picture.width(), picture.height(), "bt709");
    gpu::TexturePtr source = uploadNv12(device, nv12, picture.width(), picture.height());
    // The device is shared, so the copy on its context is made under the context mutex. The lock
    // is taken after uploadNv12, which is handed the device itself: std::mutex is not recursive,
    // so holding it across a helper that locks it too would deadlock.
    std::lock_guard<std::mutex> lock(device.contextMutex());
    device.context()->copyResource(lease->texture.get(), source.get());
    return lease;
}

// hardwareOnly is left at its default, and switchedOffEncoder depends on that default being true.
// A gop of 10 puts three groups into the 30-frame stream test.
DxH264Encoder::Config config(int w, int h, int fps = 30)
{
    DxH264Encoder::Config c;
    c.width = w;
    c.height = h;
    c.fps = fps;
    c.bitRate = 4000000;
    c.gop = 10;
    return c;
}

} // namespace

// The tests share one device and one folder, but each builds its own encoder, so a flushed or
// refused one cannot affect the next test.
class TstDxH264Encoder : public QObject {
    Q_OBJECT

    std::shared_ptr<DxDevice> m_device;
    QTemporaryDir m_dir;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QString error;
        // A failed check in initTestCase makes Qt Test skip the test functions, which is why they
        // use m_device without testing it again.
        m_device = DxDevice::acquireShared(&error);
        QVERIFY2(m_device, qPrintable(error));
    }

    void openRefuses_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("fps");
        QTest::addColumn<QString>("expected");
        // Each row breaks one condition. 1921 fails on the width and 241 on the height; 0 is even,
        // so only the positive half of the rule can refuse it.
        QTest::newRow("odd width") << 1921 << 1080 << 30 << "encoder size 1921x1080 must be positive and even (NV12)";
        QTest::newRow("odd height") << 320 << 241 << 30 << "encoder size 320x241 must be positive and even (NV12)";
        QTest::newRow("no size") << 0 << 240 << 30 << "encoder size 0x240 must be positive and even (NV12)";
        // The size is valid here, so the refusal can only come from the frame rate.
        QTest::newRow("fps 0") << 320 << 240 << 0 << "encoder fps 0 must be positive";
    }

    void openRefuses()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, fps);
        QFETCH(QString, expected);
        DxH264Encoder encoder;
        QString error;
        QVERIFY(!encoder.open(m_device, config(width, height, fps), &error));
        QCOMPARE(error, expected);
        QVERIFY(!encoder.isOpen());
        // A valid config goes with the null device, so the message cannot stem from the size or
        // fps checks.
        QVERIFY(!encoder.open(nullptr, config(320, 240), &error));
        QCOMPARE(error, QStringLiteral("no device"));
    }

    // With the device's encoder switched off only a hardwareOnly open fails.
    void switchedOffEncoder()
    {
        // Set after m_device was acquired: the switch has to act on a device that already exists,
        // at the time open runs.
        qputenv("VELMARINTH_DX_OFF", "encoder");
        DxH264Encoder encoder;
        QString error;
        QVERIFY(!encoder.open(m_device, config(320, 240), &error));
        QVERIFY2(error.startsWith("no hardware H.264 encoder on this machine: libx264 open: "), qPrintable(error));
        DxH264Encoder::Config software = config(320, 240);
        software.hardwareOnly = false;
        // The same object is opened again after its refusal, so a failed open must leave nothing
        // behind that blocks a later one.
        QVERIFY2(encoder.open(m_device, software, &error), qPrintable(error));
        encoder.close();
        // The variable belongs to the whole process. The tests that follow open with the default
        // hardwareOnly and would be refused if it stayed set.
        qunsetenv("VELMARINTH_DX_OFF");
    }

    void encodeRefuses()
    {
        DxH264Encoder encoder;
        QString error;
        std::vector<QByteArray> packets;
        DxTexturePool nv12(m_device, 320, 240, gpu::Format::NV12, gpu::kBindRenderTargetShaderResource, 2);
        // The texture has the right size and format, so only the encoder's state can cause the
        // refusal. The temporary lease ends with the statement.
        QVERIFY(!encoder.encode(nv12.acquire(), 0, packets, &error));
        QCOMPARE(error, QStringLiteral("encoder is not open"));

        QVERIFY(encoder.open(m_device, config(320, 240), &error));
        DxTexturePool bgra(m_device, 320, 240, gpu::Format::BGRA8, gpu::kBindRenderTargetShaderResource, 1);
        QVERIFY(!encoder.encode(bgra.acquire(), 0, packets, &error));
        // The message prints the format as a number: 87 for this BGRA8 pool, 103 for the NV12 one
        // below. Here the size matches and the format does not; the next case is the reverse.
        QCOMPARE(error, QStringLiteral("encode: texture is 320x240 format 87, encoder wants NV12 320x240"));
        DxTexturePool small(m_device, 160, 120, gpu::Format::NV12, gpu::kBindRenderTargetShaderResource, 1);
        QVERIFY(!encoder.encode(small.acquire(), 0, packets, &error));
        QCOMPARE(error, QStringLiteral("encode: texture is 160x120 format 103, encoder wants NV12 320x240"));
        QVERIFY(!encoder.encode(nullptr, 0, packets, &error));
        QCOMPARE(error, QStringLiteral("encode: no texture"));
        QVERIFY(encoder.isOpen()); // refusals leave it open

        // No frame has been accepted so far, and flush must succeed on such an encoder as well.
        QVERIFY(encoder.flush(packets, &error));
        // Taken after the flush, so the comparison below shows that a refused encode appends no
        // packet.
        const size_t before = packets.size();
        QVERIFY(!encoder.encode(nv12.acquire(), 1, packets, &error));
        QCOMPARE(error, QStringLiteral("encoder was flushed; open() again to encode more"));
        QCOMPARE(packets.size(), before);
        QVERIFY(encoder.flush(packets, &error)); // a second flush only drains
    }

    // 30 distinct pictures: the stream holds 30 frames, its packets are the
    // ones counted, and ffprobe reads the profile and the colour tags.
    void streamAsFfprobeSeesIt()
    {
        const int w = 320, h = 240;
        DxH264Encoder encoder;
        QString error;
        QVERIFY2(encoder.open(m_device, config(w, h), &error), qPrintable(error));
        DxTexturePool pool(m_device, w, h, gpu::Format::NV12, gpu::kBindRenderTargetShaderResource, 4);
        std::vector<QByteArray> packets;
        int firstPacketsAfter = -1;
        for (int i = 0; i < 30; ++i) {
            // The index changes the picture, and the comparison at the end rebuilds picture 29
            // from the same call.
            std::shared_ptr<DxTexture> lease = nv12Lease(pool, *m_device, colourBars(w, h, i));
            QVERIFY(lease);
            QVERIFY2(encoder.encode(lease, i, packets, &error), qPrintable(error));
            if (firstPacketsAfter < 0 && !packets.empty())
                firstPacketsAfter = i;
        }
        // The encoder lets go of every lease: the pool of 4 served 30 frames.
        QVERIFY(pool.createdCount() <= 4);
        // Checked before flush: the loop's own lease has ended by now, so a count above 0 would
        // mean the encoder still holds a texture while it waits for more input.
        QCOMPARE(pool.leasedCount(), 0);
        // Packets may still be held back until the flush, so the counts are compared only after
        // it. 30 frames in must then give 30 packets.
        QVERIFY(encoder.flush(packets, &error));
        QCOMPARE(encoder.framesIn(), 30);
        QCOMPARE(qint64(packets.size()), encoder.packetsOut());
        QCOMPARE(packets.size(), size_t(30));
        // The length 4 is given explicitly because the literal begins with zero bytes; without it
        // the array would end at the first one and be empty.
        QVERIFY(packets.front().startsWith(QByteArray("\x00\x00\x00\x01", 4))); // Annex-B
        encoder.close();

        const QString path = m_dir.filePath("stream.h264");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Annex-B packets carry their own start codes, so writing them one after another gives a
        // stream that can be read without a container.
        for (const QByteArray &p : packets)
            f.write(p);
        // Closing writes out what QFile still buffers; ffprobe reads the file from another
        // process.
        f.close();
        // -count_frames makes ffprobe decode the whole stream, and this is what fills
        // nb_read_frames below.
        const ToolOutput probe = runTool(ffprobe(), {"-v", "error", "-count_frames", "-show_streams", "-of", "json", path});
        QCOMPARE(probe.exitCode, 0);
        const QJsonObject s = QJsonDocument::fromJson(probe.out).object().value("streams").toArray().first().toObject();
        QCOMPARE(s.value("profile").toString(), QStringLiteral("Main"));
        QCOMPARE(s.value("has_b_frames").toInt(), 0);
        QCOMPARE(s.value("color_space").toString(), QStringLiteral("bt709"));
        // ffprobe prints limited range as "tv".
        QCOMPARE(s.value("color_range").toString(), QStringLiteral("tv"));
        QCOMPARE(s.value("width").toInt(), w);
        QCOMPARE(s.value("nb_read_frames").toString(), QStringLiteral("30"));
        // The pictures survive: the last decoded frame is close to its source.
        const QList<QByteArray> frames = decodeFrames(path, w, h);
        QCOMPARE(frames.size(), 30);
        const QByteArray want = packedBgra(colourBars(w, h, 29));
        // Channels 0 to 2 are blue, green and red; alpha is left out. Means over the whole picture
        // allow for coding loss: against a reference of 120, a mean of 123.9 passes and 124 fails.
        for (int channel = 0; channel < 3; ++channel) {
            const double got = meanChannel(frames.last(), w, QRect(0, 0, w, h), channel);
            const double ref = meanChannel(want, w, QRect(0, 0, w, h), channel);
            QVERIFY2(std::abs(got - ref) < 4.0, qPrintable(QStringLiteral("channel %1: %2 vs %3").arg(channel).arg(got).arg(ref)));
        }
    }

    void probeIsCachedPerDevice()
    {
        velmarinth::test::LogCapture log;
        QString first, second;
        const bool a = DxH264Encoder::probeHardware(m_device, &first);
        // The second call must repeat both the answer and the text, so the reason has to be cached
        // along with the result.
        const bool b = DxH264Encoder::probeHardware(m_device, &second);
        QVERIFY(a);
        QCOMPARE(b, a);
        QCOMPARE(second, first);
        QVERIFY2(first.startsWith("libx264 hardware encoder opened on \""), qPrintable(first));
        // At most one, not exactly one: an answer cached before the log capture began leaves no
        // line in it.
        QVERIFY(log.count("probe:") <= 1);
        QString none;
        QVERIFY(!DxH264Encoder::probeHardware(nullptr, &none));
        QCOMPARE(none, QStringLiteral("no device"));
    }
};

VELMARINTH_TEST_MAIN_CORE(TstDxH264Encoder)
#include "tst_dxh264encoder.moc"
