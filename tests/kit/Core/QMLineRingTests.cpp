/*
 * Pushes numbered lines into rings of known capacity and compares what comes back with lists built
 * from the same numbers, so a lost, repeated or misplaced line shows up as a wrong number. The
 * same approach covers the time stored beside each line. The last test looks at buffer addresses
 * and capacity instead of text, to see when a slot's memory is reused and when it is given up.
 */
#include "Core/Text/QMLineRing.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

std::vector<std::string> pushed(QMLineRing& ring, int from, int to) {
    for (int i = from; i < to; ++i) ring.push("line " + std::to_string(i));
    // The count is far above the capacity used in these tests, so this answers everything the ring
    // holds.
    return ring.last(1000);
}

std::vector<std::string> lines(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back("line " + std::to_string(i));
    return out;
}

}  // namespace

TEST(QMLineRing, KeepsTheNewestLinesOldestFirst) {
    QMLineRing ring(3);
    EXPECT_TRUE(ring.last(5).empty());
    EXPECT_EQ(pushed(ring, 0, 2), lines(0, 2));  // not yet full
    EXPECT_EQ(pushed(ring, 2, 3), lines(0, 3));  // just full
    EXPECT_EQ(pushed(ring, 3, 4), lines(1, 4));  // wrapped once
    EXPECT_EQ(pushed(ring, 4, 11), lines(8, 11));  // wrapped many times, at every offset
    EXPECT_EQ(ring.size(), 3u);

    // The newest `count` of them, oldest first.
    EXPECT_EQ(ring.last(2), lines(9, 11));
    EXPECT_EQ(ring.last(0), lines(0, 0));

    ring.clear();
    EXPECT_TRUE(ring.last(3).empty());
    EXPECT_EQ(pushed(ring, 20, 24), lines(21, 24));

    QMLineRing none(0);
    none.push("dropped");
    EXPECT_TRUE(none.last(1).empty());
}

TEST(QMLineRing, EachLineKeepsTheTimeItWasReadAcrossWraps) {
    const QMDate start = qm::date::fromSecondsSince1970(1'750'000'000);
    // One distinct second per index, so a time paired with the wrong line cannot pass.
    auto at = [&](int i) { return start + std::chrono::seconds(i); };
    auto timesOf = [&](int from, int to) {
        std::vector<QMDate> out;
        for (int i = from; i < to; ++i) out.push_back(at(i));
        return out;
    };
    QMLineRing ring(3);
    EXPECT_TRUE(ring.lastTimes(3).empty());
    for (int i = 0; i < 2; ++i) ring.push("line " + std::to_string(i), at(i));
    EXPECT_EQ(ring.lastTimes(5), timesOf(0, 2));
    for (int i = 2; i < 8; ++i) ring.push("line " + std::to_string(i), at(i));
    EXPECT_EQ(ring.last(2), lines(6, 8));
    EXPECT_EQ(ring.lastTimes(2), timesOf(6, 8));
    // Eight pushes into three slots leave 5, 6 and 7; asking for nine answers just those three.
    EXPECT_EQ(ring.lastTimes(9), timesOf(5, 8));
    ring.clear();
    ring.push("again", at(20));
    EXPECT_EQ(ring.lastTimes(3), timesOf(20, 21));
}

TEST(QMLineRing, ReusesTheStorageOfReplacedLinesOfAboutTheSameLengthOnly) {
    QMLineRing ring(4);
    const std::string filler(100, 'x');
    auto storage = [&ring] {
        std::set<const char*> at;
        for (std::size_t i = 0; i < ring.size(); ++i) at.insert(ring.at(i).data());
        return at;
    };
    // These lines have 101 characters and the later ones 90 to 100, so each replacement fits a
    // buffer already there. They are also too long for a string to keep inside itself.
    for (int i = 0; i < 4; ++i) ring.push(filler + std::to_string(i));
    const auto first = storage();

    // A flood of lines of about the same length allocates nothing new.
    for (int i = 4; i < 40; ++i) ring.push(filler.substr(0, 88 + i % 11) + std::to_string(i));
    // Sets are compared because wrapping changes which index a buffer is found at, not which
    // buffers exist.
    EXPECT_EQ(storage(), first);
    EXPECT_EQ(ring.at(3), filler.substr(0, 88 + 39 % 11) + "39");

    // A slot that held a long line does not keep that much for a short one.
    QMLineRing one(1);
    one.push(std::string(10000, 'y'));
    one.push(std::string(10000, 'z'));
    EXPECT_EQ(one.at(0), std::string(10000, 'z'));
    one.push("short");
    EXPECT_EQ(one.at(0), "short");
    EXPECT_LT(one.at(0).capacity(), 1000u);
}
