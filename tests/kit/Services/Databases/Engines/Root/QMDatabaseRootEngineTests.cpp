// A program that runs as root (containers and fresh machines often do) makes
// PostgreSQL and MariaDB databases all the same: the servers run as their own
// unprivileged login, with their folders owned by it and private. This
// program stays root, unlike the engine tests beside this folder; it skips
// when it is not root or the engines are missing.

#include "Core/Process/QMSubprocess.hpp"
#include "Services/Databases/Engines/QMDatabaseService.hpp"

#include "../../../Migration/EngineRunStatus.hpp"
#include "QMEngineTestUser.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Loading happens while globals are initialised, so the catalogue is read before any test body
// builds an engine from it.
const bool catalogueRead = qmtest::EngineTestUser::loadCatalogue();

// lstat reports on a link itself, not its target. The struct starts zeroed, so a path that can't
// be read shows mode 0 and fails the 0700 comparison below.
struct stat statOf(const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info;
}

// A state folder with one linked engine and a database service over it.
class RootEngine {
public:
    // QM_STATE_DIR is set in the initialiser list, before the body links an engine. Each early
    // return leaves a reason in missing and service null, so a test must look at missing before it
    // uses service or account.
    RootEngine(QMDatabaseType type, const fs::path& dataRoot) : type_(type), stateFolder_("QM_STATE_DIR", dataRoot.string()) {
        fs::create_directories(dataRoot);
        ::chmod(dataRoot.c_str(), 0700);
        if (::geteuid() != 0) {
            missing = "this program is not root";
            return;
        }
        account = QMEngineAccount::forEngine(type, true);
        if (!account) {
            missing = "no unprivileged login";
            return;
        }
        // The tests look only at missing, so a failure here has to leave its reason in that
        // string.
        auto linked = qmtest::EngineTestUser::installLinked(type, missing);
        if (!linked) return;
        installed = *linked;
        // The service works on context_, which moves only while run() drives it; nothing proceeds
        // between calls.
        service = std::make_unique<QMDatabaseService>(context_.get_executor(), dataRoot);
    }
    // Stops servers a test left running, also when an assertion returned early. The tests declare
    // their temporary folder before the engine, so it outlives this call.
    ~RootEngine() {
        if (service) run(service->stopAll());
    }

    // Drives one task to its end on the calling thread. An exception in the task is kept in the
    // future and thrown again by get(), which is how the tests see a failed provision.
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        auto future = boost::asio::co_spawn(context_, std::move(task), boost::asio::use_future);
        // A context that ran out of work counts as stopped, and run() would return at once on the
        // second call without this.
        context_.restart();
        context_.run();
        return future.get();
    }

    // Start-up files are shut out (-X, --no-defaults, an empty PGPASSFILE), so only the record's
    // own login is tried. The output is bare rows: "select 1" gives "1\n". The MariaDB branch
    // needs both username and password set.
    QMSubprocess::Result client(const QMDatabase& database, const std::string& sql) const {
        if (type_ == QMDatabaseType::postgresql)
            return QMSubprocess::runSynchronously(installed.binaryURL("psql"),
                                                  {database.connectionString(), "-X", "-tA", "-c", sql}, std::nullopt,
                                                  {{"PGPASSFILE", "/dev/null"}}, true, 60);
        return QMSubprocess::runSynchronously(installed.binaryURL("mariadb"),
                                              {"--no-defaults", "-h", "127.0.0.1", "-P", std::to_string(database.port),
                                               "-u", *database.username, "-N", "-B", "-D", database.name, "-e", sql},
                                              std::nullopt, {{"MYSQL_PWD", *database.password}}, true, 60);
    }

    std::string missing;
    std::optional<QMEngineAccount> account;
    QMInstalledService installed;
    std::unique_ptr<QMDatabaseService> service;

private:
    QMDatabaseType type_;
    qmtest::ScopedEnv stateFolder_;
    boost::asio::io_context context_;
};

