// The database model while an owner of the services runs the engines: what
// it sends, what it shows before the owner's events arrive, and what it
// refuses; the engine grouping every sweep uses; and provisioning SQLite
// files (no engine needed) when the model runs them itself.

#include "ViewModels/Databases/QMDatabaseViewModel.hpp"

#include "Core/QMSupportDirectory.hpp"
#include "Services/Databases/Engines/QMDatabaseError.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"

#include "QMAppTestSupport.hpp"
#include "../QMAppViewModelTestSupport.hpp"
#include "QMFakeBackend.hpp"

#include <gtest/gtest.h>

namespace {

// Connects a real application state to a fake backend that records the commands it gets, so a test
// can compare what the database model sends without an engine running. The records given to the
// constructor are the owner's list, which the state holds once connected; the model then works on
// that state and commands end up in calls and sent. Tests without an owner build the plain fixture
// instead, and there the model does the work itself. The state member refers into f, so f has to
// stay declared before it.
struct Owned {
    qmtest::AppStateFixture f;
    std::shared_ptr<QMFakeBackend> backend;
    QMAppViewModel& state = *f.model;
    QMDatabaseViewModel model;

    explicit Owned(std::vector<QMDatabase> records, QMAppBackend::Form form = QMAppBackend::Form::daemon)
        : backend(std::make_shared<QMFakeBackend>(form)) {
        // Filled in before connecting, because the state takes its records from what the owner
        // reports at that moment.
        backend->status.databases = std::move(records);
        qmtest::runOnGui(state.connectToDaemon(backend));
        // Both logs are emptied after connecting, so that tests can compare them whole with what
        // the model sent.
        backend->calls.clear();
        backend->sent.clear();
    }
    // Reads the state's present copy, because the records a test holds in its own variables do not
    // follow status changes. An id the state lacks gives a default-constructed record.
    QMDatabase stored(const QMUUID& id) const {
        for (const auto& d : state.databases())
            if (d.id == id) return d;
        return {};
    }
};

}  // namespace

