#pragma once
// A private mount namespace for tests that mount small file systems (a
// tmpfs that fills up, a folder remounted read-only): entered before anything
// else in the process (no threads yet), so the mounts made afterwards are the
// process's and its children's own and vanish with them.

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

namespace velmarinth::test {

struct PrivateMounts {
    bool entered = false;
    std::string reason; // why not, when not entered
};

inline PrivateMounts &privateMounts()
{
    static PrivateMounts state;
    return state;
}

inline bool enterPrivateMounts()
{
    PrivateMounts &state = privateMounts();
    if (::geteuid() != 0) {
        state.reason = "needs root to create a private mount namespace (not root here)";
        return false;
    }
    if (::unshare(CLONE_NEWNS) != 0) {
        state.reason = std::string("cannot create a private mount namespace: ") + std::strerror(errno);
        return false;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        state.reason = std::string("cannot make the mounts private: ") + std::strerror(errno);
        return false;
    }
    state.entered = true;
    return true;
}

} // namespace velmarinth::test
