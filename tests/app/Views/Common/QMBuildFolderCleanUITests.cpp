// Cleaning build folders from the views, offscreen: the size texts, the
// confirmation's title and message, the outcome alert, the clean control's
// states, and whole cleans of real project folders, in this process and
// through the real daemon.

#include "Services/Async/QMKitThread.hpp"
#include "Services/Backend/QMDaemonClientBackend.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "Views/Common/QMBuildFolderClean.hpp"

#include "../../../daemon/QuillmeredTestSupport.hpp"
#include "../../ViewModels/QMAppViewModelTestSupport.hpp"
#include "QMAppTestSupport.hpp"

#include <gtest/gtest.h>

#include <QMenu>
#include <QMessageBox>
#include <QPushButton>

namespace {

namespace fs = std::filesystem;
using Depth = QMBuildFolder::Depth;
using S = QMServerStatus;

// Taken from the size function itself, so the expected texts below follow its number format
// instead of fixing one.
const QString sizeOf3MB = QMBuildFolderText::size(3'000'000);

// A `.build` holding `compiled` bytes of output and `downloaded` bytes of
// dependencies.
void makeBuildFolder(const fs::path& project, std::size_t compiled, std::size_t downloaded) {
    // A count of zero writes no file, so two zeros leave the project without any .build at all.
    if (compiled) qmtest::writeFile(project / ".build/x86_64-unknown-linux-gnu/debug/App", std::string(compiled, 'x'));
    if (downloaded) qmtest::writeFile(project / ".build/checkouts/vapor/Package.swift", std::string(downloaded, 'y'));
}

// The defaults stand for the usual request: servers may be stopped, nothing is left running and
// success is not announced. Tests spell out only what differs.
QMBuildFolderCleanRequest request(std::vector<QMProject> projects, Depth depth, bool stopping = true,
                                  std::int64_t leftRunning = 0, bool announces = false) {
    QMBuildFolderCleanRequest r;
    r.projects = std::move(projects);
    r.depth = depth;
    r.stoppingServers = stopping;
    r.leftRunning = leftRunning;
    r.announcesSuccess = announces;
    return r;
}

// Looks the box up by object name among the parent's descendants, because it opens only after the
// folder has been measured. Callers assert on the result, since it is null when no such box turned
// up in time.
QMessageBox* waitForBox(QWidget* parent, const char* name) {
    QMessageBox* box = nullptr;
    qmtest::runUntil([&] {
        box = parent->findChild<QMessageBox*>(name);
        return box && box->isVisible();
    });
    return box;
}

void click(QMessageBox* box, const QString& text) {
    for (auto* button : box->buttons())
        if (button->text() == text) {
            // Returning right after the click matters: it may close the box, so its button list
            // must not be walked any further.
            button->click();
            return;
        }
    // Reached when no button has exactly this text, so a renamed button fails the test instead of
    // leaving the box open unnoticed.
    ADD_FAILURE() << "no button " << text.toStdString();
}

}  // namespace

