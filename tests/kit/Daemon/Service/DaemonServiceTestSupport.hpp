#pragma once

// The daemon service in the test's process: a scripted process manager whose
// servers are pipes the test writes to, network services on free ports and a
// private state folder.

#include "Daemon/Service/QMDaemonService.hpp"
#include "Platform/QMTrash.hpp"
#include "Services/Support/QMDefaults.hpp"

#include "QMFileSizeLimit.hpp"
#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <limits>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Servers that are two pipes and a termination stream the test controls.
class ScriptedProcessManager : public QMServerProcessManaging {
public:
    struct Run {
        QMUUID projectID;
        int output = -1;
        int error = -1;
        std::shared_ptr<QMAsyncStream<std::int32_t>> termination;
        std::map<std::string, std::string> environment;
        std::string target;
        std::filesystem::path folder;
    };

    std::optional<std::string> failure;
    // While set, a launch waits before it starts its server (as a slow spawn does).
    std::atomic<bool> holdLaunches = false;
    // Launches under way now, and the most there ever were at once.
    std::atomic<int> launching = 0;
    std::atomic<int> mostLaunchingAtOnce = 0;

    qm::async<LaunchedServer> launchServer(QMUUID projectID, std::filesystem::path folder, std::string executableTarget,
                                           int, std::optional<std::filesystem::path>,
                                           std::map<std::string, std::string> environment,
                                           QMServerLaunchOptions) override {
        const int now = ++launching;
        if (now > mostLaunchingAtOnce) mostLaunchingAtOnce = now;
        boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
        while (holdLaunches) {
            pause.expires_after(std::chrono::milliseconds(5));
            co_await pause.async_wait(boost::asio::use_awaitable);
        }
        --launching;
        if (failure) throw std::runtime_error(*failure);
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        Run run{projectID, out[1], err[1], std::make_shared<QMAsyncStream<std::int32_t>>(), environment,
                executableTarget, folder};
        {
            std::lock_guard lock(mutex_);
            runs_.push_back(run);
            history_.emplace_back(projectID, true);
        }
        LaunchedServer launched;
        launched.standardOutput = QMPipeEnd(out[0]);
        launched.standardError = QMPipeEnd(err[0]);
        launched.termination = run.termination;
        co_return launched;
    }

    qm::async<void> stopServer(QMUUID projectID) override {
        int number = 0;
        {
            // A stop ends what runs when it is asked (as a process's stop
            // does); a launch that ends while it waits is not its business.
            std::lock_guard lock(mutex_);
            stops_.push_back(projectID);
            history_.emplace_back(projectID, false);
            number = stopsBegun++;
        }
        boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
        ++stopsWaiting;
        while (number >= stopsAllowed) {
            pause.expires_after(std::chrono::milliseconds(5));
            co_await pause.async_wait(boost::asio::use_awaitable);
        }
        --stopsWaiting;
    }
    // Stops are numbered as they are asked for; a stop whose number is not
    // below this waits (as a server's stop that takes its grace does).
    std::atomic<int> stopsAllowed = std::numeric_limits<int>::max();
    std::atomic<int> stopsBegun = 0;
    std::atomic<int> stopsWaiting = 0;

    Run lastRun() {
        std::lock_guard lock(mutex_);
        return runs_.back();
    }
    std::size_t stopCount() {
        std::lock_guard lock(mutex_);
        return stops_.size();
    }
    std::size_t runCount() {
        std::lock_guard lock(mutex_);
        return runs_.size();
    }
    // True when the project's last launch was followed by a stop: no server of it
    // is left running.
    bool stoppedAfterLastLaunch(const QMUUID& projectID) {
        std::lock_guard lock(mutex_);
        for (auto step = history_.rbegin(); step != history_.rend(); ++step)
            if (step->first == projectID) return !step->second;
        return true;
    }

private:
    std::mutex mutex_;
    std::vector<Run> runs_;
    std::vector<QMUUID> stops_;
    // Launches (true) and stops (false) in the order they happened.
    std::vector<std::pair<QMUUID, bool>> history_;
};

[[maybe_unused]] void writeAll(int fd, const std::string& text) { ASSERT_EQ(::write(fd, text.data(), text.size()), (ssize_t)text.size()); }

// Ends a scripted run: its output closes, then the process reports `status`.
[[maybe_unused]] void endRun(const ScriptedProcessManager::Run& run, std::int32_t status) {
    ::close(run.output);
    ::close(run.error);
    run.termination->yield(status);
    run.termination->finish();
}

