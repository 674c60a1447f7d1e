// The local HTTP interface for local tools, asked the way its callers ask:
// curl for the replies, raw sockets for how requests arrive, another user
// and foreign Host/Origin headers for who may ask.

#include "mcp/LocalApiServer.h"
#include "platform/net/TcpPeerOwner.h"
#include "tests/mcp/LocalApiFixture.h"
#include "tests/support/TestMain.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace velmarinth;
using mcp::LocalApiServer;

namespace {

// What curl() and raw() both return. A status of 0 means that no HTTP reply was read. Only raw()
// fills head and closed; after curl() they keep their defaults.
struct Reply {
    int status = 0;
    QByteArray contentType;
    QByteArray body;
    QByteArray head;
    bool closed = false;
};

// Text that does not parse gives an empty object, so a check on one of its values fails with a
// comparison instead of a crash.
QJsonObject jsonOf(const QByteArray &bytes)
{
    return QJsonDocument::fromJson(bytes).object();
}

// Sets access and modification time to whole seconds. With AT_SYMLINK_NOFOLLOW a link would get
// the time itself and its target would keep its own.
void setMtime(const QString &path, qint64 secs)
{
    const timespec times[2] = {{time_t(secs), 0}, {time_t(secs), 0}};
    ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW);
}

} // namespace

// Every test shares one server, started in initTestCase() and living in this thread. It answers
// only while the event loop turns, so helpers and tests wait with qWait(), qWaitFor() or
// QTRY_COMPARE wherever the server has to act. Settings changed by a test are put back in
// cleanup().
class TestLocalApi : public QObject {
    Q_OBJECT

private:
    test::LocalApiFixture m_fixture;
    // Declared after m_fixture and so destroyed before it: the server is gone by the time its
    // sessions root is deleted.
    std::unique_ptr<LocalApiServer> m_server;
    // Holds body.bin, which curl() replaces on each call; only the latest body can be read from
    // it.
    QTemporaryDir m_scratch;

    quint16 port() const { return m_server->port(); }
    // The path goes in last, so percent signs inside it are not taken for placeholders. With the
    // path first, a "%2e" in it could be changed by the next arg().
    QString url(const QString &path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path); }

    // Runs a program while this thread keeps serving.
    static int run(const QString &program, const QStringList &args, QByteArray *out = nullptr)
    {
        // Returns the program's exit code, or a negative number: -1 if it did not start, -2 if it
        // ran past 60 seconds, -3 if it crashed. Callers that compare with 0 thus treat all of
        // these as failure.
        QProcess proc;
        proc.start(program, args);
        if (!proc.waitForStarted(10000))
            return -1;
        // waitForFinished() would block the event loop here: the server could not answer, and curl
        // would wait for a reply that cannot come.
        if (!QTest::qWaitFor([&] { return proc.state() == QProcess::NotRunning; }, 60000)) {
            // After kill() the process is waited for, so that the QProcess is not destroyed while
            // its child still runs.
            proc.kill();
            proc.waitForFinished();
            return -2;
        }
        if (out)
            *out = proc.readAllStandardOutput();
        // exitCode() means something only after a normal exit, hence the separate value for a
        // crash.
        return proc.exitStatus() == QProcess::NormalExit ? proc.exitCode() : -3;
    }

    // curl's view of a reply: status, content type, body (in a file).
    Reply curl(const QString &path, const QStringList &extra = {}, const QString &prefix = {})
    {
        const QString bodyFile = m_scratch.filePath(QStringLiteral("body.bin"));
        // Without this, a curl run that writes no body would show the body of the previous call.
        // It also lets another user's curl create its own file: one left behind by our user would
        // normally not be writable for it.
        QFile::remove(bodyFile);
        // --path-as-is stops curl from resolving "/../" before sending. The body goes to the file
        // and -w prints a line such as "200 application/json" to standard output, which is split
        // at the space below.
        QStringList args = {QStringLiteral("-s"), QStringLiteral("--path-as-is"), QStringLiteral("-o"), bodyFile,
                            QStringLiteral("-w"), QStringLiteral("%{http_code} %{content_type}")};
        args += extra;
        args << url(path);
        QByteArray out;
        QString program = QStringLiteral("curl");
        if (!prefix.isEmpty()) {
            // Run as another user: setpriv drops to it before curl starts.
            args.prepend(program);
            // The command becomes "setpriv --reuid=65534 ... -- curl -s ...". The "--" ends
            // setpriv's own options; without it curl's "-s" would be read as one of them.
            args = QStringList {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                QStringLiteral("--clear-groups"), QStringLiteral("--")}
                   + args;
            program = prefix;
            // The body file must be writable by that user.
            QFile::setPermissions(m_scratch.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                        | QFileDevice::ExeOwner | QFileDevice::ReadOther
                                                        | QFileDevice::WriteOther | QFileDevice::ExeOther);
        }
        Reply reply;
        // curl exits with 0 for replies such as 404 too, since -f is not given. A non-zero code
        // therefore means the transfer itself failed, and the reply keeps status 0.
        if (run(program, args, &out) != 0)
            return reply;
        const QList<QByteArray> parts = out.split(' ');
        // value() gives an empty array for a part that is not there, which toInt() turns into 0.
        reply.status = parts.value(0).toInt();
        reply.contentType = parts.value(1);
        QFile file(bodyFile);
        if (file.open(QIODevice::ReadOnly))
            reply.body = file.readAll();
        return reply;
    }

    // Sends the chunks (with a pause after each) on one raw connection and
    // reads until the server closes it.
    Reply raw(const QList<QByteArray> &chunks, int pauseMs = 150, int waitMs = 20000)
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port());
        Reply reply;
        if (!socket.waitForConnected(10000))
            return reply;
        QByteArray received;
        // Collects data while the waits below run the event loop, so a reply that arrives between
        // two chunks is kept.
        connect(&socket, &QTcpSocket::readyRead, &socket, [&] { received += socket.readAll(); });
        for (const QByteArray &chunk : chunks) {
            socket.write(chunk);
            // Pushes the chunk out now, and the pause lets the server read it before the next one
            // is written. Without both, the chunks could arrive as one piece and the split-request
            // rows would test nothing.
            socket.flush();
            QTest::qWait(pauseMs);
        }
        // Stays false if the server has not closed the connection within waitMs; what was received
        // so far is still parsed.
        reply.closed = QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, waitMs);
        received += socket.readAll();
        // The first blank line ends the head. If there is none, everything received counts as head
        // and the body is empty; if nothing came at all, the status works out as 0.
        const qsizetype split = received.indexOf("\r\n\r\n");
        reply.head = split >= 0 ? received.left(split) : received;
        reply.body = split >= 0 ? received.mid(split + 4) : QByteArray();
        // "HTTP/1.1 404 Not Found" splits at the spaces, and piece 1, "404", becomes the status.
        const QList<QByteArray> statusLine = reply.head.split('\n').value(0).split(' ');
        reply.status = statusLine.value(1).toInt();
        for (const QByteArray &line : reply.head.split('\n')) {
            // The name is matched in lower case because header names ignore case. "content-type:"
            // has 13 characters, so mid(13) starts right after the colon, and trimmed() drops the
            // space and the trailing carriage return.
            if (line.toLower().startsWith("content-type:"))
                reply.contentType = line.mid(13).trimmed();
        }
        return reply;
    }

    // Each line in headers must end with its own "\r\n", as only the blank line is added here. No
    // Host header is sent unless the caller passes one.
    Reply get(const QByteArray &target, const QByteArray &headers = {})
    {
        return raw({"GET " + target + " HTTP/1.1\r\n" + headers + "\r\n"});
    }

