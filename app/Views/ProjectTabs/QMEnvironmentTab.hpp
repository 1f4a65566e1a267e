#pragma once

// The Environment tab of a project: its variables, one row each, which the
// system writes into the project's .env and passes to its server. Adds,
// deletes (with a one-step undo) and reorders variables; imports the
// variables only .env has; shows where the stored list and the file disagree
// and takes the file's values on request; removes keyless leftover lines;
// opens or reveals .env and exports a merged copy of it.
//
// The tab never writes .env or config.json itself: every change goes to
// QMAppViewModel::updateProject. Typing in a row is stored once the developer
// pauses (see QMEnvEditBuffer), so each pause is one store and one backup of
// .env. The drift against .env is read when the tab is shown, when the
// application becomes active and after every change of the list, once the
// change has reached .env; the file is read and compared off the GUI thread,
// one read at a time, and only the answer to the latest request is shown
// (an answer for an older list or another project is dropped). The banners
// above the rows never come, go or change while a row is being edited, so the
// rows stay under the pointer.
//
// Object names: "environmentTab"; the empty state "envEmptyState" with
// "envEmptyAdd", "envEmptyImport", "envEmptyOpen", "envEmptyUndo" and the note
// "envEmptyNote"; the list "envVarList" of QMEnvVarRow ("envVar-<KEY>"), made
// only for the variables scrolled into view (and a row being edited); the
// banners "envStrayBanner" and "envDriftBanner" (title, detail and button
// "<banner>Title", "<banner>Detail", "<banner>Button"); the footer's buttons
// "envAdd", "envImport", "envExport", "envOpen", "envReveal"; the status
// labels "envDeletedNote" with "envUndo", "envNote", "envDuplicates",
// "envCount"; the export panel "exportEnvPanel" and the alert "envErrorAlert".

#include <QObject>  // before the kit's headers, which moc reads only after Qt's

#include "Models/Env/QMEnvFileDrift.hpp"
#include "Models/QMProject.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "Views/Binding/QMStateAction.hpp"

#include <QPointer>
#include <QWidget>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QLabel;
class QMEnvEditBuffer;
class QMEnvVarRow;
class QMServerViewModel;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

class QMEnvironmentTab : public QWidget {
    Q_OBJECT

public:
    QMEnvironmentTab(const QMProject& project, QMAppViewModel& appVM, QMServerViewModel& serverVM,
                     QWidget* parent = nullptr);
    ~QMEnvironmentTab() override;

    // The detail view hands in the updated record.
    void setProject(const QMProject& project);
    const QMProject& project() const { return *project_; }

    // How long typing must pause before it is stored.
    void setEditPause(std::chrono::milliseconds pause);
    QMEnvEditBuffer& editBuffer() const { return *buffer_; }

    // ---- The tab's actions (its buttons and rows run them)
    void addEnvVar();
    void deleteEnvVar(const QMEnvironmentVariable& variable);
    void undoDelete();
    void moveEnvVars(const std::set<int>& fromOffsets, int toOffset);
    void importFromEnv();
    void updateFromEnv();
    void removeStrayLines();
    void exportEnv();
    // Reads .env again and compares it with the list, off the GUI thread;
    // the banners follow once the answer is in.
    void refreshDrift();
    // A read asked for (of the drift, or of an import or update clicked) has
    // not been shown yet.
    bool isReadingEnvFile() const {
        return driftReading_ || driftPending_ || fileAction_ || !fileActionsWaiting_.empty();
    }

    // ---- What the tab shows
    struct DeletedEnvVar {
        QMEnvironmentVariable variable;
        std::size_t index = 0;
    };
    const std::optional<DeletedEnvVar>& lastDeleted() const { return lastDeleted_; }
    const std::optional<std::string>& importNote() const { return importNote_; }
    const std::optional<QMEnvFileDrift>& drift() const { return drift_; }
    std::int64_t strayLineCount() const { return strayLineCount_; }
    bool hasEnvFile() const { return hasEnvFile_; }
    bool hasDuplicateKeys() const;
    // The row of a variable, when it is made (scrolled into view).
    QMEnvVarRow* row(const QMUUID& variable) const;
    // Scrolls the variable's row into view and answers it.
    QMEnvVarRow* showRow(const QMUUID& variable);

    // The banners' texts.
    static std::string strayTitle(std::int64_t count);
    static std::string driftTitle(const QMEnvFileDrift& drift);
    static std::string driftDetail(const QMEnvFileDrift& drift);

