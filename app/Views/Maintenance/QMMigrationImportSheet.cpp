/*
 * Previews a migration import, runs it, and then shows its report or its error. A change to a
 * folder, to what is left out or to the app's projects leads to refreshPlan, which has the row
 * texts worked out in the background and given to planAnswered to fill the list. startImport
 * spawns a coroutine that ends in showReport or showError, and both finish in setPhase, which sets
 * the buttons and freezes the rows. phase_ decides what the handlers accept: edits in the list
 * count only in preview, and closing while the import runs becomes a request to cancel it.
 */
#include "Views/Maintenance/QMMigrationImportSheet.hpp"
#include "Views/Widgets/QMPlainLabel.hpp"

#include "Services/Async/QMBackgroundWork.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "ViewModels/Services/QMServiceViewModel.hpp"
#include "Views/Maintenance/QMSheetFrame.hpp"
#include "Core/Text/QMText.hpp"

#include <QCheckBox>
#include <QColor>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Column 0 of a project's row keeps the exported project's id as text under this role, and the
// list's handlers parse it back to find the project. Group, database and counted rows are given
// none.
constexpr int idRole = Qt::UserRole + 1;

// Only a count of 1 goes without the "s": 0 gives "0 projects", 1 gives "1 project". The digits
// aren't grouped here, unlike in counted().
QString plural(std::size_t count, const char* noun) {
    return QString::number(count) + QLatin1Char(' ') + QString::fromUtf8(noun) + (count == 1 ? "" : "s");
}

// A row that can't be left out: a tree item can be checked unless told.
QTreeWidgetItem* withoutCheckBox(QTreeWidgetItem* item) {
    // Clears this one flag and keeps the others, so the row can still be selected.
    item->setFlags(item->flags() & ~Qt::ItemIsUserCheckable);
    return item;
}

using TextRow = std::pair<QString, QString>;

// The rows past the shown ones, counted by what happens to them:
// "2,800 more projects" — "Skipped: its folder isn’t on this machine".
template <class Items, class Describe>
std::vector<TextRow> counted(const Items& items, std::size_t shown, const char* noun, Describe describe) {
    // A vector keeps the texts in the order they first appear, and a linear search will do because
    // few texts differ. With 200 shown of 203 items, indexes 200 to 202 are counted: two "Left
    // out" and one other text give two rows, "2 more projects" and "1 more project".
    std::vector<std::pair<QString, std::size_t>> counts;
    for (std::size_t i = shown; i < items.size(); ++i) {
        const QString what = describe(items[i]);
        auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == what; });
        if (it == counts.end()) counts.emplace_back(what, 1);
        else ++it->second;
    }
    std::vector<TextRow> rows;
    for (const auto& [what, count] : counts)
        rows.emplace_back(QLocale::system().toString(static_cast<qulonglong>(count)) + QStringLiteral(" more ") +
                              QString::fromUtf8(noun) + (count == 1 ? "" : "s"),
                          what);
    return rows;
}

// The day is the first ten characters of the ISO text: four for the year, two each for month and
// day, and two hyphens.
QString exportedDay(const QMDate& date) {
    const std::string text = qm::date::iso8601(date);
    return QString::fromStdString(text.substr(0, 10));
}

}  // namespace

