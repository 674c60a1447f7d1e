// The editor's AI director over real take folders, offscreen, with the real
// AI service talking to the fake web service on loopback: submitting
// (blank, pending, no service, not ready, busy), the service's answers (an
// edit list, an empty list, prose with and without an offline match), its
// errors cut for the status line, the time-out and a late answer, the
// preview moved to what was added, Keep / Adjust / Undo with and without a
// refund, the polish plan, and a session switch or the viewer's end with
// each request still waiting. project.json is read back by Python.
#include "ai/AIService.h"
#include "auth/ApiClient.h"
#include "foundation/AppPaths.h"
#include "foundation/ThreadHandOff.h"
#include "gui/SessionViewer.h"
#include "gui/TimelineBar.h"
#include "recording/edit/ProjectFile.h"
#include "stage/DirectorDrawer.h"
#include "stage/StageControlPanel.h"
#include "tests/support/JsonFiles.h"
#include "tests/support/FakeService.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <memory>

using namespace velmarinth;
using velmarinth::test::readJsonByPython;
using velmarinth::test::writeJson;
using velmarinth::test::runProcess;

namespace {

// The fake web service is scripted on these two paths and its log is counted by them, so a path
// that differs from the one the client uses shows up as zero requests. The reply holds one edit, a
// zoom from 2 s to 4 s, which answers() later finds in the project as a segment starting at 2000
// ms.
const QString kEditPath = QStringLiteral("/api/v1/ai/edit_command");
const QString kRefundPath = QStringLiteral("/api/v1/ai/edit_command/undo_refund");
const QString kZoomReply = QStringLiteral(R"([{"target":"zoom.add","atSec":2,"endSec":4,"value":2}])");

// The status line as the drawer shows it.
QString drawerStatus(SessionViewer &viewer)
{
    // An empty result can mean that there is no drawer, no label, a hidden label or an empty text.
    // Tests that expect a cleared status line accept all four alike.
    stage::DirectorDrawer *drawer = viewer.inspector()->directorDrawer();
    if (!drawer)
        return {};
    auto *label = drawer->findChild<QLabel *>(QStringLiteral("directorStatus"));
    // isHidden() looks at the label's own flag, not at its parents, so the text can still be read
    // while the drawer around it is closed. isVisible() would give an empty line there.
    return label && !label->isHidden() ? label->text() : QString();
}

// The second argument of the signal is the map of values. With no event yet the map is empty: a
// comparison with a named outcome then fails, while a missing flag reads as false.
QVariantMap lastTelemetry(const QSignalSpy &spy)
{
    return spy.isEmpty() ? QVariantMap() : spy.last().at(1).toMap();
}

// The default end of -1 gives the op no end time of its own. The end-of-take preview cases rely on
// that: textOp(20) on a 20 s take is placed so that it starts at 19 s.
recording::EditOp textOp(double at, double end = -1, const QString &text = QStringLiteral("Hello"))
{
    recording::EditOp op;
    op.target = QStringLiteral("text.add");
    op.str = text;
    op.atSec = at;
    op.endSec = end;
    return op;
}

// An SSE error event carrying `message`.
QJsonObject errorRule(const QString &message)
{
    // The failure travels inside the event stream as an event of type "error" with its own code.
    // The message is therefore the service's text, which the viewer has to shorten before showing
    // it.
    return {{"method", "POST"},
            {"path", kEditPath},
            {"events", QJsonArray{QJsonObject{{"type", "error"}, {"code", 500}, {"message", message}}}}};
}

} // namespace

// All tests share one fake service, one signed-in account and one AI service, while each test
// builds its own viewer on its own take folder. What a test leaves in the shared objects is
// cleared by init() before the next one. The viewers run on a clock the test moves by hand, so
// nothing has to wait for the refund window to pass.
class SessionViewerDirectorTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void submitting();
    void answers_data();
    void answers();
    void errorLineIsCut_data();
    void errorLineIsCut();
    void timeOutAndLateAnswer();
    void othersRequestsAreNotOurs();
    void commandWaitsForItsPicture_data();
    void commandWaitsForItsPicture();
    void previewShowsWhatWasAdded();
    void refusalSaysWhy();
    void keepAdjustAndHistory();
    void undoRefundsWithinTheWindow();
    void undoKeepsLaterCameraLayer();
    void polishPlanAppliesAndUndoes();
    void switchWithCommandPending();
    void switchWithRefundPending();
    void viewerEndStopsTheCommand();
    void contextAndBalance();
    void typedTextReachesTheProjectFirst();
    void aNewTakeForgetsTheLastTakesSnapshotAndPlan();

private:
    // Gives the path of a freshly made take folder, or an empty string if the folder or the copy
    // of the video could not be made.
    QString take(const QString &name);
    // A viewer with the take loaded, its inspector made and the service set.
    void open(SessionViewer &viewer, const QString &dir, bool withService = true);
    // The answer stays in force until it is replaced, so one call serves several commands in a
    // test. The text is sent as a single chunk and the answer is priced at 2 tokens. Rules given
    // through script() are separate from it and describe how one path behaves.
    void answerWith(const QString &text) { m_fake.command("ai_answer", {{"chunks", QJsonArray{text}}, {"cost", 2}}); }

    test::FakeService m_fake;
    // The AI service is handed a bare pointer to this client. Members are destroyed in reverse
    // order, so keeping the client declared above the service means the service goes first and the
    // pointer stays valid for its whole life.
    std::shared_ptr<Auth::ApiClient> m_api;
    std::unique_ptr<ai::AIService> m_ai;
    QTemporaryDir m_root;
    QString m_mp4;
    QString m_camera;
    // Milliseconds, read by each viewer through the clock set in open(). Tests only ever add to
    // it, and only differences matter, so the starting value has no meaning of its own and a moved
    // clock does not disturb later tests.
    qint64 m_now = 1'700'000'000'000;
};

