// The AI service against the fake web service: every request kind's events
// become the right signals in the right order, token balances, the error
// texts, the one automatic resend after a 401 (event or HTTP) with the same
// idempotency key and its refresh outcomes, the busy rule, cancelling, the
// undo refund round trip, where the token may go and that it is never
// logged.

#include "ai/AIService.h"
#include "auth/ApiClient.h"
#include "tests/support/FakeService.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestMain.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>

using namespace velmarinth;
using namespace velmarinth::ai;

namespace {

const QString kEmail = QStringLiteral("ada@example.com");
const QString kPassword = QStringLiteral("correct horse battery");
// The text expected whenever a 401 cannot be cured: after a second 401, after a refused refresh,
// and for a 401 event when there is no account client.
const QString kExpired = QStringLiteral("Sign-in expired. Please sign out and back in.");

QJsonObject chunk(const QString &text) { return {{"type", "chunk"}, {"text", text}}; }
// A negative count leaves tokens_remaining out, which stands for a server that reports no balance.
// done(0) still sends the field, with 0 in it.
QJsonObject done(int tokens = -1)
{
    QJsonObject d {{"type", "done"}, {"input_tokens", 10}, {"output_tokens", 2}};
    if (tokens >= 0)
        d.insert("tokens_remaining", tokens);
    return d;
}
// With no message given, the event still has its message field, holding an empty string.
QJsonObject errorEvent(int code, const QString &message = {})
{
    return {{"type", "error"}, {"code", code}, {"message", message}};
}

// Kinds without a path of their own fall through to analyse: summarise, explain, extract,
// keyframe_describe and session_summary. Requests of these kinds therefore cannot be told apart by
// path, and sent() counts them together.
QString pathOf(const QString &op)
{
    if (op == "ask")
        return "/api/v1/ai/ask";
    if (op == "smart_extract")
        return "/api/v1/ai/smart-extract";
    if (op == "edit_command")
        return "/api/v1/ai/edit_command";
    if (op == "polish_script")
        return "/api/v1/ai/polish-script";
    return "/api/v1/ai/analyse";
}

// A small image that is not null. The service refuses a null image for snapshots and Smart
// Extract, so the tests that expect an answer need a real one.
QImage frame()
{
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(QColor(40, 120, 200));
    return image;
}

// Every signal of the service, in order, as text.
class Recorder : public QObject {
public:
    // Turns each signal into one line, the name and then the arguments split by "|", so a test can
    // compare a whole run with a list of strings. The recorder is the context of every connection,
    // so deleting it ends them.
    explicit Recorder(AIService &s)
    {
        // A local of the constructor, so the slots below copy it instead of holding a reference.
        // The copy carries just the recorder's pointer.
        auto add = [this](const QString &line) { lines << line; };
        connect(&s, &AIService::tokenReceived, this, [add](const QString &t) { add("tokenReceived:" + t); });
        connect(&s, &AIService::analysisComplete, this,
                [add](const QString &t, const QString &a) { add("analysisComplete:" + t + "|" + a); });
        connect(&s, &AIService::polishScriptReady, this, [add](const QJsonObject &o) {
            // The compact form keeps the object on one line without spaces, so {"title":"T"} can
            // be compared as plain text.
            add("polishScriptReady:" + QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
        });
        connect(&s, &AIService::smartExtractReady, this,
                [add](const QString &r, const QString &f) { add("smartExtractReady:" + r + "|" + f); });
        connect(&s, &AIService::snapshotDescriptionChunk, this,
                [add](const QString &k, const QString &t) { add("snapshotDescriptionChunk:" + k + "|" + t); });
        connect(&s, &AIService::snapshotDescriptionReady, this,
                [add](const QString &k, const QString &t) { add("snapshotDescriptionReady:" + k + "|" + t); });
        connect(&s, &AIService::editCommandReady, this, [add](const QString &j) { add("editCommandReady:" + j); });
        connect(&s, &AIService::tokensChanged, this, [add](int n) { add(QString("tokensChanged:%1").arg(n)); });
        connect(&s, &AIService::tokensExhausted, this, [add] { add("tokensExhausted"); });
        connect(&s, &AIService::error, this, [add](const QString &m) { add("error:" + m); });
        // The flag is printed as a number, so a granted refund reads 1|100 and a refused one
        // 0|100.
        connect(&s, &AIService::editUndoRefundResult, this,
                [add](bool r, int n) { add(QString("editUndoRefundResult:%1|%2").arg(r).arg(n)); });
    }
    // A request has ended when one of these has come.
    int ends() const
    {
        // tokensExhausted is not counted, because an error line follows it and would make one
        // request end twice. Undo refund results are left out too, as they belong to no streamed
        // request. The error of a refused request does count, so tests with a refusal wait for two
        // ends.
        int n = 0;
        for (const QString &l : lines) {
            for (const char *p : {"analysisComplete:", "polishScriptReady:", "smartExtractReady:",
                                  "snapshotDescriptionReady:", "editCommandReady:", "error:"})
                n += l.startsWith(QLatin1String(p)) ? 1 : 0;
        }
        return n;
    }
    // Open to the tests, which clear it between two requests so that ends() starts again from
    // zero.
    QStringList lines;
};

} // namespace

// One fake service runs for the whole test program, while the account client, the AI service and
// the recorder are built anew for every test function and data row. State meant to outlast a test
// is kept in m_allLines and m_secrets.
class AiServiceTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();
    void routing_data();
    void routing();
    void defaultAnswerSpendsTokens();
    void exhaustedAccount();
    void refusalsChangeNothing_data();
    void refusalsChangeNothing();
    void secondRequestWhileStreaming();
    void unauthorizedEventResentOnce();
    void unauthorizedHttpResentOnce();
    void secondUnauthorizedGivesUp();
    void refusedRefresh();
    void refreshFailingWithoutSignal();
    void requestWhileRefreshPendingIsRefused();
    void cancelDropsPendingResend();
    void withoutApiClientNoRetry();
    void proactiveRefresh();
    void httpErrorsWithDetail();
    void cancelRequestIsSilent();
    void undoRefundRoundTrip();
    void undoRefundEdges();
    void tokenOnlyToSecureTargets();
    void backendUrlTrailingSlashes();

private:
    void run(const QString &op);
    // Waits until at least n ends have been recorded since the lines were last cleared, or ms
    // milliseconds have passed.
    bool waitEnds(int n = 1, int ms = 15000);
    // Queues one answer for the next request to the path of op. Two calls answer two requests in
    // turn, and when the queue is used up the default answer set in init() applies again.
    void script(const QString &op, const QJsonArray &events, int interval = 0);
    QJsonArray sent(const QString &op) { return m_fake.requestsTo(pathOf(op)); }

