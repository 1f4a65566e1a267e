/*
 * Checks the file that keeps the last update check of each project. record and prune read the
 * file, change the map and write it back, and record also returns the new map, so the tests
 * compare that map with what load finds afterwards. Decoding works entry by entry: a bad one is
 * dropped and the good ones stay. Several stores may work on one file at the same time without
 * losing entries.
 */
#include "Services/Projects/Packages/QMUpdateCheckStore.hpp"

#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

namespace fs = std::filesystem;
using Kind = QMAvailableUpdate::Kind;

QMUpdateCheck sampleCheck(int seconds, std::string identity = "vapor") {
    // With 0 seconds added this is 2026-01-05T14:03:22Z, the text that the first test looks for.
    // The saved form ends at whole seconds, so such dates come back equal.
    return QMUpdateCheck{qm::date::fromSecondsSince1970(1'767'621'802 + seconds),
                         {{identity, "4.99.0", "4.100.0", Kind::update}, {"jwt", std::nullopt, "5.0.0", Kind::added}},
                         std::nullopt};
}

TEST(QMUpdateCheckStore, RecordsLoadsAndPrunes) {
    qmtest::TempDir dir;
    // Neither the file nor its two parent folders exist yet: load must give an empty map, and
    // record must create the folders.
    QMUpdateCheckStore store(dir / "state/nested/package-updates.json");
    EXPECT_TRUE(store.load().empty());

    const QMUUID a = QMUUID::random(), b = QMUUID::random();
    auto map = store.record(sampleCheck(0), a);
    EXPECT_EQ(map.size(), 1u);
    const std::string text = qmtest::readFile(store.fileURL());
    EXPECT_NE(text.find("\"checkedAt\": \"2026-01-05T14:03:22Z\""), std::string::npos) << text;
    EXPECT_EQ(store.load(), map);

    QMUpdateCheck failed{qm::date::fromSecondsSince1970(1'767'621'900), {}, "The check timed out."};
    map = store.record(failed, b);
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(store.load().at(b), failed);
    map = store.record(sampleCheck(5), a);  // replaces the older entry
    EXPECT_EQ(store.load().at(a), sampleCheck(5));

    // Keeping every id leaves the file as it is.
    const std::string before = qmtest::readFile(store.fileURL()) + " ";
    // The extra blank is still valid JSON, but it would be lost if prune wrote the file again, so
    // finding it shows that nothing was written.
    qmtest::writeFile(store.fileURL(), before);
    store.prune({a, b});
    EXPECT_EQ(qmtest::readFile(store.fileURL()), before);
    store.prune({b});
    EXPECT_EQ(store.load().size(), 1u);
    EXPECT_TRUE(store.load().count(b));
}

TEST(QMUpdateCheckStore, SkipsOnlyTheEntriesThatDoNotRead) {
    const QMUUID good = QMUUID::random();
    // The map is saved as one flat array in which each id is followed by its check, so element 1
    // is the check of the good id.
    auto goodText = qm::json::toConfigText(std::map<QMUUID, QMUpdateCheck>{{good, sampleCheck(0)}});
    auto goodEntries = qm::json::parse(goodText);
    struct Case {
        const char* title;
        qm::json::Json badValue;
    };
    const Case cases[] = {
        {"no updates", {{"checkedAt", "2026-01-05T14:03:22Z"}}},
        {"unknown kind", {{"checkedAt", "2026-01-05T14:03:22Z"}, {"updates", {{{"identity", "x"}, {"kind", "bumped"}}}}}},
        {"date in another form", {{"checkedAt", 789000000.0}, {"updates", qm::json::Json::array()}}},
    };
    for (const auto& c : cases) {
        auto file = goodEntries;
        // The array now holds three pairs: the good one, a valid id with a bad check, and a bad id
        // with a good check. Only the first may be left.
        file.push_back(QMUUID::random().uuidString());
        file.push_back(c.badValue);
        file.push_back("not-a-uuid");
        file.push_back(goodEntries[1]);
        auto checks = QMUpdateCheckStore::decode(file.dump());
        ASSERT_EQ(checks.size(), 1u) << c.title;
        EXPECT_EQ(checks.at(good), sampleCheck(0)) << c.title;
    }
    // Broken text, other shapes, an id list of odd length and numbers too large for a double all
    // give an empty map.
    for (const char* text : {"", "{", "{}", "[1]", "null", "[1e999]", R"(["A",{"checkedAt":1e999}])"})
        EXPECT_TRUE(QMUpdateCheckStore::decode(text).empty()) << text;
}

TEST(QMUpdateCheckStore, ConcurrentRecordsAreAllKept) {
    qmtest::TempDir dir;
    const fs::path file = dir / "package-updates.json";
    std::vector<std::thread> writers;
    for (int t = 0; t < 6; ++t)
        writers.emplace_back([&] {
            QMUpdateCheckStore store(file);  // each writer its own store, as separate processes have
            for (int i = 0; i < 5; ++i) store.record(sampleCheck(i), QMUUID::random());
        });
    // The threads use file by reference, so they must end before it does, and the count below is
    // only final after the last one.
    for (auto& w : writers) w.join();
    // 6 writers with 5 records each make 30 different ids. If two of them read the file before
    // either wrote it, the later write would drop the other's entry and the count would be lower.
    EXPECT_EQ(QMUpdateCheckStore(file).load().size(), 30u);
}

}  // namespace
