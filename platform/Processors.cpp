// Operating-system query for the number of logical processors, Windows and POSIX forms.
#include "platform/Processors.h"

#if defined(_WIN32)
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601  // processor groups need Windows 7
#endif
#include <windows.h>
#elif defined(__linux__)
#include <cerrno>
#include <sched.h>
#include <unistd.h>
#else
#include <unistd.h>
#endif

namespace mz {
namespace {

#if defined(_WIN32)

int QueryProcessors() { return int(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS)); }

#elif defined(__linux__)

int OnlineProcessors() { return int(sysconf(_SC_NPROCESSORS_ONLN)); }

// The affinity mask rather than the online count, so that a process confined to a few
// processors (taskset, cgroup cpusets) does not start more threads than it can run.
int QueryProcessors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    // The kernel rejects a mask smaller than its own (machines with more than CPU_SETSIZE
    // processors): retry with larger ones.
    for (int cpus = 2 * CPU_SETSIZE; errno == EINVAL && cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* big = CPU_ALLOC(cpus);
        if (!big) break;
        const size_t bytes = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(bytes, big);
        const int rc = sched_getaffinity(0, bytes, big);
        const int err = errno;
        const int count = rc == 0 ? CPU_COUNT_S(bytes, big) : 0;
        CPU_FREE(big);
        if (rc == 0) return count;
        errno = err;
    }
    return OnlineProcessors();
}

#else

int QueryProcessors() { return int(sysconf(_SC_NPROCESSORS_ONLN)); }

#endif

}  // namespace

int ActiveProcessorCount()
{
    const int n = QueryProcessors();
    return n >= 1 ? n : 1;
}

}  // namespace mz
