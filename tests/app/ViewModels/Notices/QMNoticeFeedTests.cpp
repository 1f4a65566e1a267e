// The running program's notice list follows the state: several changes in
// one turn of the event loop make one new list, and a change that alters no
// notice tells nobody.

#include "Services/Support/QMSettingsSuite.hpp"
#include "ViewModels/Notices/QMNoticeCenter.hpp"
#include "ViewModels/Mail/QMMailViewModel.hpp"
#include "ViewModels/Notices/QMNoticeFeed.hpp"
#include "Services/Async/QMKitThread.hpp"

#include "QMAppTestSupport.hpp"
#include "QMFakeBackend.hpp"
#include "../QMAppViewModelTestSupport.hpp"

#include <gtest/gtest.h>

namespace {

std::vector<std::string> ids(const std::vector<QMNotice>& notices) {
    std::vector<std::string> list;
    for (const auto& notice : notices) list.push_back(notice.id);
    return list;
}

}  // namespace

TEST(QMNoticeFeedTests, FollowsTheStateOncePerTurnAndOnlyOnChanges) {
    qmtest::AppStateFixture f;
    auto& state = *f.model;
    QMSettingsSuite settings(f.state / "settings.json");
    QMNoticeCenter center(settings);
    QMNoticeFeed feed(state, center, nullptr, nullptr, nullptr, nullptr);
    int changes = 0;
    QObject::connect(&feed, &QMNoticeFeed::noticesChanged, [&] { ++changes; });
    EXPECT_TRUE(feed.notices().empty());

    state.setOwnershipRefused(true);
    state.setOwnsConfiguration(false);
    EXPECT_TRUE(feed.notices().empty()) << "recomputed on the next turn, not at once";
    ASSERT_TRUE(qmtest::runUntil([&] { return changes > 0; }));
    qmtest::spin(std::chrono::milliseconds(50));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(ids(feed.notices()), std::vector<std::string>{"ownership.refused"});

    state.setDnsPort(5353);
    qmtest::spin(std::chrono::milliseconds(50));
    EXPECT_EQ(changes, 1) << "no notice changed";

    state.setOwnershipRefused(false);
    ASSERT_TRUE(qmtest::runUntil([&] { return changes == 2; }));
    EXPECT_TRUE(feed.notices().empty());
}

// The mail model is one of the feed's sources: a catcher that couldn't take
// its port brings the "mail catcher didn't start" notice, and a catcher that
// runs again takes it away.
TEST(QMNoticeFeedTests, AMailCatcherThatDidNotStartBecomesANotice) {
    qmtest::AppStateFixture f;
    QMSettingsSuite settings(f.state / "settings.json");
    QMNoticeCenter center(settings);
    QMKitThread kit;
    QMMailViewModel mail(QMMailStore(f.state / "mail"), kit.executor());
    QMNoticeFeed feed(*f.model, center, nullptr, &mail, nullptr, nullptr);

    QMMailStatus failed;
    failed.isRunning = false;
    failed.port = 1025;
    failed.startError = "Address already in use";
    mail.applyDaemonMailStatus(failed);
    ASSERT_TRUE(qmtest::runUntil([&] { return !feed.notices().empty(); }));
    ASSERT_EQ(ids(feed.notices()), std::vector<std::string>{"mail.startFailed"});
    EXPECT_EQ(feed.notices()[0].title, "The mail catcher didn't start.");
    EXPECT_EQ(feed.notices()[0].message, "Address already in use");

    // The owner names the port it tried.
    failed.requestedPort = 1025;
    mail.applyDaemonMailStatus(failed);
    ASSERT_TRUE(qmtest::runUntil(
        [&] { return !feed.notices().empty() && feed.notices()[0].title == "The mail catcher didn't start on port 1025."; }));

    QMMailStatus running;
    running.isRunning = true;
    running.port = 1025;
    running.requestedPort = 1025;
    mail.applyDaemonMailStatus(running);
    ASSERT_TRUE(qmtest::runUntil([&] { return feed.notices().empty(); }));

    // Its port taken, the catcher listens on the next free one: the notice
    // names both, so that mail sent to the first isn't silently lost.
    running.port = 1026;
    mail.applyDaemonMailStatus(running);
    ASSERT_TRUE(qmtest::runUntil([&] { return !feed.notices().empty(); }));
    ASSERT_EQ(ids(feed.notices()), std::vector<std::string>{"mail.portMoved.1025-1026"});
    EXPECT_EQ(feed.notices()[0].title, "The mail catcher listens on port 1026, not 1025.");
    EXPECT_EQ(feed.notices()[0].message,
              "Port 1025 was taken when it started, so mail your projects send to port 1025 doesn't reach "
              "Quillmere. Point their SMTP settings at port 1026, or free port 1025 and turn the mail catcher off "
              "and on again.");
    running.port = 1025;
    mail.applyDaemonMailStatus(running);
    ASSERT_TRUE(qmtest::runUntil([&] { return feed.notices().empty(); }));
    kit.stop();
}

