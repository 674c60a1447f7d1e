#include "foundation/ThreadHandOff.h"

#if defined(VELMARINTH_THREAD_SANITIZER)

#include <QCoreApplication>
#include <QEvent>
#include <QThread>

#include <atomic>
#include <chrono>
#include <sched.h>

extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);

// Qt's hook on every signal emission (its own debugging aid; QtTest's
// signal dump installs it too). Qt exports it without a public header.
struct QSignalSpyCallbackSet {
    typedef void (*BeginCallback)(QObject *caller, int signal_or_method_index, void **argv);
    typedef void (*EndCallback)(QObject *caller, int signal_or_method_index);
    BeginCallback signal_begin_callback, slot_begin_callback;
    EndCallback signal_end_callback, slot_end_callback;
};
void qt_register_signal_spy_callbacks(QSignalSpyCallbackSet *callback_set);

namespace velmarinth::handoff {

namespace {

char g_announce;

// Threads inside a signal emission, and this thread's depth of emissions.
std::atomic<int> g_emitting{0};
thread_local int t_emitting = 0;

// A queued signal's arguments are copied after the emission hook has run and
// before the call is queued, so the receiver can start on the call before
// the emitter's closing announcement. A posted call (a queued signal or
// invokeMethod) therefore waits, briefly, for the signal emissions of other
// threads in flight to end: once none is, the one that posted it has
// announced everything, its copies included. The wait is bounded: an
// emission whose direct slots run long (or never return, such as one that
// runs a nested event loop) only costs the bound.
void waitForEmissionsElsewhere()
{
    const int own = t_emitting > 0 ? 1 : 0;
    if (g_emitting.load(std::memory_order_acquire) <= own)
        return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
    while (g_emitting.load(std::memory_order_acquire) > own && std::chrono::steady_clock::now() < until)
        sched_yield();
}

// Qt calls this for every event it delivers, on the receiving thread, before
// the receiver sees it: posted calls, queued signals and a future watcher's
// notices among them. `data` holds the receiver, the event and the result.
bool beforeEvent(void **data)
{
    const QEvent *event = static_cast<const QEvent *>(data[1]);
    if (event && event->type() == QEvent::MetaCall)
        waitForEmissionsElsewhere();
    acquire(QThread::currentThread());
    acquire(&g_announce);
    return false; // the event goes on to its receiver
}

// Qt calls these on the emitting thread as a signal is emitted (before it
// queues the signal for receivers in other threads) and once it has been
// (the arguments copied into the queued calls): every emission announces,
// so a queued signal's receiver sees what its sender did before emitting and
// the copies of its arguments, as the receiving thread's event-queue lock
// orders them. The second announcement can come a moment after the receiver
// has started on the call; see waitForEmissionsElsewhere().
void signalEmitting(QObject *, int, void **)
{
    release(&g_announce);
    if (t_emitting++ == 0)
        g_emitting.fetch_add(1, std::memory_order_acq_rel);
}

void signalEmitted(QObject *, int)
{
    release(&g_announce);
    if (t_emitting > 0 && --t_emitting == 0)
        g_emitting.fetch_sub(1, std::memory_order_acq_rel);
}

QSignalSpyCallbackSet g_signalHooks = {signalEmitting, nullptr, signalEmitted, nullptr};

bool install()
{
    QInternal::registerCallback(QInternal::EventNotifyCallback, beforeEvent);
    qt_register_signal_spy_callbacks(&g_signalHooks);
    return true;
}

// Installed when this file is linked in: any use of a hand-off links it.
[[maybe_unused]] const bool g_installed = install();

} // namespace

void release(const void *mark)
{
    if (mark)
        __tsan_release(const_cast<void *>(mark));
}

void acquire(const void *mark)
{
    if (mark)
        __tsan_acquire(const_cast<void *>(mark));
}

const void *threadMark(const QObject *object)
{
    return object ? object->thread() : nullptr;
}

const void *announceMark()
{
    return &g_announce;
}

} // namespace velmarinth::handoff

#endif
