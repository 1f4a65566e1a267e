/*
 * Fills the scratch state folder with small Vapor projects and database records, and clears them
 * away again. For each project, seed writes the files, has the application state store the
 * project, attaches database records and notes their ids in a manifest beside the project folders.
 * A project counts as a fixture when its path lies under that folder, whatever its name. Removal
 * joins the manifest's ids with those the projects still link to, then deletes the folder. The
 * application state is held through a QPointer in the coroutines, since it can go away while they
 * wait.
 */
#include "ViewModels/Shell/QMDevFixtures.hpp"

#include "Core/Files/QMAtomicFile.hpp"
#include "Core/QMSupportDirectory.hpp"
#include "Models/QMDatabase.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace fs = std::filesystem;

namespace {

// The characters pass as unsigned char because tolower is undefined for negative values other than
// EOF.
std::string lowercased(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), [](unsigned char c) { return std::tolower(c); });
    return result;
}

// Resolves links so that the prefix comparison in fixtures sees one spelling of a folder; a path
// that no longer exists is still handled.
fs::path standardized(const fs::path& path) {
    std::error_code error;
    auto result = fs::weakly_canonical(path, error);
    return error ? path.lexically_normal() : result;
}

}  // namespace

bool QMDevFixtures::isAvailable() { return QMSupportDirectory::isScratch(); }

fs::path QMDevFixtures::directory() { return QMSupportDirectory::url() / "scratch-projects"; }

fs::path QMDevFixtures::manifestURL(const fs::path& folder) { return folder / std::string(manifestName); }

// The name goes into a Swift string literal unescaped, so it must hold no quote or backslash; seed
// passes letters and digits. The target is called App in each project and matches the Sources/App
// folder made by makeProject.
std::string QMDevFixtures::packageManifest(std::string_view name) {
    return "// swift-tools-version:6.0\n"
           "import PackageDescription\n"
           "\n"
           "// Throwaway fixture created by Quillmere's development build. Safe to delete.\n"
           "let package = Package(\n"
           "    name: \"" + std::string(name) + "\",\n"
           "    platforms: [.macOS(.v13)],\n"
           "    dependencies: [\n"
           "        .package(url: \"https://github.com/vapor/vapor.git\", from: \"4.0.0\")\n"
           "    ],\n"
           "    targets: [\n"
           "        .executableTarget(\n"
           "            name: \"App\",\n"
           "            dependencies: [.product(name: \"Vapor\", package: \"vapor\")])\n"
           "    ]\n"
           ")\n";
}

// Calls configure(app), which calls routes(app), so the three generated sources must keep these
// names in step. Swift refuses @main in a file called main.swift, hence entrypoint.swift.
std::string QMDevFixtures::entrypoint() {
    return "import Vapor\n"
           "import Logging\n"
           "import NIOCore\n"
           "import NIOPosix\n"
           "\n"
           "@main\n"
           "enum Entrypoint {\n"
           "    static func main() async throws {\n"
           "        var env = try Environment.detect()\n"
           "        try LoggingSystem.bootstrap(from: &env)\n"
           "\n"
           "        let app = try await Application.make(env)\n"
           "        do {\n"
           "            try await configure(app)\n"
           "            try await app.execute()\n"
           "        } catch {\n"
           "            app.logger.report(error: error)\n"
           "            try? await app.asyncShutdown()\n"
           "            throw error\n"
           "        }\n"
           "        try await app.asyncShutdown()\n"
           "    }\n"
           "}\n";
}

std::string QMDevFixtures::configure() {
    return "import Vapor\n"
           "\n"
           "func configure(_ app: Application) async throws {\n"
           "    try routes(app)\n"
           "}\n";
}

std::string QMDevFixtures::routes(std::string_view name) {
    return "import Vapor\n"
           "\n"
           "func routes(_ app: Application) throws {\n"
           "    app.get { _ in \"Hello from " + std::string(name) + " \u2014 a throwaway test project.\" }\n"
           "}\n";
}

