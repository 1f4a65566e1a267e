#include "Services/Databases/Tools/QMDatabaseQuery.hpp"

#include "Core/Files/QMAtomicFile.hpp"
#include "Core/QMUUID.hpp"
#include "Core/Text/QMLossyUTF8.hpp"
#include "Core/Text/QMText.hpp"
#include "Services/Databases/Tools/QMClientArguments.hpp"
#include "Services/Databases/Tools/QMClientEnvironment.hpp"
#include "Services/Databases/Tools/QMDatabaseConsole.hpp"
#include "Services/Databases/Tools/QMSQLQuoting.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <atomic>
#include <chrono>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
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

// What sqlite3 prints for NULL in a typed batch: the start of the run's
// title mark (60 random bits), as sqlite3 keeps no more than 19 bytes of it.
std::string sqliteNullMark(const QMDatabaseQuery::OutputMarks& marks) { return marks.title.substr(0, 18); }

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

// A line in which a client reports an error, not a notice: psql's
// "ERROR:", "FATAL:" or "PANIC:" (after its "psql:<input>:<line>: " when it
// names where), mysql's "ERROR 1146 (42S02) at line 1: …", sqlite3's
// "Error: …", "Parse error …" and "Runtime error …".
// A line psql printed without its "psql:<input>:<line>: " start.
std::string_view withoutPsqlLocus(std::string_view line) {
    if (!line.starts_with("psql:")) return line;
    // The input's name, then the line number, then the message.
    for (auto at = line.find(": "); at != std::string_view::npos; at = line.find(": ", at + 1)) {
        std::size_t digits = at;
        while (digits > 0 && line[digits - 1] >= '0' && line[digits - 1] <= '9') --digits;
        if (digits < at && digits > 0 && line[digits - 1] == ':') return line.substr(at + 2);
    }
    return line;
}

bool isErrorLine(std::string_view line) {
    line = withoutPsqlLocus(line);
    for (std::string_view severity : {"ERROR:", "FATAL:", "PANIC:", "ERROR ", "Error:", "Parse error", "Runtime error"})
        if (line.starts_with(severity)) return true;
    return false;
}

}  // namespace

std::optional<std::string> QMDatabaseQuery::keyCondition(const std::vector<QMRowKey>& keys, QMDatabaseType type) {
    if (keys.empty()) return std::nullopt;
    std::string condition;
    for (const auto& key : keys) {
        if (!condition.empty()) condition += " AND ";
        condition += qm::sql::identifier(key.column, type) + " = " +
                     (key.binary        ? qm::sql::binaryLiteral(key.value, type)
                      : key.escapedText ? qm::sql::byteTextLiteral(key.value, type)
                      : key.number      ? numberLiteral(key.value, type)
                                        : qm::sql::literal(key.value, type));
    }
    return condition;
}

