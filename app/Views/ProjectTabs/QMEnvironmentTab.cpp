/*
 * Shows a project's environment variables as an editable list and compares that list with the
 * project's .env file. Adding, deleting, undoing and moving flush the edit buffer, change a fresh
 * copy of the stored project and store it; projectsChanged brings the stored record back through
 * setProject(), and render() shows it. Imports, updates and comparisons read .env through
 * qm::background::run, and an answer is used only if it still fits the project shown. Rows exist
 * as widgets only near the visible part of the list or while they are edited, and placeRows() sets
 * them from a table of row tops.
 */
#include "Views/ProjectTabs/QMEnvironmentTab.hpp"
#include "Views/Widgets/QMPlainLabel.hpp"

#include "Core/Files/QMAtomicFile.hpp"
#include "Core/Files/QMProjectFileIO.hpp"
#include "Services/Async/QMBackgroundWork.hpp"
#include "Services/Projects/Files/QMEnvFileWriter.hpp"
#include "Services/Launchers/QMEditorLauncher.hpp"
#include "ViewModels/Databases/QMBackupWork.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "Views/Databases/QMDatabaseViewsStyle.hpp"
#include "Views/ProjectTabs/QMEnvEditBuffer.hpp"
#include "Views/ProjectTabs/QMEnvVarRow.hpp"
#include "Views/ProjectTabs/QMProjectTabsStyle.hpp"
#include "Views/Binding/QMStateAction.hpp"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <unordered_set>

namespace fs = std::filesystem;

namespace {

constexpr const char* noEnvFileHelp = "This project has no .env yet";

// The rows' column: takes a dragged row and says where it was dropped.
class RowList final : public QWidget {
public:
    // Gets the id of the dropped row and the y in this widget's own coordinates, which are those
    // of rowTops_ however far the list is scrolled.
    std::function<void(const QMUUID&, int y)> dropped;
    std::function<void()> resized;

    RowList() { setAcceptDrops(true); }

protected:
    void dragEnterEvent(QDragEnterEvent* event) override {
        if (event->mimeData()->hasFormat(QString::fromLatin1(QMEnvVarRow::dragMimeType))) event->acceptProposedAction();
    }
    void dragMoveEvent(QDragMoveEvent* event) override {
        if (event->mimeData()->hasFormat(QString::fromLatin1(QMEnvVarRow::dragMimeType))) event->acceptProposedAction();
    }
    void dropEvent(QDropEvent* event) override {
        auto id = QMUUID::parse(event->mimeData()->data(QString::fromLatin1(QMEnvVarRow::dragMimeType)).toStdString());
        if (!id || !dropped) return;
        event->acceptProposedAction();
        dropped(*id, event->position().toPoint().y());
    }
    // A new width can wrap a row's comment differently and so change its height, which is why the
    // rows are placed again.
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        if (resized) resized();
    }
};

// The rows' column: its margins, the space between rows, and how far above
// and below the view rows are made (a screenful), so that scrolling a little
// finds them made.
constexpr int listMargin = 4;
constexpr int rowSpacing = 2;
constexpr int overscan = 480;
// A row's height before one is measured (a row without a comment).
constexpr int estimatedRowHeight = 34;

// Only adds an "s", so it suits regular nouns: 1 gives "1 variable", 0 gives "0 variables".
std::string counted(std::int64_t n, const std::string& noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// Keys in first-seen order, each once.
std::vector<std::string> distinctKeys(const std::vector<QMEnvironmentVariable>& variables) {
    std::vector<std::string> keys;
    std::unordered_set<std::string> seen;
    for (const auto& variable : variables)
        if (seen.insert(variable.key).second) keys.push_back(variable.key);
    return keys;
}

// Notes and banner details quote keys and file lines.
QLabel* captionLabel(const QString& objectName, QWidget* parent) {
    auto* label = qm::outside::label(parent);
    label->setObjectName(objectName);
    label->setFont(qm::tabs::caption(label->font()));
    qm::tabs::setTextColour(label, qm::tabs::secondary());
    return label;
}

}  // namespace

// project_ points to a constant snapshot that is replaced and not altered. A background read can
// therefore hold it without a lock, and comparing pointers tells whether a new record has come
// since. The buffer is made before build(), because the rows made there are handed it.
QMEnvironmentTab::QMEnvironmentTab(const QMProject& project, QMAppViewModel& appVM, QMServerViewModel& serverVM,
                                   QWidget* parent)
    : QWidget(parent), project_(std::make_shared<const QMProject>(project)), appVM_(&appVM), serverVM_(&serverVM) {
    setObjectName(QStringLiteral("environmentTab"));
    openInEditor = [](const fs::path& file) { QMEditorLauncher::openFile(file); };
    revealInFileManager = [](const fs::path& file) { qm::backups::reveal(file); };
    buffer_ = new QMEnvEditBuffer(appVM, this);
    buffer_->setProjectID(project_->id);
    connect(buffer_, &QMEnvEditBuffer::storeFailed, this,
            [this](const QString& message) { showError(QStringLiteral("Couldn\u2019t Change the Variables"), message); });
    build();
    // The stored record, whenever it changes (a store here, the owner's events).
    connect(&appVM, &QMAppViewModel::projectsChanged, this, [this] {
        if (!appVM_) return;
        for (const auto& stored : appVM_->projects())
            if (stored.id == project_->id) {
                // The signal may concern another project; then the record here is equal and
                // nothing is redrawn. If this project is no longer stored, the loop finds no match
                // and the tab keeps its last snapshot.
                if (!(stored == *project_)) setProject(stored);
                return;
            }
    });
    // The list is compared with .env once the owner has written the file.
    connect(&appVM, &QMAppViewModel::projectStored, this, [this](const QMUUID& id) {
        if (appVM_ && id == project_->id && !appVM_->isStoringProject(id)) refreshDrift();
    });
    // Banners held back while a row was edited show once the editing ends.
    connect(qApp, &QApplication::focusChanged, this, [this] {
        if (bannersHeldBack_ && !rowsAreBeingEdited()) render();
    });
    // Back from another program: .env may have been edited there.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        // A hidden tab is passed over, since showEvent() compares again when it is shown.
        if (state == Qt::ApplicationActive && isVisible()) refreshDrift();
    });
    refreshDrift();
}

