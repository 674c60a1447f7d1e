#pragma once
// A private desktop for the gui tests that need a window manager (focus,
// full screen, frames): a private Xvfb plus openbox with the tests' minimal
// configuration (openbox-rc.xml: no key or drag bindings of its own). Both
// end with the object, also when the test fails half-way or crashes.

#include "tests/support/XvfbServer.h"

#include <QImage>
#include <QProcess>
#include <QSize>
#include <QString>

#include <functional>
#include <memory>

#include <sys/types.h>

namespace velmarinth::test {

class DesktopSession {
public:
    DesktopSession() = default;
    ~DesktopSession();
    DesktopSession(const DesktopSession &) = delete;
    DesktopSession &operator=(const DesktopSession &) = delete;

    // Starts the X server, then the window manager, and waits until the
    // manager has announced itself on the root window.
    bool start(const QSize &screen = QSize(1920, 1080));
    // After start(): the xcompmgr compositor on the desktop, for the tests
    // that judge what translucent windows and shadows look like; returns
    // once it owns the screen's compositing selection (_NET_WM_CM_S0), so
    // what follows sees a composited screen however slow the machine.
    // stopCompositor() ends it and waits until the selection is free again;
    // stop() ends it before the window manager.
    bool startCompositor();
    void stopCompositor();
    // Whether some client owns the screen's compositing selection.
    bool compositorOwnsScreen() const;
    void stop();

    QString display() const { return m_xvfb.display(); }
    // The X server's process (-1 when none runs), for tests that take the
    // display away.
    pid_t serverPid() const { return m_xvfb.pid(); }
    QString error() const { return m_error; }

    // Runs an X client (xdotool, xprop, xwininfo) on this display; returns
    // its exit code and its standard output in *output.
    int x(const QString &program, const QStringList &args, QByteArray *output = nullptr, int timeoutMs = 20000) const;

private:
    XvfbServer m_xvfb;
    pid_t m_openbox = -1;
    std::unique_ptr<QProcess> m_compositor;
    QString m_error;
};

// Screenshots taken again (every 200 ms, up to `timeoutMs`) until `shows`
// accepts one: what a test awaits reaches the X server's picture some frames
// after the program changed it, later on a loaded machine. The last one
// either way, for the test's own judgement.
QImage retakeUntil(const std::function<QImage()> &take, const std::function<bool(const QImage &)> &shows,
                   int timeoutMs = 20000);

} // namespace velmarinth::test