// Runs once, before the first test. The two videos are encoded here and only copied or referenced
// afterwards, since encoding one for each test would be slow. The screen video has 20 s at 10
// frames a second, 200 frames, and the camera video 5 s, 50 frames.
void SessionViewerDirectorTest::initTestCase()
{
    QVERIFY(m_root.isValid());
    m_mp4 = m_root.filePath("take.mp4");
    QByteArray output;
    // The "file:" prefix makes ffmpeg take the rest as a plain path, even where a colon in it,
    // such as one after a drive letter, could be read as a protocol name.
    int rc = runProcess(AppPaths::ffmpegPath(),
                        {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                         "testsrc2=s=320x240:r=10:d=20", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                         "yuv420p", "file:" + m_mp4},
                        &output, 180000);
    // ffmpeg is told to print errors only, so what it wrote is fit to be the message of a failed
    // check.
    QVERIFY2(rc == 0, output.constData());
    m_camera = m_root.filePath("cam.mp4");
    rc = runProcess(AppPaths::ffmpegPath(),
                    {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=160x120:r=10:d=5",
                     "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "file:" + m_camera},
                    &output, 180000);
    QVERIFY2(rc == 0, output.constData());

    // The order matters: the address exists once the fake runs, the account must be there before
    // the login, and the access token is read from the client after it. The check of isReady() at
    // the end stops the whole run here if the set-up did not take, instead of letting the later
    // tests fall back to the offline parser.
    QVERIFY(m_fake.start());
    m_fake.addAccount("ada@example.com", "pw", {{"tokens_remaining", 1000}});
    m_api = Auth::ApiClient::create(m_fake.baseUrl());
    m_api->login("ada@example.com", "pw");
    m_ai = std::make_unique<ai::AIService>();
    m_ai->setBackendUrl(m_fake.baseUrl());
    m_ai->setApiClient(m_api.get());
    m_ai->setAccessToken(m_api->accessToken());
    QVERIFY(m_ai->isReady());
}

void SessionViewerDirectorTest::init()
{
    // The log is cleared so that each test can count requests from zero, and old rules are dropped
    // so that a hanging one cannot catch the next test's command.
    m_fake.command("clear_script");
    m_fake.command("clear_requests");
    answerWith(kZoomReply);
    // The AI service outlives every viewer. A request still running from the test before would
    // keep it busy, and the next command would be refused instead of sent.
    m_ai->cancelRequest();
}

// Any older folder of that name is removed first. Data-driven tests use one name for all their
// rows, and edits are saved into the folder, so a project.json left by one row would otherwise be
// loaded by the next. No project.json is written here: the take starts as a plain recording.
QString SessionViewerDirectorTest::take(const QString &name)
{
    const QString dir = m_root.filePath(name);
    QDir(dir).removeRecursively();
    if (!QDir().mkpath(dir) || !QFile::copy(m_mp4, dir + "/recording.mp4"))
        return {};
    writeJson(dir + "/session.json", {{"duration", 20.0}, {"start_time", "2024-05-01T09:30:00"}});
    return dir;
}

// A failed check in here returns from this helper only, and the calling test goes on to its next
// line. Qt Test still counts the test as failed, so the first message in the log is the one to
// read.
void SessionViewerDirectorTest::open(SessionViewer &viewer, const QString &dir, bool withService)
{
    viewer.resize(1200, 800);
    viewer.show();
    viewer.inspector();
    // The lambda reads m_now at each call, so a test that adds to m_now moves the time for a
    // viewer that is already open.
    viewer.setDirectorClock([this] { return m_now; });
    // Without the service a command is handled by the offline parser before the signal returns, so
    // tests that are not about the service can check the project on the next line.
    if (withService)
        viewer.setAiService(m_ai.get());
    viewer.loadSession(dir);
    QVERIFY(viewer.isCompositeMounted());
    // The bound is a little under 20 s, as the length read from a video file need not be exactly
    // the nominal one.
    QVERIFY(viewer.duration() > 19);
}

void SessionViewerDirectorTest::submitting()
{
    // Each case on a fresh take: an applied edit is saved into its folder.
    QString dir = take("submit");
    stage::StageControlPanel *panel = nullptr;

    // Blanks: nothing leaves.
    {
        SessionViewer viewer;
        open(viewer, dir);
        panel = viewer.inspector();
        // Emitting the panel's own signal takes the place of typing and sending. The text is only
        // white space, with a line break among it, so a check for an empty string alone would let
        // it through.
        emit panel->commandSubmitted("   \n ");
        QCOMPARE(drawerStatus(viewer), QStringLiteral("Type what you want changed first."));
        QVERIFY(!viewer.isCommandPending());
        QCOMPARE(m_fake.requestsTo(kEditPath).size(), 0);
    }

    // Pending: the second waits for the first, which goes on.
    {
        // The service sends the opening bracket of a list and then holds the stream for 60 s. That
        // is longer than the 30 s waits of the test, so the command stays pending until something
        // ends it.
        m_fake.script({{"method", "POST"},
                       {"path", kEditPath},
                       {"events", QJsonArray{QJsonObject{{"type", "chunk"}, {"text", "["}}}},
                       {"hang_ms", 60000}});
        SessionViewer viewer;
        open(viewer, dir);
        panel = viewer.inspector();
        emit panel->commandSubmitted("zoom in at 0:02");
        QVERIFY(viewer.isCommandPending());
        QCOMPARE(drawerStatus(viewer), QStringLiteral("Thinking…"));
        // The watchdog runs from the moment of submitting, not from the moment the request reaches
        // the service.
        QVERIFY(viewer.commandTimeoutTimer()->isActive());
        emit panel->commandSubmitted("blur the corner");
        QCOMPARE(drawerStatus(viewer), QStringLiteral("Still working on the last command…"));
        QVERIFY(viewer.isCommandPending());
        // Two commands were submitted but a single request may arrive. It is awaited because
        // sending happens later, once the picture at the playhead is made. The stored instruction
        // must still be the first one, as the refused text may not replace it.
        QTRY_COMPARE_WITH_TIMEOUT(m_fake.requestsTo(kEditPath).size(), 1, 30000);
        QCOMPARE(viewer.lastInstruction(), QStringLiteral("zoom in at 0:02"));
    }
    // The remaining cases expect no edit request at all. The log is emptied here so that the count
    // of 0 at the end of the test covers just them.
    m_ai->cancelRequest();
    m_fake.command("clear_script");
    m_fake.command("clear_requests");

    // No service: the offline parser, and the note says why.
    dir = take("submit-offline");
    {
        SessionViewer viewer;
        open(viewer, dir, false);
        emit viewer.inspector()->commandSubmitted("zoom in at 0:02");
        // No waiting is needed: the offline parser has answered by the time the signal returns,
        // and the command was never pending.
        QVERIFY(!viewer.isCommandPending());
        QCOMPARE(viewer.project().zoom.segments.size(), 1);
        QVERIFY2(drawerStatus(viewer).endsWith(" · Applied via offline assist (AI not configured — offline resolver)"),
                 qPrintable(drawerStatus(viewer)));
        // Words the parser does not know change nothing and say how to ask.
        emit viewer.inspector()->commandSubmitted("make it sparkle somehow");
        QVERIFY(drawerStatus(viewer).startsWith("Couldn't apply that.\n"));
        QCOMPARE(viewer.project().zoom.segments.size(), 1);
    }

    // A service that is not signed in: offline, naming its reason.
    dir = take("submit-signed-out");
    {
        // It has an address but no access token, which is enough to make it not ready. It is
        // declared before the viewer, so it outlives it, and is taken out of the viewer again at
        // the end of the block.
        ai::AIService signedOut;
        signedOut.setBackendUrl(m_fake.baseUrl());
        QVERIFY(!signedOut.isReady());
        SessionViewer viewer;
        open(viewer, dir, false);
        viewer.setAiService(&signedOut);
        emit viewer.inspector()->commandSubmitted("zoom in at 0:02");
        QCOMPARE(viewer.project().zoom.segments.size(), 1);
        QVERIFY2(drawerStatus(viewer).endsWith(
                     QStringLiteral(" · Applied via offline assist (AI unavailable: %1)").arg(signedOut.notReadyReason())),
                 qPrintable(drawerStatus(viewer)));
        viewer.setAiService(nullptr);
    }

    // The controller's request is running: nothing is sent, nothing applied.
    dir = take("submit-busy");
    {
        // The request that keeps the service busy is of another kind and was not made by the
        // viewer. The words submitted below are ones the offline parser knows, yet they are not
        // applied: a busy service means "wait", and only a missing or unready one leads to the
        // offline path.
        m_fake.script({{"method", "POST"},
                       {"path", "/api/v1/ai/ask"},
                       {"events", QJsonArray{QJsonObject{{"type", "chunk"}, {"text", "Hi"}}}},
                       {"hang_ms", 60000}});
        SessionViewer viewer;
        open(viewer, dir);
        m_ai->ask("what is on screen?", QImage());
        QVERIFY(m_ai->isBusy());
        emit viewer.inspector()->commandSubmitted("zoom in at 0:02");
        QCOMPARE(drawerStatus(viewer), QStringLiteral("Still working on the last command…"));
        QVERIFY(!viewer.isCommandPending());
        QVERIFY(viewer.project().zoom.segments.isEmpty());
        QCOMPARE(m_ai->currentKind(), QStringLiteral("ask"));
        m_ai->cancelRequest();
    }
    QCOMPARE(m_fake.requestsTo(kEditPath).size(), 0);
}

// Each row is one run of answers(). An empty status or did means that this column is not checked
// for the row, not that the text must be empty.
void SessionViewerDirectorTest::answers_data()
{
    QTest::addColumn<QString>("instruction");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<int>("zooms");
    QTest::addColumn<QString>("status");   // start of the status line
    QTest::addColumn<QString>("did");      // the exchange recorded
    QTest::addColumn<QString>("outcome");  // telemetry
    QTest::addColumn<bool>("undoable");

    QTest::newRow("edit list") << "zoom in on the menu" << kZoomReply << 1 << "" << "" << "applied" << true;
    QTest::newRow("edit list in prose") << "zoom in on the menu" << "Sure! Here you go:\n" + kZoomReply + "\nEnjoy."
                                        << 1 << "" << "" << "applied" << true;
    // The instruction is one the offline parser could apply, but an empty list is a readable
    // answer: the AI found nothing to do. So the parser is not asked and no zoom appears, unlike
    // the prose row below with the same words.
    QTest::newRow("empty list") << "zoom in at 0:02" << "[]" << 0
                                << "Couldn't apply that — the AI couldn't map it to an edit.\n" << "Nothing matched"
                                << "empty" << false;
    // Here the answer cannot be read as a list, so the same words go to the offline parser, which
    // adds the one zoom.
    QTest::newRow("prose, offline match") << "zoom in at 0:02" << "I would love to help with that." << 1
                                          << "" << "" << "offline_assist" << true;
    QTest::newRow("prose, no match") << "make it sparkle somehow" << "I would love to help with that." << 0
                                     << "Couldn't apply that — the AI answer couldn't be read.\n" << ""
                                     << "parse_fail" << false;
}

void SessionViewerDirectorTest::answers()
{
    QFETCH(QString, instruction);
    QFETCH(QString, reply);
    QFETCH(int, zooms);
    QFETCH(QString, status);
    QFETCH(QString, did);
    QFETCH(QString, outcome);
    QFETCH(bool, undoable);

    answerWith(reply);
    SessionViewer viewer;
    open(viewer, take("answers"));
    QSignalSpy telemetry(&viewer, &SessionViewer::telemetryEvent);
    emit viewer.inspector()->commandSubmitted(instruction);
    // The answer needs the event loop, so the command is still pending straight after the signal.
    // Everything below is checked once it has ended.
    QVERIFY(viewer.isCommandPending());
    QTRY_VERIFY_WITH_TIMEOUT(!viewer.isCommandPending(), 30000);

    QCOMPARE(viewer.project().zoom.segments.size(), zooms);
    QCOMPARE(viewer.isAiUndoAvailable(), undoable);
    QCOMPARE(lastTelemetry(telemetry).value("outcome").toString(), outcome);
    const QString shown = drawerStatus(viewer);
    if (!status.isEmpty())
        QVERIFY2(shown.startsWith(status), qPrintable(shown));
    if (outcome == "applied") {
        QCOMPARE(viewer.project().zoom.segments.first().startMs, 2000);
        // The balance is taken from the service rather than written as a number, because the
        // account is shared and each answered command before this one has already lowered it.
        QVERIFY2(shown.endsWith(QStringLiteral(" · %1 tokens left").arg(m_ai->tokensRemaining())), qPrintable(shown));
        QVERIFY(!viewer.undoUsageId().isEmpty());
        // The viewer keeps the id of the answer behind the edit. Undo sends this id back to ask
        // for the refund, so it has to belong to this edit.
        QCOMPARE(viewer.undoUsageId(), m_ai->lastEditUsageId());
        // The history keeps the plain summary: no token suffix as a detail.
        QVERIFY(!viewer.editHistory().back().did.contains("tokens left"));
        // The status line is the history's summary with the token count added after it, so the
        // summary must be its beginning.
        QVERIFY(shown.startsWith(viewer.editHistory().back().did));
    } else if (outcome == "offline_assist") {
        QVERIFY2(shown.endsWith(" · Applied via offline assist (AI answer unreadable)"), qPrintable(shown));
        QVERIFY(viewer.undoUsageId().isEmpty()); // nothing of the service's to refund
    }
    if (!did.isEmpty()) {
        // Even an answer that changed nothing is kept as an exchange, with the user's words next
        // to the outcome.
        QCOMPARE(viewer.editHistory().size(), 1u);
        QCOMPARE(viewer.editHistory().back().asked, instruction);
        QCOMPARE(viewer.editHistory().back().did, did);
    }
}

void SessionViewerDirectorTest::errorLineIsCut_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("reason");
    const QString x90(90, QLatin1Char('x'));
    // A message of more than 90 characters is cut to 87 and given an ellipsis: 200 letters become
    // 87 and "…". The next row, with exactly 90, sits on the limit and stays whole.
    QTest::newRow("200 characters") << QString(200, QLatin1Char('a')) << QString(87, QLatin1Char('a')) + "…";
    QTest::newRow("exactly 90") << x90 << x90;
    // Only the first line of a message may reach the user, whatever its length. The second line
    // here is short enough to fit, so this row checks the line break and not the limit.
    QTest::newRow("second line hidden") << "Model overloaded\nTrace: secret internals" << "Model overloaded";
    // A pair whose first half would be the 87th unit goes whole or not at all.
    const QString pair = QStringLiteral("\U0001F600");
    // In UTF-16 the pair takes units 87 and 88 of a text of 86 + 2 + 20 = 108 units. A cut after
    // 87 would leave half a character, so the text ends after the 86 letters before it.
    QTest::newRow("surrogate at 87") << QString(86, QLatin1Char('b')) + pair + QString(20, QLatin1Char('b'))
                                     << QString(86, QLatin1Char('b')) + "…";
}

