// The receiver under hostile load: a scripted sender pairs, verifies, sets
// up video and audio and mirrors a clip at 30 fps while, for five seconds,
// 200 idle connections and a slow-drip client try to hold the control port
// (reconnecting whenever they are closed), garbage datagrams hit the audio
// and timing ports from the sender's address and another one, and a second
// phone asks for /info in the middle of it. Loopback only; bounded in time
// and count.
//
// The receiver's components are wired here the way the application
// controller wires them: SETUP's keys and ports go to the receivers, the
// video receiver's units go through the bounded NAL queue to a
// "video-decode" thread, frames come back to this (GUI) thread, audio
// frames go to the decoder on "AudioDecodeThread".
//
// Checked: every access unit the sender streamed is decoded (none lost) and
// frames keep coming during the attack (rate and longest gap); the sender's
// control channel keeps answering; the newcomer is served; the control
// server never holds more than its connection limit; the process's memory
// stays bounded; the audio path refuses the foreign datagrams and survives
// the rest.

#include "airplay/AirPlayServer.h"
#include "airplay/NtpTimingServer.h"
#include "airplay/ReceiverIdentity.h"
#include "media/NalQueue.h"
#include "media/AudioDecoder.h"
#include "media/AudioReceiver.h"
#include "media/FrameCapture.h"
#include "media/VideoDecoder.h"
#include "media/VideoReceiver.h"
#include "tests/media/VideoTestSupport.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/TestMain.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

extern "C" {
#include <libavutil/log.h>
}

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>

using namespace velmarinth;
using namespace velmarinth::media;
using namespace velmarinth::test;

namespace {

// AddressSanitizer keeps up to 256 MB of freed memory in quarantine, resident.
constexpr qint64 kMemoryGrowthBound = (64 + (kAddressSanitizer ? 256 : 0)) * qint64(1024 * 1024);


constexpr int kFps = 30;
constexpr int kSenderSeconds = 9;
constexpr int kAttackSeconds = 5;

qint64 residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return qint64(resident) * ::sysconf(_SC_PAGESIZE);
}

// A Python script whose JSON-lines events are read as they come.
class Script {
public:
    Script(const QString &name, const QJsonObject &config, const QString &dir)
    {
        const QString configPath = dir + "/" + name + ".json";
        QFile f(configPath);
        f.open(QIODevice::WriteOnly);
        f.write(QJsonDocument(config).toJson());
        f.close();
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] {
            m_buffer += m_process.readAllStandardOutput();
            for (qsizetype nl; (nl = m_buffer.indexOf('\n')) >= 0;) {
                const QJsonObject event = QJsonDocument::fromJson(m_buffer.left(nl)).object();
                m_buffer.remove(0, nl + 1);
                if (!event.isEmpty())
                    m_events.append(event);
            }
        });
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        m_process.start(TestEnv::python(), {TestEnv::sourceDir() + "/tests/hardening/" + name + ".py", configPath});
    }
    ~Script()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }
    QList<QJsonObject> all(const QString &name) const
    {
        QList<QJsonObject> out;
        for (const QJsonObject &e : m_events)
            if (e["event"].toString() == name)
                out.append(e);
        return out;
    }
    QJsonObject first(const QString &name) const
    {
        const QList<QJsonObject> found = all(name);
        return found.isEmpty() ? QJsonObject() : found.first();
    }
    QString errors() { return QString::fromUtf8(m_process.readAllStandardError()); }

private:
    QProcess m_process;
    QByteArray m_buffer;
    QList<QJsonObject> m_events;
};

// The receiver's components, wired as the application controller wires them.
class ReceiverRig : public QObject {
public:
    ReceiverIdentity identity;
    AirPlayServer server;
    VideoReceiver *video = new VideoReceiver(0); // moves to its own thread
    NtpTimingServer *timing = new NtpTimingServer(0);
    VideoDecoder decoder;
    FrameCapture capture;
    AudioReceiver audio;
    AudioDecoder *audioDecoder = new AudioDecoder;
    QThread audioThread;

    // Frames on this thread, with the time each arrived.
    QList<qint64> frameTimes;
    QElapsedTimer clock;
    // The controller's own queue between the receiver and "video-decode".
    NalQueue units;
    std::atomic<int> audioFramesDecoded {0};
    bool ready = false;

