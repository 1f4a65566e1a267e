// The overview's sections in the states people should look at: commands
// (intro, reading, a failed and an empty read, the list with migrations, a
// running command, the last run open), the console (closed, empty, 150 lines),
// rebuild on save, the project section (sizes, building, cleaning, an
// unreachable folder, no domain), the versions section (not resolved, pinned
// packages with updates, a failed check, the transitive group open, a project
// of 3,000 packages with its updates open) and the build-folder clean
// confirmation.

#include "QMGallery.hpp"

#include "Services/Projects/Packages/QMPackageVersions.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "Views/Overview/QMOverviewCommandsSection.hpp"
#include "Views/Overview/QMOverviewConsoleSection.hpp"
#include "Views/Overview/QMOverviewProjectInfoSection.hpp"
#include "Views/Overview/QMOverviewState.hpp"
#include "Views/Overview/QMOverviewVersionsSection.hpp"
#include "Views/Common/QMBuildFolderClean.hpp"

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QVBoxLayout>

#include <fstream>

// Command states are written with designated initializers, naming only what
// differs from a fresh model.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace fs = std::filesystem;
using Commands = QMServerViewModel::CommandsState;

// Builds the widgets of a gallery that shows the overview's sections in fixed states. A builder
// typically makes a Scene, puts the wanted state into its project, server view model, overview
// state or app view model, and then calls show, which creates the section and sizes the frame
// around it. The state goes in first because the section is constructed from what the scene holds
// at that moment. The Scene is a local that ends with its builder, while the app view model and
// overview state live on under the returned frame. Scenes of the same name share one temp folder,
// which each new one empties.
fs::path scratch() { return fs::path(QDir::tempPath().toStdString()) / "qm-gallery-overview"; }

// Replaces whatever the file held and creates missing parent folders. The stream is a temporary
// that closes at the end of its statement, so the text is on disk before the caller reads it back.
void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

// The height the frame's rows need at `width`.
void fit(QWidget* frame, int width) {
    // Activating the layout first makes it take in rows added or opened since the last pass;
    // otherwise the height could come from stale size hints.
    frame->layout()->activate();
    // Wrapped text gets taller as the width shrinks, so a layout that depends on width is asked
    // for its height at exactly this width. The plain size hint serves the other layouts.
    const int height = frame->layout()->hasHeightForWidth() ? frame->layout()->totalHeightForWidth(width)
                                                            : frame->sizeHint().height();
    // Eight spare pixels go below the content, so a needed height of 200 gives a frame of 208.
    frame->resize(width, height + 8);
}

// An application state, one project and its overview state, owned by the frame.
struct Scene {
    // Has to stay declared before state: members are initialized in declaration order, and state
    // takes the frame as its parent.
    QWidget* frame = new QWidget;
    QMAppViewModel* appVM = nullptr;
    QMProject project;
    QMServerViewModel* server = nullptr;
    QMOverviewState* state = new QMOverviewState(frame);

    // Starts from an empty folder, so no configuration, update check or package file from an
    // earlier scene of this name is picked up. A second scene with the same name deletes the first
    // one's files, which is why the builders read them straight away.
    explicit Scene(const std::string& name) {
        const auto folder = scratch() / name;
        fs::remove_all(folder);
        fs::create_directories(folder);
        // The stores all point into the scene's folder, which keeps the gallery away from the
        // user's own configuration. The frame is passed as parent, so the view model outlives this
        // Scene.
        appVM = new QMAppViewModel(std::make_shared<QMPersistenceService>(folder / "config.json"),
                                   std::make_shared<QMSidebarLayoutStore>(folder),
                                   std::make_shared<QMUpdateCheckStore>(folder / "package-updates.json"),
                                   std::make_shared<QMPackageSnapshots>(folder / "PackageSnapshots"), frame);
        project.id = QMUUID::random();
        project.name = qm::gallery::outside("storefront");
        project.path = folder / project.name;
        fs::create_directories(project.path);
        project.port = 8080;
        // The braces copy the project. Later changes to the scene's own project, such as a domain
        // or a new path, don't reach the app view model's list; the section gets them because show
        // passes the member itself.
        appVM->setProjects({project});
        server = appVM->serverViewModel(project);
    }
    // Sets a new server record carrying just the id, port and status, so process id, start time
    // and error message keep their defaults.
    void status(QMServerStatus status) {
        QMServer record;
        record.id = project.id;
        record.port = project.port;
        record.status = status;
        server->setServer(record);
    }
    // Works for section types whose constructor takes the project, both view models, the overview
    // state and a parent. Call it once per scene, since it installs the frame's layout and a
    // widget can hold only one.
    template <class Section>
    QWidget* show(int width = 560) {
        auto* section = new Section(project, *appVM, *server, *state, frame);
        auto* layout = new QVBoxLayout(frame);
        layout->setContentsMargins(16, 12, 16, 12);
        layout->addWidget(section);
        // The stretch takes up the spare height, so the section stays at its natural height at the
        // top instead of being pulled apart.
        layout->addStretch(1);
        fit(frame, width);
        return frame;
    }
};

