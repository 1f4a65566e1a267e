/*
 * Drives a browser window on one database: it lists tables, previews the selected one, edits and
 * deletes rows and runs typed statements. Public actions change the state, call `notify` and spawn
 * coroutines, which query through `onKit` and store the outcome if the model still exists. Edits
 * and deletions hold a table and a primary key instead of a row number, so they stay aimed at the
 * same row when the rows are read again. `replaceRows` carries an open edit over to new rows.
 * Quiet refreshes, from the timer or the window's activation, give way to an open edit or a
 * pending deletion.
 */
#include "ViewModels/Databases/QMDatabaseBrowserModel.hpp"

#include "Core/QMPreferenceStore.hpp"
#include "Models/Text/QMEditableText.hpp"
#include "Models/Text/QMOutsideText.hpp"
#include "Services/Databases/Tools/QMSingleRowWrite.hpp"
#include "ViewModels/Databases/QMKitWork.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "ViewModels/Databases/QMDatabaseViewModel.hpp"

#include <QDateTime>
#include <QPointer>
#include <QLocale>

#include <algorithm>

namespace {

using Q = QMDatabaseQuery;
using Kind = QMQueryOutcome::Kind;

const char* const notIdentifiedForEdit = "This row can\u2019t be identified, so it can\u2019t be edited.";
const char* const notIdentifiedForDelete = "This row can\u2019t be identified, so it can\u2019t be deleted.";
const char* const tableNotOpen = "The table the row was chosen in is no longer open, so nothing was changed.";
const char* const editedRowGone =
    "The rows were read again and the row being edited is no longer among them, so the change was not saved.";

QString rows(std::int64_t count) {
    return QString::number(count) + (count == 1 ? QStringLiteral(" row") : QStringLiteral(" rows"));
}

// Text made of nothing but blanks gives an empty string.
std::string trimmed(const std::string& text, const char* blanks) {
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// A NULL cell gives the same empty text as an empty string does.
QString cellText(const QMQueryCell& cell) { return cell ? QString::fromStdString(*cell) : QString(); }

// A field of tab-separated text: one holding a tab, a line break or a quote
// goes between quotes, its quotes doubled, so that it reads back as one field.
QString tsvField(QString text) {
    const bool quoted = std::any_of(text.begin(), text.end(), [](QChar c) {
        return c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QLatin1Char('"');
    });
    if (!quoted) return text;
    // The quotes inside are doubled before the outer ones are added: a"b becomes "a""b".
    text.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + text + QLatin1Char('"');
}

}  // namespace

QMDatabaseBrowserModel::QMDatabaseBrowserModel(QMDatabase database, std::optional<std::filesystem::path> projectDirectory,
                                               QMAppViewModel* appVM, QMDatabaseViewModel* dbVM,
                                               QMPreferenceStore& settings, QObject* parent)
    : QObject(parent),
      database_(std::move(database)),
      projectDirectory_(std::move(projectDirectory)),
      appVM_(appVM),
      dbVM_(dbVM),
      settings_(settings),
      autoRefresh_(settings.boolForKey(autoRefreshKey)) {}

// `alive_` is cleared first, so spawned work that has not begun never does; then the work under
// way is cancelled.
QMDatabaseBrowserModel::~QMDatabaseBrowserModel() {
    *alive_ = false;
    autoRefreshTask_.cancel();
    for (auto& task : tasks_) task.cancel();
}

void QMDatabaseBrowserModel::open() {
    if (opened_) return;
    // Set before `restartAutoRefresh`, which starts no loop for a model that has not been opened.
    opened_ = true;
    // Loading from the start, so that the first picture is the progress indicator.
    isLoading_ = true;
    notify();
    spawn(loadTables());
    restartAutoRefresh();
}

void QMDatabaseBrowserModel::spawn(qm::async<void> work) {
    // Finished handles are dropped at each spawn, so the list does not grow with use. The rest are
    // kept for the destructor to cancel.
    std::erase_if(tasks_, [](const QMTask& task) { return task.isFinished(); });
    tasks_.push_back(QMTask::spawn(qm::gui::whileAlive(alive_, std::move(work))));
}

// ---- Derived values and texts

bool QMDatabaseBrowserModel::isEditable() const {
    // The empty key needs its own test, because `all_of` over nothing is true. Every key column
    // must also be among the columns read, or a row could not be named by its values.
    if (!selectedTable_ || primaryKey_.empty()) return false;
    return std::all_of(primaryKey_.begin(), primaryKey_.end(), [&](const std::string& name) {
        return std::find(result_.columns.begin(), result_.columns.end(), name) != result_.columns.end();
    });
}

std::vector<QMDatabaseQuery::QMRowKey> QMDatabaseBrowserModel::rowKey(int row) const {
    // A negative row would turn into a huge index in the cast below.
    if (row < 0) return {};
    return Q::rowKey(result_, static_cast<std::size_t>(row), primaryKey_);
}

bool QMDatabaseBrowserModel::isIdentifiable(int row) const {
    // A key with fewer columns than the primary key could match several rows, so it does not count
    // as identifying one.
    const auto key = rowKey(row);
    return !key.empty() && key.size() == primaryKey_.size();
}

// Turns a row number, valid just for the rows now shown, into the table and key that still name
// the row after a reload.
std::optional<QMRowTarget> QMDatabaseBrowserModel::target(int row) const {
    if (!selectedTable_ || !isEditable()) return std::nullopt;
    auto key = rowKey(row);
    if (key.empty() || key.size() != primaryKey_.size()) return std::nullopt;
    return QMRowTarget{*selectedTable_, std::move(key)};
}

int QMDatabaseBrowserModel::rowOf(const QMRowTarget& target) const {
    // A target from another table is never looked up here, even if its key values happen to match
    // a row.
    if (selectedTable_ != target.table || target.key.empty()) return -1;
    for (std::size_t row = 0; row < result_.rows.size(); ++row)
        if (Q::rowKey(result_, row, primaryKey_) == target.key) return static_cast<int>(row);
    return -1;
}

int QMDatabaseBrowserModel::columnIndex(const std::string& name) const {
    const auto at = std::find(result_.columns.begin(), result_.columns.end(), name);
    return at == result_.columns.end() ? -1 : static_cast<int>(at - result_.columns.begin());
}

QString QMDatabaseBrowserModel::rowName(const QMRowTarget& target) {
    QStringList parts;
    for (const auto& key : target.key) {
        // Binary and escaped values go through `readableBytes`, others are cut with a limit of 60.
        // A two-column key reads like "id 7, lang en".
        const QString value = key.binary || key.escapedText ? QString::fromStdString(Q::readableBytes(key.value))
                                                            : qm::outside::cut(key.value, 60);
        parts << qm::outside::cut(key.column, 60) + QLatin1Char(' ') + value;
    }
    return parts.join(QStringLiteral(", "));
}

void QMDatabaseBrowserModel::replaceRows(QMQueryResult rows) {
    result_ = std::move(rows);
    // An open edit follows its row by key and its column by name: if the row moves from place 3 to
    // place 5, the edit moves along. If either is gone the edit closes, and an error is shown only
    // when text had been changed. `rowOf` reads `selectedTable_` and `primaryKey_`, so callers set
    // those first.
    if (!editing_) return;
    const int row = rowOf(editing_->target);
    const int column = columnIndex(editing_->columnName);
    if (row >= 0 && column >= 0) {
        editing_->row = row;
        editing_->column = column;
        return;
    }
    if (editing_->text != editing_->original) writeError_ = editedRowGone;
    editing_.reset();
}

QString QMDatabaseBrowserModel::countText() const {
    const auto shown = static_cast<std::int64_t>(result_.rows.size());
    if (selectedTable_ && rowCount_) {
        const auto table = QString::fromStdString(selectedTable_->shown());
        // A preview of 100 rows from a table of 250 reads "Showing 100 of 250 rows in users." The
        // texts go into one `arg` call, which replaces the markers together, so a table name
        // containing "%1" stays as it is.
        if (shown < *rowCount_)
            return QStringLiteral("Showing %1 of %2 in %3.").arg(QString::number(shown), rows(*rowCount_), table);
        return QStringLiteral("%1 in %2.").arg(rows(*rowCount_), table);
    }
    // A statement's rows, or a table whose count is not known, show just their own number and the
    // client's note.
    QString text = rows(shown) + QStringLiteral(".");
    if (resultNote_) text += QLatin1Char(' ') + QString::fromStdString(*resultNote_);
    return text;
}

QString QMDatabaseBrowserModel::statementOutcomeText() const {
    if (statementFailure_)
        return QString::fromStdString(*statementFailure_) +
               QStringLiteral("\nAny statements before the one that failed ran, and their changes were kept, except "
                              "those inside a transaction that was not committed: they were undone.");
    // A message that is set but empty means a statement ran and had nothing to say; no message at
    // all leaves just the notes.
    if (message_) {
        QString text = message_->empty() ? QStringLiteral("The statement returned no rows.")
                                         : QString::fromStdString(*message_);
        if (const QString notes = statementNotesText(); !notes.isEmpty()) text += QLatin1Char('\n') + notes;
        return text;
    }
    return statementNotesText();
}

QString QMDatabaseBrowserModel::statementNotesText() const {
    QStringList notes;
    if (transactionUndone_)
        notes << QStringLiteral("The statements ended inside a transaction that was never committed (BEGIN without "
                                "COMMIT): the database client rolled it back as it closed, so none of that "
                                "transaction\u2019s changes were kept.");
    if (!notices_.empty()) notes << QString::fromStdString(notices_);
    return notes.join(QLatin1Char('\n'));
}

void QMDatabaseBrowserModel::deselect() {
    // Cleared before the rows, so that `replaceRows` finds no table for an open edit and closes
    // it.
    selectedTable_.reset();
    replaceRows({});
    rowCount_.reset();
    primaryKey_.clear();
}

void QMDatabaseBrowserModel::clearStatementOutcome() {
    message_.reset();
    statementFailure_.reset();
    resultNote_.reset();
    transactionUndone_ = false;
    notices_.clear();
}

QString QMDatabaseBrowserModel::hintText() const {
    if (!selectedTable_) return {};
    QString hint = isEditable() ? QStringLiteral("Double-click a cell to edit.")
                                : QStringLiteral("Read-only \u2014 this table has no primary key.");
    // This group and the one below never share a value, but one result can hold values of both
    // kinds, and the hint then carries both sentences.
    const bool inexact = std::any_of(result_.forms.begin(), result_.forms.end(), [](const auto& entry) {
        return entry.second.shortened || (entry.second.escaped && !entry.second.bytes);
    });
    if (inexact)
        hint += QStringLiteral(" Values too long to read whole are shown shortened, bytes that aren\u2019t text "
                               "escaped; rows holding one are read-only.");
    // Read byte for byte: the row can be edited, the value itself can't.
    const bool escapedWhole = std::any_of(result_.forms.begin(), result_.forms.end(), [](const auto& entry) {
        return entry.second.escaped && entry.second.bytes && !entry.second.shortened;
    });
    if (escapedWhole)
        hint += QStringLiteral(" Values whose bytes aren\u2019t text are shown escaped (\\xNN) and can\u2019t be "
                               "edited here.");
    return hint;
}

bool QMDatabaseBrowserModel::isCellEditable(int row, int column) const {
    // A recorded form closes the cell even when its row can be edited: what is shown is not the
    // value itself, and saving would write the shown text over it.
    if (!isEditable() || !isIdentifiable(row)) return false;
    return column >= 0 && static_cast<std::size_t>(column) < result_.columns.size() &&
           !result_.form(static_cast<std::size_t>(row), static_cast<std::size_t>(column));
}

QString QMDatabaseBrowserModel::updatedText() const {
    if (!selectedTable_ || !lastRefreshed_) return {};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(lastRefreshed_->time_since_epoch()).count();
    const QTime time = QDateTime::fromMSecsSinceEpoch(ms).time();
    // The locale's long time form without its time zone.
    QString format = QLocale().timeFormat(QLocale::LongFormat);
    // Taking the zone out of "h:mm:ss t" leaves a blank at the end, which `trimmed` removes.
    format.remove(QLatin1Char('t'));
    format = format.trimmed();
    return QStringLiteral("Updated ") + QLocale().toString(time, format);
}

QString QMDatabaseBrowserModel::deleteMessage() const {
    if (!rowPendingDelete_) return {};
    return QStringLiteral("This permanently deletes the row (%1) from %2. It can\u2019t be undone.")
        .arg(rowName(*rowPendingDelete_), QString::fromStdString(rowPendingDelete_->table.shown()));
}

QString QMDatabaseBrowserModel::cellValueText(const QMQueryResult& result, int row, int column) {
    // Rows and columns out of range give empty text. The column is checked against the row's own
    // cells, not the header.
    if (row < 0 || static_cast<std::size_t>(row) >= result.rows.size() || column < 0) return {};
    const auto& cells = result.rows[static_cast<std::size_t>(row)];
    if (static_cast<std::size_t>(column) >= cells.size()) return {};
    QString text = cellText(cells[static_cast<std::size_t>(column)]);
    if (const auto* form = result.form(static_cast<std::size_t>(row), static_cast<std::size_t>(column));
        form && form->shortened) {
        // A negative length means the whole size is not known, so it is left out of the note.
        text += form->length >= 0 ? QStringLiteral(" [shortened: the whole value is %1 bytes]").arg(form->length)
                                  : QStringLiteral(" [shortened]");
    }
    return text;
}

QString QMDatabaseBrowserModel::rowText(const QMQueryResult& result, int row) {
    if (row < 0 || static_cast<std::size_t>(row) >= result.rows.size()) return {};
    QStringList cells;
    const auto count = result.rows[static_cast<std::size_t>(row)].size();
    for (std::size_t column = 0; column < count; ++column)
        cells << tsvField(cellValueText(result, row, static_cast<int>(column)));
    return cells.join(QLatin1Char('\t'));
}

QString QMDatabaseBrowserModel::tsv(const QMQueryResult& result) {
    QStringList lines;
    QStringList header;
    for (const auto& column : result.columns) header << tsvField(QString::fromStdString(column));
    lines << header.join(QLatin1Char('\t'));
    // Lines are joined, not ended, so the text has no line break after its last row.
    for (std::size_t i = 0; i < result.rows.size(); ++i) lines << rowText(result, static_cast<int>(i));
    return lines.join(QLatin1Char('\n'));
}

bool QMDatabaseBrowserModel::canRun() const {
    if (isRunningStatement_) return false;
    // While the editor's text has not been fetched, the flag it sent along answers. This spares a
    // copy of the whole statement at every key typed.
    return statementStale_ ? statementHasText_ : statement_.find_first_not_of(" \t") != std::string::npos;
}

const std::string& QMDatabaseBrowserModel::statement() const {
    // The text is fetched when first asked for and then kept until the next edit. Without a source
    // the last known text is returned and stays marked as stale.
    if (statementStale_ && statementSource_) {
        statement_ = statementSource_();
        statementStale_ = false;
    }
    return statement_;
}

// ---- Actions

void QMDatabaseBrowserModel::selectTable(std::optional<QMTableName> table) {
    if (selectedTable_ == table) return;
    selectedTable_ = std::move(table);
    // The rows shown so far are another table's (or a statement's): nothing
    // is aimed at them as this table's rows, even when its rows can't be read.
    editing_.reset();
    // The edit was closed just above, so `replaceRows` has nothing to carry over and raises no
    // message about an unsaved change.
    replaceRows({});
    rowCount_.reset();
    primaryKey_.clear();
    clearStatementOutcome();
    // The load shows its progress from the click on.
    if (selectedTable_) isLoading_ = true;
    notify();
    if (selectedTable_) spawn(loadPreview(*selectedTable_, false));
}

void QMDatabaseBrowserModel::setStatement(std::string text) {
    // While stale, `statement_` may differ from what the editor holds, so even an equal text is
    // taken and raises the revision. Typing, which comes through `statementEdited`, leaves the
    // revision alone.
    if (!statementStale_ && statement_ == text) return;
    statement_ = std::move(text);
    statementStale_ = false;
    ++statementRevision_;
    notify();
}

void QMDatabaseBrowserModel::setStatementSource(std::function<std::string()> source) {
    statementSource_ = std::move(source);
}

void QMDatabaseBrowserModel::statementEdited(bool hasText) {
    // Taken before the flags change, to compare with the state after them.
    const bool could = canRun();
    statementStale_ = true;
    statementHasText_ = hasText;
    // Nothing else to show for a key typed: only Run's state can change.
    if (canRun() != could) notify();
}

void QMDatabaseBrowserModel::setAutoRefresh(bool on) {
    if (autoRefresh_ == on) return;
    autoRefresh_ = on;
    settings_.set(QMPreferenceStore::Value(on), autoRefreshKey);
    notify();
    restartAutoRefresh();
}

void QMDatabaseBrowserModel::beginEditing(int row, int column) {
    // A row that can't be named, or a binary, shortened or escaped value
    // (its text is not the value), opens no editor.
    if (!isCellEditable(row, column)) return;
    // NULL opens as empty text. Leaving the editor without a change writes nothing, so the NULL is
    // kept.
    const std::string text = result_.rows[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)].value_or("");
    // Nor does a value too long to edit in the grid: the window says why,
    // and the value stays whole as it is.
    if (const QString refusal = qm::editable::lineEditorRefusal(QString::fromStdString(text)); !refusal.isEmpty()) {
        editRefusal_ = refusal + QStringLiteral(" It stays as it is: Copy Value copies all of it, and a statement "
                                                "below can change it.");
        notify();
        return;
    }
    const auto c = static_cast<std::size_t>(column);
    // `target` has a value here, because `isCellEditable` has already required an editable table
    // and a complete key. The text goes in twice, as the current one and as the original that
    // `commitEdit` compares with.
    editing_ = QMCellEdit{row, column, text, text, *target(row), result_.columns[c], result_.isNumberColumn(c)};
    notify();
}

