// Child processes under ThreadSanitizer (linked into the tests of a
// ThreadSanitizer build only).
//
// Qt starts a child process with clone(CLONE_VM | CLONE_VFORK): until it
// calls exec, the child runs on the starting thread's memory, including that
// thread's ThreadSanitizer state, and the calls it makes there leave the state
// behind in a shape in which the detector no longer follows that thread's
// synchronisation: a writer thread that ran ffmpeg and then handed its end to
// its owner through an atomic looks unordered with the owner. The detector
// itself turns vfork() into fork() for this reason; this does the same for
// Qt's clone: such a call becomes the detector's own fork(), the child runs the
// start routine and exits with its result, and the parent gets the child's
// pidfd where the call asked for one. Every other clone goes to the C library.

#include <dlfcn.h>
#include <sched.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

extern "C" int clone(int (*fn)(void *), void *stack, int flags, void *arg, ...)
{
    va_list rest;
    va_start(rest, arg);
    pid_t *parentTid = va_arg(rest, pid_t *);
    void *tls = va_arg(rest, void *);
    pid_t *childTid = va_arg(rest, pid_t *);
    va_end(rest);

    const bool processWithSharedMemory = (flags & CLONE_VM) && (flags & CLONE_VFORK) && !(flags & CLONE_THREAD);
    if (!processWithSharedMemory) {
        using Clone = int (*)(int (*)(void *), void *, int, void *, ...);
        static const auto real = reinterpret_cast<Clone>(dlsym(RTLD_NEXT, "clone"));
        if (!real) {
            errno = ENOSYS;
            return -1;
        }
        return real(fn, stack, flags, arg, parentTid, tls, childTid);
    }

    const pid_t pid = fork();
    if (pid == 0)
        _exit(fn(arg));
    if (pid < 0)
        return -1;
    if (flags & CLONE_PIDFD) {
        // The child is not reaped until its starter waits on this descriptor,
        // so it is still there to open even if it has already ended.
        const int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0) {
            // The caller will report a failed start: the child, which may
            // already run the program, goes with it.
            const int error = errno;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            errno = error;
            return -1;
        }
        *reinterpret_cast<int *>(parentTid) = pidfd;
    }
    return pid;
}
