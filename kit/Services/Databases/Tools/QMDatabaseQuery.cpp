#include "Services/Databases/Tools/QMDatabaseQuery.hpp"

#include "Core/QMUUID.hpp"
#include "Core/Text/QMText.hpp"
#include "Services/Databases/Tools/QMClientArguments.hpp"
#include "Services/Databases/Tools/QMDatabaseConsole.hpp"
#include "Services/Databases/Tools/QMSQLQuoting.hpp"

#include <charconv>
#include <cstdint>
#include <utility>

namespace {

namespace fs = std::filesystem;
using Outcome = QMQueryOutcome;

// The pieces between separators of several characters (one piece at least).
std::vector<std::string_view> splitAt(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (auto end = text.find(separator); end != std::string_view::npos; end = text.find(separator, start)) {
        pieces.push_back(text.substr(start, end - start));
        start = end + separator.size();
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

std::vector<std::string_view> split(std::string_view text, const char& separator) {
    return splitAt(text, std::string_view(&separator, 1));
}

std::vector<std::string> firstCells(const QMQueryResult& result) {
    std::vector<std::string> cells;
    for (const auto& row : result.rows)
        if (!row.empty() && row.front() && !row.front()->empty()) cells.push_back(*row.front());
    return cells;
}

// The first records become the columns, the others rows of exactly as many cells.
QMQueryResult tableOf(std::vector<std::vector<QMQueryCell>> records) {
    QMQueryResult result;
    if (records.empty()) return result;
    for (auto& cell : records.front()) result.columns.push_back(cell.value_or(""));
    for (std::size_t i = 1; i < records.size(); ++i) {
        auto& row = records[i];
        if (row.size() != result.columns.size()) result.irregularRows.push_back(i - 1);
        row.resize(result.columns.size(), std::string());
        result.rows.push_back(std::move(row));
    }
    return result;
}

// The text of an XML element or attribute as mysql writes it.
std::string xmlDecoded(std::string_view text) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            decoded += text[i];
            continue;
        }
        const auto end = text.find(';', i);
        if (end == std::string_view::npos) {
            decoded += text.substr(i);
            break;
        }
        const auto entity = text.substr(i + 1, end - i - 1);
        if (entity == "amp") decoded += '&';
        else if (entity == "lt") decoded += '<';
        else if (entity == "gt") decoded += '>';
        else if (entity == "quot") decoded += '"';
        else if (entity == "apos") decoded += '\'';
        else if (entity.starts_with('#')) {
            const bool hex = entity.size() > 1 && (entity[1] == 'x' || entity[1] == 'X');
            const auto digits = entity.substr(hex ? 2 : 1);
            std::uint32_t value = 0;
            const auto [at, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
            if (error != std::errc() || at != digits.data() + digits.size() || value > 0x10FFFF) {
                decoded += text.substr(i, end - i + 1);
            } else {
                qm::text::appendUTF8(decoded, static_cast<char32_t>(value));
            }
        } else {
            decoded += text.substr(i, end - i + 1);
        }
        i = end;
    }
    return decoded;
}

// The rows of one <resultset>: each field's name and value (none for xsi:nil).
using XMLRow = std::vector<std::pair<std::string, QMQueryCell>>;
std::vector<XMLRow> xmlRows(std::string_view set) {
    std::vector<XMLRow> rows;
    constexpr std::string_view rowOpen = "<row>", rowClose = "</row>", fieldOpen = "<field name=\"",
                               nil = " xsi:nil=\"true\" />", fieldClose = "</field>";
    for (auto at = set.find(rowOpen); at != std::string_view::npos; at = set.find(rowOpen, at)) {
        const auto end = set.find(rowClose, at);
        const auto row = set.substr(at + rowOpen.size(), end == std::string_view::npos ? std::string_view::npos
                                                                                       : end - at - rowOpen.size());
        at = end == std::string_view::npos ? set.size() : end + rowClose.size();
        XMLRow fields;
        for (auto f = row.find(fieldOpen); f != std::string_view::npos; f = row.find(fieldOpen, f)) {
            f += fieldOpen.size();
            const auto nameEnd = row.find('"', f);
            if (nameEnd == std::string_view::npos) break;
            auto name = xmlDecoded(row.substr(f, nameEnd - f));
            f = nameEnd + 1;
            if (row.substr(f).starts_with(nil)) {
                fields.emplace_back(std::move(name), std::nullopt);
                f += nil.size();
                continue;
            }
            if (f >= row.size() || row[f] != '>') break;
            const auto valueEnd = row.find(fieldClose, f + 1);
            if (valueEnd == std::string_view::npos) break;
            fields.emplace_back(std::move(name), xmlDecoded(row.substr(f + 1, valueEnd - f - 1)));
            f = valueEnd + fieldClose.size();
        }
        rows.push_back(std::move(fields));
    }
    return rows;
}

}  // namespace

