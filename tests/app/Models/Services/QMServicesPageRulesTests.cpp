/*
 * Checks the rules behind the services page: comparing engine versions, wording install buttons
 * and status texts, sorting databases, and choosing which build folders can be cleaned. The rules
 * are free functions over plain values, so each test builds its input with the helpers below and
 * compares the result directly, with no running server or disk access. Several rules are tested as
 * a chain, such as a count and the text made from it, or a list of clean targets and the button
 * that depends on it.
 */
#include "Models/Services/QMServicesPageRules.hpp"

#include <gtest/gtest.h>

namespace rules = qm::servicesPage;

namespace {

QMServiceDefinition entry(std::string id, QMDatabaseType type, std::string version) {
    QMServiceDefinition d;
    d.id = std::move(id);
    d.type = type;
    d.version = std::move(version);
    return d;
}

QMInstalledService installed(std::string id, QMDatabaseType type, std::string version) {
    QMInstalledService s;
    s.id = std::move(id);
    s.type = type;
    s.version = std::move(version);
    return s;
}

QMDatabase database(std::string name, QMDatabaseType type, QMDatabaseStatus status = QMDatabaseStatus::stopped) {
    QMDatabase d;
    d.id = QMUUID::random();
    d.name = std::move(name);
    d.type = type;
    d.status = status;
    return d;
}

// A missing usage means the folder hasn't been measured, which is different from a measured size
// of zero. A set unreachable label marks a project whose folder can't be reached at the moment.
rules::BuildFolderEntry project(std::string name, std::optional<QMBuildFolder::Usage> usage,
                                QMServerStatus status = QMServerStatus::stopped,
                                std::optional<std::string> unreachable = std::nullopt) {
    rules::BuildFolderEntry e;
    e.project.id = QMUUID::random();
    e.project.name = std::move(name);
    e.usage = usage;
    e.serverStatus = status;
    e.unreachableLabel = std::move(unreachable);
    return e;
}

std::vector<std::string> names(const std::vector<QMProject>& projects) {
    std::vector<std::string> out;
    for (const auto& p : projects) out.push_back(p.name);
    return out;
}

// A decimal gigabyte. The 64-bit type matters, because the total tested below, 3.25 GB, is beyond
// a 32-bit integer.
constexpr std::int64_t GB = 1'000'000'000;

}  // namespace