// The finish time is the moment of the call, so the run always looks recent.
QMServerViewModel::CommandRun lastRun(std::string name, std::string output, bool succeeded) {
    return {qm::gallery::outside(name), std::move(output), succeeded, qm::date::now()};
}

// Here serve passes its name as well as its description through outside; the other four pass only
// the description.
std::vector<QMVaporSubcommand> vaporCommands() {
    using qm::gallery::outside;
    return {{"boot", outside("Boots the application's providers.")},
            {"migrate", outside("Prepare or revert your database migrations.")},
            {"queues", outside("Starts the Vapor Queues worker")},
            {"routes", outside("Displays all registered routes.")},
            {outside("serve"), outside("Begins serving the app over HTTP.")}};
}

// Shows the commands section for one prepared state, optionally with the last run's output opened
// through its toggle button.
QWidget* commands(Commands commands, bool openLastRun = false) {
    Scene scene("commands");
    scene.server->showCommandsState(std::move(commands));
    auto* frame = scene.show<QMOverviewCommandsSection>();
    // The toggle exists only once show has built the section, so this state can't be set
    // beforehand. If no button of that name is found, the section simply stays closed.
    if (openLastRun)
        if (auto* toggle = frame->findChild<QToolButton*>("lastRunToggle")) toggle->setChecked(true);
    // show measured the section while the last run was closed. Opening it adds rows, so the frame
    // is measured again at the same width of 560.
    fit(frame, 560);
    return frame;
}

QWidget* console(int lines, bool open) {
    Scene scene("console");
    for (int i = 1; i <= lines; ++i)
        scene.server->appendConsole("[ INFO ] GET /products/" + std::to_string(i) + " [request-id: 7F3A" +
                                    std::to_string(1000 + i) + "]");
    scene.state->setConsoleExpanded(open);
    return scene.show<QMOverviewConsoleSection>();
}

QWidget* rebuildRow(bool on, bool rebuilt) {
    Scene scene("rebuild");
    // Set on the scene's own project, which show hands to the row; the copy in the app view model
    // keeps its earlier value.
    scene.project.restartsOnFileChange = on;
    // A last rebuild consists of the changed files and a time. Without it the row has no rebuild
    // to report.
    if (rebuilt) scene.server->showAutoRebuild(QMServerViewModel::AutoRebuild{{qm::gallery::outside("routes.swift"), "configure.swift"},
                                                                              qm::date::now()});
    return scene.show<QMRebuildOnSaveRow>();
}

// A `.build` with compiled output and downloaded dependencies, measured.
void buildFolder(Scene& scene, std::size_t compiled, std::size_t downloaded) {
    // Each size is written as a real file of that many bytes, because the usage is measured from
    // disk and not made up. A size of zero writes no file, and with both at zero the .build folder
    // isn't created at all.
    const auto build = scene.project.path / ".build";
    if (compiled) write(build / "x86_64-unknown-linux-gnu/debug/App", std::string(compiled, 'x'));
    if (downloaded) write(build / "checkouts/vapor/Package.swift", std::string(downloaded, 'y'));
    QMBuildFolderUsageMap usage;
    // When the measurement yields nothing, an empty usage is stored instead. The project then
    // still has an entry in the map, which tells "measured, nothing there" from "not measured
    // yet".
    usage[scene.project.id] = QMBuildFolder::usage(scene.project.path).value_or(QMBuildFolder::Usage{});
    scene.appVM->setBuildFolderUsage(usage);
}

// Gives the project a domain and then runs setUp, so a state can still remove the domain, move the
// path or add usage before the section is built.
QWidget* projectInfo(std::function<void(Scene&)> setUp) {
    Scene scene("project");
    QMDomain domain;
    domain.hostname = "storefront.test";
    domain.targetPort = 8080;
    scene.project.domain = domain;
    setUp(scene);
    return scene.show<QMOverviewProjectInfoSection>();
}

