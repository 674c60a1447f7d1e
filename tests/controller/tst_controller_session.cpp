// Whole mirroring sessions through the controller in this process: the
// scripted iPhone (tests/support/phone_sender.py) pairs, verifies, sets the
// streams up, records and streams a clip with sound; the units the receiver
// emits and the frames the decoder makes must equal the source, the tone
// must reach the (private PulseAudio) output, and every stage runs on its
// thread. Also: a reconnect after teardown, PIN pairing with the overlay and
// a log free of the PIN, a stalled attempt, ports already taken, and the
// threads that start-up makes and shutdown ends.

#include "airplay/AirPlayDiscovery.h"
#include "airplay/AirPlayServer.h"
#include "app/controller/VelmarinthApp.h"
#include "auth/AuthManager.h"
#include "foundation/SettingsStore.h"
#include "media/AudioDecoder.h"
#include "media/AudioPlayer.h"
#include "media/AudioReceiver.h"
#include "media/FrameCapture.h"
#include "media/VideoDecoder.h"
#include "media/VideoReceiver.h"
#include "media/VideoWidget.h"
#include "tests/media/AudioTestMedia.h"
#include "tests/media/VideoTestSupport.h"
#include "tests/support/AudioAnalysis.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PhoneSender.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/TestMain.h"
#include "tests/support/netns/NetworkLab.h"

#include <QSettings>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>

using namespace velmarinth;

namespace {

constexpr int kRate = 44100;

// The names of this process's threads (as the system shows them, at most 15 bytes).
QStringList threadNames()
{
    QStringList names;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly))
            names << QString::fromUtf8(comm.readAll()).trimmed();
    }
    return names;
}

const QStringList kOwnThreads = {QStringLiteral("AudioDecodeThre"), QStringLiteral("video-decode"),
                                 QStringLiteral("video-receiver"), QStringLiteral("NtpTimingServer"),
                                 QStringLiteral("audio-process")};

// The controller as init leaves it, on free loopback ports (in the private
// network namespace, where discovery may advertise).
struct Receiver {
    std::unique_ptr<VelmarinthApp> app;

    explicit Receiver(const VelmarinthApp::NetworkPorts &ports = VelmarinthApp::NetworkPorts::anyOnLoopback(),
                      int watchdogMs = 20000)
    {
        app = std::make_unique<VelmarinthApp>(ports);
        VelmarinthApp::Timings t;
        t.attemptWatchdogMs = watchdogMs;
        app->setTimings(t);
        app->init();
    }
    quint16 port() const { return app->controlPort(); }
};

// A phone that opens its control connection and, with `info`, names itself
// through GET /info (the receiver then reports it connecting); without, its
// name first arrives with SETUP (reported as connected).
bool connectPhone(test::PhoneSender &phone, quint16 port, const QString &name = QStringLiteral("Test iPhone"),
                  bool info = true)
{
    return phone.start()
        && phone.call("connect", {{"port", port}, {"name", name}}).value("connected").toBool()
        && (!info || phone.call("info").value("status").toInt() == 200);
}

// Pairing (open mode), pair-verify, SETUP of the session and both streams, RECORD.
QJsonObject setUpStreams(test::PhoneSender &phone, qint64 streamConnectionId)
{
    if (phone.call("pair_transient").value("status").toInt() != 200
        || !phone.call("verify").value("encrypted").toBool()
        || phone.call("setup_session").value("status").toInt() != 200)
        return {};
    const QJsonObject streams = phone.call(
        "setup_streams", {{"stream_connection_id", streamConnectionId},
                          {"audio", QJsonObject {{"ct", 1}, {"sr", kRate}, {"sc", 2}, {"spf", 1024}}}});
    if (streams.value("status").toInt() != 200 || phone.call("record").value("status").toInt() != 200)
        return {};
    return streams;
}

} // namespace

class ControllerSessionTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void startupStartsTheThreadsAndShutdownEndsThem();
    void senderMirrorsThroughTheController();
    void pinPairingShowsThePinAndLogsNoPin();
    void stalledAttemptIsReported();
    void userDisconnectEndsTheSession();
    void receiverSettingsReachDiscoveryAndServer();
    void portsAlreadyTaken();