    test::FakeService m_fake;
    // The service gets this object as a raw pointer, so it has to outlive m_ai.
    std::shared_ptr<Auth::ApiClient> m_api;
    std::unique_ptr<AIService> m_ai;
    std::unique_ptr<Recorder> m_rec;
    std::unique_ptr<test::LogCapture> m_log;
    // Log lines of all tests so far, moved here by cleanup() because each test has its own
    // capture. cleanupTestCase() searches them.
    QStringList m_allLines;
    // Access and refresh tokens seen in any test, from the login as well as from later refreshes.
    QStringList m_secrets;
};

// If the fake service does not start, Qt Test runs none of the test functions.
void AiServiceTest::initTestCase() { QVERIFY(m_fake.start()); }

void AiServiceTest::init()
{
    // An answer left over from the last test would otherwise be given to the first request of this
    // one, and old requests would spoil the counts.
    m_fake.command("clear_script");
    m_fake.command("clear_requests");
    // proactiveRefresh() sets its clock by these 900 seconds, so the two have to change together.
    m_fake.command("config", {{"rotation", true}, {"expires_in", 900}});
    // The default answer: "Hel" and "lo" join to "Hello", and the cost of 5 takes the account from
    // 100 to 95. Many expected lists below rest on these numbers.
    m_fake.command("ai_answer", {{"chunks", QJsonArray {"Hel", "lo"}}, {"cost", 5}, {"interval_ms", 0}});
    m_fake.addAccount(kEmail, kPassword, {{"tokens_remaining", 100}});
    // Capture begins before the login, so that what the login logs is searched for tokens too.
    m_log = std::make_unique<test::LogCapture>();
    m_api = Auth::ApiClient::create(m_fake.baseUrl());
    // Shorter than the 15000 ms the tests wait, so an account call that hangs fails while the test
    // is still waiting for its end.
    m_api->setTransferTimeout(8000);
    m_api->login(kEmail, kPassword);
    // The tokens are read right after login() with no wait between, so the login has to be
    // finished when the call returns.
    m_secrets << m_api->accessToken() << m_api->refreshToken();
    m_ai = std::make_unique<AIService>();
    m_ai->setBackendUrl(m_fake.baseUrl());
    m_ai->setApiClient(m_api.get());
    m_ai->setAccessToken(m_api->accessToken());
    // Passes every refreshed token on to the service and notes it for the log search. The service
    // is the context object, so the connection ends when it is deleted.
    connect(m_api.get(), &Auth::ApiClient::tokensChanged, m_ai.get(), [this](const QString &t) {
        m_secrets << t;
        m_ai->setAccessToken(t);
    });
    // Made last, so signals from the setup above are not in the recorded lines.
    m_rec = std::make_unique<Recorder>(*m_ai);
}

void AiServiceTest::cleanup()
{
    // The order matters: the recorder goes before the service it listens to, and the service
    // before the client it points to. The log is read and closed last, so lines written while
    // these are destroyed are kept as well.
    m_rec.reset();
    m_ai.reset();
    m_api.reset();
    if (m_log)
        m_allLines += m_log->lines();
    m_log.reset();
}

// Runs once after the last test and searches the lines of all tests for the tokens of all tests.
// The check for an empty list keeps the search from passing just because nothing was captured.
void AiServiceTest::cleanupTestCase()
{
    // No token ever reaches the log, whatever happened above.
    QVERIFY(!m_allLines.isEmpty());
    for (const QString &secret : std::as_const(m_secrets)) {
        // Every string contains the empty string, so an empty token would fail on the first line.
        if (secret.isEmpty())
            continue;
        for (const QString &line : std::as_const(m_allLines))
            QVERIFY2(!line.contains(secret), qPrintable(line));
    }
}

void AiServiceTest::script(const QString &op, const QJsonArray &events, int interval)
{
    m_fake.script({{"method", "POST"}, {"path", pathOf(op)}, {"events", events}, {"interval_ms", interval}});
}

