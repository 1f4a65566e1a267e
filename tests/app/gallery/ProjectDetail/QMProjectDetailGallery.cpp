// A project's detail in each server status (stopped, building a first build,
// running with uptime and process id, failed, folder missing), the overview
// of a project with a database and Redis while a package update runs, the
// status bar with five pills, another project shown on the Environment tab
// picked (its tab made then), the same page bound to another project (to a
// running one with everything, to a stopped one with nothing), and the
// update-all confirmation.

#include "QMGallery.hpp"

#include "../../../support/QMMemoryPreferenceStore.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "Views/Overview/QMOverviewTab.hpp"
#include "Views/ProjectDetail/QMProjectDetailView.hpp"
#include "Views/ProjectDetail/QMStatusBar.hpp"
#include "Views/Window/QMUpdateAllConfirmation.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QMessageBox>

namespace {

namespace fs = std::filesystem;

// Builds project detail pages, a status bar and the update-all confirmation for the gallery. Each
// entry gets a holder with an in-memory preference store and an app view model, fills in projects,
// databases and server records, and then constructs the widget from them. The holder is finally
// made a child of the returned widget, so the view models and settings last as long as the widget
// and go with it. Two of the builders also bind a finished page to a second project, to show what
// is left or renewed after a switch.
struct Holder : QObject {
    qmtest::MemoryPreferenceStore settings;
    QMAppViewModel* state = nullptr;
};

// The scratch folder is shared by the entries here and isn't emptied first. The caller owns the
// holder until it gives it a parent.
Holder* makeHolder() {
    auto* holder = new Holder;
    const auto scratch = fs::path(QDir::tempPath().toStdString()) / "qm-gallery-detail";
    fs::create_directories(scratch);
    holder->state = new QMAppViewModel(std::make_shared<QMPersistenceService>(scratch / "config.json"),
                                       std::make_shared<QMSidebarLayoutStore>(scratch),
                                       std::make_shared<QMUpdateCheckStore>(scratch / "package-updates.json"),
                                       std::make_shared<QMPackageSnapshots>(scratch / "PackageSnapshots"), holder);
    // DNS and proxy count as running in each state, so a page doesn't vary with the services on
    // the machine.
    holder->state->setDnsRunning(true);
    holder->state->setProxyRunning(true);
    return holder;
}

QMProject project(const std::string& name, std::int64_t port, bool exists = true) {
    QMProject p;
    p.id = QMUUID::random();
    p.name = qm::gallery::outside(name);
    // Built from the stored name, so the name has to be set first.
    p.path = fs::path(QDir::tempPath().toStdString()) / "qm-gallery-detail" / p.name;
    if (exists) fs::create_directories(p.path);
    p.port = port;
    return p;
}

// Puts a complete record in place of the server's current one and returns the view model, so
// callers can go on using it.
QMServerViewModel* setServer(QMAppViewModel& state, const QMProject& p, QMServerStatus status,
                             std::optional<std::string> error = {}) {
    QMServer s;
    s.id = p.id;
    s.port = p.port;
    s.status = status;
    if (error) s.errorMessage = qm::gallery::outside(*error);
    // Only a running server gets a process id and a start time. The start lies 12 minutes 5
    // seconds back, which gives a steady uptime of 725 seconds.
    if (status == QMServerStatus::running) {
        s.pid = 48213;
        s.startedAt = qm::date::now() - std::chrono::minutes(12) - std::chrono::seconds(5);
    }
    auto* model = state.serverViewModel(p);
    model->setServer(s);
    return model;
}

// A database of `engine` (running) and a Redis store linked to `p`, and the
// domain shop.test.
void linkStores(QMAppViewModel& state, QMProject& p, QMDatabaseType engine, QMDatabaseStatus redisStatus) {
    // Writes the links into the caller's project only. The app view model learns of them when the
    // caller passes the project to setProjects afterwards.
    auto db = QMDatabase();
    db.id = QMUUID::random();
    db.name = qm::gallery::outside("shop");
    db.type = engine;
    db.status = QMDatabaseStatus::running;
    auto redis = QMDatabase();
    redis.id = QMUUID::random();
    redis.name = qm::gallery::outside("cache");
    redis.type = QMDatabaseType::redis;
    redis.status = redisStatus;
    // Both stores go in with one call, before the project refers to them by id.
    state.setDatabases({db, redis});
    p.databaseID = db.id;
    p.redisID = redis.id;
    p.domain = QMDomain{QMUUID::random(), qm::gallery::outside("shop") + ".test", 8080, true};
}

// Builds the page for one status. The optional callback runs after the server record is set and
// may change the project, the app state or the server model before the page is created.
QWidget* detail(QMServerStatus status, std::function<void(QMAppViewModel&, QMProject&, QMServerViewModel&)> more = {}) {
    auto* holder = makeHolder();
    auto& state = *holder->state;
    auto p = project("shop-api", 8080);
    state.setProjects({p});
    auto* model = state.serverViewModel(p);
    // The console first: its lines would move the status on.
    model->appendConsole("Building for debugging...");
    model->appendConsole("[12/48] Compiling App " + qm::gallery::outside("routes.swift"));
    // A server still building stops at the compile step. The other statuses get the finished build
    // and the start notice as well.
    if (status != QMServerStatus::building) {
        model->appendConsole("Build complete! (41.20s)");
        model->appendConsole("[ NOTICE ] Server started on http://127.0.0.1:8080");
    }
    // Comes after the console lines, so the requested status has the last word over whatever those
    // lines led to. Only the error status carries a message.
    setServer(state, p, status, status == QMServerStatus::error
                                    ? std::optional<std::string>("error: fatalError in Sources/App/routes.swift")
                                    : std::nullopt);
    if (more) more(state, p, *model);
    // The callback may have changed p, for example its path or database links, and the state still
    // has the copy from before. Passing it again makes the list and the page agree.
    state.setProjects({p});
    auto* view = new QMProjectDetailView(p, state, &holder->settings);
    // Ties the view model and the preference store, which the page was given by pointer, to the
    // page's lifetime.
    holder->setParent(view);
    view->resize(860, 1000);
    return view;
}

}  // namespace

