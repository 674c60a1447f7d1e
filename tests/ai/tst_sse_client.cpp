// The event-stream reader over real loopback replies of the fake web
// service: raw bytes cut wherever the test chooses, frames written by
// eventsource-encoder and events pushed by better-sse. What becomes an
// event, what is skipped, how a reply ends or fails (with the server's
// "detail"), the line cap, and that an aborted or replaced stream stays
// silent.

#include "ai/SSEClient.h"
#include "tests/support/FakeService.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestMain.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QSignalSpy>

using namespace velmarinth;
using namespace velmarinth::ai;

namespace {

// post() and the scripted rules share this path, so a test's request meets the rule written for
// it.
const QString kPath = QStringLiteral("/sse/test");

// read() fills this from the reader's signals. An empty reply that ends well gives end "complete"
// and count 1; one with three events gives count 4.
struct Outcome {
    QStringList events; // compact JSON of each event
    QString end;        // "complete", "error" or "" (none within the wait)
    QString message;
    int netError = 0;
    int status = 0;
    // A second end signal would only overwrite `end` with the same word, so this total is what
    // shows it.
    int count = 0; // signals of every kind
};

// A stream with everything the reader must tell apart, multi-byte UTF-8
// included so that cuts also fall inside a character.
const QByteArray kMixed = QByteArray(": keep-alive comment\n"
                                     "event: message\n"
                                     "id: 7\n"
                                     "data: {\"type\":\"chunk\",\"text\":\"Gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80\"}\n"
                                     "\n"
                                     "retry: 2000\n"
                                     "data:{\"skipped\":true}\n"
                                     "data: {\"type\":\"chunk\",\"text\":\"two\"}\r\n"
                                     "\r\n"
                                     "data: [DONE]\n"
                                     "data:   [1,2,3]\n"
                                     "data: {\"type\":\"done\",\"tokens_remaining\":9}\n"
                                     "data: {\"type\":\"tail\"}");
// QJsonObject keeps its keys sorted, so "text" comes before "type" here whatever the order sent.
// The other data lines of the mixed stream yield nothing: the one without a space after the colon,
// [DONE], the array, and the tail that has no line feed.
const QStringList kMixedEvents = {QString::fromUtf8("{\"text\":\"Gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80\",\"type\":\"chunk\"}"),
                                  QStringLiteral("{\"text\":\"two\",\"type\":\"chunk\"}"),
                                  QStringLiteral("{\"tokens_remaining\":9,\"type\":\"done\"}")};

} // namespace

// Most tests go through run(), which scripts one rule, posts, and lets read() collect signals
// until the stream ends. Tests that abort or swap streams drive the reader themselves, because
// they need the reply and the reader while data is still on its way.
class SseClientTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void readerTable_data();
    void readerTable();
    void lineSplitAtEveryOffset();
    void oneByteReads();
    void errorBodies_data();
    void errorBodies();
    void lineCap();
    void abortThenLateData();
    void startWhileActiveSilencesOldStream();
    void handlerThatAbortsStopsDelivery();

private:
    QNetworkReply *post();
    // The default wait is shorter than the manager's 20 s transfer timeout, so a stalled stream
    // shows as an empty `end` rather than as a network error.
    Outcome run(const QJsonObject &rule, int waitMs = 15000);
    Outcome read(SSEClient &reader, QNetworkReply *reply, int waitMs);

    test::FakeService m_fake;
    QNetworkAccessManager m_nam;
};

void SseClientTest::initTestCase()
{
    // A failure here makes Qt Test skip all the test functions, which could not post without the
    // service's base URL.
    QVERIFY(m_fake.start());
    // This limits silence, not total time: Qt aborts a transfer only when no bytes move for that
    // long, so slow trickled replies may run on.
    m_nam.setTransferTimeout(20000);
}

// Qt Test calls this before each data row too, so a rule left unused by one row cannot answer the
// request of the next.
void SseClientTest::init()
{
    m_fake.command("clear_script");
    m_fake.command("clear_requests");
}