private slots:
    // Runs once, before the first test. The times are set after build(), because creating entries
    // in a folder changes its modification time.
    void initTestCase()
    {
        QVERIFY(m_fixture.build());
        QVERIFY(m_scratch.isValid());
        // Newest first in the listing: give the sessions distinct times.
        setMtime(m_fixture.root() + QStringLiteral("/20260101_100000"), 1700000300);
        setMtime(m_fixture.root() + QStringLiteral("/20260102_090000"), 1700000200);
        // The same time as 20260102_090000 on purpose: this tie is what shows that equal times are
        // ordered by name. The newest time belongs to the earliest date in the names, so sorting
        // by name in reverse would give another order.
        setMtime(m_fixture.root() + QStringLiteral("/20260103_080000"), 1700000200);
        setMtime(m_fixture.root() + QStringLiteral("/20260104_070000"), 1700000100);
        m_server = std::make_unique<LocalApiServer>();
        m_server->setSessionsRoot(m_fixture.root());
        // Port 0 lets the system pick a free port, so test runs side by side do not collide;
        // port() then tells which one it is.
        QVERIFY(m_server->start(0));
        QVERIFY(port() != 0);
    }

    // Runs after each test function and each data row, also when a check failed and left the test
    // early. Tests can therefore change the token, peer check or limits without restoring them.
    // The sessions root is not reset here.
    void cleanup()
    {
        m_server->setAccessToken(QString());
        m_server->setPeerCheck({});
        m_server->setLimits({});
    }

    // Column names and types must match the QFETCH lines in replyTableWithCurl(). A plain literal
    // streamed into a row is stored as QString, which is why the body column wraps its text in
    // QByteArray.
    void replyTableWithCurl_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QByteArray>("body");
        const QByteArray json = "application/json";
        QTest::newRow("session as stored") << "/api/sessions/20260101_100000" << 200 << json
                                           << QByteArray(test::LocalApiFixture::kSessionJson);
        QTest::newRow("session, trailing slash") << "/api/sessions/20260101_100000/" << 200 << json
                                                 << QByteArray(test::LocalApiFixture::kSessionJson);
        // The listing leaves this folder out, yet asking for it by name works: the listing's
        // choice of folders is not an access rule.
        QTest::newRow("folder outside the listing") << "/api/sessions/other_session" << 200 << json
                                                    << QByteArray("{\"duration\": 1}");
        // The folder exists but its file does not, so this is a 500; a folder that does not exist
        // gives the 404 of the next row.
        QTest::newRow("no session.json") << "/api/sessions/20260102_090000" << 500 << json
                                         << QByteArray(R"({"message":"Cannot read session.json","status":500})");
        QTest::newRow("missing session") << "/api/sessions/20991231_000000" << 404 << json
                                         << QByteArray(R"({"message":"Session not found: 20991231_000000","status":404})");
        QTest::newRow("missing id") << "/api/sessions/" << 404 << json
                                    << QByteArray(R"({"message":"Missing session id","status":404})");
        QTest::newRow("missing id, two slashes") << "/api/sessions//" << 404 << json
                                                 << QByteArray(R"({"message":"Missing session id","status":404})");
        QTest::newRow("keyframes without name") << "/api/sessions/20260101_100000/keyframes" << 404 << json
                                                << QByteArray(R"({"message":"Not found","status":404})");
        // On the keyframe route the message does not repeat the session id, unlike the session
        // route's "Session not found: ...".
        QTest::newRow("keyframe of missing session") << "/api/sessions/2099/keyframes/1" << 404 << json
                                                     << QByteArray(R"({"message":"Session not found","status":404})");
        QTest::newRow("missing keyframe") << "/api/sessions/20260101_100000/keyframes/9" << 404 << json
                                          << QByteArray(R"({"message":"Snapshot not found","status":404})");
        QTest::newRow("other second piece") << "/api/sessions/20260101_100000/frames/3" << 404 << json
                                            << QByteArray(R"({"message":"Not found","status":404})");
        // This route must match exactly, while the session route above accepts a trailing slash.
        QTest::newRow("status with slash") << "/api/status/" << 404 << json
                                           << QByteArray(R"({"message":"Not found","status":404})");
        QTest::newRow("unknown path") << "/" << 404 << json << QByteArray(R"({"message":"Not found","status":404})");
    }

    void replyTableWithCurl()
    {
        QFETCH(QString, path);
        QFETCH(int, status);
        QFETCH(QByteArray, type);
        QFETCH(QByteArray, body);
        const Reply reply = curl(path);
        QCOMPARE(reply.status, status);
        QCOMPARE(reply.contentType, type);
        QCOMPARE(reply.body, body);
    }

    void statusAndListing()
    {
        // The spy has to exist before the request; it records only signals sent after it was made.
        QSignalSpy served(m_server.get(), &LocalApiServer::requestServed);
        const Reply status = curl(QStringLiteral("/api/status?verbose=1"));
        QCOMPARE(status.status, 200);
        const QJsonObject s = jsonOf(status.body);
        // keys() comes back sorted, so the expected names are in alphabetical order. Comparing the
        // full list also catches a key that was added.
        QCOMPARE(s.keys(), (QStringList {QStringLiteral("api"), QStringLiteral("port"), QStringLiteral("session_count"),
                                         QStringLiteral("sessions_root"), QStringLiteral("version")}));
        QCOMPARE(s.value(QLatin1String("api")).toString(), QStringLiteral("Velmarinth MCP local API"));
        // Compared as a JSON value, so the number 1 would fail: the version has to be the string
        // "1".
        QCOMPARE(s.value(QLatin1String("version")), QJsonValue(QStringLiteral("1")));
        QCOMPARE(s.value(QLatin1String("port")).toInt(), int(port()));
        QCOMPARE(s.value(QLatin1String("sessions_root")).toString(), m_fixture.root());
        // Four real session folders; not "other_session", ".2hidden" or the link out.
        QCOMPARE(s.value(QLatin1String("session_count")).toInt(), 4);
        // Keeps the event loop running in case the signal comes after curl already has its reply
        // and has exited. Its arguments are method, target and status, and the target still
        // carries the query.
        QTRY_COMPARE(served.size(), 1);
        QCOMPARE(served.at(0).at(0).toString(), QStringLiteral("GET"));
        QCOMPARE(served.at(0).at(1).toString(), QStringLiteral("/api/status?verbose=1"));
        QCOMPARE(served.at(0).at(2).toInt(), 200);

        // The entries show three cases. Good JSON gives its known fields without "extra". The
        // damaged file gives the same fields with 0 and empty text. A missing file, or one linked
        // out of the root, leaves only the id.
        const Reply list = curl(QStringLiteral("/api/sessions"));
        QCOMPARE(list.status, 200);
        QCOMPARE(list.contentType, QByteArray("application/json"));
        // Compact, keys in order, newest first, ties by name.
        QCOMPARE(list.body,
                 QByteArray(R"({"sessions":[{"duration":12.5,"id":"20260101_100000","keyframe_count":3,)"
                            R"("start_time":"2026-01-01T10:00:00"},{"id":"20260102_090000"},)"
                            R"({"duration":0,"id":"20260103_080000","keyframe_count":0,"start_time":""},)"
                            R"({"id":"20260104_070000"}]})"));
    }

    // A session.json from elsewhere may claim any number; the listing keeps
    // whole counts and turns the rest into 0 (under the sanitizer build, a
    // count beyond the 64-bit range used to be converted before its range
    // was checked, which is undefined).
    void listingTakesOnlyWholeCounts_data()
    {
        QTest::addColumn<QByteArray>("count");
        QTest::addColumn<QByteArray>("listed");
        QTest::newRow("whole") << QByteArray("7") << QByteArray("7");
        // Together with the 9.5e15 row this brackets the bound: a size of 9e15 is still kept and
        // 9.5e15 is not.
        QTest::newRow("negative whole") << QByteArray("-9000000000000000") << QByteArray("-9000000000000000");
        // Becomes 0, not 2: a fraction is refused, not cut off.
        QTest::newRow("fraction") << QByteArray("2.5") << QByteArray("0");
        QTest::newRow("past the bound") << QByteArray("9.5e15") << QByteArray("0");
        QTest::newRow("past 64 bits") << QByteArray("1e300") << QByteArray("0");
        QTest::newRow("far below 64 bits") << QByteArray("-1.7e308") << QByteArray("0");
        // One more than the largest signed 64-bit value. That largest value has no exact double
        // and rounds up to 2^63, so a range check that compares with it as a double using "greater
        // than" would let this number through.
        QTest::newRow("2^63 exactly") << QByteArray("9223372036854775808") << QByteArray("0");
    }

    void listingTakesOnlyWholeCounts()
    {
        QFETCH(QByteArray, count);
        QFETCH(QByteArray, listed);
        // A root with a single session, so that the complete reply can be compared.
        QTemporaryDir root;
        QVERIFY(QDir(root.path()).mkpath(QStringLiteral("20260301_101500")));
        QFile json(root.filePath(QStringLiteral("20260301_101500/session.json")));
        QVERIFY(json.open(QIODevice::WriteOnly));
        // The count goes in as raw text, so the server's parser sees exactly the digits or
        // exponent of the row.
        json.write(R"({"duration": 1.5, "keyframe_count": )" + count + "}");
        // Closing flushes the buffered text to disk before the server reads the file.
        json.close();
        m_server->setSessionsRoot(root.path());
        const Reply list = get("/api/sessions");
        // Put back before any check, since a failing QCOMPARE returns at once and cleanup() does
        // not restore the root. Later tests would otherwise ask about a directory that is already
        // deleted.
        m_server->setSessionsRoot(m_fixture.root());
        QCOMPARE(list.status, 200);
        QCOMPARE(list.body, R"({"sessions":[{"duration":1.5,"id":"20260301_101500","keyframe_count":)" + listed
                                + R"(,"start_time":""}]})");
    }

    void keyframesEqualTheirFiles()
    {
        // The names are sent without ".png", although the files carry it; the server has to add
        // the suffix.
        for (const char *name : {"3", "kf_b"}) {
            const Reply reply = curl(QStringLiteral("/api/sessions/20260101_100000/keyframes/%1").arg(QLatin1String(name)));
            QCOMPARE(reply.status, 200);
            QCOMPARE(reply.contentType, QByteArray("image/png"));
            // The file that curl() has just written. cmp exits with 0 only if both files hold the
            // same bytes, and the larger keyframe, at 48 KiB, also checks a longer body.
            const QString bodyFile = m_scratch.filePath(QStringLiteral("body.bin"));
            QCOMPARE(run(QStringLiteral("cmp"),
                         {bodyFile, m_fixture.path("20260101_100000", QStringLiteral("keyframes/%1.png")
                                                                          .arg(QLatin1String(name))
                                                                          .toLatin1()
                                                                          .constData())}),
                     0);
        }
    }

    // An empty message skips the check of the error body. The served column says whether
    // requestServed is expected: refusals with 401 or 405 are announced, while malformed or
    // oversized requests are not.
    void requestsAsTheyArrive_data()
    {
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::addColumn<QString>("token");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<bool>("served");
        const QString none;
        const QString token = QStringLiteral("t0k3n");
        QTest::newRow("whole request") << QList<QByteArray> {"GET /api/status HTTP/1.1\r\nUser-Agent: t\r\n\r\n"} << none
                                       << 200 << QByteArray() << true;
        QTest::newRow("two-piece line") << QList<QByteArray> {"GET /api/status\r\n\r\n"} << none << 400
                                        << QByteArray("Malformed request line") << false;
        QTest::newRow("one-piece line") << QList<QByteArray> {"GET\r\n\r\n"} << none << 400
                                        << QByteArray("Malformed request line") << false;
        // Method names are case-sensitive, so "get" is a well-formed request with an unsupported
        // method: 405, not 400.
        QTest::newRow("lower-case method") << QList<QByteArray> {"get /api/status HTTP/1.1\r\n\r\n"} << none << 405
                                           << QByteArray("Phase 1 server is read-only; only GET supported") << true;
        QTest::newRow("POST") << QList<QByteArray> {"POST /api/status HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody"}
                              << none << 405 << QByteArray("Phase 1 server is read-only; only GET supported")
                              << true;
        // The first chunk holds no line end, so the server has to wait for the second one before
        // it can judge the request.
        QTest::newRow("split request line") << QList<QByteArray> {"GET /api/sta", "tus HTTP/1.1\r\n\r\n"} << none
                                            << 200 << QByteArray() << true;
        QTest::newRow("token in time")
            << QList<QByteArray> {"GET /api/status HTTP/1.1\r\nAuthorization: Bearer t0k3n\r\n\r\n"} << token << 200
            << QByteArray() << true;
        // Differs from the right token only in its last character, so comparing a prefix or the
        // length would not be enough to refuse it.
        QTest::newRow("wrong token")
            << QList<QByteArray> {"GET /api/status HTTP/1.1\r\nAuthorization: Bearer t0k3m\r\n\r\n"} << token << 401
            << QByteArray("Bearer token required") << true;
        // Pins that the answer is given on what has arrived with the request line: the right token
        // comes about 150 ms later and no longer counts. Compare "split request line", where the
        // line itself is incomplete and the server does wait.
        QTest::newRow("late Authorization")
            << QList<QByteArray> {"GET /api/status HTTP/1.1\r\n", "Authorization: Bearer t0k3n\r\n\r\n"} << token
            << 401 << QByteArray("Bearer token required") << true;
        // Without a token even a wrong method gets 401, not 405, so the token check has to stay
        // ahead of the method check.
        QTest::newRow("token checked before method")
            << QList<QByteArray> {"DELETE /api/status HTTP/1.1\r\n\r\n"} << token << 401
            << QByteArray("Bearer token required") << true;
        QTest::newRow("oversize header block")
            << QList<QByteArray> {"GET /api/status HTTP/1.1\r\nX-Fill: " + QByteArray(17 * 1024, 'a') + "\r\n\r\n"}
            << none << 431 << QByteArray("Request header too large") << false;
        // There is no line end at all here, so the size has to be checked while the line is still
        // incomplete.
        QTest::newRow("oversize request line")
            << QList<QByteArray> {"GET /" + QByteArray(20 * 1024, 'a')} << none << 431
            << QByteArray("Request header too large") << false;
        // 3000 headers of 8 bytes make 24000 bytes. Each one is tiny, so only a limit on their sum
        // catches this.
        QTest::newRow("many small headers")
            << QList<QByteArray> {"GET /api/status HTTP/1.1\r\n" + QByteArray("X-A: b\r\n").repeated(3000) + "\r\n"}
            << none << 431 << QByteArray("Request header too large") << false;
    }

    void requestsAsTheyArrive()
    {
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(QString, token);
        QFETCH(int, status);
        QFETCH(QByteArray, message);
        QFETCH(bool, served);
        // The rows with a null token expect 200 without an Authorization header: an empty token
        // turns the check off.
        m_server->setAccessToken(token);
        QSignalSpy spy(m_server.get(), &LocalApiServer::requestServed);
        const Reply reply = raw(chunks);
        QCOMPARE(reply.status, status);
        QVERIFY(reply.closed);
        QVERIFY(reply.head.contains("\r\nConnection: close"));
        // Compares the announced length with the bytes that really came, so a body cut short by
        // the close is noticed.
        QVERIFY(reply.head.contains("\r\nContent-Length: " + QByteArray::number(reply.body.size())));
        // Without these headers a browser does not let scripts of a foreign page read the reply.
        QVERIFY(!reply.head.toLower().contains("access-control-"));
        if (!message.isEmpty()) {
            QCOMPARE(jsonOf(reply.body).value(QLatin1String("message")).toString(), QString::fromLatin1(message));
            QCOMPARE(jsonOf(reply.body).value(QLatin1String("status")).toInt(), status);
        }
        // Exactly one signal or none: this catches a request announced twice as well as one
        // wrongly announced.
        QCOMPARE(spy.size(), served ? 1 : 0);
        if (served)
            QCOMPARE(spy.at(0).at(2).toInt(), status);
    }

    void oneRequestPerConnection()
    {
        QSignalSpy spy(m_server.get(), &LocalApiServer::requestServed);
        // Both requests go out in one write, so the second is already there when the first is
        // answered.
        const Reply reply = raw({"GET /api/status HTTP/1.1\r\n\r\nGET /api/sessions HTTP/1.1\r\n\r\n"});
        QCOMPARE(reply.status, 200);
        QVERIFY(reply.closed);
        // raw() cuts at the first blank line only. A second reply would therefore land in this
        // body, and its status line would give it away.
        QVERIFY(!reply.body.contains("HTTP/1.1"));
        QCOMPARE(spy.size(), 1);
    }

    void idleAndSlowConnectionsAreClosed()
    {
        // The middle value is cut to 300 so that idle connections are closed soon. raw() waits up
        // to 20000 ms, which leaves ample room on a slow machine.
        m_server->setLimits({16 * 1024, 300, 32});
        QSignalSpy spy(m_server.get(), &LocalApiServer::requestServed);
        // Nothing sent at all, then a request line that never ends.
        const Reply silent = raw({}, 0, 20000);
        QVERIFY(silent.closed);
        // Status 0 together with closed means the connection ended without any HTTP reply, not
        // even an error.
        QCOMPARE(silent.status, 0);
        const Reply dribble = raw({"GET /api/st"}, 0, 20000);
        QVERIFY(dribble.closed);
        QCOMPARE(dribble.status, 0);
        QCOMPARE(spy.size(), 0);
        // The server may lower its count a moment after the client has seen the close, hence the
        // retry.
        QTRY_COMPARE(m_server->openConnections(), 0);
    }

    void connectionsAreBounded()
    {
        // The last value allows two connections. The middle one is long here, so that the silent
        // sockets are not closed for idleness while the test runs.
        m_server->setLimits({16 * 1024, 10000, 2});
        QTcpSocket a, b, c;
        for (QTcpSocket *s : {&a, &b}) {
            s->connectToHost(QHostAddress::LocalHost, port());
            QVERIFY(s->waitForConnected(10000));
        }
        // waitForConnected() can succeed before the server has accepted the connection. This wait
        // lets it take in both, so that the third one really meets a full server.
        QTRY_COMPARE(m_server->openConnections(), 2);
        c.connectToHost(QHostAddress::LocalHost, port());
        QVERIFY(c.waitForConnected(10000));
        // The third takes the place of the oldest silent one, which is
        // closed without a reply; the bound holds.
        QVERIFY(QTest::qWaitFor([&] { return a.state() == QAbstractSocket::UnconnectedState; }, 20000));
        QVERIFY(a.readAll().isEmpty());
        QCOMPARE(m_server->openConnections(), 2);
        // The newer silent connection survives: making room costs one connection, not all of the
        // waiting ones.
        QCOMPARE(b.state(), QAbstractSocket::ConnectedState);
        c.write("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port()) + "\r\n\r\n");
        QVERIFY(QTest::qWaitFor([&] { return c.state() == QAbstractSocket::UnconnectedState; }, 20000));
        QVERIFY(c.readAll().startsWith("HTTP/1.1 200 OK\r\n"));
        // b never sends a request, so it is dropped here; otherwise the count would not reach 0
        // until the idle limit closed it.
        b.abort();
        QTRY_COMPARE(m_server->openConnections(), 0);
        // Shows that the server still accepts connections after it has been full.
        QCOMPARE(get("/api/status").status, 200);
    }

    void pathsStayInsideTheRoot_data()
    {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        QTest::newRow("..") << QByteArray("/api/sessions/..") << 404 << "Session not found: ..";
        QTest::newRow("...") << QByteArray("/api/sessions/...") << 404 << "Session not found: ...";
        QTest::newRow(".") << QByteArray("/api/sessions/.") << 404 << "Session not found: .";
        // Escapes are not decoded: the message repeats "%2e%2e" as sent, and no folder has that
        // name.
        QTest::newRow("%2e%2e stays literal") << QByteArray("/api/sessions/%2e%2e") << 404
                                              << "Session not found: %2e%2e";
        QTest::newRow("dots and backslashes") << QByteArray("/api/sessions/..\\..") << 404
                                              << "Session not found: ..\\..";
        // Read as separators, these backslashes would lead to other_session, which exists and
        // would answer 200.
        QTest::newRow("backslash inside") << QByteArray("/api/sessions/20260101_100000\\..\\other_session") << 404
                                          << "Session not found: 20260101_100000\\..\\other_session";
        // The explicit lengths keep the text behind the NUL: 14 characters of route, 15 of id, the
        // NUL and "x" make 31. The message has 19 characters before the same 17, so 36. Cut at the
        // NUL, the id would name a real session.
        QTest::newRow("NUL inside") << QByteArray("/api/sessions/20260101_100000\0x", 31) << 404
                                    << QString::fromLatin1("Session not found: 20260101_100000\0x", 36);
        QTest::newRow("hidden folder") << QByteArray("/api/sessions/.2hidden") << 404 << "Session not found: .2hidden";
        // The link's target holds a session.json, so following the link would give 200 and its
        // content.
        QTest::newRow("linked folder out of the root") << QByteArray("/api/sessions/2linked") << 404
                                                        << "Session not found: 2linked";
        // The folder itself is real, so the session is found; only its file leads outside and is
        // treated as unreadable.
        QTest::newRow("session.json linked out") << QByteArray("/api/sessions/20260104_070000") << 500
                                                 << "Cannot read session.json";
        QTest::newRow("keyframe linked out") << QByteArray("/api/sessions/20260104_070000/keyframes/out") << 404
                                             << "Snapshot not found";
        QTest::newRow("keyframe of linked folder") << QByteArray("/api/sessions/2linked/keyframes/secret") << 404
                                                   << "Session not found";
        QTest::newRow("keyframe ..") << QByteArray("/api/sessions/20260101_100000/keyframes/..") << 404
                                     << "Snapshot not found";
        // The fixture does write .hidden.png, so this 404 is a refusal and not just a missing
        // file.
        QTest::newRow("keyframe hidden") << QByteArray("/api/sessions/20260101_100000/keyframes/.hidden") << 404
                                         << "Snapshot not found";
        QTest::newRow("keyframe backslash") << QByteArray("/api/sessions/20260101_100000/keyframes/..\\..\\3") << 404
                                            << "Snapshot not found";
        QTest::newRow("keyframe %2f") << QByteArray("/api/sessions/20260101_100000/keyframes/..%2f3") << 404
                                      << "Snapshot not found";
        // The extra slashes make more pieces than a keyframe path has, so the route itself fails,
        // with the general message.
        QTest::newRow("keyframe climbing") << QByteArray("/api/sessions/20260101_100000/keyframes/../../x") << 404
                                           << "Not found";
        // Stripping the dots would leave "3", and 3.png exists; a name must be refused as it is,
        // not repaired.
        QTest::newRow("dots removed would find a file") << QByteArray("/api/sessions/20260101_100000/keyframes/3..")
                                                        << 404 << "Snapshot not found";
    }

    void pathsStayInsideTheRoot()
    {
        QFETCH(QByteArray, target);
        QFETCH(int, status);
        QFETCH(QString, message);
        // get() writes the target byte for byte, so no client library can tidy up the path first.
        const Reply reply = get(target);
        QCOMPARE(reply.status, status);
        QCOMPARE(jsonOf(reply.body).value(QLatin1String("message")).toString(), message);
        // contains() respects case, and the outside files use both spellings: "SECRET-PNG" in the
        // image, "secret" in the JSON files.
        QVERIFY(!reply.body.contains("SECRET"));
        QVERIFY(!reply.body.contains("secret"));
    }

    // PORT stands for the server's port, which is known only at run time and is filled in by
    // hostAndOriginMustBeOurs().
    void hostAndOriginMustBeOurs_data()
    {
        QTest::addColumn<QByteArray>("headers");
        QTest::addColumn<int>("status");
        // A missing Host is accepted; get() and most raw requests in these tests rely on that.
        QTest::newRow("no Host") << QByteArray() << 200;
        QTest::newRow("Host 127.0.0.1:port") << QByteArray("Host: 127.0.0.1:PORT\r\n") << 200;
        QTest::newRow("Host localhost:port") << QByteArray("Host: localhost:PORT\r\n") << 200;
        QTest::newRow("Host LOCALHOST:port") << QByteArray("Host: LOCALHOST:PORT\r\n") << 200;
        QTest::newRow("Host evil") << QByteArray("Host: evil.example\r\n") << 403;
        QTest::newRow("Host evil:port") << QByteArray("Host: evil.example:PORT\r\n") << 403;
        QTest::newRow("Host without port") << QByteArray("Host: 127.0.0.1\r\n") << 403;
        QTest::newRow("host in lower case") << QByteArray("host: rebind.example:PORT\r\n") << 403;
        // The first Host is fine, so a check that stopped there would let this one pass.
        QTest::newRow("second Host foreign") << QByteArray("Host: localhost:PORT\r\nHost: evil.example\r\n") << 403;
        QTest::newRow("Origin ours") << QByteArray("Host: localhost:PORT\r\nOrigin: http://localhost:PORT\r\n")
                                     << 200;
        // The port is part of an origin, so another local web server counts as foreign.
        QTest::newRow("Origin other loopback port")
            << QByteArray("Host: 127.0.0.1:PORT\r\nOrigin: http://127.0.0.1:1\r\n") << 403;
        QTest::newRow("Origin evil") << QByteArray("Origin: http://evil.example\r\n") << 403;
        // Browsers send "null" for pages without a usable origin, such as sandboxed frames; it
        // must not be treated like a missing header.
        QTest::newRow("Origin null") << QByteArray("Origin: null\r\n") << 403;
    }

    void hostAndOriginMustBeOurs()
    {
        QFETCH(QByteArray, headers);
        QFETCH(int, status);
        // Replaces every PORT in the row, so Host and Origin get the same number.
        headers.replace("PORT", QByteArray::number(port()));
        QSignalSpy spy(m_server.get(), &LocalApiServer::requestServed);
        const Reply reply = get("/api/sessions", headers);
        QCOMPARE(reply.status, status);
        if (status == 403) {
            QCOMPARE(reply.body, QByteArray(R"({"message":"Forbidden","status":403})"));
            QVERIFY(reply.head.startsWith("HTTP/1.1 403 Forbidden"));
        }
        QVERIFY(!reply.head.toLower().contains("access-control-"));
        // A refused request is still announced, with 403 as its status.
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy.at(0).at(2).toInt(), status);
    }

    void curlWithForeignHostIsRefused()
    {
        QCOMPARE(curl(QStringLiteral("/api/status"), {QStringLiteral("-H"), QStringLiteral("Host: evil.example")}).status,
                 403);
        QCOMPARE(curl(QStringLiteral("/api/status"), {QStringLiteral("-H"), QStringLiteral("Origin: http://evil.example")})
                     .status,
                 403);
        QCOMPARE(curl(QStringLiteral("/api/status"), {QStringLiteral("-H"), QStringLiteral("Origin: http://localhost:%1").arg(port())})
                     .status,
                 200);
    }

    void otherUsersAreRefused()
    {
        if (::getuid() != 0)
            QSKIP("needs root to run curl as another user");
        // Our own user first: the kernel's table names it.
        QCOMPARE(curl(QStringLiteral("/api/status")).status, 200);
        const Reply reply = curl(QStringLiteral("/api/status"), {}, QStringLiteral("setpriv"));
        QCOMPARE(reply.status, 403);
        QCOMPARE(reply.body, QByteArray(R"({"message":"Forbidden","status":403})"));
        // Our own user gets this image with 200 in keyframesEqualTheirFiles(), so the 403 comes
        // from who asks and not from the path.
        const Reply file = curl(QStringLiteral("/api/sessions/20260101_100000/keyframes/3"), {}, QStringLiteral("setpriv"));
        QCOMPARE(file.status, 403);
    }

    void peerWhoseOwnerIsUnknownIsRefused()
    {
        // Replaces the owner lookup with one that turns down each peer, so the refusal can be
        // tested without root. cleanup() sets the empty function again.
        m_server->setPeerCheck([](const QTcpSocket &) { return false; });
        QCOMPARE(get("/api/status").status, 403);
    }

    void ownerFromTheProcTable()
    {
        // The fallback's reading of /proc/net/tcp: the row of the connecting
        // socket (source = peer, destination = us) names its owner.
        const QByteArray table =
            "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
            "   0: 0100007F:4D54 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n"
            "   1: 0100007F:D431 0100007F:4D54 01 00000000:00000000 00:00000000 00000000  1000        0 2 1\n"
            "   2: 0100007F:4D54 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 3 1\n";
        const QHostAddress lo(QStringLiteral("127.0.0.1"));
        // The first address and port are our end, the second the connecting end. Row 1 has D431 as
        // its local port and so belongs to the peer: owner 1000. Row 2 is the same connection seen
        // from our side, and matching it would wrongly give 0.
        QCOMPARE(platform::tcpPeerOwnerFromProcTable(table, lo, 0x4D54, lo, 0xD431), std::optional<uid_t>(1000));
        // One port off, so no row matches; the result is empty, not some default owner.
        QCOMPARE(platform::tcpPeerOwnerFromProcTable(table, lo, 0x4D54, lo, 0xD432), std::nullopt);
        QCOMPARE(platform::tcpPeerOwnerFromProcTable("garbage\n1: x y", lo, 1, lo, 2), std::nullopt);

        // And the live lookup agrees with the real /proc table for a real connection.
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port());
        QVERIFY(socket.waitForConnected(10000));
        // This socket is the client, so its peer address is the server's end and its local address
        // the connecting end, in the order the function expects.
        const auto live = platform::tcpPeerOwner(socket.peerAddress(), socket.peerPort(), socket.localAddress(),
                                                 socket.localPort());
        QFile proc(QStringLiteral("/proc/net/tcp"));
        QVERIFY(proc.open(QIODevice::ReadOnly));
        // Read while the socket is still connected, because the row has to be in the table.
        const auto fromTable = platform::tcpPeerOwnerFromProcTable(proc.readAll(), socket.peerAddress(), socket.peerPort(),
                                                                   socket.localAddress(), socket.localPort());
        QCOMPARE(live, std::optional<uid_t>(::getuid()));
        QCOMPARE(fromTable, live);
    }

    void noRootAndBusyPort()
    {
        // Never given a sessions root: the listing must then be empty, not an error.
        LocalApiServer bare;
        QVERIFY(bare.start(0));
        const quint16 barePort = bare.port();
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, barePort);
        QVERIFY(socket.waitForConnected(10000));
        socket.write("GET /api/sessions HTTP/1.1\r\n\r\n");
        QVERIFY(QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, 20000));
        QVERIFY(socket.readAll().endsWith("{\"sessions\":[]}"));

        // A second server on a port in use fails and may start again later.
        LocalApiServer second;
        // bare is still listening on this port, which is what makes the start fail; it has to stay
        // alive until here.
        QVERIFY(!second.start(barePort));
        QCOMPARE(second.port(), quint16(0));
        QVERIFY(second.start(0));
    }
};

// The class uses Q_OBJECT inside a .cpp file, so its moc file is included after it; without that
// include its meta-object code would be missing at link time.
VELMARINTH_TEST_MAIN_CORE(TestLocalApi)
#include "tst_local_api.moc"