void QMDatabaseBrowserModel::beginEditing(const QMRowTarget& target, const std::string& column) {
    // The target may have been chosen some time ago, so both the table and the row are looked up
    // afresh, and what is missing is said. A column no longer there gives -1, which the other
    // overload ignores.
    if (selectedTable_ != target.table) {
        writeError_ = tableNotOpen;
        notify();
        return;
    }
    const int row = rowOf(target);
    if (row < 0) {
        writeError_ = QMSingleRowWrite::rowChangedOrGone;
        notify();
        return;
    }
    beginEditing(row, columnIndex(column));
}

void QMDatabaseBrowserModel::clearEditRefusal() {
    if (!editRefusal_) return;
    editRefusal_.reset();
    notify();
}

void QMDatabaseBrowserModel::setEditingText(std::string text) {
    if (!editing_ || editing_->text == text) return;
    editing_->text = std::move(text);
    notify();
}

void QMDatabaseBrowserModel::cancelEditing() {
    if (!editing_) return;
    editing_.reset();
    notify();
}

void QMDatabaseBrowserModel::setToNull(int row, int column) {
    const auto chosen = target(row);
    if (!chosen || column < 0 || static_cast<std::size_t>(column) >= result_.columns.size()) return;
    setToNull(*chosen, result_.columns[static_cast<std::size_t>(column)]);
}

