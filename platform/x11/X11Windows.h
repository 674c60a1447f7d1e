#pragma once
// What the X server and its window manager (through the EWMH and ICCCM
// properties) say about top-level windows, and the few requests the window
// utilities make of them: keep a window above the others, probe whether its
// program still answers, read its pixels.
//
// Window ids are X11 client ids (what _NET_CLIENT_LIST and QWindow::winId()
// name), never a window manager's frame, except where a function says
// "frame". Geometry is in physical pixels on the root window.
//
// Threads: every function runs on the thread that owns the connection it is
// given (see XcbConnection.h). They keep no state of their own.

#include "platform/x11/XcbConnection.h"

#include <QImage>
#include <QList>
#include <QRect>
#include <QString>

namespace velmarinth::platform::x11 {

// The facts about one client window that the window list filters on.
struct ClientWindowFacts {
    bool exists = false;        // false: nothing else is filled
    bool viewable = false;      // mapped, and every ancestor mapped
    bool overrideRedirect = false; // a popup or tooltip the window manager never sees
    bool inputOnly = false;     // a window without pixels
    bool hidden = false;        // minimised: _NET_WM_STATE_HIDDEN or WM_STATE Iconic
    bool otherDesktop = false;  // on a virtual desktop other than the current one
    bool owned = false;         // WM_TRANSIENT_FOR names a window (a dialog's owner)
    bool toolWindow = false;    // utility, toolbar, dock, desktop, menu, splash or
                                // notification type, or kept out of the taskbar
    QRect frameBounds;          // the client plus the frame extents the window manager reports
    QString title;              // _NET_WM_NAME, else WM_NAME
    qint64 pid = -1;            // _NET_WM_PID, when the window's program runs on this machine
};

// Reads the facts of one client window, `titleLimit` characters of title at
// most.
ClientWindowFacts readClientWindowFacts(XcbConnection &connection, quint64 client, int titleLimit = 511);

// Candidate top-level windows, top of the stacking order first: the window
// manager's _NET_CLIENT_LIST_STACKING (bottom to top, so reversed), else its
// _NET_CLIENT_LIST; without a window manager the root's children.
QList<quint64> topLevelClients(XcbConnection &connection);

// The base name (no folder, no extension) of the executable of a process on
// this machine; empty when it cannot be read (another user's process, one
// that has ended).
QString executableBaseName(qint64 pid);

// True when `window` belongs to this process: its _NET_WM_PID is ours and
// it was made on this machine (WM_CLIENT_MACHINE, when set, is our host).
bool isOwnProcessWindow(XcbConnection &connection, quint64 window);

// Where a top-level window's frame is: the ancestor that is a child of the
// root, and its rectangle on the root. False when the window is gone.
bool frameOf(XcbConnection &connection, quint64 client, quint64 *frame, QRect *bounds);

// Lets pointer input through the window manager's frame of `client` (an
// empty input shape on the frame), as the client's own empty input shape
// does for the client: a frame ignores the shape of what it holds. Without
// a frame (no window manager) nothing is done. False when the window is gone
// or the server lacks XFixes 2; true when there is nothing left to do.
bool passInputThroughFrame(XcbConnection &connection, quint64 client);

// Keeps `client` above normal windows without moving, sizing or activating
// it: a _NET_WM_STATE "add _NET_WM_STATE_ABOVE" request to the window
// manager (or the property itself while the window is not mapped yet); with
// alsoToTop, a restack to the top of its layer as well. Without a window
// manager only the restack happens. False for a window that does not exist.
bool raiseAbove(XcbConnection &connection, quint64 client, bool alsoToTop);

// False only when the window lists _NET_WM_PING in WM_PROTOCOLS and its
// program does not answer the ping within `timeoutMs` (it hangs). A window
// without the protocol cannot be probed and counts as answering.
bool answersPing(XcbConnection &connection, quint64 client, int timeoutMs);

// The pixels of a top-level frame (from frameOf) as RGB32. Taken from the
// frame's composited pixmap when a compositing manager redirects it (right
// also while the window is covered), else read from the window on the
// screen, where what covered parts hold is up to the server (Xvfb gives
// black). Parts off the screen are black. Null when the frame is not
// viewable, its depth is not 24 or 32 bits, or the server refuses.
QImage grabFrame(XcbConnection &connection, quint64 frame, const QRect &bounds);

} // namespace velmarinth::platform::x11
