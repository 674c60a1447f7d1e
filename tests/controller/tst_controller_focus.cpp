// Focus Mode from the console through the controller, on the real main
// window (offscreen) and the real live overlay: the offer after a connect
// (dismissed key, choices, a reconnect within the gap, a disconnect while it
// is open, a dialog gone during its run), the tips, the disconnect prompt
// (asked twice, its two answers), the window's end-session request with and
// without a take, where a session's end lands (a table of session folders),
// and the live view's wiring (overlay interactive only in Focus Mode, on the
// picture or the content area; the zoom threshold; toggles while Focus Mode
// is unavailable; leaving Focus Mode mid-take).
//
// The modal dialogs are answered through the controller's dialog runner,
// which clicks their real buttons instead of running a nested event loop.

#include "analytics/AnalyticsManager.h"
#include "app/controller/VelmarinthApp.h"
#include "gui/FloatingToolbar.h"
#include "gui/FocusPromptDialog.h"
#include "gui/OverlayWidget.h"
#include "media/FrameCapture.h"
#include "media/VideoWidget.h"
#include "recording/capture/SessionRecorder.h"
#include "recording/archive/SessionRecap.h"
#include "tests/controller/LibraryViewDoubles.h"
#include "tests/controller/PresenterDoubles.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestMain.h"
#include "tests/support/netns/NetworkLab.h"

#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPushButton>
#include <QSettings>
#include <QAbstractButton>
#include <QMessageBox>
#include <QTemporaryDir>

#include <memory>

using namespace velmarinth;

namespace {

const QString kPromptKey = QStringLiteral("ui/focusPromptDismissed");
const QString kTipsKey = QStringLiteral("ui/focusTipsDismissed");

// How a test answers a dialog: tick "Don't show this again" or not, then
// press the button with this object name ("primary", "secondary"); an empty
// name returns without a press (as Esc would).
struct Answer {
    bool tick = false;
    QString button;
};

int answer(QDialog *dialog, const Answer &a)
{
    if (QCheckBox *box = dialog->findChild<QCheckBox *>())
        box->setChecked(a.tick);
    if (!a.button.isEmpty()) {
        auto *button = dialog->findChild<QPushButton *>(a.button);
        if (!button)
            return -1;
        button->click();
        return dialog->result();
    }
    dialog->reject();
    return QDialog::Rejected;
}

// The events this controller queued (an earlier controller's unsent ones
// come back from the pending file first: `skip` of them are left out).
QList<QJsonObject> events(VelmarinthApp &app, const QString &name, qsizetype skip)
{
    QList<QJsonObject> out;
    if (!app.analytics())
        return out;
    const QList<analytics::AnalyticsEvent> queued = app.analytics()->queuedEvents();
    for (const analytics::AnalyticsEvent &event : queued.mid(skip)) {
        if (event.eventName == name)
            out.append(event.payload);
    }
    return out;
}

// A controller on line with short waits and a clock the test moves.
struct Rig {
    qint64 now = 1000000;
    std::unique_ptr<VelmarinthApp> app;
    int offers = 0;
    int tips = 0;
    Answer offerAnswer;
    Answer tipsAnswer;
    // Runs inside the offer before it is answered (a disconnect, say).
    std::function<void(QDialog *)> duringOffer;

