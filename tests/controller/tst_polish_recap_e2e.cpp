// The polish plan, the session recap and the analysis poll end to end: the
// program's own window and controller (offscreen), its AI service against
// the fake web service on loopback, takes made by ffmpeg in a sessions
// folder. The drawer's Polish button turns the fake's two timed scenes into
// a checklist of two title banners, which Apply writes into project.json
// and Undo takes out; the card's "Whole session" recap lands
// in summary.json (read by Python) and on the card, while the controller's
// own session summary meanwhile does not; the guide's intro is written
// through the viewer; keyframes appended to a fresh take's session.json
// become markers and the poll ends after its stable ticks.
#include "ai/AIService.h"
#include "app/controller/VelmarinthApp.h"
#include "auth/ApiClient.h"
#include "foundation/AppPaths.h"
#include "foundation/SettingsStore.h"
#include "gui/MainWindow.h"
#include "gui/SessionViewer.h"
#include "stage/DirectorDrawer.h"
#include "stage/StageControlPanel.h"
#include "tests/support/FakeService.h"
#include "tests/support/TestEnv.h"
#include "tests/support/SessionKeyframes.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace velmarinth;

namespace {

// A take: an ffmpeg recording of `seconds`, keyframes at `times` (solid
// pictures), started `agoSec` seconds ago.
bool makeTake(const QString &dir, double seconds, const QList<double> &times, qint64 agoSec)
{
    if (!QDir().mkpath(dir + "/keyframes"))
        return false;
    QByteArray output;
    if (test::runProcess(AppPaths::ffmpegPath(),
                         {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                          QStringLiteral("testsrc2=s=320x240:r=10:d=%1").arg(seconds), "-c:v", "libx264", "-preset",
                          "ultrafast", "-pix_fmt", "yuv420p", "file:" + dir + "/recording.mp4"},
                         &output, 120000)
        != 0) {
        qWarning() << output;
        return false;
    }
    QJsonArray keyframes;
    for (int i = 0; i < times.size(); ++i) {
        const QString rel = QStringLiteral("keyframes/kf_%1.jpg").arg(i);
        QImage picture(320, 240, QImage::Format_RGB32);
        picture.fill(QColor::fromHsv(i * 70, 200, 220));
        if (!picture.save(dir + "/" + rel, "JPEG"))
            return false;
        keyframes.append(QJsonObject {{"frame_path", rel}, {"source", "scene"}, {"timestamp_ms", times[i] * 1000}});
    }
    const QJsonObject session {
        {"duration", seconds},
        {"source", "screen"},
        {"start_time", QDateTime::currentDateTimeUtc().addSecs(-agoSec).toString(Qt::ISODateWithMs)},
        {"keyframes", keyframes}};
    QFile json(dir + "/session.json");
    return json.open(QIODevice::WriteOnly) && json.write(QJsonDocument(session).toJson()) > 0;
}

QJsonObject readSummaryByPython(const QString &path)
{
    QByteArray out;
    const int rc = test::runProcess(
        QStringLiteral("python3"),
        {"-c",
         "import json,sys,datetime; d=json.load(open(sys.argv[1])); "
         "datetime.datetime.fromisoformat(d['generated_at']); print(json.dumps(d))",
         path},
        &out, 60000);
    return rc == 0 ? QJsonDocument::fromJson(out).object() : QJsonObject();
}

// project.json's title banners, read by Python (an absent file has none).
QJsonArray captionsOnDisk(const QString &dir)
{
    QByteArray out;
    const int rc = test::runProcess(QStringLiteral("python3"),
                                    {"-c",
                                     "import json,sys,os; p=sys.argv[1]; "
                                     "print(json.dumps(json.load(open(p)).get('captions', []) if os.path.exists(p) else []))",
                                     dir + "/project.json"},
                                    &out, 60000);
    return rc == 0 ? QJsonDocument::fromJson(out).array() : QJsonArray{QJsonValue(QStringLiteral("python failed"))};
}

QPushButton *buttonNamed(QWidget *root, const QString &name)
{
    return root ? root->findChild<QPushButton *>(name) : nullptr;
}

QPushButton *buttonStartingWith(QWidget *root, const QString &text)
{
    for (QPushButton *b : root->findChildren<QPushButton *>())
        if (b->text().startsWith(text))
            return b;
    return nullptr;
}

} // namespace

class PolishRecapE2eTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void polishRecapAndPollThroughTheProgram();

private:
    void answer(const QString &text, int intervalMs = 0)
    {
        m_fake.command("ai_answer", {{"chunks", QJsonArray {text}}, {"cost", 1}, {"interval_ms", intervalMs}});
    }
    QTemporaryDir m_dir;
    test::FakeService m_fake;
};