// Starts one request of the given kind with fixed arguments. Some of them come back in the
// expected lines: "k1" as the snapshot key and "text" as the Smart Extract format.
void AiServiceTest::run(const QString &op)
{
    if (op == "ask") {
        m_ai->ask("What is on the screen?", frame());
    } else if (op == "summarise" || op == "explain" || op == "extract") {
        m_ai->analyse(op, frame());
    } else if (op == "keyframe_describe") {
        m_ai->describeSnapshot(frame(), "k1", KeyframeMeta {});
    } else if (op == "session_summary") {
        m_ai->summariseSession("20261213_101010", {});
    } else if (op == "smart_extract") {
        m_ai->smartExtract(frame(), "text");
    } else if (op == "edit_command") {
        m_ai->resolveEditCommand("cut the first two seconds", "{}", frame());
    } else if (op == "polish_script") {
        m_ai->polishScript("tutorial", "general", {recording::PolishFrame {"f1", 0, {}, {}, frame()}}, {}, {}, 1000);
    } else {
        // QFAIL leaves this helper and not the test that called it. The test is marked as failed
        // but runs on.
        QFAIL(qPrintable("unknown op " + op));
    }
}

bool AiServiceTest::waitEnds(int n, int ms)
{
    // At least n, not exactly n: a surplus end does not make the wait time out, and the comparison
    // of the lines afterwards shows it.
    const bool ok = QTest::qWaitFor([&] { return m_rec->ends() >= n; }, ms);
    QTest::qWait(80); // nothing may follow the end
    return ok;
}

// Each row gives a request kind, the events the server streams, and the complete list of signals
// that must come out.
void AiServiceTest::routing_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<QJsonArray>("events");
    QTest::addColumn<QStringList>("expected");

    const QJsonArray hello {chunk("Hel"), chunk("lo"), done(42)};
    // The balance from the done event is announced before the result, so a slot for the result
    // already sees the new count.
    QTest::newRow("ask") << "ask" << hello
                         << QStringList {"tokenReceived:Hel", "tokenReceived:lo", "tokensChanged:42", "analysisComplete:Hello|ask"};
    // Explain keeps the blanks of the text: " Hel" and "lo " end as " Hello ". A done event
    // without a balance gives no tokensChanged.
    QTest::newRow("explain, done without balance")
        << "explain" << QJsonArray {chunk(" Hel"), chunk("lo "), done()}
        << QStringList {"tokenReceived: Hel", "tokenReceived:lo ", "analysisComplete: Hello |explain"};
    // The pieces are passed on as they come, but the final text is trimmed: "Hel" and "lo " end as
    // "Hello".
    QTest::newRow("keyframe_describe")
        << "keyframe_describe" << QJsonArray {chunk("Hel"), chunk("lo "), done(7)}
        << QStringList {"snapshotDescriptionChunk:k1|Hel", "snapshotDescriptionChunk:k1|lo ", "tokensChanged:7",
                        "snapshotDescriptionReady:k1|Hello"};
    // The pieces of an edit command are not announced. The first signal is the finished text,
    // trimmed.
    QTest::newRow("edit_command")
        << "edit_command" << QJsonArray {chunk(" {\"ops\":"), chunk("[]} "), done()}
        << QStringList {"editCommandReady:{\"ops\":[]}"};
    QTest::newRow("smart_extract")
        << "smart_extract" << QJsonArray {chunk("  a | b  "), done(3)}
        << QStringList {"tokenReceived:  a | b  ", "tokensChanged:3", "smartExtractReady:a | b|text"};
    // Neither piece is valid JSON alone, so this passes only if the text is joined before it is
    // parsed.
    QTest::newRow("polish_script object")
        << "polish_script" << QJsonArray {chunk("{\"title\":"), chunk("\"T\"}"), done()}
        << QStringList {"tokenReceived:{\"title\":", "tokenReceived:\"T\"}", "polishScriptReady:{\"title\":\"T\"}"};
    // Text that does not parse is not an error here. It is delivered unchanged through
    // analysisComplete.
    QTest::newRow("polish_script not JSON")
        << "polish_script" << QJsonArray {chunk("Sorry, no."), done()}
        << QStringList {"tokenReceived:Sorry, no.", "analysisComplete:Sorry, no.|polish_script"};
    // An array is valid JSON but not an object, so it takes the same way as plain text.
    QTest::newRow("polish_script array")
        << "polish_script" << QJsonArray {chunk("[1]"), done()}
        << QStringList {"tokenReceived:[1]", "analysisComplete:[1]|polish_script"};
    QTest::newRow("session_summary")
        << "session_summary" << QJsonArray {chunk("Sum"), done(1)}
        << QStringList {"tokenReceived:Sum", "tokensChanged:1", "analysisComplete:Sum|session_summary"};
    // The two events differ when the balance is absent: token_update then reports 0, while done
    // reports nothing.
    QTest::newRow("token_update without balance, unknown type ignored")
        << "ask" << QJsonArray {QJsonObject {{"type", "token_update"}}, QJsonObject {{"type", "ping"}}, chunk("x"), done()}
        << QStringList {"tokensChanged:0", "tokenReceived:x", "analysisComplete:x|ask"};
    QTest::newRow("token_update with balance")
        << "ask" << QJsonArray {QJsonObject {{"type", "token_update"}, {"tokens_remaining", 17}}, chunk("x"), done(16)}
        << QStringList {"tokensChanged:17", "tokenReceived:x", "tokensChanged:16", "analysisComplete:x|ask"};
    // Without a done event, Smart Extract text arrives as analysisComplete with its blanks kept,
    // not as smartExtractReady.
    QTest::newRow("end without done, with text (smart_extract)")
        << "smart_extract" << QJsonArray {chunk(" partial ")}
        << QStringList {"tokenReceived: partial ", "analysisComplete: partial |smart_extract"};
    // A snapshot keeps its own ready signal and its trimming even when done never comes. The edit
    // command in the next row behaves alike.
    QTest::newRow("end without done, with text (keyframe_describe)")
        << "keyframe_describe" << QJsonArray {chunk(" part ")}
        << QStringList {"snapshotDescriptionChunk:k1| part ", "snapshotDescriptionReady:k1|part"};
    QTest::newRow("end without done, with text (edit_command)")
        << "edit_command" << QJsonArray {chunk(" {} ")} << QStringList {"editCommandReady:{}"};
    // With no text there is nothing to deliver, so the request ends in an error, but the balance
    // received before still counts.
    QTest::newRow("end without done, without text")
        << "ask" << QJsonArray {QJsonObject {{"type", "token_update"}, {"tokens_remaining", 4}}}
        << QStringList {"tokensChanged:4", "error:AI response ended unexpectedly."};
    // The error ends the request. The "a" received so far is not delivered as a result, and the
    // later chunk and balance give no signal.
    QTest::newRow("error event with message")
        << "summarise" << QJsonArray {chunk("a"), errorEvent(503, "Model overloaded"), chunk("late"), done(1)}
        << QStringList {"tokenReceived:a", "error:Model overloaded"};
    // The first done closes the request, so the balance stays at 5 and the second done, the error
    // and the late chunk have no effect.
    QTest::newRow("events after done are dropped")
        << "polish_script" << QJsonArray {chunk("{}"), done(5), done(4), errorEvent(500, "late"), chunk("late")}
        << QStringList {"tokenReceived:{}", "tokensChanged:5", "polishScriptReady:{}"};
    QTest::newRow("error event without message")
        << "ask" << QJsonArray {errorEvent(500)} << QStringList {"error:AI service error."};
    // For code 402 the server's own message is replaced by a fixed text, and tokensExhausted comes
    // before the error.
    QTest::newRow("error event 402")
        << "ask" << QJsonArray {errorEvent(402, "Out of tokens")}
        << QStringList {"tokensExhausted", "error:No AI tokens remaining."};
}

