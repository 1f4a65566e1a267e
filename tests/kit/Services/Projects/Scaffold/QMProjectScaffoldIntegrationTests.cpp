/*
 * Creates whole Vapor projects on disk and checks the resulting files byte for byte or by telling
 * fragments. Each test builds an Options value, runs the scaffold's coroutine to its end and reads
 * the folder back into a map of relative paths and contents. The first test also runs the real git
 * and project detection on the result; others pass a null or throwing commit function instead.
 * Refusals are checked for both the error raised and the absence of traces on disk.
 */
#include "Services/Projects/Files/QMProjectDetector.hpp"
#include "Services/Projects/Scaffold/QMProjectScaffold.hpp"

#include "Services/Projects/Scaffold/QMErrorPageSupport.hpp"
#include "Core/Process/QMSubprocess.hpp"
#include "QMTestAsync.hpp"
#include "QMTestSupport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace {

namespace fs = std::filesystem;
using Options = QMProjectScaffold::Options;

// Blocks until the coroutine has finished. An exception thrown inside it comes out here, which the
// refusal tests rely on when they catch QMScaffoldError.
fs::path create(const QMProjectScaffold& scaffold, const Options& options) {
    return qmtest::runAwaitable(scaffold.create(options));
}

// The empty optional is the database type, left unset here; a test that wants one sets it on the
// returned value.
Options options(const fs::path& parent, std::string name, bool git = false, bool errorPages = false) {
    return Options{std::move(name), parent, std::nullopt, 8081, git, errorPages};
}

// Every file below the folder (outside .git), relative, with its bytes.
std::map<std::string, std::string> files(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == ".git") {
            // Stops the iterator from descending into .git on its next step; skipping the entry
            // alone would still list the repository's contents.
            it.disable_recursion_pending();
            continue;
        }
        // Only regular files are recorded, so an empty folder does not show up in a comparison of
        // two maps.
        if (it->is_regular_file()) out[fs::relative(it->path(), folder).string()] = qmtest::readFile(it->path());
    }
    return out;
}

// A failing command is reported together with its output, but the test goes on, since EXPECT does
// not return.
std::string git(const fs::path& folder, std::vector<std::string> args) {
    auto r = QMSubprocess::runSynchronously("/usr/bin/git", args, folder, {}, true, 30);
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
}

// The literal ends right after the closing parenthesis, so the generated manifest must not end in
// a newline. Every space counts, because it is compared as a whole.
const char* kManifest = R"(// swift-tools-version:6.0
import PackageDescription

let package = Package(
    name: "Demo",
    platforms: [
        .macOS(.v14)
    ],
    dependencies: [
        .package(url: "https://github.com/vapor/vapor.git", from: "4.99.0"),
    ],
    targets: [
        .executableTarget(
            name: "App",
            dependencies: [
                .product(name: "Vapor", package: "vapor"),
            ]
        ),
        .testTarget(
            name: "AppTests",
            dependencies: [
                .targetItem(name: "App", condition: nil),
                .product(name: "VaporTesting", package: "vapor"),
            ]
        ),
    ]
))";

