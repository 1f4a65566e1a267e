#include "Services/Network/QMDNSServer.hpp"
#include "Core/Process/QMUsableCores.hpp"

#include "Core/Text/QMLossyUTF8.hpp"
#include "Services/Network/QMLoopbackAlias.hpp"
#include "Services/Projects/Servers/QMPortScanner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

std::uint16_t readU16(std::string_view data, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(data[at]) << 8) | static_cast<unsigned char>(data[at + 1]));
}

void writeU16(char* out, std::uint16_t value) {
    out[0] = static_cast<char>(value >> 8);
    out[1] = static_cast<char>(value & 0xFF);
}

// The 12-byte header of an answer: the query's id, the flags and the four counts.
void writeHeader(std::array<char, 12>& out, std::string_view query, std::uint16_t flags, std::uint16_t questions,
                 std::uint16_t answers) {
    writeU16(out.data(), query.size() >= 2 ? readU16(query, 0) : 0);
    writeU16(out.data() + 2, flags);
    writeU16(out.data() + 4, questions);
    writeU16(out.data() + 6, answers);
    writeU16(out.data() + 8, 0);
    writeU16(out.data() + 10, 0);
}

constexpr std::uint16_t flagsNoError = 0x8180;
constexpr std::uint16_t flagsFormatError = 0x8181;
constexpr std::uint16_t flagsNameError = 0x8183;
constexpr std::uint16_t flagsNotImplemented = 0x8184;
constexpr std::uint16_t responseBit = 0x8000;
constexpr std::uint16_t opcodeBits = 0x7800;
constexpr std::size_t headerSize = 12;

}  // namespace

// ---------------------------------------------------------------------------
// Receiving and answering

namespace {

// Datagrams read and answered per system call (recvmmsg, sendmmsg).
constexpr unsigned batchSize = 32;
// What the listening socket may hold of datagrams not read yet.
constexpr int receiveBufferBytes = 2 * 1024 * 1024;

}  // namespace

// Threads of the crew: two beside the receive loop, fewer on a machine with fewer cores.
unsigned QMDNSServer::crewSize() {
    return static_cast<unsigned>(std::min<std::size_t>(2, qm::cores::usable() - 1));
}

// Buffers for one batch of datagrams and their answers. A usual answer is copied
// into one piece of `replies` (the kernel takes one piece faster than several); a
// longer one is sent from its pieces: its header, the question and the name as they
// are in the received datagram, and its record.
struct QMDNSServer::DatagramBatch {
    static constexpr std::size_t replyLimit = 512;

    // Not cleared: only the bytes a datagram brought are read.
    std::unique_ptr<char[]> data{new char[batchSize * datagramLimit]};
    std::array<sockaddr_storage, batchSize> sources{};
    std::array<iovec, batchSize> inVectors{};
    std::array<mmsghdr, batchSize> in{};
    std::array<Answer, batchSize> answers{};
    // Written before each send; not cleared either.
    std::array<std::array<char, replyLimit>, batchSize> replies;
    std::array<std::array<iovec, 4>, batchSize> outVectors{};
    std::array<mmsghdr, batchSize> out{};
    // The question name being looked up; keeps its room from one datagram to the next.
    std::string name;

