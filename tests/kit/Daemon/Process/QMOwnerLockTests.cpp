/*
 * Checks that a lock file has one holder at a time, that a path which cannot be opened is told
 * apart from a lock held elsewhere, and that waiting ends on release or on timeout. Rival owners
 * are separate QMOwnerLock objects on one path within the same process.
 */
#include "Daemon/Process/QMOwnerLock.hpp"

#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <sys/stat.h>

using namespace std::chrono_literals;

TEST(QMOwnerLockTests, OneHolderAtATime) {
    qmtest::TempDir dir;
    auto path = (dir / "nested/folder/owner.lock").string();
    QMOwnerLock first(path);
    QMOwnerLock second(path);
    EXPECT_FALSE(first.isHeld());
    ASSERT_TRUE(first.tryAcquire());  // the missing folders are created
    EXPECT_TRUE(first.isHeld());
    EXPECT_TRUE(first.tryAcquire());  // already held: still true
    EXPECT_FALSE(second.tryAcquire());
    EXPECT_EQ(second.acquire(), QMOwnerLock::Outcome::busy);
    // A wait of 0 ms only asks for the present state.
    EXPECT_FALSE(QMOwnerLock::waitUntilFreeBlocking(path, 0ms));

    first.release();
    first.release();  // not held: nothing happens
    EXPECT_FALSE(first.isHeld());
    EXPECT_TRUE(QMOwnerLock::waitUntilFreeBlocking(path, 0ms));
    EXPECT_TRUE(second.tryAcquire());
    second.release();
    EXPECT_TRUE(std::filesystem::exists(path));  // the file is never deleted
}

// The parent of the lock file is a regular file, so neither folder nor lock file can be made
// there. The outcome must be unavailable, not busy, and the reason must name the path.
TEST(QMOwnerLockTests, UnopenableLockFileIsNotAnotherOwner) {
    qmtest::TempDir dir;
    qmtest::writeFile(dir / "plain-file", "x");
    QMOwnerLock lock((dir / "plain-file/owner.lock").string());
    std::string reason;
    EXPECT_EQ(lock.acquire(&reason), QMOwnerLock::Outcome::unavailable);
    EXPECT_NE(reason.find("plain-file/owner.lock"), std::string::npos) << reason;
    EXPECT_FALSE(lock.tryAcquire());
    EXPECT_FALSE(lock.isHeld());
}

TEST(QMOwnerLockTests, WaitUntilFreeSeesTheLockGoAway) {
    qmtest::TempDir dir;
    auto path = (dir / "owner.lock").string();
    QMOwnerLock holder(path);
    ASSERT_TRUE(holder.tryAcquire());
    boost::asio::io_context io;
    boost::asio::steady_timer releaseLater(io, 200ms);
    // Timer and waiter share a context run by one thread, so the release can happen only if
    // waitUntilFree suspends between its looks instead of blocking.
    releaseLater.async_wait([&](auto) { holder.release(); });
    auto seen = boost::asio::co_spawn(io, QMOwnerLock::waitUntilFree(path, 5000ms), boost::asio::use_future);
    auto started = std::chrono::steady_clock::now();
    io.run();
    EXPECT_TRUE(seen.get());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    EXPECT_FALSE(holder.isHeld());

    // Busy for the whole wait: false once the time has run out.
    ASSERT_TRUE(holder.tryAcquire());
    // The first run ended for lack of work, which leaves the context stopped; without a restart
    // the next run would return at once and busy.get() would never be ready.
    io.restart();
    auto busy = boost::asio::co_spawn(io, QMOwnerLock::waitUntilFree(path, 300ms), boost::asio::use_future);
    io.run();
    EXPECT_FALSE(busy.get());
}
