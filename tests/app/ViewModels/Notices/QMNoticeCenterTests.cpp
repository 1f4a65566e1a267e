#include "ViewModels/Notices/QMNoticeCenter.hpp"

#include "../QMAppViewModelTestSupport.hpp"
#include "QMMemoryPreferenceStore.hpp"
#include "Services/Hosting/API/QMHubTokenService.hpp"
#include "Services/Hosting/Tunnel/QMTunnelClient.hpp"
#include "Services/QMAppNotificationCenter.hpp"
#include "Services/Projects/Packages/QMPackageUpdateChecker.hpp"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <filesystem>

namespace {

using L = QMNotice::Level;
using Opens = QMNotice::Action::Opens;

struct FakeDaemon : QMNoticeDaemonSource {
    bool outdated = false, stopped = false;
    std::optional<QMCLILinkStatus> link;
    std::optional<std::string> error;
    int restarts = 0, relinks = 0, relaunches = 0;
    bool showsOutdatedNotice() const override { return outdated; }
    std::optional<QMCLILinkStatus> cliLinkStatus() const override { return link; }
    bool stoppedUnexpectedly() const override { return stopped; }
    std::optional<std::string> lastError() const override { return error; }
    void restartDaemon() override { ++restarts; }
    void relinkCLI() override { ++relinks; }
    void relaunch() override { ++relaunches; }
};

struct FakeMail : QMNoticeMailSource {
    std::optional<std::string> error;
    std::optional<std::string> startError() const override { return error; }
};

struct FakeUpdater : QMNoticeUpdaterSource {
    bool available = false;
    std::optional<std::string> version;
    int checks = 0;
    bool updateAvailable() const override { return available; }
    std::optional<std::string> availableUpdateVersion() const override { return version; }
    void checkForUpdates() override { ++checks; }
};

struct FakeWhatsNew : QMNoticeWhatsNewSource {
    std::optional<std::string> pending, since;
    std::optional<std::string> pendingVersion() const override { return pending; }
    std::optional<std::string> sinceVersion() const override { return since; }
};

struct FakeShell : QMNoticeShell {
    std::vector<QMUUID> located;
    std::vector<std::string> shown;
    std::optional<std::string> status;
    void locateProject(const QMUUID& id) override { located.push_back(id); }
    void showFolder(const std::string& path) override { shown.push_back(path); }
    std::optional<std::string> packageUpdateStatus(const QMUUID&) const override { return status; }
};

QMNotice plain(std::string id, L level) {
    QMNotice n;
    n.id = std::move(id);
    n.level = level;
    return n;
}

struct NoticeFixture : ::testing::Test {
    qmtest::AppStateFixture app;
    qmtest::MemoryPreferenceStore store;
    FakeDaemon daemon;
    FakeMail mail;
    FakeUpdater updater;
    FakeWhatsNew whatsNew;
    FakeShell shell;
    QMNoticeCenter center{store, &whatsNew};

