#pragma once

// Turns a project folder into one archive: a gzip-compressed tar with a unique
// name for upload, or a zip file where the developer chose. Both leave out the
// given excludes and always the .env backups (.env.bak.*); both refuse a folder
// without Package.swift; a failed archive is deleted. Symbolic links go into
// both as links and are never followed, so an archive holds nothing from
// outside the project folder.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

class QMPackagingError : public std::exception {
public:
    enum class Case { notADirectory, tarFailed, zipFailed, missingPackageManifest };

    static QMPackagingError notADirectory(std::string path) { return {Case::notADirectory, std::move(path), 0}; }
    static QMPackagingError tarFailed(std::int32_t status) { return {Case::tarFailed, {}, status}; }
    static QMPackagingError zipFailed(std::int32_t status) { return {Case::zipFailed, {}, status}; }
    static QMPackagingError missingPackageManifest() { return {Case::missingPackageManifest, {}, 0}; }

    Case kind() const { return case_; }
    const std::string& path() const { return path_; }  // notADirectory
    std::int32_t status() const { return status_; }    // tarFailed, zipFailed
    const char* what() const noexcept override { return description_.c_str(); }
    bool operator==(const QMPackagingError& o) const {
        return case_ == o.case_ && path_ == o.path_ && status_ == o.status_;
    }

private:
    QMPackagingError(Case c, std::string path, std::int32_t status);
    Case case_;
    std::string path_;
    std::int32_t status_;
    std::string description_;
};

class QMProjectPackager {
public:
    // The names left out by default: version control, build products, clutter.
    static const std::vector<std::string>& defaultExcludes();

    // Backups of .env that never go into an archive.
    static constexpr const char* envBackupPattern = ".env.bak.*";

    QMProjectPackager() = default;
    // A packager that runs another tar program (tests).
    explicit QMProjectPackager(std::filesystem::path tarProgram) : tarProgram_(std::move(tarProgram)) {}

    // Writes <folder name>-<UUID>.tar.gz of the project into `outputDirectory`
    // (the temporary folder when none) and answers it; the caller deletes it.
    // Throws QMPackagingError, std::filesystem::filesystem_error, or
    // std::system_error when tar cannot be started.
    boost::asio::awaitable<std::filesystem::path> package(std::filesystem::path projectDirectory,
                                                          std::vector<std::string> excludes,
                                                          std::optional<std::filesystem::path> outputDirectory) const;

    // Writes a zip of the project at `destination`, replacing what is there
    // (but never a folder). Excludes are matched like `zip -x`: each name E
    // leaves out the entry E and everything below it, relative to the project
    // folder. Runs on a thread of its own. Throws QMPackagingError.
    static boost::asio::awaitable<void> exportZip(std::filesystem::path projectDirectory,
                                                  std::filesystem::path destination,
                                                  std::vector<std::string> excludes);
    // The same, blocking the calling thread.
    static void exportZipSynchronously(const std::filesystem::path& projectDirectory,
                                       const std::filesystem::path& destination,
                                       const std::vector<std::string>& excludes);

    // The tar arguments of `package`.
    static std::vector<std::string> tarArguments(const std::filesystem::path& archive,
                                                 const std::vector<std::string>& excludes,
                                                 const std::filesystem::path& projectDirectory);

private:
    // The coroutine itself keeps copies of everything, so that the packager
    // and the caller's temporaries may go before it ends.
    static boost::asio::awaitable<std::filesystem::path> packageWith(std::filesystem::path tarProgram,
                                                                     std::filesystem::path projectDirectory,
                                                                     std::vector<std::string> excludes,
                                                                     std::optional<std::filesystem::path> outputDirectory);

    std::filesystem::path tarProgram_ = "/usr/bin/tar";
};
