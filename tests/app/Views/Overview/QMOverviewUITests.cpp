// The overview tab, offscreen, over a recording stand-in for the daemon: the
// server controls' texts and action area for each status, the Open link, the
// sections that come and go, the publish sheet, the quick actions (the
// desktop's launchers started as recording programs, the project folder's
// awkward name arriving as one argument), and a running package update's
// progress with an injected clock, cancelled from the section.

#include "Views/Overview/QMOverviewQuickActionsSection.hpp"
#include "Views/Overview/QMOverviewTab.hpp"
#include "Views/Overview/QMServerControls.hpp"

#include "Models/QMBuildExpectationTexts.hpp"
#include "Services/Async/QMKitThread.hpp"
#include "Services/Launchers/QMWorkspace.hpp"

#include "../ProjectDetail/QMDetailTestFixture.hpp"
#include "QMAppTestSupport.hpp"

#include <gtest/gtest.h>

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using S = QMServerStatus;

namespace {

// A name that finds no child counts as not shown, so a renamed child would still satisfy an
// expectation of false. isHidden() asks about the widget's own hidden flag; isVisible() would be
// false for every child here, because a parent such as the controls is never put on screen.
bool shown(QWidget* parent, const char* name) {
    auto* widget = parent->findChild<QWidget*>(name);
    return widget && !widget->isHidden();
}

}  // namespace

