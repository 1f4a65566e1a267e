// The real Swift toolchain at /opt/swift, where a machine has one: discovery, a
// build and run of a Vapor-shaped package that needs no network, and the dry run
// of a package update. Every test reports itself skipped without the toolchain.
// They carry the label `swift`: `ctest -L swift` runs them.

#include "Core/Process/QMSubprocess.hpp"
#include "Core/Text/QMLineSplitter.hpp"
#include "Services/Projects/Files/QMProjectDetector.hpp"
#include "Services/Projects/Packages/QMPackageUpdateChecker.hpp"
#include "Services/Projects/Servers/QMBuildOutput.hpp"
#include "Services/Projects/Servers/QMProcessManager.hpp"
#include "Services/Projects/Servers/QMServerReadiness.hpp"
#include "Services/Projects/Toolchains/QMSwiftExecutable.hpp"
#include "Services/Projects/Toolchains/QMToolchainService.hpp"

#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <poll.h>
#include <unistd.h>

#include <chrono>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const fs::path realToolchain = "/opt/swift";

#define SKIP_WITHOUT_REAL_SWIFT()                                                          \
    if (!fs::exists(realToolchain / "usr/bin/swift")) GTEST_SKIP() << "no Swift toolchain at /opt/swift"

// Runs the operation on `context` (the one its services were made with) until done.
template <class T>
T run(boost::asio::io_context& context, qm::async<T> operation) {
    auto future = boost::asio::co_spawn(context, std::move(operation), boost::asio::use_future);
    context.restart();
    context.run();
    return future.get();
}

QMSubprocess::Result runProgram(fs::path program, std::vector<std::string> arguments,
                               std::optional<fs::path> folder = std::nullopt, double timeout = 60) {
    boost::asio::io_context context;
    return run(context, QMSubprocess::run(std::move(program), std::move(arguments), std::move(folder), {}, true, false,
                                 timeout));
}

// Lines of the pipe until one satisfies `done` (that one included), the pipe ends
// or the time runs out.
std::vector<std::string> readLinesUntil(int fd, const std::function<bool(const std::string&)>& done,
                                        std::chrono::seconds limit) {
    std::vector<std::string> lines;
    QMLineSplitter splitter;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) == 0) continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        for (auto& line : splitter.lines(std::string_view(buffer, static_cast<std::size_t>(n)))) {
            lines.push_back(line);
            if (done(line)) return lines;
        }
    }
    return lines;
}

fs::path fixtureCopy(const qmtest::TempDir& dir) {
    auto folder = dir.path() / "real-vapor";
    fs::copy(qmtest::fixturesDir() / "projects/real-vapor", folder, fs::copy_options::recursive);
    return folder;
}

}  // namespace

TEST(RealSwiftToolchain, DiscoveryFindsItWithItsVersion) {
    SKIP_WITHOUT_REAL_SWIFT();
    auto result = runProgram(realToolchain / "usr/bin/swift", {"--version"});
    auto version = QMToolchainService::versionInOutput(result.output);
    ASSERT_TRUE(version) << result.output;

    boost::asio::io_context context;
    QMToolchainService service(context.get_executor());
    auto toolchains = run(context, service.discoverToolchains());
    // The default toolchain when its swift is the one on PATH, else one of the others.
    auto found = std::find_if(toolchains.begin(), toolchains.end(), [](const QMToolchain& t) {
        return t.path == realToolchain || (t.isDefault && t.path == realToolchain / "usr/bin");
    });
    ASSERT_NE(found, toolchains.end());
    EXPECT_EQ(found->version, *version);
    const auto expected = found->isDefault ? std::optional<fs::path>() : std::optional<fs::path>(realToolchain);
    EXPECT_EQ(run(context, service.toolchainPath(*version)), expected);
    // A version file naming it by its leading components ("6.3" for 6.3.1) finds it too.
    const auto leading = version->substr(0, version->rfind('.'));
    EXPECT_EQ(run(context, service.toolchainPath(leading)), expected);
    EXPECT_EQ(QMSwiftExecutable::url(expected), realToolchain / "usr/bin/swift");
}