// The caller owns the returned reply and deletes it. A rule must be scripted before this is
// called.
QNetworkReply *SseClientTest::post()
{
    QNetworkRequest request(QUrl(m_fake.baseUrl() + kPath));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    request.setRawHeader("Accept", "text/event-stream");
    return m_nam.post(request, QByteArray("{}"));
}

// The signals are connected before start(), so nothing emitted from there on is missed. The caller
// keeps both the reader and the reply.
Outcome SseClientTest::read(SSEClient &reader, QNetworkReply *reply, int waitMs)
{
    Outcome out;
    // The lambdas write into locals of this call. Tying them to `context` cuts the connections
    // when read() returns, so a reader that lives on cannot write into a dead Outcome.
    QObject context;
    QObject::connect(&reader, &SSEClient::eventReceived, &context, [&](const QJsonObject &e) {
        out.events << QString::fromUtf8(QJsonDocument(e).toJson(QJsonDocument::Compact));
        ++out.count;
    });
    QObject::connect(&reader, &SSEClient::streamComplete, &context, [&] {
        out.end = "complete";
        ++out.count;
    });
    QObject::connect(&reader, &SSEClient::streamError, &context,
                     [&](const QString &m, QNetworkReply::NetworkError e, int s) {
                         out.end = "error";
                         out.message = m;
                         out.netError = int(e);
                         out.status = s;
                         ++out.count;
                     });
    reader.start(reply);
    // The result of the wait is not needed: on a timeout `end` stays empty and the caller's
    // comparison of `end` fails.
    QTest::qWaitFor([&] { return !out.end.isEmpty(); }, waitMs);
    return out;
}

Outcome SseClientTest::run(const QJsonObject &rule, int waitMs)
{
    QJsonObject r = rule;
    r.insert("method", "POST");
    r.insert("path", kPath);
    m_fake.script(r);
    SSEClient reader;
    QNetworkReply *reply = post();
    Outcome out = read(reader, reply, waitMs);
    delete reply;
    return out;
}

void SseClientTest::readerTable_data()
{
    QTest::addColumn<QJsonObject>("rule");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<int>("warnings");

    // Base64 carries the bytes unchanged through the JSON rule, so CR, LF and cuts inside a UTF-8
    // character survive. Without cuts the list is empty.
    auto raw = [](const QByteArray &bytes, QJsonArray cuts = {}) {
        return QJsonObject {{"raw_base64", QString::fromLatin1(bytes.toBase64())}, {"cuts", cuts}};
    };
    // The one warning comes from [1,2,3], which is valid JSON but not an object. [DONE], the line
    // without its space and the unfinished tail are passed over without a warning.
    QTest::newRow("mixed stream in one piece") << raw(kMixed) << kMixedEvents << 1;
    QTest::newRow("CRLF line ends") << raw("data: {\"a\":1}\r\n\r\ndata: {\"b\":2}\r\n") << QStringList {"{\"a\":1}", "{\"b\":2}"} << 0;
    // The space belongs to the prefix the reader looks for, so this line is ignored like an
    // unknown field and logs nothing.
    QTest::newRow("data: without its space")
        << raw("data:{\"a\":1}\n\n") << QStringList {} << 0;
    // The second marker has extra spaces on both sides and must still be recognised; parsed as
    // JSON it would add a warning.
    QTest::newRow("[DONE] does not end the stream")
        << raw("data: [DONE]\n\ndata:  [DONE]  \ndata: {\"after\":true}\n") << QStringList {"{\"after\":true}"} << 0;
    QTest::newRow("comment only") << raw(": ping\n:\n\n") << QStringList {} << 0;
    QTest::newRow("array payload") << raw("data: [1,2]\n") << QStringList {} << 1;
    // Each data line is parsed alone, so the unfinished object costs one warning and does not
    // spoil the line after it.
    QTest::newRow("broken JSON, stream goes on")
        << raw("data: {\"a\":\ndata: {\"b\":2}\n") << QStringList {"{\"b\":2}"} << 1;
    // Only a line feed completes a line. The rest is discarded at the end without a warning, and
    // the stream still counts as complete.
    QTest::newRow("last line without LF is dropped")
        << raw("data: {\"a\":1}\n\ndata: {\"b\":2}") << QStringList {"{\"a\":1}"} << 0;
    QTest::newRow("empty reply") << raw("") << QStringList {} << 0;
    // eventsource-encoder writes a multi-line data field as several data
    // lines: they are never joined, so neither half is an event.
    QTest::newRow("encoder: multi-line data is not joined")
        << QJsonObject {{"frames", QJsonArray {QJsonObject {{"data", "{\"a\":\n1}"}}}}} << QStringList {} << 2;
    QTest::newRow("encoder: event, id and comment around data")
        << QJsonObject {{"frames", QJsonArray {QJsonObject {{"comment", "hello"}},
                                               QJsonObject {{"event", "update"}, {"id", "42"}, {"data", "{\"a\":1}"}},
                                               QJsonObject {{"retry", 1000}},
                                               QJsonObject {{"data", "{\"b\":2}"}}}}}
        << QStringList {"{\"a\":1}", "{\"b\":2}"} << 0;
    // better-sse pushes "event", "data" and "id" fields; the service's form
    // has the space after "data:".
    QTest::newRow("better-sse with the space")
        << QJsonObject {{"events", QJsonArray {QJsonObject {{"type", "chunk"}, {"text", "x"}}}}}
        << QStringList {"{\"text\":\"x\",\"type\":\"chunk\"}"} << 0;
    QTest::newRow("better-sse plain form gives nothing")
        << QJsonObject {{"events", QJsonArray {QJsonObject {{"type", "chunk"}, {"text", "x"}}}}, {"space", false}}
        << QStringList {} << 0;
}

