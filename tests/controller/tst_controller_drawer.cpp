// The sessions drawer wired into the real controller (offscreen, in a
// private network) over a test sessions folder: it is the controller's
// drawer view, the library command opens it with the folder's sessions,
// each of its signals reaches its handler once (a card opens its session,
// "Browse all" the stage page, deletes ask first with Cancel as default and
// take only confirmed folders), a deleted folder leaves the drawer and the
// console's shelf whichever route deleted it, and a press above the drawer
// closes it. With a double in its place, or none, a deletion still reaches
// what is there.

#include "app/controller/VelmarinthApp.h"
#include "auth/AuthManager.h"
#include "foundation/SettingsStore.h"
#include "gui/DrawerCard.h"
#include "gui/MainWindow.h"
#include "gui/SessionsDrawer.h"
#include "recording/archive/SessionArchive.h"
#include "stage/StageHomeWidget.h"
#include "tests/controller/LibraryViewDoubles.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestMain.h"
#include "tests/support/netns/NetworkLab.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QTimer>

#include <functional>

using namespace velmarinth;

namespace {

// Answers the next modal widget once it is up.
void answerNextModal(std::function<void(QWidget *)> answer)
{
    QTimer::singleShot(20, [answer] {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal) {
            answerNextModal(answer);
            return;
        }
        answer(modal);
    });
}

void clickButton(QWidget *modal, const QString &text, QString *defaultText = nullptr)
{
    auto *box = qobject_cast<QMessageBox *>(modal);
    QVERIFY(box);
    if (defaultText && box->defaultButton())
        *defaultText = box->defaultButton()->text();
    for (QAbstractButton *b : box->buttons()) {
        if (b->text() == text) {
            b->click();
            return;
        }
    }
    QFAIL("no such button");
}

QStringList shownIds(const SessionsDrawer *drawer)
{
    QStringList ids;
    for (DrawerCard *card : drawer->cards())
        ids << card->sessionDir();
    return ids;
}

} // namespace

class ControllerDrawerTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void drawerRowsEndToEnd();
    void deletionReachesADoubleOrNothing();

private:
    struct Rig {
        Rig()
            : app(VelmarinthApp::NetworkPorts::anyOnLoopback())
        {
            app.init();
            window = app.mainWindow();
            QTRY_VERIFY_WITH_TIMEOUT(app.authManager()->state() == Auth::AuthState::SignedOut, 20000);
            window->showMainPage();
            window->resize(1500, 950);
            window->show();
            drawer = qobject_cast<SessionsDrawer *>(window->sessionsDrawer);
        }
        VelmarinthApp app;
        MainWindow *window = nullptr;
        SessionsDrawer *drawer = nullptr;
    };

    // Sessions 20261201_100000 … 2026120n_100000, oldest first.
    QStringList makeSessions(int count);
    QString m_root;
};

void ControllerDrawerTest::initTestCase()
{
    if (!test::NetworkLab::isolated())
        QSKIP(qPrintable(test::NetworkLab::skipReason()));
}

void ControllerDrawerTest::init()
{
    QSettings().setValue(QStringLiteral("ui/focusPromptDismissed"), true);
    m_root = SettingsStore::instance().sessionsFolder();
    QVERIFY(QDir().mkpath(m_root));
}

