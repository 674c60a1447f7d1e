/*
 * Reads facts about X11 client windows over an XcbConnection and acts on them: stacking, input
 * pass-through, a liveness ping and a still picture. Functions that take a window id first reject
 * zero and ids over 32 bits, then turn a missing reply into a plain failure value, since a window
 * can vanish between two requests. Property reads are split into askProperty and takeProperty so
 * that several requests can leave before the first wait, and longsOf and textOf decode the
 * replies. Little is kept between calls, but answersPing borrows the connection's root event mask
 * and consumes its event queue, so it must not overlap other event handling there.
 */
#include "platform/x11/X11Windows.h"

#include <QFile>
#include <QFileInfo>

#include <xcb/composite.h>
#include <xcb/shape.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace velmarinth::platform::x11 {
namespace {

// Limit handed to both reads of the window manager's client lists in topLevelClients; the window
// tree fallback does not use it.
constexpr quint32 kMaxListedWindows = 65536;
constexpr quint32 kWmStateIconic = 3; // ICCCM WM_STATE: minimised

using Clock = std::chrono::steady_clock;

// Sends the request without waiting. `longs` counts 32-bit units whatever the property's format,
// so 64 asks for at most 256 bytes and a longer value arrives cut. The cookie must go to
// takeProperty once, or its reply stays stored in the connection.
xcb_get_property_cookie_t askProperty(XcbConnection &connection, xcb_window_t window, xcb_atom_t property,
                                      xcb_atom_t type, quint32 longs)
{
    return xcb_get_property(connection.get(), 0, window, property, type, 0, longs);
}

using PropertyReply = XcbReply<xcb_get_property_reply_t>;

// Waits for the reply. With no place given for an error, a failed request (the window is gone,
// say) simply gives a null reply, which longsOf and textOf read as empty.
PropertyReply takeProperty(XcbConnection &connection, xcb_get_property_cookie_t cookie)
{
    return makeReply(xcb_get_property_reply(connection.get(), cookie, nullptr));
}

// A property that does not exist comes back with format 0, so it ends as an empty list just like a
// null reply or a wrong type. Callers can therefore test only for emptiness.
QList<quint32> longsOf(const PropertyReply &reply, xcb_atom_t type)
{
    QList<quint32> values;
    if (!reply || reply->format != 32 || (type != XCB_GET_PROPERTY_TYPE_ANY && reply->type != type))
        return values;
    // The length is in bytes: 16 bytes make four values. Unlike Xlib, xcb keeps format-32 items
    // packed at 32 bits on 64-bit machines too.
    const int count = xcb_get_property_value_length(reply.get()) / 4;
    const auto *data = static_cast<const quint32 *>(xcb_get_property_value(reply.get()));
    values.reserve(count);
    for (int i = 0; i < count; ++i)
        values.append(data[i]);
    return values;
}

// Decodes UTF8_STRING as UTF-8, and STRING or COMPOUND_TEXT byte by byte as Latin-1. Other types,
// other formats and a null reply give an empty string, which callers treat as "not set".
QString textOf(XcbConnection &connection, const PropertyReply &reply)
{
    if (!reply || reply->format != 8)
        return {};
    const xcb_atom_t utf8 = connection.atom("UTF8_STRING");
    if (reply->type != utf8 && reply->type != XCB_ATOM_STRING && reply->type != connection.atom("COMPOUND_TEXT"))
        return {};
    const int length = xcb_get_property_value_length(reply.get());
    const char *data = static_cast<const char *>(xcb_get_property_value(reply.get()));
    // Property text need not end in a NUL, and some clients include one. The search stays within
    // the length and stops at the first NUL, so "abc", NUL, "def" yields three characters.
    const int end = int(qstrnlen(data, size_t(length)));
    // A title cut inside a UTF-8 sequence loses that one character only.
    return reply->type == utf8 ? QString::fromUtf8(data, end) : QString::fromLatin1(data, end);
}

QByteArray localHostName()
{
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name) != 0)
        return {};
    // gethostname may leave a cut name without a terminator, so the array has one spare byte and
    // its end is set by hand.
    name[HOST_NAME_MAX] = '\0';
    return QByteArray(name);
}