std::vector<QMDatabaseQuery::QMRowKey> QMDatabaseQuery::rowKey(const QMQueryResult& result, std::size_t row,
                                                               const std::vector<std::string>& keyColumns) {
    std::vector<QMRowKey> key;
    if (row >= result.rows.size() || result.isIrregular(row)) return key;
    // A value shown shortened or escaped is not what is stored: the row
    // could name another one.
    if (!result.isExact(row)) return key;
    const auto& cells = result.rows[row];
    for (const auto& name : keyColumns) {
        const auto at = std::find(result.columns.begin(), result.columns.end(), name);
        if (at == result.columns.end()) continue;
        const auto column = static_cast<std::size_t>(at - result.columns.begin());
        const auto& cell = cells[column];
        // NULL equals nothing: such a row can't be named by its key.
        if (!cell) return {};
        if (const auto* form = result.form(row, column); form && form->bytes)
            key.push_back({name, *form->bytes, !form->escaped, form->escaped});
        else
            key.push_back({name, *cell, false, false, result.isNumberColumn(column)});
    }
    return key;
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
            // Its own default packet size would refuse a row of a value over
            // 16 MB.
            invocation.arguments = {"--no-defaults", "-h", database.host, "-P", port, "-u", user, "--batch", "--xml",
                                    "--binary-mode", "--default-character-set=utf8mb4",
                                    "--max-allowed-packet=1073741824"};
            for (auto& word : qm::client::mysqlDatabase(name)) invocation.arguments.push_back(std::move(word));
            break;
        case QMDatabaseType::sqlite: {
            // An empty start-up file instead of ~/.sqliterc, whose dot-commands
            // could change the output mode or error handling.
            invocation.arguments = {"-init", "/dev/null", qm::client::sqlitePath(database, projectDirectory), "-bail",
                                    "-csv", "-header"};
            // In CSV one statement's rows run on into the next one's header;
            // HTML marks each header, and NULL prints as the run's own mark.
            if (!preview) {
                invocation.arguments[4] = "-html";
                invocation.arguments.insert(invocation.arguments.end(), {"-nullvalue", sqliteNullMark(marks)});
            }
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
    // The client's environment is set, not inherited.
    invocation.environment = qm::client::cleanEnvironment(qm::client::passwordEnvironment(database));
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

std::size_t QMDatabaseQuery::loggedStatements(std::string_view log, const OutputMarks& marks) {
    const auto firstEnd = log.find('\n');
    if (firstEnd == std::string_view::npos || firstEnd == 0) return 0;
    const auto banner = log.substr(0, firstEnd);
    const auto countBanners = [&](std::size_t from, std::size_t to) {
        std::size_t found = 0;
        for (auto at = log.find(banner, from); at != std::string_view::npos && at + banner.size() < to;
             at = log.find(banner, at + 1)) {
            if ((at == 0 || log[at - 1] == '\n') && log[at + banner.size()] == '\n') ++found;
        }
        return found;
    };
    const std::string opening = marks.title + marks.record;
    std::size_t count = 0, at = 0;
    while (at < log.size()) {
        const auto start = marks.title.empty() ? std::string_view::npos : log.find(opening, at);
        count += countBanners(at, start == std::string_view::npos ? log.size() : start);
        if (start == std::string_view::npos) break;
        // The table ends at its last record mark, before its footer.
        const auto next = log.find(opening, start + opening.size());
        const auto last = log.rfind(marks.record, next == std::string_view::npos ? std::string_view::npos : next - 1);
        at = (last == std::string_view::npos || last < start + opening.size() ? start + opening.size()
                                                                             : last + marks.record.size());
    }
    return count;
}

std::optional<std::string> QMDatabaseQuery::transactionProbe(QMDatabaseType type, const std::string& probe) {
    switch (type) {
        case QMDatabaseType::postgresql:
            // Outside a transaction block this statement runs in one of its
            // own, whose start is its own; inside one, the block began with
            // an earlier statement, and one that wrote holds an id.
            return "SELECT txid_current_if_assigned() IS NOT NULL OR now() <> statement_timestamp() AS " + probe;
        case QMDatabaseType::sqlite:
            // A database of memory joins the session (which ends right after)
            // and is vacuumed, which sqlite3 refuses inside a transaction;
            // then a table of the probe's name says the lines were reached.
            return "\n;\n.bail off\nATTACH char(58,109,101,109,111,114,121,58) AS " + probe + ";\nVACUUM " + probe +
                   ";\nSELECT 1 AS " + probe + ";\n";
        case QMDatabaseType::mysql:
            // A statement the batch left without its ";" is ended first (a
            // lone ";" after one that had it is no statement at all); the
            // session's own flag answers, 0 when a transaction is open.
            return "\n;\nSELECT @@in_transaction = 0 AS " + probe + ";\n";
        case QMDatabaseType::redis: break;
    }
    return std::nullopt;
}

bool QMDatabaseQuery::changesMySQLDelimiter(std::string_view sql) {
    // mysql reads the question with whatever delimiter the batch left, so a
    // batch that names one is not asked. Any line that starts with the word
    // counts, and any "\d" (its short form) wherever it stands.
    if (sql.find("\\d") != std::string_view::npos) return true;
    for (auto line : split(sql, '\n')) {
        line = qm::text::trimWhitespace(line);
        constexpr std::string_view word = "delimiter";
        if (line.size() < word.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < word.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(line[i])) == word[i];
        if (same && (line.size() == word.size() || std::isspace(static_cast<unsigned char>(line[word.size()]))))
            return true;
    }
    return false;
}

std::optional<bool> QMDatabaseQuery::takeTransactionProbe(BatchOutput& output, const std::string& probe) {
    // The probe's table is the last one printed: a batch can't print its
    // name, which it never saw.
    for (auto item = output.items.rbegin(); item != output.items.rend(); ++item) {
        if (item->tag || item->table.columns != std::vector<std::string>{probe}) continue;
        std::optional<bool> open;
        if (item->table.rows.size() == 1 && item->table.rows.front().size() == 1 && item->table.rows.front().front()) {
            const auto& cell = *item->table.rows.front().front();
            if (cell == "t" || cell == "0") open = true;
            else if (cell == "f" || cell == "1") open = false;
        }
        output.items.erase(std::next(item).base());
        return open;
    }
    return std::nullopt;
}

std::string QMDatabaseQuery::notices(std::string_view errorOutput) {
    std::string said;
    std::size_t lines = 0;
    for (auto line : split(errorOutput, '\n')) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (qm::text::trimWhitespace(line).empty()) continue;
        line = withoutPsqlLocus(line);
        if (lines == noticeLimit) {
            said += "\n\u2026";
            break;
        }
        if (!said.empty()) said += '\n';
        said += line;
        ++lines;
    }
    return said;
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
    // Of an error output too long to keep, its end is read first: the error
    // that stopped the client is the last thing it printed.
    if (result.errorOutputCut && !result.errorOutputTail.empty()) {
        auto tail = std::string_view(result.errorOutputTail);
        // Its first line may be a line's end only.
        if (const auto lineEnd = tail.find('\n'); lineEnd != std::string_view::npos) tail.remove_prefix(lineEnd + 1);
        for (auto line : split(tail, '\n')) {
            const auto trimmed = qm::text::trimBlanks(line);
            if (isErrorLine(trimmed)) return std::string(trimmed);
        }
    }
    // What was kept of an output that was cut is not read for an error line.
    const std::string joined = result.errorOutput + "\n" + (result.standardOutputCut ? std::string() : result.output);
    // MariaDB's client repeats the failed statement between two rules of
    // hyphens before its error line; the statement is not the message. An
    // error line is the message even after notices and warnings the
    // statements before it (or the failed one) printed.
    bool insideEcho = false;
    std::optional<std::string_view> first;
    for (auto line : split(joined, '\n')) {
        const auto trimmed = qm::text::trimBlanks(line);
        if (trimmed.size() >= 2 && trimmed.find_first_not_of('-') == std::string_view::npos) {
            insideEcho = !insideEcho;
            continue;
        }
        if (trimmed.empty() || insideEcho) continue;
        if (isErrorLine(trimmed)) return std::string(trimmed);
        if (!first) first = trimmed;
    }
    return first ? std::string(*first) : "The statement failed.";
}

std::string QMDatabaseQuery::tablesStatement(QMDatabaseType type) {
    switch (type) {
        case QMDatabaseType::postgresql:
            // Every schema but the system's own (pg_catalog, pg_toast, the
            // temporary ones: names starting "pg_" are reserved), public first.
            return "SELECT table_schema, table_name FROM information_schema.tables WHERE table_schema <> "
                   "'information_schema' AND left(table_schema, 3) <> 'pg_' ORDER BY table_schema <> 'public', "
                   "table_schema, table_name;";
        case QMDatabaseType::mysql:
            return "SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE() ORDER BY "
                   "table_name;";
        case QMDatabaseType::sqlite:
            return "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name;";
        case QMDatabaseType::redis: break;
    }
    return "";
}

namespace {

bool isBinaryType(std::string_view declared, QMDatabaseType type) {
    std::string lower;
    for (const char c : declared) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    switch (type) {
        case QMDatabaseType::postgresql: return lower == "bytea";
        case QMDatabaseType::mysql:
            return lower.starts_with("binary") || lower.starts_with("varbinary") || lower.starts_with("tinyblob") ||
                   lower == "blob" || lower.starts_with("mediumblob") || lower.starts_with("longblob");
        default: return false;
    }
}

// The value and the kind-and-length expressions of one column of a preview.
// A text's length is measured in the form the client reads it in: UTF-8
// bytes ("t"), or characters ("c") where the engine can't convert (a SQLite
// file whose text is UTF-16), never in the column's or database's own
// encoding, which would call every value in another encoding shortened.
std::pair<std::string, std::string> previewExpressions(const QMDatabaseQuery::Column& column, std::int64_t limit,
                                                       QMDatabaseType type) {
    const auto c = qm::sql::identifier(column.name, type);
    const auto n = std::to_string(limit);
    switch (type) {
        case QMDatabaseType::postgresql: {
            if (isBinaryType(column.type, type))
                return {"encode(substring(" + c + " FROM 1 FOR " + n + "), 'hex')", "'b' || octet_length(" + c + ")"};
            // SQL_ASCII text holds whatever bytes were stored, which the
            // server won't send to a UTF-8 client: they come in hexadecimal
            // (a conversion to SQL_ASCII keeps the bytes as they are).
            const std::string rawBytes = "current_setting('server_encoding') = 'SQL_ASCII'";
            return {"CASE WHEN " + rawBytes + " THEN encode(convert_to(left(" + c + "::text, " + n +
                        "), 'SQL_ASCII'), 'hex') ELSE left(" + c + "::text, " + n + ") END",
                    "CASE WHEN " + rawBytes + " THEN 'x' || octet_length(" + c + "::text) ELSE 't' || octet_length(convert_to(" +
                        c + "::text, 'UTF8')) END"};
        }
        case QMDatabaseType::mysql: {
            if (isBinaryType(column.type, type))
                return {"HEX(LEFT(" + c + ", " + n + "))", "CONCAT('b', LENGTH(" + c + "))"};
            if (QMDatabaseQuery::isNumberType(column.type, type)) {
                const auto number = "CAST(" + c + " AS UNSIGNED)";
                return {number, "CONCAT('t', LENGTH(" + number + "))"};
            }
            // mysql's XML shows a NUL as a space: such a value is never read as whole.
            const auto utf8 = "CONVERT(" + c + " USING utf8mb4)";
            return {"LEFT(" + c + ", " + n + ")",
                    "CONCAT(IF(INSTR(" + utf8 + ", X'00') > 0, 'n', 't'), LENGTH(" + utf8 + "))"};
        }
        case QMDatabaseType::sqlite: {
            // SQLite keeps a type with each value, whatever the column
            // declares. Text is counted in bytes in a UTF-8 file; in a UTF-16
            // one, whose bytes the client converts, in characters, with a NUL
            // (before which length() stops counting) marked apart.
            const std::string utf8File = "(SELECT encoding FROM pragma_encoding) = 'UTF-8'";
            return {"CASE typeof(" + c + ") WHEN 'blob' THEN hex(substr(" + c + ", 1, " + n + ")) WHEN 'text' THEN substr(" +
                        c + ", 1, " + n + ") ELSE " + c + " END",
                    "CASE typeof(" + c + ") WHEN 'null' THEN NULL WHEN 'blob' THEN 'b' || length(" + c +
                        ") WHEN 'text' THEN CASE WHEN " + utf8File + " THEN 't' || length(CAST(" + c +
                        " AS BLOB)) WHEN instr(" + c + ", char(0)) > 0 THEN 'n' || length(CAST(" + c +
                        " AS BLOB)) ELSE 'c' || length(" + c + ") END ELSE 't' || length(CAST(" + c +
                        " AS BLOB)) END"};
        }
        case QMDatabaseType::redis: break;
    }
    return {};
}

std::optional<std::string> fromHex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        const auto [at, error] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
        if (error != std::errc() || at != hex.data() + i + 2) return std::nullopt;
        bytes += static_cast<char>(value);
    }
    return bytes;
}

