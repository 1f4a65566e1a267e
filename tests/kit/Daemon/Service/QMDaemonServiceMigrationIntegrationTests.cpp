// Importing an unpacked migration archive through the daemon service in this
// process: the merge, the database jobs, the domains and the refusals.

#include "Daemon/Service/QMDaemonService.hpp"

#include "Core/QMSupportDirectory.hpp"
#include "Protocol/QMDaemonError.hpp"
#include "Protocol/QMDaemonFraming.hpp"
#include "Protocol/QMDaemonResponseFrame.hpp"
#include "Services/Migration/QMMigrationArchive.hpp"
#include "Services/Migration/QMMigrationManifest.hpp"
#include "Services/Network/QMDNSServer.hpp"
#include "Services/Network/QMPrivilegedHelper.hpp"
#include "Services/Network/QMProxyServer.hpp"

#include "DaemonServiceTestSupport.hpp"
#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace {

using Outcome = QMMigrationReport::Line::Outcome;

// The target port 8080 differs from the ports 8301 and 8302 of the projects these domains are
// given to, so a test can tell whether the import replaced it with the project's own.
QMDomain domainNamed(std::string hostname) {
    QMDomain domain;
    domain.id = QMUUID::random();
    domain.hostname = std::move(hostname);
    domain.targetPort = 8080;
    return domain;
}

// Builds the manifest of an export from another machine. Each project goes through `exportable`
// first, while the databases are taken as given, so the caller must pair each one with the data
// file name it writes into the export folder. The version stays at its default; a test that needs
// another sets it on the result.
QMMigrationManifest manifestOf(std::vector<QMProject> projects, std::vector<QMMigrationManifest::Database> databases) {
    QMMigrationManifest manifest;
    manifest.exportedAt = *qm::date::parseISO8601("2025-03-01T10:00:00Z");
    manifest.appVersion = "1.23.0";
    // The old paths under /home/elsewhere in the tests belong to this home folder.
    manifest.homeDirectory = "/home/elsewhere";
    for (auto& project : projects) manifest.projects.push_back({QMMigrationManifest::exportable(std::move(project))});
    manifest.databases = std::move(databases);
    return manifest;
}

// Takes a predicate over events; an empty list gives false.
bool has(const std::vector<QMEvent>& events, auto matches) {
    return std::any_of(events.begin(), events.end(), matches);
}

// The service with one project of its own, and a folder for the archives.
struct MigrationFixture {
    qmtest::TempDir work{"qm-migration"};  // outlives the service
    ServiceFixture f;
    // Initialised from `work`, so it has to be declared after it. The tests also unpack the
    // fixture by position, so a member added or moved here changes what their `work`, `f` and
    // `existing` refer to.
    QMProject existing = projectAt(work / "existing", 8200);

    // The service starts with `existing` as its only project, so the project counts in the tests
    // are one plus those imported.
    MigrationFixture() {
        QMProjectConfiguration configuration;
        configuration.projects = {existing};
        f.start(configuration);
    }
};

}  // namespace

