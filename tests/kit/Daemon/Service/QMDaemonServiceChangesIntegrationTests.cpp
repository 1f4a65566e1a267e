// The daemon service's changes to its records: every one announced, the work
// that grows with outside data off the strand, and the configuration's bound
// held over changes made at the same time and over the notes of a former
// owner.

#include "DaemonServiceTestSupport.hpp"

#include "Core/QMSupportDirectory.hpp"
#include "Models/QMConfigurationBound.hpp"
#include "Services/Migration/QMMigrationManifest.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

namespace {

namespace fs = std::filesystem;

QMProject vaporProject(const fs::path& folder, std::int64_t port) {
    fs::copy(qmtest::fixturesDir() / "projects/hello-vapor", folder, fs::copy_options::recursive);
    auto project = projectAt(folder, port);
    project.name = folder.filename().string();
    return project;
}

// SQLite records as a create makes them, named "<prefix>000" on.
std::vector<QMDatabase> sqliteRecords(const std::string& prefix, int count) {
    std::vector<QMDatabase> records;
    for (int i = 0; i < count; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "%s%03d", prefix.c_str(), i);
        QMDatabase record(QMUUID::random(), name, QMDatabaseType::sqlite, 0, QMDatabaseStatus::running, "127.0.0.1");
        record.databaseName = name;
        records.push_back(record);
    }
    return records;
}

// The project with a variable that leaves the bound room for exactly `room`
// such records.
QMProject filledLeavingRoomFor(QMProject project, int room) {
    QMEnvironmentVariable fill;
    fill.id = QMUUID::random();
    fill.key = "FILL";
    project.environmentVariables = {fill};
    const auto bare = QMConfigurationBound::bytes({project}, {});
    const auto growth = QMConfigurationBound::bytes({project}, sqliteRecords("x", room)) - bare;
    project.environmentVariables[0].value = std::string(QMConfigurationBound::maxBytes - bare - growth, 'f');
    return project;
}

}  // namespace

// Every command that changes a project or a database record tells it, with
// the record as it is now, so that no window keeps an old copy to write back.
TEST(QMDaemonServiceChangesTests, EveryCommandThatChangesARecordIsAnnounced) {
    ServiceFixture f;
    auto app = vaporProject(f.state / "app", 8401);
    auto other = f.state / "elsewhere";
    fs::copy(qmtest::fixturesDir() / "projects/hello-vapor", other, fs::copy_options::recursive);
    auto added = f.state / "added";
    fs::copy(qmtest::fixturesDir() / "projects/hello-vapor", added, fs::copy_options::recursive);
    QMProjectConfiguration configuration;
    configuration.projects = {app};
    f.start(configuration);

    auto stored = [&] { return f.configuration(); };
    auto databaseNamed = [&](const std::string& name) {
        for (const auto& d : stored().databases)
            if (d.databaseName.value_or(d.name) == name) return d;
        return QMDatabase();
    };
    enum class Told { projects, databases, database };
    struct Row {
        const char* name;
        std::function<QMDaemonCommand()> command;
        Told told;
    };
    std::optional<QMUUID> addedID;
    const std::vector<Row> rows = {
        {"setEnvVar", [&] { return QMDaemonCommand::setEnvVar(app.id, "SHOP_TITLE", "Caf\u00e9"); }, Told::projects},
        {"unsetEnvVar", [&] { return QMDaemonCommand::unsetEnvVar(app.id, "SHOP_TITLE"); }, Told::projects},
        {"updateProject",
         [&] {
             auto changed = stored().projects.at(0);
             changed.restartsOnFileChange = true;
             return QMDaemonCommand::updateProject(changed);
         },
         Told::projects},
        {"addDomain", [&] { return QMDaemonCommand::addDomain(app.id, "app.test", false); }, Told::projects},
        {"removeDomain", [&] { return QMDaemonCommand::removeDomain(app.id); }, Told::projects},
        {"renameProject", [&] { return QMDaemonCommand::renameProject(app.id, "shop"); }, Told::projects},
        {"relocateProject", [&] { return QMDaemonCommand::relocateProject(app.id, other.string()); }, Told::projects},
        {"addProject", [&] { return QMDaemonCommand::addProject(added.string()); }, Told::projects},
        {"createDatabase", [&] { return QMDaemonCommand::createDatabase("orders", QMDatabaseType::sqlite); },
         Told::database},
        {"updateDatabase",
         [&] {
             auto renamed = databaseNamed("orders");
             renamed.name = "Orders";
             return QMDaemonCommand::updateDatabase(renamed);
         },
         Told::database},
        {"provisionDatabase",
         [&] { return QMDaemonCommand::provisionDatabase(app.id, QMDatabaseType::sqlite, false, {}, {}); },
         Told::database},
        {"forgetDatabases", [&] { return QMDaemonCommand::forgetDatabases({databaseNamed("orders").id}); },
         Told::databases},
        {"removeDatabase",
         [&] {
             auto project = stored().projects.at(0);
             return QMDaemonCommand::removeDatabase(*project.databaseID);
         },
         Told::databases},
        {"removeProject",
         [&] {
             for (const auto& p : stored().projects)
                 if (p.id != app.id) addedID = p.id;
             return QMDaemonCommand::removeProject(*addedID, false, false);
         },
         Told::projects},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        f.drainEvents();
        ASSERT_EQ(f.failureText(row.command()), "");
        const auto now = stored();
        bool told = false;
        for (const auto& event : f.drainEvents()) {
            if (auto* p = std::get_if<QMEvent::ProjectsChanged>(&event.value); p && row.told == Told::projects)
                told = p->_0 == now.projects;
            if (auto* d = std::get_if<QMEvent::DatabasesChanged>(&event.value); d && row.told == Told::databases)
                told = d->_0 == now.databases;
            if (auto* d = std::get_if<QMEvent::DatabaseChanged>(&event.value); d && row.told == Told::database)
                told = std::find(now.databases.begin(), now.databases.end(), d->_0) != now.databases.end();
        }
        EXPECT_TRUE(told) << "no event with the records as they are now";
    }
}

