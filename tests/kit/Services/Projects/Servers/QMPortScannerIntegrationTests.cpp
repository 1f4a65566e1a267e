#include "QMProcessTestSupport.hpp"
#include "QMTestSupport.hpp"

#include "Services/Projects/Servers/QMPortAllocator.hpp"
#include "Services/Projects/Servers/QMPortScanner.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

// A TCP listener held by this test process.
class Listener {
public:
    explicit Listener(int port, in_addr_t address = htonl(INADDR_LOOPBACK)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = address;
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0;
    }
    ~Listener() { ::close(fd_); }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

// `count` consecutive ports, all held by listeners of this process.
struct HeldRange {
    int first = 0;
    std::vector<std::unique_ptr<Listener>> listeners;
    explicit HeldRange(int count) {
        for (int attempt = 0; attempt < 50; ++attempt) {
            first = qmtest::freeTCPPort();
            listeners.clear();
            for (int i = 0; i < count; ++i) {
                auto l = std::make_unique<Listener>(first + i);
                if (!l->ok()) break;
                listeners.push_back(std::move(l));
            }
            if (static_cast<int>(listeners.size()) == count) return;
        }
        throw std::runtime_error("no free range of ports");
    }
};

using Answer = QMPortScanner::ProbeAnswer;

}  // namespace

TEST(QMPortScanner, AvailabilityAndProbes) {
    EXPECT_EQ(QMPortScanner::availability(0), QMPortAvailability::error(EINVAL));
    EXPECT_EQ(QMPortScanner::availability(70000), QMPortAvailability::error(EINVAL));
    EXPECT_TRUE(QMPortScanner::hasListener(0));

    const int port = qmtest::freeTCPPort();
    EXPECT_EQ(QMPortScanner::availability(port), QMPortAvailability::available());
    EXPECT_EQ(QMPortScanner::probe(true, port), Answer::nothingListening());
    EXPECT_FALSE(QMPortScanner::hasListener(port));
    {
        Listener loopback(port);
        ASSERT_TRUE(loopback.ok());
        EXPECT_EQ(QMPortScanner::availability(port), QMPortAvailability::inUse());
        EXPECT_FALSE(QMPortScanner::isPortAvailable(port));
        EXPECT_EQ(QMPortScanner::probe(true, port), Answer::listening());
        EXPECT_TRUE(QMPortScanner::hasListener(port));
    }
    const int other = qmtest::freeTCPPort();
    Listener everywhere(other, htonl(INADDR_ANY));
    ASSERT_TRUE(everywhere.ok());
    EXPECT_EQ(QMPortScanner::availability(other), QMPortAvailability::inUse());

    const int udp = qmtest::freeUDPPort();
    EXPECT_TRUE(QMPortScanner::isUDPPortAvailable(udp));
    EXPECT_FALSE(QMPortScanner::isUDPPortAvailable(0));
}

// A port whose served connection was closed by the server side: the connection
// lingers in TIME_WAIT on the port after the listener is gone.
static int portWithConnectionInTimeWait() {
    const int port = qmtest::freeTCPPort();
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const int served = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    ::close(served);  // the server closes first and keeps the TIME_WAIT
    char byte;
    EXPECT_EQ(::read(client, &byte, 1), 0);
    ::close(client);
    return port;
}

// The listeners reuse their address, so closed connections in TIME_WAIT do not
// keep a restarted service off its port; the checks follow the same rule.
TEST(QMPortScanner, ConnectionsInTimeWaitLeaveThePortAvailable) {
    const int port = portWithConnectionInTimeWait();
    EXPECT_EQ(QMPortScanner::availability(port), QMPortAvailability::available());
    EXPECT_TRUE(QMPortScanner::isPortAvailable(port));
    EXPECT_EQ(QMPortScanner::availablePort(port), port);
}

TEST(QMPortScanner, FreePortSearch) {
    HeldRange held(3);
    // Every port of the window busy: the preferred one comes back untested.
    EXPECT_EQ(QMPortScanner::availablePort(held.first, {}, 3), held.first);
    // The first free one after the busy ones; excluded ports are skipped.
    const int next = held.first + 3;
    if (QMPortScanner::isPortAvailable(next)) {
        EXPECT_EQ(QMPortScanner::availablePort(held.first, {}, 10), next);
    }
    held.listeners.clear();
    EXPECT_EQ(QMPortScanner::availablePort(held.first, {held.first}, 10), held.first + 1);
    EXPECT_EQ(QMPortScanner::availablePort(held.first, {held.first, held.first + 1}, 10), held.first + 2);
}

