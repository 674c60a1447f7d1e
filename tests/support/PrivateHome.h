#pragma once
// A private HOME and XDG tree under `root` for this process and its
// children, so that tests and fuzz targets never read or write the real
// user's files. Header-only: fuzz builds have no test support library.

#include <QDir>
#include <QFile>
#include <QString>

namespace velmarinth::test {

inline void usePrivateHome(const QString &root)
{
    for (const char *sub : {"home", "config", "data", "cache", "runtime", "state"})
        QDir().mkpath(root + QLatin1Char('/') + QLatin1String(sub));
    QFile::setPermissions(root + QStringLiteral("/runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("HOME", (root + QStringLiteral("/home")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (root + QStringLiteral("/config")).toUtf8());
    qputenv("XDG_DATA_HOME", (root + QStringLiteral("/data")).toUtf8());
    qputenv("XDG_CACHE_HOME", (root + QStringLiteral("/cache")).toUtf8());
    qputenv("XDG_STATE_HOME", (root + QStringLiteral("/state")).toUtf8());
    qputenv("XDG_RUNTIME_DIR", (root + QStringLiteral("/runtime")).toUtf8());
}

} // namespace velmarinth::test
