// The sidebar's live feed through the controller: the feed bound to one
// recap (replay, the same recap again, null, a changed folder, cleared,
// items removed to the last, a recap deleted while bound, tile times from
// the recap's start), the AI service's stream reaching only a live card,
// the feed's recap actions, delete and activation on the real sidebar
// (recap.json read back by Python), a deleted session folder reaching the
// feed, the live AI notices in cards, and every row with its component
// missing.

#include "ai/AIService.h"
#include "ai/ocr/OCREngine.h"
#include "app/controller/VelmarinthApp.h"
#include "foundation/SettingsStore.h"
#include "gui/AIFeedCard.h"
#include "gui/MainWindow.h"
#include "gui/Sidebar.h"
#include "recording/archive/SessionArchive.h"
#include "recording/archive/SessionRecap.h"
#include "tests/controller/LibraryViewDoubles.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <memory>

using namespace velmarinth;
using namespace velmarinth::testing;

namespace {

QImage picture(QRgb colour, int w = 320, int h = 180)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// Presses `press` on the next message box once it is up.
void answerNextBox(int *seen, const QString &press)
{
    QTimer::singleShot(20, [seen, press] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box) {
            answerNextBox(seen, press);
            return;
        }
        ++*seen;
        for (QAbstractButton *button : box->buttons()) {
            if (button->text() == press) {
                button->click();
                return;
            }
        }
        box->reject();
    });
}

class ReadingEngine : public ai::OCREngine {
public:
    bool isAvailable() const override { return true; }
    QString extractText(const QImage &) override { return QStringLiteral("Settings"); }
};

// The number of items recap.json lists, read by Python.
int itemsOnDisk(const QString &recapJson)
{
    QByteArray out;
    const int code = test::runProcess(
        test::TestEnv::python(),
        {"-c", "import json,sys; print(len(json.load(open(sys.argv[1], encoding='utf-8'))['items']))", recapJson},
        &out, 60000);
    return code == 0 ? out.trimmed().toInt() : -1;
}

QString sessionsRoot(QTemporaryDir &dir)
{
    const QString root = dir.path() + "/sessions";
    QDir().mkpath(root);
    SettingsStore::instance().save({{QStringLiteral("sessions_folder"), root}});
    return root;
}

// The recap of a session folder with playback pins `seconds` apart.
void addPins(recording::SessionRecap &recap, const QString &folder, const QList<int> &seconds)
{
    const QDateTime start(QDate(2026, 12, 1), QTime(10, 0));
    int n = 0;
    for (int sec : seconds) {
        const QString path = folder + QStringLiteral("/pin_%1.jpg").arg(++n);
        QVERIFY(picture(qRgb(20 * n, 40, 90)).save(path, "JPG"));
        recap.addPlaybackPin(path, picture(qRgb(20 * n, 40, 90)), QString(), start.addSecs(sec), sec);
    }
}

} // namespace

class ControllerSidebarFeedTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void bindingFollowsOneRecap();
    void rebindingAfterFolderChangeOrDeletion();
    void liveCardStreaming();
    void liveNoticesInCards();
    void feedRowsOnTheRealSidebar();
    void deletedSessionReachesTheFeed();
    void rowsWithComponentsMissing();
};

void ControllerSidebarFeedTest::init()
{
    QSettings().setValue(QStringLiteral("ui/focusPromptDismissed"), true);
}

