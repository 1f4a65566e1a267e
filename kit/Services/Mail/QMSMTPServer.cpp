#include "Services/Mail/QMSMTPServer.hpp"

#include "Core/QMDate.hpp"
#include "Services/Mail/QMMailParser.hpp"
#include "Services/Mail/QMSMTPDialogue.hpp"
#include "Services/Network/QMLoopbackListener.hpp"
#include "Services/Projects/Servers/QMPortScanner.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;

// One accepted connection: reads, hands the bytes to the dialogue and writes
// its replies, all on a strand of its own. A reply goes straight to the socket
// (it nearly always fits at once) and only what does not fit waits for the
// socket; the replies to commands that came together go out together. One
// timer watches the whole connection: every read or write moves its deadline,
// and when a deadline passes the operation under way is cancelled.
class QMSMTPSession : public std::enable_shared_from_this<QMSMTPSession> {
public:
    static constexpr std::size_t readSize = 65536;

    QMSMTPSession(tcp::socket socket, qm::Strand strand, const QMSMTPServer::Options& options,
                  QMSMTPDialogue::Deliver deliver, std::function<void()> onClose)
        : socket_(std::move(socket)),
          strand_(std::move(strand)),
          timer_(strand_),
          idleTimeout_(options.idleTimeout),
          dialogue_({options.maxLineBytes, options.maxMessageBytes}, std::move(deliver)),
          onClose_(std::move(onClose)) {}

    // Runs at once when the caller is on the connection's thread already.
    void start() {
        asio::dispatch(strand_, [self = shared_from_this()] { self->begin(); });
    }

    // From any thread: closes the connection; a message in progress is lost.
    void close() {
        asio::post(strand_, [self = shared_from_this()] { self->finish(); });
    }

private:
    using Clock = std::chrono::steady_clock;

    void begin() {
        if (closed_) return;
        deadline_ = Clock::now() + idleTimeout_;
        watch();
        // Writes below answer at once instead of waiting for the socket.
        boost::system::error_code ignored;
        socket_.non_blocking(true, ignored);
        send(QMSMTPDialogue::greeting(), false);
    }

    // Writes all of `text` unless the peer stops reading for the idle time,
    // then reads on, or closes when `thenClose` or the dialogue says so.
    void send(std::string text, bool thenClose) {
        if (closed_) return;
        deadline_ = Clock::now() + idleTimeout_;
        boost::system::error_code error;
        const std::size_t written = socket_.write_some(asio::buffer(text), error);
        if (!error && written == text.size()) {
            sent(thenClose);
            return;
        }
        if (error && error != asio::error::would_block && error != asio::error::try_again) {
            finish();
            return;
        }
        unsent_ = std::move(text);
        unsent_.erase(0, error ? 0 : written);
        asio::async_write(socket_, asio::buffer(unsent_),
                          asio::bind_executor(strand_, [self = shared_from_this(), thenClose](
                                                           const boost::system::error_code& error, std::size_t) {
                              self->unsent_.clear();
                              if (error)
                                  self->finish();
                              else
                                  self->sent(thenClose);
                          }));
    }

    void sent(bool thenClose) {
        if (thenClose || dialogue_.shouldClose())
            finish();
        else
            read();
    }

    void read() {
        if (closed_) return;
        deadline_ = Clock::now() + idleTimeout_;
        socket_.async_read_some(asio::buffer(bytes_.get(), readSize),
                                asio::bind_executor(strand_, [self = shared_from_this()](
                                                                 const boost::system::error_code& error, std::size_t count) {
                                    self->received(error, count);
                                }));
    }

    void received(const boost::system::error_code& error, std::size_t count) {
        if (closed_) return;
        if (count == 0 && timedOut_) {
            timedOut_ = false;
            send("421 4.4.2 Idle for too long, closing connection\r\n", true);
            return;
        }
        timedOut_ = false;
        if (count > 0) {
            std::string replies = dialogue_.receive(std::string_view(bytes_.get(), count));
            if (!replies.empty()) {
                send(std::move(replies), static_cast<bool>(error));
                return;
            }
            if (dialogue_.shouldClose()) {
                finish();
                return;
            }
        }
        if (error) {
            finish();
            return;
        }
        read();
    }

    // Waits for the deadline; one that has moved meanwhile is waited for in
    // turn. A deadline that passed cancels what the socket is doing.
    void watch() {
        timer_.expires_at(deadline_);
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) {
            if (self->closed_) return;
            if (Clock::now() >= self->deadline_) {
                self->timedOut_ = true;
                boost::system::error_code ignored;
                self->socket_.cancel(ignored);
                // What follows (the goodbye) has a deadline of its own.
                self->deadline_ = Clock::now() + self->idleTimeout_;
            }
            self->watch();
        });
    }

    void finish() {
        if (!closed_) {
            closed_ = true;
            boost::system::error_code ignored;
            socket_.shutdown(tcp::socket::shutdown_both, ignored);
            socket_.close(ignored);
            timer_.cancel();
        }
        if (onClose_) {
            auto onClose = std::move(onClose_);
            onClose_ = nullptr;
            onClose();
        }
    }

    tcp::socket socket_;
    qm::Strand strand_;
    asio::steady_timer timer_;
    std::chrono::milliseconds idleTimeout_;
    Clock::time_point deadline_;
    bool timedOut_ = false;
    QMSMTPDialogue dialogue_;
    std::function<void()> onClose_;
    bool closed_ = false;
    // Filled by each read before it is looked at: not cleared first.
    const std::unique_ptr<char[]> bytes_{new char[readSize]};
    // The part of a reply that waits for the socket.
    std::string unsent_;
};

