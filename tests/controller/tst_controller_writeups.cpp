// Snapshot write-ups through the controller, against the fake web service
// on loopback (its AI answers stream as server-sent events): the Guide
// view's "write it" streams into the detail panel and ends as the
// snapshot's note (recap.json read back by Python, the request's picture by
// Pillow), Undo gives the earlier note back, once. The faults around it: a
// second "write it" while the first is on its way, an answer for a snapshot
// no longer selected, requests that cannot go out (signed out, no picture,
// another AI request running), an error in the middle of the stream, another
// request refused while a write-up streams. The selected-snapshot guards
// with each view missing, and the rows of the real viewer, inspector and
// detail panel: typed text kept before "write it" or the viewer's request,
// hand edits (the rail refilled only across an empty note) and a hand edit
// right after a draft, which no later save of the draft undoes.

#include "ai/AIService.h"
#include "app/controller/VelmarinthApp.h"
#include "auth/UserProfile.h"
#include "foundation/SettingsStore.h"
#include "foundation/ThemePalette.h"
#include "gui/MainWindow.h"
#include "gui/SessionDetailPanel.h"
#include "gui/SessionViewer.h"
#include "recording/archive/SessionRecap.h"
#include "stage/StageControlPanel.h"
#include "tests/controller/LibraryViewDoubles.h"
#include "tests/support/FakeService.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"
#include "tests/support/netns/NetworkLab.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace velmarinth;
using namespace velmarinth::testing;