TEST(QMProjectScaffoldIntegration, CreatesAProjectWithAFirstCommit) {
    qmtest::TempDir dir;
    // Commits must work without any git identity of the user's.
    qmtest::ScopedEnv home("HOME", dir.path().string());
    // Names a file that is never created, so git finds no global user name or address to fall back
    // on.
    qmtest::ScopedEnv global("GIT_CONFIG_GLOBAL", (dir / "no-gitconfig").string());
    QMProjectScaffold scaffold;

    // Neither "parent" nor "missing" exists yet, so create has to make the whole chain of parent
    // folders.
    auto folder = create(scaffold, options(dir / "parent/missing", "Demo", /*git=*/true));
    EXPECT_EQ(folder, dir / "parent/missing/Demo");
    auto made = files(folder);
    std::set<std::string> names;
    // The names are gathered before the lookups below, because operator[] on a map adds an empty
    // entry for a missing key and would hide a missing file.
    for (const auto& [name, _] : made) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"Package.swift", "Sources/entrypoint.swift", "Sources/configure.swift",
                                            "Sources/routes.swift", "Tests/AppTests/AppTests.swift", ".gitignore",
                                            ".env"}));
    EXPECT_EQ(made["Package.swift"], kManifest);
    EXPECT_EQ(made[".env"], "PORT=8081\nMAIL_HOST=127.0.0.1\nMAIL_PORT=1025\nMAIL_ENCRYPTION=none\n");
    // The database password joins it later: only its owner may read it.
    EXPECT_EQ(std::filesystem::status(folder / ".env").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(made["Sources/configure.swift"],
              "import Vapor\n\nfunc configure(_ app: Application) throws {\n    try routes(app)\n}");
    EXPECT_EQ(made[".gitignore"].back(), '\n');
    EXPECT_NE(made["Sources/routes.swift"].back(), '\n');

    // One commit on main holding every file; nothing left over.
    EXPECT_EQ(git(folder, {"rev-parse", "--abbrev-ref", "HEAD"}), "main\n");
    // The format prints the subject and the author name on one line per commit, so a single line
    // also proves there is exactly one commit.
    EXPECT_EQ(git(folder, {"log", "--format=%s|%an"}), "Initial commit from Quillmere|Quillmere\n");
    EXPECT_EQ(git(folder, {"status", "--porcelain"}), "");
    EXPECT_EQ(git(folder, {"ls-files"}).size() > 0, true);

    // What the scaffold makes is what detection takes for a Vapor project.
    QMProjectDetector detector;
    EXPECT_TRUE(detector.isVaporProject(folder));
    EXPECT_EQ(detector.projectName(folder), "Demo");
    EXPECT_EQ(detector.detectPort(folder), 8081);

    // The intended database changes nothing.
    auto withDatabase = options(dir.path(), "Demo");
    withDatabase.databaseType = QMDatabaseType::postgresql;
    EXPECT_EQ(files(create(scaffold, withDatabase)), made);
}

TEST(QMProjectScaffoldIntegration, ErrorPages) {
    qmtest::TempDir dir;
    // With git switched off no commit is wanted, so the null commit function must not matter.
    auto folder = create(QMProjectScaffold(nullptr), options(dir.path(), "Shop", false, /*errorPages=*/true));
    auto made = files(folder);
    EXPECT_FALSE(fs::exists(folder / ".git"));
    // Seven files as in the plain project, plus the middleware and the three views error, 404 and
    // 500, make 11.
    EXPECT_EQ(made.size(), 11u);
    EXPECT_EQ(made["Sources/ErrorPageMiddleware.swift"], QMErrorPageSupport::middlewareSource);
    EXPECT_EQ(QMErrorPageSupport::middlewareSource.size(), 3682u);
    EXPECT_THAT(made["Package.swift"], ::testing::HasSubstr(".package(url: \"https://github.com/vapor/leaf.git\", from: \"4.4.0\"),"));
    EXPECT_THAT(made["Package.swift"], ::testing::HasSubstr(".product(name: \"Leaf\", package: \"leaf\"),"));
    EXPECT_THAT(made["Sources/configure.swift"], ::testing::HasSubstr("app.middleware.use(ErrorPageMiddleware())"));

    // The reference stays valid although later lookups may insert into the map: std::map does not
    // move its elements.
    const auto& page = made["Resources/Views/error.leaf"];
    // 31 newlines make 32 lines, because the page ends in "</html>" without a final newline.
    EXPECT_EQ(std::count(page.begin(), page.end(), '\n'), 31);
    EXPECT_THAT(page, ::testing::HasSubstr("<title>Something went wrong</title>"));
    // "#(code)" must reach the file unchanged: it is a Leaf placeholder, filled in when the page
    // is rendered.
    EXPECT_THAT(page, ::testing::HasSubstr("        <p class=\"code\">Error #(code)</p>\n"));
    EXPECT_THAT(page, ::testing::HasSubstr("        <p class=\"msg\">#(reason)</p>\n"));
    EXPECT_THAT(page, ::testing::EndsWith("</body>\n</html>"));
    EXPECT_THAT(made["Resources/Views/404.leaf"],
                ::testing::HasSubstr("<p class=\"msg\">The page you\u2019re looking for doesn\u2019t exist or may have moved.</p>"));
    EXPECT_THAT(made["Resources/Views/500.leaf"], ::testing::HasSubstr("<h1>Something went wrong</h1>"));
}

