// Load on a running quillmered's socket ($QM_DAEMON_SOCKET), for the benchmark
// scripts. Every reply is decoded and checked; a wrong one ends the run with an
// error (exit status 1) instead of a figure.
//
//   qm-daemon-load ping <connections> <requests per connection> [client threads]
//   qm-daemon-load status <connections> <requests per connection> <projects> [client threads]
//       -> "<replies/s> <microseconds per reply> <client processor seconds>
//           <client processor microseconds per reply>"
//      Each connection sends its next request once the last was answered (no
//      pipelining), as redis-benchmark does with its default -P 1. The connections
//      are spread over the client threads (one unless told), each driving its own
//      with poll(). A ping is answered with the daemon's pong; a status must list
//      exactly <projects> projects. Every reply is checked, cheaply where it can
//      be: a connection's first reply is decoded whole, and a later one whose
//      bytes are the same but for the request's id (the daemon answers the same
//      status while nothing changes) is the same answer; any other is decoded
//      whole again. So the client's own time per reply stays small beside the
//      daemon's, and it prints it.
//   qm-daemon-load mail <messages> <timeout seconds>
//      Subscribes to mail events, prints "ready", and ends once <messages>
//      mailReceived events have arrived ("announced N", then "mail events
//      <mailReceived> <mailChanged> <bytes of their frames>"), or fails at the
//      time-out.

#include "Core/QMUUID.hpp"
#include "Protocol/QMDaemonCommand.hpp"
#include "Protocol/QMDaemonFraming.hpp"
#include "Protocol/QMDaemonRequest.hpp"
#include "Protocol/QMDaemonResponse.hpp"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

int connectSocket() {
    const char* path = std::getenv("QM_DAEMON_SOCKET");
    if (!path) throw std::runtime_error("QM_DAEMON_SOCKET is not set");
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error(std::string("cannot connect to ") + path + ": " + std::strerror(errno));
    return fd;
}

void writeAll(int fd, const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        auto sent = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) throw std::runtime_error(std::string("write to the daemon failed: ") + std::strerror(errno));
        at += static_cast<std::size_t>(sent);
    }
}

// One connection's bytes as they arrive, cut into frame bodies.
struct Reader {
    std::string buffer;
    std::size_t consumed = 0;

    // Reads what is there; false when the daemon closed the connection.
    bool fill(int fd) {
        if (consumed > 0 && consumed == buffer.size()) buffer.clear(), consumed = 0;
        char chunk[65536];
        auto got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) return true;
        if (got <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(got));
        return true;
    }
    // The next whole frame's body, or false when it has not all arrived.
    bool next(std::string_view& body) {
        std::string_view rest(buffer.data() + consumed, buffer.size() - consumed);
        if (rest.size() < qm::frame::headerByteCount) return false;
        auto length = qm::frame::bodyLength(rest.substr(0, qm::frame::headerByteCount));
        if (rest.size() < qm::frame::headerByteCount + length) return false;
        body = rest.substr(qm::frame::headerByteCount, length);
        consumed += qm::frame::headerByteCount + length;
        return true;
    }
    // Reads until a whole frame is there.
    std::string_view wait(int fd) {
        std::string_view body;
        while (!next(body))
            if (!fill(fd)) throw std::runtime_error("the daemon closed the connection");
        return body;
    }
};

struct Check {
    const char* what;
    std::size_t projects;  // for a status
};

