#pragma once

// A project's own SQLite file: the one its records and its variables name
// inside the project's folder. Such a file moves with the folder, and a
// variable the user wrote relative to the folder keeps naming it as written.

#include "Models/QMDatabase.hpp"

#include <filesystem>
#include <string_view>
#include <vector>

namespace QMSQLiteProjectFile {

// Whether the value of a project's variable `key` (DATABASE_URL as an sqlite:
// or file: URL, or SQLITE_PATH) names `file`, a relative path read from
// `projectFolder` as the app run there reads it.
bool namesFile(std::string_view key, std::string_view value, const std::filesystem::path& projectFolder,
               const std::filesystem::path& file);

// The SQLite records among `databases` that name a file inside the folder
// `from` by its absolute path, each changed to name the same place inside
// `to`: after the folder was renamed or found elsewhere. A record is left
// out when the file is still at its old place and not at the new one.
std::vector<QMDatabase> following(const std::vector<QMDatabase>& databases, const std::filesystem::path& from,
                                  const std::filesystem::path& to);

// The path below `folder` that the absolute `file` lies at; none when it
// lies elsewhere (or is the folder itself).
std::optional<std::filesystem::path> inside(const std::filesystem::path& file, const std::filesystem::path& folder);

}  // namespace QMSQLiteProjectFile