// Names three direct dependencies: beta follows a branch, alpha and vapor a version. Packages that
// are pinned but not named here are the transitive ones.
const char* manifest = R"(// swift-tools-version:5.10
import PackageDescription
let package = Package(name: "storefront", dependencies: [
    .package(url: "https://github.com/acme/beta.git", branch: "main"),
    .package(url: "https://github.com/acme/alpha.git", from: "1.2.0"),
    .package(url: "https://github.com/vapor/vapor.git", from: "4.99.0"),
])
)";

// A text as a JSON string.
std::string quoted(const std::string& text) {
    // Escapes quotes and backslashes only, so a"b becomes "a\"b". Text passed in must be free of
    // line breaks and other control characters, which JSON doesn't allow raw inside a string.
    std::string out = "\"";
    for (char c : text) out += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
    return out + "\"";
}

// The state argument is the inside of the JSON state object, without its braces. Identity and
// owner are inserted unescaped and also form the location: alpha with owner acme ends in
// acme/alpha.git.
std::string pin(const std::string& identity, const std::string& owner, const std::string& state) {
    return R"({"identity":")" + identity + R"(","kind":"remoteSourceControl","location":"https://github.com/)" + owner +
           "/" + identity + R"(.git","state":{)" + state + "}}";
}

QWidget* versions(bool resolved, bool withCheck, bool failed, bool expanded) {
    Scene scene("versions");
    write(scene.project.path / "Package.swift", manifest);
    // Without this file the project has a manifest but no pins, which is the not-resolved state.
    // The pins cover versions (alpha, vapor, swift-nio) and branches (beta, swift-log); swift-log
    // has no revision, and the two swift packages are absent from the manifest.
    if (resolved)
        write(scene.project.path / "Package.resolved",
              "{\"pins\":[" + pin("alpha", "acme", R"("revision":"aaaaaaa1","version":"1.2.3")") + "," +
                  pin("beta", "acme", R"("branch":"main","revision":"0123456789abcdef")") + "," +
                  pin("swift-nio", "apple", R"("revision":"9746cf8","version":"2.72.0")") + "," +
                  pin("swift-log", "apple", "\"branch\":" + quoted(qm::gallery::outside("main"))) + "," +
                  pin("vapor", "vapor", R"("revision":"1a5f8c9","version":"4.106.0")") + "],\"version\":3}");
    write(scene.project.path / ".swift-version", "5.10\n");
    // Reads the files just written, so this has to come after the writes above.
    scene.state->setVersions(QMPackageVersions::read(scene.project.path));
    // The overview state is given both Swift versions directly, so the result doesn't depend on
    // the toolchain of the machine that runs the gallery.
    scene.state->setPinnedSwiftVersion(QString("5.10"));
    scene.state->setSystemSwiftVersion(QString("6.1"));
    scene.state->setAllPackagesExpanded(expanded);
    if (withCheck) {
        // A check carries either a failure text or a list of updates here. The alpha entry has no
        // old version because its kind is added, while the other two go from one version to the
        // next.
        QMUpdateCheck check;
        check.checkedAt = qm::date::now();
        if (failed)
            check.failure = qm::gallery::outside("error: Couldn't fetch updates from remote repositories: fatal: unable to "
                                                 "access 'https://github.com/vapor/vapor.git/'");
        else
            check.updates = {{"vapor", "4.106.0", "4.110.1", QMAvailableUpdate::Kind::update},
                             {"swift-nio", "2.72.0", "2.75.0", QMAvailableUpdate::Kind::update},
                             {"alpha", std::nullopt, qm::gallery::outside("1.3.0"), QMAvailableUpdate::Kind::added}};
        // Keyed by project id, so the check has to use the id of the scene's project to be found
        // for it.
        scene.appVM->setUpdateChecks({{scene.project.id, check}});
    }
    return scene.show<QMOverviewVersionsSection>();
}