TEST(QMOverviewUITests, ServerControlsTellTheStatusAndOfferItsActions) {
    qmtest::DetailFixture x;
    auto projects = x.connect({"alpha"});
    auto& p = projects[0];
    // One widget serves the whole table, so each row also checks that a status change updates
    // controls that already exist, including hiding what the row before had shown.
    QMServerControls controls(p, x.state(), *x.state().serverViewModel(p));
    struct Case {
        S status;
        std::optional<std::string> error;
        const char* text;
        bool progress, start, stop, restart, open;
    };
    // The two error rows differ only in the message: without one the label falls back to "Error",
    // with one the message itself is the label. Stop is offered while building but not while
    // starting or stopping.
    const Case cases[] = {
        {S::stopped, {}, "Stopped", false, true, false, false, false},
        {S::starting, {}, "Starting\u2026", true, false, false, false, false},
        {S::building, {}, "Building\u2026", true, false, true, false, false},
        {S::running, {}, "Running on port 8080", false, false, true, true, true},
        {S::stopping, {}, "Stopping\u2026", true, false, false, false, false},
        {S::error, {}, "Error", false, true, false, false, false},
        {S::error, "error: fatalError", "error: fatalError", false, true, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        x.setStatus(p, c.status, c.error);
        EXPECT_EQ(controls.statusLabel(), QString::fromUtf8(c.text));
        EXPECT_EQ(shown(&controls, "serverProgress"), c.progress);
        EXPECT_EQ(shown(&controls, "serverStart"), c.start);
        EXPECT_EQ(shown(&controls, "serverStop"), c.stop);
        EXPECT_EQ(shown(&controls, "serverRestart"), c.restart);
        EXPECT_EQ(shown(&controls, "serverOpen"), c.open);
        // The build timer only while building with a start time (none here).
        EXPECT_FALSE(shown(&controls, "buildTimer"));
    }

    // Each button reaches the daemon.
    x.setStatus(p, S::stopped);
    // The status was put back to stopped first, since the table ends on an error row. The command
    // reaches the backend asynchronously, hence runUntil instead of an immediate check.
    controls.findChild<QPushButton*>("serverStart")->click();
    ASSERT_TRUE(qmtest::runUntil([&] { return x.starts() == 1; }));
    // A start records when the build began: the timer runs while it builds.
    x.setStatus(p, S::building);
    // The table's building row had no timer; the difference now is the start made through the
    // button. The timer therefore needs both the building status and a recorded start.
    EXPECT_TRUE(shown(&controls, "buildTimer"));
    EXPECT_EQ(controls.findChild<QLabel*>("buildTimer")->toolTip(), "Time since this build started");
    x.setStatus(p, S::running);
    EXPECT_FALSE(shown(&controls, "buildTimer"));
    controls.findChild<QPushButton*>("serverRestart")->click();
    ASSERT_TRUE(qmtest::runUntil([&] { return x.backend->sentOf<QMDaemonCommand::RestartServer>().size() == 1; }));
    controls.findChild<QPushButton*>("serverStop")->click();
    ASSERT_TRUE(qmtest::runUntil([&] { return x.backend->sentOf<QMDaemonCommand::StopServer>().size() == 1; }));

    EXPECT_EQ(QMServerControls::elapsed(0s), "0:00");
    // 725s is 12 minutes and 5 seconds. Hours appear only once there are some: 3723s is 1 hour, 2
    // minutes and 3 seconds, with the minutes then padded to two digits. A negative span reads as
    // zero.
    EXPECT_EQ(QMServerControls::elapsed(725s), "12:05");
    EXPECT_EQ(QMServerControls::elapsed(3723s), "1:02:03");
    EXPECT_EQ(QMServerControls::elapsed(-5s), "0:00");
}

TEST(QMOverviewUITests, AnUnreachableFolderIsTestedAfreshOnEveryRedraw) {
    qmtest::DetailFixture x;
    auto projects = x.connect({"alpha"});
    auto p = projects[0];
    x.setStatus(p, S::error, "boom");
    QMServerControls controls(p, x.state(), *x.state().serverViewModel(p));
    // The folder really has to go, since listing the project as unreachable is not enough by
    // itself to call it missing. p.path keeps the old name, which now leads nowhere.
    fs::rename(p.path, p.path.string() + "-moved");
    x.state().setUnreachableProjectIDs({p.id});
    // The status is still error with "boom", so a missing folder takes precedence over the
    // daemon's message, and Start is disabled with it.
    EXPECT_EQ(controls.statusLabel(), "Stopped \u2014 the project folder is missing");
    EXPECT_FALSE(controls.findChild<QPushButton*>("serverStart")->isEnabled());
    // Back again: the next redraw says "Stopped" though the set still lists it.
    fs::rename(p.path.string() + "-moved", p.path);
    x.setStatus(p, S::stopped);
    EXPECT_EQ(controls.statusLabel(), "Stopped");
    EXPECT_TRUE(controls.findChild<QPushButton*>("serverStart")->isEnabled());
}

TEST(QMOverviewUITests, OpenHandsTheProjectsAddressToTheBrowser) {
    qmtest::DetailFixture x;
    auto projects = x.connect({"alpha"});
    // A copy, so the domains assigned below stay out of the application's state and reach the
    // controls through setProject alone.
    auto p = projects[0];
    x.setStatus(p, S::running);
    QMServerControls controls(p, x.state(), *x.state().serverViewModel(p));
    std::vector<QString> opened;
    // Takes the place of the real launcher, so clicks are recorded and no browser starts.
    // Returning true reports that the address was opened.
    controls.launchers.openURL = [&](const QUrl& url) {
        opened.push_back(url.toString());
        return true;
    };
    struct Case {
        bool routing;
        std::optional<QMDomain> domain;
        const char* help;
        const char* url;
    };
    // The domain is used only when routing is on and the project has one; otherwise the address is
    // localhost with the server's port. The domain's last field chooses https or http, and its
    // port 8080 never appears in the address.
    const Case cases[] = {
        {false, std::nullopt, "Open localhost:8080 in your browser", "http://localhost:8080"},
        {false, QMDomain{QMUUID::random(), "shop.test", 8080, true}, "Open localhost:8080 in your browser",
         "http://localhost:8080"},
        {true, std::nullopt, "Open localhost:8080 in your browser", "http://localhost:8080"},
        {true, QMDomain{QMUUID::random(), "shop.test", 8080, true}, "Open shop.test in your browser", "https://shop.test"},
        {true, QMDomain{QMUUID::random(), "shop.test", 8080, false}, "Open shop.test in your browser", "http://shop.test"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        x.state().setTestRoutingEnabled(c.routing);
        p.domain = c.domain;
        controls.setProject(p);
        // Looked up again after setProject, so the check does not depend on the redraw keeping the
        // same button.
        auto* open = controls.findChild<QToolButton*>("serverOpen");
        EXPECT_EQ(qmtest::shownText(open->toolTip()), c.help);
        opened.clear();
        open->click();
        // Comparing the whole list also catches a click that opens the address twice.
        EXPECT_EQ(opened, std::vector<QString>{QString::fromLatin1(c.url)});
    }
    // Only http and https addresses ever reach the browser.
    for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "ftp://host/", "http://", "about:blank"})
        EXPECT_FALSE(QMWorkspace::isBrowsable(QUrl(QString::fromLatin1(refused)))) << refused;
    for (const char* allowed : {"http://localhost:8080", "https://shop.test"})
        EXPECT_TRUE(QMWorkspace::isBrowsable(QUrl(QString::fromLatin1(allowed)))) << allowed;
}