QMEnvironmentTab::~QMEnvironmentTab() {
    // The application's signals come no more: the rows go with focus in them,
    // and the focus change must not reach a tab half gone.
    disconnect(qApp, nullptr, this, nullptr);
    // What was typed last is stored before the rows go.
    if (appVM_) disconnect(appVM_, nullptr, this, nullptr);
    // With the application's signals cut above, a projectsChanged raised by this store does not
    // reach a tab that is being destroyed.
    buffer_->flush();
}

void QMEnvironmentTab::setEditPause(std::chrono::milliseconds pause) { buffer_->setPause(pause); }

void QMEnvironmentTab::setProject(const QMProject& project) {
    if (project.id != project_->id) {
        // Comes before project_ is replaced: it stores the text typed for the old project, and a
        // projectsChanged raised by that store still finds the old project shown.
        buffer_->setProjectID(project.id);
        project_ = std::make_shared<const QMProject>(project);
        // Marks answers still under way as out of date. Going from one project to another and back
        // gives a new number too, so an old answer is dropped even though the id matches.
        // fileAction_ stays set until that answer arrives and clears it.
        ++projectShown_;
        fileActionsWaiting_.clear();
        lastDeleted_.reset();
        importNote_.reset();
        refreshDrift();
        return;
    }
    // Worked out before project_ is replaced. A change to the project's other fields needs no
    // comparison with the file, only a render.
    const bool listChanged = project.environmentVariables != project_->environmentVariables;
    project_ = std::make_shared<const QMProject>(project);
    // A change this application is still storing has not reached .env yet:
    // compared now, the file would read as drifted (projectStored compares).
    if (listChanged && !(appVM_ && appVM_->isStoringProject(project_->id)))
        refreshDrift();
    else
        render();
}

// Text waiting in the buffer, an open comment popover or the focus inside the list each count as
// editing. The window is asked for its focus widget, not the application, because a window keeps
// its own while another one is active.
bool QMEnvironmentTab::rowsAreBeingEdited() const {
    if (buffer_->hasStagedEdits()) return true;
    for (const auto& [id, row] : rows_)
        if (row->commentEditor()) return true;
    auto* focused = window()->focusWidget();
    return focused && list_->isAncestorOf(focused);
}

void QMEnvironmentTab::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    refreshDrift();
}

// Gives a copy of the stored record, which can be newer than project_. Callers flush the buffer
// first so that the copy holds what was just typed. Without the application state, or once the
// project is removed, the last snapshot stands in.
QMProject QMEnvironmentTab::current() const {
    if (appVM_)
        for (const auto& stored : appVM_->projects())
            if (stored.id == project_->id) return stored;
    return *project_;
}

QMStateAction::Report QMEnvironmentTab::changeFailed() {
    return [self = QPointer<QMEnvironmentTab>(this)](const std::string& message) {
        if (self) self->showError(QStringLiteral("Couldn\u2019t Change the Variables"), QString::fromStdString(message));
    };
}

// Leaves project_ as it is: the new record arrives through projectsChanged and setProject(), so a
// refused store leaves the list shown as it was.
void QMEnvironmentTab::store(QMProject project) {
    if (!appVM_) return;
    QMStateAction::run(changeFailed(), [&] { appVM_->updateProject(std::move(project)); });
}

// ---- Actions

void QMEnvironmentTab::addEnvVar() {
    buffer_->flush();
    auto project = current();
    QMEnvironmentVariable variable;
    // Rows, staged text and drags go by the id, so the new variable needs its own while its key is
    // still empty.
    variable.id = QMUUID::random();
    project.environmentVariables.push_back(variable);
    // The undo position refers to the list as it was after the deletion, so a later change to the
    // list ends the offer.
    lastDeleted_.reset();
    importNote_.reset();
    store(std::move(project));
    // Needed even if setProject() has rendered already: a refused store raises no such call, and
    // the undo offer and the note cleared above must still disappear.
    render();
    // showRow() scrolls to the variable so that its row is made. It gives null when the store was
    // refused, and then nothing takes the focus.
    if (auto* added = showRow(variable.id)) added->findChild<QWidget*>(QStringLiteral("envVarKey"))->setFocus();
}

void QMEnvironmentTab::deleteEnvVar(const QMEnvironmentVariable& passed) {
    // A copy, because the flush below can replace project_ and the rows' callbacks, and the
    // caller's reference may point into either.
    const auto variable = passed;
    buffer_->flush();
    auto project = current();
    auto& list = project.environmentVariables;
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& v) { return v.id == variable.id; });
    if (it == list.end()) return;
    // The position before the deletion: removing the third variable notes 2, and undoDelete() puts
    // it back in front of whatever followed it.
    const auto index = static_cast<std::size_t>(it - list.begin());
    list.erase(it);
    lastDeleted_ = DeletedEnvVar{variable, index};
    importNote_.reset();
    store(std::move(project));
    render();
}

void QMEnvironmentTab::undoDelete() {
    if (!lastDeleted_) return;
    buffer_->flush();
    auto project = current();
    auto& list = project.environmentVariables;
    // The list may have become shorter since: a noted position of 4 in a list of 2 becomes 2, its
    // end.
    const auto index = std::min(lastDeleted_->index, list.size());
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(index), lastDeleted_->variable);
    lastDeleted_.reset();
    store(std::move(project));
    render();
}