namespace {

constexpr int kWait = 20000;
const QString kAnalyse = QStringLiteral("/api/v1/ai/analyse");
const QString kOwnNote = QStringLiteral("<p>My <b>own</b> note</p>");

QImage picture(QRgb colour)
{
    QImage image(320, 180, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// Python's reading of recap.json: each item's note by its image path.
QJsonObject notesOnDisk(const QString &recapDir)
{
    QByteArray out;
    const int code = test::runProcess(
        test::TestEnv::python(),
        {"-c",
         "import json,sys; d=json.load(open(sys.argv[1], encoding='utf-8')); "
         "print(json.dumps({i['file'].split('/')[-1]: i.get('userNote', '') for i in d['items']}))",
         recapDir + "/recap.json"},
        &out, 60000);
    return code == 0 ? QJsonDocument::fromJson(out).object() : QJsonObject {{"error", QString::fromUtf8(out)}};
}

// A request body as the peer got it, its pictures decoded by Pillow.
QJsonObject decodedBody(const QJsonObject &request)
{
    QByteArray out;
    if (test::runProcess(test::TestEnv::python(), {test::TestEnv::sourceDir() + "/tests/ai/decode_body.py"}, &out,
                         60000, request["body"].toString().toUtf8())
        != 0)
        return {};
    return QJsonDocument::fromJson(out).object();
}

QString noteOf(const recording::SessionRecap &recap, const QString &key)
{
    for (const recording::RecapItem &item : recap.items()) {
        if (item.path == key)
            return item.userNote;
    }
    return QStringLiteral("<no item>");
}

// What the detail panel's write-up editor shows (empty while it has none,
// or an old one is still on its way out).
QString panelText(QWidget *panel)
{
    const QList<QTextEdit *> editors = panel->findChildren<QTextEdit *>(QStringLiteral("kfWriteUpEditor"));
    return editors.size() == 1 ? editors.first()->toPlainText().trimmed() : QString();
}

// The note as the user reads it: the detail panel saves what it shows as
// rich text when a write-up lands.
QString plainNoteOf(const recording::SessionRecap &recap, const QString &key)
{
    return richTextToPlain(noteOf(recap, key)).trimmed();
}

// The program with its AI service on the fake, signed in with `token`, and
// a session of three snapshots: the first with a note of the user's, the
// second without one, the third without a picture. The doubles stand in for
// the views unless a test gives the real ones; the first snapshot is
// selected.
struct Rig {
    QTemporaryDir dir;
    LibraryDoubles doubles;
    recording::SessionRecap recap;
    QStringList keys;
    std::unique_ptr<VelmarinthApp> app;
    ai::AIService *service = nullptr;

    bool setUp(const QString &token)
    {
        const QString root = dir.path() + "/sessions";
        const QString take = root + "/20261201_100000";
        if (!QDir().mkpath(take))
            return false;
        SettingsStore::instance().save({{QStringLiteral("sessions_folder"), root}});
        app = std::make_unique<VelmarinthApp>(VelmarinthApp::NetworkPorts::anyOnLoopback());
        app->init();
        service = app->aiService();
        if (!service)
            return false;
        service->setAccessToken(token);
        recap.setSessionDir(take);
        const QDateTime start(QDate(2026, 12, 1), QTime(10, 0));
        const QList<QRgb> colours {qRgb(200, 30, 30), qRgb(30, 200, 30), qRgb(30, 30, 200)};
        for (int i = 0; i < 3; ++i) {
            const QString path = take + QStringLiteral("/snap_%1.jpg").arg(i + 1);
            const QImage image = i == 2 ? QImage() : picture(colours.at(i));
            if (i < 2 && !image.save(path, "JPG"))
                return false;
            keys << recap.addPlaybackPin(path, image, i == 0 ? kOwnNote : QString(), start.addSecs(65 * i), 65 * i);
        }
        doubles.viewer.openRecap = &recap;
        doubles.viewer.openDir = take;
        app->setLibraryViews(doubles.views());
        app->bindSidebarToRecap(&recap);
        app->onSnapshotSelected(keys.at(0));
        doubles.log.calls.clear();
        return true;
    }

    ~Rig()
    {
        if (app)
            app->shutdown();
        app.reset();
    }

    QStringList calls(const QString &prefix) const { return doubles.log.starting(prefix); }
    QString lastState() const
    {
        const QStringList states = calls("inspector.setGuideWriteUpState");
        return states.isEmpty() ? QString() : states.last();
    }
};

} // namespace

class ControllerWriteUpsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void writeItStreamsStoresAndUndoes();
    void secondWriteItWhilePending();
    void answerForASnapshotNoLongerSelected();
    void requestsThatCannotGoOut_data();
    void requestsThatCannotGoOut();
    void errorMidStream();
    void otherRequestRefusedWhileAWriteUpStreams();
    void selectedSnapshotGuards_data();
    void selectedSnapshotGuards();
    void rowsOfTheRealWidgets();

private:
    int analyseRequests() { return int(m_fake.requestsTo(kAnalyse).size()); }
    test::FakeService m_fake;
    QString m_token;
};

void ControllerWriteUpsTest::initTestCase()
{
    if (!test::NetworkLab::isolated())
        QSKIP(qPrintable(test::NetworkLab::skipReason()));
    QSettings().setValue(QStringLiteral("ui/focusPromptDismissed"), true);
    QVERIFY(m_fake.start());
    qputenv("VELMARINTH_BACKEND_URL", m_fake.baseUrl().toUtf8());
    SettingsStore::instance().save({{QStringLiteral("update_feed_url"), QStringLiteral("http://127.0.0.1:9/appcast.xml")}});
    m_fake.addAccount("ada@example.com", "engine-1843", {{"tokens_remaining", 400}});
    m_token = m_fake.command("tokens", {{"email", "ada@example.com"}}).value("access_token").toString();
    QVERIFY(!m_token.isEmpty());
}

void ControllerWriteUpsTest::init()
{
    m_fake.command("clear_script");
    m_fake.command("clear_requests");
    m_fake.command("set_tokens", {{"email", "ada@example.com"}, {"tokens_remaining", 400}});
    m_fake.command("ai_answer", {{"chunks", QJsonArray {"The sign-in ", "screen."}}, {"cost", 1}, {"interval_ms", 0}});
}

void ControllerWriteUpsTest::writeItStreamsStoresAndUndoes()
{
    Rig rig;
    QVERIFY(rig.setUp(m_token));
    const QString key = rig.keys.at(0);
    // The balance of a profile reaches the Guide view at once.
    Auth::UserProfile profile;
    profile.tokensRemaining = 400;
    profile.monthlyRemaining = 370;
    profile.bonusTokens = 30;
    rig.app->onUserProfileUpdated(profile);
    QCOMPARE(rig.calls("inspector.setGuideTokens"), QStringList {"inspector.setGuideTokens(400)"});
    QCOMPARE(rig.lastState(), QStringLiteral("inspector.setGuideWriteUpState(1,0,0)"));
    rig.doubles.log.calls.clear();

    rig.app->onGuideWriteIt();
    // Typed text reaches the note before the request; the box waits.
    QCOMPARE(rig.doubles.log.calls.first(), QStringLiteral("inspector.flushPendingEdits"));
    QCOMPARE(rig.lastState(), QStringLiteral("inspector.setGuideWriteUpState(1,1,1)"));

    QTRY_COMPARE_WITH_TIMEOUT(noteOf(rig.recap, key), QStringLiteral("The sign-in screen."), kWait);
    // Streamed into the panel (the text so far), then ended with the whole.
    QCOMPARE(rig.calls("panel.setStreamingText"),
             (QStringList {"panel.setStreamingText(" + key + "|The sign-in |1)",
                           "panel.setStreamingText(" + key + "|The sign-in screen.|1)",
                           "panel.setStreamingText(" + key + "|The sign-in screen.|0)"}));
    QVERIFY(rig.calls("panel.setWriteUpFailed").isEmpty());
    // The selected snapshot's box shows it, saved, with Undo on offer.
    QCOMPARE(rig.calls("inspector.setGuideWriteUpText"),
             QStringList {"inspector.setGuideWriteUpText(The sign-in screen.)"});
    QCOMPARE(rig.calls("inspector.setGuideUndoVisible"), QStringList {"inspector.setGuideUndoVisible(1)"});
    QCOMPARE(rig.lastState(), QStringLiteral("inspector.setGuideWriteUpState(1,0,1)"));
    // The answer's balance: one token spent.
    QCOMPARE(rig.calls("inspector.setGuideTokens").last(), QStringLiteral("inspector.setGuideTokens(399)"));
    QVERIFY(!rig.calls("rail.setSnapshots").isEmpty());
    QVERIFY(rig.recap.waitForPendingWrites(kWait));
    QCOMPARE(notesOnDisk(rig.recap.recapDir()).value("snap_1.jpg").toString(), QStringLiteral("The sign-in screen."));

    // One request: the picture, the snapshot's kind and its note as plain text.
    const QJsonArray sent = m_fake.requestsTo(kAnalyse);
    QCOMPARE(sent.size(), 1);
    const QJsonObject body = decodedBody(sent.at(0).toObject());
    QCOMPARE(body.value("action").toString(), QStringLiteral("keyframe_writeup"));
    QCOMPARE(body.value("keyframe_type").toString(), QStringLiteral("pin"));
    QCOMPARE(body.value("user_note").toString(), QStringLiteral("My own note"));
    QCOMPARE(body.value("timestamp").toDouble(), 0.0);
    const QJsonArray mean = body.value("image_base64").toObject().value("mean").toArray();
    QCOMPARE(mean.size(), 3);
    QVERIFY2(mean.at(0).toInt() > 150 && mean.at(1).toInt() < 80, qPrintable(QJsonDocument(body).toJson()));

    // Undo: the note as it was (rich text kept), shown in the panel and
    // the box; no Undo left.
    rig.doubles.log.calls.clear();
    rig.app->onGuideUndoWriteUp();
    QCOMPARE(noteOf(rig.recap, key), kOwnNote);
    QCOMPARE(rig.calls("panel.showSnapshot"), QStringList {"panel.showSnapshot(" + key + ")"});
    QCOMPARE(rig.calls("inspector.setGuideWriteUpText"), QStringList {"inspector.setGuideWriteUpText(My own note)"});
    QCOMPARE(rig.lastState(), QStringLiteral("inspector.setGuideWriteUpState(1,0,0)"));
    QVERIFY(rig.recap.waitForPendingWrites(kWait));
    QCOMPARE(notesOnDisk(rig.recap.recapDir()).value("snap_1.jpg").toString(), kOwnNote);

    // Undo again: nothing to give back, nothing happens.
    rig.doubles.log.calls.clear();
    rig.app->onGuideUndoWriteUp();
    QVERIFY(rig.doubles.log.calls.isEmpty());
    QCOMPARE(noteOf(rig.recap, key), kOwnNote);
}

void ControllerWriteUpsTest::secondWriteItWhilePending()
{
    Rig rig;
    QVERIFY(rig.setUp(m_token));
    const QString key = rig.keys.at(0);
    m_fake.command("ai_answer", {{"interval_ms", 150}});

    rig.app->onGuideWriteIt();
    rig.app->onGuideWriteIt();
    // The panel's own request for the same snapshot: nothing either.
    rig.app->onSnapshotAiWriteUpRequested(key, QStringLiteral("typed in the panel"));
    QCOMPARE(rig.lastState(), QStringLiteral("inspector.setGuideWriteUpState(1,1,1)"));

    QTRY_COMPARE_WITH_TIMEOUT(noteOf(rig.recap, key), QStringLiteral("The sign-in screen."), kWait);
    QCOMPARE(analyseRequests(), 1);
    QVERIFY(rig.calls("panel.setWriteUpFailed").isEmpty());
    QCOMPARE(rig.calls("panel.setStreamingText").size(), 3);
    // The first request's undo: the user's own note.
    rig.app->onGuideUndoWriteUp();
    QCOMPARE(noteOf(rig.recap, key), kOwnNote);
}

void ControllerWriteUpsTest::answerForASnapshotNoLongerSelected()
{
    Rig rig;
    QVERIFY(rig.setUp(m_token));
    const QString first = rig.keys.at(0);
    const QString second = rig.keys.at(1);
    rig.app->onGuideWriteIt();
    QCOMPARE(rig.lastState(), QStringLiteral("inspector.setGuideWriteUpState(1,1,1)"));
    // The user moves on before the answer is there: the box is the second
    // snapshot's, free to type in.
    rig.app->onSnapshotSelected(second);
    QCOMPARE(rig.lastState(), QStringLiteral("inspector.setGuideWriteUpState(0,0,0)"));
    rig.doubles.log.calls.clear();

    QTRY_COMPARE_WITH_TIMEOUT(noteOf(rig.recap, first), QStringLiteral("The sign-in screen."), kWait);
    // Stored as the first snapshot's note; the second's box untouched.
    QVERIFY(rig.calls("inspector.setGuideWriteUpText").isEmpty());
    QVERIFY(rig.calls("inspector.setGuideUndoVisible").isEmpty());
    QCOMPARE(rig.lastState(), QStringLiteral("inspector.setGuideWriteUpState(0,0,0)"));
    QCOMPARE(noteOf(rig.recap, second), QString());
    QVERIFY(rig.recap.waitForPendingWrites(kWait));
    const QJsonObject onDisk = notesOnDisk(rig.recap.recapDir());
    QCOMPARE(onDisk.value("snap_1.jpg").toString(), QStringLiteral("The sign-in screen."));
    QCOMPARE(onDisk.value("snap_2.jpg").toString(), QString());

    // Back on the first: its Undo is still there.
    rig.app->onSnapshotSelected(first);
    rig.app->onGuideUndoWriteUp();
    QCOMPARE(noteOf(rig.recap, first), kOwnNote);
}

void ControllerWriteUpsTest::requestsThatCannotGoOut_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<int>("snapshot");
    QTest::addColumn<QString>("message");
    QTest::newRow("signed out") << "signed out" << 0 << "Not signed in. Please sign in to use AI features.";
    QTest::newRow("no picture") << "ready" << 2 << "Couldn't find this snapshot's image.";
    QTest::newRow("another AI request running") << "busy" << 0 << "An AI request is already in progress.";
}