// The session is moved into a shared const object so that a plan still being worked out can hold
// on to it. The signals are connected before the first refreshPlan, and the list stays empty until
// that plan answers.
QMMigrationImportSheet::QMMigrationImportSheet(QMMigrationService::Session session, QMAppViewModel* appVM,
                                               QWidget* parent)
    : QDialog(parent),
      session_(std::make_shared<const QMMigrationService::Session>(std::move(session))),
      appVM_(appVM) {
    auto frame =
        QMSheetFrame::begin(this, QStringLiteral("migrationImportSheet"), QStringLiteral("Import from Another Machine"));
    auto* layout = frame.layout;
    const auto& manifest = session_->manifest;
    summary_ = qm::outside::label(this);
    summary_->setObjectName(QStringLiteral("importSummary"));
    summary_->setWordWrap(true);
    // The version is text out of the archive's manifest, so it goes through quotable before it
    // joins the sentence. The four values are put in by one arg() call: a "%1" inside the version
    // isn't replaced in turn, as it would be with chained calls.
    summary_->setText(QStringLiteral("Exported on %1 by Quillmere %2: %3 and %4.")
                          .arg(exportedDay(manifest.exportedAt),
                               QString::fromStdString(qm::text::quotable(
                                   manifest.appVersion, QMMigrationManifest::quotedVersionLength)),
                               plural(manifest.projects.size(), "project"),
                               plural(manifest.databases.size(), "database")));
    layout->addWidget(summary_);
    list_ = QMSheetFrame::wrappingList(this, QStringLiteral("importList"),
                                       {QStringLiteral("Item"), QStringLiteral("What happens")});
    layout->addWidget(list_, 1);
    preferences_ = new QCheckBox(QStringLiteral("Also import preferences"), this);
    preferences_->setObjectName(QStringLiteral("importPreferences"));
    // Without preferences in the archive the box is both disabled and unticked, so startImport,
    // which reads only the tick, passes false.
    preferences_->setEnabled(session_->hasPreferences());
    preferences_->setChecked(session_->hasPreferences());
    layout->addWidget(preferences_);
    error_ = QMSheetFrame::errorLabel(this, QStringLiteral("importError"));
    error_->hide();
    layout->addWidget(error_);
    QMSheetFrame::finish(this, frame, QStringLiteral("importClose"), QStringLiteral("Import"),
                         QStringLiteral("importStart"));
    closeButton_ = frame.close;
    importButton_ = frame.action;
    connect(importButton_, &QPushButton::clicked, this, &QMMigrationImportSheet::startImport);
    connect(list_, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int column) {
        // itemChanged comes for changes of any data or flag, not just the tick. Other changes in
        // column 0 of a project's row may still pass, but they leave the tick as it was, and
        // setProjectIncluded then does nothing.
        if (column != 0 || phase_ != Phase::preview || !(item->flags() & Qt::ItemIsUserCheckable)) return;
        auto id = QMUUID::parse(item->data(0, idRole).toString().toStdString());
        if (id) setProjectIncluded(*id, item->checkState(0) == Qt::Checked);
    });
    // The default chooser, which setFolderChooser can replace. A cancelled dialog answers an empty
    // string, and the double-click handler takes that as no change: it mustn't reach
    // setProjectFolder, where an empty path removes the folder chosen earlier.
    chooseFolder_ = [this](const QString& name) {
        return QFileDialog::getExistingDirectory(this, QStringLiteral("Where is \u201C%1\u201D on this machine?").arg(name));
    };
    connect(list_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
        auto id = QMUUID::parse(item->data(0, idRole).toString().toStdString());
        // chooseFolder_ is checked too, because setFolderChooser may have been given an empty
        // function, and calling one throws.
        if (!id || phase_ != Phase::preview || !chooseFolder_) return;
        // The folder dialog runs an event loop of its own, in which a plan can answer and delete
        // the list's items. The id is therefore parsed before the dialog opens, and the item isn't
        // used after it.
        const QString folder = chooseFolder_(item->text(0));
        if (!folder.isEmpty()) setProjectFolder(*id, folder.toStdString());
    });
    // What happens to a project depends on the projects already here, so the preview is worked out
    // again when they change. Later phases keep their rows.
    if (appVM_) connect(appVM_, &QMAppViewModel::projectsChanged, this, [this] {
        if (phase_ == Phase::preview) refreshPlan();
    });
    refreshPlan();
    resize(640, 460);
}

// Covers a sheet destroyed without having been closed through done().
QMMigrationImportSheet::~QMMigrationImportSheet() {
    if (!discarded_) QMMigrationService::discard(*session_);
}