TEST(QMPortScanner, ListenersWithOwnersAndFullNames) {
    qmtest::TempDir dir;
    // A name longer than the kernel's 15-character command name.
    const auto program = qmtest::standInApplication(dir / "bin", "VeryLongServerTargetName");
    const int port = qmtest::freeTCPPort();
    qmtest::BackgroundProcess server(qmtest::asUnprivileged({program.string(), "serve", "--port", std::to_string(port)}),
                                     {{"STANDIN_SWIFT_LISTEN_IPV6", "1"}});
    ASSERT_TRUE(server.waitForListener(port));

    const auto listeners = QMPortScanner::processesListening(port);
    ASSERT_EQ(listeners.size(), 1u);  // one process on IPv4 and IPv6 is listed once
    EXPECT_EQ(listeners[0].pid, server.pid());
    EXPECT_EQ(listeners[0].name, "VeryLongServerTargetName");
    EXPECT_EQ(listeners[0].isRoot, false);
    // The /proc reading agrees with lsof.
    EXPECT_EQ(QMPortScanner::procListeningPIDs(port), std::vector<pid_t>{server.pid()});
    EXPECT_FALSE(QMPortScanner::isHeldByQuillmere(port));

    if (qmtest::runningAsRoot()) {
        const int rootPort = qmtest::freeTCPPort();
        qmtest::BackgroundProcess rootServer({program.string(), "serve", "--port", std::to_string(rootPort)});
        ASSERT_TRUE(rootServer.waitForListener(rootPort));
        const auto rootListeners = QMPortScanner::processesListening(rootPort);
        ASSERT_EQ(rootListeners.size(), 1u);
        EXPECT_TRUE(rootListeners[0].isRoot);
    }

    // The calling process never lists itself.
    const int own = qmtest::freeTCPPort();
    Listener mine(own);
    ASSERT_TRUE(mine.ok());
    EXPECT_TRUE(QMPortScanner::processesListening(own).empty());
    EXPECT_FALSE(QMPortScanner::procListeningPIDs(own).empty());
    EXPECT_TRUE(QMPortScanner::processesListening(qmtest::freeTCPPort()).empty());
}

TEST(QMPortScanner, OwnEnginesAreRecognisedByTheirStateFolder) {
    qmtest::TempStateDir state;
    const auto engine = qmtest::standInApplication(state / "state" / "engines" / "redis", "redis-server");
    const int port = qmtest::freeTCPPort();
    qmtest::BackgroundProcess server({engine.string(), "serve", "--port", std::to_string(port)});
    ASSERT_TRUE(server.waitForListener(port));
    EXPECT_TRUE(QMPortScanner::isHeldByQuillmere(port));
}

TEST(QMPortScanner, TerminateAndIsAlive) {
    // Never a process group or every process.
    EXPECT_FALSE(QMPortScanner::terminate(0));
    EXPECT_FALSE(QMPortScanner::terminate(-1));
    EXPECT_FALSE(QMPortScanner::isAlive(0));
    EXPECT_TRUE(QMPortScanner::isAlive(::getpid()));

    qmtest::TempDir dir;
    const auto program = qmtest::standInApplication(dir / "bin", "App");
    const int port = qmtest::freeTCPPort();
    qmtest::BackgroundProcess server({program.string(), "serve", "--port", std::to_string(port)});
    ASSERT_TRUE(server.waitForListener(port));
    EXPECT_TRUE(QMPortScanner::isAlive(server.pid()));
    EXPECT_TRUE(QMPortScanner::terminate(server.pid()));
    EXPECT_TRUE(qmtest::waitUntilGone(server.pid(), std::chrono::seconds(5)));
}

TEST(QMPortAllocator, ChoosesAPortAndKeepsPORTInStep) {
    qmtest::TempDir project;
    const auto var = [](const std::string& key, const std::string& value) {
        return QMEnvironmentVariable{QMUUID::random(), key, value, std::nullopt, true};
    };
    // A free preferred port is taken as it is.
    const int free = qmtest::freeTCPPort();
    auto [port, vars] = QMPortAllocator::registerProject(project.path(), free, {var("PORT", std::to_string(free))});
    EXPECT_EQ(port, free);
    EXPECT_FALSE(std::filesystem::exists(project / ".env"));  // PORT already right: nothing written

    // A busy preferred port gives way to the next free one up from it (not to
    // the range's first); PORT follows into .env.
    Listener busy(free);
    ASSERT_TRUE(busy.ok());
    std::tie(port, vars) = QMPortAllocator::registerProject(project.path(), free, {var("A", "1"), var("PORT", "3000")});
    EXPECT_GT(port, free);
    EXPECT_LE(port - free, QMPortAllocator::rangeEnd - QMPortAllocator::rangeStart);
    ASSERT_EQ(vars.size(), 2u);
    EXPECT_EQ(vars[1].value, std::to_string(port));
    EXPECT_EQ(qmtest::readFile(project / ".env"), "A=1\nPORT=" + std::to_string(port) + "\n");

    // A .env that can't be written keeps its PORT, and so do the variables answered.
    qmtest::TempDir unwritable;
    std::filesystem::create_directories(unwritable / ".env");
    std::tie(port, vars) = QMPortAllocator::registerProject(unwritable.path(), free, {var("PORT", "3000")});
    EXPECT_GT(port, free);
    ASSERT_EQ(vars.size(), 1u);
    EXPECT_EQ(vars[0].value, "3000");

    // Without a PORT variable nothing is added or written.
    qmtest::TempDir other;
    std::tie(port, vars) = QMPortAllocator::registerProject(other.path(), free, {var("A", "1")});
    EXPECT_EQ(vars.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(other / ".env"));
}