TEST(QMBuildFolderTextUITests, UsageLabelAndBreakdown) {
    using U = QMBuildFolder::Usage;
    // The rows show which state wins. Cleaning hides a build, a build hides a known size, and
    // "Measuring…" appears only when there is no size to show. A stopping server doesn't hide the
    // size here, although it does disable the clean control further down.
    struct Case {
        std::optional<U> usage;
        bool cleaning;
        S status;
        QString expected;
    } cases[] = {
        {U{3'000'000, 1'000'000}, true, S::building, "Cleaning\u2026"},
        {U{3'000'000, 1'000'000}, false, S::building, "Building\u2026"},
        {U{3'000'000, 1'000'000}, false, S::starting, "Building\u2026"},
        {std::nullopt, false, S::running, "Measuring\u2026"},
        {U{3'000'000, 0}, false, S::stopping, sizeOf3MB},
        {U{0, 0}, false, S::stopped, "Not built"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QMBuildFolderText::usageLabel(c.usage, c.cleaning, c.status), c.expected) << c.expected.toStdString();

    // Usage holds the total first and the compiled part second; the dependencies are the
    // difference, here 4,000,000 - 3,000,000 = 1,000,000. With no compiled output a phrase
    // replaces the size, whereas zero dependencies are still written as a size.
    EXPECT_EQ(QMBuildFolderText::breakdown(U{4'000'000, 3'000'000}),
              sizeOf3MB + " compiled output \u00B7 " + QMBuildFolderText::size(1'000'000) + " downloaded dependencies");
    EXPECT_EQ(QMBuildFolderText::breakdown(U{3'000'000, 0}),
              "No compiled output \u00B7 " + sizeOf3MB + " downloaded dependencies");
    EXPECT_EQ(QMBuildFolderText::breakdown(U{3'000'000, 3'000'000}),
              sizeOf3MB + " compiled output \u00B7 " + QMBuildFolderText::size(0) + " downloaded dependencies");
}

TEST(QMBuildFolderCleanUITests, TitlesAndMessagesSayWhatIsFreedAndWhichServersStop) {
    qmtest::AppStateFixture f;
    auto a = qmtest::project("alpha", 8080, f.state / "a");
    auto b = qmtest::project("beta", 8081, f.state / "b");
    auto c = qmtest::project("gamma", 8082, f.state / "c");
    f.model->setProjects({a, b, c});
    QMBuildFolderUsageMap usage;
    usage[a.id] = {4'000'000, 3'000'000};
    usage[b.id] = {3'000'000, 0};  // only downloaded dependencies
    usage[c.id] = {0, 0};
    f.model->setBuildFolderUsage(usage);
    // Alpha runs and beta builds, while gamma keeps the state it starts with. Only alpha may
    // therefore be counted among the servers to be stopped.
    f.model->serverViewModel(a)->setServer(qmtest::server(a, S::running));
    f.model->serverViewModel(b)->setServer(qmtest::server(b, S::building));

    const QString cleanKeeps = "The next build recompiles everything. Downloaded dependencies are kept, so it "
                               "doesn\u2019t need the network.";
    const QString resetRemoves = "Removes the whole folder. The next build downloads every dependency again before "
                                 "it compiles.";
    // A clean frees the compiled part, a reset the total: 3,000,000 against 4,000,000 bytes for
    // alpha, and 4,000,000 + 3,000,000 = 7,000,000 for a reset of alpha and beta. If the sum is
    // zero, one sentence replaces both the size and the note on the next build. A single project
    // is named in the title; otherwise the entries are counted, so none gives 0 and gamma listed
    // twice gives 2. The number left alone is taken from the request, not worked out from the
    // model: the last row says 3 with two projects.
    struct Case {
        QMBuildFolderCleanRequest request;
        QString title;
        QString message;
    } cases[] = {
        {request({a}, Depth::clean), "Clean the build folder of \u201Calpha\u201D?",
         "Frees " + sizeOf3MB + ". " + cleanKeeps + " The server will be stopped."},
        {request({a}, Depth::reset, false), "Reset \u201C" "alpha\u201D\u2019s build folder?",
         "Frees " + QMBuildFolderText::size(4'000'000) + ". " + resetRemoves},
        // Only dependencies: nothing to clean, yet a reset frees them.
        {request({b}, Depth::clean), "Clean the build folder of \u201C" "beta\u201D?",
         "Nothing has been built here, so there\u2019s nothing to clean."},
        {request({b}, Depth::reset), "Reset \u201C" "beta\u201D\u2019s build folder?",
         "Frees " + sizeOf3MB + ". " + resetRemoves},
        // One running server of three; a building one is not counted.
        {request({a, b, c}, Depth::clean), "Clean 3 Build Folders?",
         "Frees " + sizeOf3MB + ". " + cleanKeeps + " 1 running server will be stopped."},
        {request({}, Depth::clean), "Clean 0 Build Folders?",
         "Nothing has been built in these projects, so there\u2019s nothing to clean."},
        {request({c, c}, Depth::reset), "Reset 2 Build Folders?",
         "Nothing has been built in these projects, so there\u2019s nothing to clean."},
        // The left-alone sentence comes also without stopping, and after the server's.
        {request({a, b}, Depth::reset, false, 1), "Reset 2 Build Folders?",
         "Frees " + QMBuildFolderText::size(7'000'000) + ". " + resetRemoves +
             " 1 project is running or building, and is left alone."},
        {request({a, b}, Depth::clean, true, 3), "Clean 2 Build Folders?",
         "Frees " + sizeOf3MB + ". " + cleanKeeps +
             " 1 running server will be stopped. 3 projects are running or building, and are left alone."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QMBuildFolderClean::title(c.request), c.title);
        EXPECT_EQ(QMBuildFolderClean::message(c.request, *f.model), c.message) << c.title.toStdString();
    }

    // A project not measured yet: no first sentence.
    auto d = qmtest::project("delta", 8083, f.state / "d");
    // Alpha's 3,000,000 bytes are known, but a sum without delta would be too low, so the size is
    // left out altogether.
    EXPECT_EQ(QMBuildFolderClean::message(request({a, d}, Depth::clean, false), *f.model), cleanKeeps);
    EXPECT_EQ(QMBuildFolderClean::actionTitle(Depth::clean), "Clean");
    EXPECT_EQ(QMBuildFolderClean::actionTitle(Depth::reset), "Reset");
}

TEST(QMBuildFolderCleanUITests, OutcomeListsSkippedProjectsAndAnnouncesOnlyWhenAsked) {
    // A skipped project brings up the outcome even though the request doesn't ask for success to
    // be announced. The title counts the skipped projects, and the freed size stands above them,
    // set off by an empty line.
    QMBuildFolderCleanReport mixed{3'000'000, 1, {{"beta", "The server is building. Try again once it has finished."}}};
    auto shown = QMBuildFolderClean::outcome(request({}, Depth::clean), mixed);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->title, "Couldn\u2019t clean 1 build folder");
    EXPECT_EQ(shown->message,
              "Freed " + sizeOf3MB + ".\n\nbeta: The server is building. Try again once it has finished.");

    // Nothing was freed, so the message begins with the list, one project to a line. The title
    // says "clean" for a reset as well.
    QMBuildFolderCleanReport none{0, 0, {{"a", "The project folder is missing."}, {"b", "\u201CUSB\u201D isn\u2019t connected."}}};
    shown = QMBuildFolderClean::outcome(request({}, Depth::reset), none);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->title, "Couldn\u2019t clean 2 build folders");
    EXPECT_EQ(shown->message, "a: The project folder is missing.\nb: \u201CUSB\u201D isn\u2019t connected.");

    // With nothing skipped, the request decides: unannounced there is no outcome at all, announced
    // there is one even if no bytes were freed. The depth picks the sentence about the next build.
    QMBuildFolderCleanReport fine{3'000'000, 1, {}};
    EXPECT_FALSE(QMBuildFolderClean::outcome(request({}, Depth::clean), fine));
    EXPECT_EQ(QMBuildFolderClean::outcome(request({}, Depth::clean, true, 0, true), fine),
              (QMBuildFolderClean::Outcome{"Freed " + sizeOf3MB, "The next build recompiles from scratch."}));
    EXPECT_EQ(QMBuildFolderClean::outcome(request({}, Depth::reset, true, 0, true), QMBuildFolderCleanReport{}),
              (QMBuildFolderClean::Outcome{"Nothing to clean", "The next build downloads its dependencies again."}));
}