    Rig()
    {
        app = std::make_unique<VelmarinthApp>(VelmarinthApp::NetworkPorts::anyOnLoopback());
        app->setClock([this] { return now; });
        VelmarinthApp::FocusTimings timings;
        timings.offerDelayMs = 30;
        timings.tipsDelayMs = 30;
        timings.overlayPlaceMs = 10;
        timings.overlayRetryMs = 10;
        app->setFocusTimings(timings);
        app->setDialogRunner([this](QDialog *dialog) {
            if (qobject_cast<FocusPromptDialog *>(dialog)) {
                ++offers;
                if (duringOffer)
                    duringOffer(dialog);
                return answer(dialog, offerAnswer);
            }
            if (qobject_cast<FocusTipsDialog *>(dialog)) {
                ++tips;
                return answer(dialog, tipsAnswer);
            }
            // A phone connecting is offered the snapshots an earlier test
            // left: these tests start fresh.
            if (auto *box = qobject_cast<QMessageBox *>(dialog);
                box && box->windowTitle() == QLatin1String("Resume last session?")) {
                for (QAbstractButton *button : box->buttons())
                    if (button->text() == QLatin1String("Start fresh"))
                        button->click();
            }
            return -1;
        });
        app->init();
        earlierEvents = app->analytics() ? app->analytics()->queuedEvents().size() : 0;
        app->mainWindow()->resize(1000, 800);
        app->mainWindow()->show();
    }
    VelmarinthApp *operator->() { return app.get(); }
    QList<QJsonObject> sent(const QString &name) { return events(*app, name, earlierEvents); }
    qsizetype earlierEvents = 0;
    MainWindow *window() { return app->mainWindow(); }
};

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

QList<QDialog *> disconnectPrompts(MainWindow *window)
{
    QList<QDialog *> open;
    for (QDialog *d : window->findChildren<QDialog *>(QStringLiteral("focusDisconnectPrompt"))) {
        if (d->isVisible())
            open.append(d);
    }
    return open;
}

} // namespace

Q_DECLARE_METATYPE(Answer)

class ControllerFocusTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void offer_data();
    void offer();
    void offerAfterAReconnectWithinTheGap();
    void offerGoneDuringItsRunIsNeverRead();
    void noQuestionWhileQuitting();
    void tipsShowOnceDismissed();
    void disconnectPromptAskedTwiceShowsOne();
    void disconnectPromptAnswers();
    void endSessionRequested();
    void routing_data();
    void routing();
    void routingWithoutAViewerStaysIdle();
    void overlayInteractiveOnlyInFocusMode();
    void liveZoomThreshold();
    void focusTogglesWhileUnavailableChangeNothing();
    void leavingFocusMidTakeKeepsThePage();
    void takeRecordsOverlayMarks();
};

void ControllerFocusTest::initTestCase()
{
    if (!test::NetworkLab::isolated())
        QSKIP(qPrintable(test::NetworkLab::skipReason()));
}

void ControllerFocusTest::init()
{
    QSettings settings;
    settings.remove(kPromptKey);
    settings.remove(kTipsKey);
    settings.remove(QStringLiteral("FocusMode/enabled"));
}

void ControllerFocusTest::offer_data()
{
    QTest::addColumn<bool>("dismissedBefore");
    QTest::addColumn<Answer>("reply");
    QTest::addColumn<bool>("disconnectWhileOpen");
    QTest::addColumn<int>("offersShown");
    QTest::addColumn<QString>("choice");
    QTest::addColumn<bool>("keyAfter");
    QTest::addColumn<bool>("focusAfter");

    QTest::newRow("dismissed: no offer") << true << Answer {} << false << 0 << QString() << true << false;
    QTest::newRow("not now, box ticked") << false << Answer {true, QStringLiteral("secondary")} << false << 1
                                         << QStringLiteral("stay") << true << false;
    QTest::newRow("not now") << false << Answer {false, QStringLiteral("secondary")} << false << 1
                             << QStringLiteral("stay") << false << false;
    QTest::newRow("full screen") << false << Answer {false, QStringLiteral("primary")} << false << 1
                                 << QStringLiteral("full_screen") << false << true;
    QTest::newRow("disconnect while open") << false << Answer {} << true << 1 << QStringLiteral("disconnected")
                                           << false << false;
}

