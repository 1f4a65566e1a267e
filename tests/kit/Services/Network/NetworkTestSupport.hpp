#pragma once

// Helpers of the network service tests: an io_context running on its own threads,
// a small HTTP backend on a free loopback port and a plain blocking client.

#include "Core/Async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qmtest {

// An io_context served by `threads` threads until destroyed.
class RunningContext {
public:
    explicit RunningContext(int threads = 2) : guard_(context_.get_executor()) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
    }
    ~RunningContext() {
        guard_.reset();
        context_.stop();
        for (auto& t : threads_) t.join();
    }
    boost::asio::io_context& context() { return context_; }
    qm::Executor executor() { return context_.get_executor(); }

    // Runs a coroutine on the context and waits for its result.
    template <class T>
    T run(qm::async<T> task) {
        return boost::asio::co_spawn(context_, std::move(task), boost::asio::use_future).get();
    }

private:
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

// The id of the thread that runs a single-threaded context.
inline std::thread::id threadOf(RunningContext& context) {
    return context.run([]() -> qm::async<std::thread::id> { co_return std::this_thread::get_id(); }());
}

// A tiny HTTP server: answers every request head it reads to its end with
// "HTTP/1.1 200 OK" and its name as the body; remembers what it received. With
// `closeAfterResponse` it closes the connection after its first answer.
class TestBackend {
public:
    // `address`: where it listens (the IPv6 loopback address alone, say).
    TestBackend(boost::asio::io_context& context, std::string name, bool closeAfterResponse = false,
                boost::asio::ip::address address = boost::asio::ip::address_v4::loopback())
        : acceptor_(std::make_shared<boost::asio::ip::tcp::acceptor>(context, boost::asio::ip::tcp::endpoint{address, 0})),
          name_(std::move(name)),
          closeAfterResponse_(closeAfterResponse) {
        port_ = acceptor_->local_endpoint().port();
        boost::asio::co_spawn(context, acceptLoop(acceptor_, name_, closeAfterResponse_, state_), boost::asio::detached);
    }
    ~TestBackend() {
        boost::system::error_code ignored;
        acceptor_->close(ignored);
    }
    std::uint16_t port() const { return port_; }
    std::string received() const {
        std::lock_guard lock(state_->mutex);
        return state_->received;
    }
    static std::string responseFor(const std::string& name) {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(name.size()) + "\r\n\r\n" + name;
    }

private:
    struct State {
        std::mutex mutex;
        std::string received;
    };

    // Holds what it uses: an accept that completed as the backend went away
    // resumes after it.
    static qm::async<void> acceptLoop(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor, std::string name,
                                      bool closeAfter, std::shared_ptr<State> state) {
        for (;;) {
            boost::system::error_code ec;
            auto socket = co_await acceptor->async_accept(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            if (ec) co_return;
            boost::asio::co_spawn(socket.get_executor(), serve(name, closeAfter, state, std::move(socket)),
                                  boost::asio::detached);
        }
    }
    static qm::async<void> serve(std::string name, bool closeAfter, std::shared_ptr<State> state,
                                 boost::asio::ip::tcp::socket socket) {
        std::string pending;
        char buffer[4096];
        for (;;) {
            boost::system::error_code ec;
            auto n = co_await socket.async_read_some(boost::asio::buffer(buffer), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            if (ec) co_return;
            {
                std::lock_guard lock(state->mutex);
                state->received.append(buffer, n);
            }
            pending.append(buffer, n);
            // A head ends at an empty line (CR LF CR LF, or LF LF from a client
            // that ends its lines with LF alone).
            for (;;) {
                const auto crlf = pending.find("\r\n\r\n"), lf = pending.find("\n\n");
                if (crlf == std::string::npos && lf == std::string::npos) break;
                pending.erase(0, std::min(crlf == std::string::npos ? pending.size() : crlf + 4,
                                          lf == std::string::npos ? pending.size() : lf + 2));
                auto response = responseFor(name);
                co_await boost::asio::async_write(socket, boost::asio::buffer(response), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
                if (closeAfter) {
                    socket.close(ec);
                    co_return;
                }
            }
        }
    }

    std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    std::uint16_t port_ = 0;
    std::string name_;
    bool closeAfterResponse_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A blocking TCP client on 127.0.0.1 with a receive time limit.
class PlainClient {
public:
    explicit PlainClient(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~PlainClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    std::uint16_t localPort() const {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }
    // `flags` as send() takes them (MSG_MORE, MSG_OOB).
    void send(const std::string& bytes, int flags = 0) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | flags);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }
    // Ends what this client sends (the peer reads the end of the stream).
    void endSending() { ::shutdown(fd_, SHUT_WR); }
    // Reads until `count` bytes came, the peer closed or the time limit passed.
    std::string read(std::size_t count) {
        std::string out;
        char buffer[4096];
        while (out.size() < count) {
            auto n = ::recv(fd_, buffer, std::min(sizeof buffer, count - out.size()), 0);
            if (n <= 0) {
                sawEnd_ = n == 0;
                break;
            }
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }
    // Reads until the peer closes (or the time limit).
    std::string readToEnd() { return read(SIZE_MAX); }
    // The last read ended because the peer closed the connection.
    bool sawEnd() const { return sawEnd_; }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool sawEnd_ = false;
};

// Whether the TCP socket of this process that connects these two loopback ports
// (either may be 0 for any) sends without delay (TCP_NODELAY); none without such a
// socket.
inline std::optional<bool> sendsWithoutDelay(std::uint16_t localPort, std::uint16_t peerPort) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        int fd = 0;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (...) {
            continue;
        }
        sockaddr_in local{}, peer{};
        socklen_t localLength = sizeof local, peerLength = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 || local.sin_family != AF_INET)
            continue;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) continue;
        if (localPort && ntohs(local.sin_port) != localPort) continue;
        if (peerPort && ntohs(peer.sin_port) != peerPort) continue;
        int value = 0;
        socklen_t valueLength = sizeof value;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &valueLength) != 0) continue;
        return value != 0;
    }
    return std::nullopt;
}

