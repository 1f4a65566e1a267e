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

#include <array>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <iostream>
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

// The servers the daemon behind `socketPath` reports running, once `count` run
// (or after a generous wait, with those that run then).
std::vector<QMServer> runningServers(const std::string& socketPath, std::size_t count) {
    std::vector<QMServer> running;
    const auto deadline = Clock::now() + 60s;
    auto client = QMDaemonClient::create(socketPath);
    client->connectBlocking();
    do {
        running.clear();
        auto result = client->callBlocking(QMDaemonCommand::status());
        if (auto* status = std::get_if<QMDaemonResult::Status>(&result.value))
            for (const auto& server : status->_0.servers)
                if (server.status == QMServerStatus::running) running.push_back(server);
        if (running.size() >= count) break;
        std::this_thread::sleep_for(20ms);
    } while (Clock::now() < deadline);
    return running;
}

// Sends `shutdownDaemon` over `client` when given (connected beforehand, so
// that the shutdown comes at once), else over a new connection.
void sendShutdown(const std::string& socketPath, std::shared_ptr<QMDaemonClient> client = nullptr) {
    try {
        if (!client) {
            client = QMDaemonClient::create(socketPath);
            client->connectBlocking();
        }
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
    const auto projects = storeProjects(f.state / "projects", 3, true);

    const auto seed = std::random_device{}();
    std::mt19937 random(seed);
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    // The first cycle runs the start-up to its end, which gives the span the
    // shutdowns of the others fall in.
    Clock::duration startUp{};
    const int cycles = stressCycles(8, 200);
    int building = 0;
    int ran = 0;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        auto daemon = f.start();
        ASSERT_TRUE(daemon->waitForLog("listening on " + f.socketPath, 30s)) << daemon->log();
        const auto listening = Clock::now();
        if (cycle == 0) {
            ASSERT_TRUE(daemon->waitForLog("environment ready", 60s)) << daemon->log();
            startUp = Clock::now() - listening;
            // The start-up started every project marked to start at login.
            const auto servers = runningServers(f.socketPath, projects.size());
            EXPECT_EQ(servers.size(), projects.size()) << daemon->log();
        } else {
            std::uniform_int_distribution<long long> moment(0, std::chrono::nanoseconds(startUp).count() * 5 / 4);
            std::this_thread::sleep_for(std::chrono::nanoseconds(moment(random)));
        }
        // A toolchain still building a server when the shutdown comes: a launch
        // of the start-up is under way.
        if (!processesBelow(f.state / "toolchain").empty()) ++building;
        sendShutdown(f.socketPath);
        ++ran;
        if (!endedCleanly(*daemon, f.state.path(), cycle)) break;
    }
    std::cout << "[ launches ] a server was being built at " << building << " of " << ran << " shutdowns\n";
    ::testing::Test::RecordProperty("shutdownsWhileBuilding", building);
}

namespace {

// One client that sends start and restart commands for random projects, each
// after a random pause, until the daemon goes away. Every answer before the
// shutdown must be a success; after it, the daemon may answer that it is
// shutting down or close the connection.
struct LaunchingClient {
    std::atomic<std::uint64_t> sent{0};      // the number of the request last sent
    std::atomic<std::uint64_t> answered{0};  // the number of the request last answered
    // The request the daemon was still working on when it shut down (none: 0).
    std::uint64_t unansweredAtShutdown = 0;
    int launched = 0;
    std::vector<std::string> faults;