void ControllerFocusTest::offer()
{
    QFETCH(bool, dismissedBefore);
    QFETCH(Answer, reply);
    QFETCH(bool, disconnectWhileOpen);
    QFETCH(int, offersShown);
    QFETCH(QString, choice);
    QFETCH(bool, keyAfter);
    QFETCH(bool, focusAfter);

    if (dismissedBefore)
        QSettings().setValue(kPromptKey, true);
    Rig rig;
    rig.offerAnswer = reply;
    if (disconnectWhileOpen) {
        // The phone goes while the offer is up: the teardown rejects it.
        rig.duringOffer = [&rig](QDialog *dialog) {
            rig->disconnectIphone("iphone");
            QVERIFY(!dialog->isVisible() || dialog->result() == QDialog::Rejected);
        };
    }
    rig->onClientConnected(QStringLiteral("Test iPhone"));
    QVERIFY(rig.window()->focusModeAvailable);
    if (offersShown > 0)
        QTRY_COMPARE(rig.offers, offersShown);
    else
        QTest::qWait(200);
    QCOMPARE(rig.offers, offersShown);
    QVERIFY(!rig->focusPrompt());

    QCOMPARE(QSettings().value(kPromptKey, false).toBool(), keyAfter);
    QCOMPARE(rig.window()->focusModeActive, focusAfter);
    QCOMPARE(rig->isConsoleFocusEntered(), focusAfter);
    const QList<QJsonObject> sent = rig.sent(QStringLiteral("focus_prompt"));
    if (choice.isEmpty()) {
        QVERIFY(sent.isEmpty());
    } else {
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.at(0).value(QLatin1String("choice")).toString(), choice);
        QCOMPARE(sent.at(0).value(QLatin1String("dont_show_again")).toBool(), reply.tick);
    }
    if (focusAfter) {
        QCOMPARE(rig.window()->focusModeReason, int(FocusModeReason::Console));
        QVERIFY(rig.window()->mainPageLive);
    }
}

void ControllerFocusTest::offerAfterAReconnectWithinTheGap()
{
    Rig rig;
    rig.offerAnswer = Answer {false, QStringLiteral("secondary")};
    rig->onClientConnected(QStringLiteral("Test iPhone"));
    QTRY_COMPARE(rig.offers, 1);
    // The same phone again 5 s later: a repeated connection, no offer.
    rig.now += 5000;
    rig->onClientConnected(QStringLiteral("Test iPhone"));
    QTest::qWait(200);
    QCOMPARE(rig.offers, 1);
    // Past the gap it is a fresh session again.
    rig.now += 10000;
    rig->onClientConnected(QStringLiteral("Test iPhone"));
    QTRY_COMPARE(rig.offers, 2);

    // Two fresh connects close together (a teardown between them): one
    // offer open at a time, the second finds it and only raises it.
    int open = 0;
    int most = 0;
    rig.duringOffer = [&](QDialog *) {
        most = std::max(most, ++open);
        QTest::qWait(100); // the second scheduled offer comes due meanwhile
        --open;
    };
    rig->onTeardown();
    rig->onClientConnected(QStringLiteral("Test iPhone"));
    rig->onTeardown();
    rig->onClientConnected(QStringLiteral("Test iPhone"));
    QTRY_VERIFY(rig.offers >= 3);
    QTest::qWait(200);
    QCOMPARE(most, 1);
}

void ControllerFocusTest::offerGoneDuringItsRunIsNeverRead()
{
    // The window's teardown destroys the dialog while it runs: nothing is
    // read from it afterwards, nothing is stored, no Focus Mode.
    {
        Rig rig;
        rig.app->setDialogRunner([&rig](QDialog *dialog) {
            ++rig.offers;
            delete dialog;
            return int(QDialog::Rejected);
        });
        rig->onClientConnected(QStringLiteral("Test iPhone"));
        QTRY_COMPARE(rig.offers, 1);
        QTest::qWait(50);
        QVERIFY(!rig->focusPrompt());
        QVERIFY(!rig.window()->focusModeActive);
        QVERIFY(!QSettings().contains(kPromptKey));
        QVERIFY(rig.sent(QStringLiteral("focus_prompt")).isEmpty());
    }
    // The program ends (the controller goes) during the run.
    {
        auto rig = std::make_unique<Rig>();
        bool ran = false;
        Rig *raw = rig.get();
        raw->app->setDialogRunner([&rig, &ran](QDialog *) {
            ran = true;
            rig.reset();
            return int(QDialog::Accepted);
        });
        raw->app->onClientConnected(QStringLiteral("Test iPhone"));
        QTRY_VERIFY(ran);
        QVERIFY(!rig);
    }
}

