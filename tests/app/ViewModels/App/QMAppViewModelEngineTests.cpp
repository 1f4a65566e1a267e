// The application state against a real owner of the services with the
// distribution's real PostgreSQL, run as an unprivileged user (PostgreSQL
// refuses root) in the test's own state folder on free ports: the quillmered
// daemon through its socket, and the services run in this process.

#include "Models/Env/QMEngineUse.hpp"
#include "Services/Support/QMDefaults.hpp"
#include "Services/Support/QMSettingsSuite.hpp"
#include "ViewModels/Notices/QMNoticeCenter.hpp"

#include "QMConnectedStateSupport.hpp"
#include "QMEngineTestUser.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

const bool leftRoot = qmtest::EngineTestUser::leaveRoot();

const std::string startAtLogin(QMEngineUse::startAtLoginKey);

// Shuts the daemon down (and the engine it started) whatever the test's outcome.
struct ShutDownAtEnd {
    DaemonFixture& f;
    Process& daemon;
    ~ShutDownAtEnd() { shutDownDaemon(f.socketPath, daemon, std::chrono::seconds(60)); }
};

// Two projects, each with a PostgreSQL database on the one engine, made by a
// daemon that then quit; a stranger now listens on the engine's port.
struct TwoProjectsOnATakenPort {
    DaemonFixture f;
    std::vector<std::filesystem::path> folders{f.state / "shop", f.state / "blog"};
    std::int64_t oldPort = 0;
    std::unique_ptr<qmtest::LoopbackListener> stranger;
    std::string missing;

    // False, with `missing` set, when this machine has no PostgreSQL.
    bool make() {
        if (!qmtest::EngineTestUser::installLinked(QMDatabaseType::postgresql, missing)) return false;
        if (provision()) holdThePort();
        return true;
    }

    // Both databases, by a daemon that quits afterwards; false when they
    // weren't made.
    bool provision() {
        auto daemon = f.startListening();
        ShutDownAtEnd stops{f, *daemon};
        auto setup = QMDaemonClient::create(f.socketPath);
        setup->connectBlocking();
        for (const auto& folder : folders) {
            std::filesystem::copy(qmtest::fixturesDir() / "projects/hello-vapor", folder,
                                  std::filesystem::copy_options::recursive);
            auto added = setup->sendBlocking(QMDaemonCommand::addProject(folder.string()));
            auto* project = std::get_if<QMDaemonResult::Project>(&added.value);
            EXPECT_TRUE(project) << qm::json::encode(added).dump();
            if (!project) return false;
            auto provisioned = setup->sendBlocking(
                QMDaemonCommand::provisionDatabase(project->_0.id, QMDatabaseType::postgresql, false));
            EXPECT_TRUE(std::holds_alternative<QMDaemonResult::Project>(provisioned.value))
                << qm::json::encode(provisioned).dump() << daemon->log();
        }
        auto reply = setup->sendBlocking(QMDaemonCommand::status());
        const auto status = std::get<QMDaemonResult::Status>(reply.value)._0;
        EXPECT_EQ(status.databases.size(), 2u);
        if (status.databases.size() != 2) return false;
        oldPort = status.databases[0].port;
        EXPECT_EQ(status.databases[1].port, oldPort);
        EXPECT_EQ(status.enginePortMoves, std::nullopt);
        setup->disconnectBlocking();
        return true;
    }

    // A stranger takes the engine's port, once the engine has let go of it.
    void holdThePort() {
        EXPECT_TRUE(qmtest::runUntil([&] {
            stranger = std::make_unique<qmtest::LoopbackListener>(static_cast<std::uint16_t>(oldPort));
            return stranger->isListening();
        }, std::chrono::seconds(30))) << std::strerror(errno);
    }

    // Both projects' .env files name `port` (the owner writes them after it
    // has taken the move).
    void expectEnvFilesSay(std::int64_t port) const {
        for (const auto& folder : folders)
            EXPECT_TRUE(qmtest::runUntil([&] {
                return qmtest::readFile(folder / ".env").find("DB_PORT=" + std::to_string(port) + "\n") !=
                       std::string::npos;
            }, std::chrono::seconds(60)))
                << folder << ": " << qmtest::readFile(folder / ".env");
    }
};

std::vector<QMNotice> engineNotices(QMNoticeCenter& center, QMAppViewModel& state) {
    std::vector<QMNotice> found;
    for (auto& notice : center.notices(state, nullptr, nullptr, nullptr))
        if (notice.id.starts_with("engine.portMoved.")) found.push_back(std::move(notice));
    return found;
}

