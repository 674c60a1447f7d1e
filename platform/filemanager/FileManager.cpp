/*
 * Tries the session bus first and starts a separate opener process when that attempt fails. The
 * bus attempt needs a connection and a service that is running or can be activated before it sends
 * its blocking call. Any failure there comes back as false, which showInFolder takes as the signal
 * to go on to the opener.
 */
#include "platform/filemanager/FileManager.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QUrl>

namespace velmarinth {
namespace {

Q_LOGGING_CATEGORY(lcFileManager, "velmarinth.platform.filemanager")

const QString kService = QStringLiteral("org.freedesktop.FileManager1");

} // namespace

DesktopFileManager::DesktopFileManager(QString opener, int replyTimeoutMs)
    : m_opener(std::move(opener)), m_replyTimeoutMs(replyTimeoutMs)
{
}

bool DesktopFileManager::askFileManager1(const QString &absolutePath)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    // Running, or started by the bus on the first call.
    const bool running = bus.interface()->isServiceRegistered(kService).value();
    if (!running) {
        const QDBusReply<QStringList> activatable = bus.interface()->call(QStringLiteral("ListActivatableNames"));
        if (!activatable.isValid() || !activatable.value().contains(kService))
            return false;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kService, QStringLiteral("/org/freedesktop/FileManager1"),
                                                       kService, QStringLiteral("ShowItems"));
    // ShowItems takes a list of URIs and a startup id, left empty here. Full encoding keeps
    // special characters inside the path: "a b#1.txt" goes out as "a%20b%231.txt", so the # does
    // not start a fragment.
    call << QStringList {QUrl::fromLocalFile(absolutePath).toString(QUrl::FullyEncoded)} << QString();
    const QDBusMessage reply = bus.call(call, QDBus::Block, m_replyTimeoutMs);
    // A time-out also arrives as an error message, so it leads to the opener as well.
    if (reply.type() != QDBusMessage::ReplyMessage) {
        qCWarning(lcFileManager).noquote() << "FileManager1 did not show the file:" << reply.errorMessage();
        return false;
    }
    return true;
}

bool DesktopFileManager::showInFolder(const QString &filePath)
{
    // Cleared first, so that a request failing by both routes does not leave the previous route
    // readable.
    m_lastRoute.clear();
    const QFileInfo info(filePath);
    const QString absolute = info.absoluteFilePath();
    if (askFileManager1(absolute)) {
        m_lastRoute = QStringLiteral("FileManager1");
        return true;
    }
    // The folder is absolute, so it never reads as an option.
    if (QProcess::startDetached(m_opener, {info.absolutePath()})) {
        m_lastRoute = QStringLiteral("xdg-open");
        return true;
    }
    qCWarning(lcFileManager).noquote() << "Could not open the folder of" << absolute;
    return false;
}

} // namespace velmarinth
