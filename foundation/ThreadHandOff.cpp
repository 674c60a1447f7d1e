#include "foundation/ThreadHandOff.h"

#if defined(VELMARINTH_THREAD_SANITIZER)

#include <QCoreApplication>
#include <QThread>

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

// Qt calls this for every event it delivers, on the receiving thread, before
// the receiver sees it: posted calls, queued signals and a future watcher's
// notices among them.
bool beforeEvent(void **)
{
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
// has started on the call; the first one covers everything but the copies.
void signalEmitting(QObject *, int, void **)
{
    release(&g_announce);
}

void signalEmitted(QObject *, int)
{
    release(&g_announce);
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