void SessionViewerDirectorTest::errorLineIsCut()
{
    QFETCH(QString, message);
    QFETCH(QString, reason);
    // The error is first tried with words the offline parser does not know. Only then does the
    // reason stand alone in the status line; with known words the edit goes through and the reason
    // moves into the note.
    m_fake.script(errorRule(message));
    SessionViewer viewer;
    open(viewer, take("errors"));
    QSignalSpy telemetry(&viewer, &SessionViewer::telemetryEvent);
    emit viewer.inspector()->commandSubmitted("make it sparkle somehow");
    QTRY_VERIFY_WITH_TIMEOUT(!viewer.isCommandPending(), 30000);
    QCOMPARE(drawerStatus(viewer), QStringLiteral("Couldn't apply that — %1. Try rephrasing.").arg(reason));
    QCOMPARE(lastTelemetry(telemetry).value("outcome").toString(), QStringLiteral("error"));
    // The watchdog has to stop with the command. Left running, it would later report a time-out
    // for a command that has already failed.
    QVERIFY(!viewer.commandTimeoutTimer()->isActive());

    // Words the offline parser knows still apply, and the note names the error.
    m_fake.script(errorRule(message));
    emit viewer.inspector()->commandSubmitted("zoom in at 0:02");
    QTRY_VERIFY_WITH_TIMEOUT(!viewer.isCommandPending(), 30000);
    QCOMPARE(viewer.project().zoom.segments.size(), 1);
    QVERIFY2(drawerStatus(viewer).endsWith(QStringLiteral(" · Applied via offline assist (AI unavailable: %1)").arg(reason)),
             qPrintable(drawerStatus(viewer)));
}

