// The tray panel: locked before the licence is accepted; empty (no notices,
// databases or projects); busy (notices with an unfolded group, routing that
// needs updating, unread mail, engines in every state with one unfolded,
// projects building, running, failed and a favourite, overflow); and the
// tray icons plain and badged.

#include "QMGallery.hpp"

#include "../../../support/QMMemoryPreferenceStore.hpp"
#include "Models/Help/QMEULA.hpp"
#include "Services/Async/QMKitThread.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "ViewModels/Databases/QMDatabaseViewModel.hpp"
#include "ViewModels/Mail/QMMailViewModel.hpp"
#include "ViewModels/Servers/QMServerViewModel.hpp"
#include "Views/MenuBar/QMMenuBarLabel.hpp"
#include "Views/MenuBar/QMMenuBarView.hpp"

#include <QDir>
#include <QHBoxLayout>
#include <QLabel>

namespace {

namespace fs = std::filesystem;

// Owns what a panel points at. The store and the kit thread are plain members, while the three
// view models are children of the holder in the Qt object tree, so no code here deletes them by
// hand. panel() then makes the holder a child of the view, which ties its lifetime to that of the
// widget the entry returns.
struct Holder : QObject {
    qmtest::MemoryPreferenceStore store;
    QMKitThread kit;
    QMAppViewModel* state = nullptr;
    QMDatabaseViewModel* databases = nullptr;
    QMMailViewModel* mail = nullptr;
};

// Builds the state behind one panel. The scratch path is the same for each call, so a new holder
// starts from an empty folder and the files of a holder made earlier are removed with it.
Holder* makeHolder(bool accepted) {
    auto* holder = new Holder;
    const auto scratch = fs::path(QDir::tempPath().toStdString()) / "qm-gallery-menubar";
    // Clears what an earlier run saved, so that old projects or settings do not turn up in the
    // picture. A folder that does not exist yet is no error here.
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    holder->state = new QMAppViewModel(std::make_shared<QMPersistenceService>(scratch / "config.json"),
                                       std::make_shared<QMSidebarLayoutStore>(scratch),
                                       std::make_shared<QMUpdateCheckStore>(scratch / "package-updates.json"),
                                       std::make_shared<QMPackageSnapshots>(scratch / "PackageSnapshots"), holder);
    holder->databases = new QMDatabaseViewModel(holder);
    holder->mail = new QMMailViewModel(QMMailStore(scratch / "mail"), holder->kit.executor(), holder);
    // Skipped for the locked entry: its store then holds nothing under this key.
    if (accepted) holder->store.set(QMEULA::currentVersion().toStdString(), QMEULA::acceptedVersionKey);
    return holder;
}

// The name passes through outside() first and the path is built from the result, so the folder
// name carries the same text as the label. The folder itself is not created.
QMProject project(const std::string& name, std::int64_t port) {
    QMProject p;
    p.id = QMUUID::random();
    p.name = qm::gallery::outside(name);
    p.path = fs::path(QDir::tempPath().toStdString()) / "qm-gallery-menubar" / p.name;
    p.port = port;
    return p;
}

// The random id keeps records apart even when type and port are equal, as with the two PostgreSQL
// databases of the busy panel.
QMDatabase database(const std::string& name, QMDatabaseType type, QMDatabaseStatus status, std::int64_t port) {
    QMDatabase d;
    d.id = QMUUID::random();
    d.name = qm::gallery::outside(name);
    d.type = type;
    d.status = status;
    d.port = port;
    return d;
}

// Gives the project's own server view model a server in the wanted state. The server takes over
// the project's id and port, so the two describe the same thing.
void setServer(QMAppViewModel& state, const QMProject& p, QMServerStatus status) {
    QMServer s;
    s.id = p.id;
    s.port = p.port;
    s.status = status;
    state.serverViewModel(p)->setServer(s);
}

// Turns a holder into a finished panel. The order matters: the context is filled, the view takes
// the holder over, `prepare` changes what is unfolded, and the rebuild and the sizing come last so
// that both see those changes.
QWidget* panel(Holder* holder, std::vector<QMNotice> notices = {},
               std::function<void(QMMenuBarView&)> prepare = {}) {
    QMMenuBarView::Context context;
    context.appVM = holder->state;
    context.dbVM = holder->databases;
    context.mail = holder->mail;
    context.store = &holder->store;
    // The list is captured by value because the view may ask for it after this function has
    // returned and its parameter is gone.
    context.notices = [notices] { return notices; };
    auto* view = new QMMenuBarView(std::move(context));
    // Qt deletes children in the base class destructor, after the view's own destructor has run,
    // so the pointers in the context stay valid until then.
    holder->setParent(view);
    // The default is an empty std::function, and calling one throws.
    if (prepare) prepare(*view);
    view->rebuild();
    view->adjustSize();
    return view;
}

// Title and message pass through outside(), while the id and the image name stay as given because
// they are keys. Without a message the field keeps its default.
QMNotice notice(const std::string& id, QMNotice::Level level, const std::string& title,
                std::optional<std::string> message, const std::string& image) {
    QMNotice n;
    n.id = id;
    n.level = level;
    n.title = qm::gallery::outside(title);
    if (message) n.message = qm::gallery::outside(*message);
    n.systemImage = image;
    // Blocking and attention notices count and informational ones do not: of the four notices in
    // the busy panel, two count.
    n.countsTowardBadge = level != QMNotice::Level::informational;
    return n;
}

// The bare name goes into the title because notice() passes the whole title through outside();
// wrapping it here too would treat it twice. The subject of the group does not take that way, so
// it is wrapped separately.
QMNotice updateNotice(const std::string& name, std::int64_t count) {
    auto n = notice("updates." + name, QMNotice::Level::informational, name + " has package updates", std::nullopt,
                    "arrow.up.circle");
    QMNotice::Group group;
    // The same id for each project is what puts these notices in one group. The busy panel unfolds
    // it under this id with the prefix "group.".
    group.id = "package-updates";
    group.subject = qm::gallery::outside(name);
    group.count = count;
    // For shop-api with 3 updates and blog with 2, a total of 5 over 2 projects reads "5 package
    // updates in 2 projects".
    group.summary = [](std::int64_t total, std::int64_t projects) {
        return std::to_string(total) + " package updates in " + std::to_string(projects) + " projects";
    };
    group.action = QMNotice::Action{"Update All", QMNotice::Action::Opens::nothing, {}};
    n.group = group;
    n.action = QMNotice::Action{"Review", QMNotice::Action::Opens::mainWindow, {}};
    return n;
}

}  // namespace