// Takes an export the whole way: written to a folder, zipped, extracted, then imported by its
// unpacked path. The effects are then checked where each would show: the report, the
// configuration, the copied file, the project's .env, the proxy, the saved file and the events.
TEST(QMDaemonServiceMigrationTests, AnArchiveIsMergedItsDataCopiedAndItsValidDomainsAdded) {
    MigrationFixture m;
    auto& [work, f, existing] = m;

    // An export made elsewhere: two project folders that exist here, one of
    // them with a SQLite database and its file.
    QMProject shop = projectAt(work / "code/shop", 8301);
    QMProject blog = projectAt(work / "code/blog", 8302);
    qmtest::writeFile(shop.path / "Package.swift", "// swift-tools-version:5.9\n");
    qmtest::writeFile(blog.path / "Package.swift", "// swift-tools-version:5.9\n");
    shop.domain = domainNamed("shop.test");
    blog.domain = domainNamed("blog.example.com");  // not a .test name: refused here
    // The last argument is a bare name, not a path, and the data is expected at
    // sqlite/shopdata.sqlite in the support folder.
    QMDatabase data(QMUUID::random(), "shopdata", QMDatabaseType::sqlite, std::nullopt, QMDatabaseStatus::stopped,
                    "127.0.0.1", "", "", std::string("shopdata"));
    shop.databaseID = data.id;
    // Its links name the old machine's state folder.
    const std::string oldFile = "/home/elsewhere/.local/share/Quillmere/sqlite/shopdata.sqlite";
    for (auto [key, value] : {std::pair<std::string, std::string>{"SQLITE_PATH", oldFile},
                              std::pair<std::string, std::string>{"DATABASE_URL", "sqlite://" + oldFile}}) {
        QMEnvironmentVariable variable;
        variable.id = QMUUID::random();
        variable.key = key;
        variable.value = value;
        shop.environmentVariables.push_back(variable);
    }
    // The name is empty for a database without a data file, so the dereference relies on this one
    // having one. The same string names the file on disk and in the manifest, which is how the two
    // are matched.
    auto dataFile = *QMMigrationManifest::dataFileName(data);

    const auto exportFolder = work / "export";
    qmtest::writeFile(exportFolder / dataFile, "SQLite format 3 rows");
    qmtest::writeFile(exportFolder / "manifest.json", manifestOf({shop, blog}, {{data, dataFile}}).encoded());
    QMMigrationArchive::zipSynchronously(exportFolder, work / "setup.zip");
    auto unpacked = QMMigrationArchive::extractSynchronously(work / "setup.zip", work / "Imports");

    auto result = f.send(QMDaemonCommand::importMigration(unpacked.string(), QMMigrationChoices{}));
    auto* imported = std::get_if<QMDaemonResult::MigrationImported>(&result.value);
    // Looked at before the assertion below, so that a refused import fails with the service's own
    // message and not just with a null pointer.
    if (auto* failure = std::get_if<QMDaemonResult::Failure>(&result.value)) FAIL() << failure->_0.what();
    ASSERT_TRUE(imported);
    const QMMigrationReport& report = imported->_0;

    // Two projects give three lines: one for each project, then one for the domain that was
    // refused.
    ASSERT_EQ(report.projects.size(), 3u);
    EXPECT_EQ(report.projects[0].subject, "shop");
    EXPECT_EQ(report.projects[1].subject, "blog");
    EXPECT_EQ(report.projects[2].subject, "blog.example.com");
    EXPECT_EQ(report.projects[2].outcome, Outcome::failed);
    // `rfind` with position 0 matches only at the start, so this is a prefix check. The next line
    // asks for some text after the prefix, that is, a reason.
    EXPECT_EQ(report.projects[2].detail.rfind("Couldn't add the domain: ", 0), 0u) << report.projects[2].detail;
    EXPECT_GT(report.projects[2].detail.size(), std::string("Couldn't add the domain: ").size());
    ASSERT_EQ(report.databases.size(), 1u);
    EXPECT_EQ(report.databases[0].detail, "Added with its data.");
    EXPECT_EQ(report.databases[0].outcome, Outcome::done);
    // Only the imported projects are mapped; the fixture's own is not among them.
    EXPECT_EQ(report.projectIDMap.size(), 2u);
    // The fixture's routing root holds no resolver and no redirect.
    EXPECT_TRUE(report.domainsNeedRouting);

    auto config = f.configuration();
    // One project was there before and two were imported; the refused domain did not cost blog its
    // place.
    ASSERT_EQ(config.projects.size(), 3u);
    ASSERT_EQ(config.databases.size(), 1u);
    // Returns a copy, and dereferences the search result directly, so it may only be asked for a
    // name that is in the configuration.
    auto named = [&](const std::string& name) {
        return *std::find_if(config.projects.begin(), config.projects.end(),
                             [&](const QMProject& p) { return p.name == name; });
    };
    QMProject shopHere = named("shop");
    ASSERT_TRUE(shopHere.domain);
    EXPECT_EQ(shopHere.domain->hostname, "shop.test");
    // The domain was exported with target 8080, so equality here means the import pointed it at
    // the project's port.
    EXPECT_EQ(shopHere.domain->targetPort, shopHere.port);
    // Compared with the id in the configuration, not with `data.id`, so the link has to hold
    // whichever id the import gave the record.
    EXPECT_EQ(shopHere.databaseID, config.databases[0].id);
    EXPECT_FALSE(named("blog").domain);
    EXPECT_EQ(qmtest::readFile(QMSupportDirectory::appending("sqlite/shopdata.sqlite")), "SQLite format 3 rows");
    // The links now lead to the copy here, in the record and in the project's .env.
    const std::string newFile = QMSupportDirectory::appending("sqlite/shopdata.sqlite").string();
    std::map<std::string, std::string> links;
    for (const auto& v : shopHere.environmentVariables) links[v.key] = v.value;
    EXPECT_EQ(links["SQLITE_PATH"], newFile);
    EXPECT_EQ(links["DATABASE_URL"], "sqlite://" + newFile);
    const std::string env = qmtest::readFile(shopHere.path / ".env");
    EXPECT_NE(env.find(newFile), std::string::npos) << env;
    // Looks for the old path anywhere in the file, so a leftover in either variable, plain or
    // inside the URL, fails the test.
    EXPECT_EQ(env.find(oldFile), std::string::npos) << env;
    // Asks the running proxy, since a domain that is only in the configuration would not be routed
    // yet.
    EXPECT_EQ(f.service->proxy()->port("shop.test"), std::optional<std::int64_t>(shopHere.port));

    // Saved, and the clients heard of both lists.
    auto saved = QMPersistenceService(f.state / "scratch/config.json").load();
    // A fresh persistence service reads the file from disk, so this doesn't depend on what the
    // daemon holds in memory.
    EXPECT_EQ(saved.projects.size(), 3u);
    auto events = f.drainEvents();
    EXPECT_TRUE(has(events, [](const QMEvent& e) { return std::holds_alternative<QMEvent::ProjectsChanged>(e.value); }));
    EXPECT_TRUE(has(events, [](const QMEvent& e) { return std::holds_alternative<QMEvent::DatabasesChanged>(e.value); }));
}

