#pragma once

// Finds the installed Swift toolchains, each with the Swift version it
// provides: the default one behind /usr/bin/swift, `.xctoolchain` bundles in
// the standard toolchain folders, and the places a toolchain lives on Linux
// (toolchain folders of `swift` programs on PATH, swiftly's toolchains and
// /opt/swift*). Every call scans the disk again; only the version a `swift`
// program reports is remembered, by every service object of the process and
// in the state folder's toolchain-versions.json for the starts to come, for
// as long as its file (path, size and modification time) stays the same: a
// program is run once however often, and by whom, the toolchains are looked
// for. (Each run of a Swift 6 driver also leaves an empty folder in /tmp.)

#include "Core/Async.hpp"
#include "Models/QMProject.hpp"
#include "Models/QMToolchain.hpp"

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// No Swift toolchain is installed at all.
class QMToolchainError : public std::exception {
public:
    const char* what() const noexcept override {
        return "No Swift toolchain was found: building and running a project needs the swift program. Install "
               "Swift for Linux (see https://www.swift.org/install/linux/, for example with swiftly), make sure "
               "swift is on your PATH, then try again.";
    }
};

class QMToolchainService {
public:
    // Where toolchains are looked for.
    struct Locations {
        // The default toolchain's `swift`; the standard places use the one on
        // PATH (links resolved), else /usr/bin/swift.
        std::filesystem::path defaultSwift = "/usr/bin/swift";
        // Folders holding `.xctoolchain` bundles.
        std::vector<std::filesystem::path> bundleFolders;
        // Folders whose direct entries are toolchain folders (with usr/bin/swift).
        std::vector<std::filesystem::path> toolchainFolders;
        // Folders whose direct entries whose names begin with "swift" may be
        // toolchain folders (/opt).
        std::vector<std::filesystem::path> prefixedFolders;
        // The PATH value whose `swift` programs name more toolchains.
        std::string searchPath;
        // Where the versions programs reported are kept between starts;
        // empty: in memory only.
        std::filesystem::path versionsFile;

        // The places of the running system, for the user's home folder.
        static Locations standard();
    };

    static constexpr double versionTimeout = 30;

    explicit QMToolchainService(qm::Executor executor, Locations locations = Locations::standard());

    // Whether a scan may answer the versions remembered from earlier runs, or
    // runs every program again (the user looking for toolchains).
    enum class Versions { remembered, askedAgain };

    // The default toolchain first (when its version could be read), then the
    // installed bundles, then the other toolchains found.
    qm::async<std::vector<QMToolchain>> discoverToolchains(Versions versions = Versions::remembered);

    // The folder of the toolchain that builds a project asking for `version`;
    // none means the default toolchain. A version names a toolchain by its
    // leading components ("6.3" is met by 6.3.1, the newest such one), and an
    // exact match wins; a version that only the default meets, none that
    // matches, and an absent version (without scanning) give the default when
    // its `swift` exists, else the newest toolchain found. Throws
    // QMToolchainError when there is no toolchain at all.
    qm::async<std::optional<std::filesystem::path>> toolchainPath(std::optional<std::string> version);

    // As above for the version in the project's .swift-version, else its record.
    qm::async<std::optional<std::filesystem::path>> toolchainPath(QMProject project);

    // The toolchain a version asks for, by the rule above: the first
    // non-default toolchain whose version equals it exactly, else the newest
    // whose version begins with its components. None when the default meets
    // it (exactly, or as the newest such one) or nothing does.
    static bool versionMatches(std::string_view asked, std::string_view version);
    static std::optional<QMToolchain> selectToolchain(const std::optional<std::string>& version,
                                                      const std::vector<QMToolchain>& toolchains);

    // The version in the output of `swift --version` ("Swift version 6.0.3 ...").
    static std::optional<std::string> versionInOutput(std::string_view output);

    // The record of one `.xctoolchain` bundle from its Info.plist; none when
    // the plist is unreadable or names no version.
    static std::optional<QMToolchain> parseToolchainBundle(const std::filesystem::path& bundle);

private:
    qm::async<std::vector<QMToolchain>> scan(Versions versions);
    static qm::async<std::optional<std::string>> versionOf(std::filesystem::path swift, Versions versions,
                                                           std::filesystem::path versionsFile);
    static qm::async<std::optional<std::string>> askVersion(std::filesystem::path swift);

    qm::Strand strand_;
    Locations locations_;
};
