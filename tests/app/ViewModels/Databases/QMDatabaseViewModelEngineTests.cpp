// The database model driving the distribution's real PostgreSQL itself (no
// owner of the services), run as an unprivileged user in the test's own state
// folder on free ports: provisioning into a project, the records of one
// engine moving together, the health pass seeing an engine stopped from
// outside, and a port change reaching the linked project's variables.

#include "ViewModels/Databases/QMDatabaseViewModel.hpp"

#include "Core/Process/QMSubprocess.hpp"
#include "Services/Databases/Catalogue/QMServiceRegistry.hpp"
#include "Services/Databases/Engines/QMDatabaseError.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"

#include "QMAppTestSupport.hpp"
#include "../QMAppViewModelTestSupport.hpp"
#include "QMEngineTestUser.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

namespace {

using namespace std::chrono_literals;

const bool leftRoot = qmtest::EngineTestUser::leaveRoot();

std::optional<std::string> variable(const QMProject& project, const std::string& key) {
    for (const auto& v : project.environmentVariables)
        if (v.key == key) return v.value;
    return std::nullopt;
}

// PostgreSQL's server process, from its PID file; none when it does not run.
std::optional<pid_t> postmaster() {
    std::ifstream file(QMSupportDirectory::url() / "postgresql/data/postmaster.pid");
    long pid = 0;
    if (!(file >> pid) || pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) return std::nullopt;
    return static_cast<pid_t>(pid);
}

// Stops PostgreSQL behind the model's back (a fast shutdown) and waits for it.
bool stopFromOutside() {
    auto pid = postmaster();
    if (!pid) return false;
    ::kill(*pid, SIGINT);
    return qmtest::runUntil([&] { return ::kill(*pid, 0) != 0; }, 20s);
}

struct Engine {
    qmtest::AppStateFixture f;
    QMAppViewModel& state = *f.model;
    QMDatabaseViewModel model;
    std::optional<QMInstalledService> installed;
    std::string missing;

    Engine() { installed = qmtest::EngineTestUser::installLinked(QMDatabaseType::postgresql, missing); }
    // The engine goes with the test, whatever its outcome.
    ~Engine() { stopFromOutside(); }

    QMDatabase stored(const QMUUID& id) const {
        for (const auto& d : state.databases())
            if (d.id == id) return d;
        return {};
    }
    QMProject project(const QMUUID& id) const {
        for (const auto& p : state.projects())
            if (p.id == id) return p;
        return {};
    }
    bool connects(const QMProject& project) const {
        const auto url = variable(project, "DATABASE_URL");
        if (!url) return false;
        const auto result = QMSubprocess::runSynchronously(installed->binaryURL("psql"),
                                                           {*url, "-X", "-tA", "-c", "select 1"}, std::nullopt,
                                                           {{"PGPASSFILE", "/dev/null"}}, true, 60);
        return result.status == 0 && result.output == "1\n";
    }
};

}  // namespace