std::optional<std::string> QMDatabaseQuery::keyCondition(const std::vector<QMRowKey>& keys, QMDatabaseType type) {
    if (keys.empty()) return std::nullopt;
    std::string condition;
    for (const auto& key : keys) {
        if (!condition.empty()) condition += " AND ";
        condition += qm::sql::identifier(key.column, type) + " = " + qm::sql::literal(key.value, type);
    }
    return condition;
}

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

QMDatabaseQuery::OutputMarks QMDatabaseQuery::OutputMarks::random() {
    return {QMUUID::random().uuidString(), QMUUID::random().uuidString(), QMUUID::random().uuidString()};
}

QMDatabaseQuery::Invocation QMDatabaseQuery::invocation(const fs::path& client, const std::string& sql,
                                                        const QMDatabase& database, const Folder& projectDirectory,
                                                        bool preview, const OutputMarks& marks) {
    (void)client;
    const std::string port = std::to_string(database.port);
    const std::string user = qm::client::user(database);
    const std::string name = qm::client::databaseName(database);
    Invocation invocation;
    invocation.input = sql;
    switch (database.type) {
        case QMDatabaseType::postgresql:
            // Reading a script, psql goes on after a failed statement and
            // answers 0 unless told to stop; -X leaves out ~/.psqlrc, which
            // could tell it otherwise or change what it prints.
            invocation.arguments = {"-X", "-h", database.host, "-p", port, "-U", user, "-d",
                                    qm::client::postgresDatabase(name), "-v", "ON_ERROR_STOP=1"};
            if (preview) {
                invocation.arguments.emplace_back("--csv");
            } else {
                for (auto setting : {"format=unaligned", "footer=on", "tuples_only=off", "pager=off"})
                    invocation.arguments.insert(invocation.arguments.end(), {"-P", setting});
                invocation.arguments.insert(invocation.arguments.end(),
                                            {"-P", "title=" + marks.title, "-P", "fieldsep=" + marks.field, "-P",
                                             "recordsep=" + marks.record});
            }
            break;
        case QMDatabaseType::mysql:
            // Option files could make mysql go on after a failed statement or
            // change its output (the option must come first). Without binary
            // mode mysql turns every CR LF it reads into a line feed; without
            // utf8mb4 it talks utf8mb3 (or latin1) and turns what that can't
            // hold into "?". XML tells NULL apart and one result set from the
            // next.
            invocation.arguments = {"--no-defaults", "-h", database.host, "-P", port, "-u", user, "--batch", "--xml",
                                    "--binary-mode", "--default-character-set=utf8mb4"};
            for (auto& word : qm::client::mysqlDatabase(name)) invocation.arguments.push_back(std::move(word));
            break;
        case QMDatabaseType::sqlite: {
            // An empty start-up file instead of ~/.sqliterc, whose dot-commands
            // could change the output mode or error handling.
            invocation.arguments = {"-init", "/dev/null", qm::client::sqlitePath(database, projectDirectory), "-bail",
                                    "-csv", "-header"};
            // sqlite3 drops the carriage return that ends a line it reads: one
            // more before each CR LF keeps the text as it was.
            std::string input;
            input.reserve(sql.size());
            for (std::size_t i = 0; i < sql.size(); ++i) {
                if (sql[i] == '\r' && i + 1 < sql.size() && sql[i + 1] == '\n') input += '\r';
                input += sql[i];
            }
            invocation.input = std::move(input);
            break;
        }
        case QMDatabaseType::redis: break;
    }
    invocation.environment = qm::client::passwordEnvironment(database);
    // The window reads and writes UTF-8, whatever the database's encoding or
    // a PGCLIENTENCODING the user's shell sets.
    if (database.type == QMDatabaseType::postgresql) invocation.environment["PGCLIENTENCODING"] = "UTF8";
    return invocation;
}

