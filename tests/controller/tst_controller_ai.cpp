// AI through the controller, with the fake web service and a private
// keyring: the restored sign-in's token reaches the AI service, a typed
// question goes out with the live picture as JPEG (decoded by Pillow), the
// balance follows each answer, each answer is remembered once for content
// reports, Smart Extract sends the picture with its hint and its answer
// reaches the clipboard, a live
// "session_summary" is refused without a request, and the
// service's errors reach the live card's text. The token arithmetic as a
// table.

#include "ai/AIService.h"
#include "analytics/AnalyticsManager.h"
#include "ai/AiReportCenter.h"
#include "app/controller/VelmarinthApp.h"
#include "auth/AuthManager.h"
#include "auth/Credentials.h"
#include "foundation/SettingsStore.h"
#include "gui/OverlayWidget.h"
#include "media/FrameCapture.h"
#include "media/MirrorFrame.h"
#include "recording/dx/DxDevice.h"
#include "tests/media/LiveViewTestSupport.h"
#include "tests/support/FakeService.h"
#include "tests/support/KeyringSession.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"
#include "tests/support/netns/NetworkLab.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>

using namespace velmarinth;
using Balance = VelmarinthApp::TokenBalance;

Q_DECLARE_METATYPE(Balance)

class ControllerAiTest : public QObject {
    Q_OBJECT
private slots:
    void balanceArithmetic_data();
    void balanceArithmetic();
    void cardHue();
    void aiThroughTheController();
    void cleanupTestCase() { m_keyring.stop(); }

private:
    QJsonObject decodedBody(const QJsonObject &request);
    test::KeyringSession m_keyring;
    test::FakeService m_fake;
};

void ControllerAiTest::balanceArithmetic_data()
{
    QTest::addColumn<Balance>("before");
    QTest::addColumn<int>("remaining");
    QTest::addColumn<Balance>("after");
    QTest::newRow("spent from monthly") << Balance {450, 30, 500, 480} << 475 << Balance {445, 30, 500, 475};
    QTest::newRow("monthly runs out, bonus next") << Balance {4, 30, 500, 34} << 20 << Balance {0, 20, 500, 20};
    QTest::newRow("zero empties both") << Balance {450, 30, 500, 480} << 0 << Balance {0, 0, 500, 0};
    QTest::newRow("same total") << Balance {450, 30, 500, 480} << 480 << Balance {450, 30, 500, 480};
    QTest::newRow("higher total changes nothing") << Balance {450, 30, 500, 480} << 900 << Balance {450, 30, 500, 480};
    QTest::newRow("negative report") << Balance {10, 5, 500, 15} << -3 << Balance {0, 0, 500, 0};
}

void ControllerAiTest::balanceArithmetic()
{
    QFETCH(Balance, before);
    QFETCH(int, remaining);
    QFETCH(Balance, after);
    const Balance got = VelmarinthApp::balanceAfter(before, remaining);
    QCOMPARE(got.monthlyRemaining, after.monthlyRemaining);
    QCOMPARE(got.bonusTokens, after.bonusTokens);
    QCOMPARE(got.monthlyLimit, after.monthlyLimit);
    QCOMPARE(got.totalTokens, after.totalTokens);
}

void ControllerAiTest::cardHue()
{
    // The theme accent #6C63FF.
    QCOMPARE(VelmarinthApp::aiCardHue(), QColor("#6C63FF").hslHue());
    QVERIFY(VelmarinthApp::aiCardHue() > 230 && VelmarinthApp::aiCardHue() < 250);
}

QJsonObject ControllerAiTest::decodedBody(const QJsonObject &request)
{
    QByteArray out;
    if (test::runProcess(test::TestEnv::python(), {test::TestEnv::sourceDir() + "/tests/ai/decode_body.py"}, &out, 60000,
                         request["body"].toString().toUtf8())
        != 0)
        return {};
    return QJsonDocument::fromJson(out).object();
}

