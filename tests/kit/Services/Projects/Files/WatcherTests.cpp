/*
 * Exercises the file watcher and the volume event stream against real temporary folders and files.
 * Most tests open a stream, change the disk, then wait with a long timeout for an expected batch
 * or a short one for silence; the stream has to be open before the change. The path filter is
 * checked first without touching the disk. The overflow test drives the inotify watcher directly,
 * since it needs a callback that can hold up the watcher's thread.
 */
#include "Services/Projects/Watching/QMFileWatcher.hpp"
#include "Services/Projects/Watching/QMVolumeEvents.hpp"

#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Must stay well below the wait in quietNext, or a late batch would pass for silence.
constexpr double latency = 0.05;

// Null times set both timestamps to now and leave the contents alone. The file must already exist.
// A failed ASSERT leaves only this helper, so the calling test carries on.
void touch(const fs::path& path) { ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), nullptr, 0), 0) << path; }

TEST(QMFileWatcher, WhichPathsAreSourceChanges) {
    const fs::path root = "/home/dev/web";
    // A path counts when it ends in .swift, lies below the root, and has no hidden or excluded
    // component at any depth, hence the refusal of "Sources/node_modules/x.swift".
    // "/home/dev/webshop" begins with the root's text but is a different folder.
    const std::pair<const char*, bool> cases[] = {
        {"/home/dev/web/Package.swift", true},
        {"/home/dev/web/Sources/App/routes.swift", true},
        {"/home/dev/web/Tests/AppTests/AppTests.swift", true},
        {"/home/dev/web/Sources/App/.routes.swift", false},
        {"/home/dev/web/Sources/App/routes.swift.orig", false},
        {"/home/dev/web/Package.resolved", false},
        {"/home/dev/web/.build/checkouts/vapor/Sources/Vapor/Application.swift", false},
        {"/home/dev/web/Sources/.git/x.swift", false},
        {"/home/dev/web/Sources/node_modules/x.swift", false},
        {"/home/dev/web/.hidden/x.swift", false},
        {"/home/dev/web/DerivedData/x.swift", false},
        {"/home/dev/web", false},
        {"/home/dev/web/", false},
        {"/home/dev/other/x.swift", false},
        {"/home/dev/webshop/x.swift", false},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(QMFileWatcher::isSourceChange(path, root), expected) << path;
    // Only folders directly under the root are listed, and the order is compared too. Deeper ones
    // such as "Sources/node_modules" are left to isSourceChange.
    EXPECT_EQ(QMFileWatcher::exclusionPaths(root),
              (std::vector<std::string>{"/home/dev/web/.build", "/home/dev/web/.git", "/home/dev/web/.swiftpm",
                                        "/home/dev/web/DerivedData", "/home/dev/web/node_modules", "/home/dev/web/.quillmere"}));
    // A folder that cannot be resolved comes back unchanged.
    EXPECT_EQ(QMFileWatcher::canonicalRoot("/no/such/folder"), "/no/such/folder");
}

class QMFileWatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The watcher reports real paths, so expectations built on a temporary path that runs
        // through a link would not match.
        root_ = fs::canonical(dir_.path());
        qmtest::writeFile(root_ / "Package.swift", "// manifest\n");
        qmtest::writeFile(root_ / "Sources/App/routes.swift", "import Vapor\n");
        // Gives a later test an existing build product to touch.
        qmtest::writeFile(root_ / ".build/debug/App", "binary");
    }

    // Waits long enough for a batch that would come.
    static std::optional<QMFileWatcher::Batch> quietNext(QMFileWatcher::Changes& changes) {
        // An empty result means silence or a finished stream; this alone cannot tell which.
        return changes.nextBlocking(400ms);
    }

    qmtest::TempDir dir_;
    fs::path root_;
};