    explicit ReceiverRig(const QString &dir)
        : identity(dir + QStringLiteral("/identity.key"), false, QStringLiteral("02:16:16:16:16:16"))
    {
        clock.start();
        server.setIdentityKey(identity.identityKeyReference());
        server.setDeviceId(identity.deviceId());
        if (!server.listen(QHostAddress::LocalHost, 0) || !video->bind() || !timing->bindSocket())
            return;
        audio.setPorts(0, 0);
        audio.bind();
        server.videoDataPort = video->localPort();
        server.timingPort = timing->localPort();
        server.setAudioPorts(audio.dataPort(), audio.controlPort());

        connect(&server, &AirPlayServer::videoKeysReady, this, [this](const QByteArray &key, const QByteArray &iv) {
            if (key.size() == 16 && iv.size() == 16)
                video->setDecryptionKeys(reinterpret_cast<const uint8_t *>(key.constData()),
                                         reinterpret_cast<const uint8_t *>(iv.constData()));
        });
        connect(&server, &AirPlayServer::videoStreamReady, this,
                [this](qint64) { video->setStreamSender(server.streamSenderAddress()); });
        connect(&server, &AirPlayServer::audioKeysReady, this,
                [this](const QByteArray &key, const QByteArray &iv) { audio.setEncryptionKeys(key, iv); });
        connect(&server, &AirPlayServer::audioStreamReady, this, [this](int ct, int sr, int ch, int spf) {
            audio.configureCodec(ct, sr, ch, spf);
            audio.setSenderAddress(server.streamSenderAddress());
            audio.start();
            QMetaObject::invokeMethod(audioDecoder, [=, d = audioDecoder] { d->configure(ct, sr, ch, spf); });
        });
        connect(&server, &AirPlayServer::clientTimingReady, this,
                [this](const QString &address, quint16 port) { timing->setClientTimingEndpoint(address, port); });

        audioDecoder->moveToThread(&audioThread);
        audioThread.setObjectName("AudioDecodeThread");
        connect(&audioThread, &QThread::finished, audioDecoder, &QObject::deleteLater);
        audioThread.start(QThread::HighestPriority);
        connect(&audio, &AudioReceiver::audioFrameReceived, audioDecoder,
                [d = audioDecoder](const QByteArray &frame, uint32_t) { d->decode(frame); });
        connect(audioDecoder, &AudioDecoder::audioDecoded, audioDecoder,
                [this](const QByteArray &, int, int) { ++audioFramesDecoded; });

        // Units: receiver thread -> bounded queue -> "video-decode".
        connect(video, &VideoReceiver::nalDataReady, video,
                [this](const QByteArray &unit, bool idr) { units.push(unit, idr); }, Qt::DirectConnection);
        connect(&decoder, &VideoDecoder::mirrorFrameReady, this, [this](const MirrorFramePtr &frame) {
            capture.updateMirrorFrame(frame);
            frameTimes.append(clock.elapsed());
        });
        m_decodeThread = QThread::create([this] { decodeLoop(); });
        m_decodeThread->setObjectName("video-decode");
        m_decodeThread->start(QThread::HighPriority);

        video->start();
        timing->start();
        ready = audio.dataPort() != 0;
    }

    ~ReceiverRig() override
    {
        disconnect(video, nullptr, nullptr, nullptr);
        video->stop();
        audio.stop();
        m_running = false;
        units.wakeAll();
        m_decodeThread->wait(3000);
        delete m_decodeThread;
        audioThread.quit();
        audioThread.wait(3000);
        timing->stop();
        delete timing;
        delete video;
    }

private:
    void decodeLoop()
    {
        while (std::optional<QueuedNalUnit> unit = units.waitPop(m_running, std::chrono::milliseconds(50)))
            decoder.decode(unit->data);
    }

    QThread *m_decodeThread = nullptr;
    std::atomic<bool> m_running {true};
};

} // namespace

