#pragma once

// The table of contents of a migration archive: which projects and databases
// it carries, where their data files are, who made it and when. It lives as
// `manifest.json` at the root of the archive, beside `preferences.json` and
// the folder `data` of database dumps and SQLite copies.

#include "Core/Json.hpp"
#include "Models/QMDatabase.hpp"
#include "Models/QMProject.hpp"
#include "Models/Sidebar/QMSidebarLayout.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Why an archive could not be made, opened or read.
class QMMigrationError : public std::exception {
public:
    enum class Case { newerArchive, archiveFailed, notAnArchive };

    static QMMigrationError newerArchive(std::string appVersion);
    static QMMigrationError archiveFailed(std::string detail);
    static QMMigrationError notAnArchive();

    Case kind() const noexcept { return kind_; }
    // The archive's appVersion (newerArchive) or the detail (archiveFailed).
    const std::string& payload() const noexcept { return payload_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    QMMigrationError(Case kind, std::string payload);
    Case kind_;
    std::string payload_;
    std::string description_;
};

struct QMMigrationManifest {
    struct Project {
        QMProject record;
        bool operator==(const Project&) const = default;
    };
    struct Database {
        QMDatabase record;
        std::optional<std::string> dataFile;  // archive-relative path of its data file
        bool operator==(const Database&) const = default;
    };

    static constexpr std::int64_t currentVersion = 1;
    static constexpr std::string_view fileName = "manifest.json";
    static constexpr std::string_view preferencesFileName = "preferences.json";
    static constexpr std::string_view dataDirectoryName = "data";
    // Largest manifest read; a real one is far smaller.
    static constexpr std::size_t readLimit = 64u * 1024 * 1024;
    // The most of an archive's appVersion an error quotes.
    static constexpr std::size_t quotedVersionLength = 40;

    std::int64_t version = currentVersion;
    QMDate exportedAt;
    std::string appVersion;
    std::string homeDirectory;
    std::vector<Project> projects;
    std::vector<Database> databases;
    std::optional<QMSidebarLayout> sidebar;

    bool operator==(const QMMigrationManifest&) const = default;

    // The project as it goes into an archive: without its bookmark data,
    // which means nothing on another machine.
    static QMProject exportable(QMProject project);
    // The database as it goes into an archive: stopped, without an error.
    static QMDatabase exportable(QMDatabase database);

    // "data/<UUID>.sql" for PostgreSQL and MySQL, "data/<UUID>.sqlite" for
    // SQLite, none for Redis (which never has a data file).
    static std::optional<std::string> dataFileName(const QMDatabase& database);

    // The JSON text: pretty-printed, keys sorted, dates in ISO 8601.
    std::string encoded() const;
    // Throws QMMigrationError: notAnArchive for anything that is not a
    // manifest, newerArchive for a format newer than this program reads.
    static QMMigrationManifest decode(std::string_view bytes);
    // Reads manifest.json in the folder of an opened archive and decodes it;
    // a missing or unreadable file is notAnArchive.
    static QMMigrationManifest load(const std::filesystem::path& archiveDirectory);
};

QM_JSON_FIELDS(QMMigrationManifest::Project, QM_FIELD(QMMigrationManifest::Project, record))
QM_JSON_FIELDS(QMMigrationManifest::Database, QM_FIELD(QMMigrationManifest::Database, record),
               QM_FIELD(QMMigrationManifest::Database, dataFile))
QM_JSON_FIELDS(QMMigrationManifest, QM_FIELD(QMMigrationManifest, version), QM_FIELD(QMMigrationManifest, exportedAt),
               QM_FIELD(QMMigrationManifest, appVersion), QM_FIELD(QMMigrationManifest, homeDirectory),
               QM_FIELD(QMMigrationManifest, projects), QM_FIELD(QMMigrationManifest, databases),
               QM_FIELD(QMMigrationManifest, sidebar))
