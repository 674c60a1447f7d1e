// The web service's replies: the status rules, the error text, the tokens
// and the profile read from any bytes (direct mode), and whole raw HTTP
// responses through the REST client from a server in this process (wire
// mode), which reaches Qt's HTTP reader and the client's own handling of
// what it returns.

#include "auth/ApiClient.h"
#include "auth/ApiReply.h"
#include "auth/UserProfile.h"
#include "fuzz/support/FuzzSupport.h"

#include <QEventLoop>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

using namespace velmarinth;
using namespace velmarinth::Auth;

namespace {

// Takes one status and body through the reply functions in turn. The body is parsed for tokens and
// a profile whatever the status was, so an error page or broken JSON reaches those readers as
// well.
void checkDirect(int status, const QByteArray &body)
{
    const ReplyVerdict verdict = judgeReply(status, body);
    FUZZ_CHECK(verdict.status == status);
    if (status < 400) {
        FUZZ_CHECK(verdict.kind == ReplyErrorKind::None);
    } else {
        FUZZ_CHECK(!verdict.message.isEmpty());
        // Equality on both sides makes the rule two-way: 401 must give the Authentication kind,
        // and no other status from 400 up may give it. The next check does the same for 402.
        FUZZ_CHECK((status == 401) == (verdict.kind == ReplyErrorKind::Authentication));
        FUZZ_CHECK((status == 402) == (verdict.kind == ReplyErrorKind::InsufficientTokens));
        try {
            throwVerdict(verdict);
            // Reached only when throwVerdict returns, so a verdict for a status of 400 or more has
            // to throw.
            FUZZ_CHECK(false);
        } catch (const ApiError &e) {
            FUZZ_CHECK(e.status == status && e.message == verdict.message);
        }
    }
    const QJsonObject reply = parseReplyObject(body);
    const AuthTokens tokens = parseTokens(reply, 1'700'000'000);
    // The issue time is passed in rather than read from a clock, so it can be compared exactly.
    // The lifetime must be at least 1 even when the body names none, or a negative one.
    FUZZ_CHECK(tokens.expiresIn >= 1 && tokens.issuedAt == 1'700'000'000);
    const UserProfile profile = UserProfile::fromJson(reply);
    // The round trip starts from the parsed profile, not from the reply, because the body may hold
    // anything: what toJson writes must read back as an equal profile.
    FUZZ_CHECK(UserProfile::fromJson(profile.toJson()) == profile);
}

void checkWire(const QByteArray &response, bool withAuth)
{
    QTcpServer server;
    FUZZ_CHECK(server.listen(QHostAddress::LocalHost, 0));
    // The server has no thread of its own here, so these handlers run only while the client call
    // below processes events.
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&server, response] {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, response] {
                // The request's content is ignored; the raw bytes go out as soon as anything
                // arrives. disconnectFromHost closes only after the pending bytes are written, so
                // the response isn't cut short.
                socket->readAll();
                socket->write(response);
                socket->disconnectFromHost();
            });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    ApiClient client(QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort()));
    client.setTransferTimeout(1000);
    if (withAuth)
        client.setTokens(QStringLiteral("at_fuzz"), QString(), 900);
    try {
        client.getJson(QStringLiteral("/probe"), {}, withAuth);
    } catch (const AuthenticationError &e) {
        FUZZ_CHECK(e.status == 401 && !e.message.isEmpty());
    } catch (const ApiError &e) {
        // An error may carry status 0 or one from 400 up; one reporting 204, say, fails here. A
        // call that returns normally is accepted as it is.
        FUZZ_CHECK(e.status == 0 || e.status >= 400);
        FUZZ_CHECK(!e.message.isEmpty());
    }
    server.close();
    fuzz::deletePending();
}

} // namespace

VELMARINTH_FUZZ_PROCESS_INITIALIZER()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Reader in(data, size);
    const uint8_t mode = in.u8();
    // Bit 0 picks wire mode and bit 1 adds the tokens there: 1 is a plain request, 3 one with
    // tokens, and an even value goes to direct mode.
    if (mode & 1) {
        checkWire(in.rest(), mode & 2);
    } else {
        // The remainder spans 0 to 699, so statuses outside the usual HTTP range are tried too;
        // 1101, for example, becomes 401.
        const int status = int(in.u16() % 700);
        checkDirect(status, in.rest());
    }
    return 0;
}