    DatagramBatch() {
        for (unsigned i = 0; i < batchSize; ++i) {
            inVectors[i] = {data.get() + i * datagramLimit, datagramLimit};
            in[i].msg_hdr.msg_name = &sources[i];
            in[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
            in[i].msg_hdr.msg_iov = &inVectors[i];
            in[i].msg_hdr.msg_iovlen = 1;
        }
        name.reserve(256);
    }

    std::string_view datagram(unsigned i) const { return {data.get() + i * datagramLimit, in[i].msg_len}; }

    // Points outgoing message `slot` at answers[slot], for the source of datagram `i`.
    void prepareAnswer(unsigned slot, unsigned i) {
        const auto& answer = answers[slot];
        const std::string_view pieces[] = {{answer.header.data(), answer.header.size()},
                                           answer.question,
                                           answer.hasRecord ? answer.name : std::string_view(),
                                           answer.hasRecord ? std::string_view(answer.record.data(), answer.record.size())
                                                            : std::string_view()};
        std::size_t size = 0;
        for (auto piece : pieces) size += piece.size();
        auto& vectors = outVectors[slot];
        std::size_t count = 0;
        if (size <= replyLimit) {
            auto* reply = replies[slot].data();
            for (auto piece : pieces) reply = std::copy(piece.begin(), piece.end(), reply);
            vectors[count++] = {replies[slot].data(), size};
        } else {
            for (auto piece : pieces)
                if (!piece.empty()) vectors[count++] = {const_cast<char*>(piece.data()), piece.size()};
        }
        out[slot].msg_hdr = {};
        out[slot].msg_hdr.msg_name = &sources[i];
        out[slot].msg_hdr.msg_namelen = in[i].msg_hdr.msg_namelen;
        out[slot].msg_hdr.msg_iov = vectors.data();
        out[slot].msg_hdr.msg_iovlen = count;
    }
};

unsigned QMDNSServer::answerWaiting(int fd, DatagramBatch& batch, LookupInUse& lookup) const {
    int received = ::recvmmsg(fd, batch.in.data(), batchSize, MSG_DONTWAIT, nullptr);
    if (received <= 0) return 0;  // nothing waiting, or an error such as ICMP of an earlier answer
    // Read after the datagrams arrived: a lookup set before they were sent is seen.
    auto version = lookupVersion_.load(std::memory_order_acquire);
    if (version != lookup.version) {
        lookup.lookup = currentLookup();
        lookup.version = version;
    }
    unsigned answers = 0;
    for (unsigned i = 0; i < static_cast<unsigned>(received); ++i) {
        auto query = batch.datagram(i);
        // Too short to be a query: dropped without an answer. A response gets none either.
        if (query.size() >= headerSize && answerQuery(query, lookup.lookup.get(), batch.name, batch.answers[answers]))
            batch.prepareAnswer(answers++, i);
    }
    // Send errors are ignored; an answer that fails is skipped.
    for (unsigned sent = 0; sent < answers;) {
        int n = ::sendmmsg(fd, batch.out.data() + sent, answers - sent, MSG_DONTWAIT);
        sent += n > 0 ? static_cast<unsigned>(n) : 1;
    }
    for (unsigned i = 0; i < static_cast<unsigned>(received); ++i)
        batch.in[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    return static_cast<unsigned>(received);
}

// The crew's threads read a second descriptor of the listener's socket, so a
// socket the listener closes stays open (and its number unused) until they have
// ended. They start when the receive loop finds a full batch waiting and end
// after a quiet interval, or at stop, which waits for them. Each waits on the
// socket with its own epoll set in exclusive mode, so a datagram wakes one of them.
class QMDNSServer::Crew {
public:
    Crew(const QMDNSServer& server, unsigned size)
        : server_(server), size_(size), running_(size, false), threads_(size) {}
    ~Crew() { stop(); }
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    // Starts the threads that do not run; `fd` is the listener's open socket.
    // Nothing after stop().
    void call(int fd) {
        if (active_.load(std::memory_order_relaxed) == size_) return;
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        if (fd_ < 0) {
            fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
            wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (fd_ < 0 || wake_ < 0) {
                // Out of descriptors: the receive loop answers alone.
                closeDescriptors();
                stopping_ = true;
                return;
            }
        }
        for (std::size_t i = 0; i < size_; ++i) {
            if (running_[i]) continue;
            if (threads_[i].joinable()) threads_[i].join();  // ended on its own a moment ago
            try {
                threads_[i] = std::thread([this, i] { serve(i); });
            } catch (const std::system_error&) {
                return;  // no thread to be had now: the next full batch tries again
            }
            running_[i] = true;
            active_.fetch_add(1, std::memory_order_relaxed);
        }
    }

    // Ends the threads and waits for them; closes the second descriptor.
    void stop() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            if (stopping_ && fd_ < 0) return;
            stopping_ = true;
            threads.swap(threads_);
        }
        if (wake_ >= 0) ::eventfd_write(wake_, 1);
        for (auto& thread : threads)
            if (thread.joinable()) thread.join();
        std::lock_guard lock(mutex_);
        closeDescriptors();
    }

private:
    // Seconds without a datagram after which a thread ends.
    static constexpr int quietSeconds = 2;