void SseClientTest::readerTable()
{
    QFETCH(QJsonObject, rule);
    QFETCH(QStringList, events);
    QFETCH(int, warnings);
    // The capture has to exist before run(), since the parse warnings are logged while the stream
    // is being read.
    test::LogCapture log;
    const Outcome out = run(rule);
    QCOMPARE(out.events, events);
    QCOMPARE(out.end, QStringLiteral("complete"));
    // One signal per event plus a single end: the mixed row has three events and so needs exactly
    // four.
    QCOMPARE(out.count, events.size() + 1);
    QCOMPARE(log.count("Failed to parse SSE JSON:"), warnings);
}

void SseClientTest::lineSplitAtEveryOffset()
{
    // One cut per reply, at every offset of the mixed stream: the events
    // never depend on where a read ends.
    for (int cut = 1; cut < kMixed.size(); ++cut) {
        // Every reply gets a fresh reader. Cuts run from 1 to size - 1, so both pieces hold at
        // least one byte, and among them are the cut between CR and LF and those inside the
        // four-byte emoji.
        const Outcome out = run({{"raw_base64", QString::fromLatin1(kMixed.toBase64())},
                                 {"cuts", QJsonArray {cut}},
                                 {"interval_ms", 5}});
        if (out.events != kMixedEvents || out.end != "complete")
            QFAIL(qPrintable(QStringLiteral("cut at %1: %2 events, end %3")
                                 .arg(cut)
                                 .arg(out.events.size())
                                 .arg(out.end)));
    }
}

void SseClientTest::oneByteReads()
{
    // A cut at each inner offset leaves pieces of one byte. The pauses between them add up, hence
    // the longer wait given to run().
    QJsonArray cuts;
    for (int i = 1; i < kMixed.size(); ++i)
        cuts.append(i);
    const Outcome out = run({{"raw_base64", QString::fromLatin1(kMixed.toBase64())}, {"cuts", cuts}, {"interval_ms", 3}},
                            60000);
    QCOMPARE(out.events, kMixedEvents);
    QCOMPARE(out.end, QStringLiteral("complete"));
}

