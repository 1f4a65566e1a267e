// The engine catalogue model installing from a test-owned HTTP server on
// 127.0.0.1: the new engine is downloaded, verified and unpacked before the
// installed one of its type is stopped and replaced; refused and failed
// downloads leave the installed engine as it was.

#include "ViewModels/Services/QMServiceViewModel.hpp"

#include "Core/QMSupportDirectory.hpp"
#include "Services/Databases/Catalogue/QMServiceRegistry.hpp"

#include "QMAppTestSupport.hpp"
#include "QMArchiveServerSupport.hpp"
#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Members are built in declaration order and destroyed in reverse, so `state` exists before
// `model` is constructed and before `services` asks QMSupportDirectory for its path, and it
// outlives both. Keep it first.
struct Catalogue {
    qmtest::TempStateDir state;
    qmtest::ArchiveServer server;
    QMServiceViewModel model;
    fs::path services = QMSupportDirectory::url() / "services";
    // What the stop hook saw each time it was called.
    struct Stop {
        QMDatabaseType type;
        int requests;
        bool oldFolderThere;
        QMServiceStatus status;
    };
    std::vector<Stop> stops;
    // The entry whose status the stop hook records. While it is empty the hook stores
    // QMServiceStatus::error as a filler, so a test that checks the status has to set this before
    // it installs.
    std::optional<QMServiceDefinition> watched;

    Catalogue() {
        // The hook captures `this`, so a Catalogue has to stay where it was constructed; a copy's
        // hook would still write to the original's `stops`.
        model.stopEngine = [this](QMDatabaseType type) -> qm::async<void> {
            stops.push_back({type, server.requests(), fs::exists(services / "redis-old"),
                             watched ? model.status(*watched) : QMServiceStatus::error});
            // This makes the lambda a coroutine. Without it the body would be an ordinary function
            // that ends without returning its qm::async.
            co_return;
        };
    }

    // An engine of the type installed earlier under the id, on another port.
    QMInstalledService installOld(const std::string& id = "redis-old") {
        qmtest::writeFile(services / id / "bin" / "redis-server", "old");
        // Port 7001 differs from the Redis default of 6379, so a test can tell a port that was
        // carried over from one that was chosen afresh.
        QMInstalledService old{id, QMDatabaseType::redis, "6", services / id, qm::date::now(), 7001};
        // Registered through a registry object of its own, before the model loads, so that
        // loadManifest can find the engine.
        QMServiceRegistry().registerService(old);
        model.loadManifest();
        return old;
    }

    // A downloadable Redis build whose archive holds bin/redis-server.
    QMServiceDefinition entry(const std::string& id, const std::string& content = "new") {
        qmtest::TempDir folder("qm-engine");
        qmtest::writeFile(folder / "bin" / "redis-server", content);
        // The archive is held as bytes, which are both served and hashed, so the temporary folder
        // may go when this function returns.
        const auto archive = qmtest::makeArchive(folder.path());
        // Calling entry() again with the same id serves the new archive at the same path. The
        // tests use this to offer newer content or to repair a broken download.
        server.serve("/" + id + ".tar.gz", {200, archive, true});
        QMServiceDefinition definition;
        definition.id = id;
        definition.type = QMDatabaseType::redis;
        definition.version = "8";
        definition.downloadURL = server.url("/" + id + ".tar.gz");
        // Computed from the very bytes being served, so the entry passes verification unless a
        // test alters it afterwards.
        definition.checksum = qmtest::sha256(archive);
        definition.binaryNames = {"redis-server"};
        return definition;
    }

    std::vector<std::string> installedIDs() const {
        std::vector<std::string> ids;
        for (const auto& s : model.installedServices()) ids.push_back(s.id);
        return ids;
    }

    // Nothing of a staged install is left behind.
    bool stagingLeft() const {
        std::error_code ignored;
        // With the error code overload a missing downloads folder gives an empty iteration instead
        // of an exception, and counts as nothing left. The name test matches only at position 0,
        // so "staging-x" counts and "old-staging-x" does not.
        for (const auto& item : fs::directory_iterator(QMSupportDirectory::url() / "downloads", ignored))
            if (item.path().filename().string().rfind("staging-", 0) == 0) return true;
        return false;
    }
};

}  // namespace

