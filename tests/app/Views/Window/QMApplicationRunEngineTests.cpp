// The real Quillmere program (offscreen) running the services itself with the
// distribution's real Redis, as an unprivileged user in a private state
// folder: a quit never kills Redis while it saves its data.

#include "Core/Process/QMSubprocess.hpp"
#include "Models/Env/QMEngineUse.hpp"
#include "Services/Support/QMDefaults.hpp"
#include "Services/Support/QMSettingsSuite.hpp"

#include "../../../daemon/QuillmeredTestSupport.hpp"
#include "QMEngineTestUser.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <thread>

namespace {

const bool leftRoot = qmtest::EngineTestUser::leaveRoot();

std::filesystem::path applicationBinary() { return qmtest::binaryDir() / "app" / "Quillmere"; }

// What the kernel says of a process and each of its threads: its state and
// its signals pending, blocked and caught, for a quit that was not taken.
std::string signalState(pid_t pid) {
    namespace fs = std::filesystem;
    std::string text;
    const auto lines = [](const fs::path& status) {
        std::string kept;
        std::istringstream in(qmtest::readFile(status));
        for (std::string line; std::getline(in, line);)
            for (const char* key : {"Name:", "State:", "SigPnd:", "ShdPnd:", "SigBlk:", "SigIgn:", "SigCgt:"})
                if (line.starts_with(key)) kept += line + "; ";
        return kept;
    };
    const fs::path process = fs::path("/proc") / std::to_string(pid);
    std::error_code error;
    if (!fs::exists(process, error)) return "the process is gone";
    text += lines(process / "status") + "\n";
    for (const auto& task : fs::directory_iterator(process / "task", error))
        text += task.path().filename().string() + ": " + lines(task.path() / "status") + "\n";
    return text;
}

}  // namespace

// Redis holds keys written while the window ran it; its final save, slowed
// to take longer than the 5 s the other services get, is waited for when the
// window quits (SIGTERM, as on a logout), and every key is there after a
// restart.
TEST(QMApplicationRunEngineTests, QuittingWaitsForRedisToSaveEveryKey) {
    DaemonFixture f;
    qmtest::TempDir home{"qm-home"};
    qmtest::ScopedEnv homeEnv{"HOME", home.path().string()};
    qmtest::ScopedEnv dataEnv{"XDG_DATA_HOME", (home / ".local/share").string()};
    qmtest::ScopedEnv noDaemon{"QM_DAEMON_EXECUTABLE", std::string()};
    qmtest::ScopedEnv platform{"QT_QPA_PLATFORM", "offscreen"};
    std::string missing;
    auto engine = qmtest::EngineTestUser::installLinked(QMDatabaseType::redis, missing);
    if (!engine) GTEST_SKIP() << "Redis: " << missing;
    const auto installed = *engine;

    // The database, made by a daemon that then quits.
    const auto folder = f.state / "app";
    std::filesystem::copy(qmtest::fixturesDir() / "projects/hello-vapor", folder,
                          std::filesystem::copy_options::recursive);
    QMUUID id;
    std::string port;
    {
        auto daemon = f.startListening();
        auto client = QMDaemonClient::create(f.socketPath);
        client->connectBlocking();
        auto added = client->sendBlocking(QMDaemonCommand::addProject(folder.string()));
        auto* project = std::get_if<QMDaemonResult::Project>(&added.value);
        ASSERT_TRUE(project) << qm::json::encode(added).dump();
        auto provisioned =
            client->callBlocking(QMDaemonCommand::provisionDatabase(project->_0.id, QMDatabaseType::redis, true));
        auto* linked = std::get_if<QMDaemonResult::Project>(&provisioned.value);
        ASSERT_TRUE(linked && linked->_0.redisID) << qm::json::encode(provisioned).dump() << daemon->log();
        id = *linked->_0.redisID;
        client->disconnectBlocking();
        shutDownDaemon(f.socketPath, *daemon, std::chrono::seconds(120));
    }
    const auto env = qmtest::readFile(folder / ".env");
    const auto url = env.substr(env.find("REDIS_URL=") + 10, env.find('\n', env.find("REDIS_URL=")) - env.find("REDIS_URL=") - 10);
    port = url.substr(url.rfind(':') + 1);
    const auto cli = [&](std::vector<std::string> words) {
        words.insert(words.begin(), {"-p", port});
        return QMSubprocess::runSynchronously(installed.binaryURL("redis-cli"), words, std::nullopt, {}, true, 60)
            .output;
    };
    const auto answers = [&] {
        for (int i = 0; i < 1200; ++i) {
            if (cli({"ping"}) == "PONG\n") return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    };

    // The window starts the engine with the services.
    QMSettingsSuite(QMSettingsSuite::fileForSuite(QMDefaults::effectiveSuiteName()))
        .set(true, std::string(QMEngineUse::startAtLoginKey));
    Process app(applicationBinary(), {}, f.state / "quillmere.log");
    ASSERT_TRUE(app.waitForLog("Quillmere: running the services in this process", 30s)) << app.log();
    ASSERT_TRUE(answers()) << app.log();
    // The quit below is one of services that have started, not of their start.
    ASSERT_TRUE(app.waitForLog("Quillmere: the services started in this process", 120s)) << app.log();
    // 80,000 keys at 100 microseconds each: a save of eight seconds.
    ASSERT_EQ(cli({"eval", "for i = 1, 80000 do redis.call('set', 'key:' .. i, i) end return 1", "0"}), "1\n");
    ASSERT_EQ(cli({"config", "set", "rdb-key-save-delay", "100"}), "OK\n");

    ::kill(app.pid(), SIGTERM);
    EXPECT_TRUE(app.waitForLog("Quillmere: waiting for Redis to save before quitting", 30s))
        << app.log() << signalState(app.pid());
    auto status = app.waitExit(240s);
    ASSERT_TRUE(status.has_value()) << app.log();
    EXPECT_EQ(*status, 0) << app.log();
    EXPECT_EQ(app.log().find("did not stop within 5 s"), std::string::npos) << app.log();
    EXPECT_EQ(app.log().find("did not finish saving"), std::string::npos) << app.log();
    EXPECT_NE(cli({"ping"}), "PONG\n") << "Redis outlived the window";

    // Started again (by a daemon), every key is back.
    auto daemon = f.startListening();
    auto client = QMDaemonClient::create(f.socketPath);
    client->connectBlocking();
    auto started = client->callBlocking(QMDaemonCommand::startDatabase(id));
    EXPECT_FALSE(std::holds_alternative<QMDaemonResult::Failure>(started.value)) << qm::json::encode(started).dump();
    ASSERT_TRUE(answers()) << daemon->log();
    EXPECT_EQ(cli({"dbsize"}), "80000\n");
    client->disconnectBlocking();
    client.reset();
    shutDownDaemon(f.socketPath, *daemon, std::chrono::seconds(120));
}
