#pragma once

// Reads and writes config.json. Only the owner of the services uses it: it
// loads once when it takes ownership and saves the whole configuration after
// every change, through the same service object.
//
// Loading settles database statuses left in transition and lets each
// project's .swift-version file win over the stored Swift version; saving
// writes the versions back. A .swift-version file is deleted only when this
// service saw the project's record hold a version (at its last load or save)
// and the record no longer has one: a record that never had a version, for
// instance because its folder was unreachable when it was loaded, leaves the
// file alone.

#include "Services/Support/QMProjectConfiguration.hpp"

#include <cstddef>
#include <exception>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

class QMPersistenceService {
public:
    // The errors of load(). They carry no user-facing text of their own;
    // callers word their reports from the case and payload.
    class LoadError : public std::exception {
    public:
        enum class Kind { unreadable, missing };

        static LoadError missing();
        static LoadError unreadable(std::optional<std::filesystem::path> backupURL, std::exception_ptr underlying,
                                    std::string underlyingDescription);

        Kind kind() const { return kind_; }
        // unreadable: where the damaged file was preserved; none when it could not be.
        const std::optional<std::filesystem::path>& backupURL() const { return backupURL_; }
        // unreadable: the error of reading or decoding.
        std::exception_ptr underlying() const { return underlying_; }
        const std::string& underlyingDescription() const { return underlyingDescription_; }
        const char* what() const noexcept override { return message_.c_str(); }

    private:
        LoadError(Kind kind, std::optional<std::filesystem::path> backupURL, std::exception_ptr underlying,
                  std::string description);
        Kind kind_;
        std::optional<std::filesystem::path> backupURL_;
        std::exception_ptr underlying_;
        std::string underlyingDescription_;
        std::string message_;
    };

    explicit QMPersistenceService(std::filesystem::path configURL);

    // config.json in the state folder.
    static std::filesystem::path defaultConfigURL();

    const std::filesystem::path& configURL() const { return configURL_; }

    // Writes config.json (pretty-printed, sorted keys, ISO 8601 dates, mode
    // 0600, atomically; missing folders are created with mode 0700), then
    // brings the projects' .swift-version files in line. Throws the error of
    // creating the folder, encoding or writing; the old file is then intact.
    void save(const QMProjectConfiguration& configuration);

    // Reads config.json, settles transient statuses, screens database hosts
    // and reconciles Swift versions. Throws LoadError. Never writes config.json itself.
    QMProjectConfiguration load();

    // Databases left starting or stopping become stopped.
    static void settleTransientStatuses(QMProjectConfiguration& configuration);
    // A database whose host is not a host name or IP address (a hand-edited
    // or damaged file) gets the local host every record is made with, and
    // says so in its error.
    static void screenHosts(QMProjectConfiguration& configuration);

    // A config.json larger than this is not read (it is preserved and reported unreadable).
    static constexpr std::size_t maxConfigBytes = 64 * 1024 * 1024;

private:
    std::optional<std::filesystem::path> backUpUnreadableConfig() const;
    // config.json's text: qm::json::toConfigText of the configuration, with
    // each project's part taken from the last save when its record is the same.
    std::string configText(const QMProjectConfiguration& configuration);
    // Answers the projects whose file it tried to write.
    std::set<QMUUID> reconcileSwiftVersions(QMProjectConfiguration& configuration) const;

    std::filesystem::path configURL_;
    // Each project's Swift version and folder as this service last loaded or
    // saved them, and whether its .swift-version then agreed: a save looks at
    // the file of a project whose version or folder changed since, or whose
    // file could not be made to agree, and leaves the others' files alone, so
    // that saving one change does not open every project's file.
    struct SwiftVersionSeen {
        std::filesystem::path folder;
        std::optional<std::string> version;
        bool agreed = true;
    };
    std::unordered_map<QMUUID, SwiftVersionSeen> swiftVersions_;
    // Each project's record as last saved and its text in config.json, so that
    // saving one change encodes the records that changed, not them all.
    std::unordered_map<QMUUID, std::pair<QMProject, std::string>> projectTexts_;
};
