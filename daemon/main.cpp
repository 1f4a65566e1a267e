// quillmered: the daemon that owns the running services so that they outlive the
// application. It takes the owner lock, listens on its socket, lets the backend bring
// its services up and serves until a client sends `shutdownDaemon` (or SIGTERM or
// SIGINT arrives), then shuts the backend down and exits.
//
// Environment: QM_DAEMON_SOCKET (the socket path) and QM_DAEMON_LOCK (the owner-lock
// file); a variable that is set is used as it stands. QM_STATE_DIR moves the state
// folder and with it both defaults. QM_PROXY_HTTP_PORT, QM_PROXY_TLS_PORT and
// QM_DNS_PORT move the proxy's listeners (7080, 7443) and the DNS responder's
// preferred port (5300), and QM_MAIL_PORT the mail catcher's port when the settings
// name none (1025), so that a second daemon (a test's) can run beside the developer's.

#include "Daemon/Service/QMDaemonService.hpp"

#include "Core/Async.hpp"
#include "Core/Files/QMAtomicFile.hpp"
#include "Core/Process/QMDescriptorLimit.hpp"
#include "Core/QMSupportDirectory.hpp"
#include "Daemon/QMDaemonBuild.hpp"
#include "Daemon/QMDaemonLog.hpp"
#include "Daemon/QMDaemonRunner.hpp"
#include "Daemon/QMIdleMemory.hpp"
#include "Daemon/QMDaemonServer.hpp"
#include "Daemon/QMOwnerLock.hpp"
#include "Daemon/QMSocketPath.hpp"
#include "QMVersion.hpp"
#include "Services/Support/QMDefaults.hpp"

#include <boost/asio/io_context.hpp>

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace asio = boost::asio;

namespace {

std::optional<std::string> environmentValue(const char* name) {
    if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
}

// A port from the environment; none when unset, and a refusal for anything that is
// not a port number.
std::optional<std::uint16_t> portFromEnvironment(const char* name, bool* invalid) {
    auto text = environmentValue(name);
    if (!text) return std::nullopt;
    unsigned value = 0;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc{} || end != text->data() + text->size() || value == 0 || value > 65535) {
        qm::daemonLog(std::string(name) + " is not a port number: " + *text);
        *invalid = true;
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// One worker of the connection pool: an io_context whose thread starts with the
// first work handed to it, so that a daemon whose proxy has served nobody yet
// holds no threads for it.
class Worker {
public:
    Worker() : guard_(asio::make_work_guard(context_)) {}
    ~Worker() {
        guard_.reset();
        context_.stop();
        if (thread_.joinable()) thread_.join();
    }
    void ensureRunning() {
        std::call_once(started_, [this] { thread_ = std::thread([this] { context_.run(); }); });
    }
    asio::io_context& context() { return context_; }

private:
    asio::io_context context_{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::once_flag started_;
    std::thread thread_;
};

// An executor of a worker's io_context that starts the worker's thread before it
// hands work on. Everything else is the io_context executor's own.
template <class Inner>
class WorkerExecutor {
public:
    WorkerExecutor(Worker* worker, Inner inner) : worker_(worker), inner_(std::move(inner)) {}

    template <class Function>
    void execute(Function&& function) const {
        worker_->ensureRunning();
        inner_.execute(std::forward<Function>(function));
    }
    template <class Property>
    auto query(const Property& property) const -> decltype(asio::query(std::declval<const Inner&>(), property)) {
        return asio::query(inner_, property);
    }
    template <class Property>
    auto require(const Property& property) const
        -> WorkerExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), property))>> {
        return {worker_, asio::require(inner_, property)};
    }
    template <class Property>
    auto prefer(const Property& property) const
        -> WorkerExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), property))>> {
        return {worker_, asio::prefer(inner_, property)};
    }
    bool operator==(const WorkerExecutor& other) const noexcept {
        return worker_ == other.worker_ && inner_ == other.inner_;
    }
    bool operator!=(const WorkerExecutor& other) const noexcept { return !(*this == other); }

private:
    Worker* worker_;
    Inner inner_;
};

