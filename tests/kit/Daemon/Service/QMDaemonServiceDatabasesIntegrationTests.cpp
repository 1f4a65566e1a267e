// Database records in the daemon service, with SQLite files (no engine) and
// engines that are not installed in the test's state folder.

#include "DaemonServiceTestSupport.hpp"

#include "Core/QMSupportDirectory.hpp"
#include "Protocol/QMDaemonError.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <random>
#include <set>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

// Drives a real daemon service through its command interface and checks four things after a step:
// the answer, the configuration held in memory, the events published, and the files on disk. A
// test typically builds records and projects, passes them to the fixture's start, sends commands,
// and compares what comes back. Draining events empties the queue, so tests do it between steps to
// tie later events to the step that caused them. A command that succeeds gives an empty failure
// text, which is how success is asserted. Two service methods that are not commands are reached
// through the access struct, which runs them on the service's strand.
struct QMDaemonServiceTestAccess {
    static bool dropAndForget(ServiceFixture& f, std::optional<QMUUID> id, QMUUID excluding) {
        // The lambda captures nothing and takes the service, id and exclusion as parameters,
        // because a coroutine copies by-value parameters into its frame but not captures. The
        // shared pointer held there keeps the service alive until the coroutine ends.
        auto run = [](std::shared_ptr<QMDaemonService> s, std::optional<QMUUID> id, QMUUID excluding) -> qm::async<bool> {
            co_return co_await s->dropAndForget(id, excluding);
        };
        return qm::runBlocking(f.service->strand(), run(f.service, id, excluding));
    }
    // The unlinking itself is a plain call; it is wrapped in a coroutine so that it runs on the
    // strand, in turn with the service's other work, rather than on the test's thread.
    static void unlink(ServiceFixture& f, QMUUID id) {
        auto run = [](std::shared_ptr<QMDaemonService> s, QMUUID id) -> qm::async<void> {
            s->unlinkDatabaseFromProjects(id);
            co_return;
        };
        qm::runBlocking(f.service->strand(), run(f.service, id));
    }
};

namespace {

// Builds a record that was not made by the service, so no file or engine database stands behind
// it. The name is used twice, as the name shown and as the engine's own database name; tests that
// need the two apart change one afterwards. The id is random, so two records with the same name
// are still different records.
QMDatabase record(const std::string& name, QMDatabaseType type, QMDatabaseStatus status = QMDatabaseStatus::stopped,
                  std::optional<std::string> message = std::nullopt) {
    QMDatabase d(QMUUID::random(), name, type, std::nullopt, status, "127.0.0.1", std::nullopt, std::nullopt, name);
    d.errorMessage = std::move(message);
    return d;
}

// Reduces events to their case names in publishing order, so that a test can compare a whole
// sequence, including that nothing else was sent, in one expectation.
std::vector<std::string> caseNames(const std::vector<QMEvent>& events) {
    std::vector<std::string> names;
    for (const auto& event : events)
        names.emplace_back(std::visit([](const auto& c) { return std::string(c.caseName); }, event.value));
    return names;
}

// Returns the first variable with this key, or null. The pointer goes into the project's own list,
// so the project must be a local that outlives it, not a temporary.
const QMEnvironmentVariable* variable(const QMProject& project, const std::string& key) {
    for (const auto& v : project.environmentVariables)
        if (v.key == key) return &v;
    return nullptr;
}

// Returns null when no record has the id. The pointer goes into the configuration passed in:
// callers either keep that configuration in a local, or copy the record out within the same
// expression.
const QMDatabase* stored(const QMProjectConfiguration& c, const QMUUID& id) {
    for (const auto& d : c.databases)
        if (d.id == id) return &d;
    return nullptr;
}

// Gives the name the engine knows. A record without a separate database name falls back to its
// shown name, so for such a record the shown name is the database's name.
std::string engineNameOf(const QMDatabase& d) { return d.databaseName.value_or(d.name); }

// Uses EXPECT rather than ASSERT because ASSERT can only return from a function with no result. On
// a wrong answer the failure is recorded and an empty project is returned, so the caller goes on
// without dereferencing null.
QMProject projectFromResult(const QMDaemonResult& result) {
    auto* project = std::get_if<QMDaemonResult::Project>(&result.value);
    EXPECT_TRUE(project) << "not a project result";
    return project ? project->_0 : QMProject{};
}

}  // namespace

// "My Blog" is lowered and its space replaced, giving my_blog. That collides with the stored
// SQLite My_Blog, so counting starts at _2, and each record made here takes the next number.
TEST(QMDaemonServiceDatabaseTests, ProvisioningNamesEachDatabaseUniquelyAndFillsTheEnvFile) {
    ServiceFixture f;
    auto blog = projectAt(f.state / "blog");
    blog.name = "My Blog";
    // The project's own DATABASE_URL stays; the variables it lacks are appended.
    blog.environmentVariables = {QMEnvironmentVariable{QMUUID::random(), "DATABASE_URL", "sqlite://mine", {}, true}};
    // The file starts with the same line as the project's variable, so the later checks can tell a
    // value that was kept from one that was written over.
    qmtest::writeFile(blog.path / ".env", "DATABASE_URL=sqlite://mine\n");
    auto accented = projectAt(f.state / "cafe");
    accented.name = "Café-Blog.x";
    QMProjectConfiguration configuration;
    configuration.projects = {blog, accented};
    // Another engine's my_blog does not count; a SQLite My_Blog does, whatever its case.
    configuration.databases = {record("my_blog", QMDatabaseType::postgresql), record("My_Blog", QMDatabaseType::sqlite)};
    f.start(configuration);

    std::vector<std::string> names;
    // The same project is provisioned three times. The link moves to the newest record, while the
    // earlier ones stay stored and keep their names taken.
    for (int i = 0; i < 3; ++i) {
        auto updated = projectFromResult(
            f.send(QMDaemonCommand::provisionDatabase(blog.id, QMDatabaseType::sqlite, false, std::nullopt, "pw")));
        auto now = f.configuration();
        // A missing link becomes a default id that matches no record, so the ASSERT reports it
        // instead of an empty optional being dereferenced.
        auto* linked = stored(now, updated.databaseID.value_or(QMUUID()));
        ASSERT_TRUE(linked);
        names.push_back(linked->name);
        EXPECT_EQ(linked->databaseName, linked->name);
        EXPECT_EQ(linked->status, QMDatabaseStatus::running);
        // SQLite has no server and no logins, hence no user name and port 0; the password given is
        // stored all the same.
        EXPECT_FALSE(linked->username);
        EXPECT_EQ(linked->password, "pw");
        EXPECT_EQ(linked->port, 0);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"my_blog_2", "my_blog_3", "my_blog_4"}));

    auto events = f.drainEvents();
    // The new record is published before the project that links to it.
    EXPECT_EQ(caseNames(events).front(), "databaseChanged");
    EXPECT_EQ(caseNames(events).at(1), "projectsChanged");

    // Projects keep the order they were configured in, so the first is still the blog.
    auto project = f.configuration().projects.front();
    ASSERT_TRUE(variable(project, "DATABASE_URL"));
    EXPECT_EQ(variable(project, "DATABASE_URL")->value, "sqlite://mine");
    // The record offers DATABASE_URL and SQLITE_PATH. The first key was already there and keeps
    // the user's value; the second was missing and is added, both in the project and in its .env.
    ASSERT_TRUE(variable(project, "SQLITE_PATH"));
    auto env = qmtest::readFile(blog.path / ".env");
    EXPECT_NE(env.find("DATABASE_URL=sqlite://mine"), std::string::npos) << env;
    EXPECT_NE(env.find("SQLITE_PATH="), std::string::npos) << env;
    EXPECT_TRUE(std::filesystem::exists(QMSupportDirectory::url() / "sqlite" / "my_blog_4.sqlite"));

    auto other = projectFromResult(
        f.send(QMDaemonCommand::provisionDatabase(accented.id, QMDatabaseType::sqlite, false, std::nullopt, std::nullopt)));
    auto now = f.configuration();
    ASSERT_TRUE(stored(now, *other.databaseID));
    // Replacement goes by character, not by byte: é takes two bytes in UTF-8 but gives one
    // underscore, and the hyphen gives the other, so "Café-Blog.x" becomes caf, two underscores,
    // blog, one underscore, x.
    EXPECT_EQ(stored(now, *other.databaseID)->name, "caf__blog_x");
}

