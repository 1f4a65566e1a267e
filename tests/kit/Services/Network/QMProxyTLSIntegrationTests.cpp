// The proxy's HTTPS listener with bundles of the real certificate authority,
// reached by curl, which verifies the certificate against the CA.

#include "Services/Network/QMCertificateService.hpp"
#include "Services/Network/QMProxyError.hpp"
#include "Services/Network/QMProxyServer.hpp"

#include "Core/Files/QMAtomicFile.hpp"
#include "Core/Process/QMSubprocess.hpp"
#include "NetworkFakes.hpp"
#include "NetworkTestSupport.hpp"
#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace {

namespace asio = boost::asio;
using qmtest::TestBackend;
using namespace std::chrono_literals;

// A TLS client in this process that keeps its connection open until destroyed; it
// trusts whatever certificate it is shown.
class HeldTLSClient {
public:
    explicit HeldTLSClient(std::uint16_t port) : stream_(io_, context_) {
        stream_.next_layer().connect({asio::ip::address_v4::loopback(), port});
        stream_.handshake(asio::ssl::stream_base::client);
    }
    std::string exchange(const std::string& request, std::size_t responseSize) {
        asio::write(stream_, asio::buffer(request));
        std::string response(responseSize, '\0');
        asio::read(stream_, asio::buffer(response));
        return response;
    }
    void send(const std::string& bytes) { asio::write(stream_, asio::buffer(bytes)); }
    std::uint16_t localPort() const { return stream_.next_layer().local_endpoint().port(); }

private:
    asio::io_context io_;
    asio::ssl::context context_{asio::ssl::context::tls_client};
    asio::ssl::stream<asio::ip::tcp::socket> stream_;
};

class ProxyTLS : public ::testing::Test {
protected:
    void SetUp() override { makeProxy({}); }
    void makeProxy(QMProxyServer::Options options) {
        tlsPort = qmtest::freeTCPPort();
        proxy = std::make_shared<QMProxyServer>(running.executor(), qmtest::freeTCPPort(), tlsPort, std::move(options));
        for (auto name : {"one", "two"}) proxy->register_(std::string(name) + ".test", backend.port(), projectID);
    }
    void TearDown() override { running.run(proxy->stop()); }

    QMPKCS12Bundle bundleFor(const std::string& name) {
        return running.run(certificates.serverCertificatePKCS12({name}));
    }

    // curl with the CA as its only trust anchor, the name resolved to 127.0.0.1.
    QMSubprocess::Result curl(const std::string& host, const std::string& path = "/") {
        auto port = std::to_string(tlsPort);
        return QMSubprocess::runSynchronously(
            "/usr/bin/curl",
            {"-sS", "--max-time", "10", "--cacert", (dir / "ssl" / "ca.pem").string(), "--resolve",
             host + ":" + port + ":127.0.0.1", "https://" + host + ":" + port + path},
            std::nullopt, {}, true, 20);
    }

    qmtest::TempDir dir{"qm-tls"};
    qmtest::RunningContext running{2};
    TestBackend backend{running.context(), "app"};
    QMUUID projectID = QMUUID::random();
    QMCertificateService certificates{running.executor(), dir / "ssl",
                                      {.trustStore = std::make_shared<nettest::FakeTrustStore>(), .log = {}}};
    std::uint16_t tlsPort = 0;
    std::shared_ptr<QMProxyServer> proxy;
};

TEST_F(ProxyTLS, CurlReachesTheBackendWithTheCertificateVerified) {
    auto bundle = bundleFor("one.test");
    running.run(proxy->startTLS(bundle.data, bundle.password));
    EXPECT_TRUE(proxy->isTLSRunning());
    auto result = curl("one.test", "/hello");
    EXPECT_TRUE(result.succeeded()) << result.output;
    EXPECT_EQ(result.output, "app");
    EXPECT_NE(backend.received().find("GET /hello HTTP/1.1\r\n"), std::string::npos);

    running.run(proxy->stopTLS());
    EXPECT_FALSE(proxy->isTLSRunning());
    EXPECT_FALSE(curl("one.test").succeeded());
}

