#pragma once

// The state and operations of the table browser of one database: its tables,
// the first 200 rows of the selected one with its key and row count, the
// statement bar, cell edits, row deletions, the automatic refresh. It keeps
// no connection: every read and write is one run of the engine's client
// through the kit's query layer, which builds every statement. Lives on the
// GUI thread; its tasks end with it (a write already handed to the client
// still runs to its end).

#include "Core/Async.hpp"
#include "Core/QMDate.hpp"
#include "Models/QMDatabase.hpp"
#include "Services/Async/QMTask.hpp"
#include "Services/Databases/Tools/QMDatabaseQuery.hpp"

#include <QObject>
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QMAppViewModel;
class QMDatabaseViewModel;
class QMPreferenceStore;

// A row an action is aimed at: its table and the values of its key columns
// as they were read when the action was chosen. The action acts on that key,
// wherever the row is shown after the grid was read again.
struct QMRowTarget {
    QMTableName table;
    std::vector<QMDatabaseQuery::QMRowKey> key;
    bool operator==(const QMRowTarget&) const = default;
};

// The cell being edited: its row by key, its column by name, and where they
// are shown now.
struct QMCellEdit {
    int row = 0;
    int column = 0;
    std::string text;
    std::string original;
    QMRowTarget target;
    std::string columnName;
    // The column is written as a number (QMQueryResult::isNumberColumn).
    bool number = false;
    bool operator==(const QMCellEdit&) const = default;
};

class QMDatabaseBrowserModel : public QObject {
    Q_OBJECT
public:
    static constexpr const char* autoRefreshKey = "qm.databaseBrowserAutoRefresh";
    static constexpr std::chrono::milliseconds autoRefreshInterval{3000};

    QMDatabaseBrowserModel(QMDatabase database, std::optional<std::filesystem::path> projectDirectory,
                           QMAppViewModel* appVM, QMDatabaseViewModel* dbVM, QMPreferenceStore& settings,
                           QObject* parent = nullptr);
    ~QMDatabaseBrowserModel() override;

    // Reads the tables and starts the automatic refresh (once).
    void open();

    // ---- State
    const QMDatabase& database() const { return database_; }
    const std::vector<QMTableName>& tables() const { return tables_; }
    const std::optional<QMTableName>& selectedTable() const { return selectedTable_; }
    const QMQueryResult& result() const { return result_; }
    const std::optional<std::int64_t>& rowCount() const { return rowCount_; }
    // The acknowledgement of the last typed statement (its command tags, or
    // empty): it stays in view, over the selected table's rows when one is.
    const std::optional<std::string>& message() const { return message_; }
    // Why the last typed statement failed (the engine's words): not a failure
    // to read the database.
    const std::optional<std::string>& statementFailure() const { return statementFailure_; }
    // What to say of a typed statement's outcome over the selected table's
    // rows, or on its own: empty when there is nothing to say.
    QString statementOutcomeText() const;
    // What to say besides a typed statement's result: that the transaction
    // it left open was rolled back, and the client's notices and warnings;
    // empty when there is nothing.
    QString statementNotesText() const;
    bool statementTransactionUndone() const { return transactionUndone_; }
    const std::optional<std::string>& failure() const { return failure_; }
    bool isLoading() const { return isLoading_; }
    // The statement bar's text; read from the editor's source when it was
    // edited since it was last asked for.
    const std::string& statement() const;
    // Counts the changes of the statement made here (setStatement), not in
    // the editor: the editor shows the statement again when it moves.
    std::uint64_t statementRevision() const { return statementRevision_; }
    bool isRunningStatement() const { return isRunningStatement_; }
    const std::vector<std::string>& primaryKey() const { return primaryKey_; }
    const std::optional<QMCellEdit>& editing() const { return editing_; }
    const std::optional<QMRowTarget>& rowPendingDelete() const { return rowPendingDelete_; }
    const std::optional<std::string>& writeError() const { return writeError_; }
    // Why the cell last asked to be edited opened no editor.
    const std::optional<QString>& editRefusal() const { return editRefusal_; }
    const std::optional<QMDate>& lastRefreshed() const { return lastRefreshed_; }
    bool isRefreshing() const { return isRefreshing_; }
    bool autoRefresh() const { return autoRefresh_; }

    // A table is selected, it has a key, and every key column is shown.
    bool isEditable() const;
    // The key of a row; empty for a row that can't be named: out of range,
    // read irregularly, or with NULL in a key column.
    std::vector<QMDatabaseQuery::QMRowKey> rowKey(int row) const;
    bool isIdentifiable(int row) const;
    // The row as the target of an action chosen now; none when it can't be
    // named (or no table is selected).
    std::optional<QMRowTarget> target(int row) const;
    // Where the target's row is shown now; -1 when it is not.
    int rowOf(const QMRowTarget& target) const;
    // The row's key in words ("id 2", "tenant 1, id 7"), values cut short.
    static QString rowName(const QMRowTarget& target);
    // The row can be named and the cell's text is its value (not binary,
    // shortened or escaped).
    bool isCellEditable(int row, int column) const;

