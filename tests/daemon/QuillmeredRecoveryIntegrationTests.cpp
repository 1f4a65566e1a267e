// The real quillmered when its state folder fills up, when it is killed in the
// middle of a change, and with a mailbox of large messages: what it answered
// holds after a restart, and one client's slow command does not hold the others.

#include "Core/QMSupportDirectory.hpp"
#include "Daemon/QMDaemonClient.hpp"
#include "Protocol/QMDaemonError.hpp"
#include "Services/Migration/QMMigrationManifest.hpp"
#include "Services/Support/QMPersistenceService.hpp"

#include "QMTestSupport.hpp"
#include "QuillmeredTestSupport.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

std::string failureText(const QMDaemonResult& result) {
    auto* failure = std::get_if<QMDaemonResult::Failure>(&result.value);
    return failure ? std::string(failure->_0.what()) : std::string();
}

QMDaemonResult send(const std::string& socket, QMDaemonCommand command) {
    auto client = QMDaemonClient::create(socket);
    client->connectBlocking();
    return client->callBlocking(std::move(command));
}

// The names of the database records the daemon lists.
std::vector<std::string> listedDatabases(const std::string& socket) {
    auto result = send(socket, QMDaemonCommand::listDatabases());
    std::vector<std::string> names;
    if (auto* list = std::get_if<QMDaemonResult::Databases>(&result.value))
        for (const auto& database : list->_0) names.push_back(database.name);
    std::sort(names.begin(), names.end());
    return names;
}

// Files the daemon writes past `bytes` fail (EFBIG) while `limited`, as on a full disk.
void limitFileSize(pid_t daemon, bool limited) {
    rlimit limit{};
    ASSERT_EQ(::prlimit(daemon, RLIMIT_FSIZE, nullptr, &limit), 0) << std::strerror(errno);
    limit.rlim_cur = limited ? 2048 : limit.rlim_max;
    ASSERT_EQ(::prlimit(daemon, RLIMIT_FSIZE, &limit, nullptr), 0) << std::strerror(errno);
}

// A stored record of the SQLite database `name`.
QMDatabase sqliteRecord(const std::string& name) {
    QMDatabase record(QMUUID::random(), name, QMDatabaseType::sqlite, 0, QMDatabaseStatus::running, "127.0.0.1");
    record.databaseName = name;
    return record;
}

template <class Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

}  // namespace

// On a full disk (here: past the file-size limit, which the daemon survives),
// a database file made or deleted is answered as done but not saved. The daemon keeps that promise: through a clean shutdown once there is
// room again, and after being killed while the disk was still full, the next
// daemon's records agree with the files.
TEST(QuillmeredRecoveryTests, SQLiteChangesAnsweredAsUnsavedAgreeWithTheFilesAfterARestart) {
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed while the disk is full" : "shut down once there is room");
        DaemonFixture f;
        const auto sqlite = QMSupportDirectory::url() / "sqlite";
        qmtest::writeFile(sqlite / "gone.sqlite", "");
        QMProjectConfiguration configuration;
        QMProject app;
        app.id = QMUUID::random();
        app.name = "app";
        app.path = f.state / "app";
        app.port = 8080;
        // A configuration larger than the disk's room.
        QMEnvironmentVariable padding;
        padding.id = QMUUID::random();
        padding.key = "PADDING";
        padding.value = std::string(4096, 'p');
        app.environmentVariables.push_back(padding);
        const auto gone = sqliteRecord("gone");
        app.databaseID = gone.id;
        configuration.projects.push_back(app);
        configuration.databases.push_back(gone);
        QMPersistenceService(QMPersistenceService::defaultConfigURL()).save(configuration);

        // Started as a shell starts it, with SIGXFSZ ending a program that writes past the limit.
        auto daemon = f.startListening();
        limitFileSize(daemon->pid(), true);
        const auto made = failureText(send(f.socketPath, QMDaemonCommand::createDatabase("made", QMDatabaseType::sqlite)));
        EXPECT_TRUE(made.starts_with("The database \u201Cmade\u201D was made, but the configuration couldn't be saved"))
            << made;
        const auto deleted = failureText(send(f.socketPath, QMDaemonCommand::removeDatabase(gone.id)));
        EXPECT_TRUE(deleted.starts_with("The database \u201Cgone\u201D was deleted, but the configuration couldn't be saved"))
            << deleted;
        EXPECT_TRUE(fs::exists(sqlite / "made.sqlite"));
        EXPECT_FALSE(fs::exists(sqlite / "gone.sqlite"));
        EXPECT_EQ(listedDatabases(f.socketPath), std::vector<std::string>{"made"});

        if (killed) {
            ::kill(daemon->pid(), SIGKILL);
            EXPECT_EQ(daemon->waitExit(), -SIGKILL);
        } else {
            limitFileSize(daemon->pid(), false);
            shutDownDaemon(f.socketPath, *daemon);
            EXPECT_TRUE(daemon->log().find("shut down cleanly") != std::string::npos) << daemon->log();
        }

        auto again = f.startListening();
        EXPECT_EQ(listedDatabases(f.socketPath), std::vector<std::string>{"made"}) << again->log();
        auto stored = QMPersistenceService(QMPersistenceService::defaultConfigURL()).load();
        ASSERT_EQ(stored.databases.size(), 1u);
        EXPECT_EQ(stored.databases[0].name, "made");
        ASSERT_EQ(stored.projects.size(), 1u);
        EXPECT_FALSE(stored.projects[0].databaseID) << "the project still links the deleted database";
        EXPECT_TRUE(fs::exists(sqlite / "made.sqlite"));
        shutDownDaemon(f.socketPath, *again);
    }
}

