/*
 * Builds and runs an UPDATE or DELETE that takes effect only when its key matches exactly one row.
 * Each statement carries its own guard, a count of the rows that match the key, and ends by
 * printing one count as its answer. The two coroutines refuse Redis, build the statement, pass it
 * to the shared client runner and turn the printed count into success or failure. No state is kept
 * between calls.
 */
#include "Services/Databases/Tools/QMSingleRowWrite.hpp"

#include "Services/Databases/Tools/QMSQLQuoting.hpp"

namespace {

// `write` is "UPDATE <t> SET … WHERE <c>" or "DELETE FROM <t> WHERE <c>".
std::optional<std::string> guarded(const std::string& write, const QMTableName& table, const std::string& where,
                                   QMDatabaseType type) {
    // Counts by the same condition as the write. `write` has to end in its WHERE condition, since
    // the guard is appended to it with AND.
    const std::string matches = "(SELECT COUNT(*) FROM " + qm::sql::tableName(table, type) + " WHERE " + where + ")";
    switch (type) {
        case QMDatabaseType::postgresql:
            // RETURNING gives one row for each row written, so the outer count is 1 after a write
            // and 0 when the guard held it back.
            return "WITH written AS (" + write + " AND " + matches + " = 1 RETURNING 1) SELECT COUNT(*) AS written "
                   "FROM written;";
        case QMDatabaseType::sqlite:
            return write + " AND " + matches + " = 1; SELECT changes() AS written;";
        // The variable lives in the session, so all three statements have to reach the server
        // through one client run. The answer is the number matched: with two matching rows nothing
        // is written and it reads 2, where the other engines answer 0.
        case QMDatabaseType::mysql:
            // MySQL can't read the table it writes in a subquery, and its
            // count of written rows leaves out rows that kept their value.
            return "SET @qm_matched = " + matches + "; " + write + " AND @qm_matched = 1; SELECT @qm_matched AS written;";
        case QMDatabaseType::redis: break;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> QMSingleRowWrite::updateStatement(const QMTableName& table, const std::string& column,
                                                             const std::optional<std::string>& value, const Key& key,
                                                             QMDatabaseType type, bool number) {
    const auto where = QMDatabaseQuery::keyCondition(key, type);
    // An empty key gives no condition, and so no statement, rather than a write to the whole
    // table.
    if (!where) return std::nullopt;
    // No value writes NULL, while an empty string stays a value. For a MySQL BIT column, "5" has
    // to go out as a number: as text it would be the byte 0x35, which is 53.
    const std::string newValue = !value ? "NULL"
                                 : number ? QMDatabaseQuery::numberLiteral(*value, type)
                                          : qm::sql::literal(*value, type);
    return guarded("UPDATE " + qm::sql::tableName(table, type) + " SET " + qm::sql::identifier(column, type) + " = " +
                       newValue + " WHERE " + *where,
                   table, *where, type);
}

std::optional<std::string> QMSingleRowWrite::deleteStatement(const QMTableName& table, const Key& key,
                                                             QMDatabaseType type) {
    const auto where = QMDatabaseQuery::keyCondition(key, type);
    if (!where) return std::nullopt;
    return guarded("DELETE FROM " + qm::sql::tableName(table, type) + " WHERE " + *where, table, *where, type);
}

QMQueryOutcome QMSingleRowWrite::interpret(const QMQueryOutcome& outcome) {
    if (outcome.kind == QMQueryOutcome::Kind::failed) return outcome;
    const auto& rows = outcome.table.rows;
    // Success needs one row whose first cell is a non-NULL count equal to 1; 0, 2 or an outcome
    // without a table all fail.
    if (outcome.kind == QMQueryOutcome::Kind::result && rows.size() == 1 && !rows.front().empty() &&
        rows.front().front() && QMDatabaseQuery::countValue(*rows.front().front()) == 1)
        return QMQueryOutcome::acknowledged("");
    return QMQueryOutcome::failed(rowChangedOrGone);
}

qm::async<QMQueryOutcome> QMSingleRowWrite::update(QMTableName table, std::string column,
                                                   std::optional<std::string> value, Key key, QMDatabase database,
                                                   QMDatabaseQuery::Folder projectDirectory, bool number) {
    if (database.type == QMDatabaseType::redis) co_return QMQueryOutcome::failed(QMDatabaseQuery::redisRefusal);
    const auto statement = updateStatement(table, column, value, key, database.type, number);
    if (!statement) co_return QMQueryOutcome::failed(QMDatabaseQuery::notIdentifiedForEdit);
    // The statement is built before this line because `database`, whose type it depends on, is
    // moved from here.
    const auto outcome = co_await QMDatabaseQuery::run(*statement, std::move(database), std::move(projectDirectory));
    co_return interpret(outcome);
}

qm::async<QMQueryOutcome> QMSingleRowWrite::deleteRow(QMTableName table, Key key, QMDatabase database,
                                                      QMDatabaseQuery::Folder projectDirectory) {
    if (database.type == QMDatabaseType::redis) co_return QMQueryOutcome::failed(QMDatabaseQuery::redisRefusal);
    const auto statement = deleteStatement(table, key, database.type);
    if (!statement) co_return QMQueryOutcome::failed(QMDatabaseQuery::notIdentifiedForDelete);
    const auto outcome = co_await QMDatabaseQuery::run(*statement, std::move(database), std::move(projectDirectory));
    co_return interpret(outcome);
}
