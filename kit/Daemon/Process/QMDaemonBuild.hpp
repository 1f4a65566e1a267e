#pragma once

#include <filesystem>
#include <string>

// A fingerprint of an executable: its modification time (whole seconds since 1970)
// and its size, as "<mtime>-<size>". The launcher compares the running daemon's
// fingerprint with the file on disk to tell whether it is the same build.
struct QMDaemonBuild {
    // The fingerprint of the running executable (/proc/self/exe, links resolved).
    static std::string current();
    // The fingerprint of a file after resolving symbolic links; "0-0" when unreadable.
    static std::string fingerprint(const std::filesystem::path& file);
};