// Sends three unusable folders to the same service one after another, then checks once that none
// of them left a trace in the configuration, on disk or in the events.
TEST(QMDaemonServiceMigrationTests, AFolderThatHoldsNoReadableManifestChangesNothing) {
    MigrationFixture m;
    auto& [work, f, existing] = m;

    auto newer = manifestOf({projectAt(work / "code/shop", 8301)}, {});
    // The manifest is otherwise well formed, so the version alone causes the refusal. The 1.23.0
    // in the expected message is the `appVersion` set by `manifestOf`.
    newer.version = 2;
    const std::string notAnArchive = "That file isn't a Quillmere migration archive.";
    // No `manifest` means the folder is left without a manifest.json. The garbled one lacks its
    // closing brace and has text where the version number belongs.
    struct Case {
        const char* folder;
        std::optional<std::string> manifest;
        std::string expected;
    } cases[] = {
        {"empty", std::nullopt, notAnArchive},
        {"garbled", std::string("{\"version\": \"one\""), notAnArchive},
        {"newer", newer.encoded(), "This archive was made by a newer Quillmere (1.23.0). Update Quillmere, then import it."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        // The empty case writes no file, so its folder has to be made here; otherwise it would
        // test a missing folder.
        std::filesystem::create_directories(work / c.folder);
        if (c.manifest) qmtest::writeFile(work / c.folder / "manifest.json", *c.manifest);
        auto result = f.send(QMDaemonCommand::importMigration((work / c.folder).string(), QMMigrationChoices{}));
        auto* failure = std::get_if<QMDaemonResult::Failure>(&result.value);
        ASSERT_TRUE(failure);
        EXPECT_TRUE(std::holds_alternative<QMDaemonError::OperationFailed>(failure->_0.value));
        EXPECT_EQ(std::string(failure->_0.what()), c.expected);
    }
    auto config = f.configuration();
    ASSERT_EQ(config.projects.size(), 1u);
    EXPECT_EQ(config.projects[0], existing);
    EXPECT_TRUE(config.databases.empty());
    // The fixture's start doesn't write this file either, so its absence shows that no refused
    // import saved anything.
    EXPECT_FALSE(std::filesystem::exists(f.state / "scratch/config.json"));
    EXPECT_TRUE(f.drainEvents().empty());
}

// The counterpart of the first test, where the routing root is bare and the report asks for
// routing. Here the routing files are in place before the import, so the same kind of domain must
// not raise the flag.
TEST(QMDaemonServiceMigrationTests, ImportedDomainsNeedRoutingOnlyWhileItIsNotInstalledAndCurrent) {
    MigrationFixture m;
    auto& [work, f, existing] = m;

    // The routing as installed for the responder's port.
    std::filesystem::create_directories(f.routingRoot / "run/systemd/resolve");
    QMPrivilegedHelper::Configuration routing;
    // The same root the service fixture uses, so that the service finds the files this helper's
    // paths lead to.
    routing.root = f.routingRoot.path();
    QMPrivilegedHelper helper(routing);
    // The resolver text holds the port the responder really bound, which is known only once the
    // service runs; a fixed port would make the file count as out of date.
    qmtest::writeFile(helper.resolverFile(), helper.resolverText(f.service->dns()->boundPort()));
    qmtest::writeFile(helper.pfAnchorFile(), helper.tableFileText(7080, 7443));
    qmtest::writeFile(helper.pfLaunchDaemon(), helper.unitText());
    qmtest::writeFile(helper.watchdogFile(), helper.watchdogScript() + "\n");
    // Checks the setup itself: if the redirect files didn't count as current, the test would stop
    // here and not blame the import.
    ASSERT_TRUE(helper.isPFRedirectCurrent());

    QMProject shop = projectAt(work / "code/shop", 8301);
    qmtest::writeFile(shop.path / "Package.swift", "// swift-tools-version:5.9\n");
    shop.domain = domainNamed("shop.test");
    qmtest::writeFile(work / "export/manifest.json", manifestOf({shop}, {}).encoded());

    auto result = f.send(QMDaemonCommand::importMigration((work / "export").string(), QMMigrationChoices{}));
    auto* imported = std::get_if<QMDaemonResult::MigrationImported>(&result.value);
    ASSERT_TRUE(imported);
    EXPECT_FALSE(imported->_0.domainsNeedRouting);
    EXPECT_TRUE(imported->_0.databases.empty());
    ASSERT_EQ(f.configuration().projects.size(), 2u);
    // The import appends, so index 1 is the shop. Its domain must be present, or the flag could be
    // false merely because no domain was added.
    EXPECT_TRUE(f.configuration().projects[1].domain);
}

// A value that can't be written stops that project's .env as a whole, but neither the project's
// import nor the project after it.
TEST(QMDaemonServiceMigrationTests, AVariableNoEnvLineCanHoldFailsOnlyThatProjectsEnv) {
    MigrationFixture m;
    auto& [work, f, existing] = m;
    QMProject broken = projectAt(work / "code/broken", 8301);
    QMProject fine = projectAt(work / "code/fine", 8302);
    for (auto* p : {&broken, &fine}) {
        qmtest::writeFile(p->path / "Package.swift", "// swift-tools-version:5.9\n");
        QMEnvironmentVariable variable;
        variable.id = QMUUID::random();
        variable.key = "GREETING";
        // Written as it stands, the line break would end the GREETING line and turn the rest into
        // a second assignment, PORT=1.
        variable.value = p == &broken ? "hello\nPORT=1" : "hello";
        p->environmentVariables = {variable};
    }
    qmtest::writeFile(work / "export/manifest.json", manifestOf({broken, fine}, {}).encoded());

    auto result = f.send(QMDaemonCommand::importMigration((work / "export").string(), QMMigrationChoices{}));
    auto* imported = std::get_if<QMDaemonResult::MigrationImported>(&result.value);
    if (auto* failure = std::get_if<QMDaemonResult::Failure>(&result.value)) FAIL() << failure->_0.what();
    ASSERT_TRUE(imported);
    const auto& lines = imported->_0.projects;
    // The broken project has two lines, done for the project and failed for its .env; the fine one
    // has a single line.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].subject, "broken");
    EXPECT_EQ(lines[0].outcome, Outcome::done);
    EXPECT_EQ(lines[1].subject, "broken");
    EXPECT_EQ(lines[1].outcome, Outcome::failed);
    EXPECT_NE(lines[1].detail.find("\"GREETING\""), std::string::npos) << lines[1].detail;
    EXPECT_EQ(lines[2].subject, "fine");
    EXPECT_EQ(lines[2].outcome, Outcome::done);
    // No file at all is expected, not one with the bad variable left out.
    EXPECT_FALSE(std::filesystem::exists(broken.path / ".env"));
    EXPECT_NE(qmtest::readFile(fine.path / ".env").find("GREETING=hello"), std::string::npos);
    EXPECT_EQ(f.configuration().projects.size(), 3u);
}

// The report must shrink to fit one response frame without losing count of any folder, and without
// hiding that the database was imported.
TEST(QMDaemonServiceMigrationTests, AReportOfAHundredThousandMissingFoldersFitsItsAnswer) {
    MigrationFixture m;
    auto& [work, f, existing] = m;
    constexpr std::size_t missing = 120'000;
    std::vector<QMProject> gone;
    gone.reserve(missing);
    for (std::size_t i = 0; i < missing; ++i) {
        QMProject project;
        project.id = QMUUID::random();
        project.name = "gone-" + std::to_string(i);
        // Each path is about 60 characters long, so the 120,000 paths alone come to over 7 MB
        // before any other text of the report.
        project.path = "/srv/elsewhere/a-folder-that-is-not-on-this-machine/gone-" + std::to_string(i);
        project.port = 8080;
        gone.push_back(std::move(project));
    }
    QMDatabase data(QMUUID::random(), "kept", QMDatabaseType::sqlite, std::nullopt, QMDatabaseStatus::stopped,
                    "127.0.0.1", "", "", std::string("kept"));
    auto dataFile = *QMMigrationManifest::dataFileName(data);
    const auto folder = work / "unpacked";
    qmtest::writeFile(folder / dataFile, "SQLite format 3 rows");
    // `gone` is moved from here on; the checks below count with `missing`.
    qmtest::writeFile(folder / "manifest.json", manifestOf(std::move(gone), {{data, dataFile}}).encoded());

    auto result = f.send(QMDaemonCommand::importMigration(folder.string(), QMMigrationChoices{}));
    if (auto* failure = std::get_if<QMDaemonResult::Failure>(&result.value)) FAIL() << failure->_0.what();
    auto* imported = std::get_if<QMDaemonResult::MigrationImported>(&result.value);
    ASSERT_TRUE(imported);
    // The answer goes out in one frame.
    std::string frame;
    // The command's result comes back in this process, so the answer is encoded here to learn
    // whether it can be framed at all.
    ASSERT_NO_THROW(frame = qm::frame::encodeResponse(QMUUID::random(), result));
    // The frame limit covers the content only, so the header's bytes are added to it.
    EXPECT_LE(frame.size(), qm::frame::headerByteCount + qm::frame::maxFrameBytes);

    // Every missing folder is told, most of them in a count.
    const auto& report = imported->_0;
    std::size_t told = 0;
    const QMMigrationReport::Line* summary = nullptr;
    for (const auto& line : report.projects) {
        EXPECT_EQ(line.outcome, Outcome::skipped) << line.subject;
        // Splits the lines into the summary, known by its subject, and those that tell one folder
        // each. Only the latter are counted in `told`.
        if (line.subject.find(" more projects") != std::string::npos) {
            summary = &line;
        } else {
            EXPECT_TRUE(line.detail.starts_with("Folder not found on this machine (was ")) << line.detail;
            ++told;
        }
    }
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->detail, "Folders not found on this machine.");
    EXPECT_GT(told, 0u);
    // The folders not told singly must equal the number in the summary. If 200 were told, 119,800
    // remain, and the comma goes in before the last three digits. This works for remainders from
    // 1,000 to 999,999; a shorter number would need no comma, and one under three digits would put
    // the position out of range.
    std::string more = std::to_string(missing - told);
    more.insert(more.size() - 3, ",");
    EXPECT_EQ(summary->subject, more + " more projects");
    // The database was made, and the answer says so.
    ASSERT_EQ(report.databases.size(), 1u);
    EXPECT_EQ(report.databases[0].detail, "Added with its data.");
    EXPECT_EQ(qmtest::readFile(QMSupportDirectory::appending("sqlite/kept.sqlite")), "SQLite format 3 rows");
    ASSERT_EQ(f.configuration().databases.size(), 1u);
}