struct ServiceFixture {
    qmtest::TempStateDir state;
    qmtest::TempDir routingRoot{"qm-root"};
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
    std::shared_ptr<ScriptedProcessManager> processes = std::make_shared<ScriptedProcessManager>();
    std::mutex logMutex;
    std::vector<std::string> logLines;
    std::shared_ptr<QMDaemonService> service;

    ServiceFixture() {
        // The settings store is one per process: when these tests run in one process,
        // the schedule settings and marks a test before stored stay behind.
        for (const char* key : {"qm.backupEnabled", "qm.backupLastRun", "qm.updateCheckEnabled", "qm.updateCheckLastRun"})
            QMDefaults::store().removeObject(key);
    }

    QMDaemonService::Options options() {
        QMDaemonService::Options o;
        o.proxyPorts = QMDaemonService::ProxyPorts{qmtest::freeTCPPort(), qmtest::freeTCPPort()};
        o.dnsPort = qmtest::freeUDPPort();
        o.processManager = processes;
        o.routing.root = routingRoot.path();
        o.mailDirectory = state / "mail";
        o.trash = std::make_shared<QMFreedesktopTrash>(state / "Trash");
        o.log = [this](std::string_view line) {
            std::lock_guard lock(logMutex);
            logLines.emplace_back(line);
        };
        return o;
    }
    void start(QMDaemonService::Options o) { service = QMDaemonService::make(io.get_executor(), "9.9.9", std::move(o)); }
    void start(QMProjectConfiguration configuration) {
        auto o = options();
        o.configuration = std::move(configuration);
        o.persistence = std::make_shared<QMPersistenceService>(state / "scratch/config.json");
        start(std::move(o));
    }

    void shutdown() {
        if (service) qm::runBlocking(io.get_executor(), service->shutdown());
        service.reset();
    }
    // Shuts the service down when it goes: declared after what a test's hooks
    // name, it ends the service before those are gone.
    [[nodiscard]] auto shutdownOnExit() {
        struct EndsService {
            ServiceFixture* fixture;
            ~EndsService() { fixture->shutdown(); }
        };
        return EndsService{this};
    }

    ~ServiceFixture() {
        shutdown();
        work.reset();
        io.stop();
        thread.join();
    }

    QMDaemonResult send(QMDaemonCommand command) {
        return qm::runBlocking(io.get_executor(), service->handle(std::move(command)));
    }
    // The failure text of a result, or "" when it succeeded.
    std::string failureText(QMDaemonCommand command) {
        auto result = send(std::move(command));
        auto* failure = std::get_if<QMDaemonResult::Failure>(&result.value);
        return failure ? std::string(failure->_0.what()) : std::string();
    }
    // Events until `match` holds (that one included); none after a time without.
    template <class Match>
    std::vector<QMEvent> eventsUntil(Match match) {
        std::vector<QMEvent> seen;
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto event = service->eventStream()->nextBlocking(100ms);
            if (!event) continue;
            seen.push_back(*event);
            if (match(*event)) return seen;
        }
        ADD_FAILURE() << "the expected event did not come";
        return seen;
    }
    std::vector<QMEvent> drainEvents() {
        std::vector<QMEvent> seen;
        while (auto event = service->eventStream()->nextBlocking(300ms)) seen.push_back(*event);
        return seen;
    }
    QMProjectConfiguration configuration() {
        auto copy = [](std::shared_ptr<QMDaemonService> s) -> qm::async<QMProjectConfiguration> {
            co_return s->configuration();
        };
        return qm::runBlocking(service->strand(), copy(service));
    }
    int startsUnderWay() {
        auto read = [](std::shared_ptr<QMDaemonService> s) -> qm::async<int> { co_return s->startsUnderWay(); };
        return qm::runBlocking(service->strand(), read(service));
    }
};

// Holds the service's file thread while it is closed: a piece of file work
// waits at its start, and says that it does.
struct FileThreadGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool closed = false;
    bool waiting = false;

    std::function<void()> hook() {
        return [this] {
            std::unique_lock lock(mutex);
            waiting = true;
            changed.notify_all();
            changed.wait(lock, [this] { return !closed; });
            waiting = false;
        };
    }
    void close() {
        std::lock_guard lock(mutex);
        closed = true;
    }
    void open() {
        std::lock_guard lock(mutex);
        closed = false;
        changed.notify_all();
    }
    // Waits until file work waits at the gate.
    void awaitWaiting() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return waiting; });
    }
};

[[maybe_unused]] QMProject projectAt(const std::filesystem::path& folder, std::int64_t port = 8080) {
    std::filesystem::create_directories(folder);
    QMProject project;
    project.id = QMUUID::random();
    project.name = folder.filename().string();
    project.path = folder;
    project.port = port;
    return project;
}


}  // namespace
