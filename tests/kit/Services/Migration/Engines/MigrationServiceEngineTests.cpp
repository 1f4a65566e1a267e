// The import's database jobs over the real database service: the service
// installs the distribution's engines, starts them and provisions each
// database with a login of its own; the restores run as that login.

#include "../EngineRunStatus.hpp"

#include "Core/Process/QMSubprocess.hpp"
#include "Core/QMSupportDirectory.hpp"
#include "QMTestSupport.hpp"
#include "Services/Databases/Catalogue/QMLinkedEngineInstaller.hpp"
#include "Services/Migration/QMMigrationEngineHost.hpp"
#include "Services/Migration/QMMigrationImporter.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace fs = std::filesystem;
using Outcome = QMMigrationReport::Line::Outcome;

namespace {

// PostgreSQL and MariaDB refuse root: as root, this program goes on as
// `nobody` before any test runs.
bool leaveRoot() {
    if (::geteuid() != 0) return true;
    // The order matters: groups and group id must change while the process is still root, because
    // after setuid it may no longer change them.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
        std::perror("migration engine tests: cannot switch to an unprivileged user");
        // Going on as root would only make the engines refuse to start, so the whole program ends
        // here.
        std::abort();
    }
    ::setenv("HOME", "/tmp", 1);
    return true;
}
// Initialising this constant is what makes the call, during static initialisation and so before
// main.
const bool leftRoot = leaveRoot();

// Gives nullopt both when the manifest can't be loaded and when it has no entry of this type;
// SetUp skips the test in either case.
std::optional<QMServiceDefinition> catalogueEntry(QMDatabaseType type) {
    const auto manifest =
        QMServiceManifest::load(qmtest::fixturesDir() / "../../kit/Services/Databases/Catalogue/service-manifest.json");
    if (!manifest) return std::nullopt;
    for (const auto& entry : manifest->services)
        if (entry.type == type) return entry;
    return std::nullopt;
}

class MigrationServiceEngines : public ::testing::Test {
protected:
    void SetUp() override {
        root = QMSupportDirectory::url();
        fs::create_directories(root);
        // query() relies on this order: installed[0] is PostgreSQL and installed[1] is MariaDB.
        for (auto type : {QMDatabaseType::postgresql, QMDatabaseType::mysql}) {
            auto entry = catalogueEntry(type);
            // GTEST_SKIP returns from SetUp, so service stays null and the test body doesn't run,
            // but TearDown still does.
            if (!entry) GTEST_SKIP() << "no catalogue entry";
            try {
                installed.push_back(QMLinkedEngineInstaller::install(*entry, root, registry));
            } catch (const std::exception& e) {
                GTEST_SKIP() << "engine not installed: " << e.what();
            }
            // A free port keeps the engine clear of one already running on this machine.
            registry.setPort(qmtest::freeTCPPort(), type);
        }
        service = std::make_unique<QMDatabaseService>(context.get_executor(), root);
    }
    void TearDown() override {
        // The service is null after a skipped SetUp. Otherwise its engines are stopped while both
        // service and context still exist.
        if (service) run(service->stopAll());
        service.reset();
    }

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        // co_spawn only queues the task; context.run() then executes it on this thread until no
        // work is left. restart() is needed because a context that ran out of work stays stopped,
        // and the next run() would return at once. get() hands over the result or rethrows the
        // task's exception.
        auto future = boost::asio::co_spawn(context, std::move(task), boost::asio::use_future);
        context.restart();
        context.run();
        return future.get();
    }

    // Connects over TCP as the database's own login, so a right answer also proves that login and
    // password work. Both must be set in the record. The password travels in the environment, and
    // -w keeps psql from waiting at a prompt.
    QMSubprocess::Result query(const QMDatabase& db, const std::string& sql) {
        const auto& bin = db.type == QMDatabaseType::postgresql ? installed[0] : installed[1];
        if (db.type == QMDatabaseType::postgresql)
            return QMSubprocess::runSynchronously(
                bin.binaryURL("psql"), {"-X", "-A", "-t", "-w", "-c", sql}, std::nullopt,
                {{"PGHOST", "127.0.0.1"}, {"PGPORT", std::to_string(db.port)}, {"PGUSER", *db.username},
                 {"PGPASSWORD", *db.password}, {"PGDATABASE", db.databaseName.value_or(db.name)}},
                true, 60);
        return QMSubprocess::runSynchronously(
            bin.binaryURL("mariadb"),
            {"--no-defaults", "--batch", "--skip-column-names", "--protocol=TCP", "--host=127.0.0.1",
             "--port=" + std::to_string(db.port), "--user=" + *db.username, "--database=" + db.databaseName.value_or(db.name),
             "-e", sql},
            std::nullopt, {{"MYSQL_PWD", *db.password}}, true, 60);
    }

    // Members are built in this order and destroyed in reverse, so the state folder is there
    // before the others and goes last.
    qmtest::TempStateDir stateEnv;
    fs::path root;
    QMServiceRegistry registry{std::nullopt};
    std::vector<QMInstalledService> installed;
    // Must stay above service, which is given this context's executor and has to be destroyed
    // first.
    boost::asio::io_context context;
    std::unique_ptr<QMDatabaseService> service;
};

}  // namespace