void QMDatabaseBrowserModel::setToNull(const QMRowTarget& target, const std::string& column) {
    const int c = columnIndex(column);
    if (selectedTable_ != target.table || c < 0) {
        writeError_ = tableNotOpen;
        notify();
        return;
    }
    // Written by the key it was chosen for, wherever that row is shown now.
    const int row = rowOf(target);
    // The row may be -1 when it is no longer shown; the write goes by the target's key. Both texts
    // are empty, but `commitEdit(true)` skips the comparison that ends an unchanged edit.
    editing_ = QMCellEdit{row, c, "", "", target, column, result_.isNumberColumn(static_cast<std::size_t>(c))};
    notify();
    spawn(commitEdit(true));
}

void QMDatabaseBrowserModel::requestDelete(int row) {
    if (auto chosen = target(row)) requestDelete(std::move(*chosen));
}

void QMDatabaseBrowserModel::requestDelete(QMRowTarget target) {
    // Nothing is deleted yet: the target waits for `confirmDelete`, and quiet refreshes hold off
    // until it is confirmed or cancelled.
    rowPendingDelete_ = std::move(target);
    notify();
}

void QMDatabaseBrowserModel::cancelDelete() {
    if (!rowPendingDelete_) return;
    rowPendingDelete_.reset();
    notify();
}

