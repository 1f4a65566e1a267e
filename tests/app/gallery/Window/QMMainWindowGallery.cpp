// The main window: the sidebar with groups, favourites, an unreachable
// project, update and favourite badges and destination counts; the empty
// sidebar; several projects selected; the licence gate; the certificate
// authority's trust question and an error alert, each as wide as its title.

#include "QMGallery.hpp"

#include "../../../support/QMMemoryPreferenceStore.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "Views/ProjectTabs/QMProjectTabsStyle.hpp"
#include "Views/ProjectTabs/QMRoutingPage.hpp"
#include "Views/Window/QMCATrustOffer.hpp"
#include "Views/Window/QMMainWindow.hpp"

#include <QDir>
#include <QMessageBox>

namespace {

namespace fs = std::filesystem;

// Keeps the preferences and the state alive for as long as the window that refers to them. As a
// child of the window it is deleted by the QObject base destructor, after QMMainWindow's own
// destructor has finished.
struct Holder : QObject {
    qmtest::MemoryPreferenceStore settings;
    QMAppViewModel* state = nullptr;
};

// Call this before project(): it wipes the folder in which project() creates the project folders,
// so projects made earlier would lose theirs. The wipe also keeps one entry's saved files from
// reaching the next.
Holder* makeHolder() {
    auto* holder = new Holder;
    const auto scratch = fs::path(QDir::tempPath().toStdString()) / "qm-gallery-main";
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    holder->state = new QMAppViewModel(std::make_shared<QMPersistenceService>(scratch / "config.json"),
                                       std::make_shared<QMSidebarLayoutStore>(scratch),
                                       std::make_shared<QMUpdateCheckStore>(scratch / "package-updates.json"),
                                       std::make_shared<QMPackageSnapshots>(scratch / "PackageSnapshots"), holder);
    // "1" equals the default version in window(), so the licence counts as accepted unless an
    // entry changes one of the two.
    holder->settings.set("1", QMMainWindow::acceptedVersionKey);
    holder->settings.set(true, QMMainWindow::onboardingKey);
    return holder;
}

QMProject project(const std::string& name, std::int64_t port, bool exists = true) {
    QMProject p;
    p.id = QMUUID::random();
    p.name = qm::gallery::outside(name);
    p.path = fs::path(QDir::tempPath().toStdString()) / "qm-gallery-main" / p.name;
    // With exists set to false the path is still filled in, but no folder is made for it.
    if (exists) fs::create_directories(p.path);
    p.port = port;
    return p;
}

void setServer(QMAppViewModel& state, const QMProject& p, QMServerStatus status, std::optional<std::string> error = {}) {
    QMServer s;
    // The server takes the project's own id and port, which ties the two together.
    s.id = p.id;
    s.port = p.port;
    s.status = status;
    if (error) s.errorMessage = qm::gallery::outside(*error);
    state.serverViewModel(p)->setServer(s);
}

QMMainWindow* window(Holder* holder, QString version = "1") {
    // The same in-memory store is passed for both preference arguments, so the user's own
    // preferences are not involved.
    auto* window = new QMMainWindow(*holder->state, holder->settings, holder->settings, version, {});
    // From here the window owns the holder, and the caller has only the window to delete.
    holder->setParent(window);
    window->resize(1100, 720);
    return window;
}

// Fills the state first and makes the window last, so the window is constructed over the finished
// state. The flag changes only the selection: three projects or one.
QWidget* withProjects(bool several) {
    auto* holder = makeHolder();
    auto& state = *holder->state;
    auto shop = project("shop-api", 8080);
    shop.domain = QMDomain{QMUUID::random(), qm::gallery::outside("shop") + ".test", 8080, true};
    auto blog = project("blog", 8081);
    auto auth = project("auth-service", 8082);
    auto docs = project("docs", 8083);
    // Has no folder on disk, and is also put in the unreachable set by hand further down, so the
    // picture does not depend on a check having run.
    auto lost = project("old-prototype", 8084, false);
    auto admin = project("admin-dashboard-with-a-long-name", 8085);
    state.setProjects({shop, blog, auth, docs, lost, admin});
    auto clients = state.addProjectGroup(qm::gallery::outside("Clients"));
    auto archive = state.addProjectGroup(qm::gallery::outside("Archive"));
    // Filing needs the ids that addProjectGroup returned. The projects not named in these two
    // calls, shop, blog and admin, stay outside the groups.
    state.fileProjects({auth.id, docs.id}, clients.id);
    state.fileProjects({lost.id}, archive.id);
    state.setFavorite({shop.id}, true);
    setServer(state, shop, QMServerStatus::running);
    setServer(state, blog, QMServerStatus::building);
    setServer(state, auth, QMServerStatus::error, "error: fatalError");
    state.setUnreachableProjectIDs({lost.id});
    QMUpdateCheck check;
    check.updates.push_back(QMAvailableUpdate{qm::gallery::outside("vapor"), "4.89.0", "4.92.1", QMAvailableUpdate::Kind::update});
    // Keyed by project id, so the one update, 4.89.0 to 4.92.1, counts for blog alone.
    state.setUpdateChecks({{blog.id, check}});
    auto db = QMDatabase();
    db.id = QMUUID::random();
    db.name = qm::gallery::outside("shop");
    db.type = QMDatabaseType::postgresql;
    db.status = QMDatabaseStatus::running;
    state.setDatabases({db});
    state.setDnsRunning(true);
    state.setProxyRunning(true);
    if (several)
        state.setSelectedSidebarItems({QMSidebarSelection::project(shop.id), QMSidebarSelection::project(auth.id),
                                       QMSidebarSelection::project(docs.id)});
    else
        state.setSelectedProjectID(shop.id);
    return window(holder);
}

}  // namespace

