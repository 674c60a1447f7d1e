// The mirror H.264 decoder: the hardware branches report themselves
// unavailable (with and without a video device, with the D3D11VA switch) and
// the software decoder takes over; decoded pixels of clips made by ffmpeg
// (320x240, 1920x1080, 1170x2532, full range, a resolution change) against
// ffmpeg's own decode, on the memory path and on the texture route; what a
// reset keeps; the texture route when consumers hold every pool frame or a
// texture stays locked; an empty unit; a unit refused while the decoder
// still holds output; pictures over the size limit; signals across threads;
// frames that keep their decoded picture: converted at full size and
// straight to smaller sizes (against ffmpeg's own area scaling; at every
// kind of size a view draws them, against ffmpeg's scaling and with four
// flat quarters in their places), cached, made for the views before they
// leave the decoder, converted from several threads, and outliving their
// decoder.

#include "foundation/AppPaths.h"
#include "media/DecodedPicture.h"
#include "media/FfmpegUtil.h"
#include "media/VideoDecoder.h"
#include "tests/media/VideoTestSupport.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>

#include <cstring>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

using namespace velmarinth;
using namespace velmarinth::media;
using namespace velmarinth::test;

namespace {

struct Decoded {
    QList<QImage> images;
    QList<bool> textured;
    QList<std::uint64_t> serials;
    QSet<std::uint64_t> textureIds;
    int returnedTrue = 0;
};

// Decodes every unit on this thread; frames are read at once and not kept,
// as a consumer that only shows them would.
Decoded decodeAll(VideoDecoder &decoder, const QList<QByteArray> &units)
{
    Decoded d;
    const auto c = QObject::connect(&decoder, &VideoDecoder::mirrorFrameReady, &decoder,
                                    [&](const MirrorFramePtr &frame) {
                                        d.images.append(frame->image());
                                        d.textured.append(frame->hasTexture());
                                        d.serials.append(frame->serial());
                                        if (frame->hasTexture())
                                            d.textureIds.insert(frame->textureId());
                                    });
    for (const QByteArray &unit : units)
        d.returnedTrue += decoder.decode(unit) ? 1 : 0;
    QObject::disconnect(c);
    return d;
}

// A planar 4:2:0 picture read from ffmpeg's rawvideo output: its testsrc2
// pattern (detail, text, gradients) at any size (testsrc2 makes even sizes:
// an odd one is the even one larger less its last row or column).
AVFrame *testPicture(int width, int height)
{
    const int made[2] = {width + (width & 1), height + (height & 1)};
    QByteArray raw;
    if (runProcess(AppPaths::ffmpegPath(),
                   {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                    QStringLiteral("testsrc2=size=%1x%2:rate=1").arg(made[0]).arg(made[1]), "-frames:v", "1",
                    "-pix_fmt", "yuv420p", "-f", "rawvideo", "-"},
                   &raw, 60000)
        != 0)
        return nullptr;
    AVFrame *picture = av_frame_alloc();
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = made[0];
    picture->height = made[1];
    if (av_frame_get_buffer(picture, 0) < 0) {
        av_frame_free(&picture);
        return nullptr;
    }
    const int cw = made[0] / 2;
    const int ch = made[1] / 2;
    if (raw.size() != qsizetype(made[0]) * made[1] + 2 * qsizetype(cw) * ch) {
        av_frame_free(&picture);
        return nullptr;
    }
    const char *at = raw.constData();
    for (int plane = 0; plane < 3; ++plane) {
        const int w = plane ? cw : made[0];
        const int h = plane ? ch : made[1];
        for (int y = 0; y < h; ++y, at += w)
            std::memcpy(picture->data[plane] + std::ptrdiff_t(y) * picture->linesize[plane], at, std::size_t(w));
    }
    picture->width = width;
    picture->height = height;
    return picture;
}

// A planar 4:2:0 picture of four flat quarters: red top left, green top
// right, blue bottom left, white bottom right (limited-range BT.709).
AVFrame *quartersPicture(int width, int height)
{
    struct Yuv {
        int y, u, v;
    };
    const Yuv red {63, 102, 240}, green {173, 42, 26}, blue {32, 240, 118}, white {235, 128, 128};
    AVFrame *picture = av_frame_alloc();
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = width;
    picture->height = height;
    if (av_frame_get_buffer(picture, 0) < 0) {
        av_frame_free(&picture);
        return nullptr;
    }
    const auto colourAt = [&](int x, int y) {
        const bool right = x >= width / 2;
        const bool bottom = y >= height / 2;
        return bottom ? (right ? white : blue) : (right ? green : red);
    };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            picture->data[0][std::ptrdiff_t(y) * picture->linesize[0] + x] = std::uint8_t(colourAt(x, y).y);
    for (int y = 0; y < (height + 1) / 2; ++y)
        for (int x = 0; x < (width + 1) / 2; ++x) {
            const Yuv c = colourAt(2 * x, 2 * y);
            picture->data[1][std::ptrdiff_t(y) * picture->linesize[1] + x] = std::uint8_t(c.u);
            picture->data[2][std::ptrdiff_t(y) * picture->linesize[2] + x] = std::uint8_t(c.v);
        }
    return picture;
}

bool nearColour(QColor a, QColor b, int tolerance)
{
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance
        && qAbs(a.blue() - b.blue()) <= tolerance;
}

} // namespace

