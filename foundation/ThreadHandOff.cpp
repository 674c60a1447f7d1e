#include "foundation/ThreadHandOff.h"

#if defined(VELMARINTH_THREAD_SANITIZER)

#include <QCoreApplication>
#include <QThread>

extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);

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

// Installed when this file is linked in: any use of a hand-off links it.
[[maybe_unused]] const bool g_installed = QInternal::registerCallback(QInternal::EventNotifyCallback, beforeEvent);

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
