// The mail model against real catchers: its own in this process, and the
// quillmered daemon's through the socket. Mail is sent with curl over SMTP, as
// a project would send it.

#include "ViewModels/Mail/QMMailViewModel.hpp"

#include "Services/Async/QMKitThread.hpp"
#include "Services/Backend/QMDaemonClientBackend.hpp"
#include "Services/Mail/QMSMTPServer.hpp"
#include "Services/Support/QMDefaults.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "ViewModels/Mail/QMMailWiring.hpp"
#include "ViewModels/Shell/QMSystemNotifications.hpp"

#include "../../../daemon/QuillmeredTestSupport.hpp"
#include "../../Services/Notifications/QMNotificationFakes.hpp"
#include "QMAppTestSupport.hpp"
#include "../QMAppViewModelTestSupport.hpp"
#include "../App/QMConnectedStateSupport.hpp"
#include "QMMemoryPreferenceStore.hpp"
#include "QMSMTPBurst.hpp"
#include "QMScopedMailSettings.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <set>

namespace {

// Runs the mail model in both of its modes: with a catcher of its own, and attached to an
// application state whose daemon does the catching. Mail is sent over SMTP and followed into the
// inbox, the stored .eml files and, in one test, the desktop notification. Catching, storing and
// deleting finish outside the test's thread, so the tests run the event loop until the result
// shows. The model has to be gone before the kit whose executor it uses is stopped.
bool sendMail(const std::filesystem::path& folder, std::int64_t port, const std::string& subject) {
    // The subject becomes part of a file name and of a single-quoted shell argument, so spaces are
    // fine, as in "Order confirmed", but a slash or a single quote is not.
    auto message = folder / ("message-" + std::to_string(port) + "-" + subject + ".txt");
    qmtest::writeFile(message, "From: shop@example.test\r\nTo: dev@example.test\r\nSubject: " + subject +
                                   "\r\n\r\nYour order ships today.\r\n");
    auto command = "curl -s --max-time 10 smtp://127.0.0.1:" + std::to_string(port) +
                   " --mail-from shop@example.test --mail-rcpt dev@example.test --upload-file '" + message.string() +
                   "'";
    // Blocks the calling thread until curl ends, at most about ten seconds. The in-process catcher
    // can answer meanwhile because it does not depend on the test's event loop.
    return std::system(command.c_str()) == 0;
}

// Whether a TCP connection to the port on 127.0.0.1 is accepted.
bool accepts(std::int64_t port) {
    // The /dev/tcp path is a feature of bash and not of every shell that std::system may start, so
    // bash is named. The connection closes when that bash exits.
    auto command = "bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + "' 2>/dev/null";
    return std::system(command.c_str()) == 0;
}

std::size_t emlFiles(const std::filesystem::path& folder) {
    std::size_t count = 0;
    // With an error code, a folder that does not exist counts as zero files instead of throwing,
    // which suits folders nothing was ever stored in.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (entry.path().extension() == ".eml") ++count;
    return count;
}

// The members are built in order: the model's initializer uses the state folder and the kit's
// executor, so both must stand above it.
struct InProcess {
    qmtest::TempStateDir state;
    qmtest::ScopedMailSettings settings;
    QMKitThread kit;
    std::unique_ptr<QMMailViewModel> model =
        std::make_unique<QMMailViewModel>(QMMailStore(state / "mail"), kit.executor());
    // Without the explicit reset the model would outlive the kit's stop, since members are
    // destroyed only after this body has run.
    ~InProcess() {
        model.reset();
        kit.stop();
    }
};

}  // namespace

