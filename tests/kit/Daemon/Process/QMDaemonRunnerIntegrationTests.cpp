/*
 * Runs QMDaemonRunner::run with a server on a socket in a temporary folder and checks its exit
 * status, its stderr lines and the order in which the bootstrap and the shutdown step ran. Both
 * steps write to one shared Journal, so a single list shows which came first. The test's own
 * thread is busy in runOn until the runner ends, so the client that asks for the shutdown needs a
 * second thread.
 */
#include "../DaemonTestSupport.hpp"

#include "Daemon/Process/QMDaemonRunner.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>

using namespace std::chrono_literals;

namespace {

// Entries are added under the mutex; the tests read the list without it, which is fine only once
// runOn has returned.
struct Journal {
    std::mutex mutex;
    std::vector<std::string> entries;
    void add(std::string entry) {
        std::lock_guard lock(mutex);
        entries.push_back(std::move(entry));
    }
};

// A bootstrap that takes `duration` unless it is asked to stop first: it waits
// on its own strand, as the daemon's backend does, in steps of 5 ms, and looks
// for the request between them.
struct SlowBootstrap {
    std::shared_ptr<Journal> journal;
    std::chrono::milliseconds duration;
    // Held by pointer so that the stop callback and the running coroutine, which gets its own copy
    // of the pointer, look at the same flag.
    std::shared_ptr<std::atomic<bool>> stopRequested = std::make_shared<std::atomic<bool>>(false);

    qm::async<void> operator()(qm::Strand strand) const {
        // Captures nothing and takes its state by value: the coroutine's frame then owns what it
        // uses across each wait and does not depend on the closure object.
        auto steps = [](std::shared_ptr<Journal> journal, std::chrono::milliseconds duration,
                        std::shared_ptr<std::atomic<bool>> stop) -> qm::async<void> {
            journal->add("bootstrap started");
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
            // With 0 ms the loop is skipped, so the bootstrap finishes without looking at the
            // flag. With 30 s the flag is looked at before each wait.
            for (auto left = duration; left > 0ms; left -= 5ms) {
                if (*stop) {
                    journal->add("bootstrap stopped");
                    co_return;
                }
                // The last wait is cut to what is left: 12 ms would be waited as 5, 5 and 2.
                timer.expires_after(std::min(left, std::chrono::milliseconds(5)));
                co_await timer.async_wait(boost::asio::use_awaitable);
            }
            journal->add("bootstrap finished");
        };
        co_await qm::onStrand(strand, steps(journal, duration, stopRequested));
    }
};

// The co_return is what makes this function a coroutine.
qm::async<void> recordShutdown(std::shared_ptr<Journal> journal) {
    journal->add("shutdown");
    co_return;
}

}  // namespace

// The 30 s case passes only if the stop callback cuts the bootstrap short: "bootstrap stopped"
// must come before "shutdown", and "environment ready" must be missing from the log. The 0 ms case
// is the counterpart, where the bootstrap is done before the request arrives.
TEST(QMDaemonRunnerTests, ShutdownDuringTheBootstrapStopsItAndWaitsForItFirst) {
    struct Case {
        std::string name;
        std::chrono::milliseconds bootstrap;
        std::vector<std::string> journal;
        std::vector<std::string> log;
    };
    qmtest::TempDir dir;
    auto path = (dir / "daemon.sock").string();
    std::vector<Case> cases{
        {"during the bootstrap", 30s, {"bootstrap started", "bootstrap stopped", "shutdown"},
         {"quillmered: listening on " + path, "quillmered: shut down cleanly"}},
        {"after the bootstrap", 0ms, {"bootstrap started", "bootstrap finished", "shutdown"},
         {"quillmered: listening on " + path, "quillmered: environment ready", "quillmered: shut down cleanly"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context io;
        auto journal = std::make_shared<Journal>();
        // Has to outlive the run: its call operator is a coroutine that reads the members through
        // this, and the callbacks refer to it.
        SlowBootstrap bootstrap{journal, c.bootstrap};
        auto strand = boost::asio::make_strand(io.get_executor());
        auto server = std::make_shared<QMDaemonServer>(io.get_executor(), std::make_shared<qmtest::ScriptedBackend>(),
                                                       path, "1.23.0", "0-0");
        std::thread requester([&] {
            while (!std::filesystem::exists(path)) std::this_thread::sleep_for(5ms);
            std::this_thread::sleep_for(50ms);  // the bootstrap is under way (or done)
            qmtest::RawPeer peer(path);
            peer.request(QMDaemonCommand{QMDaemonCommand::ShutdownDaemon{}});
            peer.read();
        });
        testing::internal::CaptureStderr();
        int status = qmtest::runOn(io, QMDaemonRunner::run(
                                           server, [&] { return bootstrap(strand); },
                                           [&] { *bootstrap.stopRequested = true; },
                                           [&] { return recordShutdown(journal); }, false));
        auto log = testing::internal::GetCapturedStderr();
        requester.join();
        EXPECT_EQ(status, 0);
        EXPECT_EQ(journal->entries, c.journal);
        std::vector<std::string> lines;
        std::istringstream in(log);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        EXPECT_EQ(lines, c.log);
    }
}

// A regular file stands where the socket's folder should be, so the socket cannot be created. The
// empty journal shows that neither the bootstrap nor the shutdown step ran.
TEST(QMDaemonRunnerTests, AServerThatCannotStartEndsWithStatusOneAndNoBootstrap) {
    qmtest::TempDir dir;
    qmtest::writeFile(dir / "file", "");
    boost::asio::io_context io;
    auto journal = std::make_shared<Journal>();
    auto server = std::make_shared<QMDaemonServer>(io.get_executor(), std::make_shared<qmtest::ScriptedBackend>(),
                                                   (dir / "file/daemon.sock").string(), "1.23.0", "0-0");
    testing::internal::CaptureStderr();
    SlowBootstrap bootstrap{journal, 0ms};
    auto strand = boost::asio::make_strand(io.get_executor());
    int status = qmtest::runOn(io, QMDaemonRunner::run(
                                       server, [&] { return bootstrap(strand); }, [] {},
                                       [&] { return recordShutdown(journal); }, false));
    auto log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    // Searching from position 0 backwards matches only at the start, so the reason after the
    // prefix may vary.
    EXPECT_EQ(log.rfind("quillmered: failed to start: ", 0), 0u) << log;
    EXPECT_TRUE(journal->entries.empty());
}