QM_GALLERY_ENTRY("main-window-sidebar", [] { return withProjects(false); });
QM_GALLERY_ENTRY("main-window-multiple-selection", [] { return withProjects(true); });
QM_GALLERY_ENTRY("main-window-empty", [] { return static_cast<QWidget*>(window(makeHolder())); });
QM_GALLERY_ENTRY("main-window-destination", [] {
    auto* holder = makeHolder();
    holder->state->setProjects({project("shop-api", 8080)});
    auto* shown = window(holder);
    // The page is made as the program makes it: when its destination is first shown.
    shown->setDestinationPage(QStringLiteral("routingPage"), [state = holder->state] { return new QMRoutingPage(*state); });
    // Selected after the page's factory is registered, since showing the destination is what calls
    // it. The factory holds a plain pointer to the state, which lives as long as the window.
    holder->state->setSidebarSelection(QMSidebarSelection::routing());
    return static_cast<QWidget*>(shown);
});
QM_GALLERY_ENTRY("main-window-licence-gate", [] {
    auto* holder = makeHolder();
    // The gate needs the accepted version to differ from the window's. Here none is stored and the
    // window is given "2"; the key must go before the window is made.
    holder->settings.removeObject(QMMainWindow::acceptedVersionKey);
    return static_cast<QWidget*>(window(holder, "2"));
});

// The question after the first HTTPS domain: as wide as its title, which the
// title bar would otherwise cut.
QM_GALLERY_ENTRY("ca-trust-offer", [] {
    auto* holder = makeHolder();
    // A temporary parent, needed only to construct the offer. The dialog is what gets returned, so
    // everything it relies on has to leave the host before the host is deleted.
    auto* host = new QWidget;
    holder->setParent(host);
    auto* offer = new QMCATrustOffer(host, *holder->state);
    // Raised after the offer exists and before dialog() is read, as the request is what brings the
    // dialog up.
    holder->state->setCATrustOfferRequest(true);
    auto* box = offer->dialog();
    // Closing the box must not delete it, because the caller still holds the pointer.
    box->setAttribute(Qt::WA_DeleteOnClose, false);
    box->setParent(nullptr);
    // The holder and the offer now belong to the box. Left under the host, they would be destroyed
    // with it while the box was still in use.
    holder->setParent(box);
    offer->setParent(box);
    delete host;
    return static_cast<QWidget*>(box);
});
// An error alert whose title is longer than its message.
QM_GALLERY_ENTRY("error-alert-long-title", [] {
    auto* host = new QWidget;
    auto* box = qm::tabs::alert(host, QStringLiteral("domainError"), QStringLiteral("Couldn\u2019t Remove the Domain"),
                                QString::fromStdString(qm::gallery::outside("No such project.")));
    // The same detaching as for the trust question, with only the box to save: it must leave the
    // host first, or deleting the host would delete it too.
    box->setAttribute(Qt::WA_DeleteOnClose, false);
    box->setParent(nullptr);
    delete host;
    return static_cast<QWidget*>(box);
});
