// The updater reads a release feed served on loopback and reports through the
// controller; it never installs anything.

#include "Services/Updates/QMFeedUpdater.hpp"
#include "ViewModels/Shell/QMUpdaterController.hpp"

#include "Services/Async/QMKitThread.hpp"

#include "QMAppTestSupport.hpp"
#include "QMMemoryPreferenceStore.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

using namespace std::chrono_literals;

namespace {

// Answers every request with the current status and body.
class FeedServer : public QObject {
public:
    // A test may change status and body between checks, since a reply is built from what they hold
    // when its request arrives.
    int status = 200;
    std::string body;
    // Counts answered requests, so a test can tell that a check really asked the feed and asked it
    // once.
    int requests = 0;

    FeedServer() {
        // Port 0 lets the system pick a free port, which url() reads back with serverPort().
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, this, [this] {
            // One newConnection signal can stand for several waiting connections, so the queue is
            // drained until it returns null.
            while (auto* socket = server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    if (!socket->readAll().contains("\r\n\r\n")) return;
                    ++requests;
                    // The length is counted in bytes of the body as it is now, so a body changed
                    // between two checks still gets a matching header.
                    std::string reply = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n"
                                        "Connection: close\r\nContent-Length: " + std::to_string(body.size()) +
                                        "\r\n\r\n" + body;
                    socket->write(reply.data(), static_cast<qint64>(reply.size()));
                    // Qt closes the socket after the bytes still waiting are written, so the reply
                    // goes out whole; the disconnected signal then frees the socket.
                    socket->disconnectFromHost();
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(server.serverPort()) + "/release.json"; }

private:
    QTcpServer server;
};

class FeedUpdaterTest : public ::testing::Test {
protected:
    // Members go in reverse order: the feed first, then the settings, and the thread last. The
    // updaters made by controller() use the thread's executor and the settings, and live in the
    // test bodies, so they are gone before these.
    QMKitThread kit;
    qmtest::MemoryPreferenceStore defaults;
    FeedServer feed;

    // The controller owns the updater. The default "1.23.0" is the running version that the feed's
    // answers in the tests are measured against.
    std::unique_ptr<QMUpdaterController> controller(const std::string& url, std::string current = "1.23.0") {
        auto updater = std::make_unique<QMFeedUpdater>(kit.executor(), defaults, url, std::move(current));
        return std::make_unique<QMUpdaterController>(std::move(updater));
    }

    // Waits for canCheckForUpdates to turn true again. That works because checkForUpdates turns it
    // false before it returns; otherwise the wait would end at once and the test would read the
    // result of the check before.
    void checkAndWait(QMUpdaterController& c) {
        int before = feed.requests;
        c.checkForUpdates();
        EXPECT_FALSE(c.canCheckForUpdates());  // a check runs
        ASSERT_TRUE(qmtest::runUntil([&] { return c.canCheckForUpdates(); }, 20000ms));
        (void)before;
    }
};

}  // namespace

TEST_F(FeedUpdaterTest, ANewerVersionInTheFeedIsReportedAndAnOlderOneClearsIt) {
    auto c = controller(feed.url());
    EXPECT_TRUE(c->canCheckForUpdates());  // known right after start
    EXPECT_FALSE(c->updateAvailable());

    // 1.9.0 is older than 1.23.0 because 9 is less than 23; compared as text it would count as
    // newer.
    feed.body = R"({"version": "1.9.0"})";
    checkAndWait(*c);
    EXPECT_FALSE(c->updateAvailable());
    feed.body = R"({"version": "1.24.0", "notes": "faster"})";
    checkAndWait(*c);
    EXPECT_TRUE(c->updateAvailable());
    EXPECT_EQ(c->availableUpdateVersion(), "1.24.0");
    feed.body = R"({"version": "2.0"})";
    checkAndWait(*c);
    EXPECT_EQ(c->availableUpdateVersion(), "2.0");
    // The running version itself in the feed withdraws the 2.0 offered before it.
    feed.body = R"({"version": "1.23.0"})";
    checkAndWait(*c);
    EXPECT_FALSE(c->updateAvailable());
    EXPECT_FALSE(c->availableUpdateVersion());
    // Four checks, four requests: making the controller asked for nothing, as automatic checks are
    // off by default.
    EXPECT_EQ(feed.requests, 4);
}

TEST_F(FeedUpdaterTest, ABrokenFeedOrServerChangesNothing) {
    auto c = controller(feed.url());
    // An offer has to stand first, so that a failed check can be seen to keep it. The 404 case
    // carries the newer 10.0, which would replace 9.0 if the status were ignored.
    feed.body = R"({"version": "9.0"})";
    checkAndWait(*c);
    ASSERT_TRUE(c->updateAvailable());
    // The cast holds because controller() puts a QMFeedUpdater into each controller it makes.
    auto& updater = static_cast<QMFeedUpdater&>(c->updater());
    for (auto [status, body] : {std::pair{200, "not json"}, std::pair{200, R"({"version": 3})"},
                                std::pair{404, R"({"version": "10.0"})"}}) {
        feed.status = status;
        feed.body = body;
        checkAndWait(*c);
        EXPECT_TRUE(updater.lastError()) << body;
        EXPECT_EQ(c->availableUpdateVersion(), "9.0") << body;
    }
    // Nobody listening.
    auto unreachable = controller("http://127.0.0.1:1/release.json");
    // A refused connection has to end the check as well, or the wait in checkAndWait would run
    // into its limit.
    checkAndWait(*unreachable);
    EXPECT_TRUE(static_cast<QMFeedUpdater&>(unreachable->updater()).lastError());
    EXPECT_FALSE(unreachable->updateAvailable());
}

TEST_F(FeedUpdaterTest, OnlyAPlausibleVersionIsOfferedAndAnythingElseIsNoUpdate) {
    auto c = controller(feed.url());
    // One past the limit: 33 digits are refused, while the case of 15 + 1 + 16 = 32 characters
    // passes.
    const std::string longDigits(33, '1');
    const std::tuple<std::string, bool> cases[] = {
        {"1.24.0", true},
        {"2", true},
        {"1.24.0.7", true},
        {std::string(15, '9') + "." + std::string(16, '9'), true},  // 32 characters
        {longDigits, false},
        {std::string(200 * 1024, '9'), false},
        {"1.\u202e0.2", false},  // a right-to-left override
        {"2.0-beta", false},
        {"v2.0", false},
        {"2.0 ", false},
        {"2..0", false},
        {".2", false},
        {"2.", false},
        {"2.0\n", false},
        {"<b>3.0</b>", false},
    };
    for (const auto& [version, offered] : cases) {
        EXPECT_EQ(QMFeedUpdater::isPlausibleVersion(version), offered) << version.substr(0, 40);
        // A plausible newer version is offered; anything else clears what was offered.
        feed.body = R"({"version": "1.0"})";
        // 1.0 is older than the running 1.23.0 and clears the offer of the case before, so an
        // offer seen below comes from this case alone.
        checkAndWait(*c);
        // The JSON library escapes the line break and quotes, so the feed stays valid JSON. A
        // refused version is therefore no error: lastError stays empty and there is just no
        // update.
        feed.body = nlohmann::json{{"version", version}}.dump();
        checkAndWait(*c);
        auto& updater = static_cast<QMFeedUpdater&>(c->updater());
        EXPECT_FALSE(updater.lastError()) << version.substr(0, 40);
        EXPECT_EQ(c->updateAvailable(), offered) << version.substr(0, 40);
        if (offered) EXPECT_EQ(c->availableUpdateVersion(), version);
        else EXPECT_FALSE(c->availableUpdateVersion()) << version.substr(0, 40);
    }
    // Nothing of a refused version reaches the settings.
    for (const auto& [key, value] : defaults.values) EXPECT_EQ(value.dump().find(longDigits), std::string::npos) << key;
}

TEST_F(FeedUpdaterTest, AutomaticChecksAreTheUpdatersOwnSettingAndRunAtStart) {
    {
        // The first controller turns the setting on and goes away; what it leaves in the shared
        // settings is all the second one has to go by.
        auto c = controller(feed.url());
        EXPECT_FALSE(c->automaticallyChecksForUpdates());
        c->setAutomaticallyChecksForUpdates(true);
        EXPECT_TRUE(c->automaticallyChecksForUpdates());
        EXPECT_EQ(defaults.boolForKey("qm.automaticallyChecksForUpdates"), true);
    }
    feed.body = R"({"version": "1.30.1"})";
    // Nobody calls checkForUpdates here: the stored setting alone makes the new updater ask the
    // feed.
    auto c = controller(feed.url());
    EXPECT_TRUE(qmtest::runUntil([&] { return c->updateAvailable(); }, 20000ms));
    EXPECT_EQ(c->availableUpdateVersion(), "1.30.1");
}

// Parts compare as numbers and a part that is absent counts as zero, so 1.23 equals 1.23.0 and
// 1.10.0 beats 1.9.0. isNewer accepts "2.0-beta", which isPlausibleVersion refuses, so being newer
// is not enough to be offered.
TEST(QMFeedUpdaterTests, VersionsCompareByTheirNumbers) {
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"1.24.0", "1.23.0", true}, {"1.23.0", "1.23.0", false}, {"1.23", "1.23.0", false},
        {"1.23.1", "1.23", true},   {"1.10.0", "1.9.0", true},   {"2.0-beta", "1.99", true},
        {"1.22.9", "1.23.0", false},
    };
    for (auto [candidate, current, newer] : cases)
        EXPECT_EQ(QMFeedUpdater::isNewer(candidate, current), newer) << candidate << " vs " << current;
    // The .invalid domain is reserved and never resolves, so the default feed reaches no real
    // host.
    EXPECT_NE(QMFeedUpdater::defaultFeedURL().find(".invalid/"), std::string::npos);
}
