#pragma once

// A table of a browsed database by its identity: for PostgreSQL its schema
// and its name, for other engines its name alone. The two travel apart and
// are quoted apart, so that a table named "a.b" in public and a table "b" in
// schema "a" stay two tables, whatever the list shows for them.

#include <string>
#include <utility>

struct QMTableName {
    // PostgreSQL: the table's schema, empty for public; other engines: empty.
    std::string schema;
    std::string name;

    QMTableName() = default;
    // A table of the public schema (or of an engine without schemas).
    QMTableName(std::string name) : name(std::move(name)) {}
    QMTableName(const char* name) : name(name) {}
    QMTableName(std::string schema, std::string name) : schema(std::move(schema)), name(std::move(name)) {}

    // How the table list shows it: the name, after its schema and a dot
    // outside public. Never read back as a name.
    std::string shown() const { return schema.empty() ? name : schema + "." + name; }

    bool operator==(const QMTableName&) const = default;
};