void ControllerWriteUpsTest::requestsThatCannotGoOut()
{
    QFETCH(QString, situation);
    QFETCH(int, snapshot);
    QFETCH(QString, message);
    Rig rig;
    QVERIFY(rig.setUp(m_token));
    const QString key = rig.keys.at(snapshot);
    const QString noteBefore = noteOf(rig.recap, key);
    if (situation == QLatin1String("signed out"))
        rig.service->setAccessToken(QString());
    if (situation == QLatin1String("busy")) {
        m_fake.command("ai_answer", {{"interval_ms", 150}});
        rig.app->handleAIAction(QStringLiteral("explain"), picture(qRgb(9, 9, 9)), QPoint());
        QVERIFY(rig.service->isBusy());
    }
    rig.app->onSnapshotSelected(key);
    rig.doubles.log.calls.clear();

    rig.app->onGuideWriteIt();
    // Told in the panel; nothing waits, nothing to undo.
    QCOMPARE(rig.calls("panel.setWriteUpFailed"), QStringList {"panel.setWriteUpFailed(" + key + "|" + message + ")"});
    QCOMPARE(rig.lastState(), QStringLiteral("inspector.setGuideWriteUpState(%1,0,0)").arg(noteBefore.isEmpty() ? 0 : 1));
    rig.app->onGuideUndoWriteUp();
    QCOMPARE(noteOf(rig.recap, key), noteBefore);

    if (situation == QLatin1String("busy")) {
        // The request that ran ends as its own: its card gets the answer.
        QTRY_VERIFY_WITH_TIMEOUT(!rig.service->isBusy(), kWait);
        QCOMPARE(rig.calls("sidebar.finishAiCard"), QStringList {"sidebar.finishAiCard(The sign-in screen.)"});
        QCOMPARE(analyseRequests(), 1);
        // Asked again once it is free, the write-up goes out.
        rig.app->onGuideWriteIt();
        QTRY_COMPARE_WITH_TIMEOUT(noteOf(rig.recap, key), QStringLiteral("The sign-in screen."), kWait);
        QCOMPARE(analyseRequests(), 2);
    } else {
        QCOMPARE(analyseRequests(), 0);
    }
}

