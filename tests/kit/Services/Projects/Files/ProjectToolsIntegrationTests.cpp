/*
 * Runs the project tools together with real child processes, using a test swift program from the
 * build tree and small shell scripts that print a version. The first part asks a copied Vapor
 * project for its routes and commands, then builds it and follows build expectation, folder usage
 * and both cleaning depths through one sequence. The rest covers QMToolchainService: finding
 * toolchains, choosing one for a version, and remembering the versions programs gave, within the
 * process and in a file. Service calls are coroutines, spawned on an io_context that has to be run
 * before their future is read. All locations searched lie in a temporary folder, so toolchains
 * installed on the machine don't matter.
 */
#include "Services/Projects/Files/QMBuildExpectation.hpp"
#include "Services/Projects/Files/QMBuildFolder.hpp"
#include "Services/Projects/Files/QMProjectDetector.hpp"
#include "Services/Projects/Files/QMSwiftVersionFile.hpp"
#include "Services/Projects/Toolchains/QMSwiftExecutable.hpp"
#include "Services/Projects/Toolchains/QMToolchainService.hpp"
#include "Services/Projects/Servers/QMVaporCommand.hpp"

#include "QMTestAsync.hpp"
#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// Lives in the build tree, so the tests that use it need the fixture built first.
fs::path standInSwift() { return qmtest::binaryDir() / "tests/fixtures/swift-toolchain/swift"; }

// A toolchain folder whose usr/bin/swift is the stand-in.
void linkToolchain(const fs::path& folder) {
    fs::create_directories(folder / "usr/bin");
    // A link suffices because the program is run through it. Creating it fails if the path exists,
    // so a folder can be set up this way once.
    fs::create_symlink(standInSwift(), folder / "usr/bin/swift");
}

// A toolchain folder whose swift prints `version`.
void scriptToolchain(const fs::path& folder, const std::string& version) {
    // The script ignores its arguments and answers any call with its version, in the form
    // versionInOutput reads: "Swift version 6.0.3 (swift-6.0.3-RELEASE)".
    const fs::path swift = folder / "usr/bin/swift";
    qmtest::writeFile(swift, "#!/bin/sh\necho 'Swift version " + version + " (swift-" + version +
                                 "-RELEASE)'\necho 'Target: x86_64-unknown-linux-gnu'\n");
    // The file has to be executable by its owner, or the service could not start it.
    fs::permissions(swift, fs::perms::owner_all);
}

// Works on a copy, so that builds, changed file times and cleans don't reach the shared fixture.
// The parent of `folder` must exist already, because the copy creates just the last folder.
QMProject projectCopy(const fs::path& folder) {
    fs::copy(qmtest::fixturesDir() / "projects/hello-vapor", folder, fs::copy_options::recursive);
    QMProject project;
    project.id = QMUUID::random();
    project.name = "hello-vapor";
    project.path = folder;
    return project;
}

TEST(QMVaporCommandIntegration, RoutesAndCommandsOfAProject) {
    qmtest::TempDir dir;
    linkToolchain(dir.path() / "toolchain");
    const auto project = projectCopy(dir.path() / "web");

    const auto routes = qmtest::runAwaitable(QMVaporCommand::routes(project, "App", dir.path() / "toolchain"));
    EXPECT_EQ(routes, QMVaporCommand::RoutesOutcome::routes(
                          {{"GET", "/", std::nullopt}, {"GET", "/hello", std::nullopt}}));

    const auto commands = qmtest::runAwaitable(QMVaporCommand::discoverCommands(project, "App", dir.path() / "toolchain"));
    // Stops the test before commands[2] could reach past the end of a shorter list.
    ASSERT_EQ(commands.size(), 4u);
    EXPECT_EQ(commands[2], (QMVaporSubcommand{"routes", "Displays all registered routes."}));

    // The project's variables reach the build: the stand-in fails on request.
    auto failing = project;
    QMEnvironmentVariable fail;
    fail.id = QMUUID::random();
    fail.key = "STANDIN_SWIFT_BUILD";
    fail.value = "fail";
    fail.isEnabled = true;
    // Changes a copy, so `project` itself still builds for the checks further down.
    failing.environmentVariables.push_back(fail);
    const auto failed = qmtest::runAwaitable(QMVaporCommand::routes(failing, "App", dir.path() / "toolchain"));
    // get_if gives null when the outcome is of another kind, so the assertion on the next line
    // must come before the message is used.
    const auto* message = std::get_if<QMVaporCommand::RoutesOutcome::Failed>(&failed.value);
    ASSERT_TRUE(message);
    EXPECT_NE(message->message.find("error"), std::string::npos) << message->message;

    // With no swift to run, routes explains the problem in its outcome, while discoverCommands
    // simply has no commands to offer. Neither throws.
    const auto missing = qmtest::runAwaitable(QMVaporCommand::routes(project, "App", dir.path() / "no-toolchain"));
    EXPECT_EQ(missing, QMVaporCommand::RoutesOutcome::failed("Couldn't run swift for this project."));
    EXPECT_TRUE(qmtest::runAwaitable(QMVaporCommand::discoverCommands(project, "App", dir.path() / "no-toolchain")).empty());
}