void ControllerDrawerTest::cleanup()
{
    for (const QString &name : QDir(m_root).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        QDir(QDir(m_root).filePath(name)).removeRecursively();
}

QStringList ControllerDrawerTest::makeSessions(int count)
{
    QStringList dirs;
    for (int i = 0; i < count; ++i) {
        const QString name = QStringLiteral("2026120%1_100000").arg(i + 1);
        const QString dir = QDir(m_root).filePath(name);
        QDir().mkpath(dir);
        QFile file(QDir(dir).filePath(QStringLiteral("session.json")));
        if (!file.open(QIODevice::WriteOnly))
            return {};
        file.write(QJsonDocument(QJsonObject {{QStringLiteral("session_id"), name},
                                              {QStringLiteral("duration"), 10.0 * (i + 1)},
                                              {QStringLiteral("start_time"),
                                               QStringLiteral("2026-12-0%1T10:00:00").arg(i + 1)}})
                       .toJson());
        dirs << dir;
    }
    return dirs;
}

void ControllerDrawerTest::drawerRowsEndToEnd()
{
    const QStringList dirs = makeSessions(4);
    QCOMPARE(dirs.size(), 4);
    Rig rig;
    SessionsDrawer *drawer = rig.drawer;
    QVERIFY(drawer);
    QCOMPARE(rig.app.libraryViews().sessionsDrawer, static_cast<SessionsDrawerInterface *>(drawer));
    QCOMPARE(drawer->parentWidget(), rig.window->contentArea);

    // The library command opens it with the folder's sessions, newest first,
    // and places it at the bottom, full width.
    emit rig.window->libraryDrawerRequested();
    QVERIFY(drawer->isOpen());
    QVERIFY(drawer->isVisible());
    QTRY_COMPARE_WITH_TIMEOUT(shownIds(drawer), QStringList({dirs[3], dirs[2], dirs[1], dirs[0]}), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(drawer->height(), SessionsDrawer::kOpenHeight, 10000);
    QCOMPARE(drawer->geometry(), QRect(0, rig.window->contentArea->height() - SessionsDrawer::kOpenHeight,
                                       rig.window->contentArea->width(), SessionsDrawer::kOpenHeight));
    // Asked again while open, it stays open.
    emit rig.window->stageConsole->viewAllRequested();
    QVERIFY(drawer->isOpen());

    test::LogCapture log;
    // A card opens its session.
    QTest::mouseClick(drawer->cards().at(1), Qt::LeftButton);
    QCOMPARE(log.count(QStringLiteral("Session clicked:")), 1);
    QVERIFY(log.contains(dirs[2]));
    QCOMPARE(rig.window->currentPage(), MainWindow::StagePage);

    rig.window->showMainPage();
    emit drawer->browseRequested();
    QCOMPARE(rig.window->currentPage(), MainWindow::StagePage);
    rig.window->showMainPage();

    // A card's delete asks; Cancel keeps the folder.
    QString defaultText;
    answerNextModal([&defaultText](QWidget *modal) { clickButton(modal, QStringLiteral("Cancel"), &defaultText); });
    emit drawer->deleteRequested(dirs[0]);
    QCOMPARE(log.count(QStringLiteral("Session delete requested for 1 session(s)")), 1);
    QCOMPARE(defaultText, QStringLiteral("Cancel"));
    QVERIFY(QFileInfo::exists(dirs[0]));
    QCOMPARE(drawer->cards().size(), 4);

    // Select, two ticks, "Delete 2…", Delete: both folders go, and the
    // drawer and the shelf follow.
    drawer->findChild<QPushButton *>(QStringLiteral("drawerSelect"))->click();
    QTest::mouseClick(drawer->cards().at(0), Qt::LeftButton);
    QTest::mouseClick(drawer->cards().at(2), Qt::LeftButton);
    QPushButton *bulk = drawer->findChild<QPushButton *>(QStringLiteral("drawerBulkDelete"));
    QCOMPARE(bulk->text(), QStringLiteral("Delete 2…"));
    defaultText.clear();
    answerNextModal([&defaultText](QWidget *modal) { clickButton(modal, QStringLiteral("Delete"), &defaultText); });
    bulk->click();
    QCOMPARE(defaultText, QStringLiteral("Cancel"));
    QCOMPARE(log.count(QStringLiteral("Session delete requested for 2 session(s)")), 1);
    QVERIFY(!QFileInfo::exists(dirs[3]));
    QVERIFY(!QFileInfo::exists(dirs[1]));
    QVERIFY(QFileInfo::exists(dirs[2]));
    QCOMPARE(shownIds(drawer), QStringList({dirs[2], dirs[0]}));
    QTRY_COMPARE_WITH_TIMEOUT(rig.window->stageConsole->shelfTitle()->accessibleName(),
                              QStringLiteral("Recent sessions: 2"), 20000);

    // A press above the drawer closes it; one on it does not.
    const int top = rig.window->contentArea->height() - drawer->maximumHeight();
    QTest::mouseClick(rig.window->contentArea, Qt::LeftButton, {}, QPoint(20, top + 5));
    QVERIFY(drawer->isOpen());
    QTest::mouseClick(rig.window->contentArea, Qt::LeftButton, {}, QPoint(20, top - 5));
    QVERIFY(!drawer->isOpen());
    QTRY_VERIFY_WITH_TIMEOUT(drawer->isHidden(), 10000);
    QCOMPARE(drawer->maximumHeight(), 0);
}

void ControllerDrawerTest::deletionReachesADoubleOrNothing()
{
    const QStringList dirs = makeSessions(3);
    QCOMPARE(dirs.size(), 3);
    Rig rig;
    testing::CallLog calls;
    testing::DrawerDouble drawer(&calls);
    LibraryViews views = rig.app.libraryViews();
    views.sessionsDrawer = &drawer;
    rig.app.setLibraryViews(views);

    recording::SessionArchive *archive = rig.app.sessionArchive();
    const QString root = archive->root();
    QVERIFY(archive->deleteSession(QStringLiteral("20261201_100000")));
    QCOMPARE(calls.starting(QStringLiteral("drawer.removeSession")),
             QStringList({QStringLiteral("drawer.removeSession(%1/20261201_100000)").arg(root)}));
    QTRY_COMPARE_WITH_TIMEOUT(rig.window->stageConsole->shelfTitle()->accessibleName(),
                              QStringLiteral("Recent sessions: 2"), 20000);

    // Without a drawer the shelf still follows.
    views.sessionsDrawer = nullptr;
    rig.app.setLibraryViews(views);
    QVERIFY(archive->deleteSession(QStringLiteral("20261202_100000")));
    QCOMPARE(calls.starting(QStringLiteral("drawer.removeSession")).size(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(rig.window->stageConsole->shelfTitle()->accessibleName(),
                              QStringLiteral("Recent sessions: 1"), 20000);
}

VELMARINTH_NETNS_TEST_MAIN(ControllerDrawerTest)
#include "tst_controller_drawer.moc"
