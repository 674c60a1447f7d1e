/*
 * Reads pictures of the X screen or of a single window into 32-bit images, can paint the pointer
 * on them and can take given windows out again. Opening checks the pixel layout and which
 * extensions the server has; the later calls choose their path by those flags. Pixels travel
 * through a shared memory segment where possible and through plain GetImage otherwise. Windows are
 * read from Composite pixmaps, which also hold covered parts, or else from the root. The segment
 * and the last window's pixmap are kept between grabs and replaced when they no longer fit.
 */
#include "platform/x11/X11ScreenGrabber.h"

#include <QGuiApplication>
#include <QPainter>

#include <xcb/composite.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>

namespace velmarinth::platform::x11 {

namespace {

// Always returns false, so a caller can store the reason and leave in one statement. A null error
// is allowed.
bool failWith(QString *error, const QString &text)
{
    if (error)
        *error = text;
    return false;
}

bool extensionPresent(xcb_connection_t *c, xcb_extension_t *ext)
{
    const xcb_query_extension_reply_t *reply = xcb_get_extension_data(c, ext);
    // The reply belongs to xcb's cache and must not be freed, unlike the replies wrapped in
    // makeReply.
    return reply && reply->present;
}

} // namespace

bool desktopCaptureSupported(QString *why)
{
    const QString platform = QGuiApplication::platformName();
    // Any one sign is enough. Wayland is tested first because such a session usually offers
    // XWayland too, where DISPLAY is set and the program may itself run on xcb.
    const bool wayland = platform.startsWith(QLatin1String("wayland"))
                         || qgetenv("XDG_SESSION_TYPE").trimmed().toLower() == "wayland"
                         || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    if (wayland)
        return failWith(why, QStringLiteral("Desktop recording needs an X11 session: Wayland sessions cannot be "
                                            "captured. Log in with an X11 (Xorg) session to record the desktop."));
    // The name is empty while there is no QGuiApplication; then the environment alone decides.
    if (!platform.isEmpty() && platform != QLatin1String("xcb"))
        return failWith(why, QStringLiteral("Desktop recording needs the X11 display; this program runs on the "
                                            "\"%1\" platform, which has no screen to capture.").arg(platform));
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return failWith(why, QStringLiteral("Desktop recording needs an X11 display; none is set (DISPLAY)."));
    return true;
}

struct X11ScreenGrabber::Shm {
    // The server's name for the segment, while id is the kernel's. Each side attaches and detaches
    // on its own.
    xcb_shm_seg_t seg = 0;
    int id = -1;
    quint8 *memory = nullptr;
    int bytes = 0;
};

X11ScreenGrabber::X11ScreenGrabber() = default;

X11ScreenGrabber::~X11ScreenGrabber()
{
    // Runs while m_conn is still alive, since members are destroyed only after this body.
    releasePixmap();
    releaseShm();
    // Closing the connection ends its redirections and frees its pixmaps.
}

bool X11ScreenGrabber::open(const QString &display, QString *error)
{
    if (!m_conn.open(display, error))
        return false;
    xcb_connection_t *c = m_conn.get();
    const xcb_setup_t *setup = xcb_get_setup(c);
    const quint8 depth = m_conn.screen()->root_depth;
    // Depth and storage size differ: depth 24 is mostly stored in 32 bits, but a server may pack
    // it into 24. The copying code counts on 4 bytes per pixel and on the byte order of
    // Format_RGB32.
    bool bpp32 = false;
    for (xcb_format_iterator_t it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
        if (it.data->depth == depth)
            bpp32 = it.data->bits_per_pixel == 32;
    if (!bpp32 || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
        m_conn.close();
        return failWith(error, QStringLiteral("the X display's pixels are not 32-bit little-endian (depth %1)").arg(depth));
    }
    // Sends the four extension queries together, so the checks below do not each wait for a round
    // trip of their own.
    xcb_prefetch_extension_data(c, &xcb_shm_id);
    xcb_prefetch_extension_data(c, &xcb_composite_id);
    xcb_prefetch_extension_data(c, &xcb_xfixes_id);
    xcb_prefetch_extension_data(c, &xcb_randr_id);
    m_shmAvailable = extensionPresent(c, &xcb_shm_id) && !qEnvironmentVariableIsSet("VELMARINTH_X11_NO_SHM");
    if (m_shmAvailable) {
        auto v = makeReply(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
        m_shmAvailable = bool(v);
    }
    m_compositeAvailable = extensionPresent(c, &xcb_composite_id) && !qEnvironmentVariableIsSet("VELMARINTH_X11_NO_COMPOSITE");
    if (m_compositeAvailable) {
        auto v = makeReply(xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
        // Naming a window's pixmap came with Composite 0.2: a server answering 0.4 passes, 0.1
        // does not.
        m_compositeAvailable = v && (v->major_version > 0 || v->minor_version >= 2);
    }
    m_xfixesAvailable = extensionPresent(c, &xcb_xfixes_id);
    if (m_xfixesAvailable) {
        auto v = makeReply(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
        m_xfixesAvailable = v && v->major_version >= 1;
    }
    m_randrAvailable = extensionPresent(c, &xcb_randr_id);
    if (m_randrAvailable) {
        auto v = makeReply(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
        // The primary output and the current screen resources are RandR 1.3 requests. The monitor
        // list needs 1.5, which is why its absence is handled where it is asked for.
        m_randrAvailable = v && (v->major_version > 1 || v->minor_version >= 3);
    }
    return true;
}

bool X11ScreenGrabber::isOpen() const
{
    return m_conn.isUsable();
}

QRect X11ScreenGrabber::rootRect() const
{
    const xcb_screen_t *s = m_conn.screen();
    return s ? QRect(0, 0, s->width_in_pixels, s->height_in_pixels) : QRect();
}

// Tries the primary monitor, then the primary output's CRTC, then the first CRTC that shows
// anything, and settles for the whole root. Results are clipped to the root so they can be grabbed
// directly.
QRect X11ScreenGrabber::primaryOutputRect()
{
    const QRect root = rootRect();
    if (!m_randrAvailable || !isOpen())
        return root;
    xcb_connection_t *c = m_conn.get();
    auto monitors = makeReply(
        xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, m_conn.root(), 1), nullptr));
    // A server older than RandR 1.5 answers with an error, which leaves this null and leads on to
    // the output requests.
    if (monitors) {
        for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem; xcb_randr_monitor_info_next(&it))
            if (it.data->primary && it.data->width > 0 && it.data->height > 0)
                return QRect(it.data->x, it.data->y, it.data->width, it.data->height).intersected(root);
    }
    auto crtcRect = [&](xcb_randr_crtc_t crtc) -> QRect {
        if (!crtc)
            return {};
        auto info = makeReply(xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, crtc, XCB_CURRENT_TIME), nullptr));
        // A CRTC that is switched off reports a size of zero.
        if (!info || info->width == 0 || info->height == 0)
            return {};
        return QRect(info->x, info->y, info->width, info->height).intersected(root);
    };
    auto primary = makeReply(xcb_randr_get_output_primary_reply(c, xcb_randr_get_output_primary(c, m_conn.root()), nullptr));
    if (primary && primary->output) {
        auto output = makeReply(xcb_randr_get_output_info_reply(
            c, xcb_randr_get_output_info(c, primary->output, XCB_CURRENT_TIME), nullptr));
        if (output) {
            const QRect r = crtcRect(output->crtc);
            if (!r.isEmpty())
                return r;
        }
    }
    auto resources = makeReply(xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, m_conn.root()), nullptr));
    if (resources) {
        const xcb_randr_crtc_t *crtcs = xcb_randr_get_screen_resources_current_crtcs(resources.get());
        const int n = xcb_randr_get_screen_resources_current_crtcs_length(resources.get());
        for (int i = 0; i < n; ++i) {
            const QRect r = crtcRect(crtcs[i]);
            if (!r.isEmpty())
                return r;
        }
    }
    return root;
}