// Allocated bytes of a file, or of every file and link below a folder.
std::int64_t allocatedBelow(const fs::path& folder) {
    std::int64_t total = 0;
    // Iterating over something that isn't a folder would throw, so a single file is measured
    // directly, and a missing path gives 0. symlink_status doesn't follow links, so a link to a
    // folder is measured as a link.
    if (!fs::is_directory(fs::symlink_status(folder))) {
        struct stat info {};
        return lstat(folder.c_str(), &info) == 0 ? info.st_blocks * 512 : 0;
    }
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        struct stat info {};
        // The blocks of folders are left out of the sum, which is how QMBuildFolder::usage counts
        // as well, as the comparison of totals below shows.
        if (lstat(entry.path().c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) total += info.st_blocks * 512;
    }
    return total;
}

TEST(QMBuildFolderIntegration, ABuiltProjectExpectsIncrementalBuildsAndCleansAtBothDepths) {
    qmtest::TempDir dir;
    const auto project = projectCopy(dir.path() / "web");
    EXPECT_TRUE(QMProjectDetector().isVaporProject(project.path));
    // Runs in the project folder, since that is where the .build has to appear.
    auto build = [&] {
        const auto result = QMSubprocess::runSynchronously(standInSwift(), {"build"}, project.path, {}, true, 60);
        ASSERT_TRUE(result.succeeded()) << result.output;
    };
    using Config = QMServerLaunchOptions::BuildConfiguration;
    // Looks at the project afresh on each call. The test calls it after each change to the folder
    // to follow the expectation from one state to the next.
    auto expectation = [&] { return QMBuildExpectation::expectation(project.path, "App", Config::debug, std::nullopt); };

    EXPECT_EQ(expectation(), QMBuildExpectation::firstBuild);
    build();
    EXPECT_EQ(expectation(), QMBuildExpectation::incremental);
    // Dependencies resolved after the build recompile.
    struct timespec later[2] = {{time(nullptr) + 60, 0}, {time(nullptr) + 60, 0}};
    // Sets both the access and the modification time a minute ahead. The file is then clearly
    // newer than the build just made, even where file times are coarse.
    ASSERT_EQ(utimensat(AT_FDCWD, (project.path / "Package.resolved").c_str(), later, 0), 0);
    EXPECT_EQ(expectation(), QMBuildExpectation::dependenciesChanged);

    // Fetched dependencies beside the compiled output.
    const fs::path buildFolder = project.path / ".build";
    qmtest::writeFile(buildFolder / "checkouts/vapor/Package.swift", std::string(12000, 'v'));
    qmtest::writeFile(buildFolder / "workspace-state.json", "{}");
    const auto usage = QMBuildFolder::usage(project.path);
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->total, allocatedBelow(buildFolder));
    const auto dependencies = allocatedBelow(buildFolder / "checkouts") + allocatedBelow(buildFolder / "workspace-state.json");
    // Beside the two entries just written, everything the build left in .build must count as build
    // products, or this difference would be larger.
    EXPECT_EQ(usage->dependencies(), dependencies);
    EXPECT_GT(usage->buildProducts, 0);

    // The clean must free exactly what usage announced before it.
    EXPECT_EQ(QMBuildFolder::clean(project.path, QMBuildFolder::Depth::clean), usage->buildProducts);
    EXPECT_EQ(allocatedBelow(buildFolder), dependencies);
    // The .build folder and its dependencies are still there, but without compiled output the next
    // build counts as a first one. Package.resolved still bears its later time, and that no longer
    // matters.
    EXPECT_EQ(expectation(), QMBuildExpectation::firstBuild);

    build();
    // Taken after a second build, so that the reset has both compiled output and dependencies to
    // remove, and before the reset, which deletes what is measured.
    const auto total = allocatedBelow(buildFolder);
    EXPECT_EQ(QMBuildFolder::clean(project.path, QMBuildFolder::Depth::reset), total);
    EXPECT_FALSE(fs::exists(buildFolder));
}