private:
    std::unique_ptr<test::PulseAudioServer> m_pulse;
    QTemporaryDir m_dir;
    test::TestClip m_clip;
    test::TestClip m_shortClip;
    QString m_tonePackets;
};

void ControllerSessionTest::initTestCase()
{
    // The phone these tests connect is never offered Focus Mode: no modal
    // offer waits for a click in the middle of a test.
    QSettings().setValue(QStringLiteral("ui/focusPromptDismissed"), true);
    if (!test::NetworkLab::isolated())
        QSKIP(qPrintable(test::NetworkLab::skipReason()));
    m_pulse = std::make_unique<test::PulseAudioServer>();
    QString error;
    QVERIFY2(m_pulse->start(&error), qPrintable(error));
    m_pulse->exportToEnvironment();
    QVERIFY(m_dir.isValid());
    // Keep the update check on loopback (refused at once).
    SettingsStore::instance().save({{QStringLiteral("update_feed_url"), QStringLiteral("http://127.0.0.1:9/appcast.xml")}});

    // A portrait picture, an IDR every second.
    m_clip = test::makeClip(m_dir.path(), QStringLiteral("phone"), 320, 640, 60, {}, 30);
    QVERIFY(!m_clip.path.isEmpty());
    m_shortClip = test::makeClip(m_dir.path(), QStringLiteral("again"), 240, 480, 20, {}, 10);
    QVERIFY(!m_shortClip.path.isEmpty());

    const QString media = m_dir.filePath(QStringLiteral("tone.m4a"));
    QVERIFY2(test::encodeSine(media, QStringLiteral("aac"), 1000, kRate, 2, 2.5, &error), qPrintable(error));
    test::EncodedAudio enc;
    QVERIFY2(test::demuxPackets(media, &enc, &error), qPrintable(error));
    m_tonePackets = m_dir.filePath(QStringLiteral("tone.packets"));
    QVERIFY(test::writePacketFile(m_tonePackets, enc.packets));
}

void ControllerSessionTest::startupStartsTheThreadsAndShutdownEndsThem()
{
    for (const QString &name : kOwnThreads)
        QVERIFY2(!threadNames().contains(name), qPrintable(name));
    test::LogCapture log;
    {
        // A controller whose init never ran stops nothing.
        VelmarinthApp idle(VelmarinthApp::NetworkPorts::anyOnLoopback());
        idle.shutdown();
    }
    QCOMPARE(log.count(QStringLiteral("Shutting down VelmarinthApp...")), 0);

    Receiver r;
    QVERIFY(r.app->isInitialised());
    QVERIFY(r.port() != 0);
    // A thread takes its name as it begins to run.
    for (const char *name : {"AudioDecodeThre", "video-decode", "video-receiver", "NtpTimingServer"})
        QTRY_VERIFY2_WITH_TIMEOUT(threadNames().contains(QLatin1String(name)),
                                  qPrintable(threadNames().join(QLatin1Char(','))), 2000);
    QVERIFY(test::waitForLog(log, QStringLiteral("Video decode thread started")));
    QCOMPARE(r.app->mainWindow()->statusText->text(), QStringLiteral("Waiting for AirPlay connection..."));
    // The audio decoder lives on its thread from init on.
    QCOMPARE(r.app->audioDecoder()->thread()->objectName(), QStringLiteral("AudioDecodeThread"));

    r.app->shutdown();
    r.app->shutdown();
    QVERIFY(!r.app->isInitialised());
    // Joined threads leave the system's list a moment after they return.
    const auto ownThreadLeft = [] {
        const QStringList names = threadNames();
        return std::any_of(kOwnThreads.begin(), kOwnThreads.end(), [&](const QString &n) { return names.contains(n); });
    };
    QTRY_VERIFY2_WITH_TIMEOUT(!ownThreadLeft(), qPrintable(threadNames().join(QLatin1Char(','))), 2000);
    QVERIFY(!r.app->controlServer()->isListening());

    // The order: producer and receiver stop before the consumer, the audio
    // player before its decoder's thread, and the whole runs once.
    const QStringList lines = log.lines();
    const auto at = [&lines](const QString &text) { return lines.indexOf(text); };
    QCOMPARE(log.count(QStringLiteral("Shutting down VelmarinthApp...")), 1);
    QCOMPARE(log.count(QStringLiteral("VelmarinthApp stopped.")), 1);
    const qsizetype begin = at(QStringLiteral("Shutting down VelmarinthApp..."));
    const qsizetype serverStopped = lines.indexOf(QRegularExpression(QStringLiteral("^\\[AirPlay\\] Server stopped")), begin);
    const qsizetype decodeExit = at(QStringLiteral("Video decode thread exiting"));
    const qsizetype end = at(QStringLiteral("VelmarinthApp stopped."));
    QVERIFY2(begin >= 0 && begin < serverStopped && serverStopped < decodeExit && decodeExit < end,
             qPrintable(QStringLiteral("%1 %2 %3 %4").arg(begin).arg(serverStopped).arg(decodeExit).arg(end)));
}

