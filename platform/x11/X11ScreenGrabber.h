#pragma once
// Pictures of the X11 desktop for screen recording: a rectangle of the root
// window (any monitor), or one top-level window through its Composite
// pixmap (right also while other windows cover it), with the pointer drawn
// in from XFixes. Images come back as QImage::Format_RGB32: depth-24
// ZPixmap on a little-endian machine is B, G, R, X, and the X byte is
// undefined, so it is never read as alpha.
//
// Reads go through MIT-SHM when the server offers it (a segment made
// private and marked for removal right after the server attached it, so a
// crash leaks nothing), else plain GetImage. Every request's error is
// checked and answered with false; nothing goes to an Xlib-style error
// handler that would end the process.
//
// The program's own windows can be masked out of a picture: each masked
// rectangle is redrawn from the Composite pixmaps of the windows beneath it
// (bottom to top, over black), or, without Composite, from the last pixels
// seen there uncovered (black at first).
//
// Threads: a grabber is opened on one thread and may be handed to another
// before use (the capture source opens it on the GUI thread to learn sizes,
// then its capture thread uses it alone). Never used by two threads at once.

#include "platform/x11/XcbConnection.h"

#include <QImage>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QString>

#include <xcb/xcb.h>

#include <memory>

namespace velmarinth::platform::x11 {

// Whether desktop capture can run in this session: false with the reason in
// a Wayland session (the X server there sees only X clients) and without an
// X display.
bool desktopCaptureSupported(QString *why = nullptr);

class X11ScreenGrabber {
public:
    X11ScreenGrabber();
    ~X11ScreenGrabber();
    X11ScreenGrabber(const X11ScreenGrabber &) = delete;
    X11ScreenGrabber &operator=(const X11ScreenGrabber &) = delete;

    // Connects to `display` (empty: $DISPLAY) and asks which extensions the
    // server has. False with the reason when there is no usable display or
    // its pixels are not 32 bits each.
    bool open(const QString &display = {}, QString *error = nullptr);
    bool isOpen() const;
    bool hasShm() const { return m_shmAvailable; }
    bool hasComposite() const { return m_compositeAvailable; }
    bool hasCursor() const { return m_xfixesAvailable; }

    // The whole root window.
    QRect rootRect() const;
    // The primary monitor in root pixels: the RandR monitor marked primary,
    // else the primary output's CRTC, else the first active CRTC, else the
    // root.
    QRect primaryOutputRect();

    // The top-level window (WM frame or the window itself) that holds the
    // client window, and its outer rectangle on the root. False when the
    // window is gone.
    bool frameOf(quint64 client, quint64 *frame, QRect *frameRect);

    // `rect` of the root into *image (resized to rect's size when needed);
    // parts outside the root are black. False when the read failed (the
    // image may then hold part of a picture).
    bool grabRoot(const QRect &rect, QImage *image, QString *error = nullptr);
    // The window (with its frame) into *image at its current size, and its
    // rectangle on the root. Through the Composite pixmap when the server
    // has Composite (named again whenever the frame's size or mapping
    // changed), else from the root. False when the window is gone or
    // unmapped: the caller keeps its last picture.
    bool grabWindow(quint64 client, QImage *image, QRect *frameRect, QString *error = nullptr);

    // Draws the pointer's current image at its place into a picture whose
    // top-left pixel is `origin` on the root. Nothing without XFixes or when
    // the pointer is elsewhere.
    void drawCursor(QImage *image, const QPoint &origin);

    // Masks the windows (top-level frame ids) out of a picture whose top-left
    // pixel is `origin` on the root: each frame's rectangle is redrawn from
    // what lies beneath it (see above). `except` is a frame never masked
    // (the captured window). Returns how many frames were masked.
    int maskFrames(QImage *image, const QPoint &origin, const QList<quint64> &frames, quint64 except = 0);

    xcb_connection_t *connection() const { return m_conn.get(); }
    XcbConnection &xcb() { return m_conn; }

private:
    struct Shm;
    struct NamedPixmap;
    bool readDrawable(xcb_drawable_t drawable, const QRect &rect, QImage *into, const QPoint &at, QString *error);
    bool ensureShm(int bytes);
    void releaseShm();
    void releasePixmap();
    bool windowPixmap(xcb_window_t frame, const QSize &size, xcb_pixmap_t *pixmap);

    XcbConnection m_conn;
    bool m_shmAvailable = false;
    bool m_compositeAvailable = false;
    bool m_xfixesAvailable = false;
    bool m_randrAvailable = false;
    std::unique_ptr<Shm> m_shm;
    // The captured window's named pixmap and what it was named for.
    xcb_window_t m_pixmapFrame = 0;
    xcb_pixmap_t m_pixmap = 0;
    QSize m_pixmapSize;
    // Frames this grabber redirected (automatic): the server keeps their
    // contents off screen for as long as this connection lives.
    QList<xcb_window_t> m_redirected;
    // Pixels last seen at masked places, for a server without Composite.
    QImage m_lastUncovered;
    QPoint m_lastUncoveredOrigin;
};

} // namespace velmarinth::platform::x11
