#include "Services/Network/QMProxyServer.hpp"

#include "Core/Files/QMAtomicFile.hpp"
#include "Core/Process/QMSubprocess.hpp"
#include "NetworkTestSupport.hpp"
#include "QMForeignListener.hpp"
#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qmtest::PlainClient;
using qmtest::TestBackend;

namespace {

class ProxyTest : public ::testing::Test {
protected:
    void startProxy(QMProxyServer::Options options = {}) {
        port = qmtest::freeTCPPort();
        proxy = std::make_shared<QMProxyServer>(running.executor(), port, qmtest::freeTCPPort(), std::move(options));
        running.run(proxy->start());
        ASSERT_TRUE(proxy->isRunning());
    }
    void TearDown() override {
        if (proxy) running.run(proxy->stop());
    }
    static std::string get(const std::string& host) { return "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n"; }

    qmtest::RunningContext running{2};
    std::uint16_t port = 0;
    std::shared_ptr<QMProxyServer> proxy;
};

}  // namespace

TEST_F(ProxyTest, CurlReachesTheBackendByHostWithCaseAndPortStripped) {
    TestBackend backend(running.context(), "myapp");
    startProxy();
    proxy->register_("myapp.test", backend.port(), QMUUID::random());
    auto result = QMSubprocess::runSynchronously("/usr/bin/curl",
                                                 {"-s", "--max-time", "10", "-H", "Host: MyApp.TEST:7080",
                                                  "http://127.0.0.1:" + std::to_string(port) + "/hello"},
                                                 std::nullopt, {}, false, 20);
    EXPECT_EQ(result.output, "myapp");
    EXPECT_NE(backend.received().find("GET /hello HTTP/1.1\r\n"), std::string::npos);
    EXPECT_NE(backend.received().find("Host: MyApp.TEST:7080\r\n"), std::string::npos);
}

TEST_F(ProxyTest, ProxyAnswersItselfWithItsPages) {
    startProxy();
    auto refused = qmtest::freeTCPPort();  // nothing listens there
    proxy->register_("down.test", refused, QMUUID::random());
    proxy->register_("huge.test", 70000, QMUUID::random());
    struct Case {
        const char* name;
        std::string request;
        std::string expected;
    };
    const std::string longLine = "GET /" + std::string(QMProxyServer::headLimit, 'q') + " HTTP/1.1\r\n";
    std::string manyHeaders = "GET / HTTP/1.1\r\nHost: a.test\r\n";
    while (manyHeaders.size() <= QMProxyServer::headLimit) manyHeaders += "X-Filler: " + std::string(100, 'f') + "\r\n";
    const std::vector<Case> cases = {
        {"Host value not UTF-8", "GET / HTTP/1.1\r\nHost: caf\xc3.test\r\n\r\n",
         QMProxyServer::errorResponse(400, "Bad Request")},
        {"no Host header", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", QMProxyServer::errorResponse(400, "Bad Request")},
        {"two Host headers that differ", "GET / HTTP/1.1\r\nHost: a.test\r\nX-A: 1\nHost: b.test\r\n\r\n",
         QMProxyServer::errorResponse(400, "Bad Request")},
        {"Host line after the head", "GET / HTTP/1.1\r\n\r\nHost: a.test\r\n\r\n",
         QMProxyServer::errorResponse(400, "Bad Request")},
        {"request line past the head limit", longLine, QMProxyServer::lineTooLongResponse()},
        {"headers past the head limit", manyHeaders, QMProxyServer::headTooLongResponse()},
        {"unknown host, case kept", get("Nobody.test"), QMProxyServer::unknownHostResponse("Nobody.test")},
        {"empty Host value", get(""), QMProxyServer::unknownHostResponse("")},
        {"server not running", get("Down.Test"), QMProxyServer::backendDownResponse("Down.Test", refused)},
        {"route port out of range", get("huge.test"), QMProxyServer::backendDownResponse("huge.test", 70000)},
    };
    for (const auto& c : cases) {
        PlainClient client(port);
        ASSERT_TRUE(client.connected());
        client.send(c.request);
        EXPECT_EQ(client.readToEnd(), c.expected) << c.name;
        EXPECT_TRUE(client.sawEnd()) << c.name;
    }
    // A client that ends its stream before its head ended.
    {
        PlainClient client(port);
        client.send("GET / HTTP/1.1\r\nHost: a.te");
        client.endSending();
        EXPECT_EQ(client.readToEnd(), QMProxyServer::errorResponse(400, "Bad Request"));
    }
    EXPECT_TRUE(proxy->isRunning());
}

namespace {

// A body that is not text: PNG-like bytes, NULs and invalid UTF-8 among them.
std::string binaryBody(std::size_t size) {
    std::string body("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    for (std::size_t i = 0; body.size() < size; ++i) body += static_cast<char>((i * 167 + 13) % 256 == 10 ? 11 : (i * 167 + 13) % 256);
    return body;
}

// JSON of Japanese text, with a three-byte character across byte 8,192 of the request.
std::string japaneseJSON(std::size_t headSize) {
    std::string body = "{\"name\":\"";
    while (headSize + body.size() < 8191) body += 'a';
    while (body.size() < 27 * 1024) body += "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e";  // 日本語
    return body + "\"}";
}

}  // namespace

// Whatever the request's body holds and however its head arrives, the project's
// server receives the request byte for byte and its answer reaches the client.
TEST_F(ProxyTest, RequestsOfEveryShapeReachTheServerWhole) {
    TestBackend backend(running.context(), "shape");
    startProxy();
    proxy->register_("shape.test", backend.port(), QMUUID::random());
    auto post = [](const std::string& host, const std::string& type, const std::string& body) {
        return "POST /upload HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: " + type +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const std::string gzipBody = std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10) + binaryBody(3000);
    struct Case {
        const char* name;
        std::vector<std::string> pieces;  // sent one after another
    };
    const std::string longQuery = "GET /search?q=" + std::string(9000, 'x') + " HTTP/1.1\r\nHost: shape.test\r\n\r\n";
    // The head's size with a five-digit Content-Length, as the JSON's has.
    const std::size_t jsonHeadSize = post("shape.test", "application/json", "").size() + 4;
    const std::string japanese = japaneseJSON(jsonHeadSize);
    const std::vector<Case> cases = {
        {"binary body read with the head", {post("shape.test", "image/png", binaryBody(800))}},
        {"gzip body read with the head", {post("shape.test", "application/gzip", gzipBody)}},
        {"UTF-8 cut at the first read's end", {post("shape.test", "application/json", japanese)}},
        {"head in several reads",
         {"POST /upload HTTP/1.1\r\n", "Host: shape.test\r\nContent-Length: 4\r\n", "\r\n", std::string("\xff\xfe\0\x01", 4)}},
        {"9,000-character request line", {longQuery}},
        {"host with a trailing dot", {"GET / HTTP/1.1\r\nHost: SHAPE.test.:7080\r\n\r\n"}},
        {"lines ended by LF alone", {"GET / HTTP/1.1\nHost: shape.test\n\n"}},
    };
    const auto expected = TestBackend::responseFor("shape");
    std::size_t before = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string request;
        PlainClient client(port);
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            // Apart, so that the proxy reads them apart.
            if (i > 0) std::this_thread::sleep_for(50ms);
            client.send(c.pieces[i]);
            request += c.pieces[i];
        }
        EXPECT_EQ(client.read(expected.size()), expected);
        for (int i = 0; i < 500 && backend.received().size() < before + request.size(); ++i)
            std::this_thread::sleep_for(10ms);
        const auto received = backend.received();
        ASSERT_GE(received.size(), before);
        EXPECT_TRUE(received.substr(before) == request) << "the server got other bytes";
        before = received.size();
    }
}