TEST_F(QMFileWatcherTest, TouchingASourceFileGivesOneBatch) {
    auto changes = QMFileWatcher::sourceChanges(root_, latency);
    // The touch follows at once, so the watch must already be running when sourceChanges returns.
    ASSERT_FALSE(changes.isFinished());
    touch(root_ / "Sources/App/routes.swift");
    const auto batch = changes.nextBlocking(5s);
    ASSERT_TRUE(batch);
    EXPECT_EQ(*batch, QMFileWatcher::Batch{root_ / "Sources/App/routes.swift"});
    EXPECT_EQ(quietNext(changes), std::nullopt);

    // Saving a file (create, write, close) is one burst, one batch, one path.
    qmtest::writeFile(root_ / "Sources/App/configure.swift", "import Vapor\n");
    EXPECT_EQ(changes.nextBlocking(5s), QMFileWatcher::Batch{root_ / "Sources/App/configure.swift"});
    EXPECT_EQ(quietNext(changes), std::nullopt);
}

TEST_F(QMFileWatcherTest, AFileChangedTwiceInOneBatchIsThereTwice) {
    // A long latency, so that all the changes fall into one batch.
    auto changes = QMFileWatcher::sourceChanges(root_, 1.0);
    const fs::path routes = root_ / "Sources/App/routes.swift";
    qmtest::writeFile(routes, "import Vapor // 1\n");
    qmtest::writeFile(root_ / "Package.swift", "// manifest 2\n");
    qmtest::writeFile(routes, "import Vapor // 2\n");
    touch(routes);
    fs::remove(routes);
    // A batch is an ordered list that keeps duplicates. Write routes, write the manifest, write
    // routes, touch it, remove it: five steps, five entries in that order.
    EXPECT_EQ(changes.nextBlocking(5s), (QMFileWatcher::Batch{routes, root_ / "Package.swift", routes, routes, routes}));
    EXPECT_EQ(quietNext(changes), std::nullopt);
}

TEST_F(QMFileWatcherTest, BuildOutputHiddenFilesAndOtherFilesGiveNothing) {
    // The writes below fail for different reasons: an excluded folder, a hidden file name, or an
    // ending other than .swift.
    auto changes = QMFileWatcher::sourceChanges(root_, latency);
    qmtest::writeFile(root_ / ".build/debug/App.build/main.swift", "generated");
    qmtest::writeFile(root_ / ".build/checkouts/vapor/Package.swift", "fetched");
    touch(root_ / ".build/debug/App");
    qmtest::writeFile(root_ / "Sources/App/.scratch.swift", "hidden");
    qmtest::writeFile(root_ / "Sources/App/notes.md", "notes");
    qmtest::writeFile(root_ / ".swiftpm/xcode/x.swift", "x");
    EXPECT_EQ(quietNext(changes), std::nullopt);

    // A hidden and an ordinary source file in one burst: one batch with the ordinary one.
    qmtest::writeFile(root_ / "Sources/App/.other.swift", "hidden");
    qmtest::writeFile(root_ / "Sources/App/Models.swift", "struct M {}");
    EXPECT_EQ(changes.nextBlocking(5s), QMFileWatcher::Batch{root_ / "Sources/App/Models.swift"});
}

TEST_F(QMFileWatcherTest, NewFoldersAreWatchedToo) {
    auto changes = QMFileWatcher::sourceChanges(root_, latency);
    fs::create_directories(root_ / "Sources/App/Controllers/Admin");
    qmtest::writeFile(root_ / "Sources/App/Controllers/Admin/Users.swift", "struct U {}");
    const auto first = changes.nextBlocking(5s);
    ASSERT_TRUE(first);
    // Only the first path is checked. The file may be written before or after its new folder gets
    // a watch, so the number of reports is left open.
    EXPECT_EQ(first->front(), root_ / "Sources/App/Controllers/Admin/Users.swift");
    // Drains further reports until 300 ms of quiet, so that the exact comparison below does not
    // meet a leftover.
    while (changes.nextBlocking(300ms)) {
    }
    // Once the folder is watched, later changes inside it are reported as well.
    touch(root_ / "Sources/App/Controllers/Admin/Users.swift");
    EXPECT_EQ(changes.nextBlocking(5s), QMFileWatcher::Batch{root_ / "Sources/App/Controllers/Admin/Users.swift"});
    // A deletion is a change as well.
    fs::remove(root_ / "Sources/App/routes.swift");
    EXPECT_EQ(changes.nextBlocking(5s), QMFileWatcher::Batch{root_ / "Sources/App/routes.swift"});
}

