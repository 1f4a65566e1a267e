#include "Daemon/Process/QMIdleMemory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <thread>
#include <unistd.h>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using qm::memory::Range;

namespace {

// One mapping's entry as /proc/<pid>/smaps writes it (fields cut to the ones that matter).
std::string entry(const std::string& header, int anonymousKiB, int rssKiB = 64) {
    return header + "\nSize:                 64 kB\nRss:                 " + std::to_string(rssKiB) +
           " kB\nPrivate_Clean:        0 kB\nAnonymous:          " + std::to_string(anonymousKiB) +
           " kB\nVmFlags: rd mr mw me\n";
}

}  // namespace

TEST(QMIdleMemoryTests, OnlyReadOnlyPrivateFileMappingsWithoutCopiedPagesAreDropped) {
    const std::string smaps =
        // code and read-only data of a library: dropped
        entry("7f0000000000-7f0000010000 r-xp 00001000 08:01 1234  /usr/lib/libx.so.3", 0) +
        entry("7f0000010000-7f0000020000 r--p 00011000 08:01 1234  /usr/lib/libx.so.3", 0) +
        // read-only after relocation: its pages were written, kept
        entry("7f0000020000-7f0000030000 r--p 00021000 08:01 1234  /usr/lib/libx.so.3", 16) +
        // writable data, shared mappings, anonymous memory and kernel pages: kept
        entry("7f0000030000-7f0000040000 rw-p 00031000 08:01 1234  /usr/lib/libx.so.3", 0) +
        entry("7f0000040000-7f0000050000 r--s 00000000 08:01 99    /tmp/shared.db", 0) +
        entry("7f0000050000-7f0000060000 r--p 00000000 00:00 0 ", 0) +
        entry("7f0000060000-7f0000070000 r-xp 00000000 00:00 0     [vdso]", 0) +
        entry("7f0000070000-7f0000080000 ---p 00000000 08:01 1234  /usr/lib/libx.so.3", 0) +
        // a program replaced on disk while it runs, with spaces in its folder: dropped
        entry("5600000a0000-5600000b0000 r-xp 00002000 08:01 77    /opt/my tools/quillmered (deleted)", 0) +
        // an entry cut short before its Anonymous field: kept
        "7f0000090000-7f00000a0000 r-xp 00000000 08:01 55    /usr/lib/liby.so\nSize: 64 kB\n" +
        // a header that is not one: nothing
        "zz-yy r-xp 00000000 08:01 55 /usr/lib/libz.so\nAnonymous: 0 kB\n";

    EXPECT_EQ(qm::memory::droppableFileRanges(smaps),
              (std::vector<Range>{{0x7f0000000000, 0x7f0000010000},
                                  {0x7f0000010000, 0x7f0000020000},
                                  {0x5600000a0000, 0x5600000b0000}}));
    EXPECT_TRUE(qm::memory::droppableFileRanges("").empty());
}

TEST(QMIdleMemoryTests, OnlyReadOnlySegmentsOutsideRelocatedDataOfObjectsWithoutTextRelocations) {
    const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t base = 0x7f0000000000;
    auto load = [](ElfW(Word) flags, ElfW(Addr) at, ElfW(Xword) size) {
        ElfW(Phdr) header{};
        header.p_type = PT_LOAD;
        header.p_flags = flags;
        header.p_vaddr = at;
        header.p_memsz = size;
        return header;
    };
    ElfW(Phdr) relro{};
    relro.p_type = PT_GNU_RELRO;
    relro.p_vaddr = 9 * page + 16;  // within the last read-only segment, not page-aligned
    relro.p_memsz = 2 * page;
    // No dynamic section: read as none. One with text relocations: nothing.
    ElfW(Dyn) textRelocations[] = {{DT_FLAGS, {DF_TEXTREL}}, {DT_NULL, {0}}};
    ElfW(Dyn) plain[] = {{DT_FLAGS, {DF_BIND_NOW}}, {DT_NULL, {0}}};
    auto dynamic = [&](ElfW(Dyn)* entries) {
        ElfW(Phdr) header{};
        header.p_type = PT_DYNAMIC;
        header.p_vaddr = reinterpret_cast<std::uintptr_t>(entries) - base;
        return header;
    };

    std::vector<ElfW(Phdr)> headers{load(PF_R, 0, page),                  // headers, symbols
                                    load(PF_R | PF_X, page, 3 * page + 5),  // code, its end mid-page
                                    load(PF_R | PF_W, 6 * page, page),      // data
                                    load(PF_R, 8 * page, 8 * page),         // read-only data around the relocated part
                                    relro, dynamic(plain)};
    dl_phdr_info object{};
    object.dlpi_addr = base;
    object.dlpi_phdr = headers.data();
    object.dlpi_phnum = static_cast<ElfW(Half)>(headers.size());
    EXPECT_EQ(qm::memory::readOnlySegments(object),
              (std::vector<Range>{{base, base + page},
                                  {base + page, base + 5 * page},
                                  {base + 8 * page, base + 9 * page},
                                  {base + 12 * page, base + 16 * page}}));

    headers.back() = dynamic(textRelocations);
    EXPECT_TRUE(qm::memory::readOnlySegments(object).empty());

    // Of those, what lies within the clean mappings.
    EXPECT_EQ(qm::memory::overlap({{base, base + 5 * page}, {base + 12 * page, base + 16 * page}},
                                  {{base + page, base + 2 * page}, {base + 3 * page, base + 13 * page}}),
              (std::vector<Range>{{base + page, base + 2 * page},
                                  {base + 3 * page, base + 5 * page},
                                  {base + 12 * page, base + 13 * page}}));
    EXPECT_TRUE(qm::memory::overlap({{base, base + page}}, {{base + page, base + 2 * page}}).empty());
}