    void serve(std::size_t index) {
        auto batch = std::make_unique<DatagramBatch>();
        LookupInUse lookup;
        // A datagram wakes one waiting thread of the crew, not all of them.
        int watcher = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event socketEvent{EPOLLIN | EPOLLEXCLUSIVE, {.u32 = 0}};
        epoll_event wakeEvent{EPOLLIN, {.u32 = 1}};
        if (watcher >= 0 && ::epoll_ctl(watcher, EPOLL_CTL_ADD, fd_, &socketEvent) == 0 &&
            ::epoll_ctl(watcher, EPOLL_CTL_ADD, wake_, &wakeEvent) == 0) {
            epoll_event events[2];
            for (int quiet = 0; quiet < quietSeconds;) {
                int ready = ::epoll_wait(watcher, events, 2, 1000);
                if (ready < 0 && errno != EINTR) break;
                if (ready <= 0) {
                    ++quiet;
                    continue;
                }
                bool stopping = false;
                for (int e = 0; e < ready; ++e) stopping |= events[e].data.u32 == 1;
                if (stopping) break;
                quiet = 0;
                for (int round = 0; round < 8; ++round)
                    if (server_.answerWaiting(fd_, *batch, lookup) < batchSize) break;
            }
        }
        if (watcher >= 0) ::close(watcher);
        std::lock_guard lock(mutex_);
        running_[index] = false;
        active_.fetch_sub(1, std::memory_order_relaxed);
    }

    void closeDescriptors() {
        if (fd_ >= 0) ::close(fd_);
        if (wake_ >= 0) ::close(wake_);
        fd_ = wake_ = -1;
    }

    const QMDNSServer& server_;
    const std::size_t size_;
    std::mutex mutex_;
    bool stopping_ = false;
    int fd_ = -1;
    int wake_ = -1;
    std::vector<bool> running_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> active_ = 0;
};

qm::async<void> QMDNSServer::answerLoop(std::weak_ptr<QMDNSServer> weak, std::shared_ptr<QMListener> listener,
                                        std::shared_ptr<Crew> crew) {
    auto* socket = listener->datagramSocket();
    if (!socket) co_return;
    error_code ec;
    const int fd = socket->native_handle();
    auto batch = std::make_unique<DatagramBatch>();
    LookupInUse lookup;
    for (;;) {
        co_await socket->async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !socket->is_open()) co_return;
        // Answer what is waiting, a bounded number of batches at a time, so a stop
        // gets its turn on the strand.
        for (int round = 0; round < 8; ++round) {
            auto server = weak.lock();
            if (!server) co_return;
            auto received = server->answerWaiting(fd, *batch, lookup);
            if (received < batchSize) break;
            // More waited than one batch holds: the crew helps.
            if (crew) crew->call(fd);
        }
    }
}

QMDNSServer::QMDNSServer(qm::Executor executor, std::uint16_t port, ServedHostnameLookup servedHostnameLookup)
    : queue_(executor),
      strand_(asio::make_strand(executor)),
      preferredPort_(port),
      servedAddress_(QMLoopbackAlias::octets),
      boundPort_(port) {
    if (servedHostnameLookup) isServed_ = std::make_shared<const ServedHostnameLookup>(std::move(servedHostnameLookup));
}

QMDNSServer::~QMDNSServer() {
    stopCrew();
    if (listener_) listener_->cancel();
}

