// The mail model's inbox rules without a catcher: captures, the cap of 500,
// whole-inbox updates, search and selection, removal reports, the port asked
// for, and the commands a backend is sent.

#include "ViewModels/Mail/QMMailViewModel.hpp"
#include "ViewModels/Mail/QMMailListModel.hpp"

#include "QMAppTestSupport.hpp"
#include "QMFakeBackend.hpp"
#include "QMTestSupport.hpp"

#include "Services/Async/QMKitThread.hpp"
#include "Services/Notifications/QMMailNotifier.hpp"

#include "../../Services/Notifications/QMNotificationFakes.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

QMMailMessage mail(const std::string& subject, const std::string& from = "app@example.test",
                   const std::string& envelopeFrom = "bounce@example.test") {
    QMMailMessage m;
    m.id = QMUUID::random();
    m.subject = subject;
    m.from = from;
    m.envelopeFrom = envelopeFrom;
    m.to = {"dev@example.test"};
    m.textBody = "Body of " + subject;
    m.raw = "Subject: " + subject + "\r\n\r\nBody of " + subject + "\r\n";
    m.sizeBytes = static_cast<std::int64_t>(m.raw.size());
    return m;
}

std::vector<QMMailMessage> inbox(std::size_t count) {
    std::vector<QMMailMessage> list;
    for (std::size_t i = 0; i < count; ++i) list.push_back(mail("Message " + std::to_string(i)));
    return list;
}

struct Fixture {
    qmtest::TempStateDir state;
    QMKitThread kit;
    QMMailViewModel model{QMMailStore(state / "mail"), kit.executor()};
    std::vector<std::set<QMUUID>> removals;
    std::vector<QMUUID> captures;

    Fixture() {
        model.onRemoval = [this](const std::set<QMUUID>& ids) { removals.push_back(ids); };
        model.onCapture = [this](const QMMailMessage& m) { captures.push_back(m.id); };
    }
    ~Fixture() { kit.stop(); }
};

}  // namespace

TEST(QMMailViewModelTests, ACaptureBeyondTheCapDropsTheOldestAndItsUnreadMarkThenAnnouncesTheNewOne) {
    Fixture f;
    auto list = inbox(499);
    for (auto it = list.rbegin(); it != list.rend(); ++it) f.model.applyDaemonCapture(*it);
    auto oldest = list.back();
    auto extra = mail("Five hundredth");
    f.model.applyDaemonCapture(extra);
    ASSERT_EQ(f.model.messages().size(), 500u);
    EXPECT_TRUE(f.removals.empty());

    std::vector<std::string> order;
    f.model.onRemoval = [&](const std::set<QMUUID>& ids) {
        order.push_back("removal");
        EXPECT_EQ(ids.size(), 500u);
        EXPECT_FALSE(ids.contains(oldest.id));
    };
    f.model.onCapture = [&](const QMMailMessage& m) {
        order.push_back("capture");
        EXPECT_EQ(m.subject, "Newest");
        // The notifier gets the message as caught, bodies included.
        EXPECT_EQ(m.textBody, "Body of Newest");
    };
    auto newest = mail("Newest");
    f.model.applyDaemonCapture(newest);
    EXPECT_EQ(order, (std::vector<std::string>{"removal", "capture"}));
    ASSERT_EQ(f.model.messages().size(), 500u);
    EXPECT_EQ(f.model.messages().front().id, newest.id);
    EXPECT_FALSE(f.model.unreadIDs().contains(oldest.id));
    EXPECT_EQ(f.model.unreadIDs().size(), 500u);
    // The inbox lists summaries; the whole message is fetched when shown.
    EXPECT_TRUE(f.model.messages().front().raw.empty());
    EXPECT_FALSE(f.model.messages().front().textBody);

    // A capture already listed changes nothing.
    order.clear();
    f.model.applyDaemonCapture(newest);
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(f.model.messages().size(), 500u);
}