namespace {

// Starts the service with no records, its file work passing `gate`.
void startWithFileThreadGate(ServiceFixture& f, FileThreadGate& gate) {
    auto o = f.options();
    o.configuration = QMProjectConfiguration{};
    o.persistence = std::make_shared<QMPersistenceService>(f.state / "scratch/config.json");
    o.beforeFileWork = gate.hook();
    f.start(std::move(o));
}

// Sends `command` with the file thread held shut: once its file work waits
// there, another command is answered while it is still under way; then the
// file thread is let go. Its answer.
QMDaemonResult sendHeldAtTheFileThread(ServiceFixture& f, FileThreadGate& gate, QMDaemonCommand command) {
    gate.close();
    auto sent = boost::asio::co_spawn(f.io.get_executor(), f.service->handle(std::move(command)), boost::asio::use_future);
    gate.awaitWaiting();
    auto listed = f.send(QMDaemonCommand::listProjects());
    EXPECT_TRUE(std::holds_alternative<QMDaemonResult::Projects>(listed.value));
    EXPECT_EQ(sent.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the command ended before the other command was answered";
    gate.open();
    return sent.get();
}

}  // namespace

// An import of 200 projects reads their folders and writes their .env files
// and the configuration off the strand: held at the file thread half way, the
// import is still under way while another command is answered; let go, it
// imports all of them.
TEST(QMDaemonServiceChangesTests, AnImportOf200ProjectsLeavesTheStrandToOtherCommands) {
    qmtest::TempDir work{"qm-import"};
    FileThreadGate gate;  // outlives the service
    ServiceFixture f;
    startWithFileThreadGate(f, gate);

    QMMigrationManifest manifest;
    manifest.exportedAt = *qm::date::parseISO8601("2025-03-01T10:00:00Z");
    manifest.appVersion = "1.23.0";
    manifest.homeDirectory = "/home/elsewhere";
    constexpr int count = 200;
    for (int i = 0; i < count; ++i) {
        auto project = projectAt(work / "code" / ("app" + std::to_string(i)), 9000 + i);
        qmtest::writeFile(project.path / "Package.swift", "// swift-tools-version:5.9\n");
        // No .env here: the archived variables are written into one.
        for (auto [key, value] : {std::pair<std::string, std::string>{"PORT", std::to_string(9000 + i)},
                                  std::pair<std::string, std::string>{"SECRET", "s" + std::to_string(i)}}) {
            QMEnvironmentVariable variable;
            variable.id = QMUUID::random();
            variable.key = key;
            variable.value = value;
            project.environmentVariables.push_back(variable);
        }
        manifest.projects.push_back({QMMigrationManifest::exportable(std::move(project))});
    }
    qmtest::writeFile(work / "archive/manifest.json", manifest.encoded());

    auto result = sendHeldAtTheFileThread(f, gate, QMDaemonCommand::importMigration((work / "archive").string(), {}));
    auto* imported = std::get_if<QMDaemonResult::MigrationImported>(&result.value);
    ASSERT_TRUE(imported) << qm::json::encode(result).dump();
    const auto config = f.configuration();
    ASSERT_EQ(config.projects.size(), static_cast<std::size_t>(count));
    for (const auto& project : config.projects) {
        EXPECT_EQ(qmtest::readFile(project.path / ".env"),
                  "PORT=" + std::to_string(project.port) + "\nSECRET=s" + std::to_string(project.port - 9000) + "\n")
            << project.path;
    }
    // Saved before it was answered.
    EXPECT_EQ(QMPersistenceService(f.state / "scratch/config.json").load().projects.size(),
              static_cast<std::size_t>(count));
}

// A project whose .env has 100,000 lines is read on the file thread: held
// there, the add is still under way while another command is answered; let
// go, the project is added with the variables that fit and its file as it was.
TEST(QMDaemonServiceChangesTests, AddingAProjectWithALargeEnvLeavesTheStrandToOtherCommands) {
    FileThreadGate gate;  // outlives the service
    ServiceFixture f;
    startWithFileThreadGate(f, gate);
    const auto app = f.state / "app";
    std::filesystem::copy(qmtest::fixturesDir() / "projects/hello-vapor", app, std::filesystem::copy_options::recursive);
    // A port that is free, so that it stays as it is.
    std::string text = "PORT=" + std::to_string(qmtest::freeTCPPort()) + "\n";
    for (int i = 1; i < 100000; ++i) text += "# note " + std::to_string(i) + "\n";
    qmtest::writeFile(app / ".env", text);

    auto result = sendHeldAtTheFileThread(f, gate, QMDaemonCommand::addProject(app.string()));
    auto* added = std::get_if<QMDaemonResult::Project>(&result.value);
    ASSERT_TRUE(added) << qm::json::encode(result).dump();
    ASSERT_EQ(added->_0.environmentVariables.size(), 1u);
    EXPECT_EQ(added->_0.environmentVariables[0].key, "PORT");
    EXPECT_EQ(qmtest::readFile(app / ".env"), text);
}

// Creates made at the same time share the room the bound leaves: while one
// waits for its engine, the room it takes is held, so that all of them
// together pass the bound no more than one alone would.
TEST(QMDaemonServiceChangesTests, CreatesAtTheSameTimeShareTheRoomTheBoundLeaves) {
    ServiceFixture f;
    const auto app = filledLeavingRoomFor(projectAt(f.state / "app", 8402), 2);
    ASSERT_EQ(QMConfigurationBound::bytes({app}, sqliteRecords("c", 2)), QMConfigurationBound::maxBytes);
    QMProjectConfiguration configuration;
    configuration.projects = {app};
    f.start(configuration);

    std::vector<std::future<QMDaemonResult>> creates;
    for (int i = 0; i < 40; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "c%03d", i);
        creates.push_back(boost::asio::co_spawn(
            f.io.get_executor(), f.service->handle(QMDaemonCommand::createDatabase(name, QMDatabaseType::sqlite)),
            boost::asio::use_future));
    }
    int made = 0;
    for (auto& create : creates) {
        auto result = create.get();
        if (std::holds_alternative<QMDaemonResult::Database>(result.value)) ++made;
        else if (auto* failure = std::get_if<QMDaemonResult::Failure>(&result.value))
            EXPECT_NE(std::string(failure->_0.what()).find("That change wasn't made"), std::string::npos)
                << failure->_0.what();
    }
    EXPECT_EQ(made, 2);
    const auto config = f.configuration();
    EXPECT_LE(QMConfigurationBound::bytes(config.projects, config.databases), QMConfigurationBound::maxBytes);
    EXPECT_EQ(config.databases.size(), 2u);
}