namespace {

// The first flight of a client that offers TLS `version` alone.
std::string clientHelloOffering(int version) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_security_level(context.get(), 0);
    SSL_CTX_set_min_proto_version(context.get(), version);
    SSL_CTX_set_max_proto_version(context.get(), version);
    SSL_CTX_set_cipher_list(context.get(), "DEFAULT:@SECLEVEL=0");
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl.get(), in, out);
    SSL_set_connect_state(ssl.get());
    SSL_do_handshake(ssl.get());  // waits for the server: the hello is written
    std::string hello;
    char buffer[4096];
    for (int n; (n = BIO_read(out, buffer, sizeof buffer)) > 0;) hello.append(buffer, static_cast<std::size_t>(n));
    return hello;
}

}  // namespace

// A client that offers only TLS 1.0 or 1.1 is told that the version is not
// taken (a fatal protocol_version alert); plain HTTP sent to the HTTPS port is
// answered with a page that says so.
TEST_F(ProxyTLS, OldVersionsAndPlainHTTPAreToldWhatIsWrong) {
    auto bundle = bundleFor("one.test");
    running.run(proxy->startTLS(bundle.data, bundle.password));
    for (int version : {TLS1_VERSION, TLS1_1_VERSION}) {
        SCOPED_TRACE(version);
        const auto hello = clientHelloOffering(version);
        ASSERT_GT(hello.size(), 5u);
        qmtest::PlainClient client(tlsPort);
        client.send(hello);
        const auto answer = client.readToEnd();
        ASSERT_GE(answer.size(), 7u) << "no alert";
        EXPECT_EQ(answer[0], '\x15') << "an alert record";
        EXPECT_EQ(answer[5], '\x02') << "fatal";
        EXPECT_EQ(static_cast<unsigned char>(answer[6]), 70u) << "protocol_version";
    }
    qmtest::PlainClient plain(tlsPort);
    plain.send("GET / HTTP/1.1\r\nHost: one.test\r\n\r\n");
    EXPECT_EQ(plain.readToEnd(), QMProxyServer::plainHTTPOnTLSPortResponse());
    EXPECT_TRUE(plain.sawEnd());
    EXPECT_TRUE(curl("one.test").succeeded()) << "the listener serves on";
}

TEST_F(ProxyTLS, TwoQuickRequestsLeaveOneListenerWithTheSecondIdentity) {
    auto first = bundleFor("one.test");
    auto second = bundleFor("two.test");
    // Issued one after the other from one place (here the proxy's strand, which
    // keeps their order), neither waiting for the other.
    auto a = asio::co_spawn(proxy->strand(), proxy->startTLS(first.data, first.password), asio::use_future);
    auto b = asio::co_spawn(proxy->strand(), proxy->startTLS(second.data, second.password), asio::use_future);
    a.get();
    b.get();
    EXPECT_TRUE(proxy->isTLSRunning());
    auto served = curl("two.test");
    EXPECT_EQ(served.output, "app");
    auto refused = curl("one.test");
    EXPECT_FALSE(refused.succeeded());
    EXPECT_NE(refused.output.find("no alternative certificate subject name matches"), std::string::npos)
        << refused.output;
}

TEST_F(ProxyTLS, AStopRightAfterARequestWins) {
    auto bundle = bundleFor("one.test");
    auto started = asio::co_spawn(proxy->strand(), proxy->startTLS(bundle.data, bundle.password), asio::use_future);
    auto stopped = asio::co_spawn(proxy->strand(), proxy->stopTLS(), asio::use_future);
    started.get();  // superseded: ends without effect and without error
    stopped.get();
    EXPECT_FALSE(proxy->isTLSRunning());
    EXPECT_FALSE(curl("one.test").succeeded());

    // A later request brings HTTPS back.
    running.run(proxy->startTLS(bundle.data, bundle.password));
    EXPECT_EQ(curl("one.test").output, "app");
}

