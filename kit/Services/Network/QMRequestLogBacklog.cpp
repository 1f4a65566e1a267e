#include "Services/Network/QMRequestLogBacklog.hpp"

#include <algorithm>
#include <atomic>
#include <tuple>

// One kept exchange; its strings keep their storage when the slot is reused.
struct QMRequestLogBacklog::Kept {
    QMDate timestamp;
    QMHTTPMethod method = QMHTTPMethod::get;
    std::string path;
    std::string hostname;
    std::int64_t statusCode = 0;
    std::chrono::steady_clock::duration duration{};
    std::optional<std::int64_t> responseSize;
    std::chrono::steady_clock::time_point finished;
    std::uint64_t sequence = 0;
};

// The exchanges one thread recorded: per project a ring of at most the limit.
struct alignas(64) QMRequestLogBacklog::Shard {
    struct Ring {
        std::vector<Kept> slots;
        std::size_t next = 0;  // the slot written next (the oldest once full)
    };
    mutable std::mutex mutex;
    std::map<QMUUID, Ring> projects;
    std::uint64_t sequence = 0;
};

namespace {

// Each recording thread takes its own shard, handed out in turn once per thread;
// threads share one only when there are more of them than shards.
std::size_t threadShard(std::size_t count) {
    static std::atomic<std::size_t> nextThread{0};
    thread_local const std::size_t index = nextThread.fetch_add(1, std::memory_order_relaxed);
    return index % count;
}

}  // namespace

QMRequestLogBacklog::QMRequestLogBacklog(std::size_t limit)
    : limit_(std::max<std::size_t>(limit, 1)), seed_(QMUUID::random().bytes()),
      shards_(std::make_unique<Shard[]>(shardCount)) {}

QMRequestLogBacklog::~QMRequestLogBacklog() = default;

QMUUID QMRequestLogBacklog::idOf(std::size_t shard, std::uint64_t sequence) const {
    // The seed's last 64 bits (past the version and variant bits) carry the shard
    // and the count: distinct for every exchange of this backlog.
    auto bytes = seed_;
    const std::uint64_t mark = (static_cast<std::uint64_t>(shard) << 56) ^ sequence;
    for (int i = 0; i < 7; ++i) bytes[15 - i] ^= static_cast<std::uint8_t>(mark >> (8 * i));
    bytes[9] ^= static_cast<std::uint8_t>(mark >> 56);
    return QMUUID(bytes);
}

QMUUID QMRequestLogBacklog::record(const QMUUID& projectID, std::string_view hostname, const Exchange& exchange) {
    const auto index = threadShard(shardCount);
    auto& shard = shards_[index];
    std::uint64_t sequence = 0;
    {
        std::lock_guard lock(shard.mutex);
        sequence = ++shard.sequence;
        auto& ring = shard.projects[projectID];
        if (ring.slots.size() < limit_) ring.slots.emplace_back();
        if (ring.next >= ring.slots.size()) ring.next = 0;
        auto& slot = ring.slots[ring.next];
        ring.next = (ring.next + 1) % limit_;
        slot.timestamp = exchange.timestamp;
        slot.method = exchange.method;
        slot.path.assign(exchange.path);
        slot.hostname.assign(hostname);
        slot.statusCode = exchange.statusCode;
        slot.duration = exchange.duration;
        slot.responseSize = exchange.responseSize;
        slot.finished = std::chrono::steady_clock::now();
        slot.sequence = sequence;
    }
    return idOf(index, sequence);
}

QMLogEntry QMRequestLogBacklog::entry(const QMUUID& id, const QMUUID& projectID, std::string_view hostname,
                                      const Exchange& exchange) {
    QMLogEntry entry;
    entry.id = id;
    entry.timestamp = exchange.timestamp;
    entry.method = exchange.method;
    entry.path = std::string(exchange.path);
    entry.statusCode = exchange.statusCode;
    entry.duration = std::chrono::duration<double>(exchange.duration).count();
    entry.projectID = projectID;
    entry.requestHeaders = std::map<std::string, std::string>{{"Host", std::string(hostname)}};
    entry.responseSize = exchange.responseSize;
    entry.source = QMLogSource::proxy;
    return entry;
}