// The length of the well-formed UTF-8 sequence at `at`, 0 for none.
std::size_t sequenceAt(std::string_view bytes, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t size = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) size = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) size = 3, low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
    else if (lead >= 0xF0 && lead <= 0xF4) size = 4, low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
    else return 0;
    if (at + size > bytes.size() || byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < size; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    return size;
}

bool isUTF8(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const auto size = sequenceAt(bytes, at);
        if (size == 0) return false;
        at += size;
    }
    return true;
}

// The code points of UTF-8 text; a byte outside a valid sequence counts as one.
std::int64_t codePoints(std::string_view bytes) {
    std::int64_t count = 0;
    for (std::size_t at = 0; at < bytes.size(); ++count) at += std::max<std::size_t>(1, sequenceAt(bytes, at));
    return count;
}

// Bytes that aren't UTF-8 as text: \xNN for each byte outside a valid
// sequence, and a backslash as two, so that no two values look alike.
std::string escapedBytes(std::string_view bytes) {
    std::string shown;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t valid = bytes[i] == '\\' ? 0 : sequenceAt(bytes, i);
        if (valid > 0) {
            shown.append(bytes.substr(i, valid));
            i += valid;
        } else {
            const auto byte = static_cast<unsigned char>(bytes[i++]);
            if (byte == '\\') {
                shown += "\\\\";
            } else {
                shown += "\\x" + qm::sql::hexDigits(std::string_view(&bytes[i - 1], 1));
            }
        }
    }
    return shown;
}

}  // namespace