TEST(QMBuildFolderCleanUITests, TheControlOffersResetAloneAndSaysWhyItIsDisabled) {
    qmtest::AppStateFixture f;
    auto p = qmtest::project("alpha", 8080, f.state / "a");
    // The folder has to exist at first, because a missing one is a reason of its own, tried near
    // the end.
    fs::create_directories(p.path);
    f.model->setProjects({p});
    QMBuildFolderCleanMenu menu(*f.model, p);
    // Replaces the whole usage map. The checks after each call run without a turn of the event
    // loop, so the control must follow the model's change at once.
    auto usage = [&](std::int64_t total, std::int64_t products) {
        QMBuildFolderUsageMap map;
        map[p.id] = {total, products};
        f.model->setBuildFolderUsage(map);
    };
    auto* server = f.model->serverViewModel(p);

    // Not measured yet: "Clean…" with its menu, enabled.
    EXPECT_EQ(menu.text(), "Clean\u2026");
    EXPECT_TRUE(menu.menu());
    EXPECT_TRUE(menu.isEnabled());
    EXPECT_EQ(menu.toolTip(), QMBuildFolderCleanMenu::helpText);

    // All 3,000,000 bytes are dependencies, so a clean would free nothing. The control then offers
    // the reset itself and has no menu.
    usage(3'000'000, 0);
    EXPECT_EQ(menu.text(), "Reset Package\u2026");
    EXPECT_FALSE(menu.menu());
    // Compiled output is back, so the control must also return to its first form, with the reset
    // in its menu again.
    usage(4'000'000, 1'000'000);
    EXPECT_EQ(menu.text(), "Clean\u2026");
    ASSERT_TRUE(menu.menu());
    EXPECT_EQ(menu.menu()->actions().at(0)->text(), "Reset Package\u2026");

    // The order matters, as each step builds on the state left by those before it. The usage stays
    // at zero once set, so the missing folder is seen to win over "Nothing has been built yet.",
    // and cleaning in turn wins over the missing folder. The last step clears this project's own
    // cleaning mark and starts a sweep that is at beta, which still disables alpha's control.
    struct Case {
        std::function<void()> set;
        std::optional<QString> reason;
    } cases[] = {
        {[&] { server->setServer(qmtest::server(p, S::running)); }, std::nullopt},  // the clean stops it
        {[&] { server->setServer(qmtest::server(p, S::building)); },
         "The server is building. Try again once it has finished."},
        {[&] { server->setServer(qmtest::server(p, S::stopping)); },
         "The server is building. Try again once it has finished."},
        {[&] {
             server->setServer(qmtest::server(p, S::stopped));
             usage(0, 0);
         },
         "Nothing has been built yet."},
        {[&] {
             fs::remove_all(p.path);
             f.model->setUnreachableProjectIDs({p.id});
         },
         "The project folder is missing."},
        {[&] { f.model->setCleaningBuildFolderIDs({p.id}); }, "Cleaning\u2026"},
        {[&] {
             f.model->setCleaningBuildFolderIDs({});
             f.model->setBuildFolderSweepProgress(QMSweepProgress{0, 2, "beta"});
         },
         "Cleaning\u2026"},
    };
    for (auto& c : cases) {
        c.set();
        // The reason, the enabled state and the tooltip must agree: no reason means enabled with
        // the usual help text, and a reason means disabled with that reason as the tooltip.
        EXPECT_EQ(menu.disabledReason(), c.reason);
        EXPECT_EQ(menu.isEnabled(), !c.reason.has_value());
        EXPECT_EQ(qmtest::shownText(menu.toolTip()), c.reason.value_or(QMBuildFolderCleanMenu::helpText));
    }
}

