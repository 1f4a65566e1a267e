/*
 * Checks QMBuildFolder against real folders in temporary directories: how much a project's .build
 * takes up, what each cleaning depth removes, and when a clean is refused. makeBuildFolder lays
 * out a .build with compiled output and fetched dependencies, and allocatedBelow measures it
 * independently of the class, so that usage and clean can be held against a second count. Refusals
 * arrive as CleanError exceptions, which cleanError turns into values whose kind and message can
 * be compared. One test needs a live child process, and another swaps the mount table for its own
 * scope.
 */
#include "Core/Json.hpp"
#include "Platform/QMMountTable.hpp"
#include "Services/Projects/Files/QMBuildFolder.hpp"

#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;
using QMBuildFolder::CleanError;
using Depth = QMBuildFolder::Depth;

namespace {

std::int64_t allocated(const fs::path& path) {
    // lstat measures a link itself instead of its target. st_blocks counts units of 512 bytes
    // whatever the file system's own block size, and a path that can't be read counts as 0.
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? static_cast<std::int64_t>(info.st_blocks) * 512 : 0;
}

// Sum of the allocated bytes of every file and link below `folder`.
std::int64_t allocatedBelow(const fs::path& folder) {
    std::int64_t total = 0;
    // The iterator doesn't descend into linked folders, but is_directory() does follow links. The
    // extra is_symlink() test is what gets a link to a folder counted. The blocks of the folders
    // themselves stay out of the sum.
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (!entry.is_directory() || entry.is_symlink()) total += allocated(entry.path());
    return total;
}

// Returns a copy of the error that clean throws. If clean succeeds, the failure is recorded
// without an exception and a "none" error is returned, so the caller's comparisons still run.
CleanError cleanError(const fs::path& project, Depth depth) {
    try {
        QMBuildFolder::clean(project, depth);
    } catch (const CleanError& error) {
        return error;
    }
    ADD_FAILURE() << "clean succeeded";
    return CleanError::failed("none");
}

// A .build as SwiftPM leaves it: two folders of compiled output beside the
// fetched dependencies and SwiftPM's state files.
void makeBuildFolder(const fs::path& project) {
    const fs::path build = project / ".build";
    qmtest::writeFile(build / "debug" / "App", std::string(50000, 'x'));
    qmtest::writeFile(build / "debug" / "App.build" / "main.swift.o", std::string(20000, 'o'));
    qmtest::writeFile(build / "x86_64-unknown-linux-gnu" / "release" / "App", std::string(30000, 'r'));
    qmtest::writeFile(build / "checkouts" / "vapor" / "Package.swift", std::string(9000, 'v'));
    qmtest::writeFile(build / "repositories" / "vapor-1234" / "HEAD", "ref: refs/heads/main\n");
    qmtest::writeFile(build / "workspace-state.json", "{}");
    qmtest::writeFile(build / ".lock", "");
    qmtest::writeFile(build / "Checkouts" / "note", std::string(5000, 'c'));  // case differs: compiled output
}

TEST(QMBuildFolder, CleanKeepsDependenciesAndReportsTheBytesFreed) {
    qmtest::TempDir dir;
    makeBuildFolder(dir.path());
    const fs::path build = dir.path() / ".build";
    // Measured before the clean, because these folders are gone afterwards and clean's return
    // value is compared with this sum.
    const std::int64_t products = allocatedBelow(build / "debug") + allocatedBelow(build / "x86_64-unknown-linux-gnu") +
                                  allocatedBelow(build / "Checkouts");
    const auto usage = QMBuildFolder::usage(dir.path());
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->total, allocatedBelow(build));
    EXPECT_EQ(usage->buildProducts, products);
    // The files hold 50000 + 20000 + 30000 + 5000 = 105000 bytes. Allocation goes by whole blocks,
    // so the measured sum may be larger.
    EXPECT_GE(products, 105000);
    EXPECT_TRUE(QMBuildFolder::hasFetchedDependencies(dir.path()));

    EXPECT_EQ(QMBuildFolder::clean(dir.path(), Depth::clean), products);
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(build)) left.insert(entry.path().filename().string());
    // Kept names are matched by exact case: "checkouts" stays while "Checkouts" goes. The .build
    // folder itself also survives this depth, which is why usage still has a value on the next
    // line.
    EXPECT_EQ(left, (std::set<std::string>{"checkouts", "repositories", "workspace-state.json", ".lock"}));
    EXPECT_EQ(QMBuildFolder::usage(dir.path())->buildProducts, 0);
}

