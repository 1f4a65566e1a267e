/*
 * Composes the SQL text for creating logins and databases and for changing their owner; nothing
 * here talks to an engine. Plain quoting helpers come first, and the statement builders put each
 * name and password through them. The PostgreSQL builders wrap their logic in an anonymous code
 * block made by codeBlock, because conditions and loops need one, while the MariaDB builder
 * returns a plain list of statements.
 */
#include "Services/Databases/Engines/QMDatabaseSQL.hpp"

#include "Services/Databases/Engines/QMEngineAdmin.hpp"

namespace {

// Doubles the quote character inside the text and puts one at each end: a"b with a double quote
// becomes "a""b". Empty text gives just the two quotes.
std::string quotedWith(std::string_view text, char quote) {
    std::string result(1, quote);
    for (const char c : text) {
        result += c;
        if (c == quote) result += quote;
    }
    result += quote;
    return result;
}

}  // namespace

namespace qm::sql {

std::string postgresIdentifier(std::string_view text) { return quotedWith(text, '"'); }
std::string postgresLiteral(std::string_view text) { return quotedWith(text, '\''); }
std::string mysqlIdentifier(std::string_view text) { return quotedWith(text, '`'); }

std::string mysqlLiteral(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        escaped += c;
        if (c == '\\') escaped += c;
    }
    return quotedWith(escaped, '\'');
}

// The name my_app becomes my\_app; left as it is, the grant would cover myXapp as well. The result
// is still unquoted and has to pass through mysqlIdentifier.
std::string mysqlGrantPattern(std::string_view name) {
    std::string pattern;
    for (const char c : name) {
        if (c == '\\' || c == '_' || c == '%') pattern += '\\';
        pattern += c;
    }
    return pattern;
}

namespace {

// An anonymous code block. Its dollar quote must not occur inside it: "$$"
// as usual, or when a value holds that, the first of $q1$, $q2$, ... that
// does not.
std::string codeBlock(const std::string& declarations, const std::string& body) {
    std::string tag = "$$";
    // A password that holds "$$" moves the tag on to "$q1$", and one that holds both moves it to
    // "$q2$". The search covers declarations and body together, as both stand between the tags.
    for (int n = 1; (declarations + body).find(tag) != std::string::npos; ++n) tag = "$q" + std::to_string(n) + "$";
    return "DO " + tag + declarations + " BEGIN" + body + "END " + tag + ";";
}

}  // namespace

std::string postgresEnsureRoleSQL(std::string_view role, const std::optional<std::string>& password) {
    // An empty password counts as none. An existing role is then altered with plain LOGIN, which
    // leaves the password it has in place.
    const std::string login =
        password && !password->empty() ? "LOGIN PASSWORD " + postgresLiteral(*password) : std::string("LOGIN");
    const std::string body = "\n  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = " + postgresLiteral(role) +
                             ") THEN\n    CREATE ROLE " + postgresIdentifier(role) + " " + login +
                             ";\n  ELSE\n    ALTER ROLE " + postgresIdentifier(role) + " " + login + ";\n  END IF;\n";
    return codeBlock("", body);
}

