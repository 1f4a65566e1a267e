#pragma once

// The state folder: everything the system keeps for itself lives below it.
// Every value is computed again on each access from the process environment,
// so a change of QM_STATE_DIR between two reads is seen by the second.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

struct QMSupportDirectory {
    static constexpr std::string_view environmentKey = "QM_STATE_DIR";
    static constexpr std::string_view defaultDirectoryName = "Quillmere";

    // $XDG_DATA_HOME (else ~/.local/share) + "Quillmere".
    static std::filesystem::path shippingURL();
    // The folder named by QM_STATE_DIR: unset or blank (spaces and tabs) means
    // none; otherwise the value as it stands, a leading "~" expanded, relative
    // paths taken from the current folder.
    static std::optional<std::filesystem::path> overrideURL();
    // overrideURL() when present, else shippingURL().
    static std::filesystem::path url();
    // True while QM_STATE_DIR names a scratch state folder.
    static bool isScratch();

    // url() with a relative path ("logs/daemon.log") appended.
    static std::filesystem::path appending(std::string_view relativePath);

    // Creates the state folder (and missing parents) with mode 0700 when it is
    // missing and returns it; an existing folder is left as it is. Throws
    // std::filesystem::filesystem_error.
    static std::filesystem::path createIfNeeded();
};

namespace qm {

// The user's home folder: $HOME, else the password database's entry.
std::filesystem::path homeDirectory();

// Expands a leading "~" or "~user" of a path text.
std::string expandTilde(const std::string& path);

// Creates a folder and its missing parents, each new one with mode 0700 (the
// umask does not widen it). Existing folders are left as they are. Throws
// std::filesystem::filesystem_error.
void createPrivateDirectories(const std::filesystem::path& folder);

}  // namespace qm