void ControllerFocusTest::noQuestionWhileQuitting()
{
    // The offer's and the tips' timers still run when the program quits
    // (the shutdown waits in event loops of its own): neither asks then.
    VelmarinthApp::FocusTimings timings;
    timings.offerDelayMs = 300;
    timings.tipsDelayMs = 300;
    {
        Rig rig;
        rig->setFocusTimings(timings);
        rig->onClientConnected(QStringLiteral("Test iPhone"));
        rig->shutdown();
        QTest::qWait(900);
        QCOMPARE(rig.offers, 0);
    }
    {
        Rig rig;
        rig->setFocusTimings(timings);
        rig->onClientConnected(QStringLiteral("Test iPhone"));
        rig->enterConsoleFocus();
        QTRY_VERIFY(rig.window()->focusModeActive);
        rig->shutdown();
        QTest::qWait(900);
        QCOMPARE(rig.tips, 0);
    }
}

void ControllerFocusTest::tipsShowOnceDismissed()
{
    Rig rig;
    rig.offerAnswer = Answer {false, QStringLiteral("primary")};
    rig.tipsAnswer = Answer {true, QStringLiteral("primary")};
    rig->onClientConnected(QStringLiteral("Test iPhone"));
    QTRY_VERIFY(rig.window()->focusModeActive);
    QTRY_COMPARE(rig.tips, 1);
    QVERIFY(QSettings().value(kTipsKey).toBool());
    QVERIFY(!rig->focusTips());

    // Dismissed: entering again shows none.
    rig.window()->deactivateFocusMode();
    rig->enterConsoleFocus();
    QTRY_VERIFY(rig.window()->focusModeActive);
    QTest::qWait(200);
    QCOMPARE(rig.tips, 1);

    // Focus Mode for an iPhone take's sake shows no tips either.
    QSettings().remove(kTipsKey);
    rig.window()->deactivateFocusMode();
    rig.window()->activateFocusModeAndEnable(FocusModeReason::RecordingIPhone);
    QTest::qWait(200);
    QCOMPARE(rig.tips, 1);
}

void ControllerFocusTest::disconnectPromptAskedTwiceShowsOne()
{
    Rig rig;
    QSettings().setValue(kPromptKey, true);
    rig->onClientConnected(QStringLiteral("Test iPhone"));
    rig->showFocusDisconnectPrompt();
    QDialog *first = rig->focusDisconnectPrompt();
    QVERIFY(first);
    rig->showFocusDisconnectPrompt();
    QCOMPARE(rig->focusDisconnectPrompt(), first);
    QCOMPARE(disconnectPrompts(rig.window()).size(), 1);
    QCOMPARE(first->findChild<QLabel *>(QStringLiteral("discTitle"))->text(),
             QStringLiteral("Do you want to disconnect your iPhone?"));
    QCOMPARE(first->windowModality(), Qt::ApplicationModal);

    // A teardown closes it: it does not outlive the session.
    rig->onTeardown();
    QTRY_VERIFY(!rig->focusDisconnectPrompt());
}

void ControllerFocusTest::disconnectPromptAnswers()
{
    QSettings().setValue(kPromptKey, true);
    Rig rig;
    test::LogCapture log;
    rig->onClientConnected(QStringLiteral("Test iPhone"));
    rig->enterConsoleFocus();
    QVERIFY(rig.window()->focusModeActive);

    // "No — keep mirroring": back on the console, still connected.
    emit rig.window()->endSessionRequested();
    QDialog *prompt = rig->focusDisconnectPrompt();
    QVERIFY(prompt);
    auto *keep = prompt->findChild<QPushButton *>(QStringLiteral("stagePillQuiet"));
    QCOMPARE(keep->text(), QStringLiteral("No \u2014 keep mirroring"));
    keep->click();
    QTRY_VERIFY(!rig->focusDisconnectPrompt());
    QVERIFY(!rig.window()->focusModeActive);
    QVERIFY(!rig.window()->mainPageLive);
    QVERIFY(rig->isIphoneConnected());
    QVERIFY(!rig->liveOverlayWidget()->isInteractive());

    // "Disconnect": the session ends, the user's reason.
    rig->enterConsoleFocus();
    emit rig.window()->endSessionRequested();
    prompt = rig->focusDisconnectPrompt();
    QVERIFY(prompt);
    auto *disconnect = prompt->findChild<QPushButton *>(QStringLiteral("stagePillPrimary"));
    QCOMPARE(disconnect->text(), QStringLiteral("Disconnect"));
    QVERIFY(disconnect->isDefault());
    disconnect->click();
    QVERIFY(!rig->isIphoneConnected());
    QVERIFY(!rig.window()->focusModeActive);
    QVERIFY(!rig.window()->focusModeAvailable);
    const QList<QJsonObject> ended = rig.sent(QStringLiteral("mirroring_ended"));
    QCOMPARE(ended.size(), 1);
    QCOMPARE(ended.at(0).value(QLatin1String("reason")).toString(), QStringLiteral("user"));
    QVERIFY(!log.matching(QStringLiteral("Focus close prompt: DISCONNECT")).isEmpty());
}

