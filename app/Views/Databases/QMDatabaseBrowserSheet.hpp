#pragma once

// The table browser of one database: its tables on the left, the first 200
// rows of the selected one on the right with its row count, cell editing,
// row deletion and copying, and a statement bar at the bottom. A window-modal
// dialog of fixed size; `present` opens one for a database record.

#include <QDialog>
#include <QPersistentModelIndex>

#include "Models/QMDatabase.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

class QCheckBox;
class QLabel;
class QListWidget;
class QMenu;
class QModelIndex;
class QMCellEditorDelegate;
class QPushButton;
class QStackedWidget;
class QTableView;
class QToolButton;
class QMAppViewModel;
class QMDatabaseBrowserModel;
class QMDatabaseViewModel;
class QMPreferenceStore;
class QMQueryResultTableModel;
class QMStatementEditor;
class QMessageBox;

class QMDatabaseBrowserSheet : public QDialog {
    Q_OBJECT
public:
    QMDatabaseBrowserSheet(QMDatabase database, std::optional<std::filesystem::path> projectDirectory,
                           QMAppViewModel* appVM, QMDatabaseViewModel* dbVM, QMPreferenceStore& settings,
                           QWidget* parent = nullptr);

    // Opens the browser for a database over `parent` (window-modal, deleted
    // when closed) and starts reading its tables.
    static QMDatabaseBrowserSheet* present(QWidget* parent, QMDatabase database,
                                           std::optional<std::filesystem::path> projectDirectory, QMAppViewModel* appVM,
                                           QMDatabaseViewModel* dbVM, QMPreferenceStore& settings);

    QMDatabaseBrowserModel* model() const { return model_; }

    // The menu of a cell of the grid (none off the grid). Its actions hold
    // the row as it is now: its key for an edit, Set to NULL and Delete Row,
    // its values for copying.
    QMenu* cellMenu(const QModelIndex& index);

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build();
    void update();
    void updateEditor();
    void showCellMenu(const QPoint& position);
    void copyText(const QString& text);

    QMDatabaseBrowserModel* model_;
    QMQueryResultTableModel* grid_ = nullptr;
    QCheckBox* autoRefresh_ = nullptr;
    QToolButton* reload_ = nullptr;
    QListWidget* tables_ = nullptr;
    QLabel* noTables_ = nullptr;
    QStackedWidget* pane_ = nullptr;
    QLabel* failureText_ = nullptr;
    QLabel* finishedText_ = nullptr;
    QLabel* statementFailedText_ = nullptr;
    // A typed statement's outcome over the selected table's rows.
    QLabel* statementOutcome_ = nullptr;
    QTableView* table_ = nullptr;
    QLabel* count_ = nullptr;
    QLabel* hint_ = nullptr;
    QLabel* updated_ = nullptr;
    QMStatementEditor* statement_ = nullptr;
    // The model's change of the statement the editor last showed.
    std::uint64_t shownStatementRevision_ = 0;
    QPushButton* run_ = nullptr;
    // The view owns the editor; this is where it was opened.
    QMCellEditorDelegate* cellDelegate_ = nullptr;
    QPersistentModelIndex editorIndex_;
    QMessageBox* deleteBox_ = nullptr;
    QMessageBox* errorBox_ = nullptr;
    QMessageBox* refusalBox_ = nullptr;
    bool wasActive_ = false;
    bool updating_ = false;
};
