// The real quillmered program gives memory back once it is quiet, and serves
// everything afterwards as before.

#include "Core/QMSupportDirectory.hpp"
#include "Daemon/QMDaemonClient.hpp"
#include "Protocol/QMMailTransfer.hpp"

#include "QMTestSupport.hpp"
#include "QuillmeredTestSupport.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <sstream>

using namespace std::chrono_literals;

namespace {

std::size_t residentKiB(pid_t pid) {
    std::istringstream status(qmtest::readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
    return 0;
}

template <class Match>
bool awaitEvent(QMEventStream& events, Match match, std::chrono::seconds timeout = 60s) {
    for (auto deadline = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < deadline;)
        if (auto event = events.nextBlocking(1s); event && match(*event)) return true;
    return false;
}

bool serverIs(const QMEvent& event, QMServerStatus status) {
    auto* changed = std::get_if<QMEvent::ServerChanged>(&event.value);
    return changed && changed->_0.status == status;
}

// The first IPv4 address of the A answer to `name` from the responder on `port`.
std::string resolve(std::uint16_t port, const std::string& name) {
    std::string query("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
    std::istringstream labels(name);
    for (std::string label; std::getline(labels, label, '.');) query += static_cast<char>(label.size()) + label;
    query += std::string("\x00\x00\x01\x00\x01", 5);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval wait{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    unsigned char answer[512];
    auto n = ::recv(fd, answer, sizeof answer, 0);
    ::close(fd);
    // The answer's record ends with its four address bytes.
    if (n < static_cast<ssize_t>(query.size()) + 16 || answer[7] == 0) return "";
    return std::to_string(answer[n - 4]) + "." + std::to_string(answer[n - 3]) + "." + std::to_string(answer[n - 2]) +
           "." + std::to_string(answer[n - 1]);
}

}  // namespace

TEST(QuillmeredIdleMemoryTests, AQuietDaemonGivesMemoryBackAndStillServesEverything) {
    DaemonFixture f;
    auto path = standInToolchainOnPath(f.state / "toolchain");
    // On a port of its own, so that it runs beside other tests' servers.
    const auto id = storeFixtureProject(f.state / "app", "5.10.1").id;

    auto daemon = f.startListening();
    auto client = QMDaemonClient::create(f.socketPath);
    client->connectBlocking();
    auto events = client->eventsBlocking(QMEventKind::all);
    auto domain = client->sendBlocking(QMDaemonCommand::addDomain(id, "app.test", true));
    ASSERT_TRUE(std::holds_alternative<QMDaemonResult::Domain>(domain.value)) << qm::json::encode(domain).dump();
    client->sendBlocking(QMDaemonCommand::startServer(id));
    ASSERT_TRUE(awaitEvent(*events, [](const QMEvent& e) { return serverIs(e, QMServerStatus::running); }))
        << daemon->log();

    // Start-up and the work above leave far more resident than quiet work needs;
    // a few quiet seconds later most of it is given back.
    std::size_t highest = 0, now = 0;
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(100ms)) {
        now = residentKiB(daemon->pid());
        highest = std::max(highest, now);
        if (now * 10 < highest * 6) break;
    }
    ASSERT_LT(now * 10, highest * 6) << "highest " << highest << " KiB, now " << now << " KiB";

    // Everything still works: the socket, the proxy over HTTP and HTTPS, DNS, mail.
    EXPECT_EQ(f.ping().version, "1.23.0");
    const auto http = std::to_string(f.ports.http), tls = std::to_string(f.ports.tls);
    EXPECT_EQ(commandOutput("curl -s --max-time 10 --resolve app.test:" + http + ":127.0.0.1 http://app.test:" + http +
                            "/hello"),
              "Hello, world!");
    const auto ca = QMSupportDirectory::url() / "ssl/ca.pem";
    EXPECT_EQ(commandOutput("curl -s --max-time 10 --cacert " + ca.string() + " --resolve app.test:" + tls +
                            ":127.0.0.1 https://app.test:" + tls + "/hello"),
              "Hello, world!");
    EXPECT_FALSE(resolve(f.ports.dns, "app.test").empty());

    auto message = f.state / "mail.txt";
    qmtest::writeFile(message, "From: a@example.test\r\nTo: b@example.test\r\nSubject: After\r\n\r\nHi\r\n");
    EXPECT_EQ(std::system(("curl -s --max-time 10 smtp://127.0.0.1:" + std::to_string(f.ports.mail) +
                           " --mail-from a@example.test --mail-rcpt b@example.test --upload-file '" +
                           message.string() + "'")
                              .c_str()),
              0);
    ASSERT_TRUE(awaitEvent(*events, [](const QMEvent& e) {
        auto* mail = std::get_if<QMEvent::MailReceived>(&e.value);
        return mail && mail->_0.subject == "After";
    }));
    auto list = client->sendBlocking(QMDaemonCommand::listMail());
    EXPECT_EQ(std::get<QMDaemonResult::Mail>(list.value)._0.size(), 1u);

    client->sendBlocking(QMDaemonCommand::stopServer(id));
    EXPECT_TRUE(awaitEvent(*events, [](const QMEvent& e) { return serverIs(e, QMServerStatus::stopped); }));
    client->callBlocking(QMDaemonCommand{QMDaemonCommand::ShutdownDaemon{}});
    EXPECT_EQ(daemon->waitExit(30s), 0);
    EXPECT_NE(daemon->log().find("quillmered: shut down cleanly"), std::string::npos) << daemon->log();
}