TEST(QMOverviewUITests, SectionsComeAndGoWithWhatTheyShow) {
    qmtest::DetailFixture x;
    auto projects = x.connect({"alpha"});
    auto p = projects[0];
    QMOverviewTab tab(p, x.state(), *x.state().serverViewModel(p));
    tab.show();
    // Asks for the section's own hidden flag, so a section scrolled out of view still counts as
    // visible.
    auto visible = [&](const char* name) { return !tab.section(QString::fromLatin1(name))->isHidden(); };
    // Always there, in order.
    for (const char* name : {"server", "commands", "console", "quickActions", "project", "versions", "publish"})
        EXPECT_TRUE(visible(name)) << name;
    // A first build shows its note in the Server section while it builds.
    qmtest::runOnGui(x.state().serverViewModel(p)->start(p));
    // The expected text comes from the same model as the note, so the test follows the wording
    // instead of fixing it. It is asserted because it is dereferenced below.
    const auto explanation = QMBuildExpectationTexts::explanation(x.state().serverViewModel(p)->buildExpectation());
    ASSERT_TRUE(explanation);
    x.setStatus(p, S::building);
    EXPECT_FALSE(tab.findChild<QLabel*>("buildNote")->isHidden());
    EXPECT_EQ(tab.findChild<QLabel*>("buildNote")->text().toStdString(), *explanation);
    // Share only while running.
    for (auto status : {S::stopped, S::starting, S::building, S::stopping, S::error}) {
        x.setStatus(p, status);
        EXPECT_FALSE(visible("share")) << static_cast<int>(status);
    }
    x.setStatus(p, S::running);
    EXPECT_TRUE(visible("share"));
    // And while a share lives, whatever the status, so that it can always be stopped.
    auto* serverVM = x.state().serverViewModel(p);
    // Stopping hides the section when nothing is shared, as the loop above showed, so what keeps
    // it visible here can only be the share's state.
    x.setStatus(p, S::stopping);
    for (auto live : {QMShareState::connecting(), QMShareState::shared("https://s.share.example")}) {
        serverVM->setShareState(live);
        EXPECT_TRUE(visible("share"));
    }
    // A failed share is not a live one: there is nothing left to stop, so the status decides
    // again.
    serverVM->setShareState(QMShareState::failed("gone"));
    EXPECT_FALSE(visible("share"));
    serverVM->setShareState(QMShareState::idle());
    x.setStatus(p, S::running);

    // Uptime and PID only with a start time and a process id.
    EXPECT_TRUE(tab.findChild<QWidget*>("uptimeRow")->isHidden());
    EXPECT_TRUE(tab.findChild<QWidget*>("pidRow")->isHidden());
    // The record behind setStatus left both rows hidden, so this one is filled in by hand with a
    // process id and a start 125 seconds ago.
    auto running = qmtest::server(p, S::running);
    running.pid = 4242;
    running.startedAt = qm::date::now() - 125s;
    x.state().serverViewModel(p)->setServer(running);
    EXPECT_FALSE(tab.findChild<QWidget*>("uptimeRow")->isHidden());
    EXPECT_FALSE(tab.findChild<QWidget*>("pidRow")->isHidden());
    // 125s is 2 minutes and 5 seconds. The second value is 10860s, exactly 3 hours and 1 minute,
    // and no zero seconds are written out.
    EXPECT_EQ(QMOverviewTab::uptime(125s), "2 min, 5 sec");
    EXPECT_EQ(QMOverviewTab::uptime(3 * 3600s + 60s), "3 hr, 1 min");
    // No build note outside a build.
    EXPECT_TRUE(tab.findChild<QLabel*>("buildNote")->isHidden());

    // Database and Redis only when the project's record is found.
    EXPECT_FALSE(visible("database"));
    EXPECT_FALSE(visible("redis"));
    auto db = qmtest::database("shop", QMDatabaseType::postgresql);
    auto cache = qmtest::database("cache", QMDatabaseType::redis);
    // The project links to its databases by id only. The records are handed over later, which
    // separates a dangling link from a found one.
    p.databaseID = db.id;
    p.redisID = cache.id;
    tab.setProject(p);
    EXPECT_FALSE(visible("database"));  // linked, but no such record
    EXPECT_FALSE(visible("redis"));
    // Nothing calls setProject after this, so the tab has to react to the change of records by
    // itself.
    x.state().setDatabases({db, cache});
    EXPECT_TRUE(visible("database"));
    EXPECT_TRUE(visible("redis"));
    // Top to bottom in the form's order.
    tab.resize(800, 3000);
    qmtest::spin(20ms);
    // Starts below zero so that a first section at y 0 passes.
    int last = -1;
    for (const char* name : {"server", "share", "commands", "console", "quickActions", "project", "versions", "database",
                             "redis", "publish"}) {
        const int y = tab.section(QString::fromLatin1(name))->y();
        EXPECT_GT(y, last) << name;
        last = y;
    }
    // The project still carries the database's id; losing the record is enough to hide the
    // section, and Redis is unaffected.
    x.state().setDatabases({cache});
    EXPECT_FALSE(visible("database"));
    EXPECT_TRUE(visible("redis"));
}

