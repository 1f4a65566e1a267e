// The real quillmered program told to shut down at random moments: during its
// start-up while it starts projects at login, and while start commands are still
// launching servers. Every shutdown must be clean and leave nothing running.
//
// QM_STRESS_CYCLES sets the number of cycles of each test. Without it, an
// ordinary build runs a few (the suite stays short), and a build with
// AddressSanitizer runs hundreds: a fault that only some moments show is caught
// there.

#include "Daemon/QMDaemonClient.hpp"
#include "Core/QMSupportDirectory.hpp"
#include "Services/Support/QMPersistenceService.hpp"

#include "QMTestSupport.hpp"
#include "QuillmeredTestSupport.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

int stressCycles(int ordinary, int sanitized) {
    if (const char* text = std::getenv("QM_STRESS_CYCLES"))
        if (const int count = std::atoi(text); count > 0) return count;
#if defined(__SANITIZE_ADDRESS__)
    (void)ordinary;
    return sanitized;
#else
    (void)sanitized;
    return ordinary;
#endif
}

// Live processes (zombies do not count) whose program file lies below `folder`:
// the test's toolchain and the servers it built.
std::vector<std::string> processesBelow(const fs::path& folder) {
    std::vector<std::string> found;
    const std::string prefix = fs::weakly_canonical(folder).string() + "/";
    DIR* dir = ::opendir("/proc");
    if (!dir) return found;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const std::string proc = std::string("/proc/") + entry->d_name;
        std::error_code error;
        const auto exe = fs::read_symlink(proc + "/exe", error);
        if (error || exe.string().rfind(prefix, 0) != 0) continue;
        const std::string stat = qmtest::readFile(proc + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size()) continue;
        const char state = stat[close + 2];
        if (state != 'Z' && state != 'X') found.push_back(std::string(entry->d_name) + " " + exe.string());
    }
    ::closedir(dir);
    return found;
}

// The process groups the ledger of running servers still names.
std::string ledgerEntries() {
    const auto text = qmtest::readFile(QMSupportDirectory::url() / "running-servers.json");
    if (text.empty()) return "";
    auto entries = nlohmann::json::parse(text, nullptr, false);
    if (entries.is_array() && entries.empty()) return "";
    return text;
}

// `count` copies of the fixture project, each on a port of its own, stored as
// the configuration the daemon loads.
std::vector<QMProject> storeProjects(const fs::path& folder, int count, bool atLogin) {
    QMProjectConfiguration configuration;
    for (int index = 0; index < count; ++index) {
        const auto path = folder / ("app" + std::to_string(index));
        fs::create_directories(folder);
        fs::copy(qmtest::fixturesDir() / "projects/hello-vapor", path, fs::copy_options::recursive);
        QMProject project;
        project.id = QMUUID::random();
        project.name = path.filename().string();
        project.path = path;
        project.port = qmtest::freeTCPPort();
        if (atLogin) project.autoStartServerAtLogin = true;
        configuration.projects.push_back(project);
    }
    QMPersistenceService(QMPersistenceService::defaultConfigURL()).save(configuration);
    return configuration.projects;
}

void sendShutdown(const std::string& socketPath) {
    try {
        auto client = QMDaemonClient::create(socketPath);
        client->connectBlocking();
        client->sendBlocking(QMDaemonCommand::shutdownDaemon());
    } catch (const std::exception&) {
        // Gone already: the checks below tell whether it went cleanly.
    }
}