class TestVideoDecoder : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QMap<QString, TestClip> m_clips;

    TestClip clip(const QString &name, int w, int h, int frames, const QStringList &args = {}, int gop = 5)
    {
        if (!m_clips.contains(name))
            m_clips.insert(name, makeClip(m_dir.path(), name, w, h, frames, args, gop));
        return m_clips.value(name);
    }

    TestClip small() { return clip("small", 320, 240, 12); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QLoggingCategory::setFilterRules(QStringLiteral("velmarinth.*.debug=true"));
        QVERIFY(!small().path.isEmpty());
        qunsetenv("VELMARINTH_MIRROR_DX");
        qunsetenv("VELMARINTH_MIRROR_TEXTURES");
    }

    // First: the video device is made once per process.
    void withoutVideoDevice()
    {
        qputenv("VELMARINTH_DX_OFF", "device");
        LogCapture log;
        VideoDecoder decoder;
        decoder.setTextureRoute(true);
        const Decoded d = decodeAll(decoder, receiverUnits(small().path));
        qunsetenv("VELMARINTH_DX_OFF");
        QCOMPARE(d.images.size(), 12);
        QVERIFY(!d.textured.contains(true));
        for (const char *line :
             {"no D3D11 device for the mirroring decoder: D3D11CreateDevice (hardware, BGRA + video) failed: the "
              "software video device is switched off by VELMARINTH_DX_OFF=device",
              "D3D11VA path unavailable, trying DXVA2", "No HW config found for dxva2",
              "Hardware acceleration unavailable, using software decoder", "Software H.264 decoder opened",
              "texture route unavailable:", "FFmpeg initialised: libavcodec"})
            QVERIFY2(logContains(log, QString::fromUtf8(line)), line);
        QCOMPARE(decoder.activePath(), QStringLiteral("software"));
    }

    void fallbackChain_data()
    {
        QTest::addColumn<QByteArray>("value"); // VELMARINTH_MIRROR_DX, or null for unset
        QTest::addColumn<bool>("d3d11Tried");
        QTest::newRow("unset") << QByteArray() << true;
        QTest::newRow("1") << QByteArray("1") << true;
        QTest::newRow("on") << QByteArray("on") << true;
        QTest::newRow(" Off ") << QByteArray(" Off ") << false;
        QTest::newRow("FALSE") << QByteArray("FALSE") << false;
        QTest::newRow("no") << QByteArray("no") << false;
        QTest::newRow("0") << QByteArray("0") << false;
    }

    void fallbackChain()
    {
        QFETCH(QByteArray, value);
        QFETCH(bool, d3d11Tried);
        if (value.isNull())
            qunsetenv("VELMARINTH_MIRROR_DX");
        else
            qputenv("VELMARINTH_MIRROR_DX", value);
        LogCapture log;
        VideoDecoder decoder;
        QCOMPARE(decoder.activePath(), QStringLiteral("closed"));
        QVERIFY(decoder.decode(receiverUnits(small().path).first()));
        qunsetenv("VELMARINTH_MIRROR_DX");
        QCOMPARE(logContains(log, "no D3D11VA H.264 decoding on Velmarinth"), d3d11Tried);
        QCOMPARE(logContains(log, "D3D11VA path unavailable, trying DXVA2"), d3d11Tried);
        QVERIFY(logContains(log, "No HW config found for dxva2"));
        QVERIFY(logContains(log, "Hardware acceleration unavailable, using software decoder"));
        QCOMPARE(decoder.activePath(), QStringLiteral("software"));
        QVERIFY(!logContains(log, "HW-accelerated"));
    }

    void matchesFfmpeg_data()
    {
        QTest::addColumn<QStringList>("parts"); // name:WxH:frames[:args...]
        QTest::addColumn<bool>("textureRoute");
        const QList<QPair<const char *, QStringList>> clips = {
            {"320x240 BT.601", {"q:320x240:12:-colorspace:smpte170m:-color_primaries:smpte170m:-color_trc:smpte170m"}},
            {"640x360 full range, untagged", {"fr:640x360:6:-colorspace:unspecified:-color_range:pc"}},
            {"1920x1080 BT.709 (coded 1088)", {"hd:1920x1080:8"}},
            {"1170x2532 phone portrait", {"phone:1170x2532:6"}},
            {"resolution change", {"rotA:1170x2532:5", "rotB:2532x1170:5"}},
        };
        for (const auto &c : clips) {
            QTest::newRow(qPrintable(QStringLiteral("%1, memory").arg(c.first))) << c.second << false;
            QTest::newRow(qPrintable(QStringLiteral("%1, texture route").arg(c.first))) << c.second << true;
        }
    }

    void matchesFfmpeg()
    {
        QFETCH(QStringList, parts);
        QFETCH(bool, textureRoute);

        QList<TestClip> clips;
        QList<QImage> direct;
        QList<QImage> viaNv12;
        for (const QString &part : parts) {
            const QStringList f = part.split(':');
            const QStringList wh = f[1].split('x');
            const TestClip c = clip(f[0], wh[0].toInt(), wh[1].toInt(), f[2].toInt(), f.mid(3));
            QVERIFY(!c.path.isEmpty());
            clips.append(c);
            // ffmpeg's own decode of each part (the command line would scale
            // a stream that changes size).
            direct += ffmpegDecode(c.path, c.width, c.height);
            // The texture route hands the decoded picture to the video
            // processor as NV12, the layout of a hardware decoder's output;
            // its conversion interpolates chroma where the command line's
            // direct conversion repeats it. ffmpeg's decode taken through
            // NV12 the same way is the reference there (full range kept).
            viaNv12 += ffmpegDecode(c.path, c.width, c.height,
                                    {"-vf", f.contains("pc") ? "scale=out_range=full,format=nv12" : "format=nv12"});
        }
        const QList<QImage> &reference = textureRoute ? viaNv12 : direct;
        const QString path = clips.size() == 1 ? clips[0].path
                                               : concatClips(m_dir.path(), parts.join('-').remove(':'), clips);

        LogCapture log;
        VideoDecoder decoder;
        decoder.setTextureRoute(textureRoute);
        const QList<QByteArray> units = receiverUnits(path);
        const Decoded d = decodeAll(decoder, units);
        QCOMPARE(d.images.size(), reference.size());
        QCOMPARE(d.returnedTrue, units.size());
        QCOMPARE(decoder.framesDecoded(), std::uint64_t(reference.size()));

        double worst = 1000;
        int exact = 0;
        for (int i = 0; i < reference.size(); ++i) {
            QCOMPARE(d.images[i].format(), QImage::Format_RGB32);
            QCOMPARE(d.images[i].size(), reference[i].size());
            const double db = psnr(d.images[i], reference[i]);
            worst = std::min(worst, db);
            exact += db >= 1000 ? 1 : 0;
        }
        qInfo("%d of %d frames equal to ffmpeg's decode%s; lowest PSNR %.1f dB", exact, int(reference.size()),
              textureRoute ? " through NV12" : "", worst);
        QVERIFY2(worst >= 50, qPrintable(QString::number(worst)));
        if (textureRoute) {
            double directWorst = 1000;
            for (int i = 0; i < direct.size(); ++i)
                directWorst = std::min(directWorst, psnr(d.images[i], direct[i]));
            qInfo("against the direct conversion: lowest PSNR %.1f dB", directWorst);
            QVERIFY(directWorst >= 30);
        }
        // RGB32 pixels carry an opaque alpha byte.
        QCOMPARE(qAlpha(d.images.last().pixel(3, 3)), 255);

        if (textureRoute) {
            QVERIFY(!d.textured.contains(false));
            QCOMPARE(decoder.activePath(), QStringLiteral("software (texture route)"));
            for (int i = 1; i < d.serials.size(); ++i)
                QCOMPARE(d.serials[i], d.serials[i - 1] + 1);
            // Frames let go at once come back: one or two textures per size.
            QVERIFY(d.textureIds.size() <= 2 * clips.size());
            QVERIFY(logContains(log, "*** FIRST FRAME DECODED *** "));
            QVERIFY(logContains(log, "as a shared texture"));
        } else {
            QVERIFY(!d.textured.contains(true));
            QVERIFY(logContains(log, "swscale context: "));
        }
        QVERIFY(!logContains(log, "avcodec_send_packet failed"));
    }

    void resetKeepsWhatWasLearned()
    {
        LogCapture log;
        VideoDecoder decoder;
        const QList<QByteArray> units = receiverUnits(small().path);
        QCOMPARE(decodeAll(decoder, units).images.size(), units.size());
        QCOMPARE(log.count("*** FIRST FRAME DECODED ***"), 1);
        QCOMPARE(log.count("Software H.264 decoder opened"), 1);

        decoder.reset();
        QCOMPARE(decoder.activePath(), QStringLiteral("closed"));
        // A new session starts at an IDR unit and decodes again; the
        // first-frame line and the counter belong to the decoder's life.
        QCOMPARE(decodeAll(decoder, units).images.size(), units.size());
        QCOMPARE(log.count("Software H.264 decoder opened"), 2);
        QCOMPARE(log.count("*** FIRST FRAME DECODED ***"), 1);
        QCOMPARE(decoder.framesDecoded(), std::uint64_t(2 * units.size()));
    }

    void emptyUnitIsNotAnEndOfStream()
    {
        VideoDecoder decoder;
        const QList<QByteArray> units = receiverUnits(small().path);
        QVERIFY(decoder.decode(units[0]));
        QVERIFY(!decoder.decode(QByteArray()));
        Decoded d = decodeAll(decoder, units.mid(1));
        QCOMPARE(d.images.size(), units.size() - 1);
    }

    void garbageUnits()
    {
        LogCapture log;
        VideoDecoder decoder;
        // Bytes that are no H.264 at all, then a real stream.
        QVERIFY(!decoder.decode(QByteArray("\x00\x00\x00\x01\x65\xff\xff\xff", 8)));
        QVERIFY(!decoder.decode(QByteArray(1000, '\xAB')));
        const QList<QByteArray> units = receiverUnits(small().path);
        QCOMPARE(decodeAll(decoder, units).images.size(), units.size());
    }

    void oversizedPicturesAreRefused()
    {
        // 4112 x 4112 is just over the limit: no frame, and the stream that
        // follows (after a reset, as a new session) decodes.
        const TestClip big = clip("big", 4112, 4112, 2, {}, 1);
        QVERIFY(!big.path.isEmpty());
        for (bool texture : {false, true}) {
            VideoDecoder decoder;
            decoder.setTextureRoute(texture);
            const Decoded refused = decodeAll(decoder, receiverUnits(big.path));
            QVERIFY(refused.images.isEmpty());
            QCOMPARE(refused.returnedTrue, 0);
            decoder.reset();
            const QList<QByteArray> units = receiverUnits(small().path);
            QCOMPARE(decodeAll(decoder, units).images.size(), units.size());
        }
        // 4096 x 2304 (a little over 4K) is inside it.
        const TestClip wide = clip("wide", 4096, 2304, 1, {}, 1);
        VideoDecoder decoder;
        const Decoded d = decodeAll(decoder, receiverUnits(wide.path));
        QCOMPARE(d.images.size(), 1);
        QCOMPARE(d.images[0].size(), QSize(4096, 2304));
    }

    void mutatedUnits()
    {
        // A damaged stream (bits flipped, units cut or cut short) on both
        // paths: frames may be lost, nothing may crash, and the decoder takes
        // the undamaged stream afterwards.
        const QList<QByteArray> units = receiverUnits(small().path);
        QRandomGenerator rng(8);
        for (bool texture : {false, true}) {
            VideoDecoder decoder;
            decoder.setTextureRoute(texture);
            for (int round = 0; round < 10; ++round) {
                for (QByteArray unit : units) {
                    for (int e = 0; e < 3; ++e) {
                        const qsizetype at = qsizetype(rng.bounded(quint32(unit.size())));
                        if (rng.bounded(5) == 0)
                            unit.truncate(std::max<qsizetype>(at, 1));
                        else
                            unit[at] = char(unit[at] ^ char(1 << rng.bounded(8)));
                    }
                    decoder.decode(unit);
                }
            }
            QCOMPARE(decodeAll(decoder, units).images.size(), units.size());
        }
    }

    void textureRouteWithEveryFrameHeld()
    {
        LogCapture log;
        const TestClip many = clip("many", 320, 240, 40, {}, 40);
        const QList<QByteArray> units = receiverUnits(many.path);
        QCOMPARE(units.size(), 40);

        VideoDecoder decoder;
        decoder.setTextureRoute(true);
        QList<MirrorFramePtr> held;
        QList<bool> textured;
        QObject::connect(&decoder, &VideoDecoder::mirrorFrameReady, &decoder, [&](const MirrorFramePtr &f) {
            textured.append(f->hasTexture());
            if (held.size() < VideoDecoder::kPoolFrames)
                held.append(f); // consumers that never let go
        });
        int emitted = 0;
        for (const QByteArray &unit : units)
            emitted += decoder.decode(unit) ? 1 : 0;

        // Four frames fill the pool; 30 more fail one after another, with one
        // warning; then frames leave as memory images.
        QCOMPARE(log.count("Texture path: no free frame: all 4 frames are held by consumers"), 1);
        QCOMPARE(log.count("Texture path: 30 consecutive conversion failures"), 1);
        QCOMPARE(emitted, 40 - 30);
        QCOMPARE(textured.mid(0, 4), QList<bool>(4, true));
        QCOMPARE(textured.mid(4), QList<bool>(6, false));
        QCOMPARE(decoder.activePath(), QStringLiteral("software"));

        // The route stays off for the decoder's life.
        held.clear();
        decoder.reset();
        textured.clear();
        for (const QByteArray &unit : receiverUnits(small().path))
            decoder.decode(unit);
        QVERIFY(!textured.isEmpty() && !textured.contains(true));
    }

    void textureRouteWithABusyTexture()
    {
        LogCapture log;
        VideoDecoder decoder;
        decoder.setTextureRoute(true);
        const QList<QByteArray> units = receiverUnits(small().path);
        MirrorFramePtr first;
        QObject::connect(&decoder, &VideoDecoder::mirrorFrameReady, &decoder, [&](const MirrorFramePtr &f) {
            if (!first)
                first = f;
        });
        QVERIFY(decoder.decode(units[0]));
        QVERIFY(first);
        // A consumer that keeps the texture locked after letting go of the
        // frame: the slot is free but its texture is busy.
        MirrorFrame::TextureLock lock = first->lockTexture(0);
        QVERIFY(lock);
        first.reset();
        QVERIFY(!decoder.decode(units[1]));
        QVERIFY(logContains(log, "Texture path: a free frame's texture is busy"));
        lock.release();
        QVERIFY(decoder.decode(units[2]));
    }

    void unitRefusedWhileOutputWaitsIsSentAgain()
    {
        // A decoder with frame threads holds output back; sending without
        // taking frames soon meets EAGAIN. The draining send must still get
        // every unit in.
        const QList<QByteArray> units = receiverUnits(small().path);
        const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        AVCodecContext *context = avcodec_alloc_context3(codec);
        context->thread_count = 2;
        context->thread_type = FF_THREAD_FRAME;
        QCOMPARE(avcodec_open2(context, codec, nullptr), 0);
        AVPacket *packet = av_packet_alloc();
        AVFrame *frame = av_frame_alloc();
        int frames = 0;
        int refusals = 0;
        int drains = 0;
        for (const QByteArray &unit : units) {
            packet->data = reinterpret_cast<std::uint8_t *>(const_cast<char *>(unit.constData()));
            packet->size = int(unit.size());
            if (avcodec_send_packet(context, packet) == AVERROR(EAGAIN)) {
                ++refusals;
                const int ret = sendPacketDraining(context, packet, [&] {
                    ++drains;
                    while (avcodec_receive_frame(context, frame) == 0) {
                        ++frames;
                        av_frame_unref(frame);
                    }
                });
                QCOMPARE(ret, 0);
            }
        }
        QVERIFY2(refusals > 0, "the decoder never refused a unit");
        QCOMPARE(drains, refusals);
        avcodec_send_packet(context, nullptr);
        while (avcodec_receive_frame(context, frame) == 0) {
            ++frames;
            av_frame_unref(frame);
        }
        QCOMPARE(frames, units.size());
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&context);
    }

    void keptPictures_data()
    {
        QTest::addColumn<QSize>("clipSize");
        QTest::addColumn<QSize>("drawn");
        // The live view's picture of a phone and of a landscape stream.
        QTest::newRow("phone in the window") << QSize(1170, 2532) << QSize(396, 858);
        QTest::newRow("landscape at three quarters") << QSize(1920, 1080) << QSize(1440, 810);
    }

    void keptPictures()
    {
        QFETCH(QSize, clipSize);
        QFETCH(QSize, drawn);
        const TestClip c = clip(QStringLiteral("kept%1x%2").arg(clipSize.width()).arg(clipSize.height()),
                                clipSize.width(), clipSize.height(), 2);
        QVERIFY(!c.path.isEmpty());
        MirrorFramePtr frame;
        int index = -1;
        {
            VideoDecoder decoder;
            QObject::connect(&decoder, &VideoDecoder::mirrorFrameReady, &decoder, [&](const MirrorFramePtr &f) {
                frame = f;
                ++index;
            });
            for (const QByteArray &unit : receiverUnits(c.path))
                decoder.decode(unit);
        }
        // The decoder is gone; the frame keeps its picture and converter.
        QVERIFY(frame);
        QVERIFY(frame->keepsPicture());
        QVERIFY(!frame->hasTexture());
        QCOMPARE(frame->size(), clipSize);

        // Straight to a smaller size: the same picture as the full-size
        // conversion (ffmpeg's own decode, see matchesFfmpeg) averaged down
        // (Qt's smooth scaling averages the source pixels each covers).
        const QImage small = frame->imageAt(drawn);
        QCOMPARE(small.size(), drawn);
        QCOMPARE(small.format(), QImage::Format_RGB32);
        const QImage full = frame->image();
        QCOMPARE(full.size(), clipSize);
        // Compared a quarter of that size further down, where the filters'
        // sampling phase no longer counts but colours and geometry do.
        const QSize coarse = drawn / 4;
        const auto down = [&](const QImage &image) {
            return image.scaled(coarse, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        };
        const double db = psnr(down(small), down(full.scaled(drawn, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
        qInfo("%dx%d drawn at %dx%d: %.1f dB against the full picture averaged down", clipSize.width(),
              clipSize.height(), drawn.width(), drawn.height(), db);
        QVERIFY2(db >= 30, qPrintable(QString::number(db)));
        QCOMPARE(qAlpha(small.pixel(drawn.width() - 1, drawn.height() - 1)), 255);

        // An odd size (a fractional device-pixel ratio) is the even size one
        // larger less its last row and column: the planes are scaled by one
        // ratio, so colours stay on their edges.
        const QSize odd = drawn - QSize(1, 1);
        QCOMPARE(frame->imageAt(odd), frame->imageAt(drawn).copy(QRect(QPoint(0, 0), odd)));

        // Converted once per size; a larger size than the frame is the frame.
        QCOMPARE(frame->imageAt(drawn).cacheKey(), frame->imageAt(drawn).cacheKey());
        QCOMPARE(frame->imageAt(clipSize * 2).size(), clipSize);
        QCOMPARE(frame->image().cacheKey(), frame->image().cacheKey());
        QVERIFY(frame->imageAt(QSize()).isNull());

        // CPU frames without a kept picture leave it to the caller.
        QVERIFY(MirrorFrame::fromImage(frame->image())->imageAt(drawn).isNull());
        QVERIFY(!MirrorFrame::fromImage(frame->image())->keepsPicture());
    }

    void keptPicturesAcrossThreads()
    {
        // Readers on other threads (stills, the recorder) and the live view
        // convert the same frames at once.
        const TestClip c = clip(QStringLiteral("threads"), 640, 360, 8);
        QList<MirrorFramePtr> frames;
        VideoDecoder decoder;
        QObject::connect(&decoder, &VideoDecoder::mirrorFrameReady, &decoder,
                         [&](const MirrorFramePtr &f) { frames.append(f); });
        for (const QByteArray &unit : receiverUnits(c.path))
            decoder.decode(unit);
        QCOMPARE(frames.size(), 8);
        std::atomic<int> bad {0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (int round = 0; round < 5; ++round)
                    for (const MirrorFramePtr &f : std::as_const(frames)) {
                        const QSize size = t % 2 ? QSize(320, 180) : QSize(640, 360);
                        const QImage image = t % 2 ? f->imageAt(size) : f->image();
                        bad += image.size() != size;
                    }
            });
        for (std::thread &t : threads)
            t.join();
        QCOMPARE(bad.load(), 0);
        // Each frame converted once per size, whoever asked first.
        for (const MirrorFramePtr &f : std::as_const(frames))
            QCOMPARE(f->imageAt(QSize(320, 180)).cacheKey(), f->imageAt(QSize(320, 180)).cacheKey());
    }

    // The sizes a kept picture is drawn at: exact halvings, halvings and a
    // blend, a blend alone, one direction only, odd sources, a sliver.
    void keptPicturesAtEverySize_data()
    {
        QTest::addColumn<QSize>("source");
        QTest::addColumn<QSize>("drawn");
        QTest::newRow("phone, half") << QSize(1170, 2532) << QSize(585, 1266);
        QTest::newRow("phone, a quarter of an odd half") << QSize(1170, 2532) << QSize(292, 632);
        QTest::newRow("phone in the console's bay") << QSize(1170, 2532) << QSize(262, 566);
        QTest::newRow("phone in Focus Mode") << QSize(1170, 2532) << QSize(462, 998);
        QTest::newRow("phone nearly full size") << QSize(1170, 2532) << QSize(1000, 2164);
        QTest::newRow("odd source") << QSize(1171, 2533) << QSize(390, 844);
        QTest::newRow("rows only") << QSize(1920, 1080) << QSize(1920, 720);
        QTest::newRow("columns only") << QSize(1920, 1080) << QSize(1280, 1080);
        QTest::newRow("landscape, three halvings and a blend") << QSize(1920, 1080) << QSize(200, 112);
        QTest::newRow("a sliver (one chroma sample: size only)") << QSize(640, 360) << QSize(2, 2);
        QTest::newRow("odd source to an odd sliver (size only)") << QSize(641, 361) << QSize(3, 3);
        QTest::newRow("odd source, tall sliver (size only)") << QSize(1171, 2533) << QSize(5, 640);
    }

    void keptPicturesAtEverySize()
    {
        QFETCH(QSize, source);
        QFETCH(QSize, drawn);
        auto converter = std::make_shared<PictureConverter>();

        // Detail: the straight conversion against the full picture scaled
        // down by ffmpeg (swscale's bicubic, which widens its filter with
        // the ratio): the same picture, sharp or soft as filters differ
        // (about 25 to 35 dB on testsrc2's text and edges; a picture moved
        // by a few pixels, turned or garbled falls far below).
        AVFrame *detail = testPicture(source.width(), source.height());
        QVERIFY(detail);
        const QImage full = converter->convert(detail, {false, false}, source);
        const QImage small = converter->convert(detail, {false, false}, drawn);
        av_frame_free(&detail);
        QCOMPARE(full.size(), source);
        QCOMPARE(small.size(), drawn);
        if (drawn.width() >= 16 && drawn.height() >= 16) {
            const double db = psnr(small, ffmpegScale(full, drawn));
            qInfo("%dx%d drawn at %dx%d: %.1f dB against ffmpeg's scaling", source.width(), source.height(),
                  drawn.width(), drawn.height(), db);
            QVERIFY2(db >= 23, qPrintable(QString::number(db)));
        }

        // Geometry: each quarter where it belongs (nothing turned or
        // mirrored), the edges to the last row and column (nothing cut off
        // or left black), colours on their own edges (no chroma shift).
        if (drawn.width() < 16 || drawn.height() < 16)
            return;
        AVFrame *quarters = quartersPicture(source.width(), source.height());
        QVERIFY(quarters);
        const QImage q = converter->convert(quarters, {false, false}, drawn);
        av_frame_free(&quarters);
        QCOMPARE(q.size(), drawn);
        const int w = drawn.width();
        const int h = drawn.height();
        const QList<QPair<QPoint, QColor>> expected {
            {QPoint(0, 0), QColor(255, 0, 0)},
            {QPoint(w - 1, 0), QColor(0, 255, 0)},
            {QPoint(0, h - 1), QColor(0, 0, 255)},
            {QPoint(w - 1, h - 1), QColor(255, 255, 255)},
            {QPoint(w / 4, h / 4), QColor(255, 0, 0)},
            {QPoint(w * 3 / 4, h / 4), QColor(0, 255, 0)},
            {QPoint(w / 4, h * 3 / 4), QColor(0, 0, 255)},
            {QPoint(w * 3 / 4, h * 3 / 4), QColor(255, 255, 255)},
        };
        for (const auto &[at, colour] : expected)
            QVERIFY2(nearColour(q.pixelColor(at), colour, 24),
                     qPrintable(QStringLiteral("(%1, %2) is %3, not %4")
                                    .arg(at.x()).arg(at.y()).arg(q.pixelColor(at).name(), colour.name())));
        // Across the middle the colour turns within two pixels of the
        // picture's own edge.
        const int mid = h / 4;
        int lastRed = -1;
        for (int x = 0; x < w; ++x)
            if (nearColour(q.pixelColor(x, mid), QColor(255, 0, 0), 24))
                lastRed = x;
        QVERIFY2(qAbs(lastRed + 1 - w / 2) <= 2, qPrintable(QString::number(lastRed)));
    }

    void drawnSizesMadeWhereDecoded()
    {
        // The views' sizes are made before a frame leaves the decoder: a
        // consumer connected to it finds them already there.
        const TestClip c = clip(QStringLiteral("drawn"), 640, 360, 6);
        const QList<QByteArray> units = receiverUnits(c.path);
        QCOMPARE(units.size(), 6);
        VideoDecoder decoder;
        QList<MirrorFramePtr> frames;
        QObject::connect(&decoder, &VideoDecoder::mirrorFrameReady, &decoder,
                         [&](const MirrorFramePtr &f) { frames.append(f); });
        const QSize bay(160, 90), live(320, 180), third(100, 100);
        const auto held = [&](const QSize &size) { return frames.last()->holdsImageAt(size); };

        QVERIFY(decoder.decode(units.at(0)));
        QVERIFY(!held(live) && !held(bay));
        // Two views at most; a third size is left to its view.
        decoder.setDrawnSizes(QSize(640, 360), {live, bay, third});
        QCOMPARE(decoder.drawnSizes(QSize(640, 360)), (QList<QSize> {live, bay}));
        QVERIFY(decoder.decode(units.at(1)));
        QVERIFY(held(live) && held(bay) && !held(third));
        // What was made is the frame's picture at that size.
        const QImage made = frames.last()->imageAt(live);
        QCOMPARE(made.size(), live);
        const double db = psnr(made, frames.last()->image().scaled(live, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
        QVERIFY2(db >= 23, qPrintable(QString::number(db)));
        // Sizes for another frame size (a turned phone) are not this
        // stream's; nor are empty ones or ones larger than the frame.
        decoder.setDrawnSizes(QSize(360, 640), {QSize(90, 160)});
        QVERIFY(decoder.decode(units.at(2)));
        QVERIFY(!held(QSize(90, 160)) && !held(live));
        decoder.setDrawnSizes(QSize(640, 360), {QSize(1280, 720), QSize()});
        QVERIFY(decoder.drawnSizes(QSize(640, 360)).isEmpty());
        // No view drawing: nothing is made.
        decoder.setDrawnSizes(QSize(640, 360), {live});
        decoder.setDrawnSizes(QSize(640, 360), {});
        QVERIFY(decoder.decode(units.at(3)));
        QVERIFY(!held(live));
        // The whole frame, when a view draws it at its own size.
        decoder.setDrawnSizes(QSize(640, 360), {QSize(640, 360)});
        QVERIFY(decoder.decode(units.at(4)));
        QVERIFY(held(QSize(640, 360)));
    }

    void converterKeepsContextsAndBuffers()
    {
        // A context per size and format, not per frame; buffers come back.
        auto converter = std::make_shared<PictureConverter>();
        AVFrame *picture = av_frame_alloc();
        picture->format = AV_PIX_FMT_YUV420P;
        picture->width = 320;
        picture->height = 240;
        QCOMPARE(av_frame_get_buffer(picture, 0), 0);
        QCOMPARE(av_frame_make_writable(picture), 0);
        std::memset(picture->data[0], 200, std::size_t(picture->linesize[0]) * 240);
        std::memset(picture->data[1], 128, std::size_t(picture->linesize[1]) * 120);
        std::memset(picture->data[2], 128, std::size_t(picture->linesize[2]) * 120);
        const uchar *firstBuffer = nullptr;
        for (int i = 0; i < 10; ++i) {
            const QImage full = converter->convert(picture, {false, false}, QSize(320, 240));
            const QImage drawn = converter->convert(picture, {false, false}, QSize(160, 120));
            QCOMPARE(full.size(), QSize(320, 240));
            QCOMPARE(drawn.size(), QSize(160, 120));
            // Limited-range 200 with neutral chroma: grey (200 - 16) x 255 / 219.
            QVERIFY2(qAbs(qGray(full.pixel(10, 10)) - 214) <= 2, qPrintable(QString::number(qGray(full.pixel(10, 10)))));
            QVERIFY(qAbs(qGray(drawn.pixel(10, 10)) - 214) <= 2);
            if (i == 0)
                firstBuffer = full.constBits();
            else
                QCOMPARE(full.constBits(), firstBuffer);
        }
        QCOMPARE(converter->contextsMade(), std::uint64_t(2));
        // Sizes it cannot make: larger than the picture, empty.
        QVERIFY(converter->convert(picture, {false, false}, QSize(640, 480)).isNull());
        QVERIFY(converter->convert(picture, {false, false}, QSize()).isNull());
        av_frame_free(&picture);
    }

    void framesCrossThreads()
    {
        // As the owner runs it: decode on a thread of its own, frames
        // received queued on this thread.
        VideoDecoder decoder;
        decoder.setTextureRoute(true);
        QList<MirrorFramePtr> received;
        QObject::connect(&decoder, &VideoDecoder::mirrorFrameReady, this,
                         [&](const MirrorFramePtr &f) { received = {f}; },
                         Qt::QueuedConnection);
        QSignalSpy never(&decoder, &VideoDecoder::frameReady);
        std::atomic<int> count {0};
        QObject::connect(&decoder, &VideoDecoder::mirrorFrameReady, this, [&] { ++count; }, Qt::QueuedConnection);
        const QList<QByteArray> units = receiverUnits(small().path);
        QThread *thread = QThread::create([&] {
            // Frames waiting in the queue hold pool slots: stay at most one
            // frame ahead of the receiving thread, as a paced stream does.
            for (int i = 0; i < units.size(); ++i) {
                while (count < i - 1)
                    QThread::msleep(1);
                decoder.decode(units[i]);
            }
        });
        thread->setObjectName("video-decode");
        thread->start();
        QVERIFY(spinUntil([&] { return thread->isFinished() && count == units.size(); }, 20000));
        delete thread;
        QCOMPARE(never.count(), 0);
        QVERIFY(!received.isEmpty());
        QVERIFY(received.last()->hasTexture());
        QCOMPARE(received.last()->image().size(), QSize(320, 240));
        decoder.reset();
    }
};

VELMARINTH_TEST_MAIN_CORE(TestVideoDecoder)
#include "tst_video_decoder.moc"