TEST(QMIdleMemoryTests, ReleasesWhenQuietAfterStartABurstOrGrowth) {
    using Policy = qm::memory::IdlePolicy;
    struct Sample {
        std::chrono::milliseconds interval, sinceRelease;
        std::size_t residentKiB;
        bool release;
        std::size_t leftKiB = 0;  // what a release leaves resident (0: unknown)
    };
    struct Case {
        const char* name;
        std::vector<Sample> samples;
    };
    const Case cases[] = {
        {"start-up: the first quiet interval releases, busy ones wait",
         {{400ms, 400ms, 13000, false}, {30ms, 430ms, 13000, false}, {2ms, 432ms, 13000, true}}},
        {"quiet after a release settles, small growth is left alone",
         {{1ms, 1ms, 12000, true}, {1ms, 1ms, 3800, false}, {1ms, 2ms, 4500, false}, {1ms, 3ms, 5800, false}}},
        {"a busy stretch since the release, then quiet",
         {{1ms, 1ms, 12000, true}, {1ms, 1ms, 3800, false}, {300ms, 301ms, 9000, false}, {1ms, 302ms, 9000, true}}},
        {"growth without much work",
         {{1ms, 1ms, 12000, true}, {1ms, 1ms, 3800, false}, {5ms, 6ms, 5848, true}}},
        {"a burst right after a release counts though nothing settled",
         {{1ms, 1ms, 12000, true}, {200ms, 200ms, 9000, false}, {1ms, 201ms, 9000, true}}},
        {"a little work right after a release: released again rather than settled high",
         {{1ms, 1ms, 12000, true}, {20ms, 21ms, 9000, false}, {1ms, 22ms, 9000, true}, {1ms, 1ms, 3800, false},
          {1ms, 2ms, 3800, false}}},
        {"little work right after a release that grew the process far: released again, then settled",
         {{1ms, 1ms, 12000, true, 3200}, {5ms, 6ms, 7600, true, 3300}, {1ms, 1ms, 3700, false}, {1ms, 2ms, 3700, false},
          {1ms, 3ms, 4500, false}}},
        {"what quiet work needs back after a release settles",
         {{1ms, 1ms, 12000, true, 3200}, {1ms, 1ms, 3700, false}, {1ms, 2ms, 3700, false}}},
        {"idle work adding up slowly releases once",
         {{1ms, 1ms, 12000, true}, {1ms, 1ms, 3800, false}, {9ms, 45ms, 3900, false}, {9ms, 54ms, 3900, true},
          {1ms, 1ms, 3700, false}, {1ms, 2ms, 3700, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Policy policy;
        for (std::size_t i = 0; i < c.samples.size(); ++i) {
            const auto& s = c.samples[i];
            bool release = policy.sample(s.interval, s.sinceRelease, s.residentKiB);
            EXPECT_EQ(release, s.release) << "sample " << i;
            if (release) policy.released(s.leftKiB);
        }
    }
}

namespace {

int writableTable[4096] = {1, 2, 3};
const char readOnlyText[] = "read-only data of the program";
int twice(int value) { return value * 2; }
int thrice(int value) { return value * 3; }
// Relocated at start, then read-only: its pages differ from the file.
int (*const relocatedTable[])(int) = {&twice, &thrice};

}  // namespace

TEST(QMIdleMemoryTests, ReleasingLosesNothingAndGivesFreeHeapPagesBack) {
    for (int i = 0; i < 4096; ++i) writableTable[i] = i * 7;

    // 64 MiB in small blocks below one that stays: the heap cannot shrink from
    // its top, only a release gives the freed pages back.
    constexpr std::size_t blockSize = 4000, blocks = 64 * 1024 * 1024 / blockSize;
    std::vector<char*> freed;
    freed.reserve(blocks);
    for (std::size_t i = 0; i < blocks; ++i) {
        freed.push_back(static_cast<char*>(std::malloc(blockSize)));
        std::memset(freed.back(), 0x5a, blockSize);
    }
    // The last block stays: it holds the top of the heap.
    std::unique_ptr<char, decltype(&std::free)> pin(freed.back(), &std::free);
    freed.pop_back();
    std::strcpy(pin.get(), "still here");
    auto kept = std::make_unique<std::vector<int>>(100000);
    for (std::size_t i = 0; i < kept->size(); ++i) (*kept)[i] = static_cast<int>(i ^ 0x2c);
    // Read back, so that the compiler cannot leave the blocks out.
    std::size_t sum = 0;
    for (char* block : freed) sum += static_cast<unsigned char>(block[blockSize - 1]);
    ASSERT_EQ(sum, (blocks - 1) * 0x5a);
    for (char* block : freed) std::free(block);

    const auto before = qm::memory::residentKiB();
    ASSERT_GT(before, 32u * 1024);
    qm::memory::releaseUnused();
    const auto after = qm::memory::residentKiB();
    EXPECT_LT(after + 32u * 1024, before) << "before " << before << " KiB, after " << after << " KiB";

    for (int i = 0; i < 4096; ++i) ASSERT_EQ(writableTable[i], i * 7) << i;
    EXPECT_STREQ(readOnlyText, "read-only data of the program");
    EXPECT_EQ(relocatedTable[0](21), 42);
    EXPECT_EQ(relocatedTable[1](5), 15);
    EXPECT_STREQ(pin.get(), "still here");
    for (std::size_t i = 0; i < kept->size(); ++i) ASSERT_EQ((*kept)[i], static_cast<int>(i ^ 0x2c)) << i;
    // The process's code runs as before (the call above came back through it), and again.
    qm::memory::releaseUnused();
    EXPECT_GT(qm::memory::residentKiB(), 0u);
}

// A burst on the connection threads: each allocates and frees a few MiB of
// buffers, after a large reply raised the allocator's trim threshold (it grows
// with every large block given back). While the threads wait for more work, a
// release gives back what they freed, not just what the main thread did. The
// process is one of its own: the arena limit holds for a whole process and is
// set before any of its threads allocates.
TEST(QMIdleMemoryTests, ABurstOnManyThreadsIsGivenBackInFull) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto burst = [] {
        qm::memory::useOneArena();
        {
            constexpr std::size_t reply = 4 * 1024 * 1024;
            auto* block = static_cast<char*>(std::malloc(reply));
            std::memset(block, 1, reply);
            std::free(block);
        }
        // What is resident once the process is quiet, before the burst.
        qm::memory::releaseUnused();
        const auto before = qm::memory::residentKiB();

        constexpr int threads = 16;
        constexpr std::size_t blockSize = 8 * 1024, blocks = 256;
        std::latch done(threads), resume(1);
        std::vector<std::thread> pool;
        std::atomic<std::size_t> sum = 0;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&] {
                std::vector<char*> buffers;
                for (std::size_t i = 0; i < blocks; ++i) {
                    buffers.push_back(static_cast<char*>(std::malloc(blockSize)));
                    std::memset(buffers.back(), 0x5a, blockSize);
                }
                for (char* buffer : buffers) {
                    sum += static_cast<unsigned char>(buffer[blockSize - 1]);
                    std::free(buffer);
                }
                done.count_down();
                resume.wait();
            });
        done.wait();
        qm::memory::releaseUnused();
        const auto after = qm::memory::residentKiB();
        resume.count_down();
        for (auto& thread : pool) thread.join();

        if (sum != threads * blocks * 0x5a) std::_Exit(2);
        if (after > before + 1024) {
            std::fprintf(stderr, "before %zu KiB, after %zu KiB\n", before, after);
            std::_Exit(1);
        }
        std::_Exit(0);
    };
    EXPECT_EXIT(burst(), ::testing::ExitedWithCode(0), "");
}
