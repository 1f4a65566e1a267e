// The first window: projects in each server state, the empty list, and the
// read-only window of an observer.

#include "QMGallery.hpp"

#include "Services/Async/QMTask.hpp"
#include "ViewModels/QMAppViewModel.hpp"
#include "Views/Window/QMProjectsWindow.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QHeaderView>
#include <QTreeView>

namespace {

// A state whose files (sidebar.json) go to a scratch folder.
QMAppViewModel* makeState(QObject* parent) {
    // The folder name is fixed, so every entry here and every run uses the same place; the four
    // stores keep apart by using their own paths inside it.
    const auto scratch = std::filesystem::path(QDir::tempPath().toStdString()) / "qm-gallery";
    auto* state = new QMAppViewModel(std::make_shared<QMPersistenceService>(scratch / "config.json"),
                                     std::make_shared<QMSidebarLayoutStore>(scratch),
                                     std::make_shared<QMUpdateCheckStore>(scratch / "package-updates.json"),
                                     std::make_shared<QMPackageSnapshots>(scratch / "PackageSnapshots"), parent);
    return state;
}

// An owner of the services that answers `status` with a fixed picture and
// every other command with `ok`; its events never end.
class GalleryBackend final : public QMAppBackend {
public:
    explicit GalleryBackend(QMFullStatus status) : status_(std::move(status)) {}
    Form form() const override { return Form::daemon; }
    qm::async<QMDaemonResult> send(QMDaemonCommand command) override {
        // Each reply is built from the stored status, and no command changes it, so asking again
        // after a start or stop still gives the same picture.
        if (std::holds_alternative<QMDaemonCommand::Status>(command.value)) co_return QMDaemonResult::status(status_);
        co_return QMDaemonResult::ok();
    }
    qm::async<std::shared_ptr<QMEventStream>> events() override { co_return events_; }
    qm::async<void> disconnect() override {
        // The stream is finished nowhere else in this class, so a reader of the events waits until
        // the state disconnects.
        events_->finish();
        co_return;
    }

private:
    QMFullStatus status_;
    // Made once with the backend, so repeated calls of events() share one stream, and disconnect()
    // ends it for all of them.
    std::shared_ptr<QMEventStream> events_ = std::make_shared<QMEventStream>();
};

// Lets the state adopt the backend before the window is rendered.
void connect(QMAppViewModel* state, std::shared_ptr<QMAppBackend> backend) {
    bool done = false;
    auto task = QMTask::spawn(state->connectToDaemon(std::move(backend)), [&done] { done = true; });
    // The connection advances only while events are processed. The limit counts turns, not time:
    // processEvents() returns when nothing is pending, so a connection that never completes gives
    // up after 1000 passes.
    for (int turns = 0; !done && turns < 1000; ++turns) QCoreApplication::processEvents();
    task.detach();
}

// Takes id and port from the project, which ties the two together. Without an error argument
// errorMessage stays unset.
QMServer server(const QMProject& p, QMServerStatus status, std::optional<std::string> error = {}) {
    QMServer s;
    s.id = p.id;
    s.port = p.port;
    s.status = status;
    s.errorMessage = std::move(error);
    return s;
}

QMProject project(const std::string& name, std::int64_t port) {
    QMProject p;
    // The id is new on every call, so a server must be made from the same project object that goes
    // into the status, not from a second call with the same name.
    p.id = QMUUID::random();
    p.name = name;
    p.path = "/home/dev/Projects/" + name;
    p.port = port;
    return p;
}

QWidget* windowWithProjects(bool readOnly) {
    auto* holder = new QObject;
    auto* state = makeState(holder);
    auto shop = project("shop-api", 8080);
    // Set before the projects are copied into the status below; a later change to shop would not
    // reach the window.
    shop.domain = QMDomain{QMUUID::random(), "shop.test", 8080, true};
    auto blog = project("blog", 8081);
    auto auth = project("auth-service", 8082);
    auto docs = project("docs", 8083);
    QMFullStatus status;
    status.projects = {shop, blog, auth, docs};
    // Three servers for four projects: docs has none, which shows a project the server list does
    // not mention.
    status.servers = {server(shop, QMServerStatus::running), server(blog, QMServerStatus::building),
                      server(auth, QMServerStatus::error, "error: fatalError")};
    status.network.dnsRunning = true;
    status.network.dnsPort = 5300;
    status.network.proxyRunning = true;
    status.network.proxyTLSRunning = true;
    status.network.testRoutingEnabled = !readOnly;
    if (readOnly) {
        // An observer shows the owner's last saved projects and changes nothing.
        state->setOwnsConfiguration(false);
        state->setProjects(status.projects);
    } else {
        // Servers and network settings reach the state only on this path, through the backend's
        // status reply; the read-only path hands over the projects alone.
        connect(state, std::make_shared<GalleryBackend>(status));
    }
    auto* window = new QMProjectsWindow(state);
    window->setOwnerText(readOnly ? QStringLiteral("Another copy of Quillmere runs your projects' services; this "
                                                   "window is read-only.")
                                  : QStringLiteral("The Quillmere daemon runs your projects' services."));
    // The state has to exist before the window, so the holder owns it first and joins the window
    // afterwards; deleting the window then deletes both.
    holder->setParent(window);
    // Selects the whole first row, so the window is drawn with a selection; if no table has that
    // name, it is drawn without one.
    if (auto* table = window->findChild<QTreeView*>(QStringLiteral("projectsTable")))
        table->selectionModel()->select(table->model()->index(0, 0),
                                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
    return window;
}

}  // namespace

QM_GALLERY_ENTRY("window-projects", [] { return windowWithProjects(false); });
QM_GALLERY_ENTRY("window-projects-read-only", [] { return windowWithProjects(true); });
QM_GALLERY_ENTRY("window-empty", [] {
    auto* holder = new QObject;
    // No backend is connected and no projects are set, which leaves the list empty.
    auto* state = makeState(holder);
    auto* window = new QMProjectsWindow(state);
    window->setOwnerText(QStringLiteral("This window runs your projects' services."));
    holder->setParent(window);
    // The cast makes the lambda return QWidget*, the type the other two entries get from
    // windowWithProjects().
    return static_cast<QWidget*>(window);
});