// toOffset is a gap in the list as it stands before anything is taken out, so the moved rows that
// lay above it are subtracted. Moving offset 0 to 3 in A, B, C, D leaves B, C, D, gives before = 1
// and at = 2, and ends as B, C, A, D. Several moved rows keep their order.
void QMEnvironmentTab::moveEnvVars(const std::set<int>& fromOffsets, int toOffset) {
    buffer_->flush();
    auto project = current();
    auto& list = project.environmentVariables;
    std::vector<QMEnvironmentVariable> moving, staying;
    int before = 0;
    for (int i = 0; i < static_cast<int>(list.size()); ++i) {
        if (fromOffsets.count(i)) {
            moving.push_back(list[i]);
            if (i < toOffset) ++before;
        } else {
            staying.push_back(list[i]);
        }
    }
    if (moving.empty()) return;
    const int at = std::clamp(toOffset - before, 0, static_cast<int>(staying.size()));
    staying.insert(staying.begin() + at, moving.begin(), moving.end());
    lastDeleted_.reset();
    importNote_.reset();
    // A row dropped in the gap just above or below itself comes out in the same place. Nothing is
    // stored, so .env is not rewritten, but the cleared undo offer and note still need a render.
    if (staying == list) {
        render();
        return;
    }
    list = std::move(staying);
    store(std::move(project));
    render();
}

void QMEnvironmentTab::importFromEnv() { requestFileAction(FileAction::import); }

void QMEnvironmentTab::updateFromEnv() { requestFileAction(FileAction::update); }

// Runs one file action at a time. A repeat of the running one is dropped, since its answer is
// worked out again if the list has changed, and another one waits, held once however often it is
// asked for: during an import, three requests to update lead to one update.
void QMEnvironmentTab::requestFileAction(FileAction action) {
    if (!appVM_) return;
    // What was typed is stored first, so that the read sees it in the list.
    buffer_->flush();
    if (fileAction_ == action) return;
    if (fileAction_) {
        if (std::find(fileActionsWaiting_.begin(), fileActionsWaiting_.end(), action) == fileActionsWaiting_.end())
            fileActionsWaiting_.push_back(action);
        return;
    }
    startFileAction(action);
}

// Reads .env against the snapshot shown now and hands the same pointer on with the answer,
// together with projectShown_. By these two fileActionAnswered() tells whether the answer still
// fits. fileAction_ stays set until then and holds further requests back.
void QMEnvironmentTab::startFileAction(FileAction action) {
    fileAction_ = action;
    QPointer<QMEnvironmentTab> self(this);
    qm::background::run(
        [action, from = project_] {
            return action == FileAction::import ? QMAppViewModel::readEnvironmentImport(*from)
                                                : QMAppViewModel::readEnvironmentUpdate(*from);
        },
        [self, action, shown = projectShown_, from = project_](QMAppViewModel::EnvironmentChange change) {
            if (self) self->fileActionAnswered(action, shown, from, std::move(change));
        });
}

void QMEnvironmentTab::fileActionAnswered(FileAction action, std::uint64_t shown,
                                          const std::shared_ptr<const QMProject>& from,
                                          QMAppViewModel::EnvironmentChange change) {
    // Cleared first, so that the branches below can start the same action again or the next one
    // waiting.
    fileAction_.reset();
    bool stored = false;
    if (appVM_)
        for (const auto& project : appVM_->projects())
            if (project.id == from->id) stored = true;
    // Asked for another project than the one shown now, or one removed
    // meanwhile: nothing of it is kept.
    if (shown != projectShown_ || !stored) {
        fileActionsWaiting_.clear();
        return;
    }
    // The list changed while the file was read: worked out again from it.
    if (from != project_) {
        // Any new record of the project has another pointer, even if only another field changed.
        // The read is repeated until an answer matches the snapshot shown, so a change is not
        // worked out from an old list.
        startFileAction(action);
        return;
    }
    if (action == FileAction::import)
        importAnswered(change);
    else
        updateAnswered(change);
    // The store above calls out, and a request made during it may have set fileAction_. The
    // waiting action then starts after the answer to that one.
    if (!fileAction_ && !fileActionsWaiting_.empty()) {
        const auto next = fileActionsWaiting_.front();
        fileActionsWaiting_.erase(fileActionsWaiting_.begin());
        startFileAction(next);
    }
}

// The order of the branches matters: the second one stores the change in its condition, so the
// notes after it are reached only once the store has succeeded. A failed store has been reported
// by then, and the earlier note and undo offer stay.
void QMEnvironmentTab::importAnswered(QMAppViewModel::EnvironmentChange& change) {
    const auto n = change.taken, leftOut = change.leftOut;
    if (change.tooLarge) {
        importNote_ = tooLargeNote("nothing was imported");
    } else if (!QMStateAction::run(changeFailed(), [&] { appVM_->storeEnvironment(*project_, change); })) {
        return;
    } else if (leftOut >= 1) {
        // With 3 variables taken and 2 left out this reads "Imported 3 of 5 new variables from
        // .env", followed by the bound in words.
        importNote_ = "Imported " + std::to_string(n) + " of " + counted(n + leftOut, "new variable") +
                      " from .env: " + QMEnvironmentListBound::inWords();
    } else if (n >= 1) {
        importNote_ = "Imported " + counted(n, "variable") + " from .env";
    } else if (change.changedSummary) {
        importNote_ = "No new variables \u2014 " + *change.changedSummary + "; use Update from .env";
    } else {
        importNote_ = "No new variables in .env";
    }
    // The footer shows a deletion before a note, so an undo offer kept here would hide the note
    // just set.
    lastDeleted_.reset();
    render();
}

void QMEnvironmentTab::updateAnswered(QMAppViewModel::EnvironmentChange& change) {
    if (change.tooLarge) {
        importNote_ = tooLargeNote("nothing was changed");
        lastDeleted_.reset();
        render();
        return;
    }
    if (change.refusal) {
        showError(QStringLiteral("Couldn\u2019t Change the Variables"), QString::fromStdString(*change.refusal));
        return;
    }
    if (!QMStateAction::run(changeFailed(), [&] { appVM_->storeEnvironment(*project_, change); })) return;
    const auto n = change.taken;
    importNote_ = n < 1 ? std::string("Already matches .env") : "Updated " + counted(n, "variable") + " from .env";
    lastDeleted_.reset();
    // The list holds the file's values now; the read below confirms it.
    drift_ = QMEnvFileDrift{};
    // It renders before its read has ended, so the banner can go at once.
    refreshDrift();
}

