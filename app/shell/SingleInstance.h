#pragma once
// One running instance per user. The first instance holds the marker and
// listens for URLs; a later one hands its URL over and exits. Both the marker
// and the socket live in the user's private runtime directory, and the
// listener refuses peers of another user. GUI thread.

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>

class QLocalServer;

namespace velmarinth {

class SingleInstance {
public:
    enum class Role { First, Later, Unprotected };

    // "Velmarinth.%1" with the first 8 hex digits of SHA-1(user name), the
    // user name being USER when set (even empty), else USERNAME.
    static QString instanceKey();
    static QString socketPath();
    static QString markerPath();

    static Role claim();

    // Later instance: connect, write the URL (UTF-8, may be empty), disconnect;
    // each step waits at most 500 ms. Returns whether the bytes were sent.
    static bool handOff(const QString &url);

    // First instance: listen under the key; each accepted connection's bytes
    // of one ready-read are one URL, trimmed, parsed tolerantly, and passed to
    // the callback when the scheme is "velmarinth". Returns the server, or
    // null after logging "Single-instance listener failed to bind: %s".
    static QLocalServer *listen(QObject *parent, std::function<void(const QUrl &)> onUrl);
};

} // namespace velmarinth