class RootEngineTest : public ::testing::TestWithParam<QMDatabaseType> {};

}  // namespace

TEST_P(RootEngineTest, ServersRunAsTheirOwnLoginInPrivateFolders) {
    const auto type = GetParam();
    qmtest::TempDir state("qm-root-engine");
    RootEngine engine(type, state.path());
    if (!engine.missing.empty()) GTEST_SKIP() << engine.missing;
    const QMDatabase record(QMUUID::random(), "shop", type, std::nullopt, QMDatabaseStatus::stopped, "127.0.0.1",
                            std::string("dev"), std::string("pw"));
    // Declared outside the assertion so that the result, with the database the client connects to,
    // outlives the macro's block.
    QMProvisionResult provisioned;
    ASSERT_NO_THROW(provisioned = engine.run(engine.service->provision(record)));
    const auto answer = engine.client(provisioned.database, "select 1");
    EXPECT_EQ(answer.output, "1\n") << answer.output;

    // The engine's folders are its login's, and nobody else's to enter.
    const auto folder = state.path() / (type == QMDatabaseType::postgresql ? "postgresql" : "mysql");
    for (const auto& path : {folder, folder / "data"}) {
        const auto info = statOf(path);
        EXPECT_EQ(info.st_uid, engine.account->uid) << path;
        EXPECT_EQ(info.st_mode & 0777, 0700u) << path;
    }
    // The state folder lets that login pass, and no one else in.
    EXPECT_EQ(statOf(state.path()).st_mode & 07, 0u);
    // The password file for initdb must not remain once provisioning is done.
    EXPECT_FALSE(fs::exists(folder / ".initdb-password"));

    // The server process is the login's, and it stops.
    const auto pidFile = type == QMDatabaseType::postgresql ? folder / "data/postmaster.pid" : folder / "mysqld.pid";
    // atoi stops at the first character that isn't a digit, so only the leading process number is
    // read; an empty file gives 0.
    const auto pid = std::atoi(qmtest::readFile(pidFile).c_str());
    // kill() takes 0 as the caller's own process group and 1 is the init process, so neither may
    // reach the probes below.
    ASSERT_GT(pid, 1);
    // The owner of a process's folder in /proc is normally the user it runs as.
    EXPECT_EQ(statOf("/proc/" + std::to_string(pid)).st_uid, engine.account->uid);
    engine.run(engine.service->stopAll());
    // Signal 0 only asks whether the process exists. The wait ends as soon as it is gone, or after
    // 200 tries of 50 ms, about 10 seconds.
    for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(::kill(pid, 0), 0);
}

// The outer folder is root's with mode 0700, so the engine's login can't reach the state folder
// inside it. Provisioning must fail with an error that names both the login and that folder.
TEST_P(RootEngineTest, AFolderAboveThatBarsTheLoginIsNamed) {
    const auto type = GetParam();
    qmtest::TempDir outer("qm-root-engine");
    ::chmod(outer.path().c_str(), 0700);
    RootEngine engine(type, outer / "state");
    if (!engine.missing.empty()) GTEST_SKIP() << engine.missing;
    const QMDatabase record(QMUUID::random(), "shop", type, std::nullopt, QMDatabaseStatus::stopped, "127.0.0.1",
                            std::string("dev"), std::string("pw"));
    try {
        engine.run(engine.service->provision(record));
        ADD_FAILURE() << "provisioned behind a folder its login cannot pass";
    } catch (const QMDatabaseError& error) {
        // The full stop after the path matters: it makes the outer folder itself the one named,
        // since a message naming the state folder inside it would not match.
        EXPECT_NE(std::string(error.what()).find("runs as the user " + engine.account->name + ", who can't pass through " +
                                                 outer.path().string() + "."),
                  std::string::npos)
            << error.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, RootEngineTest, ::testing::Values(QMDatabaseType::postgresql, QMDatabaseType::mysql),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // label is a plain word.
                             return std::string(info.param == QMDatabaseType::postgresql ? "PostgreSQL" : "MariaDB");
                         });