void QMEnvironmentTab::removeStrayLines() {
    if (!appVM_) return;
    buffer_->flush();
    const auto project = current();
    std::int64_t n = 0;
    if (!QMStateAction::run(changeFailed(), [&] { n = appVM_->removeStrayEnvironmentLines(project); })) return;
    importNote_ = n < 1 ? std::string("No leftover lines")
                        : "Removed " + std::to_string(n) + " leftover line" + (n == 1 ? "" : "s") +
                              "; a backup of .env was kept";
    lastDeleted_.reset();
    // Asked for again instead of set to zero, so the banner shows what is really left after the
    // removal.
    strayLineCount_ = appVM_->strayEnvironmentLineCount(current());
    render();
}

// The merged text is made before the panel opens, so the exported file holds the variables as they
// were when the export was asked for, even if the list changes while the panel is open.
void QMEnvironmentTab::exportEnv() {
    buffer_->flush();
    const auto project = current();
    // The file's own lines, order and comments, with every current variable merged in.
    const auto text = qm::projectfile::readBytes(project.path / ".env", QMEnvFileWriter::readLimit);
    std::string merged;
    try {
        merged = QMEnvironmentVariable::mergedDotenv(text, project.environmentVariables, std::nullopt);
    } catch (const std::exception& error) {
        showError(QStringLiteral("Couldn\u2019t Export .env"), QString::fromStdString(error.what()));
        return;
    }
    auto* panel = qm::tabs::savePanel(this, QStringLiteral("exportEnvPanel"), QStringLiteral("Export .env"),
                                      QStringLiteral(".env"));
    // Hidden files are listed too, since the suggested name starts with a dot.
    panel->setFilter(panel->filter() | QDir::Hidden);
    panel->setDirectory(QString::fromStdString(project.path.string()));
    panel->selectFile(QStringLiteral(".env"));
    QPointer<QMEnvironmentTab> self(this);
    // open() returns at once, so the slot keeps its own copy of the text and a guarded pointer to
    // the tab.
    connect(panel, &QFileDialog::fileSelected, this, [self, merged](const QString& file) {
        if (self && !file.isEmpty()) self->writeExport(merged, fs::path(file.toStdString()));
    });
    panel->open();
}

void QMEnvironmentTab::writeExport(const std::string& text, const fs::path& to) {
    lastDeleted_.reset();
    try {
        // A copy of .env holds passwords: only its owner may read it.
        qm::file::writeAtomically(to, text, 0600);
    } catch (const std::exception& error) {
        // The undo offer was cleared above, so the footer is refreshed on failure as well.
        render();
        showError(QStringLiteral("Couldn\u2019t Export .env"), QString::fromStdString(error.what()));
        return;
    }
    importNote_ = "Exported .env to " + to.filename().string();
    render();
}

// The limit is divided as whole numbers, so a part of a megabyte is cut off: 1.5 MB would read as
// 1 MB.
std::string QMEnvironmentTab::tooLargeNote(const std::string& outcome) {
    return ".env is too large to read (over " + std::to_string(QMEnvFileWriter::readLimit / (1024 * 1024)) +
           " MB): " + outcome;
}

void QMEnvironmentTab::refreshDrift() {
    // Whether the file is there is shown at once; what it holds follows.
    std::error_code ignored;
    // With an error code given, exists() does not throw: a path that cannot be examined counts as
    // having no file.
    hasEnvFile_ = fs::exists(envURL(), ignored);
    render();
    if (!appVM_) return;
    // Numbers the request, and a read carries the number it was started with. Three requests
    // during one read raise it by three but set one flag, so a single further read answers them
    // all.
    ++driftRun_;
    // One read at a time: a request while one runs is answered by a read
    // started once it ends.
    if (driftReading_)
        driftPending_ = true;
    else
        startDriftRead();
}

// Compares a snapshot of the project with .env and keeps the answer only if nothing newer was
// asked for. The work uses the snapshot and static functions, not the tab, which may be gone when
// the answer comes. An outdated answer starts the next read, which clears driftPending_.
void QMEnvironmentTab::startDriftRead() {
    driftReading_ = true;
    driftPending_ = false;
    QPointer<QMEnvironmentTab> self(this);
    // The banner's texts grow with the keys only in .env: worked out there too.
    struct Answer {
        QMAppViewModel::EnvironmentReading reading;
        QString title, detail;
    };
    qm::background::run([project = project_] {
                     Answer answer{QMAppViewModel::readEnvironment(*project), {}, {}};
                     answer.title = QString::fromStdString(driftTitle(answer.reading.drift));
                     answer.detail = QString::fromStdString(driftDetail(answer.reading.drift));
                     return answer;
                 },
                 [self, run = driftRun_, id = project_->id](Answer answer) {
                     auto& reading = answer.reading;
                     if (!self) return;
                     self->driftReading_ = false;
                     // Asked again meanwhile, or for another project: this answer
                     // is out of date.
                     if (self->driftPending_ || run != self->driftRun_ || id != self->project_->id) {
                         self->startDriftRead();
                         return;
                     }
                     // The drift and its two texts are replaced together, so the banner's words
                     // match the marks on the rows.
                     self->drift_ = std::move(reading.drift);
                     self->driftTitle_ = std::move(answer.title);
                     self->driftDetail_ = std::move(answer.detail);
                     self->strayLineCount_ = reading.strayLineCount;
                     self->hasEnvFile_ = reading.hasEnvFile;
                     self->render();
                 });
}

void QMEnvironmentTab::showError(const QString& title, const QString& message) {
    qm::tabs::alert(this, QStringLiteral("envErrorAlert"), title, message);
}

// ---- Derived values

std::set<std::string> QMEnvironmentTab::changedKeys() const {
    // Until a first comparison has been made, no row is marked as different.
    if (!drift_) return {};
    auto keys = drift_->changedKeys();
    return {keys.begin(), keys.end()};
}

// Only enabled variables with a key count. An enabled and a disabled variable of the same name are
// no duplicates, nor are two new rows whose keys are still empty.
bool QMEnvironmentTab::hasDuplicateKeys() const {
    std::set<std::string> seen;
    for (const auto& variable : project_->environmentVariables) {
        if (!variable.isEnabled || variable.key.empty()) continue;
        if (!seen.insert(variable.key).second) return true;
    }
    return false;
}

