// The overview's database, Redis, package-update, commit/revert and publish
// sections, the schedule rows, the Domains tab and the Routing page in the
// states people should look at, over scratch state folders.

#include "QMGallery.hpp"

#include "Services/Async/QMKitThread.hpp"
#include "Services/Hosting/Publish/QMPlatformMarker.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "Views/Overview/QMOverviewDatabaseSection.hpp"
#include "Views/Overview/QMOverviewPublishSection.hpp"
#include "Views/Overview/QMOverviewRedisSection.hpp"
#include "Views/Overview/QMOverviewState.hpp"
#include "Views/Overview/QMPackageUpdateCheckRow.hpp"
#include "Views/Overview/QMResolvedCommitControls.hpp"
#include "Views/ProjectTabs/QMDomainsTab.hpp"
#include "Views/ProjectTabs/QMRoutingPage.hpp"
#include "Views/Databases/QMScheduleStatusRows.hpp"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the event loop until `done` holds or ten seconds have passed. A timeout is not reported, so
// the caller goes on either way. With a condition that is true from the start the loop is skipped
// and the single pass at the end is what remains; publish() and domainsTab() use it like that.
void settle(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::processEvents();
}

// An application state over a scratch folder with one project; it lives as
// long as the gallery program.
struct Scene {
    fs::path folder;
    std::unique_ptr<QMAppViewModel> appVM;
    QMProject project;
    // Borrowed from appVM, which hands it out for the project's id. Code that changes the project
    // therefore edits a copy of `project` and keeps the id.
    QMServerViewModel* serverVM = nullptr;
    // Handed to the sections and also written by the entry functions, which is how a picture gets
    // its unfolded, exporting or failed state.
    QMOverviewState state;

    // Prepares folder, environment, view model and project in that order, since each step uses the
    // one before.
    explicit Scene(const std::string& name) {
        folder = fs::path(QDir::tempPath().toStdString()) / "qm-gallery-overview" / name;
        std::error_code ignored;
        // A failure to clear the old folder is ignored, but the call below throws if the new one
        // cannot be made.
        fs::remove_all(folder, ignored);
        fs::create_directories(folder / "project");
        // Set before the view model is built, so that code reading the variable from then on finds
        // this folder. The environment belongs to the whole process: making another scene points
        // it elsewhere, and fetching an existing scene does not set it back.
        qputenv("QM_STATE_DIR", QByteArray::fromStdString(folder.string()));
        appVM = std::make_unique<QMAppViewModel>(std::make_shared<QMPersistenceService>(folder / "config.json"),
                                                 std::make_shared<QMSidebarLayoutStore>(folder),
                                                 std::make_shared<QMUpdateCheckStore>(folder / "package-updates.json"),
                                                 std::make_shared<QMPackageSnapshots>(folder / "PackageSnapshots"));
        project.id = QMUUID::random();
        project.name = qm::gallery::outside("shop-api");
        project.path = folder / "project";
        project.port = 8080;
        // Gives the project folder a package manifest and a port setting that agrees with
        // project.port. Both streams are temporaries that close at the end of their statement, so
        // the files are written before the project is registered below.
        std::ofstream(project.path / "Package.swift") << "// swift-tools-version:5.9\n";
        std::ofstream(project.path / ".env") << "PORT=8080\n";
        appVM->setProjects({project});
        serverVM = appVM->serverViewModel(project);
    }
    // Keeps the scene's copy and the view model in step. The list is replaced by this one project,
    // so entries that need a second project call setProjects themselves.
    void setProject(QMProject value) {
        project = std::move(value);
        appVM->setProjects({project});
    }
};

// Kept to the end of the program (never destroyed after the application object).
Scene& scene(const std::string& name) {
    static auto* scenes = new std::map<std::string, Scene*>;
    // The first lookup of a name inserts a null pointer, and because `slot` is a reference, the
    // assignment below stores the new scene in the map. Asking for the same name again returns the
    // scene with its earlier changes, which is why each entry uses a name of its own.
    auto& slot = (*scenes)[name];
    if (!slot) slot = new Scene(name);
    return *slot;
}