// A project whose manifest lists thousands of packages, with the transitive
// group and a check's pending updates open: three lists of a screenful each.
QWidget* manyPackages() {
    Scene scene("many-packages");
    // A local text that hides the shared manifest above. It is left open here and closed with the
    // final brackets when it is written.
    std::string manifest = "// swift-tools-version:5.9\nlet package = Package(name: \"big\", dependencies: [\n";
    // The first pin goes in without a comma, so the loop can put one before each pin it adds.
    std::string pins = pin("vapor", "vapor", R"("revision":"1a5f8c9","version":"4.106.0")");
    manifest += "    .package(url: \"https://github.com/vapor/vapor.git\", from: \"4.0.0\"),\n";
    QMUpdateCheck check;
    check.checkedAt = qm::date::now();
    for (int i = 1; i <= 3000; ++i) {
        // The first 2,500 packages are named in the manifest. The remaining 500 only get pins and
        // so form the transitive group.
        const bool direct = i <= 2500;
        const auto identity = std::string(direct ? "acme-kit-" : "swift-helper-") + std::to_string(i);
        if (direct) manifest += "    .package(url: \"https://github.com/acme/" + identity + ".git\", from: \"1.0.0\"),\n";
        // Derived from the index so that versions vary but are the same on each run: package 100
        // gets 1.20.2, from 100 % 40 = 20 and 100 % 7 = 2.
        const auto version = "1." + std::to_string(i % 40) + "." + std::to_string(i % 7);
        pins += "," + pin(identity, "acme", R"("revision":"0123456789abcdef","version":")" + version + "\"");
        // Every third package has an update, 1,000 in all: 833 direct ones and 167 transitive
        // ones.
        if (i % 3 == 0)
            check.updates.push_back({identity, version, qm::gallery::outside("2.0.0"), QMAvailableUpdate::Kind::update});
    }
    write(scene.project.path / "Package.swift", manifest + "])\n");
    write(scene.project.path / "Package.resolved", "{\"pins\":[" + pins + "],\"version\":3}");
    scene.state->setVersions(QMPackageVersions::read(scene.project.path));
    scene.state->setPinnedSwiftVersion(QString("5.10"));
    // Both groups are opened before the section is built, so its construction has to cope with all
    // the long lists at once.
    scene.state->setAllPackagesExpanded(true);
    scene.state->setPendingUpdatesExpanded(true);
    scene.appVM->setUpdateChecks({{scene.project.id, check}});
    return scene.show<QMOverviewVersionsSection>();
}

// The confirmation as a clean of one project (or three) asks for it.
QWidget* confirmation(QMBuildFolder::Depth depth, int projects, bool running) {
    Scene scene("confirm");
    // Real files are written and measured first, so the request's project has a known build-folder
    // size in the app view model.
    buildFolder(scene, 3'200'000, 41'000'000);
    if (running) scene.status(QMServerStatus::running);
    QMBuildFolderCleanRequest request;
    request.depth = depth;
    // The same project is repeated, so a request for three lists one name and id three times.
    for (int i = 0; i < projects; ++i) request.projects.push_back(scene.project);
    // Only a request for several projects carries a server left running and servers to be stopped.
    if (projects > 1) {
        request.leftRunning = 1;
        request.stoppingServers = true;
    }
    auto* box = QMBuildFolderClean::confirmationBox(request, *scene.appVM, nullptr);
    // The frame owns the app view model that the box was built with, so it is handed to the box
    // and lives as long as the box does.
    scene.frame->setParent(box);
    // A child that isn't explicitly hidden would appear along with the box.
    scene.frame->hide();
    return box;
}

}  // namespace

QM_GALLERY_ENTRY("overview-commands-intro", [] { return commands({}); });
// The start lies 75 seconds back, so the read has been going for 1 minute 15 seconds.
QM_GALLERY_ENTRY("overview-commands-reading", [] {
    return commands({.discovering = true, .discoveryStartedAt = qm::date::now() - std::chrono::seconds(75)});
});
QM_GALLERY_ENTRY("overview-commands-read-failed", [] {
    return commands({.error = qm::gallery::outside("error: fatalError"),
                     .lastRun = lastRun("App --help", "configure.swift:12:9: error: cannot find 'undefinedThing' in scope",
                                        false)});
});
QM_GALLERY_ENTRY("overview-commands-none-listed", [] {
    return commands({.error = qm::gallery::outside("This project's executable didn't list any commands. Only an app "
                                                   "that registers them \u2014 Fluent's migrate, a Queues worker, your "
                                                   "own \u2014 has any to list."),
                     .lastRun = lastRun("App --help", "Usage: App <command>", true)});
});
QM_GALLERY_ENTRY("overview-commands-listed", [] { return commands({.commands = vaporCommands()}); });
// The running command is given by name and matches an entry in the list.
QM_GALLERY_ENTRY("overview-commands-migrating", [] {
    return commands({.commands = vaporCommands(), .running = "migrate"});
});
QM_GALLERY_ENTRY("overview-commands-running-queues", [] {
    return commands({.commands = vaporCommands(), .running = "queues"});
});
QM_GALLERY_ENTRY("overview-commands-last-run-open", [] {
    return commands({.commands = vaporCommands(),
                     .lastRun = lastRun("migrate --yes",
                                        "The following migration(s) will be prepared:\n+ App.CreateTodo on default\n"
                                        "Migration successful",
                                        true)},
                    true);
});
// A successful run that printed nothing, opened to show how empty output looks.
QM_GALLERY_ENTRY("overview-commands-empty-output-open", [] {
    return commands({.commands = vaporCommands(), .lastRun = lastRun("boot", "", true)}, true);
});