// The expected error codes are the ones Qt derives from the HTTP status: 422 has no code of its
// own and becomes UnknownContentError, while 400 becomes ProtocolInvalidOperationError.
void SseClientTest::errorBodies_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QJsonValue>("body");
    QTest::addColumn<QString>("message"); // empty: the network layer's text
    QTest::addColumn<int>("netError");

    QTest::newRow("detail string") << 400 << QJsonValue(QJsonObject {{"detail", "Image too large"}})
                                   << "Image too large" << int(QNetworkReply::ProtocolInvalidOperationError);
    // In this form the text comes from "msg" inside the array entry; "loc" must not show up in the
    // message.
    QTest::newRow("detail array")
        << 422
        << QJsonValue(QJsonObject {{"detail", QJsonArray {QJsonObject {{"loc", QJsonArray {"body"}}, {"msg", "field required"}}}}})
        << "field required" << int(QNetworkReply::UnknownContentError);
    // With no usable text in "detail", here and in the two empty rows below, the message falls
    // back to the network layer's own.
    QTest::newRow("detail array without msg")
        << 422 << QJsonValue(QJsonObject {{"detail", QJsonArray {QJsonObject {{"loc", "x"}}}}}) << QString()
        << int(QNetworkReply::UnknownContentError);
    QTest::newRow("empty detail array") << 422 << QJsonValue(QJsonObject {{"detail", QJsonArray {}}}) << QString()
                                        << int(QNetworkReply::UnknownContentError);
    QTest::newRow("empty detail string") << 400 << QJsonValue(QJsonObject {{"detail", ""}}) << QString()
                                         << int(QNetworkReply::ProtocolInvalidOperationError);
    QTest::newRow("not JSON") << 500 << QJsonValue("<html>Internal error</html>") << QString()
                              << int(QNetworkReply::InternalServerError);
    // An error body that looks like a stream is still an error body.
    QTest::newRow("stream-looking body") << 401 << QJsonValue("data: {\"type\":\"chunk\"}\n\n") << QString()
                                         << int(QNetworkReply::AuthenticationRequiredError);
}

void SseClientTest::errorBodies()
{
    QFETCH(int, status);
    QFETCH(QJsonValue, body);
    QFETCH(QString, message);
    QFETCH(int, netError);
    const Outcome out = run({{"status", status}, {"body", body}});
    QCOMPARE(out.end, QStringLiteral("error"));
    QVERIFY(out.events.isEmpty());
    QCOMPARE(out.status, status);
    QCOMPARE(out.netError, netError);
    if (message.isEmpty()) {
        // Qt's wording is not pinned down. It must only be present and must not be the raw JSON
        // body, which would contain the word "detail".
        QVERIFY2(!out.message.isEmpty() && !out.message.contains("detail"), qPrintable(out.message));
    } else {
        QCOMPARE(out.message, message);
    }
    // A failed reply gives the error alone, with no streamComplete after it.
    QCOMPARE(out.count, 1);
}

void SseClientTest::lineCap()
{
    // A line under the cap is read whole ...
    const QString big(1 << 20, QLatin1Char('y'));
    // The line is 1,048,594 bytes: 1,048,576 of text and 18 for the prefix, JSON punctuation and
    // line feed. Without that line feed it would be dropped as unfinished.
    const QByteArray line = "data: " + QJsonDocument(QJsonObject {{"text", big}}).toJson(QJsonDocument::Compact) + "\n";
    Outcome out = run({{"raw_base64", QString::fromLatin1(line.toBase64())}});
    QCOMPARE(out.end, QStringLiteral("complete"));
    QCOMPARE(out.events.size(), 1);

    // ... a line that never ends stops the stream once it passes the cap,
    // long before the peer is done sending.
    test::LogCapture log;
    // The line overshoots the cap by 1 MiB. The 20 s hang outlasts run()'s 15 s wait, so a reader
    // that held out for the end of the reply would leave `end` empty and fail the next check.
    out = run({{"long_line", int(SSEClient::kMaxLineBytes + (1 << 20))}, {"hang_ms", 20000}});
    QCOMPARE(out.end, QStringLiteral("error"));
    QCOMPARE(out.netError, int(QNetworkReply::ProtocolFailure));
    QVERIFY(out.message.contains("longer than 8 MiB"));
    QCOMPARE(out.count, 1);
}

