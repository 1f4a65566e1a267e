// The generated nftables table applied for real, in a private network
// namespace: a connection to 127.0.0.86:80 arrives at a listener on
// 127.0.0.1:7080 there. Skipped where namespaces or nftables are not
// permitted (no root, no nf_tables in the kernel).

#include "Services/Network/QMPrivilegedHelper.hpp"

#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace {

// Differs from the 0 and 1 that the child also exits with, so the parent can tell a skip from a
// failure.
constexpr int skipStatus = 77;

// The five-second limits also cover accept and connect on Linux, so a connection that is not
// redirected ends in a failure and not in a hang.
int tcpSocket() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd;
}

sockaddr_in address(const char* ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// Runs in the forked child, inside the new namespace. Exit status 0 on
// success, 77 to skip, anything else a failure; the reason goes to `report`.
int checkInNamespace(const std::string& tableFile, const std::string& report) {
    std::ofstream out(report);
    // Only the calling process moves to the new namespace, and the commands it starts inherit it.
    // Interfaces, addresses and nftables tables set up below stay apart from the host's and vanish
    // with the last process inside.
    if (unshare(CLONE_NEWNET) != 0) {
        out << "no private network namespace here: " << strerror(errno);
        return skipStatus;
    }
    // A new namespace starts with its loopback interface down.
    if (std::system("/usr/sbin/ip link set lo up") != 0) {
        out << "cannot bring up lo in the namespace";
        return skipStatus;
    }
    const std::string apply = "/usr/sbin/nft -f '" + tableFile + "' 2>/dev/null";
    if (std::system(apply.c_str()) != 0) {
        out << "nftables is not usable here";
        return skipStatus;
    }
    // The first load decides whether nftables works here at all, so from this point on a problem
    // is a failure and not a skip. Loading the same file again must succeed and leave a single
    // table.
    if (std::system(apply.c_str()) != 0) {
        out << "applying the table a second time failed";
        return 1;
    }
    if (std::system("test \"$(/usr/sbin/nft list tables | grep -c '^table ip quillmere$')\" = 1") != 0) {
        out << "the table is not there exactly once";
        return 1;
    }
    if (std::system("/usr/sbin/ip addr add 127.0.0.86/32 dev lo") != 0) {
        out << "cannot add the alias";
        return 1;
    }
    int listener = tcpSocket();
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto proxy = address("127.0.0.1", 7080);
    if (bind(listener, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy) != 0 || listen(listener, 4) != 0) {
        out << "cannot listen on 7080 in the namespace";
        return 1;
    }
    // One thread can play both ends: the kernel completes the handshake from the listen queue, so
    // connect returns before accept is called.
    int client = tcpSocket();
    auto alias = address("127.0.0.86", 80);
    if (connect(client, reinterpret_cast<sockaddr*>(&alias), sizeof alias) != 0) {
        out << "connect to 127.0.0.86:80 failed: " << strerror(errno);
        return 1;
    }
    int accepted = accept(listener, nullptr, nullptr);
    if (accepted < 0 || send(client, "ping", 4, 0) != 4) {
        out << "nothing arrived at 7080";
        return 1;
    }
    char buffer[4] = {};
    if (recv(accepted, buffer, 4, MSG_WAITALL) != 4 || std::string(buffer, 4) != "ping") {
        out << "the bytes did not arrive";
        return 1;
    }
    return 0;
}

// The check runs in a forked child because changing the namespace would affect the rest of the
// test process. Assertions failing in the child would not reach the parent, so the outcome travels
// as an exit status and the reason as a file.
TEST(RoutingNamespace, AliasPortEightyReachesTheProxyPort) {
    if (!std::filesystem::exists("/usr/sbin/nft")) GTEST_SKIP() << "nftables is not installed";
    qmtest::TempDir dir{"qm-netns"};
    QMPrivilegedHelper::Configuration configuration;
    configuration.root = dir.path();
    QMPrivilegedHelper helper(configuration);
    auto table = dir / "routing.nft";
    qmtest::writeFile(table, helper.tableFileText(7080, 7443));
    auto report = (dir / "report").string();

    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The report stream is closed when the function returns, so its text is on disk before _exit,
    // which skips exit handlers and does not flush buffers copied from the parent.
    if (child == 0) _exit(checkInNamespace(table.string(), report));
    int status = 0;
    waitpid(child, &status, 0);
    // The exit status has a meaning only if the child ended normally and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == skipStatus) GTEST_SKIP() << qmtest::readFile(report);
    EXPECT_EQ(WEXITSTATUS(status), 0) << qmtest::readFile(report);
}

}  // namespace