// Gives null also for a variable that is in the list but scrolled out of reach, as no widget
// exists for it then.
QMEnvVarRow* QMEnvironmentTab::row(const QMUUID& variable) const {
    auto it = rows_.find(variable);
    return it == rows_.end() ? nullptr : it->second;
}

std::string QMEnvironmentTab::strayTitle(std::int64_t count) {
    if (count == 1) return "1 leftover \"=\" line";
    return std::to_string(count) + " leftover \"=\" lines";
}

// Puts the summary of changed values first and the keys found only in .env after a semicolon. A
// single such key is named, and more are counted: A and B give "2 keys are only in .env". With
// neither part the title is empty.
std::string QMEnvironmentTab::driftTitle(const QMEnvFileDrift& drift) {
    const auto added = distinctKeys(drift.added);
    std::string addedPart;
    if (added.size() == 1)
        addedPart = added.front() + " is only in .env";
    else if (!added.empty())
        addedPart = std::to_string(added.size()) + " keys are only in .env";
    const auto summary = drift.changedSummary();
    if (!summary) return addedPart;
    return addedPart.empty() ? *summary : *summary + "; " + addedPart;
}

// Gives one sentence for changed values and one for keys only in .env, joined by a space. Either
// can be missing.
std::string QMEnvironmentTab::driftDetail(const QMEnvFileDrift& drift) {
    std::vector<std::string> sentences;
    if (!drift.changed.empty())
        sentences.push_back("The server is started with the value listed here, which overrides the file.");
    const auto added = distinctKeys(drift.added);
    if (added.size() == 1)
        sentences.push_back(added.front() + " isn\u2019t listed here; Update from .env adds it.");
    else if (!added.empty())
        sentences.push_back("Those keys aren\u2019t listed here; Update from .env adds them.");
    std::string text;
    for (const auto& sentence : sentences) text += (text.empty() ? "" : " ") + sentence;
    return text;
}

// ---- Layout

QMEnvironmentTab::Banner QMEnvironmentTab::banner(const QString& objectName, const QString& button,
                                                  const QString& help, std::function<void()> action) {
    // The children take their names from the banner's: envDriftBanner holds envDriftBannerTitle,
    // envDriftBannerDetail and envDriftBannerButton. The widget and its divider are returned
    // without a place in a layout; build() adds both, and renderBanners() must show or hide them
    // together.
    Banner b;
    b.widget = new QWidget(listPage_);
    b.widget->setObjectName(objectName);
    auto* row = new QHBoxLayout(b.widget);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(10);
    b.symbol = new QLabel(b.widget);
    row->addWidget(b.symbol, 0, Qt::AlignVCenter);
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    b.title = qm::outside::label(b.widget);
    b.title->setObjectName(objectName + QStringLiteral("Title"));
    b.title->setWordWrap(true);
    QFont font = b.title->font();
    font.setWeight(QFont::Medium);
    b.title->setFont(font);
    column->addWidget(b.title);
    b.detail = captionLabel(objectName + QStringLiteral("Detail"), b.widget);
    b.detail->setWordWrap(true);
    column->addWidget(b.detail);
    row->addLayout(column, 1);
    row->addSpacing(8);
    b.button = new QPushButton(button, b.widget);
    b.button->setObjectName(objectName + QStringLiteral("Button"));
    b.button->setToolTip(help);
    row->addWidget(b.button, 0, Qt::AlignVCenter);
    connect(b.button, &QPushButton::clicked, this, std::move(action));
    b.divider = qm::tabs::divider(listPage_);
    return b;
}

