#include "Services/Mail/QMMailAnnouncer.hpp"

#include "Services/Mail/QMMailParser.hpp"
#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

QMMailMessage mail(const std::string& subject, std::int64_t seconds) {
    auto m = QMMailParser::parse("Subject: " + subject + "\r\n\r\nHello\r\n", "app@shop.test",
                                 QMDate(std::chrono::seconds(seconds)));
    m.receivedAt = QMDate(std::chrono::seconds(seconds));
    return m;
}

// A folder filled from outside: `count` messages dated one second apart from
// `firstSecond` on, written as plain files (oldest first); their ids in that order.
std::vector<QMUUID> fillFromOutside(const fs::path& folder, int count, std::int64_t firstSecond) {
    fs::create_directories(folder);
    std::vector<QMUUID> ids;
    for (int i = 0; i < count; ++i) {
        const auto m = mail("outside " + std::to_string(i), firstSecond + i);
        std::ofstream(folder / QMMailStore::filename(m), std::ios::binary) << m.raw;
        ids.push_back(m.id);
    }
    return ids;
}

std::set<QMUUID> storedIDs(const fs::path& folder) {
    std::set<QMUUID> ids;
    for (const auto& entry : fs::directory_iterator(folder))
        if (auto decoded = QMMailStore::decodeFilename(entry.path().filename().string())) ids.insert(decoded->id);
    return ids;
}

std::set<QMUUID> idsOf(const std::vector<QMMailMessage>& list) {
    std::set<QMUUID> ids;
    for (const auto& m : list) ids.insert(m.id);
    return ids;
}

// A list kept from the events as a window keeps it.
struct Follower {
    std::set<QMUUID> listed;
    int changes = 0;
    void follow(const std::vector<QMEvent>& events) {
        for (const auto& event : events) {
            if (const auto* received = std::get_if<QMEvent::MailReceived>(&event.value)) {
                listed.insert(received->_0.id);
                for (const auto& id : received->removed.value_or(std::vector<QMUUID>{})) listed.erase(id);
            } else if (const auto* changed = std::get_if<QMEvent::MailChanged>(&event.value)) {
                ++changes;
                listed = idsOf(changed->_0);
            }
        }
    }
};

constexpr std::size_t cap = QMMailStore::messageCap;

// A mail folder and its announcer.
struct AnnouncedFolder {
    qmtest::TempDir dir;
    fs::path folder = dir / "mail";
    QMMailStore store{folder};
    QMMailAnnouncer announcer{store};

    // fillFromOutside, then read by the store's index, so that every message
    // saved later arrived after these.
    std::vector<QMUUID> filled(int count, std::int64_t firstSecond) {
        auto ids = fillFromOutside(folder, count, firstSecond);
        store.prune(static_cast<int>(cap));
        return ids;
    }
};

}  // namespace