TEST_F(MigrationServiceEngines, NewDatabasesAreCreatedAndRestoredAsTheirOwnLogins) {
    qmtest::TempDir archive;
    qmtest::writeFile(archive / "shop.sql", "\\restrict k1\nCREATE TABLE items (name text);\n"
                                            "COPY items (name) FROM stdin;\napple\npear\n\\.\n\\unrestrict k1\n");
    qmtest::writeFile(archive / "blog.sql", "CREATE TABLE posts (title text);\nINSERT INTO posts VALUES ('Hello');\n");
    // Reading a server file with COPY needs a superuser or the role pg_read_server_files. A
    // restore running as the database's own login must therefore fail, and the error names that
    // role.
    qmtest::writeFile(archive / "stolen.sql", "CREATE TABLE stolen (line text);\nCOPY stolen FROM '/etc/hostname';\n");

    QMDatabase shop(QMUUID::random(), "shop", QMDatabaseType::postgresql, std::nullopt, QMDatabaseStatus::stopped,
                    "127.0.0.1", std::string("quillmere"), std::string("old-secret"));
    // The quotes and spaces check that the password survives quoting on the way into the SQL that
    // makes the login.
    QMDatabase blog(QMUUID::random(), "blog", QMDatabaseType::mysql, std::nullopt, QMDatabaseStatus::stopped,
                    "127.0.0.1", std::string("blogger"), std::string("pw 'with' quotes"));
    QMDatabase stolen(QMUUID::random(), "stolen", QMDatabaseType::postgresql, std::nullopt, QMDatabaseStatus::stopped,
                      "127.0.0.1");
    std::vector<QMMigrationImporter::DatabaseJob> jobs{{shop.id, archive / "shop.sql", false},
                                                       {blog.id, archive / "blog.sql", false},
                                                       {stolen.id, archive / "stolen.sql", false}};
    auto host = std::make_shared<QMMigrationEngineHost>(*service);
    auto outcomes = run(QMMigrationImporter().runDatabaseJobs(jobs, {shop, blog, stolen}, host));
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[0].line.detail, "Created and restored.");
    EXPECT_EQ(outcomes[1].line.detail, "Created and restored.");
    EXPECT_EQ(outcomes[2].line.outcome, Outcome::failed);
    EXPECT_NE(outcomes[2].line.detail.find("pg_read_server_files"), std::string::npos) << outcomes[2].line.detail;

    const QMDatabase& restoredShop = *outcomes[0].updated;
    EXPECT_TRUE(restoredShop.username->starts_with("qm_"));  // never the administrator
    EXPECT_NE(restoredShop.password, "old-secret");
    // The ORDER BY inside string_agg makes the answer independent of row order: apple and pear
    // give "apple,pear".
    auto items = query(restoredShop, "SELECT string_agg(name, ',' ORDER BY name) FROM items");
    EXPECT_EQ(items.output, "apple,pear\n") << items.output;
    auto posts = query(*outcomes[1].updated, "SELECT title FROM posts");
    EXPECT_EQ(posts.output, "Hello\n") << posts.output;
    // This archived login is kept, whereas the shop's "quillmere" was replaced by a name starting
    // with qm_.
    EXPECT_EQ(outcomes[1].updated->username, "blogger");
}
