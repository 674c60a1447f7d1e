#pragma once
// The "velmarinth://" URL scheme: one process-wide handler, delivery from the
// command line and from later instances, and registration with the desktop
// (an XDG .desktop file made the default x-scheme-handler). GUI thread only.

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

// Writes velmarinth.desktop into the user's applications folder and makes it
// the default handler in mimeapps.list. Returns false (logged) on failure.
bool registerScheme();

// Desktop-entry Exec quoting of one argument ("a b" -> "\"a b\"", with the
// reserved characters escaped) and the escaping the file format adds on top.
QString quoteExecArgument(const QString &arg);
QString desktopEntryContents(const QString &programPath);

// A URL as it may appear in the log: query and fragment carry OAuth codes.
QString redactedForLog(const QUrl &url);

inline constexpr const char *kDesktopFileName = "velmarinth.desktop";
inline constexpr const char *kMimeType = "x-scheme-handler/velmarinth";

} // namespace velmarinth::urlscheme
