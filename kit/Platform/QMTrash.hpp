#pragma once

// Moving a folder or file to the user's Trash: the freedesktop.org Trash that
// desktop file managers share. An item on the file system of the user's data
// folder goes to `$XDG_DATA_HOME/Trash` (by default ~/.local/share/Trash);
// an item on another file system goes to `.Trash-<uid>` at the top of that
// file system. Each trashed item gets its `.trashinfo` record (original path
// and deletion date) under the same name in the Trash's `info` folder, and no
// item already in the Trash is ever replaced.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

class QMTrash {
public:
    virtual ~QMTrash() = default;
    // Moves `item` into the Trash and answers where it went. Throws
    // std::filesystem::filesystem_error when it cannot (the item stays).
    virtual std::filesystem::path trashItem(const std::filesystem::path& item) = 0;

    // The Trash of the user running this process.
    static std::shared_ptr<QMTrash> standard();
};

class QMFreedesktopTrash final : public QMTrash {
public:
    // `homeTrash` replaces the user's home Trash folder (tests).
    explicit QMFreedesktopTrash(std::optional<std::filesystem::path> homeTrash = std::nullopt);
    std::filesystem::path trashItem(const std::filesystem::path& item) override;

    // `$XDG_DATA_HOME/Trash`, or ~/.local/share/Trash.
    static std::filesystem::path defaultHomeTrash();
    // The `.trashinfo` text for an item.
    static std::string trashInfo(const std::string& path, std::time_t deletedAt);

private:
    std::optional<std::filesystem::path> homeTrash_;
};

// Renames `from` to `to` unless something exists at `to` (checked by the
// kernel in the same step, so nothing created meanwhile is replaced). Throws
// std::filesystem::filesystem_error.
void qmRenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);