TEST(QMBuildFolderCleanUITests, CleanFromTheControlKeepsDependenciesAndCancelRunsNothing) {
    qmtest::AppStateFixture f;
    auto p = qmtest::project("alpha", 8080, f.state / "alpha");
    // The compiled output and the dependencies lie in separate folders under .build, so the test
    // can see which of them a clean removes.
    makeBuildFolder(p.path, 3'000'000, 1'000'000);
    f.model->setProjects({p});
    QWidget window;
    auto* menu = new QMBuildFolderCleanMenu(*f.model, p, &window);
    window.show();

    // Cancel: nothing goes, and the next ask starts afresh.
    menu->ask(Depth::reset);
    auto* box = waitForBox(menu, "buildFolderCleanConfirmation");
    ASSERT_TRUE(box);
    EXPECT_EQ(qmtest::shownText(box->text()), "Reset \u201C" "alpha\u201D\u2019s build folder?");
    // Measured just now, so the size is the folder's.
    const auto measured = f.model->buildFolderUsage().at(p.id);
    // At least, not exactly: the measured size may be more than the length of the file written
    // above. The box is therefore compared with the model's measured total, not with a fixed
    // number.
    EXPECT_GE(measured.buildProducts, 3'000'000);
    EXPECT_TRUE(qmtest::shownText(box->informativeText()).startsWith("Frees " + QMBuildFolderText::size(measured.total) + "."));
    box->button(QMessageBox::Cancel)->click();
    // The file exists before and after, so the check would pass at once. The pause gives a reset
    // that wrongly went ahead time to remove it.
    qmtest::spin(std::chrono::milliseconds(100));
    EXPECT_TRUE(fs::exists(p.path / ".build/x86_64-unknown-linux-gnu/debug/App"));

    // A plain click takes the main action, which is the clean while there is compiled output. That
    // a box appears again also shows that the cancelled request isn't still pending.
    menu->click();
    box = waitForBox(menu, "buildFolderCleanConfirmation");
    ASSERT_TRUE(box);
    EXPECT_EQ(qmtest::shownText(box->text()), "Clean the build folder of \u201C" "alpha\u201D?");
    click(box, "Clean");
    ASSERT_TRUE(qmtest::runUntil([&] { return !fs::exists(p.path / ".build/x86_64-unknown-linux-gnu"); }));
    EXPECT_TRUE(fs::exists(p.path / ".build/checkouts/vapor/Package.swift"));
    // Everything went well and the control did not ask to be told.
    ASSERT_TRUE(qmtest::runUntil([&] { return f.model->cleaningBuildFolderIDs().empty(); }));
    // An outcome box could come a little after the cleaning mark is gone, so its absence is judged
    // only after a pause. The search covers all descendants of the window, including boxes that
    // belong to the control.
    qmtest::spin(std::chrono::milliseconds(100));
    EXPECT_FALSE(window.findChild<QMessageBox*>("buildFolderCleanOutcome"));
    // Only dependencies are left: the control now offers the reset alone.
    ASSERT_TRUE(qmtest::runUntil([&] { return menu->offersOnlyReset(); }));
}

