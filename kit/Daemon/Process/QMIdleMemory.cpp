/*
 * Gives memory back to the kernel when the process has gone quiet, and decides when that is due. A
 * timer samples processor time and resident size and hands them to the policy; when it agrees, the
 * registered callbacks run, then the release, and the policy is told the size that is left. The
 * release compares two views of the address space, the smaps text and the program headers of the
 * loaded objects, and drops only pages that both allow.
 */
#include "Daemon/Process/QMIdleMemory.hpp"

#include "Core/Files/QMAtomicFile.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

namespace qm::memory {

namespace {

// /proc/self/smaps of a large process stays far below this.
constexpr std::size_t smapsLimit = 16 * 1024 * 1024;

// The whole text must be hexadecimal digits: "7f00" gives 0x7f00, while an empty text or a
// trailing character gives nothing.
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

// Reads the text line by line, holding a candidate from a qualifying header until its Anonymous
// line decides. For example, a header "1000-3000 r-xp" with a file path, followed by "Anonymous: 0
// kB", yields the range 0x1000 to 0x3000.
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
            // The path is the rest of the line rather than one more field, since it may contain
            // spaces.
            auto path = line.substr(at);
            if (start && end && *start < *end && permissions.size() == 4 && permissions[0] == 'r' &&
                permissions[1] == '-' && permissions[3] == 'p' && path.starts_with('/'))
                candidate = Range{*start, *end};
            continue;
        }
        if (candidate && first == "Anonymous:") {
            auto kib = field(line, at);
            if (kib == "0") ranges.push_back(*candidate);
            candidate.reset();
        }
    }
    return ranges;
}

// Collects the load segments without write permission, rounded outwards to whole pages, then cuts
// the relocated read-only part out of them. The cut waits until all headers are read, because that
// part's header may come after the segments.
std::vector<Range> readOnlySegments(const dl_phdr_info& object) {
    const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    std::optional<Range> relro;
    std::vector<Range> segments;
    for (int i = 0; i < object.dlpi_phnum; ++i) {
        const auto& header = object.dlpi_phdr[i];
        const std::uintptr_t start = object.dlpi_addr + header.p_vaddr;
        if (header.p_type == PT_GNU_RELRO) {
            // Whole pages around it: the dynamic linker protects those.
            relro = Range{start & ~(page - 1), (start + header.p_memsz + page - 1) & ~(page - 1)};
        } else if (header.p_type == PT_DYNAMIC) {
            // The dynamic section is read in place at its loaded address. One text relocation mark
            // rules out the whole object, including segments already collected.
            for (auto* entry = reinterpret_cast<const ElfW(Dyn)*>(start); entry->d_tag != DT_NULL; ++entry)
                if (entry->d_tag == DT_TEXTREL || (entry->d_tag == DT_FLAGS && (entry->d_un.d_val & DF_TEXTREL)))
                    return {};
        } else if (header.p_type == PT_LOAD && !(header.p_flags & PF_W) && header.p_memsz > 0) {
            // With 4096-byte pages, a segment at 0x1234 of size 0x100 becomes 0x1000 to 0x2000.
            segments.push_back({start & ~(page - 1), (start + header.p_memsz + page - 1) & ~(page - 1)});
        }
    }
    if (!relro) return segments;
    std::vector<Range> outside;
    for (const auto& segment : segments) {
        // A segment 0x1000 to 0x5000 around a relocated part 0x3000 to 0x4000 leaves 0x1000 to
        // 0x3000 and 0x4000 to 0x5000; one wholly inside that part leaves nothing.
        if (segment.start < relro->start) outside.push_back({segment.start, std::min(segment.end, relro->start)});
        if (segment.end > relro->end) outside.push_back({std::max(segment.start, relro->end), segment.end});
    }
    return outside;
}

