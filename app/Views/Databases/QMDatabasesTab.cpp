/*
 * Shows the records one project links and, in a second box, the remaining records the application
 * state knows. build makes the fixed frame once; rebuild refills the two sections, but only when
 * layoutKey differs from the key last shown, so a mere status change leaves the rows alone.
 * Linking goes out through the application state and never edits the widgets directly: the tab
 * redraws when databasesChanged or projectsChanged arrives, or when setProject hands it another
 * project. project_ is the tab's own copy, which the projectsChanged handler refreshes before it
 * rebuilds.
 */
#include "Views/Databases/QMDatabasesTab.hpp"
#include "Models/Text/QMOutsideText.hpp"

#include "Services/Support/QMBrand.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "Views/Databases/QMDatabaseRow.hpp"
#include "Views/Databases/QMDatabaseViewsStyle.hpp"
#include "Views/Databases/QMNewDatabaseSheet.hpp"
#include "Views/Binding/QMStateAction.hpp"
#include "Views/Widgets/QMSymbolIcon.hpp"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Removes and deletes everything a layout holds.
void clear(QLayout* layout) {
    // Taking index 0 moves the later items down, so the loop ends when takeAt returns null on an
    // empty layout.
    while (auto* item = layout->takeAt(0)) {
        if (auto* widget = item->widget()) {
            // deleteLater waits for the event loop, which lets a rebuild start from a click on one
            // of these very widgets. Until then the old widget must be out of sight, and without
            // its name a lookup by object name can't find it instead of its replacement.
            widget->hide();
            widget->setObjectName(QString());
            widget->deleteLater();
        }
        if (auto* inner = item->layout()) {
            clear(inner);
            delete inner;
        }
        delete item;
    }
}

QPushButton* menuButton(const QString& title, const QString& objectName, QWidget* parent) {
    auto* button = new QPushButton(title, parent);
    button->setObjectName(objectName);
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return button;
}

}  // namespace

QMDatabasesTab::QMDatabasesTab(const QMProject& project, QMAppViewModel& appVM, QMServerViewModel&, QWidget* parent)
    : QWidget(parent), project_(project), appVM_(appVM) {
    setObjectName(QStringLiteral("databasesTab"));
    // build has to come first, because rebuild fills the section layouts it creates.
    build();
    rebuild();
    connect(&appVM_, &QMAppViewModel::databasesChanged, this, &QMDatabasesTab::rebuild);
    connect(&appVM_, &QMAppViewModel::projectsChanged, this, [this] {
        // The tab follows its project's stored record (its links).
        for (const auto& stored : appVM_.projects())
            if (stored.id == project_.id) project_ = stored;
        rebuild();
    });
}

void QMDatabasesTab::setProject(const QMProject& project) {
    // Buttons and menu actions read project_ when they are used, so they act on the new project
    // even if rebuild finds the same key and keeps the widgets.
    project_ = project;
    rebuild();
}

std::vector<QMDatabase> QMDatabasesTab::unlinkedDatabases() const {
    std::vector<QMDatabase> list;
    // Unlinked means not linked by this project: a record that another project uses is still
    // listed.
    for (const auto& database : appVM_.databases())
        if (database.id != project_.databaseID && database.id != project_.redisID) list.push_back(database);
    return list;
}

QString QMDatabasesTab::otherDatabasesTitle(std::size_t count) {
    // One gives "1 other database"; any other count takes the plural, as in "2 other databases".
    return QString::number(count) + (count == 1 ? QStringLiteral(" other database") : QStringLiteral(" other databases"));
}

void QMDatabasesTab::requestNewDatabase(bool linksToProject) {
    // Every request starts a fresh sheet.
    if (newDatabase_) newDatabase_->close();
    newDatabase_ = QMNewDatabaseSheet::present(window(), appVM_, project_, linksToProject);
}

void QMDatabasesTab::link(const QMDatabase& database) {
    // The change is made on a copy, so project_ still holds the old link if the update fails. An
    // existing databaseID is replaced, after which the former record counts as unlinked.
    auto copy = project_;
    copy.databaseID = database.id;
    QMStateAction::run(appVM_, "Couldn\u2019t link " + database.name + " to " + project_.name + ".",
                       [&] { appVM_.updateProject(copy); });
}

void QMDatabasesTab::build() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    // The tab's toolbar item.
    auto* toolbar = new QHBoxLayout;
    toolbar->setContentsMargins(12, 8, 12, 0);
    toolbar->addStretch(1);
    newDatabaseButton_ = new QToolButton(this);
    newDatabaseButton_->setObjectName(QStringLiteral("newDatabaseToolbarButton"));
    newDatabaseButton_->setText(QStringLiteral("New Database"));
    newDatabaseButton_->setToolTip(QStringLiteral("New Database"));
    newDatabaseButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    newDatabaseButton_->setIcon(QIcon(qm::symbols::pixmap(QStringLiteral("plus"), palette().color(QPalette::WindowText),
                                                          14, devicePixelRatioF())));
    connect(newDatabaseButton_, &QToolButton::clicked, this,
            [this] { requestNewDatabase(!appVM_.database(project_).has_value()); });
    toolbar->addWidget(newDatabaseButton_);
    outer->addLayout(toolbar);

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("databasesScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget(scroll);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(16, 8, 16, 16);
    column->setSpacing(14);

    auto* projectBox = new QGroupBox(QStringLiteral("Project Database"), content);
    projectBox->setObjectName(QStringLiteral("projectDatabaseSection"));
    projectSection_ = new QVBoxLayout(projectBox);
    projectSection_->setSpacing(8);
    column->addWidget(projectBox);

    othersBox_ = new QGroupBox(content);
    othersBox_->setObjectName(QStringLiteral("otherDatabasesSection"));
    othersSection_ = new QVBoxLayout(othersBox_);
    othersSection_->setSpacing(8);
    column->addWidget(othersBox_);
    // Keeps both boxes at the top when they are shorter than the viewport.
    column->addStretch(1);
    scroll->setWidget(content);
    outer->addWidget(scroll, 1);
}