void PolishRecapE2eTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(m_fake.start());
    qputenv("VELMARINTH_BACKEND_URL", m_fake.baseUrl().toUtf8());
    SettingsStore::instance().save({{QStringLiteral("update_feed_url"), QStringLiteral("http://127.0.0.1:9/appcast.xml")},
                                    {QStringLiteral("sessions_folder"), m_dir.filePath("sessions")}});
    m_fake.addAccount("grace@example.com", "cobol-1959", {{"tokens_remaining", 480}});
}

void PolishRecapE2eTest::polishRecapAndPollThroughTheProgram()
{
    const QString root = m_dir.filePath("sessions");
    const QString snapped = root + "/20261201_090000";
    const QString fresh = root + "/20261216_140000";
    QVERIFY(makeTake(snapped, 15, {2, 6}, 86400));
    QVERIFY(makeTake(fresh, 8, {}, 3));

    // The signed-in account's token, as the account layer would hand it on.
    const std::shared_ptr<Auth::ApiClient> api = Auth::ApiClient::create(m_fake.baseUrl());
    api->login("grace@example.com", "cobol-1959");
    QVERIFY(!api->accessToken().isEmpty());

    VelmarinthApp app;
    ai::AIService *service = app.aiService();
    QVERIFY(service);
    service->setAccessToken(api->accessToken());
    QVERIFY(service->isReady());
    SessionViewer *viewer = app.mainWindow()->sessionViewer;
    QVERIFY(viewer);
    // Construction gave the window's viewer the controller's service.
    QCOMPARE(viewer->aiService(), service);

    // ---- Polish on a take with two snapshots ----
    app.onSessionClicked(snapped);
    QCOMPARE(viewer->sessionDir(), snapped);
    QCOMPARE(int(viewer->markers().size()), 2);
    QVERIFY(!viewer->isAnalysing());
    stage::DirectorDrawer *drawer = viewer->inspector()->directorDrawer();
    QVERIFY(drawer);
    answer(QString::fromUtf8(QJsonDocument(QJsonObject {
                                               {"scenes", QJsonArray {QJsonObject {{"heading", "Welcome"}, {"start", 2}},
                                                                      QJsonObject {{"heading", "Pairing"}, {"start", 6}}}}})
                                 .toJson(QJsonDocument::Compact)));
    QPushButton *polish = buttonNamed(drawer, QStringLiteral("directorPolish"));
    QVERIFY(polish);
    polish->click();
    QTRY_VERIFY_WITH_TIMEOUT(!drawer->checkedPlanOps().empty(), 60000);
    const std::vector<recording::EditOp> ops = drawer->checkedPlanOps();
    QCOMPARE(int(ops.size()), 2);
    QCOMPARE(ops[0].target, QStringLiteral("text.add"));
    QCOMPARE(ops[0].str, QStringLiteral("Welcome"));
    QCOMPARE(ops[0].atSec, 2.0);
    QCOMPARE(ops[0].endSec, 5.0);
    QCOMPARE(ops[1].str, QStringLiteral("Pairing"));
    QCOMPARE(ops[1].atSec, 6.0);
    QCOMPARE(ops[1].endSec, 9.0);
    const QJsonArray polishRequests = m_fake.requestsTo("/api/v1/ai/polish-script");
    QCOMPARE(int(polishRequests.size()), 1);
    const QJsonObject polishBody =
        QJsonDocument::fromJson(polishRequests.first().toObject().value("body").toString().toUtf8()).object();
    QCOMPARE(int(polishBody.value("sampled_frames").toArray().size()), 2);
    QCOMPARE(polishBody.value("session_title").toString(), QStringLiteral("20261201_090000"));

    // Apply writes the two title banners into project.json; the drawer's
    // Undo takes them out again.
    QPushButton *apply = buttonNamed(drawer, QStringLiteral("directorApply"));
    QVERIFY(apply && apply->isEnabled());
    apply->click();
    QVERIFY(drawer->checkedPlanOps().empty());
    QTRY_COMPARE_WITH_TIMEOUT(int(captionsOnDisk(snapped).size()), 2, 30000);
    const QJsonArray banners = captionsOnDisk(snapped);
    QCOMPARE(banners.at(0).toObject().value("text").toString(), QStringLiteral("Welcome"));
    QCOMPARE(banners.at(0).toObject().value("tStart").toDouble(), 2.0);
    QCOMPARE(banners.at(1).toObject().value("text").toString(), QStringLiteral("Pairing"));
    QCOMPARE(banners.at(1).toObject().value("tStart").toDouble(), 6.0);
    QPushButton *undo = nullptr;
    for (QPushButton *b : drawer->findChildren<QPushButton *>())
        if (b->text() == QStringLiteral("Undo") && b->isVisibleTo(drawer))
            undo = b;
    QVERIFY(undo);
    undo->click();
    QTRY_COMPARE_WITH_TIMEOUT(int(captionsOnDisk(snapped).size()), 0, 30000);

    // ---- The controller's own summary is not the viewer's recap ----
    answer(QStringLiteral("Sidebar summary of the live recap."));
    QSignalSpy completed(service, &ai::AIService::analysisComplete);
    // The sidebar summarises the very take on screen.
    app.bindSidebarToRecap(viewer->recap());
    app.onRecapSummaryRequested();
    QTRY_COMPARE_WITH_TIMEOUT(int(completed.size()), 1, 60000);
    QCOMPARE(completed.first().at(1).toString(), QStringLiteral("session_summary"));
    QVERIFY(viewer->recapText().isEmpty());
    QVERIFY(!QFile::exists(snapped + "/summary.json"));

    // ---- "Whole session" on the write-up card ----
    QFrame *card = viewer->recapCard();
    QVERIFY(card);
    QPushButton *whole = buttonNamed(card, QStringLiteral("stageAiScopeWholeSession"));
    QVERIFY(whole && whole->isEnabled());
    whole->click();
    QVERIFY(viewer->recapWholeSession());
    answer(QStringLiteral("Pairing the printer takes two steps: welcome, then pairing."), 150);
    QPushButton *generate = buttonNamed(card, QStringLiteral("stageRecapGenerate"));
    QVERIFY(generate && generate->isEnabled());
    generate->click();
    QVERIFY(viewer->isRecapBusy());
    // Meanwhile a live summary is refused by the busy service; its error is
    // not the viewer's.
    QTRY_VERIFY_WITH_TIMEOUT(service->isBusy(), 30000);
    app.onRecapSummaryRequested();
    QVERIFY(viewer->isRecapBusy());
    QTRY_VERIFY_WITH_TIMEOUT(!viewer->isRecapBusy(), 60000);
    const QString recap = QStringLiteral("Pairing the printer takes two steps: welcome, then pairing.");
    QCOMPARE(viewer->recapText(), recap);
    const QJsonObject summary = readSummaryByPython(snapped + "/summary.json");
    QCOMPARE(summary.value("summary").toString(), recap);
    QVERIFY(!summary.value("generated_at").toString().isEmpty());
    auto *shown = card->findChild<QLabel *>(QStringLiteral("stageRecapText"));
    QVERIFY(shown);
    QCOMPARE(shown->text(), QStringLiteral("“%1”").arg(recap));
    const QJsonObject recapBody = QJsonDocument::fromJson(
        m_fake.requestsTo("/api/v1/ai/analyse").last().toObject().value("body").toString().toUtf8()).object();
    QCOMPARE(recapBody.value("session_id").toString(), QStringLiteral("20261201_090000"));
    QCOMPARE(int(recapBody.value("images").toArray().size()), 2);

    // ---- The guide's intro goes through the viewer's recap ----
    stage::StageControlPanel *panel = viewer->inspector();
    answer(QStringLiteral("An intro for the guide."));
    emit panel->guideWriteIntroRequested();
    QTRY_COMPARE_WITH_TIMEOUT(viewer->recapText(), QStringLiteral("An intro for the guide."), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(buttonStartingWith(panel, QStringLiteral("✦ Rewrite the intro")), 20000);
    QCOMPARE(readSummaryByPython(snapped + "/summary.json").value("summary").toString(),
             QStringLiteral("An intro for the guide."));

    // ---- A fresh take: snapshots arrive while the poll runs ----
    viewer->setAnalysisPollInterval(50);
    QSignalSpy analysing(viewer, &SessionViewer::analysingChanged);
    app.onSessionClicked(fresh);
    QCOMPARE(viewer->sessionDir(), fresh);
    QVERIFY(viewer->isAnalysing());
    QCOMPARE(int(viewer->markers().size()), 0);
    // The plan of the other take is gone with it.
    QVERIFY(drawer->checkedPlanOps().empty());
    QVERIFY(test::appendKeyframes(fresh, 3, 500, 1000, [](int) { return QColor(Qt::darkCyan); }));
    QTRY_COMPARE_WITH_TIMEOUT(int(viewer->markers().size()), 3, 60000);
    QTRY_VERIFY_WITH_TIMEOUT(!viewer->isAnalysing(), 60000);
    QCOMPARE(analysing.last().first().toBool(), false);
    QCOMPARE(viewer->markers().at(1).timeSec, 1.5);
}

VELMARINTH_TEST_MAIN(PolishRecapE2eTest)
#include "tst_polish_recap_e2e.moc"
