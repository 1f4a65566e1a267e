#include "Daemon/Launcher/QMUninstaller.hpp"

#include "QMTestAsync.hpp"
#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/fsuid.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <thread>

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

    // A link named as the data folder stands for what it leads to, which is
    // refused by its own name; a link that leads nowhere is only removed.
    fs::create_directory_symlink(dir / "photos", dir / "state-link");
    EXPECT_EQ(refusal(dir / "state-link"),
              "\u201C" + (dir / "photos").string() + "\u201D doesn't look like Quillmere's data folder, so Quillmere didn't delete it.");
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir / "state-link")));
    EXPECT_TRUE(fs::exists(dir / "photos/cat.jpg"));
    fs::create_directory_symlink(dir / "users", dir / "home-link");
    EXPECT_NE(refusal(dir / "home-link/").find("is your home folder or holds it"), std::string::npos);
    EXPECT_TRUE(fs::exists(home));
    fs::create_directory_symlink(dir / "gone", dir / "dangling");
    EXPECT_EQ(refusal(dir / "dangling/"), "deleted");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "dangling")));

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

TEST(QMUninstaller, ALinkedStateFolderIsDeletedWhereItLeads) {
    // The state folder named through a link, with and without a trailing
    // slash: the folder it leads to goes, then the link; the report says so.
    for (const char* end : {"", "/"}) {
        Machine machine;
        const fs::path real = machine.root / "disk/quillmere";
        fs::create_directories(real.parent_path());
        fs::rename(machine.state, real);
        qmtest::writeFile(real / "ssl/ca-key.pem", "key");
        qmtest::writeFile(real / "Mail/1.eml", "mail");
        fs::create_directory_symlink(real, machine.state);
        qmtest::ScopedEnv linked("QM_STATE_DIR", machine.state.string() + end);
        Recorder recorder;
        EXPECT_EQ(run(QMUninstaller(recorder.platform()), {false, false, false, true}),
                  (std::vector<Step>{{"Delete app data", true, std::nullopt}}))
            << end;
        EXPECT_FALSE(fs::exists(real)) << end;
        EXPECT_FALSE(fs::exists(fs::symlink_status(machine.state))) << end;
        EXPECT_TRUE(fs::exists(machine.root / "disk")) << end;
        EXPECT_TRUE(fs::exists(machine.home)) << end;
    }
}

namespace {

// Runs `body` on a thread of its own that reaches files as the user nobody
// when this program runs as root (whom no folder's mode stops), else as the
// program's own user.
template <class Body>
void unprivileged(const fs::path& tree, Body body) {
    if (::geteuid() == 0)
        for (const auto& entry : fs::recursive_directory_iterator(tree))
            ::lchown(entry.path().c_str(), 65534, 65534);
    if (::geteuid() == 0) ::chown(tree.c_str(), 65534, 65534);
    std::thread([&] {
        if (::geteuid() == 0) {
            ::setfsgid(65534);
            ::setfsuid(65534);
        }
        body();
    }).join();
}

}  // namespace

TEST(QMUninstaller, ADeleteStoppedHalfWayNamesWhatStayedAndCanBeTriedAgain) {
    Machine machine;
    qmtest::writeFile(machine.state / "ssl/ca.pem", "cert");
    qmtest::writeFile(machine.state / "postgres/data/PG_VERSION", "15");
    qmtest::writeFile(machine.state / "postgres/data/base/1/1259", "rows");
    qmtest::writeFile(machine.state / "Mail/1.eml", "mail");
    const fs::path locked = machine.state / "postgres/data";
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    Recorder recorder;
    const QMUninstaller uninstaller(recorder.platform());
    std::vector<Step> first;
    unprivileged(machine.root.path(), [&] { first = run(uninstaller, {false, false, false, true}); });
    ASSERT_EQ(first.size(), 1u);
    EXPECT_FALSE(first[0].succeeded);
    // It names the state folder and each entry that stayed, not the folders above them.
    const std::string detail = first[0].detail.value_or("");
    EXPECT_TRUE(detail.starts_with("Quillmere couldn't delete everything in \u201C" + machine.state.string() + "\u201D: "))
        << detail;
    for (const char* name : {"PG_VERSION", "base"})
        EXPECT_NE(detail.find("\u201C" + (locked / name).string() + "\u201D (Permission denied)"), std::string::npos)
            << detail;
    EXPECT_EQ(detail.find("\u201C" + locked.string() + "\u201D"), std::string::npos) << detail;
    // What could go went; the state folder's own files and what was locked stayed.
    for (const char* gone : {"Mail", "Backups", "postgres/data/base/1"})
        EXPECT_FALSE(fs::exists(machine.state / gone)) << gone;
    for (const char* kept : {"owner.lock", "config.json", "ssl/ca.pem", "postgres/data/PG_VERSION", "postgres/data/base"})
        EXPECT_TRUE(fs::exists(machine.state / kept)) << kept;

    // Once the cause is fixed, the same step deletes the rest.
    fs::permissions(locked, fs::perms::owner_write, fs::perm_options::add);
    std::vector<Step> second;
    unprivileged(machine.root.path(), [&] { second = run(uninstaller, {false, false, false, true}); });
    EXPECT_EQ(second, (std::vector<Step>{{"Delete app data", true, std::nullopt}}));
    EXPECT_FALSE(fs::exists(machine.state));
}

// Another process swaps folders of the state folder for links to a folder
// elsewhere while the delete runs: the delete never follows one, so that what
// the links lead to stays whole.
TEST(QMUninstaller, FoldersSwappedForLinksDuringTheDeleteLeadItNowhereOutside) {
    qmtest::TempDir dir;
    const fs::path state = dir / "state";
    const fs::path outside = dir / "outside";
    const fs::path stash = dir / "stash";
    constexpr int folders = 200;
    qmtest::writeFile(state / "owner.lock", "");
    qmtest::writeFile(state / "config.json", "{}");
    for (int i = 0; i < folders; ++i) {
        for (int j = 0; j < 5; ++j)
            qmtest::writeFile(state / ("d" + std::to_string(i)) / ("f" + std::to_string(j)), "data");
        qmtest::writeFile(outside / ("keep-" + std::to_string(i)), "mine");
    }
    fs::create_directories(stash);
    std::atomic<bool> deleting = true;
    std::thread swapper([&] {
        // Each folder goes aside and a link to `outside` takes its name, over
        // and over, until the delete ends.
        for (int round = 0; deleting; ++round)
            for (int i = 0; i < folders && deleting; ++i) {
                const auto name = "d" + std::to_string(i);
                const auto aside = stash / (name + "-" + std::to_string(round));
                if (::rename((state / name).c_str(), aside.c_str()) == 0)
                    ::symlink(outside.c_str(), (state / name).c_str());
            }
    });
    std::string outcome = "deleted";
    for (int attempt = 0; attempt < 3 && fs::exists(state); ++attempt) {
        try {
            QMUninstaller::deleteDataDirectory(state, dir / "home");
            outcome = "deleted";
        } catch (const std::exception& error) {
            outcome = error.what();  // a folder that came back meanwhile stays: tried again
        }
    }
    deleting = false;
    swapper.join();
    for (int i = 0; i < folders; ++i)
        EXPECT_EQ(qmtest::readFile(outside / ("keep-" + std::to_string(i))), "mine") << i;
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), folders);
    SUCCEED() << outcome;
}