void ControllerFocusTest::endSessionRequested()
{
    QSettings().setValue(kPromptKey, true);
    // Without a take: the question first, the phone stays.
    {
        Rig rig;
        rig->onClientConnected(QStringLiteral("Test iPhone"));
        emit rig.window()->endSessionRequested();
        QVERIFY(rig->focusDisconnectPrompt());
        QVERIFY(rig->isIphoneConnected());
    }
    // During a take: no question, the take stops and the session ends; the
    // take is not auto-paused waiting for the phone.
    {
        Rig rig;
        test::LogCapture log;
        rig->onClientConnected(QStringLiteral("Test iPhone"));
        recording::SessionRecorder *recorder = rig->sessionRecorder();
        QVERIFY(!recorder->startRecording().isEmpty());
        QTRY_VERIFY(recorder->isRecording());
        emit rig.window()->endSessionRequested();
        QVERIFY(!rig->focusDisconnectPrompt());
        QVERIFY(!rig->isIphoneConnected());
        QVERIFY(log.matching(QStringLiteral("auto-pausing")).isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!recorder->isRecording() && !recorder->isFinishing(), 30000);
        QVERIFY(!log.matching(QStringLiteral("Focus close during recording")).isEmpty());
    }
}

void ControllerFocusTest::routing_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<bool>("content");

    QTest::newRow("empty folder") << "empty" << false;
    QTest::newRow("empty recording.mp4 alone") << "emptyVideo" << false;
    QTest::newRow("recording.mp4 with bytes") << "video" << true;
    QTest::newRow("session.json mp4_path") << "mp4Path" << true;
    QTest::newRow("session.json empty mp4_path") << "emptyMp4Path" << false;
    QTest::newRow("session.json recordings") << "recordings" << true;
    QTest::newRow("session.json empty keyframes") << "emptyKeyframes" << false;
    QTest::newRow("recap.json items") << "recapItems" << true;
    QTest::newRow("recap.json empty items") << "recapNoItems" << false;
    QTest::newRow("malformed session.json") << "malformed" << false;
    QTest::newRow("oversized session.json") << "oversized" << false;
    QTest::newRow("session.json linked from outside") << "linkedSession" << false;
    QTest::newRow("recording.mp4 linked from outside") << "linkedVideo" << false;
    QTest::newRow("recap.json linked from outside") << "linkedRecap" << false;
}

