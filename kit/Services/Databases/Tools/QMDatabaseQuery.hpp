#pragma once

// Browsing and editing the tables of a local database without a driver:
// every operation builds one SQL statement, hands it to the engine's own
// command-line client (psql, mysql, sqlite3) on its standard input, so that
// neither its size nor its first characters matter, and reads the output in
// a form where no value can pass for a cell, a row break, a command tag or the
// start of the next result (psql's unaligned form between random marks or its
// CSV, sqlite3's CSV, mysql's XML). Redis is refused with a
// pointer to the console. Nothing here throws: every failure is an outcome
// with a message for the user.

#include "Core/Async.hpp"
#include "Core/Process/QMSubprocess.hpp"
#include "Models/QMDatabase.hpp"
#include "Services/Databases/Tools/QMTableName.hpp"

#include <filesystem>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// One value of a result; none is SQL NULL.
using QMQueryCell = std::optional<std::string>;

// How a cell of a table's preview was read, for a value that is not plain
// text read whole. The cell itself always holds text to show.
struct QMCellForm {
    // A binary value read whole: its bytes (the cell shows them readably:
    // sixteen bytes as a UUID, others as 0x and hexadecimal digits). With
    // `escaped`, a text value read whole byte for byte: its bytes.
    std::optional<std::string> bytes;
    // The cell holds only the start of the value, which is `length` bytes.
    bool shortened = false;
    // The value's bytes aren't UTF-8: the cell shows them escaped (\xNN).
    bool escaped = false;
    std::int64_t length = 0;
    bool operator==(const QMCellForm&) const = default;
};

// A table the client printed: its header cells and its rows, each row exactly
// as many cells as there are columns. A preview tells NULL apart from text in
// every engine; the result of a typed statement does so for SQLite and MySQL,
// while psql shows NULL there as empty text.
struct QMQueryResult {
    std::vector<std::string> columns;
    std::vector<std::vector<QMQueryCell>> rows;
    // Indexes of the rows the client printed with more or fewer cells than
    // there are columns (padded or cut to fit): their cells can't be trusted
    // to name the row, so they are never used to edit or delete it.
    std::vector<std::size_t> irregularRows;

    // The cells of a preview that are not plain text read whole, by row and column.
    std::map<std::pair<std::size_t, std::size_t>, QMCellForm> forms = {};
    // Indexes of the columns of a preview that hold numbers shown in
    // decimal which a write gives as a number, not as text (MySQL's BIT).
    std::vector<std::size_t> numberColumns = {};

    bool isEmpty() const { return rows.empty(); }
    const QMCellForm* form(std::size_t row, std::size_t column) const {
        const auto at = forms.find({row, column});
        return at == forms.end() ? nullptr : &at->second;
    }
    // Every cell of the row holds its whole value as it is stored (a binary
    // value, or text that isn't UTF-8, by its bytes): only such a row can
    // name itself in a write.
    bool isExact(std::size_t row) const {
        for (auto at = forms.lower_bound({row, 0}); at != forms.end() && at->first.first == row; ++at)
            if (at->second.shortened || (at->second.escaped && !at->second.bytes)) return false;
        return true;
    }
    bool isNumberColumn(std::size_t column) const {
        for (auto index : numberColumns)
            if (index == column) return true;
        return false;
    }
    bool isIrregular(std::size_t row) const {
        for (auto index : irregularRows)
            if (index == row) return true;
        return false;
    }
    bool operator==(const QMQueryResult&) const = default;
};

struct QMQueryOutcome {
    enum class Kind {
        result,        // the statement printed a table; several statements that printed
                       // tables: the last one, and `message` says so
        acknowledged,  // it succeeded without one; `message` holds psql's command tags, one a
                       // line, or is empty
        failed,        // `message` is for the user
    };
    Kind kind = Kind::acknowledged;
    QMQueryResult table;
    std::string message;
    // What the client said besides its results when it succeeded (psql's
    // notices and warnings), one a line, as it said them.
    std::string notices = {};
    // The batch ended inside a transaction it opened and never committed:
    // the client's end rolled it back, so none of that transaction's
    // changes were kept (the client's own transaction state, asked after
    // the batch's last statement).
    bool transactionUndone = false;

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
        // PostgreSQL's of every schema a user made, public's first.
        std::vector<QMTableName> tables;