void ControllerSidebarFeedTest::bindingFollowsOneRecap()
{
    QTemporaryDir dir;
    const QString take = sessionsRoot(dir) + "/20261201_100000";
    QDir().mkpath(take);
    VelmarinthApp app;
    LibraryDoubles doubles;
    app.setLibraryViews(doubles.views());
    recording::SessionRecap recap;
    recap.setSessionDir(take);
    addPins(recap, take, {0, 60, 3723});
    const QString first = recap.items().at(0).path;
    const QString third = recap.items().at(2).path;

    // Three items: cleared once, each replayed with its key, its time from
    // the recap's first item; the placeholder hidden, the actions on.
    app.bindSidebarToRecap(&recap);
    QCOMPARE(doubles.log.calls.first(), QString("panel.clearSnapshot"));
    QCOMPARE(doubles.log.starting("sidebar.clearSession").size(), 1);
    QCOMPARE(doubles.log.starting("sidebar.addLiveSnapshotCard"),
             (QStringList {"sidebar.addLiveSnapshotCard(Pinned moment|0|pin)",
                           "sidebar.addLiveSnapshotCard(Pinned moment|60000|pin)",
                           "sidebar.addLiveSnapshotCard(Pinned moment|3723000|pin)"}));
    QVERIFY(doubles.log.has("sidebar.attachRecapDelete(1|" + third + ")"));
    QCOMPARE(doubles.log.calls.mid(doubles.log.calls.size() - 2),
             (QStringList {"sidebar.setRecapPlaceholderVisible(0)", "sidebar.setRecapActionsEnabled(1)"}));

    // The same recap again: nothing.
    doubles.log.calls.clear();
    app.bindSidebarToRecap(&recap);
    QVERIFY(doubles.log.calls.isEmpty());

    // Its changes reach the feed, one call per change.
    recap.removeByPath(first);
    QCOMPARE(doubles.log.calls, (QStringList {"sidebar.removeLiveSnapshot(" + first + ")",
                                              "sidebar.setRecapActionsEnabled(1)"}));
    doubles.log.calls.clear();
    recap.removeByPath(recap.items().at(0).path);
    recap.removeByPath(third);
    // The last item gone: actions off, placeholder on.
    QCOMPARE(doubles.log.calls.mid(doubles.log.calls.size() - 3),
             (QStringList {"sidebar.removeLiveSnapshot(" + third + ")", "sidebar.setRecapActionsEnabled(0)",
                           "sidebar.setRecapPlaceholderVisible(1)"}));

    addPins(recap, take, {5});
    doubles.log.calls.clear();
    recap.clear();
    QCOMPARE(doubles.log.calls, (QStringList {"sidebar.clearSession", "sidebar.setRecapPlaceholderVisible(1)"}));

    // Null: emptied, placeholder on, actions off; the old recap is no
    // longer followed.
    doubles.log.calls.clear();
    app.bindSidebarToRecap(nullptr);
    QCOMPARE(doubles.log.calls, (QStringList {"panel.clearSnapshot", "sidebar.clearSession",
                                              "sidebar.setRecapPlaceholderVisible(1)",
                                              "sidebar.setRecapActionsEnabled(0)"}));
    doubles.log.calls.clear();
    addPins(recap, take, {7});
    recap.clear();
    QVERIFY(doubles.log.calls.isEmpty());

    // An empty recap bound: placeholder on, actions off.
    recording::SessionRecap empty;
    app.bindSidebarToRecap(&empty);
    QCOMPARE(doubles.log.calls.mid(doubles.log.calls.size() - 2),
             (QStringList {"sidebar.setRecapPlaceholderVisible(1)", "sidebar.setRecapActionsEnabled(0)"}));
}

void ControllerSidebarFeedTest::rebindingAfterFolderChangeOrDeletion()
{
    QTemporaryDir dir;
    const QString root = sessionsRoot(dir);
    QDir().mkpath(root + "/a");
    QDir().mkpath(root + "/b");
    VelmarinthApp app;
    LibraryDoubles doubles;
    app.setLibraryViews(doubles.views());
    recording::SessionRecap recap;
    recap.setSessionDir(root + "/a");
    addPins(recap, root + "/a", {0});
    app.bindSidebarToRecap(&recap);

    // The same recap now showing another folder is bound afresh.
    recap.setSessionDir(root + "/b");
    doubles.log.calls.clear();
    app.bindSidebarToRecap(&recap);
    QCOMPARE(doubles.log.starting("sidebar.clearSession").size(), 1);
    QCOMPARE(doubles.log.starting("sidebar.addLiveSnapshotCard").size(), recap.items().size());

    // A bound recap deleted: the flows fall back to the live recap, and
    // binding again (a new recap, or null) works and replays.
    auto gone = std::make_unique<recording::SessionRecap>();
    gone->setSessionDir(root + "/a");
    addPins(*gone, root + "/a", {0, 1});
    app.bindSidebarToRecap(gone.get());
    gone.reset();
    doubles.log.calls.clear();
    app.bindSidebarToRecap(&recap);
    QCOMPARE(doubles.log.starting("sidebar.clearSession").size(), 1);
    QCOMPARE(doubles.log.starting("sidebar.addLiveSnapshotCard").size(), recap.items().size());
    gone = std::make_unique<recording::SessionRecap>();
    app.bindSidebarToRecap(gone.get());
    gone.reset();
    doubles.log.calls.clear();
    app.bindSidebarToRecap(nullptr);
    QCOMPARE(doubles.log.starting("sidebar.setRecapActionsEnabled"), QStringList {"sidebar.setRecapActionsEnabled(0)"});
}