class QMToolchainServiceTest : public ::testing::Test {
protected:
    // Builds the places to search from the test's own folder. Most don't exist at first, and each
    // test creates the ones it needs. "missing" and "empty" are not created by these tests, and
    // "relative" is no absolute path, so the search has to cope with such entries too.
    QMToolchainService::Locations locations() const {
        QMToolchainService::Locations l;
        l.defaultSwift = dir_.path() / "usr/bin/swift";
        l.bundleFolders = {dir_.path() / "Toolchains", dir_.path() / "missing"};
        l.toolchainFolders = {dir_.path() / "swiftly/toolchains"};
        l.prefixedFolders = {dir_.path() / "opt"};
        l.searchPath = (dir_.path() / "bin").string() + ":relative:" + (dir_.path() / "empty").string();
        return l;
    }

    // `keys` is pasted into the dictionary unchanged, so it must consist of whole key and value
    // elements with their text already escaped for XML.
    void writeBundle(const std::string& name, const std::string& keys) {
        qmtest::writeFile(dir_.path() / "Toolchains" / name / "Info.plist",
                          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                          "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                          "<plist version=\"1.0\">\n<dict>\n" +
                              keys + "</dict>\n</plist>\n");
    }

    // The coroutine makes no progress until run() is called, and run() returns once no work is
    // left, so get() doesn't wait. The context is declared first because the service uses its
    // executor and must be gone before it.
    std::vector<QMToolchain> discover(const QMToolchainService::Locations& l) {
        boost::asio::io_context context;
        QMToolchainService service(context.get_executor(), l);
        auto future = boost::asio::co_spawn(context, service.discoverToolchains(), boost::asio::use_future);
        context.run();
        return future.get();
    }

    qmtest::TempDir dir_;
};

TEST_F(QMToolchainServiceTest, FindsTheDefaultBundlesAndLinuxToolchains) {
    EXPECT_TRUE(discover(locations()).empty());  // nothing installed, no default swift

    scriptToolchain(dir_.path(), "6.0.3");  // the default: <dir>/usr/bin/swift
    // The id comes from CFBundleIdentifier and the version from the first number in DisplayName:
    // 6.1, neither the alias 7.0 nor the date. The next bundle has no identifier and goes by its
    // folder name.
    writeBundle("swift-6.1.xctoolchain",
                "<key>CFBundleIdentifier</key><string>org.swift.61</string>\n"
                "<key>Aliases</key><array><string>7.0</string></array>\n"
                "<key>DisplayName</key><string>Swift 6.1 Release 2025-03-31 &amp; more</string>\n");
    writeBundle("Xcode.xctoolchain", "<key>DisplayName</key><string>Xcode 16.2</string>\n");
    writeBundle("nodigits.xctoolchain", "<key>CFBundleIdentifier</key><string>org.swift.dev</string>\n");
    // This bundle is left out although its identifier contains 5.9, since the version is taken
    // from the display name and "Dev" has no number. The bundle before it and the one without an
    // Info.plist are left out as well.
    writeBundle("nonumber.xctoolchain",
                "<key>CFBundleIdentifier</key><string>org.swift.5.9</string><key>DisplayName</key><string>Dev</string>\n");
    fs::create_directories(dir_.path() / "Toolchains/noplist.xctoolchain");
    scriptToolchain(dir_.path() / "swiftly/toolchains/5.10.1", "5.10.1");
    scriptToolchain(dir_.path() / "opt/swift-5.9.2-RELEASE-debian12", "5.9.2");
    // A folder with usr/bin but no swift in it is no toolchain.
    fs::create_directories(dir_.path() / "opt/other/usr/bin");
    // A swift on PATH that leads into a toolchain already found is listed once;
    // one that is the default swift is not listed again.
    fs::create_directories(dir_.path() / "bin");
    fs::create_symlink(dir_.path() / "swiftly/toolchains/5.10.1/usr/bin/swift", dir_.path() / "bin/swift");

    const auto toolchains = discover(locations());
    std::vector<std::tuple<std::string, std::string, fs::path, bool>> found;
    for (const auto& t : toolchains) found.emplace_back(t.id, t.version, t.path, t.isDefault);
    // Folders are listed in no fixed order, so each group is sorted by itself. The order of the
    // groups stays under test: the default first, then two bundles, then the Linux toolchains.
    std::sort(found.begin() + 1, found.begin() + 3);  // bundles in listing order
    std::sort(found.begin() + 3, found.end());
    // The default's path is the folder that holds swift, while the others give the root of their
    // toolchain. "Xcode" sorts before "org" because capital letters come first in byte order.
    EXPECT_EQ(found, (std::vector<std::tuple<std::string, std::string, fs::path, bool>>{
                         {"default", "6.0.3", dir_.path() / "usr/bin", true},
                         {"Xcode.xctoolchain", "16.2", dir_.path() / "Toolchains/Xcode.xctoolchain", false},
                         {"org.swift.61", "6.1", dir_.path() / "Toolchains/swift-6.1.xctoolchain", false},
                         {"5.10.1", "5.10.1", dir_.path() / "swiftly/toolchains/5.10.1", false},
                         {"swift-5.9.2-RELEASE-debian12", "5.9.2", dir_.path() / "opt/swift-5.9.2-RELEASE-debian12",
                          false},
                     }));
}

