// The editor's AI director as a user meets it: the real controller and
// main window on a private desktop (Xvfb, openbox), signed in to the fake
// web service on loopback through a private keyring. The instruction is
// typed into the director drawer with xdotool; the outcome is judged by
// other programs: project.json read by Python's json, the refund and the
// usage id of the answer as the fake web service recorded them.
#include "ai/AIService.h"
#include "app/controller/VelmarinthApp.h"
#include "app/shell/Application.h"
#include "auth/AuthManager.h"
#include "foundation/AppPaths.h"
#include "foundation/SettingsStore.h"
#include "gui/MainWindow.h"
#include "gui/SessionViewer.h"
#include "stage/DirectorDrawer.h"
#include "stage/StageControlPanel.h"
#include "tests/controller/ScreenReader.h"
#include "tests/controller/DesktopTestMain.h"
#include "tests/gui/DesktopSession.h"
#include "tests/support/JsonFiles.h"
#include "tests/support/FakeService.h"
#include "tests/support/KeyringSession.h"
#include "tests/support/TestEnv.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPlainTextEdit>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <memory>

using namespace velmarinth;
using velmarinth::test::readJsonByPython;
using velmarinth::test::runProcess;

namespace {

test::DesktopSession *g_desktop = nullptr;
const QSize kScreen(1920, 1080);
// Every wait on the program is at least this long: a starved machine does
// everything late, never not at all.
constexpr int kWaitMs = 60000;
const QString kRefundPath = QStringLiteral("/api/v1/ai/edit_command/undo_refund");

bool writeJson(const QString &path, const QJsonObject &o)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(QJsonDocument(o).toJson()) > 0;
}

bool makeVideo(const QString &path, const QString &source)
{
    QByteArray output;
    const int rc = runProcess(AppPaths::ffmpegPath(),
                              {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", source, "-c:v",
                               "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "file:" + path},
                              &output, 240000);
    if (rc != 0)
        qWarning() << output;
    return rc == 0;
}

bool makeTake(const QString &dir)
{
    return QDir().mkpath(dir) && makeVideo(dir + "/recording.mp4", "testsrc2=s=640x360:r=25:d=8")
           && makeVideo(dir + "/webcam_1.mp4", "testsrc=s=160x120:r=25:d=4")
           && writeJson(dir + "/session.json", {{"duration", 8.0},
                                                {"start_time", "2024-05-01T09:30:00"},
                                                {"canvas", "640x360"},
                                                {"source", "screen"}});
}

QJsonArray zoomsOnDisk(const QString &dir)
{
    return readJsonByPython(dir + "/project.json")["zoom"].toObject()["segments"].toArray();
}

} // namespace

class DirectorEndToEndTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void typedZoomThenUndoWithRefund();
    void undoAfterTheWindowAsksNoRefund();
    void offlineWhenTheServiceIsGone();

private:
    void openTake();
    // Types the instruction into the drawer's box as a user does.
    void typeInstruction(const QString &text);
    QString status() const;
    QAbstractButton *drawerButton(const QString &text) const;
    // The outcome row is rebuilt with each answer and its buttons show on
    // the next turn of the event loop, not when the answer is applied.
    bool clickUndo();

    test::KeyringSession m_keyring;
    test::FakeService m_fake;
    std::unique_ptr<test::ScreenReader> m_screen;
    QTemporaryDir m_dir;
    QString m_take;
    std::unique_ptr<VelmarinthApp> m_app;
    MainWindow *m_window = nullptr;
    SessionViewer *m_viewer = nullptr;
    qint64 m_now = 1'700'000'000'000;
};

void DirectorEndToEndTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // A starved machine can hold a key down past the repeat delay: one
    // Return would then submit twice.
    QCOMPARE(g_desktop->x(QStringLiteral("xset"), {QStringLiteral("r"), QStringLiteral("off")}), 0);
    QSettings().setValue(QStringLiteral("ui/focusPromptDismissed"), true);
    QString error;
    QVERIFY2(m_keyring.startBus(&error), qPrintable(error));
    QVERIFY2(m_keyring.startKeyring(&error), qPrintable(error));
    QVERIFY(m_fake.start());
    qputenv("VELMARINTH_BACKEND_URL", m_fake.baseUrl().toUtf8());
    m_fake.addAccount("ada@example.com", "analytical-1843",
                      {{"tokens_remaining", 480}, {"bonus_tokens", 30}, {"monthly_remaining", 450},
                       {"monthly_token_limit", 500}});
    m_screen = std::make_unique<test::ScreenReader>(*g_desktop, kScreen, m_dir.path(), QStringLiteral("director_"));
    const QString root = m_dir.filePath(QStringLiteral("sessions"));
    QVERIFY(QDir().mkpath(root));
    SettingsStore::instance().save({{QStringLiteral("sessions_folder"), root},
                                    {QStringLiteral("update_feed_url"), QStringLiteral("http://127.0.0.1:9/appcast.xml")}});
    m_take = root + QStringLiteral("/20240501_093000");
    QVERIFY(makeTake(m_take));

    m_app = std::make_unique<VelmarinthApp>(VelmarinthApp::NetworkPorts::anyOnLoopback());
    m_window = m_app->mainWindow();
    QVERIFY(m_window);
    m_window->setGeometry(0, 0, 1600, 1000);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window, kWaitMs));
    m_viewer = m_window->sessionViewer;
    QVERIFY(m_viewer);
    // The controller gave the viewer its service when it was made.
    QCOMPARE(m_viewer->aiService(), m_app->aiService());
    m_viewer->setDirectorClock([this] { return m_now; });

    m_app->authManager()->login("ada@example.com", "analytical-1843");
    QTRY_VERIFY_WITH_TIMEOUT(m_app->aiService()->isReady(), kWaitMs);
    // The profile's balance reached the director: monthly remaining plus bonus.
    QTRY_COMPARE_WITH_TIMEOUT(m_viewer->tokenLimit(), 500, kWaitMs);
}

void DirectorEndToEndTest::cleanupTestCase()
{
    m_viewer = nullptr;
    m_window = nullptr;
    m_app.reset();
}

void DirectorEndToEndTest::openTake()
{
    if (m_viewer->sessionDir() != m_take)
        m_app->onSessionClicked(m_take);
    QCOMPARE(m_window->currentPage(), MainWindow::StagePage);
    QCOMPARE(m_viewer->sessionDir(), m_take);
    QTRY_VERIFY_WITH_TIMEOUT(m_viewer->isCompositeMounted(), kWaitMs);
    m_viewer->setDirectorOpen(true);
    stage::DirectorDrawer *drawer = m_viewer->inspector()->directorDrawer();
    QVERIFY(drawer);
    QTRY_VERIFY_WITH_TIMEOUT(drawer->isVisible(), kWaitMs);
    // The balance row shows the profile's tokens.
    auto *tokens = drawer->findChild<QLabel *>(QStringLiteral("directorTokens"));
    QVERIFY(tokens);
    QTRY_VERIFY2_WITH_TIMEOUT(tokens->text().contains("480") || tokens->text().contains(QString::number(
                                  m_app->aiService()->tokensRemaining())),
                              qPrintable(tokens->text()), kWaitMs);
}

void DirectorEndToEndTest::typeInstruction(const QString &text)
{
    auto *box = m_viewer->inspector()->directorDrawer()->findChild<QPlainTextEdit *>(QStringLiteral("directorInputEdit"));
    QVERIFY(box);
    QTRY_VERIFY_WITH_TIMEOUT(box->isVisible(), kWaitMs);
    box->clear();
    QVERIFY(m_screen->click(box->mapToGlobal(box->rect().center()), true));
    QTRY_VERIFY_WITH_TIMEOUT(box->hasFocus(), kWaitMs);
    QCOMPARE(m_screen->xdotool({"type", "--delay", "30", text}), 0);
    QTRY_COMPARE_WITH_TIMEOUT(box->toPlainText(), text, kWaitMs);
    QCOMPARE(m_screen->xdotool({"key", "Return"}), 0);
}

QString DirectorEndToEndTest::status() const
{
    auto *label = m_viewer->inspector()->directorDrawer()->findChild<QLabel *>(QStringLiteral("directorStatus"));
    return label ? label->text() : QString();
}

QAbstractButton *DirectorEndToEndTest::drawerButton(const QString &text) const
{
    for (QAbstractButton *b : m_viewer->inspector()->directorDrawer()->findChildren<QAbstractButton *>())
        if (b->text() == text && b->isVisible())
            return b;
    return nullptr;
}

bool DirectorEndToEndTest::clickUndo()
{
    QAbstractButton *undo = nullptr;
    if (!QTest::qWaitFor([&] { return (undo = drawerButton(QStringLiteral("Undo"))) != nullptr; }, kWaitMs))
        return false;
    undo->click();
    return true;
}

