// Stream set-up and teardown in the controller: video and audio keys of the
// wrong length are refused and never installed (and never logged), and a
// full teardown at every stage of an attempt resets the whole media path and
// the interface, after which frames of the ended stream are dropped until the
// next keys arrive. Audio runs against a private PulseAudio daemon.

#include "app/controller/VelmarinthApp.h"
#include "media/AudioPlayer.h"
#include "media/AudioReceiver.h"
#include "media/FrameCapture.h"
#include "media/VideoDecoder.h"
#include "media/VideoReceiver.h"
#include "media/VideoWidget.h"
#include "tests/media/VideoTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/TestMain.h"

#include <QSettings>
#include <QLabel>
#include <QTemporaryDir>

using namespace velmarinth;

namespace {

// Drives the controller by calling its event handlers directly, in the order a phone would cause
// them, and reads the result back from the receivers, decoder, player, window and captured log.
// Each test function builds its own VelmarinthApp on loopback ports, so controller state does not
// pass from one row to the next. What the rows do share is prepared once in initTestCase: the
// audio daemon and one encoded video unit. The small helpers here make input that is easy to
// recognise later: keys of one repeated byte, single-colour pictures and a minimal RTP packet.
QByteArray bytes(int size, char fill) { return QByteArray(size, fill); }

// An RTP packet with a 32-byte payload.
QByteArray rtpPacket(quint16 seq, quint32 timestamp)
{
    // The fixed RTP header is 12 bytes: 0x80 is version 2 with no padding, extension or CSRC
    // entries, and 0x60 is payload type 96 with the marker bit clear. Sequence number and
    // timestamp go in big-endian at offsets 2 and 4, the SSRC stays zero, and the whole packet is
    // 44 bytes.
    QByteArray p(12, '\0');
    p[0] = char(0x80);
    p[1] = char(0x60);
    qToBigEndian<quint16>(seq, p.data() + 2);
    qToBigEndian<quint32>(timestamp, p.data() + 4);
    return p + QByteArray(32, 'a');
}

// One flat colour fills the picture, so reading any single pixel is enough to tell which picture
// is on show.
media::MirrorFramePtr picture(QColor colour)
{
    QImage image(90, 160, QImage::Format_RGB32);
    image.fill(colour);
    return media::MirrorFrame::fromImage(image);
}

} // namespace

// QtTest runs the private slots as tests, and a slot ending in _data supplies the rows for the
// slot of the same name without the suffix.
class StreamSetupTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void videoKeysOfTheWrongLengthAreRefused_data();
    void videoKeysOfTheWrongLengthAreRefused();
    void audioKeysOfTheWrongLengthAreRefused_data();
    void audioKeysOfTheWrongLengthAreRefused();
    void teardownResetsTheMediaPath_data();
    void teardownResetsTheMediaPath();
    void selectiveTeardownKeepsTheSession();
    void repeatedAudioSetupIsIgnored();

private:
    // Held by the fixture and not by a test, so the daemon stays up across all of them.
    std::unique_ptr<test::PulseAudioServer> m_pulse;
    QTemporaryDir m_dir;
    // First unit of the generated clip; the decoder must accept it on its own, with nothing
    // decoded before it.
    QByteArray m_idrUnit;
};

// QtTest calls this once before the other slots and skips them if a check in here fails, so no
// test runs without the daemon or the video unit.
void StreamSetupTest::initTestCase()
{
    // The phone these tests connect is never offered Focus Mode: no modal
    // offer waits for a click in the middle of a test.
    QSettings().setValue(QStringLiteral("ui/focusPromptDismissed"), true);
    m_pulse = std::make_unique<test::PulseAudioServer>();
    QString error;
    QVERIFY2(m_pulse->start(&error), qPrintable(error));
    m_pulse->exportToEnvironment();
    QVERIFY(m_dir.isValid());
    const test::TestClip clip = test::makeClip(m_dir.path(), QStringLiteral("small"), 64, 64, 3);
    QVERIFY(!clip.path.isEmpty());
    // value(0) gives an empty array when the clip yields no units, which the next check turns into
    // a clear failure instead of an out-of-range access.
    m_idrUnit = test::receiverUnits(clip.path).value(0);
    QVERIFY(!m_idrUnit.isEmpty());
}

void StreamSetupTest::videoKeysOfTheWrongLengthAreRefused_data()
{
    QTest::addColumn<int>("keySize");
    QTest::addColumn<int>("ivSize");
    // The accepted case keeps the others honest: a controller that refused everything would pass
    // every other row.
    QTest::newRow("16 / 16 installed") << 16 << 16;
    QTest::newRow("32-byte key") << 32 << 16;
    QTest::newRow("15-byte key") << 15 << 16;
    QTest::newRow("32-byte IV") << 16 << 32;
    QTest::newRow("none") << 0 << 0;
}

