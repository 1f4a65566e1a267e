/*
 * Builds the SQL text a dump needs beyond the dump program's output, and the queries that text is
 * made from; it runs no statement itself. For PostgreSQL, name=value settings are split, quoted
 * and wrapped in one DO block. For MySQL, column descriptions become a query that prints each row
 * as a ready VALUES tuple, to follow an INSERT head built from the same columns between the
 * prologue and the epilogue. Events take a longer path: query the names, ask for each definition,
 * parse the client's output, then write the definitions under a delimiter of their own.
 */
#include "Services/Databases/Backups/QMDumpSections.hpp"

#include "Core/Text/QMText.hpp"
#include "Services/Databases/Engines/QMDatabaseSQL.hpp"

#include <algorithm>
#include <cctype>
#include <array>
#include <openssl/rand.h>

namespace qm::backup {

namespace {

// Gives a dollar-quote tag of the form $qm_ plus twelve hex digits plus $, two digits for each of
// six random bytes: 0x3f adds "3" then "f". The letter after the first $ matters, since a
// PostgreSQL tag can't begin with a digit.
std::string randomTag() {
    static constexpr char hex[] = "0123456789abcdef";
    std::array<unsigned char, 6> bytes{};
    RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
    std::string tag = "$qm_";
    for (const auto byte : bytes) {
        tag.push_back(hex[byte >> 4]);
        tag.push_back(hex[byte & 15]);
    }
    return tag + "$";
}

// The settings whose value PostgreSQL keeps as a list of names (pg_dump's own list).
bool isListSetting(std::string_view name) {
    static constexpr std::array<std::string_view, 6> lists{"local_preload_libraries", "search_path",
                                                           "session_preload_libraries", "shared_preload_libraries",
                                                           "temp_tablespaces", "unix_socket_directories"};
    // PostgreSQL reads setting names without regard to case, so Search_Path has to match too.
    const std::string lower = qm::text::lowercased(name);
    return std::find(lists.begin(), lists.end(), lower) != lists.end();
}

// A setting's name as SQL: each dotted part a quoted name.
std::string settingName(std::string_view name) {
    // A dotted name is split before quoting: app.tenant becomes two quoted names joined by a dot,
    // where quoting it whole would make one name that contains a dot.
    std::string out;
    std::size_t from = 0;
    for (;;) {
        const auto dot = name.find('.', from);
        out += qm::sql::postgresIdentifier(name.substr(from, dot == std::string_view::npos ? dot : dot - from));
        if (dot == std::string_view::npos) break;
        out += ".";
        from = dot + 1;
    }
    return out;
}

}  // namespace

// Splits a list value at its commas and takes the quotes off: "$user", public gives $user and
// public. Commas inside double quotes belong to the name. An empty or blank value gives no items,
// and a trailing comma adds none, but two commas in a row give an empty item between them.
std::vector<std::string> settingList(std::string_view value) {
    std::vector<std::string> items;
    std::size_t i = 0;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (i < value.size()) {
        while (i < value.size() && blank(value[i])) ++i;
        if (i >= value.size()) break;
        std::string item;
        if (value[i] == '"') {
            for (++i; i < value.size(); ++i) {
                if (value[i] == '"') {
                    // A doubled quote inside a quoted name stands for one quote, so "a""b" reads
                    // as a"b; a single one closes the name.
                    if (i + 1 < value.size() && value[i + 1] == '"') {
                        item.push_back('"');
                        ++i;
                    } else {
                        ++i;
                        break;
                    }
                } else {
                    item.push_back(value[i]);
                }
            }
            while (i < value.size() && value[i] != ',') ++i;
        } else {
            while (i < value.size() && value[i] != ',') item.push_back(value[i++]);
            while (!item.empty() && blank(item.back())) item.pop_back();
        }
        items.push_back(std::move(item));
        if (i < value.size() && value[i] == ',') ++i;
    }
    return items;
}

// Turns name=value into the part that follows SET, so work_mem=64MB becomes the quoted name, TO
// and '64MB'. The split is at the first equals sign, so the value may hold more of them. Text
// without one, or with nothing before it, gives none.
std::optional<std::string> postgresSettingClause(std::string_view setting) {
    const auto equals = setting.find('=');
    if (equals == std::string_view::npos || equals == 0) return std::nullopt;
    const std::string_view name(setting.data(), equals);
    const std::string_view value(setting.data() + equals + 1, setting.size() - equals - 1);
    std::string clause = settingName(name) + " TO ";
    // Each list item needs a literal of its own: 'a, b' as one literal would be read as a single
    // schema of that name, not as two.
    if (isListSetting(name)) {
        const auto items = settingList(value);
        // An empty list still needs a value after TO, or the statement would not parse.
        if (items.empty()) clause += "''";
        for (std::size_t i = 0; i < items.size(); ++i) clause += (i ? ", " : "") + qm::sql::postgresLiteral(items[i]);
    } else {
        clause += qm::sql::postgresLiteral(value);
    }
    return clause;
}

// Database settings are applied by the block itself, while role settings are only recorded in a
// table. Each ALTER sits in a nested block, so a refusal for lack of privilege undoes that one
// alone and stores the setting instead; any other error ends the whole DO block.
std::string postgresSettingsSection(const std::vector<std::string>& settings,
                                    const std::vector<RoleSettings>& roleSettings) {
    // ALTER DATABASE takes no expression as its name, so the statement is built with format when
    // the dump is loaded, in whatever database that is. The reset comes first, as it would
    // otherwise wipe the settings made below it.
    std::string body = "BEGIN\n    EXECUTE format('ALTER DATABASE %I RESET ALL', current_database());\n";
    for (const auto& setting : settings) {
        const auto clause = postgresSettingClause(setting);
        if (!clause) continue;
        // The clause exists, so an equals sign was found past the first character and both views
        // are in range. The table gets the raw name and value, not the quoted clause.
        const auto equals = setting.find('=');
        const std::string_view name(setting.data(), equals);
        const std::string_view value(setting.data() + equals + 1, setting.size() - equals - 1);
        // A setting only a superuser may make (an application's own, such
        // as app.tenant, since PostgreSQL 15) is left in a table for the
        // restore's administrator, who makes those it may (QMDatabaseRestorer).
        body += "    BEGIN\n        EXECUTE format('ALTER DATABASE %I SET %s', current_database(), " +
                qm::sql::postgresLiteral(*clause) +
                ");\n    EXCEPTION WHEN insufficient_privilege THEN\n"
                "        CREATE SCHEMA IF NOT EXISTS quillmere_restore;\n"
                "        CREATE TABLE IF NOT EXISTS quillmere_restore.settings (name text PRIMARY KEY, value text NOT NULL);\n"
                "        INSERT INTO quillmere_restore.settings VALUES (" +
                qm::sql::postgresLiteral(name) + ", " + qm::sql::postgresLiteral(value) +
                ") ON CONFLICT (name) DO UPDATE SET value = EXCLUDED.value;\n    END;\n";
    }
    // The schema and table are made just before the first usable role setting, so a dump without
    // any leaves neither behind.
    bool tableMade = false;
    for (const auto& [role, list] : roleSettings)
        for (const auto& setting : list) {
            const auto equals = setting.find('=');
            if (equals == std::string::npos || equals == 0) continue;
            if (!tableMade) {
                body += "    CREATE SCHEMA IF NOT EXISTS quillmere_restore;\n"
                        "    CREATE TABLE IF NOT EXISTS quillmere_restore.role_settings (role text NOT NULL, name text "
                        "NOT NULL, value text NOT NULL, PRIMARY KEY (role, name));\n";
                tableMade = true;
            }
            // A repeated role and name keeps the first value, unlike the database settings above,
            // where the last one wins.
            body += "    INSERT INTO quillmere_restore.role_settings VALUES (" + qm::sql::postgresLiteral(role) + ", " +
                    qm::sql::postgresLiteral(setting.substr(0, equals)) + ", " +
                    qm::sql::postgresLiteral(setting.substr(equals + 1)) + ") ON CONFLICT DO NOTHING;\n";
        }
    body += "END";
    // The body carries values from the database, and one that held the tag would end the dollar
    // quoting early. The plain tag is tried first, then random ones until the body holds none.
    std::string tag = "$qm$";
    while (body.find(tag) != std::string::npos) tag = randomTag();
    return "\n--\n-- The database's own settings (ALTER DATABASE ... SET), whatever its name\n--\n\nDO " + tag + "\n" +
           body + "\n" + tag + ";\n";
}

// MySQL prints a FLOAT with about six significant digits, so 16777216 comes out as 16777200 and
// would be restored wrong. Generated columns don't count, since their values are computed again.
bool needsExactRows(const std::vector<MySQLColumn>& columns) {
    return std::any_of(columns.begin(), columns.end(), [](const MySQLColumn& column) {
        return !column.generated && column.dataType == "float" && !column.fixedDecimals;
    });
}

// Gives a query whose result is one finished tuple per row, such as (X'35',1.5,NULL) for an
// integer 5, a FLOAT 1.5 and a NULL. Type names are compared as lower case. One column of a type
// in neither list gives none for the whole table, rather than a tuple that lacks a value.
std::optional<std::string> mysqlRowQuery(std::string_view table, const std::vector<MySQLColumn>& columns) {
    // Written by the server as text (read back exactly from it), as their
    // own bytes, or as FLOAT's value in a DOUBLE.
    static constexpr std::array<std::string_view, 17> asText{
        "tinyint", "smallint", "mediumint", "int",  "bigint", "decimal", "double", "year",  "date",
        "time",    "datetime", "timestamp", "inet4", "inet6", "uuid",    "float",  "real"};
    static constexpr std::array<std::string_view, 22> asBytes{
        "char",     "varchar",  "tinytext",   "text",       "mediumtext", "longtext",        "enum",      "set",
        "binary",   "varbinary", "tinyblob",  "blob",       "mediumblob", "longblob",        "json",      "geometry",
        "point",    "linestring", "polygon",  "multipoint", "multilinestring", "multipolygon"};
    std::string values;
    for (const auto& column : columns) {
        if (column.generated) continue;
        const std::string name = qm::sql::mysqlIdentifier(column.name);
        const auto& type = column.dataType;
        std::string expression;
        if (type == "float" && !column.fixedDecimals) {
            // A DOUBLE holds every FLOAT value exactly and is printed with enough digits to read
            // back the same. It stands unquoted, as a number.
            expression = "CAST(" + name + " AS DOUBLE)";
        } else if (type == "bit") {
            // Adding 0 makes the bits a number that BIN can print: the value 5 becomes b'101'.
            expression = "CONCAT('b''', BIN(" + name + " + 0), '''')";
        } else if (std::find(asText.begin(), asText.end(), type) != asText.end()) {
            // Hex digits need no escaping and pass through any character set: the number 12 is
            // written as X'3132', the codes of its two digits.
            expression = "CONCAT('X''', HEX(CAST(" + name + " AS CHAR)), '''')";
        } else if (std::find(asBytes.begin(), asBytes.end(), type) != asBytes.end() || type == "geometrycollection") {
            expression = "CONCAT('X''', HEX(" + name + "), '''')";
        } else {
            return std::nullopt;
        }
        // CONCAT gives NULL when any part is NULL, and CONCAT_WS skips NULL arguments, which would
        // shift the later values one column left. The word NULL keeps the place.
        values += std::string(values.empty() ? "" : ", ") + "IFNULL(" + expression + ", 'NULL')";
    }
    // A table whose columns are all generated has nothing to insert.
    if (values.empty()) return std::nullopt;
    return "SELECT CONCAT('(', CONCAT_WS(',', " + values + "), ')') FROM " + qm::sql::mysqlIdentifier(table) + ";";
}

// Skips the generated columns in the same order as mysqlRowQuery, so both must be given the same
// columns for names and values to line up. The text stops after VALUES; the tuples and the closing
// semicolon are the caller's.
std::string mysqlInsertHead(std::string_view table, const std::vector<MySQLColumn>& columns) {
    std::string names;
    for (const auto& column : columns)
        if (!column.generated) names += std::string(names.empty() ? "" : ",") + qm::sql::mysqlIdentifier(column.name);
    return "INSERT INTO " + qm::sql::mysqlIdentifier(table) + " (" + names + ") VALUES ";
}

// NO_AUTO_VALUE_ON_ZERO keeps a stored 0 in an AUTO_INCREMENT column from becoming a new number.
// TIMESTAMP text is read as UTC here, so the row query must run in a UTC session as well. With the
// foreign key checks off, tables can be filled in any order.
std::string mysqlRowsPrologue() {
    return "\n--\n-- The rows of tables with FLOAT columns, each FLOAT exactly as the server holds it\n--\n\n"
           "SET @QM_OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO';\n"
           "SET @QM_OLD_TIME_ZONE=@@TIME_ZONE, TIME_ZONE='+00:00';\n"
           "SET @QM_OLD_FOREIGN_KEY_CHECKS=@@FOREIGN_KEY_CHECKS, FOREIGN_KEY_CHECKS=0;\n"
           "SET @QM_OLD_UNIQUE_CHECKS=@@UNIQUE_CHECKS, UNIQUE_CHECKS=0;\n";
}

// Must run on the connection that ran the prologue, as the saved values are session variables.
std::string mysqlRowsEpilogue() {
    return "SET SQL_MODE=@QM_OLD_SQL_MODE, TIME_ZONE=@QM_OLD_TIME_ZONE, FOREIGN_KEY_CHECKS=@QM_OLD_FOREIGN_KEY_CHECKS, "
           "UNIQUE_CHECKS=@QM_OLD_UNIQUE_CHECKS;\n";
}

// Names come as hex, so that a tab or line feed in one can't break the output's lines: ev is
// printed as 6576.
std::string mysqlEventNamesQuery(std::string_view database) {
    return "SELECT HEX(EVENT_NAME) FROM information_schema.EVENTS WHERE EVENT_SCHEMA = " + qm::sql::mysqlLiteral(database) +
           " ORDER BY EVENT_NAME;\n";
}

// Takes the names themselves, so the hex of mysqlEventNamesQuery has to be decoded first.
std::string mysqlShowCreateEvents(std::string_view database, const std::vector<std::string>& names) {
    std::string sql;
    for (const auto& name : names)
        sql += "SHOW CREATE EVENT " + qm::sql::mysqlIdentifier(database) + "." + qm::sql::mysqlIdentifier(name) + ";\n";
    return sql;
}

// Lines are split before anything is unescaped: a raw tab or line feed is then surely a separator,
// as those inside a value are still escaped. A line that lacks seven fields or a CREATE text is
// passed over, which also drops a header line, whose fourth field reads "Create Event".
std::vector<MySQLEvent> mysqlEventsFromOutput(std::string_view output) {
    // The client's batch form: \\, \n, \t and \0 stand for the bytes
    // themselves; fields are separated by tabs, rows by line feeds.
    auto unescaped = [](std::string_view field) {
        std::string out;
        for (std::size_t i = 0; i < field.size(); ++i) {
            if (field[i] != '\\' || i + 1 == field.size()) {
                out.push_back(field[i]);
                continue;
            }
            // The escaped character is consumed together with its backslash, so a doubled
            // backslash followed by n gives a backslash and an n, not a line feed.
            const char next = field[++i];
            out.push_back(next == 'n' ? '\n' : next == 't' ? '\t' : next == '0' ? '\0' : next);
        }
        return out;
    };
    std::vector<MySQLEvent> events;
    for (std::size_t from = 0; from < output.size();) {
        std::size_t end = output.find('\n', from);
        if (end == std::string_view::npos) end = output.size();
        const std::string_view line = output.substr(from, end - from);
        from = end + 1;
        std::vector<std::string> fields;
        for (std::size_t at = 0;;) {
            const std::size_t tab = line.find('\t', at);
            fields.push_back(unescaped(line.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at)));
            if (tab == std::string_view::npos) break;
            at = tab + 1;
        }
        // Event, sql_mode, time_zone, Create Event, character_set_client,
        // collation_connection, Database Collation.
        if (fields.size() != 7 || !fields[3].starts_with("CREATE ")) continue;
        // The event's name is left out because the CREATE text already holds it.
        events.push_back({fields[1], fields[2], fields[3], fields[4], fields[5]});
    }
    return events;
}

