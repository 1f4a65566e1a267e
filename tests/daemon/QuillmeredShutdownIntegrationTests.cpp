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

#include <atomic>
#include <cstdlib>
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
