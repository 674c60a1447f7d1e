#pragma once
// Global pointer input on X11: XInput2 raw motion and raw button presses of
// every master pointer, read on a private X connection. Raw events come from
// the devices before any window sees them, whichever program has the focus
// or a grab, and carry no screen position: queryPointer asks the server
// where the pointer is and which top-level window is under it.
//
// Only master devices are selected; selecting every device as well would
// deliver each event twice (once for the physical device, once for the
// master it drives).
//
// Threads: open, close, wait, nextEvent and queryPointer run on one thread
// (the reading thread); wake may be called from any thread.

#include <QString>
#include <QtGlobal>

#include <memory>

namespace velmarinth::platform::input {

struct RawPointerEvent {
    enum class Kind { Motion, ButtonPress };
    Kind kind = Kind::Motion;
    int button = 0;          // the device's button number for a press: 1 left, 2 middle, 3 right,
                             // 4 to 7 the wheel, 8 and 9 back and forward
    quint32 serverTime = 0;  // the server's millisecond clock
};

struct PointerPosition {
    int rootX = 0;            // physical pixels on the root window
    int rootY = 0;
    quint64 topLevel = 0;     // the child of the root under the pointer; 0 over the root itself
};

class RawPointerInput {
public:
    RawPointerInput();
    ~RawPointerInput();
    RawPointerInput(const RawPointerInput &) = delete;
    RawPointerInput &operator=(const RawPointerInput &) = delete;

    // Connects to `display` ($DISPLAY when empty), checks for XInput 2.2 and
    // selects raw motion and raw button presses of all master devices on
    // the root. False with the reason ("no X display (DISPLAY is not set)",
    // "XInputExtension 2.2 not present", ...) otherwise.
    bool open(const QString &display, QString *reason);
    void close();
    bool isOpen() const;

    // Waits until an event can be read, wake() was called or timeoutMs
    // passed (-1: no limit). False when the connection is broken (the
    // server went away).
    bool wait(int timeoutMs);
    // The next raw event already received, skipping anything else; false
    // when none is waiting.
    bool nextEvent(RawPointerEvent *event);
    // Where the pointer is now: one round trip. False when the server does
    // not answer or the pointer is on another screen.
    bool queryPointer(PointerPosition *position);

    // Makes a wait() in progress (or the next one) return at once.
    void wake();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace velmarinth::platform::input
