/*
 * Receives URLs of the app's own scheme and makes this program the one the desktop starts for
 * them. A URL found among the process arguments goes to the handler held in a HandlerStorage, so
 * the handler has to be set before the command line is read. Registration is a separate path: it
 * looks for an installed menu entry that starts this same executable, writes or removes the hidden
 * entry accordingly, then names the chosen one in mimeapps.list. The functions that quote an Exec
 * line and those that read one back mirror each other, so a change to one escaping layer needs its
 * counterpart changed too.
 */
#include "app/shell/UrlScheme.h"

#include "app/shell/Application.h"
#include "foundation/AppPaths.h"
#include "platform/fs/SaveFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QStandardPaths>

Q_LOGGING_CATEGORY(lcUrl, "velmarinth.app.urlscheme")

namespace velmarinth::urlscheme {

// Allocated on first use and not deleted, so code running during static destruction still finds a
// live object.
HandlerStorage &handlerStorage()
{
    static HandlerStorage *storage = new HandlerStorage; // lives to process exit
    return *storage;
}

void setHandler(HandlerStorage &storage, Handler handler)
{
    storage.handler = std::move(handler);
}

// With no handler set the URL is dropped, not queued: a later setHandler call does not see it.
void dispatchUrl(HandlerStorage &storage, const QUrl &url)
{
    if (storage.handler)
        storage.handler(url);
}

QString findUrlArgument(const QStringList &arguments)
{
    for (int i = 1; i < arguments.size(); ++i) {
        // Compared without case because URL schemes are case-insensitive.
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
    // Only the log line is redacted; the handler gets the full URL with its query and fragment.
    qCDebug(lcUrl) << "Found velmarinth:// URL in command line:" << redactedForLog(url);
    dispatchUrl(storage, url);
}

QString redactedForLog(const QUrl &url)
{
    return url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo).toString();
}

// A plain path passes through unquoted, while one reserved character puts the whole argument in
// quotes. An empty argument becomes a pair of quotes, so it still counts as an argument. For
// example /opt/a$b becomes "/opt/a\$b".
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
            // Inside quotes these four characters keep a special meaning and need a backslash; for
            // the other reserved ones, such as a space or an apostrophe, the quotes are enough.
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

// Two escapings are stacked: "/opt/a\$b" from quoteExecArgument is stored as "/opt/a\\$b". On
// reading, desktopEntryKeys takes off the outer layer and execProgram the inner one.
QString desktopEntryContents(const QString &programPath)
{
    // The string type of the file format escapes backslashes once more.
    QString exec = quoteExecArgument(programPath);
    exec.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    // Both values go into one arg call, so a percent sign and digit in the path are not taken for
    // a place marker. The %u stays in the text as the field code that the desktop replaces with
    // the URL.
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

// QSaveFile replaces the target only on commit, so a failed or short write leaves the old file as
// it was. That matters for mimeapps.list, which also holds the user's other defaults.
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
    // A final newline makes split return an empty last element. It is dropped here and the newline
    // put back on return, so a file that already has the entry comes back byte for byte and
    // registerScheme can skip the write.
    QList<QByteArray> lines = existing.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    const QByteArray section = "[Default Applications]";
    int sectionAt = -1;
    int end = lines.size();
    // Finds the group as the lines from its header up to the next line that starts with a bracket.
    // If the header occurs more than once the last one is used, because each match restarts the
    // range.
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
            // Accepts key=value and key = value, while a longer key that merely begins with this
            // one does not match.
            if (t.startsWith(key + '=') || t.startsWith(key + ' ')) {
                lines[i] = entry;
                replaced = true;
                break;
            }
        }
        // Directly below the header the new line is sure to be inside the group, whatever follows
        // it.
        if (!replaced)
            lines.insert(sectionAt + 1, entry);
    }
    return lines.join('\n') + '\n';
}

} // namespace

