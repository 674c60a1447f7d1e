#include "platform/proxy/DesktopProxySettings.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>

namespace velmarinth::platform {

DesktopProxySettings parseKioslaverc(const QByteArray &text)
{
    DesktopProxySettings out;
    bool inGroup = false;
    int type = 0;
    QString script;
    for (const QByteArray &raw : text.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith('[')) {
            inGroup = line == "[Proxy Settings]";
            continue;
        }
        if (!inGroup)
            continue;
        const int eq = line.indexOf('=');
        if (eq < 0)
            continue;
        const QByteArray key = line.left(eq).trimmed();
        const QByteArray value = line.mid(eq + 1).trimmed();
        if (key == "ProxyType")
            type = value.toInt();
        else if (key == "Proxy Config Script")
            script = QString::fromUtf8(value);
    }
    // 1 manual, 2 PAC script, 3 WPAD, 4 environment (already covered).
    out.manual = type == 1;
    if (type == 2)
        out.autoConfigUrl = script;
    return out;
}

namespace {

QString gsetting(const QString &gsettings, const QString &schema, const QString &key)
{
    QProcess p;
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(gsettings, {QStringLiteral("get"), schema, key});
    if (!p.waitForFinished(1000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return {};
    QString v = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    if (v.size() >= 2 && v.startsWith(QLatin1Char('\'')) && v.endsWith(QLatin1Char('\'')))
        v = v.mid(1, v.size() - 2);
    return v;
}

} // namespace

DesktopProxySettings readDesktopProxySettings()
{
    DesktopProxySettings out;
    const QString kde = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QLatin1String("/kioslaverc");
    QFile file(kde);
    if (file.open(QIODevice::ReadOnly))
        out = parseKioslaverc(file.readAll());

    // Asked only on a GNOME session, where the answer can matter.
    if (!out.manual && out.autoConfigUrl.isEmpty()
        && qEnvironmentVariable("XDG_CURRENT_DESKTOP").contains(QLatin1String("GNOME"), Qt::CaseInsensitive)) {
        const QString gsettings = QStandardPaths::findExecutable(QStringLiteral("gsettings"));
        if (!gsettings.isEmpty()) {
            const QString schema = QStringLiteral("org.gnome.system.proxy");
            const QString mode = gsetting(gsettings, schema, QStringLiteral("mode"));
            if (mode == QLatin1String("manual"))
                out.manual = true;
            else if (mode == QLatin1String("auto"))
                out.autoConfigUrl = gsetting(gsettings, schema, QStringLiteral("autoconfig-url"));
        }
    }
    return out;
}

} // namespace velmarinth::platform
