// AI answers from any bytes. Reader mode: the bytes reach the event-stream
// reader cut at points the input chooses (a reply that hands them over
// piece by piece), and the events must not depend on the cuts. Service
// mode: the bytes are the body of a real loopback reply to a streamed
// request, through the reader into the service's routing, which must end
// the request exactly once. Refund mode: the bytes are the body (and the
// status) of the undo-refund reply, answered exactly once.

#include "ai/AIService.h"
#include "ai/SSEClient.h"
#include "fuzz/support/FuzzSupport.h"

#include <QJsonDocument>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

using namespace velmarinth;
using namespace velmarinth::ai;

namespace {

// A finished-or-streaming reply whose bytes the fuzzer hands over.
class PieceReply : public QNetworkReply {
public:
    explicit PieceReply(int status)
    {
        // QIODevice refuses reads on a closed device. Unbuffered keeps it from holding bytes of
        // its own, so m_data and m_pos describe what is left.
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        setAttribute(QNetworkRequest::HttpStatusCodeAttribute, status);
    }
    void feed(const QByteArray &bytes)
    {
        // The bytes are stored before the signal, so a slot that reads directly from readyRead
        // finds the new piece.
        m_data.append(bytes);
        emit readyRead();
    }
    void end()
    {
        // Set before the signal, so a slot that asks isFinished() gets true.
        setFinished(true);
        emit finished();
    }
    void abort() override {}
    // Read bytes stay in m_data and only m_pos moves: after 10 bytes fed and 4 read, 6 are
    // available.
    qint64 bytesAvailable() const override { return m_data.size() - m_pos + QIODevice::bytesAvailable(); }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *out, qint64 max) override
    {
        // With nothing left this gives 0, not -1: on a sequential device that means no data for
        // now, and a later feed() can bring more.
        const qint64 n = std::min<qint64>(max, m_data.size() - m_pos);
        std::memcpy(out, m_data.constData() + m_pos, size_t(n));
        m_pos += n;
        return n;
    }

private:
    QByteArray m_data;
    qint64 m_pos = 0;
};

// Events are kept as compact JSON, so two runs can be compared byte for byte and in order.
struct ReadResult {
    QList<QByteArray> events;
    int complete = 0;
    int errors = 0;
};

// Runs a fresh reader over one reply. The cuts must be ascending offsets within the bytes; cuts 3,
// 3 and 7 of 10 bytes feed pieces of 3, 0, 4 and 3 bytes. Without cuts everything arrives in one
// piece.
ReadResult readPieces(const QByteArray &bytes, const QList<qsizetype> &cuts)
{
    ReadResult result;
    SSEClient reader;
    QObject::connect(&reader, &SSEClient::eventReceived, &reader, [&](const QJsonObject &e) {
        result.events << QJsonDocument(e).toJson(QJsonDocument::Compact);
    });
    QObject::connect(&reader, &SSEClient::streamComplete, &reader, [&] { ++result.complete; });
    QObject::connect(&reader, &SSEClient::streamError, &reader, [&] { ++result.errors; });
    PieceReply reply(200);
    reader.start(&reply);
    qsizetype from = 0;
    for (qsizetype cut : cuts) {
        reply.feed(bytes.mid(from, cut - from));
        from = cut;
    }
    reply.feed(bytes.mid(from));
    reply.end();
    // Late data after the end is never read.
    reply.feed("data: {\"late\":true}\n");
    return result;
}

void checkReader(fuzz::Reader &in)
{
    // Up to 15 cut values are drawn ahead of the payload. They can become offsets only once its
    // length is known.
    const int pieces = in.u8() % 16;
    QList<uint16_t> raw;
    for (int i = 0; i < pieces; ++i)
        raw << in.u16();
    const QByteArray bytes = in.rest();
    QList<qsizetype> cuts;
    // The modulus is size + 1, so a cut may also fall after the last byte: for 5 bytes the offsets
    // run from 0 to 5, and a raw 17 becomes 17 % 6 = 5.
    for (uint16_t c : raw)
        cuts << (bytes.isEmpty() ? 0 : qsizetype(c % (bytes.size() + 1)));
    // readPieces takes differences of neighbouring cuts, and unsorted ones would give negative
    // lengths.
    std::sort(cuts.begin(), cuts.end());
    const ReadResult whole = readPieces(bytes, {});
    const ReadResult split = readPieces(bytes, cuts);
    // Any input must end in exactly one completion or one error, and the cut run below must end
    // the same way.
    FUZZ_CHECK(whole.complete + whole.errors == 1);
    FUZZ_CHECK(split.complete == whole.complete && split.errors == whole.errors);
    FUZZ_CHECK(split.events == whole.events);
}

