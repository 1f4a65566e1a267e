// The sidebar's sheets: removing one project and several (with a database and
// a Redis store), renaming with a clash and with a failure, and the group sheet.

#include "QMGallery.hpp"

#include "ViewModels/App/QMAppViewModel.hpp"
#include "Views/Sidebar/QMProjectGroupSheet.hpp"
#include "Views/Sidebar/QMRemoveProjectSheet.hpp"
#include "Views/Sidebar/QMRenameProjectSheet.hpp"

#include <QDir>
#include <QLabel>
#include <QLineEdit>

namespace {

namespace fs = std::filesystem;

// The name is fixed, so the entries in this file share one folder, also from one run to the next.
// This only forms the path; it creates nothing.
fs::path scratch() { return fs::path(QDir::tempPath().toStdString()) / "qm-gallery-sheets"; }

// The view model belongs to the given parent, so callers must keep that parent alive as long as a
// sheet uses the state.
QMAppViewModel* makeState(QObject* parent) {
    return new QMAppViewModel(std::make_shared<QMPersistenceService>(scratch() / "config.json"),
                              std::make_shared<QMSidebarLayoutStore>(scratch()),
                              std::make_shared<QMUpdateCheckStore>(scratch() / "package-updates.json"),
                              std::make_shared<QMPackageSnapshots>(scratch() / "PackageSnapshots"), parent);
}

QMProject project(const std::string& name, std::int64_t port) {
    QMProject p;
    p.id = QMUUID::random();
    p.name = qm::gallery::outside(name);
    // Built from p.name rather than the argument, so the path matches the name as outside()
    // returned it.
    p.path = "/home/dev/Projects/" + p.name;
    p.port = port;
    return p;
}

QMDatabase database(const std::string& name, QMDatabaseType type) {
    QMDatabase d;
    d.id = QMUUID::random();
    d.name = qm::gallery::outside(name);
    d.type = type;
    return d;
}

QWidget* removeSheet(bool several) {
    // The sheet's constructor needs the state, so the state must have an owner before there is a
    // sheet. Once the sheet exists, the holder is moved under it, and deleting the sheet then
    // frees the holder and the state.
    auto* holder = new QObject;
    auto* state = makeState(holder);
    auto shop = database("shop", QMDatabaseType::postgresql);
    shop.databaseName = qm::gallery::outside("shop_development");
    auto cache = database("cache", QMDatabaseType::redis);
    state->setDatabases({shop, cache});
    auto api = project("shop-api", 8080);
    // The links go by id, so api has to point at the same two records that were given to the
    // state.
    api.databaseID = shop.id;
    api.redisID = cache.id;
    std::vector<QMProject> list{api};
    if (several) list = {api, project("blog", 8081), project("auth-service", 8082)};
    // Only the copy in the list loses its Redis link. One project is thus shown with the database
    // alone, while of the three, shop-api keeps both links and the others have none.
    if (!several) list[0].redisID.reset();
    auto* sheet = new QMRemoveProjectSheet(list, *state);
    holder->setParent(sheet);
    return sheet;
}

QWidget* renameSheet(bool failed) {
    auto* holder = new QObject;
    auto* state = makeState(holder);
    auto shop = project("shop-api", 8080);
    // Stored as "Blog" while the field below receives "blog", so the two names differ only in
    // case.
    auto blog = project("Blog", 8081);
    state->setProjects({shop, blog});
    auto* sheet = new QMRenameProjectSheet(shop, *state);
    holder->setParent(sheet);
    if (failed) {
        // The failure is staged: the message is written straight into the sheet's label and made
        // visible, and no folder is moved.
        sheet->nameField()->setText("storefront");
        sheet->error()->setText(qm::gallery::outside(QStringLiteral("Couldn't move the project folder: Permission denied")));
        sheet->error()->setVisible(true);
    } else {
        sheet->nameField()->setText(QString::fromStdString(qm::gallery::outside("blog")));
    }
    return sheet;
}

}  // namespace

QM_GALLERY_ENTRY("sheet-remove-one-project", [] { return removeSheet(false); });
QM_GALLERY_ENTRY("sheet-remove-three-projects", [] { return removeSheet(true); });
QM_GALLERY_ENTRY("sheet-rename-name-in-use", [] { return renameSheet(false); });
QM_GALLERY_ENTRY("sheet-rename-failed", [] { return renameSheet(true); });
QM_GALLERY_ENTRY("sheet-group-new", [] { return static_cast<QWidget*>(new QMProjectGroupSheet(std::nullopt, {})); });
QM_GALLERY_ENTRY("sheet-group-rename", [] {
    // A sheet given a group is the rename form; the entry above passes std::nullopt for a new
    // group.
    QMProjectGroup group;
    group.id = QMUUID::random();
    group.name = qm::gallery::outside("Clients");
    return static_cast<QWidget*>(new QMProjectGroupSheet(group, {}));
});
