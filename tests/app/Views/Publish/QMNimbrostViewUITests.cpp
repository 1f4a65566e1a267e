// The hosting page offscreen, against the fake hosting service: signing in
// and out through its account section, the launchpad with every state of a
// published site, status checks that race each other, and the service mark.

#include "Views/Publish/QMNimbrostView.hpp"

#include "Views/Publish/QMNimbrostAccountSection.hpp"
#include "Views/Publish/QMNimbrostMark.hpp"
#include "Views/Publish/QMPublishSheet.hpp"

#include "QMHostingEndpoints.hpp"
#include "QMPublishTestHost.hpp"
#include "QMAppTestSupport.hpp"

#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <fstream>

namespace {

// Each test arranges its projects, replies and sign-in before it calls showPage(), because the
// page reads them as it opens. Members are destroyed in reverse order, so the page goes first, and
// the host and model it uses outlive it.
class NimbrostViewTest : public ::testing::Test {
protected:
    qmtest::AppStateFixture f;
    qmtest::PublishTestHost host;
    std::unique_ptr<QMNimbrostView> page;

    // Copies the sample project into a folder of its own and registers it. The name is also the
    // folder name, so it must be unique within a test: the recursive copy throws when its files
    // are already there. Name and subdomain are then written onto the last project, which relies
    // on the model appending new ones at the back.
    QMProject addProject(const std::string& name, std::optional<std::string> subdomain = std::nullopt,
                         bool marked = false) {
        const auto folder = f.state / name;
        std::filesystem::copy(qmtest::fixturesDir() / "projects/hello-vapor", folder,
                              std::filesystem::copy_options::recursive);
        if (marked) {
            std::filesystem::create_directories(folder / ".nimbrost");
            std::ofstream(folder / ".nimbrost/platform.json") << R"({"role":"hub"})";
        }
        f.model->addProject(folder);
        auto projects = f.model->projects();
        projects.back().name = name;
        projects.back().publishedSubdomain = subdomain;
        f.model->setProjects(projects);
        return f.model->projects().back();
    }
    void showPage() {
        page = std::make_unique<QMNimbrostView>(f.model.get());
        page->resize(720, 900);
        page->show();
    }
    // A widget that was never built counts as not shown, and isVisible() also needs its parents to
    // be visible. EXPECT_FALSE(shown(...)) passes for a missing widget too, so names used there
    // must match the page's object names exactly.
    bool shown(const char* name) const {
        auto* widget = page->findChild<QWidget*>(name);
        return widget && widget->isVisible();
    }
    QWidget* row(const char* kind, const QMProject& project) const {
        for (auto* widget : page->findChildren<QWidget*>(kind))
            if (widget->property("projectID").toString().toStdString() == project.id.uuidString()) return widget;
        return nullptr;
    }
    static QString textOf(QWidget* in, const char* name) {
        auto* label = in ? in->findChild<QLabel*>(name) : nullptr;
        return label ? label->text() : QString("<none>");
    }
};

}  // namespace