void ControllerSessionTest::senderMirrorsThroughTheController()
{
    Receiver r;
    VelmarinthApp &app = *r.app;
    QThread *gui = QThread::currentThread();

    // Observers on the components' own signals. Direct connections run on
    // the emitting thread, next to the controller's own.
    test::UnitCollector units;
    std::atomic<bool> producerOffGui {true};
    QObject::connect(app.videoReceiver(), &media::VideoReceiver::nalDataReady, app.videoReceiver(),
                     [&](const QByteArray &data, bool idr) {
                         units.add(data, idr);
                         if (QThread::currentThread() == gui)
                             producerOffGui = false;
                     },
                     Qt::DirectConnection);
    QStringList decodeThreads;
    QMutex decodeThreadsMutex;
    QObject::connect(app.videoDecoder(), &media::VideoDecoder::mirrorFrameReady, app.videoDecoder(),
                     [&](const media::MirrorFramePtr &) {
                         QMutexLocker lock(&decodeThreadsMutex);
                         decodeThreads << QThread::currentThread()->objectName();
                     },
                     Qt::DirectConnection);
    QList<QImage> frames;
    bool consumerOnGui = true;
    QObject::connect(app.frameCapture(), &media::FrameCapture::frameUpdated, this, [&] {
        consumerOnGui &= QThread::currentThread() == gui;
        frames << app.frameCapture()->currentFrame();
    });
    QString audioThread;
    QObject::connect(app.audioDecoder(), &AudioDecoder::audioDecoded, app.audioDecoder(),
                     [&](const QByteArray &, int, int) {
                         if (audioThread.isEmpty())
                             audioThread = QThread::currentThread()->objectName();
                     },
                     Qt::DirectConnection);

    test::PulseRecorder recorder(*m_pulse);
    QString error;
    QVERIFY2(recorder.start(m_pulse->monitorOf(m_pulse->defaultSink()), kRate, 2, &error), qPrintable(error));

    test::PhoneSender phone;
    QVERIFY(connectPhone(phone, r.port()));
    QCOMPARE(app.airPlayAttemptStage(), 1);
    const QJsonObject streams = setUpStreams(phone, 1234);
    QVERIFY(!streams.isEmpty());
    QCOMPARE(streams.value("video_port").toInt(), int(app.videoReceiver()->localPort()));
    QCOMPARE(streams.value("audio_port").toInt(), int(app.audioReceiver()->dataPort()));
    // The keys came with SETUP (stage 4); RECORD after them leaves the stage.
    QCOMPARE(app.airPlayAttemptStage(), 4);
    QVERIFY(app.isIphoneConnected());
    QCOMPARE(app.mainWindow()->statusText->text(), QStringLiteral("Connected: Test iPhone"));

    // The clip at 60 fps with the tone beside it.
    QVERIFY(phone.call("stream", {{"clip", m_clip.path}, {"fps", 60}, {"audio_packets", m_tonePackets}})
                .value("started").toBool());
    // While the GUI thread does nothing, units still flow into the queue and
    // through the decoder; only the consumers wait for the GUI thread.
    QVERIFY(test::spinUntil([&] { return app.videoDecoder()->framesDecoded() >= 3; }, 15000));
    const quint64 decodedBefore = app.videoDecoder()->framesDecoded();
    const quint64 shownBefore = app.frameCapture()->frameCount();
    // The GUI thread sleeps (no event loop) for 300 ms at least, and on until
    // the decoder thread has taken more units, however slowly it is served.
    QElapsedTimer blocked;
    blocked.start();
    while ((blocked.elapsed() < 300 || app.videoDecoder()->framesDecoded() <= decodedBefore) &&
           blocked.elapsed() < 30000)
        QThread::msleep(20);
    QVERIFY(app.videoDecoder()->framesDecoded() > decodedBefore);
    QCOMPARE(app.frameCapture()->frameCount(), shownBefore);

    const QJsonObject streamed = phone.call("wait_stream", {{"timeout", 30}}, 40000);
    QVERIFY(streamed.value("finished").toBool());
    QCOMPARE(streamed.value("video_units").toInt(), m_clip.frames);
    QVERIFY(test::spinUntil([&] { return frames.size() >= m_clip.frames; }, 15000));
    test::spin(700); // the tone's tail
    const QByteArray recorded = recorder.stop();

    // What the receiver emitted is the clip, unit for unit.
    const QList<QByteArray> expected = test::receiverUnits(m_clip.path);
    const QList<QPair<QByteArray, bool>> got = units.units();
    QCOMPARE(got.size(), expected.size());
    for (qsizetype i = 0; i < got.size(); ++i)
        QVERIFY2(got[i].first == expected[i], qPrintable(QStringLiteral("unit %1").arg(i)));
    // Nothing was dropped, and every frame equals ffmpeg's own decode.
    QCOMPARE(app.nalQueue().droppedCount(), quint64(0));
    const QList<QImage> reference = test::ffmpegDecode(m_clip.path, m_clip.width, m_clip.height);
    QCOMPARE(frames.size(), reference.size());
    for (qsizetype i = 0; i < frames.size(); ++i)
        QVERIFY2(test::psnr(frames[i], reference[i]) >= 1000, qPrintable(QStringLiteral("frame %1").arg(i)));
    // The live view holds the last one.
    QCOMPARE(test::psnr(app.mainWindow()->videoWidget->currentFrame(), reference.last()), 1000.0);

    // Every stage on its thread.
    QVERIFY(producerOffGui);
    QVERIFY(!decodeThreads.isEmpty());
    QCOMPARE(QSet<QString>(decodeThreads.begin(), decodeThreads.end()), QSet<QString> {QStringLiteral("video-decode")});
    QVERIFY(consumerOnGui);
    QCOMPARE(audioThread, QStringLiteral("AudioDecodeThread"));

    // The tone came out of the output at the player's head-room level
    // (wherever the output played: a loaded machine may leave gaps).
    const auto left = test::channelOf(recorded, 2, 0);
    const qsizetype onset = test::firstAbove(left, 1e-4f);
    QVERIFY2(onset >= 0, "no sound reached the output");
    // Everything after the onset is read (past the first tenth of a second,
    // while the level settles): a loaded machine (two cores, sanitizers)
    // leaves gaps in the output, so what is asked is a fifth of a second of
    // tone anywhere in it; frequency and level below show the path is right.
    const test::ToneReading tone = test::readTone(left, kRate, 1000, onset + kRate / 10, left.size(), 882, 0.02);
    QVERIFY2(tone.audibleWindows >= 10, qPrintable(QStringLiteral("%1 of %2").arg(tone.audibleWindows).arg(tone.windows)));
    QVERIFY2(qAbs(tone.frequency - 1000.0) < 2.0, qPrintable(QString::number(tone.frequency)));
    QVERIFY2(qAbs(tone.amplitude - 0.125 * 0.65) < 0.125 * 0.65 * 0.05, qPrintable(QString::number(tone.amplitude)));

    // The streams are the SETUP sender's alone.
    QVERIFY(phone.call("mirror_probe", {{"source", "127.0.0.2"}}).value("closed").toBool());
    QCOMPARE(app.airPlayAttemptStage(), 5);

    // TEARDOWN takes everything back to idle ...
    test::LogCapture log;
    QCOMPARE(phone.call("teardown").value("status").toInt(), 200);
    QVERIFY(test::spinUntil([&] { return !app.isIphoneConnected(); }, 5000));
    QCOMPARE(app.airPlayAttemptStage(), 0);
    QVERIFY(!app.audioPlayer()->isPlaying());
    QVERIFY(!app.mainWindow()->videoWidget->hasFrame());
    QCOMPARE(app.mainWindow()->statusText->text(), QStringLiteral("Waiting for AirPlay connection..."));
    QVERIFY(log.matching(QStringLiteral("AirPlay attempt failed")).isEmpty());
    phone.call("close");
    phone.stop();

    // ... and the next sender mirrors without a restart.
    const quint64 framesBefore = app.frameCapture()->frameCount();
    test::PhoneSender again;
    QVERIFY(connectPhone(again, r.port(), QStringLiteral("Second iPhone")));
    QVERIFY(!setUpStreams(again, 77).isEmpty());
    QVERIFY(again.call("stream", {{"clip", m_shortClip.path}, {"fps", 60}}).value("started").toBool());
    QVERIFY(again.call("wait_stream", {{"timeout", 20}}, 30000).value("finished").toBool());
    QVERIFY(test::spinUntil([&] { return app.frameCapture()->frameCount() >= framesBefore + m_shortClip.frames; }, 15000));
    QCOMPARE(app.latestMirrorFrame()->size(), QSize(m_shortClip.width, m_shortClip.height));
    QCOMPARE(app.airPlayAttemptStage(), 5);
    QCOMPARE(app.mainWindow()->statusText->text(), QStringLiteral("Connected: Second iPhone"));
    QCOMPARE(again.call("teardown").value("status").toInt(), 200);
    again.stop();
}

