// The server model against a scripted owner of the services: the status it
// reads from the console, the request-log merge, failures and their texts, the
// commands it sends in each mode, a stop that overtakes a start, the bounds of
// the console and the log, and rebuilds on save.

#include "Models/QMBuildExpectationTexts.hpp"
#include "ViewModels/Servers/QMServerViewModel.hpp"

#include "QMAppTestSupport.hpp"
#include "../QMAppViewModelTestSupport.hpp"
#include "QMFakeBackend.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using S = QMServerStatus;
using Kind = QMServerFailure::Kind;

QMServer record(const QMUUID& id, S status) {
    QMServer server;
    server.id = id;
    server.port = 8080;
    server.status = status;
    return server;
}

QMLogEntry proxyEntry(const QMUUID& project, QMHTTPMethod method, std::string path, QMDate at, std::int64_t status = 200) {
    QMLogEntry entry;
    entry.id = QMUUID::random();
    entry.projectID = project;
    entry.method = method;
    entry.path = std::move(path);
    entry.timestamp = at;
    entry.statusCode = status;
    entry.source = QMLogSource::proxy;
    return entry;
}

// A model with a scripted owner of the services, in the given status.
struct Model {
    QMUUID id = QMUUID::random();
    std::shared_ptr<QMFakeBackend> backend;
    QMServerViewModel m{id, 8080};
    explicit Model(QMAppBackend::Form form = QMAppBackend::Form::daemon, S status = S::building)
        : backend(std::make_shared<QMFakeBackend>(form)) {
        m.setDaemon(backend);
        m.setServer(record(id, status));
    }
};

void write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

// A package folder whose sources a rebuild watches.
QMProject watchedProject(const std::filesystem::path& folder, const QMUUID& id) {
    write(folder / "Package.swift", "// swift-tools-version:5.9\n.executableTarget(name: \"App\")\n");
    write(folder / "Sources/App/routes.swift", "// routes\n");
    write(folder / "Sources/App/configure.swift", "// configure\n");
    auto project = qmtest::project("watched", 8080, folder);
    project.id = id;
    project.restartsOnFileChange = true;
    return project;
}

}  // namespace

// ---- Failures and their texts

