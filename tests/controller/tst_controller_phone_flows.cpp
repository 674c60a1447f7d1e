// The controller's flows that start when a phone comes and goes, driven as
// a user drives them: the scripted iPhone (tests/support/phone_sender.py)
// pairs, streams a moving picture and tears its session down; the main
// window gets the user's keys (R records, P pauses, Shift+R stops) and the
// live overlay the user's clicks (a click in Focus Mode is a pin). What the
// program asks is answered on the box it shows. Folders and files are judged
// on disk (ffprobe for the recordings, Python's json for session.json).
//
// - After a mirroring session with snapshots the program asks "Save
//   snapshots?" about their folder: Discard removes it, Save opens it.
// - A take paused by the user when the phone goes away stays the take's:
//   no question about its folder, whatever the answer would be, and the
//   take, its recording and session.json survive until its own stop.

#include "app/controller/VelmarinthApp.h"
#include "foundation/SettingsStore.h"
#include "gui/FloatingToolbar.h"
#include "gui/MainWindow.h"
#include "gui/OverlayWidget.h"
#include "gui/SessionViewer.h"
#include "media/FrameCapture.h"
#include "recording/archive/SessionRecap.h"
#include "recording/capture/SessionRecorder.h"
#include "tests/capture/MirrorTakeTestSupport.h"
#include "tests/media/VideoTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PhoneSender.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"
#include "tests/support/netns/NetworkLab.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

using namespace velmarinth;

namespace {

// Every wait on the program: generous, a loaded machine is slow.
constexpr int kWaitMs = test::sanitizerBound(60000);

// Answers the program's modal message boxes as a user would: each box that
// comes up is noted (title and text) and, when its title is the one asked
// for, answered with the button of that text (an empty text closes it as
// the Escape key does). Others are left alone.
class BoxAnswerer : public QObject {
public:
    BoxAnswerer(const QString &title, const QString &button) : m_title(title), m_button(button)
    {
        m_poll.setInterval(20);
        connect(&m_poll, &QTimer::timeout, this, [this] { look(); });
        m_poll.start();
    }
    QStringList seen() const { return m_seen; }
    int answered() const { return m_answered; }

private:
    void look()
    {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || box == m_last || !box->isVisible())
            return;
        m_last = box;
        m_seen << box->windowTitle() + QStringLiteral(" | ") + box->text();
        if (box->windowTitle() != m_title)
            return;
        ++m_answered;
        if (m_button.isEmpty()) {
            QTest::keyClick(box, Qt::Key_Escape);
            return;
        }
        for (QAbstractButton *button : box->buttons()) {
            if (button->text() == m_button) {
                button->click();
                return;
            }
        }
        qWarning() << "no button" << m_button << "on" << box->windowTitle();
    }

    QString m_title;
    QString m_button;
    QPointer<QMessageBox> m_last;
    QStringList m_seen;
    int m_answered = 0;
    QTimer m_poll;
};

QByteArray python(const QString &file, const QString &expression)
{
    QByteArray out;
    test::runProcess(test::TestEnv::python(),
                     {QStringLiteral("-c"),
                      QStringLiteral("import json,sys; d=json.load(open(sys.argv[1])); print(%1)").arg(expression), file},
                     &out);
    return out.trimmed();
}

} // namespace

class ControllerPhoneFlowsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void mirroringSnapshotsAreAskedAbout_data();
    void mirroringSnapshotsAreAskedAbout();
    void pausedTakeSurvivesThePhoneLeaving_data();
    void pausedTakeSurvivesThePhoneLeaving();

private:
    // The program as init leaves it, its window shown and active.
    bool startProgram();
    // The phone pairs, sets its streams up, records and streams the clip.
    bool connectPhone();
    bool tearPhoneDown();
    // Focus Mode from the window's own keys, then a click on the live
    // picture: a pin after the click's double-click wait.
    bool pinOnThePicture();
    // R on the window: the countdown, then the take.
    bool recordFromTheKeyboard();
    // A key pressed in the main window, as the user does: the window is the
    // active one first (the take's strip over the desktop may have been).
    bool pressInWindow(Qt::Key key, Qt::KeyboardModifiers modifiers = {});

    QTemporaryDir m_dir;
    QString m_sessions;
    test::TestClip m_clip;
    std::unique_ptr<VelmarinthApp> m_app;
    std::unique_ptr<test::PhoneSender> m_phone;
};