void QMDatabaseBrowserModel::confirmDelete() {
    if (!rowPendingDelete_) return;
    // The coroutine receives its own copy of the target, so clearing the pending one next does not
    // affect it. A second confirmation then finds nothing to delete.
    spawn(deleteRow(*rowPendingDelete_));
    rowPendingDelete_.reset();
    notify();
}

void QMDatabaseBrowserModel::clearWriteError() {
    if (!writeError_) return;
    writeError_.reset();
    notify();
}

void QMDatabaseBrowserModel::commit() { spawn(commitEdit(false)); }
void QMDatabaseBrowserModel::run() { spawn(runStatement()); }
void QMDatabaseBrowserModel::reload() { spawn(refresh(false)); }
void QMDatabaseBrowserModel::tryAgain() { spawn(loadTables()); }
// Quiet, unlike `reload`: coming back to the window must not close an edit or put up the progress
// indicator.
void QMDatabaseBrowserModel::windowActivated() { spawn(refresh(true)); }

void QMDatabaseBrowserModel::restartAutoRefresh() {
    // The old loop is cancelled before a new one begins, so two never run side by side. Turning
    // the setting off ends here, with the cancellation alone.
    autoRefreshTask_.cancel();
    if (autoRefresh_ && opened_) autoRefreshTask_ = QMTask::spawn(qm::gui::whileAlive(alive_, autoRefreshLoop()));
}

