// The mirroring video path end to end, as the program runs it: the scripted
// sender streams an H.264 clip made by ffmpeg, AES-CTR encrypted, over
// loopback; the receiver's units go through a decode queue to a decode
// thread; frames reach this thread queued and go to the latest-frame
// holder. Every picture must match ffmpeg's own decode of the clip.

#include "media/FrameCapture.h"
#include "media/VideoDecoder.h"
#include "media/VideoReceiver.h"
#include "tests/media/VideoTestSupport.h"
#include "tests/support/TestMain.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

using namespace velmarinth;
using namespace velmarinth::media;
using namespace velmarinth::test;

namespace {

// The owner's decode queue and thread: units in from the receiver's
// thread, decoded one at a time on "video-decode".
class DecodeLoop {
public:
    explicit DecodeLoop(VideoDecoder *decoder) : m_decoder(decoder)
    {
        // The fields' default initialisers have run before this body, so the new thread finds the
        // mutex, the queue and m_running already built.
        m_thread = QThread::create([this] { run(); });
        m_thread->setObjectName("video-decode");
        m_thread->start(QThread::HighPriority);
    }
    // Clears the flag under the mutex, so the loop cannot test it, miss the change and then sleep
    // through the wake-up. Units still queued are dropped, because run() tests m_running before it
    // takes the next one.
    ~DecodeLoop()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_running = false;
        }
        m_wake.notify_all();
        // run() uses this object's fields until it returns, so they must outlive this wait.
        m_thread->wait();
        delete m_thread;
    }
    // Runs on the receiver's thread: it queues the unit and returns without waiting for the
    // decoder. The queue has no upper limit.
    void push(const QByteArray &unit)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(unit);
        m_wake.notify_one();
    }
    // Frames still to be taken by the consumer: the loop stays at most one
    // frame ahead, as a stream paced by the sender's clock would.
    std::atomic<int> consumed {0};
    // Raised after decode() returns true; a unit for which it returns false is not counted and so
    // needs no matching consumed.
    std::atomic<int> decoded {0};

private:
    void run()
    {
        for (;;) {
            QByteArray unit;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                while (m_running && m_queue.empty())
                    m_wake.wait_for(lock, std::chrono::milliseconds(50));
                if (!m_running)
                    return;
                unit = m_queue.front();
                m_queue.pop_front();
            }
            // With decoded 2 and consumed 0 the loop waits; once consumed is 1 the next unit is
            // decoded. The running() test matters at shutdown: the consumer is the thread that
            // destroys this object, so it takes no more frames while it waits for this loop to
            // end.
            while (decoded - consumed > 1 && running())
                QThread::msleep(1);
            if (m_decoder->decode(unit))
                ++decoded;
        }
    }

    // Takes the mutex itself, so run() calls it after leaving its own locked block; std::mutex is
    // not recursive.
    bool running()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_running;
    }

    VideoDecoder *m_decoder;
    QThread *m_thread = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<QByteArray> m_queue;
    bool m_running = true;
};

} // namespace

