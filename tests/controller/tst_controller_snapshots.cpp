// The mirror take's companions and the actions on the live picture through
// the controller. A scripted iPhone streams a clip of three still pictures
// with hard cuts: the scene detector reports the cuts and one dwell per
// still stretch; the toolbar's screenshot button writes the frame (checked
// against ffmpeg's decode) while the shutter sound reaches the private
// PulseAudio output; Copy Frame puts a PNG on the X clipboard (read back by
// xclip). Also: screenshot numbering beside existing files, Save Frame,
// Copy Text with a stand-in engine and Smart Extract's answers.
//
// The process runs in its own network namespace on its own Xvfb, so the
// clipboard is a real X selection other programs can read.

#include "ai/ocr/OCREngine.h"
#include "analytics/AnalyticsManager.h"
#include "app/controller/VelmarinthApp.h"
#include "foundation/AppPaths.h"
#include "foundation/SettingsStore.h"
#include "gui/FloatingToolbar.h"
#include "media/FrameCapture.h"
#include "media/MirrorFrame.h"
#include "media/VideoDecoder.h"
#include "media/VideoWidget.h"
#include "recording/archive/SceneDetector.h"
#include "recording/archive/SnapshotTracker.h"
#include "recording/capture/ClickTracker.h"
#include "tests/archive/ArchiveTestSupport.h"
#include "tests/media/VideoTestSupport.h"
#include "tests/support/AudioAnalysis.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PhoneSender.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/TestEnv.h"
#include "tests/support/XvfbServer.h"
#include "tests/support/netns/NetworkLab.h"

#include <QSettings>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>

using namespace velmarinth;
using velmarinth::test::LogCapture;

namespace {

constexpr int kRate = 44100;
constexpr int kSegmentSeconds = 5;

// Recognition that always reads the same text.
class StandInEngine : public ai::OCREngine {
public:
    QString text;
    bool isAvailable() const override { return true; }
    QString extractText(const QImage &) override { return text; }
};

// Reads the X clipboard with xclip in the given type; the event loop runs
// meanwhile, since this process answers the selection request.
QByteArray readClipboard(const QString &type)
{
    QProcess xclip;
    xclip.start(QStringLiteral("xclip"), {"-selection", "clipboard", "-t", type, "-o"});
    if (!xclip.waitForStarted(5000))
        return {};
    QByteArray out;
    test::spinUntil([&] {
        out += xclip.readAllStandardOutput();
        return xclip.state() == QProcess::NotRunning;
    }, 20000);
    out += xclip.readAllStandardOutput();
    return xclip.exitStatus() == QProcess::NormalExit && xclip.exitCode() == 0 ? out : QByteArray();
}

void setSessionsFolder(const QString &folder)
{
    SettingsStore::instance().save({{QStringLiteral("sessions_folder"), folder}});
}

} // namespace

class ControllerSnapshotsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void companionsAreMadeAndShareOneEngine();
    void screenshotsNeverReplaceAFile();
    void saveFrameReplacesOnlyWhenWritten();
    void copyTextRecognisesOffTheGuiThread();
    void smartExtractAnswers_data();
    void smartExtractAnswers();
    void streamedCutsScreenshotAndClipboard();

private:
    std::unique_ptr<test::PulseAudioServer> m_pulse;
    QTemporaryDir m_dir;
};

void ControllerSnapshotsTest::initTestCase()
{
    // The phone these tests connect is never offered Focus Mode: no modal
    // offer waits for a click in the middle of a test.
    QSettings().setValue(QStringLiteral("ui/focusPromptDismissed"), true);
    QVERIFY(m_dir.isValid());
    // The shutter plays on the private daemon, never on a real device.
    m_pulse = std::make_unique<test::PulseAudioServer>();
    QString error;
    QVERIFY2(m_pulse->start(&error), qPrintable(error));
    m_pulse->exportToEnvironment();
    SettingsStore::instance().save({{QStringLiteral("update_feed_url"), QStringLiteral("http://127.0.0.1:9/appcast.xml")}});
}