void ControllerWriteUpsTest::errorMidStream()
{
    Rig rig;
    QVERIFY(rig.setUp(m_token));
    const QString key = rig.keys.at(0);
    m_fake.script(QJsonObject {
        {"method", "POST"},
        {"path", kAnalyse},
        {"events", QJsonArray {QJsonObject {{"type", "chunk"}, {"text", "Half a "}},
                               QJsonObject {{"type", "error"}, {"code", 503}, {"message", "The model is busy."}}}}});

    rig.app->onGuideWriteIt();
    QTRY_COMPARE_WITH_TIMEOUT(rig.calls("panel.setWriteUpFailed").size(), 1, kWait);
    QCOMPARE(rig.calls("panel.setStreamingText"), QStringList {"panel.setStreamingText(" + key + "|Half a |1)"});
    QCOMPARE(rig.calls("panel.setWriteUpFailed"), QStringList {"panel.setWriteUpFailed(" + key + "|The model is busy.)"});
    // The box leaves its wait; the note is the user's, nothing to undo.
    QCOMPARE(rig.lastState(), QStringLiteral("inspector.setGuideWriteUpState(1,0,0)"));
    QCOMPARE(noteOf(rig.recap, key), kOwnNote);

    // Tried again, the write-up goes out and lands.
    rig.app->onGuideWriteIt();
    QTRY_COMPARE_WITH_TIMEOUT(noteOf(rig.recap, key), QStringLiteral("The sign-in screen."), kWait);
    QCOMPARE(analyseRequests(), 2);
    rig.app->onGuideUndoWriteUp();
    QCOMPARE(noteOf(rig.recap, key), kOwnNote);
}

