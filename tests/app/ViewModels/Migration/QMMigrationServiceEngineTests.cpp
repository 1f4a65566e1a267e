// Moving a whole setup through the application's migration service, with the
// real quillmered daemon and the distribution's PostgreSQL, run as an
// unprivileged user: a state folder with a project, its domain, a PostgreSQL
// database with rows and a SQLite database is exported, then imported into a
// fresh state folder with a daemon of its own. A hostile archive is refused
// line by line in the report.

#include "Core/Process/QMSubprocess.hpp"
#include "Core/QMSupportDirectory.hpp"
#include "QMEngineTestUser.hpp"
#include "Services/Async/QMKitThread.hpp"
#include "Services/Backend/QMDaemonClientBackend.hpp"
#include "Services/Migration/QMMigrationArchive.hpp"
#include "Services/Support/QMDefaults.hpp"
#include "ViewModels/Migration/QMMigrationService.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "Views/Maintenance/QMMigrationImportSheet.hpp"

#include "../../../daemon/QuillmeredTestSupport.hpp"
#include "QMAppTestSupport.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <zip.h>

namespace fs = std::filesystem;
using Outcome = QMMigrationReport::Line::Outcome;

namespace {

const bool leftRoot = qmtest::EngineTestUser::leaveRoot();

// The application's state connected to one running daemon.
struct Connected {
    explicit Connected(DaemonFixture& f)
        : state(std::make_unique<QMAppViewModel>(
              std::make_shared<QMPersistenceService>(f.state / "config.json"),
              std::make_shared<QMSidebarLayoutStore>(f.state.path()),
              std::make_shared<QMUpdateCheckStore>(f.state / "package-updates.json"),
              std::make_shared<QMPackageSnapshots>(f.state / "PackageSnapshots"))) {
        state->setKitExecutor(kit.executor());
        state->setDatabaseViewModel(&databases);
        auto backend = qmtest::runOnGui(QMDaemonClientBackend::connect(f.socketPath, kit.executor()));
        qmtest::runOnGui(state->connectToDaemon(backend));
    }
    ~Connected() {
        state->disconnectFromDaemon();
        kit.stop();
    }
    QMKitThread kit;
    QMDatabaseViewModel databases;
    std::unique_ptr<QMAppViewModel> state;
};

QMSubprocess::Result psql(const QMInstalledService& engine, const QMDatabase& db, const std::string& sql) {
    return QMSubprocess::runSynchronously(
        engine.binaryURL("psql"), {"-X", "-A", "-t", "-w", "-v", "ON_ERROR_STOP=1", "-c", sql}, std::nullopt,
        {{"PGHOST", "127.0.0.1"}, {"PGPORT", std::to_string(db.port)}, {"PGUSER", db.username.value_or("")},
         {"PGPASSWORD", db.password.value_or("")}, {"PGDATABASE", db.databaseName.value_or(db.name)},
         {"PGPASSFILE", "/dev/null"}},
        true, 60);
}

QMSubprocess::Result sqlite(const fs::path& file, const std::string& sql) {
    return QMSubprocess::runSynchronously("/usr/bin/sqlite3", {"-bail", file.string(), sql}, std::nullopt, {}, true, 60);
}

std::optional<QMDatabase> named(const QMAppViewModel& state, const std::string& name) {
    for (const auto& db : state.databases())
        if (db.name == name) return db;
    return std::nullopt;
}

std::string describe(const QMMigrationReport& report) {
    std::string text;
    for (const auto* lines : {&report.projects, &report.databases})
        for (const auto& l : *lines) text += l.subject + ": " + l.detail + "\n";
    return text;
}

const QMMigrationReport::Line* line(const std::vector<QMMigrationReport::Line>& lines, const std::string& subject) {
    for (const auto& l : lines)
        if (l.subject == subject) return &l;
    return nullptr;
}

std::vector<fs::path> scratchFolders() {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(QMMigrationService::scratchParent(), ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(QMMigrationService::scratchPrefix)) found.push_back(it->path());
    return found;
}

// Stops the daemon (and with it the engines it started) at the end of a scope.
struct ShutsDown {
    DaemonFixture& fixture;
    Process& daemon;
    ~ShutsDown() {
        try {
            auto client = QMDaemonClient::create(fixture.socketPath);
            client->connectBlocking();
            client->sendBlocking(QMDaemonCommand::shutdownDaemon());
        } catch (...) {
        }
        daemon.waitExit(std::chrono::seconds(30));
    }
};

mode_t modeOf(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

}  // namespace

TEST(QMMigrationServiceEngineTests, ProjectsRowsAndDomainsArriveInAFreshStateFolder) {
    qmtest::TempDir keep("qm-migration");  // outlives both state folders
    const fs::path archive = keep / "Quillmere Migration.zip";
    const fs::path app = keep / "hello-vapor";
    fs::copy(qmtest::fixturesDir() / "projects/hello-vapor", app, fs::copy_options::recursive);
    QMUUID projectID;
    std::optional<QMInstalledService> engine;
    {
        DaemonFixture source;
        std::string missing;
        engine = qmtest::EngineTestUser::installLinked(QMDatabaseType::postgresql, missing);
        if (!engine) GTEST_SKIP() << "PostgreSQL: " << missing;
        auto daemon = source.startListening();
        ShutsDown stops{source, *daemon};
        auto client = QMDaemonClient::create(source.socketPath);
        client->connectBlocking();
        auto added = client->sendBlocking(QMDaemonCommand::addProject(app.string()));
        ASSERT_TRUE(std::holds_alternative<QMDaemonResult::Project>(added.value));
        projectID = std::get<QMDaemonResult::Project>(added.value)._0.id;
        auto provisioned = client->callBlocking(QMDaemonCommand::provisionDatabase(projectID, QMDatabaseType::postgresql, false));
        ASSERT_TRUE(std::holds_alternative<QMDaemonResult::Project>(provisioned.value)) << daemon->log();
        client->sendBlocking(QMDaemonCommand::addDomain(projectID, "hello.test", false));
        auto notes = client->callBlocking(QMDaemonCommand::createDatabase("notes", QMDatabaseType::sqlite));
        ASSERT_TRUE(std::holds_alternative<QMDaemonResult::Database>(notes.value)) << qm::json::encode(notes).dump();

        Connected connected(source);
        auto& state = *connected.state;
        ASSERT_TRUE(qmtest::runUntil([&] { return state.projects().size() == 1 && state.databases().size() == 2; }));
        auto shop = *std::find_if(state.databases().begin(), state.databases().end(),
                                  [](const QMDatabase& db) { return db.type == QMDatabaseType::postgresql; });
        auto created = psql(*engine, shop, "CREATE TABLE items (name text); INSERT INTO items VALUES ('apple'), ('pear');");
        ASSERT_TRUE(created.succeeded()) << created.output;
        const fs::path notesFile = qm::dataDirectory(QMDatabaseType::sqlite) / "notes.sqlite";
        auto written = sqlite(notesFile, "CREATE TABLE notes (body text); INSERT INTO notes VALUES ('remember');");
        ASSERT_TRUE(written.succeeded()) << written.output;
        // The engine is stopped: the export starts it for the dump and stops it again.
        client->callBlocking(QMDaemonCommand::stopEngine(QMDatabaseType::postgresql));
        ASSERT_TRUE(qmtest::runUntil([&] { return named(state, shop.name)->status == QMDatabaseStatus::stopped; }));

        std::vector<std::string> progress;
        auto summary = qmtest::runOnGui(
            QMMigrationService::exportArchive(archive, &state, [&](const std::string& text) { progress.push_back(text); }),
            std::chrono::seconds(120));
        EXPECT_EQ(summary.message(), "Exported 1 project and 2 databases.") << daemon->log();
        EXPECT_EQ(progress, (std::vector<std::string>{"Exporting " + shop.name + "\u2026", "Writing the archive\u2026"}));
        EXPECT_EQ(modeOf(archive), 0600u);
        EXPECT_TRUE(scratchFolders().empty());
        EXPECT_TRUE(qmtest::runUntil([&] { return named(state, shop.name)->status == QMDatabaseStatus::stopped; }))
            << "the engine started for the export runs on";
    }

    DaemonFixture target;
    std::string missing;
    engine = qmtest::EngineTestUser::installLinked(QMDatabaseType::postgresql, missing);
    ASSERT_TRUE(engine) << missing;
    auto daemon = target.startListening();
    ShutsDown stops{target, *daemon};
    Connected connected(target);
    auto& state = *connected.state;
    ASSERT_TRUE(state.projects().empty());

    auto session = qmtest::runOnGui(QMMigrationService::open(archive));
    EXPECT_TRUE(fs::is_directory(session.directory));
    EXPECT_EQ(session.directory.parent_path(), QMMigrationService::extractionRoot());
    EXPECT_TRUE(session.hasPreferences());
    auto choices = QMMigrationService::choices({}, {});
    auto plan = QMMigrationService::plan(session, choices, state);
    ASSERT_EQ(plan.projects.size(), 1u);
    EXPECT_EQ(plan.projects[0].disposition.kind, QMMigrationPlan::ProjectDisposition::Kind::newProject);
    EXPECT_EQ(QMMigrationService::plan(session, choices, state), plan);

    auto report = qmtest::runOnGui(QMMigrationService::apply(session, choices, true, &state), std::chrono::seconds(180));
    const auto* preferences = line(report.projects, "Preferences");
    ASSERT_TRUE(preferences);
    EXPECT_EQ(preferences->outcome, Outcome::done);
    EXPECT_TRUE(preferences->detail.starts_with("Restored ")) << preferences->detail;
    QMMigrationService::discard(session);
    EXPECT_FALSE(fs::exists(session.directory));

    ASSERT_TRUE(qmtest::runUntil([&] { return state.projects().size() == 1 && state.databases().size() == 2; }))
        << daemon->log();
    EXPECT_EQ(state.projects()[0].name, "hello-vapor");
    ASSERT_TRUE(state.projects()[0].domain);
    EXPECT_EQ(state.projects()[0].domain->hostname, "hello.test");
    auto shop = *std::find_if(state.databases().begin(), state.databases().end(),
                              [](const QMDatabase& db) { return db.type == QMDatabaseType::postgresql; });
    qmtest::runOnGui(connected.databases.ensureDatabaseRunning(shop, &state), std::chrono::seconds(60));
    ASSERT_TRUE(qmtest::runUntil([&] { return named(state, shop.name)->status == QMDatabaseStatus::running; }));
    shop = *named(state, shop.name);
    auto rows = psql(*engine, shop, "SELECT string_agg(name, ',' ORDER BY name) FROM items");
    EXPECT_EQ(rows.output, "apple,pear\n") << describe(report) << daemon->log();
    auto notes = sqlite(qm::dataDirectory(QMDatabaseType::sqlite) / "notes.sqlite", "SELECT body FROM notes");
    EXPECT_EQ(notes.output, "remember\n");
}

TEST(QMMigrationServiceEngineTests, AHostileArchiveIsRefusedInTheReport) {
    DaemonFixture target;
    std::string missing;
    if (!qmtest::EngineTestUser::installLinked(QMDatabaseType::postgresql, missing))
        GTEST_SKIP() << "PostgreSQL: " << missing;
    auto daemon = target.startListening();
    ShutsDown stops{target, *daemon};
    Connected connected(target);

    // A dump that would run a shell command, and a preferences file that is
    // no settings document.
    qmtest::TempDir made("qm-hostile");
    QMDatabase evil(QMUUID::random(), "evil", QMDatabaseType::postgresql, std::nullopt, QMDatabaseStatus::stopped,
                    "127.0.0.1", std::string("evil_user"), std::string("x"));
    QMMigrationManifest manifest;
    manifest.appVersion = "1.0";
    manifest.homeDirectory = "/home/someone";
    manifest.databases.push_back({evil, *QMMigrationManifest::dataFileName(evil)});
    fs::create_directories(made / "content/data");
    qmtest::writeFile(made / "content/manifest.json", manifest.encoded());
    qmtest::writeFile(made / ("content/" + *QMMigrationManifest::dataFileName(evil)),
                      "CREATE TABLE t (a int);\n\\! touch /tmp/quillmere-pwned\n");
    qmtest::writeFile(made / "content/preferences.json", "[\"not settings\"]");
    QMMigrationArchive::zipSynchronously(made / "content", made / "hostile.zip");

    auto session = qmtest::runOnGui(QMMigrationService::open(made / "hostile.zip"));
    auto report = qmtest::runOnGui(
        QMMigrationService::apply(session, QMMigrationService::choices({}, {}), true, connected.state.get()),
        std::chrono::seconds(120));
    QMMigrationService::discard(session);
    const QMMigrationReport::Line* refused = nullptr;
    for (const auto& l : report.databases)
        if (l.subject.starts_with("evil") && l.outcome == Outcome::failed) refused = &l;
    ASSERT_TRUE(refused) << describe(report) << daemon->log();
    // psql itself refused the command (it runs in its restricted mode).
    EXPECT_NE(refused->detail.find("backslash commands are restricted"), std::string::npos) << refused->detail;
    EXPECT_FALSE(fs::exists("/tmp/quillmere-pwned"));
    const auto* preferences = line(report.projects, "Preferences");
    ASSERT_TRUE(preferences);
    EXPECT_EQ(preferences->outcome, Outcome::failed);
    EXPECT_EQ(preferences->detail, "Not restored: That file isn't a valid Quillmere settings export.");

    // An archive whose entry climbs out of its folder never opens, and leaves nothing behind.
    const fs::path slip = made / "slip.zip";
    {
        int error = 0;
        zip_t* zip = zip_open(slip.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
        ASSERT_TRUE(zip);
        const std::string body = manifest.encoded();
        zip_source_t* source = zip_source_buffer(zip, body.data(), body.size(), 0);
        zip_file_add(zip, "manifest.json", source, 0);
        zip_source_t* outside = zip_source_buffer(zip, "x", 1, 0);
        zip_file_add(zip, "../outside.txt", outside, 0);
        ASSERT_EQ(zip_close(zip), 0);
    }
    try {
        qmtest::runOnGui(QMMigrationService::open(slip));
        ADD_FAILURE() << "a zip-slip archive opened";
    } catch (const QMMigrationError& error) {
        EXPECT_EQ(error.kind(), QMMigrationError::Case::notAnArchive);
    }
    EXPECT_FALSE(fs::exists(QMMigrationService::extractionRoot().parent_path() / "outside.txt"));
    std::size_t left = 0;
    for (auto it = fs::directory_iterator(QMMigrationService::extractionRoot()); it != fs::directory_iterator(); ++it) ++left;
    EXPECT_EQ(left, 0u);
}

namespace {

// The parent of a process and its name, from /proc; none when it is gone.
std::optional<std::pair<pid_t, std::string>> parentAndName(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > line.size()) return std::nullopt;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    return std::pair{parent, line.substr(open + 1, close - open - 1)};
}

// Whether a psql runs below the process.
bool psqlRunsUnder(pid_t ancestor) {
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        auto self = parentAndName(static_cast<pid_t>(std::stol(name)));
        if (!self || self->second != "psql") continue;
        pid_t up = self->first;
        for (int level = 0; level < 8 && up > 1; ++level) {
            if (up == ancestor) return true;
            auto next = parentAndName(up);
            if (!next) break;
            up = next->first;
        }
    }
    return false;
}

}  // namespace

