#include "Services/Hosting/Tunnel/QMTunnelClient.hpp"

#include "Core/Process/QMChildProcess.hpp"
#include "Core/QMData.hpp"
#include "Services/Hosting/API/QMPublishError.hpp"
#include "Services/Hosting/Tunnel/QMRelaySocket.hpp"
#include "QMFakeHostingService.hpp"
#include "QMForeignListener.hpp"
#include "QMTestSupport.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <thread>

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// An io_context on a thread of its own for the client, the relay and a local
// project server on 127.0.0.1, each on an ephemeral port.
struct Tunnel {
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::thread thread{[this] { context.run(); }};
    qmtest::FakeHostingService relay;
    qmtest::FakeHostingService local;
    std::atomic<int> closes{0};
    std::shared_ptr<QMTunnelClient> client;

    explicit Tunnel(QMTunnelClient::TokenProvider tokens = [] { return token(); }) {
        client = QMTunnelClient::create(context.get_executor(), local.port(), std::move(tokens),
                                        boost::urls::url(relay.relayURL()));
        client->setOnClose([this](std::exception_ptr) { ++closes; });
    }
    ~Tunnel() {
        client->close();
        work.reset();
        context.stop();
        thread.join();
    }
    static qm::async<std::string> token() { co_return "share-token"; }

