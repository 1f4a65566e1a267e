#pragma once

// Editing and deleting one row of a browsed table, identified by the values
// of its primary-key columns as they were read. The statement writes only
// when exactly one row matches the key, and reports how many rows it wrote,
// so that a row changed or deleted by someone else since it was read (or a
// key that no longer names one row) is told to the user instead of being
// taken for a success. Names and values are quoted by the engines' quoting
// rules, never spliced in as they are.

#include "Core/Async.hpp"
#include "Services/Databases/Tools/QMDatabaseQuery.hpp"

#include <optional>
#include <string>
#include <vector>

struct QMSingleRowWrite {
    using Key = std::vector<QMDatabaseQuery::QMRowKey>;

    static constexpr const char* rowChangedOrGone = "The row has changed or is gone.";

    // Sets one cell (none writes NULL) of the row. Success is `acknowledged`
    // with an empty text; `failed` carries the client's message, the
    // not-identified text for an empty key, or `rowChangedOrGone`.
    // With `number`, the value is written as a number (a column isNumberType() names).
    static qm::async<QMQueryOutcome> update(QMTableName table, std::string column, std::optional<std::string> value,
                                            Key key, QMDatabase database, QMDatabaseQuery::Folder projectDirectory,
                                            bool number = false);
    // Deletes the row; outcomes as for update.
    static qm::async<QMQueryOutcome> deleteRow(QMTableName table, Key key, QMDatabase database,
                                               QMDatabaseQuery::Folder projectDirectory);

    // The statements: each writes only when exactly one row matches and ends
    // by printing one column holding the number of rows written (MySQL: the
    // number that matched). None for an empty key or Redis.
    static std::optional<std::string> updateStatement(const QMTableName& table, const std::string& column,
                                                      const std::optional<std::string>& value, const Key& key,
                                                      QMDatabaseType type, bool number = false);
    static std::optional<std::string> deleteStatement(const QMTableName& table, const Key& key, QMDatabaseType type);
    // What a run of one of those statements means.
    static QMQueryOutcome interpret(const QMQueryOutcome& outcome);
};
