/*
 * Builds manifest records with fixed dates, ports and credentials, and writes small zips entry by
 * entry, so that a test controls the values it compares. A test fills a manifest with project and
 * database records and hands it to the code under test. A test that needs an archive lists its
 * entries for writeZip, and permissions reads the mode bits of a path afterwards.
 */
#pragma once

// Records and small archives shared by the migration tests.

#include "Services/Migration/QMMigrationManifest.hpp"

#include <zip.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace migrationtest {

// The parse result is dereferenced unchecked, so the text must be a valid id; date below asks the
// same of its text.
inline QMUUID uuid(const char* text) { return *QMUUID::parse(text); }
inline QMDate date(const char* iso) { return *qm::date::parseISO8601(iso); }

inline QMProject project(const char* id, std::string name, std::filesystem::path path, std::int64_t port = 8080) {
    QMProject p;
    p.id = uuid(id);
    p.name = std::move(name);
    p.path = std::move(path);
    p.port = port;
    p.createdAt = date("2025-03-01T09:30:00Z");
    return p;
}

inline QMDatabase database(const char* id, std::string name, QMDatabaseType type,
                           std::optional<std::string> databaseName = std::nullopt) {
    QMDatabase d(uuid(id), std::move(name), type, std::nullopt, QMDatabaseStatus::stopped, "127.0.0.1", "dev", "secret",
                 std::move(databaseName));
    return d;
}

inline QMMigrationManifest manifest(std::string home = "/home/old") {
    QMMigrationManifest m;
    m.version = 1;
    m.exportedAt = date("2025-03-01T10:00:00Z");
    m.appVersion = "1.23.0";
    m.homeDirectory = std::move(home);
    return m;
}

// One entry of a hand-made zip: its name, its bytes and, when set, the Unix
// mode kept in its external attributes.
struct ZipEntry {
    std::string name;
    std::string bytes;
    mode_t mode = 0;
};

// Writes a zip with exactly these entries (names as they stand, unchecked).
inline void writeZip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr);
    for (const auto& entry : entries) {
        // The final 0 leaves the bytes with the caller: libzip reads them at zip_close, so entries
        // must stay alive and unchanged until then.
        zip_source_t* source = zip_source_buffer(archive, entry.bytes.data(), entry.bytes.size(), 0);
        ASSERT_NE(source, nullptr);
        zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
        ASSERT_GE(index, 0) << zip_strerror(archive);
        // A zip keeps the Unix mode in the upper 16 bits of the attributes, hence the shift; mode
        // 0 leaves the attributes as libzip sets them.
        if (entry.mode != 0)
            zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(entry.mode) << 16);
    }
    ASSERT_EQ(zip_close(archive), 0);
}

inline mode_t permissions(const std::filesystem::path& path) {
    // Zeroed first, so a failed lstat gives 0; a symbolic link reports its own bits, not its
    // target's.
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

}  // namespace migrationtest