std::string postgresHandOverSQL(std::string_view from, std::string_view to, bool fromIsAdministrator) {
    const std::string oldName = postgresLiteral(from);
    const std::string newName = postgresLiteral(to);
    std::string body = "\n  EXECUTE format('ALTER DATABASE %I OWNER TO %I', current_database(), " + newName + ");";
    // A restore gives the database's objects to a role of its own (no
    // login) when its login reaches other databases: the new login becomes
    // its member (a superuser has its rights anyway), the old one no longer is.
    body += "\n  FOR objects IN SELECT r.rolname FROM pg_roles r WHERE r.rolname LIKE 'qm\\_objects\\_%' AND NOT "
            "r.rolcanlogin AND (EXISTS (SELECT FROM pg_class c WHERE c.relowner = r.oid) OR EXISTS (SELECT FROM pg_proc "
            "p WHERE p.proowner = r.oid) OR EXISTS (SELECT FROM pg_namespace n WHERE n.nspowner = r.oid)) LOOP"
            "\n    IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = " + newName + " AND rolsuper) THEN"
            "\n      EXECUTE format('GRANT %I TO %I', objects, " + newName + ");\n    END IF;"
            "\n    IF EXISTS (SELECT FROM pg_auth_members m JOIN pg_roles o ON o.oid = m.member JOIN pg_roles g ON g.oid "
            "= m.roleid WHERE g.rolname = objects AND o.rolname = " + oldName + ") AND " + oldName + " <> " + newName +
            " THEN\n      EXECUTE format('REVOKE %I FROM %I', objects, " + oldName + ");\n    END IF;\n  END LOOP;";
    // By this point the database has its new owner and the memberships are changed. A role that no
    // longer exists has no objects left to hand over, so the block ends there.
    body += "\n  SELECT oid INTO old FROM pg_roles WHERE rolname = " + oldName + ";";
    body += "\n  IF old IS NULL THEN RETURN; END IF;";
    if (!fromIsAdministrator) {
        // REASSIGN OWNED also hands over the other databases the old login
        // owns: they are given back to it.
        body += "\n  SELECT coalesce(array_agg(datname), '{}') INTO others FROM pg_database"
                "\n    WHERE datdba = old AND datname <> current_database();"
                "\n  EXECUTE format('REASSIGN OWNED BY %I TO %I', " + oldName + ", " + newName + ");"
                "\n  FOREACH name IN ARRAY others LOOP"
                "\n    EXECUTE format('ALTER DATABASE %I OWNER TO %I', name, " + oldName + ");"
                "\n  END LOOP;\n";
        // The block has to declare each variable its body uses; objects belongs to the part shared
        // with the administrator's block.
        return codeBlock("\nDECLARE old oid; others text[]; name text; objects name;", body);
    }
    // The administrator owns the system's own objects as well, which can't
    // change hands: only what was made in this database (past the system's
    // first object number, 16384), not belonging to an extension, goes.
    const std::string made = " >= 16384 AND NOT EXISTS (SELECT FROM pg_depend d WHERE d.objid = ";
    const std::string own = " AND d.deptype = 'e')";
    // Each branch yields the words that follow ALTER, such as "TABLE orders" or "ROUTINE
    // f(integer)", and the loop runs one statement for each. The casts to regclass, regprocedure
    // and regtype print names already quoted where needed, so they are inserted with %s. Array
    // types (typelem not 0) are left out, since they follow their element type.
    body += "\n  FOR item IN SELECT format('SCHEMA %I', n.nspname) AS what FROM pg_namespace n"
            "\n      WHERE n.nspowner = old AND n.oid" + made + "n.oid AND d.classid = 'pg_namespace'::regclass" + own +
            "\n    UNION ALL SELECT format('%s %s', CASE c.relkind WHEN 'v' THEN 'VIEW' WHEN 'm' THEN"
            " 'MATERIALIZED VIEW' WHEN 'f' THEN 'FOREIGN TABLE' WHEN 'S' THEN 'SEQUENCE' WHEN 'c' THEN 'TYPE'"
            " ELSE 'TABLE' END, c.oid::regclass) FROM pg_class c"
            "\n      WHERE c.relowner = old AND c.relkind IN ('r', 'p', 'v', 'm', 'f', 'S', 'c') AND c.oid" + made +
            "c.oid AND d.classid = 'pg_class'::regclass" + own +
            // A sequence of a column's (serial, identity) goes with its table.
            "\n      AND NOT (c.relkind = 'S' AND EXISTS (SELECT FROM pg_depend d WHERE d.classid = "
            "'pg_class'::regclass AND d.objid = c.oid AND d.refclassid = 'pg_class'::regclass AND d.deptype IN "
            "('a', 'i')))"
            "\n    UNION ALL SELECT format('ROUTINE %s', p.oid::regprocedure) FROM pg_proc p"
            "\n      WHERE p.proowner = old AND p.oid" + made + "p.oid AND d.classid = 'pg_proc'::regclass" + own +
            "\n    UNION ALL SELECT format('%s %s', CASE t.typtype WHEN 'd' THEN 'DOMAIN' ELSE 'TYPE' END, "
            "t.oid::regtype) FROM pg_type t"
            "\n      WHERE t.typowner = old AND t.typtype IN ('b', 'd', 'e', 'r') AND t.typelem = 0 AND t.oid" + made +
            "t.oid AND d.classid = 'pg_type'::regclass" + own +
            "\n    UNION ALL SELECT format('LARGE OBJECT %s', l.oid) FROM pg_largeobject_metadata l"
            " WHERE l.lomowner = old"
            "\n  LOOP"
            "\n    EXECUTE format('ALTER %s OWNER TO %I', item.what, " + newName + ");"
            "\n  END LOOP;\n";
    return codeBlock("\nDECLARE old oid; item record; objects name;", body);
}

std::string mysqlCreateDatabaseSQL(std::string_view name, const std::optional<std::string>& username,
                                   const std::optional<std::string>& password) {
    const std::string user = username.value_or(std::string(QMEngineAdmin::userName));
    const std::string pw = password.value_or("");
    std::string sql = "CREATE DATABASE IF NOT EXISTS " + mysqlIdentifier(name) + ";";
    // For the administrator without a password the database is all that is created, and its
    // account stays untouched.
    if (user != QMEngineAdmin::userName || !pw.empty()) {
        const std::string account = mysqlLiteral(user) + "@'%'";
        sql += "\nCREATE USER IF NOT EXISTS " + account + " IDENTIFIED BY " + mysqlLiteral(pw) + ";";
        // CREATE USER IF NOT EXISTS leaves an existing account as it is, so the password is set
        // again here for an account that was there before.
        sql += "\nALTER USER " + account + " IDENTIFIED BY " + mysqlLiteral(pw) + ";";
        sql += "\nGRANT ALL PRIVILEGES ON " + mysqlIdentifier(mysqlGrantPattern(name)) + ".* TO " + account + ";";
        sql += "\nFLUSH PRIVILEGES;";
    }
    return sql;
}

}  // namespace qm::sql