// Makes the empty page and the list page once, and later renders only change what these widgets
// show. The rows are not made here but by placeRows(), which the closing render() calls.
void QMEnvironmentTab::build() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    pages_ = new QStackedWidget(this);
    outer->addWidget(pages_);

    // Empty state.
    QVBoxLayout* extras = nullptr;
    emptyPage_ = new QWidget(pages_);
    auto* emptyColumn = new QVBoxLayout(emptyPage_);
    auto* empty = qm::dbviews::emptyState(
        QStringLiteral("envEmptyState"), QStringLiteral("list.bullet"), QStringLiteral("No Environment Variables"),
        QStringLiteral("Add environment variables that will be passed to the Vapor server when it starts."), &extras);
    emptyColumn->addWidget(empty, 1);
    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    auto* emptyAdd = new QPushButton(QStringLiteral("Add Variable"), empty);
    emptyAdd->setObjectName(QStringLiteral("envEmptyAdd"));
    qm::dbviews::makeProminent(emptyAdd);
    connect(emptyAdd, &QPushButton::clicked, this, &QMEnvironmentTab::addEnvVar);
    actions->addWidget(emptyAdd);
    auto* emptyImport = new QPushButton(QStringLiteral("Import from .env"), empty);
    emptyImport->setObjectName(QStringLiteral("envEmptyImport"));
    connect(emptyImport, &QPushButton::clicked, this, &QMEnvironmentTab::importFromEnv);
    actions->addWidget(emptyImport);
    emptyOpen_ = new QPushButton(QStringLiteral("Open .env"), empty);
    emptyOpen_->setObjectName(QStringLiteral("envEmptyOpen"));
    connect(emptyOpen_, &QPushButton::clicked, this, [this] {
        if (openInEditor) openInEditor(envURL());
    });
    actions->addWidget(emptyOpen_);
    emptyUndo_ = new QPushButton(QStringLiteral("Undo Delete"), empty);
    emptyUndo_->setObjectName(QStringLiteral("envEmptyUndo"));
    connect(emptyUndo_, &QPushButton::clicked, this, &QMEnvironmentTab::undoDelete);
    actions->addWidget(emptyUndo_);
    actions->addStretch(1);
    extras->addLayout(actions);
    emptyNote_ = captionLabel(QStringLiteral("envEmptyNote"), emptyPage_);
    emptyNote_->setAlignment(Qt::AlignCenter);
    emptyNote_->setWordWrap(true);
    emptyColumn->addWidget(emptyNote_);
    pages_->addWidget(emptyPage_);

    // The list.
    listPage_ = new QWidget(pages_);
    auto* column = new QVBoxLayout(listPage_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    strayBanner_ = banner(QStringLiteral("envStrayBanner"), QStringLiteral("Remove"),
                          QStringLiteral("Remove the lines with no key from .env and from the comments here"),
                          [this] { removeStrayLines(); });
    qm::tabs::setSymbol(strayBanner_.symbol, QStringLiteral("wand.and.stars"), qm::tabs::orange(), 16);
    // This text stays the same, so renderBanners() rewrites only the title.
    strayBanner_.detail->setText(QStringLiteral(
        "Lines with no key, written by an older Quillmere when a variable was added here. Nothing reads them. "
        "Removing them keeps a backup of .env and writes this list\u2019s comments into it."));
    column->addWidget(strayBanner_.widget);
    column->addWidget(strayBanner_.divider);
    driftBanner_ = banner(QStringLiteral("envDriftBanner"), QStringLiteral("Update from .env"),
                          QStringLiteral("Use the .env values for the keys listed here, and add the keys only .env has"),
                          [this] { updateFromEnv(); });
    column->addWidget(driftBanner_.widget);
    column->addWidget(driftBanner_.divider);

    auto* scroll = new QScrollArea(listPage_);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll_ = scroll;
    auto* list = new RowList;
    list->setObjectName(QStringLiteral("envVarList"));
    // Turns the drop's height into the gap that moveEnvVars() expects, counting a row as passed
    // once y reaches its middle. With rows 34 high the tops are 4, 40 and 76 and the middles 21
    // and 57, so y = 30 gives gap 1 and y = 60 gives gap 2. The size check covers a table that
    // holds fewer rows than the list.
    list->dropped = [this](const QMUUID& id, int y) {
        int from = -1, to = 0, index = 0;
        for (const auto& variable : project_->environmentVariables) {
            if (variable.id == id) from = index;
            const auto at = static_cast<std::size_t>(index);
            if (at + 1 < rowTops_.size() && y >= (rowTops_[at] + rowTops_[at + 1] - rowSpacing) / 2) to = index + 1;
            ++index;
        }
        // An id that is not in this list, such as one dragged from another project's tab, moves
        // nothing.
        if (from >= 0) moveEnvVars({from}, to);
    };
    list->resized = [this] { placeRows(); };
    list_ = list;
    // scroll_ and list_ are set before this, because taking the widget in can resize it, and the
    // resize calls placeRows(), which needs both.
    scroll->setWidget(list_);
    // Scrolling makes the rows that come near the view and drops those left behind.
    connect(scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { placeRows(); });
    column->addWidget(scroll, 1);
    column->addWidget(qm::tabs::divider(listPage_));

    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(12, 8, 12, 8);
    footer->setSpacing(6);
    auto* add = qm::tabs::symbolButton(QStringLiteral("Add Variable"), QStringLiteral("plus"), QStringLiteral("envAdd"));
    connect(add, &QToolButton::clicked, this, &QMEnvironmentTab::addEnvVar);
    footer->addWidget(add);
    auto* import = qm::tabs::symbolButton(QStringLiteral("Import from .env"), QStringLiteral("square.and.arrow.down"),
                                          QStringLiteral("envImport"));
    import->setToolTip(QStringLiteral("Add variables from the project\u2019s .env that aren\u2019t listed yet. Values "
                                      "that differ are changed only by Update from .env."));
    connect(import, &QToolButton::clicked, this, &QMEnvironmentTab::importFromEnv);
    footer->addWidget(import);
    auto* exportButton = qm::tabs::symbolButton(QStringLiteral("Export .env\u2026"),
                                                QStringLiteral("square.and.arrow.up"), QStringLiteral("envExport"));
    exportButton->setToolTip(QStringLiteral(
        "Save the project\u2019s .env (current values, comments preserved) to a location you choose"));
    connect(exportButton, &QToolButton::clicked, this, &QMEnvironmentTab::exportEnv);
    footer->addWidget(exportButton);
    open_ = qm::tabs::symbolButton(QStringLiteral("Open .env"), QStringLiteral("doc.text"), QStringLiteral("envOpen"));
    connect(open_, &QToolButton::clicked, this, [this] {
        if (openInEditor) openInEditor(envURL());
    });
    footer->addWidget(open_);
    reveal_ = qm::tabs::symbolButton(QStringLiteral("Show in Files"), QStringLiteral("folder"),
                                     QStringLiteral("envReveal"));
    connect(reveal_, &QToolButton::clicked, this, [this] {
        if (revealInFileManager) revealInFileManager(envURL());
    });
    footer->addWidget(reveal_);
    footer->addStretch(1);

    deletedNote_ = captionLabel(QStringLiteral("envDeletedNote"), listPage_);
    footer->addWidget(deletedNote_);
    undo_ = new QToolButton(listPage_);
    undo_->setObjectName(QStringLiteral("envUndo"));
    undo_->setText(QStringLiteral("Undo"));
    connect(undo_, &QToolButton::clicked, this, &QMEnvironmentTab::undoDelete);
    footer->addWidget(undo_);
    note_ = captionLabel(QStringLiteral("envNote"), listPage_);
    footer->addWidget(note_);
    duplicates_ = new QWidget(listPage_);
    duplicates_->setObjectName(QStringLiteral("envDuplicates"));
    auto* duplicatesRow = new QHBoxLayout(duplicates_);
    duplicatesRow->setContentsMargins(0, 0, 0, 0);
    duplicatesRow->setSpacing(4);
    duplicatesRow->addWidget(
        qm::tabs::symbolLabel(QStringLiteral("exclamationmark.triangle.fill"), qm::tabs::orange(), 12, duplicates_));
    auto* duplicatesText = new QLabel(QStringLiteral("Duplicate keys \u2014 the last value wins"), duplicates_);
    duplicatesText->setFont(qm::tabs::caption(duplicatesText->font()));
    qm::tabs::setTextColour(duplicatesText, qm::tabs::orange());
    duplicatesRow->addWidget(duplicatesText);
    footer->addWidget(duplicates_);
    count_ = captionLabel(QStringLiteral("envCount"), listPage_);
    footer->addWidget(count_);
    column->addLayout(footer);
    pages_->addWidget(listPage_);
    render();
}

