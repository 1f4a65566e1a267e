#pragma once

// The import sheet over one opened archive: what it holds, what the import
// would do with each project and database under the current choices (a
// project can be left out), the "Also import preferences" toggle, then the
// report of the import line by line, or its error. Closing the sheet deletes
// the unpacked archive.

#include "Services/Async/QMTask.hpp"
#include "ViewModels/Migration/QMMigrationService.hpp"

#include <QDialog>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

class QCheckBox;
class QLabel;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;
class QMAppViewModel;

class QMMigrationImportSheet : public QDialog {
    Q_OBJECT

public:
    enum class Phase { preview, running, finished, failed };

    QMMigrationImportSheet(QMMigrationService::Session session, QMAppViewModel* appVM, QWidget* parent = nullptr);
    ~QMMigrationImportSheet() override;

    const QMMigrationService::Session& session() const { return *session_; }
    Phase phase() const { return phase_; }
    const std::optional<QMMigrationReport>& report() const { return report_; }
    QString errorText() const;
    QTreeWidget* list() const { return list_; }
    // The plan is worked out off the GUI thread, at the start and after each
    // change of the choices: until it answers, the rows are those of the
    // choices before (none at the start).
    bool isPlanning() const { return planning_; }

    void setProjectIncluded(const QMUUID& exportedID, bool included);
    // Where an exported project's folder is on this machine; an empty path
    // takes the override back.
    void setProjectFolder(const QMUUID& exportedID, const std::filesystem::path& folder);
    // Answers a folder for a project (double-click on its row); empty when cancelled.
    using FolderChooser = std::function<QString(const QString& projectName)>;
    void setFolderChooser(FolderChooser chooser) { chooseFolder_ = std::move(chooser); }
    void setImportPreferences(bool on);
    // Runs the import with the current choices.
    void startImport();
    // Asks the running import to stop (Cancel, Escape or closing the sheet
    // while it runs); the sheet then shows what it did before. True when an
    // import was running.
    bool cancelImport();
    bool isCancelling() const { return cancelling_; }

    // Shows a report or an error without running anything (the gallery).
    void showReport(const QMMigrationReport& report);
    void showError(const QString& text);

    static QString dispositionText(const QMMigrationPlan::ProjectItem& item);
    // `engineInstalled`: whether the database's engine is installed here; a
    // database of an engine that isn't is only recorded by the import.
    static QString dispositionText(const QMMigrationPlan::DatabaseItem& item, bool engineInstalled = true);
    static QString outcomeText(QMMigrationReport::Line::Outcome outcome);
    // The rows the plan shows of each list; the rest are counted by what
    // happens to them.
    static constexpr std::size_t rowsShown = 200;

Q_SIGNALS:
    void finished(bool succeeded);

protected:
    void done(int result) override;

private:
    struct PlanRows;
    void refreshPlan();
    void planAnswered(PlanRows rows);
    // `notInstalled`: the engines not installed here, as the GUI thread saw
    // them when the plan was asked for.
    static PlanRows planRows(const QMMigrationPlan& plan, const std::set<QMUUID>& excluded,
                             const std::set<QMDatabaseType>& notInstalled);
    std::set<QMDatabaseType> enginesNotInstalled() const;
    static QString countedDispositionText(const QMMigrationPlan::ProjectItem& item);
    // Replaces the list's rows with the groups (filled already) in one change.
    void fillList(const QList<QTreeWidgetItem*>& groups);
    QMMigrationChoices currentChoices() const;
    void setPhase(Phase phase);

    // Shared with the plans being worked out, which may outlive the sheet.
    std::shared_ptr<const QMMigrationService::Session> session_;
    QMAppViewModel* appVM_;
    std::set<QMUUID> excluded_;
    std::map<QMUUID, std::string> folders_;
    FolderChooser chooseFolder_;
    Phase phase_ = Phase::preview;
    std::optional<QMMigrationReport> report_;
    bool discarded_ = false;
    bool cancelling_ = false;
    bool planning_ = false;
    bool planAgain_ = false;
    QLabel* summary_ = nullptr;
    QLabel* error_ = nullptr;
    QTreeWidget* list_ = nullptr;
    QCheckBox* preferences_ = nullptr;
    QPushButton* importButton_ = nullptr;
    QPushButton* closeButton_ = nullptr;
    QMTask task_;
    QMTask cancelTask_;
};