TEST_F(QMToolchainServiceTest, ResolvesVersionsToNonDefaultToolchains) {
    const std::vector<QMToolchain> toolchains = {
        {"default", "6.0.3", "/usr/bin", true},
        {"a", "6.0.3", "/tc/a", false},
        {"b", "5.10", "/tc/b", false},
    };
    // Both the default and "a" have this version, and the one that isn't the default is chosen. No
    // selection means that the default swift is to be used.
    EXPECT_EQ(QMToolchainService::selectToolchain("6.0.3", toolchains)->id, "a");
    // Nothing matches 6.0 exactly, and by leading components the default's 6.0.3 is as new as that
    // of "a", so the default is kept.
    EXPECT_EQ(QMToolchainService::selectToolchain("6.0", toolchains), std::nullopt);
    // The version isn't trimmed, so the leading blank keeps it from matching 5.10.
    EXPECT_EQ(QMToolchainService::selectToolchain(" 5.10", toolchains), std::nullopt);
    EXPECT_EQ(QMToolchainService::selectToolchain(std::nullopt, toolchains), std::nullopt);
    EXPECT_EQ(QMToolchainService::selectToolchain("6.0.3", {toolchains[0]}), std::nullopt);

    // The default swift notes each run, so that a lookup without a version shows it ran nothing.
    const fs::path marker = dir_.path() / "ran";
    qmtest::writeFile(dir_.path() / "usr/bin/swift",
                      "#!/bin/sh\ntouch '" + marker.string() + "'\necho 'Swift version 6.0.3'\n");
    fs::permissions(dir_.path() / "usr/bin/swift", fs::perms::owner_all);
    scriptToolchain(dir_.path() / "swiftly/toolchains/5.10", "5.10");

    boost::asio::io_context context;
    QMToolchainService service(context.get_executor(), locations());
    QMProject project;
    project.path = dir_.path() / "web";
    fs::create_directories(project.path);
    // The lookups run one after another on a single service, since the marker test in the middle
    // depends on what ran before it. The coroutine uses the lambda's captures, so the lambda must
    // live until run() has returned.
    auto lookups = [&]() -> boost::asio::awaitable<std::vector<std::optional<fs::path>>> {
        std::vector<std::optional<fs::path>> answers;
        answers.push_back(co_await service.toolchainPath(std::optional<std::string>()));
        answers.push_back(co_await service.toolchainPath(project));  // neither file nor record
        // Checked before any lookup that needs versions. Had the default swift run by now, "ran"
        // would enter the answers and the comparison below would fail.
        const bool ranBefore = fs::exists(marker);
        answers.push_back(ranBefore ? fs::path("ran") : std::optional<fs::path>());
        // The one other toolchain is 5.10, so the lookup compares versions and ends at the
        // default.
        project.swiftVersion = "6.0.3";  // only the default has it
        answers.push_back(co_await service.toolchainPath(project));
        // Writes the project's version file while the record still says 6.0.3. The answer then
        // shows which of the two is followed.
        QMSwiftVersionFile::sync("5.10", project.path);  // the file wins over the record
        answers.push_back(co_await service.toolchainPath(project));
        co_return answers;
    };
    auto future = boost::asio::co_spawn(context, lookups(), boost::asio::use_future);
    context.run();
    EXPECT_EQ(future.get(), (std::vector<std::optional<fs::path>>{std::nullopt, std::nullopt, std::nullopt,
                                                                  std::nullopt,
                                                                  dir_.path() / "swiftly/toolchains/5.10"}));
    // The later lookups did run the default swift. This shows that the marker works, so its
    // absence earlier means something.
    EXPECT_TRUE(fs::exists(marker));
}

