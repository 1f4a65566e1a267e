#pragma once

#include <sys/types.h>

#include <optional>

// The fields of a process's /proc/<pid>/stat line that this program reads.
struct QMProcessStat {
    char state = 0;
    pid_t parent = 0;
    pid_t group = 0;
    unsigned long long startTime = 0;  // clock ticks after boot
    unsigned flags = 0;                // the kernel's PF_* flags of its main thread

    // Neither a zombie waiting to be reaped nor dead.
    bool isLive() const { return state != 'Z' && state != 'X'; }
    // Its end has begun (PF_EXITING): it runs no more of its own code, and
    // the kernel is taking apart what it held. For a few milliseconds, longer
    // on a busy machine or with much memory to free, it is neither a zombie
    // nor whole: its program may no longer be readable, nor its sockets open.
    bool isExiting() const { return (flags & 0x4U) != 0; }
};

// None when the process is gone (or its line can't be read). With the pid,
// the start time names one process for good.
std::optional<QMProcessStat> readProcessStat(pid_t pid);

// Clock ticks after boot now, on the clock start times are counted on.
unsigned long long clockTicksSinceBoot();
