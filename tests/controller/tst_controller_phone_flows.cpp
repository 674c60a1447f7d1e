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
// - A take the phone's leaving paused, stopped afterwards: the editor lists
//   its pin once, and the window and the sidebar say no phone is connected.
// - A phone that connects again is offered the last session's snapshots
//   when that session ended a moment ago, keeps what the feed shows within
//   the same run, and starts fresh otherwise.
// - The take's snapshots of taps on the picture become one sidebar card
//   each, with their thumbnail; a pin is one card (the recap's); a take
//   that starts with nothing in the recap starts with an empty feed.
// - A screenshot (S) flashes the live picture.

#include "app/controller/VelmarinthApp.h"
#include "foundation/SettingsStore.h"
#include "gui/FloatingToolbar.h"
#include "gui/MainWindow.h"
#include "gui/OverlayWidget.h"
#include "gui/SessionViewer.h"
#include "gui/Sidebar.h"
#include "media/FrameCapture.h"
#include "recording/archive/SessionRecap.h"
#include "recording/archive/SnapshotTracker.h"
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
#include <QDialog>
#include <QLabel>
#include <QPushButton>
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

// The snapshot cards of the sidebar's feed whose badge names `kind`.
int feedCards(Sidebar *sidebar, const QString &kind)
{
    int n = 0;
    for (QLabel *badge : sidebar->findChildren<QLabel *>(QStringLiteral("liveSnapshotBadge")))
        if (badge->text() == Sidebar::snapshotKindLabel(kind) && badge->window() == sidebar->window()
            && !badge->parentWidget()->parentWidget()->isHidden())
            ++n;
    return n;
}

int allFeedCards(Sidebar *sidebar)
{
    int n = 0;
    for (QWidget *card : sidebar->findChildren<QWidget *>(QStringLiteral("liveSnapshotCard")))
        if (!card->isHidden())
            ++n;
    return n;
}