// A former owner's notes of files it made bring their records back only as
// far as the bound has room for them: the rest are left out and logged.
TEST(QMDaemonServiceChangesTests, NotedRecordsComeBackWithinTheBound) {
    ServiceFixture f;
    const auto app = filledLeavingRoomFor(projectAt(f.state / "app", 8403), 3);
    QMProjectConfiguration configuration;
    configuration.projects = {app};
    const auto configFile = f.state / "kept/config.json";
    QMPersistenceService(configFile).save(configuration);

    // 300 files made, none saved.
    std::string notes = R"({"changes":[)";
    for (int i = 0; i < 300; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "n%03d", i);
        qmtest::writeFile(QMSupportDirectory::url() / "sqlite" / (std::string(name) + ".sqlite"), "");
        notes += std::string(i ? "," : "") + R"({"kind":"createDatabase","subject":")" +
                 QMUUID::random().uuidString() + R"(","name":")" + name + "\"}";
    }
    qmtest::writeFile(configFile.parent_path() / "changes-under-way.json", notes + "]}");

    auto o = f.options();
    o.persistence = std::make_shared<QMPersistenceService>(configFile);
    f.start(std::move(o));
    const auto config = f.configuration();
    EXPECT_EQ(config.databases.size(), 3u);
    EXPECT_LE(QMConfigurationBound::bytes(config.projects, config.databases), QMConfigurationBound::maxBytes);
    std::lock_guard lock(f.logMutex);
    EXPECT_TRUE(std::any_of(f.logLines.begin(), f.logLines.end(), [](const std::string& line) {
        return line.find("left out a noted record") != std::string::npos && line.find("past that") != std::string::npos;
    }));
}

