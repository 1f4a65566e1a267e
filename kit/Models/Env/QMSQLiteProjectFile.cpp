/*
 * Matches SQLite files to a project folder by path, and rewrites database records when that folder
 * moves. A variable's value is first reduced to a path, then compared as text and, failing that,
 * on disk. Moving a record takes its path relative to the old folder and joins it to the new one;
 * the caller gets changed copies of only the records that need it.
 */
#include "Models/Env/QMSQLiteProjectFile.hpp"

#include <system_error>

namespace fs = std::filesystem;

namespace {

// Only `text` is folded, and only in ASCII, so `prefix` must be given in lower case.
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// The path a variable's value names; empty when it names none.
std::string namedPath(std::string_view key, std::string_view value) {
    if (key == "SQLITE_PATH") return std::string(value);
    if (key != "DATABASE_URL") return {};
    for (std::string_view scheme : {"sqlite:", "file:"}) {
        if (!startsWithIgnoringCase(value, scheme)) continue;
        auto rest = value.substr(scheme.size());
        if (rest.starts_with("//")) rest.remove_prefix(2);
        return std::string(rest.substr(0, rest.find_first_of("?#")));
    }
    return {};
}

}  // namespace

namespace QMSQLiteProjectFile {

bool namesFile(std::string_view key, std::string_view value, const fs::path& projectFolder, const fs::path& file) {
    const std::string path = namedPath(key, value);
    if (path.empty()) return false;
    fs::path named(path);
    if (named.is_relative()) named = projectFolder / named;
    // Comparing the text first lets a file that doesn't exist yet match; `equivalent` needs the
    // disk, but sees through symbolic links.
    if (named.lexically_normal() == file.lexically_normal()) return true;
    std::error_code error;
    return fs::equivalent(named, file, error);
}

std::optional<fs::path> inside(const fs::path& file, const fs::path& folder) {
    if (!file.is_absolute() || !folder.is_absolute()) return std::nullopt;
    const auto relative = file.lexically_normal().lexically_relative(folder.lexically_normal());
    // Whole components are compared, so a file named `..data` still counts as inside.
    if (relative.empty() || *relative.begin() == ".." || *relative.begin() == ".") return std::nullopt;
    return relative;
}

std::vector<QMDatabase> following(const std::vector<QMDatabase>& databases, const fs::path& from, const fs::path& to) {
    std::vector<QMDatabase> moved;
    for (const auto& database : databases) {
        if (database.type != QMDatabaseType::sqlite) continue;
        const std::string& name = database.databaseName ? *database.databaseName : database.name;
        if (name.empty() || name.front() != '/') continue;
        const auto relative = inside(fs::path(name), from);
        if (!relative) continue;
        const fs::path there = (to / *relative).lexically_normal();
        if (there == fs::path(name)) continue;
        std::error_code error;
        // `symlink_status` doesn't follow links, so a dangling link counts as present. With
        // neither place occupied, the record still moves.
        if (!fs::exists(fs::symlink_status(there, error)) && fs::exists(fs::symlink_status(fs::path(name), error)))
            continue;
        QMDatabase changed = database;
        (database.databaseName ? *changed.databaseName : changed.name) = there.string();
        moved.push_back(std::move(changed));
    }
    return moved;
}

}  // namespace QMSQLiteProjectFile