void SseClientTest::abortThenLateData()
{
    m_fake.script({{"method", "POST"},
                   {"path", kPath},
                   {"events", QJsonArray {QJsonObject {{"n", 1}}, QJsonObject {{"n", 2}}, QJsonObject {{"n", 3}}}},
                   {"interval_ms", 150}});
    SSEClient reader;
    QSignalSpy events(&reader, &SSEClient::eventReceived);
    QSignalSpy complete(&reader, &SSEClient::streamComplete);
    QSignalSpy failed(&reader, &SSEClient::streamError);
    QNetworkReply *reply = post();
    reader.start(reply);
    QTRY_COMPARE_WITH_TIMEOUT(events.size(), 1, 15000);
    reader.abort();
    // The reader is inactive as soon as abort() returns, without a turn of the event loop.
    QVERIFY(!reader.isActive());
    reader.abort(); // twice is harmless
    // The reply must be over before silence proves anything. The short wait after it lets signals
    // still queued be delivered and counted.
    QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 15000);
    QTest::qWait(50);
    QCOMPARE(events.size(), 1);
    QCOMPARE(complete.size(), 0);
    QCOMPARE(failed.size(), 0);
    delete reply;
}

void SseClientTest::startWhileActiveSilencesOldStream()
{
    m_fake.script({{"method", "POST"},
                   {"path", kPath},
                   {"events", QJsonArray {QJsonObject {{"old", 1}}, QJsonObject {{"old", 2}}}},
                   {"interval_ms", 300}});
    m_fake.script({{"method", "POST"}, {"path", kPath}, {"events", QJsonArray {QJsonObject {{"new", 1}}}}, {"interval_ms", 600}});
    SSEClient reader;
    QNetworkReply *first = post();
    // Both requests are out before the reader starts, and the expected result relies on the first
    // post getting the "old" rule and the second the "new" one.
    QNetworkReply *second = post();
    QSignalSpy firstFinished(first, &QNetworkReply::finished);
    // The event loop does not run between this start() and the one inside read(), so the old
    // stream is replaced before its data can be handled.
    reader.start(first);
    const Outcome out = read(reader, second, 15000);
    QTRY_VERIFY_WITH_TIMEOUT(first->isFinished(), 15000);
    QTest::qWait(50);
    QCOMPARE(out.events, QStringList {"{\"new\":1}"});
    QCOMPARE(out.end, QStringLiteral("complete"));
    // One event and one completion. An error or completion reported for the replaced stream would
    // raise this to three.
    QCOMPARE(out.count, 2);
    delete first;
    delete second;
}

void SseClientTest::handlerThatAbortsStopsDelivery()
{
    // Three events in one read; the owner stops at the first.
    const QByteArray bytes = "data: {\"n\":1}\ndata: {\"n\":2}\ndata: {\"n\":3}\n";
    m_fake.script({{"method", "POST"}, {"path", kPath}, {"raw_base64", QString::fromLatin1(bytes.toBase64())}});
    SSEClient reader;
    int seen = 0;
    connect(&reader, &SSEClient::eventReceived, this, [&] {
        ++seen;
        // This abort() runs inside the reader's own signal, with two complete lines possibly still
        // buffered. The reader must notice it on return from the handler, or `seen` would go past
        // 1.
        reader.abort();
    });
    QSignalSpy complete(&reader, &SSEClient::streamComplete);
    QNetworkReply *reply = post();
    reader.start(reply);
    QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 15000);
    QTest::qWait(50);
    QCOMPARE(seen, 1);
    QCOMPARE(complete.size(), 0);
    delete reply;
}

VELMARINTH_TEST_MAIN_CORE(SseClientTest)
#include "tst_sse_client.moc"