    QMAppViewModel& vm() { return *app.model; }
    std::vector<QMNotice> list() { return center.notices(vm(), &daemon, &mail, &updater, &shell); }
    std::optional<QMNotice> find(const std::string& prefix) {
        for (auto& n : list())
            if (n.id.starts_with(prefix)) return n;
        return std::nullopt;
    }
    QMProject addProject(const std::string& name) {
        auto folder = app.state / name;
        std::filesystem::create_directories(folder);
        auto p = qmtest::project(name, 8080 + static_cast<std::int64_t>(vm().projects().size()), folder);
        auto all = vm().projects();
        all.push_back(p);
        vm().setProjects(all);
        return p;
    }
};

TEST_F(NoticeFixture, NothingToSayGivesAnEmptyList) { EXPECT_TRUE(list().empty()); }

// Every kind: id, level, texts, image, action label and what it opens, badge.
TEST_F(NoticeFixture, EveryKindHasItsIdTextsActionAndBadge) {
    struct Expect {
        std::string id;
        L level;
        std::string title;
        std::optional<std::string> message;
        std::string image;
        std::string label;
        Opens opens;
        bool badge;
    };
    auto blog = addProject("Blog");
    vm().setOwnershipRefused(true);
    vm().setUnreachableProjectIDs({blog.id});
    daemon.outdated = true;
    daemon.link = QMCLILinkStatus{QMCLILinkStatus::Kind::elsewhere, "/opt/Other/qm"};
    vm().setHandoffFailure(QMHandoffFailure{7, "Site", "It isn't a Vapor project.", "/tmp/Site"});
    vm().setTestRoutingNeedsUpdate(true);
    mail.error = "Port 1025 is in use.";
    updater.available = true;
    updater.version = "2.1";
    whatsNew.pending = "2.0";
    whatsNew.since = "1.9";

    auto got = list();
    std::vector<Expect> expected = {
        {"ownership.refused", L::blocking, "Another Quillmere instance is managing your services.",
         "This window is read-only. Quit the other instance, then take over.", "eye", "Take Over", Opens::nothing, true},
        {"projects.unreachable." + blog.id.uuidString(), L::attention, "Blog's folder isn't available.",
         "It may have been moved or renamed. Use Locate\u2026 to choose where it is now; its settings, domains and "
         "databases are untouched.",
         "externaldrive.trianglebadge.exclamationmark", "Locate\u2026", Opens::nothing, true},
        {"daemon.outdated", L::attention, "The background daemon is running an older build.",
         "Restarting it briefly restarts your running servers and databases.", "exclamationmark.triangle.fill",
         "Restart Daemon", Opens::nothing, true},
        {"cli.linkElsewhere./opt/Other/qm", L::attention, "The qm command points to a different Quillmere.",
         "It runs /opt/Other/qm, which can\u2019t reach this app\u2019s daemon, so commands like qm server restart "
         "will fail.",
         "terminal", "Relink to This App", Opens::nothing, true},
        {"handoff.failed.7", L::attention, "Couldn\u2019t open Site.", "It isn't a Vapor project.", "arrow.uturn.left",
         "Show in Files", Opens::nothing, true},
        {"routing.needsUpdate", L::attention, ".test routing needs updating.",
         "The redirect behind your .test domains is from an earlier version of Quillmere, or a system update has "
         "unhooked it, so domains may not reach your projects. Updating asks for your password once, and Quillmere "
         "rehooks it by itself after future system updates.",
         "arrow.triangle.2.circlepath", "Update Routing", Opens::nothing, true},
        {"mail.startFailed", L::attention, "The mail catcher didn't start.", "Port 1025 is in use.",
         "tray.and.arrow.down", "Open Settings\u2026", Opens::settings, true},
        {"update.2.1", L::informational, "Quillmere 2.1 is available.", std::nullopt, "arrow.down.circle", "Update\u2026",
         Opens::nothing, true},
        {"whatsnew.2.0", L::informational, "Quillmere 2.0 is installed.", "See what changed since 1.9.", "sparkles",
         "What\u2019s New\u2026", Opens::whatsNew, false},
    };
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(got[i].id, expected[i].id);
        EXPECT_EQ(got[i].level, expected[i].level);
        EXPECT_EQ(got[i].title, expected[i].title);
        EXPECT_EQ(got[i].message, expected[i].message);
        EXPECT_EQ(got[i].systemImage, expected[i].image);
        ASSERT_TRUE(got[i].action);
        EXPECT_EQ(got[i].action->label, expected[i].label);
        EXPECT_EQ(got[i].action->opens, expected[i].opens);
        EXPECT_EQ(got[i].countsTowardBadge, expected[i].badge);
        EXPECT_FALSE(got[i].progress);
    }
    EXPECT_FALSE(got[0].isDismissible());

