// The proxy's request-log entries kept per project: bounded, oldest first,
// and gone with a new run.

#include "Services/Network/QMRequestLogBacklog.hpp"

#include <gtest/gtest.h>

namespace {

QMLogEntry entry(const QMUUID& project, const std::string& path) {
    QMLogEntry e;
    e.id = QMUUID::random();
    e.path = path;
    e.projectID = project;
    e.statusCode = 200;
    return e;
}

}  // namespace

TEST(QMRequestLogBacklog, KeepsTheNewestEntriesOfEachProjectUntilForgotten) {
    QMRequestLogBacklog backlog(3);
    const auto a = QMUUID::random(), b = QMUUID::random();
    for (int i = 0; i < 5; ++i) backlog.record(entry(a, "/a" + std::to_string(i)));
    backlog.record(entry(b, "/b"));
    std::vector<std::string> paths;
    for (const auto& e : backlog.entries(a)) paths.push_back(e.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/a2", "/a3", "/a4"}));
    ASSERT_EQ(backlog.entries(b).size(), 1u);
    backlog.forget(a);
    EXPECT_TRUE(backlog.entries(a).empty());
    EXPECT_EQ(backlog.entries(b).size(), 1u);
    EXPECT_TRUE(backlog.entries(QMUUID::random()).empty());
}