qm::async<void> QMDatabaseBrowserModel::autoRefreshLoop() {
    // A task may resume once more after the model is gone.
    QPointer<QMDatabaseBrowserModel> self(this);
    for (;;) {
        // The interval is counted from the end of the last refresh, so slow queries don't pile up.
        co_await qm::gui::sleep(autoRefreshInterval);
        if (!self) co_return;
        if (!self || co_await qm::gui::isCancelled()) co_return;
        co_await refresh(true);
        if (!self) co_return;
    }
}

// ---- Operations

qm::async<void> QMDatabaseBrowserModel::loadTables() {
    // A task may resume once more after the model is gone.
    QPointer<QMDatabaseBrowserModel> self(this);
    isLoading_ = true;
    failure_.reset();
    notify();
    if (dbVM_) {
        auto ensure = dbVM_->ensureDatabaseRunning(database_, appVM_);
        co_await std::move(ensure);
        if (!self) co_return;
    }
    auto query = Q::tables(database_, projectDirectory_);
    const auto outcome = co_await qm::gui::onKit(appVM_, std::move(query));
    if (!self) co_return;
    if (outcome.failure) {
        failure_ = outcome.failure;
    } else {
        tables_ = outcome.tables;
        // With nothing selected, the first table listed is opened. A selection made earlier, or
        // while the list was being read, is left alone.
        if (!selectedTable_ && !tables_.empty()) {
            selectedTable_ = tables_.front();
            notify();
            co_await loadPreview(*selectedTable_, false);
            if (!self) co_return;
        }
    }
    isLoading_ = false;
    notify();
}