TEST(QMDatabaseViewModelTests, WithAnOwnerCommandsAreSentAndTheRecordShowsTheStepUnderWay) {
    auto stopped = qmtest::database("blog", QMDatabaseType::postgresql);
    // The record begins in error with a message, whatever the variable is called, so the start
    // below has two things to change: the status and the leftover message.
    stopped.status = QMDatabaseStatus::error;
    stopped.errorMessage = "earlier failure";
    auto running = qmtest::database("shop", QMDatabaseType::mysql, QMDatabaseStatus::running);
    auto file = qmtest::database("notes", QMDatabaseType::sqlite);
    // Left out of the owner's list on purpose, for the cases where the state has no copy to ask.
    auto unknown = qmtest::database("elsewhere", QMDatabaseType::redis);
    Owned o({stopped, running, file});

    qmtest::runOnGui(o.model.startDatabase(stopped, &o.state));
    EXPECT_EQ(o.stored(stopped.id).status, QMDatabaseStatus::starting);
    EXPECT_FALSE(o.stored(stopped.id).errorMessage);
    qmtest::runOnGui(o.model.stopDatabase(running, &o.state));
    EXPECT_EQ(o.stored(running.id).status, QMDatabaseStatus::stopping);
    EXPECT_EQ(o.backend->calls, (std::vector<std::string>{"startDatabase", "stopDatabase"}));

    // Ensuring asks the state's copy: running sends nothing, SQLite never
    // needs anything, a record the state lacks is judged by its own status.
    struct Case {
        QMDatabase database;
        std::vector<std::string> calls;
    } cases[] = {
        {running, {}},
        {file, {}},
        {unknown, {"startDatabase"}},
        {[&] {
             // The same unlisted record, now marked running: with no copy in the state its own
             // status decides, so nothing is sent, while the case before it sends one start.
             auto d = unknown;
             d.status = QMDatabaseStatus::running;
             return d;
         }(),
         {}},
    };
    for (auto& c : cases) {
        o.backend->calls.clear();
        // The stop above left this record at stopping, so it is set back to running; otherwise the
        // first case would not be about a running database.
        o.state.setDatabaseStatusLocally(running.id, QMDatabaseStatus::running);
        // Emptied again after the status change, so that the comparison covers
        // ensureDatabaseRunning alone.
        o.backend->calls.clear();
        qmtest::runOnGui(o.model.ensureDatabaseRunning(c.database, &o.state));
        EXPECT_EQ(o.backend->calls, c.calls) << c.database.name;
    }

    // A failed command is the owner's to report: nothing is thrown here.
    o.backend->answer = [](const QMDaemonCommand&) {
        return QMDaemonResult::failure(QMDaemonError::invalidResponse());
    };
    EXPECT_NO_THROW(qmtest::runOnGui(o.model.startDatabase(running, &o.state)));

    // Credentials go to the owner with the record.
    o.backend->answer = nullptr;
    // Earlier commands are dropped here, so that exactly one update is expected below.
    o.backend->sent.clear();
    auto renamed = running;
    renamed.username = "dev";
    qmtest::runOnGui(o.model.updateCredentials(renamed, &o.state));
    auto updates = o.backend->sentOf<QMDaemonCommand::UpdateDatabase>();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0]._0.username, "dev");

    // A refusal reaches the caller, which shows it, and the window's record
    // stays as the owner keeps it.
    o.backend->answer = [](const QMDaemonCommand&) {
        return QMDaemonResult::failure(QMDaemonError::operationFailed("a password protects all of them or none"));
    };
    // Taken at this point because the steps above changed statuses. Comparing the whole list
    // afterwards shows that the new password did not slip into the window's copy.
    const auto kept = o.state.databases();
    auto secured = running;
    secured.password = "s3cret";
    try {
        qmtest::runOnGui(o.model.updateCredentials(secured, &o.state));
        ADD_FAILURE() << "the refusal was not passed on";
    } catch (const std::exception& error) {
        // Only a part of the owner's text is looked for, so wording put around it does not matter.
        EXPECT_NE(std::string(error.what()).find("all of them or none"), std::string::npos) << error.what();
    }
    EXPECT_EQ(o.state.databases(), kept);
}

// Both ways of provisioning, with and without a project, have to throw in the daemon form. The
// record list and the command log are compared after both attempts, which shows that the refusal
// comes before a local change as well as before a command.
TEST(QMDatabaseViewModelTests, InDaemonModeProvisioningIsRefusedBeforeAnythingChanges) {
    auto blog = qmtest::database("blog", QMDatabaseType::postgresql);
    Owned o({blog});
    QMProject project = qmtest::project("Blog", 8080, "/nonexistent");
    const auto before = o.state.databases();
    for (bool standalone : {false, true}) {
        try {
            qmtest::runOnGui(standalone ? o.model.provisionStandalone(blog, &o.state)
                                        : o.model.provision(blog, project, &o.state));
            ADD_FAILURE() << "provisioning was not refused";
        } catch (const QMDaemonUnsupported& error) {
            EXPECT_STREQ(error.what(), "In-process provisioning isn't available in daemon mode yet.");
        }
    }
    EXPECT_EQ(o.state.databases(), before);
    EXPECT_TRUE(o.backend->calls.empty());

    // The call is accepted but starts no polling while an owner is connected, unlike the model
    // without an owner, which does begin.
    o.model.startHealthChecks(&o.state);
    EXPECT_FALSE(o.model.isHealthChecking()) << "the owner keeps the statuses itself";
}

