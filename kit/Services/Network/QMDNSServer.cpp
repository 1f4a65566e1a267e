#include "Services/Network/QMDNSServer.hpp"

#include "Core/Text/QMLossyUTF8.hpp"
#include "Core/Text/QMText.hpp"
#include "Services/Network/QMLoopbackAlias.hpp"
#include "Services/Projects/Servers/QMPortScanner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <vector>

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

void appendU16(std::string& out, std::uint16_t value) {
    out += static_cast<char>(value >> 8);
    out += static_cast<char>(value & 0xFF);
}

std::uint16_t readU16(std::string_view data, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(data[at]) << 8) | static_cast<unsigned char>(data[at + 1]));
}

// The 12-byte header of an answer: the query's id, the flags and the four counts.
void appendHeader(std::string& out, std::string_view query, std::uint16_t flags, std::uint16_t questions,
                  std::uint16_t answers) {
    appendU16(out, query.size() >= 2 ? readU16(query, 0) : 0);
    appendU16(out, flags);
    appendU16(out, questions);
    appendU16(out, answers);
    appendU16(out, 0);
    appendU16(out, 0);
}

constexpr std::uint16_t flagsNoError = 0x8180;
constexpr std::uint16_t flagsFormatError = 0x8181;
constexpr std::uint16_t flagsNameError = 0x8183;
constexpr std::uint16_t flagsNotImplemented = 0x8184;
constexpr std::uint16_t responseBit = 0x8000;
constexpr std::uint16_t opcodeBits = 0x7800;
constexpr std::size_t headerSize = 12;

}  // namespace

QMDNSServer::QMDNSServer(qm::Executor executor, std::uint16_t port, ServedHostnameLookup servedHostnameLookup)
    : queue_(executor),
      strand_(asio::make_strand(executor)),
      preferredPort_(port),
      servedAddress_(QMLoopbackAlias::octets),
      boundPort_(port) {
    if (servedHostnameLookup) isServed_ = std::make_shared<const ServedHostnameLookup>(std::move(servedHostnameLookup));
}

QMDNSServer::~QMDNSServer() {
    if (listener_) listener_->cancel();
}

void QMDNSServer::setServedHostnameLookup(ServedHostnameLookup lookup) {
    std::shared_ptr<const ServedHostnameLookup> next;
    if (lookup) next = std::make_shared<const ServedHostnameLookup>(std::move(lookup));
    std::lock_guard lock(lookupMutex_);
    isServed_ = std::move(next);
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
    self->boundPort_ = port;
    self->isRunning_ = true;
    asio::co_spawn(*listener->strand(), answerLoop(weak, listener), asio::detached);
}