QM_GALLERY_ENTRY("overview-console-closed", [] { return console(150, false); });
QM_GALLERY_ENTRY("overview-console-empty", [] { return console(0, true); });
QM_GALLERY_ENTRY("overview-console-150-lines", [] { return console(150, true); });

QM_GALLERY_ENTRY("overview-rebuild-on-save-off", [] { return rebuildRow(false, false); });
QM_GALLERY_ENTRY("overview-rebuild-on-save-last-rebuild", [] { return rebuildRow(true, true); });

// The empty set-up leaves the app view model without a usage entry, unlike the not-built state
// below, which stores an empty one.
QM_GALLERY_ENTRY("overview-project-measuring", [] { return projectInfo([](Scene&) {}); });
QM_GALLERY_ENTRY("overview-project-size", [] {
    return projectInfo([](Scene& s) {
        buildFolder(s, 3'200'000, 41'000'000);
        s.appVM->setFavorite({s.project.id}, true);
    });
});
QM_GALLERY_ENTRY("overview-project-dependencies-only", [] {
    return projectInfo([](Scene& s) { buildFolder(s, 0, 41'000'000); });
});
QM_GALLERY_ENTRY("overview-project-not-built", [] { return projectInfo([](Scene& s) { buildFolder(s, 0, 0); }); });
QM_GALLERY_ENTRY("overview-project-building", [] {
    return projectInfo([](Scene& s) {
        buildFolder(s, 3'200'000, 41'000'000);
        s.status(QMServerStatus::building);
    });
});
QM_GALLERY_ENTRY("overview-project-cleaning", [] {
    return projectInfo([](Scene& s) {
        buildFolder(s, 3'200'000, 41'000'000);
        s.appVM->setCleaningBuildFolderIDs({s.project.id});
    });
});
// The new path exists only in the scene's project and is never created; the state comes from
// marking the project's id as unreachable.
QM_GALLERY_ENTRY("overview-project-unreachable-no-domain", [] {
    return projectInfo([](Scene& s) {
        s.project.domain.reset();
        s.project.path = "/media/usb-drive/Projects/" + qm::gallery::outside("a rather long folder name for the storefront") + "/storefront";
        s.appVM->setUnreachableProjectIDs({s.project.id});
    });
});

// The flags are, in order: resolved, with an update check, check failed, transitive group open.
// The third matters only when the second is true.
QM_GALLERY_ENTRY("overview-versions-not-resolved", [] { return versions(false, false, false, false); });
QM_GALLERY_ENTRY("overview-versions-packages", [] { return versions(true, false, false, false); });
QM_GALLERY_ENTRY("overview-versions-updates", [] { return versions(true, true, false, false); });
QM_GALLERY_ENTRY("overview-versions-check-failed", [] { return versions(true, true, true, false); });
QM_GALLERY_ENTRY("overview-versions-transitive-open", [] { return versions(true, true, false, true); });
QM_GALLERY_ENTRY("overview-versions-many-packages", [] { return manyPackages(); });

QM_GALLERY_ENTRY("build-folder-clean-one", [] { return confirmation(QMBuildFolder::Depth::clean, 1, true); });
QM_GALLERY_ENTRY("build-folder-reset-one", [] { return confirmation(QMBuildFolder::Depth::reset, 1, false); });
QM_GALLERY_ENTRY("build-folder-clean-three", [] { return confirmation(QMBuildFolder::Depth::clean, 3, true); });
// Needs no scene, since the outcome is worked out from the report alone: one folder cleaned,
// 41,000,000 bytes freed, one project skipped with its reason.
QM_GALLERY_ENTRY("build-folder-clean-outcome-skipped", [] {
    QMBuildFolderCleanReport report;
    report.cleaned = 1;
    report.freedBytes = 41'000'000;
    report.skipped = {{qm::gallery::outside("storefront"), qm::gallery::outside("Permission denied")}};
    const auto shown = QMBuildFolderClean::outcome(QMBuildFolderCleanRequest{}, report);
    // The cast gives the lambda a QWidget pointer as its return type, like the builders' own.
    return static_cast<QWidget*>(QMBuildFolderClean::outcomeBox(*shown, true, nullptr));
});
