/*
 * Shapes records for a migration archive and reads its manifest back. load fetches the file's text
 * and hands it to decode, which parses it and then checks the format version; failures of either
 * step reach the caller as a QMMigrationError.
 */
#include "Services/Migration/QMMigrationManifest.hpp"

#include "Core/Files/QMAtomicFile.hpp"
#include "Core/Text/QMText.hpp"

#include <system_error>
#include <utility>

// The message is built once and stored, so what() can return a pointer into it without allocating
// or throwing.
QMMigrationError::QMMigrationError(Case kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {
    switch (kind_) {
        case Case::newerArchive:
            description_ = "This archive was made by a newer Quillmere (" + payload_ + "). Update Quillmere, then import it.";
            break;
        case Case::archiveFailed: description_ = "Couldn't read or write the archive: " + payload_; break;
        case Case::notAnArchive: description_ = "That file isn't a Quillmere migration archive."; break;
    }
}

QMMigrationError QMMigrationError::newerArchive(std::string appVersion) {
    // The version comes from the archive: only a short, plain form of it is told.
    return {Case::newerArchive, qm::text::quotable(appVersion, QMMigrationManifest::quotedVersionLength)};
}
QMMigrationError QMMigrationError::archiveFailed(std::string detail) { return {Case::archiveFailed, std::move(detail)}; }
QMMigrationError QMMigrationError::notAnArchive() { return {Case::notAnArchive, {}}; }

QMProject QMMigrationManifest::exportable(QMProject project) {
    project.bookmarkData.reset();
    return project;
}

QMDatabase QMMigrationManifest::exportable(QMDatabase database) {
    database.status = QMDatabaseStatus::stopped;
    database.errorMessage.reset();
    return database;
}

std::optional<std::string> QMMigrationManifest::dataFileName(const QMDatabase& database) {
    // Named after the id rather than the database, so two databases with the same name get
    // separate files and no character of a name ends up in a path.
    const std::string stem = std::string(dataDirectoryName) + "/" + database.id.uuidString();
    switch (database.type) {
        case QMDatabaseType::postgresql:
        case QMDatabaseType::mysql: return stem + ".sql";
        case QMDatabaseType::sqlite: return stem + ".sqlite";
        case QMDatabaseType::redis: return std::nullopt;
    }
    return std::nullopt;
}

std::string QMMigrationManifest::encoded() const { return qm::json::toConfigText(*this); }

QMMigrationManifest QMMigrationManifest::decode(std::string_view bytes) {
    QMMigrationManifest manifest;
    try {
        manifest = qm::json::fromConfigText<QMMigrationManifest>(bytes);
    } catch (const qm::json::DecodingError&) {
        throw QMMigrationError::notAnArchive();
    }
    // Equal and lower versions are accepted: with currentVersion at 1, a manifest of version 2 is
    // refused.
    if (manifest.version > currentVersion) throw QMMigrationError::newerArchive(manifest.appVersion);
    return manifest;
}

QMMigrationManifest QMMigrationManifest::load(const std::filesystem::path& archiveDirectory) {
    std::error_code error;
    auto bytes = qm::file::readBounded(archiveDirectory / fileName, readLimit, error);
    // The content of error isn't looked at, as every failed read gets the same answer.
    if (!bytes) throw QMMigrationError::notAnArchive();
    return decode(*bytes);
}