TEST(QMProjectScaffoldIntegration, RefusesExistingPathsAndUnusableNames) {
    qmtest::TempDir dir;
    QMProjectScaffold scaffold(nullptr);
    fs::create_directories(dir / "Demo");
    qmtest::writeFile(dir / "notes", "keep");
    // The link's target doesn't exist, so a check that follows links would take the name for free.
    // The link itself must count as an existing path.
    fs::create_symlink(dir / "nowhere", dir / "dangling");

    for (const char* name : {"Demo", "notes", "dangling"}) {
        try {
            create(scaffold, options(dir.path(), name));
            ADD_FAILURE() << name;
        } catch (const QMScaffoldError& e) {
            EXPECT_EQ(e, QMScaffoldError::directoryExists(name));
        }
    }
    EXPECT_STREQ(QMScaffoldError::directoryExists("Demo").what(),
                 "A folder named \u201CDemo\u201D already exists in that location. Choose a different name or location.");
    EXPECT_TRUE(fs::is_empty(dir / "Demo"));
    EXPECT_EQ(qmtest::readFile(dir / "notes"), "keep");

    // The explicit length 5 keeps the NUL and the "x" behind it; without it the string would end
    // at "nul" and be a usable name. "\xff" is not valid UTF-8.
    for (std::string name : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                             std::string("../escape"), std::string("line\nbreak"), std::string("nul\0x", 5),
                             std::string("del\x7f"), std::string("bad\xff"), std::string(217, 'a')}) {
        try {
            // "sub" doesn't exist, so the checks after the loop can prove that the name is judged
            // before any folder is made. "../escape" would otherwise land beside "sub".
            create(scaffold, options(dir / "sub", name));
            ADD_FAILURE() << name;
        } catch (const QMScaffoldError& e) {
            EXPECT_EQ(e.kind(), QMScaffoldError::Case::invalidName) << name;
        }
    }
    EXPECT_FALSE(fs::exists(dir / "sub"));
    EXPECT_FALSE(fs::exists(dir / "escape"));
    // A folder name the Swift toolchain can't build is refused in words; the
    // longest it builds is made (counted in bytes, not characters).
    EXPECT_STREQ(QMScaffoldError::invalidName(std::string(217, 'a')).what(),
                 ("\u201C" + std::string(40, 'a') + "\u2026\u201D is too long for a project name: the Swift toolchain "
                  "can't build a package whose folder name is longer than 216 bytes. Choose a shorter name.")
                     .c_str());
    std::string accented;
    for (int i = 0; i < 108; ++i) accented += "\u00e9";
    EXPECT_TRUE(QMProjectScaffold::isUsableName(accented));
    EXPECT_FALSE(QMProjectScaffold::isUsableName(accented + "a"));
    EXPECT_EQ(create(scaffold, options(dir.path(), std::string(216, 'b'))).filename(), std::string(216, 'b'));

    // Quotation marks and backslashes make a folder of that name and a well-formed literal.
    auto folder = create(scaffold, options(dir.path(), "My \"App\" \\(x)"));
    EXPECT_EQ(folder.filename(), "My \"App\" \\(x)");
    // In the manifest each quotation mark and backslash gets a backslash in front. An unescaped
    // "\(x)" would be read by Swift as string interpolation instead of text.
    EXPECT_THAT(qmtest::readFile(folder / "Package.swift"), ::testing::HasSubstr("    name: \"My \\\"App\\\" \\\\(x)\",\n"));
}

TEST(QMProjectScaffoldIntegration, GitFailureStillCreatesTheProject) {
    qmtest::TempDir dir;
    bool called = false;
    // The co_return is never reached, but it makes the lambda a coroutine, so the exception is
    // raised while the scaffold awaits the commit. It must be swallowed there: the project's files
    // stay and create returns normally.
    QMProjectScaffold scaffold([&](fs::path, std::string message) -> boost::asio::awaitable<bool> {
        called = message == "Initial commit from Quillmere";
        throw std::runtime_error("git is missing");
        co_return false;
    });
    auto folder = create(scaffold, options(dir.path(), "Demo", /*git=*/true));
    EXPECT_TRUE(called);
    EXPECT_TRUE(fs::exists(folder / ".env"));
}

}  // namespace