qm::async<void> QMDatabaseBrowserModel::loadPreview(QMTableName table, bool quietly) {
    // A task may resume once more after the model is gone.
    QPointer<QMDatabaseBrowserModel> self(this);
    // A quiet load shows no progress and leaves an open edit alone; `replaceRows` deals with it if
    // the rows do change.
    if (!quietly) {
        isLoading_ = true;
        failure_.reset();
        editing_.reset();
        notify();
    }
    auto keyQuery = Q::primaryKey(table, database_, projectDirectory_);
    auto key = co_await qm::gui::onKit(appVM_, std::move(keyQuery));
    if (!self) co_return;
    // In key order: a row keeps its place after an edit.
    auto previewQuery = Q::preview(table, database_, projectDirectory_, key);
    auto preview = co_await qm::gui::onKit(appVM_, std::move(previewQuery));
    if (!self) co_return;
    auto countQuery = Q::rowCount(table, database_, projectDirectory_);
    auto count = co_await qm::gui::onKit(appVM_, std::move(countQuery));
    if (!self) co_return;
    // Another table may have been chosen while the three queries ran. Their answers are then
    // dropped, so that one table's rows never appear under another's name.
    if (selectedTable_ != table) {
        if (!quietly) {
            isLoading_ = false;
            notify();
        }
        co_return;
    }
    // Checked again after the queries, because an edit or a deletion may have been begun while
    // they ran.
    if (quietly && (editing_ || rowPendingDelete_)) co_return;
    // The key goes in before the rows, since `replaceRows` looks up an open edit by it.
    primaryKey_ = std::move(key);
    switch (preview.kind) {
        case Kind::result:
            replaceRows(std::move(preview.table));
            failure_.reset();
            break;
        case Kind::acknowledged:
            replaceRows({});
            failure_.reset();
            break;
        // The rows shown so far stay in place beside the failure.
        case Kind::failed: failure_ = preview.message; break;
    }
    rowCount_ = count;
    lastRefreshed_ = qm::date::now();
    if (!quietly) isLoading_ = false;
    notify();
}

