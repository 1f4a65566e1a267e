/*
 * Checks how a project folder is recognised as a Vapor project and how its name, executable
 * target, port and environment variables are read from its files. The text rules for manifests,
 * comments and port lines are tested on strings through static functions. The folder tests write
 * small projects and change one file at a time, so that each answer can be traced to the manifest,
 * the sources or the pinned packages. Further cases cover input that can't be read or must not be
 * read: text that isn't UTF-8, extreme nesting and FIFOs. For these the reader has to give up
 * quickly, and the writers have to leave the file alone.
 */
#include "Services/Projects/Files/QMProjectDetector.hpp"
#include "Services/Projects/Scaffold/QMProjectScaffold.hpp"

#include "Services/Projects/Files/QMEnvFileWriter.hpp"
#include "Services/Projects/Packages/QMPackageSnapshots.hpp"

#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>

namespace fs = std::filesystem;

namespace {

// Shared by the tests here, which rewrite files between calls on it. Its answers therefore have to
// come from the folder as it is at the time of the call.
const QMProjectDetector detector;

TEST(QMProjectDetector, DetectsTheFixtureVaporProject) {
    const fs::path project = qmtest::fixturesDir() / "projects" / "hello-vapor";
    EXPECT_TRUE(detector.isVaporProject(project));
    EXPECT_EQ(detector.projectName(project), "hello-vapor");
    EXPECT_EQ(detector.executableTargetName(project), "App");
    // 8091 differs from the fallback 8080, so it must have been read from the project. The plain
    // package below gets the fallback.
    EXPECT_EQ(detector.detectPort(project), 8091);
    const auto variables = detector.environmentVariables(project);
    // Stops the test if the list is empty, since front() on an empty vector is undefined.
    ASSERT_FALSE(variables.empty());
    EXPECT_EQ(variables.front().key, "APP_NAME");

    const fs::path plain = qmtest::fixturesDir() / "projects" / "plain-package";
    EXPECT_FALSE(detector.isVaporProject(plain));
    EXPECT_EQ(detector.executableTargetName(plain), "Tool");
    EXPECT_EQ(detector.detectPort(plain), 8080);
    EXPECT_TRUE(detector.environmentVariables(plain).empty());
}

TEST(QMProjectDetector, ManifestRules) {
    // Neither rule includes the other. `declares` looks for the form of a package or product
    // dependency and takes a commented-out one too. `mentions` looks for the quoted name or the
    // repository address once comments are gone, so it also accepts a plain string constant.
    struct Case {
        const char* manifest;
        bool declares;
        bool mentions;
    };
    const Case cases[] = {
        {R"(.package(url: "https://github.com/vapor/vapor.git", from: "4.0.0"))", true, true},
        {R"(// .package(url: "https://github.com/vapor/vapor.git", from: "4.0.0"))", true, false},  // commented
        {R"(.package(name: "web", url: "https://example.com/Vapor-Fork", branch: "main"))", true, true},
        {R"(.package(id: "vapor.vapor", from: "4.0.0"))", true, true},
        {R"(.product(name: "Vapor", package: "vapor"))", true, true},
        {R"(.product(name: "Leaf", package: "vapor-leaf"))", true, true},
        {R"(.product(name: "VaporKit", package: "kit"))", true, false},
        {R"(.package(name: "vapor", path: "../Shared"))", false, false},
        {R"(.package(name: "vapor", path: "../Shared")
            let server = "vapor")", false, true},
        {R"(let package = Package(name: "vapor-tools"))", false, false},
        {R"(let repo = "https://github.com/vapor/vapor.git" // vapor)", false, true},
        {R"(/* vapor */ let x = 1)", false, false},
        {R"(.package(url: "https://github.com/apple/swift-nio.git", from: "2.0.0"))", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.manifest);
        EXPECT_EQ(QMProjectDetector::manifestDeclaresVapor(c.manifest), c.declares);
        EXPECT_EQ(QMProjectDetector::manifestMentionsVapor(c.manifest), c.mentions);
    }
}

TEST(QMProjectDetector, StrippingComments) {
    const std::pair<std::string, std::string> cases[] = {
        {"x://y/z", "x://y/z"},
        {"a // note\nb", "a \nb"},
        {"a /* a */b", "a b"},
        {"a/b", "a/b"},
        {"a /* open\nb", "a "},
        {"/* a /* b */ c */", " c */"},  // block comments do not nest
        {"\"http//x\"", "\"http"},        // strings are not recognised
        {"// only", ""},
        {"a // note\r\nvapor", "a \nvapor"},  // a Windows line end ends the comment too
        {"", ""},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(QMProjectDetector::strippingComments(input), expected) << input;
}

// Gives each test an empty project folder of its own. A second write to the same path replaces the
// file, which the tests use to change one thing at a time.
class QMProjectDetectorFolderTest : public ::testing::Test {
protected:
    const fs::path& root() const { return dir_.path(); }
    void write(const std::string& relative, const std::string& text) { qmtest::writeFile(root() / relative, text); }
    qmtest::TempDir dir_;
};

TEST_F(QMProjectDetectorFolderTest, SourcesAndPinsNeedAManifest) {
    write("Sources/App/configure.swift", "import Vapor\n");
    // The source imports Vapor, but without a Package.swift the folder isn't a package, so the
    // import doesn't count.
    EXPECT_FALSE(detector.isVaporProject(root()));
    write("Package.swift", "let package = Package(name: \"web\")\n");
    // The manifest just written says nothing of Vapor, so this answer comes from the import in the
    // sources.
    EXPECT_TRUE(detector.isVaporProject(root()));

    fs::remove_all(root() / "Sources");
    // With the sources gone, only a manifest without Vapor is left. The pin written next is then
    // the sole reason for the answer to turn true again.
    EXPECT_FALSE(detector.isVaporProject(root()));
    write("Package.resolved", R"({"pins":[{"identity":"vapor","state":{"version":"4.0.0"}}],"version":2})");
    EXPECT_TRUE(detector.isVaporProject(root()));
    EXPECT_TRUE(QMProjectDetector::resolvedPinsVapor(root()));
}

TEST_F(QMProjectDetectorFolderTest, SourceImportRule) {
    // An import counts at the start of a line after any blanks, form feeds included, and after an
    // attribute, which may stand on an earlier line. The module name must match as a whole, so
    // VaporToolbox doesn't count, and neither does importing a single declaration.
    const std::pair<std::string, bool> cases[] = {
        {"import Vapor\n", true},
        {"import Foundation\n    import Vapor\n", true},
        {"@testable import Vapor\n", true},
        {"@_exported import Vapor", false},  // the attribute is letters only
        {"import VaporToolbox\n", false},
        {"import struct Vapor.Request\n", false},
        {"// nothing here\n", false},
        {"\r\n\f\n  \t\n\timport Vapor", true},
        {"@testable\n\n import Vapor\n", true},
        // Long runs of blank lines are read through, not given up on.
        {std::string(200000, '\n') + "import Vapor\n", true},
        {std::string(200000, '\n') + "print(1)\n", false},
    };
    for (const auto& [source, expected] : cases) {
        // The same file is overwritten in each round, so no earlier source can influence the
        // result. The limit of 200 files is far out of reach here.
        write("Sources/App/main.swift", source);
        EXPECT_EQ(QMProjectDetector::sourcesImportVapor(root(), 200), expected) << source;
    }
    // Hidden folders and other extensions are not read.
    write("Sources/App/main.swift", "print(1)\n");
    // main.swift no longer imports Vapor, so a true answer could only come from one of these three
    // files. The extension is matched by case, which rules out Upper.SWIFT.
    write("Sources/.hidden/x.swift", "import Vapor\n");
    write("Sources/App/notes.txt", "import Vapor\n");
    write("Sources/App/Upper.SWIFT", "import Vapor\n");
    EXPECT_FALSE(QMProjectDetector::sourcesImportVapor(root(), 200));
}

TEST_F(QMProjectDetectorFolderTest, SourceScanCountsOnlySwiftFilesAgainstTheLimit) {
    write("Sources/App/main.swift", "import Vapor\n");
    // If the five notes or the file in the hidden folder used up the limit, main.swift might not
    // be reached with a limit of 1.
    for (int i = 0; i < 5; ++i) write("Sources/App/notes" + std::to_string(i) + ".md", "import Vapor\n");
    write("Sources/.build/x.swift", "print(1)\n");
    EXPECT_TRUE(QMProjectDetector::sourcesImportVapor(root(), 1));
    // A limit of 0 means that no file is read, not that there is no limit.
    EXPECT_FALSE(QMProjectDetector::sourcesImportVapor(root(), 0));
    write("Sources/App/main.swift", "\xff import Vapor\n");  // not UTF-8: skipped
    EXPECT_FALSE(QMProjectDetector::sourcesImportVapor(root(), 1));
}

TEST_F(QMProjectDetectorFolderTest, NamesAndTargets) {
    write("Package.swift", R"(let package = Package(
    name: "",
    dependencies: [.package(name: "Dep", url: "https://x/dep.git", from: "1.0.0")],
    targets: [
        .target(name: "Lib"),
        .executableTarget(path: "x", name: "Ignored"),
        .executableTarget(
            name: "Server",
            dependencies: ["Lib"]),
    ]))");
    // The package's own name is empty: a dependency's is not taken for it.
    EXPECT_EQ(detector.projectName(root()), std::nullopt);
    // "Lib" is no executable target, and "Ignored" is passed over because its name isn't the first
    // argument. "Server" is found although its name stands on the next line.
    EXPECT_EQ(detector.executableTargetName(root()), "Server");
    write("Package.swift", "let package = Package()\n");
    EXPECT_EQ(detector.projectName(root()), std::nullopt);
    EXPECT_EQ(detector.executableTargetName(root()), std::nullopt);
    // A name written as an escaped string literal reads back as it was.
    write("Package.swift", "let package = Package(\n    name: \"Joe's \\\"Shop\\\" C:\\\\x\",\n)\n");
    EXPECT_EQ(detector.projectName(root()), "Joe's \"Shop\" C:\\x");
    // What a rename writes is what is read: the initialiser's own name.
    write("Package.swift", "let vapor: Target.Dependency = .product(name: \"Vapor\", package: \"vapor\")\n"
                           "let package = Package(\n    name: \"shop\", targets: [.target(name: \"App\")])\n");
    // The product's name "Vapor" stands earlier in the text, but it is no argument of the Package
    // initialiser.
    EXPECT_EQ(detector.projectName(root()), "shop");
    write("Package.swift", "let dep = Package.Dependency.package(name: \"Vapor\", path: \"../v\")\n"
                           "let package = Package(targets: [])\n");
    // Package.Dependency.package( begins with the word Package too, yet it isn't the initialiser,
    // so "Vapor" isn't taken for the project's name.
    EXPECT_EQ(detector.projectName(root()), std::nullopt);
    write("Package.swift", std::string("let package = Package(name: \"\xff\")\n"));  // not UTF-8: unreadable
    EXPECT_EQ(detector.projectName(root()), std::nullopt);
    // Interpolations nest as deep as a person writes them; a cloned
    // manifest nested far deeper (well within the size read) is not read,
    // and neither the detector nor a rename runs off the end of the stack.
    write("Package.swift", "let v = \"\\(\"a\\(\"b\\(x)\")\")\"\nlet package = Package(name: \"shop\")\n");
    // Three interpolations, each closed again, don't keep the reader from finding the initialiser
    // on the next line.
    EXPECT_EQ(detector.projectName(root()), "shop");
    std::string deep = "let v = ";
    // Each round adds three characters that open a string and an interpolation in it, and nothing
    // closes them: 200000 levels in about 600000 bytes.
    for (int i = 0; i < 200000; ++i) deep += "\"\\(";
    deep += "\nlet package = Package(name: \"shop\")\n";
    write("Package.swift", deep);
    EXPECT_EQ(detector.projectName(root()), std::nullopt);
    QMProjectScaffold::rewritePackageName(root(), "other");
    // A rename that can't read the manifest must leave it byte for byte as it was.
    EXPECT_EQ(qmtest::readFile(root() / "Package.swift"), deep);
}

// A FIFO in place of a project file is unreadable, at once: the reader must
// not wait for a writer that never comes.
TEST_F(QMProjectDetectorFolderTest, FifosReadAsUnreadableWithoutWaiting) {
    write("Sources/App/main.swift", "import Vapor\n");
    // Puts a FIFO at `name`, runs `check` on another thread so that a blocked read can be noticed,
    // and removes the FIFO again so that a plain file can take its place. `check` must finish
    // within five seconds.
    const auto runWithFifo = [&](const std::string& name, const std::function<void()>& check) {
        const fs::path fifo = root() / name;
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << name;
        // launch::async forces a real thread. A deferred task would not start during wait_for, and
        // its status would never become ready.
        auto done = std::async(std::launch::async, check);
        if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "reading " << name << " waits for a writer";
            // Let the stuck reader go: a writer opens and closes the FIFO.
            while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
                // Opening for writing without blocking fails while nobody has the FIFO open for
                // reading, hence the loop. Once it succeeds, closing it again gives the reader an
                // end of file. The check may read more than once, so this repeats until it is
                // done.
                const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) ::close(fd);
            }
        }
        // Also throws on here whatever exception `check` ended with.
        done.get();
        EXPECT_TRUE(fs::is_fifo(fifo)) << name;  // left as it was
        fs::remove(fifo);
    };
    runWithFifo("Package.swift", [&] {
        EXPECT_FALSE(detector.isVaporProject(root()));
        EXPECT_EQ(detector.projectName(root()), std::nullopt);
    });
    write("Package.swift", "let package = Package(name: \"web\")\n");
    runWithFifo(".env", [&] {
        EXPECT_EQ(detector.detectPort(root()), 8080);
        EXPECT_TRUE(detector.environmentVariables(root()).empty());
        // The writer reports failure instead of putting a plain file in the FIFO's place;
        // runWithFifo then checks that the FIFO is still there.
        EXPECT_FALSE(QMEnvFileWriter::write({QMEnvironmentVariable{QMUUID::random(), "PORT", "8081", std::nullopt, true}},
                                            std::nullopt, root(), 3));
    });
    runWithFifo("Package.resolved", [&] {
        EXPECT_TRUE(detector.isVaporProject(root()));  // through the sources
        // The detector can pass over pins it can't read, but a snapshot has to copy them, so there
        // the same FIFO is an error.
        EXPECT_THROW(QMPackageSnapshots(root() / "snapshots").snapshot(QMUUID::random(), root(), qm::date::now()),
                     std::filesystem::filesystem_error);
    });
}

TEST(QMProjectDetectorPort, FirstPortLineWins) {
    // The first line that begins with PORT= decides, and its leading digits are the port, so
    // "8082abc" gives 8082. No range is enforced: 0 and 99999 come back as they are. A value
    // without usable digits gives 8080 instead of moving on to the next line. The Unicode line
    // separator ends a line as well.
    const std::pair<std::string, std::int64_t> cases[] = {
        {"# PORT=9000\nPORT=8090\n", 8090},
        {"export PORT=9000\n", 8080},
        {"PORT=\n", 8080},
        {" PORT=9000\n", 8080},
        {"PORT=8081 # dev\n", 8081},
        {"PORT=8082abc\n", 8082},
        {"PORT=0\n", 0},
        {"PORT=99999\n", 99999},
        {"PORT=99999999999999999999999\nPORT=8085\n", 8080},  // too large: later lines are not read
        {"PORT=\u0663\u0660\u0660\u0660\nPORT=8085\n", 8080},  // digits of another script
        {"HOST=x\r\nPORT=8086\r\n", 8086},
        {"A=1\u2028PORT=8087", 8087},
        {"port=9000\n", 8080},
        {"", 8080},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(QMProjectDetector::port(text), expected) << text;

    qmtest::TempDir dir;
    // A folder without a .env gives the same fallback port and no variables.
    EXPECT_EQ(detector.detectPort(dir.path()), 8080);
    EXPECT_TRUE(detector.environmentVariables(dir.path()).empty());
}

}  // namespace