void StreamSetupTest::videoKeysOfTheWrongLengthAreRefused()
{
    QFETCH(int, keySize);
    QFETCH(int, ivSize);
    const bool valid = keySize == 16 && ivSize == 16;
    // Created before the controller, so the search for key bytes at the end also covers whatever
    // is logged during construction.
    test::LogCapture log;
    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    const QByteArray key = bytes(keySize, '\x5a'), iv = bytes(ivSize, '\x3c');
    app.onVideoKeysReady(key, iv);

    QCOMPARE(app.videoReceiver()->hasDecryptionKeys(), valid);
    // A refused set must not even reach the point of installing: the line appears once for 16 / 16
    // and not at all otherwise.
    QCOMPARE(log.count(QStringLiteral("Setting video decryptor on VideoReceiver")), valid ? 1 : 0);
    const QStringList refused = log.matching(QStringLiteral("Cannot set video keys!"));
    if (valid)
        QVERIFY(refused.isEmpty());
    else
        QCOMPARE(refused, QStringList {QStringLiteral("Cannot set video keys! receiver= OK key.size()= %1 iv.size()= %2")
                                           .arg(keySize)
                                           .arg(ivSize)});
    // The sizes are reported whether or not the keys are accepted; the 32-byte key row, for
    // example, expects 32 and 16 here as well as in the refusal.
    QCOMPARE(log.count(QStringLiteral("Video encryption keys received: key= %1 bytes, iv= %2 bytes").arg(keySize).arg(ivSize)), 1);

    // A refused set after a good one leaves the installed decryptor as it was.
    if (!valid) {
        // The check above began with no keys installed, so it could not tell refusing a set from
        // clearing the old one. Installing a good set first makes that difference visible.
        app.onVideoKeysReady(bytes(16, '\x11'), bytes(16, '\x22'));
        app.onVideoKeysReady(key, iv);
        QVERIFY(app.videoReceiver()->hasDecryptionKeys());
    }
    // Each key is one repeated byte, so a hex dump of just four of its bytes would already contain
    // a pattern such as 5a5a5a5a.
    for (const QString &line : log.lines())
        QVERIFY2(!line.contains(QStringLiteral("5a5a5a5a")) && !line.contains(QStringLiteral("3c3c3c3c"))
                     && !line.contains(QStringLiteral("11111111")),
                 qPrintable(line));
}

void StreamSetupTest::audioKeysOfTheWrongLengthAreRefused_data()
{
    QTest::addColumn<int>("keySize");
    QTest::addColumn<int>("ivSize");
    QTest::addColumn<bool>("goodKeysFirst");
    QTest::newRow("16 / 16 installed") << 16 << 16 << false;
    QTest::newRow("32-byte key") << 32 << 16 << false;
    QTest::newRow("8-byte IV") << 16 << 8 << false;
    QTest::newRow("empty") << 0 << 0 << false;
    // Audio differs from video here: a refused video set leaves the earlier decryptor in place,
    // while a refused audio set leaves the receiver with no valid key at all.
    QTest::newRow("bad after good: the old key is not kept") << 24 << 16 << true;
}

void StreamSetupTest::audioKeysOfTheWrongLengthAreRefused()
{
    QFETCH(int, keySize);
    QFETCH(int, ivSize);
    QFETCH(bool, goodKeysFirst);
    const bool valid = keySize == 16 && ivSize == 16;
    test::LogCapture log;
    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    AudioReceiver *receiver = app.audioReceiver();
    if (goodKeysFirst)
        app.onAudioKeysReady(bytes(16, '\x44'), bytes(16, '\x55'));
    app.onAudioKeysReady(bytes(keySize, '\x66'), bytes(ivSize, '\x77'));
    // The codec is configured in every row, so the key is the only thing that can decide the
    // outcome of the packet below.
    receiver->configureCodec(1, 44100, 2, 1024);

    // The receiver's own verdict on a packet of the stream.
    const AudioReceiver::Outcome outcome = receiver->processPacket(rtpPacket(1, 1000));
    QCOMPARE(outcome, valid ? AudioReceiver::Outcome::Emitted : AudioReceiver::Outcome::NoValidKey);
    // The sizes are part of the text searched for, so in the row with good keys first only the 24
    // / 16 call can match.
    QCOMPARE(log.count(QStringLiteral("Cannot set audio keys! key.size()= %1 iv.size()= %2").arg(keySize).arg(ivSize)),
             valid ? 0 : 1);
    for (const QString &line : log.lines())
        for (const char *secret : {"44444444", "55555555", "66666666", "77777777"})
            QVERIFY2(!line.contains(QLatin1String(secret)), qPrintable(line));
}

