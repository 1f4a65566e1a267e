#pragma once

// A project's .env as it is, to put back byte for byte (with its mode) when the
// configuration that goes with a change of it can't be saved. Only the file
// the change left is put back: one saved by someone else since stays theirs.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

class QMEnvSnapshot {
public:
    explicit QMEnvSnapshot(const std::filesystem::path& folder);
    // Takes note of what the change left in the file.
    void changed();
    // Writes the bytes back, or removes a file that was not there, when the
    // file is still what the change left; never throws.
    void restore() const;

private:
    std::filesystem::path file_;
    std::optional<std::string> bytes_;
    std::optional<std::string> left_;  // after the change (none: no file)
    bool existed_ = false;
    mode_t mode_ = 0600;
};
