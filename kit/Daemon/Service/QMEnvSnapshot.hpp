#pragma once

// A project's .env as it is, to put back byte for byte (with its mode) when the
// configuration that goes with a change of it can't be saved.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

class QMEnvSnapshot {
public:
    explicit QMEnvSnapshot(const std::filesystem::path& folder);
    // Writes the bytes back, or removes a file that was not there; never throws.
    void restore() const;

private:
    std::filesystem::path file_;
    std::optional<std::string> bytes_;
    bool existed_ = false;
    mode_t mode_ = 0600;
};
