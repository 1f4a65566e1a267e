#pragma once

// What the program started and still has when its quit runs out of time:
// the kit starts project servers and engine tools each as the leader of a
// process group of its own, so a group that is still there after the limit
// is killed (SIGKILL to the whole group) and nothing outlives the program.
// Programs started to live on are left alone: the daemon and the relaunch
// helper lead a session of their own, and editors and terminals are started
// detached (they are no children of this process).
//
// Database engines are never killed: one may hold data it has not yet
// written. An engine whose stop is under way (it is saving its data) is left
// to finish; any other is asked to stop (SIGTERM, its own orderly shutdown,
// which saves) and left to end on its own.

#include <sys/types.h>

#include <optional>
#include <string_view>
#include <vector>

struct QMChildSweep {
    struct Process {
        pid_t pid = 0;
        pid_t parent = 0;
        pid_t group = 0;
        pid_t session = 0;
        bool operator==(const Process&) const = default;
    };

    // One line of /proc/<pid>/stat; none when it cannot be read.
    static std::optional<Process> parseStat(std::string_view line);
    // The groups to stop among `processes`: those led by a child of `parent`
    // that leads no session.
    static std::vector<pid_t> groupsToStop(const std::vector<Process>& processes, pid_t parent);
    // The engine servers among the groups, by the pid that leads each.
    struct Engines {
        std::vector<pid_t> stopping;
        std::vector<pid_t> running;
    };
    // The signal a group gets: SIGKILL, SIGTERM for a running engine, none
    // (0) for an engine that is stopping.
    static int signalFor(pid_t group, const Engines& engines);
    // The engine servers this process launched, as the kit knows them now.
    static Engines currentEngines();
    // Kills those groups of this process but the engines (see above); answers
    // how many were killed.
    static int killChildGroups(const Engines& engines = currentEngines());
    // The same for the groups of the children this process started itself
    // through the kit (a statement's client, a tool, a server) and has not
    // collected, known by their pids rather than by what /proc shows: a child
    // that leads a group of its own but was started otherwise (a program
    // hosting the window started it) is left alone.
    static int killStartedGroups(const Engines& engines = currentEngines());
};
