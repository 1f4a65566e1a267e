// The eject guard's texts and its rules: eject freely when nothing runs from
// the volume, else refuse with a reason and offer "Stop and Eject" once.

#include "ViewModels/Shell/QMEjectGuard.hpp"

#include "Platform/QMMountTable.hpp"
#include "ViewModels/Servers/QMServerViewModel.hpp"

#include "QMAppTestSupport.hpp"
#include "../QMAppViewModelTestSupport.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Only the names and how many there are vary: each project gets port 8080 and a path under
// /media/disk made from its name, since the texts below use nothing else.
std::vector<QMProject> named(std::initializer_list<const char*> names) {
    std::vector<QMProject> projects;
    for (auto name : names) projects.push_back(qmtest::project(name, 8080, "/media/disk/" + std::string(name)));
    return projects;
}

}  // namespace

// The text functions are static, so no guard or model is built here. One and two projects are both
// tried because more than the number changes: "it stops" and "Stop it" become "they stop" and
// "Stop them".
TEST(QMEjectGuardTests, TextsCountProjectsAndPickTheirWords) {
    EXPECT_EQ(QMEjectGuard::refusalReason(1), "Quillmere is running 1 project from this disk.");
    EXPECT_EQ(QMEjectGuard::refusalReason(2), "Quillmere is running 2 projects from this disk.");
    EXPECT_EQ(QMEjectGuard::namesList({"A", "B", "C"}), "A, B and C");

    auto one = QMEjectGuard::offerAlert(named({"Shop"}), "Work");
    EXPECT_EQ(one.message, "\u201CWork\u201D has 1 project running");
    EXPECT_EQ(one.informativeText,
              "Shop is running from this disk, so it can\u2019t be ejected until it stops. Stop it and eject the disk?");
    // The order counts, because an alert is answered with a button's index: 0 stops and ejects, 1
    // cancels.
    EXPECT_EQ(one.buttons, (std::vector<std::string>{"Stop and Eject", "Cancel"}));
    auto two = QMEjectGuard::offerAlert(named({"Shop", "Blog"}), "Work");
    EXPECT_EQ(two.message, "\u201CWork\u201D has 2 projects running");
    EXPECT_EQ(two.informativeText, "Shop and Blog are running from this disk, so it can\u2019t be ejected until they "
                                   "stop. Stop them and eject the disk?");

    auto back = QMEjectGuard::cameBackAlert(named({"Shop"}), "Work");
    EXPECT_EQ(back.message, "\u201CWork\u201D wasn\u2019t ejected");
    EXPECT_EQ(back.informativeText, "Shop started again before it could be.");
    // The count is passed in, but no number appears in this text.
    auto failed = QMEjectGuard::ejectFailedAlert(2, "Work");
    EXPECT_EQ(failed.message, "\u201CWork\u201D still couldn\u2019t be ejected");
    EXPECT_EQ(failed.informativeText,
              "Quillmere stopped its projects, but another app is still using the disk \u2014 a terminal or editor "
              "open in one of the project folders, for example. Quit or move it, then eject again.");
    EXPECT_EQ(failed.style, QMEjectGuard::Alert::Style::warning);
}