// A burst far beyond the cap: the inbox keeps the newest 500, the notifier
// keeps no more than that (and no bodies but one), and its one notification
// tells how many arrived.
TEST(QMMailViewModelTests, ABurstOfFiveThousandKeepsTheCapAndItsNotificationCountsEveryArrival) {
    Fixture f;
    auto server = std::make_shared<qmtest::FakeNotificationServer>();
    auto clock = std::make_shared<qmtest::ManualClock>();
    QMUserNotifications notifications(server);
    QMMailNotifier notifier(notifications, clock, [] { return true; });
    notifier.activate();
    f.model.onCapture = [&](const QMMailMessage& m) { notifier.caught(m); };
    f.model.onRemoval = [&](const std::set<QMUUID>& remaining) { notifier.inboxChanged(remaining); };

    for (int i = 0; i < 5000; ++i) f.model.applyDaemonCapture(mail("Message " + std::to_string(i)));
    EXPECT_EQ(f.model.messages().size(), 500u);
    EXPECT_EQ(notifier.arrived(), 5000u);
    EXPECT_LE(notifier.pending().size(), QMMailNotifier::maxPending);
    EXPECT_EQ(std::count_if(notifier.pending().begin(), notifier.pending().end(),
                            [](const QMMailMessage& m) { return m.textBody.has_value(); }),
              0);
    clock->advance(1);
    ASSERT_EQ(server->notified.size(), 1u);
    const auto label = QMUserNotifications::instanceLabel();
    EXPECT_EQ(server->last().summary.toStdString(), (label ? "[" + *label + "] " : std::string()) + "5000 messages caught");
    EXPECT_TRUE(server->last().body.startsWith("Latest: Message 4999")) << server->last().body.toStdString();
    EXPECT_EQ(notifier.arrived(), 0u);
}

// Each message of a burst changes the list by one row in at the top (and the
// oldest out at the cap), never by filling the whole list anew; a search
// still fills it anew.
TEST(QMMailViewModelTests, AMessageCaughtIsOneRowInTheListNotANewList) {
    Fixture f;
    QMMailListModel list(&f.model);
    int resets = 0, inserted = 0, removed = 0;
    QObject::connect(&list, &QAbstractItemModel::modelReset, [&] { ++resets; });
    QObject::connect(&list, &QAbstractItemModel::rowsInserted, [&](const QModelIndex&, int first, int last) {
        EXPECT_EQ(first, 0);
        inserted += last - first + 1;
    });
    QObject::connect(&list, &QAbstractItemModel::rowsRemoved,
                     [&](const QModelIndex&, int first, int last) { removed += last - first + 1; });
    for (int i = 0; i < 600; ++i) f.model.applyDaemonCapture(mail("Message " + std::to_string(i)));
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(inserted, 600);
    EXPECT_EQ(removed, 100);
    ASSERT_EQ(list.rowCount(), 500);
    for (int row = 0; row < 500; ++row)
        ASSERT_EQ(list.message(row)->id, f.model.messages()[static_cast<std::size_t>(row)].id) << row;
    EXPECT_EQ(list.message(0)->subject, "Message 599");
    f.model.setSearchText("Message 59");
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(list.rowCount(), 10);  // 590 to 599
    f.model.applyDaemonCapture(mail("Message 590 again"));
    EXPECT_EQ(list.rowCount(), 11);
}

TEST(QMMailViewModelTests, AWholeInboxFromTheOwnerIsShownUncappedAndTheNextCaptureTrimsIt) {
    Fixture f;
    auto kept = mail("Kept");
    auto gone = mail("Gone");
    f.model.applyDaemonCapture(gone);
    f.model.applyDaemonCapture(kept);
    f.model.reveal(gone.id);
    EXPECT_TRUE(f.captures.size() == 2 && f.model.unreadIDs() == std::set<QMUUID>{kept.id});

    auto list = inbox(599);
    list.insert(list.begin(), kept);
    f.model.applyDaemonInbox(list);
    EXPECT_EQ(f.model.messages().size(), 600u);
    EXPECT_EQ(f.model.unreadIDs(), std::set<QMUUID>{kept.id});
    EXPECT_FALSE(f.model.selectedMessageID());  // the selected message is no longer listed
    ASSERT_EQ(f.removals.size(), 1u);

    f.model.applyDaemonCapture(mail("One more"));
    EXPECT_EQ(f.model.messages().size(), 500u);
}