void ControllerSidebarFeedTest::liveCardStreaming()
{
    QTemporaryDir dir;
    sessionsRoot(dir);
    // A service that is ready but reaches nobody: the requests fail later,
    // on the event loop.
    qputenv("VELMARINTH_BACKEND_URL", "http://127.0.0.1:9");
    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    app.init();
    ai::AIService *service = app.aiService();
    QVERIFY(service);
    service->setAccessToken(QStringLiteral("token-for-test"));
    LibraryDoubles doubles;
    app.setLibraryViews(doubles.views());

    // Text that belongs to no live card (a polish plan, a draft) reaches no
    // card.
    emit service->tokenReceived(QStringLiteral("{\"plan\":"));
    emit service->analysisComplete(QStringLiteral("{}"), QStringLiteral("polish_script"));
    QVERIFY(doubles.log.starting("sidebar.appendAiChunk").isEmpty());
    QVERIFY(doubles.log.starting("sidebar.finishAiCard").isEmpty());

    // A live action opens a card in the accent's hue; its stream and end
    // reach it, one call per signal.
    app.handleAIAction(QStringLiteral("explain"), picture(qRgb(1, 2, 3)), QPoint());
    QCOMPARE(doubles.log.starting("sidebar.addAiFeedCard"),
             QStringList {QStringLiteral("sidebar.addAiFeedCard(explain|explain||%1)").arg(VelmarinthApp::aiCardHue())});
    emit service->tokenReceived(QStringLiteral("It is "));
    emit service->tokenReceived(QStringLiteral("a menu."));
    emit service->analysisComplete(QStringLiteral("It is a menu."), QStringLiteral("explain"));
    QCOMPARE(doubles.log.starting("sidebar.appendAiChunk"),
             (QStringList {"sidebar.appendAiChunk(It is )", "sidebar.appendAiChunk(a menu.)"}));
    QCOMPARE(doubles.log.starting("sidebar.finishAiCard"), QStringList {"sidebar.finishAiCard(It is a menu.)"});
    service->cancelRequest();

    // An error ends the open card with its message.
    doubles.log.calls.clear();
    app.handleAIAction(QStringLiteral("summarise"), picture(qRgb(1, 2, 3)), QPoint());
    emit service->error(QStringLiteral("No AI tokens remaining."));
    QCOMPARE(doubles.log.starting("sidebar.finishAiCard"),
             QStringList {"sidebar.finishAiCard(No AI tokens remaining.)"});
    QCOMPARE(app.lastAiNotice(), QStringLiteral("No AI tokens remaining."));
    service->cancelRequest();
    // The request's own failure, later, finds no card open.
    QTest::qWait(50);
    QCOMPARE(doubles.log.starting("sidebar.finishAiCard").size(), 1);
    app.shutdown();
}

