#include "Daemon/Launcher/QMUninstaller.hpp"

#include "QMTestAsync.hpp"
#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace fs = std::filesystem;
using Step = QMUninstaller::StepResult;

namespace {

// Every call the uninstaller makes, in order.
struct Recorder {
    std::vector<std::string> calls;
    bool routingAnswer = true;
    std::optional<std::string> routingThrows;
    std::optional<std::string> certificateThrows;

    QMUninstaller::Platform platform() {
        QMUninstaller::Platform p;
        p.stopEngines = [this](fs::path root) -> boost::asio::awaitable<void> {
            calls.push_back("stop " + root.string());
            co_return;
        };
        p.disableTestRouting = [this]() -> boost::asio::awaitable<bool> {
            calls.push_back("routing");
            if (routingThrows) throw std::runtime_error(*routingThrows);
            co_return routingAnswer;
        };
        p.untrustCertificate = [this](const fs::path& ssl) {
            calls.push_back("untrust " + ssl.string());
            if (certificateThrows) throw std::runtime_error(*certificateThrows);
        };
        p.removeCommandLineTools = [this](const fs::path& bin) { calls.push_back("cli " + bin.string()); };
        return p;
    }
};

std::vector<Step> run(const QMUninstaller& uninstaller, QMUninstaller::Options options) {
    return qmtest::runAwaitable(uninstaller.run(options));
}

// A home folder and a state folder of its own, with QM_STATE_DIR pointing at it.
struct Machine {
    qmtest::TempDir root;
    fs::path home = root / "home/dev";
    fs::path state = root / "state";
    qmtest::ScopedEnv homeEnv{"HOME", home.string()};
    qmtest::ScopedEnv stateEnv{"QM_STATE_DIR", state.string()};
    Machine() {
        fs::create_directories(home);
        qmtest::writeFile(state / "config.json", "{}");
        qmtest::writeFile(state / "owner.lock", "");
        qmtest::writeFile(state / "Backups/shop/shop.sql", "--");
    }
};

}  // namespace

TEST(QMUninstaller, AllOptionsOffTouchesNothing) {
    Machine machine;
    Recorder recorder;
    EXPECT_TRUE(run(QMUninstaller(recorder.platform()), {}).empty());
    EXPECT_TRUE(recorder.calls.empty());
    EXPECT_TRUE(fs::exists(machine.state / "config.json"));
}

TEST(QMUninstaller, EveryStepInOrderOnTheMovedStateFolder) {
    Machine machine;
    Recorder recorder;
    auto results = run(QMUninstaller(recorder.platform()), {true, true, true, true});
    EXPECT_EQ(results, (std::vector<Step>{{"Disable .test routing", true, std::nullopt},
                                          {"Remove HTTPS certificate", true, std::nullopt},
                                          {"Remove CLI tools and login item", true, std::nullopt},
                                          {"Delete app data", true, std::nullopt}}));
    EXPECT_EQ(recorder.calls,
              (std::vector<std::string>{"stop " + machine.state.string(), "routing",
                                        "untrust " + (machine.state / "ssl").string(),
                                        "cli " + (machine.home / ".local/bin").string()}));
    EXPECT_FALSE(fs::exists(machine.state));
    EXPECT_TRUE(fs::exists(machine.home));

    // Nothing left to delete: still a success.
    Recorder again;
    EXPECT_EQ(run(QMUninstaller(again.platform()), {false, false, false, true}),
              (std::vector<Step>{{"Delete app data", true, std::nullopt}}));
    EXPECT_EQ(again.calls, (std::vector<std::string>{"stop " + machine.state.string()}));
}

