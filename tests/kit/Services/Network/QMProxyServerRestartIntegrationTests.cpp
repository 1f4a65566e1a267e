// The proxy's listeners are stopped and started again and again: a lifetime that
// a plain build survives by luck, and the sanitizer run (make sanitize) checks.

#include "Core/Async.hpp"
#include "Services/Network/QMProxyServer.hpp"

#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <string>
#include <thread>

namespace asio = boost::asio;

namespace {

// An io_context run by one thread for the test's lifetime.
struct Running {
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::thread thread{[this] { context.run(); }};
    ~Running() {
        work.reset();
        context.stop();
        thread.join();
    }
};

// The proxy's own answer to a request for a name it does not know.
std::string askFor(std::uint16_t port, const std::string& host) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), port});
    const std::string request = "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    std::string answer;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(answer), ec);
    return answer.substr(0, answer.find("\r\n"));
}

}  // namespace

// Each start passed a temporary straight into a co_await, which g++ 12 destroys
// one time too many: the proxy was freed while its owner still held it.
TEST(QMProxyServerRestartTests, StopAndStartTenTimesKeepsTheProxyWhole) {
    Running running;
    const auto port = qmtest::freeTCPPort();
    auto proxy = std::make_shared<QMProxyServer>(running.context.get_executor(), port, qmtest::freeTCPPort());
    qm::runBlocking(running.context.get_executor(), proxy->start());
    for (int cycle = 0; cycle < 10; ++cycle) {
        SCOPED_TRACE(cycle);
        qm::runBlocking(running.context.get_executor(), proxy->stop());
        EXPECT_FALSE(proxy->isRunning());
        qm::runBlocking(running.context.get_executor(), proxy->start());
        EXPECT_TRUE(proxy->isRunning());
        EXPECT_EQ(askFor(port, "nobody.test"), "HTTP/1.1 502 Bad Gateway");
    }
    qm::runBlocking(running.context.get_executor(), proxy->stop());
}