void SessionViewerDirectorTest::timeOutAndLateAnswer()
{
    m_fake.script({{"method", "POST"},
                   {"path", kEditPath},
                   {"events", QJsonArray{QJsonObject{{"type", "chunk"}, {"text", "["}}}},
                   {"hang_ms", 60000}});
    SessionViewer viewer;
    open(viewer, take("timeout"));
    QSignalSpy telemetry(&viewer, &SessionViewer::telemetryEvent);
    emit viewer.inspector()->commandSubmitted("zoom in at 0:02");
    // Once the request is with the service, the watchdog runs out early (a
    // slow machine may take longer than a short watchdog to send it).
    QTRY_VERIFY_WITH_TIMEOUT(m_ai->isBusy() && m_fake.requestsTo(kEditPath).size() == 1, 30000);
    QVERIFY(viewer.commandTimeoutTimer()->isActive());
    // Starting the timer again with 300 ms replaces the interval set by the viewer, so the real
    // time-out path runs without its full wait.
    viewer.commandTimeoutTimer()->start(300);
    QTRY_VERIFY_WITH_TIMEOUT(!viewer.isCommandPending(), 30000);
    QCOMPARE(drawerStatus(viewer), QStringLiteral("Timed out — try again."));
    QCOMPARE(lastTelemetry(telemetry).value("outcome").toString(), QStringLiteral("error"));
    // The request was the viewer's: it is stopped, the service is free.
    QVERIFY(!m_ai->isBusy());

    // An answer arriving after the time-out edits nothing.
    emit m_ai->editCommandReady(kZoomReply);
    QVERIFY(viewer.project().zoom.segments.isEmpty());
    QVERIFY(!viewer.isAiUndoAvailable());
}

void SessionViewerDirectorTest::othersRequestsAreNotOurs()
{
    m_fake.script({{"method", "POST"},
                   {"path", kEditPath},
                   {"events", QJsonArray{QJsonObject{{"type", "chunk"}, {"text", "["}}}},
                   {"hang_ms", 60000}});
    SessionViewer viewer;
    open(viewer, take("shared"));
    emit viewer.inspector()->commandSubmitted("zoom in at 0:02");
    QVERIFY(viewer.isCommandPending());
    // Sent once the picture at the playhead is made.
    QTRY_VERIFY_WITH_TIMEOUT(m_ai->isBusy(), 30000);
    // The controller asks meanwhile and is refused: that error is not the
    // answer to the command.
    m_ai->ask("what is this?", QImage());
    QVERIFY(viewer.isCommandPending());
    QCOMPARE(drawerStatus(viewer), QStringLiteral("Thinking…"));
    QVERIFY(viewer.project().zoom.segments.isEmpty());

    // The viewer's time-out does not stop a request of another kind.
    m_fake.script({{"method", "POST"},
                   {"path", "/api/v1/ai/ask"},
                   {"events", QJsonArray{QJsonObject{{"type", "chunk"}, {"text", "Hi"}}}},
                   {"hang_ms", 60000}});
    // The command's request is swapped for a question on the same service, and then the watchdog
    // runs out. A time-out that only looked at whether the service is busy would stop the
    // question, so the kind of the running request has to be part of the decision.
    viewer.commandTimeoutTimer()->setInterval(10);
    m_ai->cancelRequest();
    m_ai->ask("what is this?", QImage());
    QVERIFY(m_ai->isBusy());
    viewer.commandTimeoutTimer()->start();
    QTRY_VERIFY_WITH_TIMEOUT(!viewer.isCommandPending(), 30000);
    QVERIFY(m_ai->isBusy());
    QCOMPARE(m_ai->currentKind(), QStringLiteral("ask"));
    m_ai->cancelRequest();
}