TEST_F(NimbrostViewTest, SigningInWithAKeyOrTheBrowserAndSigningOut) {
    showPage();
    // The key has three parts: whether no account is connected, the published subdomains joined by
    // commas with the newest project first, and how often "Check Status" was pressed. With an
    // account and two sites it could read "false|blog,shop|0".
    EXPECT_EQ(page->statusKey(), "true||0");
    EXPECT_TRUE(shown("nimbrostIntro"));
    EXPECT_FALSE(shown("checkStatusButton"));
    auto* section = page->findChild<QMNimbrostAccountSection*>();
    ASSERT_TRUE(section);
    EXPECT_FALSE(shown("accountKeyField"));

    // The key field: blank keys cannot be sent with the button; Return sends anyway.
    QTest::mouseClick(page->findChild<QToolButton*>("accountPasteKeyToggle"), Qt::LeftButton);
    EXPECT_TRUE(shown("accountKeyField"));
    auto* key = page->findChild<QLineEdit*>("accountKeyInput");
    auto* connectKey = page->findChild<QPushButton*>("accountConnectKeyButton");
    QTest::keyClicks(key, " \t ");
    EXPECT_FALSE(connectKey->isEnabled());
    key->clear();
    // clear() emits no textEdited signal, so the account's own copy of the key is emptied
    // explicitly before Return is pressed.
    host.account->setPastedKey("");
    QTest::keyClick(key, Qt::Key_Return);
    ASSERT_TRUE(qmtest::runUntil([&] { return shown("accountError"); }));
    EXPECT_EQ(textOf(page.get(), "accountError"), "Paste an API key to connect.");
    EXPECT_TRUE(shown("accountKeyField"));

    // The refusal has to come back from the service, so the new message is waited for by its text.
    // An error label is already visible from the blank key, and waiting for the label alone could
    // end too early.
    QTest::keyClicks(key, "bad-key");
    QTest::mouseClick(connectKey, Qt::LeftButton);
    ASSERT_TRUE(qmtest::runUntil([&] {
        return textOf(page.get(), "accountError") == QString::fromUtf8("That key didn\u2019t work. Check it and try again.");
    }));

    key->clear();
    QTest::keyClicks(key, "pasted-key");
    EXPECT_TRUE(connectKey->isEnabled());
    QTest::mouseClick(connectKey, Qt::LeftButton);
    ASSERT_TRUE(qmtest::runUntil([&] { return shown("nimbrostLaunchpad"); }));
    EXPECT_EQ(page->statusKey(), "false||0");
    EXPECT_EQ(textOf(page.get(), "accountEmailValue"), "dev@example.com");
    EXPECT_EQ(textOf(page.get(), "accountPlanValue"), "Pro");
    EXPECT_TRUE(shown("nothingPublished"));
    EXPECT_EQ(textOf(page.get(), "publishedCount"), "Nothing published");
    EXPECT_FALSE(page->findChild<QPushButton*>("checkStatusButton")->isEnabled());
    EXPECT_FALSE(shown("unpublishedSection")) << "no projects, nothing to offer";

    QTest::mouseClick(page->findChild<QPushButton*>("accountSignOutButton"), Qt::LeftButton);
    EXPECT_TRUE(shown("nimbrostIntro"));
    EXPECT_FALSE(host.account->isConnected());

    // The browser sign-in comes back through the callback link.
    QTest::mouseClick(page->findChild<QPushButton*>("accountConnectButton"), Qt::LeftButton);
    ASSERT_TRUE(qmtest::runUntil([&] { return shown("nimbrostLaunchpad"); }));
    EXPECT_EQ(host.account->apiKey(), "minted-key");
    ASSERT_EQ(host.browsed.size(), 1u);
    EXPECT_EQ(host.browsed[0].path(), "/auth/device");
}

