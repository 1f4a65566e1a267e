/*
 * Accepts connections for a reverse proxy and decides which hostname leads to which local port and
 * project. An accepted batch goes from the listener through handleAccepted, where admitConnection
 * checks the connection limit, and then by a post to the executor that opens and serves each
 * socket. Listener pointers, running flags and generation counters are changed by steps run on
 * `strand_`, while the routes and the request sinks are guarded by `tableMutex_`. Stopping unhooks
 * the listeners on the strand first and waits for them to end afterwards. The rest is a
 * process-wide pool of relay buffers and the HTML answers the proxy gives when it cannot pass a
 * request on.
 */
#include "Services/Network/QMProxyServer.hpp"

#include "Core/Text/QMText.hpp"
#include "Services/Network/QMProxyConnection.hpp"
#include "Services/Network/QMProxyExchangeLog.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <unistd.h>

#include <cerrno>

namespace asio = boost::asio;

// ---------------------------------------------------------------------------
// Relay buffers

namespace qm::proxy {

BufferPool& BufferPool::shared() {
    // Never destroyed: threads that end after the program's statics have gone
    // still give their spare back here.
    static auto& pool = *new BufferPool;
    // The static is a reference to a heap object, so no destructor runs for the pool at exit, and
    // threads racing on the first call still create just one.
    return pool;
}

// Registers the thread's slot on its first use, and frees its spare and forgets the
// slot when the thread ends.
struct BufferPool::SlotHolder {
    // Owned jointly with the pool's list, which is how releaseSpares and spareCount reach the
    // slots of other threads.
    std::shared_ptr<Slot> slot = std::make_shared<Slot>();
    SlotHolder() {
        auto& pool = shared();
        std::lock_guard lock(pool.mutex_);
        pool.slots_.push_back(slot);
    }
    ~SlotHolder() {
        // An exchange, because releaseSpares may be emptying this slot from another thread at the
        // same moment: one of the two gets the buffer, the other gets null, and deleting null does
        // nothing.
        delete slot->buffer.exchange(nullptr, std::memory_order_acq_rel);
        auto& pool = shared();
        std::lock_guard lock(pool.mutex_);
        std::erase(pool.slots_, slot);
    }
};

BufferPool::Slot& BufferPool::threadSlot() {
    // Built on the first call in each thread, and building it locks the pool's mutex. Call this
    // only without that mutex held, as take and give do, or the thread would lock it twice.
    thread_local SlotHolder holder;
    return *holder.slot;
}

BufferPool::Buffer BufferPool::take() {
    // The usual short way: a thread that has just given a buffer back gets it again without the
    // lock. The exchange leaves null behind, so the buffer has one owner even if releaseSpares
    // runs meanwhile.
    if (auto* own = threadSlot().buffer.exchange(nullptr, std::memory_order_acq_rel)) return Buffer(own);
    {
        std::lock_guard lock(mutex_);
        if (!spare_.empty()) {
            auto buffer = std::move(spare_.back());
            spare_.pop_back();
            return buffer;
        }
    }
    // Not cleared: only the bytes a read brings are looked at.
    return Buffer(new Chunk);
}

void BufferPool::give(Buffer buffer) {
    if (!buffer) return;
    Chunk* empty = nullptr;
    // Fills the slot only when it is empty. A thread giving back two buffers in a row keeps the
    // first in its slot and sends the second to the common list. `buffer` still owns the chunk
    // during the attempt and lets go only after success; otherwise slot and pointer would both
    // free it.
    if (threadSlot().buffer.compare_exchange_strong(empty, buffer.get(), std::memory_order_acq_rel)) {
        (void)buffer.release();
        return;
    }
    constexpr std::size_t keptSpares = 64;
    std::lock_guard lock(mutex_);
    // With the list full, the buffer stays in the parameter and is freed when the call ends, so
    // the common list never holds more than `keptSpares`; the threads' own slots come on top of
    // that.
    if (spare_.size() < keptSpares) spare_.push_back(std::move(buffer));
}

void BufferPool::releaseSpares() {
    std::vector<Buffer> released;
    {
        std::lock_guard lock(mutex_);
        released.swap(spare_);
        // Slots are emptied but stay registered, since their threads are still running and will
        // fill them again with their next give.
        for (const auto& slot : slots_)
            if (auto* own = slot->buffer.exchange(nullptr, std::memory_order_acq_rel)) released.emplace_back(own);
    }
    // Freed here, outside the lock.
}

std::size_t BufferPool::spareCount() {
    std::lock_guard lock(mutex_);
    std::size_t count = spare_.size();
    // Adds one for each slot that holds a buffer. Slots change without the lock, so the sum is
    // only a snapshot while other threads relay.
    for (const auto& slot : slots_) count += slot->buffer.load(std::memory_order_acquire) != nullptr;
    return count;
}

}  // namespace qm::proxy

