/*
 * Checks two judgements about a Swift package's .build folder: what kind of build comes next, and
 * whether an error line permits deleting the build database. The first group lays out products,
 * Package.resolved and a compiler in a temporary folder, sets their dates relative to one moment,
 * and compares the predicted build with the expected one. Another test covers where the compiler
 * is looked up. The last group passes error lines to the repair code and checks both its answer
 * and which files remain on disk.
 */
#include "Services/Projects/Servers/QMBuildDatabaseRepair.hpp"
#include "Services/Projects/Files/QMBuildExpectation.hpp"

#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

namespace fs = std::filesystem;
using Config = QMServerLaunchOptions::BuildConfiguration;

namespace {

// Sets the modification time of `path` (a link itself, not its target) to
// `offset` seconds from now. The change time becomes now.
void setModified(const fs::path& path, long offset) {
    // Whole seconds from one fixed moment, so that equal offsets give equal dates.
    static const time_t base = time(nullptr);
    struct timespec times[2];
    times[0].tv_sec = base + offset;
    times[0].tv_nsec = 0;
    // Entry 0 is the access time and entry 1 the modification time; both get the same date.
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Each test gets its own fixture and so its own empty temporary project. The dates are plain
// offsets in seconds, where a larger number is newer: -50 is newer than -100.
class QMBuildExpectationTest : public ::testing::Test {
protected:
    fs::path project() const { return dir_.path(); }
    fs::path build() const { return dir_.path() / ".build"; }

    // A built product whose build state dates lie `offset` seconds from now.
    void makeProduct(const std::string& config, long offset) {
        // The file has to be written before it is dated, since writing sets the modification time
        // to now. Calling this again for the same configuration moves the product to the new date.
        qmtest::writeFile(build() / config / "App", "binary");
        setModified(build() / config / "App", offset);
    }

    // Without a compiler path the toolchain plays no part in the answer, which lets the other
    // tests look at dependencies alone.
    QMBuildExpectation expect(Config config = Config::debug, std::optional<fs::path> compiler = std::nullopt) {
        return QMBuildExpectation::expectation(project(), "App", config, compiler);
    }

    qmtest::TempDir dir_;
};

// The missing product outranks the other signs: neither a fresh Package.resolved, nor an empty
// debug folder, nor a just-written file passed as the compiler changes the answer.
TEST_F(QMBuildExpectationTest, MissingProductIsAFirstBuildWhateverElseChanged) {
    qmtest::writeFile(project() / "Package.resolved", "{}");
    EXPECT_EQ(expect(), QMBuildExpectation::firstBuild);
    fs::create_directories(build() / "debug");
    EXPECT_EQ(expect(Config::debug, project() / "Package.resolved"), QMBuildExpectation::firstBuild);
    // A release product says nothing about the debug build, and the other way round.
    makeProduct("release", -100);
    EXPECT_EQ(expect(Config::debug), QMBuildExpectation::firstBuild);
    EXPECT_NE(expect(Config::release), QMBuildExpectation::firstBuild);
    EXPECT_TRUE(QMBuildExpectation(QMBuildExpectation::firstBuild).isSlow());
    EXPECT_FALSE(QMBuildExpectation(QMBuildExpectation::incremental).isSlow());
}

// Package.resolved is compared with the newest date in the build state, and only a strictly newer
// one counts. Against a product at -100, a date of -100 is incremental and -99 means changed
// dependencies. Once build.db is dated -50 it is the newest, so the same -99 is incremental again.
TEST_F(QMBuildExpectationTest, PackageResolvedNewerThanTheBuildStateMeansChangedDependencies) {
    makeProduct("debug", -100);
    setModified(build() / "debug", 1000);  // a real folder contributes no date
    qmtest::writeFile(project() / "Package.resolved", "{}");
    setModified(project() / "Package.resolved", -100);
    EXPECT_EQ(expect(), QMBuildExpectation::incremental);  // equal dates are not newer
    setModified(project() / "Package.resolved", -99);
    EXPECT_EQ(expect(), QMBuildExpectation::dependenciesChanged);

    // A newer build database counts as build state.
    qmtest::writeFile(build() / "build.db", "db");
    setModified(build() / "build.db", -50);
    EXPECT_EQ(expect(), QMBuildExpectation::incremental);
}

// Here debug is a link, as SwiftPM creates it, and the link's own date joins the build state. The
// product lies at -100 and Package.resolved at -50. With the link at -10 the build state is newer,
// so the build is incremental; with the link at -60 Package.resolved is newer. The target folder's
// -1000 keeps it from deciding either result.
TEST_F(QMBuildExpectationTest, LinkedConfigurationFolderCountsWithItsOwnDate) {
    qmtest::writeFile(build() / "x86_64-unknown-linux-gnu" / "debug" / "App", "binary");
    setModified(build() / "x86_64-unknown-linux-gnu" / "debug" / "App", -100);
    fs::create_directory_symlink("x86_64-unknown-linux-gnu/debug", build() / "debug");
    setModified(build() / "x86_64-unknown-linux-gnu" / "debug", -1000);
    setModified(build() / "debug", -10);
    qmtest::writeFile(project() / "Package.resolved", "{}");
    setModified(project() / "Package.resolved", -50);
    EXPECT_EQ(expect(), QMBuildExpectation::incremental);
    setModified(build() / "debug", -60);
    EXPECT_EQ(expect(), QMBuildExpectation::dependenciesChanged);
}

// The compiler is judged by its change time, which a program cannot set to a chosen date, so the
// test moves the product around it instead. A product at -100 is older than the change made just
// now, one at 100 is newer. Package.resolved at -10 would report changed dependencies by itself,
// and does so when the compiler is absent or not given.
TEST_F(QMBuildExpectationTest, CompilerChangeTimeBeatsNewerDependencies) {
    makeProduct("debug", -100);
    const fs::path compiler = project() / "toolchain" / "swift-frontend";
    qmtest::writeFile(compiler, "frontend");
    setModified(compiler, -5000);  // old content, but its metadata changed just now
    qmtest::writeFile(project() / "Package.resolved", "{}");
    setModified(project() / "Package.resolved", -10);
    EXPECT_EQ(expect(Config::debug, compiler), QMBuildExpectation::toolchainChanged);
    EXPECT_EQ(expect(Config::debug, std::nullopt), QMBuildExpectation::dependenciesChanged);
    EXPECT_EQ(expect(Config::debug, project() / "no-such-compiler"), QMBuildExpectation::dependenciesChanged);
    // A build newer than the compiler's change is an ordinary rebuild.
    makeProduct("debug", 100);
    EXPECT_EQ(expect(Config::debug, compiler), QMBuildExpectation::incremental);
}

// Pins the order of the lookup. An explicit toolchain folder gives its path even though nothing
// exists there. An empty DEVELOPER_DIR counts as unset and falls through to the default swift,
// whose link is resolved first. Inside a developer folder the compiler must exist: none gives no
// result, then usr/bin is used, until the default toolchain has one too and takes over.
TEST(QMBuildExpectationCompiler, ToolchainFolderDeveloperFolderOrDefaultSwift) {
    qmtest::TempDir dir;
    EXPECT_EQ(QMBuildExpectation::compilerURL(dir.path() / "tc", {}), dir.path() / "tc/usr/bin/swift-frontend");

    // The default swift is a link into a toolchain; its compiler lies beside the real file.
    qmtest::writeFile(dir.path() / "opt/swift/usr/bin/swift", "swift");
    qmtest::writeFile(dir.path() / "opt/swift/usr/bin/swift-frontend", "frontend");
    fs::create_directories(dir.path() / "bin");
    fs::create_symlink(dir.path() / "opt/swift/usr/bin/swift", dir.path() / "bin/swift");
    EXPECT_EQ(QMBuildExpectation::compilerURL(std::nullopt, {{"DEVELOPER_DIR", ""}}, dir.path() / "bin/swift"),
              dir.path() / "opt/swift/usr/bin/swift-frontend");
    EXPECT_EQ(QMBuildExpectation::compilerURL(std::nullopt, {}, dir.path() / "no-swift"), std::nullopt);

    // DEVELOPER_DIR: the default toolchain inside it first, then its own usr/bin.
    const fs::path developer = dir.path() / "Developer";
    EXPECT_EQ(QMBuildExpectation::compilerURL(std::nullopt, {{"DEVELOPER_DIR", developer.string()}}), std::nullopt);
    qmtest::writeFile(developer / "usr/bin/swift-frontend", "frontend");
    EXPECT_EQ(QMBuildExpectation::compilerURL(std::nullopt, {{"DEVELOPER_DIR", developer.string()}}),
              developer / "usr/bin/swift-frontend");
    qmtest::writeFile(developer / "Toolchains/XcodeDefault.xctoolchain/usr/bin/swift-frontend", "frontend");
    EXPECT_EQ(QMBuildExpectation::compilerURL(std::nullopt, {{"DEVELOPER_DIR", developer.string()}}),
              developer / "Toolchains/XcodeDefault.xctoolchain/usr/bin/swift-frontend");
}

// Builds the shape of line the repair reacts to: the attach error, the quoted database path and a
// damage text.
std::string damageLine(const std::string& path, const std::string& damage = "file is not a database") {
    return "error: unable to attach DB: error: accessing build database \"" + path + "\": " + damage;
}

// A line qualifies only with the attach error, a known damage text and a closed quoted path that
// leads to this project's .build/build.db. The rejected cases each break one of these conditions.
TEST(QMBuildDatabaseRepair, AcceptsOnlyTheProjectsOwnBuildDatabase) {
    qmtest::TempDir dir;
    const fs::path project = dir.path() / "web";
    const fs::path database = project / ".build" / "build.db";
    qmtest::writeFile(database, "garbage");
    qmtest::writeFile(dir.path() / "other" / ".build" / "build.db", "garbage");
    qmtest::writeFile(dir.path() / "elsewhere" / "build.db", "keep me");
    fs::create_directory_symlink(dir.path() / "elsewhere", project / ".build" / "linked");

    struct Case {
        std::string line;
        std::optional<fs::path> expected;
    };
    const std::string p = project.string();
    // Dots in a path are resolved before it is compared, so .build/out/../build.db is accepted
    // although out does not exist. The linked folder looks as if it were inside .build but leads
    // to elsewhere, so following links matters as well. The last path climbs out of the project
    // and ends at elsewhere/.build/build.db.
    const Case cases[] = {
        {damageLine(database.string()), database},
        {damageLine(database.string(), "database disk image is malformed"), database},
        {damageLine(p + "/.build/../.build/build.db"), database},
        {damageLine(p + "/.build/out/../build.db"), database},
        {"error: unable to attach DB: build database \"" + database.string() + "\"", std::nullopt},  // no damage text
        {"file is not a database: build database \"" + database.string() + "\"", std::nullopt},     // no attach text
        {damageLine(p + "/build/build.db"), std::nullopt},                                          // no .build
        {damageLine(p + "/.build/build.db-wal"), std::nullopt},
        {damageLine(p + "/.build/Build.db"), std::nullopt},
        {"error: unable to attach DB: file is not a database: build database \"" + database.string(), std::nullopt},
        {damageLine((dir.path() / "other/.build/build.db").string()), std::nullopt},  // another project's
        {damageLine(p + "/.build/linked/build.db"), std::nullopt},                    // leads out of .build
        {damageLine(p + "/.build/linked/../../../elsewhere/.build/build.db"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(QMBuildDatabaseRepair::damagedDatabase(c.line, project), c.expected);
    }
    // Only the rejected lines go to the repair, which deletes the file when it accepts one. The
    // checks after the loop confirm that the other project's database and the linked folder's file
    // survived.
    for (const auto& c : cases) {
        if (!c.expected) {
            EXPECT_EQ(QMBuildDatabaseRepair::repair(c.line, project), std::nullopt);
        }
    }
    EXPECT_TRUE(fs::exists(dir.path() / "other/.build/build.db"));
    EXPECT_EQ(qmtest::readFile(dir.path() / "elsewhere/build.db"), "keep me");
}

// The message is returned only when a file was removed. The same line a second time finds no
// database and gives nothing, so a repeated error does not announce another repair.
TEST(QMBuildDatabaseRepair, RemovesTheDatabaseOnce) {
    qmtest::TempDir dir;
    const fs::path database = dir.path() / ".build" / "build.db";
    qmtest::writeFile(database, "garbage");
    const auto line = damageLine(database.string());
    EXPECT_EQ(QMBuildDatabaseRepair::repair(line, dir.path()),
              "[Quillmere removed SwiftPM\u2019s damaged build database. The next build writes a new one.]");
    EXPECT_FALSE(fs::exists(database));
    EXPECT_EQ(QMBuildDatabaseRepair::repair(line, dir.path()), std::nullopt);
}

}  // namespace