void ControllerSessionTest::pinPairingShowsThePinAndLogsNoPin()
{
    SettingsStore::instance().save({{QStringLiteral("require_pin"), true}});
    test::LogCapture log;
    Receiver r;
    SettingsStore::instance().save({{QStringLiteral("require_pin"), false}});
    PinOverlay *overlay = r.app->pinOverlay();
    overlay->setFadeDuration(20);
    r.app->mainWindow()->show();
    // The PIN is shown on the console page, where a signed-in user is; the
    // window opens on the sign-in page, once the stored sign-in (none here)
    // has been looked for.
    QTRY_COMPARE_WITH_TIMEOUT(r.app->authManager()->state(), Auth::AuthState::SignedOut, 10000);
    r.app->mainWindow()->showMainPage();

    test::PhoneSender phone;
    QVERIFY(connectPhone(phone, r.port(), QStringLiteral("Test iPhone"), false));
    // Without a verified pairing, PIN mode refuses the session.
    QCOMPARE(phone.call("setup_session").value("status").toInt(), 470);

    QCOMPARE(phone.call("pin_start").value("status").toInt(), 200);
    QVERIFY(overlay->isVisible());
    const QString pin = overlay->pinText();
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9]{4}$")).match(pin).hasMatch(), qPrintable(pin));
    // The overlay covers the whole console page.
    QCOMPARE(overlay->geometry(), overlay->parentWidget()->rect());

    const QJsonObject paired = phone.call("pair_pin", {{"pin", pin}});
    QVERIFY(paired.value("m2_ok").toBool());
    QVERIFY(paired.value("m6_ok").toBool());
    // Pairing has ended: the overlay fades out.
    QTRY_VERIFY_WITH_TIMEOUT(overlay->isHidden(), 3000);
    QVERIFY(phone.call("verify").value("encrypted").toBool());
    QCOMPARE(phone.call("setup_session").value("status").toInt(), 200);
    QCOMPARE(r.app->airPlayAttemptStage(), 2);

    QCOMPARE(log.count(QStringLiteral("PIN display requested: SHOW")), 1);
    QVERIFY(log.count(QStringLiteral("PIN dismiss requested")) >= 1);
    // As a number: not four digits that happen to stand inside a hex dump of
    // a key (a public SRP value is logged in hex, and holds any four digits
    // between two letters now and then).
    const QRegularExpression asNumber(QStringLiteral("(^|[^0-9A-Fa-f])%1([^0-9A-Fa-f]|$)").arg(pin));
    const QString asHex = QString::fromLatin1(pin.toLatin1().toHex());
    for (const QString &line : log.lines())
        QVERIFY2(!asNumber.match(line).hasMatch() && !line.contains(asHex, Qt::CaseInsensitive), qPrintable(line));
    phone.stop();
}