bool X11ScreenGrabber::frameOf(quint64 client, quint64 *frame, QRect *frameRect)
{
    if (!isOpen() || client == 0)
        return false;
    xcb_connection_t *c = m_conn.get();
    const xcb_window_t top = m_conn.topLevelAncestor(xcb_window_t(client));
    if (!top)
        return false;
    // The window found is a child of the root, so its position is already in root coordinates.
    auto geometry = makeReply(xcb_get_geometry_reply(c, xcb_get_geometry(c, top), nullptr));
    if (!geometry)
        return false;
    const int border = geometry->border_width;
    if (frame)
        *frame = top;
    // X gives the position of the border's outer corner but the size without the border: 800x600
    // with a border of 2 covers 804x604.
    if (frameRect)
        *frameRect = QRect(geometry->x, geometry->y, geometry->width + 2 * border, geometry->height + 2 * border);
    return true;
}

bool X11ScreenGrabber::ensureShm(int bytes)
{
    if (!m_shmAvailable)
        return false;
    // The segment only grows. One made for 1920x1080, 8294400 bytes, also serves a later 800x600
    // read of 1920000.
    if (m_shm && m_shm->bytes >= bytes)
        return true;
    releaseShm();
    xcb_connection_t *c = m_conn.get();
    auto shm = std::make_unique<Shm>();
    shm->id = shmget(IPC_PRIVATE, size_t(bytes), IPC_CREAT | 0600);
    if (shm->id < 0)
        return false;
    void *memory = shmat(shm->id, nullptr, 0);
    // shmat reports failure as -1, not as null. The segment is then removed by hand because no one
    // is attached to it.
    if (memory == reinterpret_cast<void *>(-1)) {
        shmctl(shm->id, IPC_RMID, nullptr);
        return false;
    }
    shm->memory = static_cast<quint8 *>(memory);
    shm->bytes = bytes;
    shm->seg = xcb_generate_id(c);
    // Not read-only: the server writes the pictures into the segment.
    xcb_generic_error_t *err = xcb_request_check(c, xcb_shm_attach_checked(c, shm->seg, quint32(shm->id), 0));
    // Attached or not, the segment goes away with its last user: nothing
    // outlives a crash.
    shmctl(shm->id, IPC_RMID, nullptr);
    if (err) {
        std::free(err);
        shmdt(shm->memory);
        // A server that cannot attach (another host, another namespace)
        // never will: read with GetImage from now on.
        m_shmAvailable = false;
        return false;
    }
    m_shm = std::move(shm);
    return true;
}

