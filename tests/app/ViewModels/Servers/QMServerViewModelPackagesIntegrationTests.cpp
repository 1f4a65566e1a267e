// A project's package dependencies through its server model, with real child
// processes (the stand-in toolchain, or small scripts in its place) and real
// git: update, snapshot and revert, failures and cancelling, and the commit of
// a changed Package.resolved.

#include "ViewModels/Servers/QMServerViewModel.hpp"

#include "Services/Async/QMKitThread.hpp"
#include "Services/Projects/Packages/QMPackageUpdateChecker.hpp"
#include "Services/Projects/Packages/QMPackageVersions.hpp"
#include "Services/Support/QMDefaults.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"

#include "../../../daemon/QuillmeredTestSupport.hpp"
#include "QMAppTestSupport.hpp"
#include "../QMAppViewModelTestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// The text of a lock file with vapor as its one pin. Only the version varies and the rest is
// fixed, so the tests can compare whole files as strings.
std::string resolved(const std::string& vaporVersion) {
    return "{\n  \"pins\" : [\n    {\n      \"identity\" : \"vapor\",\n      \"kind\" : \"remoteSourceControl\",\n"
           "      \"location\" : \"https://github.com/vapor/vapor.git\",\n      \"state\" : {\n"
           "        \"revision\" : \"1a5f8c9f2d9b1e0c6a3d7e4f5b8c2a1d0e9f8b7c\",\n        \"version\" : \"" +
           vaporVersion + "\"\n      }\n    }\n  ],\n  \"version\" : 2\n}\n";
}

// A toolchain folder whose swift is the given shell script.
fs::path scriptToolchain(const fs::path& folder, const std::string& script) {
    fs::create_directories(folder / "usr/bin");
    // The first line lets the system start the script as a program; that also needs the execute
    // permission, which a newly written file does not have and which is set next.
    qmtest::writeFile(folder / "usr/bin/swift", "#!/bin/sh\n" + script);
    ::chmod((folder / "usr/bin/swift").c_str(), 0755);
    return folder;
}

// Returns what git printed, with its errors mixed in by 2>&1, so a failing command shows in the
// compared text. The arguments pass through a shell, so callers quote them themselves, and the
// folder's path must not contain a single quote.
std::string git(const fs::path& folder, const std::string& arguments) {
    return commandOutput("git -C '" + folder.string() + "' " + arguments + " 2>&1");
}

struct Fixture {
    QMKitThread kit;  // first: the models below use its context until they go
    qmtest::AppStateFixture app;  // the snapshots go to its state folder
    fs::path folder = app.state / "Shop";
    QMProject project;
    QMServerViewModel* model = nullptr;
    // Read anew each time the model asks for its toolchain, so a test can put another one here
    // after the fixture is built.
    std::optional<fs::path> toolchain;

    Fixture() {
        app.model->setKitExecutor(kit.executor());
        fs::create_directories(folder);
        fs::copy_file(qmtest::fixturesDir() / "projects/hello-vapor/Package.swift", folder / "Package.swift");
        qmtest::writeFile(folder / "Package.resolved", resolved("4.89.0"));
        project = qmtest::project("Shop", 8080, folder);
        app.model->setProjects({project});
        model = app.model->serverViewModel(project);
        toolchain = app.state / "standin";
        fs::create_directories(*toolchain / "usr/bin");
        fs::create_symlink(qmtest::binaryDir() / "tests/fixtures/swift-toolchain/swift", *toolchain / "usr/bin/swift");
        model->packageToolchain = [this](QMProject) -> qm::async<std::optional<fs::path>> { co_return toolchain; };
    }
    // A destructor's body runs before the members go, so the thread has already stopped when the
    // models are destroyed, while the kit object itself is still there.
    ~Fixture() { kit.stop(); }

    void update() { qmtest::runOnGui(model->updatePackages(project, app.model.get())); }
    std::string lockFile() const { return qmtest::readFile(folder / "Package.resolved"); }
};

}  // namespace