// The browser never tells when its page was closed: "Cancel Sign-In" gives
// the sign-in up, and both connect buttons work again.
// The keyring holds the lookup of the stored key (its unlock prompt is
// open): the page opens and answers meanwhile, saying it checks the keyring
// and offering no sign-in, and shows the account signed in once the keyring
// answers.
TEST_F(NimbrostViewTest, ThePageWaitsForTheKeyringWithoutBlockingAndThenShowsTheAccount) {
    // A keyring whose lookups block until the test opens the gate, while storing and removing go
    // straight to the wrapped store. find() has to be called off the main thread: on it, the
    // lookup would stop the event loop and the test could never go on to open the gate.
    struct PromptingKeyring : QMSecretStore {
        std::shared_ptr<QMSecretStore> inner;
        qmtest::Gate gate;
        std::optional<std::string> find(const std::string& service, const std::string& account) override {
            gate.wait();
            return inner->find(service, account);
        }
        bool store(const std::string& service, const std::string& account, const std::string& label,
                   const std::string& secret) override {
            return inner->store(service, account, label, secret);
        }
        bool remove(const std::string& service, const std::string& account) override {
            return inner->remove(service, account);
        }
    };
    auto keyring = std::make_shared<PromptingKeyring>();
    keyring->inner = host.keychain;
    ASSERT_TRUE(host.keychain->store(QMKeychain::service, QMKeychain::account(), QMKeychain::label, "stored-key"));
    // The blocking store is installed before the account below is created, so that account's
    // lookup meets the closed gate. The key was put into the wrapped store beforehand.
    QMKeychain::setStore(keyring);
    // A failed ASSERT returns from the test at once, so the cleanup sits in a destructor. It frees
    // a lookup that is still held before it puts the earlier store back; otherwise a thread could
    // stay blocked in find().
    struct Release {
        std::shared_ptr<PromptingKeyring> keyring;
        std::shared_ptr<QMSecretStore> before;
        ~Release() {
            keyring->gate.open(100);
            QMKeychain::setStore(before);
        }
    } release{keyring, host.keychain};

    host.service.clearRequests();
    // A second account is needed because the fixture's own was created before the blocking store
    // was installed. The page finds its account through the environment, so it is swapped before
    // showPage().
    QMNimbrostAccount account(QMNimbrostAccount::Dependencies::live(*host.auth, *host.tokens), host.defaults);
    QMHostingViewEnvironment::current().account = &account;
    showPage();
    // Waiting for the held lookup first makes sure the ticks counted next happen while the keyring
    // is blocked, not before it was asked. The timer fires only when the event loop runs, so five
    // ticks show a responsive window.
    ASSERT_TRUE(qmtest::runUntil([&] { return keyring->gate.waiting() == 1; }));
    int turns = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++turns; });
    ticker.start(1);
    ASSERT_TRUE(qmtest::runUntil([&] { return turns >= 5; })) << "the window stopped while the keyring held it";
    EXPECT_TRUE(shown("accountCheckingKeyring"));
    EXPECT_EQ(textOf(page.get(), "accountCheckingText"), QString::fromUtf8(QMNimbrostAccount::checkingKeyringText));
    for (const char* offer : {"nimbrostIntro", "accountConnectButton", "accountSignOutButton", "accountRetryButton",
                              "nimbrostLaunchpad"})
        EXPECT_FALSE(shown(offer)) << offer;
    EXPECT_TRUE(host.service.requests().empty()) << "nothing is asked of the host before the key is known";

    keyring->gate.open();
    ASSERT_TRUE(qmtest::runUntil([&] { return textOf(page.get(), "accountEmailValue") == "dev@example.com"; }));
    EXPECT_TRUE(shown("nimbrostLaunchpad"));
    EXPECT_FALSE(shown("accountCheckingKeyring"));
    EXPECT_EQ(account.apiKey(), "stored-key");
    EXPECT_EQ(account.state(), QMNimbrostAccount::State::signedIn("dev@example.com", "Pro"));
    // The page belongs to the fixture and would outlive the account, which is a local of this
    // test, so it is destroyed here by hand.
    page.reset();
}

TEST_F(NimbrostViewTest, ABrowserSignInThatNeverReturnsCanBeCancelled) {
    host.browserAnswers = false;
    showPage();
    auto* connect = page->findChild<QPushButton*>("accountConnectButton");
    auto* cancel = page->findChild<QPushButton*>("accountCancelConnectButton");
    ASSERT_TRUE(connect && cancel);
    EXPECT_FALSE(cancel->isVisible());
    // A key is typed first so that the key button would be enabled by itself. When it is disabled
    // further down, the pending browser sign-in is the cause, and after the cancel it has a reason
    // to be enabled again.
    QTest::mouseClick(page->findChild<QToolButton*>("accountPasteKeyToggle"), Qt::LeftButton);
    QTest::keyClicks(page->findChild<QLineEdit*>("accountKeyInput"), "pasted-key");

    QTest::mouseClick(connect, Qt::LeftButton);
    ASSERT_TRUE(qmtest::runUntil([&] { return host.auth->isWaitingForBrowser(); }));
    EXPECT_EQ(connect->text(), QString::fromUtf8("Connecting\u2026"));
    EXPECT_FALSE(connect->isEnabled());
    EXPECT_FALSE(page->findChild<QPushButton*>("accountConnectKeyButton")->isEnabled());
    EXPECT_TRUE(cancel->isVisible());

    QTest::mouseClick(cancel, Qt::LeftButton);
    // The account is signed out within the click, whereas the waiting sign-in may wind down a
    // little later, so only the latter is polled for.
    EXPECT_EQ(host.account->state().kind, QMNimbrostAccount::State::Kind::signedOut);
    ASSERT_TRUE(qmtest::runUntil([&] { return !host.auth->isWaitingForBrowser(); }));
    EXPECT_EQ(connect->text(), QStringLiteral("Connect with Nimbrost"));
    EXPECT_TRUE(connect->isEnabled());
    EXPECT_TRUE(page->findChild<QPushButton*>("accountConnectKeyButton")->isEnabled());
    EXPECT_FALSE(cancel->isVisible());
    EXPECT_FALSE(shown("accountError")) << "a cancelled sign-in is no failure";
}