// An owner's capture names what its cap removed: those go by id wherever they
// are listed (an inbox from the owner is in date order, so the oldest
// arrivals need not be last), with their unread marks and selection, and
// nothing else goes; a capture the inbox lists already (sent after it was
// stored) still drops what it names.
TEST(QMMailViewModelTests, AnOwnersCaptureDropsTheMessagesItsCapRemovedById) {
    Fixture f;
    auto list = inbox(500);
    f.model.applyDaemonInbox(list);
    QMMailListModel rows(&f.model);
    f.removals.clear();
    for (int i = 0; i < 5; ++i) f.model.applyDaemonCapture(list[static_cast<std::size_t>(i)]);  // listed: no change
    EXPECT_TRUE(f.captures.empty());
    EXPECT_TRUE(f.removals.empty());

    // Removed in the middle and at the front; the last ones stay.
    f.model.setSelectedMessageID(list[250].id);
    auto first = mail("First late");
    f.model.applyDaemonCapture(first, {list[250].id, list[0].id});
    ASSERT_EQ(f.model.messages().size(), 499u);
    EXPECT_EQ(f.model.messages().front().id, first.id);
    EXPECT_EQ(f.model.messages().back().id, list[499].id);
    EXPECT_FALSE(f.model.selectedMessageID());
    EXPECT_TRUE(f.model.unreadIDs().contains(first.id));
    EXPECT_EQ(f.captures, std::vector<QMUUID>{first.id});
    ASSERT_EQ(f.removals.size(), 1u);
    EXPECT_FALSE(f.removals[0].contains(list[250].id));
    EXPECT_EQ(f.removals[0].size(), 499u);

    // Listed already by an inbox sent after it was stored.
    auto second = mail("Second late");
    auto inboxAfter = f.model.messages();
    inboxAfter.insert(inboxAfter.begin(), second);
    f.model.applyDaemonInbox(inboxAfter);
    f.model.applyDaemonCapture(second, {list[1].id, QMUUID::random()});
    ASSERT_EQ(f.model.messages().size(), 499u);
    EXPECT_EQ(std::count_if(f.model.messages().begin(), f.model.messages().end(),
                            [&](const QMMailMessage& m) { return m.id == second.id || m.id == list[1].id; }),
              1);
    EXPECT_EQ(f.removals.size(), 2u);

    // The rows follow the inbox.
    ASSERT_EQ(rows.rowCount(), 499);
    for (int row = 0; row < 499; ++row)
        ASSERT_EQ(rows.message(row)->id, f.model.messages()[static_cast<std::size_t>(row)].id) << row;

    // An owner that names no removals: the cap trims the last place, as before.
    f.model.applyDaemonCapture(mail("Third"));
    f.model.applyDaemonCapture(mail("Fourth"));
    EXPECT_EQ(f.model.messages().size(), 500u);
    EXPECT_EQ(f.model.messages().back().id, list[498].id);
}

