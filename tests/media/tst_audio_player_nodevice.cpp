// The audio player in a process that finds no audio output at all (its
// PulseAudio address has no daemon behind it): start reports it and stays
// stopped, decoded blocks are dropped, nothing crashes. A process of its own,
// because Qt connects to PulseAudio once per process.

#include "media/AudioPlayer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/TestMain.h"

#include <QAudioDevice>
#include <QMediaDevices>
#include <QSignalSpy>


using namespace velmarinth;
using velmarinth::test::LogCapture;

class TestAudioPlayerNoDevice : public QObject {
    Q_OBJECT
private slots:
    void noOutputDevice();
};

void TestAudioPlayerNoDevice::noOutputDevice()
{
    test::PulseAudioServer pulse;
    pulse.exportToEnvironment(); // nothing listens there yet
    LogCapture log;
    AudioPlayer p;
    QSignalSpy errors(&p, &AudioPlayer::playbackError);
    QVERIFY(QMediaDevices::defaultAudioOutput().isNull());
    p.start();
    QVERIFY(!p.isPlaying());
    QVERIFY(!p.hasSink());
    QCOMPARE(errors.size(), 2);
    QCOMPARE(errors.at(0).first().toString(), QStringLiteral("No audio output device available"));
    QCOMPARE(errors.at(1).first().toString(), QStringLiteral("AudioPlayer: failed to create audio sink"));
    QCOMPARE(log.count(QStringLiteral("AudioPlayer: no audio output device available")), 1);
    QByteArray block(3528, '\0');
    p.play(block);
    QCOMPARE(p.bufferedBytes(), 0);
    p.configure(44100, 2); // not playing: nothing to restart
    QVERIFY(!p.isPlaying());

    // Every later start and configure reports the same and stays stopped.
    for (int i = 0; i < 3; ++i) {
        p.start();
        p.configure(48000, 1);
    }
    QVERIFY(!p.isPlaying());
    QVERIFY(!p.hasSink());
    QCOMPARE(errors.size(), 2 + 3 * 2);
    QCOMPARE(errors.last().first().toString(), QStringLiteral("AudioPlayer: failed to create audio sink"));
    p.stop(); // nothing to stop
    QCOMPARE(log.count(QStringLiteral("AudioPlayer: playback stopped")), 0);
}

VELMARINTH_TEST_MAIN_CORE(TestAudioPlayerNoDevice)
#include "tst_audio_player_nodevice.moc"
