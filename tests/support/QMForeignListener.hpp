#pragma once

// A TCP listener on 127.0.0.1 that belongs to another account (`nobody`), as a
// program of another user on the machine that took a project's port. It runs
// in a child process that drops to uid and gid 65534 before it makes its
// socket, answers every connection with a fixed HTTP reply, and counts in a
// pipe each connection that sent it anything. Only root can make one.
//
// One that `handsOverPort` takes a single connection, then closes its listening
// socket (the port may be listened on again) and keeps that connection open,
// saying nothing, until it goes: a stranger that took a connection just before
// the project's server came back on the port.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

namespace qmtest {

class ForeignListener {
public:
    static constexpr const char* reply = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\nstranger";

    static bool possible() { return ::geteuid() == 0; }

    // Listens on `port` of 127.0.0.1 (of ::1 alone with `ipv6`) as `nobody`;
    // ready() tells whether it does.
    explicit ForeignListener(std::uint16_t port, bool handsOverPort = false, bool ipv6 = false) {
        int ready[2], seen[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        if (::pipe2(seen, O_CLOEXEC | O_NONBLOCK) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) serve(port, ready[1], seen[1], handsOverPort, ipv6);  // never returns
        ::close(ready[1]);
        ::close(seen[1]);
        seen_ = seen[0];
        char answer = 0;
        pollfd wait{ready[0], POLLIN, 0};
        if (pid_ > 0 && ::poll(&wait, 1, 10000) == 1 && ::read(ready[0], &answer, 1) == 1) ready_ = answer == 'y';
        ::close(ready[0]);
    }
    ~ForeignListener() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (seen_ >= 0) ::close(seen_);
    }
    ForeignListener(const ForeignListener&) = delete;
    ForeignListener& operator=(const ForeignListener&) = delete;

    bool ready() const { return ready_; }
    // The connections so far that sent the listener any byte (that it took, when
    // it hands its port over).
    int requestsReceived() {
        char buffer[64];
        ssize_t n;
        while ((n = ::read(seen_, buffer, sizeof buffer)) > 0) received_ += static_cast<int>(n);
        return received_;
    }

private:
    // In the child: only system calls from here on.
    [[noreturn]] static void serve(std::uint16_t port, int ready, int seen, bool handsOverPort, bool ipv6) {
        const bool dropped = ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
        int listener = dropped ? ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0) : -1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_in6 address6{};
        address6.sin6_family = AF_INET6;
        address6.sin6_port = htons(port);
        address6.sin6_addr = in6addr_loopback;
        const int on = 1;
        if (listener >= 0) ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (listener >= 0 && ipv6) ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        const bool bound = listener >= 0 && (ipv6 ? ::bind(listener, reinterpret_cast<sockaddr*>(&address6), sizeof address6)
                                                  : ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address)) == 0;
        const bool listening = bound &&
                               ::listen(listener, 16) == 0;
        const char answer = listening ? 'y' : 'n';
        (void)!::write(ready, &answer, 1);
        if (!listening) ::_exit(1);
        if (handsOverPort) {
            // The connection taken stays open with the process.
            while (::accept(listener, nullptr, nullptr) < 0) {
            }
            ::close(listener);
            (void)!::write(seen, "a", 1);
            for (;;) ::pause();
        }
        for (;;) {
            const int connection = ::accept(listener, nullptr, nullptr);
            if (connection < 0) continue;
            char buffer[4096];
            if (::recv(connection, buffer, sizeof buffer, 0) > 0) {
                (void)!::write(seen, "r", 1);
                (void)!::send(connection, reply, std::strlen(reply), MSG_NOSIGNAL);
            }
            ::close(connection);
        }
    }

    pid_t pid_ = -1;
    int seen_ = -1;
    bool ready_ = false;
    int received_ = 0;
};

}  // namespace qmtest
