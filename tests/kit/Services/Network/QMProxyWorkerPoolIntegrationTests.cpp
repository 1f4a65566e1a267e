#include "Daemon/Transport/QMWorkerPool.hpp"
#include "NetworkTestSupport.hpp"
#include "QMTestSupport.hpp"
#include "Services/Network/QMProxyServer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

using namespace std::chrono_literals;

// The daemon serves proxy connections on a worker pool whose threads end when
// idle: a connection that comes after they ended starts one again and is served
// in full, relayed or answered by the proxy itself.
TEST(QMProxyWorkerPoolIntegrationTests, ConnectionsAfterTheWorkersEndedAreServed) {
    qmtest::RunningContext running{2};
    QMWorkerPool pool(2, 5ms);
    QMProxyServer::Options options;
    options.connectionExecutors = pool.executors();
    const auto port = qmtest::freeTCPPort();
    auto proxy = std::make_shared<QMProxyServer>(running.executor(), port, qmtest::freeTCPPort(), options);
    running.run(proxy->start());
    qmtest::TestBackend backend(running.context(), "pooled");
    proxy->register_("pooled.test", backend.port(), QMUUID::random());
    const auto relayed = qmtest::TestBackend::responseFor("pooled");

    for (int round = 0; round < 3; ++round) {
        {
            qmtest::PlainClient client(port);
            ASSERT_TRUE(client.connected());
            client.send("GET / HTTP/1.1\r\nHost: pooled.test\r\n\r\n");
            EXPECT_EQ(client.read(relayed.size()), relayed) << "round " << round;
            // Two exchanges on one connection: both directions keep relaying.
            client.send("GET /again HTTP/1.1\r\nHost: pooled.test\r\n\r\n");
            EXPECT_EQ(client.read(relayed.size()), relayed) << "round " << round;
        }
        {
            qmtest::PlainClient client(port);
            client.send("GET / HTTP/1.1\r\nHost: nobody.test\r\n\r\n");
            EXPECT_EQ(client.readToEnd(), QMProxyServer::unknownHostResponse("nobody.test")) << "round " << round;
        }
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (pool.threadCount() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
        ASSERT_EQ(pool.threadCount(), 0u) << "the workers end once their connections closed";
    }
    running.run(proxy->stop());
}
