#pragma once
// Keeps OwnWindowSet::instance() up to date from the program's own windows:
// an application-wide event filter that sees every top-level QWindow's show,
// hide, expose, move and resize, and asks the X server (on a private
// connection) which frame holds the window and where it is.
//
// Only on Qt's xcb platform; elsewhere (offscreen, Wayland) the program's
// windows are no X windows and the set stays empty.
//
// Threads: GUI thread only (it filters the GUI thread's events).

#include "platform/x11/XcbConnection.h"

#include <QObject>

class QWindow;

namespace velmarinth::platform::x11 {

class OwnWindowTracker : public QObject {
public:
    // Installs the tracker on the application once (later calls only
    // answer) and reads the windows already shown. True when tracking runs:
    // a QGuiApplication on the xcb platform whose display this side can
    // open.
    static bool ensureInstalled();
    // Reads every visible top-level window again.
    static void refresh();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    OwnWindowTracker() = default;
    void update(QWindow *window);
    void readAll();

    XcbConnection m_connection;
};

} // namespace velmarinth::platform::x11
