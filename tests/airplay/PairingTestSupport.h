#pragma once
// Helpers for the pairing tests: a control server with a receiver identity
// on a loopback port, and a line-protocol peer process (the Node SRP sender
// or the Python PIN-pairing sender) driven one JSON command at a time while
// this thread keeps the server answering.

#include "AirPlayTestSupport.h"

#include "airplay/AirPlayServer.h"
#include "airplay/Crypto.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

#include <memory>

namespace velmarinth::test {

inline QString nodeProgram() { return QStandardPaths::findExecutable("node"); }

// The fast-srp-hap package installed from tests/package.json.
inline bool srpPackageInstalled()
{
    return QFile::exists(TestEnv::sourceDir() + "/tests/node_modules/fast-srp-hap/package.json");
}

class LinePeer {
public:
    ~LinePeer() { stop(); }

    bool start(const QString &program, const QStringList &args)
    {
        m_process.setProgram(program);
        m_process.setArguments(args);
        m_process.start();
        return m_process.waitForStarted(10000);
    }
    // Sends one command and waits (serving the event loop) for its answer.
    QJsonObject call(const QJsonObject &command, int timeoutMs = 30000)
    {
        m_process.write(QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n');
        QByteArray line;
        spinUntil([&] {
            m_out += m_process.readAllStandardOutput();
            const qsizetype nl = m_out.indexOf('\n');
            if (nl < 0)
                return m_process.state() == QProcess::NotRunning;
            line = m_out.left(nl);
            m_out.remove(0, nl + 1);
            return true;
        }, timeoutMs);
        const QJsonObject answer = QJsonDocument::fromJson(line).object();
        if (answer.isEmpty() || answer.contains("error"))
            qWarning().noquote() << "peer:" << line << m_process.readAllStandardError();
        return answer;
    }
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.closeWriteChannel();
        // Keep serving while the peer closes its connection and exits.
        if (!spinUntil([&] { return m_process.state() == QProcess::NotRunning; }, 5000)) {
            m_process.kill();
            m_process.waitForFinished(2000);
        }
    }

private:
    QProcess m_process;
    QByteArray m_out;
};

// A control server with an Ed25519 identity, listening on a free loopback port.
struct PairingServer {
    std::unique_ptr<AirPlayServer> server = std::make_unique<AirPlayServer>();
    crypto::Bytes publicKey;
    QString lastPin; // the latest non-empty PIN the server asked to show

    explicit PairingServer(const QString &deviceId = QStringLiteral("C2:2E:61:98:E2:F0"))
    {
        crypto::PKeyPtr key = crypto::ed25519_generate();
        publicKey = crypto::ed25519_get_public(key.get());
        server->setIdentityKey(std::move(key));
        server->setDeviceId(deviceId);
        QObject::connect(server.get(), &AirPlayServer::pinDisplayRequested, [this](const QString &pin) {
            if (!pin.isEmpty())
                lastPin = pin;
        });
        server->listen(QHostAddress::LocalHost, 0);
    }
    quint16 port() const { return server->serverPort(); }
    QString publicKeyHex() const { return QString::fromStdString(crypto::to_hex(publicKey)); }
    bool trusts(const QString &keyHex) const
    {
        const QByteArray raw = QByteArray::fromHex(keyHex.toLatin1());
        return server->trustedControllerKeys().count(crypto::Bytes(raw.begin(), raw.end())) == 1;
    }
};

inline QString wrongPin(const QString &pin)
{
    return QStringLiteral("%1").arg((pin.toInt() + 1) % 10000, 4, 10, QLatin1Char('0'));
}

// Log lines that give away a secret: the PIN as a number of its own (not a
// run of hexadecimal digits that happens to contain it), or the leading 6
// bytes (12 hexadecimal digits) of any of the secret values.
inline QStringList leakingLines(const QStringList &lines, const QString &pin, const QStringList &secretHex)
{
    QStringList found;
    const QRegularExpression pinToken(QStringLiteral("(?<![0-9A-Fa-f])%1(?![0-9A-Fa-f])").arg(pin));
    for (const QString &line : lines) {
        bool leak = !pin.isEmpty() && pinToken.match(line).hasMatch();
        for (const QString &secret : secretHex) {
            const QString prefix = secret.left(12).toLower();
            if (prefix.size() == 12 && line.toLower().contains(prefix))
                leak = true;
        }
        if (leak)
            found << line;
    }
    return found;
}

} // namespace velmarinth::test
