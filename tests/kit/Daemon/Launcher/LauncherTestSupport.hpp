#pragma once

// A launcher under test: a private state folder, an io_context on a thread of
// its own, short waits, and every started daemon remembered so that the test
// can look at it and stop what is left at the end.

#include "Daemon/Launcher/QMDaemonLauncher.hpp"

#include "QMTestSupport.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace launchertest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// True while a process with this id exists and has not ended (a zombie counts as ended).
inline bool isAlive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return false;
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// True once /proc no longer lists the process: it ended and was reaped.
inline bool waitUntilGone(pid_t pid, std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (fs::exists("/proc/" + std::to_string(pid))) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class LauncherTest : public ::testing::Test {
protected:
    qmtest::TempStateDir state;
    // The daemons started here run their network services on free ports.
    qmtest::ScopedEnv proxyHTTPPort{"QM_PROXY_HTTP_PORT", std::to_string(qmtest::freeTCPPort())};
    qmtest::ScopedEnv proxyTLSPort{"QM_PROXY_TLS_PORT", std::to_string(qmtest::freeTCPPort())};
    qmtest::ScopedEnv dnsPort{"QM_DNS_PORT", std::to_string(qmtest::freeUDPPort())};
    qmtest::ScopedEnv mailPort{"QM_MAIL_PORT", std::to_string(qmtest::freeTCPPort())};
    fs::path stateFolder = state / "state";
    std::string socketPath = (stateFolder / "daemon.sock").string();
    std::string lockPath = (stateFolder / "owner.lock").string();
    fs::path logPath = stateFolder / "logs" / "daemon.log";

    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::thread runner{[this] { io.run(); }};

    std::mutex mutex;
    std::vector<pid_t> started;

    void TearDown() override {
        for (pid_t pid : startedProcesses())
            if (isAlive(pid)) ::kill(-pid, SIGKILL);  // its own session and group
        for (pid_t pid : startedProcesses()) EXPECT_TRUE(waitUntilGone(pid)) << "not reaped: " << pid;
        work.reset();
        io.stop();
        runner.join();
    }

    std::vector<pid_t> startedProcesses() {
        std::lock_guard lock(mutex);
        return started;
    }

    QMDaemonLauncher launcher(const fs::path& executable) {
        QMDaemonLauncher::Options options;
        options.pollInterval = 50ms;
        options.answerTimeout = 3s;
        options.processStarted = [this](pid_t pid) {
            std::lock_guard lock(mutex);
            started.push_back(pid);
        };
        return QMDaemonLauncher(io.get_executor(), executable, socketPath, lockPath, options);
    }

    std::shared_ptr<QMDaemonClient> ensureRunning(QMDaemonLauncher& l, std::chrono::milliseconds timeout,
                                                  std::chrono::milliseconds ownerTimeout = 1s) {
        return qm::runBlocking(io.get_executor(), l.ensureRunning(timeout, ownerTimeout));
    }

    // A shell script standing in for the daemon.
    fs::path fakeDaemon(const std::string& body) {
        auto path = state / "fake-daemon";
        qmtest::writeFile(path, "#!/bin/sh\n" + body);
        ::chmod(path.c_str(), 0755);
        return path;
    }

    // Runs `body` and answers the launch error it throws.
    template <class F>
    static std::optional<QMDaemonLauncher::LaunchError> launchError(F body) {
        try {
            body();
        } catch (const QMDaemonLauncher::LaunchError& e) {
            return e;
        }
        return std::nullopt;
    }
};

}  // namespace launchertest
