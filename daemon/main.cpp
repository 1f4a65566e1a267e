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
// QM_TEST_RENAME_HOLD names a file for tests of a crash in the middle of a rename:
// while it exists, a rename waits once it has moved the project's folder.
// QM_TEST_ENGINE_EXIT_LIMIT shortens, in seconds, how long a stop waits for a
// database engine to end before it leaves it to finish on its own.
//
// Arguments: `--version` prints the version, `--help` the usage; anything else
// is refused with the usage on standard error, and nothing is started.

#include "Daemon/Service/QMDaemonService.hpp"
#include "Services/Databases/Engines/QMDatabaseService.hpp"

#include "Core/Async.hpp"
#include "Core/Files/QMAtomicFile.hpp"
#include "Core/Process/QMDescriptorLimit.hpp"
#include "Core/QMSupportDirectory.hpp"
#include "Daemon/Process/QMDaemonBuild.hpp"
#include "Daemon/Process/QMDaemonLog.hpp"
#include "Daemon/Process/QMDaemonRunner.hpp"
#include "Daemon/Process/QMIdleMemory.hpp"
#include "Daemon/QMDaemonServer.hpp"
#include "Daemon/Process/QMOwnerLock.hpp"
#include "Daemon/Transport/QMSocketPath.hpp"
#include "Daemon/Transport/QMWorkerPool.hpp"
#include "QMVersion.hpp"
#include "Services/Mail/QMMailStore.hpp"
#include "Services/Network/QMProxyServer.hpp"
#include "Services/Support/QMDefaults.hpp"

#include <boost/asio/io_context.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <chrono>
#include <cmath>
#include <cstring>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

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

// Whether a daemon answers on the socket.
bool daemonListens(const std::string& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return answered;
}

// Whether the program that holds the owner lock on `lockPath` is a daemon, as
// the kernel's table of file locks and the holder's own name tell. The
// application running the services itself holds the same lock: a daemon
// started meanwhile leaves at once, as it always did, instead of waiting to
// take over the services the moment the user quits the application.
bool heldByADaemon(const std::string& lockPath) {
    struct stat file {};
    if (::stat(lockPath.c_str(), &file) != 0) return false;
    char device[64];
    std::snprintf(device, sizeof device, "%02x:%02x:%llu", major(file.st_dev), minor(file.st_dev),
                  static_cast<unsigned long long>(file.st_ino));
    std::ifstream locks("/proc/locks");
    // One line a lock: "1: FLOCK  ADVISORY  WRITE <pid> <maj:min:inode> 0 EOF".
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, where;
        if (!(fields >> number >> kind)) continue;
        if (kind == "->") fields >> kind;  // a waiter's line
        if (kind != "FLOCK" || !(fields >> mode >> access >> pid >> where) || where != device) continue;
        // Its name as started, or the file it runs (started through a link of
        // another name, or replaced by a newer build since).
        std::ifstream comm("/proc/" + pid + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == "quillmered") return true;
        std::error_code ec;
        std::string program = std::filesystem::read_symlink("/proc/" + pid + "/exe", ec).filename().string();
        if (const auto deleted = program.rfind(" (deleted)"); deleted != std::string::npos) program.resize(deleted);
        if (!ec && program == "quillmered") return true;
    }
    return false;
}

// The owner lock is held. A daemon that answers on the socket runs: this one
// leaves it alone (false). One that no longer answers but still holds the
// lock is stopping, and lets go once its engines have saved their data,
// which can take minutes: a restart waits for it (true once the lock is
// taken), as long as such a stop may take. False when the time ran out or
// a daemon came to answer meanwhile, and with `error` set when the lock
// became unavailable.
bool waitForOwnerToLetGo(QMOwnerLock& lock, const std::string& socketPath, std::string* error) {
    if (daemonListens(socketPath) || !heldByADaemon(lock.path())) return false;
    const auto limit = std::chrono::seconds(static_cast<int>(std::ceil(QMDatabaseService::longestStopAll())) + 120);
    qm::daemonLog("another daemon holds the services and does not answer on the socket (it is still stopping while "
                  "its engines save their data); waiting up to " + std::to_string(limit.count()) +
                  " s for it to let go");
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        switch (lock.acquire(error)) {
        case QMOwnerLock::Outcome::acquired:
            qm::daemonLog("the other owner let go of the services");
            return true;
        case QMOwnerLock::Outcome::unavailable:
            return false;
        case QMOwnerLock::Outcome::busy:
            if (daemonListens(socketPath)) return false;
            break;
        }
    }
    return false;
}

constexpr const char* usage = "usage: quillmered [--version | --help]";