// One daemon's end: a clean exit with status 0, its servers stopped and struck
// off the ledger. False (after reporting) when anything is amiss.
bool endedCleanly(Process& daemon, const fs::path& state, int cycle) {
    const auto status = daemon.waitExit(60s);
    if (!status) ::kill(daemon.pid(), SIGKILL);
    const auto log = daemon.log();
    EXPECT_EQ(status, 0) << "cycle " << cycle << "\n" << log;
    EXPECT_NE(log.find("quillmered: shut down cleanly"), std::string::npos) << "cycle " << cycle << "\n" << log;
    const auto left = processesBelow(state);
    EXPECT_TRUE(left.empty()) << "cycle " << cycle << ": left running " << ::testing::PrintToString(left) << "\n"
                              << log;
    const auto ledger = ledgerEntries();
    EXPECT_EQ(ledger, "") << "cycle " << cycle;
    // Whatever a failed cycle left goes, so that the next one starts clean.
    for (const auto& entry : left) ::kill(std::atoi(entry.c_str()), SIGKILL);
    return status == 0 && log.find("shut down cleanly") != std::string::npos && left.empty() && ledger.empty();
}

// Asks the proxy on `port` for a domain nobody serves and reads the start of the
// answer; the connection stays open until the answer goes (the proxy then reads
// what the client still sends for a moment before it closes). -1 when the
// connection failed.
int askForUnservedDomain(std::uint16_t port) {
    const int fd = qmtest::connectLoopbackTCP(port, 2);
    if (fd < 0) return -1;
    const std::string request = "GET / HTTP/1.1\r\nHost: nothere.test\r\n\r\n";
    char answer[12];
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()) ||
        ::recv(fd, answer, sizeof answer, MSG_WAITALL) != static_cast<ssize_t>(sizeof answer)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// Projects that start at login, and a shutdown at a random moment of the start-up:
// before, while and after the bootstrap starts them.
TEST(QuillmeredShutdownTests, AShutdownAtAnyMomentOfTheStartUpIsCleanAndStopsEveryServer) {
    DaemonFixture f;
    auto path = standInToolchainOnPath(f.state / "toolchain");
    qmtest::ScopedEnv buildDelay("STANDIN_SWIFT_BUILD_DELAY_MS", "20");
    storeProjects(f.state / "projects", 3, true);

    const auto seed = std::random_device{}();
    std::mt19937 random(seed);
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    // The first cycle runs the start-up to its end, which gives the span the
    // shutdowns of the others fall in.
    Clock::duration startUp{};
    const int cycles = stressCycles(8, 200);
    for (int cycle = 0; cycle < cycles; ++cycle) {
        auto daemon = f.start();
        ASSERT_TRUE(daemon->waitForLog("listening on " + f.socketPath, 30s)) << daemon->log();
        const auto listening = Clock::now();
        if (cycle == 0) {
            ASSERT_TRUE(daemon->waitForLog("environment ready", 60s)) << daemon->log();
            startUp = Clock::now() - listening;
        } else {
            std::uniform_int_distribution<long long> moment(0, std::chrono::nanoseconds(startUp).count() * 5 / 4);
            std::this_thread::sleep_for(std::chrono::nanoseconds(moment(random)));
        }
        sendShutdown(f.socketPath);
        if (!endedCleanly(*daemon, f.state.path(), cycle)) break;
    }
}

// Start and restart commands at random moments, and a shutdown among them: every
// server a command was launching is stopped before "shut down cleanly".
TEST(QuillmeredShutdownTests, AShutdownWhileServersAreLaunchingStopsWhatEachLaunchStarted) {
    DaemonFixture f;
    auto path = standInToolchainOnPath(f.state / "toolchain");
    qmtest::ScopedEnv buildDelay("STANDIN_SWIFT_BUILD_DELAY_MS", "20");
    const auto projects = storeProjects(f.state / "projects", 3, false);

    const auto seed = std::random_device{}();
    std::mt19937 random(seed);
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    const int cycles = stressCycles(10, 200);
    for (int cycle = 0; cycle < cycles; ++cycle) {
        auto daemon = f.start();
        ASSERT_TRUE(daemon->waitForLog("environment ready", 60s)) << daemon->log();
        // Two clients send start and restart commands for random projects, each
        // after a random pause, until the daemon goes away.
        std::atomic<bool> stop = false;
        std::vector<std::thread> senders;
        for (int sender = 0; sender < 2; ++sender)
            senders.emplace_back([&, seed = random()] {
                std::mt19937 own(seed);
                try {
                    auto client = QMDaemonClient::create(f.socketPath);
                    client->connectBlocking();
                    while (!stop) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(own() % 30));
                        const auto& project = projects[own() % projects.size()];
                        client->callBlocking(own() % 2 ? QMDaemonCommand::startServer(project.id)
                                                       : QMDaemonCommand::restartServer(project.id));
                    }
                } catch (const std::exception&) {
                    // The daemon shut down under the command.
                }
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 200));
        sendShutdown(f.socketPath);
        const bool clean = endedCleanly(*daemon, f.state.path(), cycle);
        stop = true;
        for (auto& sender : senders) sender.join();
        if (!clean) break;
    }
}