// A .env with what the line grammar alone misreads (a byte that is no UTF-8,
// a byte order mark, a key over several lines) is read whole when its project
// is added, and every change after (of another variable, the whole record
// saved back, four changes in a row) keeps its bytes: the file is never
// rebuilt from what was read. A change the file can't take is refused in
// words, and nothing changes.
TEST(QMDaemonServiceChangesTests, AnEnvOfAnyEncodingAndKeysOverSeveralLinesKeepsItsBytesThroughEveryChange) {
    ServiceFixture f;
    f.start(QMProjectConfiguration{});
    const std::string pem = "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----";
    struct Row {
        const char* name;
        std::string text;
        std::vector<std::pair<std::string, std::string>> read;
    };
    const std::vector<Row> rows = {
        {"Latin-1", "SECRET=s3cret\nSHOP_TITLE=Caf\xE9 de Flore\n",
         {{"SECRET", "s3cret"}, {"SHOP_TITLE", "Caf\xEF\xBF\xBD de Flore"}}},
        {"byte order mark", "\xEF\xBB\xBFSECRET=s3cret\nDEBUG=1\n", {{"SECRET", "s3cret"}, {"DEBUG", "1"}}},
        {"PEM", "SECRET=s3cret\nPRIVATE_KEY=\"" + pem + "\"\n", {{"SECRET", "s3cret"}, {"PRIVATE_KEY", pem}}},
    };
    int index = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto app = f.state / ("app-" + std::to_string(++index));
        fs::copy(qmtest::fixturesDir() / "projects/hello-vapor", app, fs::copy_options::recursive);
        qmtest::writeFile(app / ".env", row.text);
        auto added = f.send(QMDaemonCommand::addProject(app.string()));
        auto* project = std::get_if<QMDaemonResult::Project>(&added.value);
        ASSERT_TRUE(project) << qm::json::encode(added).dump();
        std::vector<std::pair<std::string, std::string>> read;
        for (const auto& v : project->_0.environmentVariables) read.emplace_back(v.key, v.value);
        EXPECT_EQ(read, row.read);

        // Four changes of another variable: the file's own bytes stay.
        for (int change = 1; change <= 4; ++change) {
            ASSERT_EQ(f.failureText(QMDaemonCommand::setEnvVar(project->_0.id, "NEW", std::to_string(change))), "");
            EXPECT_EQ(qmtest::readFile(app / ".env"), row.text + "NEW=" + std::to_string(change) + "\n");
        }
        // The record saved back whole, as a window saves it.
        auto stored = f.configuration().projects;
        auto record = *std::find_if(stored.begin(), stored.end(), [&](const QMProject& p) { return p.id == project->_0.id; });
        record.restartsOnFileChange = true;
        ASSERT_EQ(f.failureText(QMDaemonCommand::updateProject(record)), "");
        EXPECT_EQ(qmtest::readFile(app / ".env"), row.text + "NEW=4\n");
        ASSERT_EQ(f.failureText(QMDaemonCommand::unsetEnvVar(project->_0.id, "NEW")), "");
        EXPECT_EQ(qmtest::readFile(app / ".env"), row.text);
        // A value over several lines is no line of a .env: refused, nothing changes.
        const auto refused = f.failureText(QMDaemonCommand::setEnvVar(project->_0.id, "SECRET", "a\nINJECTED=1"));
        EXPECT_NE(refused.find("cannot be written to .env"), std::string::npos) << refused;
        EXPECT_EQ(qmtest::readFile(app / ".env"), row.text);
    }
}