TEST_F(QMToolchainServiceTest, AVersionNamesAToolchainByItsLeadingComponentsAndExactMatchesWin) {
    const std::vector<QMToolchain> toolchains = {
        {"default", "6.3.1", "/usr/bin", true},
        {"a", "6.2", "/tc/a", false},
        {"b", "6.2.4", "/tc/b", false},
        {"c", "6.2.10", "/tc/c", false},
        {"d", "5.10.1", "/tc/d", false},
    };
    // An exact match comes first, then the newest toolchain whose version begins with the
    // components asked for. No result means the default. 6.2.1 doesn't match 6.2.10, because the
    // third components 1 and 10 differ, although the text of one begins with the other.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"6.2", "a"},        // exact wins over 6.2.4 and 6.2.10
        {"6.2.4", "b"},
        {"5.10", "d"},       // leading components
        {"5", "d"},
        {"6", std::nullopt},  // the newest 6.x is the default
        {"6.3", std::nullopt},
        {"6.2.1", std::nullopt},  // no such toolchain: the default
        {"6.21", std::nullopt},   // components, not characters
        {"6.2.", std::nullopt},
    };
    for (const auto& [asked, expected] : cases) {
        auto selected = QMToolchainService::selectToolchain(asked, toolchains);
        // Compares ids instead of toolchains, so that "nothing selected" and a wrong choice are
        // both easy to read in a failure.
        EXPECT_EQ(selected ? std::optional<std::string>(selected->id) : std::nullopt, expected) << asked;
    }
    std::vector<QMToolchain> withoutDefault(toolchains.begin() + 1, toolchains.end());
    // 6.2, 6.2.4 and 6.2.10 all begin with 6. Components are compared as numbers, so 10 is more
    // than 4, where a text comparison would put 6.2.4 last.
    EXPECT_EQ(QMToolchainService::selectToolchain("6", withoutDefault)->id, "c");  // 6.2.10 is newer than 6.2.4
}

