/*
 * Queues messages in one of three forms: parsed, unparsed, or as a file in a spool folder when the
 * memory budget has no room. The push functions claim an estimated cost before they queue an
 * entry, and the reading side gives the same cost back when it takes the entry out, before any
 * parse. All forms pass through one queue, so a reader gets them in the order they were queued.
 * parsed() turns each form into a message, and as it uses nothing of the stream it can run on
 * another thread.
 */
#include "Services/Mail/QMMailMessageStream.hpp"

#include "Core/Files/QMAtomicFile.hpp"
#include "Services/Mail/QMMailParser.hpp"
#include "Services/Mail/QMMailStore.hpp"

#include <cstdlib>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// What a parsed message is taken to hold: its raw text, about as much again
// for its decoded bodies and attachments, and the record itself.
std::size_t estimatedCost(std::size_t rawBytes) { return rawBytes * 2 + 4096; }

}  // namespace

QMMailMessageStream::QMMailMessageStream(std::size_t memoryBudget) : memoryBudget_(memoryBudget) {}

// Spooled messages that nobody has read go with the folder, so a spooled entry still held by a
// reader must be parsed before the stream ends.
QMMailMessageStream::~QMMailMessageStream() {
    if (spool_) {
        std::error_code ignored;
        fs::remove_all(*spool_, ignored);
    }
}

