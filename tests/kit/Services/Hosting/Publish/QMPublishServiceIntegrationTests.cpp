/*
 * Runs whole publishes against a scripted hosting service and checks the phases, the console
 * lines, the requests and the files left behind. Host answers like a working service unless a test
 * overrides a target, and hands out prepared log pages one by one. PublishRun joins it to a
 * QMPublishService, records each phase through an observer and sends temporary files to a
 * directory of its own. A test sets up pages and overrides first, runs the coroutine to its end,
 * then compares. Fields of the host that its handler also uses are guarded by its mutex, which
 * must not be held while a publish runs.
 */
#include "Services/Hosting/Publish/QMPublishService.hpp"

#include "QMFakeHostingService.hpp"
#include "QMHostingEndpoints.hpp"
#include "QMTestAsync.hpp"
#include "QMTestSupport.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace fs = std::filesystem;
using Phase = QMPublishService::Phase;
using PhaseCase = Phase::Case;

namespace {

const std::string kID = "8F0E6A52-3C1D-4E44-9B7A-0C2B1F3D4E5A";

// Both ends are included, so numbered(1001, 6000) has 5000 lines.
std::vector<std::string> numbered(int from, int to) {
    std::vector<std::string> lines;
    for (int i = from; i <= to; ++i) lines.push_back("line " + std::to_string(i));
    return lines;
}

// Builds one log reply. The extra text is raw JSON members without a comma in front, such as a
// url.
std::string logPage(const std::vector<std::string>& lines, int nextCursor, bool finished,
                    const std::string& status = "building", const std::string& extra = "") {
    nlohmann::json page{{"deploymentID", kID}, {"status", status}, {"lines", lines},
                        {"nextCursor", nextCursor}, {"finished", finished}};
    auto text = page.dump();
    // Drops the closing brace, appends the members and closes the object again.
    if (!extra.empty()) text = text.substr(0, text.size() - 1) + "," + extra + "}";
    return text;
}

// A hosting service whose answers each test adjusts: by default a new site
// is created, provisioned, uploaded and built; the log pages come from `pages`.
struct Host {
    std::mutex mutex;
    // A key matches by prefix, so "POST /v1/runtimes" also catches the deploy call below that
    // path. Where several match, the first in key order wins.
    std::map<std::string, qmtest::FakeReply> overrides;  // "METHOD target-prefix" → reply
    std::vector<std::string> pages;
    // Index of the page to serve next. A test that replaces the pages for another run sets it back
    // to 0.
    std::size_t nextPage = 0;
    std::string siteTier;  // empty: no site yet
    // When each log page was asked for.
    std::vector<std::chrono::steady_clock::time_point> logRequests;

    // Declared after the fields that answer uses, so they are ready before a request can arrive.
    qmtest::FakeHostingService service{[this](const qmtest::FakeRequest& r) { return answer(r); }};