TEST_F(ProxyTLS, AnUnreadableBundleChangesNothing) {
    auto bundle = bundleFor("one.test");
    running.run(proxy->startTLS(bundle.data, bundle.password));
    struct Case {
        std::string data, password, text;
    } cases[] = {
        {bundle.data, "marblecot", "Failed to load the TLS certificate for HTTPS (status -25293)."},
        {"not a bundle", bundle.password, "Failed to load the TLS certificate for HTTPS (status -26275)."},
    };
    for (const auto& c : cases) {
        try {
            running.run(proxy->startTLS(c.data, c.password));
            ADD_FAILURE() << "expected " << c.text;
        } catch (const QMProxyError& error) {
            EXPECT_EQ(std::string(error.what()), c.text);
        }
    }
    EXPECT_TRUE(proxy->isTLSRunning());
    EXPECT_EQ(curl("one.test").output, "app");
}

TEST_F(ProxyTLS, RequestsThroughTLSAreLogged) {
    std::mutex mutex;
    std::vector<QMLogEntry> entries;
    proxy->setRequestHandler([&](const QMLogEntry& entry) {
        std::lock_guard lock(mutex);
        entries.push_back(entry);
    });
    auto bundle = bundleFor("one.test");
    running.run(proxy->startTLS(bundle.data, bundle.password));
    ASSERT_EQ(curl("One.test", "/search?q=1").output, "app");
    std::lock_guard lock(mutex);
    ASSERT_EQ(entries.size(), 1u);
    const auto& entry = entries.front();
    EXPECT_EQ(entry.method, QMHTTPMethod::get);
    EXPECT_EQ(entry.path, "/search");
    EXPECT_EQ(entry.statusCode, 200);
    EXPECT_EQ(entry.responseSize, 3);
    EXPECT_EQ(entry.projectID, projectID);
    EXPECT_EQ(entry.requestHeaders, (std::map<std::string, std::string>{{"Host", "one.test"}}));
    EXPECT_EQ(entry.source, QMLogSource::proxy);
    EXPECT_GE(entry.duration, 0.0);
}

