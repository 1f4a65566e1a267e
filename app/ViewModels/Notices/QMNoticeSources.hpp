#pragma once

// What the notice catalogue reads of the models other than the application
// state: the daemon controller, the mail model, the updater and the release
// notes. Each is a small interface, so that the catalogue can be fed by the
// real models or by a test; an absent source produces none of its notices.

#include "Core/QMUUID.hpp"

#include <cstdint>
#include <optional>
#include <string>

// Where the `qm` command-line link points.
struct QMCLILinkStatus {
    enum class Kind { linked, elsewhere, missing };
    Kind kind = Kind::linked;
    std::string path;  // `elsewhere` only
    bool operator==(const QMCLILinkStatus&) const = default;
};

class QMNoticeDaemonSource {
public:
    virtual ~QMNoticeDaemonSource() = default;
    virtual bool showsOutdatedNotice() const = 0;
    virtual std::optional<QMCLILinkStatus> cliLinkStatus() const = 0;
    virtual bool stoppedUnexpectedly() const = 0;
    virtual std::optional<std::string> lastError() const = 0;
    // Actions; each starts its own work and returns at once.
    virtual void restartDaemon() = 0;
    virtual void relinkCLI() = 0;  // installs the link, then refreshes its status
    virtual void relaunch() = 0;
};

class QMNoticeMailSource {
public:
    virtual ~QMNoticeMailSource() = default;
    virtual std::optional<std::string> startError() const = 0;
    // The port the catcher was asked for, when known.
    virtual std::optional<std::int64_t> requestedPort() const { return std::nullopt; }
    // The port it listens on while it runs.
    virtual std::optional<std::int64_t> listeningPort() const { return std::nullopt; }
};

class QMNoticeUpdaterSource {
public:
    virtual ~QMNoticeUpdaterSource() = default;
    virtual bool updateAvailable() const = 0;
    virtual std::optional<std::string> availableUpdateVersion() const = 0;
    virtual void checkForUpdates() = 0;
};

class QMNoticeWhatsNewSource {
public:
    virtual ~QMNoticeWhatsNewSource() = default;
    virtual std::optional<std::string> pendingVersion() const = 0;
    virtual std::optional<std::string> sinceVersion() const = 0;
};

// What the catalogue needs of the shell and of per-project state that other
// parts of the application provide: the locate panel, the Finder stand-in and
// the latest line of a project's running package update.
class QMNoticeShell {
public:
    virtual ~QMNoticeShell() = default;
    virtual void locateProject(const QMUUID& projectID) = 0;
    virtual void showFolder(const std::string& path) = 0;
    virtual std::optional<std::string> packageUpdateStatus(const QMUUID& projectID) const = 0;
};