// A project name past the engine's limit gives a name that fits, unique
// within the limit; a name given by hand past it is refused.
TEST(QMDaemonServiceDatabaseTests, ProvisioningDerivesNamesWithinTheEnginesLimit) {
    ServiceFixture f;
    auto project = projectAt(f.state / "long");
    project.name = std::string(250, 'L');
    QMProjectConfiguration configuration;
    configuration.projects = {project};
    f.start(configuration);

    std::vector<std::string> names;
    // The second pass derives the same base name and finds it taken by the first pass's record,
    // which forces a suffix onto a name already at the limit.
    for (int i = 0; i < 2; ++i) {
        auto updated = projectFromResult(
            f.send(QMDaemonCommand::provisionDatabase(project.id, QMDatabaseType::sqlite, false, std::nullopt, {})));
        const auto now = f.configuration();
        auto* linked = stored(now, updated.databaseID.value_or(QMUUID()));
        ASSERT_TRUE(linked);
        names.push_back(linked->name);
    }
    // 250 letters are cut to the SQLite limit of 240. For the second name the base is cut further,
    // to 238, so that with the two characters of "_2" it is again exactly 240. Adding the suffix
    // without cutting would give 242, which the service itself refuses.
    EXPECT_EQ(names, (std::vector<std::string>{std::string(240, 'l'), std::string(238, 'l') + "_2"}));
    // With its extension the file name is 247 bytes long, which still fits the 255 bytes that
    // common file systems allow for one name.
    EXPECT_TRUE(std::filesystem::exists(QMSupportDirectory::url() / "sqlite" / (std::string(240, 'l') + ".sqlite")));
    // 241 is one past the limit. A derived name is shortened, but a name the client chose is
    // refused rather than silently changed.
    EXPECT_EQ(f.failureText(QMDaemonCommand::createDatabase(std::string(241, 'm'), QMDatabaseType::sqlite, std::nullopt,
                                                            std::nullopt, std::nullopt)),
              "\"" + std::string(241, 'm') + "\" isn't a valid SQLite database name.");
}

// Every refusal here has to come before the first side effect, so the checks at the end cover the
// records, the project's link, the .env and the events together.
TEST(QMDaemonServiceDatabaseTests, ProvisioningRefusalsChangeNothing) {
    ServiceFixture f;
    auto blog = projectAt(f.state / "blog");
    QMProjectConfiguration configuration;
    configuration.projects = {blog};
    f.start(configuration);

    auto unknown = QMUUID::random();
    EXPECT_EQ(f.failureText(QMDaemonCommand::provisionDatabase(unknown, QMDatabaseType::sqlite, false, {}, {})),
              "No project matching '" + unknown.uuidString() + "'.");
    // No engine is installed in the test's state folder.
    EXPECT_EQ(f.failureText(QMDaemonCommand::provisionDatabase(blog.id, QMDatabaseType::mysql, false, {}, {})),
              "MySQL isn't installed.");
    EXPECT_EQ(f.failureText(QMDaemonCommand::provisionDatabase(blog.id, QMDatabaseType::redis, true, {}, {})),
              "Redis isn't installed.");
    // PostgreSQL isn't installed either, yet the answer is about the user name: the login is
    // checked before the engine is looked for. A line break in it must not get as far as a
    // statement sent to the engine.
    EXPECT_EQ(f.failureText(QMDaemonCommand::provisionDatabase(blog.id, QMDatabaseType::postgresql, false,
                                                               std::string("dev\nALTER"), {})),
              "\"dev\nALTER\" isn't a valid PostgreSQL user name.");
    EXPECT_TRUE(f.configuration().databases.empty());
    EXPECT_FALSE(f.configuration().projects.front().databaseID);
    // The project had no .env to begin with, so its mere existence would show that a refused
    // command had written to the project.
    EXPECT_FALSE(std::filesystem::exists(blog.path / ".env"));
    EXPECT_TRUE(f.drainEvents().empty());
}