std::string QMDatabasesTab::layoutKey() const {
    // What the layout depends on: the linked records and the other records'
    // ids, names and engines. A record's status is its row's own business.
    std::string key;
    // The prefixes tell the two roles apart. A project "Shop" with database A linked, no Redis,
    // and one other record B named "blog" gives "dA|Shop|Bblog" followed by B's engine name.
    // Anything newly drawn by rebuild from a record must be added here too, or its changes won't
    // show.
    if (auto database = appVM_.database(project_)) key += "d" + database->id.uuidString();
    if (auto redis = appVM_.redis(project_)) key += "r" + redis->id.uuidString();
    key += "|" + project_.name;
    for (const auto& other : unlinkedDatabases())
        key += "|" + other.id.uuidString() + other.name + std::string(qm::displayName(other.type));
    return key;
}

QMenu* QMDatabasesTab::linkMenu(QWidget* parent, const QString& objectName) {
    auto* menu = new QMenu(parent);
    menu->setObjectName(objectName);
    for (const auto& database : unlinkedDatabases()) {
        auto* action = menu->addAction(qm::outside::menuText(database.name) + QStringLiteral(" (") +
                                       QString::fromUtf8(qm::displayName(database.type).data()) + QStringLiteral(")"));
        // The list being looped over is a temporary that is gone once the menu is built, so each
        // action carries its own copy of the record. link needs just the id and name from it, and
        // a change to either alters the key and rebuilds the menu.
        const QMDatabase record = database;
        connect(action, &QAction::triggered, this, [this, record] { link(record); });
    }
    return menu;
}

void QMDatabasesTab::rebuild() {
    const auto key = layoutKey();
    // The key holds at least one "|", so an empty shownKey_ can't match and the first call fills
    // the sections. Returning early also spares the existing rows, along with any menu or dialog
    // open on them.
    if (key == shownKey_) return;
    shownKey_ = key;
    clear(projectSection_);
    clear(othersSection_);
    auto* projectBox = projectSection_->parentWidget();
    const auto database = appVM_.database(project_);
    const auto redis = appVM_.redis(project_);
    const auto others = unlinkedDatabases();

    if (database) {
        projectSection_->addWidget(new QMDatabaseRow(*database, appVM_, projectBox));
    } else {
        auto* empty = new QWidget(projectBox);
        empty->setObjectName(QStringLiteral("emptyLinkRow"));
        auto* row = new QHBoxLayout(empty);
        row->setContentsMargins(0, 2, 0, 2);
        row->addWidget(qm::dbviews::symbolLabel(QStringLiteral("cylinder"), 16, false, empty));
        auto* label = new QLabel(QStringLiteral("No database linked"), empty);
        label->setObjectName(QStringLiteral("noDatabaseLinked"));
        qm::dbviews::makeSecondary(label, false, false);
        row->addWidget(label);
        row->addStretch(1);
        // With no other records the menu would be empty, so the button is left out.
        if (!others.empty()) {
            auto* linkExisting = menuButton(QStringLiteral("Link Existing"), QStringLiteral("linkExisting"), empty);
            linkExisting->setMenu(linkMenu(linkExisting, QStringLiteral("linkExistingMenu")));
            row->addWidget(linkExisting);
        }
        auto* provision = new QPushButton(QStringLiteral("Provision Database"), empty);
        provision->setObjectName(QStringLiteral("provisionDatabase"));
        qm::dbviews::makeProminent(provision);
        connect(provision, &QPushButton::clicked, this, [this] { requestNewDatabase(true); });
        row->addWidget(provision);
        projectSection_->addWidget(empty);
    }
    // Redis comes after the database row or its placeholder, so a project with Redis alone shows
    // "No database linked" and then the Redis row.
    if (redis) projectSection_->addWidget(new QMDatabaseRow(*redis, appVM_, projectBox));
    // Without a linked database, the placeholder's Provision button already opens the sheet. Here
    // a link exists, so the request passes false to leave it as it is.
    if (database) {
        auto* another = new QPushButton(QStringLiteral("New Database\u2026"), projectBox);
        another->setObjectName(QStringLiteral("newDatabase"));
        another->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        connect(another, &QPushButton::clicked, this, [this] { requestNewDatabase(false); });
        projectSection_->addWidget(another, 0, Qt::AlignLeft);
    }

    // The box itself outlives each rebuild, so it is hidden rather than removed when the list is
    // empty.
    othersBox_->setVisible(!others.empty());
    othersBox_->setTitle(otherDatabasesTitle(others.size()));
    if (!others.empty()) {
        auto* linkAny = menuButton(QStringLiteral("Link an Existing Database\u2026"),
                                        QStringLiteral("linkAnExistingDatabase"), othersBox_);
        // Offered even when the project already has a database; choosing a record then switches
        // the link to it.
        linkAny->setMenu(linkMenu(linkAny, QStringLiteral("linkAnExistingDatabaseMenu")));
        othersSection_->addWidget(linkAny, 0, Qt::AlignLeft);
        auto* manage = new QPushButton(QStringLiteral("Manage All Databases\u2026"), othersBox_);
        manage->setObjectName(QStringLiteral("manageAllDatabases"));
        manage->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        connect(manage, &QPushButton::clicked, this,
                [this] { appVM_.setSidebarSelection(QMSidebarSelection::services()); });
        othersSection_->addWidget(manage, 0, Qt::AlignLeft);
    }
}