void AiServiceTest::routing()
{
    QFETCH(QString, op);
    QFETCH(QJsonArray, events);
    QFETCH(QStringList, expected);
    script(op, events);
    run(op);
    // Checked before the event loop runs again: the service has to be busy as soon as the call
    // returns.
    QVERIFY(m_ai->isBusy());
    QVERIFY(waitEnds());
    // The whole list is compared, so a wrong order or one signal too many fails as well as a lost
    // one.
    QCOMPARE(m_rec->lines, expected);
    QVERIFY(!m_ai->isBusy());
    QCOMPARE(sent(op).size(), 1);
}

void AiServiceTest::defaultAnswerSpendsTokens()
{
    run("ask");
    QVERIFY(waitEnds());
    // The account starts with 100 tokens and the default answer costs 5, which leaves 95.
    QCOMPARE(m_rec->lines,
             (QStringList {"tokenReceived:Hel", "tokenReceived:lo", "tokensChanged:95", "analysisComplete:Hello|ask"}));
    QCOMPARE(m_ai->tokensRemaining(), 95);
    const QJsonObject request = sent("ask").first().toObject();
    const QJsonObject headers = request.value("headers").toObject();
    QCOMPARE(headers.value("authorization").toString(), "Bearer " + m_api->accessToken());
    QCOMPARE(headers.value("accept").toString(), QStringLiteral("text/event-stream"));
    QCOMPARE(headers.value("content-type").toString(), QStringLiteral("application/json"));
    QVERIFY(QUuid::fromString(headers.value("x-idempotency-key").toString()).isNull() == false);
    // 32 hex digits and 4 hyphens make 36 characters. A UUID written with braces would have 38.
    QCOMPARE(headers.value("x-idempotency-key").toString().size(), 36);
}

void AiServiceTest::exhaustedAccount()
{
    // The balance is set to 0 in the fake service itself, so the refusal is its own answer and not
    // a scripted one.
    m_fake.command("set_tokens", {{"email", kEmail}, {"tokens_remaining", 0}});
    run("ask");
    QVERIFY(waitEnds());
    QCOMPARE(m_rec->lines, (QStringList {"tokensExhausted", "error:No AI tokens remaining."}));
    // HTTP 402 says the same.
    m_rec->lines.clear();
    m_fake.script({{"method", "POST"}, {"path", pathOf("ask")}, {"status", 402}, {"body", QJsonObject {{"detail", "Insufficient tokens"}}}});
    run("ask");
    QVERIFY(waitEnds());
    QCOMPARE(m_rec->lines, (QStringList {"tokensExhausted", "error:No AI tokens remaining."}));
}

