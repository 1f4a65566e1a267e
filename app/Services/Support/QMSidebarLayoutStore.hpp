#pragma once

// Where the application keeps its sidebar arrangement: sidebar.json in the
// store's folder (the state folder unless a folder is given). Only the
// application writes it.

#include "Models/Sidebar/QMSidebarLayout.hpp"

#include <filesystem>
#include <optional>

class QMSidebarLayoutStore {
public:
    explicit QMSidebarLayoutStore(std::optional<std::filesystem::path> directory = std::nullopt)
        : directory_(std::move(directory)) {}

    std::filesystem::path fileURL() const;
    // The stored layout; the empty layout of version 1 when the file is missing
    // or unreadable.
    QMSidebarLayout load() const;
    // Writes the layout (folder created, sorted keys, atomically); a failure is
    // logged and otherwise ignored.
    void save(const QMSidebarLayout& layout) const;

private:
    std::optional<std::filesystem::path> directory_;
};