void QMProxyServer::releaseSpareBuffers() { qm::proxy::BufferPool::shared().releaseSpares(); }

std::size_t QMProxyServer::spareBufferCount() { return qm::proxy::BufferPool::shared().spareCount(); }

// ---------------------------------------------------------------------------
// Construction and the route table

QMProxyServer::QMProxyServer(qm::Executor executor, std::uint16_t port, std::uint16_t tlsPort)
    : QMProxyServer(std::move(executor), port, tlsPort, Options{}) {}

// `headBudget_` reads the member `options_`, not the parameter that was moved from, so the class
// has to declare `options_` ahead of it: members are initialised in declaration order.
QMProxyServer::QMProxyServer(qm::Executor executor, std::uint16_t port, std::uint16_t tlsPort, Options options)
    : queue_(executor),
      strand_(asio::make_strand(executor)),
      port_(port),
      tlsPort_(tlsPort),
      options_(std::move(options)),
      headBudget_(std::make_shared<QMByteBudget>(options_.headBudget)) {}

// Only asks the listeners to end and waits for nothing. Handlers that still run afterwards hold
// the server weakly, find it gone and return.
QMProxyServer::~QMProxyServer() {
    if (listener_) listener_->cancel();
    if (tlsListener_) tlsListener_->cancel();
}

std::string QMProxyServer::lowercased(std::string_view text) { return qm::text::asciiLowercased(text); }

void QMProxyServer::register_(const std::string& hostname, std::int64_t port, const QMUUID& projectID) {
    const Route route{port, projectID};
    std::lock_guard lock(tableMutex_);
    // Creates an empty entry for a new name; its null `retired` is what tells a new name from a
    // known one below.
    auto& entry = routes_[lowercased(hostname)];
    // Registering the same route again changes nothing, so its connections go on. If app.test
    // leads to 3000 and is registered for 3000 again, the entry stays; registered for 4000, the
    // old flag is raised and a new entry takes its place.
    if (entry.retired && entry.route == route) return;
    // Connections routed by the entry it replaces are routed afresh.
    if (entry.retired) entry.retired->store(true, std::memory_order_relaxed);
    // A new flag, not the old one lowered again: whoever still holds the old flag must keep
    // reading true.
    entry = RouteEntry{route, std::make_shared<std::atomic<bool>>(false)};
}

void QMProxyServer::unregister(const std::string& hostname) {
    std::lock_guard lock(tableMutex_);
    auto found = routes_.find(lowercased(hostname));
    if (found == routes_.end()) return;
    // The flag is raised before the entry goes, as connections may share it and have no other sign
    // here that their route ended. It is not tested for null because register_ sets it under the
    // same lock that creates the entry.
    found->second.retired->store(true, std::memory_order_relaxed);
    routes_.erase(found);
}

std::map<std::string, std::int64_t> QMProxyServer::registeredRoutes() const {
    std::map<std::string, std::int64_t> copy;
    std::lock_guard lock(tableMutex_);
    // The names come out lower-cased, as they are stored, whatever case they were registered in.
    for (const auto& [name, entry] : routes_) copy.emplace(name, entry.route.port);
    return copy;
}

