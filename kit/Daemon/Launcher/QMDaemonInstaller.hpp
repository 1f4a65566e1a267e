#pragma once

// Puts the system's programs within reach of the user's shell and session:
// three symbolic links in a folder on the search path (by default
// ~/.local/bin) — "qm" and "quillmere" for the command-line tool,
// "quillmered" for the daemon — and, on request, a login service that starts
// the daemon at login. Also tells whether the "qm" link points where the
// application expects and whether the link folder is on PATH.
//
// Only symbolic links are ever replaced or removed: a file or folder the user
// put under one of the three names is left alone and reported.

#include "Platform/QMLoginServiceManager.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

class QMDaemonInstaller {
public:
    static constexpr std::string_view launchAgentLabel = "app.glimra.quillmered";
    // Link names, in the order they are made: the first two lead to the
    // command-line tool, the third to the daemon.
    static constexpr std::array<std::string_view, 3> linkNames{"qm", "quillmere", "quillmered"};

    // ".local/bin" in the user's home folder.
    static std::filesystem::path defaultBinDirectory();

    struct InstallReport {
        std::filesystem::path cliPath;     // the "qm" link
        std::filesystem::path aliasPath;   // the "quillmere" link
        std::filesystem::path daemonPath;  // the "quillmered" link
        bool autoStart = false;            // the login service was installed
        bool onPath = false;               // the link folder is on PATH
        bool operator==(const InstallReport&) const = default;
    };

    // Where the "qm" link leads.
    struct CLILinkStatus {
        struct Linked {
            static constexpr std::string_view caseName = "linked";
            bool operator==(const Linked&) const = default;
        };
        struct Missing {
            static constexpr std::string_view caseName = "missing";
            bool operator==(const Missing&) const = default;
        };
        struct Elsewhere {
            static constexpr std::string_view caseName = "elsewhere";
            std::string _0;  // what is there: the link's stored destination, or the item's path
            bool operator==(const Elsewhere&) const = default;
        };
        using Variant = std::variant<Linked, Missing, Elsewhere>;
        Variant value;

        static CLILinkStatus linked() { return CLILinkStatus{Linked{}}; }
        static CLILinkStatus missing() { return CLILinkStatus{Missing{}}; }
        static CLILinkStatus elsewhere(std::string what) { return CLILinkStatus{Elsewhere{std::move(what)}}; }
        bool operator==(const CLILinkStatus&) const = default;
    };

    class InstallError : public std::exception {
    public:
        enum class Case { binDirectoryNotWritable, launchctlFailed, selfReferentialTarget };

        static InstallError binDirectoryNotWritable(std::string path);
        // The service manager's exit status (-1 when it could not be run).
        static InstallError launchctlFailed(std::int32_t status);
        static InstallError selfReferentialTarget(std::string path);

        Case kind() const noexcept { return kind_; }
        // The folder's or the link's path (binDirectoryNotWritable, selfReferentialTarget).
        const std::string& path() const noexcept { return path_; }
        // The exit status (launchctlFailed).
        std::int32_t status() const noexcept { return status_; }
        const char* what() const noexcept override { return message_.c_str(); }

    private:
        InstallError(Case kind, std::string path, std::int32_t status, std::string message)
            : kind_(kind), path_(std::move(path)), status_(status), message_(std::move(message)) {}
        Case kind_;
        std::string path_;
        std::int32_t status_ = 0;
        std::string message_;
    };

    // With the systemd user instance as the login-service manager.
    QMDaemonInstaller();
    explicit QMDaemonInstaller(std::shared_ptr<QMLoginServiceManager> serviceManager);

    // Where the login service's definition lives; a file there means that
    // the daemon starts at login.
    std::filesystem::path launchAgentURL() const;

    // Creates the link folder when needed and the three links to the real
    // paths of the sources; with `autoStart` also the login service, which
    // starts the daemon through the "quillmered" link. A relative folder counts
    // from the current folder. Throws InstallError or
    // std::filesystem::filesystem_error (among them an item in the way that is
    // not a symbolic link, or a folder path the login service cannot hold,
    // found before anything is changed). Nothing made before a failure is undone.
    InstallReport install(const std::filesystem::path& cliSource, const std::filesystem::path& daemonSource,
                          const std::filesystem::path& binDirectory, bool autoStart);

    // Removes the login service and each of the three names that is a
    // symbolic link. Every failure is ignored.
    void uninstall(const std::filesystem::path& binDirectory);

    CLILinkStatus cliLinkStatus(const std::filesystem::path& expected, const std::filesystem::path& binDirectory) const;

    bool isAutoStartInstalled() const;
    // Writes and registers the login service for the daemon at `daemonPath`
    // (a relative path counts from the current folder). Throws InstallError or
    // std::filesystem::filesystem_error.
    void enableAutoStart(const std::filesystem::path& daemonPath) { installLaunchAgent(daemonPath); }
    // Unregisters and deletes the login service when there is one; failures are ignored.
    void disableAutoStart();

    // The launch agent's property list for a daemon path (the format the
    // login item of the desktop build is made from).
    static std::string launchAgentPlist(const std::string& daemonPath);
    // The login service the installer registers for a daemon path: the
    // daemon alone, its output appended to logs/daemon.log in the state folder.
    static QMLoginService loginService(const std::filesystem::path& daemonPath);

    // Makes `link` a symbolic link to the real path of `target`; only a
    // symbolic link (also a dangling one) is replaced.
    static void replaceSymlink(const std::filesystem::path& link, const std::filesystem::path& target);
    // Whether the folder is an entry of PATH (with or without a trailing "/").
    static bool isOnPath(const std::filesystem::path& directory);

private:
    void installLaunchAgent(const std::filesystem::path& daemonPath);
    // The login service's definition for the daemon at `daemonPath`; a path
    // it cannot hold throws std::filesystem::filesystem_error.
    std::string serviceDefinition(const std::filesystem::path& daemonPath) const;
    // Writes the definition and registers the service.
    void registerLaunchAgent(const std::string& definition);

    std::shared_ptr<QMLoginServiceManager> serviceManager_;
};