    // The actions reach their targets.
    got[1].action->perform();
    EXPECT_EQ(shell.located, std::vector<QMUUID>{blog.id});
    got[2].action->perform();
    got[3].action->perform();
    EXPECT_EQ(daemon.restarts, 1);
    EXPECT_EQ(daemon.relinks, 1);
    got[4].action->perform();
    EXPECT_EQ(shell.shown, std::vector<std::string>{"/tmp/Site"});
    EXPECT_FALSE(vm().handoffFailure());
    got[6].action->perform();
    EXPECT_EQ(center.requestedSettingsTab(), QMSettingsTab::mail);
    got[7].action->perform();
    EXPECT_EQ(updater.checks, 1);

    QSignalSpy retry(&QMAppNotificationCenter::shared(), &QMAppNotificationCenter::posted);
    got[0].action->perform();
    ASSERT_EQ(retry.count(), 1);
    EXPECT_EQ(retry.at(0).at(0).toString(), "qm.retryOwnership");
}

TEST_F(NoticeFixture, DaemonNoticesNeedNoConnectionAndNoRefusal) {
    daemon.stopped = true;
    daemon.error = "The daemon exited with status 1.";
    daemon.link = QMCLILinkStatus{QMCLILinkStatus::Kind::missing, ""};
    auto got = list();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].id, "cli.linkMissing");
    EXPECT_EQ(got[0].title, "The qm command isn\u2019t installed.");
    EXPECT_EQ(got[0].action->label, "Install qm");
    EXPECT_EQ(got[1].id, "daemon.stopped");
    EXPECT_EQ(got[1].action->label, "Relaunch");
    EXPECT_EQ(got[2].id, "daemon.startFailed");
    EXPECT_EQ(got[2].message,
              "The daemon exited with status 1. Your services are running in Quillmere instead, so they\u2019ll stop "
              "when you quit. Relaunching hands them to the daemon.");
    got[2].action->perform();
    EXPECT_EQ(daemon.relaunches, 1);

    daemon.link = QMCLILinkStatus{QMCLILinkStatus::Kind::linked, ""};
    vm().setOwnershipRefused(true);
    auto refused = list();
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].id, "ownership.refused");
}

TEST_F(NoticeFixture, UnreachableProjectsUseSortedIdsAndTheRightAction) {
    auto b = addProject("Beta");
    auto a = addProject("Alpha");
    vm().setUnreachableProjectIDs({a.id, b.id});
    auto n = find("projects.unreachable.");
    ASSERT_TRUE(n);
    auto first = std::min(a.id.uuidString(), b.id.uuidString()), second = std::max(a.id.uuidString(), b.id.uuidString());
    EXPECT_EQ(n->id, "projects.unreachable." + first + "-" + second);
    EXPECT_EQ(n->title, "2 projects' folders aren't available.");
    EXPECT_EQ(n->message, "Alpha, Beta may have been moved or deleted. Locate each one from its Overview. Their "
                          "settings, domains and databases are untouched.");
    EXPECT_EQ(n->action->label, "Check Again");
}