// One loopback reply for every request: a raw HTTP response.
class OneShotServer {
public:
    explicit OneShotServer(const QByteArray &response)
    {
        // Port 0 lets the system pick a free port, which url() then reads back.
        FUZZ_CHECK(m_server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this, response] {
            // One signal may stand for several waiting connections, so the queue is emptied.
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, response] {
                    socket->readAll();
                    // A request can arrive in several segments, each raising readyRead. The
                    // property on the socket keeps the response from being written twice.
                    if (socket->property("answered").toBool())
                        return;
                    socket->setProperty("answered", true);
                    socket->write(response);
                    // Closes only after the pending response bytes have been written out.
                    socket->disconnectFromHost();
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }

private:
    QTcpServer m_server;
};

QByteArray httpResponse(int status, const char *type, const QByteArray &body)
{
    // The length is taken from the body itself, so fuzzed bytes cannot disturb the framing of the
    // response.
    return "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: " + type
           + "\r\nConnection: close\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// Runs a nested event loop so that sockets and timers keep working, and tests the condition every
// millisecond. The final done() decides, so a condition met just as the limit fires still counts.
bool waitFor(const std::function<bool()> &done, int ms)
{
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    limit.start(ms);
    poll.start(1);
    loop.exec();
    return done();
}

void checkService(fuzz::Reader &in)
{
    static const int statuses[] = {200, 200, 200, 401, 402, 422, 500};
    // 200 fills three of the seven slots, so a selector byte of 9 gives index 2 and a successful
    // status.
    const int status = statuses[in.u8() % 7];
    const int kind = in.u8() % 4;
    OneShotServer server(httpResponse(status, "text/event-stream", in.rest()));
    AIService service;
    service.setTransferTimeout(3000);
    service.setBackendUrl(server.url());
    service.setAccessToken(QStringLiteral("at_fuzz"));
    // Counts success and error signals together, since either one ends a request.
    int ends = 0;
    // A braced list in a range-for needs a single common pointer type, so just signals of the same
    // signature can share this loop.
    for (auto signal : {&AIService::analysisComplete, &AIService::smartExtractReady, &AIService::snapshotDescriptionReady})
        QObject::connect(&service, signal, &service, [&] { ++ends; });
    QObject::connect(&service, &AIService::editCommandReady, &service, [&] { ++ends; });
    QObject::connect(&service, &AIService::polishScriptReady, &service, [&] { ++ends; });
    QObject::connect(&service, &AIService::error, &service, [&] { ++ends; });
    const QImage frame(8, 8, QImage::Format_RGB32);
    switch (kind) {
    case 0:
        service.ask(QStringLiteral("q"), QImage());
        break;
    case 1:
        service.describeSnapshot(frame, QStringLiteral("k"), {});
        break;
    case 2:
        service.resolveEditCommand(QStringLiteral("cut"), {}, QImage());
        break;
    default:
        service.polishScript(QStringLiteral("social"), {}, {recording::PolishFrame {QStringLiteral("f"), 0, {}, {}, frame}},
                             {}, {}, 0);
        break;
    }
    // Checked before waitFor runs the loop that delivers the reply.
    FUZZ_CHECK(service.isBusy());
    // The 8 s limit leaves room for the 3 s transfer timeout to end the request first.
    FUZZ_CHECK(waitFor([&] { return ends > 0; }, 8000));
    // Whatever else the stream carried, the request ended once.
    waitFor([] { return false; }, 2);
    FUZZ_CHECK(ends == 1);
    FUZZ_CHECK(!service.isBusy());
    fuzz::deletePending();
}

void checkRefund(fuzz::Reader &in)
{
    static const int statuses[] = {200, 200, 201, 400, 401, 500};
    const int status = statuses[in.u8() % 6];
    OneShotServer server(httpResponse(status, "application/json", in.rest()));
    AIService service;
    service.setTransferTimeout(3000);
    service.setBackendUrl(server.url());
    service.setAccessToken(QStringLiteral("at_fuzz"));
    int results = 0;
    // Starts below the accepted minimum of -1, so it cannot pass for a reported value.
    int remaining = -2;
    QObject::connect(&service, &AIService::editUndoRefundResult, &service, [&](bool, int r) {
        ++results;
        remaining = r;
    });
    service.requestUndoRefund(QStringLiteral("use_1"));
    FUZZ_CHECK(waitFor([&] { return results > 0; }, 8000));
    FUZZ_CHECK(results == 1 && remaining >= -1);
    // The service's own count must agree with the signal: 40 reported means 40 here, and -1 stays
    // -1.
    FUZZ_CHECK(service.tokensRemaining() == (remaining >= 0 ? remaining : -1));
    fuzz::deletePending();
}

} // namespace

VELMARINTH_FUZZ_PROCESS_INITIALIZER()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Reader in(data, size);
    // The first byte picks the mode and the rest belongs to it: 7 % 3 = 1 selects the service
    // check.
    switch (in.u8() % 3) {
    case 0:
        checkReader(in);
        break;
    case 1:
        checkService(in);
        break;
    default:
        checkRefund(in);
        break;
    }
    return 0;
}