TEST(QMBuildFolder, ResetRemovesEverythingAndTheFolder) {
    qmtest::TempDir dir;
    makeBuildFolder(dir.path());
    const auto total = allocatedBelow(dir.path() / ".build");
    // What usage says a reset would free must equal what the reset then reports, so both are
    // compared with the same total taken beforehand.
    EXPECT_EQ(QMBuildFolder::usage(dir.path())->freed(Depth::reset), total);
    EXPECT_EQ(QMBuildFolder::clean(dir.path(), Depth::reset), total);
    EXPECT_FALSE(fs::exists(dir.path() / ".build"));
    EXPECT_FALSE(QMBuildFolder::hasFetchedDependencies(dir.path()));
    // A missing .build gives no usage at all, as opposed to a usage of zero bytes.
    EXPECT_EQ(QMBuildFolder::usage(dir.path()), std::nullopt);
    // Nothing left to clean is no error, at either depth.
    for (const auto depth : QMBuildFolder::allDepths) EXPECT_EQ(QMBuildFolder::clean(dir.path(), depth), 0);
}

TEST(QMBuildFolder, AProjectPathWithAnEncodedNULNeverReachesTheParentFolder) {
    // "<parent>/%00Shop" would name "<parent>/" to the system, and a reset would
    // empty and remove the parent folder with every project in it.
    qmtest::TempDir dir;
    const fs::path parent = dir.path() / "Projects";
    // The parent gets a .build of its own, so a path cut short at the NUL would find something to
    // delete and the checks at the end would notice.
    makeBuildFolder(parent);
    qmtest::writeFile(parent / "Other/Package.swift", "// another project");
    // The "%00" is appended after the conversion to a URL. Passed through fromPath, the percent
    // sign would be part of the name instead of an encoded NUL.
    const std::string url = qm::fileurl::fromPath(parent) + "/%00Shop";

    std::optional<fs::path> project;
    try {
        // The decoding error is the expected outcome and leaves `project` empty.
        project = qm::json::decode<fs::path>(qm::json::Json(url), qm::json::configContext);
    } catch (const qm::json::DecodingError&) {
    }
    EXPECT_FALSE(project) << "a project path with a NUL was accepted";
    // Entered if the path was accepted after all. The reset then runs for real, so that the checks
    // below show whether the parent folder was harmed, whatever clean itself reports.
    if (project) {
        try {
            QMBuildFolder::clean(*project, Depth::reset);
        } catch (const CleanError&) {
        }
    }
    EXPECT_TRUE(fs::exists(parent / "Other/Package.swift"));
    EXPECT_TRUE(fs::exists(parent / ".build"));
}

TEST(QMBuildFolder, UsageArithmetic) {
    const QMBuildFolder::Usage usage{10, 4};
    // Dependencies are what remains of the total: 10 - 4 = 6. A clean frees the 4 bytes of build
    // products, a reset all 10.
    EXPECT_EQ(usage.dependencies(), 6);
    EXPECT_EQ(usage.freed(Depth::clean), 4);
    EXPECT_EQ(usage.freed(Depth::reset), 10);
}