void QMDNSServer::setServedHostnameLookup(ServedHostnameLookup lookup) {
    std::shared_ptr<const ServedHostnameLookup> next;
    if (lookup) next = std::make_shared<const ServedHostnameLookup>(std::move(lookup));
    std::lock_guard lock(lookupMutex_);
    isServed_ = std::move(next);
    lookupVersion_.fetch_add(1, std::memory_order_release);
}

std::shared_ptr<const QMDNSServer::ServedHostnameLookup> QMDNSServer::currentLookup() const {
    std::lock_guard lock(lookupMutex_);
    return isServed_;
}

// ---------------------------------------------------------------------------
// Listener

qm::async<void> QMDNSServer::start(std::optional<std::uint16_t> preferred) {
    auto self = shared_from_this();
    auto operation = startOnStrand(std::move(self), preferred);
    co_await qm::onStrand(strand_, std::move(operation));
}

qm::async<void> QMDNSServer::startOnStrand(std::shared_ptr<QMDNSServer> self, std::optional<std::uint16_t> preferred) {
    if (self->isRunning_) co_return;
    auto generation = ++self->generation_;
    int candidate = preferred.value_or(self->preferredPort_);
    auto port = static_cast<std::uint16_t>(QMPortScanner::availableUDPPort(candidate, portSearchLimit));
    // A UDP listener never reuses the address: a port someone else holds fails with
    // address in use instead of being shared.
    std::function<QMListenerParameters()> parameters = [] { return QMListenerParameters::udp(); };
    std::function<void(const std::shared_ptr<QMListener>&)> configure;
    auto listener = co_await startLoopbackListener(port, self->queue_, std::move(parameters), std::move(configure));
    // A stop() or another start() came while this one waited: it lost.
    if (generation != self->generation_ || self->isRunning_) {
        listener->cancel();
        co_return;
    }
    // A burst of queries waits in the socket while the threads answer: room for
    // a few thousand of them instead of the system's default couple of hundred
    // (the system's own limit, net.core.rmem_max, still applies).
    if (auto* socket = listener->datagramSocket()) {
        error_code ignored;
        socket->set_option(asio::socket_base::receive_buffer_size(receiveBufferBytes), ignored);
    }
    std::weak_ptr<QMDNSServer> weak = self;
    std::weak_ptr<QMListener> weakListener = listener;
    listener->setStateUpdateHandler([weak, weakListener](QMListenerState state, const error_code&) {
        auto server = weak.lock();
        if (!server) return;
        asio::post(server->strand_, [weak, weakListener, state] {
            auto server = weak.lock();
            auto listener = weakListener.lock();
            if (server && listener) server->applyListenerState(listener, state);
        });
    });
    self->listener_ = listener;
    self->crew_ = crewSize() > 0 ? std::make_shared<Crew>(*self, crewSize()) : nullptr;
    self->boundPort_ = port;
    self->isRunning_ = true;
    asio::co_spawn(*listener->strand(), answerLoop(weak, listener, self->crew_), asio::detached);
}

void QMDNSServer::applyListenerState(const std::shared_ptr<QMListener>& listener, QMListenerState state) {
    // Reports of a listener that has been replaced say nothing about the current one.
    if (listener != listener_) return;
    switch (state) {
        case QMListenerState::failed:
            stopCrew();
            isRunning_ = false;
            listener_.reset();
            break;
        case QMListenerState::ready: isRunning_ = true; break;
        case QMListenerState::cancelled:
            stopCrew();
            isRunning_ = false;
            break;
        default: break;
    }
}

qm::async<void> QMDNSServer::stop() {
    auto self = shared_from_this();
    auto operation = [](std::shared_ptr<QMDNSServer> self) -> qm::async<void> {
        self->stopOnStrand();
        co_return;
    }(std::move(self));
    co_await qm::onStrand(strand_, std::move(operation));
}

void QMDNSServer::stopCrew() {
    if (crew_) crew_->stop();
    crew_.reset();
}

