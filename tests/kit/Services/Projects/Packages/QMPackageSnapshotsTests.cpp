#include "Services/Projects/Packages/QMPackageSnapshots.hpp"

#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

const std::string kResolvedTwoPins =
    R"({"pins":[{"identity":"vapor","state":{"version":"4.0.0"}},{"identity":"leaf","state":{"version":"4.4.0"}}],"version":2})";

QMDate at(int secondsAfterBase) { return qm::date::fromSecondsSince1970(1'767'621'802 + secondsAfterBase); }

TEST(QMPackageSnapshots, TakesListsAndRestores) {
    qmtest::TempDir dir;
    QMPackageSnapshots store(dir / "snapshots");
    const fs::path project = dir / "project";
    const QMUUID id = QMUUID::random();
    fs::create_directories(project);

    // No Package.resolved: nothing taken, no folder made.
    EXPECT_FALSE(store.snapshot(id, project, at(0)));
    EXPECT_FALSE(fs::exists(dir / "snapshots"));

    qmtest::writeFile(project / "Package.resolved", kResolvedTwoPins);
    auto first = store.snapshot(id, project, at(0));
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, dir / "snapshots" / id.uuidString() / "2026-01-05T14-03-22Z.resolved");
    EXPECT_EQ(qmtest::readFile(*first), kResolvedTwoPins);

    // A version-1 file, then a file that is not JSON: both listed, newest first.
    qmtest::writeFile(project / "Package.resolved", R"({"object":{"pins":[{"package":"Vapor"}]},"version":1})");
    store.snapshot(id, project, at(60));
    qmtest::writeFile(project / "Package.resolved", "garbage");
    store.snapshot(id, project, at(120));
    auto list = store.snapshots(id);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].takenAt, at(120));
    EXPECT_EQ(list[0].packageCount, 0);
    EXPECT_EQ(list[1].packageCount, 1);
    EXPECT_EQ(list[2].packageCount, 2);

    // Restoring writes the snapshot's bytes back.
    store.restore(list[2], project);
    EXPECT_EQ(qmtest::readFile(project / "Package.resolved"), kResolvedTwoPins);

    // A missing snapshot file fails and leaves Package.resolved whole.
    QMPackageSnapshot gone{dir / "nowhere.resolved", at(0), 0};
    EXPECT_THROW(store.restore(gone, project), fs::filesystem_error);
    EXPECT_EQ(qmtest::readFile(project / "Package.resolved"), kResolvedTwoPins);

    store.forget(id);
    EXPECT_TRUE(store.snapshots(id).empty());
    store.forget(QMUUID::random());  // never had any: nothing happens
}

TEST(QMPackageSnapshots, KeepsTheNewestTenAndIgnoresForeignFiles) {
    qmtest::TempDir dir;
    QMPackageSnapshots store(dir.path());
    const QMUUID id = QMUUID::random();
    qmtest::writeFile(dir / "p" / "Package.resolved", kResolvedTwoPins);
    const fs::path folder = dir / id.uuidString();
    // Files that are not snapshots are neither listed nor pruned.
    for (const char* name : {"notes.resolved", "2026-13-45T99-00-00Z.resolved", "2026-01-01T00-00-00Z.txt"})
        qmtest::writeFile(folder / name, "{}");

    // Taken out of order, so the folder's own order says nothing.
    for (int i : {5, 0, 9, 3, 10, 1, 7, 2, 8, 4, 6}) store.snapshot(id, dir / "p", at(i * 3600));
    auto list = store.snapshots(id);
    ASSERT_EQ(list.size(), 10u);
    EXPECT_EQ(list.front().takenAt, at(10 * 3600));
    EXPECT_EQ(list.back().takenAt, at(1 * 3600));  // the oldest went
    for (std::size_t i = 1; i < list.size(); ++i) EXPECT_GT(list[i - 1].takenAt, list[i].takenAt);
    for (const char* name : {"notes.resolved", "2026-13-45T99-00-00Z.resolved", "2026-01-01T00-00-00Z.txt"})
        EXPECT_TRUE(fs::exists(folder / name)) << name;
}

}  // namespace
