#include "Services/Databases/Tools/QMDatabaseQuery.hpp"

#include "Core/Text/QMText.hpp"
#include "Services/Databases/Tools/QMClientArguments.hpp"
#include "Services/Databases/Tools/QMDatabaseConsole.hpp"
#include "Services/Databases/Tools/QMSQLQuoting.hpp"

#include <charconv>

namespace {

namespace fs = std::filesystem;
using Outcome = QMQueryOutcome;

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find(separator, start);
        if (end == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

template <class Predicate>
bool allScalars(std::string_view word, Predicate predicate) {
    for (std::size_t i = 0; i < word.size();) {
        const auto scalar = qm::text::decodeScalar(word, i);
        if (!scalar.valid || !predicate(scalar.value)) return false;
        i += scalar.length;
    }
    return true;
}

std::optional<std::string> predicate(const std::vector<QMDatabaseQuery::QMRowKey>& keys, QMDatabaseType type) {
    if (keys.empty()) return std::nullopt;
    std::string condition;
    for (const auto& key : keys) {
        if (!condition.empty()) condition += " AND ";
        condition += qm::sql::identifier(key.column, type) + " = " + qm::sql::literal(key.value, type);
    }
    return condition;
}

std::vector<std::string> firstCells(const QMQueryResult& result) {
    std::vector<std::string> cells;
    for (const auto& row : result.rows)
        if (!row.empty() && !row.front().empty()) cells.push_back(row.front());
    return cells;
}

}  // namespace

std::optional<std::int64_t> QMDatabaseQuery::countValue(std::string_view text) {
    text = qm::text::trimBlanks(text);
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) return std::nullopt;
    }
    if (text.empty() || text == "-") return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

QMDatabaseQuery::Invocation QMDatabaseQuery::invocation(const fs::path& client, const std::string& sql,
                                                        const QMDatabase& database, const Folder& projectDirectory) {
    (void)client;
    const std::string port = std::to_string(database.port);
    const std::string user = qm::client::user(database);
    const std::string name = qm::client::databaseName(database);
    Invocation invocation;
    switch (database.type) {
        case QMDatabaseType::postgresql:
            invocation.arguments = {"-h", database.host, "-p", port, "-U", user, "-d", qm::client::postgresDatabase(name),
                                    "-A", "-F", "\t", "--pset=footer=off", "-c", sql};
            break;
        case QMDatabaseType::mysql:
            invocation.arguments = {"-h", database.host, "-P", port, "-u", user, "--batch", "--raw", "-e", sql};
            for (auto& word : qm::client::mysqlDatabase(name)) invocation.arguments.push_back(std::move(word));
            break;
        case QMDatabaseType::sqlite:
            invocation.arguments = {qm::client::sqlitePath(database, projectDirectory), "-header", "-separator", "\t",
                                    sql};
            break;
        case QMDatabaseType::redis: break;
    }
    invocation.environment = qm::client::passwordEnvironment(database);
    return invocation;
}

std::optional<std::string> QMDatabaseQuery::commandTag(std::string_view text) {
    if (text.empty() || text.find('\t') != std::string_view::npos || text.find('\n') != std::string_view::npos)
        return std::nullopt;
    std::vector<std::string_view> words;
    for (auto piece : split(text, ' '))
        if (!piece.empty()) words.push_back(piece);
    if (words.empty() || !allScalars(words.front(), qm::text::isUppercase)) return std::nullopt;
    for (std::size_t i = 1; i < words.size(); ++i)
        if (!allScalars(words[i], qm::text::isNumeric) && !allScalars(words[i], qm::text::isUppercase))
            return std::nullopt;
    return std::string(text);
}

QMQueryResult QMDatabaseQuery::parseTSV(std::string_view text) {
    QMQueryResult result;
    bool header = true;
    for (auto line : split(text, '\n')) {
        if (qm::text::trimBlanks(line).empty()) continue;
        auto cells = split(line, '\t');
        if (header) {
            for (auto cell : cells) result.columns.emplace_back(cell);
            header = false;
            continue;
        }
        std::vector<std::string> row;
        row.reserve(result.columns.size());
        for (std::size_t i = 0; i < result.columns.size(); ++i)
            row.emplace_back(i < cells.size() ? cells[i] : std::string_view());
        result.rows.push_back(std::move(row));
    }
    return result;
}

