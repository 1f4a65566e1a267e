// The real quillmered with the distribution's real PostgreSQL, run as an
// unprivileged user (PostgreSQL refuses root) in a private state folder.

#include "Core/Process/QMSubprocess.hpp"

#include "QMEngineTestUser.hpp"
#include "QMTestSupport.hpp"
#include "QuillmeredTestSupport.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

const bool leftRoot = qmtest::EngineTestUser::leaveRoot();

// KEY=value lines of a .env file.
std::map<std::string, std::string> envValues(const std::string& text) {
    std::map<std::string, std::string> values;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        auto line = text.substr(start, end - start);
        auto equals = line.find('=');
        if (!line.empty() && line[0] != '#' && equals != std::string::npos)
            values[line.substr(0, equals)] = line.substr(equals + 1);
        start = end + 1;
    }
    return values;
}

}  // namespace

TEST(QuillmeredEngineTests, ProvisioningPostgreSQLGivesTheProjectsEnvValuesThatPsqlConnectsWith) {
    DaemonFixture f;
    std::string missing;
    auto engine = qmtest::EngineTestUser::installLinked(QMDatabaseType::postgresql, missing);
    if (!engine) GTEST_SKIP() << "PostgreSQL: " << missing;
    const auto installed = *engine;
    auto app = f.state / "app";
    std::filesystem::copy(qmtest::fixturesDir() / "projects/hello-vapor", app, std::filesystem::copy_options::recursive);

    auto daemon = f.startListening();
    auto client = QMDaemonClient::create(f.socketPath);
    client->connectBlocking();
    auto added = client->sendBlocking(QMDaemonCommand::addProject(app.string()));
    auto* project = std::get_if<QMDaemonResult::Project>(&added.value);
    ASSERT_TRUE(project) << qm::json::encode(added).dump();
    auto provisioned = client->callBlocking(
        QMDaemonCommand::provisionDatabase(project->_0.id, QMDatabaseType::postgresql, false));
    ASSERT_TRUE(std::holds_alternative<QMDaemonResult::Project>(provisioned.value))
        << qm::json::encode(provisioned).dump() << daemon->log();

    auto env = envValues(qmtest::readFile(app / ".env"));
    for (const auto* key : {"DB_HOST", "DB_PORT", "DB_USERNAME", "DB_PASSWORD", "DB_NAME", "DATABASE_URL"})
        ASSERT_TRUE(env.count(key)) << key;
    auto psql = [&](std::vector<std::string> arguments, std::map<std::string, std::string> environment) {
        environment["PGPASSFILE"] = "/dev/null";
        return QMSubprocess::runSynchronously(installed.binaryURL("psql"), std::move(arguments), std::nullopt,
                                              environment, true, 60);
    };
    // Exactly the separate values …
    auto bySeparateValues = psql({"-X", "-tA", "-h", env["DB_HOST"], "-p", env["DB_PORT"], "-U", env["DB_USERNAME"],
                                  "-d", env["DB_NAME"], "-c", "select current_database()"},
                                 {{"PGPASSWORD", env["DB_PASSWORD"]}});
    EXPECT_EQ(bySeparateValues.status, 0) << bySeparateValues.output;
    EXPECT_EQ(bySeparateValues.output, env["DB_NAME"] + "\n");
    // … and exactly the URL.
    auto byURL = psql({env["DATABASE_URL"], "-X", "-tA", "-c", "select current_user"}, {});
    EXPECT_EQ(byURL.status, 0) << byURL.output;
    EXPECT_EQ(byURL.output, env["DB_USERNAME"] + "\n");

    // The daemon stops the engine when it ends.
    ::kill(daemon->pid(), SIGTERM);
    EXPECT_EQ(daemon->waitExit(30s), 0) << daemon->log();
    EXPECT_NE(psql({env["DATABASE_URL"], "-X", "-tA", "-c", "select 1"}, {}).status, 0);
}
