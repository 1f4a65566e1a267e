#pragma once

// Browsing and editing the tables of a local database without a driver:
// every operation builds one SQL statement, hands it to the engine's own
// command-line client (psql, mysql, sqlite3) on its standard input, so that
// neither its size nor its first characters matter, and reads the output in
// a form where no value can pass for a cell or a row break (CSV from psql and
// sqlite3, the escaped batch form or XML from mysql). Redis is refused with a
// pointer to the console. Nothing here throws: every failure is an outcome
// with a message for the user.

#include "Core/Async.hpp"
#include "Core/Process/QMSubprocess.hpp"
#include "Models/QMDatabase.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One value of a result; none is SQL NULL.
using QMQueryCell = std::optional<std::string>;

// A table the client printed: its header cells and its rows, each row exactly
// as many cells as there are columns. A preview tells NULL apart from text in
// every engine; the result of a typed statement does so for SQLite, while
// psql's CSV shows NULL as empty text and mysql's batch form as the text NULL.
struct QMQueryResult {
    std::vector<std::string> columns;
    std::vector<std::vector<QMQueryCell>> rows;
    // Indexes of the rows the client printed with more or fewer cells than
    // there are columns (padded or cut to fit): their cells can't be trusted
    // to name the row, so they are never used to edit or delete it.
    std::vector<std::size_t> irregularRows;

    bool isEmpty() const { return rows.empty(); }
    bool isIrregular(std::size_t row) const {
        for (auto index : irregularRows)
            if (index == row) return true;
        return false;
    }
    bool operator==(const QMQueryResult&) const = default;
};

struct QMQueryOutcome {
    enum class Kind {
        result,        // the statement printed a table
        acknowledged,  // it succeeded without one; `message` holds the command tag or the (empty) output
        failed,        // `message` is for the user
    };
    Kind kind = Kind::acknowledged;
    QMQueryResult table;
    std::string message;

    static QMQueryOutcome result(QMQueryResult table) { return {Kind::result, std::move(table), {}}; }
    static QMQueryOutcome acknowledged(std::string tag) { return {Kind::acknowledged, {}, std::move(tag)}; }
    static QMQueryOutcome failed(std::string message) { return {Kind::failed, {}, std::move(message)}; }

    bool operator==(const QMQueryOutcome&) const = default;
};

struct QMDatabaseQuery {
    static constexpr int previewLimit = 200;
    // Seconds a client may run; then its process group is stopped.
    static constexpr double timeout = 30;

    struct TablesOutcome {
        std::optional<std::string> failure;  // set when the listing failed
        std::vector<std::string> tables;

        static TablesOutcome failed(std::string message) { return {std::move(message), {}}; }
        bool operator==(const TablesOutcome&) const = default;
    };

    // One primary-key column of a row and the row's cell in it, as shown.
    struct QMRowKey {
        std::string column;
        std::string value;
        bool operator==(const QMRowKey&) const = default;
    };

    // A client's arguments, the variables added to its environment and the
    // bytes it reads on its standard input (the statement, in the form that
    // client reads back exactly).
    struct Invocation {
        std::vector<std::string> arguments;
        std::map<std::string, std::string> environment;
        std::string input;
        bool operator==(const Invocation&) const = default;
    };

    using Folder = std::optional<std::filesystem::path>;

    static qm::async<TablesOutcome> tables(QMDatabase database, Folder projectDirectory);
    static qm::async<QMQueryOutcome> run(std::string sql, QMDatabase database, Folder projectDirectory);
    // The first 200 rows of the table.
    static qm::async<QMQueryOutcome> preview(std::string table, QMDatabase database, Folder projectDirectory);
    // None when the count can't be read.
    static qm::async<std::optional<std::int64_t>> rowCount(std::string table, QMDatabase database,
                                                           Folder projectDirectory);
    // The primary-key columns in key order; empty when they can't be read
    // (the caller then offers no editing).
    static qm::async<std::vector<std::string>> primaryKey(std::string table, QMDatabase database,
                                                          Folder projectDirectory);
    // Sets one cell (none writes NULL) of every row matching the keys.
    static qm::async<QMQueryOutcome> update(std::string table, std::string column, std::optional<std::string> value,
                                            std::vector<QMRowKey> keys, QMDatabase database, Folder projectDirectory);
    // Deletes every row matching the keys.
    static qm::async<QMQueryOutcome> deleteRow(std::string table, std::vector<QMRowKey> keys, QMDatabase database,
                                               Folder projectDirectory);

