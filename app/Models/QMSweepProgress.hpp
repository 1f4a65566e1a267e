#pragma once

// Progress of a sweep over projects (package updates, build-folder cleans):
// `completed` projects finished before the current one, of `total`, while the
// one named `current` is being worked on.

#include <cstdint>
#include <string>

struct QMSweepProgress {
    std::int64_t completed = 0;
    std::int64_t total = 0;
    std::string current;

    bool operator==(const QMSweepProgress&) const = default;
};
