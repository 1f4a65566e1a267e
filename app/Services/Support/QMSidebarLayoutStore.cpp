/*
 * Loads and saves the sidebar arrangement, working out the path inside each try block so that its
 * exceptions are handled too.
 */
#include "Services/Support/QMSidebarLayoutStore.hpp"

#include "Core/QMSupportDirectory.hpp"

#include <cstdio>

std::filesystem::path QMSidebarLayoutStore::fileURL() const {
    // value_or's argument is evaluated first, so QMSupportDirectory::url() runs even when a folder
    // was given.
    return directory_.value_or(QMSupportDirectory::url()) / std::string(QMSidebarLayout::fileName);
}

QMSidebarLayout QMSidebarLayoutStore::load() const {
    try {
        return QMSidebarLayout::load(fileURL());
    } catch (...) {
        return QMSidebarLayout{};
    }
}

void QMSidebarLayoutStore::save(const QMSidebarLayout& layout) const {
    try {
        layout.save(fileURL());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Quillmere: sidebar.json couldn't be saved: %s\n", error.what());
    }
}