std::string QMDatabaseQuery::failureMessage(const QMSubprocess::Result& result) {
    if (result.timedOut)
        return "The statement took longer than " + std::to_string(static_cast<int>(timeout)) + "s and was stopped.";
    if (result.launchFailed) return "Couldn't run the database client.";
    const std::string joined = result.errorOutput + "\n" + result.output;
    // MariaDB's client repeats the failed statement between two rules of
    // hyphens before its error line; the statement is not the message.
    bool insideEcho = false;
    for (auto line : split(joined, '\n')) {
        const auto trimmed = qm::text::trimBlanks(line);
        if (trimmed.size() >= 2 && trimmed.find_first_not_of('-') == std::string_view::npos) {
            insideEcho = !insideEcho;
            continue;
        }
        if (!trimmed.empty() && !insideEcho) return std::string(trimmed);
    }
    return "The statement failed.";
}

std::string QMDatabaseQuery::tablesStatement(QMDatabaseType type) {
    switch (type) {
        case QMDatabaseType::postgresql:
            return "SELECT table_name FROM information_schema.tables WHERE table_schema = 'public' ORDER BY table_name;";
        case QMDatabaseType::mysql:
            return "SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE() ORDER BY "
                   "table_name;";
        case QMDatabaseType::sqlite:
            return "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name;";
        case QMDatabaseType::redis: break;
    }
    return "";
}

std::string QMDatabaseQuery::previewStatement(const std::string& table, QMDatabaseType type) {
    return "SELECT * FROM " + qm::sql::identifier(table, type) + " LIMIT " + std::to_string(previewLimit) + ";";
}

std::string QMDatabaseQuery::countStatement(const std::string& table, QMDatabaseType type) {
    return "SELECT COUNT(*) FROM " + qm::sql::identifier(table, type) + ";";
}

std::optional<std::string> QMDatabaseQuery::primaryKeyStatement(const std::string& table, QMDatabaseType type) {
    const std::string gap(17, ' ');
    switch (type) {
        case QMDatabaseType::postgresql:
            return "SELECT a.attname FROM pg_index i" + gap +
                   "JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = ANY(i.indkey)" + gap +
                   "WHERE i.indrelid = " + qm::sql::literal(qm::sql::identifier(table, type), type) +
                   "::regclass AND i.indisprimary" + gap + "ORDER BY array_position(i.indkey::int2[], a.attnum);";
        case QMDatabaseType::mysql:
            return "SELECT column_name FROM information_schema.key_column_usage" + gap +
                   "WHERE table_schema = DATABASE() AND table_name = " + qm::sql::literal(table, type) + gap +
                   "AND constraint_name = 'PRIMARY' ORDER BY ordinal_position;";
        case QMDatabaseType::sqlite:
            return "SELECT name FROM pragma_table_info(" + qm::sql::literal(table, type) +
                   ") WHERE pk > 0 ORDER BY pk;";
        case QMDatabaseType::redis: break;
    }
    return std::nullopt;
}

std::optional<std::string> QMDatabaseQuery::deleteStatement(const std::string& table, const std::vector<QMRowKey>& keys,
                                                            QMDatabaseType type) {
    const auto condition = predicate(keys, type);
    if (!condition) return std::nullopt;
    return "DELETE FROM " + qm::sql::identifier(table, type) + " WHERE " + *condition + ";";
}

std::optional<std::string> QMDatabaseQuery::updateStatement(const std::string& table, const std::string& column,
                                                            const std::optional<std::string>& value,
                                                            const std::vector<QMRowKey>& keys, QMDatabaseType type) {
    const auto condition = predicate(keys, type);
    if (!condition) return std::nullopt;
    const std::string newValue = value ? qm::sql::literal(*value, type) : "NULL";
    return "UPDATE " + qm::sql::identifier(table, type) + " SET " + qm::sql::identifier(column, type) + " = " +
           newValue + " WHERE " + *condition + ";";
}

