#include "Services/Backend/QMServiceOwnership.hpp"

#include "Daemon/QMDaemonLauncher.hpp"
#include "Daemon/QMSocketPath.hpp"
#include "Services/Async/QMTask.hpp"
#include "Services/Backend/QMDaemonClientBackend.hpp"
#include "Services/Backend/QMInProcessBackend.hpp"

#include <cstdlib>

namespace {

std::optional<std::string> environmentValue(const char* name) {
    if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
}

qm::async<std::shared_ptr<QMDaemonClient>> tryConnect(std::shared_ptr<QMDaemonLauncher> launcher) {
    co_return co_await launcher->tryConnect();
}

qm::async<std::shared_ptr<QMDaemonClient>> ensureRunning(std::shared_ptr<QMDaemonLauncher> launcher) {
    co_return co_await launcher->ensureRunning();
}

}  // namespace

QMServiceOwnership::Options QMServiceOwnership::optionsFromEnvironment(const std::filesystem::path& applicationDirectory) {
    Options options;
    options.socketPath = environmentValue("QM_DAEMON_SOCKET").value_or(QMSocketPath::defaultPath());
    options.lockPath = environmentValue("QM_DAEMON_LOCK").value_or(QMOwnerLock::defaultPath());
    if (auto executable = environmentValue("QM_DAEMON_EXECUTABLE")) {
        if (!executable->empty()) options.daemonExecutable = *executable;
        return options;
    }
    for (const auto& candidate : {applicationDirectory / "quillmered", applicationDirectory / ".." / "daemon" / "quillmered"}) {
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error)) {
            options.daemonExecutable = std::filesystem::weakly_canonical(candidate, error);
            break;
        }
    }
    return options;
}

QMServiceOwnership::QMServiceOwnership(qm::Executor kitExecutor, Options options)
    : kit_(std::move(kitExecutor)), options_(std::move(options)) {}

qm::async<QMServiceOwnership::Outcome> QMServiceOwnership::resolve() {
    auto launcher = std::make_shared<QMDaemonLauncher>(kit_, options_.daemonExecutable.value_or(""),
                                                       options_.socketPath, options_.lockPath);
    std::shared_ptr<QMDaemonClient> client;
    try {
        auto connecting = tryConnect(launcher);
        client = co_await qm::gui::awaitOn(kit_, std::move(connecting));
    } catch (const std::exception&) {
    }
    if (client)
        co_return Outcome{Mode::daemon, std::make_shared<QMDaemonClientBackend>(client, kit_),
                          "adopted the daemon on " + options_.socketPath};

    std::string launchFailure;
    if (options_.daemonExecutable) {
        try {
            auto starting = ensureRunning(launcher);
            client = co_await qm::gui::awaitOn(kit_, std::move(starting));
        } catch (const std::exception& error) {
            launchFailure = error.what();
        }
        if (client)
            co_return Outcome{Mode::daemon, std::make_shared<QMDaemonClientBackend>(client, kit_),
                              "started the daemon " + options_.daemonExecutable->string()};
    }

    auto lock = std::make_shared<QMOwnerLock>(options_.lockPath);
    if (lock->tryAcquire()) {
        ownerLock_ = lock;
        auto backend = co_await QMInProcessBackend::start(kit_, QMInProcessBackend::optionsFromEnvironment());
        std::string detail = "running the services in this process";
        if (!launchFailure.empty()) detail += " (the daemon did not start: " + launchFailure + ")";
        co_return Outcome{Mode::inProcess, backend, detail};
    }
    co_return Outcome{Mode::observer, nullptr, "another instance owns the services"};
}
