#pragma once
// Marks the one running instance of the program for this user: an exclusive
// flock on a file in the user's private runtime directory. The kernel drops
// the lock when the process dies, so a crashed instance never blocks the next.

#include <QString>

namespace velmarinth::platform {

class InstanceLock {
public:
    enum class Result { Acquired, HeldByOther, Failed };

    // Tries once, without waiting. On Acquired the lock is held until the
    // process ends (the descriptor is close-on-exec and never closed).
    static Result tryAcquire(const QString &lockPath);
};

// The user id of the process at the other end of a connected local socket,
// or -1 when it cannot be read.
long peerUid(qintptr socketDescriptor);

} // namespace velmarinth::platform