void X11ScreenGrabber::releaseShm()
{
    if (!m_shm)
        return;
    // The server's side is detached only while the connection works; our own mapping is always
    // undone. With both gone the kernel frees the segment, which was marked for removal when it
    // was attached.
    if (isOpen())
        xcb_shm_detach(m_conn.get(), m_shm->seg);
    shmdt(m_shm->memory);
    m_shm.reset();
}

void X11ScreenGrabber::releasePixmap()
{
    // On a dead connection the server has already freed the pixmap, so only the fields are reset.
    if (m_pixmap && isOpen())
        xcb_free_pixmap(m_conn.get(), m_pixmap);
    m_pixmap = 0;
    m_pixmapFrame = 0;
    m_pixmapSize = QSize();
}

// Copies `rect` of the drawable into `into` with its top-left at `at`.
bool X11ScreenGrabber::readDrawable(xcb_drawable_t drawable, const QRect &rect, QImage *into, const QPoint &at,
                                    QString *error)
{
    // Nothing to read counts as success: a grab that lies wholly off the screen keeps its black
    // picture.
    if (rect.isEmpty())
        return true;
    xcb_connection_t *c = m_conn.get();
    const int stride = rect.width() * 4;
    const quint8 *pixels = nullptr;
    // Declared outside the branch because pixels may point into this reply, which has to live
    // until the rows are copied.
    XcbReply<xcb_get_image_reply_t> plain = makeReply<xcb_get_image_reply_t>(nullptr);
    if (ensureShm(stride * rect.height())) {
        xcb_generic_error_t *err = nullptr;
        auto reply = makeReply(xcb_shm_get_image_reply(
            c,
            xcb_shm_get_image(c, drawable, qint16(rect.x()), qint16(rect.y()), quint16(rect.width()),
                              quint16(rect.height()), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, m_shm->seg, 0),
            &err));
        if (!reply) {
            const int code = err ? err->error_code : 0;
            std::free(err);
            return failWith(error, QStringLiteral("reading the screen failed (X error %1)").arg(code));
        }
        // The segment may be larger than the picture and hold older bytes behind it; only stride
        // times height of it is used.
        pixels = m_shm->memory;
    } else {
        xcb_generic_error_t *err = nullptr;
        plain = makeReply(xcb_get_image_reply(
            c,
            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, qint16(rect.x()), qint16(rect.y()),
                          quint16(rect.width()), quint16(rect.height()), ~0u),
            &err));
        if (!plain) {
            const int code = err ? err->error_code : 0;
            std::free(err);
            return failWith(error, QStringLiteral("reading the screen failed (X error %1)").arg(code));
        }
        // Guards the copy against reading past the reply: 100x50 pixels need 20000 bytes.
        if (xcb_get_image_data_length(plain.get()) < stride * rect.height())
            return failWith(error, QStringLiteral("the X server sent a short image"));
        pixels = xcb_get_image_data(plain.get());
    }
    // Wraps the bytes without copying them, so it is valid only as long as the segment or reply
    // behind it.
    const QImage source(pixels, rect.width(), rect.height(), stride, QImage::Format_RGB32);
    // Clipped to the destination, then mapped back by subtracting the offset: with at.x() of -5
    // the target starts at column 0 and the source at column 5.
    const QRect target = QRect(at, rect.size()).intersected(into->rect());
    for (int y = target.top(); y <= target.bottom(); ++y)
        std::memcpy(into->scanLine(y) + target.left() * 4,
                    source.constScanLine(y - at.y()) + (target.left() - at.x()) * 4, size_t(target.width()) * 4);
    return true;
}

