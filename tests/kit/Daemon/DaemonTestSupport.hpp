#pragma once

// Helpers of the transport tests: a backend whose answers and events the test
// scripts, a server running on an io thread of its own, and a bare peer that speaks
// raw frames (to look at ids and to send what a well-behaved client never would).

#include "Daemon/QMDaemonBackend.hpp"
#include "Daemon/QMDaemonServer.hpp"
#include "Daemon/Transport/QMWorkerPool.hpp"
#include "Protocol/QMDaemonError.hpp"
#include "Protocol/QMDaemonRequest.hpp"
#include "Protocol/QMDaemonResponse.hpp"

#include "QMTestSupport.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace qmtest {

// Runs an operation on an io_context in this thread until it is done.
template <class T>
T runOn(boost::asio::io_context& io, qm::async<T> operation) {
    auto future = boost::asio::co_spawn(io, std::move(operation), boost::asio::use_future);
    io.restart();
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        io.run_one_for(std::chrono::milliseconds(10));
    return future.get();
}

class ScriptedBackend : public QMDaemonBackend {
public:
    // Answers every command with this function (run on the server's strand); by
    // default `ok`.
    std::function<qm::async<QMDaemonResult>(const QMDaemonCommand&)> answer;

    qm::async<QMDaemonResult> handle(QMDaemonCommand command) override {
        {
            std::lock_guard lock(mutex_);
            handled_.push_back(command);
        }
        if (answer) co_return co_await answer(command);
        co_return QMDaemonResult::ok();
    }
    std::shared_ptr<QMEventStream> eventStream() override { return stream_; }
    std::shared_ptr<QMEventInterest> eventInterest() override { return interest; }
    qm::async<std::shared_ptr<const QMFullStatus>> statusSnapshot() override {
        ++snapshotsAsked;
        std::lock_guard lock(mutex_);
        co_return sharedStatus_;
    }
    std::atomic<int> snapshotsAsked = 0;

    // The status `statusSnapshot` shares; none (the default): `status` goes through `handle`.
    void shareStatus(std::shared_ptr<const QMFullStatus> status) {
        std::lock_guard lock(mutex_);
        sharedStatus_ = std::move(status);
    }
    // Whether `publishedStatus` offers the shared status too (by default it offers none).
    std::atomic<bool> publishes = false;
    std::shared_ptr<const QMFullStatus> publishedStatus() override {
        if (!publishes) return nullptr;
        std::lock_guard lock(mutex_);
        return sharedStatus_;
    }

    // What the server reports about subscribers; `emit` sends regardless.
    std::shared_ptr<QMEventInterest> interest = std::make_shared<QMEventInterest>();

    void emit(QMEvent event) { stream_->yield(std::move(event)); }
    std::vector<QMDaemonCommand> handled() const {
        std::lock_guard lock(mutex_);
        return handled_;
    }

private:
    std::shared_ptr<QMEventStream> stream_ = std::make_shared<QMEventStream>();
    mutable std::mutex mutex_;
    std::vector<QMDaemonCommand> handled_;
    std::shared_ptr<const QMFullStatus> sharedStatus_;
};

// A started server over a scripted backend, on an io thread of its own. As the
// daemon serves them, its connections are served on two connection threads, unless
// the options give reply encoders (then they are served on the server's strand).
class RunningServer {
public:
    explicit RunningServer(QMDaemonServer::Options options = {}, std::string version = "1.23.0",
                           std::string build = "1700000000-4242")
        : socketPath_((dir_ / "sock/daemon.sock").string()) {
        work_.emplace(io_.get_executor());
        thread_ = std::thread([this] { io_.run(); });
        backend = std::make_shared<ScriptedBackend>();
        if (options.replyEncoders.empty() && options.connectionThreads.empty()) {
            connectionThreads_.emplace(2);
            options.connectionThreads = connectionThreads_->executors();
        }
        server = std::make_shared<QMDaemonServer>(io_.get_executor(), backend, socketPath_, version, build, options);
        run(server->start());
    }
    ~RunningServer() {
        run(server->stop());
        work_.reset();
        io_.stop();
        thread_.join();
        if (connectionThreads_) {
            connectionThreads_->close();
            // What the server's loop still holds of the connections (an accept that
            // has just ended, a connection's last turn) goes while their threads'
            // contexts are there, as the daemon does at its end.
            io_.restart();
            io_.poll();
        }
        // Everything bound to the io_context goes before it.
        server.reset();
        backend.reset();
        connectionThreads_.reset();
    }

    template <class T>
    T run(qm::async<T> operation) {
        return boost::asio::co_spawn(io_, std::move(operation), boost::asio::use_future).get();
    }

    const std::string& socketPath() const { return socketPath_; }
    boost::asio::io_context& io() { return io_; }

    // The server's open connections, counted on its strand.
    std::size_t peerCount() {
        return run([](std::shared_ptr<QMDaemonServer> server) -> qm::async<std::size_t> {
            co_return co_await qm::onStrand(server->strand(),
                                            [](std::shared_ptr<QMDaemonServer> server) -> qm::async<std::size_t> {
                                                co_return server->peerCount();
                                            }(server));
        }(server));
    }

    std::shared_ptr<ScriptedBackend> backend;
    std::shared_ptr<QMDaemonServer> server;

private:
    TempDir dir_;
    std::string socketPath_;
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::thread thread_;
    std::optional<QMWorkerPool> connectionThreads_;
};

// A peer that writes and reads raw frames with blocking calls.
class RawPeer {
public:
    explicit RawPeer(const std::string& path) : socket_(io_) {
        socket_.connect(boost::asio::local::stream_protocol::endpoint(path));
    }

    void writeBytes(const std::string& bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }
    QMUUID request(QMDaemonCommand command) {
        auto id = QMUUID::random();
        writeBytes(qm::frame::encodeMessage(QMDaemonRequest{id, std::move(command)}));
        return id;
    }
    // The next response; none when the daemon closed the connection.
    std::optional<QMDaemonResponse> read() {
        std::string header(4, '\0');
        boost::system::error_code ec;
        boost::asio::read(socket_, boost::asio::buffer(header), ec);
        if (ec) return std::nullopt;
        std::string body(qm::frame::bodyLength(header), '\0');
        boost::asio::read(socket_, boost::asio::buffer(body), ec);
        if (ec) return std::nullopt;
        return qm::frame::decodeMessage<QMDaemonResponse>(body);
    }
    // True when the daemon closed the connection before any further byte.
    bool closedByDaemon() {
        char byte;
        boost::system::error_code ec;
        std::size_t n = socket_.read_some(boost::asio::buffer(&byte, 1), ec);
        return n == 0 && ec;
    }
    boost::asio::local::stream_protocol::socket& socket() { return socket_; }

private:
    boost::asio::io_context io_;
    boost::asio::local::stream_protocol::socket socket_;
};

inline std::string eventName(const QMDaemonResponse& response) {
    auto* event = std::get_if<QMDaemonResult::Event>(&response.result.value);
    if (!event) return "(no event)";
    return std::string(std::visit([](const auto& c) { return std::decay_t<decltype(c)>::caseName; }, event->_0.value));
}

inline QMEvent logLine(std::string text) {
    return QMEvent::logLine(QMServiceRef::server(QMUUID::random()), std::move(text));
}

}  // namespace qmtest