std::optional<QMProxyRoute> QMProxyServer::route(const std::string& hostname) const {
    auto key = lowercased(hostname);
    std::lock_guard lock(tableMutex_);
    auto found = routes_.find(key);
    if (found == routes_.end()) return std::nullopt;
    return found->second.route;
}

// Unlike route, this hands out the `retired` flag as well. The copy shares it with the table, so a
// caller can notice later, without the lock, that its route was replaced or removed.
std::optional<QMProxyServer::RouteEntry> QMProxyServer::routeEntry(const std::string& hostname) const {
    auto key = lowercased(hostname);
    std::lock_guard lock(tableMutex_);
    auto found = routes_.find(key);
    if (found == routes_.end()) return std::nullopt;
    return found->second;
}

std::optional<std::int64_t> QMProxyServer::port(const std::string& hostname) const {
    if (auto r = route(hostname)) return r->port;
    return std::nullopt;
}

void QMProxyServer::setRequestHandler(RequestHandler handler, RequestInterest interest,
                                      std::shared_ptr<QMRequestLogBacklog> backlog) {
    std::shared_ptr<const QMProxyExchangeLog::Sinks> sinks;
    // A backlog alone is enough for a set of sinks, so exchanges are kept even with no handler to
    // call. With neither, the pointer stays null and exchangeInspectors has nothing to watch for.
    if (handler || backlog)
        sinks = std::make_shared<const QMProxyExchangeLog::Sinks>(
            QMProxyExchangeLog::Sinks{std::move(handler), std::move(interest), std::move(backlog)});
    std::lock_guard lock(tableMutex_);
    // The whole set is swapped, never edited in place. Logs made earlier keep the set they were
    // given; only connections inspected from now on use the new one.
    requestSinks_ = std::move(sinks);
}

QMProxyInspectors QMProxyServer::exchangeInspectors(const std::string& hostname, const QMUUID& projectID) const {
    // The request log watches through these; without a handler nothing watches.
    std::shared_ptr<const QMProxyExchangeLog::Sinks> sinks;
    {
        std::lock_guard lock(tableMutex_);
        // Only the pointer is copied under the lock; the log is built after it is let go.
        sinks = requestSinks_;
    }
    if (!sinks) return {};
    auto log = std::make_shared<QMProxyExchangeLog>(hostname, projectID, std::move(sinks), headBudget_);
    // The callbacks hold the log by address (small enough to need no storage of
    // their own); `keep` holds it alive.
    auto* watched = log.get();
    // The third member must live as long as either callback can be called, since both hold a bare
    // pointer into it. That pointer was read before `log` is moved away here.
    return {[watched](std::string_view chunk) { watched->sawRequestData(chunk); },
            [watched](std::string_view chunk) { watched->sawResponseData(chunk); }, std::move(log)};
}

// ---------------------------------------------------------------------------
// Listeners

qm::async<void> QMProxyServer::start() {
    // Named locals only inside co_await: g++ 12 destroys a temporary handed
    // straight into the awaited call one time too many.
    auto self = shared_from_this();
    // The operation holds the server itself, so it stays alive on the strand even if the caller
    // drops its own reference.
    auto operation = startOnStrand(std::move(self));
    co_await qm::onStrand(strand_, std::move(operation));
}

QMListenerParameters QMProxyServer::proxyListenerParameters() {
    auto parameters = QMListenerParameters::tcp();
    // Every connection relays each chunk as it comes.
    parameters.noDelay = true;
    return parameters;
}

