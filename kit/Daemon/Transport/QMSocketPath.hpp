#pragma once

#include <filesystem>
#include <string>

// Where the daemon's Unix-domain socket lives. Both programs compute the same path
// for the same state folder, so the application finds the daemon without being told.
struct QMSocketPath {
    // Paths of this many bytes or more do not fit into a socket address.
    static constexpr std::size_t maximumLength = 104;

    // path(forStateDirectory:) of the current state folder.
    static std::string defaultPath();
    // The same for the product's usual state folder, whatever QM_STATE_DIR says.
    static std::string shipping();
    // "daemon.sock" in the state folder, or fallbackPath() when that is too long.
    static std::string path(const std::filesystem::path& stateDirectory);
    // The per-user temporary folder + "quillmere-" + 12 hexadecimal digits of the
    // SHA-256 digest of `statePath` + ".sock".
    static std::string fallbackPath(const std::string& statePath);

    // The per-user temporary folder, ending in "/": $XDG_RUNTIME_DIR when it names an
    // absolute folder, else privateTemporaryFolder().
    static std::string temporaryFolder();
    // A folder only this user may enter: "quillmere-<uid>" in $TMPDIR (else /tmp).
    static std::string privateTemporaryFolder();

    // Makes sure the socket's parent folder exists; folders created here get mode
    // 0700. When the parent is privateTemporaryFolder(), it must be a real folder
    // owned by this user and closed to everybody else, else this throws.
    // Throws std::system_error.
    static void prepareFolder(const std::string& socketPath);
};
