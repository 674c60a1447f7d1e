// The report centre at the application's end: it lives for the whole
// process, so it must be gone while the application still exists. Its
// network manager's thread delivers a closed connection's events on its own
// time, and one that raced the application's teardown crashed the process
// after every test had passed. The application here is made and destroyed
// by the test itself, after a report's connection was answered and closed.
//
// Threads: the main thread only (the network manager's thread is Qt's).

#include "ai/AiReportCenter.h"
#include "tests/support/TestEnv.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <cstdio>

using velmarinth::ai::AiReportCenter;

namespace {
int fail(const char *why)
{
    std::fprintf(stderr, "FAIL: %s\n", why);
    return 1;
}
} // namespace

int main(int argc, char *argv[])
{
    velmarinth::test::TestEnv::setUp();
    bool destroyed = false;
    bool applicationThere = false;
    bool answered = false;
    {
        QCoreApplication app(argc, argv);
        // A web service that reads the report and hangs up without a word.
        QTcpServer server;
        if (!server.listen(QHostAddress::LocalHost))
            return fail("no loopback port");
        QObject::connect(&server, &QTcpServer::newConnection, [&] {
            QTcpSocket *socket = server.nextPendingConnection();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, &answered] {
                socket->readAll();
                answered = true;
                socket->disconnectFromHost();
            });
        });

        AiReportCenter *center = AiReportCenter::instance();
        QObject::connect(center, &QObject::destroyed, [&] {
            destroyed = true;
            applicationThere = QCoreApplication::instance() != nullptr;
        });
        center->configure(QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort()), {});
        center->submit({QStringLiteral("ask"), QStringLiteral("an answer"), QStringLiteral("u1"),
                        QStringLiteral("Other"), QStringLiteral("a comment")});
        // The hang-up is what the centre's network thread is handling when
        // the application goes; the ceiling only guards against a hang.
        const QDeadlineTimer guard(120000);
        while (!answered && !guard.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        if (!answered)
            return fail("the report never reached the loopback service");
    }
    if (!destroyed)
        return fail("the report centre outlived the application");
    if (!applicationThere)
        return fail("the report centre was destroyed after the application had begun to go");
    std::printf("PASS: the report centre went while the application still existed\n");
    return 0;
}