// The folder is made at the first message that needs it. A failure leaves `spool_` empty, so the
// next such message tries again.
std::optional<fs::path> QMMailMessageStream::spoolFolder() {
    std::lock_guard lock(spoolMutex_);
    if (spool_) return spool_;
    std::error_code error;
    fs::path base = fs::temp_directory_path(error);
    if (error) base = "/tmp";
    // mkdtemp replaces the six X's in the string itself, which then holds the real path.
    std::string pattern = (base / "quillmere-mail-spool-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return std::nullopt;  // made with mode 0700
    spool_ = fs::path(pattern);
    return spool_;
}

// When another thread changes the counter first, the exchange fails and loads the new value into
// `held`, so the budget is checked again before the next try. With a budget of 10,000, a raw text
// of 1,000 bytes costs 6,096 and fits; a second one would make 12,192 and is refused.
bool QMMailMessageStream::reserve(std::size_t cost) {
    std::size_t held = bytesInMemory_.load();
    while (held + cost <= memoryBudget_)
        if (bytesInMemory_.compare_exchange_weak(held, held + cost)) return true;
    return false;
}

bool QMMailMessageStream::spool(const std::string& raw, std::string envelopeFrom, QMDate receivedAt, QMUUID id) {
    auto folder = spoolFolder();
    if (!folder) return false;
    Spooled spooled{{}, std::move(envelopeFrom), receivedAt, id};
    spooled.file = *folder / (spooled.id.uuidString() + ".eml");
    try {
        qm::file::writeAtomicallyUnflushed(spooled.file, raw, 0600);
    } catch (const std::exception&) {
        return false;
    }
    // Queued only once the file is written, so a reader never meets an entry whose file is still
    // to come.
    entries_->yield(Entry(std::move(spooled)));
    return true;
}

bool QMMailMessageStream::push(std::string raw, std::string envelopeFrom, QMDate receivedAt) {
    const std::size_t cost = estimatedCost(raw.size());
    // The room is claimed before the parse, so a message over the budget is written out raw
    // without being parsed here.
    if (reserve(cost)) {
        auto message = QMMailParser::parse(std::move(raw), envelopeFrom, receivedAt);
        entries_->yield(Entry(InMemory{std::move(message), cost}));
        return true;
    }
    return spool(raw, std::move(envelopeFrom), receivedAt, QMUUID::random());
}

bool QMMailMessageStream::push(QMMailMessage message) {
    const std::size_t cost = estimatedCost(message.raw.size());
    if (reserve(cost)) {
        entries_->yield(Entry(InMemory{std::move(message), cost}));
        return true;
    }
    // Parsed again when it is read: its Date header gives the same time, and
    // without one the time it was caught is kept here.
    return spool(message.raw, std::move(message.envelopeFrom), message.receivedAt, message.id);
}

bool QMMailMessageStream::pushUnparsed(QMMailMessage caught) {
    const std::size_t cost = estimatedCost(caught.raw.size());
    if (reserve(cost)) {
        // The cost travels with the entry, because the raw text it was computed from is moved away
        // by the time of the parse.
        entries_->yield(Entry(Unparsed{std::move(caught), cost}));
        return true;
    }
    return spool(caught.raw, std::move(caught.envelopeFrom), caught.receivedAt, caught.id);
}

// Only the headers are parsed, for the date; bodies and attachments wait until the message is
// read.
QMMailMessage QMMailMessageStream::unparsed(std::string raw, std::string envelopeFrom, QMDate caughtAt) {
    // The head as the parser sees it.
    const std::string_view head = QMMailParser::head(raw);
    QMMailMessage message;
    message.id = QMUUID::random();
    message.receivedAt =
        QMMailParser::parseDate(QMMailParser::headerValue("Date", QMMailParser::parseHeaders(head))).value_or(caughtAt);
    message.envelopeFrom = std::move(envelopeFrom);
    message.sizeBytes = static_cast<std::int64_t>(raw.size());
    message.raw = std::move(raw);
    return message;
}

// A spooled entry matches neither case: it claimed nothing and gives nothing back. Each entry
// taken out must be released exactly once, or the unsigned counter would drift or wrap.
void QMMailMessageStream::release(const Entry& entry) {
    if (auto* held = std::get_if<InMemory>(&entry)) bytesInMemory_ -= held->cost;
    if (auto* held = std::get_if<Unparsed>(&entry)) bytesInMemory_ -= held->cost;
}

std::optional<QMMailMessage> QMMailMessageStream::materialize(std::optional<Entry> entry) {
    if (!entry) return std::nullopt;
    release(*entry);
    return parsed(std::move(*entry));
}

QMMailMessage QMMailMessageStream::parsed(Entry entry) {
    if (auto* held = std::get_if<InMemory>(&entry)) return std::move(held->message);
    if (auto* held = std::get_if<Unparsed>(&entry)) {
        auto& caught = held->caught;
        auto message = QMMailParser::parse(std::move(caught.raw), caught.envelopeFrom, caught.receivedAt, caught.id);
        // The message keeps the time it was queued with, whatever the parse made of its Date
        // header.
        message.receivedAt = caught.receivedAt;
        return message;
    }
    auto& spooled = std::get<Spooled>(entry);
    std::error_code error;
    auto raw = qm::file::readBounded(spooled.file, QMMailStore::maxFileBytes, error);
    // Removed after the read, so a spooled entry can be turned into a message only once; a failed
    // removal is ignored.
    fs::remove(spooled.file, error);
    // The spool file is our own; should it have gone, the message reads as empty
    // rather than vanishing without a trace.
    return QMMailParser::parse(std::move(raw).value_or(std::string()), spooled.envelopeFrom, spooled.receivedAt,
                               spooled.id);
}

qm::async<std::optional<QMMailMessage>> QMMailMessageStream::next() {
    auto entry = co_await entries_->next();
    // A parsed message, or none after an interrupt, needs no other thread and is answered
    // directly.
    if (!entry || std::holds_alternative<InMemory>(*entry)) co_return materialize(std::move(entry));
    // A message still to parse (tens of megabytes, maybe) is parsed on a
    // thread of its own: the reader's thread goes on with other work.
    if (auto* held = std::get_if<Unparsed>(&*entry)) bytesInMemory_ -= held->cost;
    // Shared, so that copies of the function refer to one entry instead of copying the mail. The
    // call moves the entry out, so it may run only once.
    auto held = std::make_shared<Entry>(std::move(*entry));
    std::function<QMMailMessage()> parse = [held] { return parsed(std::move(*held)); };
    co_return co_await qm::offThread(std::move(parse));
}

qm::async<std::optional<QMMailMessageStream::Pending>> QMMailMessageStream::nextPending() {
    co_return taken(co_await entries_->next());
}

std::optional<QMMailMessageStream::Pending> QMMailMessageStream::tryNextPending() { return taken(entries_->tryNext()); }

// The budget is given back here, not at the parse: a reader that collects many pending messages
// holds memory that the stream no longer counts.
std::optional<QMMailMessageStream::Pending> QMMailMessageStream::taken(std::optional<Entry> entry) {
    if (!entry) return std::nullopt;
    release(*entry);
    return Pending(std::move(*entry));
}

// Unlike next(), this parses on the calling thread, so a large message can take longer than
// `timeout`, which limits only the wait for an entry.
std::optional<QMMailMessage> QMMailMessageStream::nextBlocking(std::chrono::milliseconds timeout) {
    return materialize(entries_->nextBlocking(timeout));
}

std::optional<QMMailMessage> QMMailMessageStream::tryNext() { return materialize(entries_->tryNext()); }

void QMMailMessageStream::interrupt() { entries_->interrupt(); }

std::size_t QMMailMessageStream::pending() const { return entries_->pending(); }
