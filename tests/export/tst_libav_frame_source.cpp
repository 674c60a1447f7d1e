// The video-file frame source on clips whose pictures carry their frame
// index: rate conversion, start times, range ends, odd files, and its
// colours against ffmpeg's own conversion to BGRA.

#include "recording/render/LibavFrameSource.h"
#include "tests/export/CompositeTestSupport.h"
#include "tests/support/TestMain.h"

#include <QTemporaryDir>
#include <QtTest>

#include <thread>

extern "C" {
#include <libavutil/error.h>
}

using namespace velmarinth::recording;
using namespace velmarinth::test;

// Runs a video frame source over small clips and checks what comes out of it: which source frame
// each output picture shows, who owns its pixels, its size and colours, and the error text. QtTest
// calls initTestCase first; it writes the shared clips into a temporary directory, and later tests
// only read them, so the tests do not depend on each other's order. The usual path is start, then
// readFrame until it returns false, then errorString, which is empty at a normal end and filled
// after a failure. A function ending in _data fills the table for the test of the same name, which
// runs once per row.
class TestLibavFrameSource : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString path(const QString &name) const { return m_dir.filePath(name); }

    // Indices of every picture the source hands out.
    static QList<int> readIndices(const QString &file, const LibavFrameSource::Options &options, QString *error = nullptr)
    {
        // A failed start gives {-2}, which matches no expected list, since those hold only indices
        // from 0 up. The cap of 1000 ends the loop if a source never reports its end; the longest
        // list expected here has 60 entries. The error is read after the loop, so a failure
        // halfway through reading reaches the caller too.
        LibavFrameSource source;
        QList<int> out;
        if (!source.start(file, options)) {
            if (error)
                *error = source.errorString();
            return {-2};
        }
        QImage picture;
        while (out.size() < 1000 && source.readFrame(picture))
            out << frameIndexOf(picture);
        if (error)
            *error = source.errorString();
        return out;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(!makeIndexClip(path("f60.mp4"), 60, 120).isEmpty());
        // Fixed key frames at 0, 30 and 60, with scene cuts off, so that a start at 1.5 s (frame
        // 45) is sure to fall between two of them.
        QVERIFY(!makeIndexClip(path("f30.mp4"), 30, 90, "160x90",
                               {"-c:v", "libx264", "-qp", "0", "-pix_fmt", "yuv420p", "-x264-params",
                                "keyint=30:min-keyint=30:scenecut=0"})
                     .isEmpty());
        QVERIFY(!makeIndexClip(path("f15.mp4"), 15, 30).isEmpty());
        QVERIFY(!makeIndexClip(path("f24.mp4"), 24, 24).isEmpty());
        // Video that starts 0.1 s after the audio: the container starts at 0.
        QCOMPARE(runProcess("ffmpeg", {"-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=c=black:s=160x90:r=30",
                                       "-f", "lavfi", "-i", "anullsrc=d=1.2", "-vf",
                                       indexLumaFilter() + ",setpts=PTS+0.1/TB", "-frames:v", "30", "-c:v", "libx264",
                                       "-qp", "0", "-pix_fmt", "yuv420p", "-c:a", "pcm_s16le", "-map", "0:v", "-map",
                                       "1:a", path("late.mkv")}),
                 0);
    }

    void rateConversion_data()
    {
        QTest::addColumn<QString>("file");
        // A duration of -1 reads to the end of the file. The output rate is never set in these
        // rows, so the expected lists also pin the default of 30 pictures per second.
        QTest::addColumn<double>("startSec");
        QTest::addColumn<double>("durationSec");
        QTest::addColumn<QList<int>>("expected");

        // 60 outputs are 2 s at 30 per second: f60 has 120 frames, so output n shows frame 2n; f15
        // has 30 frames, so output n shows frame n / 2, rounded down.
        QList<int> halves, doubles, identity, f24;
        for (int n = 0; n < 60; ++n) {
            halves << 2 * n;
            doubles << n / 2;
            identity << n;
        }
        // 24 fps read at 30: the source frame due at each output time.
        for (int n = 0; n < 30; ++n)
            f24 << int(std::floor((n / 30.0 + 0.25 / 30) * 24 + 1e-9));
        QTest::newRow("60 fps at 30: every second frame") << "f60.mp4" << 0.0 << -1.0 << halves;
        QTest::newRow("15 fps at 30: each frame twice") << "f15.mp4" << 0.0 << -1.0 << doubles;
        QTest::newRow("2 s of a 3 s file: exactly 60") << "f30.mp4" << 0.0 << 2.0 << identity;
        // 5 s are asked for but the clip holds 24 frames, 1 s, so 30 pictures are expected and no
        // padding after them.
        QTest::newRow("stream ends before the range") << "f24.mp4" << 0.0 << 5.0 << f24;
        QList<int> midGop;
        // 1.5 s at 30 fps is frame 45, and 0.5 s gives 15 pictures: 45 to 59. The key frame before
        // it is 30, so a source that began handing out pictures there would fail this row.
        for (int n = 0; n < 15; ++n)
            midGop << 45 + n;
        QTest::newRow("start inside a GOP reaches the exact frame") << "f30.mp4" << 1.5 << 0.5 << midGop;
    }

    void rateConversion()
    {
        QFETCH(QString, file);
        QFETCH(double, startSec);
        QFETCH(double, durationSec);
        QFETCH(QList<int>, expected);
        LibavFrameSource::Options options;
        options.startSec = startSec;
        options.durationSec = durationSec;
        QString error;
        QCOMPARE(readIndices(path(file), options, &error), expected);
        // Reaching the end of the stream, even before the asked range is over, must leave no error
        // text.
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    void repeatsAreCopies()
    {
        LibavFrameSource source;
        // At 15 fps read at 30, the first two pictures both show frame 0.
        QVERIFY(source.start(path("f15.mp4"), {}));
        QImage a, b;
        QVERIFY(source.readFrame(a));
        QVERIFY(source.readFrame(b));
        QCOMPARE(frameIndexOf(a), frameIndexOf(b));
        // constBits matters here: the non-const bits() would detach a shared image, and the
        // pointers would differ even if the source had handed out the same buffer twice.
        QVERIFY(a.constBits() != b.constBits()); // a repeat never shares the picture it repeats
        QCOMPARE(a, b);
    }

    void heldPicturesKeepTheirFrames()
    {
        // Dropped pictures give their buffers back for later frames: one still
        // held, or outliving its source, must never be written again, also when
        // the others are dropped on another thread (as the painters do).
        QList<QImage> kept;
        // Both lists live outside the block below, so the kept pictures are still there after the
        // source is destroyed.
        QList<int> keptIndex;
        {
            LibavFrameSource source;
            QVERIFY(source.start(path("f30.mp4"), {}));
            QImage picture;
            int n = 0;
            while (source.readFrame(picture)) {
                // Keeps 30 of the 90 pictures and drops the 60 between them, so held and returned
                // buffers are mixed all through the run.
                if (n % 3 == 0) {
                    kept << picture;
                    keptIndex << n;
                } else {
                    // The picture is moved, not copied, into the thread, so this side keeps no
                    // reference and the release happens on the other thread. The join finishes
                    // that release before the next read.
                    std::thread painter([held = std::move(picture)]() mutable { held = QImage(); });
                    painter.join();
                }
                // Lets go of this side's reference to a kept picture, so only the list holds it
                // when the next frame is read.
                picture = QImage();
                ++n;
            }
            QCOMPARE(n, 90);
        }
        for (qsizetype i = 0; i < kept.size(); ++i)
            QCOMPARE(frameIndexOf(kept.at(i)), keptIndex.at(i));
        // A kept picture can be changed like any other.
        QImage first = kept.first();
        // The copy shares its pixels with the list's picture until fill detaches it; the check
        // after it shows that the list's picture was not painted white.
        first.fill(Qt::white);
        QCOMPARE(frameIndexOf(kept.first()), 0);
    }

    void firstFrameAfterTheStart()
    {
        // The first picture is the first decoded frame even though it lies
        // at 0.1 s; it stays until the next frame (0.133 s) is due.
        QString error;
        LibavFrameSource::Options options;
        // Only the first six outputs are compared. Frames 0, 1 and 2 lie at 0.1, 0.133 and 0.167
        // s, so the outputs at 0, 0.033, 0.067 and 0.1 s show frame 0, and the next two show 1 and
        // 2.
        options.durationSec = 0.3;
        const QList<int> got = readIndices(path("late.mkv"), options, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(got.mid(0, 6), (QList<int>{0, 0, 0, 0, 1, 2}));
    }

    void startPastTheEnd()
    {
        LibavFrameSource source;
        LibavFrameSource::Options options;
        options.startSec = 10.0;
        // The clip is 3 s long. A start beyond it still succeeds; the caller learns of it from the
        // first read, which returns false with an empty error.
        QVERIFY(source.start(path("f30.mp4"), options));
        QImage picture;
        QVERIFY(!source.readFrame(picture));
        QCOMPARE(source.errorString(), QString());
        QVERIFY(!source.readFrame(picture)); // stays at the end
    }

    void outputSizeAndReuse()
    {
        LibavFrameSource source;
        LibavFrameSource::Options options;
        options.outputSize = QSize(80, 46);
        QVERIFY(source.start(path("f30.mp4"), options));
        QCOMPARE(source.targetSize(), QSize(80, 46));
        QImage picture;
        QVERIFY(source.readFrame(picture));
        QCOMPARE(picture.size(), QSize(80, 46));
        QCOMPARE(picture.format(), QImage::Format_ARGB32);
        // The same object opens another file from another start.
        options.outputSize = QSize();
        options.startSec = 1.0;
        // Started again without a close in between. An empty outputSize gives the file's own
        // 160x90 instead of the earlier 80x46, and 1 s into a 60 fps clip is frame 60, so neither
        // size nor position is carried over.
        QVERIFY(source.start(path("f60.mp4"), options));
        QCOMPARE(source.targetSize(), QSize(160, 90));
        QVERIFY(source.readFrame(picture));
        QCOMPARE(frameIndexOf(picture), 60);
    }

    void failures_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("expected"); // a prefix, %1 = the path
        QTest::newRow("fps 0") << "fps0" << "LibavFrameSource: fps must be > 0 (got 0)";
        QTest::newRow("missing file") << "missing" << "cannot open '%1': No such file or directory";
        QTest::newRow("not a video") << "text" << "cannot open '%1': Invalid data found when processing input";
        QTest::newRow("audio only") << "audio" << "no decodable video stream in '%1': ";
        // 16400x16 is only 262,400 pixels, so its long side alone gets it refused; 8200x8200 has
        // sides half as long but 67,240,000 pixels.
        QTest::newRow("side above the limit") << "wide" << "video stream too large in '%1' (16400x16)";
        QTest::newRow("area above the limit") << "area" << "video stream too large in '%1' (8200x8200)";
        QTest::newRow("colon in the name is a file") << "colon" << "cannot open '%1': No such file or directory";
    }

    void failures()
    {
        QFETCH(QString, kind);
        QFETCH(QString, expected);
        // For the "missing" row this path is used as it is: nothing ever creates that file.
        QString file = path(kind + ".bin");
        LibavFrameSource::Options options;
        if (kind == "fps0") {
            options.fps = 0;
            // A readable clip, so the frame rate is the only thing left to fail on.
            file = path("f30.mp4");
        } else if (kind == "text") {
            QVERIFY(writeFile(file, "hello, this is not a video\n"));
        } else if (kind == "audio") {
            file = path("tone.m4a");
            QCOMPARE(runProcess("ffmpeg", {"-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=d=0.5", file}), 0);
        } else if (kind == "wide" || kind == "area") {
            // Only the header: nothing of that size may be allocated.
            file = path(kind + ".y4m");
            const QByteArray size = kind == "wide" ? "W16400 H16" : "W8200 H8200";
            QVERIFY(writeFile(file, "YUV4MPEG2 " + size + " F30:1 Ip A1:1 C420jpeg\nFRAME\n" + QByteArray(64, 'x')));
        } else if (kind == "colon") {
            file = "http://127.0.0.1:9/none.mp4"; // read as a file name, never fetched
        }
        LibavFrameSource source;
        QVERIFY(!source.start(file, options));
        // The fps message names no file, and arg() warns when there is no %1 to replace. Only the
        // start of the text is compared, so wording after the prefix may vary.
        const QString text = expected.contains("%1") ? expected.arg(file) : expected;
        QVERIFY2(source.errorString().startsWith(text), qPrintable(source.errorString()));
        QImage picture;
        // A read after a failed start must simply return false.
        QVERIFY(!source.readFrame(picture));
    }

    void readBeforeStart()
    {
        LibavFrameSource source;
        QImage picture;
        QVERIFY(!source.readFrame(picture));
        QCOMPARE(source.errorString(), QStringLiteral("LibavFrameSource: not open"));
        source.close();
        source.close(); // harmless again
    }

    void coverArtOnly()
    {
        const QString file = path("cover.m4a");
        QCOMPARE(runProcess("ffmpeg", {"-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=d=1", "-f", "lavfi", "-i",
                                       "color=c=red:s=64x64:d=1", "-map", "0:a", "-map", "1:v", "-frames:v", "1",
                                       "-c:a", "aac", "-c:v", "mjpeg", "-disposition:v:0", "attached_pic", file}),
                 0);
        const LibavProbe probe = LibavFrameSource::probe(file);
        QVERIFY2(probe.ok, qPrintable(probe.error));
        QCOMPARE(QSize(probe.width, probe.height), QSize(64, 64));
        QVERIFY(probe.hasAudio);
        // The still is the only video: it opens, and reading ends without an
        // error (a still has no length at the output rate to be shown for).
        LibavFrameSource source;
        QVERIFY2(source.start(file, {}), qPrintable(source.errorString()));
        QCOMPARE(source.targetSize(), QSize(64, 64));
        QImage picture;
        int pictures = 0;
        // The limit of 100 keeps a still that is repeated without end from hanging the test; the
        // count check after the loop then fails instead. Zero pictures or one are both accepted.
        while (pictures < 100 && source.readFrame(picture)) {
            ++pictures;
            const QRgb c = picture.pixel(32, 32);
            // Wide margins, because the red has been through lossy JPEG coding and a colour
            // conversion.
            QVERIFY2(qRed(c) > 200 && qGreen(c) < 60 && qBlue(c) < 60, qPrintable(QString::number(c, 16)));
        }
        QVERIFY(pictures <= 1);
        QCOMPARE(source.errorString(), QString());
    }

    void probeDescribesAFile()
    {
        const LibavProbe probe = LibavFrameSource::probe(path("f30.mp4"));
        QVERIFY(probe.ok);
        QCOMPARE(QSize(probe.width, probe.height), QSize(160, 90));
        // 90 frames at 30 fps are 3 s; the tolerance is one and a half frames.
        QVERIFY(std::abs(probe.durationSec - 3.0) < 0.05);
        QVERIFY(!probe.hasAudio);
        const LibavProbe missing = LibavFrameSource::probe(path("nothing.mp4"));
        QVERIFY(!missing.ok);
        QVERIFY(missing.error.startsWith("cannot open '"));
    }

    void errorText()
    {
        QCOMPARE(ffmpegErrorText(AVERROR(ENOENT)), QStringLiteral("No such file or directory"));
        QCOMPARE(ffmpegErrorText(AVERROR_EOF), QStringLiteral("End of file"));
        // A code that libav has no text for falls back to the bare number, so the message still
        // identifies it.
        QCOMPARE(ffmpegErrorText(-123456789), QStringLiteral("ffmpeg error -123456789"));
    }

    // Bars of saturated colours, read by the source and by ffmpeg's own
    // conversion to BGRA: every matrix and range within 2 per channel.
    void colourMatrices_data()
    {
        QTest::addColumn<QString>("size");
        QTest::addColumn<QStringList>("tags");     // encoder colour tags
        // Tagged rows let ffmpeg take the matrix from the file. Untagged rows name it, because
        // there the test is which matrix the source picks by picture size: BT.601 for 180 lines,
        // BT.709 for 1080.
        QTest::addColumn<QString>("referenceVf");  // ffmpeg's conversion
        QTest::newRow("BT.709 tagged") << "640x360" << QStringList{"-colorspace", "bt709", "-color_range", "tv"}
                                       << "format=bgra";
        QTest::newRow("BT.601 tagged") << "320x180" << QStringList{"-colorspace", "smpte170m", "-color_range", "tv"}
                                       << "format=bgra";
        QTest::newRow("full range") << "320x180" << QStringList{"-colorspace", "bt709", "-color_range", "pc"}
                                    << "format=bgra";
        QTest::newRow("untagged small: BT.601") << "320x180" << QStringList{} << "scale=in_color_matrix=bt601,format=bgra";
        QTest::newRow("untagged 1080 lines: BT.709") << "1920x1080" << QStringList{}
                                                     << "scale=in_color_matrix=bt709,format=bgra";
    }

    void colourMatrices()
    {
        QFETCH(QString, size);
        QFETCH(QStringList, tags);
        QFETCH(QString, referenceVf);
        // The two tagged 320x180 rows get the same name (4 tags + 11 characters = 15), so every
        // row encodes its clip anew and -y replaces the earlier one.
        const QString file = path(QStringLiteral("bars_%1_%2.mp4").arg(size, QString::number(tags.size() + referenceVf.size())));
        const bool full = tags.contains("pc");
        // With -qp 0 the encoding is lossless, so a difference found below comes from the
        // conversion to BGRA and not from compression.
        QStringList args{"-loglevel", "error", "-y", "-f", "lavfi", "-i", QStringLiteral("smptehdbars=s=%1:d=0.1").arg(size),
                         "-frames:v", "1", "-c:v", "libx264", "-qp", "0", "-pix_fmt", full ? "yuvj420p" : "yuv420p"};
        args << tags << file;
        QCOMPARE(runProcess("ffmpeg", args), 0);

        LibavFrameSource source;
        QVERIFY(source.start(file, {}));
        QImage ours;
        QVERIFY(source.readFrame(ours));

        QByteArray raw;
        QCOMPARE(runProcess("ffmpeg", {"-loglevel", "error", "-i", file, "-frames:v", "1", "-vf", referenceVf, "-f",
                                       "rawvideo", "-"},
                            &raw),
                 0);
        // Four bytes per pixel and no padding between rows: the offsets in refAt rely on this, and
        // a reference of another size would be read at the wrong places.
        QCOMPARE(raw.size(), qsizetype(ours.width()) * ours.height() * 4);
        // Compare away from the bars' edges, where the chroma filters differ.
        int worst = 0;
        int compared = 0;
        // Every third pixel in each direction is enough; the border of 2 keeps the 5x5
        // neighbourhood below inside the picture.
        for (int y = 2; y < ours.height() - 2; y += 3) {
            for (int x = 2; x < ours.width() - 2; x += 3) {
                const auto refAt = [&](int xx, int yy) {
                    const uchar *p = reinterpret_cast<const uchar *>(raw.constData()) + (qsizetype(yy) * ours.width() + xx) * 4;
                    // The raw bytes are in the order B, G, R, A, so red is at p[2]. Alpha is left
                    // out of the comparison.
                    return qRgb(p[2], p[1], p[0]);
                };
                const QRgb ref = refAt(x, y);
                // A pixel counts only if all 25 reference pixels around it are equal; both loops
                // stop at the first that differs.
                bool flat = true;
                for (int dy = -2; dy <= 2 && flat; ++dy)
                    for (int dx = -2; dx <= 2 && flat; ++dx)
                        flat = refAt(x + dx, y + dy) == ref;
                if (!flat)
                    continue;
                const QRgb got = ours.pixel(x, y);
                worst = std::max({worst, std::abs(qRed(got) - qRed(ref)), std::abs(qGreen(got) - qGreen(ref)),
                                  std::abs(qBlue(got) - qBlue(ref))});
                ++compared;
            }
        }
        // Without this, a picture with no flat area would leave worst at 0 and pass without
        // comparing anything.
        QVERIFY(compared > 100);
        QVERIFY2(worst <= 2, qPrintable(QStringLiteral("largest difference %1").arg(worst)));
    }
};

// The .moc include after this line is needed because the Q_OBJECT class is defined in a .cpp file;
// without it the class's meta-object code would be missing at link time.
VELMARINTH_TEST_MAIN_CORE(TestLibavFrameSource)
#include "tst_libav_frame_source.moc"