TEST(QMEjectGuardTests, RunningServersRefuseTheEjectWithOneOfferUntilCancelled) {
    qmtest::AppStateFixture app;
    auto& vm = *app.model;
    // A plain folder inside the fixture's state, not a mount point. The end of this test depends
    // on that, when the guard looks whether the volume is still there.
    const auto volume = app.state / "volume";
    fs::create_directories(volume / "Shop");
    auto shop = qmtest::project("Shop", 8080, volume / "Shop");
    auto idle = qmtest::project("Idle", 8081, volume / "Idle");
    vm.setProjects({shop, idle});

    QMEjectGuard guard(vm);
    std::vector<QMEjectGuard::Alert> shown;
    std::function<void(int)> answer;
    // Keeps the callback instead of answering it, so the offer stays open while further attempts
    // come in.
    guard.presenter.present = [&](const QMEjectGuard::Alert& alert, std::function<void(int)> done) {
        shown.push_back(alert);
        answer = std::move(done);
    };
    std::vector<fs::path> ejected;
    // The coroutine gets its own copy of the path, while the captured references live in the
    // lambda held by the guard, which must stay in place until the coroutine has ended.
    guard.ejector = [&](fs::path v) -> qm::async<QMVolumeEject::Outcome> {
        ejected.push_back(v);
        co_return QMVolumeEject::Outcome{true, {}};
    };

    // Nothing running: ejected at once, no alert.
    EXPECT_FALSE(guard.requestEject(volume, "Work"));
    // The request returns no reason straight away, but the eject itself runs as a coroutine, so
    // its arrival is waited for.
    EXPECT_TRUE(qmtest::runUntil([&] { return ejected.size() == 1; }, 5000ms));
    EXPECT_TRUE(shown.empty());

    // The view model's record is copied, changed and set back. Idle lies on the same volume but
    // isn't running, so the reason below counts 1 project, not 2.
    QMServer running = vm.serverViewModel(shop)->server();
    running.status = QMServerStatus::running;
    vm.serverViewModel(shop)->setServer(running);
    EXPECT_EQ(guard.requestEject(volume, "Work"), "Quillmere is running 1 project from this disk.");
    // Asking for the refusal is an attempt too: it gives the same reason and may raise the offer
    // just as a request does.
    EXPECT_EQ(guard.refusal(volume, "Work"), "Quillmere is running 1 project from this disk.");
    ASSERT_TRUE(qmtest::runUntil([&] { return !shown.empty(); }, 5000ms));
    // The wait above ends with the first alert. This extra time lets a wrong second one turn up
    // before they are counted.
    qmtest::spin(100ms);
    EXPECT_EQ(shown.size(), 1u);  // one offer for both attempts
    EXPECT_EQ(shown[0].message, "\u201CWork\u201D has 1 project running");
    EXPECT_EQ(guard.promptVolume(), volume);

    answer(1);  // Cancel
    EXPECT_TRUE(qmtest::runUntil([&] { return !guard.isPrompting(volume); }, 5000ms));
    // Still the one eject from before the server ran: cancelling neither ejects nor, as the next
    // line checks, stops the server.
    EXPECT_EQ(ejected.size(), 1u);
    EXPECT_EQ(vm.serverViewModel(shop)->status(), QMServerStatus::running);

    // A later attempt offers again; the volume vanishing withdraws the offer.
    bool dismissed = false;
    // A withdrawn alert must still be answered, or the prompt would stay open. No button has the
    // index -1, so it counts as no choice.
    guard.presenter.dismiss = [&] { dismissed = true; answer(-1); };
    EXPECT_TRUE(guard.refusal(volume, "Work"));
    ASSERT_TRUE(qmtest::runUntil([&] { return shown.size() == 2; }, 5000ms));
    guard.volumesChanged();  // the folder is no mount point: gone
    EXPECT_TRUE(dismissed);
    EXPECT_TRUE(qmtest::runUntil([&] { return !guard.isPrompting(volume); }, 5000ms));
    EXPECT_EQ(ejected.size(), 1u);
}

// The volume a project lies on is a mount point right under a media folder;
// folders elsewhere have none.
TEST(QMEjectGuardTests, AProjectsRemovableVolumeIsTheMountUnderAMediaFolder) {
    // The first list holds the mount points, the second the media folders. The override lasts for
    // this test's scope, so the real mounts of the machine play no part.
    QMMountTable::ScopedOverride mounts(std::make_shared<QMFixedMountTable>(
        std::vector<std::string>{"/", "/home", "/media/me/Work", "/run/media/me/Stick"},
        std::vector<std::string>{"/media/me", "/run/media/me", "/media"}));
    using V = QMEjectGuard::Volume;
    EXPECT_EQ(QMEjectGuard::removableVolume("/media/me/Work/shop"), (V{"/media/me/Work", "Work"}));
    EXPECT_EQ(QMEjectGuard::removableVolume("/run/media/me/Stick/a/b/"), (V{"/run/media/me/Stick", "Stick"}));
    EXPECT_FALSE(QMEjectGuard::removableVolume("/media/me/Gone/shop")) << "not mounted";
    // This folder lies right under /media, but is not a mount point itself. The next path is the
    // reverse: /home is mounted, but its parent is no media folder.
    EXPECT_FALSE(QMEjectGuard::removableVolume("/media/me"));
    EXPECT_FALSE(QMEjectGuard::removableVolume("/home/me/shop"));
}

// An eject nothing held up that the system refused says so.
TEST(QMEjectGuardTests, ARefusedEjectIsReported) {
    qmtest::AppStateFixture app;
    QMEjectGuard guard(*app.model);
    std::vector<QMEjectGuard::Alert> shown;
    // Answers from within the call that presents the alert, so the guard must cope with a callback
    // that comes back before present returns. Index 0 is the lone OK button.
    guard.presenter.present = [&](const QMEjectGuard::Alert& alert, std::function<void(int)> done) {
        shown.push_back(alert);
        done(0);
    };
    guard.ejector = [](fs::path) -> qm::async<QMVolumeEject::Outcome> {
        co_return QMVolumeEject::Outcome{false, "Error unmounting /dev/sdb1: target is busy"};
    };
    // No reason comes back even though the eject will fail: the return value tells only of running
    // projects, and the system's refusal follows later as an alert with its text unchanged.
    EXPECT_FALSE(guard.requestEject(app.state / "volume", "Work"));
    ASSERT_TRUE(qmtest::runUntil([&] { return !shown.empty(); }, 5000ms));
    EXPECT_EQ(shown[0], (QMEjectGuard::Alert{QMEjectGuard::Alert::Style::warning,
                                             "\u201CWork\u201D couldn\u2019t be ejected",
                                             "Error unmounting /dev/sdb1: target is busy", {"OK"}}));
}
