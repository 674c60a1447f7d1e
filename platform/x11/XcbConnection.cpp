/*
 * Keeps one xcb connection and answers questions over it about atoms, window properties, the
 * window tree and the managers that claim the screen. open() fills in the connection, root and
 * screen number that the queries rely on, and close() resets them together with the atom cache. A
 * query sends its request and blocks for the reply; on a closed or broken connection it gives
 * false, zero or XCB_ATOM_NONE without asking the server. The manager checks at the end are built
 * from the atom and property readers before them.
 */
#include "platform/x11/XcbConnection.h"

#include <QList>

#include <algorithm>
#include <cstring>

namespace velmarinth::platform::x11 {

XcbConnection::~XcbConnection()
{
    close();
}

bool XcbConnection::open(const QString &display, QString *error)
{
    // Closing first means that a failed open leaves the object closed, not still attached to an
    // earlier display.
    close();
    const QByteArray name = display.isEmpty() ? qgetenv("DISPLAY") : display.toLocal8Bit();
    if (name.isEmpty()) {
        if (error)
            *error = QStringLiteral("no X display (DISPLAY is not set)");
        return false;
    }
    int screenNumber = 0;
    xcb_connection_t *connection = xcb_connect(name.constData(), &screenNumber);
    // xcb_connect reports failure through an object in an error state, not a null pointer, and
    // that object still has to be released with xcb_disconnect.
    if (!connection || xcb_connection_has_error(connection)) {
        if (connection)
            xcb_disconnect(connection);
        if (error)
            *error = QStringLiteral("cannot open X display %1").arg(QString::fromLocal8Bit(name));
        return false;
    }
    const xcb_setup_t *setup = xcb_get_setup(connection);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    // The screens form a list that can only be stepped through. With two screens, screen 1 takes
    // one step and leaves rem at 1; a screen number of 2 would run rem down to 0 and be refused
    // below.
    for (int i = 0; i < screenNumber && it.rem > 0; ++i)
        xcb_screen_next(&it);
    if (it.rem <= 0 || !it.data) {
        xcb_disconnect(connection);
        if (error)
            *error = QStringLiteral("X display %1 has no screen %2").arg(QString::fromLocal8Bit(name)).arg(screenNumber);
        return false;
    }
    m_connection = connection;
    // Points into the setup data that the connection owns, so it is valid only until
    // xcb_disconnect; close() clears both together.
    m_screen = it.data;
    m_root = it.data->root;
    m_screenNumber = screenNumber;
    return true;
}

void XcbConnection::close()
{
    if (m_connection)
        xcb_disconnect(m_connection);
    m_connection = nullptr;
    m_screen = nullptr;
    m_root = 0;
    m_screenNumber = 0;
    // Atom numbers are assigned by the server and mean nothing on another one, so the cache must
    // not outlive the connection.
    m_atoms.clear();
}

bool XcbConnection::isUsable() const
{
    return m_connection && !xcb_connection_has_error(m_connection);
}

int XcbConnection::fileDescriptor() const
{
    return m_connection ? xcb_get_file_descriptor(m_connection) : -1;
}

void XcbConnection::discardEvents()
{
    if (!isUsable())
        return;
    // Polling does not block: it returns null once nothing is waiting, which ends the loop. Errors
    // of unchecked requests arrive here as events too, and each one is malloc'ed by xcb.
    while (xcb_generic_event_t *event = xcb_poll_for_event(m_connection))
        std::free(event);
}

xcb_atom_t XcbConnection::atom(const char *name)
{
    const QByteArray key(name);
    const auto found = m_atoms.constFind(key);
    if (found != m_atoms.constEnd())
        return found.value();
    if (!isUsable())
        return XCB_ATOM_NONE;
    auto reply = makeReply(xcb_intern_atom_reply(
        m_connection, xcb_intern_atom(m_connection, 0, uint16_t(key.size()), key.constData()), nullptr));
    // A failed request is not cached, so a later call asks again.
    if (!reply)
        return XCB_ATOM_NONE;
    m_atoms.insert(key, reply->atom);
    return reply->atom;
}

xcb_atom_t XcbConnection::existingAtom(const char *name)
{
    const QByteArray key(name);
    // The cache is shared with atom(): a name interned there is found here without a round trip.
    const auto found = m_atoms.constFind(key);
    if (found != m_atoms.constEnd())
        return found.value();
    if (!isUsable())
        return XCB_ATOM_NONE;
    auto reply = makeReply(xcb_intern_atom_reply(
        m_connection, xcb_intern_atom(m_connection, 1, uint16_t(key.size()), key.constData()), nullptr));
    if (!reply || reply->atom == XCB_ATOM_NONE)
        return XCB_ATOM_NONE; // not cached: a client may name it later
    m_atoms.insert(key, reply->atom);
    return reply->atom;
}

bool XcbConnection::cardinals(xcb_window_t window, xcb_atom_t property, xcb_atom_t type, QList<quint32> *values,
                              quint32 maxItems)
{
    values->clear();
    if (!isUsable() || property == XCB_ATOM_NONE || window == 0)
        return false;
    auto reply = makeReply(xcb_get_property_reply(
        m_connection, xcb_get_property(m_connection, 0, window, property, type, 0, maxItems), nullptr));
    // A missing property still yields a reply, with type None and format 0, and a property of
    // another type yields its real type and no data. A null reply alone would therefore not catch
    // either case.
    if (!reply || reply->type != type || reply->format != 32)
        return false;
    // The value length is in bytes and a format 32 item takes four: 12 bytes are 3 values.
    const int count = xcb_get_property_value_length(reply.get()) / 4;
    const auto *data = static_cast<const quint32 *>(xcb_get_property_value(reply.get()));
    values->reserve(count);
    for (int i = 0; i < count; ++i)
        values->append(data[i]);
    return true;
}

bool XcbConnection::cardinal(xcb_window_t window, xcb_atom_t property, xcb_atom_t type, quint32 *value)
{
    QList<quint32> values;
    // A property that exists but is empty passes cardinals() with no values, hence the second
    // test. On failure *value is left as the caller set it.
    if (!cardinals(window, property, type, &values, 1) || values.isEmpty())
        return false;
    *value = values.first();
    return true;
}

bool XcbConnection::text(xcb_window_t window, xcb_atom_t property, QString *value, quint32 maxBytes)
{
    value->clear();
    if (!isUsable() || property == XCB_ATOM_NONE || window == 0)
        return false;
    const xcb_atom_t utf8 = atom("UTF8_STRING");
    const xcb_atom_t compound = atom("COMPOUND_TEXT");
    // Lengths are in 32-bit units; AnyPropertyType, so either text type is
    // read in one round trip.
    auto reply = makeReply(xcb_get_property_reply(
        m_connection,
        xcb_get_property(m_connection, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, (maxBytes + 3) / 4),
        nullptr));
    if (!reply || reply->format != 8
        || (reply->type != utf8 && reply->type != XCB_ATOM_STRING && reply->type != compound))
        return false;
    // The request rounds up to whole 32-bit units, so more than maxBytes can come back: for 10
    // bytes it asks for 3 units, which is 12 bytes, and the surplus is cut here.
    const int length = std::min<int>(xcb_get_property_value_length(reply.get()), int(maxBytes));
    const char *data = static_cast<const char *>(xcb_get_property_value(reply.get()));
    // A text may carry a terminating NUL (some clients write one).
    const int end = int(qstrnlen(data, size_t(length)));
    // Compound text is Latin-1 until it switches character sets with an
    // escape sequence, which titles of today's programs never do; it is
    // read as Latin-1.
    *value = reply->type == utf8 ? QString::fromUtf8(data, end) : QString::fromLatin1(data, end);
    return true;
}

xcb_window_t XcbConnection::topLevelAncestor(xcb_window_t window)
{
    // The list holds one entry, which is 0 for the root itself as well as for a window that is
    // gone.
    return topLevelAncestors({window}).value(0);
}

QList<xcb_window_t> XcbConnection::topLevelAncestors(const QList<xcb_window_t> &windows)
{
    // Entries stay 0 unless a walk reaches the top, so null ids, the root, vanished windows and
    // walks that hit the depth bound all read as 0.
    QList<xcb_window_t> tops(windows.size(), 0);
    if (!isUsable())
        return tops;
    // Each window's walk so far; 0 once it ended.
    QList<xcb_window_t> current(windows.size(), 0);
    for (qsizetype i = 0; i < windows.size(); ++i)
        if (windows.at(i) != 0 && windows.at(i) != m_root)
            current[i] = windows.at(i);
    // Reparenting window managers nest a client one or two levels deep; the
    // bound only guards against a tree that changes under us.
    for (int depth = 0; depth < 64; ++depth) {
        // All requests of a level are sent before the first reply is awaited. For a client C in a
        // frame F, the first round finds F as the parent of C, the second finds the root as the
        // parent of F and records F; the third has nothing to ask and ends the loop.
        QList<xcb_query_tree_cookie_t> cookies(windows.size());
        bool asked = false;
        for (qsizetype i = 0; i < windows.size(); ++i)
            if (current.at(i)) {
                cookies[i] = xcb_query_tree(m_connection, current.at(i));
                asked = true;
            }
        if (!asked)
            break;
        for (qsizetype i = 0; i < windows.size(); ++i) {
            // Must skip the same entries as the sending loop, since their cookies were never
            // filled. Changing current[i] below is harmless to this because each pass touches only
            // its own index.
            if (!current.at(i))
                continue;
            auto reply = makeReply(xcb_query_tree_reply(m_connection, cookies.at(i), nullptr));
            if (!reply) {
                current[i] = 0; // gone
            } else if (reply->parent == m_root || reply->parent == 0) {
                tops[i] = current.at(i);
                current[i] = 0;
            } else {
                current[i] = reply->parent;
            }
        }
    }
    return tops;
}

xcb_window_t XcbConnection::windowManagerCheckWindow()
{
    const xcb_atom_t check = atom("_NET_SUPPORTING_WM_CHECK");
    quint32 child = 0;
    // On a closed connection m_root is 0, which cardinal() refuses, so no separate check is needed
    // here.
    if (!cardinal(m_root, check, XCB_ATOM_WINDOW, &child) || child == 0)
        return 0;
    // The claim holds only while the named window names itself too; a stale
    // property from a window manager that has exited names a window that is
    // gone.
    quint32 self = 0;
    if (!cardinal(child, check, XCB_ATOM_WINDOW, &self) || self != child)
        return 0;
    return child;
}

bool XcbConnection::compositingManagerRunning()
{
    if (!isUsable())
        return false;
    // The selection is named per screen: screen 0 gives _NET_WM_CM_S0.
    const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(m_screenNumber);
    // Without the atom no client ever claimed the selection.
    const xcb_atom_t selection = existingAtom(name.constData());
    if (selection == XCB_ATOM_NONE)
        return false;
    // The atom outlives the program that created it, so its existence proves nothing about now;
    // the current owner is asked for on each call and a manager that starts or exits is noticed.
    auto reply = makeReply(xcb_get_selection_owner_reply(m_connection, xcb_get_selection_owner(m_connection, selection),
                                                         nullptr));
    return reply && reply->owner != XCB_WINDOW_NONE;
}

} // namespace velmarinth::platform::x11