QMDatabaseQuery::BatchOutput QMDatabaseQuery::parsePsqlBatch(std::string_view output, const OutputMarks& marks) {
    BatchOutput batch;
    const auto addTags = [&](std::string_view text) {
        for (auto line : split(text, '\n')) {
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (!qm::text::trimWhitespace(line).empty()) batch.items.push_back({std::string(line), {}});
        }
    };
    const std::string opening = marks.title + marks.record;
    std::size_t at = 0;
    while (at < output.size()) {
        const auto start = marks.title.empty() ? std::string_view::npos : output.find(opening, at);
        if (start == std::string_view::npos) {
            addTags(output.substr(at));
            break;
        }
        addTags(output.substr(at, start - at));
        const auto bodyStart = start + opening.size();
        const auto next = output.find(opening, bodyStart);
        const auto body = output.substr(bodyStart, next == std::string_view::npos ? std::string_view::npos
                                                                                   : next - bodyStart);
        // header, rows…, then the footer with the tags of the statements
        // after this one (the footer holds no line end).
        auto records = splitAt(body, marks.record);
        const auto last = records.back();
        records.pop_back();
        const auto footerEnd = last.find('\n');
        QMQueryResult table;
        // A result of no columns prints an empty header.
        if (!records.empty() && (!records.front().empty() || records.size() > 1)) {
            for (auto name : splitAt(records.front(), marks.field)) table.columns.emplace_back(name);
            for (std::size_t r = 1; r < records.size(); ++r) {
                std::vector<QMQueryCell> row;
                for (auto cell : splitAt(records[r], marks.field)) row.emplace_back(std::string(cell));
                if (row.size() != table.columns.size()) table.irregularRows.push_back(table.rows.size());
                row.resize(table.columns.size(), std::string());
                table.rows.push_back(std::move(row));
            }
        }
        batch.items.push_back({std::nullopt, std::move(table)});
        if (footerEnd != std::string_view::npos) addTags(last.substr(footerEnd + 1));
        at = next == std::string_view::npos ? output.size() : next;
    }
    return batch;
}

QMQueryOutcome QMDatabaseQuery::batchOutcome(const BatchOutput& output) {
    std::size_t tables = 0;
    const QMQueryResult* last = nullptr;
    std::string tags;
    for (const auto& item : output.items) {
        if (item.tag) {
            if (!tags.empty()) tags += '\n';
            tags += *item.tag;
        } else if (!item.table.columns.empty()) {
            ++tables;
            last = &item.table;
        }
    }
    if (!last) return QMQueryOutcome::acknowledged(std::move(tags));
    auto outcome = QMQueryOutcome::result(*last);
    if (tables > 1)
        outcome.message = "The statements returned " + std::to_string(tables) + " tables; this is the last of them.";
    return outcome;
}

