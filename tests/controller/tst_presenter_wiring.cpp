// The presenter devices as the controller builds them: the camera bubble on
// the console page with its stored settings, the microphone's stages from
// the "Audio/…" settings, device errors in a message box that also turn
// presenter mode off on every switch, and the echo
// canceller's reference at the level the player outputs.

#include "app/controller/VelmarinthApp.h"
#include "gui/ControlPanel.h"
#include "gui/FloatingToolbar.h"
#include "media/AudioPlayer.h"
#include "stage/StageCaptureSettings.h"
#include "stage/StageHomeWidget.h"
#include "stage/StageSwitch.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestMain.h"
#include "tests/support/netns/NetworkLab.h"

#include <QMessageBox>
#include <QSettings>
#include <QStackedWidget>

#include <cmath>

using namespace velmarinth;

class PresenterWiringTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void devicesFromSettings();
    void deviceErrorsReachTheUser_data();
    void deviceErrorsReachTheUser();
    void cameraErrorTurnsTheConsoleSwitchOff();
    void echoReferenceFollowsThePlayer();
};

void PresenterWiringTest::init()
{
    QSettings settings;
    settings.remove(QStringLiteral("CameraBubble"));
    settings.remove(QStringLiteral("Audio"));
}

void PresenterWiringTest::devicesFromSettings()
{
    QSettings settings;
    settings.setValue(QStringLiteral("CameraBubble/diameter"), 500);
    settings.setValue(QStringLiteral("Audio/echoCancellation"), false);
    settings.sync();

    test::LogCapture log;
    VelmarinthApp app;
    CameraBubble *bubble = app.cameraBubble();
    QVERIFY(bubble);
    QCOMPARE(bubble->parentWidget(), app.mainWindow()->pageStack->widget(MainWindow::MainPage));
    QCOMPARE(bubble->diameter(), 300);
    QVERIFY(!bubble->isRunning());

    QVERIFY(app.micCapture());
    QVERIFY(!app.micCapture()->isRunning());
    QVERIFY(app.voiceClarity()->isEnabled());
    QVERIFY(!app.echoCanceller()->isEnabled());
    QCOMPARE(app.echoCanceller()->delaySamples(), 7497);
    QCOMPARE(app.echoCanceller()->frameSize(), 256);
    QCOMPARE(app.echoCanceller()->filterLength(), 8192);
    // Start-up says what runs, and never that a running engine is missing.
    QCOMPARE(log.count(QStringLiteral("install libspeexdsp")), 0);
    QCOMPARE(log.count(QStringLiteral("Echo cancellation: speexdsp adaptive filter (off in settings)")), 1);
    QCOMPARE(log.count(QStringLiteral("Voice clarity: speexdsp denoiser (on)")), 1);
}

void PresenterWiringTest::deviceErrorsReachTheUser_data()
{
    QTest::addColumn<bool>("camera");
    QTest::addColumn<QString>("title");
    QTest::newRow("camera") << true << QStringLiteral("Camera Error");
    QTest::newRow("microphone") << false << QStringLiteral("Microphone Error");
}

void PresenterWiringTest::deviceErrorsReachTheUser()
{
    QFETCH(bool, camera);
    QFETCH(QString, title);
    test::LogCapture log;
    VelmarinthApp app;
    MainWindow *window = app.mainWindow();
    QVERIFY(!app.presenterErrorBox());
    // Presenter mode on from the console's panel (its devices may fail at
    // once here, there may be none: presenter mode then goes off by itself).
    emit window->controlPanel->presenterClicked();
    const QString message = QStringLiteral("The device went away.");
    if (camera)
        emit app.cameraBubble()->cameraError(message);
    else
        emit app.micCapture()->micError(message);
    auto *box = qobject_cast<QMessageBox *>(app.presenterErrorBox());
    QVERIFY(box);
    QCOMPARE(box->windowTitle(), title);
    QCOMPARE(box->text(), message);
    QCOMPARE(box->icon(), QMessageBox::Warning);
    QVERIFY(box->isVisible());
    QCOMPARE(box->parentWidget(), app.mainWindow());
    QCOMPARE(log.count((camera ? QStringLiteral("Camera error: ") : QStringLiteral("Microphone error: ")) + message), 1);
    // Presenter mode is off on the switches and both devices with it.
    QTRY_VERIFY(!app.isPresenterActive());
    QVERIFY(!window->controlPanel->presenterActive());
    QVERIFY(!window->floatingToolbar->presenterActive());
    QVERIFY(!app.cameraBubble()->isRunning());
    QVERIFY(!app.micCapture()->isRunning());
    box->accept();
    QTRY_VERIFY(!app.presenterErrorBox());
}

// The console's own camera switch, which init wires to presenter mode,
// goes off with it when the camera fails.
void PresenterWiringTest::cameraErrorTurnsTheConsoleSwitchOff()
{
    // init advertises the receiver: only in a network of its own.
    if (!test::NetworkLab::isolated())
        QSKIP(qPrintable(test::NetworkLab::skipReason()));
    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    app.init();
    MainWindow *window = app.mainWindow();
    auto *console = window->stageConsole->findChild<stage::StageCaptureSettings *>();
    QVERIFY(console);
    emit window->controlPanel->presenterClicked();
    QCOMPARE(console->cameraSwitch()->isChecked(), app.isPresenterActive());
    emit app.cameraBubble()->cameraError(QStringLiteral("The camera went away."));
    QTRY_VERIFY(!app.isPresenterActive());
    QVERIFY(!console->cameraSwitch()->isChecked());
    if (QWidget *box = app.presenterErrorBox())
        box->close();
    app.shutdown();
}

void PresenterWiringTest::echoReferenceFollowsThePlayer()
{
    VelmarinthApp app;
    const int frames = 352;
    QByteArray block(frames * 2 * int(sizeof(float)), Qt::Uninitialized);
    auto *samples = reinterpret_cast<float *>(block.data());
    for (int i = 0; i < frames; ++i) {
        samples[2 * i] = 0.5f;
        samples[2 * i + 1] = 0.3f;
    }
    // The reference is the mono mix at the player's output level: volume ×
    // 0.65, also at full volume (no jump when the volume reaches it).
    for (float volume : {1.0f, 0.5f, 0.0f}) {
        app.audioPlayer()->setVolume(volume);
        app.onAudioDecoded(block, 44100, 2);
        const QVector<float> reference = app.echoCanceller()->latestReference(frames);
        QCOMPARE(reference.size(), qsizetype(frames));
        const float expected = 0.4f * volume * AudioPlayer::kHeadroomGain;
        for (float v : reference)
            QVERIFY2(std::abs(v - expected) < 1e-6f, qPrintable(QStringLiteral("%1 != %2").arg(v).arg(expected)));
    }
    QCOMPARE(app.echoCanceller()->referenceSamplesFed(), qint64(3 * frames));
}

VELMARINTH_NETNS_TEST_MAIN(PresenterWiringTest)
#include "tst_presenter_wiring.moc"