TEST(RealSwiftToolchain, TheProcessManagerBuildsAndRunsAPackageAndSeesItsBuildAndReadyLines) {
    SKIP_WITHOUT_REAL_SWIFT();
    qmtest::TempDir dir("qm-real-swift");
    auto folder = fixtureCopy(dir);
    const int port = qmtest::freeTCPPort();
    // What the system reads of a project folder takes it for a Vapor application.
    QMProjectDetector detector;
    EXPECT_TRUE(detector.isVaporProject(folder));
    EXPECT_EQ(detector.executableTargetName(folder), "App");

    boost::asio::io_context context;
    auto work = boost::asio::make_work_guard(context);
    std::thread thread([&] { context.run(); });
    auto manager = std::make_shared<QMProcessManager>(context.get_executor());
    auto id = QMUUID::random();
    auto launched = qm::runBlocking(
        context.get_executor(),
        manager->launchServer(id, folder, "App", port, realToolchain, {}, QMServerLaunchOptions{}));

    auto lines = readLinesUntil(launched.standardOutput.fd(),
                                [](const std::string& line) { return QMServerReadiness::indicatesServerReady(line); },
                                600s);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(QMServerReadiness::indicatesServerReady(lines.back())) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines.back(), "[ NOTICE ] Server started on http://0.0.0.0:" + std::to_string(port));
    // The real build's lines, on standard error: it starts, compiles and finishes as
    // the parser says. They were all written before the program ran.
    auto buildLines = readLinesUntil(launched.standardError.fd(), [](const std::string&) { return false; }, 2s);
    bool started = false, compiled = false, finished = false;
    for (const auto& line : buildLines) {
        auto signal = QMBuildOutput::signal(line);
        if (!signal) continue;
        if (auto* building = std::get_if<QMBuildOutput::Signal::Building>(&signal->value)) {
            started = true;
            compiled = compiled || (building->label && building->label->rfind("Compiling", 0) == 0);
        }
        finished = finished || std::holds_alternative<QMBuildOutput::Signal::BuildFinished>(signal->value);
    }
    EXPECT_TRUE(started && compiled && finished) << ::testing::PrintToString(buildLines);

    auto curl = runProgram("/usr/bin/curl", {"-s", "http://127.0.0.1:" + std::to_string(port) + "/hello"});
    EXPECT_EQ(curl.output, "Hello, world!");

    qm::runBlocking(context.get_executor(), manager->stopServer(id));
    auto rest = readLinesUntil(launched.standardOutput.fd(), [](const std::string&) { return false; }, 10s);
    EXPECT_NE(std::find(rest.begin(), rest.end(), "[ NOTICE ] Server shutting down..."), rest.end());
    work.reset();
    context.stop();
    thread.join();
}

TEST(RealSwiftToolchain, ADryRunUpdateListsALocalPackageUntilItIsResolved) {
    SKIP_WITHOUT_REAL_SWIFT();
    qmtest::TempDir dir("qm-real-swift");
    auto folder = fixtureCopy(dir);
    const fs::path swift = realToolchain / "usr/bin/swift";

    // Never resolved: the local `vapor` package would be added, without a version.
    auto fresh = runProgram(swift, {"package", "update", "--dry-run"}, folder, 300);
    EXPECT_EQ(fresh.status, 0) << fresh.output;
    EXPECT_NE(fresh.output.find("[Dry-run] 1 dependency would change:"), std::string::npos) << fresh.output;
    auto changes = QMPackageUpdateChecker::parse(fresh.output);
    ASSERT_EQ(changes.size(), 1u) << fresh.output;
    EXPECT_EQ(changes[0].identity, "vapor");
    EXPECT_EQ(changes[0].to, "unversioned");

    // Resolved: nothing would change, and the check finds nothing.
    EXPECT_EQ(runProgram(swift, {"package", "resolve"}, folder, 300).status, 0);
    auto resolved = runProgram(swift, {"package", "update", "--dry-run"}, folder, 300);
    EXPECT_NE(resolved.output.find("[Dry-run] 0 dependencies would change."), std::string::npos) << resolved.output;
    EXPECT_TRUE(QMPackageUpdateChecker::parse(resolved.output).empty());
    boost::asio::io_context context;
    EXPECT_TRUE(run(context, QMPackageUpdateChecker::check(folder, realToolchain, 300)).empty());
}

// A first build whose package can't be fetched (its host never resolves, as
// offline): the toolchain's own words are taken for a fetch failure, so the
// server's end says the packages couldn't be fetched.
TEST(RealSwiftToolchain, AFetchThatFailsIsToldByTheToolchainsOwnWords) {
    SKIP_WITHOUT_REAL_SWIFT();
    qmtest::TempDir dir("qm-real-swift-offline");
    const auto folder = dir.path() / "offline";
    fs::create_directories(folder / "Sources/App");
    qmtest::writeFile(folder / "Package.swift",
                      "// swift-tools-version:5.9\n"
                      "import PackageDescription\n"
                      "let package = Package(\n"
                      "    name: \"App\",\n"
                      "    dependencies: [.package(url: \"https://quillmere.invalid/nothing/pkg.git\", from: \"1.0.0\")],\n"
                      "    targets: [.executableTarget(name: \"App\", dependencies: [.product(name: \"Pkg\", package: "
                      "\"pkg\")])]\n"
                      ")\n");
    qmtest::writeFile(folder / "Sources/App/main.swift", "print(\"hi\")\n");
    // Every cache and setting of the package manager in the test's folder.
    const auto result = runProgram(realToolchain / "usr/bin/swift",
                                   {"build", "--cache-path", (dir.path() / "cache").string(), "--config-path",
                                    (dir.path() / "config").string(), "--security-path",
                                    (dir.path() / "security").string()},
                                   folder, 300);
    EXPECT_FALSE(result.succeeded());
    std::vector<std::string> failures;
    for (const auto& line : QMLineSplitter().lines(result.output + "\n"))
        if (QMBuildOutput::isFetchFailure(line)) failures.push_back(line);
    EXPECT_FALSE(failures.empty()) << result.output;
}