// WM_CLIENT_MACHINE may hold a short name or a full domain name.
bool sameHost(const QByteArray &a, const QByteArray &b)
{
    if (a.compare(b, Qt::CaseInsensitive) == 0)
        return true;
    // Each name is cut at its first dot, so "desk.lan" and "desk" both become "desk" and match. An
    // empty first label matches nothing here.
    const QByteArray shortA = a.left(a.indexOf('.') < 0 ? a.size() : a.indexOf('.'));
    const QByteArray shortB = b.left(b.indexOf('.') < 0 ? b.size() : b.indexOf('.'));
    return !shortA.isEmpty() && shortA.compare(shortB, Qt::CaseInsensitive) == 0;
}

// The pid a window names, or -1 when it names none or its program runs on
// another machine (a pid from there means nothing here).
qint64 localPid(XcbConnection &connection, const PropertyReply &pidReply, const PropertyReply &machineReply)
{
    const QList<quint32> pid = longsOf(pidReply, XCB_ATOM_CARDINAL);
    // Zero is no usable process id, so it is treated like a missing property.
    if (pid.isEmpty() || pid.first() == 0)
        return -1;
    const QString machine = textOf(connection, machineReply);
    // A window that names no machine is taken as local. When the local name cannot be read it is
    // empty, so a window that does name a machine then gets -1.
    if (!machine.isEmpty() && !sameHost(machine.toUtf8(), localHostName()))
        return -1;
    return qint64(pid.first());
}

// True for windows that are helpers rather than application windows. An empty list, or one with
// only unknown types, gives false, so an untyped window counts as an application's.
bool isToolType(XcbConnection &connection, const QList<quint32> &types)
{
    static const char *const kTool[] = {
        "_NET_WM_WINDOW_TYPE_UTILITY",       "_NET_WM_WINDOW_TYPE_TOOLBAR",       "_NET_WM_WINDOW_TYPE_DOCK",
        "_NET_WM_WINDOW_TYPE_DESKTOP",       "_NET_WM_WINDOW_TYPE_MENU",          "_NET_WM_WINDOW_TYPE_SPLASH",
        "_NET_WM_WINDOW_TYPE_NOTIFICATION",  "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU",
        "_NET_WM_WINDOW_TYPE_TOOLTIP",       "_NET_WM_WINDOW_TYPE_COMBO",         "_NET_WM_WINDOW_TYPE_DND"};
    static const char *const kApp[] = {"_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_DIALOG"};
    // The list is in the client's order of preference: the first type this
    // side knows decides (vendor types before it are skipped).
    for (quint32 type : types) {
        for (const char *name : kApp) {
            if (type == connection.atom(name))
                return false;
        }
        // Order in the client's list matters more than order in these tables: (unknown, UTILITY,
        // NORMAL) gives true, because UTILITY is reached before NORMAL.
        for (const char *name : kTool) {
            if (type == connection.atom(name))
                return true;
        }
    }
    return false;
}