void ControllerPhoneFlowsTest::initTestCase()
{
    if (!test::NetworkLab::isolated())
        QSKIP(qPrintable(test::NetworkLab::skipReason()));
    // No Focus Mode offer waits for a click in the middle of a test.
    QSettings().setValue(QStringLiteral("ui/focusPromptDismissed"), true);
    QSettings().setValue(QStringLiteral("ui/focusTipsDismissed"), true);
    QVERIFY(m_dir.isValid());
    // Keep the update check on loopback (refused at once).
    SettingsStore::instance().save({{QStringLiteral("update_feed_url"), QStringLiteral("http://127.0.0.1:9/appcast.xml")}});
    // A moving portrait picture, ten seconds of it, an IDR every second.
    m_clip = test::makeClip(m_dir.path(), QStringLiteral("phone"), 320, 640, 300, {}, 30);
    QVERIFY(!m_clip.path.isEmpty());
    QLoggingCategory::setFilterRules(QStringLiteral("velmarinth.*.info=true"));
}

void ControllerPhoneFlowsTest::init()
{
    // Each case its own sessions folder.
    m_sessions = m_dir.filePath(QString::fromLatin1(QTest::currentTestFunction()) + QLatin1Char('_')
                                + QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('_')));
    QVERIFY(QDir().mkpath(m_sessions));
    SettingsStore::instance().save({{QStringLiteral("sessions_folder"), m_sessions}});
}

void ControllerPhoneFlowsTest::cleanup()
{
    if (m_phone) {
        m_phone->call("close");
        m_phone->stop();
        m_phone.reset();
    }
    if (m_app)
        m_app->shutdown();
    m_app.reset();
}

bool ControllerPhoneFlowsTest::startProgram()
{
    m_app = std::make_unique<VelmarinthApp>(VelmarinthApp::NetworkPorts::anyOnLoopback());
    MainWindow *window = m_app->mainWindow();
    window->show();
    window->activateWindow();
    if (!QTest::qWaitForWindowActive(window))
        return false;
    m_app->init();
    return m_app->isInitialised();
}

bool ControllerPhoneFlowsTest::connectPhone()
{
    m_phone = std::make_unique<test::PhoneSender>();
    if (!m_phone->start()
        || !m_phone->call("connect", {{"port", m_app->controlPort()}, {"name", "Test iPhone"}}).value("connected").toBool()
        || m_phone->call("info").value("status").toInt() != 200
        || m_phone->call("pair_transient").value("status").toInt() != 200
        || !m_phone->call("verify").value("encrypted").toBool()
        || m_phone->call("setup_session").value("status").toInt() != 200
        || m_phone->call("setup_streams", {{"stream_connection_id", 4321}}).value("status").toInt() != 200
        || m_phone->call("record").value("status").toInt() != 200
        || !m_phone->call("stream", {{"clip", m_clip.path}, {"fps", 30}}).value("started").toBool())
        return false;
    // Connected, and the picture is coming.
    return QTest::qWaitFor([this] { return m_app->isIphoneConnected() && m_app->frameCapture()->hasFrame(); }, kWaitMs);
}

bool ControllerPhoneFlowsTest::tearPhoneDown()
{
    m_phone->call("stop_stream");
    if (m_phone->call("teardown").value("status").toInt() != 200)
        return false;
    return QTest::qWaitFor([this] { return !m_app->isIphoneConnected(); }, kWaitMs);
}

bool ControllerPhoneFlowsTest::pinOnThePicture()
{
    MainWindow *window = m_app->mainWindow();
    if (!window->focusModeActive && !pressInWindow(Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier))
        return false;
    OverlayWidget *overlay = m_app->liveOverlayWidget();
    if (!QTest::qWaitFor([&] { return window->focusModeActive && overlay->isVisible() && overlay->width() > 10; },
                         kWaitMs))
        return false;
    recording::SessionRecap *recap = m_app->liveRecap();
    const qsizetype before = recap->items().size();
    QSignalSpy pins(overlay, &OverlayWidget::pinPlaced);
    QTest::mouseClick(overlay, Qt::LeftButton, {}, overlay->rect().center());
    return pins.wait(kWaitMs) && QTest::qWaitFor([&] { return recap->items().size() == before + 1; }, kWaitMs)
        && recap->waitForPendingWrites(kWaitMs);
}

bool ControllerPhoneFlowsTest::pressInWindow(Qt::Key key, Qt::KeyboardModifiers modifiers)
{
    MainWindow *window = m_app->mainWindow();
    window->activateWindow();
    if (!QTest::qWaitForWindowActive(window))
        return false;
    QTest::keyClick(window, key, modifiers);
    return true;
}

bool ControllerPhoneFlowsTest::recordFromTheKeyboard()
{
    if (!pressInWindow(Qt::Key_R))
        return false;
    return QTest::qWaitFor([this] { return m_app->sessionRecorder()->isRecording(); }, kWaitMs);
}

// A mirroring session without a take: its pin lands in a recap folder of
// its own, and when the phone goes the program asks about it.
void ControllerPhoneFlowsTest::mirroringSnapshotsAreAskedAbout_data()
{
    QTest::addColumn<QString>("answer");
    QTest::newRow("discard") << QStringLiteral("Discard");
    QTest::newRow("save") << QStringLiteral("Save");
}

