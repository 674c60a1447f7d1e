// Layer decoders on index-coded clips: the two-picture queue, the end of a
// file, a cancel that wakes a waiting export, how the iPhone and camera
// layers follow the export's clock, the notes for missing and unreadable
// layers, and the sizes layers are decoded at.

#include "recording/export/LayerDecoder.h"
#include "tests/export/CompositeTestSupport.h"
#include "tests/support/TestMain.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <sys/stat.h>

using namespace velmarinth::recording;
using namespace velmarinth::test;

namespace {

qint64 pushedFrames(LayerDecoder &decoder)
{
    std::lock_guard lock(decoder.shared->mutex);
    return decoder.shared->pushed;
}

struct Notes {
    QStringList texts;
    LayerContext context(const QString &sessionDir, double start = 0.0)
    {
        LayerContext c;
        c.sessionDir = sessionDir;
        c.exportStartSec = start;
        c.decoderThreads = 1;
        c.note = [this](const QString &text) { texts << text; };
        return c;
    }
};

} // namespace

class TestLayerDecoders : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString path(const QString &name) const { return m_dir.filePath(name); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(!makeIndexClip(path("ten.mp4"), 30, 10).isEmpty());
        QVERIFY(!makeIndexClip(path("long.mp4"), 30, 90).isEmpty());
        QVERIFY(writeFile(path("corrupt.mp4"), QByteArray("\x00\x00\x00\x18" "ftypmp42", 12) + QByteArray(500, '\x7f')));
    }

    void queueHoldsTwo()
    {
        std::atomic<bool> cancel{false};
        LayerDecoder decoder;
        QVERIFY(startDecoder(decoder, path("long.mp4"), 0.0, -1.0, QSize(), 1, &cancel));
        QTRY_COMPARE_WITH_TIMEOUT(queuedFrames(decoder), 2, 20000);
        // A third picture waits in the thread's hands; nothing more is decoded.
        QTRY_COMPARE_WITH_TIMEOUT(pushedFrames(decoder), qint64(2), 5000);
        QThread::msleep(300);
        QCOMPARE(pushedFrames(decoder), qint64(2));
        QCOMPARE(queuedFrames(decoder), 2);

        QImage picture;
        QVERIFY(popFrame(decoder, picture, &cancel));
        QCOMPARE(frameIndexOf(picture), 0);
        // Popping wakes the thread, which fills the queue up to two again.
        QTRY_COMPARE_WITH_TIMEOUT(pushedFrames(decoder), qint64(3), 20000);
        QCOMPARE(queuedFrames(decoder), 2);
        stopDecoder(decoder);
        stopDecoder(decoder); // harmless again
    }

    void endOfFile()
    {
        std::atomic<bool> cancel{false};
        LayerDecoder decoder;
        QVERIFY(startDecoder(decoder, path("ten.mp4"), 0.0, -1.0, QSize(80, 46), 2, &cancel));
        QImage picture;
        for (int i = 0; i < 10; ++i) {
            QVERIFY(popFrame(decoder, picture, &cancel));
            QCOMPARE(frameIndexOf(picture), i);
            QCOMPARE(picture.size(), QSize(80, 46));
        }
        QVERIFY(!popFrame(decoder, picture, &cancel));
        QCOMPARE(decoderError(decoder), QString());
    }

    void startFailure()
    {
        std::atomic<bool> cancel{false};
        LayerDecoder decoder;
        QVERIFY(!startDecoder(decoder, path("corrupt.mp4"), 0.0, -1.0, QSize(), 1, &cancel));
        QVERIFY(decoderError(decoder).startsWith("cannot open '"));
        QImage picture;
        QVERIFY(!popFrame(decoder, picture, &cancel)); // nothing runs: no wait
    }

    // The export waits on an empty queue while the file delivers nothing
    // (a pipe whose writer stalls); a cancel ends the wait within a slice.
    void cancelWakesAWaitingPop()
    {
        const QString fifo = path("stall.fifo");
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        const QByteArray head = readAll(path("long.mp4"));
        QVERIFY(!head.isEmpty());
        // Matroska can be read front to back: remux, then send all but the end.
        const QString mkv = path("long.mkv");
        QCOMPARE(runProcess("ffmpeg", {"-loglevel", "error", "-y", "-i", path("long.mp4"), "-c", "copy", mkv}), 0);
        QProcess writer;
        writer.start(TestEnv::python(),
                     {"-c", "import sys,time\nd=open(sys.argv[1],'rb').read()\nf=open(sys.argv[2],'wb')\n"
                            "f.write(d[:len(d)//2]);f.flush();time.sleep(60)",
                      mkv, fifo});
        QVERIFY(writer.waitForStarted());

        std::atomic<bool> cancel{false};
        LayerDecoder decoder;
        QVERIFY2(startDecoder(decoder, fifo, 0.0, -1.0, QSize(), 1, &cancel), qPrintable(decoderError(decoder)));
        QImage picture;
        int taken = 0;
        // Take what the first half holds; then the queue runs dry. Dry means
        // empty at twenty looks in a row, 100 ms apart: a busy machine may
        // keep the decoder on the half's last frames for a while, and a frame
        // popped after the cancel below would not show the wait ending.
        QElapsedTimer dry;
        dry.start();
        int emptyLooks = 0;
        while (dry.elapsed() < 120000 && (taken == 0 || emptyLooks < 20)) {
            if (queuedFrames(decoder) > 0) {
                QVERIFY(popFrame(decoder, picture, &cancel)); // queued: no wait
                ++taken;
                emptyLooks = 0;
            } else {
                ++emptyLooks;
                QThread::msleep(100);
            }
        }
        QVERIFY(taken > 0);
        QVERIFY(emptyLooks >= 20);

        std::thread canceller([&cancel] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            cancel.store(true);
        });
        QElapsedTimer waited;
        waited.start();
        const bool got = popFrame(decoder, picture, &cancel);
        const qint64 ms = waited.elapsed();
        canceller.join();
        QVERIFY(!got);
        QVERIFY2(ms >= 250, qPrintable(QString::number(ms))); // it did wait for the cancel
        writer.kill(); // the reader sees the end of the pipe and its thread ends
        writer.waitForFinished(5000);
        stopDecoder(decoder);
    }

    // An iPhone layer 2 s into the recording, exported from 0: nothing for
    // the first 2 s, then picture k at 2 + k/30 s.
    void layerFollowsTheClock_data()
    {
        QTest::addColumn<qint64>("offsetMs");
        QTest::addColumn<double>("exportStart");
        QTest::addColumn<QList<double>>("times");
        QTest::addColumn<QList<int>>("expected"); // -1 = no picture
        QTest::newRow("offset 2 s") << qint64(2000) << 0.0 << QList<double>{0.0, 1.9, 2.0, 2.0 + 1 / 30.0, 2.5}
                                    << QList<int>{-1, -1, 0, 1, 15};
        QTest::newRow("negative offset counts as 0") << qint64(-500) << 0.0 << QList<double>{0.0, 0.5}
                                                     << QList<int>{0, 15};
        QTest::newRow("export starts inside the layer") << qint64(1000) << 2.0 << QList<double>{2.0, 2.5}
                                                        << QList<int>{30, 45};
        QTest::newRow("last picture stays after the file") << qint64(0) << 0.0 << QList<double>{0.1, 2.9, 5.0}
                                                           << QList<int>{3, 87, 89};
    }

    void layerFollowsTheClock()
    {
        QFETCH(qint64, offsetMs);
        QFETCH(double, exportStart);
        QFETCH(QList<double>, times);
        QFETCH(QList<int>, expected);
        Notes notes;
        std::atomic<bool> cancel{false};
        LayerContext context = notes.context(m_dir.path(), exportStart);
        context.cancelFlag = &cancel;
        LayerDecoder decoder;
        openLayerTrack(decoder, true, "long.mp4", offsetMs, "iPhone", QSize(40, 22), context);
        QVERIFY(decoder.active);
        QCOMPARE(decoder.decodeSize, QSize(50, 28)); // 1.25 × the drawn size, even
        for (int i = 0; i < times.size(); ++i) {
            const QImage picture = layerFrameAt(decoder, times[i]);
            QCOMPARE(picture.isNull() ? -1 : frameIndexOf(picture), expected[i]);
        }
        QVERIFY(notes.texts.isEmpty());
    }

    void layerNotes_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QStringList>("expected");
        const QString missing = "The iPhone layer's video is missing; exported without it.";
        QTest::newRow("disabled") << false << "nothing.mp4" << QStringList{};
        QTest::newRow("empty path") << true << "" << QStringList{missing};
        QTest::newRow("missing file") << true << "nothing.mp4" << QStringList{missing};
        QTest::newRow("outside the session") << true << "/etc/hostname" << QStringList{missing};
        QTest::newRow("unreadable") << true << "corrupt.mp4"
                                    << QStringList{"The iPhone layer's video could not be read; exported without it."};
    }

    void layerNotes()
    {
        QFETCH(bool, enabled);
        QFETCH(QString, file);
        QFETCH(QStringList, expected);
        Notes notes;
        LayerDecoder decoder;
        openLayerTrack(decoder, enabled, file, 0, "iPhone", QSize(100, 100), notes.context(m_dir.path()));
        QCOMPARE(notes.texts, expected);
        QVERIFY(!decoder.active);
        QVERIFY(layerFrameAt(decoder, 1.0).isNull());
    }

    // Segments [0, 1 s] and [1 s, open] plus one listed but missing: one
    // note at once; the first decoder ends at 1 s, the second starts there.
    void cameraSegments()
    {
        QTemporaryDir session;
        QVERIFY(QFile::copy(path("long.mp4"), session.filePath("webcam.mov")));
        QVERIFY(QFile::copy(path("long.mp4"), session.filePath("webcam_2.mov")));
        QVERIFY(QFile::copy(path("corrupt.mp4"), session.filePath("webcam_4.mov")));
        SmartProject project;
        project.smartCapture = true;
        project.camera.enabled = true;
        project.camera.segments = {{"webcam.mov", 0, 1000}, {"webcam_2.mov", 1000, 0}, {"webcam_3.mov", 5000, 0},
                                   {"webcam_4.mov", 8000, 0}};
        Notes notes;
        std::atomic<bool> cancel{false};
        LayerContext context = notes.context(session.path());
        context.cancelFlag = &cancel;
        context.cameraTargetSize = QSize(40, 22);
        std::vector<CameraSegmentTrack> tracks = buildCameraTracks(project, context);
        QCOMPARE(tracks.size(), size_t(3));
        QCOMPARE(notes.texts, QStringList{"A camera segment's video is missing; exported without it."});

        QCOMPARE(frameIndexOf(cameraFrameAt(tracks, 0.0, context)), 0);
        QCOMPARE(frameIndexOf(cameraFrameAt(tracks, 0.5, context)), 15);
        QVERIFY(tracks[0].decoder);
        QVERIFY(!tracks[1].opened);
        // At 1 s the second segment starts from its own beginning; the first is gone.
        QCOMPARE(frameIndexOf(cameraFrameAt(tracks, 1.0, context)), 0);
        QVERIFY(!tracks[0].decoder);
        QVERIFY(tracks[1].decoder);
        QCOMPARE(frameIndexOf(cameraFrameAt(tracks, 2.0, context)), 30);
        // Nothing between 5 s and 8 s (that file is missing); the corrupt one
        // sends its note once, when the export reaches it.
        QVERIFY(cameraFrameAt(tracks, 3.0, context).isNull() == false);
        QCOMPARE(notes.texts.size(), 1);
        QVERIFY(cameraFrameAt(tracks, 8.0, context).isNull());
        QVERIFY(cameraFrameAt(tracks, 8.5, context).isNull());
        QCOMPARE(notes.texts.size(), 2);
        QCOMPARE(notes.texts.last(), QStringLiteral("A camera segment's video could not be read; exported without it."));
        QVERIFY(!tracks[1].decoder); // over at 8 s
    }

    void decodeSizes_data()
    {
        QTest::addColumn<QSize>("source");
        QTest::addColumn<QSize>("target");
        QTest::addColumn<QSize>("expected");
        QTest::newRow("small layer") << QSize(1920, 1080) << QSize(320, 240) << QSize(534, 300);
        QTest::newRow("large layer keeps the file's size") << QSize(1920, 1080) << QSize(1600, 900) << QSize(1920, 1080);
        QTest::newRow("never drawn") << QSize(1920, 1080) << QSize(0, 0) << QSize(1920, 1080);
        QTest::newRow("odd sides rounded up") << QSize(1000, 1000) << QSize(101, 101) << QSize(128, 128);
    }

    void decodeSizes()
    {
        QFETCH(QSize, source);
        QFETCH(QSize, target);
        QFETCH(QSize, expected);
        QCOMPARE(layerDecodeSize(source, target, 1.25), expected);
    }

    void largestExtent()
    {
        const QRectF frame(0, 0, 1000, 500);
        // Never drawn: 0x0, so the layer is decoded at its native size.
        QCOMPARE(maxLayerExtent([](double) { return RectN{}; }, frame, 0.0, 10.0, {}), QSize(0, 0));
        // Grows to its largest at t = 4 s.
        const auto growing = [](double t) { return RectN{0, 0, t >= 4.0 && t < 4.4 ? 0.5 : 0.1, 0.2}; };
        QCOMPARE(maxLayerExtent(growing, frame, 0.0, 10.0, {}), QSize(500, 100));
        // A short focus span between the half-second samples is found at its midpoint.
        const auto focus = [](double t) { return RectN{0, 0, std::abs(t - 7.2) < 0.01 ? 0.8 : 0.1, 0.1}; };
        QList<CameraSpan> spans{CameraSpan{7100, 7300, "focus", {}, 300}};
        QCOMPARE(maxLayerExtent(focus, frame, 0.0, 10.0, spans), QSize(800, 50));
        QCOMPARE(maxLayerExtent(focus, frame, 0.0, 5.0, spans), QSize(100, 50)); // span outside the range
    }

    void sizeTexts()
    {
        QCOMPARE(sizeText(QSize(640, 360)), QStringLiteral("640x360"));
        QCOMPARE(sizeText(QSize()), QStringLiteral("-"));
    }
};

VELMARINTH_TEST_MAIN_CORE(TestLayerDecoders)
#include "tst_layer_decoders.moc"