// A daemon killed after a rename moved the project's folder and before the
// rename was saved: the next daemon finds the project in its new folder.
TEST(QuillmeredRecoveryTests, ARenameInterruptedAfterItsFolderMovedIsFinishedAtTheNextStart) {
    DaemonFixture f;
    const auto project = storeFixtureProject(f.state / "projects" / "hello");
    const auto renamedFolder = f.state / "projects" / "greetings";
    const auto hold = f.state / "hold-rename";
    qmtest::writeFile(hold, "");
    std::unique_ptr<Process> daemon;
    {
        qmtest::ScopedEnv holding("QM_TEST_RENAME_HOLD", hold.string());
        daemon = f.startListening();
    }
    std::thread rename([&] {
        try {
            send(f.socketPath, QMDaemonCommand::renameProject(project.id, "greetings"));
        } catch (...) {
            // The daemon is killed before it answers.
        }
    });
    EXPECT_TRUE(waitUntil([&] { return fs::exists(renamedFolder / "Package.swift") && !fs::exists(project.path); }))
        << daemon->log();
    ::kill(daemon->pid(), SIGKILL);
    EXPECT_EQ(daemon->waitExit(), -SIGKILL);
    rename.join();
    EXPECT_EQ(QMPersistenceService(QMPersistenceService::defaultConfigURL()).load().projects.at(0).path, project.path)
        << "the rename was saved before the kill";

    auto again = f.startListening();
    auto result = send(f.socketPath, QMDaemonCommand::getProject(project.id));
    auto* found = std::get_if<QMDaemonResult::Project>(&result.value);
    ASSERT_TRUE(found) << failureText(result) << again->log();
    EXPECT_EQ(found->_0.name, "greetings");
    EXPECT_EQ(found->_0.path, renamedFolder);
    EXPECT_NE(qmtest::readFile(renamedFolder / "Package.swift").find("name: \"greetings\""), std::string::npos);
    EXPECT_EQ(QMPersistenceService(QMPersistenceService::defaultConfigURL()).load().projects.at(0).path, renamedFolder);
    shutDownDaemon(f.socketPath, *again);
}