// An empty setup leaves the service ready to send. The op column partly holds names made up for
// this test, such as "blank" or "nullsnap", which pick one of the calls in the test body.
void AiServiceTest::refusalsChangeNothing_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("message");
    QTest::newRow("no backend") << "nourl" << "ask" << "Backend URL not configured.";
    QTest::newRow("no token") << "notoken" << "ask" << "Not signed in. Please sign in to use AI features.";
    // Action names are matched with their case, so "Summarise" is unknown although "summarise"
    // works. The row for "Tutorial" shows the same for Polish formats.
    QTest::newRow("capital S") << "" << "Summarise" << "Unknown AI action: Summarise";
    QTest::newRow("blank question") << "" << "blank" << "Type a question first — the box is empty.";
    QTest::newRow("snapshot without frame") << "" << "nullsnap" << "AI write-up: no frame to analyse for this snapshot.";
    QTest::newRow("snapshot without key") << "" << "nokey" << "AI write-up: missing snapshot key.";
    QTest::newRow("extract without frame") << "" << "nullextract" << "Smart Extract: no frame to send.";
    QTest::newRow("blank instruction") << "" << "blankedit" << "Type an editing command first — the box is empty.";
    QTest::newRow("polish without frames") << "" << "nopolish"
                                           << "Polish needs at least one frame from the recording — this session looks empty.";
    QTest::newRow("capital T") << "" << "Tutorial" << "Unknown Polish format: Tutorial";
}

void AiServiceTest::refusalsChangeNothing()
{
    QFETCH(QString, setup);
    QFETCH(QString, op);
    QFETCH(QString, message);
    if (setup == "nourl")
        m_ai->setBackendUrl({});
    if (setup == "notoken")
        m_ai->setAccessToken({});
    // The two rows with a setup take away the address or the token. In all other rows the service
    // is ready, and the refusal comes from the arguments.
    QCOMPARE(m_ai->isReady(), setup.isEmpty());
    // Starts as true, so that finding false later proves that the refused call wrote to it.
    bool trimmed = true;
    if (op == "Summarise")
        m_ai->analyse(op, frame());
    else if (op == "blank")
        m_ai->ask(" \t\n ", frame());
    else if (op == "nullsnap")
        m_ai->describeSnapshot(QImage(), "k", {});
    else if (op == "nokey")
        m_ai->describeSnapshot(frame(), {}, {});
    else if (op == "nullextract")
        m_ai->smartExtract(QImage(), "text");
    else if (op == "blankedit")
        m_ai->resolveEditCommand("   ", {}, frame(), &trimmed);
    else if (op == "nopolish")
        m_ai->polishScript("tutorial", "general", {}, {}, {}, 0);
    else if (op == "Tutorial")
        m_ai->polishScript(op, "general", {recording::PolishFrame {"f", 0, {}, {}, frame()}}, {}, {}, 0);
    else
        m_ai->ask("hello", frame());
    // There is no wait before this check: a refusal reports its error before the call returns.
    QCOMPARE(m_rec->lines, QStringList {"error:" + message});
    QVERIFY(!m_ai->isBusy());
    QVERIFY(m_ai->currentKind().isEmpty());
    if (op == "blankedit")
        QVERIFY(!trimmed);
    // Leaves time for a request sent by mistake to reach the fake service before the count.
    QTest::qWait(50);
    // Only AI paths are counted, because init() signs in after clearing the request list.
    int aiRequests = 0;
    for (const QJsonValue &r : m_fake.requests())
        aiRequests += r.toObject()["path"].toString().startsWith("/api/v1/ai/") ? 1 : 0;
    QCOMPARE(aiRequests, 0);
}

void AiServiceTest::secondRequestWhileStreaming()
{
    // The pieces come a second apart, so the second request comes while the
    // first still streams even on a loaded machine.
    script("ask", {chunk("one"), chunk("two"), done(9)}, 1000);
    run("ask");
    QTRY_VERIFY_WITH_TIMEOUT(m_rec->lines.contains("tokenReceived:one"), 15000);
    // Shows that the first request is still open, so the refusal below is not tested against an
    // idle service.
    QVERIFY(!m_rec->lines.contains("analysisComplete:onetwo|ask"));
    m_ai->analyse("summarise", frame());
    // Refused at once, and the first request goes on untouched.
    QCOMPARE(m_rec->lines.last(), QStringLiteral("error:An AI request is already in progress."));
    // Two ends: the error of the refused request and the result of the first one.
    QVERIFY(waitEnds(2));
    QStringList stream = m_rec->lines;
    // The refusal falls between the pieces at no fixed place, so it is taken out before the stream
    // is compared. removeAll returns how many it removed, which must be one.
    QCOMPARE(stream.removeAll(QStringLiteral("error:An AI request is already in progress.")), qsizetype(1));
    QCOMPARE(stream, (QStringList {"tokenReceived:one", "tokenReceived:two", "tokensChanged:9",
                                   "analysisComplete:onetwo|ask"}));
    QCOMPARE(sent("summarise").size(), 0);
}