TEST(QMBuildFolder, LeavesABuildThatIsNoPlainFolderAlone) {
    qmtest::TempDir dir;
    fs::create_directories(dir.path() / "elsewhere");
    // The link's target holds a "debug" folder, which a clean that followed the link would take
    // for compiled output and delete.
    qmtest::writeFile(dir.path() / "elsewhere" / "debug" / "App", "keep");
    struct Case {
        // Creates, at the path given, the thing that takes the place of .build.
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const Case cases[] = {
        {"link to a folder", [&](const fs::path& b) { fs::create_directory_symlink(dir.path() / "elsewhere", b); }},
        {"dangling link", [&](const fs::path& b) { fs::create_symlink(dir.path() / "gone", b); }},
        {"file", [](const fs::path& b) { qmtest::writeFile(b, "not a folder"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new project folder for each case, since the link can't be created where the previous
        // case left something.
        qmtest::TempDir project;
        const fs::path build = project.path() / ".build";
        c.make(build);
        // usage answers as if there were no .build, whereas clean reports the same state as an
        // error, at both depths.
        EXPECT_EQ(QMBuildFolder::usage(project.path()), std::nullopt);
        for (const auto depth : QMBuildFolder::allDepths) {
            const auto error = cleanError(project.path(), depth);
            EXPECT_EQ(error.kind(), CleanError::Kind::notADirectory);
            EXPECT_STREQ(error.what(), "The project\u2019s .build isn\u2019t a folder, so Quillmere left it alone.");
        }
        // is_symlink looks at the link itself, so the dangling link counts as still there;
        // fs::exists would follow it and say no.
        EXPECT_TRUE(fs::is_symlink(build) || fs::is_regular_file(build));
    }
    EXPECT_EQ(qmtest::readFile(dir.path() / "elsewhere" / "debug" / "App"), "keep");
}

TEST(QMBuildFolder, ALiveSwiftPMLockBlocksTheClean) {
    qmtest::TempDir dir;
    makeBuildFolder(dir.path());
    // Copying sleep under this name gives a live process whose program file and first argument are
    // both called swift-build. It ends by itself after 30 seconds should the test stop early.
    const fs::path swiftBuild = dir.path() / "swift-build";
    fs::copy_file("/bin/sleep", swiftBuild);
    fs::permissions(swiftBuild, fs::perms::owner_all);
    pid_t child = 0;
    char* argv[] = {const_cast<char*>("swift-build"), const_cast<char*>("30"), nullptr};
    // The test must stop here on failure: `child` would still be 0, and kill(0, SIGKILL) further
    // down would signal the test's own process group.
    ASSERT_EQ(posix_spawn(&child, swiftBuild.c_str(), nullptr, nullptr, argv, environ), 0);

    const fs::path lock = dir.path() / ".build" / ".lock";
    // The blanks and the line end around the number show that the PID is read despite white space.
    qmtest::writeFile(lock, "  " + std::to_string(child) + " \n");
    const auto error = cleanError(dir.path(), Depth::clean);
    EXPECT_EQ(error, CleanError::inUse(child));
    EXPECT_EQ(std::string(error.what()), "SwiftPM (PID " + std::to_string(child) +
                                             ") is using the build folder. Try again once it has finished.");
    // The refusal comes before anything is deleted.
    EXPECT_TRUE(fs::exists(dir.path() / ".build" / "debug"));

    // Garbage, dead or foreign processes do not block.
    for (const std::string& text : {std::string("0"), std::string("-5"), std::string("abc"), std::string(""),
                                   std::to_string(getpid()), std::string("99999999999")}) {
        // The child is still running here, so each answer depends on the text alone. getpid() is a
        // live process but not SwiftPM, 0 and -5 name no single process, and 99999999999 doesn't
        // fit a 32-bit PID.
        qmtest::writeFile(lock, text);
        EXPECT_EQ(QMBuildFolder::runningSwiftPMProcess(dir.path() / ".build"), std::nullopt) << text;
    }
    kill(child, SIGKILL);
    // A killed child keeps its PID as a zombie until it is waited for, so it is reaped before the
    // lock names it as a dead process.
    waitpid(child, nullptr, 0);
    qmtest::writeFile(lock, std::to_string(child));
    EXPECT_GT(QMBuildFolder::clean(dir.path(), Depth::clean), 0);
}

TEST(QMBuildFolder, MustStopServerOnlyWhenRunningAndAsked) {
    EXPECT_FALSE(QMBuildFolder::mustStopServer(QMServerStatus::stopped, false));
    // A server in the error state counts as not running, so there is nothing to stop even when
    // stopping was asked for.
    EXPECT_FALSE(QMBuildFolder::mustStopServer(QMServerStatus::error, true));
    EXPECT_TRUE(QMBuildFolder::mustStopServer(QMServerStatus::running, true));
    EXPECT_THROW(
        {
            try {
                // The inner catch checks the message and throws the error on, so that EXPECT_THROW
                // can check its type.
                QMBuildFolder::mustStopServer(QMServerStatus::running, false);
            } catch (const CleanError& e) {
                EXPECT_STREQ(e.what(), "The server is running. Stop it before cleaning its build folder.");
                throw;
            }
        },
        CleanError);
    // In these three states the clean is refused whether or not stopping was asked for, with the
    // same error and wording each time.
    for (const auto status : {QMServerStatus::starting, QMServerStatus::building, QMServerStatus::stopping}) {
        for (const bool stopping : {false, true}) {
            try {
                QMBuildFolder::mustStopServer(status, stopping);
                ADD_FAILURE() << "no error";
            } catch (const CleanError& e) {
                EXPECT_EQ(e, CleanError::serverBusy());
                EXPECT_STREQ(e.what(), "The server is building. Try again once it has finished.");
            }
        }
    }
}

TEST(QMBuildFolder, UnavailableProjectFolders) {
    qmtest::TempDir media;
    // For this test "/" is the one mounted place, and the temporary folder is given as the place
    // where media appear. "Backup" below it therefore counts as a drive that isn't connected.
    const QMMountTable::ScopedOverride table(
        std::make_shared<QMFixedMountTable>(std::vector<std::string>{"/"}, std::vector<std::string>{media.path().string()}));
    auto error = cleanError(media.path() / "Backup" / "web", Depth::clean);
    // The message names the first folder below the media folder, "Backup", and not the project
    // folder "web".
    EXPECT_EQ(error, CleanError::folderUnavailable("\u201CBackup\u201D isn\u2019t connected."));
    EXPECT_STREQ(error.what(), "\u201CBackup\u201D isn\u2019t connected.");
    // This path lies outside the media folder, so it is reported as plainly missing and no drive
    // is named.
    error = cleanError("/nonexistent-quillmere-project", Depth::reset);
    EXPECT_EQ(error, CleanError::folderUnavailable("The project folder is missing."));
    EXPECT_STREQ(CleanError::failed("Permission denied").what(),
                 "Couldn\u2019t clean the build folder: Permission denied");
}

}  // namespace