    // ---- Texts
    QString countText() const;
    // Empty when no table is selected.
    QString hintText() const;
    // Empty unless a table is selected and was read.
    QString updatedText() const;
    QString deleteMessage() const;
    // The header and rows as tab-separated text; a field holding a tab, a
    // line break or a quote is quoted (its quotes doubled).
    static QString tsv(const QMQueryResult& result);
    // A cell's text to copy; a shortened value says so after it.
    static QString cellValueText(const QMQueryResult& result, int row, int column);
    // A row as one line of tab-separated text, its fields quoted as in tsv().
    static QString rowText(const QMQueryResult& result, int row);
    // Whether "Run" is enabled: the statement has more than spaces and tabs.
    bool canRun() const;

    // ---- Actions (each started from a button, a click or a key)
    void selectTable(std::optional<QMTableName> table);
    void setStatement(std::string text);
    // Where the statement bar's text is read from when it is needed (a run,
    // statement()): a key typed in a long statement then copies none of it.
    void setStatementSource(std::function<std::string()> source);
    // The editor's text changed; `hasText`: it holds more than spaces and tabs.
    void statementEdited(bool hasText);
    void setAutoRefresh(bool on);
    // The row-aimed actions take the row's key when they are chosen; the forms
    // taking a place in the grid name the row shown there now.
    void beginEditing(int row, int column);
    void beginEditing(const QMRowTarget& target, const std::string& column);
    void setEditingText(std::string text);
    void cancelEditing();
    void setToNull(int row, int column);
    void setToNull(const QMRowTarget& target, const std::string& column);
    void requestDelete(int row);
    void requestDelete(QMRowTarget target);
    void cancelDelete();
    void confirmDelete();
    void clearWriteError();
    void clearEditRefusal();
    void commit();
    void run();
    void reload();
    void tryAgain();
    // The window became active again.
    void windowActivated();

    // ---- Operations
    qm::async<void> loadTables();
    qm::async<void> loadPreview(QMTableName table, bool quietly);
    qm::async<void> refresh(bool quietly);
    qm::async<void> commitEdit(bool null);
    qm::async<void> deleteRow(int row);
    qm::async<void> deleteRow(QMRowTarget target);
    qm::async<void> runStatement();

Q_SIGNALS:
    // Any of the state above changed.
    void changed();

private:
    void spawn(qm::async<void> work);
    void restartAutoRefresh();
    qm::async<void> autoRefreshLoop();
    // Runs an edit or a deletion, then reads the table again.
    qm::async<void> write(QMTableName table, qm::async<QMQueryOutcome> operation);
    // After a typed statement: the list read again, `table` still selected
    // and its rows read again unless the statement dropped it.
    qm::async<void> reloadAfterStatement(std::optional<QMTableName> table);
    void clearStatementOutcome();
    // The grid's rows replaced: an open edit follows its row by key, or ends
    // (saying so when it held a change) when the row is no longer shown.
    void replaceRows(QMQueryResult rows);
    // The column's place in the shown rows; -1 when it is not shown.
    int columnIndex(const std::string& name) const;
    // No table selected, none of its rows, count or key kept.
    void deselect();
    void notify() { Q_EMIT changed(); }

    QMDatabase database_;
    std::optional<std::filesystem::path> projectDirectory_;
    QMAppViewModel* appVM_;
    QMDatabaseViewModel* dbVM_;
    QMPreferenceStore& settings_;

    std::vector<QMTableName> tables_;
    std::optional<QMTableName> selectedTable_;
    QMQueryResult result_;
    std::optional<std::int64_t> rowCount_;
    std::optional<std::string> message_;
    std::optional<std::string> statementFailure_;
    // Said of a typed statement's table (it was the last of several).
    std::optional<std::string> resultNote_;
    // The typed statement's client rolled back the transaction it left open.
    bool transactionUndone_ = false;
    // The client's notices and warnings of the typed statement.
    std::string notices_;
    std::optional<std::string> failure_;
    bool isLoading_ = false;
    mutable std::string statement_;
    // The editor's text changed since statement_ was read from it.
    mutable bool statementStale_ = false;
    bool statementHasText_ = false;
    std::function<std::string()> statementSource_;
    std::uint64_t statementRevision_ = 0;
    bool isRunningStatement_ = false;
    std::vector<std::string> primaryKey_;
    std::optional<QMCellEdit> editing_;
    std::optional<QMRowTarget> rowPendingDelete_;
    std::optional<std::string> writeError_;
    std::optional<QString> editRefusal_;
    std::optional<QMDate> lastRefreshed_;
    bool isRefreshing_ = false;
    bool autoRefresh_ = false;

    bool opened_ = false;
    // False once the model is gone: a task that had not started yet then never does.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::vector<QMTask> tasks_;
    QMTask autoRefreshTask_;
};