void ControllerSnapshotsTest::companionsAreMadeAndShareOneEngine()
{
    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    QVERIFY(app.sceneDetector());
    QVERIFY(app.overlayEventLog());
    QVERIFY(app.snapshotTracker());
    QVERIFY(app.clickTracker());
    QVERIFY(app.sessionRecorder());
    QVERIFY(app.ocrEngine());
    // The engine as the program has it: no backend.
    QVERIFY(!app.ocrEngine()->isAvailable());
    QVERIFY(app.sceneDetector()->isEnabled());

    // The snapshot tracker takes its pictures from the latest-frame holder.
    QTemporaryDir take;
    app.snapshotTracker()->setSessionDir(take.path());
    app.snapshotTracker()->start();
    app.frameCapture()->updateFrame(test::detailed(3));
    app.snapshotTracker()->onPinPlaced(1, QPoint(5, 5));
    QCOMPARE(app.snapshotTracker()->snapshots().size(), 1);
    // A stand-in engine reaches the snapshot tracker: its title fills in.
    auto engine = std::make_unique<StandInEngine>();
    engine->text = QStringLiteral("Wi-Fi settings");
    app.setOcrEngine(std::move(engine));
    QTest::qWait(1000); // out of the merge window (real clock)
    app.snapshotTracker()->onPinPlaced(2, QPoint(6, 6));
    const QJsonArray keyframes = app.snapshotTracker()->finalise();
    QCOMPARE(keyframes.size(), 2);
    QCOMPARE(keyframes.at(0).toObject().value("ocr_title").toString(), QString());
    QCOMPARE(keyframes.at(1).toObject().value("ocr_title").toString(), QStringLiteral("Wi-Fi settings"));
    QVERIFY(QFileInfo::exists(take.filePath("keyframes/kf_002_thumb.png")));
    // The click tracker hands promoted clicks to this snapshot tracker and
    // reads text through the same engine.
    QVERIFY(app.clickTracker()->setSnapshotTracker(app.snapshotTracker()));
    QCOMPARE(app.clickTracker()->targetText(test::detailed(3), QPoint(100, 100)), QStringLiteral("Wi-Fi settings"));
}