void ControllerSessionTest::stalledAttemptIsReported()
{
    test::LogCapture log;
    Receiver r(VelmarinthApp::NetworkPorts::anyOnLoopback(), 400);
    test::PhoneSender phone;
    QVERIFY(connectPhone(phone, r.port(), QStringLiteral("Test iPhone"), false));
    QVERIFY(phone.call("pair_transient").value("status").toInt() == 200);
    QVERIFY(phone.call("verify").value("encrypted").toBool());
    QCOMPARE(phone.call("setup_session").value("status").toInt(), 200);
    QCOMPARE(r.app->airPlayAttemptStage(), 2);
    // The sender never sends RECORD.
    QVERIFY(test::waitForLog(log, QStringLiteral("AirPlay attempt failed at stage 2 setup_rejected after"), 5000));
    const QStringList lines = log.matching(QStringLiteral("AirPlay attempt failed"));
    QCOMPARE(lines.size(), 1);
    const int ms = QRegularExpression(QStringLiteral("after (\\d+) ms \\( timeout \\)$")).match(lines.first()).captured(1).toInt();
    QVERIFY2(ms >= 395 && ms < 3000, qPrintable(lines.first()));
    QCOMPARE(r.app->airPlayAttemptStage(), 0);
    // Its teardown reports nothing more.
    QCOMPARE(phone.call("teardown").value("status").toInt(), 200);
    QCOMPARE(log.matching(QStringLiteral("AirPlay attempt failed")).size(), 1);
    phone.stop();
}