qm::async<void> QMProxyServer::startOnStrand(std::shared_ptr<QMProxyServer> self) {
    // Stays false until the listener is up, so two overlapping starts both pass this check; the
    // generation below settles which of them wins.
    if (self->isRunning_) co_return;
    // Marks this attempt. If it gets 1 and a stop comes while the listener is starting, the
    // counter is 2 on return, the numbers differ and the new listener is cancelled instead of
    // being stored.
    auto generation = ++self->httpGeneration_;
    // Weak, because the handler set through it is stored in the listener, which the server owns; a
    // strong reference would keep both alive for good.
    std::weak_ptr<QMProxyServer> weak = self;
    std::function<QMListenerParameters()> parameters = [] { return proxyListenerParameters(); };
    std::function<void(const std::shared_ptr<QMListener>&)> configure = [weak](const std::shared_ptr<QMListener>& l) {
        if (auto proxy = weak.lock()) proxy->installConnectionHandler(l, nullptr);
    };
    auto listener = co_await startLoopbackListener(self->port_, self->queue_, std::move(parameters), std::move(configure));
    // A stop() or another start() came in between: this listener lost.
    if (generation != self->httpGeneration_ || self->listener_) {
        co_await cancelListenerAndWait(listener, self->queue_);
        co_return;
    }
    // Safe to call before the listener is stored: state reports are posted to the strand, and
    // nothing suspends between here and the assignment, so even an immediate report finds
    // `listener_` set.
    self->watchListener(listener, ListenerSlot::http);
    self->listener_ = listener;
    self->isRunning_ = true;
}

qm::async<void> QMProxyServer::stop() { co_await takeDown(&QMProxyServer::stopOnStrand); }

qm::async<void> QMProxyServer::stopTLS() { co_await takeDown(&QMProxyServer::stopTLSOnStrand); }

// Runs `step` on the strand, which detaches the listeners and returns them, and then waits for
// their end outside that step, so the strand is free for other work meanwhile.
qm::async<void> QMProxyServer::takeDown(Listeners (QMProxyServer::*step)()) {
    auto self = shared_from_this();
    // The lambda captures nothing and takes what it needs as parameters. Those are copied into the
    // coroutine's frame, whereas captures would die with the temporary lambda at the end of this
    // statement, before the coroutine has run.
    auto operation = [](std::shared_ptr<QMProxyServer> self, Listeners (QMProxyServer::*step)()) -> qm::async<Listeners> {
        co_return ((*self).*step)();
    }(self, step);
    auto stopped = co_await qm::onStrand(self->strand_, std::move(operation));
    // Their accept loops end before the stop does: the daemon's main loop must
    // not end while one of them still waits for a connection thread's turn.
    for (auto& listener : stopped) co_await cancelListenerAndWait(listener, self->queue_);
}

QMProxyServer::Listeners QMProxyServer::stopOnStrand() {
    // Raised even when no listener is stored, since a start may be waiting for one; on its return
    // it finds another number and gives its listener up.
    ++httpGeneration_;
    Listeners stopped;
    if (listener_) {
        listener_->cancel();
        // Cleared at once, so a late state report from this listener no longer matches the stored
        // one and is ignored.
        stopped.push_back(std::exchange(listener_, nullptr));
    }
    isRunning_ = false;
    // A full stop takes the TLS listener down too, while stopTLS on its own leaves the plain one
    // running. Both end up in one list for takeDown to wait on.
    for (auto& listener : stopTLSOnStrand()) stopped.push_back(std::move(listener));
    return stopped;
}

QMProxyServer::Listeners QMProxyServer::stopTLSOnStrand() {
    ++tlsGeneration_;
    Listeners stopped;
    if (tlsListener_) {
        tlsListener_->cancel();
        stopped.push_back(std::exchange(tlsListener_, nullptr));
    }
    isTLSRunning_ = false;
    return stopped;
}

void QMProxyServer::watchListener(const std::shared_ptr<QMListener>& listener, ListenerSlot slot) {
    std::weak_ptr<QMProxyServer> weakProxy = shared_from_this();
    // Weak as well: the listener stores this handler, and a strong reference to itself would keep
    // it from ever being freed.
    std::weak_ptr<QMListener> weakListener = listener;
    listener->setStateUpdateHandler([weakProxy, weakListener, slot](QMListenerState state, const auto&) {
        auto proxy = weakProxy.lock();
        if (!proxy) return;
        // The handler may be called off the strand, so the change is carried over to it. Both
        // pointers are taken again there, because server or listener may go between the post and
        // its turn.
        asio::post(proxy->strand_, [weakProxy, weakListener, slot, state] {
            auto proxy = weakProxy.lock();
            auto listener = weakListener.lock();
            if (proxy && listener) proxy->applyListenerState(slot, listener, state);
        });
    });
}