void ControllerSidebarFeedTest::liveNoticesInCards()
{
    QTemporaryDir dir;
    sessionsRoot(dir);
    qputenv("VELMARINTH_BACKEND_URL", "http://127.0.0.1:9");
    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    app.init();
    Sidebar *sidebar = app.mainWindow()->sidebar;
    QVERIFY(sidebar);
    QCOMPARE(app.libraryViews().sidebar, static_cast<SidebarInterface *>(sidebar));

    // Not signed in: only logged, no card.
    app.handleAIAction(QStringLiteral("explain"), QImage(), QPoint());
    QVERIFY(sidebar->aiCards.isEmpty());

    // A question without a picture: its own finished card with the notice,
    // titled with the question (plain text).
    app.onAskSubmitted(QStringLiteral("<b>What?</b>"));
    QCOMPARE(sidebar->aiCards.size(), 1);
    AIFeedCard *ask = sidebar->aiCards.last();
    QCOMPARE(ask->kind(), QStringLiteral("ask"));
    QCOMPARE(ask->hue(), VelmarinthApp::aiCardHue());
    QVERIFY(ask->isFinished());
    QCOMPARE(ask->text(), QStringLiteral("No screen content available. Connect a device first to use Ask AI."));

    // Signed in, in Focus Mode: the sidebar comes out; no mirrored picture
    // and the refused live summary end their cards with the notice.
    app.aiService()->setAccessToken(QStringLiteral("token-for-test"));
    app.mainWindow()->focusModeActive = true;
    app.handleAIAction(QStringLiteral("explain"), QImage(), QPoint());
    QVERIFY(app.mainWindow()->transientSidebar);
    QCOMPARE(sidebar->aiCards.size(), 2);
    QVERIFY(sidebar->aiCards.last()->isFinished());
    QCOMPARE(sidebar->aiCards.last()->text(), QStringLiteral("No video frame available -- start mirroring first."));
    app.handleAIAction(QStringLiteral("session_summary"), QImage(), QPoint());
    QCOMPARE(sidebar->aiCards.size(), 3);
    QCOMPARE(sidebar->aiCards.last()->kind(), QStringLiteral("session_summary"));
    QVERIFY(sidebar->aiCards.last()->text().startsWith("A session summary is made from a recorded session"));
    QVERIFY(sidebar->aiCards.last()->isFinished());
    // The earlier cards keep their texts.
    QCOMPARE(ask->text(), QStringLiteral("No screen content available. Connect a device first to use Ask AI."));
    app.mainWindow()->focusModeActive = false;
    app.shutdown();
}

void ControllerSidebarFeedTest::feedRowsOnTheRealSidebar()
{
    QTemporaryDir dir;
    const QString root = sessionsRoot(dir);
    qputenv("VELMARINTH_BACKEND_URL", "http://127.0.0.1:9");
    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    int saveDialogs = 0;
    VelmarinthApp::RecapPrompts prompts;
    prompts.saveFileName = [&saveDialogs](const QString &, const QString &, const QString &) {
        ++saveDialogs;
        return QString();
    };
    app.setRecapPrompts(prompts);
    app.init();
    Sidebar *sidebar = app.mainWindow()->sidebar;
    recording::SessionRecap *live = app.liveRecap();

    // A phone connects: the feed follows the live recap.
    app.onClientConnected(QStringLiteral("Test iPhone"));
    live->addPin(1, picture(qRgb(200, 30, 30)), QPointF(0.5, 0.5));
    live->addZoom(picture(qRgb(30, 30, 200)), QRectF(0.1, 0.1, 0.5, 0.5));
    QCOMPARE(live->items().size(), 2);
    const QString pin = live->items().at(0).path;
    const QString zoom = live->items().at(1).path;
    QVERIFY(sidebar->tilesByKey.contains(pin) && sidebar->tilesByKey.contains(zoom));
    QVERIFY(sidebar->summaryButton->isEnabled());
    QVERIFY(sidebar->recapPlaceholder->isHidden());

    // × on a tile: the item leaves the recap and recap.json, the tile the
    // feed.
    emit sidebar->recapDeleteRequested(pin);
    QCOMPARE(live->items().size(), 1);
    QVERIFY(!sidebar->tilesByKey.contains(pin));
    QVERIFY(live->waitForPendingWrites(30000));
    QCOMPARE(itemsOnDisk(live->recapDir() + "/recap.json"), 1);
    QVERIFY(sidebar->summaryButton->isEnabled());

    // A tile's activation shows its snapshot and selects it.
    emit sidebar->snapshotCardActivated(zoom);
    QCOMPARE(app.currentSnapshotKey(), zoom);
    QCOMPARE(sidebar->selectedKey, zoom);

    // The recap actions and a card's report: one call each.
    emit sidebar->exportRequested(QStringLiteral("pptx"));
    QCOMPARE(saveDialogs, 1);
    test::LogCapture log;
    emit sidebar->aiReportRequested(QStringLiteral("AI answer"));
    QCOMPARE(log.count("Report AI content opened · feature=AI answer"), 1);
    emit sidebar->summaryRequested();
    QCOMPARE(log.count("Recap Summary: AI service unavailable"), 1);
    app.setOcrEngine(std::make_unique<ReadingEngine>());
    int boxes = 0;
    answerNextBox(&boxes, QStringLiteral("Done"));
    emit sidebar->extractTextRequested();
    QTRY_COMPARE_WITH_TIMEOUT(boxes, 1, 30000);
    QVERIFY(QFile::exists(live->recapDir() + "/extracted_text.txt"));

    // While another session's recap is bound, × removes from that one.
    const QString other = root + "/20261201_100000";
    QDir().mkpath(other);
    recording::SessionRecap viewed;
    viewed.setSessionDir(other);
    addPins(viewed, other, {0, 30});
    app.bindSidebarToRecap(&viewed);
    QVERIFY(!sidebar->tilesByKey.contains(zoom));
    const QString viewedKey = viewed.items().at(1).path;
    QVERIFY(sidebar->tilesByKey.contains(viewedKey));
    emit sidebar->recapDeleteRequested(viewedKey);
    QCOMPARE(viewed.items().size(), 1);
    QCOMPARE(live->items().size(), 1);
    QVERIFY(!sidebar->tilesByKey.contains(viewedKey));
    app.bindSidebarToRecap(live);
    QVERIFY(sidebar->tilesByKey.contains(zoom));

    // Removing the last item: placeholder back, actions off.
    emit sidebar->recapDeleteRequested(zoom);
    QVERIFY(live->items().isEmpty());
    QVERIFY(!sidebar->recapPlaceholder->isHidden());
    QVERIFY(!sidebar->summaryButton->isEnabled());

    // After shutdown the recap no longer reaches the feed.
    app.shutdown();
    live->addPin(2, picture(qRgb(10, 200, 10)), QPointF(0.2, 0.2));
    QVERIFY(sidebar->tilesByKey.isEmpty());
    live->waitForPendingWrites(30000);
}

