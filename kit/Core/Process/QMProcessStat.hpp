#pragma once

#include <sys/types.h>

#include <optional>

// The fields of a process's /proc/<pid>/stat line that this program reads.
struct QMProcessStat {
    char state = 0;
    pid_t parent = 0;
    pid_t group = 0;
    unsigned long long startTime = 0;  // clock ticks after boot

    // Neither a zombie waiting to be reaped nor dead.
    bool isLive() const { return state != 'Z' && state != 'X'; }
};

// None when the process is gone (or its line can't be read). With the pid,
// the start time names one process for good.
std::optional<QMProcessStat> readProcessStat(pid_t pid);

// Clock ticks after boot now, on the clock start times are counted on.
unsigned long long clockTicksSinceBoot();