qm::async<void> QMDatabaseBrowserModel::refresh(bool quietly) {
    // A task may resume once more after the model is gone.
    QPointer<QMDatabaseBrowserModel> self(this);
    // Refreshes never overlap a load, a statement or each other. One asked for meanwhile is
    // dropped, not queued.
    if (isRefreshing_ || isLoading_ || isRunningStatement_) co_return;
    if (quietly && (editing_ || rowPendingDelete_)) co_return;
    isRefreshing_ = true;
    notify();
    auto query = Q::tables(database_, projectDirectory_);
    const auto outcome = co_await qm::gui::onKit(appVM_, std::move(query));
    if (!self) co_return;
    if (outcome.failure) {
        failure_ = outcome.failure;
    } else {
        tables_ = outcome.tables;
        // The selected table may have been dropped or renamed elsewhere; its rows go with it.
        if (selectedTable_ && std::find(tables_.begin(), tables_.end(), *selectedTable_) == tables_.end()) deselect();
        notify();
        if (selectedTable_) {
            const QMTableName table = *selectedTable_;
            co_await loadPreview(table, quietly);
            if (!self) co_return;
        }
    }
    isRefreshing_ = false;
    notify();
}

qm::async<void> QMDatabaseBrowserModel::commitEdit(bool null) {
    // A task may resume once more after the model is gone.
    QPointer<QMDatabaseBrowserModel> self(this);
    if (!editing_) co_return;
    // The edit is copied and closed before anything is written, so a second commit, such as one
    // from losing focus after Enter, finds nothing to do.
    const QMCellEdit edit = *editing_;
    editing_.reset();
    notify();
    // An unchanged text writes nothing; setting NULL passes, as its texts are equal by design.
    if (!null && edit.text == edit.original) co_return;
    if (edit.target.key.empty()) {
        writeError_ = notIdentifiedForEdit;
        notify();
        co_return;
    }
    // The row and column the edit was begun on, by key and name.
    const QMTableName table = edit.target.table;
    isLoading_ = true;
    clearStatementOutcome();
    notify();
    std::optional<std::string> value;
    // A missing value stands for NULL, while an empty text is written as an empty string.
    if (!null) value = edit.text;
    auto update = QMSingleRowWrite::update(table, edit.columnName, value, edit.target.key, database_,
                                           projectDirectory_, edit.number);
    co_await write(table, std::move(update));
}

qm::async<void> QMDatabaseBrowserModel::deleteRow(int row) {
    auto chosen = target(row);
    // Without a selected table there is nothing the message could refer to, so the call ends
    // silently.
    if (!chosen) {
        if (selectedTable_) {
            writeError_ = notIdentifiedForDelete;
            notify();
        }
        co_return;
    }
    co_await deleteRow(std::move(*chosen));
}

