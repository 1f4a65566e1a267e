#pragma once

// Files of the state folder: bounded reads, and writes that go to a temporary
// name in the same folder and are renamed over the target, so that a reader
// sees the old file or the new one and never a part of either.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <system_error>
#include <utility>

namespace qm::file {

// Reads a whole regular file of at most `limit` bytes. Errors (missing, not a
// regular file, too large, unreadable) come back in `error`.
std::optional<std::string> readBounded(const std::filesystem::path& path, std::size_t limit, std::error_code& error);
// The same for a file already open for reading; the descriptor stays open.
std::optional<std::string> readBounded(int fd, std::size_t limit, std::error_code& error);

// Writes `bytes` to a temporary file beside `path`, flushes it, gives it
// `mode` and renames it over `path`; then flushes the folder and removes what
// killed writers of `path` left there. On failure the previous file is
// untouched and the temporary file removed. Throws
// std::filesystem::filesystem_error.
void writeAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// Flushes a folder's entries (a rename into it) to the disk; errors are ignored.
void syncFolder(const std::filesystem::path& folder);

// Like writeAtomically, but leaves flushing to the system: a reader still sees
// the old file or the new one, never a part, but a crash of the machine may
// lose the last writes. For files written at a high rate whose loss is
// tolerable (caught mail).
void writeAtomicallyUnflushed(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// Like writeAtomicallyUnflushed, for a file that usually does not exist yet
// (a new name each time): the bytes go into a file without a name in the
// folder, which gets its name once whole, so nothing is left behind should the
// writer be killed. Where the system has no such files, or the name is taken
// (then it is replaced), it writes as writeAtomicallyUnflushed does.
void writeNewAtomicallyUnflushed(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// The bytes of a new file, written ahead into a file without a name in its
// folder and named later, so that the naming alone changes the folder (the
// part writeNewAtomicallyUnflushed does under its name). Not flushed.
class UnnamedFile {
public:
    // The bytes in an unnamed file in the folder of `path`; none where the
    // system or the folder has no such files, or the folder is not there
    // (writeNewAtomicallyUnflushed then writes under a temporary name). Throws
    // std::filesystem::filesystem_error when the bytes cannot be written.
    static std::optional<UnnamedFile> write(const std::filesystem::path& path, std::string_view bytes, mode_t mode);
    UnnamedFile(UnnamedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UnnamedFile& operator=(UnnamedFile&&) = delete;
    ~UnnamedFile();
    // Gives the file the name `path` (in the folder it was written in, or
    // another of the same file system); false when the name is taken or
    // cannot be given. Whatever is not named goes with this object.
    bool name(const std::filesystem::path& path);
    // The open file, for what goes with it before it has a name (its
    // extended attributes); the object keeps it.
    int descriptor() const { return fd_; }

private:
    explicit UnnamedFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Like writeAtomically, but never replaces an existing file: returns false
// when `path` already exists (and writes nothing there).
bool writeAtomicallyIfAbsent(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// Temporary files of atomic writes. The writer holds an exclusive flock on its
// temporary file until it is renamed away, so a temporary file nobody holds (and
// that has not changed for `leftoverAge`) was left by a writer that was killed.
inline constexpr std::chrono::seconds leftoverAge{10};

// Creates the temporary file of a write of `target` (".<name>.tmp-<UUID>" in the
// same folder) with `mode`, locked for the caller; answers its descriptor and sets
// `temporary`. Throws std::filesystem::filesystem_error.
int createTemporary(const std::filesystem::path& target, mode_t mode, std::filesystem::path& temporary);

// True for a name that an atomic write gives a temporary file (of the file named
// `target` when given; any file otherwise).
bool isTemporaryName(std::string_view name, std::string_view target = {});

// Removes the leftover temporary files of writes of `target` beside it; the number removed.
std::size_t removeLeftoverTemporaries(const std::filesystem::path& target);
// Removes every leftover temporary file in `folder` and in its sub-folders down to
// `depth` levels (symbolic links are not followed); the number removed.
std::size_t removeLeftoverTemporariesBelow(const std::filesystem::path& folder, int depth);

namespace testing {
// Called after the temporary file is complete and before it is renamed into
// place; lets tests stand in a crash at the worst moment. Null by default.
extern void (*beforeRename)(const std::filesystem::path& temporary, const std::filesystem::path& target);
}  // namespace testing

}  // namespace qm::file