// Bytes for large transfers: printable, so that the first chunk of an upload reads
// as text as it must, and never repeating within a relay chunk.
inline std::string largeBody(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('!' + (i * 31 + i / 65536) % 90);
    return body;
}

// Reads `count` bytes (fewer at the end of the stream) in small pieces, pausing
// now and then, so that the sender meets a full receive buffer.
inline std::string recvSlowly(int fd, std::size_t count) {
    std::string got;
    char piece[8192];
    while (got.size() < count) {
        auto n = ::recv(fd, piece, std::min(sizeof piece, count - got.size()), 0);
        if (n <= 0) break;
        got.append(piece, static_cast<std::size_t>(n));
        if (got.size() % (256 * 1024) < sizeof piece) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return got;
}

// Reads up to and with the empty line that ends an HTTP head.
inline std::string recvHead(int fd) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
    return head;
}

inline bool sendAllBytes(int fd, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// A project's server that takes one connection on a thread of its own, with a
// small receive buffer: for an upload it reads `body` slowly and answers 204, for
// a download it answers 200 with `body`; then it ends its side and waits for the
// other's end.
class OneConnectionServer {
public:
    static constexpr int smallBuffer = 32 * 1024;
    OneConnectionServer(bool upload, const std::string& body) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The receive buffer is set before the connection exists (the accepted
        // socket inherits it): shrunk later, it would stall the window.
        ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &smallBuffer, sizeof smallBuffer);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 4);
        timeval waitLimit{30, 0};  // an accept that nothing reaches ends too
        ::setsockopt(listener_, SOL_SOCKET, SO_RCVTIMEO, &waitLimit, sizeof waitLimit);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, upload, &body] {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            recvHead(fd);
            if (upload) {
                got_ = recvSlowly(fd, body.size());
                sendAllBytes(fd, "HTTP/1.1 204 No Content\r\n\r\n");
            } else {
                sendAllBytes(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                     body);
            }
            ::shutdown(fd, SHUT_WR);
            char sink[256];
            while (::recv(fd, sink, sizeof sink, 0) > 0) {
            }
            ::close(fd);
        });
    }
    ~OneConnectionServer() {
        join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    // What an upload brought, once joined.
    const std::string& got() const { return got_; }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::string got_;
};

// A project's server that refuses uploads early, as servers with a size limit
// do: for each connection (one after another, on a thread of its own) it reads
// the head and `readFirst` bytes of the body, answers 413 and closes with the
// rest of the body unread, so its kernel resets the connection.
class EarlyRefusingServer {
public:
    static constexpr const char* answer =
        "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 9\r\nConnection: close\r\n\r\ntoo large";
    explicit EarlyRefusingServer(std::size_t readFirst = 256 * 1024) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 16);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, readFirst] {
            for (;;) {
                const int fd = ::accept(listener_, nullptr, nullptr);
                if (fd < 0) return;
                recvHead(fd);
                std::string body;
                char piece[8192];
                while (body.size() < readFirst) {
                    auto n = ::recv(fd, piece, std::min(sizeof piece, readFirst - body.size()), 0);
                    if (n <= 0) break;
                    body.append(piece, static_cast<std::size_t>(n));
                }
                sendAllBytes(fd, answer);
                ::close(fd);
                ++served_;
            }
        });
    }
    ~EarlyRefusingServer() {
        // Wakes the accept, which then fails and ends the thread.
        ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }
    int served() const { return served_.load(); }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<int> served_{0};
};

}  // namespace qmtest