void ControllerWriteUpsTest::otherRequestRefusedWhileAWriteUpStreams()
{
    Rig rig;
    QVERIFY(rig.setUp(m_token));
    const QString key = rig.keys.at(0);
    m_fake.command("ai_answer", {{"interval_ms", 150}});
    rig.app->onGuideWriteIt();
    // A live question meanwhile is refused by the service; its card says so.
    rig.app->handleAIAction(QStringLiteral("explain"), picture(qRgb(9, 9, 9)), QPoint());
    QCOMPARE(rig.calls("sidebar.finishAiCard"),
             QStringList {"sidebar.finishAiCard(An AI request is already in progress.)"});
    // The write-up goes on to its end.
    QCOMPARE(rig.lastState(), QStringLiteral("inspector.setGuideWriteUpState(1,1,1)"));
    QTRY_COMPARE_WITH_TIMEOUT(noteOf(rig.recap, key), QStringLiteral("The sign-in screen."), kWait);
    QVERIFY(rig.calls("panel.setWriteUpFailed").isEmpty());
    QCOMPARE(rig.calls("panel.setStreamingText").size(), 3);
    QCOMPARE(rig.lastState(), QStringLiteral("inspector.setGuideWriteUpState(1,0,1)"));
}

void ControllerWriteUpsTest::selectedSnapshotGuards_data()
{
    QTest::addColumn<QString>("missing");
    QTest::addColumn<bool>("sends");
    QTest::newRow("nothing: sent") << "" << true;
    QTest::newRow("inspector: sent, nothing shown") << "inspector" << true;
    QTest::newRow("detail panel: sent, the note kept") << "panel" << true;
    QTest::newRow("viewer") << "viewer" << false;
    QTest::newRow("viewer's recap") << "recap" << false;
    QTest::newRow("viewer's session: sent, box state left alone") << "session" << true;
    QTest::newRow("selection") << "selection" << false;
    QTest::newRow("selection past the end") << "selection past the end" << false;
}