// Throws unless `body` is the right reply to the request with `id`.
void checkReply(std::string_view body, const QMUUID& id, const Check& check) {
    auto response = qm::frame::decodeMessage<QMDaemonResponse>(body);
    if (response.id != id) throw std::runtime_error("a reply carries another request's id");
    if (std::holds_alternative<QMDaemonResult::Failure>(response.result.value))
        throw std::runtime_error(std::string("the daemon failed a ") + check.what);
    if (std::string_view(check.what) == "ping") {
        auto* pong = std::get_if<QMDaemonResult::Pong>(&response.result.value);
        if (!pong || pong->version.empty()) throw std::runtime_error("a ping was not answered with a pong");
        return;
    }
    auto* status = std::get_if<QMDaemonResult::Status>(&response.result.value);
    if (!status) throw std::runtime_error("a status was not answered with a status");
    if (status->_0.projects.size() != check.projects)
        throw std::runtime_error("a status listed " + std::to_string(status->_0.projects.size()) + " projects, not " +
                                 std::to_string(check.projects));
}

// Checks `body` as checkReply does; `reference` is the last reply decoded on the
// connection, whose bytes past the id a reply may repeat instead.
void checkReplyCheaply(std::string_view body, const QMUUID& id, const Check& check, std::string& reference) {
    constexpr std::string_view idPrefix = R"({"id":")";
    constexpr std::size_t idEnd = idPrefix.size() + 36;
    if (!reference.empty() && body.size() == reference.size() && body.size() > idEnd && body.starts_with(idPrefix) &&
        body.substr(idPrefix.size(), 36) == id.uuidString() &&
        body.substr(idEnd) == std::string_view(reference).substr(idEnd))
        return;
    checkReply(body, id, check);
    reference.assign(body);
}

// One client thread's connections, each making `perConnection` round trips.
class Driver {
public:
    Driver(std::vector<int> fds, int perConnection, const QMDaemonCommand& command, Check check)
        : fds_(std::move(fds)), connections_(fds_.size()), perConnection_(perConnection), check_(check) {
        for (auto& connection : connections_)
            for (int i = 0; i < perConnection; ++i) {
                auto id = QMUUID::random();
                connection.requests.emplace_back(id, qm::frame::encodeMessage(QMDaemonRequest{id, command}));
            }
    }

    // Empty when every reply was right, else what was wrong.
    std::string run(const std::atomic<bool>& failed) {
        try {
            std::vector<pollfd> polls;
            for (int fd : fds_) polls.push_back({fd, POLLIN, 0});
            for (std::size_t i = 0; i < fds_.size(); ++i) writeAll(fds_[i], connections_[i].requests[0].second);
            std::size_t open = fds_.size();
            while (open > 0 && !failed) {
                if (::poll(polls.data(), polls.size(), 10000) <= 0) throw std::runtime_error("no reply within 10 s");
                for (std::size_t i = 0; i < polls.size(); ++i) {
                    if (polls[i].fd < 0 || !(polls[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                    auto& connection = connections_[i];
                    if (!connection.reader.fill(fds_[i])) throw std::runtime_error("the daemon closed a connection");
                    std::string_view body;
                    while (connection.reader.next(body)) {
                        checkReplyCheaply(body, connection.requests[connection.answered].first, check_,
                                          connection.reference);
                        if (++connection.answered == perConnection_) {
                            polls[i].fd = -1;
                            --open;
                        } else {
                            writeAll(fds_[i], connection.requests[connection.answered].second);
                        }
                    }
                }
            }
            return {};
        } catch (const std::exception& e) {
            return e.what();
        }
    }

private:
    struct Connection {
        Reader reader;
        std::string reference;
        std::vector<std::pair<QMUUID, std::string>> requests;
        int answered = 0;
    };
    std::vector<int> fds_;
    std::vector<Connection> connections_;
    int perConnection_;
    Check check_;
};

double processorSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int roundTrips(const QMDaemonCommand& command, const Check& check, int connections, int perConnection, int threads) {
    std::vector<int> fds;
    for (int i = 0; i < connections; ++i) fds.push_back(connectSocket());
    threads = std::clamp(threads, 1, connections);
    std::vector<std::vector<int>> shares(static_cast<std::size_t>(threads));
    for (std::size_t i = 0; i < fds.size(); ++i) shares[i % shares.size()].push_back(fds[i]);
    std::atomic<bool> failed{false};
    std::vector<std::string> errors(shares.size());
    // Every request is encoded before the clock starts; then the threads are let
    // go together.
    std::vector<std::unique_ptr<Driver>> drivers;
    for (auto& share : shares) drivers.push_back(std::make_unique<Driver>(share, perConnection, command, check));
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < drivers.size(); ++t)
        workers.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            errors[t] = drivers[t]->run(failed);
            if (!errors[t].empty()) failed = true;
        });
    const double cpuBefore = processorSeconds();
    const auto start = Clock::now();
    go = true;
    for (auto& worker : workers) worker.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    double cpu = processorSeconds() - cpuBefore;
    for (int fd : fds) ::close(fd);
    for (const auto& error : errors)
        if (!error.empty()) {
            std::fprintf(stderr, "qm-daemon-load: %s\n", error.c_str());
            return 1;
        }
    double replies = static_cast<double>(connections) * perConnection;
    std::printf("%.0f %.2f %.3f %.2f\n", replies / seconds, seconds * 1e6 / replies * connections, cpu,
                cpu * 1e6 / replies);
    return 0;
}