// Engines are absent here as well, so an answer about the name or the login, rather than about a
// missing engine, proves which check runs first.
TEST(QMDaemonServiceDatabaseTests, NamesAndLoginsFromClientsAreCheckedBeforeAnEngineOrAPath) {
    ServiceFixture f;
    f.start(QMProjectConfiguration{});
    struct Case {
        std::string name;
        QMDatabaseType type;
        // No login and an empty login are different input: without one the service carries on,
        // while an empty string is refused as a user name.
        std::optional<std::string> login;
        std::string refusal;
    };
    // The 64-letter case is one past PostgreSQL's limit of 63 bytes for an identifier. A longer
    // name would be cut by the server, and the record would then name something other than what
    // exists.
    const std::vector<Case> cases = {
        {"../escape", QMDatabaseType::sqlite, {}, "\"../escape\" isn't a valid SQLite database name."},
        {"/etc/passwd", QMDatabaseType::sqlite, {}, "\"/etc/passwd\" isn't a valid SQLite database name."},
        // A name ends in the file's own name: "a12/" would make "a12/.sqlite".
        {"a12/", QMDatabaseType::sqlite, {}, "\"a12/\" isn't a valid SQLite database name."},
        {"a12/.", QMDatabaseType::sqlite, {}, "\"a12/.\" isn't a valid SQLite database name."},
        {"", QMDatabaseType::postgresql, {}, "\"\" isn't a valid PostgreSQL database name."},
        {std::string(64, 'a'), QMDatabaseType::postgresql, {},
         "\"" + std::string(64, 'a') + "\" isn't a valid PostgreSQL database name."},
        {"shop", QMDatabaseType::mysql, std::string("a\tb"), "\"a\tb\" isn't a valid MySQL user name."},
        {"shop", QMDatabaseType::postgresql, std::string(""), "\"\" isn't a valid PostgreSQL user name."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(f.failureText(QMDaemonCommand::createDatabase(c.name, c.type, std::nullopt, c.login, std::nullopt)),
                  c.refusal);
    }
    EXPECT_TRUE(f.configuration().databases.empty());
    EXPECT_FALSE(std::filesystem::exists(f.state.path().parent_path() / "escape.sqlite"));
    // Taken as a path, "a12/" would need a folder a12 inside the sqlite folder, so the absence of
    // that folder shows that no path was built from the name.
    EXPECT_FALSE(std::filesystem::exists(QMSupportDirectory::url() / "sqlite/a12"));

    // An edit is checked the same way and leaves the record as it was.
    auto created = f.send(QMDaemonCommand::createDatabase("notes", QMDatabaseType::sqlite, {}, {}, {}));
    auto* database = std::get_if<QMDaemonResult::Database>(&created.value);
    ASSERT_TRUE(database);
    auto edited = database->_0;
    // The copy returned by the service is edited, so its id matches a stored record and the update
    // gets as far as the name check.
    edited.databaseName = "../../outside";
    EXPECT_EQ(f.failureText(QMDaemonCommand::updateDatabase(edited)),
              "\"../../outside\" isn't a valid SQLite database name.");
    EXPECT_EQ(f.configuration().databases.front().databaseName, "notes");
}

// Follows one record through its whole life: created, edited, linked to a project, started and
// removed, with the exact events of the steps that publish something of interest.
TEST(QMDaemonServiceDatabaseTests, CreatingUpdatingAndRemovingASQLiteRecord) {
    ServiceFixture f;
    auto app = projectAt(f.state / "app");
    QMProjectConfiguration configuration;
    configuration.projects = {app};
    f.start(configuration);

    auto created = f.send(QMDaemonCommand::createDatabase("notes", QMDatabaseType::sqlite, {}, {}, std::string("pw")));
    auto* database = std::get_if<QMDaemonResult::Database>(&created.value);
    ASSERT_TRUE(database);
    auto notes = database->_0;
    EXPECT_EQ(notes.port, 0);
    EXPECT_FALSE(notes.username);
    EXPECT_EQ(notes.password, "pw");
    EXPECT_EQ(notes.databaseName, "notes");
    // There is no server to start, so a new SQLite record counts as running at once.
    EXPECT_EQ(notes.status, QMDatabaseStatus::running);
    auto file = QMSupportDirectory::url() / "sqlite" / "notes.sqlite";
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(caseNames(f.drainEvents()), std::vector<std::string>{"databaseChanged"});

    // A client cannot set the status or the message; credentials of a SQLite
    // record are stored as they are.
    auto edited = notes;
    edited.status = QMDatabaseStatus::error;
    edited.errorMessage = "made up";
    edited.username = "someone";
    auto updated = f.send(QMDaemonCommand::updateDatabase(edited));
    ASSERT_TRUE(std::get_if<QMDaemonResult::Database>(&updated.value));
    // The record is copied out here because the configuration that holds it is a temporary that
    // ends with this statement.
    auto kept = *stored(f.configuration(), notes.id);
    EXPECT_EQ(kept.status, QMDatabaseStatus::running);
    EXPECT_FALSE(kept.errorMessage);
    EXPECT_EQ(kept.username, "someone");
    // Built locally and never handed to the service, so its id is unknown there. An update does
    // not create the record it fails to find.
    auto stranger = record("x", QMDatabaseType::sqlite);
    EXPECT_EQ(f.failureText(QMDaemonCommand::updateDatabase(stranger)),
              "No database matching '" + stranger.id.uuidString() + "'.");
    // Drops the events of the edits above, so that the exact comparisons further down see their
    // own step alone.
    f.drainEvents();

    // Linking gives the project the record's variables, in its .env too, as
    // provisioning does; starting a SQLite record involves no engine and then
    // changes no project.
    auto linked = f.configuration().projects.front();
    linked.databaseID = notes.id;
    // The client sends nothing but the changed link; the service itself adds the variables that
    // the newly linked record calls for.
    EXPECT_EQ(f.failureText(QMDaemonCommand::updateProject(linked)), "");
    auto project = f.configuration().projects.front();
    ASSERT_TRUE(variable(project, "SQLITE_PATH"));
    EXPECT_EQ(variable(project, "SQLITE_PATH")->value, file.string());
    ASSERT_TRUE(variable(project, "DATABASE_URL"));
    // The path is absolute and begins with a slash, so the URL has three slashes in a row after
    // "sqlite:".
    EXPECT_EQ(variable(project, "DATABASE_URL")->value, "sqlite://" + file.string());
    // The .env is polled for because it may be written after the command has been answered, while
    // the variables in the configuration are there at once.
    EXPECT_TRUE(qmtest::eventually(
        [&] { return qmtest::readFile(app.path / ".env").find("SQLITE_PATH=" + file.string()) != std::string::npos; }));
    f.drainEvents();
    EXPECT_EQ(f.failureText(QMDaemonCommand::startDatabase(notes.id)), "");
    // Linking has already given the project the right values, so the start finds nothing to
    // rewrite and sends no projectsChanged.
    EXPECT_EQ(caseNames(f.drainEvents()), (std::vector<std::string>{"databaseChanged"}));

    // Removal deletes the file and the link.
    EXPECT_EQ(f.failureText(QMDaemonCommand::removeDatabase(notes.id)), "");
    // The projects are published first, without the link, and then the shorter list of databases,
    // so a client following the events doesn't see a project pointing at a record that has gone.
    EXPECT_EQ(caseNames(f.drainEvents()), (std::vector<std::string>{"projectsChanged", "databasesChanged"}));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(f.configuration().databases.empty());
    EXPECT_FALSE(f.configuration().projects.front().databaseID);
    // An unknown id still answers ok and publishes the list.
    EXPECT_EQ(f.failureText(QMDaemonCommand::removeDatabase(QMUUID::random())), "");
    EXPECT_EQ(caseNames(f.drainEvents()), std::vector<std::string>{"databasesChanged"});
}

// Forgetting takes records and links out of the configuration. Unlike removal, which publishes the
// list even for an unknown id, it stays silent when no id matches.
TEST(QMDaemonServiceDatabaseTests, ForgettingKeepsTheDataAndUnlinkingNothingEmitsNothing) {
    ServiceFixture f;
    auto app = projectAt(f.state / "app");
    auto kept = record("kept", QMDatabaseType::sqlite);
    auto gone = record("gone", QMDatabaseType::sqlite);
    // Linked to the record that will be forgotten, so the test can see the link being cleared
    // along with it.
    app.databaseID = gone.id;
    QMProjectConfiguration configuration;
    configuration.projects = {app};
    configuration.databases = {kept, gone};
    f.start(configuration);

    EXPECT_EQ(f.failureText(QMDaemonCommand::forgetDatabases({QMUUID::random()})), "");
    QMDaemonServiceTestAccess::unlink(f, QMUUID::random());
    EXPECT_TRUE(f.drainEvents().empty());

    // An unknown id in the list is skipped and does not stop the known one from being forgotten.
    EXPECT_EQ(f.failureText(QMDaemonCommand::forgetDatabases({gone.id, QMUUID::random()})), "");
    EXPECT_EQ(caseNames(f.drainEvents()), (std::vector<std::string>{"projectsChanged", "databasesChanged"}));
    auto after = f.configuration();
    // The size is asserted first because front on an empty list is undefined.
    ASSERT_EQ(after.databases.size(), 1u);
    EXPECT_EQ(after.databases.front().id, kept.id);
    EXPECT_FALSE(after.projects.front().databaseID);
}

// The second id names a project whose links don't count as use. A database is dropped only if no
// other project links to it, and the result says whether it was dropped.
TEST(QMDaemonServiceDatabaseTests, SharedDatabasesSurviveDropAndForget) {
    ServiceFixture f;
    auto shared = record("shared", QMDatabaseType::sqlite);
    auto own = record("own", QMDatabaseType::sqlite);
    auto one = projectAt(f.state / "one");
    auto two = projectAt(f.state / "two");
    one.databaseID = shared.id;
    two.redisID = shared.id;  // either link counts
    one.redisID = own.id;
    QMProjectConfiguration configuration;
    configuration.projects = {one, two};
    configuration.databases = {shared, own};
    f.start(configuration);
    auto sqlite = QMSupportDirectory::url() / "sqlite";
    std::filesystem::create_directories(sqlite);
    // The records went straight into the configuration, so their files have to be put in place by
    // hand for the test to see which one is deleted.
    qmtest::writeFile(sqlite / "shared.sqlite", "data");
    qmtest::writeFile(sqlite / "own.sqlite", "data");

    // Project one is left out of the count, but project two still links the record through its
    // Redis link, so both record and file stay.
    EXPECT_FALSE(QMDaemonServiceTestAccess::dropAndForget(f, shared.id, one.id));
    EXPECT_TRUE(std::filesystem::exists(sqlite / "shared.sqlite"));
    // Having no id, or an id that no record has, is no error: there is nothing to drop, and the
    // answer is false.
    EXPECT_FALSE(QMDaemonServiceTestAccess::dropAndForget(f, std::nullopt, one.id));
    EXPECT_FALSE(QMDaemonServiceTestAccess::dropAndForget(f, QMUUID::random(), one.id));
    // The only link to this record comes from the excluded project, so nothing else uses it: its
    // file is deleted and its record removed.
    EXPECT_TRUE(QMDaemonServiceTestAccess::dropAndForget(f, own.id, one.id));
    EXPECT_FALSE(std::filesystem::exists(sqlite / "own.sqlite"));
    ASSERT_EQ(f.configuration().databases.size(), 1u);
    EXPECT_EQ(f.configuration().databases.front().id, shared.id);
    // The method changes the configuration without publishing anything, unlike the remove and
    // forget commands; code that calls it must send the events it needs itself.
    EXPECT_TRUE(f.drainEvents().empty());
}

// Three records share the MySQL engine and one belongs to PostgreSQL, which shows both limits of a
// change: it stays within its engine, and it leaves a sibling's error and message alone.
TEST(QMDaemonServiceDatabaseTests, EngineStopsAndFailedStartsLeaveErroredSiblingsAlone) {
    ServiceFixture f;
    auto running = record("a", QMDatabaseType::mysql, QMDatabaseStatus::running);
    auto broken = record("b", QMDatabaseType::mysql, QMDatabaseStatus::error, "disk full");
    auto stopped = record("c", QMDatabaseType::mysql);
    auto other = record("d", QMDatabaseType::postgresql, QMDatabaseStatus::running);
    QMProjectConfiguration configuration;
    configuration.databases = {running, broken, stopped, other};
    f.start(configuration);

    // The engine is not running: stopping it succeeds; only records that change are sent.
    EXPECT_EQ(f.failureText(QMDaemonCommand::stopEngine(QMDatabaseType::mysql)), "");
    auto events = f.drainEvents();
    // Of the four records only the running MySQL one changes. The stopped one already has the
    // right status, the broken one keeps its error, and the PostgreSQL one belongs to another
    // engine.
    ASSERT_EQ(events.size(), 1u);
    auto after = f.configuration();
    EXPECT_EQ(stored(after, running.id)->status, QMDatabaseStatus::stopped);
    EXPECT_EQ(stored(after, broken.id)->status, QMDatabaseStatus::error);
    EXPECT_EQ(stored(after, broken.id)->errorMessage, "disk full");
    EXPECT_EQ(stored(after, other.id)->status, QMDatabaseStatus::running);

    // A start that fails marks only the started record.
    auto failure = f.failureText(QMDaemonCommand::startDatabase(stopped.id));
    // MySQL isn't installed here, so the start must fail. The wording is left open, and the text
    // is compared below with the one stored in the record.
    EXPECT_FALSE(failure.empty());
    after = f.configuration();
    EXPECT_EQ(stored(after, stopped.id)->status, QMDatabaseStatus::error);
    // The client's answer and the record's message are the same text, so the reason can still be
    // read from the record later.
    EXPECT_EQ(stored(after, stopped.id)->errorMessage, failure);
    EXPECT_EQ(stored(after, broken.id)->errorMessage, "disk full");
    EXPECT_EQ(stored(after, running.id)->status, QMDatabaseStatus::stopped);
    // A failed start still publishes the record, because its status and message have changed.
    EXPECT_EQ(caseNames(f.drainEvents()), std::vector<std::string>{"databaseChanged"});

    auto unknown = QMUUID::random();
    // An unknown id is an error for a stop, whereas for a removal it is answered as success.
    EXPECT_EQ(f.failureText(QMDaemonCommand::stopDatabase(unknown)),
              "No database matching '" + unknown.uuidString() + "'.");
}

// The database is found through the URL in the project's .env: if a record names the same file the
// project is linked to it, otherwise a record is added.
TEST(QMDaemonServiceDatabaseTests, RegisteringAFolderAdoptsTheDatabasesItsEnvNames) {
    ServiceFixture f;
    auto known = record("notes", QMDatabaseType::sqlite);
    QMProjectConfiguration configuration;
    configuration.databases = {known};
    f.start(configuration);
    auto sqlite = QMSupportDirectory::url() / "sqlite";
    std::filesystem::create_directories(sqlite);
    qmtest::writeFile(sqlite / "notes.sqlite", "");
    qmtest::writeFile(sqlite / "fresh.sqlite", "");

    // Gives each registration its own copy of a fixture project, then writes the .env that matters
    // to the test. The copy fails if the target already has the same files, so names must not be
    // repeated.
    auto copyApp = [&](const std::string& name, const std::string& env) {
        auto app = f.state / name;
        std::filesystem::copy(qmtest::fixturesDir() / "projects/hello-vapor", app,
                              std::filesystem::copy_options::recursive);
        qmtest::writeFile(app / ".env", env);
        return app;
    };

    // A database the configuration holds is linked, not added again: the file
    // the URL names is the record's.
    auto first = projectFromResult(f.send(QMDaemonCommand::addProject(
        copyApp("one", "DATABASE_URL=sqlite://" + (sqlite / "notes.sqlite").string() + "\n").string())));
    EXPECT_EQ(first.databaseID, known.id);
    // No databasesChanged here: linking to a record that exists leaves the list of databases as it
    // was.
    EXPECT_EQ(caseNames(f.drainEvents()), std::vector<std::string>{"projectsChanged"});

    // A new one is added, and the list is published before the projects.
    auto second = projectFromResult(f.send(QMDaemonCommand::addProject(
        copyApp("two", "DATABASE_URL=sqlite://" + (sqlite / "fresh.sqlite").string() + "\n").string())));
    EXPECT_EQ(caseNames(f.drainEvents()), (std::vector<std::string>{"databasesChanged", "projectsChanged"}));
    auto after = f.configuration();
    ASSERT_EQ(after.databases.size(), 2u);
    // A new record goes to the end of the list, after the one configured at the start.
    EXPECT_EQ(second.databaseID, after.databases.back().id);
    // A file in the daemon's own sqlite folder is recorded by its bare name, without folder or
    // extension. A file elsewhere is recorded by its absolute path, as the test of a project's own
    // file shows.
    EXPECT_EQ(engineNameOf(after.databases.back()), "fresh");
}

// Starting the database makes the service compare its values with the variables of linked
// projects. Three projects cover the cases: linked with old values, linked with matching ones, and
// not linked.
TEST(QMDaemonServiceDatabaseTests, ADatabaseChangeRewritesOnlyTheLinkedProjectsWhoseValuesDiffer) {
    ServiceFixture f;
    auto notes = record("notes", QMDatabaseType::sqlite);
    const auto file = (QMSupportDirectory::url() / "sqlite" / "notes.sqlite").string();
    auto stale = projectAt(f.state / "stale");
    stale.databaseID = notes.id;
    // One variable is on and has a comment, the other is off, so the test can check that an update
    // replaces the value and nothing else.
    stale.environmentVariables = {
        QMEnvironmentVariable{QMUUID::random(), "SQLITE_PATH", "old.sqlite", std::string("where the data lives"), true},
        QMEnvironmentVariable{QMUUID::random(), "DATABASE_URL", "sqlite://old.sqlite", std::nullopt, false}};
    auto current = projectAt(f.state / "current");
    // Linked through the Redis link instead, so this project is among those compared, and it is
    // the matching values that spare it a rewrite.
    current.redisID = notes.id;
    current.environmentVariables = {
        QMEnvironmentVariable{QMUUID::random(), "SQLITE_PATH", file, std::nullopt, true},
        QMEnvironmentVariable{QMUUID::random(), "DATABASE_URL", "sqlite://" + file, std::nullopt, true}};
    auto unrelated = projectAt(f.state / "unrelated");
    QMProjectConfiguration configuration;
    configuration.projects = {stale, current, unrelated};
    configuration.databases = {notes};
    f.start(configuration);

    ASSERT_EQ(f.failureText(QMDaemonCommand::startDatabase(notes.id)), "");
    // The record is published before the projects that were rewritten because of it.
    EXPECT_EQ(caseNames(f.drainEvents()), (std::vector<std::string>{"databaseChanged", "projectsChanged"}));
    auto after = f.configuration();
    const auto& changed = after.projects.at(0);
    ASSERT_EQ(changed.environmentVariables.size(), 2u);
    EXPECT_EQ(changed.environmentVariables[0].value, file);
    EXPECT_EQ(changed.environmentVariables[0].comment, "where the data lives");
    // The id is unchanged, so the variable was updated in place and not deleted and added anew.
    EXPECT_EQ(changed.environmentVariables[0].id, stale.environmentVariables[0].id);
    // A turned-off variable gets the new value and stays off.
    EXPECT_EQ(changed.environmentVariables[1].value, "sqlite://" + file);
    EXPECT_FALSE(changed.environmentVariables[1].isEnabled);
    // In the .env a variable's comment becomes a "# " line directly above it, so the two are
    // searched for as one string.
    auto env = qmtest::readFile(stale.path / ".env");
    EXPECT_NE(env.find("# where the data lives\nSQLITE_PATH=" + file), std::string::npos) << env;
    // Projects whose values match, or that link nothing, are not written.
    EXPECT_EQ(after.projects.at(1).environmentVariables, current.environmentVariables);
    // Neither project had a .env, so a missing file proves that nothing was written, not even the
    // same values again.
    EXPECT_FALSE(std::filesystem::exists(current.path / ".env"));
    EXPECT_FALSE(std::filesystem::exists(unrelated.path / ".env"));
}

// Choosing a free name and storing the record must not let another command in between with the
// same choice: four requests for one project could otherwise all settle on "blog".
TEST(QMDaemonServiceDatabaseTests, ProvisioningsAtTheSameTimeNeverShareADatabase) {
    ServiceFixture f;
    auto blog = projectAt(f.state / "blog");
    blog.name = "blog";
    QMProjectConfiguration configuration;
    configuration.projects = {blog};
    f.start(configuration);

    std::vector<std::future<QMDaemonResult>> pending;
    // All four are started before the first result is awaited, so they can overlap; sending them
    // one by one would only repeat the sequential case.
    for (int i = 0; i < 4; ++i)
        pending.push_back(boost::asio::co_spawn(
            f.io, f.service->handle(QMDaemonCommand::provisionDatabase(blog.id, QMDatabaseType::sqlite, false)),
            boost::asio::use_future));
    // Getting a result blocks until it is there and rethrows an exception from the handler; an
    // answer that isn't a project is recorded as a failure.
    for (auto& result : pending) projectFromResult(result.get());
    // A set, because the order in which the four finish is open. A shared name would collapse into
    // one entry, and the comparison would fail.
    std::set<std::string> names;
    for (const auto& d : f.configuration().databases) names.insert(engineNameOf(d));
    EXPECT_EQ(names, (std::set<std::string>{"blog", "blog_2", "blog_3", "blog_4"}));
}

// Creating a database by an absolute path is refused, but a record that already holds such a path,
// for example an imported one, must stay editable.
TEST(QMDaemonServiceDatabaseTests, AnSQLiteRecordMayNameAFileByItsAbsolutePath) {
    ServiceFixture f;
    auto imported = record("/srv/data/app.sqlite", QMDatabaseType::sqlite);
    QMProjectConfiguration configuration;
    configuration.databases = {imported};
    f.start(configuration);

    auto edited = imported;
    // Leaves the path alone, so the edit shows that the stored name passes the check again when
    // something else changes.
    edited.password = "new";
    EXPECT_EQ(f.failureText(QMDaemonCommand::updateDatabase(edited)), "");
    EXPECT_EQ(f.configuration().databases.front().password, "new");
    // Being absolute isn't enough: this path resolves to /etc/x, outside the folder it seems to be
    // in. The answer calls the name invalid rather than saying that the database keeps its name,
    // so validity is checked before renaming.
    edited.databaseName = "/srv/data/../../etc/x";
    EXPECT_EQ(f.failureText(QMDaemonCommand::updateDatabase(edited)),
              "\"/srv/data/../../etc/x\" isn't a valid SQLite database name.");
    EXPECT_EQ(f.configuration().databases.front().databaseName, "/srv/data/app.sqlite");
}

// A record names its database by its engine and its name there: an edit of
// either is refused in words, and nothing changes (the next start would make
// an empty database and point the app at it, the data left without a record).
TEST(QMDaemonServiceDatabaseTests, AnEditThatWouldNameAnotherDatabaseIsRefusedInWords) {
    ServiceFixture f;
    const auto shop = record("shop", QMDatabaseType::postgresql);
    const auto orders = record("orders", QMDatabaseType::mysql);
    const auto notes = record("notes", QMDatabaseType::sqlite);
    // A Redis record has no database name of its own here, so its shown name is free to change,
    // unlike that of the PostgreSQL record without one.
    auto cache = record("cache", QMDatabaseType::redis);
    cache.databaseName.reset();
    auto legacy = record("legacy", QMDatabaseType::postgresql);
    legacy.databaseName.reset();  // stored before records kept the engine's name apart
    QMProjectConfiguration configuration;
    configuration.databases = {shop, orders, notes, cache, legacy};
    f.start(configuration);

    // Shared ending of the refusals for a changed name; the part before it names the engine and
    // the database.
    const std::string renaming = " isn't supported, and the record alone would name a database without its data. "
                                 "Make a new database of the name you want and copy the data into it.";
    struct Case {
        const char* title;
        QMDatabase before;
        std::function<void(QMDatabase&)> edit;
        std::string refusal;  // empty: taken
    };
    // The refusals quote the stored name, not the one asked for: changing orders to orders2 is
    // answered with "orders". For the legacy record the fallback makes the shown name the
    // database's name, so changing it counts as renaming.
    const Case cases[] = {
        {"another name in PostgreSQL", shop, [](QMDatabase& d) { d.databaseName = "shop_v2"; },
         "The PostgreSQL database \u201Cshop\u201D keeps its name: renaming it in PostgreSQL" + renaming},
        {"another name in MySQL", orders, [](QMDatabase& d) {
             d.name = "orders2";
             d.databaseName = "orders2";
         },
         "The MySQL database \u201Corders\u201D keeps its name: renaming it in MySQL" + renaming},
        {"another SQLite file", notes, [](QMDatabase& d) { d.databaseName = "notes2"; },
         "The SQLite database \u201Cnotes\u201D keeps its name: renaming it in SQLite" + renaming},
        {"a legacy record's name, which is its database's", legacy, [](QMDatabase& d) { d.name = "Legacy"; },
         "The PostgreSQL database \u201Clegacy\u201D keeps its name: renaming it in PostgreSQL" + renaming},
        {"another engine", shop, [](QMDatabase& d) { d.type = QMDatabaseType::mysql; },
         "The database \u201Cshop\u201D stays a PostgreSQL database: its data can't move to another engine by "
         "changing its record. Make a new database of the other engine and copy the data into it."},
        {"the name shown alone", shop, [](QMDatabase& d) { d.name = "Shop (live)"; }, ""},
        {"a Redis record's name, which is only shown", cache, [](QMDatabase& d) { d.name = "Cache"; }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // Each edit starts from what the service holds now, not from the record built above, so
        // the comparison below isn't upset by a change the service made itself.
        auto edited = *stored(f.configuration(), c.before.id);
        const auto kept = edited;
        c.edit(edited);
        // Empties the queue before the edit, so that the check after a refusal sees events of this
        // edit alone.
        f.drainEvents();
        EXPECT_EQ(f.failureText(QMDaemonCommand::updateDatabase(edited)), c.refusal);
        if (c.refusal.empty()) {
            // The whole record is compared, so an accepted edit must be stored without touching
            // other fields.
            EXPECT_EQ(*stored(f.configuration(), c.before.id), edited);
        } else {
            EXPECT_EQ(*stored(f.configuration(), c.before.id), kept);
            EXPECT_TRUE(f.drainEvents().empty());
        }
    }
}

// A hard link to another record's file that appears while a new SQLite
// database is made (between the daemon's check and the file's creation) is
// found when the file is there: the new record is refused, never stored
// beside the one whose file it names.
TEST(QMDaemonServiceDatabaseTests, ALinkToAnotherRecordsFileMadeDuringACreateIsRefused) {
    ServiceFixture f;
    f.start(QMProjectConfiguration());
    auto first = f.send(QMDaemonCommand::createDatabase("first", QMDatabaseType::sqlite, {}, {}, {}));
    ASSERT_TRUE(std::get_if<QMDaemonResult::Database>(&first.value));
    const auto folder = QMSupportDirectory::url() / "sqlite";
    const auto firstFile = folder / "first.sqlite";
    const auto secondFile = folder / "second.sqlite";
    // Two names with the same inode are one file; both lie in one folder, so the device needn't be
    // compared. A file that can't be read gives 0, which is no match for the first file's number.
    const auto inode = [](const std::filesystem::path& file) {
        struct stat status {};
        return ::stat(file.c_str(), &status) == 0 ? status.st_ino : ino_t(0);
    };
    // A fixed seed gives the same series of delays on every run, though how the two threads meet
    // still varies.
    std::mt19937 random(7);
    // The linker thread writes it and the test reads it after joining that thread, so it needs no
    // lock.
    int linkedFirst = 0;
    for (int attempt = 0; attempt < 300; ++attempt) {
        // The link is made at some moment around the create: before it (the
        // first check refuses), within it, or after the file exists (then the
        // link fails and the new file is its own).
        const auto delay = std::chrono::microseconds(random() % 1500);
        std::thread linker([&] {
            // Busy waiting, because a sleep can overrun by more than these delays, which stay
            // under 1.5 milliseconds, and would miss the moment of the create.
            const auto until = std::chrono::steady_clock::now() + delay;
            while (std::chrono::steady_clock::now() < until) {
            }
            // A hard link fails when the target name exists, so it can't replace a file the
            // service has already made. Only links that succeeded are counted.
            if (::link(firstFile.c_str(), secondFile.c_str()) == 0) ++linkedFirst;
        });
        auto answer = f.send(QMDaemonCommand::createDatabase("second", QMDatabaseType::sqlite, {}, {}, {}));
        // After the join the link has either been made or failed, so the checks below see a state
        // that no longer changes.
        linker.join();
        const auto* made = std::get_if<QMDaemonResult::Database>(&answer.value);
        if (made) {
            EXPECT_NE(inode(secondFile), inode(firstFile)) << "a second record names the first record's file";
            // Removing the record through the service frees the name and deletes its file, so the
            // next attempt starts afresh.
            ASSERT_EQ(f.failureText(QMDaemonCommand::removeDatabase(made->_0.id)), "");
        }
        // After a refusal the link may be left over. Removing one name of a hard-linked file
        // leaves the data under its other name, and a missing file is no error here.
        std::filesystem::remove(secondFile);
        // Whatever the outcome, only the first record is left, so a refused create has stored
        // nothing.
        ASSERT_EQ(f.configuration().databases.size(), 1u);
    }
    // Makes sure the links were sometimes made in time; if every one had come too late, the loop
    // would pass without having tested anything.
    EXPECT_GT(linkedFirst, 0);
    // The first record's file was never touched.
    EXPECT_TRUE(std::filesystem::exists(firstFile));
}

// With config.json unwritable (a full disk), a change that already happened to
// a database (one made or deleted) is answered as a failure that says so: the
// configuration keeps saying what is true, and the next save writes it. A
// change of the records alone is taken back.
TEST(QMDaemonServiceDatabaseTests, DatabaseChangesThatCannotBeSavedAreAnsweredAsFailuresThatSayWhatHappened) {
    ServiceFixture f;
    auto app = projectAt(f.state / "app");
    QMProjectConfiguration configuration;
    configuration.projects = {app, projectAt(f.state / "other", 8081)};
    f.start(configuration);
    // Reads the file anew through its own persistence service, so it shows what is on disk and not
    // what the running service holds in memory.
    const auto saved = [&] { return QMPersistenceService(f.state / "scratch/config.json").load(); };
    auto made = f.send(QMDaemonCommand::createDatabase("kept", QMDatabaseType::sqlite, {}, {}, {}));
    ASSERT_TRUE(std::get_if<QMDaemonResult::Database>(&made.value));
    const auto kept = std::get<QMDaemonResult::Database>(made.value)._0;
    f.drainEvents();
    const auto notesFile = QMSupportDirectory::url() / "sqlite" / "notes.sqlite";
    // Checks how the message begins and ends, and leaves open the cause in the brackets, which
    // comes from the failed write.
    const auto unsaved = [](const std::string& failure, const std::string& done) {
        EXPECT_TRUE(failure.starts_with(done + ", but the configuration couldn't be saved (")) << failure;
        EXPECT_TRUE(failure.ends_with("); it is saved with the next change that can be.")) << failure;
    };
    {
        // The limit holds until the end of this block, so every save in it fails while the earlier
        // config.json stays readable.
        FileSizeLimit full(200);
        unsaved(f.failureText(QMDaemonCommand::createDatabase("notes", QMDatabaseType::sqlite, {}, {}, {})),
                "The database \u201Cnotes\u201D was made");
        EXPECT_TRUE(std::filesystem::exists(notesFile));
        EXPECT_EQ(caseNames(f.drainEvents()), std::vector<std::string>{"databaseChanged"});
        // The record stays although it couldn't be saved, because its file exists; taking it back
        // would leave data that no record names.
        ASSERT_EQ(f.configuration().databases.size(), 2u);
        const auto notes = f.configuration().databases[1];

        // The file is already deleted, so the record can't be restored either: memory now holds
        // notes alone, while the file on disk still names kept.
        unsaved(f.failureText(QMDaemonCommand::removeDatabase(kept.id)), "The database \u201Ckept\u201D was deleted");
        EXPECT_EQ(f.configuration().databases, std::vector<QMDatabase>{notes});

        // Forgetting touches no data, so it can be undone in full. The answer is therefore a plain
        // failure, and the record is back.
        const auto failure = f.failureText(QMDaemonCommand::forgetDatabases({notes.id}));
        EXPECT_TRUE(failure.starts_with("Couldn't save the configuration: ")) << failure;
        EXPECT_EQ(f.configuration().databases, std::vector<QMDatabase>{notes});
        // On disk is still the state from before the limit: kept is there although it was deleted,
        // and notes is missing although it was made.
        ASSERT_EQ(saved().databases.size(), 1u);
        EXPECT_EQ(saved().databases[0].id, kept.id);
    }
    // The next change that is saved writes all of it.
    EXPECT_EQ(f.failureText(QMDaemonCommand::setEnvVar(app.id, "A", "1")), "");
    // The variable set above has nothing to do with databases, but a save writes the whole
    // configuration, so the earlier creation and deletion reach the disk with it.
    ASSERT_EQ(saved().databases.size(), 1u);
    EXPECT_EQ(saved().databases[0].id, f.configuration().databases[0].id);
}

// A change answered as made but not saved is saved as soon as a save can
// succeed: by the tries the service repeats while it runs, or at the latest
// by its shutdown.
TEST(QMDaemonServiceDatabaseTests, AChangeThatCouldNotBeSavedIsSavedOnceItCanBe) {
    for (const bool retried : {true, false}) {
        SCOPED_TRACE(retried ? "saved by a later try" : "saved at shutdown");
        ServiceFixture f;
        auto options = f.options();
        options.configuration = QMProjectConfiguration{};
        options.persistence = std::make_shared<QMPersistenceService>(f.state / "scratch/config.json");
        // With 20 ms a later try comes soon after the limit is lifted. With 24 hours none falls
        // within the test, so on that pass only the shutdown can have saved the change.
        options.saveRetryInterval = retried ? std::chrono::milliseconds(20) : std::chrono::milliseconds(24h);
        f.start(std::move(options));
        const auto savedNames = [&] {
            std::vector<std::string> names;
            for (const auto& d : QMPersistenceService(f.state / "scratch/config.json").load().databases)
                names.push_back(d.name);
            return names;
        };
        EXPECT_EQ(f.failureText(QMDaemonCommand::createDatabase("first", QMDatabaseType::sqlite)), "");
        {
            FileSizeLimit full(200);
            const auto failure = f.failureText(QMDaemonCommand::createDatabase("notes", QMDatabaseType::sqlite));
            EXPECT_TRUE(failure.starts_with("The database \u201Cnotes\u201D was made, but")) << failure;
            // On the first pass 100 ms spans about five retry intervals, so several tries fail
            // before the limit is lifted.
            std::this_thread::sleep_for(100ms);  // tries that fail meanwhile change nothing
        }
        const std::vector<std::string> both{"first", "notes"};
        if (retried) {
            // Polls with a generous deadline, because when the next try runs depends on the load
            // of the machine; the check after the loop reports what was saved if time runs out.
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            while (savedNames() != both && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
            EXPECT_EQ(savedNames(), both);
        } else {
            // Shows that the change was still unsaved just before the shutdown; otherwise the next
            // check would prove nothing.
            EXPECT_EQ(savedNames(), std::vector<std::string>{"first"});
            qm::runBlocking(f.io.get_executor(), f.service->shutdown());
            EXPECT_EQ(savedNames(), both);
            f.service.reset();
        }
        // Logged once when it failed and once when it was saved, not at every try.
        std::lock_guard lock(f.logMutex);
        EXPECT_EQ(std::count_if(f.logLines.begin(), f.logLines.end(),
                                [](const std::string& l) { return l.starts_with("couldn't save config.json"); }),
                  1)
            << ::testing::PrintToString(f.logLines);
    }
}

// A change to files that cannot be noted first (the state folder is full)
// is not made: the command fails and files and records stay as they were.
TEST(QMDaemonServiceDatabaseTests, AFileChangeThatCannotBeNotedFirstIsNotMade) {
    ServiceFixture f;
    auto app = projectAt(f.state / "projects" / "app");
    // A file inside the project folder, so that the checks at the end can see whether the folder
    // was left in its place.
    qmtest::writeFile(app.path / "Package.swift", "let package = Package(name: \"app\")\n");
    QMProjectConfiguration configuration;
    configuration.projects = {app};
    f.start(configuration);
    auto made = f.send(QMDaemonCommand::createDatabase("kept", QMDatabaseType::sqlite));
    ASSERT_TRUE(std::get_if<QMDaemonResult::Database>(&made.value));
    const auto kept = std::get<QMDaemonResult::Database>(made.value)._0;
    const auto sqlite = QMSupportDirectory::url() / "sqlite";
    {
        // Much tighter than the 200 used above, where the database file was still made and only
        // the configuration went unsaved. At 16 even the note written beforehand fails, so the
        // change stops before it starts.
        FileSizeLimit full(16);
        // Three kinds of file change: making a file, deleting one, and renaming a project's
        // folder.
        for (auto command : {QMDaemonCommand::createDatabase("notes", QMDatabaseType::sqlite),
                             QMDaemonCommand::removeDatabase(kept.id),
                             QMDaemonCommand::renameProject(app.id, "renamed")}) {
            const auto failure = f.failureText(command);
            // Searched for anywhere in the text, because a command may put words of its own before
            // the cause.
            EXPECT_NE(failure.find("Couldn't save the configuration: "), std::string::npos) << failure;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(sqlite / "notes.sqlite"));
    EXPECT_TRUE(std::filesystem::exists(sqlite / "kept.sqlite"));
    EXPECT_TRUE(std::filesystem::exists(app.path / "Package.swift"));
    EXPECT_FALSE(std::filesystem::exists(f.state / "projects" / "renamed"));
    const auto now = f.configuration();
    ASSERT_EQ(now.databases.size(), 1u);
    EXPECT_EQ(now.databases[0].id, kept.id);
    // The project must still point at the folder that was not renamed; a changed path would lead
    // nowhere.
    EXPECT_EQ(now.projects.at(0).path, app.path);
}

// An app's own SQLite file, named relative to its folder in its .env: the
// record follows the folder through a rename and a move, and a start keeps
// the .env's relative URL (a second checkout where the first was is never
// taken for the renamed app's database).
TEST(QMDaemonServiceDatabaseTests, AProjectsOwnSQLiteFileFollowsItsFolderAndItsRelativeURLStays) {
    ServiceFixture f;
    f.start(QMProjectConfiguration{});
    const auto app = f.state / "projects/app";
    // The recursive copy makes the target folder but not missing folders above it.
    std::filesystem::create_directories(app.parent_path());
    std::filesystem::copy(qmtest::fixturesDir() / "projects/hello-vapor", app, std::filesystem::copy_options::recursive);
    qmtest::writeFile(app / ".env", "# the app's own file\nDATABASE_URL=sqlite://db.sqlite\n");
    // The content serves as a marker: it tells this file from the other checkout's file written
    // later at the old path.
    qmtest::writeFile(app / "db.sqlite", "SQLite format 3 the app's rows");

    const auto added = projectFromResult(f.send(QMDaemonCommand::addProject(app.string())));
    ASSERT_TRUE(added.databaseID);
    // Looks the record up again on each call, so it follows the changes below; the name is
    // returned as a copy, because the configuration is a temporary.
    const auto recordNamed = [&] { return engineNameOf(*stored(f.configuration(), *added.databaseID)); };
    // The relative URL is resolved against the project's folder, and the record keeps the absolute
    // path, since a record has no folder of its own to start from.
    ASSERT_EQ(recordNamed(), (app / "db.sqlite").string());
    f.drainEvents();

    // The .env after a start: the user's line as written, whatever else the start added.
    const auto startKeepsTheRelativeURL = [&](const std::filesystem::path& folder) {
        // An ASSERT in this lambda ends the lambda alone; the test then goes on with its next
        // step.
        ASSERT_EQ(f.failureText(QMDaemonCommand::startDatabase(*added.databaseID)), "");
        const auto env = qmtest::readFile(folder / ".env");
        EXPECT_NE(env.find("# the app's own file\nDATABASE_URL=sqlite://db.sqlite\n"), std::string::npos) << env;
        // An absolute path would show as three slashes, so this catches a start that replaced the
        // relative URL with the record's path.
        EXPECT_EQ(env.find("DATABASE_URL=sqlite:///"), std::string::npos) << env;
        const auto configuration = f.configuration();
        const auto& project = configuration.projects.front();
        ASSERT_TRUE(variable(project, "DATABASE_URL"));
        EXPECT_EQ(variable(project, "DATABASE_URL")->value, "sqlite://db.sqlite");
        // What the daemon adds names the file where it is now.
        if (const auto* path = variable(project, "SQLITE_PATH")) {
            EXPECT_EQ(path->value, (folder / "db.sqlite").string());
        }
    };

    // A rename moves the folder, and the record with it.
    auto renamed = f.send(QMDaemonCommand::renameProject(added.id, "shop"));
    ASSERT_TRUE(std::get_if<QMDaemonResult::Project>(&renamed.value));
    const auto shop = f.state / "projects/shop";
    EXPECT_EQ(recordNamed(), (shop / "db.sqlite").string());
    const auto events = f.drainEvents();
    // Looks for this record's event among whatever else the rename published, without fixing the
    // order.
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const QMEvent& e) {
        auto* changed = std::get_if<QMEvent::DatabaseChanged>(&e.value);
        return changed && changed->_0.id == *added.databaseID;
    }));
    // A second checkout where the first one was is not the renamed app's database.
    qmtest::writeFile(app / "db.sqlite", "another checkout");
    startKeepsTheRelativeURL(shop);
    EXPECT_EQ(recordNamed(), (shop / "db.sqlite").string());
    // The app's rows are still in the file under the new folder, so neither the rename nor the
    // start has written over it.
    EXPECT_EQ(qmtest::readFile(shop / "db.sqlite"), "SQLite format 3 the app's rows");

    // The folder moved by hand and found again there.
    const auto moved = f.state / "elsewhere/shop";
    std::filesystem::create_directories(moved.parent_path());
    // The folder is moved behind the service's back, so its record names a missing file until the
    // project is relocated.
    std::filesystem::rename(shop, moved);
    auto relocated = f.send(QMDaemonCommand::relocateProject(added.id, moved.string()));
    ASSERT_TRUE(std::get_if<QMDaemonResult::Project>(&relocated.value));
    // The file is gone from its old place and present in the new one, so the record follows it.
    EXPECT_EQ(recordNamed(), (moved / "db.sqlite").string());
    startKeepsTheRelativeURL(moved);

    // A project found in a copy of its folder, the original still in place
    // with its file: the record keeps naming the original's file.
    std::filesystem::create_directories(f.state / "copy");
    std::filesystem::copy(moved, f.state / "copy/shop", std::filesystem::copy_options::recursive);
    // Without its own database file the copy has nothing the record could move to, while the
    // original's file is still where the record says.
    std::filesystem::remove(f.state / "copy/shop/db.sqlite");
    relocated = f.send(QMDaemonCommand::relocateProject(added.id, (f.state / "copy/shop").string()));
    ASSERT_TRUE(std::get_if<QMDaemonResult::Project>(&relocated.value));
    EXPECT_EQ(recordNamed(), (moved / "db.sqlite").string());
}