TEST(QMMailViewModelInProcessTests, CaughtMailAppearsIsStoredAndReachesTheMailNotifier) {
    InProcess f;
    const auto port = qmtest::freeTCPPort();
    auto signedPort = std::to_string(port);
    signedPort.insert(signedPort.begin(), '+');  // a leading plus sign is read too
    // Set before start, which reads the port from the settings.
    QMDefaults::store().set(QMPreferenceStore::Value(signedPort), QMMailViewModel::portKey);

    auto app = qmtest::AppStateFixture();
    qmtest::MemoryPreferenceStore notificationSettings;
    auto desktop = std::make_shared<qmtest::FakeNotificationServer>();
    // Time moves only when the test advances this clock, so the notification cannot appear before
    // the mail checks are done.
    auto clock = std::make_shared<qmtest::ManualClock>();
    QMSystemNotifications notifications(desktop, notificationSettings, [] { return true; }, clock);
    notifications.activate(*app.model);
    std::vector<QUrl> opened;
    QMMailWiring::connect(*f.model, notifications.mail(), *app.model, [&](const QUrl& url) { opened.push_back(url); });

    qmtest::runOnGui(f.model->start());
    ASSERT_TRUE(f.model->isRunning()) << f.model->startError().value_or("");
    EXPECT_EQ(f.model->boundPort(), port);
    EXPECT_FALSE(f.model->startError());
    // Only this machine can reach the catcher.
    EXPECT_TRUE(f.model->server()->options().bindAddress.is_loopback());

    ASSERT_TRUE(sendMail(f.state.path(), port, "Order confirmed"));
    ASSERT_TRUE(qmtest::runUntil([&] { return f.model->messages().size() == 1; }));
    // A copy, because the message is used again after deleteMessage has taken it out of the inbox.
    const auto listed = f.model->messages().front();
    EXPECT_EQ(listed.subject, "Order confirmed");
    EXPECT_EQ(listed.envelopeFrom, "shop@example.test");
    EXPECT_TRUE(f.model->unreadIDs().contains(listed.id));
    EXPECT_EQ(emlFiles(f.state / "mail"), 1u);
    // The inbox lists summaries without bodies, so the text has to be fetched by id.
    auto whole = qmtest::runOnGui(f.model->message(listed.id));
    ASSERT_TRUE(whole);
    EXPECT_NE(whole->raw.find("Your order ships today."), std::string::npos);

    // One second gathers the burst; then the desktop shows it.
    clock->advance(1.0);
    ASSERT_EQ(desktop->notified.size(), 1u);
    // Only the end is compared, as a summary may begin with the label of the running instance in
    // brackets.
    EXPECT_TRUE(desktop->last().summary.endsWith("Order confirmed")) << desktop->last().summary.toStdString();
    EXPECT_TRUE(desktop->last().body.contains("Your order ships today."));

    // A click shows the message in the mailbox.
    desktop->invoke(desktop->notified.back().id, QString::fromUtf8(QMUserNotifications::defaultActionIdentifier));
    EXPECT_EQ(f.model->selectedMessageID(), listed.id);
    EXPECT_FALSE(f.model->unreadIDs().contains(listed.id));

    // Deleting it withdraws the notification and the stored file.
    f.model->deleteMessage(listed);
    EXPECT_TRUE(desktop->open.empty());
    // The notification is withdrawn within the call, but the file goes a moment later, so only the
    // file is waited for.
    ASSERT_TRUE(qmtest::runUntil([&] { return emlFiles(f.state / "mail") == 0; }));
}

