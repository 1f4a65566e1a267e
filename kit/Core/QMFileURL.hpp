#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// File paths travel as absolute `file` URL text: "file:///Users/me/My%20App/".
namespace qm::fileurl {
// The URL text of an absolute path; unreserved characters and "/" stay, every
// other byte is percent-encoded. A relative path is made absolute first.
std::string fromPath(const std::filesystem::path& path);
// The path of a `file` URL ("file:///…" or "file://localhost/…"); a bare
// absolute path is taken as it stands. None for anything else, and for a path
// holding a NUL byte (encoded as %00 or not).
std::optional<std::filesystem::path> toPath(std::string_view text);
// Percent-decoding of a URL component; none when an escape is malformed.
std::optional<std::string> percentDecode(std::string_view text);
}  // namespace qm::fileurl
