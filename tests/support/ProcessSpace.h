#pragma once
// Every process a test starts ends with the test: daemons that fork into the
// background (avahi-daemon), buses, X servers, helpers of helpers. Ending
// what the test started by hand misses what they forked, and nothing runs
// when CTest kills a test on its time-out with SIGKILL.
//
// So a test process, as its first act (TestEnv::setUp, before any thread
// exists), moves into a process-id namespace of its own:
//
//   outer process (what CTest started) -- waits, then exits as the test did
//     `- init of the new namespace (pid 1) -- reaps orphans, dies with outer
//          `- the test itself, and everything it starts
//
// When the test ends, init ends and the kernel kills whatever is left in
// the namespace. When the outer process is killed, init gets SIGKILL (parent
// death signal) with the same effect. The namespace gets its own /proc, so
// pids that children report and /proc agree. Processes a test starts see
// VELMARINTH_PROCESS_SPACE in their environment and stay in the test's
// namespace. Setting VELMARINTH_PROCESS_SPACE=off beforehand (a debugger)
// runs the test as it is.
//
// Creating the namespace needs root; elsewhere the test runs without one,
// and the test rigs' end-of-test clean-up is what remains.
//
// Every test and rig also records what it started under
// <build>/test-processes/, and the suite's last test
// (tests/support/check_test_processes.py) fails, naming them, when any of
// those processes, or any process in a recorded namespace, is still alive.

#include <QString>

#include <sys/types.h>

namespace velmarinth::test {

// Enters a private process-id namespace (see above); true when the caller
// now runs inside one. Call before any thread exists.
bool enterPrivateProcessSpace();
bool inPrivateProcessSpace();

// Records a process a test rig started (a daemon, a bus, an X server) for
// the check after the suite.
void recordStartedProcess(pid_t pid, const QString &what);

} // namespace velmarinth::test