TEST(QMMailViewModelInProcessTests, ACaptureKeepsTheInboxAndTheFolderAtFiveHundred) {
    InProcess f;
    const auto port = qmtest::freeTCPPort();
    QMDefaults::store().set(QMPreferenceStore::Value(std::to_string(port)), QMMailViewModel::portKey);
    QMMailStore store(f.state / "mail");
    for (int i = 0; i < 500; ++i) {
        QMMailMessage stored;
        stored.id = QMUUID::random();
        // Old 0 is dated 1000 hours ago and Old 499 is dated 501 hours ago, so the order by date
        // is known and each is older than the mail sent below.
        stored.receivedAt = qm::date::now() - std::chrono::hours(1000 - i);
        stored.raw = "Subject: Old " + std::to_string(i) + "\r\n\r\nOld\r\n";
        store.save(stored);
    }
    std::vector<std::set<QMUUID>> removals;
    // The callback gets the ids that remain in the inbox, not those that were removed.
    f.model->onRemoval = [&](const std::set<QMUUID>& ids) { removals.push_back(ids); };

    qmtest::runOnGui(f.model->start());
    ASSERT_EQ(f.model->messages().size(), 500u);
    ASSERT_EQ(removals.size(), 1u);  // the loaded inbox, once
    // Copied before the capture pushes it out; its id is needed afterwards to show that it is
    // gone.
    const auto oldest = f.model->messages().back();
    EXPECT_EQ(oldest.subject, "Old 0");

    ASSERT_TRUE(sendMail(f.state.path(), f.model->boundPort(), "Newest"));
    // The check for an empty inbox guards front(), which must not be called on an empty list.
    ASSERT_TRUE(qmtest::runUntil([&] { return !f.model->messages().empty() && f.model->messages().front().subject == "Newest"; }));
    EXPECT_EQ(f.model->messages().size(), 500u);
    EXPECT_EQ(f.model->messages().back().subject, "Old 1");
    ASSERT_EQ(removals.size(), 2u);
    // The 501st message pushes out Old 0, so the second report no longer holds its id and Old 1
    // becomes the last in the list.
    EXPECT_FALSE(removals.back().contains(oldest.id));
    ASSERT_TRUE(qmtest::runUntil([&] { return emlFiles(f.state / "mail") == 500u; }));
    EXPECT_FALSE(store.load(oldest.id));
}

TEST(QMMailViewModelInProcessTests, TheSettingsTurnTheCatcherOffAndOnAgain) {
    InProcess f;
    // Turned off before start: the model then stays stopped without a start error, since being
    // disabled is not a failure.
    QMDefaults::store().set(QMPreferenceStore::Value(false), QMMailViewModel::enabledKey);
    qmtest::runOnGui(f.model->start());
    EXPECT_FALSE(f.model->isRunning());
    EXPECT_FALSE(f.model->startError());
    EXPECT_FALSE(f.model->server()->isRunning());

    const auto port = qmtest::freeTCPPort();
    qmtest::runOnGui(f.model->applyMailSettings(true, port));
    ASSERT_TRUE(f.model->isRunning()) << f.model->startError().value_or("");
    // The catcher may be bound above the port asked for, so mail is sent to the port the model
    // reports.
    EXPECT_GE(f.model->boundPort(), port);
    ASSERT_TRUE(sendMail(f.state.path(), f.model->boundPort(), "After restart"));
    ASSERT_TRUE(qmtest::runUntil([&] { return f.model->messages().size() == 1; }));

    qmtest::runOnGui(f.model->applyMailSettings(false, port));
    EXPECT_FALSE(f.model->isRunning());
    EXPECT_FALSE(f.model->startError());
    // Turning the catcher off leaves the mail already caught in the inbox.
    EXPECT_EQ(f.model->messages().size(), 1u);
    // The listener closes on the catcher's own thread, a moment later.
    EXPECT_TRUE(qmtest::runUntil([&] { return !accepts(f.model->boundPort()); }, std::chrono::milliseconds(3000)));
}