TEST(QMDatabaseViewModelEngineTests, ProvisionStartStopAndTheHealthPassFollowTheRealEngine) {
    Engine e;
    if (!e.installed) GTEST_SKIP() << "PostgreSQL: " << e.missing;
    qmtest::TempDir folder("qm-db-model");
    auto blog = qmtest::project("Blog", 8080, folder.path());
    auto record = qmtest::database("blog", QMDatabaseType::postgresql);
    record.port = 1;  // the engine's own port replaces it
    blog.databaseID = record.id;
    blog.environmentVariables.push_back({QMUUID::random(), "DB_HOST", "db.example"});
    auto failed = qmtest::database("other", QMDatabaseType::postgresql, QMDatabaseStatus::error);
    failed.errorMessage = "earlier failure";
    auto busy = qmtest::database("busy", QMDatabaseType::postgresql, QMDatabaseStatus::starting);
    auto notes = qmtest::database("notes", QMDatabaseType::sqlite);
    e.state.setProjects({blog});
    e.state.setDatabases({record, failed, busy, notes});

    // Provisioning creates the database and hands the project the variables
    // it lacks; a variable it holds already stays as it was.
    qmtest::runOnGui(e.model.provision(record, blog, &e.state), 120s);
    ASSERT_EQ(e.stored(record.id).status, QMDatabaseStatus::running) << e.stored(record.id).errorMessage.value_or("");
    EXPECT_EQ(e.stored(record.id).port, QMServiceRegistry().service(QMDatabaseType::postgresql)->port);
    auto provisioned = e.project(blog.id);
    EXPECT_EQ(variable(provisioned, "DB_HOST"), "db.example");
    EXPECT_EQ(variable(provisioned, "DB_NAME"), "blog");
    EXPECT_TRUE(e.connects(provisioned));
    EXPECT_TRUE(e.state.enginePortMoves().empty()) << "a new database's first port is no move";

    // The health pass: a record in error whose engine runs becomes running, a
    // record under way and a SQLite record are left alone.
    e.model.setHealthCheckInterval(200ms);
    e.model.startHealthChecks(&e.state);
    ASSERT_TRUE(qmtest::runUntil([&] { return e.stored(failed.id).status == QMDatabaseStatus::running; }, 10s));
    EXPECT_FALSE(e.stored(failed.id).errorMessage);
    EXPECT_EQ(e.stored(busy.id).status, QMDatabaseStatus::starting);
    EXPECT_EQ(e.stored(notes.id), notes);

    // An engine stopped behind the model's back is seen by the next pass.
    ASSERT_TRUE(stopFromOutside());
    ASSERT_TRUE(qmtest::runUntil([&] { return e.stored(record.id).status == QMDatabaseStatus::stopped; }, 10s));
    EXPECT_EQ(e.stored(failed.id).status, QMDatabaseStatus::stopped);
    e.model.stopHealthChecks();

    // The engine is set to another port: a start shows it on the record, on
    // the engine's other records and in the linked project's variables, which
    // now follow the engine; no port was taken, so no move is told.
    const auto before = e.stored(record.id).port;
    const auto moved = qmtest::freeTCPPort();
    QMServiceRegistry().setPort(moved, QMDatabaseType::postgresql);
    e.state.setDatabaseStatusLocally(failed.id, QMDatabaseStatus::error);
    qmtest::runOnGui(e.model.startDatabase(e.stored(record.id), &e.state), 120s);
    ASSERT_EQ(e.stored(record.id).status, QMDatabaseStatus::running) << e.stored(record.id).errorMessage.value_or("");
    EXPECT_EQ(e.stored(record.id).port, moved);
    const auto synced = e.project(blog.id);
    EXPECT_EQ(variable(synced, "DB_PORT"), std::to_string(moved));
    EXPECT_NE(variable(synced, "DATABASE_URL").value_or("").find(":" + std::to_string(moved) + "/"), std::string::npos)
        << variable(synced, "DATABASE_URL").value_or("");
    EXPECT_EQ(variable(synced, "DB_HOST"), "127.0.0.1");
    EXPECT_TRUE(e.connects(synced));
    EXPECT_EQ(e.stored(failed.id).status, QMDatabaseStatus::running) << "the engine's other records follow a start";
    EXPECT_EQ(e.stored(failed.id).port, moved);
    EXPECT_TRUE(e.state.enginePortMoves().empty()) << before << " was never taken";

    // A stop moves the engine's records too, except one in error.
    auto erred = e.stored(failed.id);
    erred.status = QMDatabaseStatus::error;
    erred.errorMessage = "kept";
    e.state.updateDatabase(erred);
    qmtest::runOnGui(e.model.stopDatabase(e.stored(record.id), &e.state), 60s);
    EXPECT_EQ(e.stored(record.id).status, QMDatabaseStatus::stopped);
    EXPECT_EQ(e.stored(failed.id).status, QMDatabaseStatus::error);
    EXPECT_EQ(e.stored(failed.id).errorMessage, "kept");
    EXPECT_FALSE(postmaster());
}

TEST(QMDatabaseViewModelEngineTests, ProvisioningAnEngineThatIsNotInstalledIsRefused) {
    qmtest::AppStateFixture f;
    QMDatabaseViewModel model;
    auto record = qmtest::database("cache", QMDatabaseType::redis);
    f.model->setDatabases({record});
    for (bool standalone : {false, true}) {
        try {
            qmtest::runOnGui(standalone ? model.provisionStandalone(record, f.model.get())
                                        : model.provision(record, QMProject{}, f.model.get()));
            ADD_FAILURE() << "provisioning went ahead without the engine";
        } catch (const QMDatabaseError& error) {
            EXPECT_EQ(error.kind(), QMDatabaseError::Kind::serviceNotInstalled);
        }
    }
    EXPECT_EQ(f.model->databases(), std::vector<QMDatabase>{record});
}
