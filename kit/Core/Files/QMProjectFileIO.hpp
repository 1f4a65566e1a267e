#pragma once

// Reading and writing the files of a project folder and of the state folder
// that the package and scaffold services touch, on top of the state folder's
// file helpers: reads are bounded, a project file that is not valid UTF-8
// reads as absent, and every write goes to a temporary name in the same folder
// and is renamed over the target.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qm::projectfile {

// Files larger than this are not read at all (a manifest, a Package.resolved,
// a snapshot or package-updates.json is far smaller).
inline constexpr std::size_t maxReadBytes = 32 * 1024 * 1024;

// The whole content of a regular file, or none when it is missing, unreadable,
// not a regular file or larger than `limit`. Never waits: a FIFO or device in
// place of the file reads as none at once.
std::optional<std::string> readBytes(const std::filesystem::path& path, std::size_t limit = maxReadBytes);
// The same, with the reason when there is no content.
std::optional<std::string> readBytes(const std::filesystem::path& path, std::size_t limit, std::error_code& error);

// As readBytes, and none as well when the bytes are not valid UTF-8.
std::optional<std::string> readUTF8(const std::filesystem::path& path, std::size_t limit = maxReadBytes);

// Writes `bytes` whole to a temporary file beside `path` (flushed to disk) and
// renames it over `path`. The previous file stays whole when anything fails.
// Throws std::filesystem::filesystem_error.
void writeAtomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace qm::projectfile