// The changed keys are gathered once per render and kept, because placeRows() also runs on each
// scroll step and looks them up for every row it places.
void QMEnvironmentTab::renderRows() {
    changedKeys_ = changedKeys();
    placeRows();
}

// A measured height is preferred. Otherwise the guess is 34, plus 16 for each line of the comment
// up to 50: two lines give 34 + 32 = 66, and 200 lines give 834. A wrong guess is corrected when
// the row is made and measured.
int QMEnvironmentTab::rowHeight(const QMEnvironmentVariable& variable) const {
    if (auto it = measuredHeights_.find(variable.id); it != measuredHeights_.end()) return it->second;
    if (!variable.comment || variable.comment->empty()) return estimatedRowHeight;
    const auto lines = 1 + std::count(variable.comment->begin(), variable.comment->end(), '\n');
    return estimatedRowHeight + static_cast<int>(std::min<std::ptrdiff_t>(lines, 50)) * 16;
}

// Works out the top of each row without making its widget. rowTops_ holds one entry more than
// there are variables, the place where a further row would begin: two rows of 34 give 4, 40 and
// 76, and an empty list gives 4 alone. The old indexes are cleared because they belong to the
// earlier order.
void QMEnvironmentTab::layOutRows() {
    const auto& variables = project_->environmentVariables;
    rowHeights_.resize(variables.size());
    rowTops_.assign(variables.size() + 1, listMargin);
    for (std::size_t i = 0; i < variables.size(); ++i) {
        rowHeights_[i] = rowHeight(variables[i]);
        rowTops_[i + 1] = rowTops_[i] + rowHeights_[i] + rowSpacing;
    }
    rowIndexes_.clear();
    // Held weakly and compared with project_ in placeRows(), so a new record brings a new layout
    // while scrolling uses the one at hand.
    laidOut_ = project_;
}

// Makes, reuses and removes row widgets so that they cover the view and a margin around it. Each
// pass sizes the list, places the rows in range and those being edited, removes the others and
// corrects the tops where a measured height differs from the guess. It runs on render, on
// scrolling and on resizing, and must leave placingRows_ false, or no row would be placed again.
void QMEnvironmentTab::placeRows() {
    // Placing rows resizes the list, which asks to place them again.
    if (placingRows_ || !list_) return;
    placingRows_ = true;
    if (laidOut_.lock() != project_) layOutRows();
    const auto& variables = project_->environmentVariables;
    // A second pass when rows made in the first measure otherwise than estimated.
    for (int pass = 0; pass < 2; ++pass) {
        const int total = rowTops_.back() + listMargin;
        list_->setMinimumHeight(total);
        // A viewport that has no real height yet still counts as a screenful, so the first rows
        // are made before the tab is laid out.
        const int viewHeight = std::max(scroll_->viewport()->height(), overscan);
        list_->resize(scroll_->viewport()->width(), std::max(total, scroll_->viewport()->height()));
        const int top = scroll_->verticalScrollBar()->value() - overscan;
        const int bottom = scroll_->verticalScrollBar()->value() + viewHeight + overscan;
        // Finds the row that reaches across top: upper_bound gives the first row starting below
        // it, and the one before is wanted. With tops 4, 40 and 76 and top = 50 that is index 2 -
        // 1 = 1. Near the start of the list top is negative, the result would be -1, and it is
        // raised to 0.
        const auto first = static_cast<std::size_t>(
            std::max<std::ptrdiff_t>(0, std::upper_bound(rowTops_.begin(), rowTops_.end(), top) - rowTops_.begin() - 1));
        const int width = std::max(0, list_->width() - 2 * listMargin);

        // Rows are kept by the variable's id, so a field being typed in keeps its focus.
        std::map<QMUUID, QMEnvVarRow*> kept;
        std::map<QMUUID, std::size_t> keptIndexes;
        auto* focused = window()->focusWidget();
        // The first row measured otherwise: the rows below it move.
        auto remeasured = variables.size();
        // Reuses the variable's widget if there is one and makes it otherwise. An id already
        // placed in this pass is skipped, so an edited row that is also in view is not handled
        // twice.
        auto place = [&](std::size_t index) {
            const auto& variable = variables[index];
            if (kept.count(variable.id)) return;
            // Captures the variable by value, since the record it comes from may be replaced
            // before the button is pressed.
            auto onDelete = [this, variable] { deleteEnvVar(variable); };
            const bool differs = changedKeys_.count(variable.key) > 0;
            QMEnvVarRow* r = row(variable.id);
            if (r) {
                r->setEnvVar(variable);
                r->setDiffersFromFile(differs);
                r->setOnDelete(onDelete);
            } else {
                r = new QMEnvVarRow(variable, project_->id, differs, onDelete, *buffer_, list_);
            }
            kept[variable.id] = r;
            keptIndexes[variable.id] = index;
            // A wrapped comment makes the height depend on the width, so the row is asked for its
            // height at the width it will get.
            const int height = r->hasHeightForWidth() ? r->heightForWidth(width) : r->sizeHint().height();
            if (height > 0 && height != rowHeights_[index]) {
                measuredHeights_[variable.id] = height;
                rowHeights_[index] = height;
                remeasured = std::min(remeasured, index);
            }
            // Uses the tops from the start of the pass; a height measured just now takes effect
            // once the tops below are corrected.
            r->setGeometry(listMargin, rowTops_[index], width, rowTops_[index + 1] - rowTops_[index] - rowSpacing);
            r->show();
        };
        for (auto i = first; i < variables.size() && rowTops_[i] < bottom; ++i) place(i);
        // A row being edited stays, wherever it is scrolled to.
        for (const auto& [id, r] : rows_) {
            if (kept.count(id) || !(r->commentEditor() || (focused && r->isAncestorOf(focused)))) continue;
            // After layOutRows() there are no indexes, and the list is searched for the id
            // instead. A variable that was deleted is not found there, so its row goes even while
            // it has the focus.
            auto index = rowIndexes_.find(id);
            if (index != rowIndexes_.end())
                place(index->second);
            else
                for (std::size_t i = 0; i < variables.size(); ++i)
                    if (variables[i].id == id) place(i);
        }
        for (auto& [id, r] : rows_)
            if (!kept.count(id)) {
                // It may be running the slot that removed it.
                r->hide();
                // The widget lives on until the event loop deletes it, and without a name it is no
                // longer found in place of a new row for the same key.
                r->setObjectName(QString());
                r->deleteLater();
            }
        rows_ = std::move(kept);
        rowIndexes_ = std::move(keptIndexes);
        if (remeasured == variables.size()) break;
        // Rows above the first changed one keep their tops. If row 0 turns out to be 50 high
        // instead of 34, the next top goes from 40 to 56 and all below it move down by 16.
        for (auto i = remeasured; i < variables.size(); ++i)
            rowTops_[i + 1] = rowTops_[i] + rowHeights_[i] + rowSpacing;
        // The first pass leaves this to the second, which sizes the list at its start; after the
        // last pass it has to be done here.
        if (pass == 1) list_->setMinimumHeight(rowTops_.back() + listMargin);
    }
    placingRows_ = false;
}