TEST(QMOverviewUITests, ThePublishSheetOpensWhenAskedAndResetsTheFlagWhenClosed) {
    qmtest::DetailFixture x;
    auto projects = x.connect({"alpha"});
    auto p = projects[0];
    QMOverviewTab tab(p, x.state(), *x.state().serverViewModel(p));
    tab.show();
    tab.state().setShowPublish(true);
    auto* sheet = tab.publishSheet();
    ASSERT_TRUE(sheet);
    sheet->reject();
    // Closing takes effect through the event loop, so both the flag and the sheet pointer are
    // waited for. The next request depends on the flag being false again.
    ASSERT_TRUE(qmtest::runUntil([&] { return !tab.state().showPublish() && !tab.publishSheet(); }));
    tab.state().setShowPublish(true);
    EXPECT_TRUE(tab.publishSheet());
}

namespace {

// Recording stand-ins for xdg-open and the terminal on PATH; a project folder
// whose name a shell would misread.
struct LauncherFixture {
    // Must stay the first member: the ones below build their values from it, and members are
    // initialised in the order they are declared.
    qmtest::TempDir root{"qm-quick-actions"};
    qmtest::ScopedEnv dataHome{"XDG_DATA_HOME", (root / "data").string()};
    // Neither this folder nor the data folder above is created, so the desktop's own launcher
    // entries cannot influence which program is picked.
    qmtest::ScopedEnv dataDirs{"XDG_DATA_DIRS", (root / "nodata").string()};
    // Only the recording programs can be found by name. That is why their script calls /bin/mv by
    // its full path.
    qmtest::ScopedEnv path{"PATH", (root / "bin").string()};
    // Inherited by the started programs, which read it to learn where to write.
    qmtest::ScopedEnv records{"QM_TEST_RECORDS", (root / "records").string()};

    LauncherFixture() {
        fs::create_directories(root / "bin");
        fs::create_directories(root / "records");
        for (const char* name : {"xdg-open", "x-terminal-emulator"}) {
            auto program = root / "bin" / name;
            // Writes one "arg:" line per argument and a final "cwd:" line. The shell's process id
            // in the file name keeps several starts apart, and writing to a .tmp file before
            // renaming it means that a reader never sees half a record.
            qmtest::writeFile(program, std::string("#!/bin/sh\nout=\"$QM_TEST_RECORDS/") + name +
                                           ".$$\"\n{ for a in \"$@\"; do printf 'arg:%s\\n' \"$a\"; done; "
                                           "printf 'cwd:%s\\n' \"$(pwd)\"; } > \"$out.tmp\"\n/bin/mv \"$out.tmp\" \"$out\"\n");
            ::chmod(program.c_str(), 0755);
        }
    }

