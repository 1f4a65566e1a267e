// The application state against the real quillmered with the distribution's
// real PostgreSQL, run as an unprivileged user (PostgreSQL refuses root) in the
// test's own state folder on free ports.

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

std::vector<QMNotice> engineNotices(QMNoticeCenter& center, QMAppViewModel& state) {
    std::vector<QMNotice> found;
    for (auto& notice : center.notices(state, nullptr, nullptr, nullptr))
        if (notice.id.starts_with("engine.portMoved.")) found.push_back(std::move(notice));
    return found;
}

}  // namespace

// The daemon starts with its engines (the setting to start them at login) while
// a stranger holds the port its PostgreSQL had: it moves both projects'
// databases and .env files before any window looks. A window that attaches
// afterwards sees records already on the new port, and is still told of the
// move, naming both ports, once, through attaches to come.
TEST(QMAppViewModelDaemonEngineTests, AWindowThatAttachesAfterTheDaemonMovedAnEngineIsTold) {
    DaemonFixture f;
    std::string missing;
    if (!qmtest::EngineTestUser::installLinked(QMDatabaseType::postgresql, missing))
        GTEST_SKIP() << "PostgreSQL: " << missing;
    auto daemon = f.startListening();
    auto setup = QMDaemonClient::create(f.socketPath);
    setup->connectBlocking();
    std::vector<std::filesystem::path> folders{f.state / "shop", f.state / "blog"};
    for (const auto& folder : folders) {
        std::filesystem::copy(qmtest::fixturesDir() / "projects/hello-vapor", folder,
                              std::filesystem::copy_options::recursive);
        auto added = setup->sendBlocking(QMDaemonCommand::addProject(folder.string()));
        auto* project = std::get_if<QMDaemonResult::Project>(&added.value);
        ASSERT_TRUE(project) << qm::json::encode(added).dump();
        auto provisioned =
            setup->sendBlocking(QMDaemonCommand::provisionDatabase(project->_0.id, QMDatabaseType::postgresql, false));
        ASSERT_TRUE(std::holds_alternative<QMDaemonResult::Project>(provisioned.value))
            << qm::json::encode(provisioned).dump() << daemon->log();
    }
    auto status = [&] {
        auto reply = setup->sendBlocking(QMDaemonCommand::status());
        return std::get<QMDaemonResult::Status>(reply.value)._0;
    };
    const auto before = status();
    ASSERT_EQ(before.databases.size(), 2u);
    const auto oldPort = before.databases[0].port;
    EXPECT_EQ(before.databases[1].port, oldPort);
    EXPECT_EQ(before.enginePortMoves, std::nullopt);
    setup->disconnectBlocking();
    shutDownDaemon(f.socketPath, *daemon, std::chrono::seconds(60));

    // The daemon starts its engines when it starts; a stranger has the port.
    QMSettingsSuite(QMSettingsSuite::fileForSuite(QMDefaults::effectiveSuiteName()))
        .set(true, std::string(QMEngineUse::startAtLoginKey));
    std::unique_ptr<qmtest::LoopbackListener> stranger;
    ASSERT_TRUE(qmtest::runUntil([&] {
        stranger = std::make_unique<qmtest::LoopbackListener>(static_cast<std::uint16_t>(oldPort));
        return stranger->isListening();
    }, std::chrono::seconds(30))) << std::strerror(errno);
    daemon = f.startListening();
    setup = QMDaemonClient::create(f.socketPath);
    setup->connectBlocking();
    QMFullStatus moved;
    ASSERT_TRUE(qmtest::runUntil([&] {
        moved = status();
        for (const auto& record : moved.databases)
            if (record.status != QMDatabaseStatus::running || record.port == oldPort) return false;
        return true;
    }, std::chrono::seconds(120))) << daemon->log();
    const auto newPort = moved.databases[0].port;
    for (const auto& folder : folders)
        EXPECT_NE(qmtest::readFile(folder / ".env").find("DB_PORT=" + std::to_string(newPort) + "\n"),
                  std::string::npos)
            << folder;

    // The window attaches: the records are where they are, and the notice tells.
    ConnectedState connected(f);
    auto& state = *connected.state;
    ASSERT_EQ(state.databases().size(), 2u);
    EXPECT_EQ(state.enginePortMoves(),
              (std::vector<QMEnginePortMove>{{QMDatabaseType::postgresql, oldPort, newPort}}));
    QMSettingsSuite settings(f.state / "settings.json");
    QMNoticeCenter center(settings);
    auto notices = engineNotices(center, state);
    ASSERT_EQ(notices.size(), 1u);
    const auto id = notices[0].id;
    EXPECT_EQ(notices[0].title,
              "PostgreSQL listens on port " + std::to_string(newPort) + ", not " + std::to_string(oldPort) + ".");

    // Attached again, the same notice, once; dismissed, it stays so.
    auto attachAgain = [&] {
        state.disconnectFromDaemon();
        connected.backend = qmtest::runOnGui(QMDaemonClientBackend::connect(f.socketPath, connected.kit.executor()));
        qmtest::runOnGui(state.connectToDaemon(connected.backend));
        ASSERT_TRUE(state.daemon());
    };
    attachAgain();
    notices = engineNotices(center, state);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].id, id);
    center.dismiss(notices[0]);
    attachAgain();
    EXPECT_TRUE(engineNotices(center, state).empty());

    state.disconnectFromDaemon();
    setup->disconnectBlocking();
    shutDownDaemon(f.socketPath, *daemon, std::chrono::seconds(60));
}
