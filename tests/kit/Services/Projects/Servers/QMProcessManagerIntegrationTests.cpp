#include "QMProcessTestSupport.hpp"
#include "QMTestSupport.hpp"

#include "Services/Projects/Servers/QMBuildOutput.hpp"
#include "Core/Text/QMLineSplitter.hpp"
#include "Services/Projects/Servers/QMProcessManager.hpp"
#include "Services/Projects/Servers/QMServerReadiness.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <thread>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Reads one pipe on a thread of its own and keeps its lines.
class LineCollector {
public:
    // Takes the descriptor over from the pipe, so closing it is now this object's job. The thread
    // starts in the constructor's body, when the mutex, the condition and the list it uses already
    // exist.
    explicit LineCollector(QMPipeEnd pipe) : fd_(pipe.release()) {
        thread_ = std::thread([this] {
            QMLineSplitter splitter;
            char buffer[4096];
            while (!stopping_) {
                pollfd p{fd_, POLLIN, 0};
                // Waiting at most 50 ms at a time lets the loop notice stopping_ while the pipe is
                // silent. A plain blocking read would hold up the destructor for as long as a
                // process kept the pipe open.
                if (::poll(&p, 1, 50) == 0) continue;
                const ssize_t n = ::read(fd_, buffer, sizeof buffer);
                // Zero means that all writers have closed the pipe, a negative value that the read
                // failed; both end the loop.
                if (n <= 0) break;
                add(splitter.lines(std::string_view(buffer, static_cast<std::size_t>(n))));
            }
            // Output may end without a line feed, and that last piece would otherwise be lost.
            if (auto last = splitter.finish()) add({*last});
        });
    }
    // Stops reading at once, whether or not the pipe has ended.
    ~LineCollector() {
        // The order matters: raise the flag, wait for the thread, then close. If the descriptor
        // were closed first, the thread could read from another file that had been given the same
        // number.
        stopping_ = true;
        thread_.join();
        ::close(fd_);
    }
    // Waits until some line satisfies the test.
    bool waitFor(const std::function<bool(const std::string&)>& test, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex_);
        // The test runs over all lines so far before any waiting, so a line that came before the
        // call counts too. If no line matches, the call takes the whole limit and gives false,
        // even when the pipe has already ended.
        return changed_.wait_for(lock, limit, [&] { return std::any_of(lines_.begin(), lines_.end(), test); });
    }
    std::vector<std::string> lines() {
        // The caller gets a copy made under the lock, since the reader may still be adding lines.
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    void add(std::vector<std::string> lines) {
        std::lock_guard lock(mutex_);
        for (auto& l : lines) lines_.push_back(std::move(l));
        changed_.notify_all();
    }
    int fd_;
    // Atomic because the destructor writes it and the reader reads it, both without the mutex.
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::thread thread_;
};

// Fetches a path over a plain socket and returns headers and body together. If the connection
// fails the result is empty, so a search for the expected text fails as well.
std::string httpGet(int port, const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string response;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // The loop below reads until the server closes. HTTP/1.1 keeps connections open by
        // default, so without "Connection: close" it could wait indefinitely.
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) response.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return response;
}

class QMProcessManagerTest : public ::testing::Test {
protected:
    boost::asio::io_context context;
    // Keeps run from returning while no work is queued; otherwise the runner thread could end
    // before the first launch.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};
    // The thread uses the context as soon as it is built, so it has to be declared after the
    // context and the guard.
    std::thread runner{[this] { context.run(); }};
    qmtest::TempDir dir{"qm-manager"};
    fs::path project = dir / "Hello";
    fs::path toolchain = dir / "toolchain";
    std::unique_ptr<QMProcessManager> manager;
    QMUUID projectID = QMUUID::random();

    void SetUp() override {
        // The tests build inside the project folder, so they work on a copy and leave the fixture
        // as it was.
        fs::copy(qmtest::fixturesDir() / "projects" / "hello-vapor", project, fs::copy_options::recursive);
        qmtest::makeStandInToolchain(toolchain);
        manager = std::make_unique<QMProcessManager>(context.get_executor());
    }
    void TearDown() override {
        // The servers are ended and the manager destroyed while its executor still runs. Only then
        // is the context stopped and its thread joined; destroying a thread that hasn't been
        // joined would end the whole test program.
        manager->terminateAll();
        manager.reset();
        work.reset();
        context.stop();
        runner.join();
    }

