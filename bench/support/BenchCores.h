#pragma once
// --cores=N for benchmarks that measure against outside programs: the process
// (and the processes it starts, which inherit the mask) runs on the first N
// cores, so both sides get the same machine.

#include <sched.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace velmarinth::bench {

inline void pinToCores(int cores)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i = 0; i < cores; ++i)
        CPU_SET(i, &set);
    sched_setaffinity(0, sizeof set, &set);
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