// An app's own SQLite file, named on the old machine inside the app's folder:
// the archive's rows go to the same place in the app's folder here, the
// record names that file, and the .env's relative URL stays as written.
TEST(QMDaemonServiceMigrationTests, AProjectsOwnSQLiteFileGoesIntoItsFolderHere) {
    MigrationFixture m;
    auto& [work, f, existing] = m;

    const std::filesystem::path oldFolder = "/home/elsewhere/code/app";
    // Only supplies a filled-in project; its path and name are replaced at once by those of the
    // old machine, where the folder doesn't exist here.
    QMProject app = projectAt(work / "unused", 8301);
    app.path = oldFolder;
    app.name = "app";
    // The database name is a full path this time, inside the app's old folder. What follows that
    // folder, data/db.sqlite, is the part to carry over.
    QMDatabase data(QMUUID::random(), "db", QMDatabaseType::sqlite, std::nullopt, QMDatabaseStatus::stopped,
                    "127.0.0.1", std::nullopt, std::nullopt, (oldFolder / "data/db.sqlite").string());
    app.databaseID = data.id;
    QMEnvironmentVariable url;
    url.id = QMUUID::random();
    url.key = "DATABASE_URL";
    // With two slashes the path is relative to the project's folder, so it holds on both machines
    // and needs no rewriting.
    url.value = "sqlite://data/db.sqlite";
    app.environmentVariables = {url};
    // An unrelated file the old machine kept elsewhere is still refused.
    QMDatabase stray(QMUUID::random(), "stray", QMDatabaseType::sqlite, std::nullopt, QMDatabaseStatus::stopped,
                     "127.0.0.1", std::nullopt, std::nullopt, std::string("/srv/other/stray.sqlite"));
    // A file named in the app's folder that is no database (a source the
    // app would build) doesn't go there.
    QMDatabase source(QMUUID::random(), "source", QMDatabaseType::sqlite, std::nullopt, QMDatabaseStatus::stopped,
                      "127.0.0.1", std::nullopt, std::nullopt, (oldFolder / "Sources/App/Extra.swift").string());

    // The app's folder here: a checkout without the database file.
    const auto here = work / "checkouts/app";
    qmtest::writeFile(here / "Package.swift", "// swift-tools-version:5.9\n");
    qmtest::writeFile(here / ".env", "DATABASE_URL=sqlite://data/db.sqlite\n");

    const auto exportFolder = work / "export";
    const auto dataName = *QMMigrationManifest::dataFileName(data);
    const auto strayName = *QMMigrationManifest::dataFileName(stray);
    const auto sourceName = *QMMigrationManifest::dataFileName(source);
    // The length is given because the 16-byte SQLite header ends in a zero byte; without it the
    // string would stop after 15 characters and lack that byte.
    const std::string rows = std::string("SQLite format 3\0", 16) + "the old machine's rows";
    qmtest::writeFile(exportFolder / dataName, rows);
    // Has a proper header, so only its place can be the reason for refusing it. The source file
    // below is the reverse: its place is inside the app's folder, but its content has no header.
    qmtest::writeFile(exportFolder / strayName, std::string("SQLite format 3\0", 16) + "stray");
    qmtest::writeFile(exportFolder / sourceName, "import Vapor\nlet x = 1\n");
    qmtest::writeFile(exportFolder / "manifest.json",
                      manifestOf({app}, {{data, dataName}, {stray, strayName}, {source, sourceName}}).encoded());
    QMMigrationArchive::zipSynchronously(exportFolder, work / "setup.zip");
    auto unpacked = QMMigrationArchive::extractSynchronously(work / "setup.zip", work / "Imports");

    QMMigrationChoices choices;
    // Keyed by the project's id in the manifest; this leads the import to the checkout, as the old
    // path isn't found here.
    choices.pathOverrides[app.id] = here.string();
    auto result = f.send(QMDaemonCommand::importMigration(unpacked.string(), choices));
    if (auto* failure = std::get_if<QMDaemonResult::Failure>(&result.value)) FAIL() << failure->_0.what();
    const auto& report = std::get<QMDaemonResult::MigrationImported>(result.value)._0;
    // The report keeps the manifest's order: data, stray, source. All three records are added, and
    // only the copying fails for the last two.
    ASSERT_EQ(report.databases.size(), 3u);
    EXPECT_EQ(report.databases[0].detail, "Added with its data.");
    EXPECT_EQ(report.databases[0].outcome, Outcome::done);
    EXPECT_EQ(report.databases[1].detail,
              "Added, but its file couldn't be copied: its name leads outside the sqlite folder.");
    EXPECT_EQ(report.databases[2].detail,
              "Added, but its file couldn't be copied: the archive's file for it is not an SQLite database.");
    // The refusal must come before any folder is made for the file.
    EXPECT_FALSE(std::filesystem::exists(here / "Sources"));

    EXPECT_EQ(qmtest::readFile(here / "data/db.sqlite"), rows);
    const auto config = f.configuration();
    // Found by its path here, which doesn't rely on the import keeping the old id.
    const auto project = std::find_if(config.projects.begin(), config.projects.end(),
                                      [&](const QMProject& p) { return p.path == here; });
    ASSERT_NE(project, config.projects.end());
    ASSERT_TRUE(project->databaseID);
    const auto record = std::find_if(config.databases.begin(), config.databases.end(),
                                     [&](const QMDatabase& d) { return d.id == *project->databaseID; });
    ASSERT_NE(record, config.databases.end());
    // The old folder's prefix is replaced by the checkout's, so
    // /home/elsewhere/code/app/data/db.sqlite becomes data/db.sqlite under `here`, as a full path.
    EXPECT_EQ(record->databaseName, (here / "data/db.sqlite").string());

    // The relative URL still names that file: kept as written, here and after a start.
    ASSERT_EQ(f.failureText(QMDaemonCommand::startDatabase(record->id)), "");
    const auto env = qmtest::readFile(here / ".env");
    // The line break is part of the search, so nothing may have been added after the URL.
    EXPECT_NE(env.find("DATABASE_URL=sqlite://data/db.sqlite\n"), std::string::npos) << env;
    EXPECT_EQ(env.find("/home/elsewhere"), std::string::npos) << env;
}