// At the cap, each arrival is told with the ids its prune removed (the
// oldest arrivals, whatever their dates), and no batch sends the mailbox.
TEST(QMMailAnnouncer, AtTheCapAnArrivalTellsWhatItsPruneRemoved) {
    AnnouncedFolder f;
    auto& [dir, folder, store, announcer] = f;
    // Dated far ahead, and so listed first by date, but the oldest arrivals.
    const auto old = f.filled(static_cast<int>(cap), 32'000'000'000);
    Follower window;
    window.follow({QMEvent::mailChanged(announcer.mailbox())});

    // One at a time: one removal each.
    for (int i = 0; i < 3; ++i) {
        const auto m = mail("new " + std::to_string(i), 1'000'000'000 + i);
        store.save(m);
        announcer.caught(m);
        announcer.announcePrunes();
        const auto events = announcer.takeEvents();
        ASSERT_EQ(events.size(), 1u) << i;
        const auto* received = std::get_if<QMEvent::MailReceived>(&events[0].value);
        ASSERT_NE(received, nullptr);
        EXPECT_EQ(received->_0.id, m.id);
        EXPECT_EQ(received->removed, std::optional<std::vector<QMUUID>>(std::vector<QMUUID>{old[i]})) << i;
        window.follow(events);
    }
    // Two saved before the first is announced: its prune removes two, told
    // with it; the second's prune removes none, and it is told without any.
    const auto a = mail("saved together a", 1'000'000'010);
    const auto b = mail("saved together b", 1'000'000'011);
    store.save(a);
    store.save(b);
    announcer.caught(a);
    announcer.caught(b);
    announcer.announcePrunes();
    const auto events = announcer.takeEvents();
    ASSERT_EQ(events.size(), 2u);
    const auto& first = std::get<QMEvent::MailReceived>(events[0].value);
    const auto& second = std::get<QMEvent::MailReceived>(events[1].value);
    EXPECT_EQ(first.removed, std::optional<std::vector<QMUUID>>(std::vector<QMUUID>{old[3], old[4]}));
    EXPECT_EQ(second.removed, std::nullopt);
    window.follow(events);
    EXPECT_EQ(window.changes, 1);  // the first list only
    EXPECT_EQ(window.listed, storedIDs(folder));
    EXPECT_EQ(window.listed.size(), cap);
}

// Removals no arrival can tell, because its message went before it was
// announced, go with the next arrival; at the end of a batch, with the
// mailbox. More removals than one event tells are told by the mailbox.
TEST(QMMailAnnouncer, RemovalsNoArrivalToldAreToldLaterOrByTheMailbox) {
    AnnouncedFolder f;
    auto& [dir, folder, store, announcer] = f;
    const auto old = f.filled(static_cast<int>(cap), 1'000'000'000);
    const auto goneBefore = [&](const QMMailMessage& m) {
        store.save(m);
        fillFromOutside(folder, 1,
                        std::chrono::duration_cast<std::chrono::seconds>(m.receivedAt.time_since_epoch()).count() + 1);
        fs::remove(folder / QMMailStore::filename(m));
    };

    // Gone before its announcement (deleted by hand, another arrival behind
    // it): its prune's removal goes with the next message's.
    const auto gone = mail("gone", 1'400'000'000);
    goneBefore(gone);
    announcer.caught(gone);
    const auto next = mail("next", 1'500'000'000);
    store.save(next);
    announcer.caught(next);
    announcer.announcePrunes();
    auto events = announcer.takeEvents();
    ASSERT_EQ(events.size(), 1u);
    const auto& received = std::get<QMEvent::MailReceived>(events[0].value);
    EXPECT_EQ(received._0.id, next.id);
    EXPECT_EQ(received.removed, std::optional<std::vector<QMUUID>>(std::vector<QMUUID>{old[0], old[1]}));

    // The last of a batch gone: the batch ends with the mailbox.
    const auto last = mail("last", 1'600'000'000);
    goneBefore(last);
    announcer.caught(last);
    announcer.announcePrunes();
    events = announcer.takeEvents();
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<QMEvent::MailChanged>(events[0].value));
    EXPECT_EQ(idsOf(std::get<QMEvent::MailChanged>(events[0].value)._0), storedIDs(folder));
    EXPECT_FALSE(storedIDs(folder).contains(old[2]));

    // A folder filled far past the cap from outside: the first arrival's
    // prune removes more than an event tells, so the arrival is told without
    // them and the mailbox follows.
    fillFromOutside(folder, static_cast<int>(QMMailAnnouncer::removalsAtMost + 100), 1'700'000'000);
    const auto flood = mail("after the flood", 1'800'000'000);
    store.save(flood);
    announcer.caught(flood);
    announcer.announcePrunes();
    events = announcer.takeEvents();
    ASSERT_EQ(events.size(), 2u);
    const auto& floodReceived = std::get<QMEvent::MailReceived>(events[0].value);
    EXPECT_EQ(floodReceived._0.id, flood.id);
    EXPECT_EQ(floodReceived.removed, std::nullopt);
    const auto& changed = std::get<QMEvent::MailChanged>(events[1].value);
    EXPECT_EQ(idsOf(changed._0), storedIDs(folder));
    EXPECT_EQ(changed._0.size(), cap);
    EXPECT_TRUE(idsOf(changed._0).contains(flood.id));
}

// The mailbox a deletion sends is the folder's, also while mail saved and
// not yet announced takes the folder past the cap: the prune comes first, so
// no message announced before is left out because of its date.
TEST(QMMailAnnouncer, ADeletionListsTheWholeFolderWhileArrivalsWait) {
    AnnouncedFolder f;
    auto& [dir, folder, store, announcer] = f;
    // A full folder of mail dated ahead, one of them announced late ...
    const auto ahead = f.filled(static_cast<int>(cap) - 1, 32'000'000'000);
    const auto late = mail("late", 1'000'000'000);
    store.save(late);
    announcer.caught(late);
    announcer.takeEvents();
    // ... then two more dated long ago saved, not announced yet.
    store.save(mail("waiting 1", 1'000'000'001));
    store.save(mail("waiting 2", 1'000'000'002));
    const auto list = announcer.deleteMessage(ahead.back());
    const auto events = announcer.takeEvents();
    ASSERT_EQ(events.size(), 1u);
    const auto& changed = std::get<QMEvent::MailChanged>(events[0].value);
    EXPECT_EQ(idsOf(changed._0), storedIDs(folder));
    EXPECT_EQ(idsOf(list), storedIDs(folder));
    EXPECT_TRUE(idsOf(list).contains(late.id));
    EXPECT_LE(list.size(), cap);
}