    qmtest::FakeReply answer(const qmtest::FakeRequest& r) {
        std::lock_guard lock(mutex);
        // The length of the target part is the key's length less the method and one space. "POST
        // /v1/runtimes/my-app/deploy" has 31 characters, so 31 - 4 - 1 = 26 characters of the
        // target are compared.
        for (const auto& [key, reply] : overrides)
            if (key == r.method + " " + r.target.substr(0, key.size() - r.method.size() - 1)) return reply;
        const std::string site = R"({"id":")" + kID +
                                 R"(","subdomain":"my-app","hostingTier":"vapor","url":"https://u.example","isDomainVerified":false})";
        const std::string runtime = R"({"id":")" + kID + R"(","flyAppName":"a","status":"ready"})";
        if (r.target == "/health") return qmtest::FakeReply::json(200, R"({"status":"ok","build":"1","sha":"x"})");
        if (r.method == "GET" && r.target == "/v1/sites/my-app") {
            // Without a tier the site does not exist yet, which makes the publish create it.
            if (siteTier.empty()) return qmtest::vaporError(404, "Site not found");
            auto reply = site;
            // The seven characters replaced are the word vapor with its two quotes.
            reply.replace(reply.find("\"vapor\""), 7, "\"" + siteTier + "\"");
            return qmtest::FakeReply::json(200, reply);
        }
        if (r.target == "/v1/sites") return qmtest::FakeReply::json(200, site);
        if (r.target == "/v1/runtimes" || r.target.ends_with("/cancel-deploy")) return qmtest::FakeReply::json(200, runtime);
        if (r.target.ends_with("/options")) return qmtest::FakeReply::json(200, "{}");
        // A cancel-deploy target does not end in "/deploy", and it was answered above in any case.
        // A git deploy does end that way and gets this reply unless overridden.
        if (r.target.ends_with("/deploy"))
            return qmtest::FakeReply::json(200, R"({"deploymentID":")" + kID + R"(","status":"queued"})");
        // Searched for and not matched at the end, since a cursor may follow as a query.
        if (r.target.find("/logs") != std::string::npos) {
            logRequests.push_back(std::chrono::steady_clock::now());
            if (nextPage < pages.size()) return qmtest::FakeReply::json(200, pages[nextPage++]);
            // Once the pages run out the log stays open without lines, so a test without a
            // finished page follows it until cancelled.
            return qmtest::FakeReply::json(200, logPage({}, 0, false));
        }
        return qmtest::vaporError(404, "Not Found");
    }
    // Replaces an earlier reply for the same key, so a test can change an answer between two runs.
    void override(const std::string& key, qmtest::FakeReply reply) {
        std::lock_guard lock(mutex);
        overrides[key] = std::move(reply);
    }
    std::vector<std::string> targets() {
        std::vector<std::string> out;
        for (const auto& r : service.requests()) out.push_back(r.method + " " + r.target);
        return out;
    }
};

// The order of the fields is the order of setup: the directory, then TMPDIR pointing at it, then
// the host whose address the service needs.
struct PublishRun {
    qmtest::TempDir temp{"qm-publish-tmp"};
    qmtest::ScopedEnv tmpdir{"TMPDIR", temp.path().string()};
    Host host;
    QMPublishService service{QMHostingClient("key", boost::urls::url(host.service.baseURL()),
                                             QMHostingClient::makeDefaultSession(),
                                             [](std::string) -> qm::async<std::string> { co_return "t"; }),
                             QMProjectPackager()};
    std::vector<Phase> phases;
    PublishRun() {
        // Shortens the wait after an empty log page, which would otherwise slow these tests down.
        service.emptyLogPause = std::chrono::milliseconds(10);
        // The phase is copied at each notification, as the service itself keeps only the current
        // one. The observer refers to this object, so a run must stay where it was made.
        service.observers().add([this](QMPublishService::Property p) {
            if (p == QMPublishService::Property::phase) phases.push_back(service.phase());
        });
    }
    std::optional<fs::path> folder;
    fs::path project() const { return folder ? *folder : qmtest::fixturesDir() / "projects/hello-vapor"; }
    void publish(QMServerOptions options = {}, std::optional<bool> database = std::nullopt) {
        qmtest::runAwaitable(service.publish(project(), "my-app", options, database));
    }
    // The archive is written under TMPDIR, so an empty directory means that it was deleted.
    bool leftNoArchive() const { return fs::is_empty(temp.path()); }
    std::vector<PhaseCase> phaseCases() const {
        std::vector<PhaseCase> out;
        for (const auto& p : phases) out.push_back(p.kind);
        return out;
    }
};

}  // namespace