// Waits until the descriptor has something to report or the deadline passes. The deadline is a
// point in time, so a wait restarted after a signal does not grow longer.
bool waitReadable(int fd, Clock::time_point deadline)
{
    for (;;) {
        // The cast drops fractions, so less than one whole millisecond left counts as expired.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        struct pollfd p = {fd, POLLIN, 0};
        const int ready = poll(&p, 1, int(std::min<long long>(left, INT_MAX)));
        // A hangup or socket error also lands here, not just data. The caller looks at the
        // connection's error state before it waits again.
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

// Bits per pixel the server uses for images of that depth (0 when none).
int bitsPerPixel(XcbConnection &connection, int depth)
{
    // Depth and storage size are separate things in X: a depth-24 picture is usually stored in 32
    // bits per pixel, but the server's format list decides.
    const xcb_setup_t *setup = xcb_get_setup(connection.get());
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
        if (it.data->depth == depth)
            return it.data->bits_per_pixel;
    }
    return 0;
}

// Copies a 32-bit ZPixmap image into `image` at `at`, opaque.
bool copyImage(XcbConnection &connection, const xcb_get_image_reply_t *reply, int width, int height, QImage *image,
               const QPoint &at)
{
    // The target rectangle, `at` plus width and height, must lie inside `image`, which must hold
    // 32-bit pixels. The byte count is checked before any row is read: 100 by 50 pixels need 20000
    // bytes, and a shorter reply returns false with the image untouched.
    const int length = xcb_get_image_data_length(reply);
    const qint64 stride = qint64(width) * 4; // 32 bits per pixel pad to 32 bits: no row padding
    if (qint64(length) < stride * height)
        return false;
    const uchar *data = xcb_get_image_data(reply);
    for (int y = 0; y < height; ++y) {
        const auto *src = reinterpret_cast<const quint32 *>(data + stride * y);
        auto *dst = reinterpret_cast<quint32 *>(image->scanLine(at.y() + y)) + at.x();
        for (int x = 0; x < width; ++x)
            dst[x] = src[x] | 0xff000000u; // the fourth byte is undefined at depth 24
    }
    return true;
}

} // namespace