TEST(QMBuildFolderCleanUITests, ANewRequestReplacesTheOneBeingAskedAndAGoneParentAsksNothing) {
    qmtest::AppStateFixture f;
    auto p = qmtest::project("alpha", 8080, f.state / "alpha");
    makeBuildFolder(p.path, 1000, 0);
    f.model->setProjects({p});
    QWidget window;
    window.show();
    QMBuildFolderClean::confirm(&window, *f.model, request({p}, Depth::clean));
    auto* first = waitForBox(&window, "buildFolderCleanConfirmation");
    ASSERT_TRUE(first);
    // Turns null when the box is deleted. A raw pointer couldn't tell that, and a new box might
    // even get the same address.
    QPointer<QMessageBox> gone(first);
    QMBuildFolderClean::confirm(&window, *f.model, request({p}, Depth::reset));
    // Both boxes have the same object name, so finding one isn't enough: the first must be gone
    // and the visible one must carry the reset's title.
    ASSERT_TRUE(qmtest::runUntil([&] {
        auto* box = window.findChild<QMessageBox*>("buildFolderCleanConfirmation");
        return !gone && box && box->isVisible() && qmtest::shownText(box->text()).startsWith("Reset");
    }));

    // A parent that goes while the folder is measured never asks.
    auto* parent = new QWidget(&window);
    // The call returns before the measuring is done, so the parent can be deleted in between.
    // Whatever runs on afterwards must not use the bare pointer.
    QMBuildFolderClean::confirm(parent, *f.model, request({p}, Depth::clean));
    delete parent;
    // Leaves the measuring time to finish and reach the point where it would have asked. The file
    // still being there shows that nothing was cleaned without a question.
    qmtest::spin(std::chrono::milliseconds(200));
    EXPECT_TRUE(fs::exists(p.path / ".build/x86_64-unknown-linux-gnu/debug/App"));
}

