#pragma once

// The agent's WebSocket to the share relay, over plain TCP (ws, to this
// machine only) or TLS (wss) with SNI and host-name verification. All calls
// run on one strand; one read and one write may be outstanding at a time.

#include "Core/Async.hpp"

#include <boost/url/url.hpp>

namespace boost::asio::ssl {
class context;
}

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

class QMRelaySocket {
public:
    struct Frame {
        bool isText = false;
        std::string data;
    };

    virtual ~QMRelaySocket() = default;

    // A socket for a ws or wss URL; throws std::invalid_argument for anything
    // else. wss trusts the system's certificate authorities, or those of
    // `tls` when given.
    static std::shared_ptr<QMRelaySocket> make(const qm::Executor& executor, const boost::urls::url& url,
                                               std::size_t maxMessageBytes,
                                               std::shared_ptr<boost::asio::ssl::context> tls = nullptr);

    // Connects, upgrades with the Authorization header set, within `timeout`.
    virtual qm::async<void> open(std::string authorization, std::chrono::seconds timeout) = 0;
    virtual qm::async<Frame> read() = 0;
    virtual qm::async<void> writeText(std::string text) = 0;
    // Sends a close frame with the code and waits for the peer's (bounded by the socket's timeout).
    virtual qm::async<void> close(std::uint16_t code) = 0;
    // Tears the connection down at once; pending operations fail.
    virtual void abort() = 0;

    bool isOpen() const { return open_; }
    bool writing = false;
    bool closeRequested = false;
    bool closeStarted = false;

protected:
    bool open_ = false;
};
