#pragma once
// The "velmarinth://" URL scheme: one process-wide handler, delivery from the
// command line and from later instances, and registration with the desktop
// (an XDG .desktop file made the default x-scheme-handler). GUI thread only.

#include <QHash>
#include <QString>
#include <QUrl>

#include <functional>

namespace velmarinth::urlscheme {

using Handler = std::function<void(const QUrl &)>;

struct HandlerStorage {
    Handler handler;
};

HandlerStorage &handlerStorage();
void setHandler(HandlerStorage &storage, Handler handler);
void dispatchUrl(HandlerStorage &storage, const QUrl &url);
void handleCommandLineUrl(HandlerStorage &storage);

// The first argument from the second on that starts with "velmarinth://"
// (ignoring case); empty when there is none.
QString findUrlArgument(const QStringList &arguments);

// Makes this program the default handler of the scheme in mimeapps.list.
// When an installed menu entry starts this program and handles the scheme
// (installedDesktopEntry), that entry is named and a hidden entry written by
// an earlier start is removed, so nothing doubles or shadows the menu entry.
// Otherwise (a build tree, or an installed entry of another copy) the hidden
// velmarinth.desktop naming this program is written into the user's
// applications folder and named. Returns false (logged) on failure.
bool registerScheme();

// The path of the installed menu entry ("app.velmarinth.Velmarinth.desktop",
// the first found in the XDG data folders' applications/, as the desktop
// finds it) when it is an application entry, not hidden, lists the scheme
// in MimeType and its Exec starts `program` (an absolute path, or a bare name
// found on PATH, naming the same file); empty otherwise.
QString installedDesktopEntry(const QString &program);

// The keys of a desktop file's [Desktop Entry] group, values unescaped
// ("\s", "\n", "\t", "\r", "\\"); localised keys are left out, and of
// a repeated key the last counts (as the desktop's own reader has it).
QHash<QString, QString> desktopEntryKeys(const QByteArray &contents);
// The program of an (unescaped) Exec value: its first argument with the Exec
// quoting undone; empty when the value is malformed.
QString execProgram(const QString &exec);

// Desktop-entry Exec quoting of one argument ("a b" -> "\"a b\"", with the
// reserved characters escaped) and the escaping the file format adds on top.
QString quoteExecArgument(const QString &arg);
QString desktopEntryContents(const QString &programPath);

// A URL as it may appear in the log: query and fragment carry OAuth codes.
QString redactedForLog(const QUrl &url);

// The hidden entry written for a program that has no installed one.
inline constexpr const char *kDesktopFileName = "velmarinth.desktop";
inline constexpr const char *kMimeType = "x-scheme-handler/velmarinth";

} // namespace velmarinth::urlscheme