// Listing a mailbox of large messages reads them away from the commands of
// other clients: pings on another connection are answered all along.
TEST(QuillmeredRecoveryTests, AMailboxOfLargeMessagesIsListedWhilePingsAreAnswered) {
    DaemonFixture f;
    const auto folder = QMSupportDirectory::url() / "mail";
    std::string attachment;
    attachment.reserve(40 * 1024 * 1024);
    const std::string line = std::string(76, 'A') + "\r\n";
    while (attachment.size() < 40 * 1024 * 1024) attachment += line;
    constexpr int messages = 6;
    for (int i = 0; i < messages; ++i)
        qmtest::writeFile(folder / (std::to_string(1'700'000'000'000 + i) + "-" + QMUUID::random().uuidString() + ".eml"),
                          "From: a@example.test\r\nTo: b@example.test\r\nSubject: Export " + std::to_string(i) +
                              "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
                              "--b\r\nContent-Type: text/plain\r\n\r\nAttached.\r\n--b\r\n"
                              "Content-Type: application/octet-stream; name=export.bin\r\n"
                              "Content-Transfer-Encoding: base64\r\n\r\n" +
                              attachment + "--b--\r\n");
    attachment.clear();
    auto daemon = f.startListening();
    auto pinger = QMDaemonClient::create(f.socketPath);
    pinger->connectBlocking();
    pinger->pingBlocking();

    auto lister = QMDaemonClient::create(f.socketPath);
    lister->connectBlocking();

    std::atomic<bool> listing = true;
    std::size_t listed = 0;
    std::chrono::steady_clock::duration took{};
    std::thread list([&] {
        auto began = std::chrono::steady_clock::now();
        auto result = lister->sendBlocking(QMDaemonCommand::listMail());
        took = std::chrono::steady_clock::now() - began;
        if (auto* mail = std::get_if<QMDaemonResult::Mail>(&result.value)) listed = mail->_0.size();
        listing = false;
    });
    int answered = 0;
    std::chrono::steady_clock::duration slowest{};
    while (listing) {
        auto began = std::chrono::steady_clock::now();
        pinger->pingBlocking();
        slowest = std::max(slowest, std::chrono::steady_clock::now() - began);
        if (listing) ++answered;
    }
    list.join();
    EXPECT_EQ(listed, static_cast<std::size_t>(messages));
    auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    std::printf("listing %d messages of 40 MB took %lld ms; %d pings answered meanwhile, the slowest in %lld ms\n",
                messages, static_cast<long long>(ms(took)), answered, static_cast<long long>(ms(slowest)));
    EXPECT_GE(answered, 3) << "pings waited for the list";
    EXPECT_LT(slowest, took / 2) << "a ping waited for the list";
    shutDownDaemon(f.socketPath, *daemon);
}