TEST_F(QMToolchainServiceTest, WithoutADefaultSwiftTheNewestToolchainRunsAndWithoutAnyTheErrorSaysHowToInstallOne) {
    // Each call makes its own context and service, so it sees the toolchains on disk at that
    // moment. An error thrown in the coroutine comes out of get().
    auto lookup = [&](std::optional<std::string> version) {
        boost::asio::io_context context;
        QMToolchainService service(context.get_executor(), locations());
        auto future = boost::asio::co_spawn(context, service.toolchainPath(std::move(version)), boost::asio::use_future);
        context.run();
        return future.get();
    };
    try {
        lookup(std::nullopt);
        FAIL() << "no toolchain is installed";
    } catch (const QMToolchainError& error) {
        EXPECT_NE(std::string(error.what()).find("No Swift toolchain was found"), std::string::npos);
        EXPECT_NE(std::string(error.what()).find("https://www.swift.org/install/linux/"), std::string::npos);
    }
    scriptToolchain(dir_.path() / "swiftly/toolchains/6.0.3", "6.0.3");
    scriptToolchain(dir_.path() / "opt/swift-6.1.2", "6.1.2");
    // 6.1.2 is newer than 6.0.3, so it is used when no version is asked for.
    EXPECT_EQ(lookup(std::nullopt), dir_.path() / "opt/swift-6.1.2");
    EXPECT_EQ(lookup("6.0"), dir_.path() / "swiftly/toolchains/6.0.3");
    // No toolchain begins with 7. With no default to fall back on, the newest one is used instead
    // of reporting an error.
    EXPECT_EQ(lookup("7"), dir_.path() / "opt/swift-6.1.2");

    // A swift on PATH that is a link into a toolchain whose own swift is a link
    // to its driver: the toolchain is found under its real folder.
    fs::create_directories(dir_.path() / "real/usr/bin");
    // copy_file takes the permissions along, so the driver is executable without a further step.
    fs::copy_file(dir_.path() / "opt/swift-6.1.2/usr/bin/swift", dir_.path() / "real/usr/bin/swift-driver");
    // A relative link is resolved from its own folder, here real/usr/bin.
    fs::create_symlink("swift-driver", dir_.path() / "real/usr/bin/swift");
    fs::create_directory_symlink(dir_.path() / "real", dir_.path() / "linked");
    fs::create_directories(dir_.path() / "bin");
    fs::create_symlink(dir_.path() / "linked/usr/bin/swift", dir_.path() / "bin/swift");
    // Followed step by step: bin/swift leads to linked/usr/bin/swift, which is real/usr/bin/swift.
    // The last link, to swift-driver, is not followed, or the result would no longer be named
    // swift. The relative entry is skipped.
    EXPECT_EQ(QMSwiftExecutable::onSearchPath("relative:" + (dir_.path() / "bin").string()),
              dir_.path() / "real/usr/bin/swift");
}

// Every service object of the process shares what the programs answered: the
// window, the servers' models and the services each make their own.
TEST_F(QMToolchainServiceTest, AsksAProgramItsVersionOncePerFileForTheWholeProcess) {
    // Each run of the toolchain's swift appends a line to a log.
    const fs::path folder = dir_.path() / "swiftly/toolchains/t";
    const fs::path runs = dir_.path() / "runs";
    // Replaces the program in place. The pause of 0.2 seconds keeps a run going long enough for a
    // second request to arrive during it, and the line added to the log makes each run countable.
    auto writeSwift = [&](const std::string& version) {
        qmtest::writeFile(folder / "usr/bin/swift", "#!/bin/sh\necho run >> '" + runs.string() +
                                                        "'\nsleep 0.2\necho 'Swift version " + version + "'\n");
        fs::permissions(folder / "usr/bin/swift", fs::perms::owner_all);
    };
    // Each run adds one line end to the log, so counting them counts the runs.
    auto runCount = [&] {
        const auto text = qmtest::readFile(runs);
        return std::count(text.begin(), text.end(), '\n');
    };
    writeSwift("6.0");

    using Versions = QMToolchainService::Versions;
    boost::asio::io_context context;
    // With no default swift, the scripted toolchain is the one found, so at(0) is it. If it were
    // missing, at() would throw and the error would show up in the future.
    auto version = [&](Versions versions) -> boost::asio::awaitable<std::string> {
        QMToolchainService service(context.get_executor(), locations());  // a new object each time
        co_return (co_await service.discoverToolchains(versions)).at(0).version;
    };
    auto versions = [&]() -> boost::asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        for (int i = 0; i < 3; ++i) seen.push_back(co_await version(Versions::remembered));
        co_return seen;
    };
    // Two objects looking at once wait for one run.
    auto first = boost::asio::co_spawn(context, versions(), boost::asio::use_future);
    // Both coroutines are spawned before run(), so the second makes its request while the first is
    // still waiting for the program.
    auto second = boost::asio::co_spawn(context, version(Versions::remembered), boost::asio::use_future);
    context.run();
    EXPECT_EQ(first.get(), (std::vector<std::string>{"6.0", "6.0", "6.0"}));
    EXPECT_EQ(second.get(), "6.0");
    // Three looks in a row and one beside them, all served by one run of the program.
    EXPECT_EQ(runCount(), 1);

    auto once = [&](Versions versions) {
        // After run() has used up its work the context counts as stopped, and a further run()
        // would return at once without restart().
        context.restart();
        auto future = boost::asio::co_spawn(context, version(versions), boost::asio::use_future);
        context.run();
        return future.get();
    };
    writeSwift("6.0.10");  // replaced: another size and time
    EXPECT_EQ(once(Versions::remembered), "6.0.10");
    EXPECT_EQ(once(Versions::remembered), "6.0.10");
    // One run for the first program and one for its replacement; the second look at the
    // replacement was answered from memory.
    EXPECT_EQ(runCount(), 2);
    // The user looking for toolchains asks again.
    EXPECT_EQ(once(Versions::askedAgain), "6.0.10");
    EXPECT_EQ(runCount(), 3);

    // A run that gives no answer is not remembered.
    qmtest::writeFile(folder / "usr/bin/swift", "#!/bin/sh\necho run >> '" + runs.string() + "'\nexit 1\n");
    fs::permissions(folder / "usr/bin/swift", fs::perms::owner_all);
    context.restart();
    auto discover = [&]() -> boost::asio::awaitable<std::size_t> {
        QMToolchainService service(context.get_executor(), locations());
        co_return (co_await service.discoverToolchains()).size();
    };
    for (int i = 0; i < 2; ++i) {
        context.restart();
        auto future = boost::asio::co_spawn(context, discover(), boost::asio::use_future);
        context.run();
        EXPECT_EQ(future.get(), 0u);
    }
    // Three runs so far plus one for each of the two looks: a remembered failure would have left
    // the count at 4.
    EXPECT_EQ(runCount(), 5);
}