// The picture at the playhead (the composite's still, an ffmpeg decode) is
// made on a pool job; the command is sent when it is back. A take switched,
// the viewer gone or the service taken meanwhile: nothing is sent.
void SessionViewerDirectorTest::commandWaitsForItsPicture_data()
{
    QTest::addColumn<QString>("meanwhile");
    QTest::newRow("nothing") << "";
    QTest::newRow("another take") << "another take";
    QTest::newRow("the viewer goes") << "destroyed";
    QTest::newRow("the service is taken") << "ask";
}

void SessionViewerDirectorTest::commandWaitsForItsPicture()
{
    QFETCH(QString, meanwhile);
    m_fake.script({{"method", "POST"},
                   {"path", kEditPath},
                   {"events", QJsonArray{QJsonObject{{"type", "chunk"}, {"text", "["}}}},
                   {"hang_ms", 60000}});
    // Used by the row in which someone else takes the service: the question hangs, so the service
    // is still busy when the picture comes back.
    m_fake.script({{"method", "POST"},
                   {"path", "/api/v1/ai/ask"},
                   {"events", QJsonArray{QJsonObject{{"type", "chunk"}, {"text", "Hi"}}}},
                   {"hang_ms", 60000}});
    // Held by pointer so that one row can destroy the viewer in the middle of the test.
    auto viewer = std::make_unique<SessionViewer>();
    open(*viewer, take("picture"));
    emit viewer->inspector()->commandSubmitted("zoom in at 0:02");
    QVERIFY(viewer->isCommandPending());
    QCOMPARE(drawerStatus(*viewer), QStringLiteral("Thinking…"));
    // The command counts as pending although the service has nothing to do yet. This gap, between
    // submitting and sending, is what the rows act in.
    QVERIFY(!m_ai->isBusy());
    // The interruption comes straight after the submission, before the test itself gives the event
    // loop a turn, so the finished picture has not been handed back yet.
    if (meanwhile == "another take")
        viewer->loadSession(take("picture-other"));
    else if (meanwhile == "destroyed")
        viewer.reset();
    else if (meanwhile == "ask")
        m_ai->ask("what is this?", QImage());
    if (meanwhile.isEmpty()) {
        // The undisturbed row shows that the request does go out. Without it, the zero counted in
        // the other rows could also mean that nothing is ever sent.
        QTRY_COMPARE_WITH_TIMEOUT(m_fake.requestsTo(kEditPath).size(), 1, 30000);
        QVERIFY(viewer->isCommandPending());
        m_ai->cancelRequest();
        return;
    }
    // A count of zero means something only after the picture job has ended and its result has been
    // delivered. So the pool is drained first, and then the events are handled twice, the second
    // pass taking up what the first one led to.
    QVERIFY(handoff::waitForDone(*QThreadPool::globalInstance(), 60000));
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    QCOMPARE(m_fake.requestsTo(kEditPath).size(), 0);
    // The pointer is empty in the row that destroyed the viewer; there only the absence of a
    // request can be checked.
    if (viewer) {
        QVERIFY(!viewer->isCommandPending());
        if (meanwhile == "ask") {
            // The wording differs from the refusal at submission, "Still working on the last
            // command…". This command was accepted and then found the service taken when it was
            // its turn to be sent.
            QCOMPARE(drawerStatus(*viewer), QStringLiteral("The AI is busy — try again in a moment."));
            QCOMPARE(m_ai->currentKind(), QStringLiteral("ask"));
        }
    }
    m_ai->cancelRequest();
}

void SessionViewerDirectorTest::previewShowsWhatWasAdded()
{
    SessionViewer viewer;
    open(viewer, take("reveal"), false);
    QSignalSpy positions(&viewer, &SessionViewer::positionUpdated);

    // A banner at the very end: shown from 18.5 s until the end.
    viewer.applyEditDeltas({textOp(20)}, false, QString());
    QVERIFY(!positions.isEmpty());
    QCOMPARE(positions.first().at(0).toDouble(), 18.5);
    QVERIFY(viewer.isPlaying());
    QCOMPARE(viewer.playUntilSec(), 20.0);
    QTRY_VERIFY_WITH_TIMEOUT(!viewer.isPlaying(), 60000);

    // While playing it only seeks (to the banner's start, one second before the end).
    viewer.onSeek(0);
    viewer.onPlayPause();
    QVERIFY(viewer.isPlaying());
    // The list is cleared just before the edit and its first entry is read, because a playing
    // viewer goes on reporting positions after the seek.
    positions.clear();
    viewer.applyEditDeltas({textOp(20)}, false, QString());
    QCOMPARE(positions.first().at(0).toDouble(), 19.0);
    viewer.onPlayPause();
    QVERIFY(!viewer.isPlaying());

    // Kept range 5–10 s: an object at 12 s is shown at the out point, not played.
    viewer.setTrimRange(5, 10, true);
    positions.clear();
    // The object lies from 12 s to 14 s, wholly outside the kept range, so the playhead is held at
    // the out point, 10 s. Nothing is played, and -1 says that no stopping point is set.
    viewer.applyEditDeltas({textOp(12, 14)}, false, QString());
    QCOMPARE(positions.first().at(0).toDouble(), 10.0);
    QVERIFY(!viewer.isPlaying());
    QCOMPARE(viewer.playUntilSec(), -1.0);
}

void SessionViewerDirectorTest::refusalSaysWhy()
{
    SessionViewer viewer;
    open(viewer, take("refusal"), false);
    recording::EditOp level;
    level.target = QStringLiteral("zoom.level");
    level.value = 3;
    // The spy covers the whole test: neither the two refusals nor the trim may save a project, and
    // the count is checked once, after all of them.
    QSignalSpy saved(&viewer, &SessionViewer::projectSaved);
    viewer.applyEditDeltas({level}, false, QString());
    QVERIFY2(drawerStatus(viewer).startsWith("Nothing changed — there's no zoom at the playhead"),
             qPrintable(drawerStatus(viewer)));
    // The reason is for the status line only. The history, which also feeds the edit context under
    // "recent", keeps the short form.
    QCOMPARE(viewer.editHistory().back().did, QStringLiteral("Nothing changed"));
    QVERIFY(!viewer.isAiUndoAvailable());

    recording::EditOp camera;
    // The take folder has no webcam file, so the camera edit has nothing to work on and is refused
    // with its own reason.
    camera.target = QStringLiteral("camera.span.add");
    camera.str = QStringLiteral("hidden");
    viewer.applyEditDeltas({camera}, false, QString());
    QCOMPARE(drawerStatus(viewer),
             QStringLiteral("Nothing changed — there's no camera track in this recording to hide or feature."));

    // A trim alone leaves a plain take plain: no project.json.
    recording::EditOp trim;
    trim.target = QStringLiteral("trim.start");
    trim.value = 3;
    trim.atSec = 3;
    viewer.applyEditDeltas({trim}, false, QString());
    QVERIFY(viewer.trimIn() > 0);
    QVERIFY(!viewer.project().smartCapture);
    QCOMPARE(saved.count(), 0);
    QVERIFY(!QFile::exists(viewer.sessionDir() + "/project.json"));
}