void ControllerSidebarFeedTest::deletedSessionReachesTheFeed()
{
    QTemporaryDir dir;
    const QString root = sessionsRoot(dir);
    QDir().mkpath(root + "/20261201_100000");
    QVERIFY(QFile(root + "/20261201_100000/session.json").open(QIODevice::WriteOnly));
    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    app.init();
    LibraryDoubles doubles;
    app.setLibraryViews(doubles.views());
    QVERIFY(app.sessionArchive()->deleteSession(QStringLiteral("20261201_100000")));
    QCOMPARE(doubles.log.starting("sidebar.removeRecapItem"),
             QStringList {"sidebar.removeRecapItem(" + app.sessionArchive()->root() + "/20261201_100000)"});
    app.shutdown();
}

void ControllerSidebarFeedTest::rowsWithComponentsMissing()
{
    QTemporaryDir dir;
    const QString root = sessionsRoot(dir);
    qputenv("VELMARINTH_BACKEND_URL", "http://127.0.0.1:9");
    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    app.init();
    Sidebar *sidebar = app.mainWindow()->sidebar;
    app.setLibraryViews({});
    ai::AIService *service = app.aiService();
    service->setAccessToken(QStringLiteral("token-for-test"));

    // No feed: the AI rows and notices skip it.
    app.handleAIAction(QStringLiteral("explain"), QImage(), QPoint());
    QCOMPARE(app.lastAiNotice(), QStringLiteral("No video frame available -- start mirroring first."));
    emit service->tokenReceived(QStringLiteral("x"));
    emit service->analysisComplete(QStringLiteral("x"), QStringLiteral("explain"));
    QVERIFY(sidebar->aiCards.isEmpty());

    // A binding without a feed still decides which recap the flows use.
    const QString other = root + "/20261201_100000";
    QDir().mkpath(other);
    recording::SessionRecap viewed;
    viewed.setSessionDir(other);
    addPins(viewed, other, {0});
    app.bindSidebarToRecap(&viewed);
    emit sidebar->recapDeleteRequested(viewed.items().at(0).path);
    QVERIFY(viewed.items().isEmpty());
    QDir().mkpath(root + "/gone");
    QVERIFY(app.sessionArchive()->deleteSession(QStringLiteral("gone")));
    app.bindSidebarToRecap(nullptr);
    app.shutdown();
}

VELMARINTH_TEST_MAIN(ControllerSidebarFeedTest)
#include "tst_controller_sidebar_feed.moc"