// An SQLite database is its file: a second record for a file a record already
// names is refused, whether the creates follow each other or race, and
// removing a record that shares its file with another (stored before such
// records were refused) keeps the file.
TEST(QuillmeredRecoveryTests, AnSQLiteFileGetsOneRecordWhetherCreatesFollowOrRace) {
    DaemonFixture f;
    const auto sqlite = QMSupportDirectory::url() / "sqlite";
    const auto first = sqliteRecord("shared");
    QMDatabase second = first;
    second.id = QMUUID::random();
    second.name = "shared copy";
    QMProjectConfiguration configuration;
    configuration.databases = {first, second};
    QMPersistenceService(QMPersistenceService::defaultConfigURL()).save(configuration);
    qmtest::writeFile(sqlite / "shared.sqlite", "kept");
    auto daemon = f.startListening();

    EXPECT_TRUE(std::holds_alternative<QMDaemonResult::Database>(
        send(f.socketPath, QMDaemonCommand::createDatabase("x", QMDatabaseType::sqlite)).value));
    for (const std::string name : {"x", "./x", "shared"}) {
        const auto again = failureText(send(f.socketPath, QMDaemonCommand::createDatabase(name, QMDatabaseType::sqlite)));
        EXPECT_NE(again.find("already has a record"), std::string::npos) << name << ": " << again;
    }

    constexpr int racers = 8;
    std::atomic<int> made = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < racers; ++i)
        threads.emplace_back([&] {
            auto result = send(f.socketPath, QMDaemonCommand::createDatabase("raced", QMDatabaseType::sqlite));
            if (std::holds_alternative<QMDaemonResult::Database>(result.value)) ++made;
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(made.load(), 1);
    EXPECT_EQ(listedDatabases(f.socketPath), (std::vector<std::string>{"raced", "shared", "shared copy", "x"}));

    // Either record of the shared file goes without taking the other's data.
    EXPECT_TRUE(std::holds_alternative<QMDaemonResult::Ok>(
        send(f.socketPath, QMDaemonCommand::removeDatabase(second.id)).value));
    EXPECT_EQ(qmtest::readFile(sqlite / "shared.sqlite"), "kept");
    EXPECT_EQ(listedDatabases(f.socketPath), (std::vector<std::string>{"raced", "shared", "x"}));
    shutDownDaemon(f.socketPath, *daemon);
}

// Notes of made databases are taken back only for files no record names: a
// notes file of many creates of one existing file adds no record.
TEST(QuillmeredRecoveryTests, NotesOfCreatesForAFileARecordNamesAddNoRecord) {
    DaemonFixture f;
    const auto sqlite = QMSupportDirectory::url() / "sqlite";
    QMProjectConfiguration configuration;
    configuration.databases = {sqliteRecord("kept")};
    QMPersistenceService(QMPersistenceService::defaultConfigURL()).save(configuration);
    qmtest::writeFile(sqlite / "kept.sqlite", "");
    qmtest::writeFile(sqlite / "lost.sqlite", "");
    std::string notes = "{\"changes\":[";
    for (int i = 0; i < 2000; ++i)
        notes += "{\"kind\":\"createDatabase\",\"subject\":\"" + QMUUID::random().uuidString() + "\",\"name\":\"" +
                 (i % 2 ? "kept" : "lost") + "\"},";
    notes.back() = ']';
    qmtest::writeFile(QMPersistenceService::defaultConfigURL().parent_path() / "changes-under-way.json", notes + "}");

    auto daemon = f.startListening();
    EXPECT_EQ(listedDatabases(f.socketPath), (std::vector<std::string>{"kept", "lost"})) << daemon->log();
    shutDownDaemon(f.socketPath, *daemon);
    EXPECT_EQ(QMPersistenceService(QMPersistenceService::defaultConfigURL()).load().databases.size(), 2u);
}

namespace {

QMProject storedProject(const fs::path& folder) {
    fs::create_directories(folder.parent_path());
    fs::copy(qmtest::fixturesDir() / "projects/hello-vapor", folder, fs::copy_options::recursive);
    QMProject project;
    project.id = QMUUID::random();
    project.name = folder.filename().string();
    project.path = folder;
    project.port = qmtest::freeTCPPort();
    return project;
}

void writeNotes(const std::string& text) {
    qmtest::writeFile(QMPersistenceService::defaultConfigURL().parent_path() / "changes-under-way.json", text);
}

std::string renameNote(const QMProject& project, const std::string& name) {
    return "{\"changes\":[{\"kind\":\"renameProject\",\"subject\":\"" + project.id.uuidString() + "\",\"name\":\"" +
           name + "\"}]}";
}

}  // namespace

// One SQLite file gets one record whatever its name's spelling (an absolute
// name, "./", a folder link inside the SQLite folder, a hard link) and on
// every road that makes or renames a record: create, update, provision, the
// notes of changes under way and a migration import. A record of that file
// stored before such records were refused goes alone, and the file stays.
TEST(QuillmeredRecoveryTests, EverySpellingOfOneSQLiteFileGetsOneRecordOnEveryRoad) {
    DaemonFixture f;
    const auto sqlite = QMSupportDirectory::url() / "sqlite";
    qmtest::writeFile(sqlite / "x.sqlite", "rows of x");
    qmtest::writeFile(sqlite / "blog.sqlite", "rows of blog");
    qmtest::writeFile(sqlite / "y.sqlite", "rows of y");
    fs::create_directory_symlink(".", sqlite / "alias");
    fs::create_hard_link(sqlite / "x.sqlite", sqlite / "hard.sqlite");
    const auto x = sqliteRecord("x");
    const auto y = sqliteRecord("y");
    // The absolute record comes first; and one of x stored before the refusals.
    const auto blog = sqliteRecord((sqlite / "blog.sqlite").string());
    const auto legacy = sqliteRecord("./x");
    auto project = storedProject(f.state / "projects/blog");
    project.name = "blog";
    QMProjectConfiguration configuration;
    configuration.projects = {project};
    configuration.databases = {blog, x, y, legacy};
    QMPersistenceService(QMPersistenceService::defaultConfigURL()).save(configuration);
    std::string notes = "{\"changes\":[";
    for (const std::string name : {"alias/x", "./x", "alias/./blog", "hard"})
        notes += "{\"kind\":\"createDatabase\",\"subject\":\"" + QMUUID::random().uuidString() +
                 "\",\"name\":\"" + name + "\"},";
    notes.back() = ']';
    writeNotes(notes + "}");
    const std::vector<std::string> stored{"./x", (sqlite / "blog.sqlite").string(), "x", "y"};

    auto daemon = f.startListening();
    EXPECT_EQ(listedDatabases(f.socketPath), stored) << daemon->log();

    const std::vector<std::string> spellings = {
        (sqlite / "x.sqlite").string(), "./x", "alias/x", (sqlite / "alias/x.sqlite").string(), "alias/alias/./x",
        "hard", "blog", (sqlite / "alias/blog.sqlite").string()};
    for (const auto& spelling : spellings) {
        SCOPED_TRACE(spelling);
        const bool absolute = spelling.front() == '/';
        // An absolute name is not one a new database is made under.
        if (!absolute) {
            const auto made = failureText(send(f.socketPath, QMDaemonCommand::createDatabase(spelling, QMDatabaseType::sqlite)));
            EXPECT_NE(made.find("already has a record"), std::string::npos) << made;
        }
        auto renamed = y;
        renamed.name = spelling;
        renamed.databaseName = spelling;
        const auto update = failureText(send(f.socketPath, QMDaemonCommand::updateDatabase(renamed)));
        EXPECT_NE(update.find("already has a record"), std::string::npos) << update;
    }
    // Provisioning for the project named blog: its file has a record already.
    const auto provision =
        failureText(send(f.socketPath, QMDaemonCommand::provisionDatabase(project.id, QMDatabaseType::sqlite, false)));
    EXPECT_NE(provision.find("already has a record"), std::string::npos) << provision;

    // An archive that names x as alias/x: it is x here, as an engine's
    // database is the one of its name, and x keeps its data.
    qmtest::TempDir archive("qm-archive");
    QMMigrationManifest manifest;
    manifest.exportedAt = qm::date::now();
    manifest.appVersion = "1.23.0";
    manifest.homeDirectory = "/home/elsewhere";
    auto archived = sqliteRecord("alias/x");
    manifest.databases = {{archived, std::nullopt}};
    qmtest::writeFile(archive.path() / "manifest.json", manifest.encoded());
    auto imported = send(f.socketPath, QMDaemonCommand::importMigration(archive.path().string(), QMMigrationChoices{}));
    auto* report = std::get_if<QMDaemonResult::MigrationImported>(&imported.value);
    ASSERT_TRUE(report) << failureText(imported);
    ASSERT_EQ(report->_0.databases.size(), 1u);
    EXPECT_EQ(report->_0.databases[0].subject, "x (SQLite)");
    EXPECT_EQ(report->_0.databases[0].detail, "Already exists here \u2014 left as it is.");
    EXPECT_EQ(report->_0.databases[0].outcome, QMMigrationReport::Line::Outcome::attention);
    EXPECT_EQ(listedDatabases(f.socketPath), stored);

    // The record stored before goes alone; x keeps its file and its rows.
    EXPECT_EQ(failureText(send(f.socketPath, QMDaemonCommand::removeDatabase(legacy.id))), "");
    EXPECT_EQ(listedDatabases(f.socketPath), (std::vector<std::string>{(sqlite / "blog.sqlite").string(), "x", "y"}));
    for (const auto& [file, rows] : std::vector<std::pair<std::string, std::string>>{
             {"x.sqlite", "rows of x"}, {"hard.sqlite", "rows of x"}, {"blog.sqlite", "rows of blog"}, {"y.sqlite", "rows of y"}})
        EXPECT_EQ(qmtest::readFile(sqlite / file), rows) << file;
    // Now x's only record goes, with its file; a spelling of x is free again.
    EXPECT_EQ(failureText(send(f.socketPath, QMDaemonCommand::removeDatabase(x.id))), "");
    EXPECT_FALSE(fs::exists(sqlite / "x.sqlite"));
    EXPECT_EQ(qmtest::readFile(sqlite / "hard.sqlite"), "rows of x");
    EXPECT_TRUE(std::holds_alternative<QMDaemonResult::Database>(
        send(f.socketPath, QMDaemonCommand::createDatabase("alias/x", QMDatabaseType::sqlite)).value));
    shutDownDaemon(f.socketPath, *daemon);
}

// A rename note is finished only onto a real folder beside the old one that
// no other project has: never onto another project's folder, never through a
// link to a folder elsewhere. The projects stay as they were, and so do the
// manifests.
TEST(QuillmeredRecoveryTests, ARenameNoteIsNotFinishedOntoAnotherProjectOrThroughALink) {
    DaemonFixture f;
    const auto projects = f.state / "projects";
    auto a = storedProject(projects / "a");
    auto b = storedProject(projects / "b");
    auto c = storedProject(projects / "c");
    const auto elsewhere = f.state / "elsewhere";
    fs::copy(qmtest::fixturesDir() / "projects/hello-vapor", elsewhere, fs::copy_options::recursive);
    fs::create_directory_symlink(elsewhere, projects / "evil");
    // Both folders were moved away by hand.
    fs::rename(a.path, f.state / "a-moved");
    fs::rename(c.path, f.state / "c-moved");
    QMProjectConfiguration configuration;
    configuration.projects = {a, b, c};
    QMPersistenceService(QMPersistenceService::defaultConfigURL()).save(configuration);
    const auto bManifest = qmtest::readFile(b.path / "Package.swift");
    const auto foreignManifest = qmtest::readFile(elsewhere / "Package.swift");

    for (const auto& [project, name] : {std::pair{a, std::string("b")}, std::pair{c, std::string("evil")}}) {
        SCOPED_TRACE(name);
        writeNotes(renameNote(project, name));
        auto daemon = f.startListening();
        auto result = send(f.socketPath, QMDaemonCommand::getProject(project.id));
        auto* found = std::get_if<QMDaemonResult::Project>(&result.value);
        ASSERT_TRUE(found) << failureText(result);
        EXPECT_EQ(found->_0.name, project.name);
        EXPECT_EQ(found->_0.path, project.path);
        EXPECT_NE(daemon->log().find("instead of finishing its rename"), std::string::npos) << daemon->log();
        shutDownDaemon(f.socketPath, *daemon);
    }
    EXPECT_EQ(qmtest::readFile(b.path / "Package.swift"), bManifest);
    EXPECT_EQ(qmtest::readFile(elsewhere / "Package.swift"), foreignManifest);
    const auto stored = QMPersistenceService(QMPersistenceService::defaultConfigURL()).load();
    ASSERT_EQ(stored.projects.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(stored.projects[i].path, configuration.projects[i].path);
}

// A damaged notes file is reported once in the log and set aside for a look;
// the daemon starts and keeps its projects as they are.
TEST(QuillmeredRecoveryTests, ADamagedNotesFileIsLoggedAndSetAside) {
    DaemonFixture f;
    auto project = storeFixtureProject(f.state / "projects" / "hello");
    fs::rename(project.path, f.state / "hello-moved");
    fs::copy(qmtest::fixturesDir() / "projects/hello-vapor", f.state / "projects" / "renamed",
             fs::copy_options::recursive);
    const auto note = renameNote(project, "renamed");
    const std::pair<const char*, std::string> cases[] = {
        {"cut short", note.substr(0, note.size() / 2)},
        {"wrong types", "{\"changes\":[{\"kind\":\"renameProject\",\"subject\":7,\"name\":\"renamed\"}]}"},
        {"changes not a list", "{\"changes\":{\"kind\":\"renameProject\"}}"},
        {"over its limit", note.substr(0, note.size() - 1) + ",\"padding\":\"" + std::string(1024 * 1024, 'p') + "\"}"},
    };
    const auto folder = QMPersistenceService::defaultConfigURL().parent_path();
    for (const auto& [label, text] : cases) {
        SCOPED_TRACE(label);
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().filename().string().starts_with("changes-under-way.json.corrupt-")) fs::remove(entry.path());
        writeNotes(text);
        auto daemon = f.startListening();
        EXPECT_EQ(listedDatabases(f.socketPath), std::vector<std::string>{});
        shutDownDaemon(f.socketPath, *daemon);
        const auto log = daemon->log();
        const auto said = log.find("ignored the notes of changes under way");
        EXPECT_NE(said, std::string::npos) << log;
        EXPECT_EQ(log.find("ignored the notes", said + 1), std::string::npos) << "logged more than once";
        EXPECT_FALSE(fs::exists(folder / "changes-under-way.json"));
        std::vector<std::string> aside;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().filename().string().starts_with("changes-under-way.json.corrupt-"))
                aside.push_back(qmtest::readFile(entry.path()));
        EXPECT_EQ(aside, std::vector<std::string>{text});
        EXPECT_EQ(QMPersistenceService(QMPersistenceService::defaultConfigURL()).load().projects.at(0).path,
                  project.path);
    }
}