bool QMDatabaseQuery::isNumberType(std::string_view declared, QMDatabaseType type) {
    if (type != QMDatabaseType::mysql) return false;
    std::string lower;
    for (const char c : declared) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return lower == "bit" || lower.starts_with("bit(");
}

std::string QMDatabaseQuery::numberLiteral(std::string_view text, QMDatabaseType type) {
    const bool digits = !text.empty() && text.size() <= 20 && text.find_first_not_of("0123456789") == std::string_view::npos;
    return digits ? std::string(text) : qm::sql::literal(text, type);
}

std::string QMDatabaseQuery::readableBytes(std::string_view bytes) {
    if (bytes.size() == 16) {
        std::array<std::uint8_t, 16> raw{};
        for (std::size_t i = 0; i < 16; ++i) raw[i] = static_cast<std::uint8_t>(bytes[i]);
        return QMUUID(raw).uuidString();
    }
    return "0x" + qm::sql::hexDigits(bytes);
}

std::string QMDatabaseQuery::previewStatement(const QMTableName& table, const std::vector<Column>& columns,
                                              std::int64_t valueLimit, QMDatabaseType type,
                                              const std::vector<std::string>& key) {
    std::string list;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const auto [value, form] = previewExpressions(columns[i], valueLimit, type);
        if (!list.empty()) list += ", ";
        list += value + " AS " + qm::sql::identifier("v" + std::to_string(i), type) + ", " + form + " AS " +
                qm::sql::identifier("f" + std::to_string(i), type);
    }
    const auto from = qm::sql::tableName(table, type);
    std::string order;
    for (const auto& column : key)
        order += (order.empty() ? " ORDER BY " : ", ") + from + "." + qm::sql::identifier(column, type);
    const std::string select = "SELECT " + list + " FROM " + from + order + " LIMIT " + std::to_string(previewLimit);
    if (type == QMDatabaseType::postgresql)
        return "COPY (" + select + ") TO STDOUT WITH (FORMAT csv, HEADER, FORCE_QUOTE *);";
    return select + ";";
}

std::string QMDatabaseQuery::columnsStatement(const QMTableName& table, QMDatabaseType type) {
    switch (type) {
        case QMDatabaseType::postgresql:
            return "SELECT a.attname, format_type(a.atttypid, a.atttypmod) FROM pg_attribute a WHERE a.attrelid = " +
                   qm::sql::literal(qm::sql::tableName(table, type), type) +
                   "::regclass AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum;";
        case QMDatabaseType::mysql:
            return "SELECT column_name, column_type FROM information_schema.columns WHERE table_schema = DATABASE() "
                   "AND table_name = " +
                   qm::sql::literal(table.name, type) + " ORDER BY ordinal_position;";
        case QMDatabaseType::sqlite:
            return "SELECT name, type FROM pragma_table_info(" + qm::sql::literal(table.name, type) + ") ORDER BY cid;";
        case QMDatabaseType::redis: break;
    }
    return "";
}

QMQueryResult QMDatabaseQuery::previewResult(const QMQueryResult& printed, const std::vector<Column>& columns) {
    QMQueryResult result;
    for (const auto& column : columns) result.columns.push_back(column.name);
    const bool regularHeader = printed.columns.empty() || printed.columns.size() == 2 * columns.size();
    for (std::size_t r = 0; r < printed.rows.size(); ++r) {
        const auto& cells = printed.rows[r];
        const bool irregular = printed.isIrregular(r) || cells.size() != 2 * columns.size() || !regularHeader;
        if (irregular) result.irregularRows.push_back(r);
        std::vector<QMQueryCell> row;
        for (std::size_t c = 0; c < columns.size(); ++c) {
            const auto& value = 2 * c < cells.size() ? cells[2 * c] : QMQueryCell();
            const auto& form = 2 * c + 1 < cells.size() ? cells[2 * c + 1] : QMQueryCell();
            if (!form) {
                // NULL; in a row read irregularly, whatever stands there.
                if (irregular && value && !isUTF8(*value)) {
                    row.emplace_back(escapedBytes(*value));
                    result.forms[{r, c}] = QMCellForm{std::nullopt, false, true, 0};
                } else {
                    row.push_back(irregular ? value : QMQueryCell());
                }
                continue;
            }
            const bool binary = form->starts_with('b');
            const auto length = countValue(std::string_view(*form).substr(form->empty() ? 0 : 1));
            std::string text = value.value_or("");
            // Text that came in hexadecimal, to be read byte for byte.
            std::optional<std::string> textBytes;
            if (form->starts_with('x')) {
                textBytes = fromHex(text);
                if (textBytes) text = *textBytes;
            }
            QMCellForm shape;
            shape.length = length.value_or(-1);
            if (binary) {
                const auto bytes = fromHex(text);
                const bool whole = bytes && length && static_cast<std::int64_t>(bytes->size()) == *length;
                row.emplace_back(bytes ? readableBytes(*bytes) + (whole ? "" : "\u2026") : text);
                if (whole) shape.bytes = *bytes;
                shape.shortened = !whole;
            } else {
                // A length in characters counts the code points the client printed.
                const bool inCharacters = form->starts_with('c');
                const auto printedLength = inCharacters ? codePoints(text) : static_cast<std::int64_t>(text.size());
                const bool whole = (form->starts_with('t') || inCharacters || textBytes) && length &&
                                   printedLength == *length;
                shape.shortened = !whole;
                if (!isUTF8(text)) {
                    shape.escaped = true;
                    // Its bytes name it exactly, though its text can't be edited.
                    if (whole && textBytes) shape.bytes = text;
                    row.emplace_back(escapedBytes(text));
                } else {
                    row.emplace_back(text);
                }
                if (!shape.shortened && !shape.escaped) continue;
            }
            result.forms[{r, c}] = std::move(shape);
        }
        result.rows.push_back(std::move(row));
    }
    return result;
}