// The stage number has two uses: it says how far the session is driven and it is the value
// airPlayAttemptStage() must report. An empty report means no failure line is expected, either
// because no attempt was begun (0) or because it had already succeeded (5).
void StreamSetupTest::teardownResetsTheMediaPath_data()
{
    QTest::addColumn<int>("stage");
    QTest::addColumn<QString>("report");
    QTest::newRow("no attempt") << 0 << QString();
    QTest::newRow("connecting") << 1 << QStringLiteral("AirPlay attempt failed at stage 1 pair_verify_failed after 2500 ms ( teardown )");
    QTest::newRow("connected") << 2 << QStringLiteral("AirPlay attempt failed at stage 2 setup_rejected after 2500 ms ( teardown )");
    QTest::newRow("record") << 3 << QStringLiteral("AirPlay attempt failed at stage 3 fairplay_failed after 2500 ms ( teardown )");
    QTest::newRow("keys") << 4 << QStringLiteral("AirPlay attempt failed at stage 4 no_video_frames after 2500 ms ( teardown )");
    QTest::newRow("mirroring") << 5 << QString();
}

void StreamSetupTest::teardownResetsTheMediaPath()
{
    QFETCH(int, stage);
    QFETCH(QString, report);
    // The controller reads time through a reference to this variable, so time moves only when the
    // test changes it. It is declared before the controller so that it outlives the lambda.
    qint64 now = 50000;
    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    app.setClock([&now] { return now; });
    app.audioReceiver()->bind();

    // A session in full swing, up to the stage.
    if (stage >= 1)
        app.onClientConnecting(QStringLiteral("Test iPhone"));
    // The conditions accumulate: stage 3, for instance, runs connecting, connected and record in
    // that order.
    if (stage >= 2)
        app.onClientConnected(QStringLiteral("Test iPhone"));
    if (stage >= 3)
        app.onRecordStarted();
    if (stage >= 4) {
        app.onVideoKeysReady(bytes(16, 'k'), bytes(16, 'v'));
        app.onAudioKeysReady(bytes(16, 'a'), bytes(16, 'b'));
        app.onAudioStreamReady(1, 44100, 2, 1024);
        QVERIFY(app.audioPlayer()->isPlaying());
        QVERIFY(app.audioReceiver()->isRunning());
        // Units waiting for the decoder, and a decoder with a stream open.
        for (int i = 0; i < 3; ++i)
            app.onNalDataReady(m_idrUnit, true);
        // Feeding the decoder directly opens it, so that finding it closed after teardown is a
        // real change. Decoding alone does not advance the attempt, which stays at 4 until a
        // picture reaches onMirrorFrameReady.
        QVERIFY(app.videoDecoder()->decode(m_idrUnit));
        QCOMPARE(app.videoDecoder()->activePath(), QStringLiteral("software"));
    }
    if (stage >= 5) {
        app.onMirrorFrameReady(picture(Qt::red));
        QVERIFY(app.mainWindow()->videoWidget->hasFrame());
    }
    // Confirms the starting point; otherwise the checks after teardown could pass simply because
    // nothing had been set up.
    QCOMPARE(app.airPlayAttemptStage(), stage);
    QCOMPARE(app.isIphoneConnected(), stage >= 2);
    QCOMPARE(app.mainWindow()->floatingToolbar->isConnected(), stage >= 2);

    // Capture starts after the set-up, so the counts below belong to the teardown alone.
    test::LogCapture log;
    // The attempt began at 50000 and ends at 52500, which gives the 2500 ms in the expected
    // reports.
    now += 2500;
    app.onTeardown();

    // Compares the full list of matching lines, so a second report would fail as surely as a
    // missing or wrong one.
    QCOMPARE(log.matching(QStringLiteral("AirPlay attempt failed")), report.isEmpty() ? QStringList() : QStringList {report});
    QCOMPARE(app.airPlayAttemptStage(), 0);
    QVERIFY(!app.isAttemptWatchdogActive());
    // The media path.
    QCOMPARE(app.nalQueue().size(), 0);
    QCOMPARE(app.videoDecoder()->activePath(), QStringLiteral("closed"));
    QVERIFY(!app.audioPlayer()->isPlaying());
    QVERIFY(!app.audioReceiver()->isRunning());
    QCOMPARE(app.audioReceiver()->counters().received, quint64(0));
    QVERIFY(app.audioReceiver()->senderAddress().isNull());
    // The interface.
    QVERIFY(!app.isIphoneConnected());
    QVERIFY(!app.mainWindow()->floatingToolbar->isConnected());
    QVERIFY(app.mainWindow()->floatingToolbar->isPinned());
    QVERIFY(!app.mainWindow()->mainPageLive);
    QVERIFY(!app.mainWindow()->videoWidget->hasFrame());
    QCOMPARE(app.mainWindow()->statusText->text(), QStringLiteral("Waiting for AirPlay connection..."));
    QCOMPARE(log.count(QStringLiteral("Full teardown -- resetting for reconnection")), 1);
    // Expected at stage 5 as well: having shown a picture does not by itself count as captured
    // content.
    QCOMPARE(log.count(QStringLiteral("Teardown: no content captured this mirror session — staying on the Console (no viewer).")), 1);

    // Whatever of the ended stream is still on its way is dropped: a unit
    // from the receiver, a frame from the decoder.
    const quint64 held = app.frameCapture()->frameCount();
    app.onNalDataReady(m_idrUnit, true);
    app.onMirrorFrameReady(picture(Qt::green));
    QCOMPARE(app.nalQueue().size(), 0);
    QCOMPARE(app.frameCapture()->frameCount(), held);
    QVERIFY(!app.mainWindow()->videoWidget->hasFrame());

    // The next session's keys let both in again, and it can succeed.
    app.onClientConnecting(QStringLiteral("Next iPhone"));
    app.onClientConnected(QStringLiteral("Next iPhone"));
    app.onRecordStarted();
    app.onVideoKeysReady(bytes(16, 'K'), bytes(16, 'V'));
    app.onNalDataReady(m_idrUnit, true);
    // Exactly one unit shows both that the new one was let in and that the late one from the ended
    // stream was not kept.
    QCOMPARE(app.nalQueue().size(), 1);
    app.onMirrorFrameReady(picture(Qt::blue));
    QCOMPARE(app.frameCapture()->frameCount(), held + 1);
    // Blue was used neither before the teardown (red) nor for the late frame (green), so this
    // pixel can only come from the new session.
    QCOMPARE(app.mainWindow()->videoWidget->currentFrame().pixelColor(10, 10), QColor(Qt::blue));
    QCOMPARE(app.airPlayAttemptStage(), 5);
    QCOMPARE(app.mainWindow()->statusText->text(), QStringLiteral("Connected: Next iPhone"));
}