// The in-process form takes the same two calls that the daemon form refuses and turns them into
// commands: CreateDatabase without a project, ProvisionDatabase with one.
TEST(QMDatabaseViewModelTests, WithTheServicesRunHereProvisioningIsTheirs) {
    auto blog = qmtest::database("blog", QMDatabaseType::sqlite);
    blog.databaseName = "blog";
    Owned o({}, QMAppBackend::Form::inProcess);
    QMProject project = qmtest::project("Blog", 8080, "/nonexistent");
    // The kind of answer has to fit the command: a database for CreateDatabase, a project for the
    // rest. The lambda holds blog and project by reference, so both must outlive the calls.
    o.backend->answer = [&](const QMDaemonCommand& command) {
        if (std::holds_alternative<QMDaemonCommand::CreateDatabase>(command.value)) return QMDaemonResult::database(blog);
        return QMDaemonResult::project(project);
    };

    // Without a project: the services create and store it.
    qmtest::runOnGui(o.model.provisionStandalone(blog, &o.state));
    auto created = o.backend->sentOf<QMDaemonCommand::CreateDatabase>();
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].name, "blog");
    EXPECT_EQ(created[0].type, QMDatabaseType::sqlite);

    // For a project: they name, create and link it; a record stored here
    // beforehand gives way to theirs.
    o.state.setDatabases({blog});
    qmtest::runOnGui(o.model.provision(blog, project, &o.state));
    auto provisioned = o.backend->sentOf<QMDaemonCommand::ProvisionDatabase>();
    ASSERT_EQ(provisioned.size(), 1u);
    EXPECT_EQ(provisioned[0].projectID, project.id);
    EXPECT_FALSE(provisioned[0].isRedis);
    // The answer carries a project and no database record, so once the local blog is removed the
    // list is empty.
    EXPECT_TRUE(o.state.databases().empty());
}

// The first record of each engine type stands for that engine, and SQLite records are passed over.
// From a, b, c, d, e the result is a, c, e: b is SQLite and d is a second PostgreSQL record. That
// d runs and a does not makes no difference; position alone decides, as the reversed pair giving d
// shows.
TEST(QMDatabaseViewModelTests, OneRecordPerEngineInTheOrderTypesFirstAppear) {
    auto pg1 = qmtest::database("a", QMDatabaseType::postgresql);
    auto file = qmtest::database("b", QMDatabaseType::sqlite);
    auto cache = qmtest::database("c", QMDatabaseType::redis);
    auto pg2 = qmtest::database("d", QMDatabaseType::postgresql, QMDatabaseStatus::running);
    auto my = qmtest::database("e", QMDatabaseType::mysql, QMDatabaseStatus::running);
    struct Case {
        std::vector<QMDatabase> list;
        std::vector<std::string> names;
    } cases[] = {
        {{}, {}},
        {{file}, {}},
        {{pg1, file, cache, pg2, my}, {"a", "c", "e"}},
        {{pg2, pg1}, {"d"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> names;
        for (const auto& d : QMDatabaseViewModel::onePerEngine(c.list)) names.push_back(d.name);
        EXPECT_EQ(names, c.names);
    }

    // Start-all starts each engine once, through its first record; stop-all
    // stops the engines whose first record runs.
    Owned o({pg1, file, cache, pg2, my});
    // PostgreSQL is started through a although d is marked running, and Redis through c. MySQL's
    // first record already runs, so two commands are sent and not three.
    qmtest::runOnGui(o.model.startAllEngines(&o.state));
    auto starts = o.backend->sentOf<QMDaemonCommand::StartDatabase>();
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].id, pg1.id);
    EXPECT_EQ(starts[1].id, cache.id);
    // With d ahead of a, PostgreSQL's first record is a running one, so it is stopped, and MySQL
    // likewise. The commands keep the order of the list.
    Owned p({pg2, pg1, my});
    qmtest::runOnGui(p.model.stopAllEngines(&p.state));
    auto stops = p.backend->sentOf<QMDaemonCommand::StopDatabase>();
    ASSERT_EQ(stops.size(), 2u);
    EXPECT_EQ(stops[0].id, pg2.id);
    EXPECT_EQ(stops[1].id, my.id);
}

