// SIGTERM and SIGINT arrive in the event loop as a signal of the object, in
// the order they were raised, and no longer end the process by themselves.

#include "Services/Support/QMTerminationSignals.hpp"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <csignal>

TEST(QMTerminationSignalsTests, SignalsReachTheEventLoopInOrder) {
    QMTerminationSignals signals;
    ASSERT_TRUE(signals.isInstalled());
    QSignalSpy received(&signals, &QMTerminationSignals::received);
    ::raise(SIGTERM);
    ::raise(SIGINT);
    ASSERT_TRUE(received.wait(2000) || received.count() > 0);
    while (received.count() < 2 && received.wait(2000)) {
    }
    ASSERT_EQ(received.count(), 2);
    EXPECT_EQ(received.at(0).at(0).toInt(), SIGTERM);
    EXPECT_EQ(received.at(1).at(0).toInt(), SIGINT);
}

TEST(QMTerminationSignalsTests, TheEarlierDispositionsComeBackWhenItGoes) {
    struct sigaction before {};
    ::sigaction(SIGTERM, nullptr, &before);
    {
        QMTerminationSignals signals;
        ASSERT_TRUE(signals.isInstalled());
        // Only one listener per process: a second one stays inert.
        QMTerminationSignals second;
        EXPECT_FALSE(second.isInstalled());
    }
    struct sigaction after {};
    ::sigaction(SIGTERM, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}