void ControllerFocusTest::routing()
{
    QFETCH(QString, fixture);
    QFETCH(bool, content);

    QTemporaryDir root;
    const QString dir = root.filePath(QStringLiteral("20260101_120000"));
    const QString outside = root.filePath(QStringLiteral("outside"));
    QVERIFY(QDir().mkpath(dir));
    QVERIFY(QDir().mkpath(outside));
    const QByteArray withMp4 = R"({"mp4_path":"/x/recording.mp4"})";
    if (fixture == QLatin1String("emptyVideo"))
        writeFile(dir + "/recording.mp4", {});
    else if (fixture == QLatin1String("video"))
        writeFile(dir + "/recording.mp4", "ftyp....");
    else if (fixture == QLatin1String("mp4Path"))
        writeFile(dir + "/session.json", withMp4);
    else if (fixture == QLatin1String("emptyMp4Path"))
        writeFile(dir + "/session.json", R"({"mp4_path":"","recordings":[]})");
    else if (fixture == QLatin1String("recordings"))
        writeFile(dir + "/session.json", R"({"recordings":[{"path":"a.mp4"}]})");
    else if (fixture == QLatin1String("emptyKeyframes"))
        writeFile(dir + "/session.json", R"({"keyframes":[]})");
    else if (fixture == QLatin1String("recapItems"))
        writeFile(dir + "/recap.json", R"({"items":[{"kind":"pin"}]})");
    else if (fixture == QLatin1String("recapNoItems"))
        writeFile(dir + "/recap.json", R"({"items":[],"keyframes":[]})");
    else if (fixture == QLatin1String("malformed"))
        writeFile(dir + "/session.json", R"({"mp4_path":"/x/recording.mp4")");
    else if (fixture == QLatin1String("oversized")) {
        // A valid object padded past the size any session.json may have.
        QFile file(dir + "/session.json");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(withMp4);
        QVERIFY(file.resize(65ll * 1024 * 1024));
    } else if (fixture == QLatin1String("linkedSession")) {
        writeFile(outside + "/session.json", withMp4);
        QVERIFY(QFile::link(outside + "/session.json", dir + "/session.json"));
    } else if (fixture == QLatin1String("linkedVideo")) {
        writeFile(outside + "/recording.mp4", "ftyp....");
        QVERIFY(QFile::link(outside + "/recording.mp4", dir + "/recording.mp4"));
    } else if (fixture == QLatin1String("linkedRecap")) {
        writeFile(outside + "/recap.json", R"({"items":[{"kind":"pin"}]})");
        QVERIFY(QFile::link(outside + "/recap.json", dir + "/recap.json"));
    }
    QCOMPARE(VelmarinthApp::sessionHasContent(dir), content);

    // Where the session's end lands, with a viewer to review in.
    QSettings().setValue(kPromptKey, true);
    Rig rig;
    testing::LibraryDoubles doubles;
    rig->setLibraryViews(doubles.views());
    rig->onClientConnected(QStringLiteral("Test iPhone"));
    rig->enterConsoleFocus();
    QVERIFY(rig.window()->focusModeActive);
    test::LogCapture log;
    rig->enterReviewAfterTake(dir);
    FloatingToolbar *toolbar = rig.window()->floatingToolbar;
    if (content) {
        QVERIFY(doubles.log.has(QStringLiteral("viewer.loadSession(%1)").arg(dir)));
        QCOMPARE(rig.window()->currentPage(), MainWindow::StagePage);
        QVERIFY(!rig.window()->focusModeActive);
        QVERIFY(!log.matching(QStringLiteral("Session end: landing directly in review for")).isEmpty());
        const QList<QJsonObject> opened = rig.sent(QStringLiteral("ux_editor_opened"));
        QCOMPARE(opened.size(), 1);
        QCOMPARE(opened.at(0).value(QLatin1String("source")).toString(), QStringLiteral("after_recording"));
    } else {
        QVERIFY(doubles.log.starting(QStringLiteral("viewer.loadSession")).isEmpty());
        QVERIFY(rig.window()->currentPage() != MainWindow::StagePage);
        QVERIFY(!log.matching(QStringLiteral("Session end: no recording/snapshots in")).isEmpty());
        QVERIFY(toolbar->isPinned());
    }
}

void ControllerFocusTest::routingWithoutAViewerStaysIdle()
{
    QTemporaryDir root;
    writeFile(root.filePath(QStringLiteral("recording.mp4")), "ftyp....");
    QVERIFY(VelmarinthApp::sessionHasContent(root.path()));
    QSettings().setValue(kPromptKey, true);
    Rig rig;
    // The window brings a viewer: take it away.
    LibraryViews views = rig->libraryViews();
    views.viewer = nullptr;
    rig->setLibraryViews(views);
    test::LogCapture log;
    const MainWindow::Page before = rig.window()->currentPage();
    rig->enterReviewAfterTake(root.path());
    // No viewer, so no empty stage page: the idle path, with a reason.
    QCOMPARE(rig.window()->currentPage(), before);
    QVERIFY(!log.matching(QStringLiteral("no session viewer")).isEmpty());
    QVERIFY(!log.matching(QStringLiteral("Session end: no recording/snapshots in")).isEmpty());
    QVERIFY(rig.window()->floatingToolbar->isPinned());
}