    // The argument lists of each start of `name`, once `count` have finished.
    std::vector<std::vector<std::string>> recorded(const std::string& name, std::size_t count) {
        // Finished records only: the name must be followed by a dot, and files still being written
        // end in .tmp.
        auto files = [&] {
            std::vector<fs::path> list;
            for (const auto& entry : fs::directory_iterator(root / "records"))
                if (entry.path().filename().string().rfind(name + ".", 0) == 0 &&
                    entry.path().extension() != ".tmp")
                    list.push_back(entry.path());
            return list;
        };
        // The count is cumulative, because records are never removed: a second xdg-open start is
        // awaited with 2. A timeout is only noted here, so callers assert the size before
        // indexing.
        EXPECT_TRUE(qmtest::runUntil([&] { return files().size() >= count; }, 10s)) << name;
        std::vector<std::vector<std::string>> runs;
        for (const auto& file : files()) {
            std::vector<std::string> lines;
            std::istringstream stream(qmtest::readFile(file));
            for (std::string line; std::getline(stream, line);) lines.push_back(line);
            runs.push_back(lines);
        }
        return runs;
    }
};

}  // namespace

TEST(QMOverviewUITests, QuickActionsStartTheDesktopsProgramsWithTheFolderAsOneArgument) {
    qmtest::DetailFixture x;
    auto projects = x.connect({"alpha"});
    auto p = projects[0];
    LauncherFixture l;
    // Spaces, both kinds of quotes and a command substitution: splitting or expanding the name
    // anywhere on the way would change the recorded argument.
    p.path = l.root / "my \"quoted\" project $(touch pwned) 'x'";
    fs::create_directories(p.path);
    QMOverviewState state;
    QMOverviewQuickActionsSection section(p, x.state(), *x.state().serverViewModel(p), state);

    // "Open in Browser" only while running.
    auto* browser = section.action("Open in Browser");
    EXPECT_FALSE(browser->isEnabled());
    for (const char* always : {"Open in Editor", "Open in Terminal", "Show in Files", "Update Packages"})
        EXPECT_TRUE(section.action(always)->isEnabled()) << always;
    x.setStatus(p, S::running);
    EXPECT_TRUE(browser->isEnabled());

    section.action("Show in Files")->click();
    auto finder = l.recorded("xdg-open", 1);
    ASSERT_EQ(finder.size(), 1u);
    EXPECT_EQ(finder[0][0], "arg:" + p.path.string());
    EXPECT_EQ(finder[0].size(), 2u);  // one argument, then the working folder

    section.action("Open in Terminal")->click();
    auto terminal = l.recorded("x-terminal-emulator", 1);
    ASSERT_EQ(terminal.size(), 1u);
    // The folder reaches the terminal as its working folder. That is the last line of a record,
    // whatever arguments come before it.
    EXPECT_EQ(terminal[0].back(), "cwd:" + p.path.string());

    section.action("Open in Editor")->click();
    auto opened = l.recorded("xdg-open", 2);
    ASSERT_EQ(opened.size(), 2u);
    bool editor = false;
    // The earlier "Show in Files" record is still there and directory iteration has no fixed
    // order, so the run is searched for by its content. The editor is handed the manifest, not the
    // folder.
    for (const auto& run : opened) editor |= run[0] == "arg:" + (p.path / "Package.swift").string();
    EXPECT_TRUE(editor);

    browser->click();
    auto all = l.recorded("xdg-open", 3);
    ASSERT_EQ(all.size(), 3u);
    bool url = false;
    // No domain is set, so the address is localhost with the running server's port.
    for (const auto& run : all) url |= run[0] == "arg:http://localhost:8080";
    EXPECT_TRUE(url);
    // Nothing ran the folder's name as a command.
    EXPECT_FALSE(fs::exists(l.root / "pwned"));
    EXPECT_FALSE(fs::exists(p.path / "pwned"));
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST(QMOverviewUITests, ARunningUpdateShowsItsProgressAndCanBeCancelled) {
    qmtest::DetailFixture x;
    QMKitThread kit;
    // Set before connecting, so that the model's work finds this executor from the start.
    x.state().setKitExecutor(kit.executor());
    auto projects = x.connect({"alpha"});
    auto p = projects[0];
    qmtest::writeFile(p.path / "Package.swift", "// swift-tools-version:5.9\n");
    // A toolchain whose update prints a line and then waits.
    auto toolchain = x.f.state / "waiting-toolchain";
    fs::create_directories(toolchain / "usr/bin");
    // exec turns the shell into sleep, so the started process itself is the one waiting and no
    // child outlives it. Its 30 seconds exceed the 15 allowed for the cancellation below, so an
    // update that merely ran out would not pass for a cancelled one.
    qmtest::writeFile(toolchain / "usr/bin/swift",
                      "#!/bin/sh\necho 'Fetching https://github.com/vapor/vapor.git'\nexec /bin/sleep 30\n");
    ::chmod((toolchain / "usr/bin/swift").c_str(), 0755);
    auto* model = x.state().serverViewModel(p);
    // The captured path lives in the closure and not in the coroutine's frame, so the function
    // stored here must not be replaced while a call is under way.
    model->packageToolchain = [toolchain](QMProject) -> qm::async<std::optional<fs::path>> { co_return toolchain; };

    QMOverviewState state;
    QMOverviewQuickActionsSection section(p, x.state(), *model, state);
    QMDate clock = qm::date::now();
    // Reads the variable by reference: assigning to clock and calling refresh() is all it takes to
    // move the section's time.
    section.now = [&clock] { return clock; };
    EXPECT_TRUE(section.findChild<QWidget*>("packageUpdateProgress")->isHidden());

    // Without a start time yet: "Updating packages…" and 0s.
    model->setIsUpdatingPackages(true);
    EXPECT_FALSE(section.findChild<QWidget*>("packageUpdateProgress")->isHidden());
    EXPECT_EQ(qmtest::shownText(section.findChild<QLabel*>("packageUpdateStatus")->toolTip()), "Updating packages\u2026");
    EXPECT_EQ(section.findChild<QLabel*>("packageUpdateElapsed")->text(), "0s");
    EXPECT_FALSE(section.action("Update Packages")->isEnabled());
    // Cleared before the real run, because the flag disables the button and a click on a disabled
    // button does nothing.
    model->setIsUpdatingPackages(false);

    section.action("Update Packages")->click();
    ASSERT_TRUE(qmtest::runUntil([&] { return model->packageUpdateStatus().has_value(); }, 15s));
    // The line printed by the toolchain is shortened to the repository's name:
    // ".../vapor/vapor.git" becomes "vapor".
    EXPECT_EQ(qmtest::shownText(section.findChild<QLabel*>("packageUpdateStatus")->toolTip()), "Fetching vapor");
    // Taken from the model, which stamps the start itself, so the ticks below are exact offsets
    // however long the program took to print.
    const auto started = *model->packageUpdateStartedAt();
    struct Tick {
        std::chrono::seconds after;
        const char* elapsed;
        bool note;
    };
    // The note appears at 60 seconds, not at 59. The last tick puts the clock before the start:
    // the time stops at 0s and the note goes away again.
    for (const auto& tick : {Tick{59s, "59s", false}, Tick{60s, "60s", true}, Tick{-30s, "0s", false}}) {
        clock = started + tick.after;
        section.refresh();
        EXPECT_EQ(section.findChild<QLabel*>("packageUpdateElapsed")->text(), tick.elapsed);
        EXPECT_EQ(shown(&section, "packageUpdateNote"), tick.note);
    }
    section.findChild<QPushButton*>("packageUpdateCancel")->click();
    ASSERT_TRUE(qmtest::runUntil([&] { return !model->isUpdatingPackages(); }, 15s));
    EXPECT_TRUE(section.findChild<QWidget*>("packageUpdateProgress")->isHidden());
    // A cancellation is not reported as a failure, although the program was cut short.
    EXPECT_TRUE(section.findChild<QLabel*>("packageUpdateError")->isHidden());
    EXPECT_TRUE(section.action("Update Packages")->isEnabled());
    // Reached only after the update has ended, so no package work is still waiting on the thread
    // when it stops.
    kit.stop();
}