class TestVideoPipeline : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QByteArray m_rawKey = QByteArray::fromHex("00112233445566778899aabbccddeeff");

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QLoggingCategory::setFilterRules(QStringLiteral("velmarinth.*.debug=false"));
    }

    void mirrorsClips_data()
    {
        QTest::addColumn<QStringList>("parts"); // name:WxH:frames
        QTest::addColumn<bool>("textureRoute");
        QTest::newRow("320x240, memory") << QStringList {"q:320x240:10"} << false;
        QTest::newRow("1920x1080, texture route") << QStringList {"hd:1920x1080:6"} << true;
        QTest::newRow("1170x2532, texture route") << QStringList {"phone:1170x2532:6"} << true;
        QTest::newRow("1170x2532, memory") << QStringList {"phone:1170x2532:6"} << false;
        // Two parts are joined into one stream, so the size changes after the fourth frame.
        QTest::newRow("rotation, texture route") << QStringList {"rotA:1170x2532:4", "rotB:2532x1170:4"} << true;
    }

    void mirrorsClips()
    {
        QFETCH(QStringList, parts);
        QFETCH(bool, textureRoute);

        QList<TestClip> clips;
        QList<QImage> reference;
        QJsonArray sizes;
        for (const QString &part : parts) {
            const QStringList f = part.split(':');
            const QStringList wh = f[1].split('x');
            const QString path = m_dir.path() + "/" + f[0] + ".h264";
            // A clip already in the directory is reused, as in the second "phone" row, so one name
            // must keep the same size and frame count in all rows.
            const TestClip c = QFile::exists(path)
                ? TestClip {path, wh[0].toInt(), wh[1].toInt(), f[2].toInt()}
                : makeClip(m_dir.path(), f[0], wh[0].toInt(), wh[1].toInt(), f[2].toInt());
            QVERIFY(!c.path.isEmpty());
            clips.append(c);
            sizes.append(QJsonArray {c.width, c.height});
            // Appended part by part in stream order: the rotation row gives 4 + 4 pictures, each
            // at its own part's size. For the texture route the reference goes through NV12 as
            // well.
            reference += ffmpegDecode(c.path, c.width, c.height, textureRoute ? QStringList {"-vf", "format=nv12"}
                                                                              : QStringList());
        }
        const QString path = clips.size() == 1 ? clips[0].path : concatClips(m_dir.path(), "rotation", clips);

        // The stream's key and IV, derived by the sender from the raw key.
        const quint64 streamId = 0xFEDCBA9876543210ull;
        QByteArray key, iv;
        QVERIFY(deriveKeys(streamId, m_rawKey, &key, &iv));

        LogCapture log;
        VideoReceiver receiver(0);
        VideoDecoder decoder;
        decoder.setTextureRoute(textureRoute);
        FrameCapture capture;
        // Declared after the decoder, so it is destroyed first and its thread has ended before the
        // decoder goes.
        DecodeLoop loop(&decoder);
        // The direct connection runs push() on the emitting thread, so units queue up even while
        // the test thread is blocked.
        QObject::connect(&receiver, &VideoReceiver::nalDataReady, &receiver,
                         [&](const QByteArray &unit, bool) { loop.push(unit); }, Qt::DirectConnection);
        QList<QImage> pictures;
        QList<QImage> stills;
        QObject::connect(
            &decoder, &VideoDecoder::mirrorFrameReady, this,
            [&](const MirrorFramePtr &frame) {
                // These macros return from the lambda alone; after a failed check the picture is
                // not recorded and consumed does not rise.
                QVERIFY(QThread::currentThread() == thread());
                QCOMPARE(frame->hasTexture(), textureRoute);
                capture.updateMirrorFrame(frame);
                pictures.append(frame->image());
                stills.append(capture.currentFrame());
                // Comes last, so the decode loop gets leave to go further once this frame's
                // picture and still are stored.
                ++loop.consumed;
            },
            Qt::QueuedConnection);

        // Binding comes first because the sender's script needs the port number. Sender address
        // and keys are set before any packet can arrive.
        QVERIFY(receiver.bind());
        receiver.setStreamSender(QHostAddress("127.0.0.1"));
        receiver.setDecryptionKeys(reinterpret_cast<const std::uint8_t *>(key.constData()),
                                   reinterpret_cast<const std::uint8_t *>(iv.constData()));
        receiver.start();

        SenderProcess sender(QJsonArray {
            QJsonObject {{"op", "connect"}, {"port", int(receiver.localPort())}},
            QJsonObject {{"op", "keys"}, {"key", QString::fromLatin1(key.toHex())}, {"iv", QString::fromLatin1(iv.toHex())}},
            QJsonObject {{"op", "clip"}, {"path", path}, {"sizes", sizes}},
            QJsonObject {{"op", "expect_closed"}, {"within_ms", 100}},
        });
        QVERIFY2(sender.waitDone(60000), qPrintable(sender.errors()));
        // The sender can finish while units still wait for the decode thread, so the pictures get
        // a time limit of their own.
        QVERIFY2(spinUntil([&] { return pictures.size() == reference.size(); }, 30000),
                 qPrintable(QStringLiteral("%1 of %2 frames").arg(pictures.size()).arg(reference.size())));
        // Gives a surplus frame time to show up; without it the next comparison would run the
        // moment the count first matched.
        spin(100);
        QCOMPARE(pictures.size(), reference.size());

        double worst = 1000;
        for (int i = 0; i < reference.size(); ++i) {
            QCOMPARE(pictures[i].size(), reference[i].size());
            worst = std::min(worst, psnr(pictures[i], reference[i]));
            // The holder's still is that picture, and later frames leave it
            // alone.
            QCOMPARE(psnr(stills[i], reference[i]), psnr(pictures[i], reference[i]));
        }
        // By the usual formula for 8-bit samples, 50 dB is a mean squared error of about 0.65,
        // which leaves room for rounding but not for a wrong picture.
        QVERIFY2(worst >= 50, qPrintable(QString::number(worst)));
        QVERIFY(psnr(capture.currentFrame(), reference.last()) >= 50);
        // The holder counts one frame for each updateMirrorFrame() call above.
        QCOMPARE(capture.frameCount(), std::uint64_t(reference.size()));
        QVERIFY(!logContains(log, "no free frame"));
        receiver.stop();
    }
};

VELMARINTH_TEST_MAIN_CORE(TestVideoPipeline)
#include "tst_video_pipeline.moc"