void ControllerSessionTest::userDisconnectEndsTheSession()
{
    Receiver r;
    test::PhoneSender phone;
    QVERIFY(connectPhone(phone, r.port()));
    QVERIFY(!setUpStreams(phone, 9).isEmpty());
    QVERIFY(r.app->isIphoneConnected());

    test::LogCapture log;
    r.app->disconnectIphone("user");
    // The server drops every sender and the session ends as a teardown does,
    // while the receiver keeps listening for the next one.
    QCOMPARE(log.count(QStringLiteral("Full teardown -- resetting for reconnection")), 1);
    QVERIFY(!r.app->isIphoneConnected());
    QCOMPARE(r.app->mainWindow()->statusText->text(), QStringLiteral("Waiting for AirPlay connection..."));
    QVERIFY(r.app->controlServer()->isListening());
    QVERIFY(phone.call("record").contains(QStringLiteral("error")));
    phone.stop();

    test::PhoneSender next;
    QVERIFY(connectPhone(next, r.port()));
    QVERIFY(!setUpStreams(next, 10).isEmpty());
    next.stop();
}

void ControllerSessionTest::receiverSettingsReachDiscoveryAndServer()
{
    Receiver r;
    AirPlayDiscovery *discovery = r.app->discovery();
    const QString openKey = discovery->publicKeyHex();
    const auto signingKey = [&] {
        test::PhoneSender phone;
        if (!phone.start() || !phone.call("connect", {{"port", r.port()}}).value("connected").toBool())
            return QString();
        return phone.call("pair_transient").value("receiver_pk").toString();
    };
    QCOMPARE(signingKey(), openKey);

    // The PIN switch: discovery presents its PIN-mode identity, the control
    // server signs with it and wants a verified pairing, the choice is saved.
    r.app->onPinToggleChanged(true);
    QVERIFY(discovery->publicKeyHex() != openKey);
    QCOMPARE(signingKey(), discovery->publicKeyHex());
    {
        test::PhoneSender phone;
        QVERIFY(connectPhone(phone, r.port(), QStringLiteral("Test iPhone"), false));
        QCOMPARE(phone.call("setup_session").value("status").toInt(), 470);
    }
    QCOMPARE(SettingsStore::instance().requirePin(), true);
    r.app->onPinToggleChanged(false);
    QCOMPARE(discovery->publicKeyHex(), openKey);
    QCOMPARE(SettingsStore::instance().requirePin(), false);

    // The receiver's name: an empty one changes nothing.
    const QString before = discovery->receiverName();
    r.app->onReceiverNameChanged(QString());
    QCOMPARE(discovery->receiverName(), before);
    r.app->onReceiverNameChanged(QStringLiteral("Kitchen"));
    QCOMPARE(discovery->receiverName(), QStringLiteral("Kitchen"));
    QCOMPARE(r.app->controlServer()->receiverName(), QStringLiteral("Kitchen"));
    QCOMPARE(SettingsStore::instance().receiverName(), QStringLiteral("Kitchen"));
    AppSettings applied;
    applied.receiverName = QStringLiteral("Den");
    r.app->onSettingsApplied(applied);
    QCOMPARE(discovery->receiverName(), QStringLiteral("Den"));
    QCOMPARE(r.app->controlServer()->receiverName(), QStringLiteral("Den"));
    QCOMPARE(discovery->publicKeyHex(), openKey);

    // A firewall warning replaces the idle text, never a phone's status.
    discovery->inboundVerdict = 2;
    discovery->inboundStatusText = QStringLiteral("Other devices probably cannot reach this PC.");
    emit discovery->inboundStatusReady();
    QCOMPARE(r.app->mainWindow()->statusText->text(), discovery->inboundStatusText);
    r.app->onClientConnected(QStringLiteral("Test iPhone"));
    emit discovery->inboundStatusReady();
    QCOMPARE(r.app->mainWindow()->statusText->text(), QStringLiteral("Connected: Test iPhone"));
    r.app->onTeardown();
    QCOMPARE(r.app->mainWindow()->statusText->text(), discovery->inboundStatusText);
    SettingsStore::instance().save({{QStringLiteral("receiver_name"), SettingsStore::defaultReceiverName()}});
}