QM_GALLERY_ENTRY("menubar-panel-locked", [] { return panel(makeHolder(false)); });

QM_GALLERY_ENTRY("menubar-panel-empty", [] { return panel(makeHolder(true)); });

QM_GALLERY_ENTRY("menubar-panel-busy", [] {
    auto* holder = makeHolder(true);
    auto& state = *holder->state;
    state.setDnsRunning(true);
    state.setProxyRunning(true);
    state.setTestRoutingEnabled(true);
    state.setTestRoutingNeedsUpdate(true);
    QMMailStatus running;
    running.isRunning = true;
    running.port = 1025;
    holder->mail->applyDaemonMailStatus(running);
    // Each message gets its own id and is not marked read afterwards, which gives the panel its
    // unread mail.
    for (const char* subject : {"Welcome", "Reset your password", "Your order"}) {
        QMMailMessage message;
        message.id = QMUUID::random();
        message.subject = qm::gallery::outside(subject);
        holder->mail->applyDaemonCapture(message);
    }
    // Between them the five records cover running, stopped, starting and error. PostgreSQL appears
    // twice, so the engine unfolded below has two databases to list. SQLite gets port 0 because it
    // is a file without a server.
    state.setDatabases({database("shop_dev", QMDatabaseType::postgresql, QMDatabaseStatus::running, 5432),
                        database("blog_dev", QMDatabaseType::postgresql, QMDatabaseStatus::stopped, 5432),
                        database("auth", QMDatabaseType::mysql, QMDatabaseStatus::starting, 3306),
                        database("cache", QMDatabaseType::redis, QMDatabaseStatus::error, 6379),
                        database("notes.sqlite", QMDatabaseType::sqlite, QMDatabaseStatus::stopped, 0)});
    auto shop = project("shop-api", 8080);
    auto blog = project("blog", 8081);
    auto auth = project("auth-service-with-a-long-name", 8082);
    auto docs = project("docs", 8083);
    std::vector<QMProject> projects{shop, blog, auth, docs};
    // Adds prototype-1 on 8090 to prototype-4 on 8093, which makes eight projects with the four
    // above: enough for the overflow.
    for (int i = 0; i < 4; ++i) projects.push_back(project("prototype-" + std::to_string(i + 1), 8090 + i));
    state.setProjects(projects);
    state.setFavorite({docs.id}, true);
    setServer(state, shop, QMServerStatus::running);
    setServer(state, blog, QMServerStatus::starting);
    state.serverViewModel(blog)->appendConsole("Building for debugging...");
    state.serverViewModel(blog)->appendConsole(qm::gallery::outside("Fetching https://github.com/vapor/vapor.git"));
    setServer(state, auth, QMServerStatus::error);
    std::vector<QMNotice> notices{
        notice("daemon.stopped", QMNotice::Level::blocking, "The Quillmere daemon stopped",
               std::string("Servers and databases are not running."), "exclamationmark.triangle.fill"),
        notice("routing.update", QMNotice::Level::attention, ".test routing needs updating",
               std::string("Run the update once to keep .test names working."), "network.slash"),
        updateNotice("shop-api", 3), updateNotice("blog", 2)};
    // Both calls flip a state, so they rely on the engine and the group being folded in a new
    // view; a second call would fold them again.
    return panel(holder, notices, [](QMMenuBarView& view) {
        view.toggleEngine(QMDatabaseType::postgresql);
        view.toggleNoticeGroup("group.package-updates");
    });
});

