// The real quillmered program gives memory back once it is quiet, and serves
// everything afterwards as before.

#include "Core/QMSupportDirectory.hpp"
#include "Daemon/QMDaemonClient.hpp"
#include "Protocol/QMMailTransfer.hpp"

#include "QMTestSupport.hpp"
#include "QuillmeredTestSupport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <vector>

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

// Waits until the resident size has fallen below 60% of the highest seen since
// the call (start-up and the work before it leave far more resident than quiet
// work needs); answers whether it did, with both sizes.
bool gaveBack(pid_t pid, std::size_t& highest, std::size_t& now) {
    highest = now = 0;
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(100ms)) {
        now = residentKiB(pid);
        highest = std::max(highest, now);
        if (now * 10 < highest * 6) return true;
    }
    return false;
}

// The resident size once it holds still: readings half a second apart that stay
// within 128 KiB of each other for three seconds (0 when it never does).
std::size_t settledKiB(pid_t pid, std::chrono::seconds limit = 60s) {
    std::vector<std::size_t> recent;
    for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(500ms)) {
        recent.push_back(residentKiB(pid));
        if (recent.size() > 6) recent.erase(recent.begin());
        auto [low, high] = std::minmax_element(recent.begin(), recent.end());
        if (recent.size() == 6 && *high - *low <= 128) return recent.back();
    }
    return 0;
}

using TLSStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// A TLS connection to the proxy for `host`, its handshake done; none when refused.
std::unique_ptr<TLSStream> connectTLS(boost::asio::io_context& io, boost::asio::ssl::context& tls, std::uint16_t port,
                                      const std::string& host) {
    auto stream = std::make_unique<TLSStream>(io, tls);
    boost::system::error_code ec;
    stream->next_layer().connect({boost::asio::ip::address_v4::loopback(), port}, ec);
    if (!ec) ::SSL_set_tlsext_host_name(stream->native_handle(), host.c_str());
    if (!ec) stream->handshake(boost::asio::ssl::stream_base::client, ec);
    return ec ? nullptr : std::move(stream);
}

}  // namespace

// A burst of HTTPS connections whose relays each hold a buffer leaves nothing
// resident once the daemon is quiet again: not the spare buffers the proxy keeps
// for the next chunks either.
TEST(QuillmeredIdleMemoryTests, ABurstOfRelayedHTTPSConnectionsIsGivenBackOnceQuiet) {
    DaemonFixture f;
    const auto project = storeFixtureProject(f.state / "app", "5.10.1");
    // The project's server: a listener that takes connections into its queue and
    // reads what the proxy sends on.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor server(io);
    server.open(boost::asio::ip::tcp::v4());
    server.set_option(boost::asio::socket_base::reuse_address(true));
    server.bind({boost::asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(project.port)});
    server.listen(512);

    auto daemon = f.startListening();
    auto client = QMDaemonClient::create(f.socketPath);
    client->connectBlocking();
    auto domain = client->sendBlocking(QMDaemonCommand::addDomain(project.id, "app.test", true));
    ASSERT_TRUE(std::holds_alternative<QMDaemonResult::Domain>(domain.value)) << qm::json::encode(domain).dump();
    boost::asio::ssl::context tls(boost::asio::ssl::context::tls_client);
    tls.set_verify_mode(boost::asio::ssl::verify_none);
    bool served = false;
    for (auto deadline = std::chrono::steady_clock::now() + 30s; !served && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(100ms))
        served = connectTLS(io, tls, f.ports.tls, "app.test") != nullptr;
    ASSERT_TRUE(served) << daemon->log();

    std::size_t highest = 0, now = 0;
    ASSERT_TRUE(gaveBack(daemon->pid(), highest, now)) << "highest " << highest << " KiB, now " << now << " KiB";
    const auto before = settledKiB(daemon->pid());
    ASSERT_GT(before, 0u) << "the daemon's size never settled";

    // 100 connections, each relayed to the server with the start of a request
    // (its head and part of its body); each relay waits for the rest holding a
    // 64 KiB buffer.
    constexpr int connections = 100;
    std::vector<std::unique_ptr<TLSStream>> clients;
    std::vector<boost::asio::ip::tcp::socket> accepted;
    const std::string head = "GET /hello HTTP/1.1\r\nHost: app.test\r\n";
    const std::string start = "POST /hello HTTP/1.1\r\nHost: app.test\r\nContent-Length: 100\r\n\r\nthe first part";
    for (int i = 0; i < connections; ++i) {
        auto stream = connectTLS(io, tls, f.ports.tls, "app.test");
        ASSERT_NE(stream, nullptr);
        boost::asio::write(*stream, boost::asio::buffer(start));
        clients.push_back(std::move(stream));
        accepted.push_back(server.accept());
        std::string got(start.size(), '\0');
        boost::asio::read(accepted.back(), boost::asio::buffer(got));
        ASSERT_EQ(got, start);
    }
    const auto busy = residentKiB(daemon->pid());
    clients.clear();
    accepted.clear();

    // Back within 1.5 MiB of where it was (the spare buffers alone are 4 MiB).
    std::size_t after = 0;
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(250ms))
        if ((after = residentKiB(daemon->pid())) <= before + 1536) break;
    EXPECT_LE(after, before + 1536) << "before " << before << " KiB, with the connections " << busy << " KiB";

    // The proxy still relays.
    auto again = connectTLS(io, tls, f.ports.tls, "app.test");
    ASSERT_NE(again, nullptr);
    boost::asio::write(*again, boost::asio::buffer(head + "\r\n"));
    auto socket = server.accept();
    std::string got(head.size(), '\0');
    boost::asio::read(socket, boost::asio::buffer(got));
    EXPECT_EQ(got, head);

    client->callBlocking(QMDaemonCommand{QMDaemonCommand::ShutdownDaemon{}});
    EXPECT_EQ(daemon->waitExit(30s), 0);
}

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
    ASSERT_TRUE(gaveBack(daemon->pid(), highest, now)) << "highest " << highest << " KiB, now " << now << " KiB";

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