// A version is read as its runs of digits, so "17-2.9.4" is 17, 2, 9, 4, and 10 beats 9 where a
// text comparison would not. Missing numbers count as zero: neither of "17" and "17.0" is newer,
// and "abc" equals "0". Equal versions are not newer in either direction.
TEST(QMServicesPageRules, VersionsCompareByTheirNumbers) {
    struct Case {
        const char* a;
        const char* b;
        bool newer;
    };
    const Case cases[] = {
        {"8.4.10", "8.4.9", true},   {"8.4.9", "8.4.10", false}, {"17", "17.0", false}, {"17.0", "17", false},
        {"18.1", "17.5", true},      {"17-2.9.4", "17-2.9.3", true},
        {"8.0beta2", "8.0.1", true},  // letters only separate: 8, 0, 2 against 8, 0, 1
        {"abc", "0", false},         {"", "", false},            {"1", "", true},
        // A run that does not fit an integer is left out: 99999999999999999999.1 reads as 1.
        {"99999999999999999999.1", "2", false},
        // Numeric characters that are not decimal digits only separate.
        {"1\u00bd", "1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(rules::versionIsNewer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(QMServicesPageRules, EngineRowsOfferInstallUpdateOrDowngradeAndNameTheReplacedVersion) {
    const std::vector<QMServiceDefinition> catalogue{entry("pg-18.1", QMDatabaseType::postgresql, "18.1"),
                                                     entry("pg-17.5", QMDatabaseType::postgresql, "17.5"),
                                                     entry("redis-7", QMDatabaseType::redis, "7.2")};
    const std::vector<QMInstalledService> none;
    EXPECT_EQ(rules::installActionLabel(catalogue[0], std::nullopt), "Install");
    // The recommendation is made per engine: among the PostgreSQL entries 18.1 has it and 17.5
    // doesn't, while Redis 7.2 has its own, whatever the numbers of other engines.
    EXPECT_TRUE(rules::isRecommended(catalogue[0], catalogue));
    EXPECT_FALSE(rules::isRecommended(catalogue[1], catalogue));
    EXPECT_TRUE(rules::isRecommended(catalogue[2], catalogue));
    EXPECT_EQ(rules::services(catalogue, QMDatabaseType::postgresql).size(), 2u);
    EXPECT_TRUE(rules::services(catalogue, QMDatabaseType::mysql).empty());

    // 17.5 installed from the catalogue: 18.1 updates it and replaces it.
    const std::vector<QMInstalledService> pg17{installed("pg-17.5", QMDatabaseType::postgresql, "17.5")};
    EXPECT_EQ(rules::installActionLabel(catalogue[0], pg17[0]), "Update to v18.1");
    // The note names the version an install would remove. The installed service is found through
    // its catalogue id "pg-17.5", and it belongs to the same engine as the entry being offered.
    EXPECT_EQ(rules::replacedVersion(catalogue[0], QMServiceStatus::notInstalled, pg17, catalogue), "17.5");
    // An entry that is itself installed replaces nothing.
    EXPECT_EQ(rules::replacedVersion(catalogue[1], QMServiceStatus::installed, pg17, catalogue), std::nullopt);
    // Not while it downloads, and not for another engine's entry.
    EXPECT_EQ(rules::replacedVersion(catalogue[0], QMServiceStatus::downloading, pg17, catalogue), std::nullopt);
    EXPECT_EQ(rules::replacedVersion(catalogue[2], QMServiceStatus::notInstalled, pg17, catalogue), std::nullopt);

    // An installed engine the catalogue does not know gives no note; the
    // same version under another id downgrades.
    const std::vector<QMInstalledService> foreign{installed("pg-local", QMDatabaseType::postgresql, "18.1")};
    EXPECT_EQ(rules::replacedVersion(catalogue[0], QMServiceStatus::notInstalled, foreign, catalogue), std::nullopt);
    EXPECT_EQ(rules::installActionLabel(catalogue[0], foreign[0]), "Downgrade to v18.1");
    EXPECT_EQ(rules::installActionLabel(catalogue[1], foreign[0]), "Downgrade to v17.5");
}

// A download shows its size; the distribution's own programs, which download
// nothing, name the packages that bring them instead of "0 bytes".
TEST(QMServicesPageRules, EngineDetailIsTheDownloadSizeOrTheDistributionsPackages) {
    QMServiceDefinition download;
    // Sizes use decimal units: 12,400,000 / 1,000,000 gives 12.4 MB, where binary units would show
    // 11.8.
    download.compressedSize = 12'400'000;
    EXPECT_EQ(rules::engineDetail(download), "12.4 MB");
    QMServiceDefinition linked;
    linked.archiveFormat = QMArchiveFormat::linked;
    linked.debianPackage = "redis-server";
    EXPECT_EQ(rules::engineDetail(linked), "Debian package redis-server");
    // The field holds package names separated by spaces. Two or more are listed with commas and
    // the plural; with no name at all only the general words remain.
    linked.debianPackage = "mariadb-server mariadb-client";
    EXPECT_EQ(rules::engineDetail(linked), "Debian packages mariadb-server, mariadb-client");
    linked.debianPackage.reset();
    EXPECT_EQ(rules::engineDetail(linked), "Debian packages");
}

TEST(QMServicesPageRules, RunningCountCountsDatabasesDNSAndProxy) {
    EXPECT_EQ(rules::runningCountText(rules::runningCount({}, false, false)), "Nothing running");
    const std::vector<QMDatabase> databases{database("a", QMDatabaseType::postgresql, QMDatabaseStatus::running),
                                            database("b", QMDatabaseType::postgresql, QMDatabaseStatus::running),
                                            database("c", QMDatabaseType::redis, QMDatabaseStatus::starting),
                                            database("d", QMDatabaseType::mysql, QMDatabaseStatus::error)};
    // Two running databases plus DNS and proxy make 4. The starting and the failed database don't
    // count.
    EXPECT_EQ(rules::runningCountText(rules::runningCount(databases, true, true)), "4 services running");
    EXPECT_EQ(rules::runningCountText(rules::runningCount({}, true, false)), "1 service running");
    // An engine saving as it stops still runs.
    EXPECT_EQ(rules::runningCountText(rules::runningCount(
                  {database("e", QMDatabaseType::redis, QMDatabaseStatus::stopping)}, false, false)),
              "1 service running");
}

TEST(QMServicesPageRules, DatabasesSortByEngineThenNameAndEnableTheHeaderButtons) {
    const std::vector<QMDatabase> databases{
        database("db10", QMDatabaseType::postgresql), database("cache", QMDatabaseType::redis),
        database("local", QMDatabaseType::sqlite),    database("db9", QMDatabaseType::postgresql),
        database("Shop", QMDatabaseType::mysql),      database("app", QMDatabaseType::mysql)};
    std::vector<std::string> order;
    for (const auto& d : rules::sortedDatabases(databases)) order.push_back(d.name);
    // Engines come in the order MySQL, PostgreSQL, Redis, SQLite. Names within an engine ignore
    // case, or "Shop" would come before "app", and compare digits by value, or "db10" would come
    // before "db9".
    EXPECT_EQ(order, (std::vector<std::string>{"app", "Shop", "db9", "db10", "cache", "local"}));

    EXPECT_FALSE(rules::canStartAll({}));
    EXPECT_FALSE(rules::canStopAll({}));
    const auto running = database("a", QMDatabaseType::postgresql, QMDatabaseStatus::running);
    const auto stopped = database("b", QMDatabaseType::mysql, QMDatabaseStatus::stopped);
    const auto failed = database("c", QMDatabaseType::redis, QMDatabaseStatus::error);
    EXPECT_FALSE(rules::canStartAll({running}));
    EXPECT_TRUE(rules::canStopAll({running}));
    // A failed database can be started again just like a stopped one.
    EXPECT_TRUE(rules::canStartAll({stopped, failed}));
    // One database in transition is enough to disable Start All, even though the failed one beside
    // it could be started.
    EXPECT_FALSE(rules::canStartAll({failed, database("d", QMDatabaseType::redis, QMDatabaseStatus::starting)}));
}

TEST(QMServicesPageRules, RoutingSummaryTakesTheFirstThatApplies) {
    struct Case {
        rules::NetworkState state;
        const char* text;
        bool blocked;
    };
    // The cases go from the strongest reason to the weakest. The first differs from "Enabled" only
    // in its last flag, so a port conflict hides a state that would otherwise be fine. The second
    // differs from "Disabled" only in its third, so a stopped DNS server is reported before
    // routing being off. "Needs updating" is the one complaint that doesn't count as blocked.
    const Case cases[] = {
        {{true, false, true, true}, "Another app holds the proxy ports", true},
        {{false, false, false, false}, "DNS server stopped", true},
        {{true, true, true, false}, "Needs updating", false},
        {{true, false, true, false}, "Enabled", false},
        {{false, false, true, false}, "Disabled", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rules::networkSummaryText(c.state), c.text);
        EXPECT_EQ(rules::networkBlocked(c.state), c.blocked) << c.text;
    }
    EXPECT_EQ(rules::mailStatusText(true, 2525), "Catching on :2525");
    EXPECT_EQ(rules::mailStatusText(false, 2525), "Stopped");
}

TEST(QMServicesPageRules, BuildFoldersListLargestFirstAndCleanOnlyIdleReachableOnes) {
    // The first number is the whole folder and the second the part a clean removes. The rest, such
    // as downloaded dependencies, goes only with a reset.
    const auto running = project("Running", QMBuildFolder::Usage{2 * GB, GB}, QMServerStatus::running);
    const auto stopped = project("Stopped", QMBuildFolder::Usage{GB, GB / 2});
    const auto unmeasured = project("Fresh", std::nullopt);
    const auto empty = project("empty", QMBuildFolder::Usage{0, 0});
    const auto another = project("Another", QMBuildFolder::Usage{0, 0});
    const auto away = project("Away", QMBuildFolder::Usage{GB / 4, GB / 8}, QMServerStatus::stopped, "Disconnected");
    // The order is mixed on purpose, so that the sorted result can't simply be the input's order.
    const std::vector<rules::BuildFolderEntry> entries{unmeasured, empty, stopped, running, another, away};

    std::vector<std::string> order;
    for (const auto& e : rules::byBuildSize(entries)) order.push_back(e.project.name);
    // After 2 GB, 1 GB and 0.25 GB come the two empty folders, which tie and are sorted by name.
    // The unmeasured one is last, behind even a size of zero.
    EXPECT_EQ(order, (std::vector<std::string>{"Running", "Stopped", "Away", "Another", "empty", "Fresh"}));
    // The total includes the running and the unreachable project, as their folders still take up
    // space; the unmeasured one adds nothing.
    EXPECT_EQ(rules::totalBuildSize(entries), 2 * GB + GB + GB / 4);
    // Without a single measurement there is no total, so the page can tell "unknown" from zero
    // bytes.
    EXPECT_EQ(rules::totalBuildSize({unmeasured}), std::nullopt);

    // Only "Stopped" passes every test: "Running" has a live server that may be using its folder,
    // "Away" can't be reached, the two empty ones have nothing to remove, and "Fresh" has no known
    // size.
    EXPECT_EQ(names(rules::cleanAllTargets(entries, QMBuildFolder::Depth::clean)), std::vector<std::string>{"Stopped"});
    EXPECT_EQ(rules::leftRunning(entries, QMBuildFolder::Depth::clean), 1);
    EXPECT_TRUE(rules::canCleanAll(entries, false));
    // With the same entries, a true second argument alone turns the button off.
    EXPECT_FALSE(rules::canCleanAll(entries, true));

    // Only downloaded dependencies: nothing to clean, something to reset.
    const auto dependenciesOnly = project("Deps", QMBuildFolder::Usage{GB, 0});
    EXPECT_TRUE(rules::cleanAllTargets({dependenciesOnly}, QMBuildFolder::Depth::clean).empty());
    EXPECT_EQ(names(rules::cleanAllTargets({dependenciesOnly}, QMBuildFolder::Depth::reset)),
              std::vector<std::string>{"Deps"});
    // The button is available if either depth has a target. Here a clean would find nothing, but a
    // reset would remove 1 GB.
    EXPECT_TRUE(rules::canCleanAll({dependenciesOnly}, false));
    EXPECT_FALSE(rules::canCleanAll({unmeasured, empty}, false));

    // Building servers are left out and counted; a busy one on an unmounted
    // volume counts too (reachability is not asked for the count).
    const auto building = project("Build", QMBuildFolder::Usage{GB, GB}, QMServerStatus::building, "Disconnected");
    EXPECT_EQ(rules::leftRunning({building, stopped}, QMBuildFolder::Depth::reset), 1);

    // The reasons are ranked: "Away" has sizes to break down, but being unreachable takes the
    // line. A folder that is empty or unmeasured has nothing to break down.
    EXPECT_EQ(rules::secondLine(away), rules::SecondLine::unreachable);
    EXPECT_EQ(rules::secondLine(running), rules::SecondLine::breakdown);
    EXPECT_EQ(rules::secondLine(empty), rules::SecondLine::none);
    EXPECT_EQ(rules::secondLine(unmeasured), rules::SecondLine::none);
    // A building server's folder keeps changing, and unlike a running one it shows no breakdown
    // although sizes are known.
    EXPECT_EQ(rules::secondLine(project("B", QMBuildFolder::Usage{GB, GB}, QMServerStatus::building)),
              rules::SecondLine::none);

    // The key lists each project's id and status in the order given, so it changes whenever a
    // server changes status, and can be compared as one string.
    EXPECT_EQ(rules::serverStatusKey({running, stopped}),
              running.project.id.uuidString() + "=running," + stopped.project.id.uuidString() + "=stopped");
}

TEST(QMServicesPageRules, NetworkRowsReadThePortStatus) {
    struct Case {
        QMPortAvailability status;
        bool running;
        const char* text;
        rules::Tone tone;
    };
    // The port's own trouble is asked first: an error or a port in use decides the text and the
    // orange tone, even when the service is said to run. An available port and a denied permission
    // say nothing against the service, so for those the running flag decides.
    const Case cases[] = {
        {QMPortAvailability::error(98), false, "Unavailable (port 7080)", rules::Tone::orange},
        {QMPortAvailability::inUse(), true, "Port 7080 in use", rules::Tone::orange},
        {QMPortAvailability::available(), true, "Running (port 7080)", rules::Tone::green},
        {QMPortAvailability::permissionDenied(), true, "Running (port 7080)", rules::Tone::green},
        {QMPortAvailability::permissionDenied(), false, "Stopped", rules::Tone::secondary},
        {QMPortAvailability::available(), false, "Stopped", rules::Tone::secondary},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rules::portLabel(c.status, c.running, 7080), c.text);
        EXPECT_EQ(rules::portTone(c.status, c.running), c.tone) << c.text;
    }
    // When the port the resolver points at isn't known, the text shows a question mark in its
    // place and still names the current port.
    EXPECT_EQ(rules::outOfSyncText(std::nullopt, 5301),
              "`.test` routing is out of sync. The resolver points at DNS port ?, but Quillmere's DNS server is now "
              "on 5301 (that port was taken). Re-enable to point the resolver at the current port.");
    // The suffix depends on the last argument alone, so the reader can see which processes run as
    // root.
    EXPECT_EQ(rules::processLabel("httpd", 412, true), "httpd (PID 412) \u2014 root");
    EXPECT_EQ(rules::processLabel("nginx", 12, false), "nginx (PID 12)");
    EXPECT_EQ(rules::dnsLabel(true, 5300), "Running (port 5300)");
}