TEST(QMMailViewModelDaemonTests, TheStatesFirstStatusTellsWhetherTheCatcherRunsBeforeTheModelStarts) {
    DaemonFixture f;
    auto daemon = f.startListening();
    // The daemon's catcher is up before the window connects: no event of its
    // start is left to come.
    ASSERT_TRUE(qmtest::runUntil([&] { return accepts(f.ports.mail); }));
    // Declared outside the block, so that the model, the state and the backend are destroyed
    // before the kit stops.
    QMKitThread kit;
    {
        auto state = makeState(f.state.path(), kit.executor());
        QMMailViewModel model(QMMailStore(f.state / "unused-mail"), kit.executor());
        model.attach(*state);
        // Until a first status arrives the model says that it does not know, which differs from
        // saying that the catcher is stopped.
        EXPECT_FALSE(model.isRunningKnown());

        // What the window shows once the state has its first status (its
        // projects), before the mail model starts with the owner.
        auto backend = qmtest::runOnGui(QMDaemonClientBackend::connect(f.socketPath, kit.executor()));
        qmtest::runOnGui(state->connectToDaemon(backend));
        // Checked with no further waiting and without startMailModel: the status must have been
        // applied by the time the connection is made.
        EXPECT_TRUE(model.isRunningKnown());
        EXPECT_TRUE(model.isRunning());
        EXPECT_GE(model.boundPort(), f.ports.mail);
        state->disconnectFromDaemon();
    }
    kit.stop();
}

TEST(QMMailViewModelDaemonTests, FollowsTheDaemonsCatcherThroughTheApplicationState) {
    DaemonFixture f;
    auto daemon = f.startListening();
    QMKitThread kit;
    {
        auto state = makeState(f.state.path(), kit.executor());
        // Its own folder stays empty: the daemon keeps the mail.
        QMMailViewModel model(QMMailStore(f.state / "unused-mail"), kit.executor());
        std::vector<QMUUID> captures;
        model.onCapture = [&](const QMMailMessage& m) { captures.push_back(m.id); };
        // Attached before the state connects, so the model is there to follow the connection from
        // its beginning.
        model.attach(*state);

        auto backend = qmtest::runOnGui(QMDaemonClientBackend::connect(f.socketPath, kit.executor()));
        qmtest::runOnGui(state->connectToDaemon(backend));
        ASSERT_TRUE(state->startMailModel);
        qmtest::runOnGui(state->startMailModel());
        ASSERT_TRUE(qmtest::runUntil([&] { return model.isRunning(); }));
        // The daemon's catcher: the port it was given, or the next free one.
        EXPECT_GE(model.boundPort(), f.ports.mail);
        const auto port = model.boundPort();
        // The model still owns a catcher, which has to stay down while the daemon does the
        // catching.
        EXPECT_FALSE(model.server()->isRunning());

        ASSERT_TRUE(sendMail(f.state.path(), port, "Via the daemon"));
        ASSERT_TRUE(qmtest::runUntil([&] { return model.messages().size() == 1; }));
        const auto listed = model.messages().front();
        EXPECT_EQ(listed.subject, "Via the daemon");
        // Comparing the whole list also proves that the message was announced exactly once.
        EXPECT_EQ(captures, std::vector<QMUUID>{listed.id});
        auto whole = qmtest::runOnGui(model.message(listed.id));
        ASSERT_TRUE(whole);
        EXPECT_NE(whole->raw.find("Your order ships today."), std::string::npos);
        // The text read above therefore came from the daemon and not from the model's own store.
        EXPECT_EQ(emlFiles(f.state / "unused-mail"), 0u);

        // The daemon deletes it and its inbox update agrees.
        model.deleteMessage(listed);
        ASSERT_TRUE(qmtest::runUntil([&] { return emlFiles(f.state / "mail") == 0; }));
        EXPECT_TRUE(model.messages().empty());

        ASSERT_TRUE(sendMail(f.state.path(), port, "Kept"));
        ASSERT_TRUE(qmtest::runUntil([&] { return model.messages().size() == 1; }));
        state->disconnectFromDaemon();
        // The model must react within the disconnect call, as nothing turns the event loop in
        // between.
        EXPECT_FALSE(model.isRunning());
        EXPECT_FALSE(model.daemon());
        EXPECT_EQ(model.messages().size(), 1u);  // the inbox stays
    }
    kit.stop();
}

