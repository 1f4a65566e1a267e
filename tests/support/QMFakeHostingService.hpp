#pragma once

// A stand-in for the hosting service in tests: an HTTP server on 127.0.0.1
// (ephemeral port) with scripted answers, recording every request, and a
// WebSocket relay at any path ending in "/_agent". Runs on a thread of its own.

#include "Core/Async.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qmtest {

struct FakeRequest {
    std::string method;
    std::string target;  // path and query as received
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    std::string header(const std::string& lowerName) const {
        auto it = headers.find(lowerName);
        return it == headers.end() ? std::string() : it->second;
    }
};

struct FakeReply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    // Closes the connection without answering.
    bool drop = false;

    static FakeReply json(int status, std::string body) {
        FakeReply reply;
        reply.status = status;
        reply.body = std::move(body);
        return reply;
    }
    static FakeReply text(int status, std::string body, std::string contentType) {
        FakeReply reply = json(status, std::move(body));
        reply.contentType = std::move(contentType);
        return reply;
    }
};

// A certificate chain and its key (PEM files) for serving over TLS.
struct TLSIdentity {
    std::filesystem::path certificateFile;
    std::filesystem::path keyFile;
};

class FakeHostingService {
public:
    using Handler = std::function<FakeReply(const FakeRequest&)>;

    explicit FakeHostingService(Handler handler = {}, std::optional<TLSIdentity> tls = std::nullopt);
    ~FakeHostingService();
    FakeHostingService(const FakeHostingService&) = delete;
    FakeHostingService& operator=(const FakeHostingService&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string baseURL() const;
    // "ws://127.0.0.1:<port>"
    std::string relayURL() const;
    // With TLS: the host name the last client named (SNI); empty when none.
    std::string serverName() const;

    void setHandler(Handler handler);
    std::vector<FakeRequest> requests() const;
    void clearRequests();

    // The relay. An agent's upgrade is answered with `agentStatus` when set
    // (refusing it), else accepted.
    void refuseAgents(std::optional<int> status);
    // Waits for an agent to connect; its upgrade request, or none on timeout.
    std::optional<FakeRequest> waitForAgent(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Sends a text frame to the connected agent.
    void sendToAgent(const std::string& text);
    // Sends bytes as they are on the agent's connection, in order with the
    // frames: a frame of any form, well made or not.
    void sendRawToAgent(const std::string& bytes);
    // The next text frame from the agent; none on timeout or when it left.
    std::optional<std::string> nextFromAgent(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits until the agent's socket ended; the close code it sent (0 when none).
    std::optional<int> waitForAgentClose(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Drops the agent's connection without a close frame; with `afterSent`,
    // once what was given to send before it has been written.
    void dropAgent(bool afterSent = false);
    // While paused the relay reads nothing from the agent (as a relay that
    // stopped reading, or a slow uplink), so the agent's writes back up.
    void pauseReadingFromAgent(bool paused);
    // Reads exactly `messages` more from the agent, then pauses as above
    // (whether or not a read had begun by now).
    void pauseReadingFromAgentAfter(long messages);
    // Reads from the agent at about this many bytes a second from now on (0:
    // as fast as they come), as a relay on a slow link.
    void readFromAgentAtRate(std::size_t bytesPerSecond);
    // Keeps the kernel's receive buffer of agents that connect from now on at
    // about `bytes`, so that what the relay does not read backs up soon.
    void limitAgentReceiveBuffer(int bytes);
    // Frames given to sendToAgent() that the relay has not written yet: they
    // wait while the agent reads nothing.
    std::size_t framesWaitingForAgent() const;
    // Whether the agent's end of the connection has gone (closed or reset),
    // seen without reading from it.
    bool agentConnectionEnded();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
};

// A reply that is a JSON error body of the kind Vapor servers send.
FakeReply vaporError(int status, const std::string& reason);

}  // namespace qmtest