bool X11ScreenGrabber::grabRoot(const QRect &rect, QImage *image, QString *error)
{
    if (!isOpen())
        return failWith(error, QStringLiteral("the X connection is closed"));
    if (rect.isEmpty())
        return failWith(error, QStringLiteral("empty rectangle"));
    // An image of the right size and format is reused, so repeated grabs need no new allocation.
    if (image->size() != rect.size() || image->format() != QImage::Format_RGB32)
        *image = QImage(rect.size(), QImage::Format_RGB32);
    // GetImage fails as a whole when the rectangle leaves the root, so only the part inside is
    // requested. For a rectangle 300 wide starting at x = -100, that part lands at column 100 and
    // the columns before it stay black.
    const QRect inside = rect.intersected(rootRect());
    if (inside != rect)
        image->fill(Qt::black);
    return readDrawable(m_conn.root(), inside, image, inside.topLeft() - rect.topLeft(), error);
}

bool X11ScreenGrabber::windowPixmap(xcb_window_t frame, const QSize &size, xcb_pixmap_t *pixmap)
{
    xcb_connection_t *c = m_conn.get();
    // A frame is redirected once and then remembered, so later pixmaps of it skip that request.
    if (!m_redirected.contains(frame)) {
        // Automatic redirection: the server keeps painting the window on
        // screen and its contents stay readable while covered.
        xcb_generic_error_t *err = xcb_request_check(
            c, xcb_composite_redirect_window_checked(c, frame, XCB_COMPOSITE_REDIRECT_AUTOMATIC));
        if (err) {
            std::free(err);
            return false;
        }
        m_redirected.append(frame);
    }
    const xcb_pixmap_t id = xcb_generate_id(c);
    // The name stands for the window's current storage; a resize gives the window new storage, and
    // a new name is needed to see it. On success the caller owns the pixmap and has to free it.
    xcb_generic_error_t *err = xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, frame, id));
    if (err) {
        std::free(err);
        return false;
    }
    Q_UNUSED(size)
    *pixmap = id;
    return true;
}