        static TablesOutcome failed(std::string message) { return {std::move(message), {}}; }
        bool operator==(const TablesOutcome&) const = default;
    };

    // One primary-key column of a row and the row's cell in it, as shown; for
    // a binary value, its bytes (written back as a binary literal); for text
    // that isn't UTF-8 (`escapedText`), its bytes, written back byte for byte.
    struct QMRowKey {
        std::string column;
        std::string value;
        bool binary = false;
        bool escapedText = false;
        // A number shown in decimal (MySQL's BIT): written back as a number.
        bool number = false;
        bool operator==(const QMRowKey&) const = default;
    };

    // A column of a table and its type as the engine declares it.
    struct Column {
        std::string name;
        std::string type;
        bool operator==(const Column&) const = default;
    };

    // A preview first asks for values of up to this many characters (or
    // bytes), then, when the rows don't fit in what is read of a client's
    // output, for values sharing this many in all; each shortened value says
    // so and its row is read-only.
    static constexpr std::int64_t wholeValueLimit = 48 * 1024 * 1024;
    static constexpr std::int64_t previewBudget = 8 * 1024 * 1024;

    // A client's arguments, the variables added to its environment and the
    // bytes it reads on its standard input (the statement, in the form that
    // client reads back exactly).
    struct Invocation {
        std::vector<std::string> arguments;
        std::map<std::string, std::string> environment;
        std::string input;
        bool operator==(const Invocation&) const = default;
    };

    // psql prints each table of a typed batch unaligned, between marks no
    // value can hold (new random ones for every run): a title before the
    // header, one between fields, one between records. After a table's last
    // record comes its footer, "(N rows)", and a line end; each statement
    // without rows prints its command tag on a line of its own.
    struct OutputMarks {
        std::string title, field, record;
        static OutputMarks random();
        bool operator==(const OutputMarks&) const = default;
    };

    // What a batch printed, statement by statement: a command tag, or a table.
    struct BatchOutput {
        struct Item {
            std::optional<std::string> tag;  // none for a table
            QMQueryResult table;
            bool operator==(const Item&) const = default;
        };
        std::vector<Item> items;
        bool operator==(const BatchOutput&) const = default;
    };

    using Folder = std::optional<std::filesystem::path>;

    static qm::async<TablesOutcome> tables(QMDatabase database, Folder projectDirectory);
    static qm::async<QMQueryOutcome> run(std::string sql, QMDatabase database, Folder projectDirectory);
    // The first 200 rows of the table.
    static qm::async<QMQueryOutcome> preview(QMTableName table, QMDatabase database, Folder projectDirectory);
    // The same in the order of `key` (the table's primary-key columns), so
    // that a row keeps its place when it is edited; none leaves the engine's.
    static qm::async<QMQueryOutcome> preview(QMTableName table, QMDatabase database, Folder projectDirectory,
                                             std::vector<std::string> key);
    // The same, keeping at most `outputLimit` bytes of the client's output.
    static qm::async<QMQueryOutcome> preview(QMTableName table, QMDatabase database, Folder projectDirectory,
                                             std::size_t outputLimit, std::vector<std::string> key = {});
    // None when the count can't be read.
    static qm::async<std::optional<std::int64_t>> rowCount(QMTableName table, QMDatabase database,
                                                           Folder projectDirectory);
    // The primary-key columns in key order; empty when they can't be read
    // (the caller then offers no editing).
    static qm::async<std::vector<std::string>> primaryKey(QMTableName table, QMDatabase database,
                                                          Folder projectDirectory);
    // Sets one cell (none writes NULL) of every row matching the keys.
    static qm::async<QMQueryOutcome> update(QMTableName table, std::string column, std::optional<std::string> value,
                                            std::vector<QMRowKey> keys, QMDatabase database, Folder projectDirectory);
    // Deletes every row matching the keys.
    static qm::async<QMQueryOutcome> deleteRow(QMTableName table, std::vector<QMRowKey> keys, QMDatabase database,
                                               Folder projectDirectory);

    // Pure builders. A preview invocation asks mysql for XML (the only form
    // of its client that tells NULL apart); the others are the same.
    // Every client starts without the user's start-up files (~/.psqlrc,
    // ~/.sqliterc, mysql's option files), which could change what it prints
    // or let it go on past a failed statement; mysql talks utf8mb4 whatever
    // the locale. `marks` are psql's for a typed batch.
    // The client's environment is only what is set here, never what this
    // program was started with (PGSSLMODE, MYSQL_PWD, PGOPTIONS and the like
    // would change what it runs or reads).
    static Invocation invocation(const std::filesystem::path& client, const std::string& sql,
                                 const QMDatabase& database, const Folder& projectDirectory, bool preview = false,
                                 const OutputMarks& marks = {});
    // psql's output of a batch printed with `marks`: the command tags and
    // tables in the order of their statements.
    static BatchOutput parsePsqlBatch(std::string_view output, const OutputMarks& marks);
    // How many statements psql sent, read from its log of a typed batch
    // printed with `marks` (-L): a banner whose first line opens the log
    // before each statement, then the statement, then its table or command
    // tag (never a COPY's rows, whose lines could read as anything). Tables
    // are passed over whole, as their values could hold a banner's line.
    static std::size_t loggedStatements(std::string_view log, const OutputMarks& marks);
    // mysql's XML: one table for each result set, its columns named by the
    // fields of its first row (none for a result without rows).
    static std::vector<QMQueryResult> parseXMLResultSets(std::string_view text);
    // sqlite3's HTML with headers: one table for each statement that printed
    // rows (each begins with its header of <TH> cells); a cell that reads
    // `nullMark` is NULL.
    static std::vector<QMQueryResult> parseSQLiteHTML(std::string_view text, std::string_view nullMark);
    // After a typed batch the client is asked, in the same session, whether
    // a transaction is still open: psql runs this statement (-c after the
    // batch), sqlite3 reads these lines after it (a VACUUM of a database of
    // memory, which it refuses inside a transaction), mysql reads its own
    // session's flag after it. `probe` is a fresh name of
    // letters and digits, which also names the answer's one column; the
    // lines hold no quote or bracket, so a batch left inside a quoted string
    // or a comment swallows them rather than changes them.
    static std::optional<std::string> transactionProbe(QMDatabaseType type, const std::string& probe);
    // Whether a batch for mysql may change its delimiter (a `delimiter` line
    // or its short form): the question after it is then not asked.
    static bool changesMySQLDelimiter(std::string_view sql);
    // The probe's answer taken out of the tables a batch printed: whether a
    // transaction was open; none when the probe printed nothing (the batch
    // ended the client before it).
    static std::optional<bool> takeTransactionProbe(BatchOutput& output, const std::string& probe);
    // What a client that succeeded printed on its standard error, for the
    // user: psql's input name and line dropped, at most `noticeLimit` lines.
    static std::string notices(std::string_view errorOutput);
    static constexpr std::size_t noticeLimit = 40;
    // The outcome of a batch that succeeded: its last table (saying how many
    // there were when more than one), else its tags.
    static QMQueryOutcome batchOutcome(const BatchOutput& output);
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
    // The key of a row of a preview by the key columns that are shown (a
    // binary value by its bytes); empty for a row that can't be named: out
    // of range, read irregularly, with a value shortened or escaped, or with
    // NULL in a key column.
    static std::vector<QMRowKey> rowKey(const QMQueryResult& result, std::size_t row,
                                        const std::vector<std::string>& keyColumns);
    static std::optional<std::string> primaryKeyStatement(const QMTableName& table, QMDatabaseType type);
    static std::optional<std::string> deleteStatement(const QMTableName& table, const std::vector<QMRowKey>& keys,
                                                      QMDatabaseType type);
    static std::optional<std::string> updateStatement(const QMTableName& table, const std::string& column,
                                                      const std::optional<std::string>& value,
                                                      const std::vector<QMRowKey>& keys, QMDatabaseType type);
    // The first 200 rows in a form that tells NULL apart (for PostgreSQL a
    // COPY to the client with every value quoted): for each column two, its
    // value (binary ones in hexadecimal) of at most `valueLimit` characters
    // (bytes for binary ones), and "b" (binary), "t" (text) or "n" (text
    // the client can't print exactly) followed by the value's whole length
    // in the bytes the client reads (UTF-8 for text), or "c" followed by a
    // text's length in characters (a SQLite file of UTF-16 text), NULL for
    // NULL. MySQL's BIT comes as a decimal number. In a PostgreSQL database of SQL_ASCII, whose
    // text may hold any bytes the client can't take as UTF-8, text comes in
    // hexadecimal too, marked "x". Ordered by the `key` columns, named
    // through the table so that none is taken for an output column of that
    // name.
    static std::string previewStatement(const QMTableName& table, const std::vector<Column>& columns,
                                        std::int64_t valueLimit, QMDatabaseType type,
                                        const std::vector<std::string>& key = {});
    // The table's columns in order: name and declared type.
    static std::string columnsStatement(const QMTableName& table, QMDatabaseType type);
    // A preview's rows read byte for byte (two cells a column) as the
    // columns' cells, with the forms of those not plain text read whole.
    static QMQueryResult previewResult(const QMQueryResult& printed, const std::vector<Column>& columns);
    // Whether a column of the declared type is shown in decimal and written
    // as a number (MySQL's BIT, which reads text as its bytes).
    static bool isNumberType(std::string_view declared, QMDatabaseType type);
    // A value for a number column: its decimal digits as they are, anything
    // else as text, which the engine then refuses in its own words.
    static std::string numberLiteral(std::string_view text, QMDatabaseType type);
    // Bytes as shown: sixteen as an upper-case UUID, others as 0x and hexadecimal digits.
    static std::string readableBytes(std::string_view bytes);
    static std::string countStatement(const QMTableName& table, QMDatabaseType type);
    static std::string tablesStatement(QMDatabaseType type);

    // Texts shown to the user.
    static constexpr const char* redisRefusal = "Redis isn't a SQL database. Use the console for redis-cli.";
    // A client would read a statement only up to a NUL, so such a statement is never run.
    static constexpr const char* nulRefusal =
        "The statement holds a NUL character, which the database client can't read, so nothing was run.";
    // A client printed more than is read of its output.
    static constexpr const char* outputTooLarge =
        "The result is too large to read whole, so none of it is shown.";
    // A typed batch ran to its end, but printed more than is read of it.
    static constexpr const char* ranOutputTooLarge =
        "The statements ran, but what they printed is too large to read whole (over 64 MiB), so none of it is "
        "shown.";
    static constexpr const char* outputTooLargeToShow =
        "What the statements printed before the error is too large to read whole (over 64 MiB), so none of it is "
        "shown.";
    // A typed batch ran, but the question after it about an open transaction
    // was never read as one (the batch ended inside a comment, or quit).
    static constexpr const char* transactionNotAsked =
        "Whether the statements left a transaction open couldn't be checked (they may end inside a comment). "
        "If one was left open, the database client rolled it back as it closed, so none of its changes were kept.";
    static constexpr const char* notIdentifiedForEdit = "This row can't be identified, so it can't be edited.";
    static constexpr const char* notIdentifiedForDelete = "This row can't be identified, so it can't be deleted.";
};
