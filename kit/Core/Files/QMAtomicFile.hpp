#pragma once

// Files of the state folder: bounded reads, and writes that go to a temporary
// name in the same folder and are renamed over the target, so that a reader
// sees the old file or the new one and never a part of either.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <system_error>

namespace qm::file {

// Reads a whole regular file of at most `limit` bytes. Errors (missing, not a
// regular file, too large, unreadable) come back in `error`.
std::optional<std::string> readBounded(const std::filesystem::path& path, std::size_t limit, std::error_code& error);
// The same for a file already open for reading; the descriptor stays open.
std::optional<std::string> readBounded(int fd, std::size_t limit, std::error_code& error);

// Writes `bytes` to a temporary file beside `path`, flushes it, gives it
// `mode` and renames it over `path`; then flushes the folder. On failure the
// previous file is untouched and the temporary file removed. Throws
// std::filesystem::filesystem_error.
void writeAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// Like writeAtomically, but leaves flushing to the system: a reader still sees
// the old file or the new one, never a part, but a crash of the machine may
// lose the last writes. For files written at a high rate whose loss is
// tolerable (caught mail).
void writeAtomicallyUnflushed(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// Like writeAtomically, but never replaces an existing file: returns false
// when `path` already exists (and writes nothing there).
bool writeAtomicallyIfAbsent(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

namespace testing {
// Called after the temporary file is complete and before it is renamed into
// place; lets tests stand in a crash at the worst moment. Null by default.
extern void (*beforeRename)(const std::filesystem::path& temporary, const std::filesystem::path& target);
}  // namespace testing

}  // namespace qm::file