    void run(const std::string& socketPath, const std::vector<QMProject>& projects, std::uint32_t seed,
             const std::atomic<bool>& shutdownSent) {
        std::mt19937 own(seed);
        std::shared_ptr<QMDaemonClient> client;
        try {
            client = QMDaemonClient::create(socketPath);
            client->connectBlocking();
        } catch (const std::exception& error) {
            // A thread that starts late may find the daemon gone already.
            if (!shutdownSent) faults.push_back(std::string("couldn't connect: ") + error.what());
            return;
        }
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(own() % 30));
            const auto& project = projects[own() % projects.size()];
            const bool restart = own() % 2;
            const auto number = sent.load() + 1;
            sent = number;
            QMDaemonResult result;
            try {
                result = client->callBlocking(restart ? QMDaemonCommand::restartServer(project.id)
                                                      : QMDaemonCommand::startServer(project.id));
            } catch (const std::exception& error) {
                if (!shutdownSent)
                    faults.push_back(std::string("the connection failed before the shutdown: ") + error.what());
                else
                    unansweredAtShutdown = number;
                return;
            }
            answered = number;
            if (std::holds_alternative<QMDaemonResult::Ok>(result.value)) {
                ++launched;
                continue;
            }
            const auto* failure = std::get_if<QMDaemonResult::Failure>(&result.value);
            const std::string text = failure ? failure->_0.what() : "an answer that is neither success nor failure";
            if (shutdownSent && text == "The daemon is shutting down.") {
                unansweredAtShutdown = number;
                return;
            }
            faults.push_back(std::string(restart ? "restartServer" : "startServer") + " answered: " + text);
            return;
        }
    }
};

}  // namespace

// Start and restart commands at random moments, and a shutdown among them while
// one of them launches: every server a command was launching is stopped before
// "shut down cleanly".
TEST(QuillmeredShutdownTests, AShutdownWhileServersAreLaunchingStopsWhatEachLaunchStarted) {
    DaemonFixture f;
    auto path = standInToolchainOnPath(f.state / "toolchain");
    qmtest::ScopedEnv buildDelay("STANDIN_SWIFT_BUILD_DELAY_MS", "20");
    const auto projects = storeProjects(f.state / "projects", 3, false);

    const auto seed = std::random_device{}();
    std::mt19937 random(seed);
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    const int cycles = stressCycles(10, 200);
    int underWay = 0;
    int launched = 0;
    int ran = 0;
    for (int cycle = 0; cycle < cycles; ++cycle, ++ran) {
        auto daemon = f.start();
        ASSERT_TRUE(daemon->waitForLog("environment ready", 60s)) << daemon->log();
        std::atomic<bool> shutdownSent = false;
        std::array<LaunchingClient, 2> clients;
        std::vector<std::thread> senders;
        for (auto& client : clients)
            senders.emplace_back([&, seed = random()] { client.run(f.socketPath, projects, seed, shutdownSent); });
        auto shutdownClient = QMDaemonClient::create(f.socketPath);
        shutdownClient->connectBlocking();
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 200));
        // The shutdown comes while a command is being carried out (a launch takes
        // its build's time, its answer's way back a moment).
        std::array<std::uint64_t, 2> inFlight{};
        const auto deadline = Clock::now() + 20s;
        for (;;) {
            for (std::size_t i = 0; i < clients.size(); ++i)
                if (const auto sent = clients[i].sent.load(); sent != clients[i].answered.load()) inFlight[i] = sent;
            if (inFlight != std::array<std::uint64_t, 2>{} || Clock::now() > deadline) break;
            std::this_thread::sleep_for(100us);
        }
        shutdownSent = true;
        sendShutdown(f.socketPath, shutdownClient);
        const bool clean = endedCleanly(*daemon, f.state.path(), cycle);
        for (auto& sender : senders) sender.join();
        bool launching = false;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            for (const auto& fault : clients[i].faults) ADD_FAILURE() << "cycle " << cycle << ": " << fault;
            launched += clients[i].launched;
            // The command under way when the shutdown came never finished.
            if (inFlight[i] != 0 && clients[i].unansweredAtShutdown == inFlight[i]) launching = true;
        }
        if (launching) ++underWay;
        if (!clean || ::testing::Test::HasFailure()) {
            ++ran;
            break;
        }
    }
    std::cout << "[ launches ] " << launched << " answered launches; a launch was under way at " << underWay
              << " of " << ran << " shutdowns\n";
    ::testing::Test::RecordProperty("shutdownsWhileLaunching", underWay);
    // Launches take a build's time and their answers a moment: nearly every
    // shutdown sent while a command was out finds its launch under way.
    EXPECT_GE(underWay * 2, ran) << "a launch was under way at only " << underWay << " of " << ran << " shutdowns";
    EXPECT_GT(launched, 0);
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