// A start after the first finds the versions its predecessors were told in
// the state folder's file, for the program files that stayed the same.
TEST_F(QMToolchainServiceTest, AVersionKeptByAnEarlierStartIsNotAskedAgain) {
    const fs::path runs = dir_.path() / "runs";
    // Each toolchain logs its own name, so the log tells which programs were asked. Returns the
    // path of the program for use in `entry`.
    auto writeSwift = [&](const std::string& name, const std::string& version) {
        const fs::path swift = dir_.path() / "swiftly/toolchains" / name / "usr/bin/swift";
        qmtest::writeFile(swift, "#!/bin/sh\necho " + name + " >> '" + runs.string() + "'\necho 'Swift version " +
                                     version + "'\n");
        fs::permissions(swift, fs::perms::owner_all);
        return swift;
    };
    const auto kept = writeSwift("kept", "6.1.2");
    const auto versions = dir_.path() / "state/toolchain-versions.json";
    // Writes a record as the service keeps it: a version together with what identifies the program
    // file. It reads the file's current state, so it must be called after the permissions are set,
    // since that alters the change time.
    auto entry = [](const fs::path& swift, const std::string& version) {
        struct stat st {};
        ::stat(swift.c_str(), &st);
        // `modified` is the file clock's own tick count. `changed` is in nanoseconds: 2 s and 5 ns
        // give 2 * 1000000000 + 5 = 2000000005. The path is inserted without JSON escaping.
        return "{\"path\": \"" + fs::canonical(swift).string() + "\", \"size\": " + std::to_string(fs::file_size(swift)) +
               ", \"modified\": " + std::to_string(fs::last_write_time(swift).time_since_epoch().count()) +
               ", \"device\": " + std::to_string(st.st_dev) + ", \"inode\": " + std::to_string(st.st_ino) +
               ", \"changed\": " + std::to_string(st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec) +
               ", \"version\": \"" + version + "\"}";
    };
    qmtest::writeFile(versions, "[" + entry(kept, "6.1.2") + "]");
    auto l = locations();
    // The other tests leave this path unset in their locations; here it points to the list just
    // written.
    l.versionsFile = versions;
    auto found = [&] {
        std::vector<std::string> seen;
        for (const auto& toolchain : discover(l)) seen.push_back(toolchain.id + " " + toolchain.version);
        std::sort(seen.begin(), seen.end());
        return seen;
    };
    EXPECT_EQ(found(), (std::vector<std::string>{"kept 6.1.2"}));
    // No script has run, so the version was taken from the file.
    EXPECT_FALSE(fs::exists(runs));

    // A program the file does not know, or knows by another file, is asked,
    // and the file keeps its answer beside the others.
    writeSwift("new", "6.2");
    // The record for "old" describes the program that prints 5.9. The next line replaces that
    // program, which leaves the record out of date.
    qmtest::writeFile(versions, "[" + entry(kept, "6.1.2") + ", " + entry(writeSwift("old", "5.9"), "5.9") + "]");
    const auto replaced = writeSwift("old", "5.10.1");
    // Moves the time by a whole minute, so that the two programs differ in it even if they were
    // written within one tick of the file system's clock.
    fs::last_write_time(replaced, fs::last_write_time(replaced) + std::chrono::minutes(1));
    EXPECT_EQ(found(), (std::vector<std::string>{"kept 6.1.2", "new 6.2", "old 5.10.1"}));
    // "kept" isn't in the log: its record still fits its file.
    EXPECT_EQ(qmtest::readFile(runs), "new\nold\n");
    // The file's JSON escapes its slashes.
    auto fileText = [&] {
        auto text = qmtest::readFile(versions);
        // Erasing the backslash leaves `at` on the slash, and the search goes on from there.
        for (auto at = text.find("\\/"); at != std::string::npos; at = text.find("\\/", at)) text.erase(at, 1);
        return text;
    };
    const auto text = fileText();
    for (const auto& name : {"kept", "new", "old"})
        EXPECT_NE(text.find("swiftly/toolchains/" + std::string(name) + "/usr/bin/swift"), std::string::npos) << text;
    EXPECT_NE(text.find("\"5.10.1\""), std::string::npos) << text;
    // The outdated answer must be replaced, not kept beside the new one. The quotes in the search
    // text make it match a whole value.
    EXPECT_EQ(text.find("\"5.9\""), std::string::npos) << text;

    // A program replaced by another of the same size, its time set back to
    // the old one's, is asked again: it is another file.
    const auto keptTime = fs::last_write_time(kept);
    // Prepared outside the toolchain folders and then renamed over the old program, which puts a
    // different file at the same path.
    const auto swapped = dir_.path() / "swapped";
    qmtest::writeFile(swapped, qmtest::readFile(kept).replace(qmtest::readFile(kept).find("6.1.2"), 5, "6.1.3"));
    fs::permissions(swapped, fs::perms::owner_all);
    // "6.1.3" is as long as "6.1.2", so size and modification time now agree with the record. What
    // still differs is the inode and the change time, which can't be set back this way.
    fs::last_write_time(swapped, keptTime);
    fs::rename(swapped, kept);
    // Empties the log, so that the check below sees just the runs caused by the swap.
    fs::remove(runs);
    EXPECT_EQ(found(), (std::vector<std::string>{"kept 6.1.3", "new 6.2", "old 5.10.1"}));
    EXPECT_EQ(qmtest::readFile(runs), "kept\n");

    // A file that is not such a list is written anew.
    const auto unread = writeSwift("unread", "6.0");
    // The text breaks off in the middle of a string, so it is neither valid JSON nor a list. The
    // lookup must still find the four toolchains and replace the file.
    qmtest::writeFile(versions, "{\"not\": [\"a list");
    EXPECT_EQ(found().size(), 4u);
    EXPECT_NE(fileText().find(unread.string()), std::string::npos);
}