TEST_F(NimbrostViewTest, TheLaunchpadShowsEverySiteState) {
    using namespace std::chrono;
    // One published site with the reply its runtime gives and the texts its row must show. The
    // tooltip is compared in full, the detail only as a beginning, because a deploy time or a
    // repository can follow it.
    struct Case {
        const char* subdomain;
        std::string runtime;  // the reply to the runtime's status; empty: 500
        QColor dot;
        const char* tooltip;
        const char* detail;
    };
    // The position in this table is also the index into projects, and later lines rely on it: 0
    // has a deploy date, 1 a repository, 2 opens the dashboard, 3 is the platform's own and 5 has
    // an unreachable folder. A new order means changing those indices too.
    const Case cases[] = {
        {"s-live", qmtest::runtimeJSON("active"), QColor(40, 167, 69), "Live", "Live"},
        {"s-building", qmtest::runtimeJSON("deploying"), QColor(230, 184, 0), "Deploying", "Deploying"},
        {"s-failed", qmtest::runtimeJSON("error", "Out of memory"), QColor(215, 0, 21), "Failed",
         "Failed: Out of memory"},
        {"s-ready", qmtest::runtimeJSON("ready"), QColor(), "Not deployed", "Not deployed"},
        {"s-gone", "404", QColor(), "Not on Nimbrost", "Not on Nimbrost"},
        {"s-broken", "", QColor(), "Status unavailable", "Status unavailable"},
    };
    std::vector<QMProject> projects;
    for (const auto& c : cases) {
        projects.push_back(addProject(c.subdomain, c.subdomain, std::string(c.subdomain) == "s-ready"));
        const std::string key = std::string("GET /v1/runtimes/") + c.subdomain;
        if (c.runtime == "404")
            host.override(key, qmtest::vaporError(404, "Not Found"));
        else if (c.runtime.empty())
            host.override(key, qmtest::vaporError(500, "down"));
        else
            host.override(key, qmtest::FakeReply::json(200, c.runtime));
    }
    auto deployed = projects[0];
    deployed.lastDeployedAt = qm::date::now() - hours(2);
    f.model->updateProject(deployed);
    host.override("GET /v1/runtimes/s-building/git",
                  qmtest::FakeReply::json(200, R"({"connected":true,"repoFullName":"me/site","branch":"main"})"));
    const auto draft = addProject("draft");
    addProject("platform", std::nullopt, true);
    host.signInWithPastedKey();
    f.model->setUnreachableProjectIDs({projects[5].id});

    // The first check is held: rows show what the projects know.
    auto gate = host.hold("GET /v1/runtimes/");
    // The page starts its status check as soon as it is shown with an account connected, so the
    // sign-in and the hold both have to come before this.
    showPage();
    // Projects were added in table order and are listed newest first, hence the reversed names.
    // The draft and the platform project have no subdomain and do not appear.
    EXPECT_EQ(page->statusKey(), "false|s-broken,s-gone,s-ready,s-failed,s-building,s-live|0");
    EXPECT_TRUE(page->isChecking());
    EXPECT_TRUE(shown("nimbrostChecking"));
    EXPECT_FALSE(page->findChild<QPushButton*>("checkStatusButton")->isEnabled());
    EXPECT_EQ(textOf(page.get(), "publishedCount"), "6 published sites");
    EXPECT_EQ(textOf(row("publishedRow", projects[0]), "publishedDetail"),
              QString::fromUtf8("Checking\u2026 \u00b7 deployed 2 hours ago"));
    EXPECT_EQ(textOf(row("publishedRow", projects[1]), "publishedDetail"), QString::fromUtf8("Checking\u2026"));
    EXPECT_EQ(textOf(row("publishedRow", projects[1]), "siteLink"),
              QString::fromStdString(std::string("<a href=\"https://s-building.") + QMHostingEndpoints::sitesDomain +
                                     "\">s-building." + QMHostingEndpoints::sitesDomain + "</a>"));
    gate->open(100);
    ASSERT_TRUE(qmtest::runUntil([&] { return !page->isChecking(); }));
    ASSERT_EQ(page->sites().size(), 6u);

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.subdomain);
        auto* published = row("publishedRow", projects[i]);
        ASSERT_TRUE(published);
        auto* dot = published->findChild<QWidget*>("siteDot");
        EXPECT_EQ(qmtest::shownText(dot->toolTip()), c.tooltip);
        EXPECT_TRUE(textOf(published, "publishedDetail").startsWith(QString::fromUtf8(c.detail)))
            << textOf(published, "publishedDetail").toStdString();
        auto* action = published->findChild<QPushButton*>("publishedActionButton");
        const bool git = std::string(c.subdomain) == "s-building";
        EXPECT_EQ(action->text(), git ? QString::fromUtf8("Deploy Latest Commit\u2026") : QString::fromUtf8("Re-deploy\u2026"));
        // The platform's own project and an unreachable folder cannot be published again.
        EXPECT_EQ(action->isEnabled(), i != 3 && i != 5);
    }
    EXPECT_EQ(textOf(row("publishedRow", projects[1]), "publishedDetail"),
              QString::fromUtf8("Deploying \u00b7 deploys on push to me/site (main)"));
    EXPECT_EQ(textOf(row("publishedRow", projects[0]), "publishedDetail"),
              QString::fromUtf8("Live \u00b7 deployed 2 hours ago"));

    // Not published: the draft, never the platform's own project.
    const auto unpublished = page->findChildren<QWidget*>("unpublishedRow");
    ASSERT_EQ(unpublished.size(), 1);
    EXPECT_EQ(textOf(unpublished[0], "unpublishedName"), "draft");

    // Buttons open the publish sheet in the matching mode.
    QTest::mouseClick(row("unpublishedRow", draft)->findChild<QPushButton*>("publishProjectButton"), Qt::LeftButton);
    ASSERT_TRUE(page->publishSheet());
    EXPECT_EQ(page->publishSheet()->subdomain(), "draft");
    page->publishSheet()->close();
    ASSERT_TRUE(qmtest::runUntil([&] { return page->publishSheet() == nullptr; }));

    // Links lead only to https addresses of the service.
    QTest::mouseClick(row("publishedRow", projects[2])->findChild<QToolButton*>("siteDashboardButton"), Qt::LeftButton);
    ASSERT_EQ(host.opened.size(), 1u);
    EXPECT_EQ(host.opened[0], QMPublishSheet::dashboardURL("s-failed"));
}