std::shared_ptr<QMSMTPServer> QMSMTPServer::create(qm::Executor executor, std::uint16_t port) {
    return create(std::move(executor), port, Options{});
}

std::shared_ptr<QMSMTPServer> QMSMTPServer::create(qm::Executor executor, std::uint16_t port, Options options) {
    return std::shared_ptr<QMSMTPServer>(new QMSMTPServer(std::move(executor), port, std::move(options)));
}

QMSMTPServer::QMSMTPServer(qm::Executor executor, std::uint16_t port, Options options)
    : executor_(executor),
      strand_(asio::make_strand(executor)),
      preferredPort_(port),
      options_(std::move(options)),
      messages_(std::make_shared<QMMailMessageStream>(options_.streamMemoryBudget)),
      boundPort_(port) {}

QMSMTPServer::~QMSMTPServer() { stop(); }

bool QMSMTPServer::isRunning() const {
    std::lock_guard lock(mutex_);
    return isRunning_;
}

std::uint16_t QMSMTPServer::boundPort() const {
    std::lock_guard lock(mutex_);
    return boundPort_;
}

std::size_t QMSMTPServer::sessionCount() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

qm::async<void> QMSMTPServer::start(std::optional<std::uint16_t> preferred) {
    auto self = shared_from_this();
    auto starting = self->startOnStrand(preferred);
    co_await qm::onStrand(strand_, std::move(starting));
}

qm::async<void> QMSMTPServer::startOnStrand(std::optional<std::uint16_t> preferred) {
    std::uint64_t generation;
    {
        std::lock_guard lock(mutex_);
        if (isRunning_) co_return;
        generation = generation_;
    }
    // Listeners of earlier runs close on their accepting threads: the port
    // they held is taken again only once they are closed, or the new one
    // would find its own port in use and move.
    std::vector<std::shared_ptr<QMListener>> closing;
    {
        std::lock_guard lock(mutex_);
        closing.swap(closing_);
    }
    const qm::Executor acceptOn = options_.sessionExecutors.empty() ? executor_ : options_.sessionExecutors.front();
    for (auto& old : closing) co_await cancelListenerAndWait(std::move(old), acceptOn);
    const std::uint16_t asked = preferred.value_or(preferredPort_);
    int candidate = options_.probeFirst ? QMPortScanner::availablePort(asked, {}, scanLimit) : asked;
    const std::weak_ptr<QMSMTPServer> weak = weak_from_this();
    for (int retries = 0;; ++retries, ++candidate) {
        auto parameters = QMListenerParameters::tcp();
        parameters.requiredLocalAddress = options_.bindAddress;
        parameters.requiredLocalPort = static_cast<std::uint16_t>(candidate);
        auto listener = QMListener::create(parameters);
        listener->setNewConnectionHandler([weak](tcp::socket socket) {
            if (auto self = weak.lock()) self->accept(std::move(socket));
        });
        std::exception_ptr failure;
        try {
            // Accepting runs beside the connections when they have executors
            // of their own: the server's executor may be busy with their messages.
            co_await awaitListenerReady(listener, acceptOn, qm::listener::readyTimeout);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            std::unique_lock lock(mutex_);
            if (generation_ != generation) {
                // Stopped while the listener came up: it is not wanted any more.
                closing_.push_back(listener);
                lock.unlock();
                listener->cancel();
                co_return;
            }
            listener->setStateUpdateHandler([weak, raw = listener.get()](QMListenerState state, const auto&) {
                auto self = weak.lock();
                if (!self) return;
                std::lock_guard lock(self->mutex_);
                if (self->listener_.get() != raw) return;  // an old listener
                if (state == QMListenerState::failed) {
                    self->isRunning_ = false;
                    self->listener_.reset();
                } else if (state == QMListenerState::ready) {
                    self->isRunning_ = true;
                } else if (state == QMListenerState::cancelled) {
                    self->isRunning_ = false;
                }
            });
            listener_ = listener;
            boundPort_ = listener->port();  // the port asked for, or the one the system chose for 0
            isRunning_ = true;
            co_return;
        }
        listener->cancel();
        if (!qm::listener::isAddressInUse(failure) || candidate >= 65535 || retries >= addressInUseRetries)
            std::rethrow_exception(failure);
    }
}