    // Opening .env in the editor and showing it in the file manager; tests
    // replace them.
    std::function<void(const std::filesystem::path&)> openInEditor;
    std::function<void(const std::filesystem::path&)> revealInFileManager;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void build();
    void render();
    void renderBanners();
    void renderRows();
    // Makes the rows of the variables in view (and a screenful around them),
    // places them, and lets the others go.
    void placeRows();
    int rowHeight(const QMEnvironmentVariable& variable) const;
    void renderFooter();
    // A row's field has the keyboard focus, typed text waits to be stored, or
    // a comment is being written.
    bool rowsAreBeingEdited() const;
    // The project as stored now (what the tab shows when it is gone).
    QMProject current() const;
    // Stores the project with a changed list.
    void store(QMProject project);
    void showError(const QString& title, const QString& message);
    // A change of the variables the state refused, in the tab's alert.
    QMStateAction::Report changeFailed();
    void writeExport(const std::string& text, const std::filesystem::path& to);
    std::filesystem::path envURL() const { return project_->path / ".env"; }
    std::set<std::string> changedKeys() const;
    // .env holds more than is read of it; the note says so and what came of it.
    static std::string tooLargeNote(const std::string& outcome);

    // "Import from .env" and "Update from .env" read and compare the file off
    // the GUI thread, one at a time, in the order clicked; a click on the one
    // under way is answered by it. An answer is stored only for the project
    // and the list it was worked out from: the list changed meanwhile, it is
    // worked out again; another project shown or the project gone, it is
    // dropped.
    enum class FileAction { import, update };
    void requestFileAction(FileAction action);
    void startFileAction(FileAction action);
    void fileActionAnswered(FileAction action, std::uint64_t shown,
                            const std::shared_ptr<const QMProject>& from, QMAppViewModel::EnvironmentChange change);
    void importAnswered(QMAppViewModel::EnvironmentChange& change);
    void updateAnswered(QMAppViewModel::EnvironmentChange& change);
    std::optional<FileAction> fileAction_;
    std::vector<FileAction> fileActionsWaiting_;
    // Counts the projects handed in: an answer for an earlier one is dropped.
    std::uint64_t projectShown_ = 0;

    // Shared with the reads under way, which see it as it was when they began;
    // a change replaces it whole.
    std::shared_ptr<const QMProject> project_;
    QPointer<QMAppViewModel> appVM_;
    QPointer<QMServerViewModel> serverVM_;
    QMEnvEditBuffer* buffer_ = nullptr;

    std::optional<DeletedEnvVar> lastDeleted_;
    std::optional<std::string> importNote_;
    std::optional<QMEnvFileDrift> drift_;
    // The drift banner's texts, worked out with the drift.
    QString driftTitle_;
    QString driftDetail_;
    // The reads of .env: the latest asked for, one under way, another asked
    // for while it ran.
    std::uint64_t driftRun_ = 0;
    bool driftReading_ = false;
    bool driftPending_ = false;
    void startDriftRead();
    std::int64_t strayLineCount_ = 0;
    bool hasEnvFile_ = false;
    // The banners were left as they were while a row was edited.
    bool bannersHeldBack_ = false;

    QStackedWidget* pages_ = nullptr;
    // Empty state.
    QWidget* emptyPage_ = nullptr;
    QPushButton* emptyOpen_ = nullptr;
    QPushButton* emptyUndo_ = nullptr;
    QLabel* emptyNote_ = nullptr;
    // List.
    QWidget* listPage_ = nullptr;
    struct Banner {
        QWidget* widget = nullptr;
        QWidget* divider = nullptr;
        QLabel* symbol = nullptr;
        QLabel* title = nullptr;
        QLabel* detail = nullptr;
        QPushButton* button = nullptr;
    };
    Banner banner(const QString& objectName, const QString& button, const QString& help,
                  std::function<void()> action);
    Banner strayBanner_;
    Banner driftBanner_;
    QWidget* list_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    std::map<QMUUID, QMEnvVarRow*> rows_;
    // Where each variable's row begins in the list (one more: where the list
    // ends) and each row's height: measured on rows once made, estimated for
    // the others. Worked out again only when the list changes (`laidOut_`:
    // the record they were worked out for, held weakly so that its storage
    // is not taken by a later record); a row measured otherwise moves the
    // rows below it.
    std::vector<int> rowTops_;
    std::vector<int> rowHeights_;
    std::weak_ptr<const QMProject> laidOut_;
    void layOutRows();
    std::map<QMUUID, int> measuredHeights_;
    // The index each held row was placed at, for the list laid out.
    std::map<QMUUID, std::size_t> rowIndexes_;
    std::set<std::string> changedKeys_;
    bool placingRows_ = false;
    QToolButton* open_ = nullptr;
    QToolButton* reveal_ = nullptr;
    QLabel* deletedNote_ = nullptr;
    QToolButton* undo_ = nullptr;
    QLabel* note_ = nullptr;
    QWidget* duplicates_ = nullptr;
    QLabel* count_ = nullptr;
};