void AiServiceTest::unauthorizedEventResentOnce()
{
    // One scripted answer covers just the first send. The resend gets the default answer, which is
    // why "Hello" and 95 are expected.
    script("edit_command", {errorEvent(401, "Token expired")});
    run("edit_command");
    QVERIFY(waitEnds());
    QCOMPARE(m_rec->lines, (QStringList {"tokensChanged:95", "editCommandReady:Hello"}));
    const QJsonArray requests = sent("edit_command");
    QCOMPARE(requests.size(), 2);
    const QString key0 = requests[0].toObject()["headers"].toObject()["x-idempotency-key"].toString();
    const QString key1 = requests[1].toObject()["headers"].toObject()["x-idempotency-key"].toString();
    // Without this check, two empty keys would also compare as equal.
    QCOMPARE(key0.size(), 36);
    QCOMPARE(key1, key0);
    QCOMPARE(requests[1].toObject()["body"].toString(), requests[0].toObject()["body"].toString());
    // The key and body stay the same, but the token has to be a new one, or the resend would be
    // refused again.
    QVERIFY(requests[1].toObject()["headers"].toObject()["authorization"].toString()
            != requests[0].toObject()["headers"].toObject()["authorization"].toString());
    QCOMPARE(m_fake.requestsTo("/api/v1/auth/refresh").size(), 1);
    QVERIFY(!m_ai->lastEditUsageId().isEmpty());
}

void AiServiceTest::unauthorizedHttpResentOnce()
{
    // Here the 401 comes as the HTTP status and not as an event in the stream. The recorded lines
    // must show no trace of it.
    m_fake.command("expire_access");
    run("keyframe_describe");
    QVERIFY(waitEnds());
    QCOMPARE(m_rec->lines, (QStringList {"snapshotDescriptionChunk:k1|Hel", "snapshotDescriptionChunk:k1|lo",
                                         "tokensChanged:95", "snapshotDescriptionReady:k1|Hello"}));
    const QJsonArray requests = sent("keyframe_describe");
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests[1].toObject()["headers"].toObject()["x-idempotency-key"],
             requests[0].toObject()["headers"].toObject()["x-idempotency-key"]);
}

void AiServiceTest::secondUnauthorizedGivesUp()
{
    // One answer for the first send and one for the resend. The second 401 must end the request
    // and not start a third try.
    script("ask", {errorEvent(401)});
    script("ask", {errorEvent(401)});
    run("ask");
    QVERIFY(waitEnds());
    QCOMPARE(m_rec->lines, QStringList {"error:" + kExpired});
    QCOMPARE(sent("ask").size(), 2);
    // The next request starts afresh, with its own retry.
    m_rec->lines.clear();
    // This request also needs a resend to succeed, so it fails if the used-up retry of the last
    // request were still remembered.
    m_fake.command("expire_access");
    run("ask");
    QVERIFY(waitEnds());
    QCOMPARE(m_rec->lines.last(), QStringLiteral("analysisComplete:Hello|ask"));
}

void AiServiceTest::refusedRefresh()
{
    m_fake.command("expire_access");
    // The refresh itself is refused, so there is no new token to resend with and just one request
    // goes out.
    m_fake.script({{"method", "POST"}, {"path", "/api/v1/auth/refresh"}, {"status", 401}, {"body", QJsonObject {{"detail", "Invalid or expired refresh token"}}}});
    run("ask");
    QVERIFY(waitEnds());
    QCOMPARE(m_rec->lines, QStringList {"error:" + kExpired});
    QCOMPARE(sent("ask").size(), 1);
    QVERIFY(!m_ai->isBusy());
}

void AiServiceTest::refreshFailingWithoutSignal()
{
    // The refresh fails without a refusal (the service is down): the
    // account layer emits neither signal, and still the request ends.
    m_fake.command("expire_access");
    m_fake.script({{"method", "POST"}, {"path", "/api/v1/auth/refresh"}, {"status", 503},
                   {"body", QJsonObject {{"detail", "Service unavailable"}}}});
    run("smart_extract");
    QVERIFY(waitEnds());
    QVERIFY2(m_rec->lines.size() == 1, qPrintable(m_rec->lines.join('\n')));
    // Only the prefix is compared. Unlike a refused refresh, this does not tell the user to sign
    // in again.
    QVERIFY2(m_rec->lines.first().startsWith("error:Network error: "), qPrintable(m_rec->lines.first()));
    QVERIFY(!m_ai->isBusy());
    QCOMPARE(sent("smart_extract").size(), 1);
}

void AiServiceTest::requestWhileRefreshPendingIsRefused()
{
    m_fake.command("expire_access");
    // The refresh is answered normally but 700 ms late, which opens a gap between the first send
    // and the resend.
    m_fake.script({{"method", "POST"}, {"path", "/api/v1/auth/refresh"}, {"pass", true}, {"delay_ms", 700}});
    run("ask");
    QTRY_COMPARE_WITH_TIMEOUT(m_fake.requestsTo("/api/v1/auth/refresh").size(), 1, 15000);
    // No answer is streaming at this moment, yet the service must count as busy, or a second
    // request could slip in before the resend.
    QVERIFY(m_ai->isBusy());
    m_ai->analyse("explain", frame());
    QVERIFY(waitEnds(2));
    QCOMPARE(m_rec->lines, (QStringList {"error:An AI request is already in progress.", "tokenReceived:Hel",
                                         "tokenReceived:lo", "tokensChanged:95", "analysisComplete:Hello|ask"}));
    // The first send and its resend. The refused request did not disturb the pending one.
    QCOMPARE(sent("ask").size(), 2);
    QCOMPARE(sent("explain").size(), 0);
}

