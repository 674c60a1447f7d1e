#pragma once
// The program's own visible top-level windows on the X server: main window,
// floating bubbles, toolbars, and override-redirect popups such as menus and
// tooltips. X11 cannot leave a window out of screen capture, so this set is
// what the capture masks in layered takes, and what pointer input uses to
// leave out clicks on the program's own windows.
//
// Each entry maps the client window (QWindow::winId()) to the top-level
// window on the root that holds it: the window manager's frame, or the
// window itself for popups and when no window manager runs. The frame is
// what the server reports under the pointer and what covers the screen.
//
// Threads: the GUI thread writes (OwnWindowTracker, from show, hide, move
// and expose events); any thread reads. Every member takes the set's mutex
// for its whole run, so a reader sees each update whole.

#include <QList>
#include <QRect>
#include <QtGlobal>

#include <mutex>

namespace velmarinth::platform::x11 {

struct OwnWindow {
    quint64 client = 0;  // the window's own X id
    quint64 frame = 0;   // the child of the root that holds it
    QRect frameBounds;   // the frame on the root, physical pixels

    bool operator==(const OwnWindow &) const = default;
};

class OwnWindowSet {
public:
    // The set of this process's windows.
    static OwnWindowSet &instance();

    OwnWindowSet() = default;
    OwnWindowSet(const OwnWindowSet &) = delete;
    OwnWindowSet &operator=(const OwnWindowSet &) = delete;

    // Adds the window, or replaces its entry (same client id).
    void insertOrUpdate(const OwnWindow &window);
    void remove(quint64 client);
    void clear();

    bool containsFrame(quint64 frame) const;
    bool containsClient(quint64 client) const;
    // A copy of the entries, in the order they were first shown.
    QList<OwnWindow> windows() const;
    // Grows with every change, so a reader can keep its copy until it moves.
    quint64 generation() const;

private:
    mutable std::mutex m_mutex;
    QList<OwnWindow> m_windows;
    quint64 m_generation = 0;
};

} // namespace velmarinth::platform::x11