QM_GALLERY_ENTRY("project-detail-stopped", [] { return detail(QMServerStatus::stopped); });
QM_GALLERY_ENTRY("project-detail-building", [] {
    return detail(QMServerStatus::building);
});
QM_GALLERY_ENTRY("project-detail-running", [] { return detail(QMServerStatus::running); });
QM_GALLERY_ENTRY("project-detail-starting", [] { return detail(QMServerStatus::starting); });
QM_GALLERY_ENTRY("project-detail-stopping", [] { return detail(QMServerStatus::stopping); });
QM_GALLERY_ENTRY("project-detail-error", [] { return detail(QMServerStatus::error); });
QM_GALLERY_ENTRY("project-detail-folder-missing", [] {
    return detail(QMServerStatus::stopped, [](QMAppViewModel& state, QMProject& p, QMServerViewModel&) {
        // Points at a folder that is never created here, next to the one made for the project. The
        // id is marked unreachable as well.
        p.path = p.path.parent_path() / "gone-away";
        state.setUnreachableProjectIDs({p.id});
    });
});
QM_GALLERY_ENTRY("project-detail-full-overview", [] {
    return detail(QMServerStatus::running, [](QMAppViewModel& state, QMProject& p, QMServerViewModel& model) {
        // The database runs while Redis is stopped, so one page shows both store states.
        linkStores(state, p, QMDatabaseType::mysql, QMDatabaseStatus::stopped);
        state.setTestRoutingEnabled(true);
        model.setIsUpdatingPackages(true);
    });
});
QM_GALLERY_ENTRY("project-detail-switched-on-environment", [] {
    auto* holder = makeHolder();
    auto& state = *holder->state;
    auto a = project("shop-api", 8080), b = project("blog", 8081);
    // Both pairs must have the same type for the braced list to compile, hence the explicit
    // std::string around the second value; a bare literal would make it a different pair.
    for (const auto& [key, value] : {std::pair{"APP_NAME", qm::gallery::outside("blog")}, std::pair{"LOG_LEVEL", std::string("debug")}}) {
        QMEnvironmentVariable variable;
        variable.id = QMUUID::random();
        variable.key = key;
        variable.value = value;
        b.environmentVariables.push_back(variable);
    }
    // The variables are added to b before this call, because the braces copy both projects.
    state.setProjects({a, b});
    setServer(state, a, QMServerStatus::stopped);
    setServer(state, b, QMServerStatus::running);
    auto* view = new QMProjectDetailView(a, state, &holder->settings);
    holder->setParent(view);
    view->resize(860, 700);
    // The tab is picked while the page still shows a, so the switch to b happens with Environment
    // already selected.
    view->setSelectedTab({QMDetailTab::environment});
    view->setProject(b);
    view->tabs();
    return static_cast<QWidget*>(view);
});
namespace {

// The same page shown, then bound to another project: a running one with a
// domain, a database, Redis and a console, and a stopped one with none.
QWidget* switched(bool toRunning) {
    // Both directions use the same two projects and differ only in which comes first, so the
    // results can be compared with a page opened directly.
    auto* holder = makeHolder();
    auto& state = *holder->state;
    auto full = project("shop-api", 8080), bare = project("blog", 8081);
    // Has to come before setProjects, which copies the project with its database, Redis and domain
    // links.
    linkStores(state, full, QMDatabaseType::postgresql, QMDatabaseStatus::running);
    state.setProjects({full, bare});
    state.serverViewModel(full)->appendConsole("[ NOTICE ] Server started on http://127.0.0.1:8080");
    setServer(state, full, QMServerStatus::running);
    setServer(state, bare, QMServerStatus::stopped);
    // References to the two locals above, so no further copies are made.
    const auto& first = toRunning ? bare : full;
    const auto& then = toRunning ? full : bare;
    auto* view = new QMProjectDetailView(first, state, &holder->settings);
    holder->setParent(view);
    view->resize(860, 1000);
    // The page is shown and its events are handled before the switch, so that it is really laid
    // out for the first project and not merely constructed.
    view->show();
    QCoreApplication::processEvents();
    view->setProject(then);
    view->tabs();
    // What the window's event loop does next: rows put away go, rows put in show.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        // processEvents leaves deferred deletions pending, so they are sent explicitly. Several
        // rounds are run because handling one batch can post further events.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return static_cast<QWidget*>(view);
}

}  // namespace