TEST(QMServiceViewModelIntegrationTests, TheNewEngineIsReadyBeforeTheInstalledOneIsStoppedAndReplaced) {
    Catalogue c;
    c.installOld();
    auto definition = c.entry("redis-new");
    c.watched = definition;
    std::vector<double> fractions;
    QObject::connect(&c.model, &QMServiceViewModel::downloadProgressChanged, [&] {
        // The signal may also arrive once the entry has left the map, which is empty after the
        // install, so the lookup is checked before it is used.
        if (auto it = c.model.downloadProgress().find("redis-new"); it != c.model.downloadProgress().end())
            fractions.push_back(it->second);
    });

    qmtest::runOnGui(c.model.install(definition));

    // Fatal on a mismatch, because the lines below index the first stop.
    ASSERT_EQ(c.stops.size(), 1u);
    EXPECT_EQ(c.stops[0].type, QMDatabaseType::redis);
    EXPECT_EQ(c.stops[0].requests, 1) << "downloaded before the stop";
    EXPECT_TRUE(c.stops[0].oldFolderThere) << "the old engine is removed only after the stop";
    // The entry still counts as downloading during the stop, although its archive has already been
    // fetched.
    EXPECT_EQ(c.stops[0].status, QMServiceStatus::downloading);
    // The message after << is evaluated only when the check fails, so begin() is not dereferenced
    // on an empty map.
    EXPECT_TRUE(c.model.errors().empty()) << c.model.errors().begin()->second;
    EXPECT_TRUE(c.model.downloadProgress().empty());
    ASSERT_FALSE(fractions.empty());
    EXPECT_EQ(fractions.front(), 0);

    EXPECT_EQ(c.installedIDs(), std::vector<std::string>{"redis-new"});
    // The replaced engine was on 7001 and no recordedPort hook is set here, so its port is not
    // inherited.
    EXPECT_EQ(c.model.installedServices()[0].port, 6379) << "a new engine takes its type's default port";
    EXPECT_EQ(c.model.installedServices()[0].installPath, c.services / "redis-new");
    EXPECT_EQ(qmtest::readFile(c.services / "redis-new" / "bin" / "redis-server"), "new");
    EXPECT_FALSE(fs::exists(c.services / "redis-old"));
    EXPECT_EQ(c.model.status(definition), QMServiceStatus::installed);
    EXPECT_TRUE(c.model.isInstalled(QMDatabaseType::redis));
    EXPECT_FALSE(c.stagingLeft());

    // The installed entry again replaces itself, through the same steps.
    qmtest::runOnGui(c.model.install(c.entry("redis-new", "newer")));
    EXPECT_EQ(c.stops.size(), 2u);
    EXPECT_EQ(qmtest::readFile(c.services / "redis-new" / "bin" / "redis-server"), "newer");
    EXPECT_EQ(c.installedIDs(), std::vector<std::string>{"redis-new"});
}