// A form-like frame of the given width holding one section.
QWidget* framed(QWidget* content, int width = 560) {
    auto* frame = new QWidget;
    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(16, 16, 16, 16);
    // The frame takes ownership of the section.
    content->setParent(frame);
    column->addWidget(content);
    // Takes up the spare height, so the section stays at the top instead of being stretched.
    column->addStretch(1);
    frame->resize(width, frame->sizeHint().height() + 20);
    return frame;
}

// Redis gets neither of the last two texts; the other types, SQLite included, get both.
QMDatabase record(const std::string& name, QMDatabaseType type, QMDatabaseStatus status, std::int64_t port) {
    QMDatabase d(QMUUID::random(), qm::gallery::outside(name), type, port, status, "127.0.0.1",
                 type == QMDatabaseType::redis ? std::nullopt : std::optional<std::string>("quillmere"),
                 type == QMDatabaseType::redis ? std::nullopt : std::optional<std::string>("correct-horse-battery"));
    return d;
}

// Registers the database, links the project to it by id and then builds the matching section.
// `redis` has to agree with the type of the record, since it picks both the link and the section.
QWidget* databaseSection(const std::string& name, QMDatabase database, bool redis) {
    auto& s = scene(name);
    s.appVM->addDatabase(database);
    auto project = s.project;
    if (redis)
        project.redisID = database.id;
    else
        project.databaseID = database.id;
    // Has to come before the section is built: the section is given s.project, which carries the
    // link only after this call.
    s.setProject(project);
    // The two sections are different classes, so one branch is cast to QWidget* to give the
    // conditional a common type.
    QWidget* section = redis ? static_cast<QWidget*>(new QMOverviewRedisSection(s.project, *s.appVM, *s.serverVM, s.state))
                             : new QMOverviewDatabaseSection(s.project, *s.appVM, *s.serverVM, s.state);
    return framed(section);
}

QMDate ago(std::chrono::seconds span) { return qm::date::now() - span; }

// Without a check nothing is recorded, which is the "not checked" picture. The state is written
// before the row is made, so the row finds it when it is built.
QWidget* updateRow(const std::string& name, std::optional<QMUpdateCheck> check, bool expanded, bool updating) {
    auto& s = scene(name);
    if (check) s.appVM->recordUpdateCheck(*check, s.project.id);
    s.state.setPendingUpdatesExpanded(expanded);
    s.serverVM->setIsUpdatingPackages(updating);
    return framed(new QMPackageUpdateCheckRow(s.project, *s.appVM, *s.serverVM, s.state));
}

// The last and the next run are passed as functions that return a captured copy, because the rows
// can ask for them after this call has ended. The start time is passed as a plain value.
QWidget* schedule(const std::string& name, bool enabled, bool running, std::optional<QMDate> started,
                  std::optional<QMDate> last, QMDate next) {
    auto& s = scene(name);
    auto* rows = new QMScheduleStatusRows(*s.appVM, enabled, running, started, [last] { return last; },
                                          [next] { return next; });
    return framed(rows, 460);
}

// Sets up the publish section in two steps: what belongs to the project goes in before the section
// is built, and what the section looks up itself is overwritten after it has been shown.
QWidget* publish(const std::string& name, std::optional<std::string> subdomain, bool marker, bool git,
                 bool exporting, std::optional<QString> error) {
    auto& s = scene(name);
    auto project = s.project;
    project.publishedSubdomain = subdomain;
    // A deploy time is set just for a project with a subdomain, so an unpublished one carries
    // neither.
    if (subdomain) project.lastDeployedAt = ago(26h);
    s.setProject(project);
    auto* frame = framed(new QMOverviewPublishSection(s.project, *s.appVM, *s.serverVM, s.state));
    // Shown first: coming on screen starts the site lookup and the marker read,
    // which set their state; the states below are written after them.
    frame->setAttribute(Qt::WA_DontShowOnScreen, true);
    frame->show();
    // One pass of the event loop, so that events already queued by show() are handled before the
    // states below are written.
    settle([&] { return true; });
    // Written even when there is no marker, so that the picture does not depend on what the read
    // found.
    s.state.setPlatformMarker(marker ? std::optional(QMPlatformMarker{qm::gallery::outside("control plane"),
                                                                      qm::gallery::outside("CI")})
                                     : std::nullopt);
    if (git) {
        QMPublishedSite site(QMPublishedSiteState::live(), std::nullopt, ago(2h),
                             QMPublishedSite::Git{qm::gallery::outside("acme/shop-api"), qm::gallery::outside("main"), true});
        s.state.setPublishedSite(site);
    }
    s.state.setExporting(exporting);
    s.state.setExportError(error);
    // framed() measured the section before these states were set, and an error or a site can
    // change the height it needs, so the frame is measured again.
    frame->resize(560, frame->sizeHint().height() + 20);
    return frame;
}