    QMServerProcessManaging::LaunchedServer launch(int port, std::map<std::string, std::string> environment = {},
                                                   QMServerLaunchOptions options = {}, QMUUID id = QMUUID()) {
        // A default argument can't name a member such as projectID, so a nil id stands for the
        // fixture's own project.
        if (id.isNil()) id = projectID;
        // Blocks the test thread while the runner does the work. Called from the runner itself, it
        // would wait for work that only that thread can do.
        return qm::runBlocking(context.get_executor(),
                               manager->launchServer(id, project, "App", port, toolchain, std::move(environment),
                                                     std::move(options)));
    }
    void stop(QMUUID id = QMUUID()) {
        if (id.isNil()) id = projectID;
        qm::runBlocking(context.get_executor(), manager->stopServer(id));
    }
    // A launched server whose two pipes are read from the start.
    struct Session {
        // Held by the session, so the old server's status can still be read after the manager has
        // moved on to a new one.
        std::shared_ptr<QMAsyncStream<std::int32_t>> termination;
        std::unique_ptr<LineCollector> out;
        std::unique_ptr<LineCollector> err;
    };
    Session start(int port, std::map<std::string, std::string> environment = {}, QMServerLaunchOptions options = {},
                  QMUUID id = QMUUID()) {
        // Both pipes get a reader at once: a pipe that nobody empties fills up, and the child then
        // blocks on its next write.
        auto launched = launch(port, std::move(environment), std::move(options), id);
        return Session{launched.termination, std::make_unique<LineCollector>(std::move(launched.standardOutput)),
                       std::make_unique<LineCollector>(std::move(launched.standardError))};
    }
    // Collects statuses until the stream ends. Comparing the whole list shows that exactly one
    // status came, not just that the first was right.
    std::vector<std::int32_t> statuses(const std::shared_ptr<QMAsyncStream<std::int32_t>>& stream) {
        std::vector<std::int32_t> values;
        while (auto v = stream->nextBlocking(10s)) values.push_back(*v);
        // nextBlocking gives nothing after a timeout as well as at the end, and this check tells
        // the two apart.
        EXPECT_TRUE(stream->isFinished());
        return values;
    }
    // The built program's path, by which the tests find servers that are still running.
    fs::path product() { return project / ".build" / "x86_64-unknown-linux-gnu" / "debug" / "App"; }
};

}  // namespace

TEST_F(QMProcessManagerTest, LaunchesBuildsServesAndStops) {
    // The port is free at this moment but not reserved; the server binds it later.
    const int port = qmtest::freeTCPPort();
    auto launched = start(port);
    ASSERT_TRUE(launched.out->waitFor(QMServerReadiness::indicatesServerReady)) << ::testing::PrintToString(launched.out->lines());

    // The build was seen line by line before the server became ready (`swift run`
    // writes it on standard error, a pipe of its own that may be read a moment later).
    ASSERT_TRUE(launched.err->waitFor([](const std::string& line) {
        return QMBuildOutput::signal(line) == QMBuildOutput::Signal::buildFinished();
    })) << ::testing::PrintToString(launched.err->lines());
    std::vector<QMBuildOutput::Signal> signals;
    for (const auto& line : launched.err->lines())
        if (auto s = QMBuildOutput::signal(line)) signals.push_back(*s);
    ASSERT_FALSE(signals.empty());
    EXPECT_EQ(signals.front(), QMBuildOutput::Signal::building());
    // A match needs the Building alternative, a label, and that label starting with "Compiling (".
    // The first signal, "Building for debugging...", has no label and so doesn't pass.
    const auto compiling = [](const QMBuildOutput::Signal& s) {
        const auto* building = std::get_if<QMBuildOutput::Signal::Building>(&s.value);
        return building && building->label && building->label->rfind("Compiling (", 0) == 0;
    };
    EXPECT_TRUE(std::any_of(signals.begin(), signals.end(), compiling)) << ::testing::PrintToString(launched.err->lines());
    EXPECT_EQ(signals.back(), QMBuildOutput::Signal::buildFinished());

    // The blank line ends the headers, so this finds the greeting only at the start of the body.
    EXPECT_NE(httpGet(port, "/hello").find("\r\n\r\nHello, world!"), std::string::npos);
    EXPECT_TRUE(manager->isRunning(projectID));
    const auto pid = manager->processID(projectID);
    ASSERT_TRUE(pid);

    const auto began = Clock::now();
    stop();
    EXPECT_LT(Clock::now() - began, 1500ms);  // it left on SIGTERM: no wait for the kill
    // The server handles SIGTERM and exits by itself, so the status is 0, not a signal's number.
    EXPECT_EQ(statuses(launched.termination), std::vector<std::int32_t>{0});
    EXPECT_FALSE(manager->isRunning(projectID));
    EXPECT_EQ(manager->processID(projectID), std::nullopt);
    EXPECT_TRUE(launched.out->waitFor([](const std::string& l) { return l.find("Server shutting down") != std::string::npos; }));
    EXPECT_TRUE(qmtest::processesRunning(product()).empty());
    EXPECT_FALSE(qmtest::processIsLive(*pid));
    // A zombie here would mean that a child had ended without being waited for.
    EXPECT_TRUE(qmtest::zombieChildren().empty());
    // Stopping again, or a project never launched, does nothing.
    stop();
    stop(QMUUID::random());
}

