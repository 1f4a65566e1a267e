// The real quillmered program and what belongs to one project only: a `.test`
// name, and a project folder (a rename or a start never reaches through a link
// into another project's folder, nor takes a file for a folder; a folder
// spelled another way is still the same folder).

#include "Daemon/QMDaemonClient.hpp"
#include "Protocol/QMDaemonError.hpp"
#include "Services/Projects/Servers/QMPortScanner.hpp"
#include "Services/Support/QMPersistenceService.hpp"

#include "QMTestSupport.hpp"
#include "QuillmeredTestSupport.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

#include <sched.h>
#include <sys/mount.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The hello-vapor fixture at `folder`, as a record (not yet stored).
QMProject fixtureProject(const fs::path& folder, std::optional<std::string> hostname = std::nullopt) {
    fs::create_directories(folder.parent_path());
    fs::copy(qmtest::fixturesDir() / "projects/hello-vapor", folder, fs::copy_options::recursive);
    qmtest::writeFile(folder / ".swift-version", "5.10.1\n");
    QMProject project;
    project.id = QMUUID::random();
    project.name = folder.filename().string();
    project.path = folder;
    project.port = qmtest::freeTCPPort();
    project.swiftVersion = "5.10.1";
    if (hostname) {
        QMDomain domain;
        domain.id = QMUUID::random();
        domain.hostname = *hostname;
        domain.targetPort = project.port;
        project.domain = domain;
    }
    return project;
}

void store(const std::vector<QMProject>& projects) {
    QMProjectConfiguration configuration;
    configuration.projects = projects;
    QMPersistenceService(QMPersistenceService::defaultConfigURL()).save(configuration);
}

// The failure text of a command's answer; empty when it succeeded.
std::string refusal(const QMDaemonResult& result) {
    const auto* failure = std::get_if<QMDaemonResult::Failure>(&result.value);
    return failure ? failure->_0.description() : std::string();
}

std::optional<QMProject> stored(QMDaemonClient& client, const QMUUID& id) {
    auto answer = client.callBlocking(QMDaemonCommand::getProject(id));
    const auto* project = std::get_if<QMDaemonResult::Project>(&answer.value);
    return project ? std::optional(project->_0) : std::nullopt;
}