// accept() and reject() both end in this virtual method, so the close button, Escape and the
// window's own close all meet the phase check below.
void QMMigrationImportSheet::done(int result) {
    // The sheet stays until the import has answered, with what it did.
    if (phase_ == Phase::running) {
        cancelImport();
        return;
    }
    // The flag keeps a second done(), and the destructor after it, from discarding the same
    // archive again.
    if (!discarded_) {
        QMMigrationService::discard(*session_);
        discarded_ = true;
    }
    QDialog::done(result);
}

// The label may hold text in another phase, so the phase decides whether it counts as an error.
QString QMMigrationImportSheet::errorText() const { return phase_ == Phase::failed ? error_->text() : QString(); }

QString QMMigrationImportSheet::dispositionText(const QMMigrationPlan::ProjectItem& item) {
    using Kind = QMMigrationPlan::ProjectDisposition::Kind;
    // Empty when the plan found no path for the project; only the merge and newProject texts use
    // it.
    const QString where = item.resolvedPath ? QString::fromStdString(item.resolvedPath->string()) : QString();
    switch (item.disposition.kind) {
    case Kind::merge: return QStringLiteral("Updates the project already here, in ") + where;
    case Kind::newProject: return QStringLiteral("Added from ") + where;
    case Kind::missing: return QStringLiteral("Skipped: its folder isn\u2019t on this machine");
    case Kind::nameTaken: return QStringLiteral("Skipped: its name or folder is already used here");
    case Kind::excluded: return QStringLiteral("Left out");
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler that
    // checks enum switches can point out a kind added later.
    return {};
}

QString QMMigrationImportSheet::dispositionText(const QMMigrationPlan::DatabaseItem& item, bool engineInstalled) {
    using Kind = QMMigrationPlan::DatabaseDisposition::Kind;
    // Tested before the engine: a database that is already here is kept whether or not its engine
    // is installed.
    if (item.disposition.kind == Kind::existing) return QStringLiteral("Already here: kept as it is");
    const auto type = item.exported.record.type;
    // Only these two types are held back by an engine that isn't installed. A PostgreSQL database
    // with a data file but no engine is thus "Recorded only", not "Created and filled", while a
    // type other than these two goes on to the data file test.
    if (!engineInstalled && (type == QMDatabaseType::postgresql || type == QMDatabaseType::mysql)) {
        const auto name = qm::displayName(type);
        const auto engine = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
        return QStringLiteral("Recorded only: ") + engine +
               QStringLiteral(" isn\u2019t installed yet. Install it in Services, then restore this database from "
                              "Backups");
    }
    return item.dataFile ? QStringLiteral("Created and filled with its data") : QStringLiteral("Created empty");
}

QString QMMigrationImportSheet::outcomeText(QMMigrationReport::Line::Outcome outcome) {
    using Outcome = QMMigrationReport::Line::Outcome;
    switch (outcome) {
    case Outcome::done: return QStringLiteral("Done");
    case Outcome::attention: return QStringLiteral("Needs attention");
    case Outcome::skipped: return QStringLiteral("Skipped");
    case Outcome::failed: return QStringLiteral("Failed");
    }
    return {};
}

// The plan and the import both take their choices from here, so a choice added to one reaches the
// other.
QMMigrationChoices QMMigrationImportSheet::currentChoices() const {
    return QMMigrationService::choices(folders_, excluded_);
}

// Asks for a new plan even when the folder is the same as before, unlike setProjectIncluded.
void QMMigrationImportSheet::setProjectFolder(const QMUUID& exportedID, const std::filesystem::path& folder) {
    if (folder.empty())
        folders_.erase(exportedID);
    else
        folders_[exportedID] = folder.string();
    refreshPlan();
}

void QMMigrationImportSheet::setProjectIncluded(const QMUUID& exportedID, bool included) {
    // Both calls change the set and tell whether they did: erase counts what it removed, and
    // insert's second is false for an id already there. Leaving out a project twice therefore asks
    // for one plan, not two.
    const bool changed = included ? excluded_.erase(exportedID) > 0 : excluded_.insert(exportedID).second;
    if (changed) refreshPlan();
}

// A disabled box can't be ticked from here: for an archive without preferences, true still leaves
// it unticked.
void QMMigrationImportSheet::setImportPreferences(bool on) { preferences_->setChecked(on && preferences_->isEnabled()); }

// What a project's row says past the shown ones: its kind of disposition
// without the folder, which differs from project to project.
QString QMMigrationImportSheet::countedDispositionText(const QMMigrationPlan::ProjectItem& item) {
    using Kind = QMMigrationPlan::ProjectDisposition::Kind;
    switch (item.disposition.kind) {
    // counted() groups rows by equal text. With the folder in it, each project beyond the shown
    // ones could get a row of its own.
    case Kind::merge: return QStringLiteral("Update the projects already here");
    case Kind::newProject: return QStringLiteral("Added from their folders here");
    // The texts of these three kinds name no folder, so they group as they are.
    case Kind::missing:
    case Kind::nameTaken:
    case Kind::excluded: break;
    }
    return dispositionText(item);
}

// The texts of the plan's rows, worked out with it off the GUI thread.
struct QMMigrationImportSheet::PlanRows {
    // Holds plain values and no tree items: the rows are put together on a background thread,
    // while the widgets are left to planAnswered. The id is the text stored under idRole.
    struct ProjectRow {
        QString name, what, id;
        bool included = true;
    };
    std::vector<ProjectRow> projects;
    std::vector<TextRow> countedProjects, databases, countedDatabases;
};

// Static and fed only by its arguments, so it can run while the sheet changes or after it is gone.
QMMigrationImportSheet::PlanRows QMMigrationImportSheet::planRows(const QMMigrationPlan& plan,
                                                                  const std::set<QMUUID>& excluded,
                                                                  const std::set<QMDatabaseType>& notInstalled) {
    PlanRows rows;
    // Of 3,000 projects, indexes 0 to 199 get rows of their own and counted() starts at 200 to sum
    // up the other 2,800. With 200 or fewer, counted() returns no rows.
    const auto shownProjects = std::min(plan.projects.size(), rowsShown);
    for (std::size_t i = 0; i < shownProjects; ++i) {
        const auto& item = plan.projects[i];
        // The tick follows the user's choice, not the disposition: a project skipped because its
        // folder is missing stays ticked.
        rows.projects.push_back({QString::fromStdString(item.exported.record.name), dispositionText(item),
                                 QString::fromStdString(item.id().uuidString()), !excluded.contains(item.id())});
    }
    rows.countedProjects = counted(plan.projects, shownProjects, "project",
                                   [](const auto& item) { return countedDispositionText(item); });
    // What happens to a database depends on its engine being installed here.
    auto databaseText = [&notInstalled](const QMMigrationPlan::DatabaseItem& item) {
        return dispositionText(item, !notInstalled.contains(item.exported.record.type));
    };
    // Counted rows use the same text as shown ones here, since a database's text holds neither its
    // name nor a path.
    const auto shownDatabases = std::min(plan.databases.size(), rowsShown);
    for (std::size_t i = 0; i < shownDatabases; ++i)
        rows.databases.emplace_back(QString::fromStdString(plan.databases[i].exported.record.name),
                                    databaseText(plan.databases[i]));
    rows.countedDatabases = counted(plan.databases, shownDatabases, "database", databaseText);
    return rows;
}

std::set<QMDatabaseType> QMMigrationImportSheet::enginesNotInstalled() const {
    // Without an engine catalogue, every engine is taken as installed.
    std::set<QMDatabaseType> types;
    // The view models are asked here, before the work is handed over, so the background thread
    // needs only the finished set.
    auto* engines = appVM_ ? appVM_->serviceViewModel() : nullptr;
    if (!engines) return types;
    for (auto type : qm::allDatabaseTypes)
        if (!engines->isInstalled(type)) types.insert(type);
    return types;
}

void QMMigrationImportSheet::refreshPlan() {
    if (!appVM_) return;
    // One plan at a time: a change while one is worked out asks for another
    // once it answers, with the choices as they are then.
    if (planning_) {
        planAgain_ = true;
        return;
    }
    // Set before the work starts, so that a change from now on only marks planAgain_. That mark is
    // cleared here because this plan takes in the changes made so far.
    planning_ = true;
    planAgain_ = false;
    QPointer<QMMigrationImportSheet> self(this);
    // The captures are evaluated now, on the calling thread, so appVM_ and the sheet's own sets
    // are read before the work begins. The work itself uses no member of the sheet, and the answer
    // goes through the QPointer because the sheet may be gone by then.
    qm::background::run(
        [session = session_, choices = currentChoices(), existing = QMMigrationService::planBasis(*appVM_),
         excluded = excluded_, notInstalled = enginesNotInstalled()] {
            return planRows(QMMigrationService::plan(*session, choices, existing), excluded, notInstalled);
        },
        [self](PlanRows rows) {
            if (self) self->planAnswered(std::move(rows));
        });
}

void QMMigrationImportSheet::planAnswered(PlanRows rows) {
    // Cleared first, or the refreshPlan below would take this plan as still under way and return
    // without starting another.
    planning_ = false;
    // Rows from older choices are dropped unseen. Three toggles during one plan lead to one more
    // plan, not three.
    if (planAgain_) {
        refreshPlan();
        return;
    }
    // The report or the error has taken the list's place.
    if (phase_ == Phase::finished || phase_ == Phase::failed) return;
    // The groups are filled before they join the list, so that the list takes
    // them in one change however many rows they hold.
    auto* projects = withoutCheckBox(new QTreeWidgetItem({QStringLiteral("Projects")}));
    for (const auto& project : rows.projects) {
        auto* row = new QTreeWidgetItem(projects, {project.name, project.what});
        // The row isn't in the list yet, so setting its data, flags and tick sends no itemChanged.
        row->setData(0, idRole, project.id);
        row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
        row->setCheckState(0, project.included ? Qt::Checked : Qt::Unchecked);
        row->setToolTip(1, QStringLiteral("Double-click to choose its folder on this machine."));
    }
    auto* databases = withoutCheckBox(new QTreeWidgetItem({QStringLiteral("Databases")}));
    // Constructing an item with a group appends it to that group, which then owns it. These rows
    // lose the check flag because they can't be left out one by one.
    auto add = [](QTreeWidgetItem* group, const std::vector<TextRow>& texts) {
        for (const auto& [name, what] : texts) withoutCheckBox(new QTreeWidgetItem(group, {name, what}));
    };
    // Counted rows come after the project rows, where "more" makes sense.
    add(projects, rows.countedProjects);
    add(databases, rows.databases);
    add(databases, rows.countedDatabases);
    fillList({projects, databases});
    // Answered while the import runs: its rows can't be left out any more.
    if (phase_ != Phase::preview) setPhase(phase_);
}

// The list takes ownership of the groups, and the items it held before are deleted.
void QMMigrationImportSheet::fillList(const QList<QTreeWidgetItem*>& groups) {
    // Clearing and filling would otherwise send the list's own signals to the handlers as if the
    // user had made the change.
    QSignalBlocker blocker(list_);
    // The row a keyboard user is on stays current, and the list where it
    // was scrolled: a toggle with Space fills the list anew.
    int group = -1, row = -1;
    // The place is kept as two indexes, since clear() deletes the items a pointer would name. A
    // row of -1 means that a group itself was current, and a group of -1 that nothing was.
    if (auto* current = list_->currentItem()) {
        if (auto* parent = current->parent()) {
            group = list_->indexOfTopLevelItem(parent);
            row = parent->indexOfChild(current);
        } else {
            group = list_->indexOfTopLevelItem(current);
        }
    }
    const int scrolled = list_->verticalScrollBar()->value();
    list_->clear();
    list_->addTopLevelItems(groups);
    list_->expandAll();
    if (group >= 0 && group < list_->topLevelItemCount()) {
        auto* parent = list_->topLevelItem(group);
        // When the new group has fewer rows, the group itself becomes current: row 4 was current
        // and only 3 rows came back, so 4 < 3 fails and the parent is taken.
        auto* current = row >= 0 && row < parent->childCount() ? parent->child(row) : parent;
        // Making an item current can scroll the list to it, so the old scroll value is set
        // afterwards.
        list_->setCurrentItem(current);
        list_->verticalScrollBar()->setValue(scrolled);
    }
}

// Can be called again with the same phase: cancelImport does so to show cancelling_ on the close
// button, and planAnswered to freeze rows that arrived late.
void QMMigrationImportSheet::setPhase(Phase phase) {
    phase_ = phase;
    importButton_->setVisible(phase == Phase::preview);
    preferences_->setVisible(phase == Phase::preview || phase == Phase::running);
    preferences_->setEnabled(phase == Phase::preview && session_->hasPreferences());
    closeButton_->setEnabled(phase != Phase::running || !cancelling_);
    // The end phases are tested first because cancelling_ stays true after a cancelled import,
    // whose button must still read "Done".
    closeButton_->setText(phase == Phase::finished || phase == Phase::failed ? QStringLiteral("Done")
                          : cancelling_                                      ? QStringLiteral("Cancelling\u2026")
                                                                             : QStringLiteral("Cancel"));
    error_->setVisible(phase == Phase::failed);
    if (phase == Phase::preview) return;
    // The rows can no longer be left out: changed while out of the list, and
    // put back in one change.
    QList<QTreeWidgetItem*> groups;
    // Looks for one row that can still be ticked. When there is none, the groups stay in place,
    // and the list isn't taken apart for nothing.
    bool checkable = false;
    for (int i = 0; i < list_->topLevelItemCount() && !checkable; ++i)
        for (int j = 0; j < list_->topLevelItem(i)->childCount() && !checkable; ++j)
            checkable = list_->topLevelItem(i)->child(j)->flags() & Qt::ItemIsUserCheckable;
    if (!checkable) return;
    {
        // Out of the list, an item changes its flags without a signal or an update of the view for
        // each row.
        QSignalBlocker blocker(list_);
        while (list_->topLevelItemCount() > 0) groups << list_->takeTopLevelItem(0);
    }
    for (auto* group : groups)
        for (int j = 0; j < group->childCount(); ++j) withoutCheckBox(group->child(j));
    // Groups lose their expanded state when taken out, so they are expanded again after going
    // back.
    QSignalBlocker blocker(list_);
    list_->addTopLevelItems(groups);
    list_->expandAll();
}

void QMMigrationImportSheet::showReport(const QMMigrationReport& report) {
    report_ = report;
    list_->setHeaderLabels({QStringLiteral("Item"), QStringLiteral("Outcome")});
    // The owner of the services sends at most a few hundred lines a list.
    auto add = [](const QString& title, const std::vector<QMMigrationReport::Line>& lines) {
        auto* group = new QTreeWidgetItem({title});
        for (const auto& line : lines) {
            auto* row = new QTreeWidgetItem(
                group, {QString::fromStdString(line.subject),
                        outcomeText(line.outcome) + QStringLiteral(": ") + QString::fromStdString(line.detail)});
            // Qt shows a tooltip that looks like rich text as rich text, so the detail goes
            // through qm::outside::rich instead of being set raw.
            row->setToolTip(1, qm::outside::rich(line.detail));
            if (line.outcome == QMMigrationReport::Line::Outcome::failed)
                row->setForeground(1, QColor(0xb3, 0x26, 0x1e));
        }
        return group;
    };
    // Filled before setPhase, which then also clears the check flag that new tree items have by
    // default.
    fillList({add(QStringLiteral("Projects"), report.projects), add(QStringLiteral("Databases"), report.databases)});
    summary_->setText(cancelling_ ? QStringLiteral("The import was cancelled. What it did before is listed below.")
                                  : QStringLiteral("The import has finished."));
    setPhase(Phase::finished);
}

// Leaves the rows of the plan in the list, so the error stands below what was to be imported.
void QMMigrationImportSheet::showError(const QString& text) {
    error_->setText(text);
    setPhase(Phase::failed);
}

bool QMMigrationImportSheet::cancelImport() {
    if (phase_ != Phase::running) return false;
    // A repeated call still answers true but spawns no second coroutine asking for the cancel.
    if (cancelling_) return true;
    cancelling_ = true;
    summary_->setText(QStringLiteral("Cancelling\u2026 What the import did until now will be listed."));
    // The phase stays the same; the call is for the close button, which is disabled now that
    // cancelling_ is set.
    setPhase(Phase::running);
    // The cancel may reach the owner of the services before the import
    // itself does: it is asked again, once a second, until the import answers.
    auto asking = [](QPointer<QMMigrationImportSheet> self, QMMigrationService::Session session,
                     QMAppViewModel* appVM) -> qm::async<void> {
        // Both conditions are tested again after the waits, because the sheet may be destroyed or
        // the import may answer during one. Either ends the loop.
        while (self && self->phase_ == Phase::running) {
            co_await QMMigrationService::cancel(session, appVM);
            co_await qm::gui::sleep(std::chrono::seconds(1));
        }
    };
    // Held apart from task_, so the import's own coroutine goes on and can still bring its report.
    cancelTask_ = QMTask::spawn(asking(QPointer<QMMigrationImportSheet>(this), *session_, appVM_));
    return true;
}

void QMMigrationImportSheet::startImport() {
    // The phase check also keeps a second click from starting a second import.
    if (phase_ != Phase::preview || !appVM_) return;
    // The import is asked for first; the sheet follows. An import refused
    // at once has shown its error by the time the task is made.
    phase_ = Phase::running;
    // The lambda captures nothing and gets what it needs as parameters: those live in the
    // coroutine's frame, whereas captures would go with the closure when startImport returns.
    auto work = [](QPointer<QMMigrationImportSheet> self, QMMigrationService::Session session,
                   QMMigrationChoices choices, bool preferences, QMAppViewModel* appVM) -> qm::async<void> {
        try {
            auto applying = QMMigrationService::apply(session, choices, preferences, appVM);
            auto report = co_await std::move(applying);
            // The sheet may have been destroyed during the wait, so self is tested before it is
            // used.
            if (!self) co_return;
            // The report is shown before the signal goes out, so a receiver finds phase() and
            // report() already final.
            self->showReport(report);
            Q_EMIT self->finished(true);
        } catch (const std::exception& error) {
            // A cancelled task isn't a failed import: the exception goes on to the task, and the
            // sheet shows no error.
            if (qm::gui::isCancellation(std::current_exception())) throw;
            if (!self) co_return;
            self->showError(QString::fromUtf8(error.what()));
            Q_EMIT self->finished(false);
        }
    };
    task_ = QMTask::spawn(work(QPointer<QMMigrationImportSheet>(this), *session_, currentChoices(),
                               preferences_->isChecked(), appVM_));
    // The coroutine may have run as far as showError inside spawn. Going on would put a failed
    // sheet back to running, with no import left to end it.
    if (phase_ != Phase::running) return;
    setPhase(Phase::running);
    summary_->setText(QStringLiteral("Importing\u2026"));
}