    // Pure builders. A preview invocation asks mysql for XML (the only form
    // of its client that tells NULL apart); the others are the same.
    static Invocation invocation(const std::filesystem::path& client, const std::string& sql,
                                 const QMDatabase& database, const Folder& projectDirectory, bool preview = false);
    // The text itself when it reads as a command tag (INSERT 0 1, CREATE TABLE).
    static std::optional<std::string> commandTag(std::string_view text);
    // The text itself when every line of it reads as a command tag: what psql
    // prints for several statements that return no rows (CREATE TABLE, then
    // INSERT 0 2). Blank lines and line ends of CR LF are allowed.
    static std::optional<std::string> commandTags(std::string_view text);
    // psql's output past the tags the statements before the last one printed
    // (UPDATE 1, then the rows of a SELECT): `output` itself unless `statement`
    // holds several statements.
    static std::string_view afterLeadingTags(std::string_view output, std::string_view statement);
    // mysql's batch form: tab-separated lines, a header first, with the
    // client's escapes \t, \n, \\ and \0 decoded in every row.
    static QMQueryResult parseTSV(std::string_view text);
    // CSV (RFC 4180, line feed or CR LF between records), a header first.
    // With `bareEmptyIsNull` an empty field without quotes is NULL (sqlite3's
    // CSV, and PostgreSQL's COPY with every value quoted).
    static QMQueryResult parseCSV(std::string_view text, bool bareEmptyIsNull);
    // mysql's XML of a preview: the first result set lists the table's
    // columns (SHOW COLUMNS), the second holds its rows.
    static QMQueryResult parsePreviewXML(std::string_view text);
    // A count cell: an optional sign and decimal digits between spaces or
    // tabs, within 64 bits; none for anything else.
    static std::optional<std::int64_t> countValue(std::string_view cell);
    static std::string failureMessage(const QMSubprocess::Result& result);
    // "<column> = <value> AND …" for the keys, quoted for the engine; none
    // for no keys.
    static std::optional<std::string> keyCondition(const std::vector<QMRowKey>& keys, QMDatabaseType type);
    static std::optional<std::string> primaryKeyStatement(const std::string& table, QMDatabaseType type);
    static std::optional<std::string> deleteStatement(const std::string& table, const std::vector<QMRowKey>& keys,
                                                      QMDatabaseType type);
    static std::optional<std::string> updateStatement(const std::string& table, const std::string& column,
                                                      const std::optional<std::string>& value,
                                                      const std::vector<QMRowKey>& keys, QMDatabaseType type);
    // The first 200 rows in a form that tells NULL apart: for PostgreSQL a
    // COPY to the client with every value quoted, for MySQL the column list
    // before the rows.
    static std::string previewStatement(const std::string& table, QMDatabaseType type);
    static std::string countStatement(const std::string& table, QMDatabaseType type);
    static std::string tablesStatement(QMDatabaseType type);

    // Texts shown to the user.
    static constexpr const char* redisRefusal = "Redis isn't a SQL database. Use the console for redis-cli.";
    // A client would read a statement only up to a NUL, so such a statement is never run.
    static constexpr const char* nulRefusal =
        "The statement holds a NUL character, which the database client can't read, so nothing was run.";
    static constexpr const char* notIdentifiedForEdit = "This row can't be identified, so it can't be edited.";
    static constexpr const char* notIdentifiedForDelete = "This row can't be identified, so it can't be deleted.";
};
