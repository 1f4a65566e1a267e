// The measuring program of bench/app-window.sh and bench/mail-preview.sh (not a
// benchmark by itself). It runs the application exactly as the Quillmere
// program does (the same library, the same start-up, the same window), and
// reports figures on standard output (its peer, a bare QMainWindow program, is
// qm-bare-window, an executable of its own):
//
//   qm-app-bench start app [N]       "first-paint-ms N": from QM_BENCH_LAUNCHED_NS
//                                    (the launcher's clock, in ns, taken as it
//                                    executed this program) to the window's first
//                                    paint; the app with N also waits for the end
//                                    of the first flush after which its sidebar
//                                    holds N project rows and shows each visible
//                                    one with its text, and prints
//                                    "projects-painted-ms N", "rows-flushed-cpu-ms
//                                    N" (the process's CPU time by then) and
//                                    "rows-on-screen PAINTED VISIBLE" (and
//                                    "first-paint-projects N", the rows it had at
//                                    its first paint)
//   qm-app-bench memory app          "rss-kb N": resident memory after start-up
//                                    and 2 s idle (the app also prints
//                                    "projects N", the projects it shows)
//   qm-app-bench seed N FOLDER       writes config.json (state folder) with N
//                                    projects in FOLDER/p<i>, each a real Vapor
//                                    project after a debug build (manifest,
//                                    resolved packages, sources, tests, .env,
//                                    .build), and accepts the licence, so that
//                                    every start measured is an everyday one
//   qm-app-bench loglines SECONDS    the window, adopting the daemon
//                                    (QM_DAEMON_SOCKET): selects the only project,
//                                    opens its console, starts its server and,
//                                    while its lines pour in, measures the event
//                                    loop's delay and the program's memory; checks
//                                    that the lines arrived and that the console
//                                    shows the newest of them
//   qm-app-bench mail-fixtures DIR   writes the hostile mails (and an ordinary
//                                    one) as DIR/<name>.eml
//   qm-app-bench mail-preview        the window, adopting the daemon: opens the
//                                    mailbox and selects every caught message in
//                                    turn, measuring the event loop's longest
//                                    delay while each is laid out and its images
//                                    come in, and the program's peak memory;
//                                    checks that each preview shows its mail

#include "QMAppBenchSupport.hpp"
#include "QMFirstPaint.hpp"

#include "Core/QMDate.hpp"
#include "Core/QMSupportDirectory.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "ViewModels/Sidebar/QMSidebarModel.hpp"
#include "Views/Sidebar/QMSidebarView.hpp"
#include "Views/Window/QMApplicationRun.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QTimer>
#include <QTreeView>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using qmbench::FirstPaint;
using qmbench::msSinceLaunch;

// The project rows of the window's sidebar.
int projectRows(QMSidebarView* sidebar) {
    int rows = 0;
    for (const auto& item : sidebar->model()->items())
        if (!item.isGroup()) ++rows;
    return rows;
}

void afterStart(bool memory, QWidget* window, QMAppViewModel* state, int projects = 0) {
    if (!memory) {
        auto* sidebar = window->findChild<QMSidebarView*>();
        new FirstPaint(window, [sidebar] {
            std::printf("first-paint-ms %.1f\n", msSinceLaunch());
            if (sidebar) std::printf("first-paint-projects %d\n", projectRows(sidebar));
        });
        if (projects <= 0 || !sidebar) {
            new FirstPaint(window, [] { QTimer::singleShot(0, [] { QApplication::quit(); }); });
            return;
        }
        new qmbench::RowsFlushed(sidebar->tree(), [sidebar] { return projectRows(sidebar); }, projects,
                                 [](double ms, double cpuMs, qmbench::FlushedRows seen) {
                                     std::printf("projects-painted-ms %.1f\nrows-flushed-cpu-ms %.1f\n"
                                                 "rows-on-screen %d %d\n",
                                                 ms, cpuMs, seen.painted, seen.visible);
                                     std::fflush(stdout);
                                     QApplication::quit();
                                 });
        return;
    }
    new FirstPaint(window, [state] {
        // Idle once start-up (the daemon's projects) is done.
        auto* poll = new QTimer(qApp);
        QObject::connect(poll, &QTimer::timeout, [poll, state] {
            if (state && !state->isStartupComplete()) return;
            poll->stop();
            QTimer::singleShot(2000, [state] {
                if (state) std::printf("projects %zu\n", state->projects().size());
                std::printf("rss-kb %ld\n", qmbench::residentKB());
                QApplication::quit();
            });
        });
        poll->start(20);
    });
}