// Eight projects again, on ports 8080 to 8087, but with the full list switched on before the
// rebuild.
QM_GALLERY_ENTRY("menubar-panel-all-projects", [] {
    auto* holder = makeHolder(true);
    auto& state = *holder->state;
    std::vector<QMProject> projects;
    for (int i = 0; i < 8; ++i) projects.push_back(project("project-" + std::to_string(i + 1), 8080 + i));
    state.setProjects(projects);
    state.setDatabases({database("notes.sqlite", QMDatabaseType::sqlite, QMDatabaseStatus::stopped, 0)});
    return panel(holder, {}, [](QMMenuBarView& view) { view.setShowsAllProjects(true); });
});

QM_GALLERY_ENTRY("menubar-tray-icons", [] {
    auto* frame = new QWidget;
    auto* row = new QHBoxLayout(frame);
    // The row reads light plain, light badged, dark plain, dark badged.
    for (bool dark : {false, true}) {
        for (bool badged : {false, true}) {
            auto* label = new QLabel(frame);
            label->setPixmap(QMMenuBarLabel::icon(badged, dark).pixmap(36, 36));
            label->setFixedSize(52, 52);
            label->setAlignment(Qt::AlignCenter);
            // The background follows the same flag as the icon, so each variant is seen against
            // the shade it is meant for.
            label->setStyleSheet(dark ? QStringLiteral("background: #2b2b2b;") : QStringLiteral("background: #ececec;"));
            row->addWidget(label);
        }
    }
    frame->resize(frame->sizeHint());
    return frame;
});
