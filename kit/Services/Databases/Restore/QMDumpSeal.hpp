#pragma once

// The mark a backup of this system puts at the end of each dump it writes: a
// comment line holding an HMAC-SHA256 of every byte before it, keyed by a
// secret of the data root (a file only its owner can read, made once). A
// restore whose client lacks its restricted mode (psql before \restrict, a
// MariaDB client without --sandbox) runs only a dump that bears a mark made
// here and still matches it: what this system wrote itself.
//
// The line is a comment to both engines' clients, so a marked dump restores
// anywhere as it stands.

#include <filesystem>
#include <string>
#include <string_view>

struct QMDumpSeal {
    // The start of the line; 64 lower-case hexadecimal digits follow, then a line feed.
    static constexpr std::string_view linePrefix = "-- Quillmere seal ";
    static constexpr std::string_view keyFileName = ".quillmere-dump-key";

    // Appends the mark of the file's bytes. Throws std::filesystem::filesystem_error.
    static void append(const std::filesystem::path& file, const std::filesystem::path& dataRoot);
    // Whether the file ends with a mark made with the data root's key over
    // exactly the bytes before it. Never throws.
    static bool verify(const std::filesystem::path& file, const std::filesystem::path& dataRoot);
};
