#pragma once

// The engine catalogue: which engine builds can be installed, how each one is
// turned into an install folder, and the states the service pages show.

#include "Core/Json.hpp"
#include "Models/QMDatabaseType.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How a catalogue entry becomes an install folder.
enum class QMArchiveFormat {
    tarGZ,        // ready-built engine; the archive's single top-level folder is the install folder
    dmg,          // macOS disk image; the folder at dmgContentPath is copied
    sourceTarGZ,  // engine sources built with make; the programs come from src/
    linked,       // the distribution's own programs, linked into bin/ of the install folder
};

QM_JSON_ENUM(QMArchiveFormat, {QMArchiveFormat::tarGZ, "tarGZ"}, {QMArchiveFormat::dmg, "dmg"},
             {QMArchiveFormat::sourceTarGZ, "sourceTarGZ"}, {QMArchiveFormat::linked, "linked"})

// A catalogue entry's state as the service pages show it.
enum class QMServiceStatus { notInstalled, downloading, installing, installed, running, error };

QM_JSON_ENUM(QMServiceStatus, {QMServiceStatus::notInstalled, "notInstalled"},
             {QMServiceStatus::downloading, "downloading"}, {QMServiceStatus::installing, "installing"},
             {QMServiceStatus::installed, "installed"}, {QMServiceStatus::running, "running"},
             {QMServiceStatus::error, "error"})

// One installable engine build.
struct QMServiceDefinition {
    std::string id;  // also the install folder services/<id> and the download's file name
    QMDatabaseType type = QMDatabaseType::postgresql;
    std::string version;   // free text shown to the user ("17", "8.4 LTS")
    std::string platform;  // processor architecture; informational
    std::string downloadURL;  // absolute URL
    std::string checksum;     // SHA-256 as 64 hex digits, or empty: not verified
    std::int64_t compressedSize = 0;
    std::vector<std::string> binaryNames;  // program file names expected in bin/
    QMArchiveFormat archiveFormat = QMArchiveFormat::tarGZ;
    std::optional<std::string> dmgContentPath;
    // Linked builds only: the folders that hold the distribution's programs,
    // searched in order for each name of binaryNames, and the package that
    // provides them (named when they are missing).
    std::optional<std::vector<std::string>> linkFolders;
    std::optional<std::string> debianPackage;

    bool operator==(const QMServiceDefinition&) const = default;

    // "PostgreSQL 17".
    std::string displayVersion() const;
    // The download size in decimal units ("120 MB").
    std::string formattedSize() const;
};

QM_JSON_FIELDS(QMServiceDefinition, QM_FIELD(QMServiceDefinition, id), QM_FIELD(QMServiceDefinition, type),
               QM_FIELD(QMServiceDefinition, version), QM_FIELD(QMServiceDefinition, platform),
               QM_FIELD(QMServiceDefinition, downloadURL), QM_FIELD(QMServiceDefinition, checksum),
               QM_FIELD(QMServiceDefinition, compressedSize), QM_FIELD(QMServiceDefinition, binaryNames),
               QM_FIELD(QMServiceDefinition, archiveFormat), QM_FIELD(QMServiceDefinition, dmgContentPath),
               QM_FIELD(QMServiceDefinition, linkFolders), QM_FIELD(QMServiceDefinition, debianPackage))

// The field rules above plus one: downloadURL must parse as an absolute URL.
template <>
struct qm::json::Coder<QMServiceDefinition> {
    static Json encode(const QMServiceDefinition& value, const Context& ctx) { return encodeFields(value, ctx); }
    static QMServiceDefinition decode(const Json& j, const Context& ctx);
};

// The whole catalogue.
struct QMServiceManifest {
    std::vector<QMServiceDefinition> services;

    // Reads a catalogue file's text. Any bad entry makes the whole text
    // unreadable: throws qm::json::DecodingError, never a partial list.
    static QMServiceManifest decode(std::string_view text);
    std::string encoded() const;

    // The catalogue installed beside the programs: share/quillmere/service-manifest.json
    // above the folder of the running program.
    static std::filesystem::path resourceURL();
    // That catalogue read with the rules of `decode`; none when it is missing,
    // unreadable, undecodable or empty.
    static std::optional<QMServiceManifest> bundled();
    static std::optional<QMServiceManifest> load(const std::filesystem::path& file);
};

QM_JSON_FIELDS(QMServiceManifest, QM_FIELD(QMServiceManifest, services))