// Scrolls to the variable and returns its row, or null when the list does not hold it. placeRows()
// is called by hand because the scroll bar sends no signal when its value stays the same, as in a
// list short enough to fit.
QMEnvVarRow* QMEnvironmentTab::showRow(const QMUUID& variable) {
    const auto& variables = project_->environmentVariables;
    for (std::size_t i = 0; i < variables.size() && i < rowTops_.size(); ++i)
        if (variables[i].id == variable) {
            scroll_->verticalScrollBar()->setValue(rowTops_[i]);
            placeRows();
            break;
        }
    return row(variable);
}

// Brings the whole tab in line with its fields, and can be called at any time after build() has
// made the widgets. An empty list has a page of its own with its own undo button and note, as the
// footer belongs to the list page.
void QMEnvironmentTab::render() {
    const bool empty = project_->environmentVariables.empty();
    const QString note = importNote_ ? QString::fromStdString(*importNote_) : QString();
    if (empty) {
        pages_->setCurrentWidget(emptyPage_);
        emptyOpen_->setVisible(hasEnvFile_);
        emptyUndo_->setVisible(lastDeleted_.has_value());
        emptyNote_->setVisible(importNote_.has_value());
        emptyNote_->setText(note);
        // Also called with no variables left, so that the widgets of the last rows are removed.
        renderRows();
        return;
    }
    pages_->setCurrentWidget(listPage_);

    // The banners stand above the rows: one that comes or goes (or rewraps)
    // moves every row under the pointer. While a row is edited they stay as
    // they are, and follow once the editing ends.
    bannersHeldBack_ = rowsAreBeingEdited();
    if (!bannersHeldBack_) renderBanners();
    renderRows();
    renderFooter();
}

// Called only while no row is being edited. Before the first comparison drift_ has no value, and
// the drift banner stays hidden.
void QMEnvironmentTab::renderBanners() {
    strayBanner_.widget->setVisible(strayLineCount_ >= 1);
    strayBanner_.divider->setVisible(strayLineCount_ >= 1);
    strayBanner_.title->setText(QString::fromStdString(strayTitle(strayLineCount_)));
    const bool drifting = drift_ && !drift_->isEmpty();
    driftBanner_.widget->setVisible(drifting);
    driftBanner_.divider->setVisible(drifting);
    if (drifting) {
        // Different values get the orange warning, since the server is then started with something
        // other than the file holds; keys found only in .env get a plain notice.
        const bool changedValues = !drift_->changed.empty();
        qm::tabs::setSymbol(driftBanner_.symbol,
                            changedValues ? QStringLiteral("exclamationmark.triangle.fill")
                                          : QStringLiteral("info.circle.fill"),
                            changedValues ? qm::tabs::orange() : qm::tabs::secondary(), 16);
        driftBanner_.title->setText(driftTitle_);
        driftBanner_.detail->setText(driftDetail_);
    }
}

// Shows one thing at a time beside the buttons: a deletion with its undo, else a note, else the
// duplicate warning, else the count. An action that sets a note must therefore clear lastDeleted_
// for the note to be seen.
void QMEnvironmentTab::renderFooter() {
    const QString note = importNote_ ? QString::fromStdString(*importNote_) : QString();
    open_->setEnabled(hasEnvFile_);
    reveal_->setEnabled(hasEnvFile_);
    open_->setToolTip(hasEnvFile_ ? QStringLiteral("Open the project\u2019s .env in your editor. Back here, any value "
                                                   "that differs is flagged.")
                                  : QString::fromLatin1(noEnvFileHelp));
    reveal_->setToolTip(hasEnvFile_ ? QStringLiteral("Select the project\u2019s .env in your file manager. It\u2019s a "
                                                     "hidden file: press Ctrl+H there if it doesn\u2019t show.")
                                    : QString::fromLatin1(noEnvFileHelp));

    // The status area: the first case that applies.
    const bool deleted = lastDeleted_.has_value();
    const bool noted = !deleted && importNote_.has_value();
    // The search for duplicates goes through the list, and the tests before it spare that when a
    // deletion or a note is shown anyway.
    const bool duplicated = !deleted && !noted && hasDuplicateKeys();
    deletedNote_->setVisible(deleted);
    undo_->setVisible(deleted);
    if (deleted)
        deletedNote_->setText(QStringLiteral("Deleted ") +
                              (lastDeleted_->variable.key.empty() ? QStringLiteral("variable")
                                                                  : QString::fromStdString(lastDeleted_->variable.key)));
    note_->setVisible(noted);
    note_->setText(note);
    duplicates_->setVisible(duplicated);
    count_->setVisible(!deleted && !noted && !duplicated);
    const auto enabled = std::count_if(project_->environmentVariables.begin(), project_->environmentVariables.end(),
                                       [](const auto& v) { return v.isEnabled; });
    count_->setText(QStringLiteral("%1 of %2 enabled").arg(enabled).arg(project_->environmentVariables.size()));
}