std::string QMDatabaseQuery::countStatement(const QMTableName& table, QMDatabaseType type) {
    return "SELECT COUNT(*) FROM " + qm::sql::tableName(table, type) + ";";
}

std::optional<std::string> QMDatabaseQuery::primaryKeyStatement(const QMTableName& table, QMDatabaseType type) {
    const std::string gap(17, ' ');
    switch (type) {
        case QMDatabaseType::postgresql:
            return "SELECT a.attname FROM pg_index i" + gap +
                   "JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = ANY(i.indkey)" + gap +
                   "WHERE i.indrelid = " + qm::sql::literal(qm::sql::tableName(table, type), type) +
                   "::regclass AND i.indisprimary" + gap + "ORDER BY array_position(i.indkey::int2[], a.attnum);";
        case QMDatabaseType::mysql:
            return "SELECT column_name FROM information_schema.key_column_usage" + gap +
                   "WHERE table_schema = DATABASE() AND table_name = " + qm::sql::literal(table.name, type) + gap +
                   "AND constraint_name = 'PRIMARY' ORDER BY ordinal_position;";
        case QMDatabaseType::sqlite:
            return "SELECT name FROM pragma_table_info(" + qm::sql::literal(table.name, type) +
                   ") WHERE pk > 0 ORDER BY pk;";
        case QMDatabaseType::redis: break;
    }
    return std::nullopt;
}

std::optional<std::string> QMDatabaseQuery::deleteStatement(const QMTableName& table, const std::vector<QMRowKey>& keys,
                                                            QMDatabaseType type) {
    const auto condition = keyCondition(keys, type);
    if (!condition) return std::nullopt;
    return "DELETE FROM " + qm::sql::tableName(table, type) + " WHERE " + *condition + ";";
}

std::optional<std::string> QMDatabaseQuery::updateStatement(const QMTableName& table, const std::string& column,
                                                            const std::optional<std::string>& value,
                                                            const std::vector<QMRowKey>& keys, QMDatabaseType type) {
    const auto condition = keyCondition(keys, type);
    if (!condition) return std::nullopt;
    const std::string newValue = value ? qm::sql::literal(*value, type) : "NULL";
    return "UPDATE " + qm::sql::tableName(table, type) + " SET " + qm::sql::identifier(column, type) + " = " +
           newValue + " WHERE " + *condition + ";";
}

std::vector<QMQueryResult> QMDatabaseQuery::parseSQLiteHTML(std::string_view text, std::string_view nullMark) {
    // <TR>, then each cell as <TH>…</TH> or <TD>…</TD> and a line end, then
    // </TR> and a line end. sqlite3 escapes every < in a value, so a cell
    // ends at the first closing tag after it.
    std::vector<QMQueryResult> tables;
    std::vector<std::vector<QMQueryCell>> records;
    const auto finish = [&] {
        if (!records.empty()) tables.push_back(tableOf(std::move(records)));
        records.clear();
    };
    std::size_t at = 0;
    while (text.substr(at).starts_with("<TR>")) {
        at += 4;
        std::vector<QMQueryCell> row;
        bool header = false;
        for (;;) {
            if (text.substr(at).starts_with("\n")) ++at;
            const auto open = text.substr(at, 4);
            if (open != "<TH>" && open != "<TD>") break;
            header = open == "<TH>";
            const std::string close = header ? "</TH>" : "</TD>";
            const auto end = text.find(close, at + 4);
            if (end == std::string_view::npos) {
                at = text.size();
                break;
            }
            auto cell = xmlDecoded(text.substr(at + 4, end - at - 4));
            if (!header && cell == nullMark) row.emplace_back(std::nullopt);
            else row.emplace_back(std::move(cell));
            at = end + close.size();
        }
        if (header) finish();
        records.push_back(std::move(row));
        if (!text.substr(at).starts_with("</TR>")) break;
        at += 5;
        if (text.substr(at).starts_with("\n")) ++at;
    }
    finish();
    return tables;
}