TEST(QMPublishService, FullPublishFollowsTheLogAndKeepsTheLastFiveThousandLines) {
    PublishRun run;
    // The second page is empty but names cursor 9999. The requests checked further down ask for
    // 2000 twice, so the cursor of a page without lines is not taken over.
    run.host.pages = {logPage(numbered(1, 2000), 2000, false), logPage({}, 9999, false),
                      logPage(numbered(2001, 4000), 4000, false),
                      logPage(numbered(4001, 6000), 6000, true, "succeeded")};
    run.publish();

    EXPECT_EQ(run.phaseCases(), (std::vector<PhaseCase>{PhaseCase::checkingAPI, PhaseCase::preparingSite,
                                                         PhaseCase::provisioning, PhaseCase::packaging,
                                                         PhaseCase::uploading, PhaseCase::deploying,
                                                         PhaseCase::succeeded}));
    // Neither the upload reply nor the log gave an address, so it is formed from the subdomain.
    // The url in the site record is not used.
    EXPECT_EQ(run.service.phase(), Phase::succeeded("https://my-app." + std::string(QMHostingEndpoints::sitesDomain)));
    EXPECT_FALSE(run.service.phaseStartedAt());
    // 6000 lines came in and the console keeps 5000, so the first 1000 are gone.
    EXPECT_EQ(run.service.consoleOutput(), numbered(1001, 6000));
    // Index 3 is the packaging phase in the sequence above.
    EXPECT_EQ(run.phases[3].detail(), "Your .env file is included in the upload.");
    EXPECT_TRUE(run.leftNoArchive());

    // A .env that is a link (to a file outside the project, or to none) goes
    // up as the link, and the packaging says so; no .env says that.
    qmtest::TempDir outside("qm-publish-env");
    qmtest::writeFile(outside / "shared.env", "SECRET=1\n");
    struct EnvCase {
        const char* what;
        std::optional<fs::path> linkTo;
        const char* detail;
    };
    // A link that leads nowhere gets the same text as one with a target, so the check looks at the
    // link itself and does not follow it.
    for (const auto& c : {EnvCase{"a link outside", outside / "shared.env",
                                  "Your .env is a link: the link is included in the upload, not the file it points to."},
                          EnvCase{"a dangling link", outside / "missing.env",
                                  "Your .env is a link: the link is included in the upload, not the file it points to."},
                          EnvCase{"no .env", std::nullopt, "There is no .env file to include."}}) {
        SCOPED_TRACE(c.what);
        PublishRun linked;
        linked.host.pages = {logPage({}, 0, true, "succeeded")};
        qmtest::TempDir copy("qm-publish-project");
        fs::copy(qmtest::fixturesDir() / "projects/hello-vapor", copy.path() / "app", fs::copy_options::recursive);
        // Has to go first: creating a link fails where a file already exists.
        fs::remove(copy.path() / "app/.env");
        if (c.linkTo) fs::create_symlink(*c.linkTo, copy.path() / "app/.env");
        linked.folder = copy.path() / "app";
        linked.publish();
        ASSERT_GE(linked.phases.size(), 4u);
        EXPECT_EQ(linked.phases[3].detail(), c.detail);
    }

    const std::string logs = "GET /v1/runtimes/my-app/deployments/" + kID + "/logs";
    EXPECT_EQ(run.host.targets(),
              (std::vector<std::string>{"GET /health", "GET /v1/sites/my-app", "POST /v1/sites", "POST /v1/runtimes",
                                        "POST /v1/runtimes/my-app/deploy", logs, logs + "?cursor=2000",
                                        logs + "?cursor=2000", logs + "?cursor=4000"}));
    auto requests = run.host.service.requests();
    EXPECT_EQ(requests[2].body, R"({"subdomain":"my-app","hostingTier":"vapor"})");
    EXPECT_EQ(requests[3].body, R"({"subdomain":"my-app","database":false})");
    // The archive is named after the subdomain, and the two bytes looked for next are the start of
    // a gzip stream.
    EXPECT_NE(requests[4].body.find("filename=\"my-app.tar.gz\""), std::string::npos);
    EXPECT_NE(requests[4].body.find("\x1f\x8b"), std::string::npos);
}

// A chatty build: after each page with lines the next request waits for the
// pace (so it reaches the service at least that long after the one before),
// and a page longer than the console leaves its last lines, counted whole.
TEST(QMPublishService, PagesWithLinesArePacedAndALongPageKeepsItsEnd) {
    PublishRun run;
    // Long enough to measure. The pause for empty pages plays no part here, since all three pages
    // have lines.
    run.service.logPagePace = std::chrono::milliseconds(200);
    // The first page alone is longer than the console. In all there are 7000 + 10 + 1 = 7011
    // lines, of which the last 5000 are 2012 to 7011.
    run.host.pages = {logPage(numbered(1, 7000), 7000, false), logPage(numbered(7001, 7010), 7010, false),
                      logPage(numbered(7011, 7011), 7011, true, "succeeded")};
    std::vector<std::size_t> sizes;
    // Notes the size at each change, so a console that grew too large for a moment is caught even
    // if it was trimmed later.
    run.service.observers().add([&](QMPublishService::Property p) {
        if (p == QMPublishService::Property::consoleOutput) sizes.push_back(run.service.consoleOutput().size());
    });
    run.publish();

    EXPECT_EQ(run.service.phase().kind, PhaseCase::succeeded);
    EXPECT_EQ(run.service.consoleOutput(), numbered(2012, 7011));
    // Counts every line received, including those that were dropped, so it exceeds the number
    // kept.
    EXPECT_EQ(run.service.consoleAppendedCount(), 7011u);
    // The console may overshoot its cap while it runs, but not beyond twice that size.
    EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), 2 * QMPublishService::consoleCap);
    std::lock_guard lock(run.host.mutex);
    ASSERT_EQ(run.host.logRequests.size(), 3u);
    // Compares neighbouring requests as the service saw them, so starting at 1 gives two gaps.
    for (std::size_t i = 1; i < run.host.logRequests.size(); ++i)
        EXPECT_GE(run.host.logRequests[i] - run.host.logRequests[i - 1], std::chrono::milliseconds(200)) << i;
}