TEST_F(QMFileWatcherTest, FoldersMovedInAndOut) {
    qmtest::TempDir outside;
    qmtest::writeFile(outside.path() / "Feature/Feature.swift", "struct F {}");
    auto changes = QMFileWatcher::sourceChanges(root_, latency);
    // The kernel reports the moved folder, not the files in it, so the watcher has to look inside
    // to name Feature.swift. A rename works only within one file system, so both temporary folders
    // must share one.
    fs::rename(outside.path() / "Feature", root_ / "Sources/Feature");
    EXPECT_EQ(changes.nextBlocking(5s), QMFileWatcher::Batch{root_ / "Sources/Feature/Feature.swift"});
    fs::rename(root_ / "Sources/Feature", root_ / "Sources/Renamed");
    // Only the new path is reported, with no entry for the old one.
    EXPECT_EQ(changes.nextBlocking(5s), QMFileWatcher::Batch{root_ / "Sources/Renamed/Feature.swift"});
    // An inotify watch belongs to the folder itself, not to its name, so the watcher must have
    // updated the path it keeps for it.
    touch(root_ / "Sources/Renamed/Feature.swift");
    EXPECT_EQ(changes.nextBlocking(5s), QMFileWatcher::Batch{root_ / "Sources/Renamed/Feature.swift"});
    // Once moved out of the project, its files are no concern of the watch.
    fs::rename(root_ / "Sources/Renamed", outside.path() / "Gone");
    while (changes.nextBlocking(300ms)) {
    }
    // That same bond would let a watch follow the folder out of the project, so it has to be
    // dropped for this touch to stay silent.
    touch(outside.path() / "Gone/Feature.swift");
    EXPECT_EQ(quietNext(changes), std::nullopt);
}

TEST_F(QMFileWatcherTest, AFolderReachedThroughALinkReportsRealPaths) {
    qmtest::TempDir links;
    fs::create_directory_symlink(root_, links.path() / "web");
    auto changes = QMFileWatcher::sourceChanges(links.path() / "web", latency);
    touch(root_ / "Package.swift");
    // The batch carries the resolved path, not the one through the link that was passed in.
    EXPECT_EQ(changes.nextBlocking(5s), QMFileWatcher::Batch{root_ / "Package.swift"});
}

TEST_F(QMFileWatcherTest, StoppingEndsTheStream) {
    auto changes = QMFileWatcher::sourceChanges(root_, latency);
    changes.stop();
    touch(root_ / "Package.swift");
    EXPECT_EQ(changes.nextBlocking(1s), std::nullopt);
    // Tells a stream that has ended from one that is merely quiet.
    EXPECT_TRUE(changes.isFinished());

    // A folder that does not exist gives a stream that is finished from the start, not an
    // exception.
    auto missing = QMFileWatcher::sourceChanges(root_ / "no-such-folder", latency);
    EXPECT_TRUE(missing.isFinished());
}