void QMSMTPServer::stop() {
    std::shared_ptr<QMListener> listener;
    std::map<std::uint64_t, std::shared_ptr<QMSMTPSession>> sessions;
    {
        std::unique_lock lock(mutex_);
        ++generation_;
        listener = std::move(listener_);
        listener_.reset();
        // Those closed already need no wait.
        std::erase_if(closing_, [](const std::shared_ptr<QMListener>& old) {
            const auto state = old->state();
            return state == QMListenerState::cancelled || state == QMListenerState::failed;
        });
        if (listener) closing_.push_back(listener);
        isRunning_ = false;
        sessions.swap(sessions_);
        // Kept messages reach the stream before this returns; later ones of
        // these sessions are refused.
        delivered_.wait(lock, [this] { return delivering_ == 0; });
    }
    if (listener) listener->cancel();
    for (auto& [id, session] : sessions) session->close();
}

std::optional<tcp::socket> QMSMTPServer::takeOver(tcp::socket socket) {
    const auto& executors = options_.sessionExecutors;
    if (executors.empty()) return socket;
    const std::size_t used = std::clamp<std::size_t>(options_.sessionThreads, 1, executors.size());
    const auto& executor = executors[nextExecutor_.fetch_add(1) % used];
    // The first of them accepts: a connection it keeps stays where it is.
    if (executor == socket.get_executor()) return socket;
    // Moved by its descriptor: a socket cannot change executors otherwise.
    // The listener's address family is the bound address's: no need to ask
    // the socket.
    const auto protocol = options_.bindAddress.is_v4() ? tcp::v4() : tcp::v6();
    boost::system::error_code ec;
    const auto handle = socket.release(ec);
    if (ec || handle < 0) {
        socket.close(ec);
        return std::nullopt;
    }
    return tcp::socket(executor, protocol, handle);
}

void QMSMTPServer::accept(tcp::socket accepted) {
    std::shared_ptr<QMSMTPSession> session;
    {
        std::lock_guard lock(mutex_);
        if (sessions_.size() < options_.maxSessions) {
            auto socket = takeOver(std::move(accepted));
            if (!socket) return;
            const std::uint64_t id = nextSessionID_++;
            std::weak_ptr<QMSMTPServer> weak = weak_from_this();
            QMSMTPDialogue::Deliver deliver = [weak, generation = generation_](std::string raw, std::string envelopeFrom) {
                auto self = weak.lock();
                return self && self->deliver(generation, std::move(raw), std::move(envelopeFrom));
            };
            auto strand = asio::make_strand(socket->get_executor());
            session = std::make_shared<QMSMTPSession>(std::move(*socket), std::move(strand), options_,
                                                      std::move(deliver), [weak, id] {
                                                          if (auto self = weak.lock()) self->removeSession(id);
                                                      });
            sessions_[id] = session;
        }
    }
    if (session) {
        session->start();
        return;
    }
    // Too many connections: say so and close.
    static const std::string busy = "421 4.3.2 Too many connections, try again later\r\n";
    auto refused = std::make_shared<tcp::socket>(std::move(accepted));
    asio::async_write(*refused, asio::buffer(busy), [refused](const boost::system::error_code&, std::size_t) {
        boost::system::error_code ignored;
        refused->shutdown(tcp::socket::shutdown_both, ignored);
        refused->close(ignored);
    });
}

void QMSMTPServer::setKeeper(Keeper keeper, bool parsedFirst) {
    auto held = keeper ? std::make_shared<const Keeper>(std::move(keeper)) : nullptr;
    std::lock_guard lock(mutex_);
    keeper_ = std::move(held);
    keeperParsesFirst_ = parsedFirst;
}

bool QMSMTPServer::deliver(std::uint64_t generation, std::string raw, std::string envelopeFrom) {
    std::shared_ptr<const Keeper> keeper;
    bool parsedFirst = true;
    {
        std::lock_guard lock(mutex_);
        if (generation != generation_) return false;  // a connection the server was stopped over
        keeper = keeper_;
        parsedFirst = keeperParsesFirst_;
        ++delivering_;
    }
    struct Done {
        QMSMTPServer& server;
        ~Done() {
            std::lock_guard lock(server.mutex_);
            if (--server.delivering_ == 0) server.delivered_.notify_all();
        }
    } done{*this};
    const QMDate caught = qm::date::now();
    if (!keeper) return messages_->push(std::move(raw), std::move(envelopeFrom), caught);
    if (!parsedFirst) {
        auto message = QMMailMessageStream::unparsed(std::move(raw), std::move(envelopeFrom), caught);
        if (!(*keeper)(message)) return false;
        messages_->pushUnparsed(std::move(message));
        return true;
    }
    auto message = QMMailParser::parse(std::move(raw), envelopeFrom, caught);
    if (!(*keeper)(message)) return false;
    // Kept: acknowledged even should the announcement not be queued.
    messages_->push(std::move(message));
    return true;
}

void QMSMTPServer::removeSession(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    sessions_.erase(id);
}