TEST(QMServerViewModelPackagesTests, AnUpdateKeepsASnapshotThatARevertWritesBack) {
    Fixture f;
    qmtest::writeFile(f.app.state / "new.resolved", resolved("4.99.3"));
    qmtest::ScopedEnv newPins("STANDIN_SWIFT_RESOLVED", (f.app.state / "new.resolved").string());
    qmtest::ScopedEnv changes("STANDIN_SWIFT_PACKAGE_CHANGES", "~ vapor 4.89.0 -> vapor 4.99.3");
    std::vector<std::string> statuses;
    QObject::connect(f.model, &QMServerViewModel::packageStateChanged, [&] {
        // The signal can come again with the status unchanged, so a status equal to the last one
        // is not added twice.
        if (auto status = f.model->packageUpdateStatus(); status && (statuses.empty() || statuses.back() != *status))
            statuses.push_back(*status);
    });

    f.update();
    EXPECT_EQ(f.lockFile(), resolved("4.99.3"));
    EXPECT_FALSE(f.model->packageUpdateError());
    EXPECT_EQ(f.model->packageUpdateSuccess(), "Packages updated");
    EXPECT_FALSE(f.model->isUpdatingPackages());
    EXPECT_FALSE(f.model->packageUpdateStatus());
    EXPECT_FALSE(f.model->packageUpdateStartedAt());
    EXPECT_FALSE(f.model->pendingResolvedCommit());  // no git repository
    // The live line names the package, not its address.
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Updating vapor"), statuses.end());
    // The closing check is recorded in the application state.
    EXPECT_TRUE(f.app.model->updateChecks().contains(f.project.id));
    ASSERT_EQ(f.model->packageSnapshots().size(), 1u);
    // A copy and not a reference, because the revert below changes the model's list while this
    // snapshot is still needed.
    const auto before = f.model->packageSnapshots().front();
    EXPECT_EQ(qmtest::readFile(before.url), resolved("4.89.0"));
    // Snapshots are named by the second they were taken in.
    qmtest::spin(std::chrono::milliseconds(1100));

    qmtest::runOnGui(f.model->revertPackages(f.project, before, f.app.model.get()));
    EXPECT_FALSE(f.model->packageRevertError());
    EXPECT_EQ(f.lockFile(), resolved("4.89.0"));
    EXPECT_EQ(f.model->packageUpdateSuccess(), "Packages reverted");
    EXPECT_FALSE(f.model->isRevertingPackages());
    // The revert kept what it replaced, so it can be undone too.
    ASSERT_EQ(f.model->packageSnapshots().size(), 2u);
    // The newest snapshot comes first: it holds 4.99.3, the version that the revert replaced.
    EXPECT_EQ(qmtest::readFile(f.model->packageSnapshots().front().url), resolved("4.99.3"));
}

TEST(QMServerViewModelPackagesTests, RevertingToTheOldestOfTenSnapshotsRestoresItThoughItIsPrunedOnTheWay) {
    Fixture f;
    // A day back and then one minute apart: each snapshot gets its own name, and all are older
    // than the one the revert will take.
    const auto start = qm::date::now() - std::chrono::hours(24);
    for (int i = 0; i < QMPackageSnapshots::keepCount; ++i) {
        // With i from 0 to 9 this gives the versions 4.80.0 to 4.89.0, so the oldest snapshot is
        // the one with 4.80.0.
        qmtest::writeFile(f.folder / "Package.resolved", resolved("4.8" + std::to_string(i) + ".0"));
        f.model->snapshotStore().snapshot(f.project.id, f.folder, start + std::chrono::minutes(i));
    }
    qmtest::writeFile(f.folder / "Package.resolved", resolved("4.99.3"));
    // The snapshots were made directly in the store, so the model has to read its list again
    // before it shows them.
    qmtest::runOnGui(f.model->refreshPackageSnapshots(f.project.id));
    ASSERT_EQ(f.model->packageSnapshots().size(), 10u);
    const auto oldest = f.model->packageSnapshots().back();

    // The revert first keeps the current 4.99.3, which makes eleven snapshots, and the store then
    // drops the oldest, the very one being restored. Its content therefore has to be read before
    // the new snapshot is taken, or there would be nothing left to write back.
    qmtest::runOnGui(f.model->revertPackages(f.project, oldest, f.app.model.get()));
    EXPECT_FALSE(f.model->packageRevertError()) << *f.model->packageRevertError();
    EXPECT_EQ(f.lockFile(), resolved("4.80.0"));
    // The snapshot taken before the restore pushed the chosen one out.
    EXPECT_FALSE(fs::exists(oldest.url));
    EXPECT_EQ(f.model->packageSnapshots().size(), 10u);
}

