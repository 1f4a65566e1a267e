#include "Core/Process/QMProcessStat.hpp"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

std::optional<QMProcessStat> readProcessStat(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) return std::nullopt;
    // The command name may hold blanks and parentheses: the fields follow the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
    // After ") ": state ppid pgrp, session tty tpgid, flags, 12 fields, then
    // the start time.
    const char* p = text.c_str() + close + 2;
    QMProcessStat stat;
    stat.state = *p;
    int parent = 0, group = 0;
    if (std::sscanf(p + 1, " %d %d %*s %*s %*s %u %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu", &parent,
                    &group, &stat.flags, &stat.startTime) != 4)
        return std::nullopt;
    stat.parent = parent;
    stat.group = group;
    return stat;
}

unsigned long long clockTicksSinceBoot() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const auto perSecond = static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK));
    return static_cast<unsigned long long>(now.tv_sec) * perSecond +
           static_cast<unsigned long long>(now.tv_nsec) * perSecond / 1'000'000'000ULL;
}