TEST_F(NoticeFixture, DependencyUpdatesGroupAndGiveWayToTheBulkProgressNotice) {
    auto blog = addProject("Blog");
    auto shop = addProject("Shop");
    QMUpdateCheck three{{}, {{"vapor", "4.0.0", "4.1.0"}, {"nio", "2.0", "2.1"}, {"fluent", "1", "2"}}, std::nullopt};
    QMUpdateCheck one{{}, {{"leaf", "4.0.0", std::nullopt, QMAvailableUpdate::Kind::removed}}, std::nullopt};
    vm().setUpdateChecks({{blog.id, three}, {shop.id, one}});

    auto got = list();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].id, "packages." + blog.id.uuidString() + "." + qm::packageupdates::fingerprint(three));
    EXPECT_EQ(got[0].title, "3 dependency updates for Blog.");
    EXPECT_EQ(got[0].message, qm::packageupdates::name(three.updates[0]) + " 4.1.0 and others.");
    EXPECT_EQ(got[1].title, "1 dependency update for Shop.");
    EXPECT_EQ(got[1].message, qm::packageupdates::name(one.updates[0]) + ".");
    EXPECT_EQ(got[0].action->label, "Review\u2026");
    got[1].action->perform();
    EXPECT_EQ(vm().sidebarSelection(), QMSidebarSelection::project(shop.id));

    auto folded = QMNoticeEntry::folded(got);
    ASSERT_EQ(folded.size(), 1u);
    EXPECT_EQ(folded[0].title, "4 dependency updates in 2 projects.");
    EXPECT_EQ(folded[0].message, "Blog and Shop");
    ASSERT_TRUE(folded[0].action);
    EXPECT_EQ(folded[0].action->label, "Update All\u2026");
    folded[0].action->perform();
    EXPECT_TRUE(vm().updateAllRequest());

    // Silencing the folded group silences each member until the set of updates changes.
    center.dismiss(folded[0]);
    EXPECT_TRUE(list().empty());
    three.updates.pop_back();
    vm().setUpdateChecks({{blog.id, three}, {shop.id, one}});
    ASSERT_EQ(list().size(), 1u);
    EXPECT_EQ(list()[0].title, "2 dependency updates for Blog.");

    // A running update of all projects replaces them with its progress notice, above attention notices.
    vm().setTestRoutingNeedsUpdate(true);
    vm().setIsUpdatingAllProjects(true);
    vm().setBulkUpdateProgress(QMSweepProgress{1, 2, "Shop"});
    vm().setBulkUpdateProjectID(shop.id);
    shell.status = "Fetching https://github.com/vapor/leaf";
    got = list();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].id, "packages.updatingAll");
    EXPECT_EQ(got[0].title, "Updating Shop (2 of 2)\u2026");
    EXPECT_EQ(got[0].message, "Fetching https://github.com/vapor/leaf");
    EXPECT_FALSE(got[0].countsTowardBadge);
    EXPECT_FALSE(got[0].isDismissible());
    EXPECT_EQ(got[0].action->label, "Show");
    EXPECT_EQ(got[1].id, "routing.needsUpdate");
}

TEST_F(NoticeFixture, MissingToolchainAsksForAProjectsSettings) {
    auto blog = addProject("Blog");
    auto p = blog;
    p.swiftVersion = "5.7.9-not-installed";
    vm().updateProject(p);
    vm().setInstalledToolchains({QMToolchain{"default", "6.0", "/usr/bin", true}});
    auto n = find("toolchain.");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->id, "toolchain." + blog.id.uuidString() + ".5.7.9-not-installed");
    EXPECT_EQ(n->title, "Blog is pinned to Swift 5.7.9-not-installed, which isn't installed.");
    EXPECT_EQ(n->message, "It's building with the system default (Swift 6.0) instead.");
    EXPECT_EQ(n->level, L::attention);
    EXPECT_EQ(n->action->label, "Choose a Toolchain\u2026");
    n->action->perform();
    EXPECT_EQ(vm().projectSettingsRequest(), blog.id);
    EXPECT_EQ(vm().sidebarSelection(), QMSidebarSelection::project(blog.id));
}

TEST_F(NoticeFixture, EndpointOverridesOutsideTheScratchState) {
    qmtest::ScopedEnv shipping("QM_STATE_DIR", std::nullopt);
    store.set(nlohmann::json("   "), QMHubTokenService::baseURLDefaultsKey);
    EXPECT_FALSE(find("endpoint."));
    store.set(nlohmann::json("http://127.0.0.1:9000"), QMHubTokenService::baseURLDefaultsKey);
    store.set(nlohmann::json("ws://relay.example.com"), QMTunnelClient::relayURLDefaultsKey);
    auto got = list();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].id, "endpoint.override.qm.hubBaseURL");
    EXPECT_EQ(got[0].title, "Your API key is exchanged at http://127.0.0.1:9000, not Nimbrost.");
    EXPECT_EQ(got[1].id, "endpoint.override.qm.previewRelayURL");
    EXPECT_EQ(got[1].title, "Quillmere is ignoring an endpoint you set.");
    EXPECT_EQ(got[1].message, "ws://relay.example.com isn\u2019t encrypted, so " +
                                  std::string(QMTunnelClient::productionRelayURL().buffer()) +
                                  " is being used instead. Clear it unless you set it yourself.");
    got[1].action->perform();
    EXPECT_FALSE(store.object(QMTunnelClient::relayURLDefaultsKey));
    EXPECT_EQ(list().size(), 1u);
}