TEST(QMToolchainServiceVersion, ReadsTheVersionLine) {
    // The number that follows "Swift version" is taken. Text before these words is allowed, but
    // their case matters, so "swift version 6.0" gives nothing.
    EXPECT_EQ(QMToolchainService::versionInOutput("Swift version 6.0.3 (swift-6.0.3-RELEASE)\nTarget: x"), "6.0.3");
    EXPECT_EQ(QMToolchainService::versionInOutput("Apple Swift version 5.10 (swiftlang-5.10.0.13)"), "5.10");
    EXPECT_EQ(QMToolchainService::versionInOutput("swift version 6.0"), std::nullopt);
    EXPECT_EQ(QMToolchainService::versionInOutput(""), std::nullopt);

    // The stand-in toolchain as the default one.
    boost::asio::io_context context;
    QMToolchainService::Locations l;
    // The other locations stay as a new Locations has them, so the default is the one toolchain
    // expected.
    l.defaultSwift = standInSwift();
    QMToolchainService service(context.get_executor(), l);
    auto future = boost::asio::co_spawn(context, service.discoverToolchains(), boost::asio::use_future);
    context.run();
    const auto toolchains = future.get();
    ASSERT_EQ(toolchains.size(), 1u);
    // As for any default toolchain, the path is the folder that holds swift. The version is what
    // the test program itself prints.
    EXPECT_EQ(toolchains[0], (QMToolchain{"default", "5.10.1", standInSwift().parent_path(), true}));
}

}  // namespace