TEST_F(QMFileWatcherTest, LostEventsAreMadeUpForByARescan) {
    long limit = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
    // The loop below makes 100 more touches than the queue holds, for example 16484 for a limit of
    // 16384, so a huge limit would take too long.
    if (limit <= 0 || limit > 200000) GTEST_SKIP() << "kernel event queue of unexpected size " << limit;

    // The first batch holds the watcher's thread until the kernel's queue has overflowed.
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    std::vector<std::vector<std::string>> batches;
    // Declared after the state its callback captures by reference, so it is destroyed before that
    // state.
    QMInotifyFileEventWatcher watcher;
    ASSERT_TRUE(watcher.start(root_, latency, {}, [&](std::vector<std::string> paths) {
        std::unique_lock lock(mutex);
        batches.push_back(std::move(paths));
        changed.notify_all();
        // Waiting gives up the mutex, so the test can read batches while the watcher's thread is
        // held. Once release is true, later calls pass straight through.
        changed.wait(lock, [&] { return release; });
    }));
    touch(root_ / "Package.swift");
    {
        std::unique_lock lock(mutex);
        // The flood may start only when the callback is held. A batch is visible here only after
        // the callback has stored it and let go of the mutex by waiting.
        ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return !batches.empty(); }));
    }
    // Alternating files, so that the kernel cannot merge repeated events.
    for (long i = 0; i < limit + 100; ++i) touch(root_ / (i % 2 ? "Package.swift" : "Sources/App/routes.swift"));
    // Made while the queue is already full, so the events for this folder are lost and only a
    // rescan can find Late.swift.
    fs::create_directories(root_ / "Sources/Late");
    qmtest::writeFile(root_ / "Sources/Late/Late.swift", "struct L {}");
    {
        std::lock_guard lock(mutex);
        // Set under the mutex, so the change cannot slip between the callback's check and its
        // sleep and leave it waiting.
        release = true;
    }
    changed.notify_all();

    // Searches all batches so far, since it is not fixed which one holds the path, and looks again
    // after each new batch for up to 5 seconds.
    auto reported = [&](const fs::path& path) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [&] {
            for (const auto& batch : batches)
                if (std::find(batch.begin(), batch.end(), path.string()) != batch.end()) return true;
            return false;
        });
    };
    EXPECT_TRUE(reported(root_ / "Sources/Late/Late.swift"));
    // The folder made while events were lost is watched from then on.
    qmtest::writeFile(root_ / "Sources/Late/Later.swift", "struct L2 {}");
    EXPECT_TRUE(reported(root_ / "Sources/Late/Later.swift"));
    watcher.stop();
}

TEST(QMVolumeEvents, OneEventPerChangeOfTheMountTable) {
    qmtest::TempDir dir;
    const fs::path table = dir.path() / "mountinfo";
    const std::string base = "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n";
    qmtest::writeFile(table, base);
    auto events = QMVolumeEvents::changes(
        [&] { return std::make_unique<QMMountInfoVolumeWatcher>(table, std::chrono::milliseconds(10)); });

    // Rewritten in place, as the kernel's table changes under the same descriptor.
    auto rewrite = [&](const std::string& text) {
        // Mode "r+" keeps the old contents, where "w" would empty the file first and briefly show
        // a table without mounts.
        std::FILE* file = std::fopen(table.c_str(), "r+");
        ASSERT_TRUE(file);
        std::fwrite(text.data(), 1, text.size(), file);
        // The buffered text must reach the file before it is cut to length. The cut matters when
        // the new text is shorter: going back to base, the old Backup line would otherwise remain.
        std::fflush(file);
        ASSERT_EQ(ftruncate(fileno(file), static_cast<off_t>(text.size())), 0);
        std::fclose(file);
    };
    // Writing the same text again is no event; the contents have to differ.
    rewrite(base);
    EXPECT_EQ(events.nextBlocking(200ms), std::nullopt);
    rewrite(base + "301 22 8:17 / /media/me/Backup rw - vfat /dev/sdb1 rw\n");
    EXPECT_TRUE(events.nextBlocking(5s));
    EXPECT_EQ(events.nextBlocking(200ms), std::nullopt);
    // A volume that goes away counts as a change just like one that appears.
    rewrite(base);
    EXPECT_TRUE(events.nextBlocking(5s));
    events.stop();
    EXPECT_EQ(events.nextBlocking(1s), std::nullopt);
}

TEST(QMVolumeEvents, AWatchThatCannotStartNeverYields) {
    auto events = QMVolumeEvents::changes(
        [] { return std::make_unique<QMMountInfoVolumeWatcher>("/no/such/mountinfo", std::chrono::milliseconds(10)); });
    // A failed start shows up as silence, not as an exception or a false event.
    EXPECT_EQ(events.nextBlocking(100ms), std::nullopt);
    // The live table of this process can be watched.
    auto live = QMVolumeEvents::changes();
    // Starting the watch must not itself yield an event.
    EXPECT_EQ(live.nextBlocking(10ms), std::nullopt);
}

}  // namespace
