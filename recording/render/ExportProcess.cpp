#include "recording/render/ExportProcess.h"

#include <QProcess>

#include <algorithm>
#include <cerrno>
#include <functional>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velmarinth::recording {
namespace {

// Raises the nice value of `who` (a thread id, or 0 for the calling process)
// to kExportNice. Only system calls: it also runs in a forked child before
// exec, where nothing else is safe.
void niceAtLeastExportLevel(id_t who)
{
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, who);
    if (current == -1 && errno != 0)
        return;
    if (current < kExportNice)
        (void)::setpriority(PRIO_PROCESS, who, kExportNice);
}

} // namespace

int ExportThreadPolicy::decoderThreads() const
{
    return busy() ? 1 : std::clamp(cores / 4, 1, 2);
}

int ExportThreadPolicy::encoderThreads() const
{
    return busy() ? 2 : std::clamp(cores / 2, 1, 4);
}

int ExportThreadPolicy::paintThreads() const
{
    return busy() ? 1 : std::clamp(cores / 3, 1, 4);
}

QStringList threadsArgs(int n)
{
    return {QStringLiteral("-threads"), QString::number(std::max(n, 1))};
}

void lowerThreadPriority()
{
    // On Linux the nice value belongs to the thread (its kernel task id);
    // QThread's priorities do nothing under the default scheduler.
    niceAtLeastExportLevel(id_t(::syscall(SYS_gettid)));
}

void startBelowNormalPriority(QProcess &process)
{
    std::function<void()> previous = process.childProcessModifier();
    process.setChildProcessModifier([previous = std::move(previous)] {
        if (previous)
            previous();
        // The child is one thread after fork: 0 names it.
        niceAtLeastExportLevel(0);
    });
}

} // namespace velmarinth::recording