QMQueryResult QMDatabaseQuery::parseCSV(std::string_view text, bool bareEmptyIsNull) {
    std::vector<std::vector<QMQueryCell>> records;
    std::vector<QMQueryCell> record;
    std::size_t i = 0;
    while (i < text.size()) {
        std::string field;
        bool quoted = false;
        if (text[i] == '"') {
            quoted = true;
            for (++i; i < text.size(); ++i) {
                if (text[i] != '"') {
                    field += text[i];
                } else if (i + 1 < text.size() && text[i + 1] == '"') {
                    field += '"';
                    ++i;
                } else {
                    ++i;
                    break;
                }
            }
        }
        // Up to the field's end (anything after a closing quote is kept); a
        // record ends at a line feed or a CR LF.
        const auto crlf = [&] { return text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'; };
        while (i < text.size() && text[i] != ',' && text[i] != '\n' && !crlf()) field += text[i++];
        if (i < text.size() && crlf()) ++i;
        const bool endsRecord = i >= text.size() || text[i] == '\n';
        if (!quoted && field.empty() && bareEmptyIsNull)
            record.emplace_back(std::nullopt);
        else
            record.emplace_back(std::move(field));
        ++i;
        if (endsRecord) records.push_back(std::exchange(record, {}));
    }
    // A comma at the very end leaves one empty field.
    if (!text.empty() && text.back() == ',') {
        record.emplace_back(bareEmptyIsNull ? QMQueryCell() : QMQueryCell(std::string()));
        records.push_back(std::move(record));
    }
    return tableOf(std::move(records));
}

namespace {

// The text inside each <resultset> of mysql's XML.
std::vector<std::string_view> xmlResultSets(std::string_view text) {
    std::vector<std::string_view> sets;
    constexpr std::string_view open = "<resultset", close = "</resultset>";
    for (auto at = text.find(open); at != std::string_view::npos; at = text.find(open, at)) {
        const auto start = text.find('>', at);
        if (start == std::string_view::npos) break;
        const auto end = text.find(close, start);
        sets.push_back(text.substr(start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1));
        at = end == std::string_view::npos ? text.size() : end + close.size();
    }
    return sets;
}

// Rows of fields into a table with `columns`.
QMQueryResult xmlTable(std::vector<std::string> columns, const std::vector<XMLRow>& data) {
    QMQueryResult result;
    result.columns = std::move(columns);
    for (const auto& fields : data) {
        std::vector<QMQueryCell> row;
        for (const auto& field : fields) row.push_back(field.second);
        if (row.size() != result.columns.size()) result.irregularRows.push_back(result.rows.size());
        row.resize(result.columns.size(), std::string());
        result.rows.push_back(std::move(row));
    }
    return result;
}

std::vector<std::string> fieldNames(const std::vector<XMLRow>& data) {
    std::vector<std::string> names;
    if (!data.empty())
        for (const auto& field : data.front()) names.push_back(field.first);
    return names;
}

}  // namespace

std::vector<QMQueryResult> QMDatabaseQuery::parseXMLResultSets(std::string_view text) {
    std::vector<QMQueryResult> tables;
    for (const auto set : xmlResultSets(text)) {
        const auto data = xmlRows(set);
        tables.push_back(xmlTable(fieldNames(data), data));
    }
    return tables;
}

QMQueryResult QMDatabaseQuery::parsePreviewXML(std::string_view text) {
    const auto sets = xmlResultSets(text);
    if (sets.empty()) return {};
    const auto data = xmlRows(sets.back());
    std::vector<std::string> columns;
    if (sets.size() >= 2) {
        for (const auto& row : xmlRows(sets.front()))
            for (const auto& [name, value] : row)
                if (name == "Field" && value) columns.push_back(*value);
    } else {
        columns = fieldNames(data);
    }
    return xmlTable(std::move(columns), data);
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

std::string QMDatabaseQuery::previewStatement(const std::string& table, QMDatabaseType type,
                                              const std::vector<std::string>& key) {
    std::string order;
    for (const auto& column : key) order += (order.empty() ? " ORDER BY " : ", ") + qm::sql::identifier(column, type);
    const std::string select =
        "SELECT * FROM " + qm::sql::identifier(table, type) + order + " LIMIT " + std::to_string(previewLimit);
    switch (type) {
        case QMDatabaseType::postgresql:
            return "COPY (" + select + ") TO STDOUT WITH (FORMAT csv, HEADER, FORCE_QUOTE *);";
        case QMDatabaseType::mysql: return "SHOW COLUMNS FROM " + qm::sql::identifier(table, type) + "; " + select + ";";
        default: return select + ";";
    }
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
    const auto condition = keyCondition(keys, type);
    if (!condition) return std::nullopt;
    return "DELETE FROM " + qm::sql::identifier(table, type) + " WHERE " + *condition + ";";
}

std::optional<std::string> QMDatabaseQuery::updateStatement(const std::string& table, const std::string& column,
                                                            const std::optional<std::string>& value,
                                                            const std::vector<QMRowKey>& keys, QMDatabaseType type) {
    const auto condition = keyCondition(keys, type);
    if (!condition) return std::nullopt;
    const std::string newValue = value ? qm::sql::literal(*value, type) : "NULL";
    return "UPDATE " + qm::sql::identifier(table, type) + " SET " + qm::sql::identifier(column, type) + " = " +
           newValue + " WHERE " + *condition + ";";
}

namespace {

// Runs a statement through the engine's client and reads what it printed.
qm::async<Outcome> runClient(std::string sql, QMDatabase database, QMDatabaseQuery::Folder projectDirectory,
                             bool preview) {
    using Q = QMDatabaseQuery;
    if (database.type == QMDatabaseType::redis) co_return Outcome::failed(Q::redisRefusal);
    if (sql.find('\0') != std::string::npos) co_return Outcome::failed(Q::nulRefusal);
    const auto client = co_await QMDatabaseConsole::clientURL(database.type);
    if (!client)
        co_return Outcome::failed(QMDatabaseConsole::clientName(database.type) +
                                  " couldn't be found. Install the engine from Services in the sidebar, or put its "
                                  "client on your PATH.");
    const auto marks = Q::OutputMarks::random();
    auto call = Q::invocation(*client, sql, database, projectDirectory, preview, marks);
    QMChildProcess::Options options;
    options.executable = *client;
    options.arguments = std::move(call.arguments);
    options.environment = std::move(call.environment);
    options.standardInput = std::move(call.input);
    options.standardError = QMChildProcess::Stream::pipe;
    const auto result = co_await QMSubprocess::run(std::move(options), Q::timeout);
    const bool psqlBatch = !preview && database.type == QMDatabaseType::postgresql;
    if (!result.succeeded()) {
        auto message = Q::failureMessage(result);
        // psql printed a tag or a table for each statement that ran before.
        if (psqlBatch && !result.timedOut && !result.launchFailed)
            if (const auto ran = Q::parsePsqlBatch(result.output, marks).items.size(); ran > 0)
                message = "Statement " + std::to_string(ran + 1) + " failed: " + message;
        co_return Outcome::failed(std::move(message));
    }
    if (psqlBatch) co_return Q::batchOutcome(Q::parsePsqlBatch(result.output, marks));
    Q::BatchOutput batch;
    switch (database.type) {
        case QMDatabaseType::postgresql:  // a preview's COPY, every value quoted
        case QMDatabaseType::sqlite: batch.items.push_back({std::nullopt, Q::parseCSV(result.output, true)}); break;
        case QMDatabaseType::mysql:
            if (preview) {
                batch.items.push_back({std::nullopt, Q::parsePreviewXML(result.output)});
            } else {
                for (auto& table : Q::parseXMLResultSets(result.output)) batch.items.push_back({std::nullopt, std::move(table)});
            }
            break;
        case QMDatabaseType::redis: break;
    }
    co_return Q::batchOutcome(batch);
}

}  // namespace

qm::async<Outcome> QMDatabaseQuery::run(std::string sql, QMDatabase database, Folder projectDirectory) {
    co_return co_await runClient(std::move(sql), std::move(database), std::move(projectDirectory), false);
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

qm::async<Outcome> QMDatabaseQuery::preview(std::string table, QMDatabase database, Folder projectDirectory,
                                            std::vector<std::string> key) {
    auto statement = previewStatement(table, database.type, key);
    co_return co_await runClient(std::move(statement), std::move(database), std::move(projectDirectory), true);
}

qm::async<std::optional<std::int64_t>> QMDatabaseQuery::rowCount(std::string table, QMDatabase database,
                                                                 Folder projectDirectory) {
    const auto statement = countStatement(table, database.type);
    const auto outcome = co_await run(statement, std::move(database), std::move(projectDirectory));
    if (outcome.kind != Outcome::Kind::result || outcome.table.rows.empty() || outcome.table.rows.front().empty() ||
        !outcome.table.rows.front().front())
        co_return std::nullopt;
    co_return countValue(*outcome.table.rows.front().front());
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
