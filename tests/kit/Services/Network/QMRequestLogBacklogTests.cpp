// The proxy's request-log entries kept per project: bounded, oldest first,
// and gone with a new run; recorded from several threads at once.

#include "Services/Network/QMRequestLogBacklog.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace {

QMRequestLogBacklog::Exchange exchange(std::string_view path) {
    QMRequestLogBacklog::Exchange e;
    e.timestamp = qm::date::now();
    e.method = QMHTTPMethod::post;
    e.path = path;
    e.statusCode = 201;
    e.duration = std::chrono::milliseconds(250);
    e.responseSize = 12;
    return e;
}

std::vector<std::string> paths(const std::vector<QMLogEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.path);
    return out;
}

}  // namespace

TEST(QMRequestLogBacklog, KeepsTheNewestEntriesOfEachProjectUntilForgotten) {
    QMRequestLogBacklog backlog(3);
    const auto a = QMUUID::random(), b = QMUUID::random();
    for (int i = 0; i < 5; ++i) backlog.record(a, "a.test", exchange("/a" + std::to_string(i)));
    backlog.record(b, "b.test", exchange("/b"));
    EXPECT_EQ(paths(backlog.entries(a)), (std::vector<std::string>{"/a2", "/a3", "/a4"}));
    ASSERT_EQ(backlog.entries(b).size(), 1u);
    backlog.forget(a);
    EXPECT_TRUE(backlog.entries(a).empty());
    EXPECT_EQ(backlog.entries(b).size(), 1u);
    EXPECT_TRUE(backlog.entries(QMUUID::random()).empty());
    // A project recorded again after it was forgotten starts over.
    backlog.record(a, "a.test", exchange("/again"));
    EXPECT_EQ(paths(backlog.entries(a)), (std::vector<std::string>{"/again"}));
}

TEST(QMRequestLogBacklog, BuildsEachEntryWithTheIdItWasRecordedUnder) {
    QMRequestLogBacklog backlog;
    const auto project = QMUUID::random();
    const auto sent = exchange("/form");
    const auto id = backlog.record(project, "shop.test", sent);
    const auto second = backlog.record(project, "shop.test", exchange("/next"));
    EXPECT_NE(id, second);

    const auto kept = backlog.entries(project);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0], QMRequestLogBacklog::entry(id, project, "shop.test", sent));
    EXPECT_EQ(kept[0].id, id);
    EXPECT_EQ(kept[1].id, second);
    EXPECT_EQ(backlog.entries(project), kept);  // the same ids in every read
    EXPECT_EQ(kept[0].method, QMHTTPMethod::post);
    EXPECT_EQ(kept[0].statusCode, 201);
    EXPECT_DOUBLE_EQ(kept[0].duration, 0.25);
    EXPECT_EQ(kept[0].responseSize, 12);
    EXPECT_EQ(kept[0].source, QMLogSource::proxy);
    EXPECT_EQ(kept[0].requestHeaders, (std::map<std::string, std::string>{{"Host", "shop.test"}}));
    // A version 4 identifier, as random ones are.
    EXPECT_EQ(id.bytes()[6] >> 4, 4);
    EXPECT_EQ(id.bytes()[8] >> 6, 2);
}

TEST(QMRequestLogBacklog, GathersTheThreadsRecordsInTheOrderTheyFinishedWithinTheLimit) {
    QMRequestLogBacklog backlog(50);
    const auto project = QMUUID::random();
    constexpr int threads = 4, each = 40;
    std::vector<std::thread> recording;
    for (int t = 0; t < threads; ++t)
        recording.emplace_back([&, t] {
            for (int i = 0; i < each; ++i)
                backlog.record(project, "p.test", exchange("/" + std::to_string(t) + "/" + std::to_string(i)));
        });
    for (auto& thread : recording) thread.join();
    backlog.record(project, "p.test", exchange("/last"));

    const auto kept = backlog.entries(project);
    ASSERT_EQ(kept.size(), 50u);
    EXPECT_EQ(kept.back().path, "/last");
    std::set<QMUUID> ids;
    for (const auto& e : kept) ids.insert(e.id);
    EXPECT_EQ(ids.size(), kept.size());
    // Each thread's own exchanges stay in the order it recorded them.
    std::map<char, int> lastOf;
    for (const auto& e : kept) {
        if (e.path == "/last") continue;
        const auto index = std::stoi(e.path.substr(3));
        auto [at, first] = lastOf.try_emplace(e.path[1], index);
        if (!first) {
            EXPECT_GT(index, at->second) << e.path;
        }
        at->second = index;
    }
}

// After a burst spread over several threads the shards hold more than a read
// answers; compacting keeps exactly what reads answer, and recording goes on
// from there, past the limit too.
TEST(QMRequestLogBacklog, CompactingKeepsWhatReadsAnswerAndRecordingGoesOnFromThere) {
    QMRequestLogBacklog backlog(50);
    const auto project = QMUUID::random(), other = QMUUID::random();
    std::vector<std::thread> recording;
    for (int t = 0; t < 4; ++t)
        recording.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i)
                backlog.record(project, "p.test", exchange("/" + std::to_string(t) + "/" + std::to_string(i)));
        });
    for (auto& thread : recording) thread.join();
    backlog.record(project, "p.test", exchange("/last"));
    for (int i = 0; i < 3; ++i) backlog.record(other, "o.test", exchange("/o" + std::to_string(i)));
    const auto before = backlog.entries(project);
    const auto otherBefore = backlog.entries(other);
    ASSERT_EQ(before.size(), 50u);
    EXPECT_EQ(backlog.keptCount(), 4u * 40 + 1 + 3);

    backlog.compact();
    EXPECT_EQ(backlog.keptCount(), 50u + 3);
    EXPECT_EQ(backlog.entries(project), before);
    EXPECT_EQ(backlog.entries(other), otherBefore);
    backlog.compact();  // nothing more to let go of
    EXPECT_EQ(backlog.entries(project), before);

    // This thread's ring, compacted with its one exchange, fills up and wraps.
    for (int i = 0; i < 80; ++i) backlog.record(project, "p.test", exchange("/m" + std::to_string(i)));
    std::vector<std::string> expected;
    for (int i = 30; i < 80; ++i) expected.push_back("/m" + std::to_string(i));
    EXPECT_EQ(paths(backlog.entries(project)), expected);
    backlog.compact();
    EXPECT_EQ(paths(backlog.entries(project)), expected);
    EXPECT_EQ(backlog.keptCount(), 50u + 3);
}