// Shows either the tab itself or, with `sheet`, the dialog for adding a domain. The tab is built
// after the projects are set, because it is given s.project as it stands at that moment.
QWidget* domainsTab(const std::string& name, bool withDomain, bool routing, bool sheet) {
    auto& s = scene(name);
    s.appVM->setTestRoutingEnabled(routing);
    if (withDomain) {
        auto project = s.project;
        project.domain = QMDomain{QMUUID::random(), qm::gallery::outside("shop-api") + ".test", 8080, true};
        s.setProject(project);
    }
    // Sets up the name that is in use: a second project, storefront, already holds the .test name
    // made from shop-api, while the scene's own project has no domain in that entry.
    if (sheet) {
        auto other = s.project;
        // A copy shares the id of its original, so it needs a new one to count as a second
        // project.
        other.id = QMUUID::random();
        other.name = qm::gallery::outside("storefront");
        other.domain = QMDomain{QMUUID::random(), qm::gallery::outside("shop-api") + ".test", 8090, false};
        s.appVM->setProjects({s.project, other});
    }
    auto* tab = new QMDomainsTab(s.project, *s.appVM, *s.serverVM);
    tab->resize(620, 560);
    if (sheet) {
        tab->show();
        // The click opens the sheet, so it has to come before addDomainSheet() is used. Button and
        // check box are found by object name, and these names must match the ones set in the
        // views.
        tab->findChild<QPushButton*>("addDomain")->click();
        tab->addDomainSheet()->findChild<QCheckBox*>("enableSSL")->setChecked(true);
        settle([] { return true; });
        // The sheet itself is what people look at.
        auto* dialog = tab->addDomainSheet();
        dialog->adjustSize();
        return dialog;
    }
    return tab;
}

// With domains, two projects are listed, shop-api on 8080 and blog on 8081, and routing is on;
// without them, routing is off and the scene's single project has no domain.
QWidget* routingPage(const std::string& name, bool withDomains) {
    auto& s = scene(name);
    s.appVM->setTestRoutingEnabled(withDomains);
    if (withDomains) {
        auto first = s.project;
        first.domain = QMDomain{QMUUID::random(), qm::gallery::outside("shop-api") + ".test", 8080, true};
        auto second = s.project;
        second.id = QMUUID::random();
        second.name = qm::gallery::outside("blog");
        second.port = 8081;
        second.domain = QMDomain{QMUUID::random(), qm::gallery::outside("blog") + ".test", 8081, false};
        // Goes straight to the view model because the scene's own setter holds one project.
        // s.project stays without a domain, which does no harm as the page is given just the view
        // model.
        s.appVM->setProjects({first, second});
    }
    auto* page = new QMRoutingPage(*s.appVM);
    page->resize(680, 520);
    return page;
}

QM_GALLERY_ENTRY("overview-database-postgresql",
                 [] { return databaseSection("db-pg", record("shop", QMDatabaseType::postgresql, QMDatabaseStatus::running, 5432), false); });
QM_GALLERY_ENTRY("overview-database-sqlite",
                 [] { return databaseSection("db-sqlite", record("notes", QMDatabaseType::sqlite, QMDatabaseStatus::starting, 0), false); });
QM_GALLERY_ENTRY("overview-redis-error",
                 [] { return databaseSection("db-redis", record("cache", QMDatabaseType::redis, QMDatabaseStatus::error, 6379), true); });

QM_GALLERY_ENTRY("overview-update-not-checked", [] { return updateRow("upd-none", std::nullopt, false, false); });
QM_GALLERY_ENTRY("overview-update-up-to-date",
                 [] { return updateRow("upd-ok", QMUpdateCheck{ago(2h), {}, std::nullopt}, false, false); });