void SessionViewerDirectorTest::keepAdjustAndHistory()
{
    SessionViewer viewer;
    open(viewer, take("keep"), false);
    stage::DirectorDrawer *drawer = viewer.inspector()->directorDrawer();
    QVERIFY(drawer);

    // Sent before any edit exists: Adjust must answer with a hint rather than act on an empty
    // selection.
    emit drawer->adjustRequested();
    QCOMPARE(drawerStatus(viewer), QStringLiteral("Nothing to adjust — make an AI edit first."));

    viewer.setDirectorOpen(true);
    QVERIFY(viewer.inspector()->isDirectorOpen());
    emit viewer.inspector()->commandSubmitted("zoom in at 0:02");
    QCOMPARE(viewer.project().zoom.segments.size(), 1);
    // Adjust hands over to editing by hand: the drawer closes, and the zoom just added, index 0,
    // is selected on the timeline.
    emit drawer->adjustRequested();
    QVERIFY(!viewer.inspector()->isDirectorOpen());
    QCOMPARE(viewer.timeline()->selection(), qMakePair(int(EditObjectKind::Zoom), 0));

    // Keep gives up the way back. The undo sent afterwards must therefore leave the zoom where it
    // is, although it was the latest AI edit.
    emit drawer->keepRequested();
    QCOMPARE(drawerStatus(viewer), QStringLiteral("Kept"));
    QVERIFY(!viewer.isAiUndoAvailable());
    emit viewer.inspector()->commandUndoRequested();
    QCOMPARE(viewer.project().zoom.segments.size(), 1); // kept means kept

    // A setting, not an object: Adjust points to the cards.
    recording::EditOp background;
    background.target = QStringLiteral("background.enabled");
    background.value = 1;
    viewer.applyEditDeltas({background}, false, QString());
    QVERIFY(viewer.project().background.enabled);
    QVERIFY(viewer.isAiUndoAvailable());
    emit drawer->adjustRequested();
    QCOMPARE(drawerStatus(viewer), QStringLiteral("That edit changed a global setting — tune it in the cards."));

    // The fourth exchange drops the first.
    emit viewer.inspector()->commandSubmitted("zoom in at 0:05");
    emit viewer.inspector()->commandSubmitted("zoom in at 0:09");
    emit viewer.inspector()->commandSubmitted("zoom in at 0:12");
    QCOMPARE(viewer.editHistory().size(), 3u);
    QCOMPARE(viewer.editHistory().front().asked, QStringLiteral("zoom in at 0:05"));
    QCOMPARE(viewer.editHistory().back().asked, QStringLiteral("zoom in at 0:12"));

    // Ctrl+Z undoes the latest AI edit.
    const qsizetype zooms = viewer.project().zoom.segments.size();
    QTest::keyClick(&viewer, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(viewer.project().zoom.segments.size(), zooms - 1);
    QCOMPARE(viewer.editHistory().back().asked, QStringLiteral("undo"));
    QCOMPARE(viewer.editHistory().back().did, QStringLiteral("Undone"));
    // Undo reaches one edit back. The zooms from the earlier commands are still in the project,
    // but a second undo finds nothing to take back.
    viewer.undoRecent();
    QCOMPARE(drawerStatus(viewer), QStringLiteral("Nothing to undo"));
}

void SessionViewerDirectorTest::undoRefundsWithinTheWindow()
{
    const QString dir = take("refund");
    SessionViewer viewer;
    open(viewer, dir);
    QSignalSpy telemetry(&viewer, &SessionViewer::telemetryEvent);
    QSignalSpy saved(&viewer, &SessionViewer::projectSaved);

    // 10 s after the answer: refunded with that answer's usage id.
    emit viewer.inspector()->commandSubmitted("zoom in on the menu");
    QTRY_VERIFY_WITH_TIMEOUT(viewer.isAiUndoAvailable(), 30000);
    // The id is read before the undo, to be compared with the one found in the refund request.
    const QString usage = viewer.undoUsageId();
    QVERIFY(usage.startsWith("use_"));
    QTRY_VERIFY_WITH_TIMEOUT(saved.count() > 0, 30000);
    QCOMPARE(readJsonByPython(dir + "/project.json")["zoom"].toObject()["segments"].toArray().size(), 1);
    m_now += 10000;
    emit viewer.inspector()->commandUndoRequested();
    // The edit is gone at once, without waiting for the service. Only the status line waits for
    // the refund's answer.
    QVERIFY(viewer.project().zoom.segments.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(drawerStatus(viewer), QStringLiteral("Undone · token refunded"), 30000);
    const QJsonArray refunds = m_fake.requestsTo(kRefundPath);
    QCOMPARE(refunds.size(), 1);
    QCOMPARE(QJsonDocument::fromJson(refunds.at(0).toObject()["body"].toString().toUtf8()).object()["usage_id"].toString(),
             usage);
    QCOMPARE(lastTelemetry(telemetry).value("action").toString(), QStringLiteral("edit_command_undo"));
    QCOMPARE(lastTelemetry(telemetry).value("refunded").toBool(), true);
    // The undo must reach the disk as well, or the zoom would be back when the take is next
    // opened. The file is read until the change is there, as saving is not finished when the
    // signal returns.
    QTRY_VERIFY_WITH_TIMEOUT(
        readJsonByPython(dir + "/project.json")["zoom"].toObject()["segments"].toArray().isEmpty(), 30000);

    // 31 s after: no refund is asked.
    emit viewer.inspector()->commandSubmitted("zoom in on the menu");
    QTRY_VERIFY_WITH_TIMEOUT(viewer.isAiUndoAvailable(), 30000);
    // The clock jumps 31 s after the second answer, past the refund window. The edit is still
    // undone, but the refund log stays at the one entry from the first half.
    m_now += 31000;
    emit viewer.inspector()->commandUndoRequested();
    QCOMPARE(drawerStatus(viewer), QStringLiteral("Undone"));
    QCOMPARE(lastTelemetry(telemetry).value("refunded").toBool(), false);
    QCOMPARE(m_fake.requestsTo(kRefundPath).size(), 1);
}

void SessionViewerDirectorTest::undoKeepsLaterCameraLayer()
{
    const QString dir = take("camera");
    QVERIFY(QFile::copy(m_camera, dir + "/webcam.mp4"));
    // Made a project first so that the webcam file is folded in, not reloaded.
    recording::SmartProject project;
    project.sources.screen = "recording.mp4";
    project.duration = 20;
    QVERIFY(recording::saveProject(dir, project));
    writeJson(dir + "/session.json", {{"format", "project"}, {"project_path", "project.json"}, {"duration", 20.0}});

    SessionViewer viewer;
    open(viewer, dir);
    emit viewer.inspector()->commandSubmitted("zoom in on the menu");
    QTRY_VERIFY_WITH_TIMEOUT(viewer.isAiUndoAvailable(), 30000);
    // The camera layer arrives after the AI edit and before its undo. An undo that put back the
    // whole project as it was before the edit would take this layer away too, so only what the
    // edit changed may be reverted.
    viewer.absorbCameraSegment(dir + "/webcam.mp4", 1000, 0, 0.2);
    QCOMPARE(viewer.project().camera.segments.size(), 1);
    QVERIFY(viewer.isAiUndoAvailable());

    emit viewer.inspector()->commandUndoRequested();
    QVERIFY(viewer.project().zoom.segments.isEmpty());
    QCOMPARE(viewer.project().camera.segments.size(), 1);
    QVERIFY(viewer.project().camera.enabled);
    QTRY_VERIFY_WITH_TIMEOUT(readJsonByPython(dir + "/project.json")["zoom"].toObject()["segments"].toArray().isEmpty(),
                             30000);
    const QJsonObject saved = readJsonByPython(dir + "/project.json");
    QVERIFY2(QJsonDocument(saved).toJson().contains("webcam.mp4"), QJsonDocument(saved).toJson().constData());
}

void SessionViewerDirectorTest::polishPlanAppliesAndUndoes()
{
    SessionViewer viewer;
    open(viewer, take("plan"), false);
    stage::DirectorDrawer *drawer = viewer.inspector()->directorDrawer();
    QList<recording::PolishStep> steps;
    // The two titles run from 3 s to 6 s and from 9 s to 12 s, so they do not overlap and remain
    // two separate captions.
    for (double at : {3.0, 9.0}) {
        recording::PolishStep step;
        step.label = QStringLiteral("Title at %1 s").arg(at);
        step.kind = QStringLiteral("text");
        step.checked = true;
        step.timed = true;
        step.op = textOp(at, at + 3, QStringLiteral("Scene %1").arg(at));
        steps.append(step);
    }
    drawer->setPolishPlan(steps, QString(), true);
    QCOMPARE(drawer->checkedPlanOps().size(), 2u);
    emit drawer->applyPlanRequested();
    QCOMPARE(viewer.project().captions.size(), 2);
    // The whole plan counts as one exchange, so the single undo below removes both captions
    // together.
    QCOMPARE(viewer.editHistory().back().asked, QStringLiteral("Apply the polish plan"));
    QVERIFY(drawer->checkedPlanOps().empty()); // the plan is used up
    // No answer from the service stands behind the plan, so there is no usage id and its undo has
    // nothing to refund.
    QVERIFY(viewer.undoUsageId().isEmpty());
    emit viewer.inspector()->commandUndoRequested();
    QVERIFY(viewer.project().captions.isEmpty());
}

void SessionViewerDirectorTest::switchWithCommandPending()
{
    m_fake.script({{"method", "POST"},
                   {"path", kEditPath},
                   {"events", QJsonArray{QJsonObject{{"type", "chunk"}, {"text", "["}}}},
                   {"hang_ms", 60000}});
    SessionViewer viewer;
    open(viewer, take("first"));
    emit viewer.inspector()->commandSubmitted("zoom in at 0:02");
    // The switch waits until the request has arrived, so that there is a running request to stop.
    // The case of a command not sent yet is covered by commandWaitsForItsPicture().
    QTRY_VERIFY_WITH_TIMEOUT(m_fake.requestsTo(kEditPath).size() == 1, 30000);
    QVERIFY(viewer.isCommandPending());

    viewer.loadSession(take("second"));
    QVERIFY(!viewer.isCommandPending());
    QVERIFY(!viewer.commandTimeoutTimer()->isActive());
    QVERIFY(!m_ai->isBusy()); // the viewer's request was stopped
    QVERIFY(drawerStatus(viewer).isEmpty());
    // Whatever still arrives for the first take edits nothing in the second.
    emit m_ai->editCommandReady(kZoomReply);
    emit m_ai->error(QStringLiteral("late failure"));
    QVERIFY(viewer.project().zoom.segments.isEmpty());
    QVERIFY(drawerStatus(viewer).isEmpty());

    // Unloading does the same.
    m_fake.script({{"method", "POST"},
                   {"path", kEditPath},
                   {"events", QJsonArray{QJsonObject{{"type", "chunk"}, {"text", "["}}}},
                   {"hang_ms", 60000}});
    emit viewer.inspector()->commandSubmitted("zoom in at 0:02");
    // This time the test does not wait for the request to arrive, so unloading has to clear a
    // command that may still be waiting for its picture.
    QVERIFY(viewer.isCommandPending());
    viewer.unloadSession();
    QVERIFY(!viewer.isCommandPending());
    QVERIFY(!m_ai->isBusy());
}

void SessionViewerDirectorTest::switchWithRefundPending()
{
    // With "pass" the refund is still carried out by the fake, only 300 ms late, which leaves time
    // to open the other take before the answer comes.
    m_fake.script({{"method", "POST"}, {"path", kRefundPath}, {"pass", true}, {"delay_ms", 300}});
    SessionViewer viewer;
    open(viewer, take("refund-a"));
    QSignalSpy telemetry(&viewer, &SessionViewer::telemetryEvent);
    emit viewer.inspector()->commandSubmitted("zoom in on the menu");
    QTRY_VERIFY_WITH_TIMEOUT(viewer.isAiUndoAvailable(), 30000);
    emit viewer.inspector()->commandUndoRequested();
    // The spy is set after the undo but before the event loop runs for the answer, so the delayed
    // result is not missed.
    QSignalSpy refunds(m_ai.get(), &ai::AIService::editUndoRefundResult);
    viewer.loadSession(take("refund-b"));
    QTRY_COMPARE_WITH_TIMEOUT(refunds.count(), 1, 30000);
    QVERIFY(refunds.at(0).at(0).toBool());
    // Refunded, but the status line belongs to the take now open.
    QVERIFY(drawerStatus(viewer).isEmpty());
    // The refund is still reported in telemetry after the switch, since it did happen; only its
    // message is withheld from the new take.
    QCOMPARE(lastTelemetry(telemetry).value("refunded").toBool(), true);

    // A refund the viewer did not ask for is not reported at all.
    telemetry.clear();
    emit m_ai->editUndoRefundResult(true, 10);
    QCOMPARE(telemetry.count(), 0);
    QVERIFY(drawerStatus(viewer).isEmpty());
}

void SessionViewerDirectorTest::viewerEndStopsTheCommand()
{
    m_fake.script({{"method", "POST"},
                   {"path", kEditPath},
                   {"events", QJsonArray{QJsonObject{{"type", "chunk"}, {"text", "["}}}},
                   {"hang_ms", 60000}});
    {
        // The block ends the viewer while its request is running. The AI service belongs to the
        // test class and lives on, so it would stay busy if the viewer did not stop the request.
        // The check after the block does not wait: the request must be stopped by the time the
        // viewer is gone.
        SessionViewer viewer;
        open(viewer, take("end"));
        emit viewer.inspector()->commandSubmitted("zoom in at 0:02");
        QTRY_VERIFY_WITH_TIMEOUT(m_fake.requestsTo(kEditPath).size() == 1, 30000);
        QVERIFY(m_ai->isBusy());
    }
    QVERIFY(!m_ai->isBusy());
}

void SessionViewerDirectorTest::contextAndBalance()
{
    SessionViewer viewer;
    open(viewer, take("context"), false);
    emit viewer.inspector()->commandSubmitted("zoom in at 0:02");
    // The selection is made on the timeline, not on the viewer, to check that the context follows
    // what the user has selected there.
    viewer.timeline()->selectSegment(EditObjectKind::Zoom, 0, false);
    const QJsonObject context = QJsonDocument::fromJson(viewer.buildEditContext().toUtf8()).object();
    QCOMPARE(context["selectedZoomSegment"].toInt(), 0);
    QCOMPARE(context["selectedZoom"].toObject()["startSec"].toDouble(), 2.0);
    QCOMPARE(context["zoomSegmentCount"].toInt(), 1);
    // Nothing has been trimmed, so the out point in the context is the end of the take.
    QCOMPARE(context["trimEndSec"].toDouble(), viewer.project().duration);
    QCOMPARE(context["recent"].toArray().size(), 1);
    QCOMPARE(context["recent"].toArray().at(0).toObject()["asked"].toString(), QStringLiteral("zoom in at 0:02"));
    QVERIFY(context["params"].toObject().contains("captionsEnabled"));

    // A negative limit is stored as 0, and a later valid one replaces it.
    viewer.setTokenBalance(120, -5);
    QCOMPARE(viewer.tokenLimit(), 0);
    viewer.setTokenBalance(120, 500);
    QCOMPARE(viewer.tokenLimit(), 500);
    auto *tokens = viewer.inspector()->directorDrawer()->findChild<QLabel *>("directorTokens");
    QVERIFY(tokens);
    QVERIFY2(tokens->text().contains("120"), qPrintable(tokens->text()));
}

void SessionViewerDirectorTest::typedTextReachesTheProjectFirst()
{
    const QString dir = take("typed");
    recording::SmartProject project;
    // The project is written before the viewer opens the take, so that there is a banner to type
    // into. The session.json that take() made is then overwritten to point to it.
    project.smartCapture = true;
    project.sources.screen = "recording.mp4";
    project.duration = 20;
    recording::CaptionItem hello;
    hello.text = "Hello";
    hello.tStart = 0.1;
    hello.tEnd = 1.5;
    project.captions = {hello};
    QVERIFY(recording::saveProject(dir, project));
    writeJson(dir + "/session.json", {{"format", "project"}, {"project_path", "project.json"}, {"duration", 20.0}});

    SessionViewer viewer;
    open(viewer, dir, false);
    stage::StageControlPanel *panel = viewer.inspector();
    panel->setSelection(4, 0);
    QLineEdit *edit = nullptr;
    // The field is found by its accessible name, so a change of that name in the panel has to be
    // made here too.
    for (QLineEdit *e : panel->findChildren<QLineEdit *>())
        if (e->accessibleName() == "Banner text")
            edit = e;
    QVERIFY(edit);
    // All of "Hello" is selected first, so the typed words replace it instead of being added to
    // it.
    edit->selectAll();
    QTest::keyClicks(edit, QStringLiteral("Typed here"));
    // Submitted before the banner's own timer ran: the text is the
    // project's, and the command's edit comes on top of it.
    emit panel->commandSubmitted("zoom in at 0:02");
    QCOMPARE(viewer.project().zoom.segments.size(), 1);
    QCOMPARE(viewer.project().captions.first().text, QStringLiteral("Typed here"));
    QTRY_COMPARE_WITH_TIMEOUT(
        readJsonByPython(dir + "/project.json")["captions"].toArray().at(0).toObject()["text"].toString(),
        QStringLiteral("Typed here"), 30000);
    QCOMPARE(readJsonByPython(dir + "/project.json")["zoom"].toObject()["segments"].toArray().size(), 1);
}

// The inspector's snapshot page and the drawer's plan belong to the take
// they were made for: the next take opens without them.
void SessionViewerDirectorTest::aNewTakeForgetsTheLastTakesSnapshotAndPlan()
{
    SessionViewer viewer;
    open(viewer, take("context-first"));
    stage::StageControlPanel *panel = viewer.inspector();
    // The page stack is looked up once and read again after the second take is loaded. The
    // inspector stays the same across the switch, so its state has to be reset on purpose.
    auto *pages = panel->findChild<QStackedWidget *>(QStringLiteral("contextPages"));
    QVERIFY(pages);
    panel->showSnapshot(QStringLiteral("Pin 1"), 2.0, true, false);
    QCOMPARE(pages->currentIndex(), int(stage::ContextPage::Snapshot));
    recording::PolishStep step;
    step.label = QStringLiteral("Title at 3 s");
    step.kind = QStringLiteral("text");
    step.checked = true;
    step.timed = true;
    step.op = textOp(3.0, 6.0, QStringLiteral("Scene"));
    panel->directorDrawer()->setPolishPlan({step}, QString(), true);
    // Checked before the switch, so that the empty plan at the end shows it was dropped and not
    // that it was never set.
    QCOMPARE(panel->directorDrawer()->checkedPlanOps().size(), 1u);

    viewer.loadSession(take("context-second"));
    QCOMPARE(pages->currentIndex(), int(stage::ContextPage::Output));
    QVERIFY(panel->directorDrawer()->checkedPlanOps().empty());
}

VELMARINTH_TEST_MAIN(SessionViewerDirectorTest)
#include "tst_session_viewer_director.moc"
