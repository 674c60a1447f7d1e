#include "platform/input/RawPointerInput.h"

#include "platform/x11/XcbConnection.h"

#include <xcb/xinput.h>

#include <cerrno>
#include <cstdlib>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace velmarinth::platform::input {

using x11::makeReply;

struct RawPointerInput::State {
    x11::XcbConnection connection;
    quint8 opcode = 0;  // XInput's major opcode: marks its generic events
    int wakeFd = -1;    // an eventfd that wake() writes
};

RawPointerInput::RawPointerInput()
    : m_state(std::make_unique<State>())
{
    m_state->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

RawPointerInput::~RawPointerInput()
{
    close();
    if (m_state->wakeFd >= 0)
        ::close(m_state->wakeFd);
}

bool RawPointerInput::open(const QString &display, QString *reason)
{
    close();
    if (m_state->wakeFd < 0) {
        if (reason)
            *reason = QStringLiteral("no eventfd for the reading thread");
        return false;
    }
    if (!m_state->connection.open(display, reason))
        return false;
    xcb_connection_t *c = m_state->connection.get();
    const xcb_query_extension_reply_t *extension = xcb_get_extension_data(c, &xcb_input_id);
    if (!extension || !extension->present) {
        if (reason)
            *reason = QStringLiteral("XInputExtension not present");
        close();
        return false;
    }
    auto version = makeReply(xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
    if (!version || version->major_version < 2 || (version->major_version == 2 && version->minor_version < 2)) {
        if (reason)
            *reason = version ? QStringLiteral("XInputExtension %1.%2, 2.2 needed")
                                    .arg(version->major_version)
                                    .arg(version->minor_version)
                              : QStringLiteral("XInputExtension 2.2 not present");
        close();
        return false;
    }
    struct {
        xcb_input_event_mask_t head;
        quint32 mask;
    } selection = {{XCB_INPUT_DEVICE_ALL_MASTER, 1},
                   XCB_INPUT_XI_EVENT_MASK_RAW_MOTION | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS};
    auto error = makeReply(xcb_request_check(
        c, xcb_input_xi_select_events_checked(c, m_state->connection.root(), 1, &selection.head)));
    if (error) {
        if (reason)
            *reason = QStringLiteral("the server refused raw pointer events (X error %1)").arg(error->error_code);
        close();
        return false;
    }
    m_state->opcode = extension->major_opcode;
    return true;
}

void RawPointerInput::close()
{
    m_state->connection.close();
    m_state->opcode = 0;
}

bool RawPointerInput::isOpen() const
{
    return m_state->connection.get() != nullptr;
}

bool RawPointerInput::wait(int timeoutMs)
{
    if (!m_state->connection.isUsable())
        return false;
    xcb_connection_t *c = m_state->connection.get();
    // Events xcb has read already wait in its queue, not on the socket.
    xcb_flush(c);
    struct pollfd fds[2] = {{m_state->connection.fileDescriptor(), POLLIN, 0}, {m_state->wakeFd, POLLIN, 0}};
    const int ready = poll(fds, 2, timeoutMs);
    if (ready < 0 && errno != EINTR)
        return false;
    if (fds[1].revents & POLLIN) {
        quint64 count = 0;
        [[maybe_unused]] const ssize_t n = read(m_state->wakeFd, &count, sizeof count);
    }
    if (fds[0].revents & (POLLERR | POLLHUP))
        return false;
    return !xcb_connection_has_error(c);
}

bool RawPointerInput::nextEvent(RawPointerEvent *event)
{
    if (!m_state->connection.isUsable())
        return false;
    xcb_connection_t *c = m_state->connection.get();
    while (xcb_generic_event_t *raw = xcb_poll_for_event(c)) {
        auto next = makeReply(raw);
        if ((next->response_type & 0x7f) != XCB_GE_GENERIC)
            continue;
        const auto *generic = reinterpret_cast<const xcb_ge_generic_event_t *>(next.get());
        if (generic->extension != m_state->opcode)
            continue;
        const auto *rawEvent = reinterpret_cast<const xcb_input_raw_button_press_event_t *>(next.get());
        if (generic->event_type == XCB_INPUT_RAW_MOTION) {
            event->kind = RawPointerEvent::Kind::Motion;
            event->button = 0;
        } else if (generic->event_type == XCB_INPUT_RAW_BUTTON_PRESS) {
            event->kind = RawPointerEvent::Kind::ButtonPress;
            event->button = int(rawEvent->detail);
        } else {
            continue;
        }
        event->serverTime = rawEvent->time;
        return true;
    }
    return false;
}

bool RawPointerInput::queryPointer(PointerPosition *position)
{
    if (!m_state->connection.isUsable())
        return false;
    xcb_connection_t *c = m_state->connection.get();
    auto reply = makeReply(xcb_query_pointer_reply(c, xcb_query_pointer(c, m_state->connection.root()), nullptr));
    if (!reply || !reply->same_screen)
        return false;
    position->rootX = reply->root_x;
    position->rootY = reply->root_y;
    position->topLevel = reply->child;
    return true;
}

void RawPointerInput::wake()
{
    if (m_state->wakeFd >= 0) {
        const quint64 one = 1;
        [[maybe_unused]] const ssize_t n = write(m_state->wakeFd, &one, sizeof one);
    }
}

} // namespace velmarinth::platform::input