int mailEvents(long messages, int timeoutSeconds) {
    int fd = connectSocket();
    Reader reader;
    auto id = QMUUID::random();
    writeAll(fd, qm::frame::encodeMessage(QMDaemonRequest{id, QMDaemonCommand::subscribe(QMEventKind::mail)}));
    for (;;) {
        auto response = qm::frame::decodeMessage<QMDaemonResponse>(reader.wait(fd));
        if (response.id != id || std::holds_alternative<QMDaemonResult::Event>(response.result.value)) continue;
        if (!std::holds_alternative<QMDaemonResult::Ok>(response.result.value))
            throw std::runtime_error("the daemon refused the mail subscription");
        break;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    long announced = 0;
    long mailboxes = 0;
    std::size_t eventBytes = 0;
    pollfd poll{fd, POLLIN, 0};
    while (announced < messages) {
        std::string_view body;
        while (announced < messages && reader.next(body)) {
            auto response = qm::frame::decodeMessage<QMDaemonResponse>(body);
            auto* event = std::get_if<QMDaemonResult::Event>(&response.result.value);
            if (!event) continue;
            const bool received = std::holds_alternative<QMEvent::MailReceived>(event->_0.value);
            const bool changed = std::holds_alternative<QMEvent::MailChanged>(event->_0.value);
            if (received) ++announced;
            if (changed) ++mailboxes;
            if (received || changed) eventBytes += body.size();
        }
        if (announced >= messages) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || ::poll(&poll, 1, static_cast<int>(left)) <= 0) {
            std::fprintf(stderr, "qm-daemon-load: %ld of %ld messages announced before the time-out\n", announced,
                         messages);
            return 1;
        }
        if (!reader.fill(fd)) throw std::runtime_error("the daemon closed the connection");
    }
    std::printf("announced %ld\nmail events %ld %ld %zu\n", announced, announced, mailboxes, eventBytes);
    ::close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "ping" && argc >= 4)
            return roundTrips(QMDaemonCommand{QMDaemonCommand::Ping{}}, {"ping", 0}, std::atoi(argv[2]),
                              std::atoi(argv[3]), argc > 4 ? std::atoi(argv[4]) : 1);
        if (mode == "status" && argc >= 5)
            return roundTrips(QMDaemonCommand::status(), {"status", static_cast<std::size_t>(std::atol(argv[4]))},
                              std::atoi(argv[2]), std::atoi(argv[3]), argc > 5 ? std::atoi(argv[5]) : 1);
        if (mode == "mail" && argc >= 4) return mailEvents(std::atol(argv[2]), std::atoi(argv[3]));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qm-daemon-load: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: qm-daemon-load ping|status|mail ... (see the top of bench/tools/qm-daemon-load.cpp)\n");
    return 2;
}