// A burst past the daemon's cap, mail dated ahead filling the folder and mail
// dated long before arriving after it: the window's inbox, kept from the
// events, ends as the folder is, and never lists more than the cap.
TEST(QMMailViewModelDaemonTests, TheInboxEqualsTheFolderAfterABurstPastTheCap) {
    DaemonFixture f;
    qmtest::ScopedMailSettings settings;
    auto daemon = f.startListening();
    QMKitThread kit;
    {
        auto state = makeState(f.state.path(), kit.executor());
        QMMailViewModel model(QMMailStore(f.state / "unused-mail"), kit.executor());
        // The largest size seen at a change signal. The final size alone would hide an inbox that
        // went over the cap for a moment.
        std::size_t mostListed = 0;
        QObject::connect(&model, &QMMailViewModel::messagesChanged,
                         [&] { mostListed = std::max(mostListed, model.messages().size()); });
        model.attach(*state);
        auto backend = qmtest::runOnGui(QMDaemonClientBackend::connect(f.socketPath, kit.executor()));
        qmtest::runOnGui(state->connectToDaemon(backend));
        qmtest::runOnGui(state->startMailModel());
        ASSERT_TRUE(qmtest::runUntil([&] { return model.isRunning(); }));
        const auto port = static_cast<std::uint16_t>(model.boundPort());
        const auto cap = static_cast<std::size_t>(QMMailStore::messageCap);

        std::vector<std::string> sent;
        // Atomic because the sender thread clears it while the test's thread polls it. The plain
        // vector above is read only after the join.
        std::atomic<bool> sending{true};
        std::thread sender([&] {
            // Fills the folder with mail dated 2999 before 30 messages dated 2001 arrive, so order
            // of arrival and order of date disagree. An inbox that merely dropped its last row for
            // each arrival could end up different from the folder.
            sent = qmtest::sendSMTPBurst(port, "ahead", static_cast<int>(cap), nullptr, nullptr,
                                         "Date: Fri, 01 Jan 2999 00:00:00 +0000\r\n");
            auto late = qmtest::sendSMTPBurst(port, "late", 30, nullptr, nullptr,
                                              "Date: Mon, 01 Jan 2001 00:00:00 +0000\r\n");
            sent.insert(sent.end(), late.begin(), late.end());
            sending = false;
        });
        // The window turns while the mail arrives.
        qmtest::runUntil([&] { return !sending; }, std::chrono::seconds(300));
        // Joined even if the wait above ran out of time, because the thread writes to locals of
        // this block.
        sender.join();
        // With a cap of 500 that makes 530 messages, each of which has to have been sent.
        ASSERT_EQ(sent.size(), cap + 30);
        // The daemon's mail folder: the one of the state folder both share.
        const auto folder = QMMailStore().directory();
        // Takes the ids from the file names, so no message has to be read, and passes over names
        // that do not decode.
        auto stored = [&] {
            std::set<QMUUID> ids;
            for (const auto& entry : std::filesystem::directory_iterator(folder))
                if (auto decoded = QMMailStore::decodeFilename(entry.path().filename().string())) ids.insert(decoded->id);
            return ids;
        };
        auto listed = [&] {
            std::set<QMUUID> ids;
            for (const auto& m : model.messages()) ids.insert(m.id);
            return ids;
        };
        // Every acknowledged message is announced; the last ones are the late.
        ASSERT_TRUE(qmtest::runUntil(
            [&] {
                // The last message must be listed as well: inbox and folder could agree for a
                // moment in the middle of the burst, while events are still to come.
                return std::any_of(model.messages().begin(), model.messages().end(),
                                   [](const QMMailMessage& m) { return m.subject == "late-29"; }) &&
                       listed() == stored();
            },
            std::chrono::seconds(60)))
            << listed().size() << " listed, " << stored().size() << " stored";
        EXPECT_EQ(stored().size(), cap);
        // The sets compared above would hide a message listed twice; the plain size does not.
        EXPECT_EQ(model.messages().size(), cap);
        EXPECT_LE(mostListed, cap);
        state->disconnectFromDaemon();
    }
    kit.stop();
}