void ControllerAiTest::aiThroughTheController()
{
    if (!test::NetworkLab::isolated())
        QSKIP(qPrintable(test::NetworkLab::skipReason()));
    QString error;
    QVERIFY2(m_keyring.startBus(&error), qPrintable(error));
    QVERIFY2(m_keyring.startKeyring(&error), qPrintable(error));
    QVERIFY(m_fake.start());
    qputenv("VELMARINTH_BACKEND_URL", m_fake.baseUrl().toUtf8());
    SettingsStore::instance().save({{QStringLiteral("update_feed_url"), QStringLiteral("http://127.0.0.1:9/appcast.xml")}});
    m_fake.addAccount("grace@example.com", "cobol-1959", {{"tokens_remaining", 480}, {"bonus_tokens", 30}});
    const QJsonObject issued = m_fake.command("tokens", {{"email", "grace@example.com"}});
    QCOMPARE(Auth::writeCredential("refresh_token", issued.value("refresh_token").toString().toUtf8()),
             Auth::CredentialStatus::Ok);
    test::LogCapture log;

    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    ai::AIService *service = app.aiService();
    QVERIFY(service);
    QCOMPARE(service->backendUrl(), m_fake.baseUrl());
    QVERIFY(!service->isReady()); // nobody signed in yet
    ai::AiReportCenter *reports = ai::AiReportCenter::instance();
    QCOMPARE(reports->baseUrl(), m_fake.baseUrl());
    app.init();
    QTRY_COMPARE_WITH_TIMEOUT(app.authManager()->state(), Auth::AuthState::SignedIn, 20000);
    // The restored sign-in's token reached the service; the profile set
    // the balance.
    QTRY_VERIFY_WITH_TIMEOUT(service->isReady(), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(app.tokenBalance().totalTokens, 480, 20000);
    QCOMPARE(app.tokenBalance().monthlyRemaining, 450);
    QCOMPARE(app.tokenBalance().bonusTokens, 30);
    QCOMPARE(app.tokenBalance().monthlyLimit, 500);

    // No picture yet: the question is not sent.
    app.onAskSubmitted("What is this?");
    QCOMPARE(app.lastAiNotice(), QStringLiteral("No screen content available. Connect a device first to use Ask AI."));

    // A mirrored picture on the live view, then the question.
    media::MirrorFramePool pool(recording::dx::DxDevice::acquireShared(), 2);
    const QImage picture = test::quadrantPicture(390, 844);
    app.onMirrorFrameReady(test::textureFrame(pool, picture));
    QTRY_VERIFY_WITH_TIMEOUT(!app.frameCapture()->currentFrame().isNull(), 10000);
    QSignalSpy balance(&app, &VelmarinthApp::tokenBalanceChanged);
    const int recordedBefore = int(reports->recentOutputs().size());
    app.onAskSubmitted("  What is on the screen?  ");
    QTRY_COMPARE_WITH_TIMEOUT(balance.size(), 1, 20000);
    QCOMPARE(balance[0], (QList<QVariant> {445, 30, 500}));
    QTRY_VERIFY_WITH_TIMEOUT(!service->isBusy(), 20000);
    QTest::qWait(100);
    const QJsonArray asks = m_fake.requestsTo("/api/v1/ai/ask");
    QCOMPARE(asks.size(), 1);
    const QJsonObject body = decodedBody(asks[0].toObject());
    QCOMPARE(body["question"].toString(), QStringLiteral("What is on the screen?"));
    const QJsonObject image = body["image_base64"].toObject();
    QCOMPARE(image["format"].toString(), QStringLiteral("JPEG"));
    QVERIFY2(!image["size"].toArray().isEmpty(), qPrintable(QJsonDocument(image).toJson()));
    // Recorded once, as the answer.
    const QList<ai::AiReportCenter::RecentOutput> recent = reports->recentOutputs();
    QCOMPARE(int(recent.size()), recordedBefore + 1);
    QCOMPARE(recent.first().feature, QStringLiteral("AI answer"));
    QCOMPARE(recent.first().text, QStringLiteral("Hello"));
    QCOMPARE(log.count("AI analysis complete: ask ( 5 chars)"), 1);
    // The picture the answer was about is kept as a manual screenshot.
    const QString manual = SettingsStore::instance().sessionsFolder() + "/manual_screenshots";
    QTRY_COMPARE_WITH_TIMEOUT(QDir(manual).entryList(QDir::Files).size(), 1, 20000);

    // A live action on the latest mirrored frame.
    app.handleAIAction("explain", QImage(), QPoint());
    QTRY_COMPARE_WITH_TIMEOUT(balance.size(), 2, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!service->isBusy(), 20000);
    QCOMPARE(reports->recentOutputs().first().feature, QStringLiteral("AI analysis"));
    QCOMPARE(m_fake.requestsTo("/api/v1/ai/analyse").size(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(QDir(manual).entryList(QDir::Files).size(), 2, 20000);

    // Smart Extract from the live overlay (its own signal, as its drag
    // sends it): a null frame is not sent; a picture goes to the smart
    // extraction with the hint "text", and the service's answer lands on
    // the clipboard.
    OverlayWidget *overlay = app.liveOverlayWidget();
    QVERIFY(overlay);
    emit overlay->smartExtractRequested(QImage());
    QCOMPARE(log.count("Smart Extract: null frame"), 1);
    QVERIFY(!service->isBusy());
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    m_fake.command("ai_answer", {{"chunks", QJsonArray {"Invoice ", "#4471"}}});
    emit overlay->smartExtractRequested(picture);
    QCOMPARE(log.count("Smart Extract: sending 390 x 844"), 1);
    QTRY_COMPARE_WITH_TIMEOUT(balance.size(), 3, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!service->isBusy(), 20000);
    const QJsonArray extracts = m_fake.requestsTo("/api/v1/ai/smart-extract");
    QCOMPARE(extracts.size(), 1);
    const QJsonObject extract = decodedBody(extracts[0].toObject());
    QCOMPARE(extract["format_hint"].toString(), QStringLiteral("text"));
    QCOMPARE(extract["image_base64"].toObject()["format"].toString(), QStringLiteral("JPEG"));
    QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::clipboard()->text(), QStringLiteral("Invoice #4471"), 20000);
    QCOMPARE(log.count("Smart Extract: 13 chars copied to clipboard"), 1);
    QCOMPARE(reports->recentOutputs().first().feature, QStringLiteral("Smart extract"));
    // "Nothing" to extract leaves the clipboard as it was.
    m_fake.command("ai_answer", {{"chunks", QJsonArray {" nothing "}}});
    emit overlay->smartExtractRequested(picture);
    QTRY_COMPARE_WITH_TIMEOUT(balance.size(), 4, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(log.contains("Smart Extract: no extractable content on screen"), 20000);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("Invoice #4471"));
    m_fake.command("ai_answer", {{"chunks", QJsonArray {"Hel", "lo"}}});

    // A live "session_summary" is refused here, not sent as an unknown
    // action.
    app.handleAIAction("session_summary", QImage(), QPoint());
    QVERIFY(app.lastAiNotice().startsWith("A session summary is made from a recorded session"));
    QVERIFY(!service->isBusy());
    QCOMPARE(m_fake.requestsTo("/api/v1/ai/analyse").size(), 1);

    // Each live action and question counts once for usage analytics, the
    // refused summary too (sharing on; the queue is sent once a minute).
    if (app.analytics()->isEnabled() && m_fake.requestsTo("/api/v1/analytics/events").isEmpty()) {
        QStringList actions;
        for (const auto &event : app.analytics()->queuedEvents())
            if (event.eventName == QLatin1String("ai_action_used"))
                actions << event.payload.value("action").toString();
        QCOMPARE(actions, (QStringList {"ask", "explain", "session_summary"}));
    }

    // Out of tokens: the service's message becomes the card's text.
    m_fake.command("set_tokens", {{"email", "grace@example.com"}, {"tokens_remaining", 0}});
    app.handleAIAction("summarise", QImage(), QPoint());
    QTRY_COMPARE_WITH_TIMEOUT(app.lastAiNotice(), QStringLiteral("No AI tokens remaining."), 20000);
    QCOMPARE(log.count("AI error surfaced to UI: No AI tokens remaining."), 1);

    // Shutting down with an answer on its way cancels it quietly.
    m_fake.command("ai_answer", {{"interval_ms", 400}});
    m_fake.command("set_tokens", {{"email", "grace@example.com"}, {"tokens_remaining", 100}});
    app.handleAIAction("extract", QImage(), QPoint());
    QVERIFY(service->isBusy());
    app.shutdown();
    QVERIFY(!service->isBusy());

    for (const QString &line : log.lines())
        QVERIFY2(!line.contains(issued.value("refresh_token").toString()), qPrintable(line));
}

VELMARINTH_NETNS_TEST_MAIN(ControllerAiTest)
#include "tst_controller_ai.moc"