// What the arguments ask for: none when the daemon is to run, else the exit
// status of an answer already given (the version, the usage) or of a refusal.
std::optional<int> answerArguments(int argc, char** argv) {
    if (argc <= 1) return std::nullopt;
    const std::string argument = argv[1];
    if (argc == 2 && argument == "--version") {
        std::string version = QMVersion::marketing;
        if (std::string(QMVersion::build).size() > 0) version += std::string(" (") + QMVersion::build + ")";
        std::printf("quillmered %s\n", version.c_str());
        return 0;
    }
    if (argc == 2 && (argument == "--help" || argument == "-h")) {
        std::printf("%s\n"
                    "Runs the Quillmere daemon, which owns the local services (project servers, proxy,\n"
                    "DNS responder, mail catcher, database engines) and serves the application on its socket.\n"
                    "  --version  print the version and exit\n"
                    "  --help     print this help and exit\n",
                    usage);
        return 0;
    }
    // The first argument not taken: after a lone option, whatever follows it.
    const bool known = argument == "--version" || argument == "--help" || argument == "-h";
    const std::string refused = known ? argv[2] : argument;
    std::fprintf(stderr, "quillmered: unknown argument: %s\n%s\n", refused.c_str(), usage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Arguments are answered before anything starts: a refused one leaves the
    // state folder, the lock and the socket alone.
    if (auto status = answerArguments(argc, argv)) return *status;

    // Before any thread starts: what a burst on the connection threads took can
    // then all be given back once the daemon is quiet.
    qm::memory::useOneArena();
    // A client that goes away mid-write must not end the daemon.
    std::signal(SIGPIPE, SIG_IGN);
    // Nor a write past the file-size limit (ulimit -f): it fails with EFBIG
    // like any write to a full disk, and the change is saved later.
    std::signal(SIGXFSZ, SIG_IGN);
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
        if (!waitForOwnerToLetGo(ownerLock, socketPath, &reason)) {
            if (!reason.empty()) {
                qm::daemonLog("cannot take the owner lock: " + reason);
                return 1;
            }
            qm::daemonLog("another Quillmere owner is already managing services — exiting");
            return 0;
        }
        break;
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
    // The mail folder is the state folder's, as this daemon found it at its
    // start (like its configuration): not looked up again for every message.
    options.mailDirectory = QMMailStore().directory();

    // The proxy's and the mail catcher's connections are served on these threads.
    // Their contexts outlive the main loop's: the services hold objects of both
    // (the mail catcher's listener sits on a strand of a connection thread), and
    // whatever the main loop's context still holds when it goes may be the last
    // hold on a service.
    QMWorkerPool connections;
    asio::io_context io(1);
    options.proxyConnectionExecutors = connections.executors();
    options.engineExitLimit = QMDatabaseService::exitLimitFromEnvironment();
    if (auto hold = environmentValue("QM_TEST_RENAME_HOLD")) {
        options.afterRenameMove = [hold = std::filesystem::path(*hold)] {
            std::error_code ignored;
            while (std::filesystem::exists(hold, ignored)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        };
    }

    auto backend = QMDaemonService::make(io.get_executor(), version, std::move(options));
    // The socket's connections are served on the connection threads too (their
    // reads and writes, and the encoding of their replies), so that neither the
    // connections' traffic nor a long reply holds up the main thread's commands.
    QMDaemonServer::Options serverOptions;
    serverOptions.connectionThreads = connections.executors();
    auto server = std::make_shared<QMDaemonServer>(io.get_executor(), backend, socketPath, version,
                                                   QMDaemonBuild::current(), serverOptions);
    int exitStatus = 1;
    asio::co_spawn(
        io,
        QMDaemonRunner::run(
            server, [backend] { return backend->bootstrap(); }, [backend] { backend->stopBootstrap(); },
            [backend] { return backend->shutdown(); }, true),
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
    // The proxy's spare relay buffers (up to 4 MiB after a burst of connections).
    idleMemory->beforeRelease([] { QMProxyServer::releaseSpareBuffers(); });
    // The request log's exchanges that no read answers any more (some MiB after
    // a burst spread over the connection threads).
    idleMemory->beforeRelease([backlog = backend->requestBacklog()] { backlog->compact(); });
    idleMemory->start();
    io.run();
    // No connection thread runs while the services go, and what the connection
    // threads' queues still hold (a connection's coroutine, which may hold a
    // service) is let go of here, while every context exists.
    connections.close();
    // Commands still under way when the shutdown ended (a restart still stopping
    // its server, a connection's last turn once its command ended) hold the
    // server and through it the services: they run to their end now, for a few
    // seconds at most, so that the services go here while the main loop's
    // context runs. (A stream that goes while that context shuts down must leave
    // what it kept of the context, the wake-up of its reader, alone for good.)
    std::weak_ptr<QMDaemonServer> serverHeld = server;
    std::weak_ptr<QMDaemonService> backendHeld = backend;
    server.reset();
    backend.reset();
    io.restart();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!(serverHeld.expired() && backendHeld.expired()) && !io.stopped() &&
           std::chrono::steady_clock::now() < deadline)
        io.run_one_for(std::chrono::milliseconds(50));
    return exitStatus;
}
