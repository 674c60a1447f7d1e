#pragma once
// --cores=N for benchmarks that measure against outside programs: the process
// (and the processes it starts, which inherit the mask) runs on the first N
// cores, so both sides get the same machine.

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace velmarinth::bench {

inline void pinToCores(int cores)
{
    // The first N CPUs this process may run on (a machine, container or
    // taskset may leave CPU 0 out: a fixed 0..N-1 would then be refused and
    // nothing pinned).
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &set);
            ++taken;
        }
    if (taken > 0 && sched_setaffinity(0, sizeof set, &set) != 0)
        std::perror("sched_setaffinity");
}

// Takes --cores=N out of the arguments (`rest` gets the others, for Google
// Benchmark), pins the process when N > 0 and returns N; `cores` is the
// default.
inline int takeCoresArgument(int argc, char **argv, std::vector<char *> &rest, int cores)
{
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--cores=", 8) == 0)
            cores = std::atoi(argv[i] + 8);
        else
            rest.push_back(argv[i]);
    }
    if (cores > 0)
        pinToCores(cores);
    return cores;
}

} // namespace velmarinth::bench