// HTTPS connections are served on the connection executors as plain ones are (not
// on the proxy's own executor), and both sockets of their relay send without delay.
TEST_F(ProxyTLS, ConnectionsRunOnTheConnectionExecutorsAndSendWithoutDelay) {
    qmtest::RunningContext workerA(1);
    qmtest::RunningContext workerB(1);
    const std::set<std::thread::id> workers{qmtest::threadOf(workerA), qmtest::threadOf(workerB)};
    running.run(proxy->stop());
    QMProxyServer::Options options;
    options.connectionExecutors = {workerA.executor(), workerB.executor()};
    makeProxy(options);
    std::mutex mutex;
    std::set<std::thread::id> served;
    proxy->setRequestHandler([&](const QMLogEntry&) {
        std::lock_guard lock(mutex);
        served.insert(std::this_thread::get_id());
    });
    auto bundle = bundleFor("one.test");
    running.run(proxy->startTLS(bundle.data, bundle.password));
    auto expected = TestBackend::responseFor("app");
    for (int i = 0; i < 4; ++i) {
        HeldTLSClient client(tlsPort);
        EXPECT_EQ(client.exchange("GET / HTTP/1.1\r\nHost: one.test\r\n\r\n", expected.size()), expected);
        EXPECT_EQ(qmtest::sendsWithoutDelay(tlsPort, client.localPort()), true) << "the client's socket";
        EXPECT_EQ(qmtest::sendsWithoutDelay(0, backend.port()), true) << "the socket to the project's server";
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(served, workers);
}

// A client that opens a connection and never finishes its handshake (says nothing,
// or stops part-way through its hello) is closed after the handshake limit, however
// long the limit for a request's first bytes is.
TEST_F(ProxyTLS, AHandshakeThatDoesNotFinishInTimeIsClosed) {
    running.run(proxy->stop());
    QMProxyServer::Options options;
    options.handshakeTimeout = 200ms;
    options.firstChunkTimeout = 60s;
    makeProxy(options);
    auto bundle = bundleFor("one.test");
    running.run(proxy->startTLS(bundle.data, bundle.password));
    struct Case {
        const char* name;
        std::string sent;
    } cases[] = {
        {"silent", ""},
        {"a hello cut short", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)},
    };
    for (const auto& c : cases) {
        qmtest::PlainClient client(tlsPort, 10s);
        ASSERT_TRUE(client.connected()) << c.name;
        client.send(c.sent);
        EXPECT_EQ(client.readToEnd(), "") << c.name;
        EXPECT_TRUE(client.sawEnd()) << c.name << ": still open after the receive limit";
    }
    for (int i = 0; i < 100 && proxy->openConnections() > 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(proxy->openConnections(), 0u);
    EXPECT_EQ(curl("one.test").output, "app");
}

// Megabytes through HTTPS while the receiving side reads slowly: the proxy's
// encrypted sends meet a full socket and wait for room, records arrive in pieces,
// and every byte arrives in order both ways. The server's end of its stream then
// reaches the client as the end of the connection.
// Once a connection is seen to be kept alive, the proxy waits for its next
// record without having the socket watched again, and reads first while bytes
// are still queued: requests one at a time, one in two records with a pause
// between, and two in one record all get their answers.
TEST_F(ProxyTLS, AKeptAliveConnectionCarriesManyExchangesWhateverTheirRecords) {
    auto bundle = bundleFor("one.test");
    running.run(proxy->startTLS(bundle.data, bundle.password));
    HeldTLSClient client(tlsPort);
    const auto expected = TestBackend::responseFor("app");
    const std::string request = "GET / HTTP/1.1\r\nHost: one.test\r\n\r\n";
    for (int i = 0; i < 20; ++i) ASSERT_EQ(client.exchange(request, expected.size()), expected) << "exchange " << i;
    for (int i = 0; i < 10; ++i) {
        client.send(request.substr(0, 12));
        std::this_thread::sleep_for(5ms);
        ASSERT_EQ(client.exchange(request.substr(12), expected.size()), expected) << "split exchange " << i;
    }
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(client.exchange(request + request, 2 * expected.size()), expected + expected) << "pair " << i;
}

TEST_F(ProxyTLS, LargeBodiesReachASlowReaderWholeAndInOrder) {
    auto bundle = bundleFor("big.test");
    running.run(proxy->startTLS(bundle.data, bundle.password));
    constexpr std::size_t bodySize = 6 * 1024 * 1024;
    const std::string body = qmtest::largeBody(bodySize);
    for (const bool upload : {false, true}) {
        SCOPED_TRACE(upload ? "to a server that reads slowly" : "to a client that reads slowly");
        qmtest::OneConnectionServer server(upload, body);
        proxy->register_("big.test", server.port(), projectID);

        asio::io_context io;
        asio::ssl::context context(asio::ssl::context::tls_client);
        asio::ssl::stream<asio::ip::tcp::socket> client(io, context);
        client.next_layer().open(asio::ip::tcp::v4());
        client.next_layer().set_option(asio::socket_base::receive_buffer_size(qmtest::OneConnectionServer::smallBuffer));
        timeval limit{30, 0};
        ::setsockopt(client.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        client.next_layer().connect({asio::ip::address_v4::loopback(), tlsPort});
        client.handshake(asio::ssl::stream_base::client);
        const auto readHead = [&client] {
            std::string head;
            char c;
            while (head.find("\r\n\r\n") == std::string::npos && asio::read(client, asio::buffer(&c, 1)) == 1) head += c;
            return head;
        };
        if (upload) {
            asio::write(client, asio::buffer("PUT /up HTTP/1.1\r\nHost: big.test\r\nContent-Length: " +
                                             std::to_string(bodySize) + "\r\n\r\n" + body));
            EXPECT_EQ(readHead(), "HTTP/1.1 204 No Content\r\n\r\n");
        } else {
            asio::write(client, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: big.test\r\n\r\n")));
            EXPECT_EQ(readHead().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
            std::string got;
            char piece[8192];
            boost::system::error_code ec;
            while (got.size() < bodySize) {
                auto n = client.read_some(asio::buffer(piece), ec);
                if (ec) break;
                got.append(piece, n);
                if (got.size() % (256 * 1024) < sizeof piece) std::this_thread::sleep_for(2ms);
            }
            ASSERT_EQ(got.size(), bodySize);
            EXPECT_TRUE(got == body);
        }
        // The server ended its side after its answer: the client sees the end.
        boost::system::error_code end;
        char more;
        EXPECT_EQ(client.read_some(asio::buffer(&more, 1), end), 0u);
        EXPECT_TRUE(end == asio::error::eof || end == asio::ssl::error::stream_truncated) << end.message();
        client.next_layer().close();
        server.join();
        if (upload) {
            ASSERT_EQ(server.got().size(), bodySize);
            EXPECT_TRUE(server.got() == body);
        }
    }
}

}  // namespace

// A server that refuses an upload after reading part of it and closes: curl over
// HTTPS still gets the refusal, every time.
TEST_F(ProxyTLS, AnEarlyRefusalOfAnUploadReachesTheClient) {
    qmtest::EarlyRefusingServer server;
    proxy->register_("upload.test", server.port(), projectID);
    auto bundle = bundleFor("upload.test");
    running.run(proxy->startTLS(bundle.data, bundle.password));
    qm::file::writeAtomically(dir / "body", qmtest::largeBody(32 * 1024 * 1024), 0600);
    const auto port = std::to_string(tlsPort);
    for (int i = 0; i < 4; ++i) {
        auto result = QMSubprocess::runSynchronously(
            "/usr/bin/curl",
            {"-sS", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}", "--cacert",
             (dir / "ssl" / "ca.pem").string(), "--resolve", "upload.test:" + port + ":127.0.0.1", "--data-binary",
             std::string("@") + (dir / "body").string(), "https://upload.test:" + port + "/up"},
            std::nullopt, {}, true, 30);
        EXPECT_EQ(result.output, "413") << "attempt " << i;
    }
}

// Certificate changes while clients keep connecting: the listener keeps running
// and takes each new identity, so no new connection is refused or reset, and the
// last identity is the one served.
TEST_F(ProxyTLS, CertificateChangesRefuseNoConnection) {
    const std::vector<QMPKCS12Bundle> bundles = {bundleFor("one.test"), bundleFor("two.test")};
    running.run(proxy->startTLS(bundles[0].data, bundles[0].password));
    const std::string request = "GET / HTTP/1.1\r\nHost: one.test\r\n\r\n";
    const auto expected = TestBackend::responseFor("app");
    std::atomic<bool> done{false};
    std::atomic<int> served{0}, failed{0};
    std::mutex mutex;
    std::string firstFailure;
    std::thread clients([&] {
        while (!done) {
            try {
                HeldTLSClient client(tlsPort);
                if (client.exchange(request, expected.size()) == expected) {
                    ++served;
                    continue;
                }
                std::lock_guard lock(mutex);
                if (firstFailure.empty()) firstFailure = "a wrong answer";
            } catch (const std::exception& error) {
                std::lock_guard lock(mutex);
                if (firstFailure.empty()) firstFailure = error.what();
            }
            ++failed;
        }
    });
    constexpr int changes = 30;
    for (int i = 1; i <= changes; ++i) {
        const auto& bundle = bundles[i % 2];
        running.run(proxy->startTLS(bundle.data, bundle.password));
        // Connections come and go across each change.
        const int before = served;
        while (served < before + 2 && failed == 0) std::this_thread::sleep_for(1ms);
    }
    done = true;
    clients.join();
    EXPECT_EQ(failed, 0) << firstFailure;
    EXPECT_GE(served, 2 * changes);
    EXPECT_TRUE(proxy->isTLSRunning());
    EXPECT_EQ(curl("one.test").output, "app");
    EXPECT_FALSE(curl("two.test").succeeded());
}