qm::async<void> QMDatabaseBrowserModel::deleteRow(QMRowTarget target) {
    if (target.key.empty()) {
        writeError_ = notIdentifiedForDelete;
        notify();
        co_return;
    }
    // The row the deletion was chosen for, by key: a row read in since takes
    // no harm, and one gone since is said to be gone.
    const QMTableName table = target.table;
    isLoading_ = true;
    clearStatementOutcome();
    notify();
    auto removal = QMSingleRowWrite::deleteRow(table, std::move(target.key), database_, projectDirectory_);
    co_await write(table, std::move(removal));
}

qm::async<void> QMDatabaseBrowserModel::write(QMTableName table, qm::async<QMQueryOutcome> operation) {
    QPointer<QMDatabaseBrowserModel> self(this);
    const auto outcome = co_await qm::gui::onKit(appVM_, std::move(operation));
    if (!self) co_return;
    // Cleared here because the reload below may end up dropping its answers; it raises the flag
    // again for its own queries.
    isLoading_ = false;
    if (outcome.kind == Kind::failed) writeError_ = outcome.message;
    notify();
    // What the table holds now, after a failure too.
    co_await loadPreview(table, false);
}

qm::async<void> QMDatabaseBrowserModel::runStatement() {
    // A task may resume once more after the model is gone.
    QPointer<QMDatabaseBrowserModel> self(this);
    const std::string sql = trimmed(statement(), " \t\r\n");
    // A statement of nothing but blanks and line breaks ends here, before any state changes.
    if (sql.empty()) co_return;
    isRunningStatement_ = true;
    clearStatementOutcome();
    failure_.reset();
    // Closed without saving, since the statement may change the very rows being edited.
    editing_.reset();
    notify();
    auto query = Q::run(sql, database_, projectDirectory_);
    auto outcome = co_await qm::gui::onKit(appVM_, std::move(query));
    if (!self) co_return;
    transactionUndone_ = outcome.transactionUndone;
    notices_ = outcome.notices;
    switch (outcome.kind) {
        case Kind::result:
            // The rows the statement printed take the table's place.
            selectedTable_.reset();
            rowCount_.reset();
            primaryKey_.clear();
            replaceRows(std::move(outcome.table));
            if (!outcome.message.empty()) resultNote_ = outcome.message;
            notify();
            // Only the list of tables is read again. Previewing a table would replace the rows the
            // statement just printed.
            co_await reloadAfterStatement(std::nullopt);
            if (!self) co_return;
            break;
        case Kind::acknowledged:
            // Stored even when empty, which `statementOutcomeText` shows as a statement that
            // returned no rows.
            message_ = outcome.message;
            if (!selectedTable_) replaceRows({});  // an earlier statement's rows
            notify();
            // The selected table is previewed again, because the statement may have changed its
            // rows.
            co_await reloadAfterStatement(selectedTable_);
            if (!self) co_return;
            break;
        case Kind::failed:
            // Statements before the failed one may have created or dropped tables.
            statementFailure_ = outcome.message;
            if (!selectedTable_) replaceRows({});
            notify();
            co_await reloadAfterStatement(selectedTable_);
            if (!self) co_return;
            break;
    }
    // Cleared only after the reload, so `canRun` stays false and refreshes stay away until the new
    // state is in view.
    isRunningStatement_ = false;
    notify();
}

qm::async<void> QMDatabaseBrowserModel::reloadAfterStatement(std::optional<QMTableName> table) {
    QPointer<QMDatabaseBrowserModel> self(this);
    auto query = Q::tables(database_, projectDirectory_);
    const auto listed = co_await qm::gui::onKit(appVM_, std::move(query));
    if (!self) co_return;
    // What the statement did stays in view; the next reload says if the
    // database can't be read.
    if (listed.failure) co_return;
    tables_ = listed.tables;
    // The statement itself may have dropped the table. It is then deselected, and no preview is
    // attempted.
    if (table && std::find(tables_.begin(), tables_.end(), *table) == tables_.end()) {
        deselect();
        table.reset();
    }
    notify();
    if (table) co_await loadPreview(*table, false);
}