std::vector<QMLogEntry> QMRequestLogBacklog::entries(const QMUUID& projectID) const {
    struct Found {
        std::chrono::steady_clock::time_point finished;
        std::size_t shard;
        std::uint64_t sequence;
        QMLogEntry entry;
    };
    std::vector<Found> found;
    for (std::size_t s = 0; s < shardCount; ++s) {
        std::lock_guard lock(shards_[s].mutex);
        auto ring = shards_[s].projects.find(projectID);
        if (ring == shards_[s].projects.end()) continue;
        for (const auto& kept : ring->second.slots) {
            Exchange exchange{kept.timestamp, kept.method,     kept.path,
                              kept.statusCode, kept.duration, kept.responseSize};
            found.push_back({kept.finished, s, kept.sequence,
                             entry(idOf(s, kept.sequence), projectID, kept.hostname, exchange)});
        }
    }
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        return std::tie(a.finished, a.shard, a.sequence) < std::tie(b.finished, b.shard, b.sequence);
    });
    const auto skipped = found.size() > limit_ ? found.size() - limit_ : 0;
    std::vector<QMLogEntry> out;
    out.reserve(found.size() - skipped);
    for (auto i = skipped; i < found.size(); ++i) out.push_back(std::move(found[i].entry));
    return out;
}

void QMRequestLogBacklog::forget(const QMUUID& projectID) {
    for (std::size_t s = 0; s < shardCount; ++s) {
        std::lock_guard lock(shards_[s].mutex);
        shards_[s].projects.erase(projectID);
    }
}

void QMRequestLogBacklog::compact() {
    // Exchanges are placed as entries() orders them.
    using Place = std::tuple<std::chrono::steady_clock::time_point, std::size_t, std::uint64_t>;
    struct Seen {
        std::vector<Place> places;
        bool roomy = false;
        bool pruned = false;  // places older than the newest limit were let go
    };
    // Where each project's exchanges are, read one shard at a time: recording
    // goes on meanwhile in every other shard.
    std::map<QMUUID, Seen> seen;
    for (std::size_t s = 0; s < shardCount; ++s) {
        std::lock_guard lock(shards_[s].mutex);
        for (const auto& [project, ring] : shards_[s].projects) {
            auto& of = seen[project];
            of.roomy = of.roomy || ring.slots.capacity() > ring.slots.size();
            for (const auto& kept : ring.slots) of.places.emplace_back(kept.finished, s, kept.sequence);
            // Only the newest limit can be answered: the rest need not be held.
            if (of.places.size() > 2 * limit_) {
                const auto at = of.places.end() - static_cast<std::ptrdiff_t>(limit_);
                std::nth_element(of.places.begin(), at, of.places.end());
                of.places.erase(of.places.begin(), at);
                of.pruned = true;
            }
        }
    }
    // The oldest exchange a read answers, per project that holds more than
    // reads answer or rings larger than they are (none: keep all, refit).
    std::map<QMUUID, std::optional<Place>> oldest;
    for (auto& [project, of] : seen) {
        if (of.places.size() <= limit_ && !of.roomy && !of.pruned) continue;
        auto& cut = oldest[project];
        if (of.places.size() > limit_ || of.pruned) {
            const auto at = of.places.end() - static_cast<std::ptrdiff_t>(limit_);
            std::nth_element(of.places.begin(), at, of.places.end());
            cut = *at;
        }
    }
    seen.clear();
    // Each shard under its own lock. What was recorded since it was read may be
    // older than another shard's cut and go, but a record only ever replaces the
    // oldest of its own ring with a newer one: at least the limit of exchanges at
    // or past the cut stay, and what goes was never answered.
    for (std::size_t s = 0; s < shardCount && !oldest.empty(); ++s) {
        std::lock_guard lock(shards_[s].mutex);
        for (auto ring = shards_[s].projects.begin(); ring != shards_[s].projects.end();) {
            const auto cut = oldest.find(ring->first);
            if (cut == oldest.end()) {
                ++ring;
                continue;
            }
            auto& slots = ring->second.slots;
            std::vector<Kept*> answered;
            for (auto& kept : slots)
                if (!cut->second || Place(kept.finished, s, kept.sequence) >= *cut->second) answered.push_back(&kept);
            if (answered.empty()) {
                ring = shards_[s].projects.erase(ring);
                continue;
            }
            // Oldest first, so that the ring goes on from its end.
            std::sort(answered.begin(), answered.end(),
                      [](const Kept* a, const Kept* b) { return a->sequence < b->sequence; });
            // A ring holds at most the limit, its newest (some may have come since it was read).
            const std::size_t from = answered.size() > limit_ ? answered.size() - limit_ : 0;
            std::vector<Kept> fitted;
            fitted.reserve(answered.size() - from);
            for (std::size_t i = from; i < answered.size(); ++i) fitted.push_back(std::move(*answered[i]));
            slots = std::move(fitted);
            ring->second.next = slots.size() % limit_;
            ++ring;
        }
    }
}

std::size_t QMRequestLogBacklog::keptCount() const {
    std::size_t count = 0;
    for (std::size_t s = 0; s < shardCount; ++s) {
        std::lock_guard lock(shards_[s].mutex);
        for (const auto& [project, ring] : shards_[s].projects) count += ring.slots.size();
    }
    return count;
}
