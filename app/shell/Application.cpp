#include "app/shell/Application.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QLoggingCategory>
#include <QSettings>

namespace velmarinth {

void applyApplicationIdentity()
{
    QCoreApplication::setOrganizationName(QLatin1String(kAppName));
    QCoreApplication::setOrganizationDomain(QLatin1String(kOrgDomain));
    QCoreApplication::setApplicationName(QLatin1String(kAppName));
    QCoreApplication::setApplicationVersion(QLatin1String(kAppVersion));
}

bool removeStaleSettingsLock()
{
    const QString path = QSettings().fileName() + QStringLiteral(".lock");
    if (!QFileInfo::exists(path))
        return false;
    QLockFile lock(path);
    // tryLock takes a lock over only from a process that is no longer
    // running; unlocking then removes the file.
    if (lock.tryLock(0)) {
        lock.unlock();
        return true;
    }
    // A run killed between creating the lock and writing its owner into it
    // leaves a file that names nobody, which Qt takes for a live lock until
    // it is 30 s old (each settings write waits that long). This runs at
    // start, as the only instance: no writer of ours is that far in.
    qint64 pid = 0;
    QString host;
    QString app;
    if (lock.getLockInfo(&pid, &host, &app))
        return false;
    return QFile::remove(path);
}

void applyLogFilter(bool verbose)
{
    QLoggingCategory::setFilterRules(verbose ? QStringLiteral("*.debug=true") : QStringLiteral("*.debug=false"));
    if (qEnvironmentVariableIsSet("VELMARINTH_DEBUG") && qgetenv("VELMARINTH_DEBUG") == "1")
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true"));
}

} // namespace velmarinth