void ControllerPhoneFlowsTest::mirroringSnapshotsAreAskedAbout()
{
    QFETCH(QString, answer);
    QVERIFY(startProgram());
    QVERIFY(connectPhone());
    QVERIFY(pinOnThePicture());
    const QString folder = m_app->liveRecap()->recapDir();
    QVERIFY(QFileInfo(folder).fileName().startsWith(QLatin1String("recap_")));
    QCOMPARE(python(folder + QStringLiteral("/recap.json"), QStringLiteral("len(d['items'])")), QByteArray("1"));

    BoxAnswerer answerer(QStringLiteral("Save snapshots?"), answer);
    QVERIFY(tearPhoneDown());
    QTRY_COMPARE_WITH_TIMEOUT(answerer.answered(), 1, kWaitMs);
    QCOMPARE(answerer.seen(), QStringList{QStringLiteral("Save snapshots? | You captured 1 snapshot(s) while mirroring.")});
    if (answer == QLatin1String("Discard")) {
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(folder), kWaitMs);
        QVERIFY(m_app->liveRecap()->items().isEmpty());
    } else {
        // The snapshots open for review.
        QTRY_COMPARE_WITH_TIMEOUT(m_app->mainWindow()->currentPage(), MainWindow::StagePage, kWaitMs);
        QCOMPARE(QDir::cleanPath(m_app->mainWindow()->sessionViewer->sessionDir()), QDir::cleanPath(folder));
        QVERIFY(QFileInfo::exists(folder + QStringLiteral("/recap.json")));
    }
}

// Mirror, record (R), pin, pause (P); then the phone stops mirroring. The
// take is paused and stays the take's: nothing asks about its folder, and
// whatever the answer to such a question would be, the take goes on to its
// own stop (Shift+R) with its folder, its recording and its session.json.
void ControllerPhoneFlowsTest::pausedTakeSurvivesThePhoneLeaving_data()
{
    QTest::addColumn<QString>("answer");
    QTest::newRow("discard") << QStringLiteral("Discard");
    QTest::newRow("save") << QStringLiteral("Save");
    QTest::newRow("closed") << QString();
}

void ControllerPhoneFlowsTest::pausedTakeSurvivesThePhoneLeaving()
{
    QFETCH(QString, answer);
    test::LogCapture log;
    QVERIFY(startProgram());
    QVERIFY(connectPhone());
    recording::SessionRecorder *recorder = m_app->sessionRecorder();
    QVERIFY(recordFromTheKeyboard());
    const QString take = QDir::cleanPath(recorder->sessionDir());
    QVERIFY(!take.isEmpty());
    QVERIFY(pinOnThePicture());
    QCOMPARE(QDir::cleanPath(m_app->liveRecap()->recapDir()), take);
    QVERIFY(pressInWindow(Qt::Key_P));
    QVERIFY(recorder->isPaused());

    BoxAnswerer answerer(QStringLiteral("Save snapshots?"), answer);
    QVERIFY(tearPhoneDown());
    // The teardown's own routing has run once the event loop turned over.
    QTest::qWait(0);
    QCoreApplication::processEvents();
    QVERIFY(recorder->isRecording());
    QVERIFY(recorder->isPaused());
    QVERIFY(QFileInfo(take).isDir());

    // The take ends by its own stop.
    QSignalSpy stopped(recorder, &recording::SessionRecorder::recordingStopped);
    QVERIFY(pressInWindow(Qt::Key_R, Qt::ShiftModifier));
    QVERIFY(stopped.wait(kWaitMs) || stopped.size() == 1);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(take + QStringLiteral("/session.json")), kWaitMs);
    QCOMPARE(answerer.answered(), 0);
    QVERIFY2(answerer.seen().filter(QStringLiteral("Save snapshots?")).isEmpty(), qPrintable(answerer.seen().join('\n')));

    QVERIFY(QFileInfo(take).isDir());
    const test::capture::MediaInfo info = test::capture::probeMedia(take + QStringLiteral("/recording.mp4"));
    QVERIFY2(info.ok && info.videoStreams == 1, qPrintable(info.raw));
    QCOMPARE(python(take + QStringLiteral("/session.json"), QStringLiteral("d['session_id']")),
             QFileInfo(take).fileName().toUtf8());
    // The pin stays with the take.
    QCOMPARE(python(take + QStringLiteral("/recap.json"), QStringLiteral("[i['type'] for i in d['items']]")),
             QByteArray("['pin']"));
    QCOMPARE(log.count(QStringLiteral("rename source missing")), 0);
    QCOMPARE(log.count(QStringLiteral("Could not write session.json")), 0);
}

VELMARINTH_NETNS_TEST_MAIN(ControllerPhoneFlowsTest)
#include "tst_controller_phone_flows.moc"