TEST(QMMigrationServiceEngineTests, CancelInTheSheetEndsANeverEndingRestoreAndShowsWhatWasDone) {
    DaemonFixture target;
    std::string missing;
    if (!qmtest::EngineTestUser::installLinked(QMDatabaseType::postgresql, missing))
        GTEST_SKIP() << "PostgreSQL: " << missing;
    auto daemon = target.startListening();
    ShutsDown stops{target, *daemon};
    Connected connected(target);

    // A cache, a dump whose statement never ends, and a database after it.
    qmtest::TempDir made("qm-endless");
    auto record = [](const char* name, QMDatabaseType type) {
        return QMDatabase(QMUUID::random(), name, type, std::nullopt, QMDatabaseStatus::stopped, "127.0.0.1",
                          std::string(name) + "_owner", std::string("x"));
    };
    auto cache = record("cache", QMDatabaseType::redis);
    auto endless = record("endless", QMDatabaseType::postgresql);
    auto later = record("later", QMDatabaseType::postgresql);
    QMMigrationManifest manifest;
    manifest.appVersion = "1.0";
    manifest.homeDirectory = "/home/someone";
    manifest.databases.push_back({cache, std::nullopt});
    for (const auto& [db, dump] : {std::pair{endless, std::string("CREATE TABLE before (x int);\nSELECT pg_sleep(3600);\n")},
                                   std::pair{later, std::string("CREATE TABLE t (x int);\n")}}) {
        qmtest::writeFile(made / ("content/" + *QMMigrationManifest::dataFileName(db)), dump);
        manifest.databases.push_back({db, *QMMigrationManifest::dataFileName(db)});
    }
    qmtest::writeFile(made / "content/manifest.json", manifest.encoded());
    QMMigrationArchive::zipSynchronously(made / "content", made / "endless.zip");
    auto session = qmtest::runOnGui(QMMigrationService::open(made / "endless.zip"));

    QMMigrationImportSheet sheet(session, connected.state.get());
    auto* cancel = sheet.findChild<QPushButton*>(QStringLiteral("importClose"));
    ASSERT_TRUE(cancel);
    sheet.startImport();
    EXPECT_EQ(sheet.phase(), QMMigrationImportSheet::Phase::running);
    // Cancel stays at hand while the import runs.
    EXPECT_TRUE(cancel->isEnabled());
    EXPECT_EQ(cancel->text(), QStringLiteral("Cancel"));
    ASSERT_TRUE(qmtest::runUntil([&] { return psqlRunsUnder(daemon->pid()); }, std::chrono::minutes(3)))
        << daemon->log();

    // Escape cancels: the restore's client is stopped, the sheet stays for the report.
    QTest::keyClick(&sheet, Qt::Key_Escape);
    EXPECT_TRUE(sheet.isCancelling());
    EXPECT_FALSE(cancel->isEnabled());
    ASSERT_TRUE(qmtest::runUntil([&] { return sheet.phase() == QMMigrationImportSheet::Phase::finished; },
                                 std::chrono::minutes(1)))
        << daemon->log();
    EXPECT_FALSE(psqlRunsUnder(daemon->pid()));
    ASSERT_TRUE(sheet.report());
    const auto& report = *sheet.report();
    ASSERT_EQ(report.databases.size(), 3u) << describe(report);
    EXPECT_EQ(report.databases[0].outcome, Outcome::done);
    EXPECT_TRUE(report.databases[1].detail.starts_with("Created, but the import was cancelled during its restore"))
        << report.databases[1].detail;
    EXPECT_EQ(report.databases[2].outcome, Outcome::skipped);
    EXPECT_TRUE(cancel->isEnabled());
    EXPECT_EQ(cancel->text(), QStringLiteral("Done"));
    auto* summary = sheet.findChild<QLabel*>(QStringLiteral("importSummary"));
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->text(), QStringLiteral("The import was cancelled. What it did before is listed below."));
    // The report is in the list, line by line.
    std::vector<QString> rows;
    for (QTreeWidgetItemIterator it(sheet.list()); *it; ++it) rows.push_back((*it)->text(1));
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(),
                            [](const QString& r) { return r.startsWith(QStringLiteral("Skipped: Not imported")); }));
    // Now the sheet closes.
    cancel->click();
    EXPECT_FALSE(fs::exists(session.directory));
}