class TestReceiverUnderLoad : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // The attack makes thousands of log lines (and libavcodec complains
        // about every garbage audio frame); they are not the subject here.
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));
        av_log_set_level(AV_LOG_QUIET);
    }

    void mirrorKeepsGoingUnderAttack()
    {
        const TestClip clip = makeClip(m_dir.path(), "load", 320, 240, 60, {}, 30);
        QVERIFY(!clip.path.isEmpty());
        ReceiverRig rig(m_dir.path());
        QVERIFY(rig.ready);

        Script sender("mirror_session",
                      {{"control_port", rig.server.serverPort()}, {"clip", clip.path}, {"fps", kFps},
                       {"seconds", kSenderSeconds}},
                      m_dir.path());
        QVERIFY2(spinUntil([&] { return !sender.first("streaming").isEmpty() || !sender.first("done").isEmpty(); },
                           30000),
                 qPrintable(sender.errors()));
        QVERIFY2(sender.first("error").isEmpty(), qPrintable(sender.first("error")["text"].toString()));

        // A second of plain mirroring, then the attack.
        QVERIFY(spinUntil([&] { return rig.frameTimes.size() >= kFps / 2; }, 10000));
        spin(1000);
        const qint64 baselineMemory = residentBytes();
        const int framesBefore = int(rig.frameTimes.size());
        const QList<qint64> calm = rig.frameTimes;

        Script attacker("hostile_peers",
                        {{"control_port", rig.server.serverPort()},
                         {"udp_ports", QJsonArray {rig.audio.dataPort(), rig.audio.controlPort(), rig.timing->localPort()}},
                         {"idle", 200}, {"reopens", 600}, {"seconds", kAttackSeconds},
                         {"datagrams_per_second", 3000}},
                        m_dir.path());
        const qint64 attackStart = rig.clock.elapsed();
        qint64 mostMemory = baselineMemory;
        int mostConnections = 0;
        QVERIFY2(spinUntil([&] {
                     mostMemory = std::max(mostMemory, residentBytes());
                     mostConnections = std::max(mostConnections, rig.server.connectionCount());
                     return !attacker.first("done").isEmpty();
                 }, 60000),
                 qPrintable(attacker.errors()));
        const qint64 attackEnd = rig.clock.elapsed();
        QVERIFY2(spinUntil([&] { return !sender.first("done").isEmpty(); }, 60000), qPrintable(sender.errors()));
        QVERIFY2(sender.first("error").isEmpty(), qPrintable(sender.first("error")["text"].toString()));
        const int unitsSent = sender.first("done")["units"].toInt();

        // Nothing the sender streamed is lost: every unit is decoded.
        QVERIFY(spinUntil([&] { return rig.frameTimes.size() >= unitsSent; }, 20000));
        QCOMPARE(int(rig.frameTimes.size()), unitsSent);
        QCOMPARE(rig.units.droppedCount(), std::uint64_t(0));

        // Frames kept coming while the attack ran.
        int duringAttack = 0;
        qint64 longestGap = 0;
        for (qsizetype i = 1; i < rig.frameTimes.size(); ++i) {
            const qint64 t = rig.frameTimes[i];
            if (t >= attackStart && t <= attackEnd) {
                ++duringAttack;
                longestGap = std::max(longestGap, t - rig.frameTimes[i - 1]);
            }
        }
        const double attackFps = duringAttack * 1000.0 / double(attackEnd - attackStart);
        const double calmFps = (calm.size() - 1) * 1000.0 / double(std::max<qint64>(1, calm.last() - calm.first()));
        std::printf("frames: %d before, %d during the attack (%.1f fps against %.1f before), longest gap %lld ms\n",
              framesBefore, duringAttack, attackFps, calmFps, longestGap);
        QVERIFY2(attackFps >= 0.8 * kFps, qPrintable(QString::number(attackFps)));
        // Under the sanitizers every step costs several times more, and a
        // small machine runs other tests beside this one.
        const qint64 gapBound = kAddressSanitizer || kThreadSanitizer ? 2000 : 500;
        QVERIFY2(longestGap < gapBound, qPrintable(QString::number(longestGap)));

        // The sender's control channel kept answering; the newcomer was served.
        const QList<QJsonObject> feedback = sender.all("feedback");
        QVERIFY(feedback.size() >= kSenderSeconds - 2);
        double slowest = 0;
        for (const QJsonObject &f : feedback) {
            QCOMPARE(f["status"].toInt(), 200);
            slowest = std::max(slowest, f["ms"].toDouble());
        }
        QVERIFY2(slowest < 1000, qPrintable(QString::number(slowest)));
        const QJsonObject newcomer = attacker.first("newcomer");
        QCOMPARE(newcomer["status"].toInt(), 200);
        QVERIFY2(newcomer["ms"].toDouble() < 2000, qPrintable(QString::number(newcomer["ms"].toDouble())));

        // Bounded: connections at most the limit, memory within 64 MB of before
        // (plus what AddressSanitizer holds back of freed memory).
        const QJsonObject done = attacker.first("done");
        std::printf("attack: %d connections opened, %d closed by the receiver, %d datagrams, %d drip bytes; "
              "at most %d connections held; memory %.1f MB before, at most %.1f MB during\n",
              done["opened"].toInt(), done["closed_by_receiver"].toInt(), done["datagrams"].toInt(),
              done["drip_bytes"].toInt(), mostConnections, baselineMemory / 1048576.0, mostMemory / 1048576.0);
        QVERIFY(done["closed_by_receiver"].toInt() > 0);
        QVERIFY(mostConnections <= rig.server.limits().maxConnections);
        QVERIFY2(mostMemory - baselineMemory < kMemoryGrowthBound,
                 qPrintable(QString::number((mostMemory - baselineMemory) / 1048576.0)));

        // The audio path took the sender's address only and survived the rest.
        const AudioReceiver::Counters audio = rig.audio.counters();
        QVERIFY(audio.droppedForeign > 0);
        QVERIFY(audio.received > 0);
        QVERIFY(rig.timing->isRunning());
        QVERIFY(rig.capture.hasFrame());
    }
};

VELMARINTH_TEST_MAIN_CORE(TestReceiverUnderLoad)
#include "tst_receiver_under_load.moc"