// The signal tells of real changes only: the first start makes 1, the repeated start adds nothing,
// the stop makes 2 and the new start 3.
TEST(QMDatabaseViewModelTests, HealthChecksRunOnceAndStartAgainAfterAStop) {
    qmtest::AppStateFixture f;
    QMDatabaseViewModel model;
    int changes = 0;
    QObject::connect(&model, &QMDatabaseViewModel::pollingTaskChanged, [&] { ++changes; });
    model.startHealthChecks(f.model.get());
    model.startHealthChecks(f.model.get());
    EXPECT_TRUE(model.isHealthChecking());
    EXPECT_EQ(changes, 1);
    model.stopHealthChecks();
    EXPECT_FALSE(model.isHealthChecking());
    model.startHealthChecks(f.model.get());
    EXPECT_TRUE(model.isHealthChecking());
    EXPECT_EQ(changes, 3);
}

TEST(QMDatabaseViewModelTests, WithoutAnOwnerAFailedProvisioningEndsInTheRecordOrIsThrownWithoutAProject) {
    qmtest::AppStateFixture f;
    QMAppViewModel& state = *f.model;
    QMDatabaseViewModel model;
    qmtest::TempDir folder("qm-db-model");
    auto notes = qmtest::database("notes", QMDatabaseType::sqlite);
    auto escaping = qmtest::database("../outside", QMDatabaseType::sqlite);
    auto project = qmtest::project("Notes", 8080, folder.path());
    // The project is linked to notes, not to the record with the bad name, so the successful
    // provisioning at the end works on the linked pair.
    project.databaseID = notes.id;
    state.setProjects({project});
    state.setDatabases({notes, escaping});
    auto stored = [&](const QMUUID& id) {
        for (const auto& d : state.databases())
            if (d.id == id) return d;
        return QMDatabase{};
    };

    // Into a project: the record shows the failure, nothing is thrown.
    EXPECT_NO_THROW(qmtest::runOnGui(model.provision(escaping, project, &state)));
    EXPECT_EQ(stored(escaping.id).status, QMDatabaseStatus::error);
    EXPECT_EQ(stored(escaping.id).errorMessage,
              "\"../outside\" is not a valid SQLite database name: use a relative name without \"..\".");
    // If the name were joined as it stands to a folder directly below the support directory, its
    // ".." would lead to this path.
    EXPECT_FALSE(std::filesystem::exists(QMSupportDirectory::url() / "outside.sqlite"));

    // Without one: thrown, and no record is added.
    auto standalone = qmtest::database("../elsewhere", QMDatabaseType::sqlite);
    EXPECT_THROW(qmtest::runOnGui(model.provisionStandalone(standalone, &state)), QMDatabaseError);
    // Still the two records set at the beginning; the refused one was not added.
    EXPECT_EQ(state.databases().size(), 2u);

    // A good one runs and hands the project its file, keeping what it held.
    qmtest::runOnGui(model.provision(notes, project, &state));
    EXPECT_EQ(stored(notes.id).status, QMDatabaseStatus::running);
    const auto& variables = state.projects().front().environmentVariables;
    ASSERT_FALSE(variables.empty());
    EXPECT_EQ(variables.front().key, "SQLITE_PATH");
    // The variable's value is the path of the file itself, so this ties what the project was told
    // to what is on disk.
    EXPECT_TRUE(std::filesystem::exists(variables.front().value)) << variables.front().value;

    // Ensuring a SQLite database asks nothing and changes nothing.
    const auto before = state.databases();
    // The record is still in error from the first step, yet ensuring it neither tries again nor
    // clears the message.
    qmtest::runOnGui(model.ensureDatabaseRunning(stored(escaping.id), &state));
    EXPECT_EQ(state.databases(), before);
}