void ControllerSnapshotsTest::screenshotsNeverReplaceAFile()
{
    const QString sessions = m_dir.filePath("numbering");
    setSessionsFolder(sessions);
    const QString folder = sessions + "/manual_screenshots";
    QVERIFY(QDir().mkpath(folder));
    // A screenshot of an earlier run.
    const QImage earlier = test::flat(90, QSize(40, 80));
    QVERIFY(earlier.save(folder + "/manual_0000.png"));

    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    // No frame yet: nothing at all happens.
    app.takeScreenshot();
    QCOMPARE(app.screenshotCounter(), 0);
    QCOMPARE(app.pendingScreenshots(), 0);

    const QImage first = test::detailed(11, QSize(120, 260));
    app.frameCapture()->updateFrame(first);
    LogCapture log;
    app.takeScreenshot();
    QVERIFY(test::spinUntil([&] { return app.pendingScreenshots() == 0; }, 20000));
    const QImage second = test::detailed(12, QSize(120, 260));
    app.frameCapture()->updateFrame(second);
    app.onScreenshotClicked();
    QVERIFY(test::spinUntil([&] { return app.pendingScreenshots() == 0; }, 20000));

    QCOMPARE(QDir(folder).entryList(QDir::Files), (QStringList {"manual_0000.png", "manual_0001.png", "manual_0002.png"}));
    QCOMPARE(test::psnr(QImage(folder + "/manual_0000.png").convertToFormat(QImage::Format_RGB32), earlier), 1000.0);
    QCOMPARE(test::psnr(QImage(folder + "/manual_0001.png").convertToFormat(QImage::Format_RGB32), first), 1000.0);
    QCOMPARE(test::psnr(QImage(folder + "/manual_0002.png").convertToFormat(QImage::Format_RGB32), second), 1000.0);
    QCOMPARE(app.screenshotCounter(), 3);
    QCOMPARE(log.count(QStringLiteral("Screenshot saved:")), 2);
    // The toolbar's click is counted for usage analytics (sharing on), the
    // controller's own screenshots are not.
    if (app.analytics()->isEnabled()) {
        int clicks = 0;
        for (const auto &event : app.analytics()->queuedEvents())
            clicks += event.eventName == QLatin1String("screenshot_taken") ? 1 : 0;
        QCOMPARE(clicks, 1);
    }

    // A folder that cannot be made: the failure is logged, nothing written.
    QFile blocker(m_dir.filePath("blocked"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    setSessionsFolder(m_dir.filePath("blocked"));
    app.takeScreenshot();
    QVERIFY(test::spinUntil([&] { return app.pendingScreenshots() == 0; }, 20000));
    QCOMPARE(log.count(QStringLiteral("Screenshot: could not create")), 1);
    QCOMPARE(log.count(QStringLiteral("Screenshot saved:")), 2);
}

void ControllerSnapshotsTest::saveFrameReplacesOnlyWhenWritten()
{
    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    LogCapture log;
    const QString path = m_dir.filePath("saved/frame.png");
    QVERIFY(QDir().mkpath(m_dir.filePath("saved")));
    const QImage earlier = test::flat(200, QSize(30, 30));
    QVERIFY(earlier.save(path));

    // No live frame: the earlier file stays.
    QVERIFY(!app.saveFrameTo(path));
    QCOMPARE(log.count(QStringLiteral("Save frame: no live frame available.")), 1);
    QCOMPARE(QImage(path).size(), QSize(30, 30));

    const QImage frame = test::detailed(21, QSize(180, 390));
    app.mainWindow()->videoWidget->updateMirrorFrame(media::MirrorFrame::fromImage(frame));
    QVERIFY(app.saveFrameTo(path));
    QCOMPARE(test::psnr(QImage(path).convertToFormat(QImage::Format_RGB32), frame), 1000.0);
    QCOMPARE(log.count(QStringLiteral("Save frame: wrote")), 1);
    // Nothing but the picture is left in the folder.
    QCOMPARE(QDir(m_dir.filePath("saved")).entryList(QDir::Files | QDir::Hidden), QStringList {"frame.png"});

    // A folder that does not exist: reported, nothing made.
    QVERIFY(!app.saveFrameTo(m_dir.filePath("missing/frame.png")));
    QCOMPARE(log.count(QStringLiteral("Save frame: failed to write")), 1);
}

void ControllerSnapshotsTest::copyTextRecognisesOffTheGuiThread()
{
    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    QClipboard *clipboard = QGuiApplication::clipboard();
    clipboard->setText(QStringLiteral("before"));
    LogCapture log;

    app.onCopyTextFromScreenRequested();
    QCOMPARE(log.count(QStringLiteral("Copy text: no live frame available.")), 1);
    app.mainWindow()->videoWidget->updateMirrorFrame(media::MirrorFrame::fromImage(test::detailed(5)));
    // The program's engine has no backend.
    app.onCopyTextFromScreenRequested();
    QCOMPARE(log.count(QStringLiteral("Copy text: no OCR backend available.")), 1);
    QCOMPARE(clipboard->text(), QStringLiteral("before"));

    // A stand-in engine: the text arrives once the pool job is done.
    auto engine = std::make_unique<StandInEngine>();
    StandInEngine *stand = engine.get();
    app.setOcrEngine(std::move(engine));
    stand->text = QString();
    app.onCopyTextFromScreenRequested();
    QVERIFY(test::spinUntil([&] { return log.count(QStringLiteral("Copy text: no text recognised")) == 1; }, 20000));
    QCOMPARE(clipboard->text(), QStringLiteral("before"));
    stand->text = QStringLiteral("Battery 80%\nSettings");
    app.onCopyTextFromScreenRequested();
    QVERIFY(test::spinUntil([&] { return clipboard->text() == stand->text; }, 20000));
    QCOMPARE(log.count(QStringLiteral("chars copied to clipboard.")), 1);
    QVERIFY(!log.matching(QStringLiteral("Copy text: 20 chars")).isEmpty());
    // Destroyed right after a request: the job finishes before the engine goes.
    app.onCopyTextFromScreenRequested();
}

void ControllerSnapshotsTest::smartExtractAnswers_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("clipboard");
    QTest::addColumn<QString>("logged");
    QTest::newRow("empty") << "" << "unchanged" << "Smart Extract: empty result";
    QTest::newRow("nothing") << "nothing" << "unchanged" << "Smart Extract: no extractable content on screen";
    QTest::newRow("NOTHING padded") << "  NOTHING\n" << "unchanged" << "Smart Extract: no extractable content on screen";
    QTest::newRow("Nothing.") << "Nothing." << "Nothing." << "Smart Extract: 8 chars copied to clipboard";
    QTest::newRow("nothing more") << "nothing more" << "nothing more" << "Smart Extract: 12 chars copied to clipboard";
    QTest::newRow("kept as received") << "  Total: 42\n" << "  Total: 42\n" << "Smart Extract: 12 chars copied to clipboard";
}

void ControllerSnapshotsTest::smartExtractAnswers()
{
    QFETCH(QString, text);
    QFETCH(QString, clipboard);
    QFETCH(QString, logged);
    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    QGuiApplication::clipboard()->setText(QStringLiteral("unchanged"));
    LogCapture log;
    app.onSmartExtractReady(text, QStringLiteral("text"));
    QCOMPARE(QGuiApplication::clipboard()->text(), clipboard);
    QCOMPARE(log.count(logged), 1);

    // Asking without an AI service says so and sends nothing.
    app.onSmartExtractRequested(test::detailed(1));
    QCOMPARE(log.count(QStringLiteral("Smart Extract: AI not available — sign in?")), 1);
}

void ControllerSnapshotsTest::streamedCutsScreenshotAndClipboard()
{
    if (!test::NetworkLab::isolated())
        QSKIP(qPrintable(test::NetworkLab::skipReason()));
    setSessionsFolder(m_dir.filePath("streamed"));

    // Three still pictures, five seconds each, with hard cuts between them.
    const QSize size(320, 640);
    QStringList args = {"-hide_banner", "-loglevel", "error", "-y"};
    const QList<QImage> stills = {test::detailed(101, size), test::detailed(202, size), test::detailed(303, size)};
    for (int i = 0; i < stills.size(); ++i) {
        const QString png = m_dir.filePath(QStringLiteral("still%1.png").arg(i));
        QVERIFY(stills[i].save(png));
        args += {"-loop", "1", "-framerate", "30", "-t", QString::number(kSegmentSeconds), "-i", "file:" + png};
    }
    const QString clip = m_dir.filePath("cuts.h264");
    args += {"-filter_complex", "[0:v][1:v][2:v]concat=n=3:v=1:a=0,format=yuv420p", "-c:v", "libx264", "-preset",
             "ultrafast", "-bf", "0", "-g", "30", "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc",
             "bt709", "file:" + clip};
    QByteArray output;
    QCOMPARE(test::runProcess(AppPaths::ffmpegPath(), args, &output, 120000), 0);
    const QList<QImage> reference = test::ffmpegDecode(clip, size.width(), size.height());
    QCOMPARE(reference.size(), 3 * kSegmentSeconds * 30);

    auto app = std::make_unique<VelmarinthApp>(VelmarinthApp::NetworkPorts::anyOnLoopback());
    app->init();
    QVERIFY(app->isInitialised());
    QElapsedTimer clock;
    clock.start();
    QList<qint64> sceneTimes;
    QList<QImage> sceneFrames;
    QList<QImage> dwellFrames;
    connect(app->sceneDetector(), &recording::SceneDetector::sceneChanged, this, [&](const QImage &frame, double) {
        sceneTimes << clock.elapsed();
        sceneFrames << frame;
    });
    connect(app->sceneDetector(), &recording::SceneDetector::dwellDetected, this,
            [&](const QImage &frame) { dwellFrames << frame; });

    test::PhoneSender phone;
    QVERIFY(phone.start());
    QVERIFY(phone.call("connect", {{"port", app->controlPort()}, {"name", "Test iPhone"}}).value("connected").toBool());
    QCOMPARE(phone.call("info").value("status").toInt(), 200);
    QCOMPARE(phone.call("pair_transient").value("status").toInt(), 200);
    QVERIFY(phone.call("verify").value("encrypted").toBool());
    QCOMPARE(phone.call("setup_session").value("status").toInt(), 200);
    QCOMPARE(phone.call("setup_streams", {{"stream_connection_id", 77},
                                          {"audio", QJsonObject {{"ct", 1}, {"sr", kRate}, {"sc", 2}, {"spf", 1024}}}})
                 .value("status")
                 .toInt(),
             200);
    QCOMPARE(phone.call("record").value("status").toInt(), 200);
    QVERIFY(phone.call("stream", {{"clip", clip}, {"fps", 30}}).value("started").toBool());
    const QJsonObject streamed = phone.call("wait_stream", {{"timeout", 90}}, 100000);
    QVERIFY(streamed.value("finished").toBool());
    QVERIFY(test::spinUntil([&] { return app->frameCapture()->frameCount() >= quint64(reference.size()); }, 30000));

    // One report per cut, showing the picture after it, never two within a
    // second; one dwell per still stretch.
    QCOMPARE(sceneFrames.size(), 2);
    QVERIFY(sceneTimes[1] - sceneTimes[0] >= 1000);
    QVERIFY(recording::SceneDetector::similarity(sceneFrames[0], stills[1]) > 0.9);
    QVERIFY(recording::SceneDetector::similarity(sceneFrames[1], stills[2]) > 0.9);
    QCOMPARE(dwellFrames.size(), 3);
    for (int i = 0; i < 3; ++i)
        QVERIFY2(recording::SceneDetector::similarity(dwellFrames[i], stills[i]) > 0.9, qPrintable(QString::number(i)));

    // The toolbar's screenshot button, with the output recorded.
    test::PulseRecorder recorder(*m_pulse);
    QString error;
    QVERIFY2(recorder.start(m_pulse->monitorOf(m_pulse->defaultSink()), kRate, 1, &error), qPrintable(error));
    auto *button = app->mainWindow()->floatingToolbar->findChild<QPushButton *>(QStringLiteral("screenshotButton"));
    QVERIFY(button);
    button->click();
    QVERIFY(test::spinUntil([&] { return app->pendingScreenshots() == 0; }, 20000));
    // The sound server may start the shutter late on a loaded machine: the
    // recording goes on until some sound came and 600 ms of quiet followed.
    test::spinUntil([&] {
        const QVector<float> soFar = test::channelOf(recorder.takeSoFar(), 1, 0);
        qsizetype last = -1;
        for (qsizetype i = soFar.size() - 1; i >= 0 && last < 0; --i)
            last = std::abs(soFar.at(i)) >= 1e-4f ? i : -1;
        return last >= 0 && soFar.size() - last >= kRate * 6 / 10;
    }, 20000);
    const QVector<float> sound = test::channelOf(recorder.stop(), 1, 0);

    const QString shot = m_dir.filePath("streamed/manual_screenshots/manual_0000.png");
    QVERIFY(QFileInfo::exists(shot));
    QCOMPARE(test::psnr(QImage(shot).convertToFormat(QImage::Format_RGB32), reference.last()), 1000.0);

    // Two bursts whose starts are 1543 samples (35 ms) apart. An output
    // stream that has just opened may swallow the first milliseconds of the
    // first burst, so its start is found from its end and the burst length
    // (the second burst, played in full, gives that length).
    const auto quietFrom = [&sound](qsizetype from) {
        for (qsizetype i = from; i + 200 <= sound.size(); ++i)
            if (test::peak(sound, i, 200) < 1e-4)
                return i;
        return qsizetype(-1);
    };
    const qsizetype start1 = test::firstAbove(sound, 1e-4f);
    QVERIFY2(start1 >= 0, "no shutter sound reached the output");
    const qsizetype end1 = quietFrom(start1);
    QVERIFY(end1 > start1);
    const qsizetype start2 = test::firstAbove(sound.mid(end1), 1e-4f) + end1;
    QVERIFY2(start2 > end1, "one burst only");
    const qsizetype end2 = quietFrom(start2);
    QVERIFY(end2 > start2);
    const qsizetype length = end2 - start2;
    QVERIFY2(qAbs(length - 661) <= 40, qPrintable(QString::number(length)));
    const qsizetype gap = start2 - (end1 - length);
    QVERIFY2(qAbs(gap - 1543) <= 40, qPrintable(QString::number(gap)));
    // The second burst is the softer one, and nothing plays after it.
    QVERIFY(test::peak(sound, start2, 300) > 0.02);
    QVERIFY(test::firstAbove(sound.mid(end2), 1e-4f) < 0);

    // Copy Frame: a PNG of the frame's size on the X clipboard.
    app->onCopyFrameRequested();
    const QImage copied = QImage::fromData(readClipboard(QStringLiteral("image/png")), "PNG");
    QCOMPARE(copied.size(), size);
    QCOMPARE(test::psnr(copied.convertToFormat(QImage::Format_RGB32), reference.last()), 1000.0);

    // A teardown resets the detector: only a reference again.
    QCOMPARE(phone.call("teardown").value("status").toInt(), 200);
    QVERIFY(test::spinUntil([&] { return !app->isIphoneConnected(); }, 5000));
    QVERIFY(app->sceneDetector()->wantsFrame());
    phone.call("close");
    phone.stop();
    app->shutdown();
}

int main(int argc, char *argv[])
{
    velmarinth::test::NetworkLab::enterPrivateNetwork();
    return velmarinth::test::runOnXvfb(
        argc, argv, []() -> QObject * { return new ControllerSnapshotsTest; }, __FILE__);
}

#include "tst_controller_snapshots.moc"
