#pragma once

// The real quillmered program, started with a private state folder, socket, lock
// and network ports.

#include "Daemon/QMDaemonClient.hpp"
#include "Services/Support/QMPersistenceService.hpp"

#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

std::filesystem::path daemonBinary() { return qmtest::binaryDir() / "daemon" / "quillmered"; }

// One started program whose standard error goes to a file; killed and reaped at the
// end of the test if still running. In a build with the sanitizers it runs with
// leak detection on, and a report of a sanitizer in its log fails the test.
class Process {
public:
    Process(const std::filesystem::path& program, std::vector<std::string> arguments, std::filesystem::path log)
        : log_(std::move(log)) {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry)
            if (std::string_view(*entry).rfind("ASAN_OPTIONS=", 0) != 0) environment.emplace_back(*entry);
        if (auto options = qmtest::leakCheckingSanitizerOptions()) environment.push_back("ASAN_OPTIONS=" + *options);
        else if (const char* options = std::getenv("ASAN_OPTIONS")) environment.push_back(std::string("ASAN_OPTIONS=") + options);
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (log_.string() + ".out").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // The usual dispositions and no blocked signals, as a user's shell
        // starts a program: whatever the test runner ignores or blocks.
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int signal : {SIGPIPE, SIGXFSZ, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&defaults, signal);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        posix_spawnattr_setpgroup(&attributes, 0);
        std::vector<std::string> args{program.string()};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (rc != 0) throw std::runtime_error("cannot start " + program.string());
    }
    ~Process() {
        if (!exited_) {
            ::kill(pid_, SIGKILL);
            int status;
            ::waitpid(pid_, &status, 0);
        }
        // A leak at its exit, or any other fault a sanitizer saw.
        const auto text = log();
        for (const char* report : {"ERROR: LeakSanitizer", "ERROR: AddressSanitizer", "runtime error:"})
            if (text.find(report) != std::string::npos) {
                ADD_FAILURE() << log_.filename().string() << ":\n" << text;
                break;
            }
    }

    pid_t pid() const { return pid_; }
    std::string log() const { return qmtest::readFile(log_); }
    std::string output() const { return qmtest::readFile(log_.string() + ".out"); }

    // The exit status, or none when the program still runs after `timeout` (or died of a signal: -signal).
    std::optional<int> waitExit(std::chrono::milliseconds timeout = 10s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (reaped()) return WIFEXITED(status_) ? WEXITSTATUS(status_) : -WTERMSIG(status_);
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
    }

    bool waitForLog(const std::string& text, std::chrono::milliseconds timeout = 10s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (log().find(text) != std::string::npos) return true;
            if (reaped()) return log().find(text) != std::string::npos;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

private:
    // Whether the process has ended; its status is kept for whoever asks next.
    bool reaped() {
        if (!exited_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
        return exited_;
    }

    std::filesystem::path log_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = 0;
};

// Free ports for the daemon's proxy and DNS responder, so that it never takes the
// shipping ports of a daemon running beside the tests.
struct NetworkPorts {
    std::uint16_t http = qmtest::freeTCPPort();
    std::uint16_t tls = qmtest::freeTCPPort();
    std::uint16_t dns = qmtest::freeUDPPort();
    std::uint16_t mail = qmtest::freeTCPPort();
    qmtest::ScopedEnv httpEnv{"QM_PROXY_HTTP_PORT", std::to_string(http)};
    qmtest::ScopedEnv tlsEnv{"QM_PROXY_TLS_PORT", std::to_string(tls)};
    qmtest::ScopedEnv dnsEnv{"QM_DNS_PORT", std::to_string(dns)};
    qmtest::ScopedEnv mailEnv{"QM_MAIL_PORT", std::to_string(mail)};
};

// The output of a command run through the shell (test-made arguments only).
inline std::string commandOutput(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// The stand-in toolchain in `folder`, first on PATH while the answer lives.
inline std::unique_ptr<qmtest::ScopedEnv> standInToolchainOnPath(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder / "usr/bin");
    // A copy, not a link: a toolchain is known by the folder its program really lives in.
    std::filesystem::copy_file(qmtest::binaryDir() / "tests/fixtures/swift-toolchain/swift", folder / "usr/bin/swift");
    return std::make_unique<qmtest::ScopedEnv>("PATH", (folder / "usr/bin").string() + ":" + std::getenv("PATH"));
}

// Asks the daemon behind `socket` to shut down and waits for it; one that is
// still there after `wait` is killed.
inline void shutDownDaemon(const std::filesystem::path& socket, Process& daemon,
                           std::chrono::seconds wait = std::chrono::seconds(10)) {
    try {
        auto client = QMDaemonClient::create(socket);
        client->connectBlocking();
        client->sendBlocking(QMDaemonCommand::shutdownDaemon());
    } catch (...) {
    }
    if (!daemon.waitExit(wait)) ::kill(daemon.pid(), SIGKILL);
}

// The hello-vapor fixture copied to `folder` (with a .swift-version when a version
// is given) and stored as the one project of the configuration the daemon loads.
inline QMProject storeFixtureProject(const std::filesystem::path& folder, std::optional<std::string> version = std::nullopt) {
    std::filesystem::create_directories(folder.parent_path());
    std::filesystem::copy(qmtest::fixturesDir() / "projects/hello-vapor", folder, std::filesystem::copy_options::recursive);
    if (version) qmtest::writeFile(folder / ".swift-version", *version + "\n");
    QMProject project;
    project.id = QMUUID::random();
    project.name = folder.filename().string();
    project.path = folder;
    project.port = qmtest::freeTCPPort();
    project.swiftVersion = version;
    QMProjectConfiguration configuration;
    configuration.projects.push_back(project);
    QMPersistenceService(QMPersistenceService::defaultConfigURL()).save(configuration);
    return project;
}

// A private state folder with the daemon's socket and lock inside it.
struct DaemonFixture {
    qmtest::TempStateDir state;
    NetworkPorts ports;
    std::string socketPath = (state / "run/sockets/daemon.sock").string();
    std::string lockPath = (state / "owner.lock").string();
    qmtest::ScopedEnv socketEnv{"QM_DAEMON_SOCKET", socketPath};
    qmtest::ScopedEnv lockEnv{"QM_DAEMON_LOCK", lockPath};
    int started = 0;

    std::unique_ptr<Process> start(const std::filesystem::path& binary = daemonBinary()) {
        auto log = state / ("daemon-" + std::to_string(++started) + ".log");
        return std::make_unique<Process>(binary, std::vector<std::string>{}, log);
    }
    std::unique_ptr<Process> startListening(const std::filesystem::path& binary = daemonBinary()) {
        auto daemon = start(binary);
        EXPECT_TRUE(daemon->waitForLog("listening on " + socketPath)) << daemon->log();
        return daemon;
    }
    QMDaemonResult::Pong ping() {
        auto client = QMDaemonClient::create(socketPath);
        client->connectBlocking();
        return client->pingBlocking();
    }
};

}  // namespace
