/*
 * Decides which process of a user is the running one and carries links from later processes to it
 * over a local socket. The marker and the socket share one key, so processes meet only when they
 * derive the same user name and runtime directory. The order matters: claim the marker first, then
 * either hand off and leave, or listen.
 */
#include "app/shell/SingleInstance.h"

#include "foundation/AppPaths.h"
#include "platform/instance/InstanceLock.h"

#include <QCryptographicHash>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLoggingCategory>

#include <unistd.h>

Q_LOGGING_CATEGORY(lcInstance, "velmarinth.app.instance")

namespace velmarinth {

QString SingleInstance::instanceKey()
{
    QByteArray user;
    if (qEnvironmentVariableIsSet("USER"))
        user = qgetenv("USER");
    else
        user = qgetenv("USERNAME");
    // Hashing gives a key of fixed length with no character unfit for a file name, whatever the
    // user name contains.
    const QByteArray digest = QCryptographicHash::hash(user, QCryptographicHash::Sha1).toHex();
    return QStringLiteral("Velmarinth.%1").arg(QString::fromLatin1(digest.left(8)));
}

QString SingleInstance::socketPath()
{
    return AppPaths::runtimeDir() + QLatin1Char('/') + instanceKey();
}

QString SingleInstance::markerPath()
{
    return AppPaths::runtimeDir() + QLatin1Char('/') + instanceKey() + QLatin1String(".lock");
}

SingleInstance::Role SingleInstance::claim()
{
    switch (platform::InstanceLock::tryAcquire(markerPath())) {
    case platform::InstanceLock::Result::Acquired: return Role::First;
    case platform::InstanceLock::Result::HeldByOther: return Role::Later;
    case platform::InstanceLock::Result::Failed: break;
    }
    // No marker could be had, yet this is no proof of another instance; main() goes on starting as
    // it does for First.
    return Role::Unprotected;
}

bool SingleInstance::handOff(const QString &url)
{
    QLocalSocket socket;
    socket.connectToServer(socketPath(), QIODevice::ReadWrite);
    if (!socket.waitForConnected(500))
        return false;
    const QByteArray bytes = url.toUtf8();
    socket.write(bytes);
    socket.flush();
    // waitForBytesWritten() also returns false when nothing is left to write, as after a flush
    // that sent everything, so an empty buffer counts as sent. An empty URL needs only the
    // connection.
    bool sent = bytes.isEmpty() || socket.waitForBytesWritten(500) || socket.bytesToWrite() == 0;
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState)
        socket.waitForDisconnected(500);
    return sent;
}

QLocalServer *SingleInstance::listen(QObject *parent, std::function<void(const QUrl &)> onUrl)
{
    const QString name = socketPath();
    // A killed run leaves its socket file behind, and binding to that name would fail. Call this
    // only after claim(), since it would also remove the socket of a live instance.
    QLocalServer::removeServer(name);
    auto *server = new QLocalServer(parent);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(name)) {
        qCWarning(lcInstance, "Single-instance listener failed to bind: %s", qPrintable(server->errorString()));
        delete server;
        return nullptr;
    }
    QObject::connect(server, &QLocalServer::newConnection, server, [server, onUrl]() {
        while (QLocalSocket *socket = server->nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            // The peer's user is checked before readyRead is connected, so nothing a refused peer
            // sent is read.
            const long uid = platform::peerUid(socket->socketDescriptor());
            if (uid != long(::getuid())) {
                qCWarning(lcInstance) << "refused a hand-off connection from another user";
                socket->abort();
                socket->deleteLater();
                continue;
            }
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, onUrl]() {
                const QByteArray bytes = socket->readAll();
                if (bytes.isEmpty())
                    return;
                const QUrl url(QString::fromUtf8(bytes).trimmed(), QUrl::TolerantMode);
                if (url.isValid() && url.scheme().compare(QLatin1String("velmarinth"), Qt::CaseInsensitive) == 0)
                    onUrl(url);
            });
        }
    });
    return server;
}

} // namespace velmarinth