// Asks for the server's status until it runs (at most a minute).
bool runs(QMDaemonClient& client, const QMUUID& id) {
    for (int attempt = 0; attempt < 600; ++attempt) {
        auto answer = client.callBlocking(QMDaemonCommand::getServerStatus(id));
        const auto* server = std::get_if<QMDaemonResult::Server>(&answer.value);
        if (server && server->_0.status == QMServerStatus::running) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

}  // namespace

// A configuration written before names had one owner lists shop.test under
// both projects; the second was routed last and is stopped, so the name
// answers 502. The name is mended by removing it from the second project: the
// route goes back to the first, which answers. Afterwards neither addDomain
// nor an updated record gives the name to a second project, in any case of
// its letters, and removing the second project leaves the first one's route.
TEST(QuillmeredOwnershipTests, ATestNameBelongsToOneProjectAndItsRouteSurvivesAnotherProjectsRemoval) {
    DaemonFixture f;
    auto path = standInToolchainOnPath(f.state / "toolchain");
    auto shop = fixtureProject(f.state / "projects/shop", "shop.test");
    auto other = fixtureProject(f.state / "projects/other", "shop.test");
    store({shop, other});

    auto daemon = f.startListening();
    auto client = QMDaemonClient::create(f.socketPath);
    client->connectBlocking();
    client->sendBlocking(QMDaemonCommand::startServer(shop.id));
    ASSERT_TRUE(runs(*client, shop.id)) << daemon->log();

    const auto http = std::to_string(f.ports.http);
    // What the proxy answers for the name: the project's page, or which of its
    // own pages (a project that doesn't run, a name nobody holds).
    const auto answer = [&](const std::string& host) -> std::string {
        auto body = commandOutput("curl -s --max-time 10 --resolve " + host + ":" + http + ":127.0.0.1 http://" + host +
                                  ":" + http + "/hello");
        if (body.find("not served by Quillmere") != std::string::npos) return "unknown";
        if (body.find("isn\u2019t running") != std::string::npos) return "down";
        return body;
    };
    const std::string served = "Hello, world!";
    EXPECT_EQ(answer("shop.test"), "down") << "the stored order routes the name to the stopped project";

    auto removed = client->callBlocking(QMDaemonCommand::removeDomain(other.id));
    ASSERT_EQ(refusal(removed), "");
    EXPECT_EQ(answer("shop.test"), served) << "the name goes back to the project that still holds it";
    ASSERT_TRUE(stored(*client, shop.id)->domain);

    const std::string taken = "is already the domain of \u201Cshop\u201D";
    for (const auto* name : {"shop.test", "SHOP.test"}) {
        auto refused = client->callBlocking(QMDaemonCommand::addDomain(other.id, name, false));
        const auto text = refusal(refused);
        if (std::string(name) == "shop.test")
            EXPECT_NE(text.find(taken), std::string::npos) << text;
        else
            EXPECT_NE(text.find("Invalid hostname"), std::string::npos) << text;
    }
    auto record = *stored(*client, other.id);
    record.domain = shop.domain;
    record.domain->id = QMUUID::random();
    EXPECT_NE(refusal(client->callBlocking(QMDaemonCommand::updateProject(record))).find(taken), std::string::npos);
    EXPECT_FALSE(stored(*client, other.id)->domain) << "nothing changed";
    EXPECT_EQ(answer("shop.test"), served);

    // The second project takes a name of its own; its replacement and its
    // removal leave the first project's route alone.
    ASSERT_EQ(refusal(client->callBlocking(QMDaemonCommand::addDomain(other.id, "other.test", false))), "");
    ASSERT_EQ(refusal(client->callBlocking(QMDaemonCommand::addDomain(other.id, "other2.test", false))), "");
    ASSERT_EQ(refusal(client->callBlocking(QMDaemonCommand::removeProject(other.id, false, false))), "");
    EXPECT_EQ(answer("shop.test"), served);
    EXPECT_EQ(answer("other2.test"), "unknown") << "the removed project's name is no longer routed";

    // Given back by its project, the name is free for another one.
    auto third = fixtureProject(f.state / "projects/third");
    auto added = client->callBlocking(QMDaemonCommand::addProject(third.path.string()));
    ASSERT_TRUE(std::holds_alternative<QMDaemonResult::Project>(added.value)) << qm::json::encode(added).dump();
    const auto thirdID = std::get<QMDaemonResult::Project>(added.value)._0.id;
    ASSERT_EQ(refusal(client->callBlocking(QMDaemonCommand::removeDomain(shop.id))), "");
    EXPECT_EQ(refusal(client->callBlocking(QMDaemonCommand::addDomain(thirdID, "shop.test", false))), "");
    client->callBlocking(QMDaemonCommand::shutdownDaemon());
    EXPECT_EQ(daemon->waitExit(30s), 0);
}

// A project whose folder became, behind the daemon, a link to another
// project's folder, and then a plain file: a rename and a restart are refused
// with words, and nothing outside changes (the other project's folder and
// manifest, the link, the file, no folder under the new name, no server).
TEST(QuillmeredOwnershipTests, ARenameOrARestartNeverReachesThroughALinkNorTakesAFileForAFolder) {
    DaemonFixture f;
    auto path = standInToolchainOnPath(f.state / "toolchain");
    auto mine = fixtureProject(f.state / "projects/mine");
    auto theirs = fixtureProject(f.state / "projects/theirs");
    store({mine, theirs});
    const auto theirManifest = qmtest::readFile(theirs.path / "Package.swift");

    auto daemon = f.startListening();
    auto client = QMDaemonClient::create(f.socketPath);
    client->connectBlocking();

    fs::remove_all(mine.path);
    fs::create_directory_symlink(theirs.path, mine.path);
    const auto renamed = f.state / "projects/renamed";
    const std::string shared = "\u201Cmine\u201D is already the folder of theirs.";
    EXPECT_EQ(refusal(client->callBlocking(QMDaemonCommand::renameProject(mine.id, "renamed"))), shared);
    EXPECT_EQ(refusal(client->callBlocking(QMDaemonCommand::restartServer(mine.id))), shared);
    EXPECT_TRUE(fs::is_symlink(mine.path));
    EXPECT_FALSE(fs::exists(fs::symlink_status(renamed)));
    EXPECT_EQ(qmtest::readFile(theirs.path / "Package.swift"), theirManifest);
    EXPECT_EQ(stored(*client, mine.id)->name, "mine");
    EXPECT_FALSE(QMPortScanner::hasListener(static_cast<int>(mine.port)));
    EXPECT_FALSE(QMPortScanner::hasListener(static_cast<int>(theirs.port)));

    // The project whose folder is the real one is not renamed under the other's link either.
    EXPECT_EQ(refusal(client->callBlocking(QMDaemonCommand::renameProject(theirs.id, "renamed"))),
              "\u201Ctheirs\u201D is already the folder of mine.");
    EXPECT_EQ(qmtest::readFile(theirs.path / "Package.swift"), theirManifest);

    fs::remove(mine.path);
    qmtest::writeFile(mine.path, "the user's notes\n");
    const std::string missing = "mine's folder is missing. It may have been moved or deleted.";
    EXPECT_EQ(refusal(client->callBlocking(QMDaemonCommand::renameProject(mine.id, "renamed"))), missing);
    EXPECT_EQ(refusal(client->callBlocking(QMDaemonCommand::restartServer(mine.id))), missing);
    EXPECT_EQ(qmtest::readFile(mine.path), "the user's notes\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(renamed)));
    EXPECT_EQ(stored(*client, mine.id)->path, mine.path);
    EXPECT_EQ(qmtest::readFile(theirs.path / "Package.swift"), theirManifest);

    client->callBlocking(QMDaemonCommand::shutdownDaemon());
    EXPECT_EQ(daemon->waitExit(30s), 0);
}

// A folder is one project's however its path is spelled. The daemon refuses
// to point a project at another project's folder written with a trailing
// "/", with "." or "..", through a link to it or to a folder above it, or at a
// bind mount of it (where this machine lets the test mount); a rename of a
// project whose folder is such a mount is refused too. Nothing changes: the
// record keeps its folder and the folders stay where they were. Another
// folder is still taken.
TEST(QuillmeredOwnershipTests, AFolderSpelledAnotherWayIsStillAnotherProjectsFolder) {
    DaemonFixture f;
    auto mine = fixtureProject(f.state / "projects/mine");
    auto theirs = fixtureProject(f.state / "projects/theirs");
    fs::create_directory_symlink(mine.path, f.state / "alias");
    fs::create_directory_symlink(mine.path.parent_path(), f.state / "above");
    // Unmounted before the fixture's folder goes.
    const fs::path bind = f.state / "bound";
    fs::create_directories(bind);
    struct Unmount {
        fs::path at;
        bool mounted = false;
        ~Unmount() {
            if (mounted) ::umount2(at.c_str(), MNT_DETACH);
        }
    } unmount{bind};
    // In a mount namespace of this test's own (the daemon it starts shares it),
    // so that no other program on the machine sees the mount come and go.
    unmount.mounted = ::unshare(CLONE_NEWNS) == 0 &&
                      ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                      ::mount(mine.path.c_str(), bind.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (!unmount.mounted) std::cout << "[   NOTE   ] the bind mount's cases are left out: " << std::strerror(errno) << "\n";
    // A project registered at the mount (when there is one).
    auto bound = mine;
    bound.id = QMUUID::random();
    bound.name = "bound";
    bound.path = bind;
    bound.port = qmtest::freeTCPPort();
    store(unmount.mounted ? std::vector{mine, theirs, bound} : std::vector{mine, theirs});

    auto daemon = f.startListening();
    auto client = QMDaemonClient::create(f.socketPath);
    client->connectBlocking();

    const std::string dir = mine.path.string();
    const struct {
        std::string spelling, shownAs;
    } cases[] = {
        {dir + "/", "mine"},
        {dir + "/.", "mine"},
        {(theirs.path / ".." / "mine").string(), "mine"},
        {(f.state / "alias").string(), "alias"},
        {(f.state / "alias").string() + "/", "alias"},
        {(f.state / "above" / "mine").string(), "mine"},
        {bind.string(), "bound"},
    };
    for (const auto& c : cases) {
        if (c.spelling == bind.string() && !unmount.mounted) continue;
        EXPECT_EQ(refusal(client->callBlocking(QMDaemonCommand::relocateProject(theirs.id, c.spelling))),
                  "\u201C" + c.shownAs + "\u201D is already the folder of mine.")
            << c.spelling;
        EXPECT_EQ(stored(*client, theirs.id)->path, theirs.path) << c.spelling;
    }
    if (unmount.mounted) {
        // The project whose folder is the mount is not renamed (nor is the
        // folder it shares).
        EXPECT_EQ(refusal(client->callBlocking(QMDaemonCommand::renameProject(bound.id, "renamed"))),
                  "\u201Cbound\u201D is already the folder of mine.");
        EXPECT_EQ(refusal(client->callBlocking(QMDaemonCommand::renameProject(mine.id, "renamed"))),
                  "\u201Cmine\u201D is already the folder of bound.");
        EXPECT_EQ(stored(*client, bound.id)->name, "bound");
        EXPECT_FALSE(fs::exists(fs::symlink_status(f.state / "renamed")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(f.state / "projects/renamed")));
        EXPECT_TRUE(fs::is_regular_file(bind / "Package.swift"));
    }

    // Another folder is still taken.
    const auto other = fixtureProject(f.state / "projects/other").path;
    EXPECT_EQ(refusal(client->callBlocking(QMDaemonCommand::relocateProject(theirs.id, other.string() + "/"))), "");
    EXPECT_EQ(stored(*client, theirs.id)->path, other);
    EXPECT_TRUE(fs::is_regular_file(mine.path / "Package.swift"));

    client->callBlocking(QMDaemonCommand::shutdownDaemon());
    EXPECT_EQ(daemon->waitExit(30s), 0);
}