void StreamSetupTest::selectiveTeardownKeepsTheSession()
{
    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    app.onClientConnecting(QStringLiteral("Test iPhone"));
    app.onClientConnected(QStringLiteral("Test iPhone"));
    app.onVideoKeysReady(bytes(16, 'k'), bytes(16, 'v'));
    app.onMirrorFrameReady(picture(Qt::red));
    QVERIFY(app.mainWindow()->videoWidget->hasFrame());
    test::LogCapture log;
    // Type 110 takes the picture off the screen; the call with type 96 further down is logged and
    // must leave the session just as intact.
    app.onSelectiveTeardown(110);
    // The picture goes, the session stays.
    QVERIFY(!app.mainWindow()->videoWidget->hasFrame());
    app.onSelectiveTeardown(96);
    QCOMPARE(log.count(QStringLiteral("Selective teardown, stream type: 110")), 1);
    QCOMPARE(log.count(QStringLiteral("Selective teardown, stream type: 96")), 1);
    QVERIFY(app.isIphoneConnected());
    // Still 5 although the picture is gone. This test never calls onRecordStarted, so the first
    // picture alone is enough to bring the attempt to its last stage.
    QCOMPARE(app.airPlayAttemptStage(), 5);
    QVERIFY(app.videoReceiver()->hasDecryptionKeys());
    QCOMPARE(app.mainWindow()->statusText->text(), QStringLiteral("Connected: Test iPhone"));
}

void StreamSetupTest::repeatedAudioSetupIsIgnored()
{
    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    app.audioReceiver()->bind();
    app.onAudioKeysReady(bytes(16, 'a'), bytes(16, 'b'));
    app.onAudioStreamReady(1, 44100, 2, 1024);
    QVERIFY(app.audioPlayer()->isPlaying());
    test::LogCapture log;
    // Rate and the last two values differ from the first set-up, so the call is skipped because
    // audio is already set up, not because the parameters match. The player must keep running
    // without being configured again.
    app.onAudioStreamReady(1, 48000, 1, 480);
    QCOMPARE(log.count(QStringLiteral("Audio stream configured (DUPLICATE, skipping): codec= 1 rate= 48000")), 1);
    QCOMPARE(log.count(QStringLiteral("AudioPlayer: configured")), 0);
    QVERIFY(app.audioPlayer()->isPlaying());
}

VELMARINTH_TEST_MAIN(StreamSetupTest)
#include "tst_stream_setup.moc"