TEST(QMServerFailureTests, ClassifiesByWhereTheRunFailedAndWhatTheConsoleSays) {
    const std::vector<std::string> compiler{"Building for debugging...",
                                            "/tmp/p/Sources/App/routes.swift:12:5: error: cannot find 'x' in scope",
                                            "/tmp/p/Sources/App/other.swift:3:1: error: second error"};
    const std::vector<std::string> logged{"\x1b[31m  [ ERROR ] database gone  \x1b[0m", "[Process exited with code 1]"};
    const std::vector<std::string> fatal{"[ ERROR ] early", "App/routes.swift:14: Fatal error: nil while unwrapping [ ERROR ]"};
    const std::vector<std::string> plain{"error: fatalError"};
    struct Case {
        S from;
        bool buildFinished;
        std::vector<std::string> console;
        std::optional<std::string> message;
        std::optional<QMServerFailure> expected;
    };
    const std::vector<Case> cases{
        {S::running, false, compiler, "Process exited with code 1", QMServerFailure{Kind::buildFailed, "routes.swift:12:5: cannot find 'x' in scope"}},
        {S::running, true, logged, "Process exited with code 1", QMServerFailure{Kind::crashed, "[ ERROR ] database gone"}},
        {S::running, true, fatal, std::nullopt, QMServerFailure{Kind::crashed, "Fatal error: nil while unwrapping [ ERROR ]"}},
        {S::building, false, {}, "Process exited with code 1", QMServerFailure{Kind::buildFailed, "Process exited with code 1"}},
        {S::building, true, {}, "Process exited with code 1", QMServerFailure{Kind::didNotStart, "Process exited with code 1"}},
        {S::starting, false, {}, "No such file", QMServerFailure{Kind::didNotStart, "No such file"}},
        {S::starting, false, plain, std::nullopt, QMServerFailure{Kind::buildFailed, "fatalError"}},
        {S::starting, false, {}, std::nullopt, QMServerFailure{Kind::didNotStart, ""}},
        {S::stopping, false, compiler, "x", std::nullopt},
        {S::error, false, compiler, "x", std::nullopt},
        {S::stopped, false, {}, "x", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QMServerFailure::classify(c.from, S::error, c.buildFinished, c.message, c.console), c.expected)
            << "from " << static_cast<int>(c.from) << ", console of " << c.console.size();

    EXPECT_EQ((QMServerFailure{Kind::buildFailed, ""}).title("Blog"), "Blog\u2019s build failed.");
    EXPECT_EQ((QMServerFailure{Kind::didNotStart, ""}).title("Blog"), "Blog didn\u2019t start.");
    EXPECT_EQ((QMServerFailure{Kind::crashed, ""}).title("Blog"), "Blog stopped unexpectedly.");
    EXPECT_FALSE(QMBuildExpectationTexts::explanation(QMBuildExpectation::incremental));
    EXPECT_FALSE(QMBuildExpectationTexts::shortExplanation(QMBuildExpectation::incremental));
    EXPECT_EQ(QMBuildExpectationTexts::shortExplanation(QMBuildExpectation::firstBuild),
              "First build \u2014 this can take a few minutes");
}

TEST(QMServerFailureTests, ALongOrLargeConsoleIsReadWithABoundedScan) {
    const std::string longLine(300000, 'x');
    const std::string slashes(100000, '/');
    const std::string filler(200, 'y');
    // Lines of filler past the scan limit, then what would tell the failure.
    std::vector<std::string> flood(QMServerFailure::scanLimitBytes / filler.size() + 10, filler);
    auto floodThen = [&](const std::string& line) {
        auto lines = flood;
        lines.push_back(line);
        return lines;
    };
    auto thenFlood = [&](const std::string& line) {
        auto lines = flood;
        lines.insert(lines.begin(), line);
        return lines;
    };
    struct Case {
        const char* name;
        S from;
        std::vector<std::string> console;
        std::optional<QMServerFailure> expected;
    };
    const std::vector<Case> cases{
        {"a long line, then a fatal error", S::starting, {longLine, "Fatal error: gave up"},
         QMServerFailure{Kind::didNotStart, "Fatal error: gave up"}},
        {"a long line of slashes before a diagnostic", S::running, {slashes + "x.swift:1:2: error: m"},
         QMServerFailure{Kind::buildFailed, "x.swift:1:2: m"}},
        {"the last of two diagnostics on a line", S::running, {"a/b.swift:1:2: error: x /c.swift:3:4: error: y"},
         QMServerFailure{Kind::buildFailed, "c.swift:3:4: y"}},
        {"coloured", S::running, {"\x1b[1m/p/a.swift:5:6: \x1b[31merror: \x1b[0mbad"},
         QMServerFailure{Kind::buildFailed, "a.swift:5:6: bad"}},
        {"no file name, no message, no column", S::running,
         {"/.swift:1:2: error: x", "a.swift:1:2: error: ", "a.swift:1: error: x"},
         QMServerFailure{Kind::crashed, "exit 1"}},
        {"a diagnostic past the limit from the start", S::running, floodThen("a.swift:1:2: error: late"),
         QMServerFailure{Kind::crashed, "exit 1"}},
        {"a fatal error past the limit from the end", S::running, thenFlood("Fatal error: early"),
         QMServerFailure{Kind::crashed, "exit 1"}},
        {"a fatal error within the limit from the end", S::running, floodThen("Fatal error: late"),
         QMServerFailure{Kind::crashed, "Fatal error: late"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QMServerFailure::classify(c.from, S::error, false, std::string("exit 1"), c.console), c.expected)
            << c.name;
        const std::deque<std::string> asDeque(c.console.begin(), c.console.end());
        EXPECT_EQ(QMServerFailure::classify(c.from, S::error, false, std::string("exit 1"), asDeque), c.expected)
            << c.name << " (the model's console)";
    }
}

// ---- Console and request log

TEST(QMServerViewModelTests, ConsoleLinesMoveTheStatusOnlyWhileStartingOrBuilding) {
    Model x(QMAppBackend::Form::daemon, S::starting);
    auto& m = x.m;
    int running = 0;
    m.onRunning = [&] { ++running; };

    m.appendConsole("Building for debugging...");
    EXPECT_EQ(m.status(), S::building);
    m.appendConsole("Fetching https://github.com/vapor/vapor.git");
    EXPECT_EQ(m.buildExpectation(), QMBuildExpectation::dependenciesChanged);
    m.appendConsole("Build of product 'App' complete! (0.12s)");
    EXPECT_EQ(m.status(), S::building);
    EXPECT_EQ(m.buildProgress(), "Starting server\u2026");
    EXPECT_EQ(m.buildExpectation(), QMBuildExpectation::incremental);

    m.appendConsole("[ NOTICE ] Server started on http://127.0.0.1:8080");
    EXPECT_EQ(m.status(), S::running);
    EXPECT_TRUE(m.server().startedAt.has_value());
    EXPECT_TRUE(m.buildProgress().empty());
    EXPECT_FALSE(m.buildStartedAt().has_value());
    EXPECT_TRUE(m.wasActiveThisSession());

    // Once running, neither readiness nor build lines change anything.
    auto startedAt = m.server().startedAt;
    m.appendConsole("[ NOTICE ] Server started on http://127.0.0.1:8080");
    m.appendConsole("Building for debugging...");
    EXPECT_EQ(m.status(), S::running);
    EXPECT_EQ(m.server().startedAt, startedAt);
    EXPECT_EQ(running, 1);
    // Quoted source that mentions the words is no readiness line.
    m.setServer(record(x.id, S::building));
    m.appendConsole("   12 |  print(\"Server started on http://x\")");
    EXPECT_EQ(m.status(), S::building);
    EXPECT_EQ(m.consoleLines().size(), 7u);
}

TEST(QMServerViewModelTests, ADamagedBuildDatabaseMakesTheNextBuildRecompileEverything) {
    qmtest::TempStateDir dir;
    auto folder = dir / "site";
    Model x(QMAppBackend::Form::daemon, S::stopped);
    auto project = watchedProject(folder, x.id);
    project.restartsOnFileChange = false;
    // Built once: the next build is an ordinary one.
    write(folder / ".build/debug/App", "built");
    qmtest::runOnGui(x.m.start(project));
    EXPECT_EQ(x.m.buildExpectation(), QMBuildExpectation::incremental);

    x.m.appendConsole("[3/9] Compiling App routes.swift");
    const auto progress = x.m.buildProgress();
    x.m.appendConsole("error: unable to attach DB: error: accessing build database \"" +
                      (folder / ".build/build.db").string() + "\": database disk image is malformed");
    EXPECT_EQ(x.m.status(), S::building);
    EXPECT_EQ(x.m.buildProgress(), progress);

    qmtest::runOnGui(x.m.start(project));
    EXPECT_EQ(x.m.buildExpectation(), QMBuildExpectation::buildStateLost);
    // Only the one start after the report.
    qmtest::runOnGui(x.m.start(project));
    EXPECT_EQ(x.m.buildExpectation(), QMBuildExpectation::incremental);
}

TEST(QMServerViewModelTests, ProxyEntriesAndTheServersOwnLinesMergeIntoOneRow) {
    using ms = std::chrono::milliseconds;
    const auto get = QMHTTPMethod::get;
    struct Step {
        enum { console, proxy } kind;
        std::string text;        // the console line, or the proxy entry's path
        ms proxyOffset{0};       // the proxy entry's timestamp, from the test's start
        ms waitBefore{0};        // real time that passes before the step
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::pair<std::string, std::optional<QMLogSource>>> rows;  // path and source of each row
    };
    const std::vector<Case> cases{
        {"console then proxy within 2 s: the proxy's row in the console row's place",
         {{Step::console, "[ INFO ] GET /a"}, {Step::console, "[ INFO ] GET /b"}, {Step::proxy, "/a", ms(500)}},
         {{"/a", QMLogSource::proxy}, {"/b", QMLogSource::console}}},
        {"proxy first, the server's line 1 s later is swallowed",
         {{Step::proxy, "/a"}, {Step::console, "[ INFO ] GET /a", ms(0), ms(1000)}},
         {{"/a", QMLogSource::proxy}}},
        {"the server's line 3 s after the proxy's: two rows",
         {{Step::proxy, "/a"}, {Step::console, "[ INFO ] GET /a", ms(0), ms(2100)}},
         {{"/a", QMLogSource::proxy}, {"/a", QMLogSource::console}}},
        {"two proxy entries swallow two server lines, a third line stays",
         {{Step::proxy, "/a"}, {Step::proxy, "/a"}, {Step::console, "[ INFO ] GET /a"},
          {Step::console, "[ INFO ] GET /a"}, {Step::console, "[ INFO ] GET /a"}},
         {{"/a", QMLogSource::proxy}, {"/a", QMLogSource::proxy}, {"/a", QMLogSource::console}}},
        {"a console line with a status is never replaced",
         {{Step::console, "[ INFO ] GET /a 200 (1.5ms)"}, {Step::proxy, "/a"}},
         {{"/a", QMLogSource::console}, {"/a", QMLogSource::proxy}}},
        {"a console row 2 s or more from the proxy's timestamp is not replaced",
         {{Step::console, "[ INFO ] GET /a"}, {Step::proxy, "/a", ms(-2500)}},
         {{"/a", QMLogSource::console}, {"/a", QMLogSource::proxy}}},
    };
    for (const auto& c : cases) {
        Model x(QMAppBackend::Form::daemon, S::running);
        const auto t0 = qm::date::now();
        for (const auto& step : c.steps) {
            if (step.waitBefore.count()) qmtest::spin(step.waitBefore);
            if (step.kind == Step::console)
                x.m.appendConsole(step.text);
            else
                x.m.recordProxyEntry(proxyEntry(x.id, get, step.text, t0 + step.proxyOffset));
        }
        std::vector<std::pair<std::string, std::optional<QMLogSource>>> rows;
        for (const auto& entry : x.m.requestLog()) rows.emplace_back(entry.path, entry.source);
        EXPECT_EQ(rows, c.rows) << c.name;
    }

    // The proxy's entries come in batches, after many more of the server's
    // lines: each still takes its own request's row, however far back, and a
    // backlog's entry whose event comes after it is not listed twice.
    Model x(QMAppBackend::Form::daemon, S::running);
    const int requests = 3000;
    for (int i = 0; i < requests; ++i) x.m.appendConsole("[ INFO ] GET /r" + std::to_string(i % 1000));
    for (int i = 0; i < requests; ++i)
        x.m.recordProxyEntry(proxyEntry(x.id, get, "/r" + std::to_string(i % 1000), qm::date::now()));
    ASSERT_EQ(x.m.requestLog().size(), static_cast<std::size_t>(requests));
    std::size_t fromProxy = 0;
    for (std::size_t i = 0; i < x.m.requestLog().size(); ++i) {
        const auto& entry = x.m.requestLog()[i];
        fromProxy += entry.source == QMLogSource::proxy;
        EXPECT_EQ(entry.path, "/r" + std::to_string(i % 1000)) << i;
    }
    EXPECT_EQ(fromProxy, static_cast<std::size_t>(requests));

    Model y(QMAppBackend::Form::daemon, S::running);
    std::vector<QMLogEntry> backlog;
    for (int i = 0; i < 2000; ++i) backlog.push_back(proxyEntry(y.id, get, "/b" + std::to_string(i), qm::date::now()));
    y.m.loadConsoleBacklog({}, backlog, {});
    for (const auto& entry : backlog) y.m.recordProxyEntry(entry);
    EXPECT_EQ(y.m.requestLog().size(), backlog.size());
}

// What waits for its other half is bounded in bytes: under a flood of long
// paths the oldest are let go (and show as rows of their own) while the newest
// still merge; a server line whose row has left the request log is let go too.
TEST(QMServerViewModelTests, RequestsAwaitingTheirOtherHalfStayWithinTheirBound) {
    const auto get = QMHTTPMethod::get;
    const std::size_t pathBytes = 32 * 1024;
    const std::size_t flood = 3 * QMServerViewModel::maxAwaitingBytes / pathBytes;
    // Enough of the newest to show that the bound, not a smaller one, lets go.
    const std::size_t newest = QMServerViewModel::maxAwaitingBytes / pathBytes / 2;
    const auto path = [&](std::size_t i) {
        auto text = "/" + std::to_string(i) + "/";
        return text + std::string(pathBytes - text.size(), 'x');
    };
    const auto line = [&](std::size_t i) { return "[ INFO ] GET " + path(i); };

    {
        // The proxy's entries wait for the server's lines.
        Model x(QMAppBackend::Form::daemon, S::running);
        for (std::size_t i = 0; i < flood; ++i) {
            x.m.recordProxyEntry(proxyEntry(x.id, get, path(i), qm::date::now()));
            ASSERT_LE(x.m.awaitingBytes(), QMServerViewModel::maxAwaitingBytes) << i;
        }
        for (std::size_t i = flood - newest; i < flood; ++i) x.m.appendConsole(line(i));
        EXPECT_EQ(x.m.requestLog().size(), flood) << "the newest server lines were taken by their proxy entries";
        x.m.appendConsole(line(0));
        ASSERT_EQ(x.m.requestLog().size(), flood + 1);
        EXPECT_EQ(x.m.requestLog().back().source, QMLogSource::console);
    }
    {
        // The server's lines wait for the proxy's entries.
        Model x(QMAppBackend::Form::daemon, S::running);
        for (std::size_t i = 0; i < flood; ++i) {
            x.m.appendConsole(line(i));
            ASSERT_LE(x.m.awaitingBytes(), QMServerViewModel::maxAwaitingBytes) << i;
        }
        for (std::size_t i = flood - newest; i < flood; ++i)
            x.m.recordProxyEntry(proxyEntry(x.id, get, path(i), qm::date::now()));
        ASSERT_EQ(x.m.requestLog().size(), flood);
        for (std::size_t i = flood - newest; i < flood; ++i)
            EXPECT_EQ(x.m.requestLog()[i].source, QMLogSource::proxy) << i;
        x.m.recordProxyEntry(proxyEntry(x.id, get, path(0), qm::date::now()));
        ASSERT_EQ(x.m.requestLog().size(), flood + 1);
        EXPECT_EQ(x.m.requestLog().front().source, QMLogSource::console);
        EXPECT_EQ(x.m.requestLog().back().source, QMLogSource::proxy);
    }
    {
        // Server lines whose rows the proxy's later entries pushed out of the
        // request log no longer wait.
        Model x(QMAppBackend::Form::daemon, S::running);
        const std::size_t lines = 100;
        for (std::size_t i = 0; i < lines; ++i) x.m.appendConsole("[ INFO ] GET /c" + std::to_string(i));
        for (std::size_t i = 0; i < QMServerViewModel::maxRequestLogEntries; ++i)
            x.m.recordProxyEntry(proxyEntry(x.id, QMHTTPMethod::post, "/p" + std::to_string(i), qm::date::now()));
        ASSERT_EQ(x.m.requestLogFirst(), lines);
        x.m.appendConsole("[ INFO ] POST /p" + std::to_string(QMServerViewModel::maxRequestLogEntries - 1));
        EXPECT_EQ(x.m.awaitingEntries(), QMServerViewModel::maxRequestLogEntries - 1)
            << "only the proxy's entries still wait";
    }
}

TEST(QMServerViewModelTests, ConsoleAndRequestLogKeepTheNewestUpToTheirBounds) {
    Model x(QMAppBackend::Form::daemon, S::running);
    const std::size_t extra = 10;
    for (std::size_t i = 0; i < QMServerViewModel::maxConsoleLines + extra; ++i)
        x.m.appendConsole("line " + std::to_string(i));
    EXPECT_EQ(x.m.consoleLines().size(), QMServerViewModel::maxConsoleLines);
    EXPECT_EQ(x.m.consoleLines().front(), "line " + std::to_string(extra));
    EXPECT_EQ(x.m.consoleLines().back(), "line " + std::to_string(QMServerViewModel::maxConsoleLines + extra - 1));

    for (std::size_t i = 0; i < QMServerViewModel::maxRequestLogEntries + extra; ++i)
        x.m.recordProxyEntry(proxyEntry(x.id, QMHTTPMethod::post, "/p" + std::to_string(i), qm::date::now()));
    EXPECT_EQ(x.m.requestLog().size(), QMServerViewModel::maxRequestLogEntries);
    EXPECT_EQ(x.m.requestLog().front().path, "/p" + std::to_string(extra));
}

// Long lines and long requests reach the bound in bytes long before the
// counts: the newest stay, whole and in order, and the numbering follows.
TEST(QMServerViewModelTests, ConsoleAndRequestLogStayWithinTheirBytes) {
    Model x(QMAppBackend::Form::daemon, S::running);
    const std::size_t lineBytes = 16 * 1024;
    const std::size_t lines = 3 * QMServerViewModel::maxConsoleBytes / lineBytes;
    const auto line = [&](std::size_t i) {
        std::string text = std::to_string(i);
        text.resize(lineBytes, 'x');
        return text;
    };
    for (std::size_t i = 0; i < lines; ++i) {
        x.m.appendConsole(line(i));
        ASSERT_LE(x.m.consoleBytes(), QMServerViewModel::maxConsoleBytes) << i;
    }
    const auto& console = x.m.consoleLines();
    ASSERT_GT(console.size(), QMServerViewModel::maxConsoleBytes / lineBytes / 2);
    for (std::size_t k = 0; k < console.size(); ++k)
        ASSERT_EQ(console[k], line(lines - console.size() + k)) << k;

    const std::size_t pathBytes = 60 * 1024;
    const std::size_t requests = 3 * QMServerViewModel::maxRequestLogBytes / pathBytes;
    const auto path = [&](std::size_t i) {
        std::string text = std::to_string(i);
        text.insert(text.begin(), '/');
        text.resize(pathBytes, 'p');
        return text;
    };
    for (std::size_t i = 0; i < requests; ++i) {
        auto entry = proxyEntry(x.id, QMHTTPMethod::get, path(i), qm::date::now());
        entry.requestHeaders = std::map<std::string, std::string>{{"cookie", std::string(4096, 'c')}};
        x.m.recordProxyEntry(std::move(entry));
        ASSERT_LE(x.m.requestLogBytes(), QMServerViewModel::maxRequestLogBytes) << i;
    }
    const auto& log = x.m.requestLog();
    ASSERT_GT(log.size(), QMServerViewModel::maxRequestLogBytes / (pathBytes + 4096) / 2);
    EXPECT_EQ(x.m.requestLogEnd(), requests);
    EXPECT_EQ(x.m.requestLogFirst(), requests - log.size());
    for (std::size_t k = 0; k < log.size(); ++k) ASSERT_EQ(log[k].path, path(requests - log.size() + k)) << k;

    x.m.clearRequestLog();
    EXPECT_EQ(x.m.requestLogBytes(), 0u);
}

// The newest gap of a console that fell behind is filled from the owner's
// tail: lines shown after the gap end the tail, lines that came after the
// tail was read follow it, and the note counts what is still missing.
TEST(QMServerViewModelTests, TheNewestSkippedLinesAreReadBackIntoTheirGap) {
    using Lines = std::vector<std::string>;
    const auto note = [](std::uint64_t lines) { return QMServerViewModel::skippedOutputLine(lines, 0); };
    struct Case {
        const char* what;
        std::uint64_t skipped;
        Lines shownAfter;     // lines the console showed after the gap when the tail was asked for
        Lines since;          // lines that came after that
        Lines tail;           // the owner's tail
        Lines expected;       // the console from its gap's note on
    };
    const std::vector<Case> cases = {
        {"the gap ends the console", 5, {}, {}, {"s3", "s4", "s5"}, {note(2), "s3", "s4", "s5"}},
        {"every skipped line comes back", 2, {}, {}, {"s0", "s1", "s2"}, {"s1", "s2"}},
        {"lines after the gap end the tail", 4, {"a1", "a2"}, {}, {"s2", "s3", "s4", "a1", "a2"},
         {note(1), "s2", "s3", "s4", "a1", "a2"}},
        {"lines since follow", 3, {"a1"}, {"b1", "b2"}, {"s2", "s3", "a1"}, {note(1), "s2", "s3", "a1", "b1", "b2"}},
        {"a tail that does not meet the console changes nothing", 3, {"a1"}, {}, {"x", "y"}, {note(3), "a1"}},
        {"no answer changes nothing", 3, {}, {}, {}, {note(3)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Model x(QMAppBackend::Form::daemon, S::running);
        x.m.appendConsole("before");
        x.m.noteSkippedOutput(c.skipped, 0);
        for (const auto& line : c.shownAfter) x.m.appendConsole(line);
        const auto place = x.m.gapPlace();
        const auto shown = x.m.linesAfterGap();
        EXPECT_EQ(shown, c.shownAfter.size());
        EXPECT_EQ(x.m.missingLines(), c.skipped);
        for (const auto& line : c.since) x.m.appendConsole(line);
        x.m.fillGap(place, c.tail, shown);
        Lines console(x.m.consoleLines().begin(), x.m.consoleLines().end());
        Lines expected{"before"};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(console, expected);
        EXPECT_EQ(x.m.missingLines(), 0u);
    }
}

TEST(QMServerViewModelTests, ABacklogReplacesTheRunsConsoleAndItsRepeatedLinesAreFoundOnce) {
    Model x(QMAppBackend::Form::daemon, S::running);
    x.m.appendConsole("an older run");
    x.m.loadConsoleBacklog({"[ NOTICE ] Server started on http://127.0.0.1:8080", "[ INFO ] GET /hello"});
    EXPECT_EQ(x.m.consoleLines(), (std::deque<std::string>{"[ NOTICE ] Server started on http://127.0.0.1:8080",
                                                           "[ INFO ] GET /hello"}));
    ASSERT_EQ(x.m.requestLog().size(), 1u);
    EXPECT_EQ(x.m.requestLog().front().path, "/hello");

    // The lines that follow a backlog may start with its last ones.
    using Lines = std::vector<std::string>;
    const struct {
        Lines backlog, following;
        std::size_t repeated;
    } cases[] = {
        {{"a", "b", "c"}, {"b", "c", "d"}, 2},
        {{"a", "b", "c"}, {"c"}, 1},
        {{"a", "b", "c"}, {"a", "b", "c", "d"}, 3},
        {{"a", "b", "c"}, {"d", "c"}, 0},
        {{"a", "b", "c"}, {"b", "d"}, 0},
        {{"x", "x"}, {"x", "x", "x"}, 2},
        {{}, {"a"}, 0},
        {{"a"}, {}, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QMServerViewModel::linesRepeatingBacklog(c.backlog, c.following), c.repeated)
            << testing::PrintToString(c.backlog) << " then " << testing::PrintToString(c.following);
}

// After a re-attach the proxy's entries keep their own times; the requests
// made straight to the server (console lines only) take their place among them
// in the console's order, and a percent-encoded path the server logged
// decoded is one request, not two.
TEST(QMServerViewModelTests, ABacklogKeepsTheConsolesOrderOfDirectAndProxiedRequests) {
    Model x(QMAppBackend::Form::daemon, S::running);
    const auto t0 = qm::date::now() - std::chrono::minutes(10);
    const auto get = QMHTTPMethod::get;
    const std::vector<QMLogEntry> proxied{
        proxyEntry(x.id, get, "/first", t0),
        proxyEntry(x.id, get, "/caf%C3%A9", t0 + std::chrono::minutes(2)),
        proxyEntry(x.id, get, "/last", t0 + std::chrono::minutes(4)),
    };
    const std::vector<std::string> lines{"[ INFO ] GET /direct-before", "[ INFO ] GET /first",
                                         "[ INFO ] GET /direct-1",      "[ INFO ] GET /caf\u00e9",
                                         "[ INFO ] GET /direct-2",      "[ INFO ] GET /last"};
    const std::vector<std::string> inOrder{"/direct-before", "/first", "/direct-1", "/caf%C3%A9", "/direct-2", "/last"};
    auto paths = [&x] {
        std::vector<std::string> listed;
        for (const auto& entry : x.m.requestLog()) listed.push_back(entry.path);
        return listed;
    };
    // From an owner that sends no times, a direct request takes its proxied neighbour's.
    x.m.loadConsoleBacklog(lines, proxied);
    EXPECT_EQ(paths(), inOrder);
    const auto& log = x.m.requestLog();
    for (std::size_t i = 1; i < log.size(); ++i) EXPECT_LE(log[i - 1].timestamp, log[i].timestamp) << log[i].path;
    // No request is stamped with the time of the attach.
    for (const auto& entry : log) EXPECT_LE(entry.timestamp, t0 + std::chrono::minutes(4)) << entry.path;
    EXPECT_EQ(log[2].timestamp, t0);
    EXPECT_EQ(log[0].source, QMLogSource::console);

    // With the time each line was read, a direct request keeps its own.
    std::vector<QMDate> times;
    for (int i = 0; i < 6; ++i) times.push_back(t0 + std::chrono::seconds(60 * i - 60));
    x.m.loadConsoleBacklog(lines, proxied, times);
    EXPECT_EQ(paths(), inOrder);
    EXPECT_EQ(log[0].timestamp, times[0]);
    EXPECT_EQ(log[2].timestamp, times[2]);
    EXPECT_EQ(log[4].timestamp, times[4]);
    EXPECT_EQ(log[3].timestamp, t0 + std::chrono::minutes(2)) << "a proxied request keeps the proxy's time";

    // Live: the proxy's entry and the server's decoded line are one row,
    // whichever comes first.
    x.m.recordProxyEntry(proxyEntry(x.id, get, "/na%C3%AFve", qm::date::now()));
    x.m.appendConsole("[ INFO ] GET /na\u00efve");
    EXPECT_EQ(x.m.requestLog().size(), 7u);
    x.m.appendConsole("[ INFO ] GET /r\u00e9sum\u00e9");
    x.m.recordProxyEntry(proxyEntry(x.id, get, "/r%C3%A9sum%C3%A9", qm::date::now()));
    EXPECT_EQ(x.m.requestLog().size(), 8u);
}

// ---- Status handling and failures

TEST(QMServerViewModelTests, AFailedRunIsReportedOnceAfterItsLinesArrived) {
    Model x(QMAppBackend::Form::daemon, S::running);
    std::vector<QMServerFailure> failures;
    x.m.onFailure = [&](QMServerFailure failure) { failures.push_back(failure); };

    // The error record first, the console lines of the crash after it, in the
    // same turn: the failure is judged with them.
    auto failed = record(x.id, S::error);
    failed.errorMessage = "Process exited with code 4";
    x.m.applyDaemonSnapshot(failed);
    x.m.appendConsole("App/routes.swift:14: Fatal error: Unexpectedly found nil");
    x.m.appendConsole("[Process exited with code 4]");
    EXPECT_TRUE(failures.empty());
    qmtest::spin(std::chrono::milliseconds(50));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0], (QMServerFailure{Kind::crashed, "Fatal error: Unexpectedly found nil"}));

    // An equal record again, or error to error: nothing more.
    x.m.applyDaemonSnapshot(failed);
    qmtest::spin(std::chrono::milliseconds(50));
    EXPECT_EQ(failures.size(), 1u);

    // A failure whose server left error before it was judged reports nothing.
    x.m.setServer(record(x.id, S::building));
    x.m.setServer(failed);
    x.m.setServer(record(x.id, S::starting));
    qmtest::spin(std::chrono::milliseconds(50));
    EXPECT_EQ(failures.size(), 1u);
}

// ---- Commands in each mode

TEST(QMServerViewModelTests, InDaemonModeTheModelSendsCommandsAndFollowsTheDaemonsRecords) {
    qmtest::AppStateFixture f;
    auto& state = *f.model;
    auto backend = std::make_shared<QMFakeBackend>(QMAppBackend::Form::daemon);
    auto folder = f.state / "blog";
    std::filesystem::create_directories(folder);
    auto project = qmtest::project("blog", 8080, folder);
    backend->status.projects = {project};
    qmtest::runOnGui(state.connectToDaemon(backend));
    auto* model = state.existingServerViewModel(project.id);
    ASSERT_TRUE(model);
    int hookCalls = 0;
    model->startLinkedDatabases = [&](QMProject p) -> qm::async<QMProject> {
        ++hookCalls;
        co_return p;
    };
    model->appendConsole("an old line");

    qmtest::runOnGui(model->start(project));
    ASSERT_EQ(backend->sentOf<QMDaemonCommand::StartServer>().size(), 1u);
    EXPECT_EQ(backend->sentOf<QMDaemonCommand::StartServer>()[0].projectID, project.id);
    EXPECT_EQ(hookCalls, 0);  // the daemon starts the linked databases itself
    EXPECT_EQ(model->status(), S::starting);
    EXPECT_TRUE(model->consoleLines().empty());
    EXPECT_TRUE(model->buildStartedAt().has_value());

    // The daemon's events move it on.
    backend->stream->yield(QMEvent::serverChanged(qmtest::server(project, S::building)));
    backend->stream->yield(QMEvent::logLine(QMServiceRef::server(project.id), "[ NOTICE ] Server started on http://127.0.0.1:8080"));
    ASSERT_TRUE(qmtest::runUntil([&] { return model->status() == S::running; }));
    auto running = qmtest::server(project, S::running);
    running.pid = 4242;
    backend->stream->yield(QMEvent::serverChanged(running));
    ASSERT_TRUE(qmtest::runUntil([&] { return model->server().pid == 4242; }));

    // A restart keeps the console and the status.
    qmtest::runOnGui(model->restart(project));
    EXPECT_EQ(backend->sentOf<QMDaemonCommand::RestartServer>().size(), 1u);
    EXPECT_EQ(model->status(), S::running);
    EXPECT_FALSE(model->consoleLines().empty());

    // A stop leaves it stopping until the daemon says otherwise.
    qmtest::runOnGui(model->stop());
    EXPECT_EQ(backend->sentOf<QMDaemonCommand::StopServer>().size(), 1u);
    EXPECT_EQ(model->status(), S::stopping);
    backend->stream->yield(QMEvent::serverChanged(qmtest::server(project, S::stopped)));
    ASSERT_TRUE(qmtest::runUntil([&] { return model->status() == S::stopped; }));

    // A missing folder: stopped, no error, the console as it was, nothing sent.
    std::filesystem::remove_all(folder);
    const auto console = model->consoleLines();
    qmtest::runOnGui(model->start(project));
    EXPECT_EQ(model->status(), S::stopped);
    EXPECT_EQ(model->consoleLines(), console);
    EXPECT_EQ(backend->sentOf<QMDaemonCommand::StartServer>().size(), 1u);
    state.disconnectFromDaemon();
}

TEST(QMServerViewModelTests, AStopPressedWhileAStartWaitsWins) {
    qmtest::TempStateDir dir;
    std::filesystem::create_directories(dir / "p");
    Model x(QMAppBackend::Form::inProcess, S::stopped);
    auto project = qmtest::project("p", 8080, dir / "p");
    project.id = x.id;
    bool release = false;
    x.m.startLinkedDatabases = [&](QMProject p) -> qm::async<QMProject> {
        while (!release) co_await qm::gui::sleep(std::chrono::milliseconds(10));
        co_return p;
    };
    bool started = false;
    auto task = QMTask::spawn(x.m.start(project), [&] { started = true; });
    ASSERT_TRUE(qmtest::runUntil([&] { return x.m.status() == S::starting; }));
    qmtest::runOnGui(x.m.stop());
    release = true;
    ASSERT_TRUE(qmtest::runUntil([&] { return started; }));
    EXPECT_TRUE(x.backend->sentOf<QMDaemonCommand::StartServer>().empty());
    EXPECT_EQ(x.backend->sentOf<QMDaemonCommand::StopServer>().size(), 1u);

    // Without a stop, the start goes through once the hook returns.
    started = false;
    task = QMTask::spawn(x.m.start(project), [&] { started = true; });
    ASSERT_TRUE(qmtest::runUntil([&] { return started; }));
    EXPECT_EQ(x.backend->sentOf<QMDaemonCommand::StartServer>().size(), 1u);
}

// ---- Rebuild on save

TEST(QMServerViewModelTests, AutoRebuildSummaries) {
    using R = QMServerViewModel::AutoRebuild;
    EXPECT_EQ((R{{"A.swift", "B.swift", "C.swift"}, {}}).summary(), "A.swift +2");
    EXPECT_EQ((R{{"routes.swift"}, {}}).summary(), "routes.swift");
    EXPECT_EQ((R{{}, {}}).summary(), "");
}

TEST(QMServerViewModelTests, ABurstOfSavesRestartsTheServerOnceAndIgnoredFilesNever) {
    qmtest::TempStateDir dir;
    Model x(QMAppBackend::Form::daemon, S::stopped);
    auto project = watchedProject(dir / "site", x.id);
    qmtest::runOnGui(x.m.start(project));
    ASSERT_TRUE(x.m.isWatching());
    auto restarts = [&] { return x.backend->sentOf<QMDaemonCommand::RestartServer>().size(); };
    qmtest::spin(std::chrono::milliseconds(200));  // the watch is in place

    // Saves 0.2 s apart: one rebuild, about 0.4 s after the last batch.
    write(dir / "site/Sources/App/routes.swift", "// 1\n");
    qmtest::spin(std::chrono::milliseconds(200));
    write(dir / "site/Sources/App/configure.swift", "// 2\n");
    qmtest::spin(std::chrono::milliseconds(200));
    write(dir / "site/Sources/App/routes.swift", "// 3\n");
    const auto lastSave = std::chrono::steady_clock::now();
    ASSERT_TRUE(qmtest::runUntil([&] { return restarts() == 1; }, std::chrono::seconds(5)));
    const auto waited = std::chrono::steady_clock::now() - lastSave;
    EXPECT_GE(waited, std::chrono::milliseconds(400));
    EXPECT_LT(waited, std::chrono::milliseconds(2500));
    ASSERT_TRUE(x.m.lastAutoRebuild().has_value());
    EXPECT_EQ(x.m.lastAutoRebuild()->files.front(), "routes.swift");
    qmtest::spin(std::chrono::milliseconds(800));
    EXPECT_EQ(restarts(), 1u);

    // Build output, hidden files, templates and the lock file: no rebuild.
    write(dir / "site/.build/debug/App.swift", "x");
    write(dir / "site/Sources/App/.scratch.swift", "x");
    write(dir / "site/Sources/App/.hidden/Thing.swift", "x");
    write(dir / "site/Resources/Views/index.leaf", "x");
    write(dir / "site/Package.resolved", "{}");
    qmtest::spin(std::chrono::milliseconds(1000));
    EXPECT_EQ(restarts(), 1u);

    // Stopped, the watch ends.
    qmtest::runOnGui(x.m.stop());
    EXPECT_FALSE(x.m.isWatching());
    write(dir / "site/Sources/App/routes.swift", "// 4\n");
    qmtest::spin(std::chrono::milliseconds(800));
    EXPECT_EQ(restarts(), 1u);
}

// Rebuild on Save turned on while the server runs (the Overview's toggle ends
// the watch and begins it again): the folder is watched once beginWatching
// returns, so a save made before the event loop turns again still rebuilds.
TEST(QMServerViewModelTests, ASaveRightAfterTheWatchBeginsRebuilds) {
    qmtest::TempStateDir dir;
    Model x(QMAppBackend::Form::daemon, S::running);
    auto project = watchedProject(dir / "site", x.id);
    const auto routes = dir / "site/Sources/App/routes.swift";
    auto restarts = [&] { return x.backend->sentOf<QMDaemonCommand::RestartServer>().size(); };
    // Saved as an editor saves: a new file renamed over the old one.
    auto save = [&](const std::string& text) {
        write(routes.string() + ".swp~", text);
        std::filesystem::rename(routes.string() + ".swp~", routes);
    };

    x.m.beginWatching(project);
    save("// 1\n");
    ASSERT_TRUE(qmtest::runUntil([&] { return restarts() == 1; }, std::chrono::seconds(10)))
        << "the save made as the watch began was missed";
    ASSERT_TRUE(x.m.lastAutoRebuild().has_value());
    EXPECT_EQ(x.m.lastAutoRebuild()->summary(), "routes.swift");

    // Turned off and on again, with a save straight after.
    x.m.endWatching();
    x.m.beginWatching(project);
    save("// 2\n");
    ASSERT_TRUE(qmtest::runUntil([&] { return restarts() == 2; }, std::chrono::seconds(10)))
        << "the save made as the watch began again was missed";
    x.m.endWatching();
}

TEST(QMServerViewModelTests, ASaveDuringARebuildIsFollowedByOneMoreAndAPackageUpdateIsWaitedFor) {
    qmtest::TempStateDir dir;
    Model x(QMAppBackend::Form::inProcess, S::stopped);
    auto project = watchedProject(dir / "site", x.id);
    // Each start takes a while (its linked databases), so a rebuild is under way
    // for a good second.
    x.m.startLinkedDatabases = [](QMProject p) -> qm::async<QMProject> {
        co_await qm::gui::sleep(std::chrono::milliseconds(1000));
        co_return p;
    };
    auto starts = [&] { return x.backend->sentOf<QMDaemonCommand::StartServer>().size(); };
    qmtest::runOnGui(x.m.start(project));
    ASSERT_EQ(starts(), 1u);
    qmtest::spin(std::chrono::milliseconds(200));

    write(dir / "site/Sources/App/routes.swift", "// 1\n");
    // The rebuild's stop went out; its start waits for the hook.
    ASSERT_TRUE(qmtest::runUntil([&] { return x.backend->sentOf<QMDaemonCommand::StopServer>().size() == 1; },
                                 std::chrono::seconds(3)));
    write(dir / "site/Sources/App/configure.swift", "// 2\n");
    ASSERT_TRUE(qmtest::runUntil([&] { return starts() == 3; }, std::chrono::seconds(6)))
        << "the save during the rebuild was lost";
    EXPECT_EQ(x.m.lastAutoRebuild()->files, (std::vector<std::string>{"configure.swift"}));
    qmtest::spin(std::chrono::milliseconds(1500));
    EXPECT_EQ(starts(), 3u);

    // While packages update, the rebuild waits and then runs.
    x.m.setIsUpdatingPackages(true);
    write(dir / "site/Sources/App/routes.swift", "// 3\n");
    qmtest::spin(std::chrono::milliseconds(1200));
    EXPECT_EQ(x.backend->sentOf<QMDaemonCommand::StopServer>().size(), 2u);
    x.m.setIsUpdatingPackages(false);
    ASSERT_TRUE(qmtest::runUntil([&] { return starts() == 4; }, std::chrono::seconds(4)));

    // A wait for a package update ends with the watch: no restart.
    x.m.setIsUpdatingPackages(true);
    write(dir / "site/Sources/App/routes.swift", "// 4\n");
    qmtest::spin(std::chrono::milliseconds(800));
    x.m.endWatching();
    x.m.setIsUpdatingPackages(false);
    qmtest::spin(std::chrono::milliseconds(800));
    EXPECT_EQ(starts(), 4u);
    EXPECT_EQ(x.backend->sentOf<QMDaemonCommand::StopServer>().size(), 3u);
}

// ---- Project commands

TEST(QMServerViewModelTests, CommandsWaitForTheBuild) {
    Model x(QMAppBackend::Form::daemon, S::building);
    auto project = qmtest::project("p", 8080, "/nonexistent");
    qmtest::runOnGui(x.m.discoverCommands(project, nullptr));
    EXPECT_FALSE(x.m.isDiscoveringCommands());
    EXPECT_FALSE(x.m.commandsError());
    EXPECT_FALSE(x.m.lastCommandRun());

    qmtest::runOnGui(x.m.runCommand("migrate", {"--revert"}, project, nullptr));
    ASSERT_TRUE(x.m.lastCommandRun());
    EXPECT_EQ(x.m.lastCommandRun()->name, "migrate");
    EXPECT_FALSE(x.m.lastCommandRun()->succeeded);
    EXPECT_EQ(x.m.lastCommandRun()->output,
              "The project is building. Commands share SwiftPM's build lock, so this can run once the build finishes.");
    EXPECT_FALSE(x.m.runningCommand());
}