namespace {

qm::async<Outcome> runClient(std::string sql, QMDatabase database, QMDatabaseQuery::Folder projectDirectory,
                             bool preview, bool cancelsAtLimit = true, QMSubprocess::Reading reading = {});

// The longest the server is given to end a cancelled statement's session.
constexpr auto kCancelGrace = std::chrono::seconds(10);

// The one cell of a statement's result, or none.
std::optional<std::string> onlyCell(const Outcome& outcome) {
    if (outcome.kind != Outcome::Kind::result || outcome.table.rows.size() != 1 ||
        outcome.table.rows.front().size() != 1)
        return std::nullopt;
    return outcome.table.rows.front().front();
}

// A client stopped at the time limit leaves its session running the
// statement (an INSERT … SELECT pg_sleep(40) would still commit; MariaDB ends
// a SLEEP whose client left and commits the rest), so the statement is
// cancelled in the server while the client still waits for it. Each run's
// session carries a mark of its own: psql's application name, or a named
// lock the MySQL client takes as it connects (whose holder the server names).
// The session's running statement is cancelled, and the session waited for
// until it has ended (the client ends at the error): true when a statement
// was running and the session is gone.
qm::async<bool> cancelSession(std::string mark, QMDatabase database, QMDatabaseQuery::Folder projectDirectory) {
    const auto type = database.type;
    const std::string name = qm::sql::literal(mark, type);
    const std::string session = "FROM pg_stat_activity WHERE application_name = " + name + " AND usename = current_user";
    std::string cancel, left;
    if (type == QMDatabaseType::postgresql) {
        cancel = "SELECT count(*) FILTER (WHERE pg_cancel_backend(pid)) " + session + " AND state = 'active';";
        left = "SELECT count(*) " + session + ";";
    } else {
        const auto running = co_await runClient("SELECT ID FROM information_schema.PROCESSLIST WHERE ID = "
                                                "IS_USED_LOCK(" + name + ") AND COMMAND = 'Query';",
                                                database, projectDirectory, false, false);
        const auto id = onlyCell(running);
        if (!id || id->empty() || id->size() > 20 || id->find_first_not_of("0123456789") != std::string::npos)
            co_return false;
        cancel = "KILL QUERY " + *id + "; SELECT 1;";
        left = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + *id + ";";
    }
    if (onlyCell(co_await runClient(cancel, database, projectDirectory, false, false)) != "1") co_return false;
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + kCancelGrace;
    for (;;) {
        const auto outcome = co_await runClient(left, database, projectDirectory, false, false);
        if (onlyCell(outcome) == "0") co_return true;
        if (outcome.kind == Outcome::Kind::failed || std::chrono::steady_clock::now() >= deadline) co_return false;
        pause.expires_after(std::chrono::milliseconds(50));
        co_await pause.async_wait(boost::asio::use_awaitable);
    }
}

// Cancels a run's statement in the server once the time limit has passed,
// unless the run ended before.
struct LimitWatch {
    explicit LimitWatch(const boost::asio::any_io_executor& executor) : timer(executor) {}
    boost::asio::steady_timer timer;
    std::atomic<bool> fired{false};
    QMOneShot<bool> stopped;  // whether a statement was cancelled and its session ended
};

qm::async<void> watchLimit(std::shared_ptr<LimitWatch> watch, std::string mark, QMDatabase database,
                           QMDatabaseQuery::Folder projectDirectory) {
    boost::system::error_code waited;
    co_await watch->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, waited));
    if (waited) {
        watch->stopped.succeed(false);
        co_return;
    }
    watch->fired = true;
    bool stopped = false;
    try {
        stopped = co_await cancelSession(std::move(mark), std::move(database), std::move(projectDirectory));
    } catch (const std::exception&) {
    }
    watch->stopped.succeed(stopped);
}

// A file only this user can read, where psql logs each statement of a batch
// before sending it; removed at the end. Without one, nothing is logged.
struct StatementLog {
    fs::path path;
    int fd = -1;
    StatementLog() {
        std::error_code error;
        std::string pattern = (fs::temp_directory_path(error) / "qm-statements-XXXXXX").string();
        if (error) return;
        fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd >= 0) path = pattern;
    }
    StatementLog(const StatementLog&) = delete;
    StatementLog& operator=(const StatementLog&) = delete;
    ~StatementLog() {
        if (fd < 0) return;
        ::close(fd);
        ::unlink(path.c_str());
    }
    // How many statements psql sent; none when the log can't be read whole.
    std::optional<std::size_t> statements(const QMDatabaseQuery::OutputMarks& marks) const {
        std::error_code error;
        const auto log = fd < 0 ? std::nullopt : qm::file::readBounded(fd, QMSubprocess::outputLimit, error);
        if (!log) return std::nullopt;
        return QMDatabaseQuery::loggedStatements(*log, marks);
    }
};

