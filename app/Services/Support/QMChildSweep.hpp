#pragma once

// What the program started and still has when its quit runs out of time:
// the kit starts project servers and engine tools each as the leader of a
// process group of its own, so a group that is still there after the limit
// is killed (SIGKILL to the whole group) and nothing outlives the program.
// Programs started to live on are left alone: the daemon and the relaunch
// helper lead a session of their own, and editors and terminals are started
// detached (they are no children of this process).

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
    // Kills those groups of this process; answers how many were signalled.
    static int killChildGroups();
};