fs::path QMDevFixtures::makeProject(const fs::path& dir, std::string_view name) {
    const auto folder = dir / std::string(name);
    // Creates the project folder along with the inner ones and accepts those that exist. Failures
    // here are thrown to the caller.
    fs::create_directories(folder / "Sources/App");
    qm::file::writeAtomically(folder / "Package.swift", packageManifest(name));
    qm::file::writeAtomically(folder / "Sources/App/entrypoint.swift", entrypoint());
    qm::file::writeAtomically(folder / "Sources/App/configure.swift", configure());
    qm::file::writeAtomically(folder / "Sources/App/routes.swift", routes(name));
    qm::file::writeAtomically(folder / ".env", "LOG_LEVEL=debug\n");
    return folder;
}

std::set<QMUUID> QMDevFixtures::recordedDatabaseIDs(const fs::path& folder) {
    std::set<QMUUID> ids;
    std::error_code error;
    // Reads at most 1 MiB; a missing or unreadable manifest counts as an empty one.
    auto bytes = qm::file::readBounded(manifestURL(folder), 1024 * 1024, error);
    if (!bytes) return ids;
    // With exceptions turned off, malformed text gives a discarded value, which is not an array
    // and so ends in the empty set below.
    auto json = nlohmann::json::parse(*bytes, nullptr, false);
    if (!json.is_array()) return ids;
    for (const auto& item : json) {
        // One bad entry rejects the whole list, including ids already read: a valid id followed by
        // the number 5 gives an empty set.
        if (!item.is_string()) return {};
        auto id = QMUUID::parse(item.get<std::string>());
        if (!id) return {};
        ids.insert(*id);
    }
    return ids;
}

void QMDevFixtures::recordDatabaseIDs(const std::set<QMUUID>& ids, const fs::path& folder) {
    if (ids.empty()) return;
    // Merges with what is already noted, so a later seeding adds to the list: A and B on disk plus
    // B and C gives A, B and C.
    auto all = recordedDatabaseIDs(folder);
    all.insert(ids.begin(), ids.end());
    auto json = nlohmann::json::array();
    for (const auto& id : all) json.push_back(id.uuidString());
    try {
        // A failed write is tolerated, because removeAll also takes the ids from the projects
        // themselves.
        qm::file::writeAtomically(manifestURL(folder), json.dump());
    } catch (...) {
    }
}

qm::async<std::set<QMUUID>> QMDevFixtures::attachDatabases(QMProject project, int variant,
                                                           QPointer<QMAppViewModel> appVM) {
    // TestProject4 gives the database name testproject4 and, in the first case below, a cache
    // called testproject4-cache.
    const auto lower = lowercased(project.name);
    const std::string host(databaseHost), user(databaseUser);
    std::vector<QMDatabase> records;
    // The kinds rotate with the variant: 0 gets PostgreSQL with Redis, 1 MySQL, 2 SQLite, and 3
    // starts over with PostgreSQL and Redis.
    switch (variant % 3) {
    case 0: {
        QMDatabase postgres(QMUUID::random(), lower, QMDatabaseType::postgresql, 55432, QMDatabaseStatus::stopped, host,
                            user, std::nullopt, lower);
        QMDatabase redis(QMUUID::random(), lower + "-cache", QMDatabaseType::redis, 56379, QMDatabaseStatus::stopped,
                         host);
        project.databaseID = postgres.id;
        project.redisID = redis.id;
        records = {postgres, redis};
        break;
    }
    case 1: {
        QMDatabase mysql(QMUUID::random(), lower, QMDatabaseType::mysql, 55433, QMDatabaseStatus::stopped, host, user,
                         std::nullopt, lower);
        project.databaseID = mysql.id;
        records = {mysql};
        break;
    }
    default: {
        try {
            // An empty file serves as the database. If it cannot be written, the record is made
            // all the same.
            qm::file::writeAtomically(project.path / (lower + ".sqlite"), "");
        } catch (...) {
        }
        QMDatabase sqlite(QMUUID::random(), lower, QMDatabaseType::sqlite, 0, QMDatabaseStatus::stopped, host,
                          std::nullopt, std::nullopt, lower);
        project.databaseID = sqlite.id;
        records = {sqlite};
        break;
    }
    }
    if (!appVM) co_return std::set<QMUUID>{};
    // The owner keeps the records before the project links to them.
    auto adding = appVM->addDatabaseRecords(std::move(records));
    co_await std::move(adding);
    // Checked again because the state may have been destroyed during the wait; the ids are then
    // not reported, as the project was never linked to them.
    if (!appVM) co_return std::set<QMUUID>{};
    // project is this coroutine's own copy, so the links set above reach the application state
    // only through this call.
    appVM->updateProject(project);
    std::set<QMUUID> ids;
    if (project.databaseID) ids.insert(*project.databaseID);
    if (project.redisID) ids.insert(*project.redisID);
    co_return ids;
}

