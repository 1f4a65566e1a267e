#pragma once

// Turns one catalogue entry into an installed engine: downloads the archive
// into downloads/ of the state folder, verifies its SHA-256, unpacks or
// builds it into services/<id>, makes the engine's programs executable and
// returns the install folder. Recording the install is the caller's business
// (the installed-engine registry); the downloader keeps no list of its own.
//
// Downloaded code is never run unchecked: an entry without a SHA-256, or one
// served over plain HTTP from anywhere but this machine, is refused before
// anything is fetched. Archives whose entries would land outside the install
// folder (absolute names, "..", links pointing out) are refused. Disk images
// have no meaning on this system and report themselves unavailable.

#include "Core/Async.hpp"
#include "Services/Databases/Catalogue/QMServiceDefinition.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

class QMServiceDownloadError : public std::runtime_error {
public:
    enum class Kind { downloadFailed, checksumMismatch, extractionFailed, refused, unavailable };

    static QMServiceDownloadError downloadFailed(const std::string& id);
    static QMServiceDownloadError checksumMismatch(const std::string& expected, const std::string& actual);
    static QMServiceDownloadError extractionFailed(std::int32_t status);
    // An entry or archive this system will not install; the text says why.
    static QMServiceDownloadError refused(const std::string& reason);
    static QMServiceDownloadError unavailable(const std::string& reason);

    Kind kind() const { return kind_; }
    std::int32_t status() const { return status_; }

private:
    QMServiceDownloadError(Kind kind, const std::string& description, std::int32_t status = 0)
        : std::runtime_error(description), kind_(kind), status_(status) {}
    Kind kind_;
    std::int32_t status_;
};

class QMServiceDownloader {
public:
    using Progress = std::function<void(double)>;

    // Works in `supportDirectory`; by default in the state folder as it is at
    // each call.
    explicit QMServiceDownloader(std::optional<std::filesystem::path> supportDirectory = std::nullopt)
        : supportDirectory_(std::move(supportDirectory)) {}

    // Downloads and installs the build; returns services/<id>. `progress` is
    // called (on the transfer's own thread, so it must be quick and
    // thread-safe) only while the call runs. Entries of the linked format are
    // linked from this system's packages instead of downloaded.
    qm::async<std::filesystem::path> install(QMServiceDefinition service, Progress progress);
    // Removes services/<id> with everything in it; nothing when it's missing.
    // Throws QMServiceDownloadError for an id that isn't a plain name and the
    // file system's error when removing fails.
    void uninstall(const std::string& serviceID);
    // services/<id> when something exists there.
    std::optional<std::filesystem::path> installPath(const std::string& serviceID) const;

    // Letters, digits, ".", "_" and "-", and not "." or "..".
    static bool isValidServiceID(std::string_view id);
    // Why an entry must not be downloaded, or none when it may.
    static std::optional<std::string> sourceProblem(const QMServiceDefinition& service);

private:
    std::filesystem::path supportDirectory() const;
    qm::async<std::filesystem::path> download(const QMServiceDefinition& service, Progress progress);
    qm::async<void> extract(std::filesystem::path archive, std::filesystem::path installFolder);
    qm::async<void> buildFromSource(std::filesystem::path archive, std::filesystem::path installFolder,
                                    std::vector<std::string> binaryNames);

    std::optional<std::filesystem::path> supportDirectory_;
};