void ControllerSessionTest::portsAlreadyTaken()
{
    // Someone holds the control port and the video port.
    QTcpServer control;
    QVERIFY(control.listen(QHostAddress::LocalHost, 0));
    QTcpServer video;
    QVERIFY(video.listen(QHostAddress::Any, 0));
    VelmarinthApp::NetworkPorts ports = VelmarinthApp::NetworkPorts::anyOnLoopback();
    ports.control = control.serverPort();
    ports.video = video.serverPort();

    test::LogCapture log;
    {
        Receiver r(ports);
        QCOMPARE(log.count(QStringLiteral("Failed to start AirPlay server on port %1").arg(ports.control)), 1);
        QCOMPARE(log.count(QStringLiteral("VelmarinthApp initialised. Waiting for AirPlay connections...")), 1);
        QVERIFY(!r.app->controlServer()->isListening());
        QVERIFY(r.app->videoReceiver()->localPort() != 0);
        QVERIFY(r.app->videoReceiver()->localPort() != ports.video);
        QCOMPARE(r.app->controlServer()->videoDataPort, r.app->videoReceiver()->localPort());
    }

    // With the control port free, SETUP names the port the receiver did get.
    ports.control = 0;
    Receiver r(ports);
    test::PhoneSender phone;
    QVERIFY(connectPhone(phone, r.port()));
    const QJsonObject streams = setUpStreams(phone, 5);
    QCOMPARE(streams.value("video_port").toInt(), int(r.app->videoReceiver()->localPort()));
    QVERIFY(streams.value("video_port").toInt() != int(video.serverPort()));
    phone.stop();
}

VELMARINTH_NETNS_TEST_MAIN(ControllerSessionTest)
#include "tst_controller_session.moc"