TEST_F(NimbrostViewTest, OnlyTheLatestOfRacingChecksEndsTheCheckingState) {
    const auto shop = addProject("shop", "shop");
    addProject("blog", "blog");
    host.signInWithPastedKey();
    auto gate = host.hold("GET /v1/runtimes/");
    showPage();
    ASSERT_TRUE(page->isChecking());
    ASSERT_TRUE(qmtest::runUntil([&] { return gate->waiting() == 1; }));

    // (The sidebar lists the newest project first.)
    // A third site is published meanwhile: the key changes, a new check starts
    // and the first is cancelled; its end must not end the newer check's state.
    addProject("docs", "docs");
    EXPECT_EQ(page->statusKey(), "false|docs,blog,shop|0");
    // The cancelled check gets time to end here. That nothing happens cannot be waited for with
    // runUntil(), so a fixed pause is used before looking again.
    qmtest::spin(std::chrono::milliseconds(100));
    EXPECT_TRUE(page->isChecking());
    EXPECT_TRUE(shown("nimbrostChecking"));
    EXPECT_FALSE(page->findChild<QPushButton*>("checkStatusButton")->isEnabled());

    gate->open(1000);
    ASSERT_TRUE(qmtest::runUntil([&] { return !page->isChecking(); }));
    EXPECT_EQ(page->sites().size(), 3u);
    EXPECT_FALSE(shown("nimbrostChecking"));

    // "Check Status" runs another check of every site.
    host.service.clearRequests();
    QTest::mouseClick(page->findChild<QPushButton*>("checkStatusButton"), Qt::LeftButton);
    EXPECT_EQ(page->statusKey(), "false|docs,blog,shop|1");
    // Each site costs two requests, its status and its repository, so three sites make six. The
    // count is part of the condition so that the wait cannot end before the new check has run.
    ASSERT_TRUE(qmtest::runUntil([&] { return !page->isChecking() && host.count("GET /v1/runtimes/") >= 6; }));

    // Signing out clears the sites without asking anyone.
    host.service.clearRequests();
    // The account is signed out directly, not with the page's button, which shows that the page
    // follows the account. The pause afterwards gives a stray request time to turn up.
    host.account->signOut();
    EXPECT_TRUE(shown("nimbrostIntro"));
    EXPECT_TRUE(page->sites().empty());
    EXPECT_FALSE(page->isChecking());
    qmtest::spin(std::chrono::milliseconds(100));
    EXPECT_EQ(host.count("GET /v1/"), 0u);
    (void)shop;
}