TEST(QMServiceViewModelIntegrationTests, ARefusedOrFailedDownloadLeavesTheInstalledEngineAlone) {
    struct Case {
        const char* title;
        // Applied to a valid entry just before the install, so each case breaks one thing only.
        std::function<void(QMServiceDefinition&, qmtest::ArchiveServer&)> spoil;
        std::string error;  // the start of the entry's error text
        // 0 means the entry is refused before anything is fetched; 1 means the request was made
        // and its result rejected.
        int requests;
    } cases[] = {
        {"no checksum", [](auto& d, auto&) { d.checksum.clear(); }, "Redis 8 has no SHA-256 checksum", 0},
        {"a plain HTTP address off this machine",
         [](auto& d, auto&) { d.downloadURL = "http://example.invalid/redis.tar.gz"; },
         "Redis 8 is offered over an insecure address", 0},
        {"a download whose digest differs", [](auto& d, auto&) { d.checksum = std::string(64, 'a'); },
         "Checksum verification failed. Expected aaaaaaaa..., got ", 1},
        {"a missing archive", [](auto& d, auto& s) { s.serve("/redis-bad.tar.gz", {404, "", true}); },
         "Failed to download service: redis-bad", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // Built anew for each case, so request counts start at 0 and no error or engine carries
        // over.
        Catalogue catalogue;
        const auto old = catalogue.installOld();
        auto definition = catalogue.entry("redis-bad");
        c.spoil(definition, catalogue.server);
        // Taken after the old engine is registered, so the comparison below shows that its record
        // stays byte for byte the same.
        const auto registryBefore = qmtest::readFile(QMServiceRegistry().fileURL());

        qmtest::runOnGui(catalogue.model.install(definition));

        ASSERT_EQ(catalogue.model.errors().count("redis-bad"), 1u);
        // rfind with position 0 yields 0 only when the text begins with c.error. A prefix is
        // enough: the digest message goes on with the computed digest, which the case does not
        // spell out.
        EXPECT_EQ(catalogue.model.errors().at("redis-bad").rfind(c.error, 0), 0u)
            << catalogue.model.errors().at("redis-bad");
        EXPECT_EQ(catalogue.server.requests(), c.requests);
        EXPECT_TRUE(catalogue.stops.empty()) << "nothing is stopped for an engine that never arrived";
        EXPECT_EQ(qmtest::readFile(old.binaryURL("redis-server")), "old");
        EXPECT_EQ(qmtest::readFile(QMServiceRegistry().fileURL()), registryBefore);
        EXPECT_FALSE(fs::exists(catalogue.services / "redis-bad"));
        // A failed entry returns to notInstalled and does not stay at downloading.
        EXPECT_EQ(catalogue.model.status(definition), QMServiceStatus::notInstalled);
        EXPECT_FALSE(catalogue.stagingLeft());

        // The next install of the entry clears its error.
        qmtest::runOnGui(catalogue.model.install(catalogue.entry("redis-bad")));
        EXPECT_TRUE(catalogue.model.errors().empty());
        EXPECT_EQ(catalogue.installedIDs(), std::vector<std::string>{"redis-bad"});
    }
}

TEST(QMServiceViewModelIntegrationTests, InstallsOfOneEngineTypeTakeTurns) {
    Catalogue c;
    c.installOld();
    auto first = c.entry("redis-first", "first");
    auto second = c.entry("redis-second", "second");
    bool release = false;
    std::vector<std::string> log;
    // Replaces the fixture's hook, so `stops` stays empty here. The hook holds the first install
    // inside its stop until `release` is set, sleeping on the GUI loop so that other tasks can run
    // meanwhile.
    c.model.stopEngine = [&](QMDatabaseType) -> qm::async<void> {
        log.push_back("stop with " + c.installedIDs().front() + " after " + std::to_string(c.server.requests()) +
                      " downloads");
        while (!release) co_await qm::gui::sleep(5ms);
    };
    bool firstDone = false, secondDone = false;
    auto a = QMTask::spawn(c.model.install(first), [&] { firstDone = true; });
    // Waits until the first install is parked in its stop; only then is the order of the two
    // installs certain.
    ASSERT_TRUE(qmtest::runUntil([&] { return !log.empty(); }));
    auto b = QMTask::spawn(c.model.install(second), [&] { secondDone = true; });
    // The same entry asked again while it installs is not started twice.
    auto again = QMTask::spawn(c.model.install(first));
    // Nothing signals that a download did not happen, so this leaves time for a wrongly started
    // one to reach the server.
    qmtest::spin(300ms);
    EXPECT_EQ(c.server.requests(), 1) << "the second install waits for the first";
    // A queued install already shows as downloading, although the request count is still 1.
    EXPECT_EQ(c.model.status(second), QMServiceStatus::downloading);
    release = true;
    ASSERT_TRUE(qmtest::runUntil([&] { return firstDone && secondDone; }));

    // The exact log also covers the repeated request: a second run of the first entry would add a
    // third stop. The second download comes only after redis-first has replaced redis-old.
    EXPECT_EQ(log, (std::vector<std::string>{"stop with redis-old after 1 downloads",
                                             "stop with redis-first after 2 downloads"}));
    EXPECT_EQ(c.installedIDs(), std::vector<std::string>{"redis-second"});
    EXPECT_FALSE(fs::exists(c.services / "redis-first"));
    EXPECT_TRUE(c.model.errors().empty());
}

TEST(QMServiceViewModelIntegrationTests, UninstallStopsTheEngineFirstAndKeepsItWhenTheStopFails) {
    Catalogue c;
    const auto old = c.installOld();
    const auto registryBefore = qmtest::readFile(QMServiceRegistry().fileURL());
    // The co_return is not reached, but it makes this a coroutine, so the exception surfaces when
    // the stop is awaited and not when the hook is called.
    c.model.stopEngine = [](QMDatabaseType) -> qm::async<void> {
        throw std::runtime_error("Redis did not stop");
        co_return;
    };
    qmtest::runOnGui(c.model.uninstall(old));
    // An uninstall error is filed under the installed engine's id, with the exception's own text.
    EXPECT_EQ(c.model.errors().at("redis-old"), "Redis did not stop");
    EXPECT_TRUE(fs::exists(old.binaryURL("redis-server")));
    EXPECT_EQ(qmtest::readFile(QMServiceRegistry().fileURL()), registryBefore);

    // With no hook set, the uninstall goes ahead without a stop, and its success clears the
    // earlier error.
    c.model.stopEngine = nullptr;
    qmtest::runOnGui(c.model.uninstall(old));
    EXPECT_TRUE(c.model.errors().empty());
    EXPECT_FALSE(fs::exists(old.installPath));
    EXPECT_TRUE(c.model.installedServices().empty());
    EXPECT_FALSE(c.model.isInstalled(QMDatabaseType::redis));
}

// Installed again after an uninstall, the engine listens on the port its
// databases are recorded on, so none of them moves; without such a record it
// takes the default port.
TEST(QMServiceViewModelIntegrationTests, AReinstalledEngineKeepsThePortItsDatabasesAreRecordedOn) {
    Catalogue c;
    const auto old = c.installOld();
    qmtest::runOnGui(c.model.uninstall(old));
    ASSERT_FALSE(c.model.isInstalled(QMDatabaseType::redis));
    std::optional<std::int64_t> recorded = 7001;
    // `recorded` is captured by reference, so resetting it further down changes what the same hook
    // answers.
    c.model.recordedPort = [&](QMDatabaseType type) -> std::optional<std::int64_t> {
        return type == QMDatabaseType::redis ? recorded : std::nullopt;
    };
    qmtest::runOnGui(c.model.install(c.entry("redis-again")));
    ASSERT_EQ(c.installedIDs(), std::vector<std::string>{"redis-again"});
    EXPECT_EQ(c.model.installedServices()[0].port, 7001);
    // Read through a fresh registry object, to show that the port was stored and not just held by
    // the model.
    EXPECT_EQ(QMServiceRegistry().service(QMDatabaseType::redis)->port, 7001);

    recorded.reset();
    // The engine removed here was on 7001 as well, so the 6379 below shows that an uninstalled
    // engine's port is not remembered without a record.
    qmtest::runOnGui(c.model.uninstall(c.model.installedServices()[0]));
    qmtest::runOnGui(c.model.install(c.entry("redis-again")));
    EXPECT_EQ(c.model.installedServices()[0].port, 6379);
}

TEST(QMServiceViewModelIntegrationTests, AnUnreadableCatalogueGivesTheBuiltInOneUnlessOneWasLoaded) {
    qmtest::TempStateDir state;
    qmtest::TempDir folder("qm-catalogue");
    QMServiceViewModel model;
    const auto builtIn = QMServiceViewModel::defaultManifest();
    // The built-in catalogue is the one installed beside the programs.
    const auto installed = QMServiceManifest::bundled();
    ASSERT_TRUE(installed);
    EXPECT_EQ(builtIn, installed->services);

    // Text that does not parse and a valid document with an empty list are treated alike: neither
    // counts as a loaded catalogue, so the second pass falls back too.
    for (const char* text : {"not json", R"({"services": []})"}) {
        qmtest::writeFile(folder / "service-manifest.json", text);
        model.setManifestURL(folder / "service-manifest.json");
        model.loadManifest();
        EXPECT_EQ(model.availableServices(), builtIn) << text;
    }

    QMServiceViewModel other;
    QMServiceManifest own;
    // A single entry makes this catalogue differ from the built-in one, so the last check can tell
    // keeping it from falling back. The index needs at least three built-in entries.
    own.services = {builtIn[2]};
    qmtest::writeFile(folder / "own.json", own.encoded());
    other.setManifestURL(folder / "own.json");
    other.loadManifest();
    EXPECT_EQ(other.availableServices(), own.services);
    other.setManifestURL(folder / "missing.json");
    other.loadManifest();
    EXPECT_EQ(other.availableServices(), own.services) << "a later call without a catalogue keeps the loaded one";
}