TEST_F(QMProcessManagerTest, AServerIgnoringSIGTERMIsKilledAfterTwoSeconds) {
    const int port = qmtest::freeTCPPort();
    auto launched = start(port, {{"STANDIN_SWIFT_SERVE", "ignore-sigterm"}});
    ASSERT_TRUE(launched.out->waitFor(QMServerReadiness::indicatesServerReady));
    const auto began = Clock::now();
    stop();
    const auto elapsed = Clock::now() - began;
    // Slightly under two seconds allows for timer differences; the upper bound leaves room for a
    // slow machine.
    EXPECT_GE(elapsed, 1900ms);
    EXPECT_LT(elapsed, 4s);
    // A child ended by a signal is reported with that signal's number, here 9.
    EXPECT_EQ(statuses(launched.termination), std::vector<std::int32_t>{SIGKILL});
    EXPECT_TRUE(qmtest::processesRunning(product()).empty());
    EXPECT_TRUE(qmtest::zombieChildren().empty());
}

// Stop pressed while the build fetches its dependencies: the toolchain runs
// git in a process group of its own, and that goes with the server's.
TEST_F(QMProcessManagerTest, StoppingABuildThatFetchesEndsTheProcessGroupsTheToolchainMade) {
    const auto pidFile = dir / "git.pid";
    auto launched = start(qmtest::freeTCPPort(), {{"STANDIN_SWIFT_FETCH_HANGS", pidFile.string()}});
    // Waiting for this line makes sure that the fetch has begun; an earlier stop could come before
    // git was running.
    ASSERT_TRUE(launched.err->waitFor([](const std::string& line) { return line.rfind("Fetching ", 0) == 0; }));
    const pid_t git = qmtest::readPidFile(pidFile);
    ASSERT_GT(git, 0);
    const auto server = manager->processID(projectID);
    ASSERT_TRUE(server);
    // The server's pid also numbers its process group. A signal to that group alone would miss
    // git, which is what the stop below has to cope with.
    EXPECT_NE(::getpgid(git), *server);  // a group of its own
    stop();
    EXPECT_TRUE(qmtest::waitUntilGone(git, 1s)) << "the toolchain's git still runs";
    EXPECT_EQ(statuses(launched.termination), std::vector<std::int32_t>{SIGTERM});
    EXPECT_TRUE(qmtest::zombieChildren().empty());
    // The checks above don't end the test when they fail, so a git that survived is removed here
    // and can't outlive the run.
    if (qmtest::processIsLive(git)) ::kill(git, SIGKILL);
}

