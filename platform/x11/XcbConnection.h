#pragma once
// A private connection to the X server, apart from the one Qt's xcb platform
// keeps: the window utilities, the own-window tracker and pointer input each
// talk to the server through one of these, so they never read events Qt is
// waiting for and never wait behind Qt's requests.
//
// Threads: a connection belongs to the thread that opened it; every member
// is called on that thread. (xcb itself is thread-safe, but the atom cache
// and the reply helpers here are not.)

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace velmarinth::platform::x11 {

// Owns one reply or event that xcb allocated with malloc.
template <typename T>
using XcbReply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
XcbReply<T> makeReply(T *reply)
{
    return XcbReply<T>(reply, &std::free);
}

class XcbConnection {
public:
    XcbConnection() = default;
    ~XcbConnection();
    XcbConnection(const XcbConnection &) = delete;
    XcbConnection &operator=(const XcbConnection &) = delete;

    // Connects to `display` (":N"), or to $DISPLAY when it is empty. False
    // with the reason when there is no display or the server refuses.
    bool open(const QString &display = {}, QString *error = nullptr);
    void close();
    // Open and not broken (a broken connection fails every request).
    bool isUsable() const;

    xcb_connection_t *get() const { return m_connection; }
    xcb_window_t root() const { return m_root; }
    const xcb_screen_t *screen() const { return m_screen; }
    // File descriptor to poll for events.
    int fileDescriptor() const;

    // Drops whatever the server sent that nobody asked for (errors of
    // requests without a reply, for windows that went away meanwhile), so
    // that nothing piles up on a connection that never reads events.
    void discardEvents();

    // Interned atom (cached); XCB_ATOM_NONE when the server does not answer.
    xcb_atom_t atom(const char *name);
    // The same without creating the atom: XCB_ATOM_NONE when no client ever
    // named it (then no window can carry a property of that name either).
    xcb_atom_t existingAtom(const char *name);

    // Property readers. Each is one round trip; false when the window has no
    // such property, it has another type or format, or the window is gone.
    bool cardinals(xcb_window_t window, xcb_atom_t property, xcb_atom_t type, QList<quint32> *values,
                   quint32 maxItems = 4096);
    bool cardinal(xcb_window_t window, xcb_atom_t property, xcb_atom_t type, quint32 *value);
    // A text property of type UTF8_STRING, STRING (Latin-1) or
    // COMPOUND_TEXT (read as Latin-1), at most maxBytes long.
    bool text(xcb_window_t window, xcb_atom_t property, QString *value, quint32 maxBytes = 4096);

    // The top-level window that holds `window`: the ancestor whose parent is
    // the root (a window manager's frame, or the window itself when nothing
    // reparented it). 0 when the window does not exist.
    xcb_window_t topLevelAncestor(xcb_window_t window);
    // The same for several windows at once, in their order: the questions of
    // one level of the tree go out together, so a capture thread asking for
    // every frame with each picture waits one round trip per level, not one
    // per window and level.
    QList<xcb_window_t> topLevelAncestors(const QList<xcb_window_t> &windows);

    // The window manager that claims the screen through
    // _NET_SUPPORTING_WM_CHECK, or 0 when none runs.
    xcb_window_t windowManagerCheckWindow();

    // Whether a compositing manager claims the screen (owns the selection
    // _NET_WM_CM_S<screen>): only then do translucent windows blend with
    // what lies below them; without one their transparent pixels show black.
    bool compositingManagerRunning();

private:
    xcb_connection_t *m_connection = nullptr;
    const xcb_screen_t *m_screen = nullptr;
    xcb_window_t m_root = 0;
    int m_screenNumber = 0;
    QHash<QByteArray, xcb_atom_t> m_atoms;
};

} // namespace velmarinth::platform::x11