// The window's state holds the engine's move and one notice names both ports;
// answers the notice.
std::optional<QMNotice> expectOneNoticeNamingBothPorts(QMNoticeCenter& center, QMAppViewModel& state,
                                                       std::int64_t oldPort) {
    EXPECT_EQ(state.databases().size(), 2u);
    if (state.databases().empty()) return std::nullopt;
    const auto newPort = state.databases()[0].port;
    EXPECT_NE(newPort, oldPort);
    for (const auto& record : state.databases()) EXPECT_EQ(record.port, newPort) << record.name;
    EXPECT_EQ(state.enginePortMoves(), (std::vector<QMEnginePortMove>{{QMDatabaseType::postgresql, oldPort, newPort}}));
    auto notices = engineNotices(center, state);
    EXPECT_EQ(notices.size(), 1u);
    if (notices.size() != 1) return std::nullopt;
    EXPECT_EQ(notices[0].title,
              "PostgreSQL listens on port " + std::to_string(newPort) + ", not " + std::to_string(oldPort) + ".");
    return notices[0];
}

}  // namespace

// The daemon starts with its engines (the setting to start them at login) and
// moves both projects' databases and .env files before any window looks. A
// window that attaches afterwards sees records already on the new port, and is
// still told of the move, naming both ports, once, through attaches to come.
TEST(QMAppViewModelDaemonEngineTests, AWindowThatAttachesAfterTheDaemonMovedAnEngineIsTold) {
    TwoProjectsOnATakenPort two;
    if (!two.make()) GTEST_SKIP() << "PostgreSQL: " << two.missing;
    ASSERT_FALSE(testing::Test::HasFailure());
    auto& f = two.f;
    QMSettingsSuite(QMSettingsSuite::fileForSuite(QMDefaults::effectiveSuiteName())).set(true, startAtLogin);
    auto daemon = f.startListening();
    ShutDownAtEnd stops{f, *daemon};
    auto setup = QMDaemonClient::create(f.socketPath);
    setup->connectBlocking();
    std::int64_t newPort = 0;
    ASSERT_TRUE(qmtest::runUntil([&] {
        auto reply = setup->sendBlocking(QMDaemonCommand::status());
        for (const auto& record : std::get<QMDaemonResult::Status>(reply.value)._0.databases) {
            if (record.status != QMDatabaseStatus::running || record.port == two.oldPort) return false;
            newPort = record.port;
        }
        return true;
    }, std::chrono::seconds(120))) << daemon->log();
    two.expectEnvFilesSay(newPort);

    // The window attaches: the records are where they are, and the notice tells.
    ConnectedState connected(f);
    auto& state = *connected.state;
    QMSettingsSuite settings(f.state / "settings.json");
    QMNoticeCenter center(settings);
    auto notice = expectOneNoticeNamingBothPorts(center, state, two.oldPort);
    ASSERT_TRUE(notice);

    // Attached again, the same notice, once; dismissed, it stays so.
    auto attachAgain = [&] {
        state.disconnectFromDaemon();
        connected.backend = qmtest::runOnGui(QMDaemonClientBackend::connect(f.socketPath, connected.kit.executor()));
        qmtest::runOnGui(state.connectToDaemon(connected.backend));
        ASSERT_TRUE(state.daemon());
    };
    attachAgain();
    auto again = engineNotices(center, state);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].id, notice->id);
    center.dismiss(again[0]);
    attachAgain();
    EXPECT_TRUE(engineNotices(center, state).empty());
    state.disconnectFromDaemon();
    setup->disconnectBlocking();
}

// The window that runs the services itself starts them, engines included,
// before its state connects to them: the move made then is told all the same.
TEST(QMAppViewModelInProcessEngineTests, AnEngineMovedWhileTheWindowsServicesStartedIsTold) {
    TwoProjectsOnATakenPort two;
    if (!two.make()) GTEST_SKIP() << "PostgreSQL: " << two.missing;
    ASSERT_FALSE(testing::Test::HasFailure());
    // The services in this process read this process's settings store.
    struct StartsAtLogin {
        StartsAtLogin() { QMDefaults::store().set(true, startAtLogin); }
        ~StartsAtLogin() { QMDefaults::store().removeObject(startAtLogin); }
    } startsAtLogin;
    InProcessSession session;
    session.backend = qmtest::runOnGui(
        QMInProcessBackend::start(session.kit.executor(), QMInProcessBackend::optionsFromEnvironment()),
        std::chrono::seconds(120));
    session.state = makeState(two.f.state.path(), session.kit.executor());
    auto& state = *session.state;
    qmtest::runOnGui(state.connectToDaemon(session.backend));
    EXPECT_FALSE(state.isDaemonMode());

    QMSettingsSuite settings(two.f.state / "settings.json");
    QMNoticeCenter center(settings);
    auto notice = expectOneNoticeNamingBothPorts(center, state, two.oldPort);
    ASSERT_TRUE(notice);
    two.expectEnvFilesSay(state.databases()[0].port);
}