void ControllerWriteUpsTest::selectedSnapshotGuards()
{
    QFETCH(QString, missing);
    QFETCH(bool, sends);
    Rig rig;
    QVERIFY(rig.setUp(m_token));
    const QString key = rig.keys.at(0);
    if (missing == QLatin1String("inspector"))
        rig.doubles.viewer.hasInspector = false;
    if (missing == QLatin1String("viewer")) {
        LibraryViews views = rig.doubles.views();
        views.viewer = nullptr;
        rig.app->setLibraryViews(views);
    }
    if (missing == QLatin1String("recap"))
        rig.doubles.viewer.openRecap = nullptr;
    if (missing == QLatin1String("session"))
        rig.doubles.viewer.openDir.clear();
    if (missing == QLatin1String("panel")) {
        LibraryViews views = rig.doubles.views();
        views.detailPanel = nullptr;
        rig.app->setLibraryViews(views);
    }
    if (missing == QLatin1String("selection"))
        rig.doubles.viewer.selected = -1;
    if (missing == QLatin1String("selection past the end"))
        rig.doubles.viewer.selected = int(rig.keys.size());
    rig.doubles.log.calls.clear();

    rig.app->onGuideWriteIt();
    if (sends) {
        QTRY_COMPARE_WITH_TIMEOUT(noteOf(rig.recap, key), QStringLiteral("The sign-in screen."), kWait);
        QCOMPARE(analyseRequests(), 1);
    } else {
        // Nothing sent, nothing shown, nothing kept for Undo.
        QVERIFY(!rig.service->isBusy());
        QCOMPARE(analyseRequests(), 0);
        QVERIFY(rig.calls("panel.").isEmpty());
        QVERIFY(rig.calls("inspector.setGuideWriteUp").isEmpty());
        rig.app->onGuideUndoWriteUp();
        QCOMPARE(noteOf(rig.recap, key), kOwnNote);
    }
    if (missing == QLatin1String("inspector"))
        QVERIFY(rig.calls("inspector.").isEmpty());
    if (missing == QLatin1String("panel"))
        QVERIFY(rig.calls("panel.").isEmpty());

    // The box's state follows the selection: none without one.
    rig.doubles.log.calls.clear();
    rig.app->syncGuideAiPanel();
    if (missing.startsWith(QLatin1String("selection")))
        QCOMPARE(rig.lastState(), QStringLiteral("inspector.setGuideWriteUpState(0,0,0)"));
    else if (missing.isEmpty() || missing == QLatin1String("panel"))
        QCOMPARE(rig.lastState(), QStringLiteral("inspector.setGuideWriteUpState(1,0,1)"));
    else
        QVERIFY(rig.calls("inspector.").isEmpty());
}