namespace {

// Cycles of a daemon started, loaded by four client threads running `client`
// until `stop` (each counting its answers in `answered`), and told to shut down
// once `wanted` answers came: each shutdown must be clean.
void shutDownUnderLoad(DaemonFixture& f, int wanted,
                       const std::function<void(const std::atomic<bool>& stop, std::atomic<int>& answered)>& client) {
    const int cycles = stressCycles(2, 6);
    for (int cycle = 0; cycle < cycles; ++cycle) {
        auto daemon = f.start();
        ASSERT_TRUE(daemon->waitForLog("environment ready", 60s)) << daemon->log();
        std::atomic<bool> stop{false};
        std::atomic<int> answered{0};
        std::vector<std::thread> clients;
        for (int i = 0; i < 4; ++i) clients.emplace_back([&] { client(stop, answered); });
        const auto deadline = Clock::now() + 20s;
        while (answered < wanted && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
        EXPECT_GE(answered.load(), wanted) << daemon->log();
        sendShutdown(f.socketPath);
        const bool clean = endedCleanly(*daemon, f.state.path(), cycle);
        stop = true;
        for (auto& thread : clients) thread.join();
        if (!clean) break;
    }
}

}  // namespace

// A shutdown while proxy connections pour in: new ones arriving, and answered
// ones the proxy still holds for a moment. The shutdown is clean (the build with
// AddressSanitizer catches a connection thread, or what its queue still holds,
// letting go of a service after the main loop's context has gone).
TEST(QuillmeredShutdownTests, AShutdownWhileProxyConnectionsPourInIsClean) {
    DaemonFixture f;
    shutDownUnderLoad(f, 200, [&](const std::atomic<bool>& stop, std::atomic<int>& answered) {
        while (!stop) {
            std::vector<int> open;
            for (int c = 0; c < 32 && !stop; ++c)
                if (const int fd = askForUnservedDomain(f.ports.http); fd >= 0) {
                    open.push_back(fd);
                    answered.fetch_add(1);
                }
            std::this_thread::sleep_for(20ms);
            for (int fd : open) ::close(fd);
        }
    });
}

// A shutdown while clients keep asking for the status, whose replies the
// connection threads encode: the shutdown is clean whether a reply is being
// encoded, waits to be, or has just been handed back.
TEST(QuillmeredShutdownTests, AShutdownWhileLongRepliesAreEncodedIsClean) {
    DaemonFixture f;
    storeProjects(f.state / "projects", 20, false);
    shutDownUnderLoad(f, 100, [&](const std::atomic<bool>& stop, std::atomic<int>& answered) {
        try {
            auto client = QMDaemonClient::create(f.socketPath);
            client->connectBlocking();
            while (!stop) {
                auto result = client->callBlocking(QMDaemonCommand::status());
                if (auto* status = std::get_if<QMDaemonResult::Status>(&result.value);
                    status && status->_0.projects.size() == 20)
                    answered.fetch_add(1);
            }
        } catch (const std::exception&) {
            // The daemon shut down under the command.
        }
    });
}