TEST_F(NoticeFixture, ScratchStateShowsNoEndpointNotice) {
    store.set(nlohmann::json("https://hub.example.com"), QMHubTokenService::baseURLDefaultsKey);
    EXPECT_FALSE(find("endpoint."));
}

TEST_F(NoticeFixture, DismissalKeepsSilencedIdsSortedInTheSettings) {
    center.dismiss(plain("b.blocking", L::blocking));
    EXPECT_TRUE(center.snoozed().empty());
    EXPECT_TRUE(center.silenced().empty());
    EXPECT_FALSE(store.object(QMNoticeCenter::silencedKey));

    center.dismiss(plain("a.attention", L::attention));
    EXPECT_EQ(center.snoozed(), QMNoticeIDSet{"a.attention"});
    EXPECT_FALSE(store.object(QMNoticeCenter::silencedKey));

    auto group = plain("group.packages", L::informational);
    group.members = {plain("z", L::informational), plain("m", L::informational), plain("c", L::informational)};
    center.dismiss(group);
    EXPECT_EQ(*store.object(QMNoticeCenter::silencedKey), nlohmann::json({"c", "m", "z"}));
    EXPECT_TRUE(center.isDismissed(plain("m", L::informational)));
    EXPECT_TRUE(center.isDismissed(plain("a.attention", L::attention)));

    // A later launch: silenced ids stay, snoozed ones come back; repeats load once.
    store.set(nlohmann::json({"c", "c", 5, "m"}), QMNoticeCenter::silencedKey);
    QMNoticeCenter relaunched(store);
    EXPECT_EQ(relaunched.silenced(), (QMNoticeIDSet{"c", "m"}));
    EXPECT_TRUE(relaunched.snoozed().empty());
    relaunched.dismiss(plain("d", L::informational));
    EXPECT_EQ(*store.object(QMNoticeCenter::silencedKey), nlohmann::json({"c", "d", "m"}));

    relaunched.resetDismissals();
    EXPECT_TRUE(relaunched.silenced().empty());
    EXPECT_FALSE(store.object(QMNoticeCenter::silencedKey));
    EXPECT_TRUE(QMNoticeCenter(store).silenced().empty());
}

TEST_F(NoticeFixture, DismissedNoticesLeaveTheCatalogue) {
    vm().setTestRoutingNeedsUpdate(true);
    whatsNew.pending = "2.0";
    ASSERT_EQ(list().size(), 2u);
    center.dismiss(list()[0]);
    center.dismiss(list()[0]);
    EXPECT_TRUE(list().empty());
    EXPECT_EQ(center.snoozed(), QMNoticeIDSet{"routing.needsUpdate"});
    EXPECT_EQ(center.silenced(), QMNoticeIDSet{"whatsnew.2.0"});
    center.resetDismissals();
    EXPECT_EQ(list().size(), 2u);
}

TEST_F(NoticeFixture, AnEqualSettingsTabWriteIsSilent) {
    QSignalSpy spy(&center, &QMNoticeCenter::requestedSettingsTabChanged);
    center.openSettings(QMSettingsTab::backups).perform();
    center.setRequestedSettingsTab(QMSettingsTab::backups);
    EXPECT_EQ(spy.count(), 1);
}

}  // namespace
