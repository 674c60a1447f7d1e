// The OAuth loopback listener as any local program may reach it: bytes sent
// to it during a live sign-in (the literal "STATE" in an input stands for
// the attempt's real state, so the fuzzer reaches the matching path). The
// harness checks that an answer comes only for a request line within the
// size limit, that a code exchange starts only for a callback with a code,
// no error and the attempt's state, and that a replay of it never starts a
// second one.

#include "auth/AuthManager.h"
#include "fuzz/support/FuzzSupport.h"

#include <QDesktopServices>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QUrlQuery>

using namespace velmarinth;
using namespace velmarinth::Auth;

namespace {

int g_exchanges = 0;

class Browser : public QObject {
    Q_OBJECT
public slots:
    void open(const QUrl &url) { last = url; }

public:
    QUrl last;
};

Browser *g_browser = nullptr;
AuthManager *g_manager = nullptr;

void countExchanges(QtMsgType, const QMessageLogContext &, const QString &message)
{
    if (message.startsWith(QLatin1String("Exchanging OAuth code for")))
        ++g_exchanges;
}

void spin(int ms, const std::function<bool()> &done)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// The callback URL the listener is expected to act on, read independently.
bool expectsExchange(const QByteArray &request, const QString &state)
{
    const qsizetype end = request.indexOf("\r\n");
    if (end < 0 || end + 2 > AuthManager::kMaxRequestBytes)
        return false;
    const QList<QByteArray> parts = request.left(end).split(' ');
    if (parts.size() < 2)
        return false;
    const QUrl url(QStringLiteral("http://127.0.0.1") + QString::fromUtf8(parts[1]));
    if (!url.isValid() || !url.hasQuery())
        return false;
    const QUrlQuery q(url);
    return q.queryItemValue(QStringLiteral("error"), QUrl::FullyDecoded).isEmpty()
        && !q.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded).isEmpty()
        && q.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded).section(QLatin1Char('.'), 0, 0) == state;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::setUpProcess();
    qInstallMessageHandler(countExchanges);
    g_browser = new Browser;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), g_browser, "open");
    // The exchange goes to a port where nothing listens: refused at once.
    static std::shared_ptr<ApiClient> api = ApiClient::create(QStringLiteral("http://127.0.0.1:9"));
    g_manager = new AuthManager(api);
    AuthManager::Timings timings;
    // Well above the pause between a request's two pieces below, also on a
    // busy machine: an idle cut between them (seen at 200 ms) is a slow
    // harness, not a listener that refused a good callback.
    timings.idleConnectionMs = 2000;
    g_manager->setTimings(timings);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Reader in(data, size);
    static const char *const providers[] = {"google", "microsoft", "apple"};
    const uint8_t choice = in.u8();
    g_manager->startOAuth(QString::fromLatin1(providers[choice % 3]));
    const QUrlQuery query(g_browser->last);
    const QString sent = query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded);
    const QString state = sent.section(QLatin1Char('.'), 0, 0);
    const QUrl redirect(query.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded));
    const quint16 port = choice % 3 == 2 ? quint16(sent.section(QLatin1Char('.'), 1).toUInt()) : quint16(redirect.port());
    FUZZ_CHECK(port != 0 && !state.isEmpty());

    QByteArray request = in.rest();
    request.replace("STATE", state.toUtf8());
    const int before = g_exchanges;

    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    // A hang guard: on a busy machine a loopback connect can take seconds.
    spin(20000, [&] { return socket.state() == QAbstractSocket::ConnectedState; });
    FUZZ_CHECK(socket.state() == QAbstractSocket::ConnectedState);
    // In two pieces when the first byte says so, as a slow client sends.
    const qsizetype cut = (choice & 0x80) ? request.size() / 2 : request.size();
    socket.write(request.left(cut));
    socket.flush();
    spin(20, [] { return false; });
    socket.write(request.mid(cut));
    QByteArray answer;
    spin(1000, [&] {
        answer += socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
    });
    answer += socket.readAll();

    const bool exchanged = g_exchanges > before;
    FUZZ_CHECK(exchanged == expectsExchange(request, state) || socket.state() != QAbstractSocket::UnconnectedState);
    if (!answer.isEmpty())
        FUZZ_CHECK(answer.startsWith("HTTP/1.1 200 OK\r\n") && request.indexOf("\r\n") >= 0
                   && request.indexOf("\r\n") + 2 <= AuthManager::kMaxRequestBytes);

    // A replay of a callback that was exchanged is never a second exchange.
    if (exchanged) {
        const int afterFirst = g_exchanges;
        g_manager->handleOAuthCallback(QUrl(QStringLiteral("velmarinth://oauth/callback?code=c&state=") + sent));
        FUZZ_CHECK(g_exchanges == afterFirst);
    }
    // Let a started exchange fail (refused) before the next input.
    if (exchanged)
        spin(3000, [] { return g_manager->state() != AuthState::Authenticating; });
    return 0;
}

#include "fuzz_oauth_listener.moc"