void ControllerFocusTest::overlayInteractiveOnlyInFocusMode()
{
    QSettings().setValue(kPromptKey, true);
    Rig rig;
    OverlayWidget *overlay = rig->liveOverlayWidget();
    QVERIFY(overlay);
    QWidget *content = rig.window()->contentArea;
    QCOMPARE(overlay->parentWidget(), content);
    QVERIFY(!overlay->isInteractive());
    QCOMPARE(overlay->geometry(), QRect(QPoint(0, 0), content->size()));

    rig->onClientConnected(QStringLiteral("Test iPhone"));
    QVERIFY(!overlay->isInteractive());
    // A phone picture on the live view, then Focus Mode: the overlay lies on
    // the picture and takes the pointer.
    QImage picture(390, 844, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    rig.window()->videoWidget->updateFrame(picture);
    rig->enterConsoleFocus();
    QVERIFY(rig.window()->focusModeActive);
    QTRY_VERIFY(overlay->isInteractive());
    VideoWidget *view = rig.window()->videoWidget;
    QTRY_VERIFY(!view->videoRect().isEmpty());
    const QRect onPicture(content->mapFromGlobal(view->mapToGlobal(view->videoRect().topLeft())),
                          view->videoRect().size());
    QTRY_COMPARE(overlay->geometry(), onPicture);
    // The toolbar stays above the overlay.
    const QList<QObject *> order = content->children();
    if (rig.window()->floatingToolbar->parentWidget() == content)
        QVERIFY(order.indexOf(rig.window()->floatingToolbar) > order.indexOf(overlay));

    // A turned phone refits the window to the picture.
    rig->onResolutionChanged(1170, 2532);
    QTRY_VERIFY(rig.window()->geometry().height() > rig.window()->geometry().width());
    rig->onResolutionChanged(2532, 1170);
    QTRY_VERIFY(rig.window()->geometry().width() > rig.window()->geometry().height());

    // Out of Focus Mode: over the whole content area, not interactive.
    rig.window()->deactivateFocusMode();
    rig->placeLiveOverlay();
    QVERIFY(!overlay->isInteractive());
    QCOMPARE(overlay->geometry(), QRect(QPoint(0, 0), content->size()));
    content->resize(content->width() - 40, content->height() - 30);
    QTRY_COMPARE(overlay->geometry(), QRect(QPoint(0, 0), content->size()));

    // The toolbar's tools are the overlay's.
    emit rig.window()->floatingToolbar->toolActivated(QStringLiteral("annotate"));
    QCOMPARE(overlay->toolMode(), QStringLiteral("annotate"));
}

void ControllerFocusTest::liveZoomThreshold()
{
    QSettings().setValue(kPromptKey, true);
    Rig rig;
    OverlayWidget *overlay = rig->liveOverlayWidget();
    VideoWidget *view = rig.window()->videoWidget;
    emit overlay->zoomChanged(1.06f);
    QVERIFY(view->zoomLevel() > 1.05f);
    QVERIFY(rig->isZoomDwellActive());
    emit overlay->zoomChanged(1.05f);
    QCOMPARE(view->zoomLevel(), 1.0f);
    QVERIFY(!rig->isZoomDwellActive());

    // Two zooms 500 ms apart, held: one zoom item, a full dwell after the
    // second.
    VelmarinthApp::PresenterTimings timings;
    timings.zoomDwellMs = 1500;
    rig->setPresenterTimings(timings);
    testing::OverlayCaptureDouble held;
    held.zoomed = true;
    held.level = 2.0f;
    rig->setLiveOverlayCapture(&held);
    QImage picture(390, 844, QImage::Format_RGB32);
    picture.fill(Qt::gray);
    rig->frameCapture()->updateFrame(picture);
    recording::SessionRecap *recap = rig->liveRecap();
    for (int attempt = 1;; ++attempt) {
        emit overlay->zoomChanged(1.0f); // no dwell running
        const qsizetype before = recap->items().size();
        QElapsedTimer clock;
        clock.start();
        emit overlay->zoomChanged(1.5f);
        QTest::qWait(500);
        // Read before the second zoom: its dwell starts inside the emission,
        // and a starved emission would otherwise seem to shorten the dwell.
        const qint64 second = clock.elapsed();
        if (recap->items().size() != before || second >= 1400) {
            // The first zoom's dwell may have ended before the second zoom
            // could be sent (its still is then being made off the GUI
            // thread, the item still to come). Only a wait starved past the
            // whole dwell allows that; the pair is then staged again.
            QVERIFY2(second >= 1400, qPrintable(QStringLiteral("an item %1 ms after one zoom").arg(second)));
            QVERIFY2(attempt < 4, "the machine starved every attempt past the dwell");
            rig->settleRecapCaptures();
            QTest::qWait(1600);
            continue;
        }
        emit overlay->zoomChanged(2.0f);
        QTRY_COMPARE_WITH_TIMEOUT(recap->items().size(), before + 1, 20000);
        // Coarse timers may fire up to 5 % early.
        QVERIFY2(clock.elapsed() - second >= 1400, qPrintable(QString::number(clock.elapsed() - second)));
        QTest::qWait(1600);
        QCOMPARE(recap->items().size(), before + 1);
        break;
    }
    rig->setLiveOverlayCapture(nullptr);
}

void ControllerFocusTest::focusTogglesWhileUnavailableChangeNothing()
{
    Rig rig;
    OverlayWidget *overlay = rig->liveOverlayWidget();
    const QRect before = overlay->geometry();
    QVERIFY(!rig.window()->focusModeAvailable);
    emit rig.window()->floatingToolbar->focusModeClicked();
    emit rig.window()->focusModeChanged(true);
    QTest::qWait(50);
    QVERIFY(!rig.window()->focusModeActive);
    QVERIFY(!overlay->isInteractive());
    QCOMPARE(overlay->geometry(), before);
}

void ControllerFocusTest::leavingFocusMidTakeKeepsThePage()
{
    QSettings().setValue(kPromptKey, true);
    Rig rig;
    rig->onClientConnected(QStringLiteral("Test iPhone"));
    rig->enterConsoleFocus();
    QVERIFY(rig->isConsoleFocusEntered());
    recording::SessionRecorder *recorder = rig->sessionRecorder();
    QVERIFY(!recorder->startRecording().isEmpty());
    QTRY_VERIFY(recorder->isRecording());
    const MainWindow::Page page = rig.window()->currentPage();
    rig.window()->deactivateFocusMode();
    QVERIFY(!rig->isConsoleFocusEntered());
    QCOMPARE(rig.window()->currentPage(), page);
    QVERIFY(rig.window()->mainPageLive);
    recorder->stopRecording(true);

    // Without a take the console comes back from the live layout.
    rig->enterConsoleFocus();
    rig.window()->deactivateFocusMode();
    QVERIFY(!rig.window()->mainPageLive);
}

void ControllerFocusTest::takeRecordsOverlayMarks()
{
    // A mark drawn during a take is burned into its frames: session.json
    // says the tools were baked in.
    QSettings().setValue(kPromptKey, true);
    Rig rig;
    rig->onClientConnected(QStringLiteral("Test iPhone"));
    QImage picture(390, 844, QImage::Format_RGB32);
    picture.fill(Qt::white);
    rig->frameCapture()->updateFrame(picture);
    rig.window()->videoWidget->updateFrame(picture);
    rig->enterConsoleFocus();
    OverlayWidget *overlay = rig->liveOverlayWidget();
    QTRY_VERIFY(overlay->isInteractive());
    recording::SessionRecorder *recorder = rig->sessionRecorder();
    QVERIFY(!recorder->startRecording().isEmpty());
    QTRY_VERIFY(recorder->isRecording());
    const QString folder = recorder->sessionDir();
    QTest::mouseClick(overlay, Qt::LeftButton, Qt::NoModifier, overlay->rect().center());
    QTRY_VERIFY_WITH_TIMEOUT(overlay->overlaysBurned(), 10000);
    recorder->stopRecording(false);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(folder + "/session.json"), 30000);
    QFile file(folder + "/session.json");
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(QJsonDocument::fromJson(file.readAll()).object().value(QLatin1String("tools_baked")).toBool());
}

VELMARINTH_NETNS_TEST_MAIN(ControllerFocusTest)
#include "tst_controller_focus.moc"