// One package of each kind: an update has both versions, an added package has no old version and a
// removed one has no new version.
QM_GALLERY_ENTRY("overview-update-three-expanded", [] {
    QMUpdateCheck check{ago(3min),
                        {{"vapor", "4.89.0", "4.99.3", QMAvailableUpdate::Kind::update},
                         {qm::gallery::outside("swift-nio-ssl"), std::nullopt, "2.27.0", QMAvailableUpdate::Kind::added},
                         {"async-kit", "1.19.0", std::nullopt, QMAvailableUpdate::Kind::removed}},
                        std::nullopt};
    return updateRow("upd-three", check, true, false);
});
QM_GALLERY_ENTRY("overview-update-updating", [] {
    QMUpdateCheck check{ago(1h), {{"vapor", "4.89.0", "4.99.3", QMAvailableUpdate::Kind::update}}, std::nullopt};
    return updateRow("upd-updating", check, false, true);
});

QM_GALLERY_ENTRY("overview-revert-menu", [] {
    auto& s = scene("revert");
    // The snapshots are put straight into the view model; the two files named here are not
    // created.
    s.serverVM->setPackageSnapshots({{s.folder / qm::gallery::outside("a.resolved"), ago(1h), 12}, {s.folder / "b.resolved", ago(30h), 1}});
    return framed(new QMResolvedCommitControls(s.project, *s.appVM, *s.serverVM, s.state));
});

QM_GALLERY_ENTRY("schedule-never-off", [] { return schedule("sch-off", false, false, std::nullopt, std::nullopt, qm::date::now() + 3h); });
// Due means that the next run lies a minute in the past while nothing is running.
QM_GALLERY_ENTRY("schedule-due", [] { return schedule("sch-due", true, false, std::nullopt, ago(26h), ago(1min)); });
QM_GALLERY_ENTRY("schedule-running", [] { return schedule("sch-running", true, true, ago(75s), ago(26h), ago(1min)); });
// The extra minute keeps the time left above three hours while the page is built and drawn. With
// exactly three hours it would already be slightly less by then.
QM_GALLERY_ENTRY("schedule-next-in-3-hours",
                 [] { return schedule("sch-next", true, false, std::nullopt, ago(5min), qm::date::now() + 3h + 1min); });

QM_GALLERY_ENTRY("overview-publish-unpublished", [] { return publish("pub-none", std::nullopt, false, false, false, std::nullopt); });
QM_GALLERY_ENTRY("overview-publish-published", [] { return publish("pub-plain", qm::gallery::outside("shop-api"), false, false, false, std::nullopt); });
QM_GALLERY_ENTRY("overview-publish-git", [] { return publish("pub-git", qm::gallery::outside("shop-api"), false, true, false, std::nullopt); });
QM_GALLERY_ENTRY("overview-publish-platform-marker", [] { return publish("pub-marker", std::nullopt, true, false, false, std::nullopt); });
QM_GALLERY_ENTRY("overview-publish-exporting", [] { return publish("pub-exporting", std::nullopt, false, false, true, std::nullopt); });
// The text holds a dash outside ASCII, so it is decoded as UTF-8 before it goes through outside().
QM_GALLERY_ENTRY("overview-publish-export-error", [] {
    return publish("pub-error", std::nullopt, false, false, false,
                   qm::gallery::outside(QString::fromUtf8("No Package.swift found \u2014 this doesn't look like a Vapor/SwiftPM project.")));
});

QM_GALLERY_ENTRY("domains-tab-none-routing-off", [] { return domainsTab("dom-none", false, false, false); });
QM_GALLERY_ENTRY("domains-tab-with-domain", [] { return domainsTab("dom-ssl", true, true, false); });
// The project gets no domain of its own here; the name is taken by the second project that the
// `sheet` branch adds.
QM_GALLERY_ENTRY("domains-tab-add-sheet-in-use", [] { return domainsTab("dom-sheet", false, false, true); });

QM_GALLERY_ENTRY("routing-page-empty", [] { return routingPage("route-empty", false); });
QM_GALLERY_ENTRY("routing-page-two-domains", [] { return routingPage("route-two", true); });

}  // namespace