QM_GALLERY_ENTRY("project-detail-switched-to-running", [] { return switched(true); });
QM_GALLERY_ENTRY("project-detail-switched-to-stopped", [] { return switched(false); });
QM_GALLERY_ENTRY("project-status-bar", [] {
    auto* holder = makeHolder();
    auto& state = *holder->state;
    auto p = project("shop-api", 8080);
    auto db = QMDatabase();
    db.id = QMUUID::random();
    db.type = QMDatabaseType::postgresql;
    db.status = QMDatabaseStatus::running;
    state.setDatabases({db});
    // The link is set before setProjects, so the project in the state and the one given to the bar
    // name the same database.
    p.databaseID = db.id;
    state.setProjects({p});
    auto* model = setServer(state, p, QMServerStatus::running);
    auto* bar = new QMStatusBar(p, state, *model);
    holder->setParent(bar);
    bar->resize(760, 28);
    return static_cast<QWidget*>(bar);
});
QM_GALLERY_ENTRY("update-all-confirmation", [] {
    auto* holder = makeHolder();
    auto& state = *holder->state;
    auto a = project("shop-api", 8080), b = project("blog", 8081), c = project("auth-service", 8082);
    state.setProjects({a, b, c});
    QMUpdateCheck check;
    check.updates.push_back(QMAvailableUpdate{qm::gallery::outside("vapor"), "4.89.0", "4.92.1", QMAvailableUpdate::Kind::update});
    // The three projects share one check with a single pending update, each under its own id.
    state.setUpdateChecks({{a.id, check}, {b.id, check}, {c.id, check}});
    // A temporary parent, needed only until the request has produced the dialog.
    auto* host = new QWidget;
    holder->setParent(host);
    auto* confirmation = new QMUpdateAllConfirmation(host, state);
    state.setUpdateAllRequest(true);
    auto* box = confirmation->dialog();
    // Closing the box must not delete it, because the gallery is handed the pointer.
    box->setAttribute(Qt::WA_DeleteOnClose, false);
    // The box and the holder are both moved away from the host before it is deleted; a child left
    // behind would be destroyed with it. The holder goes to the box, which keeps the app state
    // alive.
    box->setParent(nullptr);
    holder->setParent(box);
    delete host;
    return static_cast<QWidget*>(box);
});