QHash<QString, QString> desktopEntryKeys(const QByteArray &contents)
{
    QHash<QString, QString> keys;
    bool inEntry = false;
    for (const QByteArray &rawLine : contents.split('\n')) {
        const QString line = QString::fromUtf8(rawLine).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        // Another group, such as a desktop action with its own Exec, switches reading off until
        // the main header comes again.
        if (line.startsWith(QLatin1Char('['))) {
            inEntry = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (!inEntry || eq <= 0)
            continue;
        const QString key = line.left(eq).trimmed();
        if (key.contains(QLatin1Char('[')))
            continue; // a localised variant
        const QString raw = line.mid(eq + 1).trimmed();
        QString value;
        for (qsizetype i = 0; i < raw.size(); ++i) {
            const QChar c = raw.at(i);
            // A backslash at the very end has nothing to escape and is kept.
            if (c != QLatin1Char('\\') || i + 1 == raw.size()) {
                value += c;
                continue;
            }
            // The pair is consumed as a unit, so a stored \\n yields a backslash and the letter n,
            // not a line break.
            const QChar next = raw.at(++i);
            switch (next.unicode()) {
            case 's': value += QLatin1Char(' '); break;
            case 'n': value += QLatin1Char('\n'); break;
            case 't': value += QLatin1Char('\t'); break;
            case 'r': value += QLatin1Char('\r'); break;
            case '\\': value += QLatin1Char('\\'); break;
            default: value += c; value += next; break; // not a string escape: kept for the Exec rules
            }
        }
        keys.insert(key, value); // a repeated key: the last counts, as for GLib's reader
    }
    return keys;
}

// Reads the first word and ignores the rest: "/opt/a b" %u gives /opt/a b.
QString execProgram(const QString &exec)
{
    const QString e = exec.trimmed();
    QString program;
    if (e.startsWith(QLatin1Char('"'))) {
        bool closed = false;
        for (qsizetype i = 1; i < e.size(); ++i) {
            QChar c = e.at(i);
            if (c == QLatin1Char('"')) {
                closed = true;
                break;
            }
            if (c == QLatin1Char('\\')) {
                if (i + 1 == e.size())
                    return {};
                c = e.at(++i);
            }
            program += c;
        }
        // Without a closing quote there is no telling where the program ends, so the value counts
        // as malformed.
        if (!closed)
            return {};
    } else {
        qsizetype end = 0;
        while (end < e.size() && e.at(end) != QLatin1Char(' ') && e.at(end) != QLatin1Char('\t'))
            ++end;
        program = e.left(end);
        // Unquoted, the reserved characters may not appear at all.
        static const QString reserved = QStringLiteral("\"'\\><~|&;$*?#()`");
        for (QChar c : program) {
            if (reserved.contains(c))
                return {};
        }
    }
    // Done last, so quoted and unquoted programs are treated alike: 100%% turns back into 100%.
    program.replace(QLatin1String("%%"), QLatin1String("%"));
    return program;
}

namespace {

// Whole list elements are compared, so a type that only begins with ours does not count, and the
// empty element after a trailing semicolon does no harm.
bool listsScheme(const QHash<QString, QString> &keys)
{
    return keys.value(QStringLiteral("MimeType")).split(QLatin1Char(';')).contains(QLatin1String(kMimeType));
}

// The file the desktop would start for an Exec program: an absolute path as
// it is, a bare name through PATH; nothing for a relative path.
QString resolveProgram(const QString &program)
{
    if (program.isEmpty())
        return {};
    if (QFileInfo(program).isAbsolute())
        return program;
    if (program.contains(QLatin1Char('/')))
        return {};
    return QStandardPaths::findExecutable(program);
}

// A file that cannot be opened gives no keys, which both callers treat as an entry that does not
// match. The limit of 64 KiB bounds the work whatever the file's size.
QHash<QString, QString> readEntry(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return desktopEntryKeys(file.read(64 * 1024));
}

} // namespace

QString installedDesktopEntry(const QString &program)
{
    const QString id = QLatin1String(kDesktopEntryId) + QLatin1String(".desktop");
    // The first one found is the one the desktop uses: it shadows the rest.
    const QString path = QStandardPaths::locate(QStandardPaths::GenericDataLocation,
                                                QLatin1String("applications/") + id);
    if (path.isEmpty())
        return {};
    const QHash<QString, QString> keys = readEntry(path);
    if (keys.value(QStringLiteral("Type")) != QLatin1String("Application")
        || keys.value(QStringLiteral("Hidden")) == QLatin1String("true") || !listsScheme(keys)) {
        qCDebug(lcUrl) << "installed entry" << path << "does not handle the scheme";
        return {};
    }
    const QString started = resolveProgram(execProgram(keys.value(QStringLiteral("Exec"))));
    const QString startedFile = started.isEmpty() ? QString() : QFileInfo(started).canonicalFilePath();
    const QString thisFile = QFileInfo(program).canonicalFilePath();
    // Canonical paths make a symlink on PATH and the real executable count as the same file. They
    // are empty for a missing file, and the first check keeps two missing files from comparing
    // equal.
    if (startedFile.isEmpty() || startedFile != thisFile) {
        qCDebug(lcUrl) << "installed entry" << path << "starts another program:" << started;
        return {};
    }
    return path;
}

// A failure with the desktop entry is remembered in ok but does not stop the mimeapps.list step,
// so the default may have been set although false is returned.
bool registerScheme()
{
    const QString program = QCoreApplication::applicationFilePath();
    const QString appsDir = AppPaths::ensureDir(
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QLatin1String("/applications"));
    const QString desktopPath = appsDir + QLatin1Char('/') + QLatin1String(kDesktopFileName);
    bool ok = true;

    const QString installed = installedDesktopEntry(program);
    QString handler;
    if (!installed.isEmpty()) {
        handler = QLatin1String(kDesktopEntryId) + QLatin1String(".desktop");
        // A hidden entry of an earlier start from a build tree would stand
        // beside the menu entry in every "open with" list. Only an entry of
        // ours is removed: hidden, named Velmarinth and handling the scheme.
        if (QFileInfo::exists(desktopPath)) {
            const QHash<QString, QString> keys = readEntry(desktopPath);
            if (keys.value(QStringLiteral("NoDisplay")) == QLatin1String("true")
                && keys.value(QStringLiteral("Name")) == QLatin1String("Velmarinth") && listsScheme(keys)) {
                if (!QFile::remove(desktopPath)) {
                    qCWarning(lcUrl) << "cannot remove the earlier hidden entry" << desktopPath;
                    ok = false;
                }
            } else {
                qCWarning(lcUrl) << desktopPath << "is not an entry this program wrote - leaving it alone";
            }
        }
    } else {
        handler = QLatin1String(kDesktopFileName);
        const QByteArray contents = desktopEntryContents(program).toUtf8();
        QFile current(desktopPath);
        // Writes only if the file is missing, unreadable or different, so ordinary starts leave it
        // alone; a moved executable changes the Exec line and so causes a write.
        if (!current.open(QIODevice::ReadOnly) || current.readAll() != contents)
            ok = writeAtomically(desktopPath, contents);
    }

    const QString configDir = AppPaths::ensureDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation));
    const QString mimeapps = configDir + QLatin1String("/mimeapps.list");
    QByteArray existing;
    QFile list(mimeapps);
    if (list.exists()) {
        // Going on with an empty text would replace the user's whole list with our single entry.
        if (!list.open(QIODevice::ReadOnly)) {
            qCWarning(lcUrl) << "cannot read" << mimeapps << "- leaving it alone";
            return false;
        }
        existing = list.readAll();
        list.close();
    }
    const QByteArray updated = withDefaultHandler(existing, kMimeType, handler.toUtf8());
    // The write stands before "&& ok" so that it runs even after an earlier failure.
    if (updated != existing)
        ok = writeAtomically(mimeapps, updated) && ok;

    if (ok)
        qCDebug(lcUrl) << "Registered velmarinth:// URL scheme (handler:" << handler << "exe:" << program << ")";
    return ok;
}

} // namespace velmarinth::urlscheme