TEST(QMMailViewModelTests, SearchFindsSubjectSenderAndRecipientsAndRevealClearsIt) {
    Fixture f;
    auto welcome = mail("Welcome aboard");
    auto reset = mail("Password reset", "", "no-reply@shop.test");  // no From header: the envelope sender shows
    f.model.applyDaemonInbox({welcome, reset});

    const std::vector<std::pair<std::string, std::vector<QMUUID>>> cases = {
        {"", {welcome.id, reset.id}},
        {"WELCOME", {welcome.id}},
        {"shop.test", {reset.id}},
        {"dev@example", {welcome.id, reset.id}},
        {"nothing like it", {}},
    };
    for (const auto& [search, expected] : cases) {
        f.model.setSearchText(search);
        std::vector<QMUUID> found;
        for (const auto& m : f.model.filteredMessages()) found.push_back(m.id);
        EXPECT_EQ(found, expected) << search;
    }

    f.model.setSearchText("");
    f.model.setSelectedMessageID(welcome.id);
    f.model.setSearchText("reset");
    EXPECT_FALSE(f.model.selectedMessageID());
    f.model.setSearchText("");
    EXPECT_FALSE(f.model.selectedMessageID());  // emptying the search does not bring it back

    f.model.setSearchText("reset");
    f.model.applyDaemonCapture(mail("Unread one"));
    auto id = f.model.messages().front().id;
    f.model.reveal(id);
    EXPECT_EQ(f.model.searchText(), "");
    EXPECT_EQ(f.model.selectedMessageID(), id);
    EXPECT_FALSE(f.model.unreadIDs().contains(id));
    ASSERT_TRUE(f.model.selectedMessage());
    EXPECT_EQ(f.model.selectedMessage()->subject, "Unread one");
}

TEST(QMMailViewModelTests, TheCatcherPortIsTheSettingAsADecimalNumberClampedToAPort) {
    using V = QMPreferenceStore::Value;
    const std::vector<std::pair<std::optional<V>, std::uint16_t>> cases = {
        {std::nullopt, 1025}, {V(""), 1025},      {V("mail"), 1025}, {V("2525"), 2525},
        {V("+2525"), 2525},   {V(70000), 65535}, {V("70000"), 65535}, {V("-5"), 0},
    };
    for (const auto& [setting, port] : cases)
        EXPECT_EQ(QMMailViewModel::requestedPort(setting), port) << (setting ? setting->dump() : "absent");
    EXPECT_EQ(QMMailViewModel::clampedPort(70000), 65535);
    EXPECT_EQ(QMMailViewModel::clampedPort(-5), 0);
    EXPECT_EQ(QMMailViewModel::clampedPort(2525), 2525);
}

TEST(QMMailViewModelTests, WithABackendRemovalsAreLocalAtOnceAndSentAsCommands) {
    Fixture f;
    auto backend = std::make_shared<QMFakeBackend>();
    auto summary = mail("Listed");
    backend->answer = [&](const QMDaemonCommand& command) {
        if (std::holds_alternative<QMDaemonCommand::ListMail>(command.value)) return QMDaemonResult::mail({summary});
        if (std::holds_alternative<QMDaemonCommand::DeleteMail>(command.value))
            return QMDaemonResult::failure(QMDaemonError::timeout());
        return QMDaemonResult::ok();
    };
    QMMailStatus running;
    running.isRunning = true;
    running.port = 2626;
    backend->status.mail = running;
    f.model.setDaemon(backend);
    qmtest::runOnGui(f.model.start());
    ASSERT_EQ(f.model.messages().size(), 1u);
    EXPECT_TRUE(f.model.isRunning());
    EXPECT_EQ(f.model.boundPort(), 2626);
    EXPECT_EQ(f.removals, (std::vector<std::set<QMUUID>>{{summary.id}}));
    EXPECT_TRUE(f.model.unreadIDs().empty());  // listed at start: read

    // The daemon refuses the deletion; the message is gone here all the same.
    f.model.deleteMessage(summary);
    EXPECT_TRUE(f.model.messages().empty());
    EXPECT_EQ(f.removals.back(), std::set<QMUUID>{});
    ASSERT_TRUE(qmtest::runUntil([&] { return backend->sentOf<QMDaemonCommand::DeleteMail>().size() == 1; }));

    // Clearing an empty inbox reports no removal.
    const auto reports = f.removals.size();
    f.model.clearAll();
    EXPECT_EQ(f.removals.size(), reports);
    ASSERT_TRUE(qmtest::runUntil([&] { return backend->sentOf<QMDaemonCommand::ClearMail>().size() == 1; }));

    f.model.daemonDidDisconnect();
    EXPECT_FALSE(f.model.isRunning());
    EXPECT_FALSE(f.model.daemon());
}
