#pragma once

// The application's one handle on the background daemon quillmered: finds the
// daemon program (and the command-line tool) that belong to this copy of the
// application, adopts a running daemon of the same build, starts or replaces
// one through the kit's launcher, disconnects, shuts down and restarts it, and
// keeps the command-line links in ~/.local/bin pointing at this copy.
//
// Where the programs are found: an environment override (QM_DAEMON_EXECUTABLE,
// QM_CLI_EXECUTABLE) when set and not empty, taken as it stands; else beside
// the running program — the same folder, the build tree's daemon/ folder, or
// the installation's bin/ and libexec/ folders.
//
// It never decides between daemon mode and in-process mode; ownership
// resolution does.

#include "Core/Async.hpp"
#include "Daemon/Launcher/QMDaemonInstaller.hpp"

#include <QObject>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

class QMDaemonClient;

class QMDaemonController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool connected READ isConnected NOTIFY clientChanged)
    Q_PROPERTY(QString lastError READ lastErrorText NOTIFY lastErrorChanged)
    Q_PROPERTY(bool showsOutdatedNotice READ showsOutdatedNotice NOTIFY showsOutdatedNoticeChanged)
    Q_PROPERTY(bool stoppedUnexpectedly READ stoppedUnexpectedly NOTIFY stoppedUnexpectedlyChanged)
    Q_PROPERTY(bool isRestarting READ isRestarting NOTIFY isRestartingChanged)

public:
    static constexpr std::string_view daemonExecutableName = "quillmered";
    static constexpr std::string_view daemonOverrideVariable = "QM_DAEMON_EXECUTABLE";
    static constexpr std::string_view cliExecutableName = "quillmere";
    static constexpr std::string_view cliOverrideVariable = "QM_CLI_EXECUTABLE";
    // A running daemon that does not answer its ping within this time counts
    // as not running, so a hung daemon cannot stall the start.
    static constexpr double pingTimeoutSeconds = 3.0;

    class StartError : public std::runtime_error {
    public:
        StartError()
            : std::runtime_error("Couldn't locate the quillmered executable. Bundle it alongside the app, or set "
                                 "QM_DAEMON_EXECUTABLE to its path.") {}
    };

    struct Options {
        std::string socketPath;
        std::string lockPath;
    };

    // The socket and owner lock of the environment (as the daemon reads them).
    QMDaemonController(qm::Executor kitExecutor, QObject* parent = nullptr);
    QMDaemonController(qm::Executor kitExecutor, Options options, QObject* parent = nullptr);
    ~QMDaemonController() override;

    const std::shared_ptr<QMDaemonClient>& client() const { return client_; }
    bool isConnected() const { return client_ != nullptr; }
    const std::optional<std::string>& lastError() const { return lastError_; }
    QString lastErrorText() const { return QString::fromStdString(lastError_.value_or("")); }
    const std::optional<std::string>& connectedDaemonBuild() const { return connectedDaemonBuild_; }
    bool showsOutdatedNotice() const { return showsOutdatedNotice_; }
    const std::optional<QMDaemonInstaller::CLILinkStatus>& cliLinkStatus() const { return cliLinkStatus_; }
    bool stoppedUnexpectedly() const { return stoppedUnexpectedly_; }
    bool isRestarting() const { return isRestarting_; }

    // Called before every disconnection the application asks for.
    std::function<void()> willDisconnect;

    // Adopts a running daemon of the matching build; true when connected.
    qm::async<bool> connectIfRunning();
    // Makes sure a daemon of this application's build runs and connects to it.
    // Throws StartError or the launcher's error (its text also in lastError).
    qm::async<void> start();
    qm::async<void> disconnect();
    qm::async<void> shutdownDaemon();
    qm::async<void> restartDaemon();

    bool isDaemonOutdated() const;
    void refreshOutdatedNotice();
    void noteStoppedUnexpectedly();

    // (Re)makes the links qm, quillmere and quillmered in ~/.local/bin; never
    // fails. Only symbolic links are replaced.
    static void ensureCLIInstalled();
    void refreshCLILink();
    void relinkCLI();

    static std::optional<std::filesystem::path> locateDaemonExecutable();
    static std::optional<std::filesystem::path> locateCLIExecutable();
    // The search itself, from a given program folder (tests pass one).
    static std::optional<std::filesystem::path> locateBundledExecutable(std::string_view name,
                                                                        std::string_view envOverride,
                                                                        const std::filesystem::path& programDirectory);
    // The folders searched beside a program in `programDirectory`, in order.
    static std::vector<std::filesystem::path> searchFolders(const std::filesystem::path& programDirectory);

Q_SIGNALS:
    void clientChanged();
    void lastErrorChanged();
    void connectedDaemonBuildChanged();
    void showsOutdatedNoticeChanged();
    void cliLinkStatusChanged();
    void stoppedUnexpectedlyChanged();
    void isRestartingChanged();

private:
    void setClient(std::shared_ptr<QMDaemonClient> client);
    void setLastError(std::optional<std::string> value);
    void setConnectedDaemonBuild(std::optional<std::string> value);
    void setShowsOutdatedNotice(bool value);
    void setCLILinkStatus(std::optional<QMDaemonInstaller::CLILinkStatus> value);
    void setStoppedUnexpectedly(bool value);
    void setIsRestarting(bool value);
    void adopt(std::shared_ptr<QMDaemonClient> client, std::string build);
    qm::async<void> dropConnection(bool askingToShutDown);

    qm::Executor kit_;
    Options options_;
    std::shared_ptr<QMDaemonClient> client_;
    std::optional<std::string> lastError_;
    std::optional<std::string> connectedDaemonBuild_;
    bool showsOutdatedNotice_ = false;
    std::optional<QMDaemonInstaller::CLILinkStatus> cliLinkStatus_;
    bool stoppedUnexpectedly_ = false;
    bool isRestarting_ = false;
};