qm::async<Outcome> QMDatabaseQuery::run(std::string sql, QMDatabase database, Folder projectDirectory) {
    if (database.type == QMDatabaseType::redis) co_return Outcome::failed(redisRefusal);
    const auto client = co_await QMDatabaseConsole::clientURL(database.type);
    if (!client)
        co_return Outcome::failed(QMDatabaseConsole::clientName(database.type) +
                                  " couldn't be found. Install the engine from Services in the sidebar, or put its "
                                  "client on your PATH.");
    auto call = invocation(*client, sql, database, projectDirectory);
    const auto result = co_await QMSubprocess::run(*client, std::move(call.arguments), std::nullopt,
                                                   std::move(call.environment), true, true, timeout);
    if (!result.succeeded()) co_return Outcome::failed(failureMessage(result));
    const std::string trimmed(qm::text::trimWhitespace(result.output));
    if (commandTag(trimmed)) co_return Outcome::acknowledged(trimmed);
    auto table = parseTSV(result.output);
    if (!table.columns.empty()) co_return Outcome::result(std::move(table));
    co_return Outcome::acknowledged(trimmed);
}

qm::async<QMDatabaseQuery::TablesOutcome> QMDatabaseQuery::tables(QMDatabase database, Folder projectDirectory) {
    const auto statement = tablesStatement(database.type);
    const auto outcome = co_await run(statement, std::move(database), std::move(projectDirectory));
    switch (outcome.kind) {
        case Outcome::Kind::result: co_return TablesOutcome{std::nullopt, firstCells(outcome.table)};
        case Outcome::Kind::acknowledged: co_return TablesOutcome{};
        case Outcome::Kind::failed: break;
    }
    co_return TablesOutcome::failed(outcome.message);
}

qm::async<Outcome> QMDatabaseQuery::preview(std::string table, QMDatabase database, Folder projectDirectory) {
    const auto statement = previewStatement(table, database.type);
    co_return co_await run(statement, std::move(database), std::move(projectDirectory));
}

qm::async<std::optional<std::int64_t>> QMDatabaseQuery::rowCount(std::string table, QMDatabase database,
                                                                 Folder projectDirectory) {
    const auto statement = countStatement(table, database.type);
    const auto outcome = co_await run(statement, std::move(database), std::move(projectDirectory));
    if (outcome.kind != Outcome::Kind::result || outcome.table.rows.empty() || outcome.table.rows.front().empty())
        co_return std::nullopt;
    co_return countValue(outcome.table.rows.front().front());
}

qm::async<std::vector<std::string>> QMDatabaseQuery::primaryKey(std::string table, QMDatabase database,
                                                                Folder projectDirectory) {
    const auto statement = primaryKeyStatement(table, database.type);
    if (!statement) co_return std::vector<std::string>{};
    const auto outcome = co_await run(*statement, std::move(database), std::move(projectDirectory));
    if (outcome.kind != Outcome::Kind::result) co_return std::vector<std::string>{};
    co_return firstCells(outcome.table);
}

qm::async<Outcome> QMDatabaseQuery::update(std::string table, std::string column, std::optional<std::string> value,
                                           std::vector<QMRowKey> keys, QMDatabase database, Folder projectDirectory) {
    const auto statement = updateStatement(table, column, value, keys, database.type);
    if (!statement) co_return Outcome::failed(notIdentifiedForEdit);
    co_return co_await run(*statement, std::move(database), std::move(projectDirectory));
}

qm::async<Outcome> QMDatabaseQuery::deleteRow(std::string table, std::vector<QMRowKey> keys, QMDatabase database,
                                              Folder projectDirectory) {
    const auto statement = deleteStatement(table, keys, database.type);
    if (!statement) co_return Outcome::failed(notIdentifiedForDelete);
    co_return co_await run(*statement, std::move(database), std::move(projectDirectory));
}