TEST(QMBuildFolderCleanUITests, TheDaemonCleansAndTheOutcomeSaysWhatWasFreedOrWhyNot) {
    DaemonFixture f;
    // The daemon has to listen before the client connects to its socket below.
    auto daemon = f.startListening();
    QMKitThread kit;
    // Built by hand so that its files lie in the daemon fixture's state folder, and declared after
    // the kit thread so that it is destroyed before it.
    auto state = std::make_unique<QMAppViewModel>(
        std::make_shared<QMPersistenceService>(f.state / "config.json"),
        std::make_shared<QMSidebarLayoutStore>(f.state.path()),
        std::make_shared<QMUpdateCheckStore>(f.state / "package-updates.json"),
        std::make_shared<QMPackageSnapshots>(f.state / "PackageSnapshots"));
    // The model and the client backend share one executor, which is set before the model is
    // connected.
    state->setKitExecutor(kit.executor());
    auto backend = qmtest::runOnGui(QMDaemonClientBackend::connect(f.socketPath, kit.executor()));
    qmtest::runOnGui(state->connectToDaemon(backend));

    const auto good = f.state / "projects/good one";
    const auto odd = f.state / "projects/odd";
    const auto manifest = qmtest::readFile(qmtest::fixturesDir() / "projects/hello-vapor/Package.swift");
    qmtest::writeFile(good / "Package.swift", manifest);
    qmtest::writeFile(odd / "Package.swift", manifest);
    makeBuildFolder(good, 2'000'000, 1'000'000);
    // A plain file where the folder should be gives exactly one failure that does not depend on
    // timing or permissions.
    qmtest::writeFile(odd / ".build", "not a folder");
    state->addProject(good);
    state->addProject(odd);
    // The projects arrive through the daemon after addProject has returned. The request below
    // copies the list, so it has to be complete by then.
    ASSERT_TRUE(qmtest::runUntil([&] { return state->projects().size() == 2; }));

    QWidget window;
    window.show();
    QMBuildFolderClean::confirm(&window, *state, request(state->projects(), Depth::reset, true, 0, true));
    auto* box = waitForBox(&window, "buildFolderCleanConfirmation");
    ASSERT_TRUE(box);
    EXPECT_EQ(qmtest::shownText(box->text()), "Reset 2 Build Folders?");
    click(box, "Reset");

    auto* outcome = waitForBox(&window, "buildFolderCleanOutcome");
    ASSERT_TRUE(outcome);
    EXPECT_EQ(qmtest::shownText(outcome->text()), "Couldn\u2019t clean 1 build folder");
    EXPECT_TRUE(qmtest::shownText(outcome->informativeText()).startsWith("Freed ")) << qmtest::shownText(outcome->informativeText()).toStdString();
    // Both projects share one manifest and get their names when they are added, so the name is
    // looked up by path instead of being assumed.
    std::string oddName;
    for (const auto& p : state->projects())
        if (p.path == odd) oddName = p.name;
    EXPECT_TRUE(qmtest::shownText(outcome->informativeText()).endsWith(
        "\n\n" + QString::fromStdString(oddName) +
        ": The project\u2019s .build isn\u2019t a folder, so Quillmere left it alone."))
        << qmtest::shownText(outcome->informativeText()).toStdString();
    // A reset takes the dependencies too, so the whole folder is gone, while the odd project's
    // file is left as it was.
    EXPECT_FALSE(fs::exists(good / ".build"));
    EXPECT_TRUE(fs::is_regular_file(odd / ".build"));
    // Closed before the next round, which waits for a visible box of the same name and must not
    // take this one for its own.
    click(outcome, "OK");

    // Nothing left to clean: the announced outcome says so.
    QMBuildFolderClean::confirm(&window, *state, request({state->projects().at(0)}, Depth::clean, true, 0, true));
    box = waitForBox(&window, "buildFolderCleanConfirmation");
    ASSERT_TRUE(box);
    EXPECT_EQ(qmtest::shownText(box->informativeText()), "Nothing has been built here, so there\u2019s nothing to clean.");
    // The box still lets the user go on with nothing to clean. That is no failure: zero bytes
    // freed and nobody skipped gives the announced "Nothing to clean".
    click(box, "Clean");
    outcome = waitForBox(&window, "buildFolderCleanOutcome");
    ASSERT_TRUE(outcome);
    EXPECT_EQ(qmtest::shownText(outcome->text()), "Nothing to clean");
    EXPECT_EQ(qmtest::shownText(outcome->informativeText()), "The next build recompiles from scratch.");

    // Disconnects while the kit thread still runs, because the backend works on that thread's
    // executor; only then is the thread stopped.
    state->disconnectFromDaemon();
    kit.stop();
}