// Event bodies contain semicolons, so the client needs another delimiter to send each one whole.
// No events give an empty text.
std::string mysqlEventsSection(const std::vector<MySQLEvent>& events) {
    if (events.empty()) return {};
    // A delimiter no event's text holds, on a line of its own.
    std::string delimiter = "$$";
    // Grows by one character until no event contains it: a body with $$ in it makes the delimiter
    // $$$.
    for (bool held = true; held;) {
        held = std::any_of(events.begin(), events.end(),
                           [&](const MySQLEvent& event) { return event.create.find(delimiter) != std::string::npos; });
        if (held) delimiter += "$";
    }
    // A session setting's value, which holds only names, digits and signs.
    auto value = [](const std::string& text) {
        std::string kept;
        for (const char c : text)
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ',' || c == '+' || c == '-' ||
                c == ':' || c == '/' || c == '.')
                kept.push_back(c);
        return "'" + kept + "'";
    };
    std::string text = "\n--\n-- Events, as SHOW CREATE EVENT tells them\n--\n\n"
                       "SET @QM_OLD_SQL_MODE=@@SQL_MODE, @QM_OLD_TIME_ZONE=@@TIME_ZONE;\n"
                       "SET @QM_OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT, "
                       "@QM_OLD_CHARACTER_SET_RESULTS=@@CHARACTER_SET_RESULTS, "
                       "@QM_OLD_COLLATION_CONNECTION=@@COLLATION_CONNECTION;\n"
                       "SET NAMES utf8mb4;\nDELIMITER " +
                       delimiter + "\n";
    for (const auto& event : events) {
        // The server stores the session's SQL mode and time zone with an event when it is created,
        // so both are set before each CREATE.
        text += "SET SESSION SQL_MODE=" + value(event.sqlMode) + ", TIME_ZONE=" + value(event.timeZone) + delimiter + "\n";
        // The session's character set as the event was made in, where it
        // reads the text's bytes as they are (UTF-8).
        for (const char* same : {"utf8mb4", "utf8mb3", "utf8"})
            if (event.characterSet == same && event.collation.starts_with(event.characterSet + "_"))
                text += "SET NAMES " + value(event.characterSet) + " COLLATE " + value(event.collation) + delimiter + "\n";
        // The delimiter goes on the next line, as a definition that ends in a line comment would
        // otherwise swallow it.
        text += event.create + "\n" + delimiter + "\n";
        // Back to utf8mb4, so that an event whose own character set isn't applied doesn't take
        // over the one before it.
        text += "SET NAMES utf8mb4" + delimiter + "\n";
    }
    // The semicolon has to be the delimiter again before the closing statements, which end in it.
    // SET NAMES changed the client, result and connection character sets, so all of them are put
    // back.
    text += "DELIMITER ;\nSET SQL_MODE=@QM_OLD_SQL_MODE, TIME_ZONE=@QM_OLD_TIME_ZONE;\n"
            "SET CHARACTER_SET_CLIENT=@QM_OLD_CHARACTER_SET_CLIENT, CHARACTER_SET_RESULTS=@QM_OLD_CHARACTER_SET_RESULTS, "
            "COLLATION_CONNECTION=@QM_OLD_COLLATION_CONNECTION;\n";
    return text;
}

}  // namespace qm::backup
