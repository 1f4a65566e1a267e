#pragma once

// A folder handed to the application (opened with it) that could not be added
// as a project. `id` is unique per failure, so that a second failure of the same
// folder is a change of its own.

#include <cstdint>
#include <filesystem>
#include <string>

struct QMHandoffFailure {
    std::int64_t id = 0;
    std::string name;  // the folder's last path component
    std::string message;
    std::filesystem::path url;  // the folder

    bool operator==(const QMHandoffFailure&) const = default;
};