// Reads the frame around the client, decorations included, so the picture has the size of
// frameRect and not of the client window. The position is looked up on each call, which lets the
// caller follow a moving window.
bool X11ScreenGrabber::grabWindow(quint64 client, QImage *image, QRect *frameRect, QString *error)
{
    if (!isOpen())
        return failWith(error, QStringLiteral("the X connection is closed"));
    xcb_connection_t *c = m_conn.get();
    quint64 frame = 0;
    QRect rect;
    if (!frameOf(client, &frame, &rect) || rect.isEmpty()) {
        releasePixmap();
        return failWith(error, QStringLiteral("the window is gone"));
    }
    auto attributes = makeReply(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, xcb_window_t(frame)), nullptr));
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) {
        // An unmapped window's pixmap goes with its mapping: name a new one
        // once it is back.
        releasePixmap();
        return failWith(error, QStringLiteral("the window is not shown"));
    }
    if (frameRect)
        *frameRect = rect;
    if (image->size() != rect.size() || image->format() != QImage::Format_RGB32)
        *image = QImage(rect.size(), QImage::Format_RGB32);
    if (m_compositeAvailable) {
        // A mere move changes neither value, so the pixmap is kept. If naming fails here, m_pixmap
        // stays 0 and the grab falls through to the screen.
        if (m_pixmapFrame != frame || m_pixmapSize != rect.size()) {
            // A resize or a new mapping made the old pixmap stale.
            releasePixmap();
            xcb_pixmap_t pixmap = 0;
            if (windowPixmap(xcb_window_t(frame), rect.size(), &pixmap)) {
                m_pixmap = pixmap;
                m_pixmapFrame = xcb_window_t(frame);
                m_pixmapSize = rect.size();
            }
        }
        // Passes no error text because a failure here is not final; the screen is read instead.
        if (m_pixmap && readDrawable(m_pixmap, QRect(QPoint(0, 0), rect.size()), image, QPoint(0, 0), nullptr))
            return true;
        // Forgetting the pixmap makes the next grab name a new one.
        releasePixmap();
    }
    // Without Composite: what the screen shows where the window is.
    return grabRoot(rect, image, error);
}