void ControllerWriteUpsTest::rowsOfTheRealWidgets()
{
    Rig rig;
    QVERIFY(rig.setUp(m_token));
    SessionViewer *viewer = rig.app->mainWindow()->sessionViewer;
    SessionDetailPanel *panel = rig.app->mainWindow()->snapshotDetailPanel;
    QVERIFY(viewer);
    QVERIFY(panel);
    stage::StageControlPanel *inspector = viewer->inspector();
    QVERIFY(inspector);

    // A snapshot session of two snapshots opened in the real viewer; the
    // real panel and inspector, the rail a double that counts its refills.
    const QString take = rig.dir.path() + "/sessions/recap_20261202_090000";
    QVERIFY(QDir().mkpath(take));
    {
        recording::SessionRecap written;
        written.setSessionDir(take);
        for (int i = 0; i < 2; ++i) {
            const QString path = take + QStringLiteral("/shot_%1.jpg").arg(i + 1);
            QVERIFY(picture(qRgb(40, 40 + 100 * i, 200)).save(path, "JPG"));
            written.addPlaybackPin(path, picture(qRgb(40, 40 + 100 * i, 200)), QString(),
                                   QDateTime(QDate(2026, 12, 2), QTime(9, 0)).addSecs(10 * i), 10 * i);
        }
        written.save();
    }
    viewer->loadSession(take);
    recording::SessionRecap *recap = viewer->recap();
    QVERIFY(recap);
    QCOMPARE(recap->items().size(), 2);
    QCOMPARE(viewer->snapshotCount(), 2);
    const QStringList keys {recap->items().at(0).path, recap->items().at(1).path};
    LibraryViews views = rig.doubles.views();
    views.viewer = viewer;
    views.detailPanel = panel;
    rig.app->setLibraryViews(views);
    rig.app->bindSidebarToRecap(recap);
    rig.app->onSnapshotSelected(keys.at(0));
    QCOMPARE(panel->currentItemKey(), keys.at(0));

    // Text typed a moment before "write it" is the note Undo gives back.
    auto *box = inspector->findChild<QPlainTextEdit *>(QStringLiteral("guideWriteUpBox"));
    QVERIFY(box);
    QVERIFY(box->isEnabled());
    box->insertPlainText(QStringLiteral("Typed just now"));
    emit inspector->guideWriteItRequested();
    QCOMPARE(plainNoteOf(*recap, keys.at(0)), QStringLiteral("Typed just now"));
    QVERIFY(box->isReadOnly());
    QTRY_COMPARE_WITH_TIMEOUT(plainNoteOf(*recap, keys.at(0)), QStringLiteral("The sign-in screen."), kWait);
    QCOMPARE(box->toPlainText(), QStringLiteral("The sign-in screen."));
    QVERIFY(!box->isReadOnly());
    emit inspector->guideUndoWriteUpRequested();
    QCOMPARE(plainNoteOf(*recap, keys.at(0)), QStringLiteral("Typed just now"));
    QCOMPARE(box->toPlainText(), QStringLiteral("Typed just now"));
    // The panel shows the note given back, not the draft it was about to
    // save again.
    QTRY_COMPARE_WITH_TIMEOUT(panelText(panel), QStringLiteral("Typed just now"), kWait);
    QCOMPARE(plainNoteOf(*recap, keys.at(0)), QStringLiteral("Typed just now"));

    // Hand edits: the rail is refilled only when a note appears or goes.
    struct Edit {
        const char *text;
        bool refills;
    };
    const Edit edits[] = {{"", true}, {"", false}, {"A note", true}, {"A longer note", false}, {"   ", true}};
    for (const Edit &edit : edits) {
        rig.doubles.log.calls.clear();
        emit inspector->guideWriteUpEdited(QString::fromUtf8(edit.text));
        QCOMPARE(plainNoteOf(*recap, keys.at(0)), QString::fromUtf8(edit.text).trimmed());
        QVERIFY2(rig.calls("rail.setSnapshots").size() == (edit.refills ? 1 : 0), edit.text);
    }

    // A draft then a hand edit: the edit is the user's, no Undo over it.
    emit inspector->guideWriteUpEdited(QStringLiteral("Mine"));
    emit inspector->guideWriteItRequested();
    QTRY_COMPARE_WITH_TIMEOUT(plainNoteOf(*recap, keys.at(0)), QStringLiteral("The sign-in screen."), kWait);
    emit inspector->guideWriteUpEdited(QStringLiteral("The sign-in screen, reworded."));
    emit inspector->guideUndoWriteUpRequested();
    QCOMPARE(plainNoteOf(*recap, keys.at(0)), QStringLiteral("The sign-in screen, reworded."));
    // The panel still shows the draft; moving on to the next snapshot,
    // within a second of the draft landing, saves nothing of it over the
    // hand edit, and neither does any later moment.
    rig.app->onSnapshotSelected(keys.at(1));
    QCOMPARE(panel->currentItemKey(), keys.at(1));
    QCOMPARE(plainNoteOf(*recap, keys.at(0)), QStringLiteral("The sign-in screen, reworded."));

    // Typed into the box a moment before the viewer asks for a write-up:
    // the typing becomes the note before the box locks, and Undo gives it
    // back.
    QVERIFY(!box->isReadOnly());
    box->selectAll();
    box->insertPlainText(QStringLiteral("Typed before the viewer asked"));
    emit viewer->snapshotAiRequested(keys.at(1));
    QCOMPARE(plainNoteOf(*recap, keys.at(1)), QStringLiteral("Typed before the viewer asked"));
    QTRY_COMPARE_WITH_TIMEOUT(plainNoteOf(*recap, keys.at(1)), QStringLiteral("The sign-in screen."), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(!rig.service->isBusy(), kWait);
    emit inspector->guideUndoWriteUpRequested();
    QCOMPARE(plainNoteOf(*recap, keys.at(1)), QStringLiteral("Typed before the viewer asked"));
    QCOMPARE(box->toPlainText(), QStringLiteral("Typed before the viewer asked"));
    emit inspector->guideWriteUpEdited(QString());

    // The viewer's request and the panel's (with its text as the note).
    emit viewer->snapshotAiRequested(keys.at(1));
    QTRY_COMPARE_WITH_TIMEOUT(plainNoteOf(*recap, keys.at(1)), QStringLiteral("The sign-in screen."), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(!rig.service->isBusy(), kWait);
    emit panel->snapshotAiWriteUpRequested(keys.at(1), QStringLiteral("  From the panel  "));
    QTRY_COMPARE_WITH_TIMEOUT(m_fake.requestsTo(kAnalyse).size(), 5, kWait);
    const QJsonObject body = QJsonDocument::fromJson(
                                 m_fake.requestsTo(kAnalyse).last().toObject().value("body").toString().toUtf8())
                                 .object();
    QCOMPARE(body.value("user_note").toString(), QStringLiteral("From the panel"));
    QCOMPARE(body.value("timestamp").toDouble(), 10.0);
    QTRY_VERIFY_WITH_TIMEOUT(!rig.service->isBusy(), kWait);
    // Undo goes back past both drafts to the snapshot's empty note.
    emit inspector->guideUndoWriteUpRequested();
    QCOMPARE(plainNoteOf(*recap, keys.at(1)), QString());

    // The program ends while the panel still holds a draft it has not
    // saved yet: the draft is kept, and the end is clean.
    emit panel->snapshotAiWriteUpRequested(keys.at(1), QString());
    QTRY_COMPARE_WITH_TIMEOUT(plainNoteOf(*recap, keys.at(1)), QStringLiteral("The sign-in screen."), kWait);
    rig.app->shutdown();
    rig.app.reset();
    const QString kept = notesOnDisk(take).value("shot_2.jpg").toString();
    QVERIFY2(richTextToPlain(kept).trimmed() == QStringLiteral("The sign-in screen."), qPrintable(kept));
}

VELMARINTH_NETNS_TEST_MAIN(ControllerWriteUpsTest)
#include "tst_controller_writeups.moc"
