#pragma once

// Memory that a quiet daemon gives back to the system.
//
// Two kinds of resident memory outlive the work that needed them:
//   - free heap pages that the allocator keeps in its arenas after a burst (the
//     top of the heap is trimmed by itself, pages below a live block are not);
//   - pages of the program's and its libraries' code and read-only data that only
//     start-up or a burst touched (relocation tables, initialisers, configuration
//     loading, key generation). They are exact copies of their files, and the
//     kernel faults them in 64 KiB at a time, so a few calls keep whole blocks
//     resident.
// Releasing gives the first back with malloc_trim and unmaps the second from the
// process with MADV_DONTNEED, which the kernel would do itself under memory
// pressure: the page cache keeps them, and a later access maps them again.
// Nothing a mapping holds is lost: only the read-only segments of loaded objects
// (the program and its libraries, apart from their relocated read-only data, and
// never one whose code is relocated in place) are dropped, and of those only the
// parts that /proc shows as private file mappings none of whose pages were ever
// copied on write. The segments are dropped while the dynamic linker's list of
// objects is held, so that none of them can be unloaded meanwhile.
//
// `QMIdleMemory` decides when: it samples the process's processor time and
// resident size every interval on the daemon's main context, and releases at the
// first quiet interval after start-up, after any interval that was not quiet,
// after work that added up slowly to a busy stretch, or once the resident size
// grew well beyond where it settled after the last release. At most one release
// per interval: its cost (a few milliseconds) stays far below the work before it.

#include "Core/Async.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <link.h>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace qm::memory {

struct Range {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    bool operator==(const Range&) const = default;
};

// The mappings of a /proc/<pid>/smaps text whose pages can be dropped without
// loss: readable, not writable, private, backed by a file (a path; not
// [vdso] and the like), and without anonymous (copied-on-write) pages. A
// mapping whose entry is cut short is left out.
std::vector<Range> droppableFileRanges(std::string_view smaps);

// The read-only segments of a loaded object, page-aligned, without its part
// that is read-only only after relocation; none when its code is relocated in
// place (text relocations).
std::vector<Range> readOnlySegments(const dl_phdr_info& object);

// The parts of `ranges` that lie within `within` (sorted by address, without
// overlaps).
std::vector<Range> overlap(const std::vector<Range>& ranges, const std::vector<Range>& within);

// Resident size of this process in KiB (0 when /proc cannot be read).
std::size_t residentKiB();

// Processor time of all the process's threads.
std::chrono::nanoseconds processorTime();

// Gives free heap pages back and drops the droppable file pages of this process.
void releaseUnused();

// Keeps every thread of the process on the allocator's one main arena, so that
// releaseUnused() can give back all the heap a burst freed. By default each
// thread gets an arena of its own with its first allocation (up to eight per
// core), and each such arena keeps free space at its top (some 150 KiB after a
// burst) that malloc_trim leaves resident however long the daemon is quiet: it
// trims the main arena's top to nothing, the other arenas' only to their
// padding. With one arena the threads share its lock for large blocks; small
// ones come from each thread's own cache without it. Called first thing,
// before any thread starts; a limit that the environment sets
// (MALLOC_ARENA_MAX, or arena_max in GLIBC_TUNABLES) is left as it is.
void useOneArena();

// The decision, apart from the clock and the process, so that it can be tested.
class IdlePolicy {
public:
    struct Limits {
        // Less processor time than this in one interval counts as quiet.
        std::chrono::nanoseconds quiet = std::chrono::milliseconds(10);
        // This much processor time since the last release, in quiet intervals
        // only, counts as work too.
        std::chrono::nanoseconds busy = std::chrono::milliseconds(50);
        // Growth beyond the settled resident size that calls for a release.
        std::size_t growthKiB = 2048;
    };
    IdlePolicy() = default;
    explicit IdlePolicy(Limits limits) : limits_(limits) {}

    // One sample at the end of an interval: the processor time used in it, the
    // processor time used since the last release (or start) and the resident
    // size. True when memory should be released now; the caller then calls
    // released() with the resident size the release left (0 when unknown).
    bool sample(std::chrono::nanoseconds interval, std::chrono::nanoseconds sinceRelease, std::size_t residentKiB);
    void released(std::size_t residentKiB = 0);

private:
    Limits limits_;
    bool everReleased_ = false;
    // An interval that was not quiet came since the last release.
    bool workedSinceRelease_ = false;
    // The resident size at the first quiet sample after a release: the pages
    // that quiet work itself needs are back by then.
    std::optional<std::size_t> settledKiB_;
    // The resident size right after the last release (0 when unknown).
    std::size_t releasedKiB_ = 0;
};

}  // namespace qm::memory

class QMIdleMemory : public std::enable_shared_from_this<QMIdleMemory> {
public:
    static constexpr std::chrono::seconds defaultInterval{2};

    static std::shared_ptr<QMIdleMemory> make(qm::Executor executor,
                                              std::chrono::steady_clock::duration interval = defaultInterval);
    QMIdleMemory(qm::Executor executor, std::chrono::steady_clock::duration interval);

    void start();
    void stop();
    // Runs `release` on the executor right before each release, so that memory
    // that parts of the program keep for reuse (spare buffers) is free by then
    // and given back with the rest. Call before start().
    void beforeRelease(std::function<void()> release);

private:
    void arm();
    void check();

    boost::asio::steady_timer timer_;
    std::chrono::steady_clock::duration interval_;
    qm::memory::IdlePolicy policy_;
    std::chrono::nanoseconds lastSample_{0};
    std::chrono::nanoseconds atRelease_{0};
    bool stopped_ = false;
    std::vector<std::function<void()>> beforeRelease_;
};