void X11ScreenGrabber::drawCursor(QImage *image, const QPoint &origin)
{
    if (!m_xfixesAvailable || !isOpen() || image->isNull())
        return;
    xcb_connection_t *c = m_conn.get();
    auto cursor = makeReply(xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
    if (!cursor || cursor->width == 0 || cursor->height == 0)
        return;
    const int length = xcb_xfixes_get_cursor_image_cursor_image_length(cursor.get());
    // The length counts 32-bit values, not bytes: a 24x24 pointer needs 576.
    if (length < int(cursor->width) * int(cursor->height))
        return;
    // The server reports where the hotspot is, so the picture's corner lies up and left of it. A
    // pointer at x = 500 with hotspot 4 and a picture starting at 100 is drawn at 396.
    const QRect place(cursor->x - cursor->xhot - origin.x(), cursor->y - cursor->yhot - origin.y(), cursor->width,
                      cursor->height);
    if (!place.intersects(image->rect()))
        return;
    // Premultiplied ARGB, one 32-bit value per pixel.
    const QImage picture(reinterpret_cast<const uchar *>(xcb_xfixes_get_cursor_image_cursor_image(cursor.get())),
                         cursor->width, cursor->height, int(cursor->width) * 4, QImage::Format_ARGB32_Premultiplied);
    // The painter clips a pointer that lies partly outside the picture.
    QPainter painter(image);
    painter.drawImage(place.topLeft(), picture);
}

// Works in two ways after finding which frames touch the picture. With Composite it rebuilds what
// lies behind them from the other windows; without it, it fills in pixels remembered from earlier
// pictures. The origin is the root position of the picture's top-left corner, and the result is
// the number of rectangles masked.
int X11ScreenGrabber::maskFrames(QImage *image, const QPoint &origin, const QList<quint64> &frames, quint64 except)
{
    if (!isOpen() || image->isNull() || frames.isEmpty())
        return 0;
    xcb_connection_t *c = m_conn.get();
    const QRect picture(origin, image->size());
    // The masked rectangles, in picture coordinates.
    QList<QRect> masked;
    for (quint64 frame : frames) {
        if (frame == except)
            continue;
        auto attributes = makeReply(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, xcb_window_t(frame)), nullptr));
        // A window that is not viewable covers nothing on the screen.
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
            continue;
        auto geometry = makeReply(xcb_get_geometry_reply(c, xcb_get_geometry(c, xcb_window_t(frame)), nullptr));
        if (!geometry)
            continue;
        const int b = geometry->border_width;
        const QRect onRoot(geometry->x, geometry->y, geometry->width + 2 * b, geometry->height + 2 * b);
        const QRect r = onRoot.intersected(picture);
        // From root to picture coordinates: a frame at x = 1200 in a picture starting at 1000 is
        // masked from column 200.
        if (!r.isEmpty())
            masked.append(r.translated(-origin));
    }
    if (masked.isEmpty()) {
        // A picture with nothing to mask is remembered whole, as the stock for later calls. Only
        // the path without Composite uses it.
        if (!m_compositeAvailable) {
            m_lastUncovered = *image;
            m_lastUncoveredOrigin = origin;
        }
        return 0;
    }

    if (!m_compositeAvailable) {
        // The last pixels seen uncovered, black where none were seen yet.
        const bool usable = m_lastUncovered.size() == image->size() && m_lastUncoveredOrigin == origin;
        // Starts from the new picture and replaces just the masked parts.
        QImage uncovered = *image;
        QPainter painter(&uncovered);
        for (const QRect &r : masked) {
            if (usable)
                painter.drawImage(r.topLeft(), m_lastUncovered, r);
            else
                painter.fillRect(r, Qt::black);
        }
        // Painting has to end before the image is assigned on, so that the copies hold the
        // finished picture.
        painter.end();
        *image = uncovered;
        // Saving the patched picture refreshes what is visible now and carries the older pixels
        // under the masks forward to the next call.
        m_lastUncovered = uncovered;
        m_lastUncoveredOrigin = origin;
        return int(masked.size());
    }

    // Redraw each rectangle from every other mapped top-level window,
    // bottom to top, over black.
    auto tree = makeReply(xcb_query_tree_reply(c, xcb_query_tree(c, m_conn.root()), nullptr));
    if (!tree)
        return 0;
    // Points into the tree reply, which must outlive the loop. X lists children from the bottom of
    // the stack up, so counting upwards lets higher windows overwrite lower ones.
    const xcb_window_t *children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    QPainter painter(image);
    for (const QRect &r : masked)
        painter.fillRect(r, Qt::black);
    // readDrawable writes to the image's rows directly, so no painter may be active on it from
    // here on.
    painter.end();
    for (int i = 0; i < count; ++i) {
        const xcb_window_t child = children[i];
        // The frames being masked must not be painted back in. The excepted one is treated like
        // any other window and is drawn where it overlaps.
        if (frames.contains(child) && child != except)
            continue;
        auto geometry = makeReply(xcb_get_geometry_reply(c, xcb_get_geometry(c, child), nullptr));
        if (!geometry)
            continue;
        const int b = geometry->border_width;
        const QRect onRoot(geometry->x, geometry->y, geometry->width + 2 * b, geometry->height + 2 * b);
        const QRect inPicture = onRoot.translated(-origin);
        bool needed = false;
        // Tested before the attributes are asked for, so windows away from the masks cost one
        // round trip less.
        for (const QRect &r : masked)
            needed = needed || r.intersects(inPicture);
        if (!needed)
            continue;
        auto attributes = makeReply(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, child), nullptr));
        // Input-only windows have no pixels and so no pixmap to read.
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE || attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY)
            continue;
        xcb_pixmap_t pixmap = 0;
        // A window that cannot be named is passed over, leaving what was painted below it.
        if (!windowPixmap(child, onRoot.size(), &pixmap))
            continue;
        for (const QRect &r : masked) {
            // The overlap is in picture coordinates, while the pixmap starts at the window's outer
            // corner. With the window at column 300 and the mask at 350, reading starts at pixmap
            // column 50 and writing at 350.
            const QRect part = r.intersected(inPicture);
            if (!part.isEmpty())
                readDrawable(pixmap, part.translated(-inPicture.topLeft()), image, part.topLeft(), nullptr);
        }
        // These pixmaps serve one call only, unlike the one grabWindow keeps; the redirection
        // stays in place for the next call.
        xcb_free_pixmap(c, pixmap);
    }
    return int(masked.size());
}

} // namespace velmarinth::platform::x11