void AiServiceTest::cancelDropsPendingResend()
{
    m_fake.command("expire_access");
    m_fake.script({{"method", "POST"}, {"path", "/api/v1/auth/refresh"}, {"pass", true}, {"delay_ms", 500}});
    run("ask");
    QTRY_COMPARE_WITH_TIMEOUT(m_fake.requestsTo("/api/v1/auth/refresh").size(), 1, 15000);
    m_ai->cancelRequest();
    QVERIFY(!m_ai->isBusy());
    // Well past the 500 ms delay of the refresh, so a resend that was not dropped would show up in
    // the checks below.
    QTest::qWait(1200);
    QCOMPARE(m_rec->lines, QStringList {});
    QCOMPARE(sent("ask").size(), 1);
    // The service is free for the next request, which ends normally.
    run("summarise");
    QVERIFY(waitEnds());
    QCOMPARE(m_rec->lines.last(), QStringLiteral("analysisComplete:Hello|summarise"));
}

void AiServiceTest::withoutApiClientNoRetry()
{
    // With no account client there is nothing to refresh the token with, so both forms of 401 end
    // the request at the first send.
    m_ai->setApiClient(nullptr);
    script("ask", {errorEvent(401, "Token expired")});
    run("ask");
    QVERIFY(waitEnds());
    QCOMPARE(m_rec->lines, QStringList {"error:" + kExpired});
    m_rec->lines.clear();
    m_fake.command("expire_access");
    run("ask");
    QVERIFY(waitEnds());
    // A 401 as HTTP status is reported with the server's own detail text here, while the 401 event
    // above gives the sign-in text.
    QCOMPARE(m_rec->lines, QStringList {"error:Network error: Not authenticated"});
    QCOMPARE(m_fake.requestsTo("/api/v1/auth/refresh").size(), 0);
}

void AiServiceTest::proactiveRefresh()
{
    // 30 s of the token left: refreshed before the request goes out.
    m_api->setClock([] { return QDateTime::currentSecsSinceEpoch() + 900 - 30; });
    const QString before = m_api->accessToken();
    run("ask");
    QVERIFY(waitEnds());
    QCOMPARE(m_rec->lines.last(), QStringLiteral("analysisComplete:Hello|ask"));
    QCOMPARE(m_fake.requestsTo("/api/v1/auth/refresh").size(), 1);
    // The very first ask request already has the new token, so the refresh came before it and not
    // after a 401.
    const QString bearer = sent("ask").first().toObject()["headers"].toObject()["authorization"].toString();
    QVERIFY(bearer != "Bearer " + before);
    QCOMPARE(bearer, "Bearer " + m_api->accessToken());
    QCOMPARE(m_log->count("refreshing proactively"), 1);
}

void AiServiceTest::httpErrorsWithDetail()
{
    // The detail text of an error body is shown behind the fixed prefix.
    m_fake.script({{"method", "POST"}, {"path", pathOf("ask")}, {"status", 413}, {"body", QJsonObject {{"detail", "Image too large"}}}});
    run("ask");
    QVERIFY(waitEnds());
    QCOMPARE(m_rec->lines, QStringList {"error:Network error: Image too large"});
    m_rec->lines.clear();
    // Qt sends a request again once when the connection closes unanswered.
    m_fake.script({{"method", "POST"}, {"path", pathOf("ask")}, {"drop", true}, {"times", 3}});
    run("ask");
    QVERIFY(waitEnds());
    // Qt's repeated send must not lead to a second error. The text after the prefix is left open.
    QVERIFY2(m_rec->lines.size() == 1, qPrintable(m_rec->lines.join('\n')));
    QVERIFY(m_rec->lines.first().startsWith("error:Network error: "));
}

void AiServiceTest::cancelRequestIsSilent()
{
    script("ask", {chunk("a"), chunk("b"), done(3)}, 200);
    run("ask");
    QTRY_VERIFY_WITH_TIMEOUT(m_rec->lines.contains("tokenReceived:a"), 15000);
    m_ai->cancelRequest();
    QVERIFY(!m_ai->isBusy());
    // Three events 200 ms apart are over in about 600 ms, so anything still delivered after the
    // cancel would be recorded by now.
    QTest::qWait(900);
    QCOMPARE(m_rec->lines, QStringList {"tokenReceived:a"});
    run("summarise");
    QVERIFY(waitEnds());
    QCOMPARE(m_rec->lines.last(), QStringLiteral("analysisComplete:Hello|summarise"));
}

