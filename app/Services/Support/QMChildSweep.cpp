/*
 * Finds the process groups led by this process's children and signals them, sparing database
 * engines the SIGKILL. One path reads the candidates from /proc, the other takes them from
 * QMChildProcess; both put each group through signalFor, so engines are treated alike. The engine
 * lists are a snapshot handed in by the caller, and the returned counts cover SIGKILL only.
 */
#include "Services/Support/QMChildSweep.hpp"

#include "Core/Process/QMChildProcess.hpp"
#include "Services/Databases/Engines/QMEngineProcesses.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

std::optional<QMChildSweep::Process> QMChildSweep::parseStat(std::string_view line) {
    // "pid (comm) state ppid pgrp session …": the name may hold spaces and
    // parentheses, so the fields are read after its last ')'.
    const auto open = line.find(" (");
    const auto close = line.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    Process process;
    try {
        process.pid = std::stoi(std::string(line.substr(0, open)));
        std::string rest(line.substr(close + 1));
        char state = 0;
        int parent = 0, group = 0, session = 0;
        // For "42 (my (x)) S 7 42 9" the rest is " S 7 42 9", giving parent 7, group 42 and
        // session 9. A line with fewer than four such fields is refused.
        if (std::sscanf(rest.c_str(), " %c %d %d %d", &state, &parent, &group, &session) != 4) return std::nullopt;
        process.parent = parent;
        process.group = group;
        process.session = session;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return process;
}

std::vector<pid_t> QMChildSweep::groupsToStop(const std::vector<Process>& processes, pid_t parent) {
    std::vector<pid_t> groups;
    // With parent 10, a child 50 in group 50 and session 10 is taken. In session 50 it leads a
    // session and is passed over; in group 10 it shares a group it does not lead. The pid must
    // exceed 1 because kill(-1) addresses every process that may be signalled.
    for (const auto& process : processes)
        if (process.parent == parent && process.group == process.pid && process.session != process.pid &&
            process.pid > 1)
            groups.push_back(process.pid);
    return groups;
}

int QMChildSweep::signalFor(pid_t group, const Engines& engines) {
    const auto has = [group](const std::vector<pid_t>& pids) {
        return std::find(pids.begin(), pids.end(), group) != pids.end();
    };
    // Checked first, so an engine found in both lists is left to finish.
    if (has(engines.stopping)) return 0;
    if (has(engines.running)) return SIGTERM;
    return SIGKILL;
}

QMChildSweep::Engines QMChildSweep::currentEngines() {
    Engines engines;
    for (const auto& engine : QMEngineProcesses::running())
        (engine.stopping ? engines.stopping : engines.running).push_back(engine.pid);
    return engines;
}

int QMChildSweep::killChildGroups(const Engines& engines) {
    std::vector<Process> processes;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const auto name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // One short line; a process gone meanwhile reads as nothing.
        std::ifstream stat(it->path() / "stat");
        char line[1024] = {};
        // A line longer than the buffer sets the fail bit but has a count, so its beginning is
        // still parsed; the fields needed stand near the front.
        if (!stat.getline(line, sizeof line) && !stat.gcount()) continue;
        if (auto process = parseStat(line)) processes.push_back(*process);
    }
    int killed = 0;
    for (pid_t group : groupsToStop(processes, ::getpid())) {
        const int signal = signalFor(group, engines);
        if (signal == 0) continue;
        ::kill(-group, signal);
        if (signal == SIGKILL) ++killed;
    }
    return killed;
}

int QMChildSweep::killStartedGroups(const Engines& engines) {
    int killed = 0;
    QMChildProcess::signalStartedGroups([&](pid_t group) {
        const int signal = signalFor(group, engines);
        if (signal == SIGKILL) ++killed;
        return signal;
    });
    return killed;
}
