#pragma once

// Recognises SwiftPM's report of a damaged build database in one line of build
// output and deletes that database, so that the next build writes a new one
// instead of failing again.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace QMBuildDatabaseRepair {

// The console line written after the damaged database was removed.
inline constexpr std::string_view removedLine =
    "[Quillmere removed SwiftPM\u2019s damaged build database. The next build writes a new one.]";

// The damaged build database that `line` names, or none. Only a file named
// exactly `build.db` that lies inside `projectFolder`'s own `.build` folder is
// ever returned; a line naming any other file is not acted upon.
std::optional<std::filesystem::path> damagedDatabase(std::string_view line,
                                                     const std::filesystem::path& projectFolder);

// Deletes the database that `line` names and returns the console line; none
// when the line names no such database or the removal failed.
std::optional<std::string> repair(std::string_view line, const std::filesystem::path& projectFolder);

}  // namespace QMBuildDatabaseRepair