qm::async<void> QMDevFixtures::seed(int total, QPointer<QMAppViewModel> appVM) {
    if (!isAvailable()) throw FixtureError();
    const auto dir = directory();
    fs::create_directories(dir);
    // A total of zero or less still creates the folder but no projects.
    if (total < 1) co_return;
    int next = 1;
    for (int k = 0; k < total; ++k) {
        if (!appVM) co_return;
        std::optional<std::string> name;
        // With a total of 3 and TestProject1 and 2 taken, the first round settles on 3 and the
        // next starts at 4. The search stops before 10 * total, here after 29, and seeding then
        // ends quietly with fewer projects.
        for (int n = next; n < 10 * total; ++n) {
            auto candidate = "TestProject" + std::to_string(n);
            if (!appVM->projectNameExists(candidate, std::nullopt)) {
                name = candidate;
                next = n + 1;
                break;
            }
        }
        if (!name) co_return;
        // The files are on disk before the project is handed over to be stored.
        auto folder = makeProject(dir, *name);
        // Stored by the owner of the services (it answers when it has), so
        // that the databases are attached to the record it keeps.
        auto adding = appVM->addProjectAndWait(folder);
        auto added = co_await std::move(adding);
        // A project that was not stored keeps its folder until removeAll, and its turn in the
        // rotation of kinds is used up. If the state is gone, the check at the top of the loop
        // ends the seeding.
        if (!added || !appVM) continue;
        auto attaching = attachDatabases(*added, k, appVM);
        // Written after each project into the shared parent folder, so the ids of finished
        // projects are kept if a later one fails.
        recordDatabaseIDs(co_await std::move(attaching), dir);
    }
}

std::vector<QMProject> QMDevFixtures::fixtures(const std::vector<QMProject>& projects, const fs::path& folder) {
    auto prefix = standardized(folder).string();
    // The closing slash stops a sibling from matching: /s/scratch-projects/ is no prefix of
    // /s/scratch-projects-old/a. The folder itself does not match either.
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    std::vector<QMProject> result;
    for (const auto& project : projects)
        if (standardized(project.path).string().rfind(prefix, 0) == 0) result.push_back(project);
    return result;
}

int QMDevFixtures::count(const QMAppViewModel& appVM) {
    // Computed afresh on each call, resolving the path of each project against the file system.
    return static_cast<int>(fixtures(appVM.projects(), directory()).size());
}

void QMDevFixtures::removeAll(QMAppViewModel& appVM) {
    const auto dir = directory();
    // These are copies, so removing projects from the state below does not disturb the loop.
    auto found = fixtures(appVM.projects(), dir);
    // Has to be read before the folder goes, since the manifest lies inside it. It also covers
    // databases whose project was removed earlier.
    auto ids = recordedDatabaseIDs(dir);
    for (const auto& fixture : found) {
        if (fixture.databaseID) ids.insert(*fixture.databaseID);
        if (fixture.redisID) ids.insert(*fixture.redisID);
    }
    // The projects go first, so none of them is left linked to a forgotten database.
    for (const auto& fixture : found) appVM.removeProject(fixture, false, false);
    appVM.forgetDatabases(ids);
    std::error_code error;
    // The error is received and ignored: a folder that does not exist is no failure, and what
    // cannot be deleted stays behind.
    fs::remove_all(dir, error);
}
