#pragma once

// What a backup adds to the text the engine's dump program writes, where
// that text alone would not bring the database back as it was:
//
// - PostgreSQL: pg_dump (without --create) leaves out the settings made with
//   ALTER DATABASE … SET (search_path, TimeZone, an application's own
//   settings that row-level security policies read). The backup ends with a
//   code block that gives the restored database exactly the dumped one's
//   settings, whatever its name is there; one that the restoring login may
//   not make (an application's own setting needs a superuser since
//   PostgreSQL 15) goes into the table quillmere_restore.settings, which the
//   restore's administrator judges (as the restore's own login reads it)
//   and makes; so do the logins' settings in the database, which go into
//   quillmere_restore.role_settings.
// - MySQL: the server writes a FLOAT with six significant digits, so
//   123456.789 comes back as 123457. The rows of tables with FLOAT columns
//   are written by the backup itself, each FLOAT as the DOUBLE that holds the
//   same value (which a FLOAT column takes back exactly) and every other
//   value as the server's own bytes or text in hexadecimal; mysqldump writes
//   everything else, and the triggers come after all rows.
// - MySQL events: mysqldump --events never ends on an event whose text holds
//   ";;"; the backup (and the restore's own account of a database) reads each
//   event with SHOW CREATE EVENT and writes it here, with the session it was
//   made in, after a delimiter its text doesn't hold.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::backup {

// --- PostgreSQL ---

// The elements of a setting that holds a list (search_path and the like), as
// PostgreSQL keeps it: separated by commas, each bare or in double quotes.
std::vector<std::string> settingList(std::string_view value);

// What follows SET in ALTER … SET for a setting "name=value" as
// pg_db_role_setting holds it: the name's parts quoted, a list (search_path
// and the like) as its quoted elements, any other value as one literal.
// None when it has no name.
std::optional<std::string> postgresSettingClause(std::string_view setting);

// A login's settings in the database (ALTER ROLE … IN DATABASE … SET).
struct RoleSettings {
    std::string role;
    std::vector<std::string> settings;  // "name=value"
};

// The code block that resets the current database's settings and makes
// `settings` ("name=value", as pg_db_role_setting holds them) its own. The
// logins' settings in the database (`roleSettings`), which only the
// restore's administrator may make, go into quillmere_restore.role_settings.
std::string postgresSettingsSection(const std::vector<std::string>& settings,
                                    const std::vector<RoleSettings>& roleSettings = {});

// --- MySQL ---

struct MySQLColumn {
    std::string name;
    std::string dataType;  // information_schema.COLUMNS.DATA_TYPE, lower case
    bool generated = false;
    bool fixedDecimals = false;  // FLOAT(M,D): written exactly by the server itself
};

// Whether the table's rows need writing by the backup: it has a FLOAT column
// without fixed decimals.
bool needsExactRows(const std::vector<MySQLColumn>& columns);

// The query that answers one line per row: the row as it goes between the
// parentheses of VALUES. None when a column has a type this doesn't know
// (the table is then left to mysqldump).
std::optional<std::string> mysqlRowQuery(std::string_view table, const std::vector<MySQLColumn>& columns);

// The INSERT statement head for the table's stored columns.
std::string mysqlInsertHead(std::string_view table, const std::vector<MySQLColumn>& columns);

// The lines that set the session up for the rows and put it back after.
std::string mysqlRowsPrologue();
std::string mysqlRowsEpilogue();

// --- MySQL events ---

struct MySQLEvent {
    std::string sqlMode;
    std::string timeZone;
    std::string create;  // CREATE DEFINER=… EVENT …, as the server tells it
    std::string characterSet;
    std::string collation;
    bool operator==(const MySQLEvent&) const = default;
};

// The statements that answer one line per event of the database (names as
// information_schema.EVENTS holds them): SHOW CREATE EVENT of each.
std::string mysqlShowCreateEvents(std::string_view database, const std::vector<std::string>& names);
// The query that answers the database's event names, each in hexadecimal.
std::string mysqlEventNamesQuery(std::string_view database);
// The events in the client's batch output (escaped, without column names)
// of those statements; a line that isn't one is left out.
std::vector<MySQLEvent> mysqlEventsFromOutput(std::string_view output);
// The lines that make the events again in the current database (nothing
// when there are none).
std::string mysqlEventsSection(const std::vector<MySQLEvent>& events);

}  // namespace qm::backup