TEST(QMPublishService, OptionsAndDatabaseAreSentOnlyWhenAskedFor) {
    PublishRun run;
    // The site exists with the right tier, so it must not be created a second time.
    run.host.siteTier = "vapor";
    // An address in the finished log page takes precedence over the one formed from the subdomain.
    run.host.pages = {logPage({"done"}, 1, true, "succeeded", R"("url":"https://log.example")")};
    QMServerOptions options;
    // One option off its standard value is enough for the options to be sent, in a single PATCH.
    options.machineCount = 2;
    run.publish(options, true);
    EXPECT_EQ(run.service.phase(), Phase::succeeded("https://log.example"));
    auto targets = run.host.targets();
    EXPECT_EQ(std::count(targets.begin(), targets.end(), "POST /v1/sites"), 0);
    EXPECT_EQ(std::count(targets.begin(), targets.end(), "PATCH /v1/runtimes/my-app/options"), 1);
    // Index 2 follows the health check and the site lookup. An explicit true is sent as given,
    // without a look at the project's packages.
    EXPECT_EQ(run.host.service.requests()[2].body, R"({"subdomain":"my-app","database":true})");

    qmtest::TempDir project;
    qmtest::writeFile(project / "Package.swift", "// package");
    // Written with capitals to show that the driver is found regardless of case.
    qmtest::writeFile(project / "Package.resolved", R"({"pins":[{"identity":"Fluent-Postgres-Driver"}]})");
    EXPECT_TRUE(QMPublishService::usesDatabase(project.path()));
    qmtest::writeFile(project / "Package.resolved", "{}");
    EXPECT_FALSE(QMPublishService::usesDatabase(project.path()));
}

// Each row breaks one step and names the text the run must end with. The archive has to be gone
// wherever the run stopped.
TEST(QMPublishService, FailuresEndTheRunWithTheirTextAndNoArchive) {
    struct Case {
        std::string key;
        qmtest::FakeReply reply;
        std::string siteTier;
        std::string message;
    };
    // The first row needs no override: a site of another tier is refused on its own. The log rows
    // differ in what the final page says: a failed build shows its errorMessage or a general text,
    // and a succeeded one still fails when its address is not an http or https address with a
    // host.
    const std::vector<Case> cases = {
        {"", {}, "static", "'my-app' already exists but isn't a Vapor-tier site."},
        {"POST /v1/runtimes", qmtest::vaporError(500, "no capacity"), "", "Nimbrost returned an error (500): no capacity"},
        {"POST /v1/runtimes/my-app/deploy", qmtest::vaporError(409, "Runtime is not ready for deployment"), "",
         "Runtime is not ready for deployment"},
        {"GET /v1/runtimes/my-app/deployments", qmtest::FakeReply::json(200, logPage({"x"}, 1, true, "failed")), "",
         "The build failed. See the log below."},
        {"GET /v1/runtimes/my-app/deployments",
         qmtest::FakeReply::json(200, logPage({"x"}, 1, true, "failed", R"("errorMessage":"swift build failed")")), "",
         "swift build failed"},
        // A finished build whose address is no web address: shown, it would read as the site's.
        {"GET /v1/runtimes/my-app/deployments",
         qmtest::FakeReply::json(200, logPage({"x"}, 1, true, "succeeded", R"("url":"file:///etc/passwd")")), "",
         "Nimbrost returned an unexpected response."},
        {"GET /v1/runtimes/my-app/deployments",
         qmtest::FakeReply::json(200, logPage({"x"}, 1, true, "succeeded", R"x("url":"javascript:alert(1)")x")), "",
         "Nimbrost returned an unexpected response."},
        {"GET /v1/runtimes/my-app/deployments",
         qmtest::FakeReply::json(200, logPage({"x"}, 1, true, "succeeded", R"("url":"https:/no-host")")), "",
         "Nimbrost returned an unexpected response."},
    };
    for (const auto& c : cases) {
        PublishRun run;
        run.host.siteTier = c.siteTier;
        // The deployments key is a prefix of the log target, so it matches with or without a
        // cursor.
        if (!c.key.empty()) run.host.override(c.key, c.reply);
        run.publish();
        EXPECT_EQ(run.service.phase(), Phase::failed(c.message)) << c.key;
        EXPECT_TRUE(run.leftNoArchive()) << c.key;
    }
}

// The marker file is empty, so its presence alone decides. The check comes before the health
// request, which is why the service saw nothing.
TEST(QMPublishService, PlatformProjectsAreRefusedWithoutARequest) {
    PublishRun run;
    qmtest::TempDir project;
    qmtest::writeFile(project / "Package.swift", "// package");
    qmtest::writeFile(project / ".nimbrost/platform.json", "");
    qmtest::runAwaitable(run.service.publish(project.path(), "my-app", {}, std::nullopt));
    EXPECT_EQ(run.service.phase(), Phase::failed("This project is part of Nimbrost\u2019s platform \u2014 it deploys "
                                                 "another way, not from Quillmere. Publishing it here would start a "
                                                 "second copy."));
    EXPECT_TRUE(run.host.service.requests().empty());
}

TEST(QMPublishService, CancelAndRepublishClearsAStuckDeploy) {
    PublishRun run;
    // The conflict is recognised by part of its reason and regardless of case: here it is in
    // capitals with a word added.
    run.host.override("POST /v1/runtimes/my-app/deploy", qmtest::vaporError(409, "Runtime is NOT READY FOR DEPLOYMENT yet"));
    run.publish();
    EXPECT_TRUE(run.service.failedBecauseStuckDeploy());

    // The reset fails: the phase says so.
    run.host.override("POST /v1/runtimes/my-app/cancel-deploy", qmtest::vaporError(500, "stuck"));
    // The failed reset ends the run with both causes in the text and does not go on to publish.
    qmtest::runAwaitable(run.service.cancelAndRepublish(run.project(), "my-app", {}, std::nullopt));
    EXPECT_EQ(run.service.phase(),
              Phase::failed("Couldn't reset the stuck deploy: Nimbrost returned an error (500): stuck"));

    {
        // The inner block releases the lock before the next run, whose requests need it to be
        // answered. Held any longer, the publish would wait for ever.
        std::lock_guard lock(run.host.mutex);
        run.host.overrides.clear();
        run.host.pages = {logPage({"built"}, 1, true, "succeeded")};
    }
    // Forgets the requests of the first two runs so the indices below start at the reset.
    run.host.service.clearRequests();
    run.phases.clear();
    qmtest::runAwaitable(run.service.cancelAndRepublish(run.project(), "my-app", {}, std::nullopt));
    auto targets = run.host.targets();
    ASSERT_GE(targets.size(), 2u);
    // The reset goes out first, and then an ordinary publish starts with its health check.
    EXPECT_EQ(targets[0], "POST /v1/runtimes/my-app/cancel-deploy");
    EXPECT_EQ(targets[1], "GET /health");
    EXPECT_EQ(run.phases.front().kind, PhaseCase::checkingAPI);
    EXPECT_EQ(run.service.phase().kind, PhaseCase::succeeded);
    EXPECT_FALSE(run.service.failedBecauseStuckDeploy());
    // The console holds the line of this run alone.
    EXPECT_EQ(run.service.consoleOutput(), std::vector<std::string>{"built"});
    EXPECT_TRUE(run.leftNoArchive());
}

TEST(QMPublishService, RedeployOfTheLatestCommit) {
    PublishRun run;
    // Overrides the default so that the acceptance itself carries an address.
    run.host.override("POST /v1/runtimes/my-app/git/deploy",
                      qmtest::FakeReply::json(200, R"({"deploymentID":")" + kID +
                                                       R"(","status":"queued","url":"https://accepted.example"})"));
    run.host.pages = {logPage({"a"}, 1, false), logPage({"b"}, 2, true, "succeeded")};
    qmtest::runAwaitable(run.service.deployLatestCommit("my-app"));
    // The service builds from its own copy of the commit, so the phases for site, runtime,
    // packaging and upload are skipped.
    EXPECT_EQ(run.phaseCases(),
              (std::vector<PhaseCase>{PhaseCase::checkingAPI, PhaseCase::deploying, PhaseCase::succeeded}));
    // The final log page has no address, so the one given at acceptance is used.
    EXPECT_EQ(run.service.phase(), Phase::succeeded("https://accepted.example"));
    EXPECT_EQ(run.service.consoleOutput(), (std::vector<std::string>{"a", "b"}));

    // A plain http address is a web address too; a script is not.
    auto lastPage = [&](const std::string& url) {
        std::lock_guard lock(run.host.mutex);
        run.host.pages = {logPage({"c"}, 1, true, "succeeded", R"("url":")" + url + R"(")")};
        run.host.nextPage = 0;
    };
    lastPage("http://plain.example/");
    qmtest::runAwaitable(run.service.deployLatestCommit("my-app"));
    EXPECT_EQ(run.service.phase(), Phase::succeeded("http://plain.example/"));
    // Neither is a script, an address with credentials in it, nor one whose host is no name.
    for (std::string url : {"javascript:alert(document.cookie)", "https://user:pw@site.example/", "https://@site.example/",
                            "https://%00/", "https://a%2eb/", "https://-bad.example/", "https://a..b/"}) {
        lastPage(url);
        qmtest::runAwaitable(run.service.deployLatestCommit("my-app"));
        EXPECT_EQ(run.service.phase(), Phase::failed("Nimbrost returned an unexpected response.")) << url;
    }
    // An IPv6 address in brackets is a valid host although it is no name, and the port and path
    // are kept.
    lastPage("https://[::1]:8443/x");
    qmtest::runAwaitable(run.service.deployLatestCommit("my-app"));
    EXPECT_EQ(run.service.phase(), Phase::succeeded("https://[::1]:8443/x"));
    // The address the service gave when it took the deployment is held to the same rule.
    run.host.override("POST /v1/runtimes/my-app/git/deploy",
                      qmtest::FakeReply::json(200, R"({"deploymentID":")" + kID +
                                                       R"(","status":"queued","url":"ftp://accepted.example"})"));
    {
        std::lock_guard lock(run.host.mutex);
        // No address in this page, so the ftp one from the acceptance is what gets checked.
        run.host.pages = {logPage({"e"}, 1, true, "succeeded")};
        run.host.nextPage = 0;
    }
    qmtest::runAwaitable(run.service.deployLatestCommit("my-app"));
    EXPECT_EQ(run.service.phase(), Phase::failed("Nimbrost returned an unexpected response."));
}

TEST(QMPublishService, CancellingWhileTheLogIsFollowedFailsTheRunAndDeletesTheArchive) {
    PublishRun run;  // the log never finishes
    // Both coroutines run on this context and in this thread, so the phase and the archive can be
    // checked without a lock once run returns.
    boost::asio::io_context context;
    boost::asio::cancellation_signal signal;
    // The slot ties the signal to the publish coroutine, so the signal cancels that one and not
    // the loop beside it.
    boost::asio::co_spawn(context, run.service.publish(run.project(), "my-app", {}, std::nullopt),
                          boost::asio::bind_cancellation_slot(signal.slot(), boost::asio::detached));
    boost::asio::co_spawn(
        context,
        [&]() -> qm::async<void> {
            boost::asio::steady_timer timer(context);
            // Five requests lead up to the log: health, site lookup, site creation, runtime and
            // upload. The eighth is therefore the third log page, and the run is surely following
            // the log by then.
            while (run.host.targets().size() < 8) {
                timer.expires_after(std::chrono::milliseconds(5));
                co_await timer.async_wait(boost::asio::use_awaitable);
            }
            signal.emit(boost::asio::cancellation_type::terminal);
        },
        boost::asio::detached);
    // Returns once both coroutines have ended, so a publish that ignored the cancellation would
    // hang here.
    context.run();
    EXPECT_EQ(run.service.phase().kind, PhaseCase::failed);
    EXPECT_TRUE(run.leftNoArchive());
}

// Goes through the answers for one site: too short a name, not found, found, key refused and
// service in trouble.
TEST(QMPublishService, PublishedStatusAndGitConnection) {
    using Status = QMPublishService::PublishedStatus;
    PublishRun run;
    EXPECT_EQ(qmtest::runAwaitable(run.service.publishedStatus("ab")).kind, Status::Case::notPublished);
    // Two characters in four bytes are still too short.
    EXPECT_EQ(qmtest::runAwaitable(run.service.publishedStatus("\u00e9\u00e9")).kind, Status::Case::notPublished);
    // The length is checked before any request, and it is counted in characters.
    EXPECT_TRUE(run.host.service.requests().empty());

    EXPECT_EQ(qmtest::runAwaitable(run.service.publishedStatus("my-app")).kind, Status::Case::notPublished);
    // The site has both addresses, and liveURL is the one reported. A lastPublished of 0 is a real
    // date, the start of 1970, and not a missing one.
    run.host.override("GET /v1/sites/my-app",
                      qmtest::FakeReply::json(200, R"({"id":")" + kID +
                                                       R"(","subdomain":"my-app","hostingTier":"vapor","url":"https://u.example","liveURL":"https://live.example","isDomainVerified":false,"lastPublished":0})"));
    auto published = qmtest::runAwaitable(run.service.publishedStatus("my-app"));
    ASSERT_EQ(published.kind, Status::Case::published);
    EXPECT_EQ(published.info->url, "https://live.example");
    EXPECT_EQ(published.info->lastPublished, qm::date::fromSecondsSince1970(0));
    run.host.override("GET /v1/sites/my-app", qmtest::vaporError(401, "expired"));
    EXPECT_EQ(qmtest::runAwaitable(run.service.publishedStatus("my-app")).reason,
              QMPublishService::UnverifiedReason::keyRejected);
    // A reply with status 503 counts as unreachable too: the site's state could not be learned,
    // which is not the same as notPublished.
    run.host.override("GET /v1/sites/my-app", qmtest::vaporError(503, "maintenance"));
    EXPECT_EQ(qmtest::runAwaitable(run.service.publishedStatus("my-app")).reason,
              QMPublishService::UnverifiedReason::unreachable);

    // The connected flag decides: a repository name beside a false flag still gives no connection.
    run.host.override("GET /v1/runtimes/my-app/git", qmtest::FakeReply::json(200, R"({"connected":false,"repoFullName":"a/b"})"));
    EXPECT_EQ(qmtest::runAwaitable(run.service.gitConnection("my-app")), std::nullopt);
    run.host.override("GET /v1/runtimes/my-app/git", qmtest::FakeReply::json(200, R"({"connected":true,"branch":"main"})"));
    EXPECT_EQ(qmtest::runAwaitable(run.service.gitConnection("my-app"))->branch, "main");
}

TEST(QMPublishService, PhaseTextsAndObservation) {
    EXPECT_EQ(Phase::idle().label(), "Ready to publish");
    EXPECT_EQ(Phase::active(PhaseCase::uploading).label(), "Uploading to Nimbrost\u2026");
    EXPECT_EQ(Phase::failed("boom").label(), "boom");
    EXPECT_EQ(Phase::active(PhaseCase::deploying).detail(),
              "Compiling your Vapor app from scratch. This usually takes a few minutes \u2014 you can leave this open.");
    // The site domain is put in from the endpoints constant, so the text follows when that
    // changes.
    EXPECT_EQ(Phase::active(PhaseCase::provisioning).detail(),
              "Setting up the runtime and your " + std::string(QMHostingEndpoints::sitesDomain) + " address.");
    // A finished run is not active, while packaging, a step in the middle, is.
    EXPECT_FALSE(Phase::succeeded("x").isActive());
    EXPECT_TRUE(Phase::active(PhaseCase::packaging).isActive());

    PublishRun run;
    // Counts notifications of every property, so a needless one about the console would show as
    // well.
    int changes = 0;
    run.service.observers().add([&](QMPublishService::Property) { ++changes; });
    run.service.reset();  // idle and empty already: nothing changes
    EXPECT_EQ(changes, 0);
}