void QMDNSServer::stopOnStrand() {
    ++generation_;
    stopCrew();
    if (listener_) listener_->cancel();
    listener_.reset();
    isRunning_ = false;
}

// ---------------------------------------------------------------------------
// Answers

std::string QMDNSServer::processQuery(std::string_view query) const {
    auto lookup = currentLookup();
    std::string name;
    Answer answer;
    if (!answerQuery(query, lookup.get(), name, answer)) return {};
    std::string out(answer.header.data(), answer.header.size());
    out += answer.question;
    if (answer.hasRecord) {
        out += answer.name;
        out.append(answer.record.data(), answer.record.size());
    }
    return out;
}

bool QMDNSServer::answerQuery(std::string_view query, const ServedHostnameLookup* lookup, std::string& name,
                              Answer& answer) const {
    answer.question = {};
    answer.name = {};
    answer.hasRecord = false;
    auto headerOnly = [&](std::uint16_t flags) {
        writeHeader(answer.header, query, flags, 0, 0);
        return true;
    };
    if (query.size() < headerSize) return headerOnly(flagsFormatError);
    const auto flags = readU16(query, 2);
    // An answer is never answered: one spoofed datagram would otherwise make two
    // responders (or this one with itself) answer each other for good.
    if (flags & responseBit) return false;
    if (flags & opcodeBits) return headerOnly(static_cast<std::uint16_t>(flagsNotImplemented | (flags & opcodeBits)));
    if (readU16(query, 4) != 1) return headerOnly(flagsFormatError);

    // The question name ends at a zero length, at a compression pointer (which is not
    // followed) or at the end of the data; a label or pointer cut short is an error.
    std::size_t end = query.size();
    for (std::size_t at = headerSize; at < query.size();) {
        const auto length = static_cast<unsigned char>(query[at]);
        if (length == 0) {
            end = at + 1;
            break;
        }
        if (length >= 192) {
            if (at + 1 >= query.size()) return headerOnly(flagsFormatError);
            end = at + 2;
            break;
        }
        if (at + 1 + length > query.size()) return headerOnly(flagsFormatError);
        at += 1 + length;
    }
    if (query.size() < end + 4) return headerOnly(flagsFormatError);
    const auto type = readU16(query, end);
    const auto klass = readU16(query, end + 2);
    answer.question = query.substr(headerSize, end + 4 - headerSize);

    // The name as it is looked up: the labels read as UTF-8 (each invalid sequence
    // as U+FFFD), joined with ".", ASCII letters lower-cased.
    name.clear();
    for (std::size_t at = headerSize; at < end;) {
        const auto length = static_cast<unsigned char>(query[at]);
        if (length == 0 || length >= 192) break;
        if (at != headerSize) name += '.';
        const auto label = query.substr(at + 1, length);
        if (std::all_of(label.begin(), label.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
            name += label;
        else
            name += qm::decodeUTF8Lossy(label);
        at += 1 + length;
    }
    for (auto& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');

    auto withQuestion = [&](std::uint16_t flags, std::uint16_t answers) {
        writeHeader(answer.header, query, flags, 1, answers);
        return true;
    };
    if (!(name.ends_with(".test") || name == "test")) return withQuestion(flagsNameError, 0);
    if (type != 1 || klass != 1) return withQuestion(flagsNoError, 0);

    const bool served = !lookup || !*lookup || (*lookup)(name);
    const auto& address = served ? servedAddress_ : otherAddress_;
    answer.name = query.substr(headerSize, end - headerSize);
    // Type A, class IN, TTL 60 s, four bytes of address.
    answer.record = {0, 1, 0, 1, 0, 0, 0, 60, 0, 4, static_cast<char>(address[0]), static_cast<char>(address[1]),
                     static_cast<char>(address[2]), static_cast<char>(address[3])};
    answer.hasRecord = true;
    return withQuestion(flagsNoError, 1);
}