TEST(QMNimbrostMarkTests, DetailFollowsTheSizeAndDarkInsetsTheTile) {
    // The values sit on the borders: below 24 is tiny, 24 up to and including 32 is small, and
    // anything larger is full.
    const std::pair<double, QMNimbrostMark::Detail> sizes[] = {
        {23.9, QMNimbrostMark::Detail::tiny}, {24, QMNimbrostMark::Detail::small},
        {32, QMNimbrostMark::Detail::small},  {32.1, QMNimbrostMark::Detail::full},
    };
    for (const auto& [size, detail] : sizes) EXPECT_EQ(QMNimbrostMark::detail(size), detail) << size;

    // The mark is laid out on 48 units, so 96 pixels give two pixels a unit. The transparent
    // background keeps uncovered pixels from passing as tile.
    auto render = [](bool dark) {
        QImage image(96, 96, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        QMNimbrostMark::draw(painter, 96, QMNimbrostMark::Detail::full, dark);
        return image;
    };
    const auto light = render(false);
    const auto dark = render(true);
    // Light fills the frame with the tile; dark insets it half a unit behind an outline.
    EXPECT_EQ(QColor(light.pixel(0, 48)), QMNimbrostMark::graphite());
    // Half a unit is one pixel here: column 0 holds the outline, and column 3, at 1.5 units, lies
    // inside the tile.
    EXPECT_EQ(QColor(dark.pixel(0, 48)), QMNimbrostMark::edge());
    EXPECT_EQ(QColor(dark.pixel(3, 48)), QMNimbrostMark::graphite());
    // Full detail draws the corner dots (centres at 12.5 and 35.5 units).
    const QColor dot(light.pixel(25, 25));
    // Pixel 25 is 12.5 units times two. Only green against red is compared, so the exact shade of
    // the dot is left open.
    EXPECT_GT(dot.green(), dot.red());
    EXPECT_EQ(QColor(render(false).pixel(48, 48)), QMNimbrostMark::graphite()) << "the centre is the tile";
}
