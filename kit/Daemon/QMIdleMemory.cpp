/*
 * Gives resident memory back to the system once the process has gone quiet. A timer takes a sample
 * each interval and hands the policy the processor time used, both since the last sample and since
 * the last release, together with the resident size. When the policy agrees, unmodified file pages
 * are dropped and the heap is trimmed, and the baselines start afresh. Quiet is judged by
 * processor time, not by the clock on the wall. The timer holds only a weak reference, so the
 * object must be owned by a shared_ptr for checks to run.
 */
#include "Daemon/QMIdleMemory.hpp"

#include "Core/Files/QMAtomicFile.hpp"

#include <charconv>
#include <ctime>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

namespace qm::memory {

namespace {

// /proc/self/smaps of a large process stays far below this.
constexpr std::size_t smapsLimit = 16 * 1024 * 1024;

// The whole text must be a number: "7f00" parses, while "7f00z" and an empty text give nothing.
std::optional<std::uintptr_t> hexNumber(std::string_view text) {
    std::uintptr_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The next space-separated field of `line` from `at`, moving `at` past it.
std::string_view field(std::string_view line, std::size_t& at) {
    while (at < line.size() && line[at] == ' ') ++at;
    auto start = at;
    while (at < line.size() && line[at] != ' ') ++at;
    return line.substr(start, at - start);
}

}  // namespace

std::vector<Range> droppableFileRanges(std::string_view smaps) {
    std::vector<Range> ranges;
    std::optional<Range> candidate;  // the mapping being read, when its header qualifies it
    while (!smaps.empty()) {
        auto newline = smaps.find('\n');
        auto line = smaps.substr(0, newline);
        smaps.remove_prefix(newline == std::string_view::npos ? smaps.size() : newline + 1);

        // A mapping's header starts with its address range; its fields have a
        // name ending in ':' instead.
        std::size_t at = 0;
        auto first = field(line, at);
        auto dash = first.find('-');
        if (dash != std::string_view::npos && first.back() != ':') {
            candidate.reset();
            auto start = hexNumber(first.substr(0, dash));
            auto end = hexNumber(first.substr(dash + 1));
            auto permissions = field(line, at);
            field(line, at);  // offset
            field(line, at);  // device
            field(line, at);  // inode
            while (at < line.size() && line[at] == ' ') ++at;
            auto path = line.substr(at);
            // Takes private, unwritable file mappings such as "r--p" or "r-xp". The leading slash
            // leaves out anonymous memory and names like [heap], which have no file to be read
            // from again.
            if (start && end && *start < *end && permissions.size() == 4 && permissions[0] == 'r' &&
                permissions[1] == '-' && permissions[3] == 'p' && path.starts_with('/'))
                candidate = Range{*start, *end};
            continue;
        }
        if (candidate && first == "Anonymous:") {
            auto kib = field(line, at);
            // A count above zero means the mapping holds private copies of pages, for example ones
            // relocated at load and then made read-only. Dropping those would bring back the
            // file's bytes and lose the changes, so only "0" qualifies.
            if (kib == "0") ranges.push_back(*candidate);
            candidate.reset();
        }
    }
    return ranges;
}

std::size_t residentKiB() {
    std::error_code error;
    auto statm = qm::file::readBounded("/proc/self/statm", 4096, error);
    if (!statm) return 0;
    std::size_t at = 0;
    field(*statm, at);  // size
    auto resident = field(*statm, at);
    std::size_t pages = 0;
    if (std::from_chars(resident.data(), resident.data() + resident.size(), pages).ec != std::errc{}) return 0;
    // The kernel counts in pages: 25600 pages of 4096 bytes make 102400 KiB.
    return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / 1024;
}

std::chrono::nanoseconds processorTime() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

void releaseUnused() {
    {
        std::error_code error;
        if (auto smaps = qm::file::readBounded("/proc/self/smaps", smapsLimit, error))
            for (const auto& range : droppableFileRanges(*smaps))
                // A locked or vanished mapping refuses; the others are dropped.
                ::madvise(reinterpret_cast<void*>(range.start), range.end - range.start, MADV_DONTNEED);
    }
    // Last, so that the text just read is given back too.
    ::malloc_trim(0);
}

// The order of the tests matters. A busy interval never releases; the first quiet one does, and so
// does a quiet one after enough work since the last release. Otherwise only growth counts,
// measured from the first quiet sample after that release, so pages that came back by then are
// part of the baseline. If that sample was 50000 KiB and growthKiB were 1000, a release would
// follow at 51000.
bool IdlePolicy::sample(std::chrono::nanoseconds interval, std::chrono::nanoseconds sinceRelease,
                        std::size_t residentKiB) {
    if (interval >= limits_.quiet) return false;
    if (!everReleased_ || sinceRelease >= limits_.busy) return true;
    if (!settledKiB_) {
        settledKiB_ = residentKiB;
        return false;
    }
    return residentKiB >= *settledKiB_ + limits_.growthKiB;
}

void IdlePolicy::released() {
    everReleased_ = true;
    settledKiB_.reset();
}

}  // namespace qm::memory

std::shared_ptr<QMIdleMemory> QMIdleMemory::make(qm::Executor executor, std::chrono::steady_clock::duration interval) {
    return std::make_shared<QMIdleMemory>(std::move(executor), interval);
}

QMIdleMemory::QMIdleMemory(qm::Executor executor, std::chrono::steady_clock::duration interval)
    : timer_(std::move(executor)), interval_(interval) {}

void QMIdleMemory::start() {
    stopped_ = false;
    // Work done before the start, such as launching, counts neither as a busy interval nor as work
    // since a release.
    lastSample_ = atRelease_ = qm::memory::processorTime();
    arm();
}

void QMIdleMemory::stop() {
    stopped_ = true;
    timer_.cancel();
}

void QMIdleMemory::arm() {
    timer_.expires_after(interval_);
    timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
        auto self = weak.lock();
        // stopped_ is tested as well as the error, because an expiry already queued when stop
        // cancels the timer still arrives without one.
        if (error || !self || self->stopped_) return;
        self->check();
        self->arm();
    });
}

void QMIdleMemory::check() {
    auto now = qm::memory::processorTime();
    auto interval = now - lastSample_;
    lastSample_ = now;
    if (!policy_.sample(interval, now - atRelease_, qm::memory::residentKiB())) return;
    qm::memory::releaseUnused();
    // Clears the settled size too, so the next quiet sample sets a new baseline instead of being
    // compared with the size before this release.
    policy_.released();
    // What the release itself took is no work of the daemon's.
    lastSample_ = atRelease_ = qm::memory::processorTime();
}
