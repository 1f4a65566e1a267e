/*
 * Checks how a project's port is chosen and how its PORT variable follows, without opening a
 * socket. A predicate passed to nextAvailable stands for the state of the machine, so the answers
 * don't depend on which ports are really free. applying returns a changed copy of the variables,
 * or nothing when there is nothing to change.
 */
#include "Services/Projects/Servers/QMPortAllocator.hpp"

#include <gtest/gtest.h>

namespace {

QMEnvironmentVariable var(const std::string& key, const std::string& value, bool enabled = true) {
    return QMEnvironmentVariable{QMUUID::random(), key, value, std::nullopt, enabled};
}

}  // namespace

TEST(QMPortAllocator, NextAvailable) {
    const auto all = [](int) { return true; };
    const auto none = [](int) { return false; };
    // Builds a predicate that refuses ports up to the limit: above(8500) makes 8501 the first free
    // one.
    const auto above = [](int limit) { return [limit](int p) { return p > limit; }; };
    EXPECT_EQ(QMPortAllocator::nextAvailable(8080, {}, all), 8080);
    EXPECT_EQ(QMPortAllocator::nextAvailable(8080, {8080}, all), 8081);
    EXPECT_EQ(QMPortAllocator::nextAvailable(3000, {}, all), 3000);
    // Preferred ports outside 1 to 65535 are replaced by 8080.
    EXPECT_EQ(QMPortAllocator::nextAvailable(0, {}, all), 8080);
    EXPECT_EQ(QMPortAllocator::nextAvailable(70000, {}, all), 8080);
    EXPECT_EQ(QMPortAllocator::nextAvailable(3000, {}, above(8500)), 8501);
    // When no port passes, the search still answers: 9000, or 9001 if 9000 is already taken.
    EXPECT_EQ(QMPortAllocator::nextAvailable(8080, {}, none), 9000);
    EXPECT_EQ(QMPortAllocator::nextAvailable(8080, {9000}, none), 9001);
    // A default port taken by the projects made before gives the next one up,
    // not the range's first.
    EXPECT_EQ(QMPortAllocator::nextAvailable(3000, {3000, 3001}, all), 3002);
    EXPECT_EQ(QMPortAllocator::nextAvailable(3000, {}, [](int p) { return p != 3000; }), 3001);
    // There is no port after 65535, so the search goes back to 8080.
    EXPECT_EQ(QMPortAllocator::nextAvailable(65535, {65535}, all), 8080);
}

TEST(QMPortAllocator, Applying) {
    EXPECT_EQ(QMPortAllocator::applying(8080, {}), std::nullopt);
    EXPECT_EQ(QMPortAllocator::applying(8080, {var("A", "1")}), std::nullopt);
    EXPECT_EQ(QMPortAllocator::applying(8080, {var("PORT", "8080")}), std::nullopt);
    EXPECT_EQ(QMPortAllocator::applying(8080, {var("port", "3000")}), std::nullopt);  // exact key only

    const std::vector vars = {var("A", "1"), var("PORT", "3000", false), var("PORT", "4000")};
    const auto applied = QMPortAllocator::applying(8080, vars);
    ASSERT_TRUE(applied);
    // Copied, not rebuilt, because var gives each variable a new random id.
    auto expected = vars;
    expected[2].value = "8080";  // the PORT the app reads (the last one turned on); nothing else changes
    EXPECT_EQ(*applied, expected);
}