void AiServiceTest::undoRefundRoundTrip()
{
    run("edit_command");
    QVERIFY(waitEnds());
    const QString usage = m_ai->lastEditUsageId();
    QVERIFY(usage.startsWith("use_"));
    QCOMPARE(m_ai->tokensRemaining(), 95);
    m_rec->lines.clear();
    // Gives back the 5 tokens of the edit command, so the balance goes from 95 to 100.
    m_ai->requestUndoRefund(usage);
    // Waits for the number of lines, because a refund result does not count as an end for
    // waitEnds().
    QTRY_COMPARE_WITH_TIMEOUT(m_rec->lines.size(), 2, 15000);
    QCOMPARE(m_rec->lines, (QStringList {"tokensChanged:100", "editUndoRefundResult:1|100"}));
    const QJsonObject request = m_fake.requestsTo("/api/v1/ai/edit_command/undo_refund").first().toObject();
    QCOMPARE(QJsonDocument::fromJson(request["body"].toString().toUtf8()).object(), (QJsonObject {{"usage_id", usage}}));
    // The undo request is not a streamed one: it goes out without the idempotency key and the
    // accept header that defaultAnswerSpendsTokens() expects on an ask.
    QVERIFY(!request["headers"].toObject().contains("x-idempotency-key"));
    QVERIFY(!request["headers"].toObject().contains("accept"));
    // A second undo of the same command is not refunded again.
    m_rec->lines.clear();
    m_ai->requestUndoRefund(usage);
    QTRY_COMPARE_WITH_TIMEOUT(m_rec->lines.size(), 2, 15000);
    // The flag is 0, but the answer still has a balance, so tokensChanged is sent again with the
    // same 100.
    QCOMPARE(m_rec->lines, (QStringList {"tokensChanged:100", "editUndoRefundResult:0|100"}));
}

void AiServiceTest::undoRefundEdges()
{
    // An empty id is answered at once, before the call returns. The -1 stands for an unknown
    // balance.
    m_ai->requestUndoRefund({});
    QCOMPARE(m_rec->lines, QStringList {"editUndoRefundResult:0|-1"});
    m_rec->lines.clear();
    // A refund granted without a balance in the answer gives the flag 1 with -1, and no
    // tokensChanged.
    m_fake.script({{"method", "POST"}, {"path", "/api/v1/ai/edit_command/undo_refund"}, {"body", QJsonObject {{"refunded", true}}}});
    m_ai->requestUndoRefund("use_x");
    QTRY_COMPARE_WITH_TIMEOUT(m_rec->lines.size(), 1, 15000);
    QCOMPARE(m_rec->lines, QStringList {"editUndoRefundResult:1|-1"});
    m_rec->lines.clear();
    // A failed refund is reported through its own result signal and adds no error line, which
    // could be taken for the end of a request.
    m_fake.script({{"method", "POST"}, {"path", "/api/v1/ai/edit_command/undo_refund"}, {"status", 500}, {"body", "oops"}});
    m_ai->requestUndoRefund("use_x");
    QTRY_COMPARE_WITH_TIMEOUT(m_rec->lines.size(), 1, 15000);
    QCOMPARE(m_rec->lines, QStringList {"editUndoRefundResult:0|-1"});
    // Independent of a running stream.
    m_rec->lines.clear();
    script("ask", {chunk("a"), done(2)}, 300);
    run("ask");
    m_ai->requestUndoRefund("use_unknown");
    QVERIFY(waitEnds());
    // Either balance is accepted, because the undo and the ask run at the same time.
    QVERIFY(m_rec->lines.contains("editUndoRefundResult:0|95") || m_rec->lines.contains("editUndoRefundResult:0|100"));
    QCOMPARE(m_rec->lines.last(), QStringLiteral("analysisComplete:a|ask"));
}

void AiServiceTest::tokenOnlyToSecureTargets()
{
    // Plain HTTP to a host that is not the local machine. The request is refused inside the call,
    // before anything is sent.
    m_ai->setBackendUrl("http://198.18.0.7:8080/");
    run("ask");
    QCOMPARE(m_rec->lines.size(), 1);
    QVERIFY(m_rec->lines.first().startsWith("error:Refusing to send the sign-in token"));
    QVERIFY(!m_ai->isBusy());
    m_rec->lines.clear();
    m_ai->requestUndoRefund("use_1");
    // An undo carries the token too, so it is held back in the same way, but tells so through its
    // result signal.
    QCOMPARE(m_rec->lines, QStringList {"editUndoRefundResult:0|-1"});
    // Loopback by name is fine.
    m_ai->setBackendUrl(QStringLiteral("http://localhost:%1").arg(m_fake.port()));
    m_rec->lines.clear();
    run("ask");
    QVERIFY(waitEnds());
    QCOMPARE(m_rec->lines.last(), QStringLiteral("analysisComplete:Hello|ask"));
}

void AiServiceTest::backendUrlTrailingSlashes()
{
    // Both slashes must be cut off. The paths begin with a slash themselves, so a request would
    // otherwise go to a path that sent() does not find.
    m_ai->setBackendUrl(m_fake.baseUrl() + "//");
    QCOMPARE(m_ai->backendUrl(), m_fake.baseUrl());
    run("ask");
    QVERIFY(waitEnds());
    QCOMPARE(sent("ask").size(), 1);
    // A new service names one obstacle at a time, the address first and then the token. Its
    // balance is -1 until a server reports one.
    AIService fresh;
    QCOMPARE(fresh.notReadyReason(), QStringLiteral("Backend URL not configured."));
    QCOMPARE(fresh.tokensRemaining(), -1);
    fresh.setBackendUrl("https://example.invalid");
    QCOMPARE(fresh.notReadyReason(), QStringLiteral("Not signed in. Please sign in to use AI features."));
    // Being ready needs just an address and a token that are not empty. Neither is tried out
    // against a server here.
    fresh.setAccessToken("t");
    QVERIFY(fresh.isReady());
    QVERIFY(fresh.notReadyReason().isEmpty());
}

VELMARINTH_TEST_MAIN_CORE(AiServiceTest)
#include "tst_ai_service.moc"