std::vector<Range> overlap(const std::vector<Range>& ranges, const std::vector<Range>& within) {
    std::vector<Range> parts;
    for (const auto& range : ranges) {
        // Finds the first entry that ends beyond the range's start, which works only on a sorted
        // list. The range 10 to 50 against 0 to 20 and 30 to 60 gives 10 to 20 and 30 to 50.
        auto it = std::upper_bound(within.begin(), within.end(), range.start,
                                   [](std::uintptr_t at, const Range& r) { return at < r.end; });
        for (; it != within.end() && it->start < range.end; ++it) {
            Range part{std::max(range.start, it->start), std::min(range.end, it->end)};
            if (part.start < part.end) parts.push_back(part);
        }
    }
    return parts;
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
        if (auto smaps = qm::file::readBounded("/proc/self/smaps", smapsLimit, error)) {
            auto clean = droppableFileRanges(*smaps);
            // The callback runs with the list of loaded objects held: an object seen
            // here stays mapped until it returns.
            ::dl_iterate_phdr(
                [](dl_phdr_info* object, std::size_t, void* data) {
                    const auto& clean = *static_cast<const std::vector<Range>*>(data);
                    // The smaps text lists mappings by ascending address, so the clean ranges are
                    // in the order that overlap needs for its second argument.
                    for (const auto& range : overlap(readOnlySegments(*object), clean))
                        // A locked mapping refuses; the others are dropped.
                        ::madvise(reinterpret_cast<void*>(range.start), range.end - range.start, MADV_DONTNEED);
                    // Zero tells dl_iterate_phdr to go on to the next object.
                    return 0;
                },
                &clean);
        }
    }
    // Last, so that the text just read is given back too.
    ::malloc_trim(0);
}

void useOneArena() {
    if (const char* limit = std::getenv("MALLOC_ARENA_MAX"); limit && *limit) return;
    if (const char* tunables = std::getenv("GLIBC_TUNABLES");
        tunables && std::string_view(tunables).find("glibc.malloc.arena_max") != std::string_view::npos)
        return;
    ::mallopt(M_ARENA_MAX, 1);
}

// With the default limits, suppose a release left 20000 KiB. A first quiet sample at 21000 settles
// there, and a later one releases from 23048; a first quiet sample at 22048 or more releases at
// once.
bool IdlePolicy::sample(std::chrono::nanoseconds interval, std::chrono::nanoseconds sinceRelease,
                        std::size_t residentKiB) {
    // A busy interval only records that work was done; the release waits for the next quiet one.
    if (interval >= limits_.quiet) {
        workedSinceRelease_ = true;
        return false;
    }
    if (!everReleased_ || workedSinceRelease_ || sinceRelease >= limits_.busy) return true;
    if (!settledKiB_) {
        // Work too little to count as busy can still have grown the process far
        // beyond what the release left (the first mail, right after start-up):
        // released again rather than settled that high.
        if (releasedKiB_ > 0 && residentKiB >= releasedKiB_ + limits_.growthKiB) return true;
        settledKiB_ = residentKiB;
        return false;
    }
    return residentKiB >= *settledKiB_ + limits_.growthKiB;
}

void IdlePolicy::released(std::size_t residentKiB) {
    everReleased_ = true;
    workedSinceRelease_ = false;
    settledKiB_.reset();
    releasedKiB_ = residentKiB;
}

}  // namespace qm::memory

// The object has to be owned by a shared_ptr: the timer's handler reaches it through a weak
// pointer, and without an owner it would return without sampling.
std::shared_ptr<QMIdleMemory> QMIdleMemory::make(qm::Executor executor, std::chrono::steady_clock::duration interval) {
    return std::make_shared<QMIdleMemory>(std::move(executor), interval);
}

QMIdleMemory::QMIdleMemory(qm::Executor executor, std::chrono::steady_clock::duration interval)
    : timer_(std::move(executor)), interval_(interval) {}

void QMIdleMemory::start() {
    stopped_ = false;
    lastSample_ = atRelease_ = qm::memory::processorTime();
    arm();
}

void QMIdleMemory::stop() {
    // The flag also stops a handler that was already queued without an error when the timer was
    // cancelled.
    stopped_ = true;
    timer_.cancel();
}

void QMIdleMemory::beforeRelease(std::function<void()> release) { beforeRelease_.push_back(std::move(release)); }

void QMIdleMemory::arm() {
    timer_.expires_after(interval_);
    // The weak pointer keeps a pending wait from prolonging the object's life.
    timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
        auto self = weak.lock();
        if (error || !self || self->stopped_) return;
        self->check();
        self->arm();
    });
}

// The interval passed on is processor time used between two samples, not elapsed time. Both
// baselines are taken again after a release, so its own cost is not counted as work.
void QMIdleMemory::check() {
    auto now = qm::memory::processorTime();
    auto interval = now - lastSample_;
    lastSample_ = now;
    if (!policy_.sample(interval, now - atRelease_, qm::memory::residentKiB())) return;
    for (const auto& release : beforeRelease_) release();
    qm::memory::releaseUnused();
    policy_.released(qm::memory::residentKiB());
    // What the release itself took is no work of the daemon's.
    lastSample_ = atRelease_ = qm::memory::processorTime();
}