void QMProxyServer::applyListenerState(ListenerSlot slot, const std::shared_ptr<QMListener>& listener,
                                       QMListenerState state) {
    auto& stored = slot == ListenerSlot::http ? listener_ : tlsListener_;
    auto& running = slot == ListenerSlot::http ? isRunning_ : isTLSRunning_;
    // Drops reports from a listener that is no longer current. After a stop and a quick start, the
    // old one's "cancelled" can arrive once the new one is stored, and would otherwise mark the
    // running proxy as stopped.
    if (stored != listener) return;
    switch (state) {
        case QMListenerState::ready: running = true; break;
        case QMListenerState::failed:
            running = false;
            // Lets go of the failed listener, since a later start refuses to store its own while
            // one is still there.
            stored.reset();
            break;
        case QMListenerState::cancelled: running = false; break;
        default: break;
    }
}

// ---------------------------------------------------------------------------
// Connections

void QMProxyServer::log(std::string_view message) const {
    if (options_.log) {
        options_.log(message);
        return;
    }
    // The line is put together first and written in one call, rather than in pieces that other
    // threads' output could split. If the write fails, the message is lost and nothing else
    // happens.
    std::string line = std::string(program_invocation_short_name) + ": " + std::string(message) + "\n";
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

std::optional<QMProxyConnectionTicket> QMProxyServer::admitConnection() {
    // Counts first and checks afterwards, so two threads can never both take the last place. With
    // a limit of 2 and two open, this returns 2, the count is 3 for a moment, and the refusal
    // takes it back to 2.
    auto open = openConnections_->fetch_add(1);
    if (open >= options_.maxConnections) {
        openConnections_->fetch_sub(1);
        // One line when refusing begins, not one per connection.
        if (!refusing_.exchange(true))
            log("proxy: " + std::to_string(options_.maxConnections) +
                " connections are open; new ones are refused until some close");
        return std::nullopt;
    }
    // The next admission ends the refusing spell, so the log gets a new line when the limit is hit
    // again.
    refusing_ = false;
    burst_->began(open + 1);
    // The place counted above is not given back here; the counter goes along with the ticket for
    // that.
    return QMProxyConnectionTicket(openConnections_, burst_);
}

void QMProxyServer::installConnectionHandler(const std::shared_ptr<QMListener>& listener,
                                             std::shared_ptr<asio::ssl::context> identity) {
    std::weak_ptr<QMProxyServer> weak = weak_from_this();
    // The handler holds a share of `identity`, so the TLS context lasts as long as the listener
    // may still deliver sockets. The plain listener is set up with null.
    listener->setAcceptedBatchHandler(
        [weak, identity](std::vector<QMAcceptedSocket> accepted, const qm::Executor* acceptedOn) {
            if (auto proxy = weak.lock()) proxy->handleAccepted(std::move(accepted), identity, acceptedOn);
        });
    // The connection executors take the connections off the listening socket too.
    if (!options_.connectionExecutors.empty()) listener->setAcceptExecutors(options_.connectionExecutors);
}

namespace {

// An admitted connection on its way to the executor that serves it.
struct AdmittedClient {
    QMAcceptedSocket socket;
    QMProxyConnectionTicket ticket;
};

}  // namespace

void QMProxyServer::handleAccepted(std::vector<QMAcceptedSocket> accepted, std::shared_ptr<asio::ssl::context> identity,
                                   const qm::Executor* acceptedOn) {
    if (accepted.empty()) return;
    const auto& executors = options_.connectionExecutors;
    // Without connection executors there is a single group, and it is served on `queue_`.
    const std::size_t lanes = executors.empty() ? 1 : executors.size();
    std::vector<std::vector<AdmittedClient>> groups(lanes);
    // Each goes to the next executor in turn, wherever it was taken: an executor
    // that takes connections for as long as they come would otherwise serve
    // them all.
    (void)acceptedOn;
    // Reserves a run of turns for the whole batch, so batches handled at the same time do not
    // start on the same executor. With 3 executors, a returned 4 and 5 sockets, they go to 1, 2,
    // 0, 1 and 2.
    std::size_t next = nextExecutor_.fetch_add(accepted.size());
    for (auto& socket : accepted) {
        // The first refusal ends the loop: the sockets after it are not tried either, and they
        // close when `accepted` goes out of scope.
        auto ticket = admitConnection();
        // Refused: closed with the batch.
        if (!ticket) break;
        groups[next++ % lanes].push_back({std::move(socket), std::move(*ticket)});
    }
    for (std::size_t i = 0; i < lanes; ++i) {
        if (groups[i].empty()) continue;
        // The executor's own thread registers each connection with its reactor and
        // starts serving it; left unrun (the executor going away), they close.
        const qm::Executor executor = executors.empty() ? queue_ : executors[i];
        // One post per executor carries its whole group. The lambda is mutable because sockets and
        // tickets are moved out of its captured list.
        asio::post(executor, [weak = weak_from_this(), executor, clients = std::move(groups[i]),
                              identity]() mutable {
            auto proxy = weak.lock();
            if (!proxy) return;
            for (auto& client : clients) {
                boost::system::error_code ec;
                auto socket = client.socket.open(executor, ec);
                // A socket that cannot be opened is skipped; the others of its group are still
                // served.
                if (ec) continue;
                // Non-blocking and without delay already: accepted so, and the
                // listening socket passes the latter on.
                proxy->serve(std::move(socket), std::move(client.ticket), identity);
            }
        });
    }
}

// ---------------------------------------------------------------------------
// The proxy's own answers

std::optional<std::string> QMProxyServer::extractHost(std::string_view head) {
    // Lines end at LF, with a CR before it dropped (the end of the head is found
    // the same way); the request line is skipped and an empty line ends the head.
    // A Host the servers behind the proxy might read otherwise than the proxy does
    // counts as none: two Host lines that differ, or a Host line folded onto the next.
    std::size_t pos = head.find('\n');
    if (pos == std::string_view::npos) return std::nullopt;
    ++pos;
    std::optional<std::string_view> host;
    bool afterHost = false;
    // `pos` may equal the size, when the text ends right after an LF. The line is then empty and
    // ends the loop, and substr accepts that position.
    while (pos <= head.size()) {
        const std::size_t end = head.find('\n', pos);
        std::string_view line = head.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;
        if (line.front() == ' ' || line.front() == '\t') {
            // Folded lines after other headers are passed over. `afterHost` is left as it was, so
            // a second continuation line is judged by the same header as the first.
            if (afterHost) return std::nullopt;
        } else {
            // The colon must follow the name directly: "HOST:" counts, "Host :" does not.
            afterHost = line.size() >= 5 && lowercased(line.substr(0, 5)) == "host:";
            if (afterHost) {
                const std::string_view value = qm::text::trimBlanks(line.substr(5));
                // The values are compared with their ports and without regard to case: "App.test"
                // twice in different case agrees, while "app.test" and "app.test:80" differ and
                // give no host.
                if (host && lowercased(*host) != lowercased(value)) return std::nullopt;
                if (!host) host = value;
            }
        }
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    if (!host) return std::nullopt;
    std::string_view value = *host;
    // Cuts at the last colon, so "App.test:8080" gives "App.test" in the case it was sent. A Host
    // line without a value gives an empty string, which is not the same as no host.
    if (auto colon = value.rfind(':'); colon != std::string_view::npos) value = value.substr(0, colon);
    return std::string(value);
}

std::string QMProxyServer::htmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // One pass over the input, so the ampersand of an entity just written is not escaped a second
    // time. Bytes of multi-byte UTF-8 characters match none of the cases and pass unchanged.
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// Puts title, heading, paragraphs and causes into the page as they are, because headings carry
// markup of their own. Text taken from a request must go through htmlEscape before it gets here.
std::string QMProxyServer::diagnosisHTML(std::string_view title, std::string_view heading,
                                         const std::vector<std::string>& paragraphs,
                                         const std::vector<std::string>& causes) {
    std::string html;
    html += "<!DOCTYPE html>\n";
    html += "<html lang=\"en\"><head><meta charset=\"utf-8\">\n";
    html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    html += "<title>";
    html += title;
    html += "</title>\n";
    html += "<style>\n";
    html += "body { font: 15px/1.6 -apple-system, system-ui, sans-serif; color: #1d1d1f; background: #f5f5f7;\n";
    html += "       display: flex; justify-content: center; padding: 12vh 24px 24px; margin: 0; }\n";
    html += "main { max-width: 34em; }\n";
    html += "h1 { font-size: 1.3em; margin: 0 0 0.6em; }\n";
    html += "h1 strong { color: #C2410C; }\n";
    html += "ul { padding-left: 1.2em; } li { margin-bottom: 0.5em; }\n";
    html += "footer { margin-top: 2em; font-size: 0.85em; color: #86868b; }\n";
    html += "@media (prefers-color-scheme: dark) {\n";
    html += "  body { color: #f5f5f7; background: #1d1d1f; }\n";
    html += "  h1 strong { color: #FF7A4D; }\n";
    html += "  footer { color: #86868b; }\n";
    html += "}\n";
    html += "</style></head>\n";
    html += "<body><main>\n";
    html += "<h1>";
    html += heading;
    html += "</h1>\n";
    for (const auto& p : paragraphs) html += "<p>" + p + "</p>";
    html += "\n";
    if (!causes.empty()) {
        html += "<ul>";
        for (const auto& c : causes) html += "<li>" + c + "</li>";
        html += "</ul>";
    }
    html += "\n<footer>Quillmere proxy</footer>\n</main></body></html>";
    return html;
}

std::string QMProxyServer::pageResponse(const std::string& html, int status, std::string_view reason) {
    std::string response = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    response += "Content-Type: text/html; charset=utf-8\r\n";
    // The size is in bytes, as the header requires: an em dash in the page counts as three.
    response += "Content-Length: " + std::to_string(html.size()) + "\r\n";
    response += "Connection: close\r\n\r\n";
    response += html;
    return response;
}

// `message` goes into both the status line and the page unescaped, so it has to be plain text
// without line breaks or markup.
std::string QMProxyServer::errorResponse(int status, std::string_view message) {
    auto title = std::to_string(status) + " " + std::string(message);
    return pageResponse(diagnosisHTML(title, message, {}, {}), status, message);
}

namespace {

// A page of the proxy's own for a request it cannot pass on: the status, and in words why.
std::string explainedError(int status, std::string_view message, std::string paragraph) {
    auto title = std::to_string(status) + " " + std::string(message);
    return QMProxyServer::pageResponse(QMProxyServer::diagnosisHTML(title, message, {std::move(paragraph)}, {}), status,
                                       message);
}

// Whole kilobytes, the remainder dropped: 65536 bytes read "64 KB", and 1535 would read "1 KB".
std::string kilobytes(std::size_t bytes) { return std::to_string(bytes / 1024) + " KB"; }

}  // namespace

std::string QMProxyServer::lineTooLongResponse() {
    return explainedError(414, "URI Too Long",
                          "The request line is longer than the " + kilobytes(headLimit) +
                              " Quillmere\u2019s proxy reads to find where a request goes.");
}

std::string QMProxyServer::headTooLongResponse() {
    return explainedError(431, "Request Header Fields Too Large",
                          "The request line and headers are larger than the " + kilobytes(headLimit) +
                              " Quillmere\u2019s proxy reads to find where a request goes.");
}

std::string QMProxyServer::headTimeoutResponse(std::chrono::milliseconds limit) {
    // Rounded up, so a limit of 1500 ms is given as 2 seconds and a short one such as 200 ms as 1
    // second, not 0.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(limit).count();
    return explainedError(408, "Request Timeout",
                          "The request\u2019s headers didn\u2019t all arrive within " + std::to_string(seconds) +
                              (seconds == 1 ? " second." : " seconds."));
}

std::string QMProxyServer::plainHTTPOnTLSPortResponse() {
    return explainedError(400, "Bad Request",
                          "This request came as plain HTTP to Quillmere\u2019s HTTPS port: use an https:// address "
                          "for it.");
}

std::string QMProxyServer::headsOverBudgetResponse() {
    return explainedError(503, "Service Unavailable",
                          "Quillmere\u2019s proxy is holding as many request headers at once as it takes, so it "
                          "couldn\u2019t read this one. Try again in a moment.");
}

std::string QMProxyServer::routeKey(std::string_view hostname) {
    // Removes a single final dot, the mark of a fully qualified name, so "App.test." and
    // "app.test" give the same key. An empty name is tested first because back() needs a
    // character.
    if (!hostname.empty() && hostname.back() == '.') hostname.remove_suffix(1);
    return lowercased(hostname);
}

std::string QMProxyServer::unknownHostResponse(std::string_view hostname) {
    // The name comes from the request and appears in both title and heading, so it is escaped once
    // and only `h` is used afterwards.
    auto h = htmlEscape(hostname);
    auto html = diagnosisHTML(
        h + " \u2014 not served by Quillmere", "<strong>" + h + "</strong> isn\u2019t served by Quillmere",
        {"This request reached Quillmere\u2019s proxy, but no project is registered for this domain."},
        {"The domain was removed or renamed in Quillmere \u2014 check the project\u2019s Domain tab. Your system may "
         "still have the old address cached for up to a minute.",
         "Sites from other local web tools are served on 127.0.0.1 and never reach Quillmere \u2014 if one shows this "
         "page, reload it once its DNS cache expires."});
    return pageResponse(html, 502, "Bad Gateway");
}

std::string QMProxyServer::backendDownResponse(std::string_view hostname, std::int64_t port) {
    auto h = htmlEscape(hostname);
    auto p = std::to_string(port);
    auto html = diagnosisHTML(
        h + " \u2014 project not running", "<strong>" + h + "</strong> isn\u2019t running",
        {"The domain is registered with Quillmere, but nothing answered on localhost:" + p + "."},
        {"Start the project\u2019s server in Quillmere, then reload this page.",
         "If the server is running, check that it listens on port " + p + " \u2014 the port configured for this domain."});
    return pageResponse(html, 502, "Bad Gateway");
}

std::string QMProxyServer::foreignListenerResponse(std::string_view hostname, std::int64_t port, bool foreign,
                                                   bool rootOwned) {
    auto h = htmlEscape(hostname);
    auto p = std::to_string(port);
    std::string paragraph;
    std::vector<std::string> causes;
    // Three cases are told apart: a listener owned by root, one owned by another account, and one
    // whose owner could not be found out. The last is `foreign` false, where `rootOwned` has no
    // effect. The first gets advice about containers; the other two share their causes and differ
    // in the paragraph.
    if (foreign && rootOwned) {
        paragraph = "Something listens on localhost:" + p +
                    ", but it runs as root, the system\u2019s administrator account \u2014 as a container\u2019s "
                    "published port (Docker, Podman) or another system service does \u2014 so Quillmere\u2019s proxy "
                    "doesn\u2019t pass your request to it.";
        causes = {"If a container publishes port " + p +
                      ", stop it or publish it on another port, then start the project\u2019s server in Quillmere.",
                  "Or give the project another port."};
    } else {
        paragraph = foreign ? "Something listens on localhost:" + p +
                                  ", but it runs under another account on this computer, so Quillmere\u2019s proxy "
                                  "doesn\u2019t pass your request to it."
                            : "Quillmere\u2019s proxy couldn\u2019t tell which account listens on localhost:" + p +
                                  ", so it doesn\u2019t pass your request on.";
        causes = {"Start the project\u2019s server in Quillmere, then reload this page.",
                  "If another program of another user holds port " + p +
                      ", give the project another port, or stop that program."};
    }
    auto html = diagnosisHTML(h + " \u2014 answered by another account",
                              "<strong>" + h + "</strong> isn\u2019t answered by your project", {paragraph}, causes);
    return pageResponse(html, 502, "Bad Gateway");
}