TEST_F(QMProcessManagerTest, ALeftoverListenerOfTheSameTargetIsReapedOnRelaunch) {
    // Build once, then leave the built server running as another, unprivileged
    // process on the port, as a crashed earlier owner would have left it.
    const int port = qmtest::freeTCPPort();
    {
        // This run leaves the built program on disk and frees the port again, so the program can
        // be started directly below.
        auto first = start(port);
        ASSERT_TRUE(first.out->waitFor(QMServerReadiness::indicatesServerReady));
        stop();
    }
    // The unprivileged process must be able to pass through all folders above the program. The
    // walk ends at the system's temporary folder, so dir has to lie beneath it: the root is its
    // own parent, and the loop would never end there.
    for (auto p = dir.path(); p != fs::temp_directory_path(); p = p.parent_path())
        fs::permissions(p, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    // The leftover ignores SIGTERM, so a polite request is not enough to free the port.
    qmtest::BackgroundProcess leftover(qmtest::asUnprivileged({product().string(), "serve", "--hostname", "0.0.0.0",
                                                               "--port", std::to_string(port)}),
                                       {{"STANDIN_SWIFT_SERVE", "ignore-sigterm"}});
    ASSERT_TRUE(leftover.waitForListener(port));

    auto launched = start(port);
    EXPECT_TRUE(qmtest::waitUntilGone(leftover.pid(), 1s)) << "the leftover server still runs";
    ASSERT_TRUE(launched.out->waitFor(QMServerReadiness::indicatesServerReady)) << ::testing::PrintToString(launched.out->lines());
    EXPECT_NE(httpGet(port, "/").find("It works!"), std::string::npos);
    // One process means that the leftover is gone and just the new server runs.
    EXPECT_EQ(qmtest::processesRunning(product()).size(), 1u);
}

TEST_F(QMProcessManagerTest, AListenerOfAnotherProgramIsLeftAlone) {
    const int port = qmtest::freeTCPPort();
    // The same kind of program under another name and path: holding the port is not enough to be
    // taken for a leftover.
    const auto stranger = qmtest::standInApplication(dir / "bin", "Stranger");
    qmtest::BackgroundProcess other(qmtest::asUnprivileged({stranger.string(), "serve", "--port", std::to_string(port)}));
    ASSERT_TRUE(other.waitForListener(port));
    auto launched = start(port);
    // The new server cannot bind and crashes; the stranger keeps the port.
    EXPECT_EQ(statuses(launched.termination), std::vector<std::int32_t>{SIGILL});
    EXPECT_TRUE(launched.out->waitFor([](const std::string& l) { return l.find("Address already in use") != std::string::npos; }));
    EXPECT_TRUE(qmtest::processIsLive(other.pid()));
    // An exited server keeps its entry (and pid) until it is stopped.
    EXPECT_FALSE(manager->isRunning(projectID));
    EXPECT_TRUE(manager->processID(projectID));
    stop();
    // Stopping concerns the manager's own child, not whoever listens on the port.
    EXPECT_TRUE(qmtest::processIsLive(other.pid()));
    EXPECT_EQ(manager->processID(projectID), std::nullopt);
}

TEST_F(QMProcessManagerTest, ArgumentsAndEnvironmentReachTheToolchain) {
    const auto log = dir / "invocations";
    const int port = qmtest::freeTCPPort();
    QMServerLaunchOptions options;
    options.configuration = QMServerLaunchOptions::BuildConfiguration::release;
    // The blanks around the name must be gone in the log. Of the extra arguments, the blank one is
    // dropped, while "two words" stays one argument.
    options.environmentName = "  production ";
    options.extraArguments = {"   ", "two words"};
    auto launched = start(port, {{"STANDIN_SWIFT_LOG", log.string()}}, options);
    ASSERT_TRUE(launched.out->waitFor(QMServerReadiness::indicatesServerReady));
    // The log separates its fields with tabs, so an argument with a space can be told from two
    // arguments. The first field is the working folder, compared in canonical form because the
    // temporary path may contain symbolic links.
    EXPECT_EQ(qmtest::readFile(log), fs::canonical(project).string() +
                                         "\trun\t-c\trelease\tApp\tserve\t--hostname\t0.0.0.0\t--port\t" +
                                         std::to_string(port) + "\t--env\tproduction\ttwo words\n");
    EXPECT_TRUE(launched.out->waitFor([](const std::string& l) { return l == "[ NOTICE ] Running in production environment"; }));
}

TEST_F(QMProcessManagerTest, FailuresToStartAndToBuild) {
    // No toolchain program: the launch error is thrown and nothing is kept.
    const auto missing = dir / "no-toolchain";
    EXPECT_THROW(qm::runBlocking(context.get_executor(),
                                 manager->launchServer(projectID, project, "App", qmtest::freeTCPPort(), missing, {}, {})),
                 std::system_error);
    // A failed launch must not leave an entry that looks like a server.
    EXPECT_EQ(manager->processID(projectID), std::nullopt);

    // A failed build ends the child with status 1; the compiler's lines arrive.
    auto launched = start(qmtest::freeTCPPort(), {{"STANDIN_SWIFT_BUILD", "fail"}});
    EXPECT_EQ(statuses(launched.termination), std::vector<std::int32_t>{1});
    EXPECT_TRUE(launched.err->waitFor([](const std::string& l) { return l.find("error: cannot find") != std::string::npos; }));
    EXPECT_TRUE(launched.err->waitFor([](const std::string& l) { return l == "error: fatalError"; }));
    // The child has already exited, so stopping must not sit out the two seconds given to a
    // running one.
    const auto began = Clock::now();
    stop();
    EXPECT_LT(Clock::now() - began, 1s);
}

TEST_F(QMProcessManagerTest, RelaunchStopsTheRunningServerAndTerminateAllForgetsEverything) {
    const int port = qmtest::freeTCPPort();
    auto first = start(port);
    ASSERT_TRUE(first.out->waitFor(QMServerReadiness::indicatesServerReady));
    // The pid is copied now, because the relaunch replaces the entry it comes from.
    const auto firstPid = *manager->processID(projectID);

    auto second = start(port);
    // The relaunch stops the first server in the normal way: its own stream still delivers status
    // 0 and ends.
    EXPECT_EQ(statuses(first.termination), std::vector<std::int32_t>{0});
    ASSERT_TRUE(second.out->waitFor(QMServerReadiness::indicatesServerReady));
    EXPECT_NE(*manager->processID(projectID), firstPid);

    const QMUUID otherID = QMUUID::random();
    const int otherPort = qmtest::freeTCPPort();
    // A second project on its own port shows that terminateAll reaches more than one entry.
    auto other = start(otherPort, {}, {}, otherID);
    ASSERT_TRUE(other.out->waitFor(QMServerReadiness::indicatesServerReady));

    manager->terminateAll();
    for (const auto& id : {projectID, otherID}) {
        EXPECT_FALSE(manager->isRunning(id));
        EXPECT_EQ(manager->processID(id), std::nullopt);
    }
    EXPECT_EQ(statuses(second.termination), std::vector<std::int32_t>{0});
    EXPECT_EQ(statuses(other.termination), std::vector<std::int32_t>{0});
    // The manager forgets its entries at once, but the processes may take a little longer to go,
    // so their absence is polled for up to three seconds.
    const auto deadline = Clock::now() + 3s;
    while (!qmtest::processesRunning(product()).empty() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(qmtest::processesRunning(product()).empty());
}

TEST_F(QMProcessManagerTest, RootsProcessesAreNeverOrphansUnlessTheCheckSaysSo) {
    // The leftover below is started directly by the test and so runs as the test's own user, which
    // has to be root here.
    if (!qmtest::runningAsRoot()) GTEST_SKIP() << "needs a listener run by root";
    const int port = qmtest::freeTCPPort();
    {
        auto first = start(port);
        ASSERT_TRUE(first.out->waitFor(QMServerReadiness::indicatesServerReady));
        stop();
    }
    // This is the built program itself, so its owner is what keeps it from being treated as a
    // leftover.
    qmtest::BackgroundProcess rootLeftover({product().string(), "serve", "--port", std::to_string(port)});
    ASSERT_TRUE(rootLeftover.waitForListener(port));
    {
        auto blocked = start(port);
        EXPECT_EQ(statuses(blocked.termination), std::vector<std::int32_t>{SIGILL});  // could not bind
        EXPECT_TRUE(qmtest::processIsLive(rootLeftover.pid()));
        // Clears the crashed server's entry before the manager that holds it is replaced.
        stop();
    }
    // With a root check that trusts nobody, the same leftover is reaped.
    manager = std::make_unique<QMProcessManager>(context.get_executor(),
                                                 [](const QMPortScanner::ListeningProcess&) { return false; });
    // Same port, same program and same owner as before: just the answer of the check passed to the
    // manager differs.
    auto launched = start(port);
    EXPECT_TRUE(qmtest::waitUntilGone(rootLeftover.pid(), 1s));
    EXPECT_TRUE(launched.out->waitFor(QMServerReadiness::indicatesServerReady));
}
