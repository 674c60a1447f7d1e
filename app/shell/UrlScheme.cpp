#include "app/shell/UrlScheme.h"

#include "foundation/AppPaths.h"
#include "platform/fs/SaveFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QStandardPaths>

Q_LOGGING_CATEGORY(lcUrl, "velmarinth.app.urlscheme")

namespace velmarinth::urlscheme {

HandlerStorage &handlerStorage()
{
    static HandlerStorage *storage = new HandlerStorage; // lives to process exit
    return *storage;
}

void setHandler(HandlerStorage &storage, Handler handler)
{
    storage.handler = std::move(handler);
}

void dispatchUrl(HandlerStorage &storage, const QUrl &url)
{
    if (storage.handler)
        storage.handler(url);
}

QString findUrlArgument(const QStringList &arguments)
{
    for (int i = 1; i < arguments.size(); ++i) {
        if (arguments.at(i).startsWith(QLatin1String("velmarinth://"), Qt::CaseInsensitive))
            return arguments.at(i);
    }
    return {};
}

void handleCommandLineUrl(HandlerStorage &storage)
{
    const QString arg = findUrlArgument(QCoreApplication::arguments());
    if (arg.isEmpty())
        return;
    const QUrl url(arg, QUrl::TolerantMode);
    qCDebug(lcUrl) << "Found velmarinth:// URL in command line:" << redactedForLog(url);
    dispatchUrl(storage, url);
}

QString redactedForLog(const QUrl &url)
{
    return url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo).toString();
}

QString quoteExecArgument(const QString &arg)
{
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    bool needsQuotes = arg.isEmpty();
    for (QChar c : arg)
        needsQuotes = needsQuotes || reserved.contains(c);
    QString out;
    if (!needsQuotes) {
        out = arg;
    } else {
        out = QLatin1String("\"");
        for (QChar c : arg) {
            if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
                out += QLatin1Char('\\');
            out += c;
        }
        out += QLatin1Char('"');
    }
    // "%" introduces field codes; a literal one is doubled.
    out.replace(QLatin1String("%"), QLatin1String("%%"));
    return out;
}

QString desktopEntryContents(const QString &programPath)
{
    // The string type of the file format escapes backslashes once more.
    QString exec = quoteExecArgument(programPath);
    exec.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Velmarinth\n"
                          "Comment=AirPlay Mirroring Receiver with AI\n"
                          "Exec=%1 %u\n"
                          "Terminal=false\n"
                          "NoDisplay=true\n"
                          "MimeType=%2;\n"
                          "Categories=AudioVideo;Video;\n")
        .arg(exec, QLatin1String(kMimeType));
}

namespace {

bool writeAtomically(const QString &path, const QByteArray &data)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !velmarinth::platform::commitSaveFile(file)) {
        qCWarning(lcUrl) << "cannot write" << path << file.errorString();
        return false;
    }
    return true;
}

// Sets key=value in [Default Applications] and keeps every other line.
QByteArray withDefaultHandler(const QByteArray &existing, const QByteArray &key, const QByteArray &value)
{
    QList<QByteArray> lines = existing.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    const QByteArray section = "[Default Applications]";
    int sectionAt = -1;
    int end = lines.size();
    for (int i = 0; i < lines.size(); ++i) {
        const QByteArray t = lines.at(i).trimmed();
        if (t == section) {
            sectionAt = i;
            end = lines.size();
        } else if (sectionAt >= 0 && end == lines.size() && t.startsWith('[')) {
            end = i;
        }
    }
    const QByteArray entry = key + '=' + value;
    if (sectionAt < 0) {
        if (!lines.isEmpty() && !lines.last().trimmed().isEmpty())
            lines.append(QByteArray());
        lines.append(section);
        lines.append(entry);
    } else {
        bool replaced = false;
        for (int i = sectionAt + 1; i < end; ++i) {
            const QByteArray t = lines.at(i).trimmed();
            if (t.startsWith(key + '=') || t.startsWith(key + ' ')) {
                lines[i] = entry;
                replaced = true;
                break;
            }
        }
        if (!replaced)
            lines.insert(sectionAt + 1, entry);
    }
    return lines.join('\n') + '\n';
}

} // namespace

bool registerScheme()
{
    const QString program = QCoreApplication::applicationFilePath();
    const QString appsDir = AppPaths::ensureDir(
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QLatin1String("/applications"));
    const QString desktopPath = appsDir + QLatin1Char('/') + QLatin1String(kDesktopFileName);
    bool ok = true;

    const QByteArray contents = desktopEntryContents(program).toUtf8();
    QFile current(desktopPath);
    if (!current.open(QIODevice::ReadOnly) || current.readAll() != contents)
        ok = writeAtomically(desktopPath, contents);

    const QString configDir = AppPaths::ensureDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation));
    const QString mimeapps = configDir + QLatin1String("/mimeapps.list");
    QByteArray existing;
    QFile list(mimeapps);
    if (list.exists()) {
        if (!list.open(QIODevice::ReadOnly)) {
            qCWarning(lcUrl) << "cannot read" << mimeapps << "- leaving it alone";
            return false;
        }
        existing = list.readAll();
        list.close();
    }
    const QByteArray updated = withDefaultHandler(existing, kMimeType, kDesktopFileName);
    if (updated != existing)
        ok = writeAtomically(mimeapps, updated) && ok;

    if (ok)
        qCDebug(lcUrl) << "Registered velmarinth:// URL scheme (exe:" << program << ")";
    return ok;
}

} // namespace velmarinth::urlscheme