TEST(QMServerViewModelPackagesTests, AFailedUpdateShowsTheLastTwentyLinesOrItsExitStatus) {
    std::string manyLines;
    for (int i = 1; i <= 25; ++i) manyLines += "echo 'line " + std::to_string(i) + "'\n";
    std::string lastTwenty;
    // The last twenty of 25 lines are 6 to 25. The line break is put only between lines, because
    // the expected error has none at its end.
    for (int i = 6; i <= 25; ++i) {
        if (i > 6) lastTwenty += '\n';
        lastTwenty += "line ";
        lastTwenty += std::to_string(i);
    }
    // Each pair is a script and the error it should lead to. Printed output is shown as it is, the
    // exit status stands in when nothing was printed, and a failure to reach the host is put into
    // words instead of git's own lines.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {manyLines + "exit 1\n", lastTwenty},
        {"exit 1\n", "swift package update failed (exit 1)"},
        // Offline: the toolchain's git error is said in words.
        {"echo 'Updating https://github.com/vapor/vapor.git' >&2\n"
         "echo 'error: Failed to clone repository https://github.com/vapor/vapor.git:' >&2\n"
         "echo \"    fatal: unable to access 'https://github.com/vapor/vapor.git/': Could not resolve host: github.com\" >&2\n"
         "exit 1\n",
         "The project's packages couldn't be fetched, so they couldn't be updated (swift package update exited with "
         "code 1). Check this computer's internet connection, then try again."},
    };
    for (const auto& [script, error] : cases) {
        Fixture f;
        f.toolchain = scriptToolchain(f.app.state / "script", script);
        f.update();
        EXPECT_EQ(f.model->packageUpdateError(), error);
        EXPECT_FALSE(f.model->packageUpdateSuccess());
        EXPECT_FALSE(f.model->isUpdatingPackages());
        EXPECT_EQ(f.model->packageSnapshots().size(), 0u);  // only a success re-reads them
        // The snapshot is taken before swift runs, so it is in the store although the update
        // failed.
        EXPECT_EQ(f.model->snapshotStore().snapshots(f.project.id).size(), 1u);
    }
}

TEST(QMServerViewModelPackagesTests, ASecondUpdateWhileOneRunsDoesNothingAndCancellingEndsQuietly) {
    Fixture f;
    const auto log = f.app.state / "runs.log";
    // Each start adds a line to the log, so the log counts the runs. exec puts sleep in the
    // shell's place, so ending the process that was started does not leave a separate sleep
    // behind.
    f.toolchain = scriptToolchain(f.app.state / "slow", "echo run >> '" + log.string() +
                                                           "'\necho 'Fetching https://github.com/vapor/vapor.git'\n"
                                                           "exec sleep 30\n");
    bool finished = false;
    // Spawned and not awaited, so the test can go on while the update runs; finished is set when
    // the task has ended.
    auto first = QMTask::spawn(f.model->updatePackages(f.project, f.app.model.get()), [&] { finished = true; });
    // The script writes to the log before it prints this line, so once the status shows it, the
    // log is known to hold its run.
    ASSERT_TRUE(qmtest::runUntil([&] { return f.model->packageUpdateStatus() == "Fetching vapor"; }));
    EXPECT_TRUE(f.model->packageUpdateStartedAt());

    f.update();  // returns at once
    EXPECT_TRUE(f.model->isUpdatingPackages());
    // Still a single line: the second call did not start swift again.
    EXPECT_EQ(qmtest::readFile(log), "run\n");

    f.model->cancelPackageUpdate();
    // Cancelling only asks for the end, so the states are checked after the task has really
    // finished.
    ASSERT_TRUE(qmtest::runUntil([&] { return finished; }));
    EXPECT_FALSE(f.model->packageUpdateError());
    EXPECT_FALSE(f.model->isUpdatingPackages());
    EXPECT_FALSE(f.model->packageUpdateStatus());
    EXPECT_FALSE(f.model->packageUpdateStartedAt());
    EXPECT_TRUE(f.app.model->updateChecks().empty());  // no closing check
    EXPECT_EQ(qmtest::readFile(log), "run\n");
}