// Runs a statement through the engine's client and reads what it printed.
qm::async<Outcome> runClient(std::string sql, QMDatabase database, QMDatabaseQuery::Folder projectDirectory,
                             bool preview, bool cancelsAtLimit, QMSubprocess::Reading reading) {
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
    options.inheritsEnvironment = false;
    options.standardError = QMChildProcess::Stream::pipe;
    const bool psqlBatch = !preview && database.type == QMDatabaseType::postgresql;
    const bool sqliteBatch = !preview && database.type == QMDatabaseType::sqlite;
    const bool mysqlBatch = !preview && database.type == QMDatabaseType::mysql;
    const bool mysqlAsked = mysqlBatch && !Q::changesMySQLDelimiter(sql);
    // A failure is numbered by the statements psql sent, not by the lines it
    // printed (a COPY's rows are lines too).
    std::optional<StatementLog> log;
    if (psqlBatch) {
        log.emplace();
        if (log->fd >= 0) options.arguments.insert(options.arguments.end(), {"-L", log->path.string()});
    }
    // After the batch, in its session, the client is asked whether a
    // transaction is still open; its end is about to roll it back.
    std::string probe = "qm";
    for (const char c : QMUUID::random().uuidString())
        if (c != '-') probe += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // sqlite3's line of the probe's ATTACH; the VACUUM it refuses inside a
    // transaction is on the next.
    std::size_t probeLine = 0;
    if (psqlBatch) {
        // The batch read as a script from standard input, then the probe,
        // sent as it is whatever the batch set: with AUTOCOMMIT off or a
        // FETCH_COUNT psql would open a transaction for the probe itself.
        options.arguments.insert(options.arguments.end(), {"-f", "-", "-c", "\\set AUTOCOMMIT on", "-c",
                                                           "\\unset FETCH_COUNT", "-c",
                                                           *Q::transactionProbe(database.type, probe)});
    } else if (sqliteBatch) {
        auto& input = *options.standardInput;
        probeLine = static_cast<std::size_t>(std::count(input.begin(), input.end(), '\n')) + 4;
        input += *Q::transactionProbe(database.type, probe);
    } else if (mysqlAsked) {
        *options.standardInput += *Q::transactionProbe(database.type, probe);
    }
    std::shared_ptr<LimitWatch> watch;
    if (database.type != QMDatabaseType::sqlite && cancelsAtLimit) {
        const std::string mark = "quillmere-" + QMUUID::random().uuidString();
        if (database.type == QMDatabaseType::postgresql) {
            options.environment["PGAPPNAME"] = mark;
        } else {
            // After --no-defaults, which must come first.
            options.arguments.insert(options.arguments.begin() + 1, "--init-command=DO GET_LOCK(" +
                                                                        qm::sql::literal(mark, database.type) + ", 0)");
        }
        const auto executor = co_await boost::asio::this_coro::executor;
        watch = std::make_shared<LimitWatch>(executor);
        watch->timer.expires_after(qm::detail::timerDuration(Q::timeout));
        boost::asio::co_spawn(executor, watchLimit(watch, mark, database, projectDirectory), boost::asio::detached);
    }
    // With a watch, the client is stopped only when the cancel did not end it.
    const double limit = watch ? Q::timeout + 2 * std::chrono::duration<double>(kCancelGrace).count() : Q::timeout;
    auto result = co_await QMSubprocess::run(std::move(options), limit, reading);
    // sqlite3's refusal of the probe's VACUUM is the probe's answer (a
    // transaction was open), not the batch's failure: with no other error,
    // the batch succeeded.
    Q::BatchOutput sqliteTables;
    std::optional<bool> sqliteOpen;
    if (sqliteBatch && result.status == 1 && !result.timedOut && !result.launchFailed && !result.errorOutputCut) {
        const std::string attach = "near line " + std::to_string(probeLine) + ":";
        const std::string vacuum = "near line " + std::to_string(probeLine + 1) + ":";
        std::string rest;
        bool ours = false, refused = false, otherError = false;
        for (auto line : split(result.errorOutput, '\n')) {
            if (qm::text::trimWhitespace(line).empty()) continue;
            if (line.find(attach) != std::string_view::npos || line.find(vacuum) != std::string_view::npos) {
                ours = true;
                refused = refused || (line.find(vacuum) != std::string_view::npos &&
                                      line.find("within a transaction") != std::string_view::npos);
                continue;
            }
            otherError = otherError || isErrorLine(qm::text::trimBlanks(line));
            rest += std::string(line) + '\n';
        }
        if (ours && !otherError) {
            result.status = 0;
            result.errorOutput = std::move(rest);
            if (refused) sqliteOpen = true;
        }
    }
    if (sqliteBatch && result.succeeded() && !result.outputCut) {
        for (auto& table : Q::parseSQLiteHTML(result.output, sqliteNullMark(marks)))
            sqliteTables.items.push_back({std::nullopt, std::move(table)});
        const auto answer = Q::takeTransactionProbe(sqliteTables, probe);
        if (!sqliteOpen) sqliteOpen = answer;
    }
    bool pastLimit = result.timedOut;
    // sqlite3 is the engine: its statement ended with it.
    bool stopped = database.type == QMDatabaseType::sqlite;
    if (watch) {
        boost::asio::post(watch->timer.get_executor(), [watch] { watch->timer.cancel(); });
        stopped = co_await watch->stopped.wait();
        pastLimit = pastLimit || watch->fired;
    }
    if (pastLimit && stopped) {
        QMSubprocess::Result stoppedAtLimit;
        stoppedAtLimit.timedOut = true;
        co_return Outcome::failed(Q::failureMessage(stoppedAtLimit));
    }
    // A batch that ended by itself as the limit came has done what it did.
    if (pastLimit && !result.succeeded())
        co_return Outcome::failed("The statement took longer than " + std::to_string(static_cast<int>(Q::timeout)) +
                                  "s. Its client was stopped, but the server may still finish the statement.");
    // Only the start of what the client printed: never read as a result. A
    // typed batch that ended well has still done what it did, and one that
    // failed names its error, which stands after whatever was printed
    // before it (a flood of notices).
    if (result.outputCut && (preview || result.standardOutputCut || !result.succeeded())) {
        if (preview) co_return Outcome::failed(Q::outputTooLarge);
        if (result.succeeded()) {
            auto outcome = Outcome::acknowledged(Q::ranOutputTooLarge);
            outcome.transactionUndone = sqliteOpen.value_or(false);
            co_return outcome;
        }
    }
    if (!result.succeeded()) {
        auto message = Q::failureMessage(result);
        if (result.outputCut) message += std::string("\n") + Q::outputTooLargeToShow;
        // psql stopped at the last statement it sent.
        if (psqlBatch && !result.timedOut && !result.launchFailed)
            if (const auto sent = log->statements(marks); sent && *sent > 1)
                message = "Statement " + std::to_string(*sent) + " failed: " + message;
        co_return Outcome::failed(std::move(message));
    }
    if (psqlBatch || sqliteBatch || mysqlBatch) {
        Q::BatchOutput batch;
        std::optional<bool> open;
        if (psqlBatch) {
            batch = Q::parsePsqlBatch(result.output, marks);
            open = Q::takeTransactionProbe(batch, probe);
        } else if (sqliteBatch) {
            batch = std::move(sqliteTables);
            open = sqliteOpen;
        } else {
            for (auto& table : Q::parseXMLResultSets(result.output)) batch.items.push_back({std::nullopt, std::move(table)});
            if (mysqlAsked) open = Q::takeTransactionProbe(batch, probe);
        }
        auto outcome = Q::batchOutcome(batch);
        outcome.transactionUndone = open.value_or(false);
        outcome.notices = Q::notices(result.errorOutput);
        // The batch swallowed the question: its changes may have been undone.
        if (!open) outcome.notices = Q::transactionNotAsked + (outcome.notices.empty() ? "" : "\n" + outcome.notices);
        co_return outcome;
    }
    Q::BatchOutput batch;
    switch (database.type) {
        case QMDatabaseType::postgresql:  // a preview's COPY, every value quoted
        case QMDatabaseType::sqlite:  // a preview (a batch is read above)
            batch.items.push_back({std::nullopt, Q::parseCSV(result.output, true)});
            break;
        case QMDatabaseType::mysql:  // a preview (a batch is read above)
            batch.items.push_back({std::nullopt, Q::parsePreviewXML(result.output)});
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
    const bool schemas = database.type == QMDatabaseType::postgresql;
    const auto outcome = co_await run(statement, std::move(database), std::move(projectDirectory));
    switch (outcome.kind) {
        case Outcome::Kind::result: {
            TablesOutcome listed;
            if (!schemas) {
                for (auto& name : firstCells(outcome.table)) listed.tables.emplace_back(std::move(name));
                co_return listed;
            }
            for (std::size_t r = 0; r < outcome.table.rows.size(); ++r) {
                const auto& row = outcome.table.rows[r];
                if (outcome.table.isIrregular(r) || row.size() != 2 || !row[0] || !row[1] || row[1]->empty()) continue;
                listed.tables.emplace_back(*row[0] == "public" ? std::string() : *row[0], *row[1]);
            }
            co_return listed;
        }
        case Outcome::Kind::acknowledged: co_return TablesOutcome{};
        case Outcome::Kind::failed: break;
    }
    co_return TablesOutcome::failed(outcome.message);
}

qm::async<Outcome> QMDatabaseQuery::preview(QMTableName table, QMDatabase database, Folder projectDirectory) {
    co_return co_await preview(std::move(table), std::move(database), std::move(projectDirectory),
                               QMSubprocess::outputLimit);
}

qm::async<Outcome> QMDatabaseQuery::preview(QMTableName table, QMDatabase database, Folder projectDirectory,
                                            std::vector<std::string> key) {
    co_return co_await preview(std::move(table), std::move(database), std::move(projectDirectory),
                               QMSubprocess::outputLimit, std::move(key));
}

qm::async<Outcome> QMDatabaseQuery::preview(QMTableName table, QMDatabase database, Folder projectDirectory,
                                            std::size_t outputLimit, std::vector<std::string> key) {
    if (database.type == QMDatabaseType::redis) co_return Outcome::failed(redisRefusal);
    const auto listed = co_await run(columnsStatement(table, database.type), database, projectDirectory);
    if (listed.kind == Outcome::Kind::failed) co_return listed;
    std::vector<Column> columns;
    for (const auto& row : listed.table.rows)
        if (row.size() >= 2 && row[0]) columns.push_back({*row[0], row[1].value_or("")});
    // A name the engine doesn't know lists no columns.
    if (columns.empty()) co_return Outcome::failed("The table " + table.shown() + " has no columns to show.");
    const auto perValue =
        std::max<std::int64_t>(64, previewBudget / (previewLimit * static_cast<std::int64_t>(columns.size())));
    for (const auto valueLimit : {wholeValueLimit, perValue}) {
        auto printed = co_await runClient(previewStatement(table, columns, valueLimit, database.type, key), database,
                                          projectDirectory, true, true, QMSubprocess::Reading{outputLimit, false});
        // Too large whole: ask again for shorter values.
        if (printed.kind == Outcome::Kind::failed && printed.message == outputTooLarge && valueLimit != perValue)
            continue;
        if (printed.kind == Outcome::Kind::failed) {
            printed.message = qm::decodeUTF8Lossy(printed.message);
            co_return printed;
        }
        auto result = previewResult(printed.table, columns);
        for (std::size_t c = 0; c < columns.size(); ++c)
            if (isNumberType(columns[c].type, database.type)) result.numberColumns.push_back(c);
        co_return Outcome::result(std::move(result));
    }
    co_return Outcome::failed(outputTooLarge);
}

qm::async<std::optional<std::int64_t>> QMDatabaseQuery::rowCount(QMTableName table, QMDatabase database,
                                                                 Folder projectDirectory) {
    const auto statement = countStatement(table, database.type);
    const auto outcome = co_await run(statement, std::move(database), std::move(projectDirectory));
    if (outcome.kind != Outcome::Kind::result || outcome.table.rows.empty() || outcome.table.rows.front().empty() ||
        !outcome.table.rows.front().front())
        co_return std::nullopt;
    co_return countValue(*outcome.table.rows.front().front());
}

qm::async<std::vector<std::string>> QMDatabaseQuery::primaryKey(QMTableName table, QMDatabase database,
                                                                Folder projectDirectory) {
    const auto statement = primaryKeyStatement(table, database.type);
    if (!statement) co_return std::vector<std::string>{};
    const auto outcome = co_await run(*statement, std::move(database), std::move(projectDirectory));
    if (outcome.kind != Outcome::Kind::result) co_return std::vector<std::string>{};
    co_return firstCells(outcome.table);
}

qm::async<Outcome> QMDatabaseQuery::update(QMTableName table, std::string column, std::optional<std::string> value,
                                           std::vector<QMRowKey> keys, QMDatabase database, Folder projectDirectory) {
    const auto statement = updateStatement(table, column, value, keys, database.type);
    if (!statement) co_return Outcome::failed(notIdentifiedForEdit);
    co_return co_await run(*statement, std::move(database), std::move(projectDirectory));
}

qm::async<Outcome> QMDatabaseQuery::deleteRow(QMTableName table, std::vector<QMRowKey> keys, QMDatabase database,
                                              Folder projectDirectory) {
    const auto statement = deleteStatement(table, keys, database.type);
    if (!statement) co_return Outcome::failed(notIdentifiedForDelete);
    co_return co_await run(*statement, std::move(database), std::move(projectDirectory));
}