TEST(QMUninstaller, FailedStepsAreReportedAndTheRunGoesOn) {
    Machine machine;
    Recorder cancelled;
    cancelled.routingAnswer = false;
    cancelled.certificateThrows = "ca.pem can't be read";
    auto results = run(QMUninstaller(cancelled.platform()), {true, true, true, false});
    ASSERT_EQ(results.size(), 3u);
    EXPECT_FALSE(results[0].succeeded);
    EXPECT_EQ(results[0].detail,
              "The .test routing is still installed: the administrator prompt was cancelled or the script failed.");
    EXPECT_EQ(results[1], (Step{"Remove HTTPS certificate", false, "ca.pem can't be read"}));
    EXPECT_TRUE(results[2].succeeded);

    Recorder broken;
    broken.routingThrows = "pkexec is missing";
    EXPECT_EQ(run(QMUninstaller(broken.platform()), {true, false, false, false}),
              (std::vector<Step>{{"Disable .test routing", false, "pkexec is missing"}}));

    // Pieces the owner did not provide fail their steps instead of passing
    // silently; the engines are stopped by a database service of the state
    // folder (none runs here).
    QMUninstaller::Platform bare;
    bare.removeCommandLineTools = [](const fs::path&) {};
    auto missing = run(QMUninstaller(bare), {true, true, false, true});
    ASSERT_EQ(missing.size(), 3u);
    EXPECT_FALSE(missing[0].succeeded);
    EXPECT_FALSE(missing[1].succeeded);
    EXPECT_EQ(missing[2], (Step{"Delete app data", true, std::nullopt}));
    EXPECT_FALSE(fs::exists(machine.state));
}

TEST(QMUninstaller, StateFolderNamedByHomeIsRefused) {
    Machine machine;
    qmtest::writeFile(machine.home / "config.json", "{}");  // even when it looks like a state folder
    qmtest::writeFile(machine.home / "thesis.txt", "years of work");
    qmtest::ScopedEnv stateIsHome("QM_STATE_DIR", machine.home.string());
    Recorder recorder;
    auto results = run(QMUninstaller(recorder.platform()), {false, false, false, true});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].succeeded);
    EXPECT_EQ(results[0].detail,
              "\u201C" + machine.home.string() + "\u201D is your home folder or holds it, so Quillmere didn't delete it.");
    EXPECT_EQ(qmtest::readFile(machine.home / "thesis.txt"), "years of work");
}

TEST(QMUninstaller, DataFolderRefusalsAndLinks) {
    qmtest::TempDir dir;
    const fs::path home = dir / "users/dev";
    fs::create_directories(home);
    qmtest::writeFile(dir / "users/config.json", "{}");

    auto refusal = [&](const fs::path& folder) -> std::string {
        try {
            QMUninstaller::deleteDataDirectory(folder, home);
        } catch (const QMUninstallError& e) {
            return e.what();
        }
        return "deleted";
    };
    EXPECT_NE(refusal("/").find("is your home folder or holds it"), std::string::npos);
    EXPECT_NE(refusal(dir / "users").find("is your home folder or holds it"), std::string::npos);
    EXPECT_NE(refusal(home / "..").find("is your home folder or holds it"), std::string::npos);

    fs::create_directories(dir / "photos");
    qmtest::writeFile(dir / "photos/cat.jpg", "meow");
    EXPECT_EQ(refusal(dir / "photos"),
              "\u201C" + (dir / "photos").string() + "\u201D doesn't look like Quillmere's data folder, so Quillmere didn't delete it.");
    EXPECT_TRUE(fs::exists(dir / "photos/cat.jpg"));

    // A link named as the data folder is removed; what it leads to stays.
    fs::create_directory_symlink(dir / "photos", dir / "state-link");
    EXPECT_EQ(refusal(dir / "state-link"), "deleted");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "state-link")));
    EXPECT_TRUE(fs::exists(dir / "photos/cat.jpg"));

    // A single file of the state folder's names is not enough: many project
    // folders hold a config.json, and any folder may hold an owner.lock.
    for (const char* name : {"config.json", "owner.lock", "ssl/ca.pem"}) {
        const fs::path project = dir / "project";
        qmtest::writeFile(project / name, "{}");
        qmtest::writeFile(project / "Sources/main.swift", "print(1)");
        EXPECT_NE(refusal(project).find("doesn't look like Quillmere's data folder"), std::string::npos) << name;
        EXPECT_TRUE(fs::exists(project / "Sources/main.swift")) << name;
        fs::remove_all(project);
    }

    // Links inside the state folder are removed, not followed.
    qmtest::writeFile(dir / "state/owner.lock", "");
    qmtest::writeFile(dir / "state/config.json", "{}");
    fs::create_directory_symlink(dir / "photos", dir / "state/linked-photos");
    EXPECT_EQ(refusal(dir / "state"), "deleted");
    EXPECT_FALSE(fs::exists(dir / "state"));
    EXPECT_TRUE(fs::exists(dir / "photos/cat.jpg"));
}