TEST(QMServerViewModelPackagesTests, AChangedLockFileIsCommittedWhenTheSettingAsksForItElseProposed) {
    for (const bool commitsByItself : {true, false}) {
        Fixture f;
        ASSERT_EQ(std::system(("git init -q '" + f.folder.string() + "'").c_str()), 0);
        git(f.folder, "add Package.swift Package.resolved");
        // The identity is given with the command, so this commit does not depend on the git
        // settings of the machine.
        git(f.folder, "-c user.name=Test -c user.email=test@example.test commit -q -m 'First'");
        qmtest::writeFile(f.app.state / "new.resolved", resolved("4.99.3"));
        qmtest::ScopedEnv newPins("STANDIN_SWIFT_RESOLVED", (f.app.state / "new.resolved").string());
        QMDefaults::store().set(QMPreferenceStore::Value(commitsByItself), QMServerViewModel::commitResolvedAfterUpdateKey);
        // Built with the functions for commit messages from the same two lock files, so the test
        // asks whether this message is used and does not fix its wording.
        const auto message = QMPackageCommitMessage::update(
            qm::packageupdates::diff(QMPackageVersions::packages(resolved("4.89.0")),
                                     QMPackageVersions::packages(resolved("4.99.3"))));

        f.update();
        // The store is shared by the whole process, so the setting is taken out again once the
        // update has used it; left there, it would reach the next round and other tests.
        QMDefaults::store().removeObject(QMServerViewModel::commitResolvedAfterUpdateKey);
        EXPECT_FALSE(f.model->resolvedCommitError());
        // Lists the commits from the newest to the oldest. %B ends with the message's own line
        // break and git log adds another, so "First" comes out as "First" followed by two line
        // breaks.
        const auto subjects = git(f.folder, "log --format=%B");
        if (commitsByItself) {
            EXPECT_EQ(subjects, message + "\n\nFirst\n\n") << commitsByItself;
            EXPECT_FALSE(f.model->pendingResolvedCommit());
            // Empty output means that no change to the lock file is left uncommitted.
            EXPECT_EQ(git(f.folder, "status --porcelain -- Package.resolved"), "");
        } else {
            EXPECT_EQ(subjects, "First\n\n");
            EXPECT_EQ(f.model->pendingResolvedCommit(), message);
            // Without a message given, the proposed one is used, as the log shows next; the
            // proposal is then cleared.
            qmtest::runOnGui(f.model->commitResolved(f.project, std::nullopt));
            EXPECT_EQ(git(f.folder, "log -1 --format=%B"), message + "\n\n");
            EXPECT_FALSE(f.model->pendingResolvedCommit());
        }
    }
}

TEST(QMServerViewModelPackagesTests, ASnapshotThatIsGoneIsReportedAndNothingFollows) {
    Fixture f;
    QMPackageSnapshot gone;
    // Points to a file that was never written, so reading the snapshot fails.
    gone.url = f.app.state / "missing.resolved";
    qmtest::runOnGui(f.model->revertPackages(f.project, gone, f.app.model.get()));
    // The words after the dash are the system's own text for a missing file.
    EXPECT_EQ(f.model->packageRevertError(), "Couldn\u2019t restore that snapshot \u2014 No such file or directory");
    EXPECT_EQ(f.lockFile(), resolved("4.89.0"));
    EXPECT_FALSE(f.model->isRevertingPackages());
    EXPECT_TRUE(f.app.model->updateChecks().empty());  // no update check
}

TEST(QMServerViewModelPackagesTests, TheStatusLineNamesThePackageOfAnAddress) {
    // After Fetching or Cloning, an address is cut to its last part without .git, with or without
    // a closing slash, so swift-nio.git/ becomes swift-nio. The other lines come back unchanged:
    // they have more words before the address, a local path, no address at all, or an address with
    // no package name in it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Fetching https://github.com/vapor/vapor.git", "Fetching vapor"},
        {"Cloning https://github.com/apple/swift-nio.git/", "Cloning swift-nio"},
        {"Computing version for https://github.com/vapor/vapor.git", "Computing version for https://github.com/vapor/vapor.git"},
        {"Resolving", "Resolving"},
        {"Working copy of /tmp/vapor.git", "Working copy of /tmp/vapor.git"},
        {"Fetching https://example.test/", "Fetching https://example.test/"},
    };
    for (const auto& [line, shown] : cases) EXPECT_EQ(QMServerViewModel::prettifyPackageLine(line), shown) << line;
}