// A request sent in one piece larger than the first chunk the proxy routes by
// reaches the server whole and in order: the part past the first chunk is relayed.
TEST_F(ProxyTest, ARequestLargerThanTheFirstChunkArrivesWhole) {
    TestBackend backend(running.context(), "big");
    startProxy();
    proxy->register_("big.test", backend.port(), QMUUID::random());
    std::string body;
    for (std::size_t i = 0; body.size() < 3 * QMProxyServer::firstChunkLimit; ++i) body += std::to_string(i) + ",";
    const std::string request = "POST /upload HTTP/1.1\r\nHost: big.test\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    PlainClient client(port);
    client.send(request);
    const auto expected = TestBackend::responseFor("big");
    EXPECT_EQ(client.read(expected.size()), expected);
    for (int i = 0; i < 200 && backend.received().size() < request.size(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(backend.received(), request);
}

TEST_F(ProxyTest, KeepAliveStaysOnItsFirstRoute) {
    TestBackend first(running.context(), "first");
    TestBackend second(running.context(), "second");
    startProxy();
    proxy->register_("first.test", first.port(), QMUUID::random());
    proxy->register_("second.test", second.port(), QMUUID::random());
    PlainClient client(port);
    auto expected = TestBackend::responseFor("first");
    client.send(get("first.test"));
    EXPECT_EQ(client.read(expected.size()), expected);
    client.send(get("second.test"));
    EXPECT_EQ(client.read(expected.size()), expected);
    EXPECT_EQ(second.received(), "");
}

// Exchange after exchange on one connection: past its first few, the relay counts
// on each read having emptied the socket (as the socket reports) to wait without
// having it watched again. A request with an urgent byte in it arrives at once; a
// read stops short at the urgent mark with the rest queued behind it, which raises
// no event of its own, and that rest must still go on.
TEST_F(ProxyTest, AKeptAliveConnectionCarriesManyExchangesAndWhatFollowsAnUrgentMark) {
    TestBackend backend(running.context(), "kept");
    startProxy();
    proxy->register_("kept.test", backend.port(), QMUUID::random());
    PlainClient client(port, 3s);
    const auto expected = TestBackend::responseFor("kept");
    std::string requests;
    for (int i = 0; i < 20; ++i) {
        client.send(get("kept.test"));
        requests += get("kept.test");
        ASSERT_EQ(client.read(expected.size()), expected) << "exchange " << i;
    }
    // Sent corked, so that all of it often arrives before the proxy reads; many
    // times over, as it may still arrive in two.
    for (int i = 0; i < 30; ++i) {
        client.send("GET / HTTP/1.1\r\nHo", MSG_MORE);
        client.send("!", MSG_OOB | MSG_MORE);
        client.send("st: kept.test\r\n\r\n");
        ASSERT_EQ(client.read(expected.size()), expected) << "urgent exchange " << i;
        // The urgent byte is not part of the stream the server is sent.
        requests += get("kept.test");
    }
    for (int i = 0; i < 200 && backend.received().size() < requests.size(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(backend.received(), requests);
}

TEST_F(ProxyTest, BackendClosingEarlyClosesTheClient) {
    TestBackend backend(running.context(), "once", /*closeAfterResponse=*/true);
    startProxy();
    proxy->register_("once.test", backend.port(), QMUUID::random());
    PlainClient client(port);
    client.send(get("once.test"));
    EXPECT_EQ(client.readToEnd(), TestBackend::responseFor("once"));
    EXPECT_TRUE(client.sawEnd());
}

// Megabytes through the relay while the receiving side reads slowly (small
// pieces with pauses, a small receive buffer): the proxy's sends then take part
// of a chunk at a time and wait for room, and every byte arrives, in order, in
// both directions.
TEST_F(ProxyTest, LargeBodiesReachASlowReaderWholeAndInOrder) {
    constexpr std::size_t bodySize = 6 * 1024 * 1024;
    const std::string body = qmtest::largeBody(bodySize);
    for (const bool upload : {false, true}) {
        SCOPED_TRACE(upload ? "to a server that reads slowly" : "to a client that reads slowly");
        qmtest::OneConnectionServer server(upload, body);
        if (!proxy) startProxy();
        proxy->register_("big.test", server.port(), QMUUID::random());

        const int client = ::socket(AF_INET, SOCK_STREAM, 0);
        const int small = qmtest::OneConnectionServer::smallBuffer;
        ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        timeval limit{30, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in proxyAddress{};
        proxyAddress.sin_family = AF_INET;
        proxyAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        proxyAddress.sin_port = htons(port);
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&proxyAddress), sizeof proxyAddress), 0);
        if (upload) {
            EXPECT_TRUE(qmtest::sendAllBytes(client, "PUT /up HTTP/1.1\r\nHost: big.test\r\nContent-Length: " +
                                                         std::to_string(bodySize) + "\r\n\r\n" + body));
            EXPECT_EQ(qmtest::recvHead(client), "HTTP/1.1 204 No Content\r\n\r\n");
        } else {
            EXPECT_TRUE(qmtest::sendAllBytes(client, get("big.test")));
            const auto head = qmtest::recvHead(client);
            EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
            const auto got = qmtest::recvSlowly(client, bodySize);
            ASSERT_EQ(got.size(), bodySize);
            EXPECT_TRUE(got == body);
        }
        ::close(client);
        server.join();
        if (upload) {
            ASSERT_EQ(server.got().size(), bodySize);
            EXPECT_TRUE(server.got() == body);
        }
    }
}

// A server whose queue of connections to accept is full drops the proxy's SYN:
// the connection is still under way when connect() returns, and the proxy waits
// for it instead of taking it for refused. Once the server takes the connection
// waiting ahead, the retried SYN gets through and the request is relayed.
TEST_F(ProxyTest, AServerSlowToTakeConnectionsIsReachedOnceItDoes) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    // Fills the queue: connected by the kernel, never accepted yet.
    const int ahead = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(ahead, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    startProxy();
    proxy->register_("slow.test", ntohs(address.sin_port), QMUUID::random());
    PlainClient client(port, 15s);
    ASSERT_TRUE(client.connected());
    client.send(get("slow.test"));
    std::this_thread::sleep_for(300ms);  // the proxy's connect is under way by now

    const int first = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(first, 0);
    timeval limit{15, 0};
    ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const int fd = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
    EXPECT_EQ(head, get("slow.test"));
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nslow";
    EXPECT_EQ(::send(fd, response.data(), response.size(), MSG_NOSIGNAL), static_cast<ssize_t>(response.size()));
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(client.readToEnd(), response);
    ::close(fd);
    ::close(first);
    ::close(ahead);
    ::close(listener);
}

namespace {

// A project's server on 127.0.0.1 whose queue of connections to accept is full
// (a backlog of 0 and one connection never accepted): the kernel drops every SYN
// sent to it, so a connection to it stays under way.
struct FullQueueServer {
    FullQueueServer() {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener, 0);
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        ahead = ::socket(AF_INET, SOCK_STREAM, 0);
        filled = ::connect(ahead, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~FullQueueServer() {
        ::close(ahead);
        ::close(listener);
    }
    // Connections of this machine to the server still waiting for its answer
    // to their SYN (state SYN-SENT in the kernel's table).
    int connectsUnderWay() const {
        std::istringstream table(qmtest::readFile("/proc/net/tcp"));
        std::string line;
        std::getline(table, line);  // the column names
        int count = 0;
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const auto colon = remote.find(':');
            if (colon == std::string::npos || state != "02") continue;
            if (std::stoul(remote.substr(colon + 1), nullptr, 16) == port) ++count;
        }
        return count;
    }
    int listener = -1;
    int ahead = -1;
    bool filled = false;
    std::uint16_t port = 0;
};

}  // namespace

// A server that never takes the connection: past the bound the client is told
// the server is not running, and the proxy gives up its connection attempt.
TEST_F(ProxyTest, AServerThatNeverTakesTheConnectionIsAnsweredAsNotRunning) {
    FullQueueServer server;
    ASSERT_TRUE(server.filled);
    QMProxyServer::Options options;
    options.backendConnectTimeout = 300ms;
    startProxy(options);
    proxy->register_("stuck.test", server.port, QMUUID::random());
    PlainClient client(port, 30s);
    ASSERT_TRUE(client.connected());
    client.send(get("stuck.test"));
    EXPECT_EQ(client.readToEnd(), QMProxyServer::backendDownResponse("stuck.test", server.port));
    EXPECT_TRUE(client.sawEnd());
    EXPECT_TRUE(qmtest::eventually([&] { return server.connectsUnderWay() == 0; }));
    EXPECT_TRUE(proxy->isRunning());
}

// A client that leaves while the proxy still waits for the server to take the
// connection: the proxy gives up that connection attempt at once, long before
// its bound.
TEST_F(ProxyTest, AClientThatLeavesDuringTheConnectEndsIt) {
    FullQueueServer server;
    ASSERT_TRUE(server.filled);
    QMProxyServer::Options options;
    options.backendConnectTimeout = std::chrono::minutes(10);
    startProxy(options);
    proxy->register_("stuck.test", server.port, QMUUID::random());
    {
        PlainClient client(port);
        ASSERT_TRUE(client.connected());
        client.send(get("stuck.test"));
        ASSERT_TRUE(qmtest::eventually([&] { return server.connectsUnderWay() == 1; }));
    }
    EXPECT_TRUE(qmtest::eventually([&] { return server.connectsUnderWay() == 0; }));
    // The proxy goes on serving.
    TestBackend backend(running.context(), "after");
    proxy->register_("after.test", backend.port(), QMUUID::random());
    PlainClient next(port);
    next.send(get("after.test"));
    const auto expected = TestBackend::responseFor("after");
    EXPECT_EQ(next.read(expected.size()), expected);
}

TEST_F(ProxyTest, StopThenStartKeepsTheRoutes) {
    TestBackend backend(running.context(), "kept");
    startProxy();
    proxy->register_("kept.test", backend.port(), QMUUID::random());
    running.run(proxy->stop());
    EXPECT_FALSE(proxy->isRunning());
    EXPECT_FALSE(PlainClient(port, 2s).connected());
    running.run(proxy->start());
    EXPECT_TRUE(proxy->isRunning());
    PlainClient client(port);
    client.send(get("kept.test"));
    auto expected = TestBackend::responseFor("kept");
    EXPECT_EQ(client.read(expected.size()), expected);
    running.run(proxy->start());  // already running: returns at once
    EXPECT_TRUE(proxy->isRunning());
}

TEST_F(ProxyTest, StopDuringStartLeavesTheProxyStopped) {
    port = qmtest::freeTCPPort();
    proxy = std::make_shared<QMProxyServer>(running.executor(), port, qmtest::freeTCPPort());
    // Both enter the proxy's strand in this order: the stop comes while the start
    // waits for its listener.
    auto starting = asio::co_spawn(proxy->strand(), proxy->start(), asio::use_future);
    auto stopping = asio::co_spawn(proxy->strand(), proxy->stop(), asio::use_future);
    stopping.get();
    starting.get();  // returns normally
    EXPECT_FALSE(proxy->isRunning());
    // The listener that came up late was cancelled: nothing accepts on the port.
    bool refused = false;
    for (int i = 0; i < 50 && !refused; ++i) {
        refused = !PlainClient(port, 1s).connected();
        if (!refused) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(refused);
}

TEST_F(ProxyTest, SilentClientIsClosedAfterTheTimeLimit) {
    QMProxyServer::Options options;
    options.firstChunkTimeout = 200ms;
    startProxy(options);
    PlainClient client(port);
    EXPECT_EQ(client.readToEnd(), "");
    EXPECT_TRUE(client.sawEnd());
    // One whose head has not all come by then is told so.
    PlainClient slow(port);
    slow.send("GET / HTTP/1.1\r\nHost: a.test\r\n");
    EXPECT_EQ(slow.readToEnd(), QMProxyServer::headTimeoutResponse(200ms));
    EXPECT_TRUE(slow.sawEnd());
}

// What the connections hold of heads that have not ended stays within one
// budget for all of them: a client whose head would take it past is told so in
// the proxy's words, and once the heads held are let go others are read again.
TEST_F(ProxyTest, HeadsHeldAtOnceStayWithinTheirBudget) {
    QMProxyServer::Options options;
    options.headBudget = 100 * 1024;
    TestBackend backend(running.context(), "budget");
    startProxy(options);
    proxy->register_("budget.test", backend.port(), QMUUID::random());
    const auto& budget = *proxy->headBudget();
    const std::string unfinished = "GET / HTTP/1.1\r\nHost: budget.test\r\nX-Filler: " + std::string(60 * 1024, 'f');
    auto holding = [&](std::size_t bytes) {
        for (int i = 0; i < 1000 && budget.used() < bytes; ++i) std::this_thread::sleep_for(10ms);
        return budget.used() >= bytes;
    };

    auto first = std::make_unique<PlainClient>(port);
    first->send(unfinished);
    ASSERT_TRUE(holding(unfinished.size()));
    PlainClient second(port);
    second.send(unfinished);
    EXPECT_EQ(second.readToEnd(), QMProxyServer::headsOverBudgetResponse());
    EXPECT_LE(budget.used(), budget.limit());

    // The first client's head is let go with its connection; then a head as large is read.
    first.reset();
    for (int i = 0; i < 1000 && budget.used() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(budget.used(), 0u);
    PlainClient third(port);
    third.send(unfinished + "\r\n\r\n");
    const auto expected = TestBackend::responseFor("budget");
    EXPECT_EQ(third.read(expected.size()), expected);
}

// Served on the proxy's own executor, and on connection executors (to which the
// listener hands what it accepted in batches).
class ProxyLimitTest : public ProxyTest, public ::testing::WithParamInterface<bool> {
protected:
    qmtest::RunningContext worker{1};
};

INSTANTIATE_TEST_SUITE_P(OwnAndConnectionExecutors, ProxyLimitTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ConnectionExecutors" : "OwnExecutor"; });

TEST_P(ProxyLimitTest, ConnectionsPastTheLimitAreRefusedAndLogged) {
    QMProxyServer::Options options;
    options.maxConnections = 2;
    if (GetParam()) options.connectionExecutors = {worker.executor()};
    auto lines = std::make_shared<std::vector<std::string>>();
    auto mutex = std::make_shared<std::mutex>();
    options.log = [lines, mutex](std::string_view line) {
        std::lock_guard lock(*mutex);
        lines->emplace_back(line);
    };
    TestBackend backend(running.context(), "app");
    startProxy(options);
    proxy->register_("app.test", backend.port(), QMUUID::random());
    PlainClient a(port);
    PlainClient b(port);
    for (int i = 0; i < 100 && proxy->openConnections() < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(proxy->openConnections(), 2u);
    PlainClient refusedOne(port);
    PlainClient refusedTwo(port);
    EXPECT_EQ(refusedOne.readToEnd(), "");
    EXPECT_TRUE(refusedOne.sawEnd());
    EXPECT_EQ(refusedTwo.readToEnd(), "");
    {
        std::lock_guard lock(*mutex);
        ASSERT_EQ(lines->size(), 1u) << "refusing is logged once, not per connection";
        EXPECT_NE(lines->front().find("refused"), std::string::npos);
    }
    // The admitted ones are still served.
    a.send(get("app.test"));
    auto expected = TestBackend::responseFor("app");
    EXPECT_EQ(a.read(expected.size()), expected);
}

// Connections are served on the connection executors, in turn, and both sockets
// of a relay send without delay, so a response written in two parts is not held
// back waiting for an acknowledgement.
TEST_F(ProxyTest, ConnectionsRunOnExecutorsOfTheirOwnAndSendWithoutDelay) {
    qmtest::RunningContext workerA(1);
    qmtest::RunningContext workerB(1);
    const std::set<std::thread::id> workers{qmtest::threadOf(workerA), qmtest::threadOf(workerB)};
    QMProxyServer::Options options;
    options.connectionExecutors = {workerA.executor(), workerB.executor()};
    TestBackend backend(running.context(), "spread");
    startProxy(options);
    proxy->register_("spread.test", backend.port(), QMUUID::random());
    std::mutex mutex;
    std::set<std::thread::id> served;
    proxy->setRequestHandler([&](const QMLogEntry&) {
        std::lock_guard lock(mutex);
        served.insert(std::this_thread::get_id());
    });
    auto expected = TestBackend::responseFor("spread");
    for (int i = 0; i < 4; ++i) {
        PlainClient client(port);
        client.send(get("spread.test"));
        EXPECT_EQ(client.read(expected.size()), expected);
        EXPECT_EQ(qmtest::sendsWithoutDelay(port, client.localPort()), true) << "the client's socket";
        EXPECT_EQ(qmtest::sendsWithoutDelay(0, backend.port()), true) << "the socket to the project's server";
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(served, workers);
}

namespace {

// A project's server that takes one connection on a thread of its own and plays
// `script` on it, then closes it.
class ScriptedServer {
public:
    explicit ScriptedServer(std::function<void(int)> script) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 4);
        timeval limit{30, 0};
        ::setsockopt(listener_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, script = std::move(script)] {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            timeval readLimit{30, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &readLimit, sizeof readLimit);
            script(fd);
            ::close(fd);
        });
    }
    // Reads until it has `expected` bytes, then writes `reply` in one piece and
    // ends its side.
    ScriptedServer(std::size_t expected, std::string reply)
        : ScriptedServer([expected, reply = std::move(reply)](int fd) {
              std::string got;
              char buffer[4096];
              while (got.size() < expected) {
                  auto n = ::recv(fd, buffer, sizeof buffer, 0);
                  if (n <= 0) break;
                  got.append(buffer, static_cast<std::size_t>(n));
              }
              qmtest::sendAllBytes(fd, reply);
              ::shutdown(fd, SHUT_WR);
              while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
              }
          }) {}
    ~ScriptedServer() {
        // Wakes an accept still waiting, which then fails and ends the thread.
        ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace

// A server that writes its interim 100 Continue together with its final reply,
// and the replies to pipelined requests in the same write: the request log pairs
// each request with its own reply.
TEST_F(ProxyTest, TheRequestLogPairsRepliesWrittenTogetherWithTheirRequests) {
    const std::string requests =
        "POST /upload HTTP/1.1\r\nHost: log.test\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\nbody"
        "GET /two HTTP/1.1\r\nHost: log.test\r\n\r\n"
        "DELETE /three HTTP/1.1\r\nHost: log.test\r\n\r\n";
    const std::string replies =
        "HTTP/1.1 100 Continue\r\n\r\n"
        "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"
        "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"
        "HTTP/1.1 204 No Content\r\n\r\n";
    ScriptedServer server(requests.size(), replies);
    startProxy();
    proxy->register_("log.test", server.port(), QMUUID::random());
    std::mutex mutex;
    std::vector<QMLogEntry> entries;
    proxy->setRequestHandler([&](const QMLogEntry& entry) {
        std::lock_guard lock(mutex);
        entries.push_back(entry);
    });
    PlainClient client(port);
    client.send(requests);
    EXPECT_EQ(client.readToEnd(), replies);
    auto logged = [&] {
        std::lock_guard lock(mutex);
        return entries.size();
    };
    for (int i = 0; i < 500 && logged() < 3; ++i) std::this_thread::sleep_for(10ms);
    std::lock_guard lock(mutex);
    ASSERT_EQ(entries.size(), 3u);
    const std::vector<std::pair<std::string, std::int64_t>> expected = {{"/upload", 201}, {"/two", 404}, {"/three", 204}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(entries[i].path, expected[i].first);
        EXPECT_EQ(entries[i].statusCode, expected[i].second);
    }
}

// While a project's server is stopped another account may take its port: the
// proxy sends nothing of the request there (cookies included) and answers in
// its own words. A listener of this account's own on the port is served.
TEST_F(ProxyTest, AListenerOfAnotherAccountIsSentNothing) {
    if (!qmtest::ForeignListener::possible()) GTEST_SKIP() << "only root can listen as another account";
    const auto taken = qmtest::freeTCPPort();
    startProxy();
    proxy->register_("shop.test", taken, QMUUID::random());
    {
        qmtest::ForeignListener stranger(taken);
        ASSERT_TRUE(stranger.ready());
        PlainClient client(port);
        client.send("GET /account HTTP/1.1\r\nHost: shop.test\r\nCookie: session=secret\r\n\r\n");
        EXPECT_EQ(client.readToEnd(), QMProxyServer::foreignListenerResponse("shop.test", taken, true));
        // The stranger handles its connections in turn: once this one has been
        // counted, the proxy's came and went without a byte.
        PlainClient direct(taken);
        direct.send("GET / HTTP/1.1\r\n\r\n");
        EXPECT_EQ(direct.readToEnd(), qmtest::ForeignListener::reply);
        EXPECT_EQ(stranger.requestsReceived(), 1);
    }
    const std::string mine = "mine";
    qmtest::OneConnectionServer own(false, mine);
    proxy->register_("shop.test", own.port(), QMUUID::random());
    PlainClient client(port);
    client.send(get("shop.test"));
    EXPECT_EQ(client.read(std::strlen("HTTP/1.1 200 OK\r\n")), "HTTP/1.1 200 OK\r\n");
}

// A server that refuses an upload after reading part of it and closes (its kernel
// resetting the connection over the unread rest): the client still gets the
// refusal, whether it is curl, which stops sending once it sees the answer, or a
// client that keeps sending its whole body while it waits.
TEST_F(ProxyTest, AnEarlyRefusalOfAnUploadReachesTheClient) {
    qmtest::EarlyRefusingServer server;
    startProxy();
    proxy->register_("upload.test", server.port(), QMUUID::random());
    qmtest::TempDir dir("qm-upload");
    const std::string body = qmtest::largeBody(32 * 1024 * 1024);
    qm::file::writeAtomically(dir / "body", body, 0600);
    for (int i = 0; i < 4; ++i) {
        auto result = QMSubprocess::runSynchronously(
            "/usr/bin/curl",
            {"-sS", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Host: upload.test",
             "--data-binary", std::string("@") + (dir / "body").string(), "http://127.0.0.1:" + std::to_string(port) + "/up"},
            std::nullopt, {}, true, 30);
        EXPECT_EQ(result.output, "413") << "curl, attempt " << i;
    }
    for (int i = 0; i < 4; ++i) {
        PlainClient client(port);
        const std::string head = "POST /up HTTP/1.1\r\nHost: upload.test\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n";
        std::thread sender([&] { client.send(head + body); });
        const std::string expected = qmtest::EarlyRefusingServer::answer;
        EXPECT_EQ(client.read(expected.size()), expected) << "a client that keeps sending, attempt " << i;
        sender.join();
    }
}

// A TLS client on the plain HTTP port is let go at once, not after the time
// limit for request heads, and never sent a page it cannot read.
TEST_F(ProxyTest, ATLSHandshakeOnThePlainPortEndsAtOnce) {
    QMProxyServer::Options options;
    options.firstChunkTimeout = std::chrono::minutes(10);
    startProxy(options);
    auto result = QMSubprocess::runSynchronously(
        "/usr/bin/curl", {"-sS", "--max-time", "300", "-k", "https://127.0.0.1:" + std::to_string(port) + "/"},
        std::nullopt, {}, true, 600);
    EXPECT_FALSE(result.succeeded());
    EXPECT_FALSE(result.timedOut) << result.output;
    EXPECT_EQ(result.output.find("408"), std::string::npos) << result.output;
    PlainClient client(port);
    client.send(std::string("\x16\x03\x01\x00\x05hello", 10));
    EXPECT_EQ(client.readToEnd(), "");
    EXPECT_TRUE(client.sawEnd());
}

// A server that listens on the IPv6 loopback address alone is reached too.
TEST_F(ProxyTest, AServerOnTheIPv6LoopbackAloneIsReached) {
    TestBackend backend(running.context(), "six", false, asio::ip::address_v6::loopback());
    startProxy();
    proxy->register_("six.test", backend.port(), QMUUID::random());
    PlainClient client(port);
    client.send(get("six.test"));
    const auto expected = TestBackend::responseFor("six");
    EXPECT_EQ(client.read(expected.size()), expected);
}

// A domain that moves to another project (removed, then added there) takes the
// next request of a kept-alive connection with it; one that goes leaves that
// request to the page for an unknown host. A route set again as it was changes
// nothing.
TEST_F(ProxyTest, AKeptAliveConnectionsNextRequestFollowsItsDomain) {
    TestBackend first(running.context(), "first");
    TestBackend second(running.context(), "second");
    startProxy();
    const auto firstProject = QMUUID::random();
    proxy->register_("shop.test", first.port(), firstProject);
    PlainClient client(port);
    const auto fromFirst = TestBackend::responseFor("first"), fromSecond = TestBackend::responseFor("second");
    client.send(get("shop.test"));
    ASSERT_EQ(client.read(fromFirst.size()), fromFirst);
    proxy->register_("shop.test", first.port(), firstProject);
    client.send(get("shop.test"));
    ASSERT_EQ(client.read(fromFirst.size()), fromFirst);

    proxy->unregister("shop.test");
    proxy->register_("shop.test", second.port(), QMUUID::random());
    for (int i = 0; i < 3; ++i) {
        client.send(get("shop.test"));
        ASSERT_EQ(client.read(fromSecond.size()), fromSecond) << "request " << i << " after the move";
    }
    EXPECT_EQ(first.received(), get("shop.test") + get("shop.test"));

    proxy->unregister("shop.test");
    client.send(get("shop.test"));
    EXPECT_EQ(client.readToEnd(), QMProxyServer::unknownHostResponse("shop.test"));
    EXPECT_TRUE(client.sawEnd());
}

namespace {

std::string recvExactly(int fd, std::size_t count) {
    std::string got;
    char piece[4096];
    while (got.size() < count) {
        auto n = ::recv(fd, piece, std::min(sizeof piece, count - got.size()), 0);
        if (n <= 0) break;
        got.append(piece, static_cast<std::size_t>(n));
    }
    return got;
}

}  // namespace

// A route that moves under a connection that is not between two requests leaves
// that connection with its server: an upgraded connection (a WebSocket) goes on
// carrying its frames, and a request body still on its way after the server's
// early answer reaches that server whole, never read as a request of its own.
TEST_F(ProxyTest, AConnectionInTheMiddleOfAnExchangeKeepsItsServerWhenItsRouteMoves) {
    TestBackend elsewhere(running.context(), "elsewhere");
    startProxy();
    const auto project = QMUUID::random();
    auto moveRoute = [&](const std::string& host) {
        proxy->unregister(host);
        proxy->register_(host, elsewhere.port(), QMUUID::random());
    };

    // The WebSocket: frames both ways after the 101, then the route moves.
    const std::string switching = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
    ScriptedServer socketServer([&](int fd) {
        qmtest::recvHead(fd);
        qmtest::sendAllBytes(fd, switching);
        if (recvExactly(fd, 5) != "ping1") return;
        qmtest::sendAllBytes(fd, "pong1");
        for (;;) {
            auto frame = recvExactly(fd, 5);
            if (frame.size() != 5 || !qmtest::sendAllBytes(fd, frame)) return;
        }
    });
    proxy->register_("socket.test", socketServer.port(), project);
    {
        PlainClient client(port);
        client.send("GET /ws HTTP/1.1\r\nHost: socket.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
        ASSERT_EQ(client.read(switching.size()), switching);
        client.send("ping1");
        ASSERT_EQ(client.read(5), "pong1");
        moveRoute("socket.test");
        client.send("ping2");
        EXPECT_EQ(client.read(5), "ping2") << "a frame after the route moved";
        client.send("ping3");
        EXPECT_EQ(client.read(5), "ping3");
    }

    // The upload: the server answers once it has the head, then reads the body.
    const std::string early = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    const std::string head = "POST /up HTTP/1.1\r\nHost: upload.test\r\nContent-Length: 10\r\n\r\n";
    std::mutex mutex;
    std::condition_variable changed;
    std::string bodyReceived;
    bool bodyDone = false;
    ScriptedServer uploadServer([&](int fd) {
        qmtest::recvHead(fd);
        qmtest::sendAllBytes(fd, early);
        auto body = recvExactly(fd, 10);
        std::lock_guard lock(mutex);
        bodyReceived = std::move(body);
        bodyDone = true;
        changed.notify_all();
    });
    proxy->register_("upload.test", uploadServer.port(), project);
    {
        PlainClient client(port);
        client.send(head + "aaaaa");
        ASSERT_EQ(client.read(early.size()), early);
        moveRoute("upload.test");
        client.send("bbbbb");
        std::unique_lock lock(mutex);
        // Bounded only so that a lost body fails instead of hanging the run.
        changed.wait_for(lock, 60s, [&] { return bodyDone; });
        EXPECT_EQ(bodyReceived, "aaaaabbbbb");
    }
    EXPECT_EQ(elsewhere.received(), "");
}

// The road to a server on ::1 alone asks who listens there as the road to
// 127.0.0.1 does: another account's listener on ::1 is sent nothing either.
TEST_F(ProxyTest, AListenerOfAnotherAccountOnTheIPv6LoopbackIsSentNothing) {
    if (!qmtest::ForeignListener::possible()) GTEST_SKIP() << "only root can listen as another account";
    const auto taken = qmtest::freeTCPPort();
    startProxy();
    proxy->register_("shop.test", taken, QMUUID::random());
    qmtest::ForeignListener stranger(taken, false, true);
    ASSERT_TRUE(stranger.ready());
    PlainClient client(port);
    client.send("GET /account HTTP/1.1\r\nHost: shop.test\r\nCookie: session=secret\r\n\r\n");
    EXPECT_EQ(client.readToEnd(), QMProxyServer::foreignListenerResponse("shop.test", taken, true));
    // The stranger handles its connections in turn: once this one has been
    // counted, the proxy's came and went without a byte.
    const int direct = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(taken);
    address.sin6_addr = in6addr_loopback;
    ASSERT_EQ(::connect(direct, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_TRUE(qmtest::sendAllBytes(direct, "GET / HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(recvExactly(direct, std::strlen(qmtest::ForeignListener::reply)), qmtest::ForeignListener::reply);
    ::close(direct);
    EXPECT_EQ(stranger.requestsReceived(), 1);
}

// After the server ends its side, a client that never reads what it was sent
// and never closes, or one that only keeps sending, is let go within the short
// drain: the proxy holds no connection for it.
TEST_F(ProxyTest, AClientThatIgnoresTheEndOfTheServersAnswerIsLetGo) {
    TestBackend backend(running.context(), "bye", true);
    startProxy();
    proxy->register_("bye.test", backend.port(), QMUUID::random());
    for (const bool floods : {false, true}) {
        const auto before = backend.received().size();
        PlainClient client(port);
        client.send(get("bye.test"));
        std::atomic<bool> stop{false};
        std::thread sender;
        if (floods)
            sender = std::thread([&] {
                const std::string piece(64 * 1024, 'x');
                while (!stop) client.send(piece);
            });
        // Waits for the state itself; the bound only keeps a fault from hanging.
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (backend.received().size() < before + get("bye.test").size() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        ASSERT_GE(backend.received().size(), before + get("bye.test").size());
        while (proxy->openConnections() > 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(proxy->openConnections(), 0u) << (floods ? "a client that keeps sending" : "a silent client");
        stop = true;
        if (sender.joinable()) {
            ::shutdown(client.fd(), SHUT_RDWR);
            sender.join();
        }
    }
}
