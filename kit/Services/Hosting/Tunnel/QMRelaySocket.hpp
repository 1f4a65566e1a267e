#pragma once

// The agent's WebSocket to the share relay, over plain TCP (ws, to this
// machine only) or TLS (wss) with SNI and host-name verification. All calls
// run on one strand; one read and one write may be outstanding at a time.
//
// When the connection ends other than by close() (the client failed it over a
// frame that breaks the protocol, or answered the relay's close), the relay is
// given `failureGrace` to end it too; after that the connection is ended here,
// and the pending read fails with the reason. A frame that breaks the protocol
// is seen as soon as it is read (QMRelayFrameWatch), also while the closing frame
// the stream owes the relay waits behind a write the relay does not take.

#include "Core/Async.hpp"
#include "Services/Hosting/Tunnel/QMRelayFrameWatch.hpp"

#include <boost/url/url.hpp>

namespace boost::asio::ssl {
class context;
}

#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

class QMRelaySocket : public std::enable_shared_from_this<QMRelaySocket> {
public:
    struct Frame {
        bool isText = false;
        std::string data;
    };

    virtual ~QMRelaySocket() = default;

    static constexpr std::chrono::seconds failureGrace{3};

    // A socket for a ws or wss URL; throws std::invalid_argument for anything
    // else. wss trusts the system's certificate authorities, or those of
    // `tls` when given.
    static std::shared_ptr<QMRelaySocket> make(const qm::Executor& executor, const boost::urls::url& url,
                                               std::size_t maxMessageBytes,
                                               std::shared_ptr<boost::asio::ssl::context> tls = nullptr);

    // Connects, upgrades with the Authorization header set, within `timeout`.
    // A relay that declines the upgrade with 401 or 403 refused the token:
    // QMPublishError::unauthorized.
    virtual qm::async<void> open(std::string authorization, std::chrono::seconds timeout) = 0;
    // The next message; one over the size limit fails the connection at once
    // (websocket::error::message_too_big), whatever carries it.
    virtual qm::async<Frame> read() = 0;
    virtual qm::async<void> writeText(std::string text) = 0;
    // Sends a close frame with the code and waits for the peer's (bounded by the socket's timeout).
    virtual qm::async<void> close(std::uint16_t code) = 0;
    // Sends a ping (once a write under way has gone); the relay's pong is read with the frames.
    virtual qm::async<void> ping() = 0;
    // Tears the connection down at once (unsent data is dropped); pending operations fail.
    virtual void abort() = 0;
    // The bytes the relay has acknowledged so far; none when the system does not tell.
    virtual std::optional<std::uint64_t> bytesAcknowledged() const = 0;
    // The bytes that have come from the relay so far, read or not; none when the system does not tell.
    virtual std::optional<std::uint64_t> bytesReceived() const = 0;

    // A failure of this socket as the user reads it, in this program's words
    // (a frame that breaks the protocol, one over the size limit, the relay's
    // close, a connection torn down beneath a read); the system's own errors
    // (a refused connection, say) in its words. What a library said goes to
    // the log.
    std::exception_ptr inWords(std::exception_ptr error) const;

    bool isOpen() const { return open_; }
    bool writing = false;
    bool closeRequested = false;
    bool closeStarted = false;
    // The teardown after the close's grace is under way.
    bool abortArmed = false;
    // Why the client tore the connection down (a write failed or stalled):
    // the failure to tell, whichever pending operation hears of it first.
    std::exception_ptr failure;

protected:
    explicit QMRelaySocket(std::size_t maxMessageBytes) : maxMessageBytes_(maxMessageBytes) {}
    bool open_ = false;
    // The connection ended other than by close(): the relay closed it, or
    // this side failed it over a frame that broke the protocol.
    bool endedByRelay_ = false;
    bool brokeProtocol_ = false;
    // The relay's frames as they are read.
    QMRelayFrameWatch frames_;
    std::size_t maxMessageBytes_;
};

// A failure of the relay connection, in words; code() is Boost's error.
class QMRelayError : public std::runtime_error {
public:
    QMRelayError(boost::system::error_code code, const std::string& text) : std::runtime_error(text), code_(code) {}
    boost::system::error_code code() const { return code_; }

private:
    boost::system::error_code code_;
};