// Gathers what is known about one client window. If it is gone, the result is the
// default-constructed facts; a missing property alone does not cause that, it only leaves its own
// fact at a fallback.
ClientWindowFacts readClientWindowFacts(XcbConnection &connection, quint64 client, int titleLimit)
{
    ClientWindowFacts facts;
    if (!connection.isUsable() || client == 0 || client > 0xffffffffu)
        return facts;
    xcb_connection_t *c = connection.get();
    const auto window = xcb_window_t(client);
    // A limit of 255 characters asks for 256 longs, or 1024 bytes: room for 255 characters of four
    // UTF-8 bytes and one more. The floor of 1 keeps a zero or negative limit from wrapping in the
    // unsigned conversion.
    const quint32 titleLongs = quint32(std::max(titleLimit, 1)) + 1; // up to 4 bytes per character

    // Every question goes out before the first answer is read: one round
    // trip for the whole window instead of one per property.
    const auto attributesCookie = xcb_get_window_attributes(c, window);
    const auto geometryCookie = xcb_get_geometry(c, window);
    // Geometry gives x and y relative to the parent, which is the decoration frame under a
    // reparenting window manager. Translating the window's own (0, 0) gives its true place on the
    // root.
    const auto originCookie = xcb_translate_coordinates(c, window, connection.root(), 0, 0);
    const auto stateCookie = askProperty(connection, window, connection.atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 64);
    const auto desktopCookie = askProperty(connection, window, connection.atom("_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL, 1);
    const auto currentCookie =
        askProperty(connection, connection.root(), connection.atom("_NET_CURRENT_DESKTOP"), XCB_ATOM_CARDINAL, 1);
    const auto transientCookie = askProperty(connection, window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 1);
    const auto typeCookie = askProperty(connection, window, connection.atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32);
    const auto extentsCookie =
        askProperty(connection, window, connection.atom("_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL, 4);
    const auto netNameCookie =
        askProperty(connection, window, connection.atom("_NET_WM_NAME"), XCB_GET_PROPERTY_TYPE_ANY, titleLongs);
    const auto nameCookie = askProperty(connection, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, titleLongs);
    const auto pidCookie = askProperty(connection, window, connection.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 1);
    const auto machineCookie =
        askProperty(connection, window, XCB_ATOM_WM_CLIENT_MACHINE, XCB_GET_PROPERTY_TYPE_ANY, 64);
    const xcb_atom_t wmState = connection.atom("WM_STATE");
    // By ICCCM the WM_STATE property has the atom WM_STATE as its type as well, hence the same
    // atom twice.
    const auto wmStateCookie = askProperty(connection, window, wmState, wmState, 2);

    // All replies are collected before any is judged. Returning at the first null one would leave
    // the later replies unclaimed in the connection.
    auto attributes = makeReply(xcb_get_window_attributes_reply(c, attributesCookie, nullptr));
    auto geometry = makeReply(xcb_get_geometry_reply(c, geometryCookie, nullptr));
    auto origin = makeReply(xcb_translate_coordinates_reply(c, originCookie, nullptr));
    const PropertyReply state = takeProperty(connection, stateCookie);
    const PropertyReply desktop = takeProperty(connection, desktopCookie);
    const PropertyReply current = takeProperty(connection, currentCookie);
    const PropertyReply transient = takeProperty(connection, transientCookie);
    const PropertyReply type = takeProperty(connection, typeCookie);
    const PropertyReply extents = takeProperty(connection, extentsCookie);
    const PropertyReply netName = takeProperty(connection, netNameCookie);
    const PropertyReply name = takeProperty(connection, nameCookie);
    const PropertyReply pid = takeProperty(connection, pidCookie);
    const PropertyReply machine = takeProperty(connection, machineCookie);
    const PropertyReply wmStateValue = takeProperty(connection, wmStateCookie);
    if (!attributes || !geometry || !origin)
        return facts;

    facts.exists = true;
    // Viewable requires that the window and all its ancestors are mapped, so a mapped client
    // inside an unmapped frame is not viewable.
    facts.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    facts.overrideRedirect = attributes->override_redirect != 0;
    facts.inputOnly = attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY;

    const QList<quint32> states = longsOf(state, XCB_ATOM_ATOM);
    const xcb_atom_t hiddenAtom = connection.atom("_NET_WM_STATE_HIDDEN");
    const xcb_atom_t skipTaskbar = connection.atom("_NET_WM_STATE_SKIP_TASKBAR");
    const QList<quint32> iconic = longsOf(wmStateValue, wmState);
    // Either source is enough: the EWMH hidden state or the older ICCCM iconic state, since a
    // window manager may set just one of them.
    facts.hidden = states.contains(hiddenAtom) || (!iconic.isEmpty() && iconic.first() == kWmStateIconic);

    // If either number is missing the window counts as being on the current desktop. A window on
    // desktop 2 while 0 is current gives true.
    const QList<quint32> onDesktop = longsOf(desktop, XCB_ATOM_CARDINAL);
    const QList<quint32> currentDesktop = longsOf(current, XCB_ATOM_CARDINAL);
    // 0xFFFFFFFF: shown on every desktop.
    facts.otherDesktop = !onDesktop.isEmpty() && !currentDesktop.isEmpty() && onDesktop.first() != 0xffffffffu
                         && onDesktop.first() != currentDesktop.first();

    const QList<quint32> owner = longsOf(transient, XCB_ATOM_WINDOW);
    // A transient-for value of 0 names no owner.
    facts.owned = !owner.isEmpty() && owner.first() != 0;
    // A window that asks to stay off the taskbar is treated as a tool window whatever type it
    // declares.
    facts.toolWindow = isToolType(connection, longsOf(type, XCB_ATOM_ATOM)) || states.contains(skipTaskbar);

    // The client's own rectangle on the root, grown by the decorations the
    // window manager reports; without them by the window's X border.
    const QList<quint32> frame = longsOf(extents, XCB_ATOM_CARDINAL);
    // X widths and heights leave the border out, and the translated origin is the corner inside
    // it, so the border has to be added on each side.
    const int border = geometry->border_width;
    int left = border, right = border, top = border, bottom = border;
    // The property's order is left, right, top, bottom. Anything but exactly four values is
    // ignored in favour of the border, and the cap at 65535 keeps a nonsense value such as
    // 0xffffffff from turning negative or overflowing the sums below.
    if (frame.size() == 4) {
        left = int(std::min<quint32>(frame[0], 65535));
        right = int(std::min<quint32>(frame[1], 65535));
        top = int(std::min<quint32>(frame[2], 65535));
        bottom = int(std::min<quint32>(frame[3], 65535));
    }
    // A client at (100, 130) sized 800 by 600 with extents 4, 4, 24, 4 gets the rectangle at (96,
    // 106) sized 808 by 628.
    facts.frameBounds = QRect(origin->dst_x - left, origin->dst_y - top, int(geometry->width) + left + right,
                              int(geometry->height) + top + bottom);

    // The EWMH name is tried first; WM_NAME serves when it is absent, empty or of a type textOf
    // does not decode.
    facts.title = textOf(connection, netName);
    if (facts.title.isEmpty())
        facts.title = textOf(connection, name);
    if (facts.title.size() > titleLimit)
        facts.title.truncate(titleLimit);

    facts.pid = localPid(connection, pid, machine);
    return facts;
}

// Lists windows topmost first where the source knows the stacking order. With no window manager,
// or one that publishes neither list, the root's children are used instead, which can include
// unmapped and override-redirect windows.
QList<quint64> topLevelClients(XcbConnection &connection)
{
    QList<quint64> windows;
    if (!connection.isUsable())
        return windows;
    if (connection.windowManagerCheckWindow() != 0) {
        QList<quint32> list;
        // This list runs bottom to top, so it is walked backwards: 10, 20, 30 becomes 30, 20, 10.
        if (connection.cardinals(connection.root(), connection.atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW,
                                 &list, kMaxListedWindows)) {
            for (auto it = list.crbegin(); it != list.crend(); ++it)
                windows.append(*it);
            return windows;
        }
        // This list is in mapping order, oldest first, and says nothing about stacking, so it is
        // kept as it comes.
        if (connection.cardinals(connection.root(), connection.atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, &list,
                                 kMaxListedWindows)) {
            for (quint32 w : list)
                windows.append(w);
            return windows;
        }
    }
    auto tree = makeReply(
        xcb_query_tree_reply(connection.get(), xcb_query_tree(connection.get(), connection.root()), nullptr));
    if (!tree)
        return windows;
    const xcb_window_t *children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    // Bottom to top in the reply.
    for (int i = count - 1; i >= 0; --i)
        windows.append(children[i]);
    return windows;
}

// The program's file name without folder or last suffix. Empty when the process has ended or its
// link may not be read.
QString executableBaseName(qint64 pid)
{
    if (pid <= 0)
        return {};
    QString target = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
    if (target.isEmpty())
        return {};
    // An executable replaced on disk since it started (a package upgrade).
    const QLatin1String deleted(" (deleted)");
    // The marker has to go before the name is taken, or it would become part of the result.
    if (target.endsWith(deleted))
        target.chop(deleted.size());
    // Only the last suffix is dropped: "player.bin" gives "player", but "tool-1.2" gives "tool-1".
    return QFileInfo(target).completeBaseName();
}

// localPid gives -1 for a window without a pid or from another machine, which can never equal
// getpid(), so such windows are reported as not ours.
bool isOwnProcessWindow(XcbConnection &connection, quint64 window)
{
    if (!connection.isUsable() || window == 0 || window > 0xffffffffu)
        return false;
    const auto w = xcb_window_t(window);
    const auto pidCookie = askProperty(connection, w, connection.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 1);
    const auto machineCookie = askProperty(connection, w, XCB_ATOM_WM_CLIENT_MACHINE, XCB_GET_PROPERTY_TYPE_ANY, 64);
    const PropertyReply pid = takeProperty(connection, pidCookie);
    const PropertyReply machine = takeProperty(connection, machineCookie);
    return localPid(connection, pid, machine) == qint64(getpid());
}

// Both outputs must point to real storage; they are written only on success. The size is the X
// geometry of the top-level window, so its X border is not counted, and the position is the corner
// inside that border.
bool frameOf(XcbConnection &connection, quint64 client, quint64 *frame, QRect *bounds)
{
    if (!connection.isUsable() || client == 0 || client > 0xffffffffu)
        return false;
    const xcb_window_t top = connection.topLevelAncestor(xcb_window_t(client));
    if (top == 0)
        return false;
    xcb_connection_t *c = connection.get();
    const auto geometryCookie = xcb_get_geometry(c, top);
    const auto originCookie = xcb_translate_coordinates(c, top, connection.root(), 0, 0);
    auto geometry = makeReply(xcb_get_geometry_reply(c, geometryCookie, nullptr));
    auto origin = makeReply(xcb_translate_coordinates_reply(c, originCookie, nullptr));
    if (!geometry || !origin)
        return false;
    *frame = top;
    *bounds = QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
    return true;
}

// Makes the window manager's frame around the client transparent to the pointer. True means the
// requests were sent, or that none were needed; their outcome is not checked.
bool passInputThroughFrame(XcbConnection &connection, quint64 client)
{
    if (!connection.isUsable() || client == 0 || client > 0xffffffffu)
        return false;
    const xcb_window_t top = connection.topLevelAncestor(xcb_window_t(client));
    if (top == 0)
        return false;
    // There is no separate frame around this client, so nothing is changed. The client's own input
    // shape is not this function's concern.
    if (top == xcb_window_t(client))
        return true;
    xcb_connection_t *c = connection.get();
    // XFixes answers only clients that announced the version they speak.
    auto version = makeReply(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
    // Regions, which the following requests depend on, came with version 2 of the extension.
    if (!version || version->major_version < 2)
        return false;
    // A region of zero rectangles as the input shape lets pointer events fall to whatever lies
    // below. A parent's shape clips its children too, so the client inside the frame stops
    // receiving them as well. The server has applied the shape by the time it handles the destroy
    // request, so the region need not be kept.
    const xcb_xfixes_region_t empty = xcb_generate_id(c);
    xcb_xfixes_create_region(c, empty, 0, nullptr);
    xcb_xfixes_set_window_shape_region(c, top, XCB_SHAPE_SK_INPUT, 0, 0, empty);
    xcb_xfixes_destroy_region(c, empty);
    xcb_flush(c);
    return true;
}

// Keeps a window above normal ones by whichever route fits: a message to the window manager, a
// property for it to read later, or a direct restack. True means the window existed and the
// requests were sent, not that they were honoured.
bool raiseAbove(XcbConnection &connection, quint64 client, bool alsoToTop)
{
    if (!connection.isUsable() || client == 0 || client > 0xffffffffu)
        return false;
    xcb_connection_t *c = connection.get();
    const auto window = xcb_window_t(client);
    auto attributes = makeReply(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
    if (!attributes)
        return false;

    const bool managed = connection.windowManagerCheckWindow() != 0;
    if (managed && !attributes->override_redirect) {
        const xcb_atom_t netState = connection.atom("_NET_WM_STATE");
        const xcb_atom_t above = connection.atom("_NET_WM_STATE_ABOVE");
        const xcb_atom_t wmState = connection.atom("WM_STATE");
        QList<quint32> withdrawn;
        // `withdrawn` holds the WM_STATE value. Absent or 0 (Withdrawn) means the window manager
        // does not hold the window at present, and a state message would then have no managed
        // window to act on.
        const bool isManaged = connection.cardinals(window, wmState, wmState, &withdrawn, 2) && !withdrawn.isEmpty()
                               && withdrawn.first() != 0;
        if (isManaged) {
            // Asking the window manager keeps its layers right; it never
            // gives the window focus for a state change.
            xcb_client_message_event_t event;
            // The whole 32-byte event goes over the wire, so the fields not set below must be zero
            // rather than stack contents.
            std::memset(&event, 0, sizeof event);
            event.response_type = XCB_CLIENT_MESSAGE;
            event.format = 32;
            event.window = window;
            event.type = netState;
            event.data.data32[0] = 1; // _NET_WM_STATE_ADD
            event.data.data32[1] = above;
            event.data.data32[2] = 0;
            event.data.data32[3] = 1; // a normal application asks
            xcb_send_event(c, 0, connection.root(),
                           XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                           reinterpret_cast<const char *>(&event));
        } else {
            // Not mapped yet: the window manager reads the property when it
            // takes the window on.
            QList<quint32> states;
            connection.cardinals(window, netState, XCB_ATOM_ATOM, &states, 64);
            // Appending keeps states already set and creates the property if there is none. The
            // test stops repeated calls from piling up the same atom.
            if (!states.contains(above)) {
                xcb_change_property(c, XCB_PROP_MODE_APPEND, window, netState, XCB_ATOM_ATOM, 32, 1, &above);
            }
        }
    }
    // A managed window is restacked only on request, since its above state already sets its layer.
    // Without a window manager, or for an override-redirect window that it leaves alone, the
    // restack is the one means there is. With no sibling named, the window goes to the top of its
    // siblings.
    if (alsoToTop || !managed || attributes->override_redirect) {
        // A restack moves nothing and changes no focus; under a window
        // manager it becomes a request the manager carries out on the frame.
        const quint32 stackMode = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(c, window, XCB_CONFIG_WINDOW_STACK_MODE, &stackMode);
    }
    xcb_flush(c);
    return true;
}

// Asks a client to prove that its event loop runs, blocking for up to about `timeoutMs`. False
// means silence, a broken connection or an unusable id.
bool answersPing(XcbConnection &connection, quint64 client, int timeoutMs)
{
    if (!connection.isUsable() || client == 0 || client > 0xffffffffu)
        return false;
    xcb_connection_t *c = connection.get();
    const auto window = xcb_window_t(client);
    const xcb_atom_t ping = connection.atom("_NET_WM_PING");
    QList<quint32> protocols;
    connection.cardinals(window, connection.atom("WM_PROTOCOLS"), XCB_ATOM_ATOM, &protocols, 64);
    // A client that does not announce the protocol would never reply, so its silence proves
    // nothing and it is reported as responsive.
    if (!protocols.contains(ping))
        return true;

    // The answer goes to the root, sent to the window manager's redirect
    // mask plus a notify mask: the substructure one as the convention says,
    // or the structure one, which Qt uses. This connection listens for both,
    // and only while it waits.
    const quint32 listen = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    // Event masks belong to one connection, so other programs' choices on the root stay as they
    // are, but this connection's own mask there is replaced. The redirect mask is not asked for,
    // because only one client may hold it.
    xcb_change_window_attributes(c, connection.root(), XCB_CW_EVENT_MASK, &listen);

    static std::atomic<quint32> counter{0};
    // The low 30 bits count and bit 30 is always set, so the first token is 0x40000001 and none is
    // zero. A new token per call keeps a late answer to a ping that timed out from passing as this
    // one's, and the atomic counter keeps concurrent calls apart.
    const quint32 token = 0x40000000u | (++counter & 0x3fffffffu);
    xcb_client_message_event_t event;
    std::memset(&event, 0, sizeof event);
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = connection.atom("WM_PROTOCOLS");
    event.data.data32[0] = ping;
    event.data.data32[1] = token; // echoed back: tells our ping from others
    event.data.data32[2] = window;
    xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&event));
    xcb_flush(c);

    bool answered = false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!answered) {
        // The queue is looked at before the socket: xcb may have read the answer already while
        // fetching something else, and waiting on the socket first would then sleep beside it.
        xcb_generic_event_t *raw = xcb_poll_for_event(c);
        if (!raw) {
            if (xcb_connection_has_error(c) || !waitReadable(connection.fileDescriptor(), deadline))
                break;
            continue;
        }
        auto next = makeReply(raw);
        // Events made with SendEvent carry the top bit: 161 masked with 0x7f is 33, ClientMessage.
        // A ping answer is always sent that way. Other events taken here are dropped.
        if ((next->response_type & 0x7f) != XCB_CLIENT_MESSAGE)
            continue;
        const auto *message = reinterpret_cast<const xcb_client_message_event_t *>(next.get());
        // The client sends the message back with its window field changed to the root, so the
        // pinged window is compared through the third data word instead.
        answered = message->format == 32 && message->data.data32[0] == ping && message->data.data32[1] == token
                   && message->data.data32[2] == window;
    }

    const quint32 quiet = XCB_EVENT_MASK_NO_EVENT;
    xcb_change_window_attributes(c, connection.root(), XCB_CW_EVENT_MASK, &quiet);
    // One round trip puts every event sent before the change in the queue,
    // which is then emptied: nothing piles up for the next caller.
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    // The queued variant does not read the socket again; the round trip above has already brought
    // the earlier events in.
    while (xcb_generic_event_t *rest = xcb_poll_for_queued_event(c))
        free(rest);
    return answered;
}

// Takes a picture at the frame's current size, not the size in `bounds`, whose corner only places
// the frame on the screen for the second method. A null image means failure.
QImage grabFrame(XcbConnection &connection, quint64 frame, const QRect &bounds)
{
    if (!connection.isUsable() || frame == 0 || frame > 0xffffffffu || bounds.isEmpty())
        return {};
    xcb_connection_t *c = connection.get();
    const auto window = xcb_window_t(frame);
    const auto attributesCookie = xcb_get_window_attributes(c, window);
    const auto geometryCookie = xcb_get_geometry(c, window);
    auto attributes = makeReply(xcb_get_window_attributes_reply(c, attributesCookie, nullptr));
    auto geometry = makeReply(xcb_get_geometry_reply(c, geometryCookie, nullptr));
    // A window that is not viewable has no pixels on screen to read, and the server would refuse
    // the request.
    if (!attributes || !geometry || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
        return {};
    // copyImage moves whole 32-bit values, which fits Format_RGB32 only when pixels take 32 bits
    // in B, G, R, X byte order.
    if ((geometry->depth != 24 && geometry->depth != 32) || bitsPerPixel(connection, geometry->depth) != 32
        || xcb_get_setup(c)->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
        return {};
    const int width = geometry->width;
    const int height = geometry->height;
    QImage image(width, height, QImage::Format_RGB32);
    if (image.isNull())
        return {};
    // Parts that are never read, such as those past the screen's edge, stay black.
    image.fill(Qt::black);

    // A compositing manager keeps every redirected window's whole picture in
    // a pixmap, covered or not; naming it fails for a window nobody
    // redirects.
    const xcb_query_extension_reply_t *composite = xcb_get_extension_data(c, &xcb_composite_id);
    if (composite && composite->present) {
        const xcb_pixmap_t pixmap = xcb_generate_id(c);
        // The checked form waits for the verdict here; unchecked, the expected failure would turn
        // up later as an error in the event queue.
        auto error = makeReply(xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, window, pixmap)));
        if (!error) {
            auto reply = makeReply(xcb_get_image_reply(
                c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, 0, 0, uint16_t(width), uint16_t(height), ~0u),
                nullptr));
            // The reply is already in this process's memory, so the pixmap can go whether or not
            // the copy works. If it does not, control falls through to the screen read.
            xcb_free_pixmap(c, pixmap);
            if (reply && reply->depth == geometry->depth && copyImage(connection, reply.get(), width, height, &image, {}))
                return image;
        }
    }

    // From the screen: only the part of the window that lies on it can be
    // read (the server refuses a rectangle that reaches past the screen).
    const QRect screen(0, 0, connection.screen()->width_in_pixels, connection.screen()->height_in_pixels);
    // On a 1920 by 1080 screen, a 300 by 200 frame at (-50, 20) leaves (0, 20) sized 250 by 200,
    // which becomes (50, 0) in the window's own coordinates. The 50 columns on the left stay
    // black.
    const QRect onScreen = QRect(bounds.topLeft(), QSize(width, height)).intersected(screen);
    // A viewable frame wholly outside the screen is not a failure: its picture is black, not null.
    if (onScreen.isEmpty())
        return image;
    const QRect local = onScreen.translated(-bounds.topLeft());
    // Where other windows cover the frame, this read does not promise the frame's own pixels,
    // which is why the pixmap is tried first.
    auto reply = makeReply(xcb_get_image_reply(c,
                                               xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, int16_t(local.x()),
                                                             int16_t(local.y()), uint16_t(local.width()),
                                                             uint16_t(local.height()), ~0u),
                                               nullptr));
    if (!reply || !copyImage(connection, reply.get(), local.width(), local.height(), &image, local.topLeft()))
        return {};
    return image;
}

} // namespace velmarinth::platform::x11