    std::future<boost::urls::url> start() {
        return asio::co_spawn(context, client->start(), asio::use_future);
    }
    // Starts and completes the handshake with a ready frame.
    void open() {
        auto started = start();
        ASSERT_TRUE(relay.waitForAgent());
        relay.sendToAgent(R"({"type":"ready","id":"s1","url":"https://s1.share.example","expiresAt":1.5e9})");
        ASSERT_EQ(started.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(started.get().buffer(), "https://s1.share.example");
    }
    // A second client, for a project server on another port, shared through the same relay.
    std::shared_ptr<QMTunnelClient> openFor(int port) {
        auto other = QMTunnelClient::create(context.get_executor(), port, [] { return token(); },
                                            boost::urls::url(relay.relayURL()));
        auto started = asio::co_spawn(context, other->start(), asio::use_future);
        EXPECT_TRUE(relay.waitForAgent());
        relay.sendToAgent(R"({"type":"ready","id":"s","url":"https://s.share.example","expiresAt":1})");
        started.get();
        return other;
    }
    json request(std::int64_t rid, const std::string& method, const std::string& path, json headers = json::object(),
                 std::optional<std::string> body = std::nullopt) {
        json frame{{"type", "request"}, {"rid", rid}, {"method", method}, {"path", path}, {"headers", headers}};
        if (body) frame["bodyBase64"] = qm::base64::encode(*body);
        relay.sendToAgent(frame.dump());
        auto reply = relay.nextFromAgent();
        if (!reply) return nullptr;
        return json::parse(*reply);
    }
};

std::string bodyOf(const json& response) {
    return *qm::base64::decode(response.at("bodyBase64").get<std::string>());
}

}  // namespace

TEST(QMTunnelClient, ReadyRequestAndResponse) {
    Tunnel t;
    t.local.setHandler([](const qmtest::FakeRequest& r) {
        auto reply = qmtest::FakeReply::text(201, "got " + r.method + " " + r.target + " " + r.body + " " +
                                                      r.header("x-test") + " cl=" + r.header("content-length"),
                                             "text/plain");
        reply.headers = {{"X-Echo", "1"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}};
        return reply;
    });
    auto started = t.start();
    auto upgrade = t.relay.waitForAgent();
    ASSERT_TRUE(upgrade);
    EXPECT_EQ(upgrade->target, "/_agent");
    EXPECT_EQ(upgrade->header("authorization"), "Bearer share-token");

    // A request before "ready" is still answered.
    auto early = t.request(7, "GET", "/early");
    EXPECT_EQ(early["rid"], 7);
    EXPECT_EQ(early["status"], 201);

    // A ready frame whose URL does not parse is ignored; the next one counts, a later one changes nothing.
    t.relay.sendToAgent(R"({"type":"ready","id":"s1","url":"not a url","expiresAt":1})");
    t.relay.sendToAgent(R"({"type":"ready","id":"s1","url":"https://s1.share.example","expiresAt":1})");
    t.relay.sendToAgent(R"({"type":"ready","id":"s2","url":"https://s2.share.example","expiresAt":1})");
    ASSERT_EQ(started.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(started.get().buffer(), "https://s1.share.example");

    auto response = t.request(1, "POST", "/echo?x=1",
                              {{"X-Test", "yes"}, {"Content-Type", "text/plain"}, {"Content-Length", "999"}},
                              std::string("hello"));
    EXPECT_EQ(response["type"], "response");
    EXPECT_EQ(response["rid"], 1);
    EXPECT_EQ(response["status"], 201);
    EXPECT_EQ(response["headers"]["X-Echo"], "1");
    EXPECT_EQ(response["headers"]["Set-Cookie"], "a=1, b=2");
    EXPECT_EQ(bodyOf(response), "got POST /echo?x=1 hello yes cl=5");
}

TEST(QMTunnelClient, BodiesAreBoundedAtFiveMillionBytes) {
    Tunnel t;
    t.local.setHandler([](const qmtest::FakeRequest& r) {
        std::size_t size = r.target == "/exact" ? 5'000'000 : r.target == "/over" ? 5'000'001 : 0;
        return qmtest::FakeReply::text(200, std::string(size, 'a'), "application/octet-stream");
    });
    t.open();
    auto exact = t.request(1, "GET", "/exact");
    EXPECT_EQ(exact["status"], 200);
    EXPECT_EQ(bodyOf(exact).size(), 5'000'000u);

    auto over = t.request(2, "GET", "/over");
    EXPECT_EQ(over["status"], 502);
    EXPECT_EQ(over["headers"], (json{{"Content-Type", "text/plain"}}));
    EXPECT_EQ(bodyOf(over), "Response too large to tunnel (5000001 bytes).");

    auto empty = t.request(3, "GET", "/empty");
    EXPECT_EQ(empty["status"], 200);
    ASSERT_TRUE(empty.contains("bodyBase64"));
    EXPECT_EQ(empty["bodyBase64"], "");
}

TEST(QMTunnelClient, RelayedPathsNeverLeaveTheProjectServer) {
    Tunnel t;
    t.local.setHandler([](const qmtest::FakeRequest& r) {
        auto reply = qmtest::FakeReply::text(302, "", "text/plain");
        reply.headers = {{"Location", "https://elsewhere.example/"}};
        if (r.target != "/redirect") reply = qmtest::FakeReply::text(200, "local " + r.target, "text/plain");
        return reply;
    });
    t.open();
    for (std::string path : {"@evil.example/x", "evil.example/x", ":1@evil.example/", "", "/a b", "/x\r\nHost: evil"}) {
        auto response = t.request(1, "GET", path);
        EXPECT_EQ(response["status"], 502) << path;
        EXPECT_EQ(response["headers"], json::object()) << path;
        EXPECT_FALSE(response.contains("bodyBase64")) << path;
    }
    auto bad = t.request(1, "GET / HTTP/1.1\r\nX:", "/");
    EXPECT_EQ(bad["status"], 502);
    EXPECT_TRUE(t.local.requests().empty());

    auto doubled = t.request(2, "GET", "//x");
    EXPECT_EQ(doubled["status"], 200);
    EXPECT_EQ(bodyOf(doubled), "local //x");

    auto injected = t.request(3, "GET", "/h", {{"X-Bad", "a\r\nX-Injected: 1"}, {"X-Good", "b"}});
    EXPECT_EQ(injected["status"], 200);
    auto seen = t.local.requests().back();
    EXPECT_EQ(seen.header("x-good"), "b");
    EXPECT_EQ(seen.headers.count("x-injected"), 0u);
    EXPECT_EQ(seen.headers.count("x-bad"), 0u);

    auto redirect = t.request(4, "GET", "/redirect");
    EXPECT_EQ(redirect["status"], 302);
    EXPECT_EQ(redirect["headers"]["Location"], "https://elsewhere.example/");
}

TEST(QMTunnelClient, StoppedLocalServerAnswers502) {
    Tunnel t;
    auto port = qmtest::freeTCPPort();
    auto client = t.openFor(port);
    auto response = t.request(5, "GET", "/");
    EXPECT_EQ(response["status"], 502);
    EXPECT_EQ(response["headers"], (json{{"Content-Type", "text/plain"}}));
    EXPECT_EQ(bodyOf(response), "The local app isn't reachable on 127.0.0.1:" + std::to_string(port) + ".");
    client->close();
}

TEST(QMTunnelClient, MalformedFramesAreIgnored) {
    Tunnel t;
    t.local.setHandler([](const qmtest::FakeRequest&) { return qmtest::FakeReply::text(200, "ok", "text/plain"); });
    t.open();
    t.relay.sendToAgent("not json");
    t.relay.sendToAgent(R"({"type":"ping"})");
    t.relay.sendToAgent(R"({"kind":"request"})");
    t.relay.sendToAgent(R"({"type":"request","rid":1,"method":"GET","path":"/"})");                  // no headers
    t.relay.sendToAgent(R"({"type":"request","rid":2,"method":"GET","path":"/","headers":{"a":1}})");  // wrong type
    auto answered = t.request(3, "GET", "/");
    EXPECT_EQ(answered["rid"], 3);
    EXPECT_EQ(t.local.requests().size(), 1u);
}

TEST(QMTunnelClient, CloseSendsGoingAwayOnceAndNeverCallsOnClose) {
    Tunnel t;
    t.open();
    t.client->close();
    t.client->close();
    EXPECT_EQ(t.relay.waitForAgentClose(), 1001);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(t.closes, 0);
}

TEST(QMTunnelClient, CloseWhileStartingMakesStartThrow) {
    Tunnel t;
    auto started = t.start();
    ASSERT_TRUE(t.relay.waitForAgent());
    t.client->close();
    ASSERT_EQ(started.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_ANY_THROW(started.get());
    EXPECT_EQ(t.closes, 0);
}

TEST(QMTunnelClient, RelayFailuresReachOnCloseOnce) {
    {
        Tunnel t;
        t.open();
        t.relay.dropAgent();
        for (int i = 0; i < 200 && t.closes == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(t.closes, 1);
    }
    {
        Tunnel t;
        t.relay.refuseAgents(401);
        auto started = t.start();
        ASSERT_EQ(started.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_ANY_THROW(started.get());
        EXPECT_EQ(t.closes, 1);
    }
}

TEST(QMTunnelClient, TokenFailureOpensNothing) {
    struct Refused : std::runtime_error {
        Refused() : std::runtime_error("no key") {}
    };
    Tunnel t([]() -> qm::async<std::string> {
        throw Refused();
        co_return "";
    });
    auto started = t.start();
    EXPECT_THROW(started.get(), Refused);
    EXPECT_FALSE(t.relay.waitForAgent(std::chrono::milliseconds(200)));
    EXPECT_EQ(t.closes, 0);
}

TEST(QMTunnelClient, LocalURLsStayOnTheProjectServer) {
    EXPECT_EQ(qm::tunnel::localURL(8080, "/a?b=1"), "http://127.0.0.1:8080/a?b=1");
    EXPECT_EQ(qm::tunnel::localURL(8080, "//x"), "http://127.0.0.1:8080//x");
    for (std::string path : {"@evil.example/x", "", "x", ".evil.example/", "0/x", "/%zz", "/\x7f"})
        EXPECT_EQ(qm::tunnel::localURL(8080, path), std::nullopt) << path;
    EXPECT_TRUE(QMTunnelClient::productionRelayURL().host().ends_with(".invalid"));
    EXPECT_EQ(QMTunnelClient::productionRelayURL().scheme(), "wss");
}

TEST(QMTunnelClient, SharesTheStandInProjectServer) {
    qmtest::TempDir folder;
    auto app = folder / "App";
    // Run under another name, the stand-in toolchain is the built Vapor application.
    std::filesystem::copy_file(qmtest::binaryDir() / "tests/fixtures/swift-toolchain/swift", app);
    auto port = qmtest::freeTCPPort();
    QMChildProcess::Options options;
    options.executable = app;
    options.arguments = {"serve", "--hostname", "127.0.0.1", "--port", std::to_string(port)};
    options.standardOutput = QMChildProcess::Stream::null;
    QMChildProcess server(options);

    Tunnel t;
    auto client = t.openFor(port);
    json hello;
    for (int attempt = 0; attempt < 100; ++attempt) {  // until the server listens
        hello = t.request(attempt, "GET", "/hello");
        if (hello["status"] != 502) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(hello["status"], 200);
    EXPECT_EQ(bodyOf(hello), "Hello, world!");
    auto missing = t.request(1000, "GET", "/missing");
    EXPECT_EQ(missing["status"], 404);
    client->close();
    server.terminateGroup();
}

namespace {

// A self-signed certificate for "localhost" only, made with openssl.
qmtest::TLSIdentity localhostIdentity(const qmtest::TempDir& dir) {
    auto cert = dir / "cert.pem", key = dir / "key.pem";
    std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
                          " -addext subjectAltName=DNS:localhost -keyout " +
                          key.string() + " -out " + cert.string() + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return {cert, key};
}

}  // namespace

TEST(QMTunnelClient, SecureRelayIsVerifiedByHostName) {
    qmtest::TempDir dir;
    auto identity = localhostIdentity(dir);
    qmtest::FakeHostingService relay({}, identity);
    auto trust = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    trust->load_verify_file(identity.certificateFile.string());
    Tunnel t;
    auto port = std::to_string(relay.port());

    // The certificate names localhost: connecting by that name works, and the name goes out as SNI.
    auto named = QMTunnelClient::create(t.context.get_executor(), t.local.port(), [] { return Tunnel::token(); },
                                        boost::urls::url("wss://localhost:" + port), trust);
    auto started = asio::co_spawn(t.context, named->start(), asio::use_future);
    ASSERT_TRUE(relay.waitForAgent());
    EXPECT_EQ(relay.serverName(), "localhost");
    relay.sendToAgent(R"({"type":"ready","id":"s","url":"https://s.share.example","expiresAt":1})");
    EXPECT_EQ(started.get().buffer(), "https://s.share.example");
    named->close();

    // The same server by its address is not the host the certificate names.
    std::atomic<int> closes{0};
    auto byAddress = QMTunnelClient::create(t.context.get_executor(), t.local.port(), [] { return Tunnel::token(); },
                                            boost::urls::url("wss://127.0.0.1:" + port), trust);
    byAddress->setOnClose([&](std::exception_ptr) { ++closes; });
    auto refused = asio::co_spawn(t.context, byAddress->start(), asio::use_future);
    EXPECT_ANY_THROW(refused.get());
    EXPECT_EQ(closes, 1);

    // Without the test's authority the system's do not vouch for it.
    auto untrusted = QMTunnelClient::create(t.context.get_executor(), t.local.port(), [] { return Tunnel::token(); },
                                            boost::urls::url("wss://localhost:" + port));
    auto failed = asio::co_spawn(t.context, untrusted->start(), asio::use_future);
    EXPECT_ANY_THROW(failed.get());
}

namespace {

// A project server that takes connections and answers none of them until
// released, counting how many it holds. Released, it answers "/big" with
// `bigBytes` and anything else with "ok".
class HoldingServer {
public:
    explicit HoldingServer(std::size_t bigBytes = 0) : bigBytes_(bigBytes) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 1024) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~HoldingServer() {
        stop_ = true;
        thread_.join();
        for (int fd : held_) ::close(fd);
        ::close(listener_);
    }
    int port() const { return port_; }
    int held() const { return heldCount_; }
    // How many of the held connections the client has ended.
    int heldAndEnded() const { return endedCount_; }
    int accepted() const { return accepted_; }
    void release() { release_ = true; }

private:
    void answer(int fd) const {
        char buffer[4096];
        std::string request;
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0) break;
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        const std::string body = request.find(" /big ") != std::string::npos ? std::string(bigBytes_, 'a') : "ok";
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\nConnection: close\r\n\r\n" + body;
        for (std::size_t sent = 0; sent < reply.size();) {
            // A client that gave up on the request has closed its end.
            ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
    void loop() {
        while (!stop_) {
            if (release_) {
                for (int fd : held_) answer(fd);
                held_.clear();
                heldCount_ = 0;
            }
            int ended = 0;
            for (int fd : held_) {
                pollfd h{fd, POLLRDHUP, 0};
                if (::poll(&h, 1, 0) > 0 && (h.revents & (POLLRDHUP | POLLHUP | POLLERR))) ++ended;
            }
            endedCount_ = ended;
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++accepted_;
            if (release_) {
                answer(fd);
            } else {
                held_.push_back(fd);
                heldCount_ = static_cast<int>(held_.size());
            }
        }
    }

    std::size_t bigBytes_ = 0;
    int listener_ = -1;
    int port_ = 0;
    std::vector<int> held_;
    std::atomic<int> heldCount_{0}, accepted_{0}, endedCount_{0};
    std::atomic<bool> release_{false}, stop_{false};
    std::thread thread_;
};

int openFileCount() {
    return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                          std::filesystem::directory_iterator()));
}

int threadCount() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    return 0;
}

}  // namespace

TEST(QMTunnelClient, AFloodOfRelayedRequestsIsServedFromABoundedPool) {
    HoldingServer project;
    Tunnel t;
    auto client = t.openFor(project.port());
    const int threadsBefore = threadCount();
    const auto active = static_cast<int>(QMTunnelClient::maxActiveRequests);
    const auto waiting = static_cast<int>(QMTunnelClient::maxWaitingRequests);
    const int extra = 40;
    for (int rid = 0; rid < active + waiting + extra; ++rid)
        t.relay.sendToAgent(json{{"type", "request"}, {"rid", rid}, {"method", "GET"}, {"path", "/slow"},
                                 {"headers", json::object()}}
                                .dump());

    // Those that find no room are answered at once; the others wait.
    std::set<std::int64_t> busy;
    for (int i = 0; i < extra; ++i) {
        auto reply = t.relay.nextFromAgent();
        ASSERT_TRUE(reply);
        auto response = json::parse(*reply);
        EXPECT_EQ(response["status"], 503);
        EXPECT_EQ(response["headers"]["Retry-After"], "1");
        busy.insert(response["rid"].get<std::int64_t>());
    }
    EXPECT_EQ(busy.size(), static_cast<std::size_t>(extra));
    EXPECT_GE(*busy.begin(), active + waiting);
    for (int i = 0; i < 200 && project.held() < active; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(project.held(), active);
    EXPECT_LE(threadCount(), threadsBefore + active + 8);

    // Released, every waiting request gets its turn.
    project.release();
    std::set<std::int64_t> served;
    for (int i = 0; i < active + waiting; ++i) {
        auto reply = t.relay.nextFromAgent();
        ASSERT_TRUE(reply) << i;
        auto response = json::parse(*reply);
        EXPECT_EQ(response["status"], 200);
        served.insert(response["rid"].get<std::int64_t>());
    }
    EXPECT_EQ(served.size(), static_cast<std::size_t>(active + waiting));
    EXPECT_EQ(project.accepted(), active + waiting);
    client->close();
}

namespace {

// Waits (polling) until the condition holds; false after a generous deadline.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds deadline = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

json requestFrame(std::int64_t rid, const std::string& path, const std::string& body = {}) {
    json frame{{"type", "request"}, {"rid", rid}, {"method", "POST"}, {"path", path}, {"headers", json::object()}};
    if (!body.empty()) frame["bodyBase64"] = qm::base64::encode(body);
    return frame;
}

// The size of a reply frame that carries `bodyBytes`, near enough: Base64 and the envelope.
constexpr std::size_t frameBytes(std::size_t bodyBytes) { return (bodyBytes + 2) / 3 * 4 + 256; }

// A reply larger than the kernel holds for a relay that reads nothing: its write never ends.
constexpr std::size_t kStuckBody = 4'000'000;

// The words of the relay failure that ended a start (within a minute); a
// test failure, and no words, when it ended otherwise or not at all.
std::string relayFailureOf(std::future<boost::urls::url>& started) {
    if (started.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the start did not end";
        return {};
    }
    try {
        started.get();
        ADD_FAILURE() << "no failure";
    } catch (const QMRelayError& e) {
        return e.what();
    }
    return {};
}

}  // namespace

TEST(QMTunnelClient, ARelayThatReadsNothingHoldsTheClientToItsQueue) {
    // The project server holds every request until all the active ones have
    // come: replies that came back sooner would fill the queue, and a full
    // queue rightly starts no more requests.
    HoldingServer project(kStuckBody);
    Tunnel t;
    t.relay.limitAgentReceiveBuffer(64 * 1024);
    auto client = t.openFor(project.port());
    // The relay pauses on purpose here, for as long as a loaded machine takes.
    client->setWriteStallLimit(std::chrono::minutes(10));
    std::atomic<int> closes{0};
    client->setOnClose([&](std::exception_ptr) { ++closes; });
    t.relay.pauseReadingFromAgent(true);
    const auto active = static_cast<int>(QMTunnelClient::maxActiveRequests);

    // Large replies outrun the link: a request keeps its slot until its reply
    // has gone out, so no more than the active ones reach the project server.
    const int large = active + 8;
    for (int rid = 0; rid < large; ++rid) t.relay.sendToAgent(requestFrame(rid, "/big").dump());
    ASSERT_TRUE(eventually([&] { return project.held() == active; }));
    project.release();
    // Every active request's reply waits, held as it came, one of them as its
    // frame; but the read the relay had begun before it paused takes one
    // reply, whose slot may go to a waiting request before the queue is full.
    ASSERT_TRUE(eventually([&] { return client->queuedBytes() >= (active - 2) * kStuckBody; }));
    EXPECT_LE(project.accepted(), active + 1);

    // Over its bound, the client takes no more requests: the relay's frames back up.
    const int small = 600;
    const std::string padding(16 * 1024, 'p');
    for (int rid = large; rid < large + small; ++rid) t.relay.sendToAgent(requestFrame(rid, "/small", padding).dump());
    std::size_t waiting = 0;
    ASSERT_TRUE(eventually([&] {
        const auto before = t.relay.framesWaitingForAgent();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        waiting = t.relay.framesWaitingForAgent();
        return waiting > 0 && waiting == before;
    }));
    EXPECT_GT(waiting, static_cast<std::size_t>(small / 2));
    EXPECT_LE(project.accepted(), active + 1);
    const std::size_t bound = QMTunnelClient::maxQueuedBytes + active * kStuckBody + frameBytes(kStuckBody);
    EXPECT_LE(client->mostQueuedBytes(), bound);

    // Once the relay reads again, every request is answered once: served, or told to come back.
    t.relay.pauseReadingFromAgent(false);
    std::set<std::int64_t> answered;
    int served = 0;
    for (int i = 0; i < large + small; ++i) {
        auto reply = t.relay.nextFromAgent(std::chrono::seconds(60));
        ASSERT_TRUE(reply) << i;
        auto response = json::parse(*reply);
        EXPECT_TRUE(response["status"] == 200 || response["status"] == 503) << response["status"];
        if (response["status"] == 200) ++served;
        answered.insert(response["rid"].get<std::int64_t>());
    }
    EXPECT_EQ(answered.size(), static_cast<std::size_t>(large + small));
    EXPECT_GE(served, large);
    EXPECT_LE(client->mostQueuedBytes(), bound);
    EXPECT_TRUE(eventually([&] { return client->queuedBytes() == 0; }));
    EXPECT_EQ(closes, 0);
    client->close();
}

TEST(QMTunnelClient, RequestBodiesAreHeldWithinTheirBytes) {
    // Bodies near the largest a frame carries; the project server holds them.
    HoldingServer project;
    Tunnel t;
    auto client = t.openFor(project.port());
    const std::size_t body = 6'000'000;
    const int sent = 20;
    const std::string payload(body, 'b');
    for (int rid = 0; rid < sent; ++rid) t.relay.sendToAgent(requestFrame(rid, "/upload", payload).dump());

    // As many run as their bytes allow, as many wait as theirs do, the rest are told to come back.
    const int running = static_cast<int>(QMTunnelClient::maxActiveBytes / body);
    const int waiting = static_cast<int>(QMTunnelClient::maxWaitingBytes / body);
    std::set<std::int64_t> busy;
    for (int i = 0; i < sent - running - waiting; ++i) {
        auto reply = t.relay.nextFromAgent(std::chrono::seconds(60));
        ASSERT_TRUE(reply) << i;
        auto response = json::parse(*reply);
        EXPECT_EQ(response["status"], 503);
        busy.insert(response["rid"].get<std::int64_t>());
    }
    EXPECT_EQ(*busy.begin(), running + waiting);
    ASSERT_TRUE(eventually([&] { return project.held() == running; }));
    EXPECT_LE(client->mostHeldBytes(), QMTunnelClient::maxActiveBytes + QMTunnelClient::maxWaitingBytes + 64 * 1024);

    // Released, the waiting ones get their turn.
    project.release();
    for (int i = 0; i < running + waiting; ++i) ASSERT_TRUE(t.relay.nextFromAgent(std::chrono::seconds(60))) << i;
    EXPECT_EQ(project.accepted(), running + waiting);
    EXPECT_TRUE(eventually([&] { return client->heldBytes() == 0; }));
    client->close();
}

namespace {

// A relay on its own over ws or, with `identity`, over wss for "localhost".
struct RelayOver {
    explicit RelayOver(bool secure)
        : identity(secure ? std::optional(localhostIdentity(dir)) : std::nullopt), relay({}, identity) {
        if (!identity) return;
        trust = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        trust->load_verify_file(identity->certificateFile.string());
    }
    boost::urls::url url() const {
        return boost::urls::url((identity ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(relay.port()));
    }
    std::shared_ptr<QMTunnelClient> client(Tunnel& t, int localPort) {
        return QMTunnelClient::create(t.context.get_executor(), localPort, [] { return Tunnel::token(); }, url(),
                                      trust);
    }
    qmtest::TempDir dir;
    std::optional<qmtest::TLSIdentity> identity;
    qmtest::FakeHostingService relay;
    std::shared_ptr<asio::ssl::context> trust;
};

// The close handler's error, once it has come.
struct Ending {
    std::mutex mutex;
    std::exception_ptr error;
    std::atomic<int> count{0};
    void watch(QMTunnelClient& client) {
        client.setOnClose([this](std::exception_ptr e) {
            std::lock_guard lock(mutex);
            error = e;
            ++count;
        });
    }
    std::string text() {
        std::lock_guard lock(mutex);
        try {
            std::rethrow_exception(error);
        } catch (const QMRelayError& e) {
            return e.what();
        } catch (const std::exception& e) {
            return std::string("not in words: ") + e.what();
        }
    }
};

// An open share of a project server whose replies are too large for a relay
// that reads nothing, over ws or wss, its relay's receive buffer small.
// `configure` runs before the start.
struct OpenShare {
    explicit OpenShare(bool secure, const std::function<void(QMTunnelClient&)>& configure = {}) : over(secure) {
        project.release();
        over.relay.limitAgentReceiveBuffer(64 * 1024);
        client = over.client(t, project.port());
        ending.watch(*client);
        if (configure) configure(*client);
        auto started = asio::co_spawn(t.context, client->start(), asio::use_future);
        opened = over.relay.waitForAgent().has_value();
        over.relay.sendToAgent(R"({"type":"ready","id":"s","url":"https://s.share.example","expiresAt":1})");
        opened = opened && started.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        if (opened) started.get();
    }
    HoldingServer project{kStuckBody};
    Tunnel t;
    RelayOver over;
    std::shared_ptr<QMTunnelClient> client;
    Ending ending;
    bool opened = false;
};

}  // namespace

TEST(QMTunnelClient, ARelayThatGoesAwayWhileTheQueueIsFullEndsTheShare) {
    for (bool secure : {false, true}) {
        for (bool resets : {true, false}) {
            SCOPED_TRACE(std::string(secure ? "wss" : "ws") + (resets ? ", reset" : ", silent"));
            // A relay that stays silent is given up after its limit; one that resets, at once.
            OpenShare share(secure, [resets](QMTunnelClient& client) {
                client.setWriteStallLimit(resets ? std::chrono::minutes(10) : std::chrono::seconds(2));
            });
            ASSERT_TRUE(share.opened);
            auto& over = share.over;
            auto& client = share.client;
            auto& ending = share.ending;
            over.relay.pauseReadingFromAgent(true);
            for (int rid = 0; rid < 8; ++rid) over.relay.sendToAgent(requestFrame(rid, "/big").dump());
            ASSERT_TRUE(eventually([&] { return client->queuedBytes() >= QMTunnelClient::maxQueuedBytes; }));

            if (resets) over.relay.dropAgent();
            ASSERT_TRUE(eventually([&] { return ending.count == 1; }));
            const std::string text = ending.text();
            EXPECT_EQ(text.find("not in words"), std::string::npos) << text;
            EXPECT_EQ(text.find('['), std::string::npos) << text;
            if (!resets) {
                EXPECT_EQ(text, "The share relay was too slow: no reply got through to it for 2 seconds.");
                EXPECT_TRUE(eventually([&] { return over.relay.agentConnectionEnded(); }));
            }
            EXPECT_TRUE(eventually([&] { return client->queuedBytes() == 0; }));
            client->close();
            EXPECT_EQ(ending.count, 1);
        }
    }
}

TEST(QMTunnelClient, CloseTearsDownAConnectionWhoseWriteIsStuck) {
    Tunnel t;
    t.relay.limitAgentReceiveBuffer(64 * 1024);
    t.local.setHandler(
        [](const qmtest::FakeRequest&) { return qmtest::FakeReply::text(200, std::string(kStuckBody, 'a'), "text/plain"); });
    t.open();
    t.relay.pauseReadingFromAgent(true);
    // The read the relay had begun before it paused takes the first reply.
    for (int rid = 0; rid < 4; ++rid) t.relay.sendToAgent(requestFrame(rid, "/big").dump());
    // Three replies wait: the first of them, written as its frame, cannot end.
    ASSERT_TRUE(eventually([&] { return t.client->queuedBytes() >= 2 * kStuckBody + frameBytes(kStuckBody) - 256; }));

    t.client->close();
    // The relay still reads nothing, yet the connection ends and the replies are let go of.
    EXPECT_TRUE(eventually([&] { return t.relay.agentConnectionEnded(); }));
    EXPECT_TRUE(eventually([&] { return t.client->queuedBytes() == 0; }));
    EXPECT_EQ(t.closes, 0);
}

TEST(QMTunnelClient, RelayFailuresAreToldInWords) {
    // A frame over the size limit, before the share is ready, over ws and over wss.
    for (bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "wss" : "ws");
        Tunnel t;
        RelayOver over(secure);
        auto client = over.client(t, t.local.port());
        Ending ending;
        ending.watch(*client);
        auto started = asio::co_spawn(t.context, client->start(), asio::use_future);
        ASSERT_TRUE(over.relay.waitForAgent());
        over.relay.sendToAgent(std::string(QMTunnelClient::maxMessageBytes + 1, 'x'));
        EXPECT_EQ(relayFailureOf(started), "The share relay sent a message over the limit of 8 MB.");
        ASSERT_TRUE(eventually([&] { return ending.count == 1; }));
        EXPECT_EQ(ending.text(), "The share relay sent a message over the limit of 8 MB.");
    }
    // A relay that is not there: the system's words, no source location.
    {
        Tunnel t;
        auto port = qmtest::freeTCPPort();
        auto client = QMTunnelClient::create(t.context.get_executor(), t.local.port(), [] { return Tunnel::token(); },
                                             boost::urls::url("ws://127.0.0.1:" + std::to_string(port)));
        auto started = asio::co_spawn(t.context, client->start(), asio::use_future);
        EXPECT_EQ(relayFailureOf(started), "Connection refused");
    }
    // A relay that refuses the token: the token provider hears of it.
    {
        Tunnel t;
        std::atomic<int> refused{0};
        t.client->setOnTokenRefused([&] { ++refused; });
        t.relay.refuseAgents(401);
        auto started = t.start();
        try {
            started.get();
            FAIL() << "no failure";
        } catch (const QMPublishError& e) {
            EXPECT_EQ(e.kind(), QMPublishError::Case::unauthorized);
        }
        EXPECT_EQ(refused, 1);
        EXPECT_EQ(t.closes, 1);
    }
}

namespace {

// Frames from the relay that break the protocol: a client reading any of them
// fails the connection.
struct BadFrame {
    const char* name;
    std::string bytes;
};

std::vector<BadFrame> badFrames() {
    return {
        {"reserved bits set", std::string("\xC1\x02hi", 4)},
        {"reserved opcode 3", std::string("\x83\x00", 2)},
        {"close with a 1-byte payload", std::string("\x88\x01\x03", 3)},
        {"length of 2^63", std::string("\x81\x7F\x80\x00\x00\x00\x00\x00\x00\x00", 10)},
    };
}

const std::set<std::string> badFrameTexts{"The share relay sent a message that breaks the WebSocket protocol.",
                                          "The share relay sent a message over the limit of 8 MB."};

// Stops the relay reading from the agent for good, once it has read the one
// reply the client is asked for here (awaited).
void silence(qmtest::FakeHostingService& relay) {
    relay.pauseReadingFromAgentAfter(1);
    relay.sendToAgent(requestFrame(999, "/").dump());
    ASSERT_TRUE(relay.nextFromAgent(std::chrono::seconds(60)));
}

}  // namespace

TEST(QMTunnelClient, AFrameThatBreaksTheProtocolThenSilenceEndsTheShareInWords) {
    for (bool secure : {false, true}) {
        for (bool ready : {false, true}) {
            for (const auto& frame : badFrames()) {
                // After ready, two of the frames stand for all.
                if (ready && frame.bytes[0] != '\xC1' && frame.bytes[0] != '\x83') continue;
                SCOPED_TRACE(std::string(secure ? "wss, " : "ws, ") + (ready ? "after ready, " : "before ready, ") +
                             frame.name);
                Tunnel t;
                t.local.setHandler(
                    [](const qmtest::FakeRequest&) { return qmtest::FakeReply::text(200, "ok", "text/plain"); });
                RelayOver over(secure);
                auto client = over.client(t, t.local.port());
                Ending ending;
                ending.watch(*client);
                auto started = asio::co_spawn(t.context, client->start(), asio::use_future);
                ASSERT_TRUE(over.relay.waitForAgent());
                if (ready) {
                    over.relay.sendToAgent(R"({"type":"ready","id":"s","url":"https://s.share.example","expiresAt":1})");
                    ASSERT_EQ(started.wait_for(std::chrono::seconds(60)), std::future_status::ready);
                    started.get();
                }
                silence(over.relay);
                over.relay.sendRawToAgent(frame.bytes);

                // The relay neither answers the client's close nor ends TCP: the client does, after its grace.
                if (!ready) {
                    const auto failure = relayFailureOf(started);
                    EXPECT_TRUE(badFrameTexts.contains(failure)) << failure;
                }
                ASSERT_TRUE(eventually([&] { return ending.count == 1; }));
                EXPECT_TRUE(badFrameTexts.contains(ending.text())) << ending.text();
                EXPECT_TRUE(eventually([&] { return over.relay.agentConnectionEnded(); }));
                client->close();
                EXPECT_EQ(ending.count, 1);
            }
        }
    }
}

TEST(QMTunnelClient, ARelayThatNeverSaysReadyFailsTheStartInWords) {
    Tunnel t;
    Ending ending;
    ending.watch(*t.client);
    t.client->setReadyTimeout(std::chrono::seconds(1));
    auto started = t.start();
    ASSERT_TRUE(t.relay.waitForAgent());
    EXPECT_EQ(relayFailureOf(started), "The share relay didn't send the share's address within 1 second.");
    ASSERT_TRUE(eventually([&] { return ending.count == 1; }));
    EXPECT_TRUE(eventually([&] { return t.relay.agentConnectionEnded(); }));
}

TEST(QMTunnelClient, RequestHeadersAreBoundedAndEmptyValuesPassedOn) {
    Tunnel t;
    t.local.setHandler([](const qmtest::FakeRequest&) { return qmtest::FakeReply::text(200, "ok", "text/plain"); });
    t.open();
    auto headers = [](std::size_t count, std::size_t valueBytes) {
        json fields = json::object();
        for (std::size_t i = 0; i < count; ++i) fields["X-H" + std::to_string(i)] = std::string(valueBytes, 'v');
        return fields;
    };
    const auto most = QMTunnelClient::maxRequestHeaders;
    struct Case {
        const char* name;
        json headers;
        int status;
    };
    const Case cases[] = {
        {"the most headers", headers(most, 8), 200},
        {"one header too many", headers(most + 1, 8), 431},
        {"20,000 headers", headers(20'000, 8), 431},
        {"too many bytes", headers(4, QMTunnelClient::maxRequestHeaderBytes / 4 + 1), 431},
    };
    std::int64_t rid = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t.local.clearRequests();
        auto response = t.request(++rid, "GET", "/many", c.headers);
        EXPECT_EQ(response["rid"], rid);
        EXPECT_EQ(response["status"], c.status);
        if (c.status == 431) {
            EXPECT_EQ(response["headers"], (json{{"Content-Type", "text/plain"}}));
            EXPECT_TRUE(t.local.requests().empty());
        } else {
            ASSERT_EQ(t.local.requests().size(), 1u);
            EXPECT_EQ(t.local.requests().back().header("x-h0"), "vvvvvvvv");
            EXPECT_EQ(t.local.requests().back().headers.count("x-h" + std::to_string(most - 1)), 1u);
        }
        // A plain request behind it is served.
        auto plain = t.request(++rid, "GET", "/plain");
        EXPECT_EQ(plain["status"], 200);
    }

    auto empty = t.request(++rid, "GET", "/empty", {{"X-Empty", ""}, {"X-Blank", " "}, {"X-Full", "1"}});
    EXPECT_EQ(empty["status"], 200);
    auto seen = t.local.requests().back();
    EXPECT_EQ(seen.headers.count("x-empty"), 1u);
    EXPECT_EQ(seen.header("x-empty"), "");
    EXPECT_EQ(seen.headers.count("x-blank"), 1u);
    EXPECT_EQ(seen.header("x-full"), "1");
}

TEST(QMTunnelClient, ASlowRelayIsToldAsTooSlow) {
    HoldingServer project(kStuckBody);
    project.release();
    Tunnel t;
    t.relay.limitAgentReceiveBuffer(64 * 1024);
    auto client = t.openFor(project.port());
    client->setWriteStallLimit(std::chrono::seconds(2));
    Ending ending;
    ending.watch(*client);
    // It reads, a kilobyte a second: far too little for a reply of megabytes.
    t.relay.readFromAgentAtRate(1000);
    // The read the relay had begun goes at full speed: a small reply takes it.
    EXPECT_EQ(t.request(0, "GET", "/small")["status"], 200);
    t.relay.sendToAgent(requestFrame(1, "/big").dump());
    ASSERT_TRUE(eventually([&] { return ending.count == 1; }, std::chrono::seconds(120)));
    EXPECT_EQ(ending.text(), "The share relay was too slow: no reply got through to it for 2 seconds.");
    EXPECT_TRUE(eventually([&] { return client->queuedBytes() == 0; }));
    client->close();
}

TEST(QMTunnelClient, StopEndsTheRequestsStillOnTheirWayToTheProjectServer) {
    HoldingServer project;
    Tunnel t;
    auto client = t.openFor(project.port());
    const int threadsBefore = threadCount();
    const int filesBefore = openFileCount();
    const int sent = 8;
    for (int rid = 0; rid < sent; ++rid) t.relay.sendToAgent(requestFrame(rid, "/slow").dump());
    ASSERT_TRUE(eventually([&] { return project.held() == sent; }));
    EXPECT_EQ(client->requestsInFlight(), static_cast<std::size_t>(sent));

    client->close();
    // Well before the requests' own 60-second limit: nothing of them is left.
    const auto soon = std::chrono::seconds(30);
    EXPECT_TRUE(eventually([&] { return client->requestsInFlight() == 0; }, soon));
    EXPECT_TRUE(eventually([&] { return project.heldAndEnded() == sent; }, soon));
    EXPECT_TRUE(eventually([&] { return threadCount() <= threadsBefore; }, soon)) << threadCount();
    // The project server, in this process, still holds its ends of the connections.
    EXPECT_TRUE(eventually([&] { return openFileCount() <= filesBefore + sent; }, soon)) << openFileCount();
    EXPECT_TRUE(t.relay.waitForAgentClose());
}

// A relay whose link goes silent (no FIN, no reset, no pong) ends the share in
// words within the idle limit; a quiet relay that still answers pings stays.
TEST(QMTunnelClient, ASilentRelayLinkEndsTheShareWithinTheIdleLimit) {
    Tunnel quiet;
    Tunnel silent;
    for (auto* t : {&quiet, &silent}) t->client->setIdleLimit(std::chrono::seconds(3));
    Ending quietEnding, silentEnding;
    quietEnding.watch(*quiet.client);
    silentEnding.watch(*silent.client);
    for (auto* t : {&quiet, &silent})
        t->local.setHandler([](const qmtest::FakeRequest&) { return qmtest::FakeReply::text(200, "ok", "text/plain"); });
    quiet.open();
    silent.open();
    // From now on the relay reads nothing (so answers no ping) and sends nothing.
    silence(silent.relay);
    const auto silencedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return silentEnding.count == 1; }));
    EXPECT_LT(std::chrono::steady_clock::now() - silencedAt, std::chrono::seconds(30));
    EXPECT_EQ(silentEnding.text(), "The share relay stopped answering: nothing came from it for 3 seconds.");
    EXPECT_TRUE(eventually([&] { return silent.relay.agentConnectionEnded(); }));
    // Quiet as long, and more: its pongs keep it.
    EXPECT_EQ(quietEnding.count, 0);
    EXPECT_EQ(quiet.request(1, "GET", "/")["status"], 200);
    if (HasFailure()) return;
}

// A "ready" address longer than any a relay gives is not taken; a usable one after it is.
TEST(QMTunnelClient, AnOverlongReadyAddressIsIgnored) {
    Tunnel t;
    auto started = t.start();
    ASSERT_TRUE(t.relay.waitForAgent());
    const std::string huge = "https://s.share.example/" + std::string(1'000'000, 'a');
    t.relay.sendToAgent(R"({"type":"ready","id":"s","url":")" + huge + R"(","expiresAt":1})");
    t.relay.sendToAgent(R"({"type":"ready","id":"s","url":"https://s2.share.example","expiresAt":1})");
    ASSERT_EQ(started.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(started.get().buffer(), "https://s2.share.example");
}

// Header values with control characters (vertical tab, DEL among them) never
// reach the project server; a tab is a blank and passes.
TEST(QMTunnelClient, HeaderValuesWithControlCharactersAreLeftOut) {
    Tunnel t;
    t.local.setHandler([](const qmtest::FakeRequest&) { return qmtest::FakeReply::text(200, "ok", "text/plain"); });
    t.open();
    auto response = t.request(1, "GET", "/", {{"X-VT", "a\x0b" "b"}, {"X-Del", "a\x7f" "b"}, {"X-Bell", "a\x07" "b"},
                                               {"X-Tab", "a\tb"}});
    EXPECT_EQ(response["status"], 200);
    ASSERT_EQ(t.local.requests().size(), 1u);
    const auto seen = t.local.requests().back();
    EXPECT_EQ(seen.headers.count("x-vt"), 0u);
    EXPECT_EQ(seen.headers.count("x-del"), 0u);
    EXPECT_EQ(seen.headers.count("x-bell"), 0u);
    EXPECT_EQ(seen.header("x-tab"), "a\tb");
}

// A frame that breaks the protocol, read while a reply is stuck on its way to a
// relay that reads nothing: the share ends within seconds (not at the write's
// stall limit) and says why; over wss too, and also when the relay drops the
// connection right after.
TEST(QMTunnelClient, ABrokenFrameEndsTheSharePromptlyInItsWords) {
    const std::string protocolText = "The share relay sent a message that breaks the WebSocket protocol.";
    for (bool secure : {false, true}) {
        for (bool stuck : {true, false}) {
            SCOPED_TRACE(std::string(secure ? "wss" : "ws") + (stuck ? ", a write stuck" : ", then dropped"));
            OpenShare share(secure);
            ASSERT_TRUE(share.opened);
            auto& over = share.over;
            auto& client = share.client;
            auto& ending = share.ending;
            if (stuck) {
                silence(over.relay);
                over.relay.sendToAgent(requestFrame(1, "/big").dump());
                // Its reply is written, and stays queued: the write cannot end.
                ASSERT_TRUE(eventually([&] { return client->queuedBytes() >= frameBytes(kStuckBody) - 512; }));
            }
            const auto brokenAt = std::chrono::steady_clock::now();
            over.relay.sendRawToAgent(std::string("\x83\x00", 2));
            if (!stuck) over.relay.dropAgent(true);
            ASSERT_TRUE(eventually([&] { return ending.count == 1; }));
            EXPECT_LT(std::chrono::steady_clock::now() - brokenAt, std::chrono::seconds(20));
            EXPECT_EQ(ending.text(), protocolText);
            client->close();
        }
    }
}

// A port that another account listens on while the project's server is
// stopped: the share answers 502 in its words and sends the stranger nothing.
TEST(QMTunnelClient, AListenerOfAnotherAccountIsSentNothing) {
    if (!qmtest::ForeignListener::possible()) GTEST_SKIP() << "only root can listen as another account";
    const auto taken = qmtest::freeTCPPort();
    qmtest::ForeignListener stranger(taken);
    ASSERT_TRUE(stranger.ready());
    Tunnel t;
    auto client = t.openFor(taken);
    auto response = t.request(1, "GET", "/account", {{"Cookie", "session=secret"}});
    EXPECT_EQ(response["status"], 502);
    EXPECT_EQ(bodyOf(response), "The app on 127.0.0.1:" + std::to_string(taken) +
                                    " isn't this account's: a share passes requests only to the sharer's own app.");
    // The stranger handles its connections in turn: once this one is counted,
    // any the share made came and went without a byte.
    const int direct = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(taken);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(direct, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::send(direct, "GET / HTTP/1.1\r\n\r\n", 18, MSG_NOSIGNAL), 18);
    char buffer[256];
    while (::recv(direct, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(direct);
    EXPECT_EQ(stranger.requestsReceived(), 1);
    client->close();
}