// The owner's events move each of an engine's databases to a new port. The
// notice names both ports, once per engine, when the owner says the engine
// found its port taken; records that only joined the port their engine is set
// to (imported from a machine whose engine had another) bring none. The
// owner's status check may move the records while the engine still starts,
// before they say it runs: the move is told all the same.
TEST(QMNoticeFeedTests, AnEngineThatMovedPortBecomesANoticeNamingBothPorts) {
    struct Case {
        const char* name;
        bool taken;
        bool movedWhileStarting;
    };
    for (const auto& c : {Case{"the port was taken", true, false},
                          Case{"the records joined the engine's port", false, false},
                          Case{"the records moved while the engine started", true, true}}) {
        SCOPED_TRACE(c.name);
        const bool taken = c.taken;
        qmtest::AppStateFixture f;
        QMSettingsSuite settings(f.state / "settings.json");
        QMNoticeCenter center(settings);
        auto backend = std::make_shared<QMFakeBackend>();
        QMDatabase shop(QMUUID::random(), "shop", QMDatabaseType::postgresql, std::int64_t{5432},
                        QMDatabaseStatus::stopped, "127.0.0.1", std::string("dev"), std::string("secret"),
                        std::string("shop"));
        auto blog = shop;
        blog.id = QMUUID::random();
        blog.name = "blog";
        backend->status.databases = {shop, blog};
        qmtest::runOnGui(f.model->connectToDaemon(backend));
        QMNoticeFeed feed(*f.model, center, nullptr, nullptr, nullptr, nullptr);
        ASSERT_TRUE(qmtest::runUntil([&] { return f.model->databases().size() == 2; }));

        // The owner moves its records, and keeps the move when there was one.
        std::vector<QMDatabase> moved;
        for (auto record : {shop, blog}) {
            record.port = 5433;
            record.status = QMDatabaseStatus::running;
            moved.push_back(record);
        }
        backend->status.databases = moved;
        if (taken) backend->status.enginePortMoves = std::vector<QMEnginePortMove>{{QMDatabaseType::postgresql, 5432, 5433}};
        const auto asked = backend->sent.size();
        for (const auto& record : moved) {
            if (c.movedWhileStarting) {
                auto starting = record;
                starting.status = QMDatabaseStatus::stopped;
                backend->stream->yield(QMEvent::databaseChanged(starting));
            }
            backend->stream->yield(QMEvent::databaseChanged(record));
        }
        // The window asks the owner what happened.
        ASSERT_TRUE(qmtest::runUntil([&] {
            for (auto i = asked; i < backend->sent.size(); ++i)
                if (std::holds_alternative<QMDaemonCommand::Status>(backend->sent[i].value)) return true;
            return false;
        }));
        qmtest::spin(std::chrono::milliseconds(50));
        for (const auto& record : f.model->databases()) EXPECT_EQ(record.port, 5433) << record.name;
        if (!taken) {
            EXPECT_TRUE(feed.notices().empty());
            continue;
        }
        ASSERT_TRUE(qmtest::runUntil([&] { return !feed.notices().empty(); }));
        ASSERT_EQ(ids(feed.notices()), std::vector<std::string>{"engine.portMoved.postgresql.5432-5433"});
        EXPECT_EQ(feed.notices()[0].title, "PostgreSQL listens on port 5433, not 5432.");
        EXPECT_EQ(feed.notices()[0].message,
                  "Port 5432 was taken when it started. Its databases and the .env files of the projects that use "
                  "them now say port 5433; restart running servers so that they read it.");

        // The engine moves again later: the window asks again, and the notice follows.
        auto again = moved;
        for (auto& record : again) record.port = 5434;
        backend->status.databases = again;
        backend->status.enginePortMoves = std::vector<QMEnginePortMove>{{QMDatabaseType::postgresql, 5432, 5434}};
        for (const auto& record : again) backend->stream->yield(QMEvent::databaseChanged(record));
        ASSERT_TRUE(qmtest::runUntil([&] {
            return ids(feed.notices()) == std::vector<std::string>{"engine.portMoved.postgresql.5432-5434"};
        })) << testing::PrintToString(ids(feed.notices()));
    }
}