// The proxy's connections are served by one single-threaded io_context per core (at
// most 8), each on a thread of its own, like the worker processes of a web server:
// connections spread over the cores and none shares a reactor with the daemon's
// socket and commands. A worker's thread starts with its first connection.
class ConnectionPool {
public:
    ConnectionPool() {
        unsigned count = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
        for (unsigned i = 0; i < count; ++i) workers_.push_back(std::make_unique<Worker>());
    }
    std::vector<qm::Executor> executors() const {
        std::vector<qm::Executor> list;
        for (const auto& worker : workers_)
            list.push_back(WorkerExecutor<asio::io_context::executor_type>(worker.get(),
                                                                           worker->context().get_executor()));
        return list;
    }

private:
    std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace

int main() {
    // Before any thread starts: what a burst on the connection threads took can
    // then all be given back once the daemon is quiet.
    qm::memory::useOneArena();
    // A client that goes away mid-write must not end the daemon.
    std::signal(SIGPIPE, SIG_IGN);
    // The common soft limit of 1,024 descriptors is far below what the daemon may
    // hold (proxy connections, project servers, engines): it takes the hard limit.
    qm::descriptors::raiseSoftLimitToHard();

    const std::string version = QMVersion::marketing;
    const std::string socketPath = environmentValue("QM_DAEMON_SOCKET").value_or(QMSocketPath::defaultPath());
    const std::string lockPath = environmentValue("QM_DAEMON_LOCK").value_or(QMOwnerLock::defaultPath());

    // Held for the whole life of the process and never released: the system drops
    // it when the process ends.
    static QMOwnerLock ownerLock(lockPath);
    std::string reason;
    switch (ownerLock.acquire(&reason)) {
    case QMOwnerLock::Outcome::acquired:
        break;
    case QMOwnerLock::Outcome::busy:
        qm::daemonLog("another Quillmere owner is already managing services — exiting");
        return 0;
    case QMOwnerLock::Outcome::unavailable:
        qm::daemonLog("cannot take the owner lock: " + reason);
        return 1;
    }

    // Temporary files that writers killed in the middle of a write left behind.
    if (auto removed = qm::file::removeLeftoverTemporariesBelow(QMSupportDirectory::url(), 2); removed > 0)
        qm::daemonLog("removed " + std::to_string(removed) + " temporary file" + (removed == 1 ? "" : "s") +
                      " left by interrupted writes");

    // Both programs share one settings suite; the daemon opens it once here.
    QMDefaults::store();

    bool invalidPort = false;
    QMDaemonService::Options options;
    QMDaemonService::ProxyPorts ports;
    ports.http = portFromEnvironment("QM_PROXY_HTTP_PORT", &invalidPort).value_or(ports.http);
    ports.tls = portFromEnvironment("QM_PROXY_TLS_PORT", &invalidPort).value_or(ports.tls);
    options.proxyPorts = ports;
    options.dnsPort = portFromEnvironment("QM_DNS_PORT", &invalidPort).value_or(options.dnsPort);
    options.mailPort = portFromEnvironment("QM_MAIL_PORT", &invalidPort).value_or(options.mailPort);
    if (invalidPort) return 1;

    ConnectionPool connections;
    options.proxyConnectionExecutors = connections.executors();

    asio::io_context io(1);
    auto backend = QMDaemonService::make(io.get_executor(), version, std::move(options));
    auto server = std::make_shared<QMDaemonServer>(io.get_executor(), backend, socketPath, version,
                                                   QMDaemonBuild::current());
    int exitStatus = 1;
    asio::co_spawn(
        io,
        QMDaemonRunner::run(
            server, [backend] { return backend->bootstrap(); }, [backend] { return backend->shutdown(); }, true),
        [&](std::exception_ptr error, int status) {
            if (error) {
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    qm::daemonLog(std::string("stopped by an unexpected error: ") + e.what());
                }
            } else {
                exitStatus = status;
            }
            io.stop();
        });
    // Once the daemon falls quiet (after start-up, after a burst), what only the
    // busy stretch needed is given back.
    auto idleMemory = QMIdleMemory::make(io.get_executor());
    idleMemory->start();
    io.run();
    return exitStatus;
}
