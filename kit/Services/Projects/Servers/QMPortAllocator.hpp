#pragma once

// Chooses a project's server port (8080 to 8999, then from 9000 upward) and
// keeps the project's PORT variable in .env in step with it.

#include "Models/Env/QMEnvironmentVariable.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

struct QMPortAllocator {
    static constexpr int rangeStart = 8080;
    static constexpr int rangeEnd = 8999;  // inclusive
    static constexpr std::string_view envKey = "PORT";

    // The preferred port when it is valid, not excluded and free; else the
    // first such port counting up from it (as many as the range holds); else
    // the first free port of the range; else the first port from 9000 up that
    // is not excluded (untested). When the project's PORT variable differs, .env
    // is rewritten (3 backups kept), unless another variable of the list cannot
    // be written or the file can't be (it then stays as it was). Answers the
    // port and the variables as .env now holds them.
    static std::pair<int, std::vector<QMEnvironmentVariable>> registerProject(
        const std::filesystem::path& projectFolder, int preferredPort,
        const std::vector<QMEnvironmentVariable>& environmentVariables, const std::set<int>& excluding = {});

    // The same choice with the caller's test in place of the bind tests, and
    // no .env writing.
    static int nextAvailable(int preferred, const std::set<int>& excluding,
                             const std::function<bool(int)>& isAvailable);

    // The variables with the first PORT variable set to `port`; none when
    // there is no PORT variable or it already says so.
    static std::optional<std::vector<QMEnvironmentVariable>> applying(int port,
                                                                      const std::vector<QMEnvironmentVariable>& variables);
};
