/*
 * Runs a Node script as a child process and talks to it in lines of text: start() launches it and
 * takes the port from its first output line, and later commands use the same pipes as JSON. The
 * named helpers build an argument object and go through command(), which blocks until a reply line
 * arrives or its time runs out. Until start() has launched the script, commands come back with
 * "ok" false and the helpers return empty results.
 */
#include "tests/support/FakeService.h"

#include "tests/support/ProcessSpace.h"
#include "tests/support/TestEnv.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QTcpServer>

namespace velmarinth::test {

FakeService::~FakeService() { stop(); }

bool FakeService::start()
{
    const QString script = TestEnv::sourceDir() + QStringLiteral("/tests/support/fake_service.js");
    m_proc.setProcessChannelMode(QProcess::SeparateChannels);
    m_proc.setReadChannel(QProcess::StandardOutput);
    // Ends with its test, also one killed on its time-out, and is named by
    // the suite's closing check if it did not.
    leadOwnProcessGroup(m_proc);
    m_proc.start(QStringLiteral("node"), {script});
    if (!m_proc.waitForStarted(10000))
        return false;
    recordStartedProcess(pid_t(m_proc.processId()), QStringLiteral("fake web service (node)"));
    QByteArray line;
    QElapsedTimer t;
    t.start();
    // readLine() may return part of a line, so the pieces are joined until the newline is in.
    // "PORT 43117" splits into two parts and gives m_port 43117; text that is no number converts
    // to 0, which counts as a failed start.
    while (!line.contains('\n') && t.elapsed() < 20000) {
        m_proc.waitForReadyRead(500);
        line += m_proc.readLine();
    }
    const QList<QByteArray> parts = line.trimmed().split(' ');
    if (parts.size() != 2 || parts[0] != "PORT") {
        qWarning() << "fake service did not start:" << line << m_proc.readAllStandardError();
        return false;
    }
    m_port = quint16(parts[1].toUInt());
    return m_port != 0;
}

void FakeService::stop()
{
    if (m_proc.state() != QProcess::NotRunning) {
        // The closed input asks the script to end by itself, and kill() follows only if it has not
        // done so within two seconds. m_port keeps its value, so baseUrl() still gives the old
        // address afterwards.
        m_proc.closeWriteChannel();
        if (!m_proc.waitForFinished(2000)) {
            m_proc.kill();
            m_proc.waitForFinished(3000);
        }
    }
}

QString FakeService::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

QJsonObject FakeService::command(const QJsonObject &command)
{
    if (m_proc.state() != QProcess::Running)
        return {{QStringLiteral("ok"), false}};
    // Compact JSON holds no raw newline, so the added one marks the end of the command.
    m_proc.write(QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n');
    m_proc.waitForBytesWritten(5000);
    QByteArray line;
    QElapsedTimer t;
    t.start();
    while (!line.endsWith('\n') && t.elapsed() < 20000) {
        if (!m_proc.canReadLine())
            m_proc.waitForReadyRead(200);
        line += m_proc.readLine();
    }
    // A missing or unparsable reply becomes an empty object, in which "ok" is absent rather than
    // false.
    return QJsonDocument::fromJson(line).object();
}

QJsonObject FakeService::command(const QString &name, QJsonObject args)
{
    args.insert(QStringLiteral("cmd"), name);
    return command(args);
}

QJsonObject FakeService::addAccount(const QString &email, const QString &password, QJsonObject extra)
{
    // Inserted last, so these replace an email or password already in extra.
    extra.insert(QStringLiteral("email"), email);
    extra.insert(QStringLiteral("password"), password);
    return command(QStringLiteral("account"), extra).value(QStringLiteral("account")).toObject();
}

void FakeService::script(const QJsonObject &rule)
{
    command(QStringLiteral("script"), {{QStringLiteral("rules"), QJsonArray {rule}}});
}

QJsonArray FakeService::requests()
{
    return command(QStringLiteral("requests")).value(QStringLiteral("requests")).toArray();
}

QJsonArray FakeService::requestsTo(const QString &path)
{
    QJsonArray out;
    for (const QJsonValue &r : requests())
        if (r.toObject().value(QStringLiteral("path")).toString() == path)
            out.append(r);
    return out;
}

QString closedLoopbackUrl()
{
    // A port the system just handed out and took back: nothing listens there.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    // Read before close(), after which serverPort() returns 0.
    const quint16 port = probe.serverPort();
    probe.close();
    return QStringLiteral("http://127.0.0.1:%1").arg(port);
}

} // namespace velmarinth::test