void DirectorEndToEndTest::typedZoomThenUndoWithRefund()
{
    openTake();
    // The answer comes in slowly enough to see the wait.
    m_fake.command("ai_answer",
                   {{"chunks", QJsonArray{R"([{"target":"zoom.add",)", R"("atSec":2,"endSec":4,"value":2}])"}},
                    {"cost", 3},
                    {"interval_ms", 2500}});
    typeInstruction("zoom in at 0:02");
    QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("Thinking…"), kWaitMs);
    // From here on the playhead moves only for the answer.
    QSignalSpy positions(m_viewer, &SessionViewer::positionUpdated);
    QTRY_VERIFY_WITH_TIMEOUT(m_viewer->isAiUndoAvailable(), kWaitMs);
    const int left = m_app->aiService()->tokensRemaining();
    QCOMPARE(left, 477);
    QVERIFY2(status().endsWith(QStringLiteral(" · %1 tokens left").arg(left)), qPrintable(status()));
    // The preview plays the new zoom from half a second before it.
    QVERIFY(!positions.isEmpty());
    QCOMPARE(positions.first().at(0).toDouble(), 1.5);

    QTRY_COMPARE_WITH_TIMEOUT(zoomsOnDisk(m_take).size(), 1, kWaitMs);
    QCOMPARE(zoomsOnDisk(m_take).at(0).toObject()["startMs"].toInt(), 2000);
    QTRY_VERIFY_WITH_TIMEOUT(m_viewer->isProjectMounted(), kWaitMs);

    // A webcam recording is folded in after the edit; it outlives the undo.
    m_viewer->absorbCameraSegment(m_take + "/webcam_1.mp4", 1000, 0, 0.2);
    QCOMPARE(m_viewer->project().camera.segments.size(), 1);

    // Undo ten seconds after the answer: refunded with that answer's usage id.
    m_now += 10000;
    QVERIFY(clickUndo());
    QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("Undone · token refunded"), kWaitMs);
    // The fake's books are read over its own connection: wait for them to
    // show the refund rather than read them once.
    QTRY_COMPARE_WITH_TIMEOUT(m_fake.requestsTo(kRefundPath).size(), 1, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(m_fake.command("usage")["usage"].toArray().at(0).toObject()["refunded"].toBool(), kWaitMs);
    const QJsonArray usage = m_fake.command("usage")["usage"].toArray();
    QCOMPARE(usage.size(), 1);
    const QJsonArray refunds = m_fake.requestsTo(kRefundPath);
    QCOMPARE(refunds.size(), 1);
    QCOMPARE(QJsonDocument::fromJson(refunds.at(0).toObject()["body"].toString().toUtf8()).object()["usage_id"].toString(),
             usage.at(0).toObject()["usage_id"].toString());

    QTRY_VERIFY_WITH_TIMEOUT(zoomsOnDisk(m_take).isEmpty(), kWaitMs);
    const QJsonObject project = readJsonByPython(m_take + "/project.json");
    QVERIFY2(QJsonDocument(project["camera"].toObject()).toJson().contains("webcam_1.mp4"),
             QJsonDocument(project).toJson().constData());
}

void DirectorEndToEndTest::undoAfterTheWindowAsksNoRefund()
{
    openTake();
    m_fake.command("ai_answer", {{"chunks", QJsonArray{R"([{"target":"zoom.add","atSec":3,"endSec":5,"value":2}])"}},
                                 {"cost", 3},
                                 {"interval_ms", 0}});
    const int refundsBefore = int(m_fake.requestsTo(kRefundPath).size());
    typeInstruction("zoom in at 0:03");
    QTRY_VERIFY_WITH_TIMEOUT(m_viewer->isAiUndoAvailable(), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(zoomsOnDisk(m_take).size(), 1, kWaitMs);

    m_now += 31000;
    QVERIFY(clickUndo());
    QCOMPARE(status(), QStringLiteral("Undone"));
    QTRY_VERIFY_WITH_TIMEOUT(zoomsOnDisk(m_take).isEmpty(), kWaitMs);
    QCOMPARE(int(m_fake.requestsTo(kRefundPath).size()), refundsBefore);
}

void DirectorEndToEndTest::offlineWhenTheServiceIsGone()
{
    openTake();
    m_fake.stop();
    typeInstruction("zoom in at 0:04");
    // The status, not the undo offer, says this answer arrived: an offer
    // left from an earlier edit would pass before it.
    QTRY_VERIFY2_WITH_TIMEOUT(status().contains(" · Applied via offline assist (AI unavailable: "),
                              qPrintable(status()), kWaitMs);
    QVERIFY(m_viewer->isAiUndoAvailable());
    QTRY_COMPARE_WITH_TIMEOUT(zoomsOnDisk(m_take).size(), 1, kWaitMs);
    QCOMPARE(zoomsOnDisk(m_take).at(0).toObject()["startMs"].toInt(), 4000);
}

int main(int argc, char *argv[])
{
    return test::runOnPrivateDesktop<DirectorEndToEndTest>(argc, argv, kScreen, g_desktop, __FILE__);
}

#include "tst_director_e2e.moc"