int application(int argc, char** argv, bool memory, int projects) {
    // The start of every day, not the first launch's licence page.
    qmbench::skipFirstLaunchSheets();
    QMApplicationRunHooks hooks;
    hooks.windowShown = [memory, projects](QMainWindow* window, QMAppViewModel* state) {
        afterStart(memory, window, state, projects);
    };
    // The bench's own words are not folders to open.
    int programOnly = 1;
    (void)argc;
    return qmRunApplication(programOnly, argv, hooks);
}

// Writes `bytes` to `file`, making its folder.
void put(const std::filesystem::path& file, const std::string& bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

// `size` bytes that do not compress to nothing, as a build's products.
std::string filler(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    unsigned state = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// A Vapor project as a developer has it after working on it: its manifest and
// resolved packages, its sources and tests, a .env, and a .build folder left
// by a debug build (the product, object files, the build database, the
// checkouts' manifests).
void writeProject(const std::filesystem::path& folder, const std::string& name, unsigned seed) {
    put(folder / "Package.swift", "// swift-tools-version:5.9\nimport PackageDescription\n\nlet package = Package(\n"
                                  "    name: \"" + name + "\",\n    platforms: [\n       .macOS(.v13)\n    ],\n"
                                  "    dependencies: [\n"
                                  "        .package(url: \"https://github.com/vapor/vapor.git\", from: \"4.99.3\"),\n"
                                  "        .package(url: \"https://github.com/vapor/fluent.git\", from: \"4.9.0\"),\n"
                                  "        .package(url: \"https://github.com/vapor/fluent-postgres-driver.git\", from: \"2.8.0\"),\n"
                                  "        .package(url: \"https://github.com/apple/swift-nio.git\", from: \"2.65.0\"),\n"
                                  "    ],\n    targets: [\n        .executableTarget(\n            name: \"App\",\n"
                                  "            dependencies: [\n                .product(name: \"Fluent\", package: \"fluent\"),\n"
                                  "                .product(name: \"FluentPostgresDriver\", package: \"fluent-postgres-driver\"),\n"
                                  "                .product(name: \"Vapor\", package: \"vapor\"),\n"
                                  "                .product(name: \"NIOCore\", package: \"swift-nio\"),\n"
                                  "                .product(name: \"NIOPosix\", package: \"swift-nio\"),\n            ]\n        ),\n"
                                  "        .testTarget(\n            name: \"AppTests\",\n            dependencies: [\n"
                                  "                .target(name: \"App\"),\n                .product(name: \"XCTVapor\", package: \"vapor\"),\n"
                                  "            ]\n        )\n    ]\n)\n");
    std::string pins;
    const char* packages[] = {"async-http-client", "async-kit", "console-kit", "fluent", "fluent-kit",
                              "fluent-postgres-driver", "multipart-kit", "postgres-kit", "postgres-nio", "routing-kit",
                              "sql-kit", "swift-algorithms", "swift-atomics", "swift-collections", "swift-crypto",
                              "swift-log", "swift-metrics", "swift-nio", "swift-nio-extras", "swift-nio-http2",
                              "swift-nio-ssl", "swift-nio-transport-services", "vapor", "websocket-kit"};
    for (const char* package : packages)
        pins += std::string(pins.empty() ? "" : ",\n") + "    {\n      \"identity\" : \"" + package +
                "\",\n      \"kind\" : \"remoteSourceControl\",\n      \"location\" : \"https://github.com/example/" +
                package + ".git\",\n      \"state\" : {\n        \"revision\" : \"" + std::string(40, 'a') +
                "\",\n        \"version\" : \"1.0.0\"\n      }\n    }";
    put(folder / "Package.resolved", "{\n  \"originHash\" : \"" + std::string(64, 'b') + "\",\n  \"pins\" : [\n" + pins +
                                         "\n  ],\n  \"version\" : 3\n}\n");
    put(folder / "Sources/App/entrypoint.swift",
        "import Vapor\nimport Logging\nimport NIOCore\nimport NIOPosix\n\n@main\nenum Entrypoint {\n"
        "    static func main() async throws {\n        var env = try Environment.detect()\n"
        "        try LoggingSystem.bootstrap(from: &env)\n        let app = try await Application.make(env)\n"
        "        do {\n            try await configure(app)\n            try await app.execute()\n"
        "        } catch {\n            app.logger.report(error: error)\n            try? await app.asyncShutdown()\n"
        "            throw error\n        }\n        try await app.asyncShutdown()\n    }\n}\n");
    put(folder / "Sources/App/configure.swift",
        "import Fluent\nimport FluentPostgresDriver\nimport NIOSSL\nimport Vapor\n\n"
        "public func configure(_ app: Application) async throws {\n"
        "    app.databases.use(DatabaseConfigurationFactory.postgres(configuration: .init(\n"
        "        hostname: Environment.get(\"DATABASE_HOST\") ?? \"localhost\",\n"
        "        port: Environment.get(\"DATABASE_PORT\").flatMap(Int.init(_:)) ?? SQLPostgresConfiguration.ianaPortNumber,\n"
        "        username: Environment.get(\"DATABASE_USERNAME\") ?? \"vapor_username\",\n"
        "        password: Environment.get(\"DATABASE_PASSWORD\") ?? \"vapor_password\",\n"
        "        database: Environment.get(\"DATABASE_NAME\") ?? \"vapor_database\",\n"
        "        tls: .prefer(try .init(configuration: .clientDefault)))\n    ), as: .psql)\n\n"
        "    app.migrations.add(CreateTodo())\n    try routes(app)\n}\n");
    put(folder / "Sources/App/routes.swift",
        "import Fluent\nimport Vapor\n\nfunc routes(_ app: Application) throws {\n"
        "    app.get { req async in\n        \"It works!\"\n    }\n\n"
        "    app.get(\"hello\") { req async -> String in\n        \"Hello, world!\"\n    }\n\n"
        "    try app.register(collection: TodoController())\n}\n");
    put(folder / "Sources/App/Controllers/TodoController.swift",
        "import Fluent\nimport Vapor\n\nstruct TodoController: RouteCollection {\n"
        "    func boot(routes: RoutesBuilder) throws {\n        let todos = routes.grouped(\"todos\")\n"
        "        todos.get(use: self.index)\n        todos.post(use: self.create)\n"
        "        todos.group(\":todoID\") { todo in\n            todo.delete(use: self.delete)\n        }\n    }\n\n"
        "    @Sendable\n    func index(req: Request) async throws -> [TodoDTO] {\n"
        "        try await Todo.query(on: req.db).all().map { $0.toDTO() }\n    }\n\n"
        "    @Sendable\n    func create(req: Request) async throws -> TodoDTO {\n"
        "        let todo = try req.content.decode(TodoDTO.self).toModel()\n"
        "        try await todo.save(on: req.db)\n        return todo.toDTO()\n    }\n\n"
        "    @Sendable\n    func delete(req: Request) async throws -> HTTPStatus {\n"
        "        guard let todo = try await Todo.find(req.parameters.get(\"todoID\"), on: req.db) else {\n"
        "            throw Abort(.notFound)\n        }\n        try await todo.delete(on: req.db)\n"
        "        return .noContent\n    }\n}\n");
    put(folder / "Sources/App/Models/Todo.swift",
        "import Fluent\nimport struct Foundation.UUID\n\nfinal class Todo: Model, @unchecked Sendable {\n"
        "    static let schema = \"todos\"\n\n    @ID(key: .id)\n    var id: UUID?\n\n"
        "    @Field(key: \"title\")\n    var title: String\n\n    init() { }\n\n"
        "    init(id: UUID? = nil, title: String) {\n        self.id = id\n        self.title = title\n    }\n\n"
        "    func toDTO() -> TodoDTO {\n        .init(id: self.id, title: self.$title.value)\n    }\n}\n");
    put(folder / "Sources/App/DTOs/TodoDTO.swift",
        "import Fluent\nimport Vapor\n\nstruct TodoDTO: Content {\n    var id: UUID?\n    var title: String?\n\n"
        "    func toModel() -> Todo {\n        let model = Todo()\n        model.id = self.id\n"
        "        if let title = self.title {\n            model.title = title\n        }\n        return model\n    }\n}\n");
    put(folder / "Sources/App/Migrations/CreateTodo.swift",
        "import Fluent\n\nstruct CreateTodo: AsyncMigration {\n"
        "    func prepare(on database: Database) async throws {\n"
        "        try await database.schema(\"todos\")\n            .id()\n"
        "            .field(\"title\", .string, .required)\n            .create()\n    }\n\n"
        "    func revert(on database: Database) async throws {\n"
        "        try await database.schema(\"todos\").delete()\n    }\n}\n");
    put(folder / "Tests/AppTests/AppTests.swift",
        "@testable import App\nimport XCTVapor\n\nfinal class AppTests: XCTestCase {\n"
        "    func testHelloWorld() async throws {\n        let app = try await Application.make(.testing)\n"
        "        try await configure(app)\n        try await app.test(.GET, \"hello\", afterResponse: { res async in\n"
        "            XCTAssertEqual(res.status, .ok)\n            XCTAssertEqual(res.body.string, \"Hello, world!\")\n"
        "        })\n        try await app.asyncShutdown()\n    }\n}\n");
    put(folder / ".env", "LOG_LEVEL=debug\nDATABASE_HOST=localhost\nDATABASE_PORT=5432\nDATABASE_NAME=" + name +
                             "\nDATABASE_USERNAME=vapor_username\nDATABASE_PASSWORD=vapor_password\n");
    put(folder / ".gitignore", ".DS_Store\n/.build\n/Packages\n.swiftpm\n.env\n.env.*\n");
    // The debug build: the product and its objects, the build database and
    // description, the workspace's state and the checkouts' manifests.
    const auto build = folder / ".build";
    const auto debug = build / "x86_64-unknown-linux-gnu" / "debug";
    put(debug / "App", filler(512 * 1024, seed));
    for (const char* object : {"entrypoint", "configure", "routes", "TodoController", "Todo", "TodoDTO", "CreateTodo"}) {
        put(debug / "App.build" / (std::string(object) + ".swift.o"), filler(24 * 1024, seed + 1));
        put(debug / "App.build" / (std::string(object) + ".d"), "dependencies\n");
    }
    put(debug / "App.build" / "output-file-map.json", "{}\n");
    put(debug / "description.json", "{\"builtTestProducts\":[],\"copyCommands\":{},\"explicitTargetDependencyImportCheckingMode\":{\"none\":{}}}\n");
    put(debug / "App.product" / "Objects.LinkFileList", "App.build/entrypoint.swift.o\n");
    put(build / "build.db", filler(96 * 1024, seed + 2));
    put(build / "debug.yaml", "client:\n  name: basic\n  file-system: device-agnostic\ntools: {}\n");
    put(build / "workspace-state.json", "{\n  \"object\" : {\n    \"artifacts\" : [],\n    \"dependencies\" : []\n  },\n  \"version\" : 6\n}\n");
    for (const char* package : packages) put(build / "checkouts" / package / "Package.swift", "// swift-tools-version:5.8\n");
    std::filesystem::create_directories(build / "repositories");
    std::error_code ignored;
    std::filesystem::create_directory_symlink("x86_64-unknown-linux-gnu/debug", build / "debug", ignored);
}

int seed(int count, const std::filesystem::path& folder) {
    QMProjectConfiguration configuration;
    for (int i = 0; i < count; ++i) {
        QMProject project;
        project.id = QMUUID::random();
        project.name = std::string("p").append(std::to_string(i));
        project.path = folder / project.name;
        project.port = 20000 + i;
        project.createdAt = qm::date::now();
        writeProject(project.path, project.name, static_cast<unsigned>(i));
        configuration.projects.push_back(project);
    }
    QMPersistenceService(QMPersistenceService::defaultConfigURL()).save(configuration);
    qmbench::skipFirstLaunchSheets();
    return 0;
}

}  // namespace

int qmBenchLoglines(char** argv, double seconds);
int qmBenchMailFixtures(const std::filesystem::path& folder);
int qmBenchMailPreview(char** argv, int count);
int qmBenchMailBurst(char** argv, int count, bool shown);

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const std::string kind = argc > 2 ? argv[2] : "";
    if (mode == "start" || mode == "memory") {
        int qtArgc = 1;
        const int projects = argc > 3 ? std::stoi(argv[3]) : 0;
        if (kind == "app") return application(qtArgc, argv, mode == "memory", projects);
    }
    if (mode == "seed" && argc > 3) return seed(std::stoi(argv[2]), argv[3]);
    if (mode == "loglines") return qmBenchLoglines(argv, kind.empty() ? 5.0 : std::stod(kind));
    if (mode == "mail-fixtures" && argc > 2) {
        int qtArgc = 1;
        QGuiApplication app(qtArgc, argv);
        return qmBenchMailFixtures(argv[2]);
    }
    if (mode == "mail-preview" && argc > 2) return qmBenchMailPreview(argv, std::stoi(argv[2]));
    if (mode == "mail-burst" && argc > 3) return qmBenchMailBurst(argv, std::stoi(argv[2]), std::string(argv[3]) == "shown");
    std::fprintf(stderr,
                 "usage: qm-app-bench start|memory app [PROJECTS], seed N FOLDER, loglines SECONDS, mail-fixtures DIR, "
                 "mail-preview COUNT, mail-burst COUNT shown|hidden\n");
    return 2;
}