void QMDNSServer::applyListenerState(const std::shared_ptr<QMListener>& listener, QMListenerState state) {
    // Reports of a listener that has been replaced say nothing about the current one.
    if (listener != listener_) return;
    switch (state) {
        case QMListenerState::failed:
            isRunning_ = false;
            listener_.reset();
            break;
        case QMListenerState::ready: isRunning_ = true; break;
        case QMListenerState::cancelled: isRunning_ = false; break;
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

void QMDNSServer::stopOnStrand() {
    ++generation_;
    if (listener_) listener_->cancel();
    listener_.reset();
    isRunning_ = false;
}

namespace {

// Datagrams read and answered per system call (recvmmsg, sendmmsg).
constexpr unsigned batchSize = 32;

// Buffers for one batch of datagrams and their answers.
struct DatagramBatch {
    std::vector<char> data = std::vector<char>(batchSize * QMDNSServer::datagramLimit);
    std::array<sockaddr_storage, batchSize> sources{};
    std::array<iovec, batchSize> inVectors{};
    std::array<mmsghdr, batchSize> in{};
    std::array<std::string, batchSize> answers;
    std::array<iovec, batchSize> outVectors{};
    std::array<mmsghdr, batchSize> out{};

    void prepareReceive() {
        for (unsigned i = 0; i < batchSize; ++i) {
            inVectors[i] = {data.data() + i * QMDNSServer::datagramLimit, QMDNSServer::datagramLimit};
            in[i] = {};
            in[i].msg_hdr.msg_name = &sources[i];
            in[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
            in[i].msg_hdr.msg_iov = &inVectors[i];
            in[i].msg_hdr.msg_iovlen = 1;
        }
    }
};

}  // namespace

qm::async<void> QMDNSServer::answerLoop(std::weak_ptr<QMDNSServer> weak, std::shared_ptr<QMListener> listener) {
    auto* socket = listener->datagramSocket();
    if (!socket) co_return;
    error_code ec;
    socket->non_blocking(true, ec);
    auto batch = std::make_unique<DatagramBatch>();
    for (;;) {
        co_await socket->async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !socket->is_open()) co_return;
        // Answer what is waiting, a bounded number of batches at a time, so a stop
        // gets its turn on the strand.
        for (int round = 0; round < 8; ++round) {
            batch->prepareReceive();
            int received = ::recvmmsg(socket->native_handle(), batch->in.data(), batchSize, MSG_DONTWAIT, nullptr);
            if (received <= 0) break;  // nothing waiting, or an error such as ICMP of an earlier answer
            auto server = weak.lock();
            if (!server) co_return;
            unsigned answers = 0;
            for (int i = 0; i < received; ++i) {
                std::size_t n = batch->in[i].msg_len;
                // Too short to be a query: dropped without an answer.
                if (n < headerSize) continue;
                batch->answers[answers] =
                    server->processQuery(std::string_view(batch->data.data() + i * datagramLimit, n));
                if (batch->answers[answers].empty()) continue;  // a response: never answered
                batch->outVectors[answers] = {batch->answers[answers].data(), batch->answers[answers].size()};
                batch->out[answers] = {};
                batch->out[answers].msg_hdr.msg_name = &batch->sources[i];
                batch->out[answers].msg_hdr.msg_namelen = batch->in[i].msg_hdr.msg_namelen;
                batch->out[answers].msg_hdr.msg_iov = &batch->outVectors[answers];
                batch->out[answers].msg_hdr.msg_iovlen = 1;
                ++answers;
            }
            // Send errors are ignored; an answer that fails is skipped.
            for (unsigned sent = 0; sent < answers;) {
                int n = ::sendmmsg(socket->native_handle(), batch->out.data() + sent, answers - sent, MSG_DONTWAIT);
                sent += n > 0 ? static_cast<unsigned>(n) : 1;
            }
            if (static_cast<unsigned>(received) < batchSize) break;
        }
    }
}

// ---------------------------------------------------------------------------
// Answers

std::string QMDNSServer::processQuery(std::string_view query) const {
    if (query.size() < headerSize) return buildFormatError(query);
    const auto flags = readU16(query, 2);
    // An answer is never answered: one spoofed datagram would otherwise make two
    // responders (or this one with itself) answer each other for good.
    if (flags & responseBit) return {};
    if (flags & opcodeBits) {
        std::string out;
        appendHeader(out, query, static_cast<std::uint16_t>(flagsNotImplemented | (flags & opcodeBits)), 0, 0);
        return out;
    }
    if (readU16(query, 4) != 1) return buildFormatError(query);
    auto parsed = parseDNSName(query, headerSize);
    if (!parsed) return buildFormatError(query);
    auto [name, end] = *parsed;
    if (query.size() < end + 4) return buildFormatError(query);
    auto type = readU16(query, end);
    auto klass = readU16(query, end + 2);
    auto question = query.substr(headerSize, end + 4 - headerSize);
    auto nameBytes = query.substr(headerSize, end - headerSize);

    auto lowered = qm::text::asciiLowercased(name);
    if (!(lowered.ends_with(".test") || lowered == "test")) return buildNXDomain(query, question);
    if (type != 1 || klass != 1) return buildNoData(query, question);

    std::shared_ptr<const ServedHostnameLookup> lookup;
    {
        std::lock_guard lock(lookupMutex_);
        lookup = isServed_;
    }
    bool served = !lookup || !*lookup || (*lookup)(lowered);
    return buildAResponse(query, question, nameBytes, served ? servedAddress_ : otherAddress_);
}

std::optional<std::pair<std::string, std::size_t>> QMDNSServer::parseDNSName(std::string_view data, std::size_t offset) {
    std::string name;
    bool first = true;
    std::size_t position = offset;
    while (position < data.size()) {
        auto length = static_cast<unsigned char>(data[position]);
        if (length == 0) return std::make_pair(std::move(name), position + 1);
        if (length >= 192) {
            if (position + 1 >= data.size()) return std::nullopt;
            return std::make_pair(std::move(name), position + 2);
        }
        if (position + 1 + length > data.size()) return std::nullopt;
        if (!first) name += '.';
        name += qm::decodeUTF8Lossy(data.substr(position + 1, length));
        first = false;
        position += 1 + length;
    }
    return std::make_pair(std::move(name), data.size());
}

std::string QMDNSServer::buildFormatError(std::string_view query) {
    std::string out;
    out.reserve(headerSize);
    appendHeader(out, query, flagsFormatError, 0, 0);
    return out;
}

namespace {

// The header and the question, without an answer record.
std::string questionOnly(std::string_view query, std::string_view question, std::uint16_t flags) {
    std::string out;
    out.reserve(headerSize + question.size());
    appendHeader(out, query, flags, 1, 0);
    out += question;
    return out;
}

}  // namespace

std::string QMDNSServer::buildNXDomain(std::string_view query, std::string_view question) {
    return questionOnly(query, question, flagsNameError);
}

std::string QMDNSServer::buildNoData(std::string_view query, std::string_view question) {
    return questionOnly(query, question, flagsNoError);
}

std::string QMDNSServer::buildAResponse(std::string_view query, std::string_view question, std::string_view name,
                                        const std::array<std::uint8_t, 4>& address) {
    std::string out;
    out.reserve(headerSize + question.size() + name.size() + 14);
    appendHeader(out, query, flagsNoError, 1, 1);
    out += question;
    out += name;
    appendU16(out, 1);   // type A
    appendU16(out, 1);   // class IN
    appendU16(out, 0);   // TTL 60 s
    appendU16(out, 60);
    appendU16(out, 4);   // RDLENGTH
    for (auto octet : address) out += static_cast<char>(octet);
    return out;
}