// A draft of an earlier mirroring session in `sessions`: a recap folder
// with two snapshots (pin 3 and an annotation) whose recap.json was written
// `ageSeconds` ago.
QString makeDraft(const QString &sessions, qint64 ageSeconds)
{
    const QString folder = sessions + QStringLiteral("/recap_20260101_120000");
    QDir().mkpath(folder);
    QImage picture(320, 640, QImage::Format_RGB32);
    picture.fill(Qt::darkMagenta);
    picture.save(folder + QStringLiteral("/pin_003.jpg"));
    picture.save(folder + QStringLiteral("/annotation_004.jpg"));
    const QString stamp = QDateTime::currentDateTime().addSecs(-ageSeconds).toString(Qt::ISODate);
    QFile manifest(folder + QStringLiteral("/recap.json"));
    manifest.open(QIODevice::WriteOnly);
    manifest.write(QStringLiteral(R"({"version":1,"items":[)"
                                  R"({"type":"pin","pinNumber":3,"file":"pin_003.jpg","timestamp":"%1"},)"
                                  R"({"type":"annotation","pinNumber":-1,"file":"annotation_004.jpg","timestamp":"%1"}]})")
                       .arg(stamp)
                       .toUtf8());
    manifest.close();
    QFile written(folder + QStringLiteral("/recap.json"));
    if (written.open(QIODevice::ReadWrite))
        written.setFileTime(QDateTime::currentDateTime().addSecs(-ageSeconds), QFileDevice::FileModificationTime);
    return folder;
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
    void stoppedTakeListsItsPinOnceAndEndsIdle();
    void lastSnapshotsOfferedOnReconnect_data();
    void lastSnapshotsOfferedOnReconnect();
    void liveSnapshotsKeptOnReconnect();
    void tapSnapshotsBecomeOneCardEach();
    void takeStartsWithAnEmptyFeed();
    void screenshotFlashesThePicture();

private:
    // The program as init leaves it, its window shown and active.
    // With `manualClock`, the controller's monotonic clock is m_now, which
    // the test moves on (past the record button's guard after a stop).
    bool startProgram(bool manualClock = false);
    // The phone pairs, sets its streams up, records and streams the clip.
    bool connectPhone();
    bool tearPhoneDown();
    // Focus Mode from the window's own keys, then a click on the live
    // picture: a pin after the click's double-click wait.
    bool pinOnThePicture();
    // A double click on the live picture: two taps, and the zoom in (or out).
    bool doubleClickThePicture();
    // Two double clicks zoom the picture in and out again; however long
    // the machine takes between them, the zoom is never held long enough to
    // become a recap item of its own.
    void zoomsNeverDwell();
    bool enterFocusMode();
    // R on the window: the countdown, then the take.
    bool recordFromTheKeyboard();
    // The program started, the phone mirroring and a take recording (from
    // the keyboard): the take's folder, empty when any of it failed.
    QString recordAMirrorTake();
    // A key pressed in the main window, as the user does: the window is the
    // active one first (the take's strip over the desktop may have been).
    bool pressInWindow(Qt::Key key, Qt::KeyboardModifiers modifiers = {});

    QTemporaryDir m_dir;
    QString m_sessions;
    test::TestClip m_clip;
    std::unique_ptr<VelmarinthApp> m_app;
    std::unique_ptr<test::PhoneSender> m_phone;
    qint64 m_now = 1000000;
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
    // A moving portrait picture, thirty seconds of it, an IDR every second.
    m_clip = test::makeClip(m_dir.path(), QStringLiteral("phone"), 320, 640, 900, {}, 30);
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

bool ControllerPhoneFlowsTest::startProgram(bool manualClock)
{
    m_app = std::make_unique<VelmarinthApp>(VelmarinthApp::NetworkPorts::anyOnLoopback());
    if (manualClock)
        m_app->setClock([this] { return m_now; });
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

bool ControllerPhoneFlowsTest::enterFocusMode()
{
    MainWindow *window = m_app->mainWindow();
    if (!window->focusModeActive && !pressInWindow(Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier))
        return false;
    OverlayWidget *overlay = m_app->liveOverlayWidget();
    return QTest::qWaitFor([&] { return window->focusModeActive && overlay->isVisible() && overlay->width() > 10; },
                           kWaitMs);
}

bool ControllerPhoneFlowsTest::doubleClickThePicture()
{
    if (!enterFocusMode())
        return false;
    // Through the window, as the pointer does it: a press, then the second
    // press that makes it a double click.
    OverlayWidget *overlay = m_app->liveOverlayWidget();
    QWidget *window = overlay->window();
    QTest::mouseDClick(window->windowHandle(), Qt::LeftButton, {}, overlay->mapTo(window, overlay->rect().center()));
    return true;
}

void ControllerPhoneFlowsTest::zoomsNeverDwell()
{
    VelmarinthApp::PresenterTimings timings;
    timings.zoomDwellMs = 24 * 3600 * 1000;
    m_app->setPresenterTimings(timings);
}

bool ControllerPhoneFlowsTest::pinOnThePicture()
{
    if (!enterFocusMode())
        return false;
    OverlayWidget *overlay = m_app->liveOverlayWidget();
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

QString ControllerPhoneFlowsTest::recordAMirrorTake()
{
    if (!startProgram() || !connectPhone() || !recordFromTheKeyboard())
        return {};
    return QDir::cleanPath(m_app->sessionRecorder()->sessionDir());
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
    const QString take = recordAMirrorTake();
    QVERIFY(!take.isEmpty());
    recording::SessionRecorder *recorder = m_app->sessionRecorder();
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

// The phone leaves a recording take: the take waits, paused, and the window
// and the sidebar say so. The user stops it afterwards: the editor opens on
// the take with its pin listed once, and the window and the sidebar say no
// phone is connected.
void ControllerPhoneFlowsTest::stoppedTakeListsItsPinOnceAndEndsIdle()
{
    test::LogCapture log;
    const QString take = recordAMirrorTake();
    QVERIFY(!take.isEmpty());
    recording::SessionRecorder *recorder = m_app->sessionRecorder();
    QVERIFY(pinOnThePicture());
    QTRY_VERIFY_WITH_TIMEOUT(m_app->snapshotTracker()->pendingJobs() == 0, kWaitMs);
    // The pin is one card in the feed: the recap's (the snapshot tracker
    // recorded the same moment).
    QCOMPARE(m_app->snapshotTracker()->snapshots().size(), 1);
    QCOMPARE(feedCards(m_app->mainWindow()->sidebar, QStringLiteral("pin")), 1);
    QCOMPARE(allFeedCards(m_app->mainWindow()->sidebar), 1);
    QVERIFY(tearPhoneDown());
    QVERIFY(recorder->isPaused());
    MainWindow *window = m_app->mainWindow();
    Sidebar *sidebar = window->sidebar;
    QCOMPARE(window->statusText->text(), QStringLiteral("Recording paused — iPhone disconnected"));
    QCOMPARE(sidebar->statusLabel->text(), QStringLiteral("Recording paused — reconnect to resume"));

    QSignalSpy stopped(recorder, &recording::SessionRecorder::recordingStopped);
    QVERIFY(pressInWindow(Qt::Key_R, Qt::ShiftModifier));
    QVERIFY(stopped.wait(kWaitMs) || stopped.size() == 1);
    QCOMPARE(window->statusText->text(), QStringLiteral("Waiting for AirPlay connection..."));
    QCOMPARE(sidebar->statusLabel->text(), QStringLiteral("Waiting for connection"));
    // The take's review: session.json lists the pin as a snapshot of the
    // take, recap.json as the pin; the editor, one pin.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(take + QStringLiteral("/session.json")), kWaitMs);
    QCOMPARE(python(take + QStringLiteral("/session.json"), QStringLiteral("[k['source'] for k in d['keyframes']]")),
             QByteArray("['pin']"));
    SessionViewer *viewer = window->sessionViewer;
    QTRY_COMPARE_WITH_TIMEOUT(QDir::cleanPath(viewer->sessionDir()), take, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(viewer->recap() && !viewer->recap()->items().isEmpty(), kWaitMs);
    QCOMPARE(viewer->recap()->items().size(), 1);
    QCOMPARE(viewer->recap()->items().constFirst().type, QStringLiteral("pin"));
    QCOMPARE(viewer->recap()->items().constFirst().pinNumber, 1);
    QCOMPARE(log.count(QStringLiteral("merge: brought in")), 0);
    // Still idle once the review is up.
    QCOMPARE(window->statusText->text(), QStringLiteral("Waiting for AirPlay connection..."));
}

void ControllerPhoneFlowsTest::lastSnapshotsOfferedOnReconnect_data()
{
    QTest::addColumn<qint64>("ageSeconds"); // -1: no draft
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("offered");
    QTest::addColumn<int>("restored");
    QTest::addColumn<QString>("logged");
    QTest::newRow("ended 4 minutes ago, resumed") << qint64(240) << QStringLiteral("Resume") << true << 2
                                                  << QStringLiteral("Resume: restored 2 recap snapshots from");
    QTest::newRow("ended 4 minutes ago, started fresh") << qint64(240) << QStringLiteral("Start fresh") << true << 0
                                                        << QStringLiteral("Recap: started a fresh session.");
    QTest::newRow("ended 6 minutes ago") << qint64(360) << QString() << false << 0
                                         << QStringLiteral("(> resume window) — starting fresh.");
    QTest::newRow("no draft") << qint64(-1) << QString() << false << 0
                              << QStringLiteral("Recap: started a fresh session.");
}

// The phone connects to a program that has not captured anything yet in
// this run, with the recap draft an earlier session left (or none).
void ControllerPhoneFlowsTest::lastSnapshotsOfferedOnReconnect()
{
    QFETCH(qint64, ageSeconds);
    QFETCH(QString, answer);
    QFETCH(bool, offered);
    QFETCH(int, restored);
    QFETCH(QString, logged);
    const QString draft = ageSeconds >= 0 ? makeDraft(m_sessions, ageSeconds) : QString();
    test::LogCapture log;
    QVERIFY(startProgram());
    BoxAnswerer answerer(QStringLiteral("Resume last session?"), answer);
    QVERIFY(connectPhone());
    if (offered)
        QTRY_COMPARE_WITH_TIMEOUT(answerer.answered(), 1, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(logged), kWaitMs);
    QCOMPARE(answerer.answered(), offered ? 1 : 0);
    if (offered)
        QCOMPARE(answerer.seen(), QStringList{QStringLiteral("Resume last session? | Resume your last session?")});
    recording::SessionRecap *recap = m_app->liveRecap();
    QCOMPARE(int(recap->items().size()), restored);
    Sidebar *sidebar = m_app->mainWindow()->sidebar;
    QCOMPARE(allFeedCards(sidebar), restored);
    if (restored > 0)
        QCOMPARE(QDir::cleanPath(recap->recapDir()), QDir::cleanPath(draft));
    // The next pin follows the restored ones, or starts at 1.
    QSignalSpy pins(m_app->liveOverlayWidget(), &OverlayWidget::pinPlaced);
    QVERIFY(pinOnThePicture());
    QCOMPARE(pins.constFirst().constFirst().toInt(), restored > 0 ? 4 : 1);
    if (!draft.isEmpty())
        QVERIFY(QFileInfo::exists(draft + QStringLiteral("/recap.json"))); // never deleted by the offer
}

// Within one run, the snapshots the user kept stay in the feed when the
// phone comes back: nothing is asked.
void ControllerPhoneFlowsTest::liveSnapshotsKeptOnReconnect()
{
    test::LogCapture log;
    QVERIFY(startProgram());
    QVERIFY(connectPhone());
    QVERIFY(pinOnThePicture());
    {
        BoxAnswerer keep(QStringLiteral("Save snapshots?"), QStringLiteral("Save"));
        QVERIFY(tearPhoneDown());
        QTRY_COMPARE_WITH_TIMEOUT(keep.answered(), 1, kWaitMs);
    }
    m_phone->call("close");
    m_phone->stop();
    BoxAnswerer resume(QStringLiteral("Resume last session?"), QStringLiteral("Start fresh"));
    QVERIFY(connectPhone());
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Reconnect: recap panel has 1 live snapshots — preserving, no prompt.")),
                             kWaitMs);
    QCOMPARE(resume.answered(), 0);
    QCOMPARE(m_app->liveRecap()->items().size(), 1);
}

// Taps on the live picture that change it become the take's snapshots:
// each is one card in the sidebar's feed, with its thumbnail from the
// take's keyframes/ folder.
void ControllerPhoneFlowsTest::tapSnapshotsBecomeOneCardEach()
{
    QVERIFY(!recordAMirrorTake().isEmpty());
    Sidebar *sidebar = m_app->mainWindow()->sidebar;
    recording::SnapshotTracker *tracker = m_app->snapshotTracker();

    // Two double clicks: the taps change the moving picture and are
    // promoted (one snapshot: they come within its merge window); the zoom
    // in and out again is over before it would become a recap item.
    zoomsNeverDwell();
    QVERIFY(doubleClickThePicture());
    QVERIFY(doubleClickThePicture());
    QTRY_COMPARE_WITH_TIMEOUT(feedCards(sidebar, QStringLiteral("click")), 1, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(tracker->pendingJobs() == 0, kWaitMs);
    QCOMPARE(tracker->snapshots().size(), 1);
    const recording::SnapshotInfo tap = tracker->snapshots().constLast();
    QCOMPARE(tap.source, QStringLiteral("click"));
    QVERIFY(QFileInfo::exists(tracker->sessionDir() + QLatin1Char('/') + tap.thumbnailPath));
    // Announced more than once (captured, merged, its pictures written):
    // still one card, and it shows the thumbnail.
    QCOMPARE(feedCards(sidebar, QStringLiteral("click")), 1);
    QCOMPARE(allFeedCards(sidebar), 1);
    for (QLabel *badge : sidebar->findChildren<QLabel *>(QStringLiteral("liveSnapshotBadge"))) {
        if (badge->text() != Sidebar::snapshotKindLabel(QStringLiteral("click")))
            continue;
        QWidget *card = badge->parentWidget()->parentWidget();
        bool picture = false;
        for (QLabel *label : card->findChildren<QLabel *>())
            picture = picture || !label->pixmap().isNull();
        QVERIFY(picture);
        auto *title = card->findChild<QLabel *>(QStringLiteral("liveSnapshotTitle"));
        QVERIFY(title);
        QCOMPARE(title->text(), QStringLiteral("(no text)")); // no text recognition here
    }
}

// A take that starts while the live recap holds nothing starts with an
// empty feed: the cards of the last take's taps go.
void ControllerPhoneFlowsTest::takeStartsWithAnEmptyFeed()
{
    QVERIFY(startProgram(true));
    QVERIFY(connectPhone());
    recording::SessionRecorder *recorder = m_app->sessionRecorder();
    QVERIFY(recordFromTheKeyboard());
    Sidebar *sidebar = m_app->mainWindow()->sidebar;
    zoomsNeverDwell();
    QVERIFY(doubleClickThePicture());
    QVERIFY(doubleClickThePicture());
    QTRY_COMPARE_WITH_TIMEOUT(feedCards(sidebar, QStringLiteral("click")), 1, kWaitMs);
    QVERIFY(m_app->liveRecap()->items().isEmpty());

    // Stopped in the take's Focus Mode: the user keeps mirroring.
    QSignalSpy stopped(recorder, &recording::SessionRecorder::recordingStopped);
    QVERIFY(pressInWindow(Qt::Key_R, Qt::ShiftModifier));
    QVERIFY(stopped.wait(kWaitMs) || stopped.size() == 1);
    QDialog *choice = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((choice = m_app->mainWindow()->findChild<QDialog *>(QStringLiteral("iphoneStopChoice")))
                                 && choice->isVisible(),
                             kWaitMs);
    choice->findChild<QPushButton *>(QStringLiteral("stagePillQuiet"))->click();
    QTRY_VERIFY_WITH_TIMEOUT(!recorder->isFinishing(), kWaitMs);
    QCOMPARE(feedCards(sidebar, QStringLiteral("click")), 1);

    // The next take from the "Record again" pill that keeping on brought.
    m_now += 1300; // past the record button's guard after a stop
    QWidget *pill = m_app->recordAgainPill();
    QVERIFY(pill && pill->isVisible());
    pill->findChild<QPushButton *>(QStringLiteral("recordAgainBtn"))->click();
    QTRY_VERIFY_WITH_TIMEOUT(recorder->isRecording(), kWaitMs);
    QCOMPARE(allFeedCards(sidebar), 0);
}

// S takes a screenshot: the live picture flashes at once, the file follows.
void ControllerPhoneFlowsTest::screenshotFlashesThePicture()
{
    QVERIFY(startProgram());
    QVERIFY(connectPhone());
    OverlayWidget *overlay = m_app->liveOverlayWidget();
    QCOMPARE(overlay->flashAlpha(), 0.0f);
    QVERIFY(pressInWindow(Qt::Key_S));
    QVERIFY(overlay->flashAlpha() > 0.5f);
    QTRY_COMPARE_WITH_TIMEOUT(QDir(m_sessions + QStringLiteral("/manual_screenshots")).entryList(QDir::Files).size(), 1,
                              kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(overlay->flashAlpha(), 0.0f, kWaitMs); // it fades
}

VELMARINTH_NETNS_TEST_MAIN(ControllerPhoneFlowsTest)
#include "tst_controller_phone_flows.moc"
