#pragma once
// The window utilities the capture engine and the recording interface share:
// the list of windows a user can pick for a window recording, keeping a
// window on top, a window's thumbnail, and which windows are the program's
// own.
//
// On X11 every window id is the client window's id (what QWindow::winId()
// gives, cast to quint64), never a window manager's frame. Geometry of a
// WindowRecord is in device-independent pixels: the physical frame bounds
// divided by the primary screen's device pixel ratio.
//
// X11 cannot leave a window out of screen capture, so
// setWindowExcludedFromCapture always fails; the program's own windows are
// kept in ownWindowSet() instead, which the desktop capture masks in
// layered takes and which pointer input uses to leave out clicks on them.
//
// Threads: enumerateWindows, raiseWindowTopmost, windowThumbnail,
// isOwnWindow and trackOwnWindows are called on the GUI thread; each thread
// that calls them talks to the X server over a private connection of its
// own. ownWindowSet() may be read from any thread (see OwnWindowSet.h).

#include "platform/x11/OwnWindowSet.h"

#include <QImage>
#include <QList>
#include <QRect>
#include <QSize>
#include <QString>

namespace velmarinth::recording {

struct WindowRecord {
    quint64 handle = 0;  // the X11 client window id
    QRect geometry;      // frame bounds in device-independent pixels
    QString processName; // base name of the owner's executable, no folder or extension;
                         // empty when it cannot be read
    QString title;
};

// The windows a user can pick, top of the stacking order first: viewable,
// not minimised, on the current virtual desktop, without an owner
// (WM_TRANSIENT_FOR) and not a tool window (utility, toolbar, dock,
// desktop, menu, splash, notification, or kept off the taskbar), with a
// non-empty rectangle and a non-empty title (511 characters at most). The
// program's own windows are listed too: the picker leaves them out with
// isOwnWindow. Empty without an X display.
QList<WindowRecord> enumerateWindows();

// Keeps `window` above normal windows without moving, sizing or activating
// it; with alsoToTop it is also raised to the top of that layer now. A null
// or unknown window is left alone.
void raiseWindowTopmost(quint64 window, bool alsoToTop);

// X11 has no capture exclusion: always false.
bool setWindowExcludedFromCapture(quint64 window, bool exclude);

// A picture of the window (with its frame) scaled to fit maxSize, keeping
// its aspect ratio. Null for a null, unknown, minimised or hidden window,
// for a frame not larger than 1 x 1, wider or taller than 16384 pixels or
// larger than 16,777,216 pixels, and for a window whose program does not
// answer a _NET_WM_PING within 120 ms (a hung program draws nothing).
// Blocks for at most that probe plus one image read. Under a compositing
// manager the picture is right also where other windows cover the window;
// without one the covered parts cannot be read (they come out black or as
// the server leaves them).
QImage windowThumbnail(quint64 window, QSize maxSize);

// True for the program's own windows: _NET_WM_PID is this process (on this
// machine), or the window is in ownWindowSet(). The picker's name filter
// ("Velmarinth") misses the executable's name on Linux; this does not.
bool isOwnWindow(quint64 window);

// The program's own visible top-level windows with their frames.
platform::x11::OwnWindowSet &ownWindowSet();

// Starts keeping ownWindowSet() up to date from the application's window
// events (once; later calls only answer). True when that runs: Qt on its
// xcb platform with a reachable display.
bool trackOwnWindows();

} // namespace velmarinth::recording
