// The daemon service's database commands against the distribution's real
// PostgreSQL, run as an unprivileged user (PostgreSQL refuses root) in the
// test's own state folder on free ports.

#include "DaemonServiceTestSupport.hpp"
#include "QMEngineTestUser.hpp"

#include "Core/Process/QMSubprocess.hpp"

#include <gtest/gtest.h>


namespace {

const bool leftRoot = qmtest::EngineTestUser::leaveRoot();

const QMEnvironmentVariable* variable(const QMProject& project, const std::string& key) {
    for (const auto& v : project.environmentVariables)
        if (v.key == key) return &v;
    return nullptr;
}

std::string failureOf(const QMDaemonResult& result) {
    auto* failure = std::get_if<QMDaemonResult::Failure>(&result.value);
    return failure ? std::string(failure->_0.what()) : std::string("not a failure");
}

std::map<QMUUID, QMDatabaseStatus> statuses(const QMProjectConfiguration& configuration) {
    std::map<QMUUID, QMDatabaseStatus> result;
    for (const auto& d : configuration.databases) result[d.id] = d.status;
    return result;
}

}  // namespace

TEST(QMDaemonServiceDatabaseEngineTests, APostgreSQLDatabaseForAProjectFromProvisioningToRemoval) {
    ServiceFixture f;
    auto blog = projectAt(f.state / "blog");
    blog.name = "My Blog";
    QMProjectConfiguration configuration;
    configuration.projects = {blog};

    std::string missing;
    auto engine = qmtest::EngineTestUser::installLinked(QMDatabaseType::postgresql, missing);
    if (!engine) GTEST_SKIP() << "PostgreSQL: " << missing;
    const auto installed = *engine;
    f.start(configuration);
    auto psql = [&](const std::string& url, const std::string& sql) {
        return QMSubprocess::runSynchronously(installed.binaryURL("psql"), {url, "-X", "-tA", "-c", sql},
                                              std::nullopt, {{"PGPASSFILE", "/dev/null"}}, true, 60);
    };

    // Provisioning gives the project's .env the variables, and psql connects with exactly those.
    auto result = f.send(QMDaemonCommand::provisionDatabase(blog.id, QMDatabaseType::postgresql, false));
    auto* provisioned = std::get_if<QMDaemonResult::Project>(&result.value);
    ASSERT_TRUE(provisioned) << failureOf(result);
    const auto project = provisioned->_0;
    ASSERT_TRUE(project.databaseID);
    for (const auto* key : {"DB_HOST", "DB_PORT", "DB_USERNAME", "DB_PASSWORD", "DB_NAME", "DATABASE_URL"})
        ASSERT_TRUE(variable(project, key)) << key;
    EXPECT_EQ(variable(project, "DB_NAME")->value, "my_blog");
    EXPECT_EQ(variable(project, "DB_USERNAME")->value, "quillmere");
    const auto env = qmtest::readFile(blog.path / ".env");
    const auto url = variable(project, "DATABASE_URL")->value;
    EXPECT_NE(env.find("DATABASE_URL=" + url), std::string::npos) << env;
    EXPECT_NE(env.find("DB_PORT=" + variable(project, "DB_PORT")->value), std::string::npos) << env;
    auto connected = psql(url, "select current_database()");
    EXPECT_EQ(connected.status, 0) << connected.output;
    EXPECT_EQ(connected.output, "my_blog\n");
    const auto blogDatabase = *project.databaseID;

    // A second database of the engine; stopping one stops the engine and both records.
    auto created = f.send(QMDaemonCommand::createDatabase("second", QMDatabaseType::postgresql, std::nullopt,
                                                          std::nullopt, std::nullopt));
    auto* second = std::get_if<QMDaemonResult::Database>(&created.value);
    ASSERT_TRUE(second) << failureOf(created);
    const auto secondID = second->_0.id;
    f.drainEvents();
    EXPECT_EQ(f.failureText(QMDaemonCommand::stopDatabase(blogDatabase)), "");
    auto after = statuses(f.configuration());
    EXPECT_EQ(after[blogDatabase], QMDatabaseStatus::stopped);
    EXPECT_EQ(after[secondID], QMDatabaseStatus::stopped);
    EXPECT_NE(psql(url, "select 1").status, 0);

    // Starting the other brings both back, on the engine's port.
    EXPECT_EQ(f.failureText(QMDaemonCommand::startDatabase(secondID)), "");
    after = statuses(f.configuration());
    EXPECT_EQ(after[blogDatabase], QMDatabaseStatus::running);
    EXPECT_EQ(after[secondID], QMDatabaseStatus::running);
    EXPECT_EQ(psql(url, "select 1").output, "1\n");

    // Removal drops the engine's database.
    EXPECT_EQ(f.failureText(QMDaemonCommand::removeDatabase(secondID)), "");
    EXPECT_EQ(psql(url, "select count(*) from pg_database where datname = 'second'").output, "0\n");
    EXPECT_EQ(f.configuration().databases.size(), 1u);
}
