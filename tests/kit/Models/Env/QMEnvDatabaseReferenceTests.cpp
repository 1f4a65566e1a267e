#include "Models/Env/QMEnvDatabaseReference.hpp"
#include "Models/QMDatabase.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Ref = QMEnvDatabaseReference;
using Type = QMDatabaseType;
using Vars = std::vector<QMEnvironmentVariable>;

[[maybe_unused]] std::ostream& operator<<(std::ostream& os, const Ref& r) {
    return os << "(" << qm::json::toText(r.type) << ", [" << r.name << "], [" << r.host << "], " << r.port << ", "
              << r.username.value_or("<none>") << ", " << r.password.value_or("<none>") << ")";
}

Vars env(std::vector<std::pair<std::string, std::string>> pairs) {
    Vars out;
    for (auto& [k, v] : pairs) out.push_back({QMUUID::random(), k, v, std::nullopt, true});
    return out;
}

struct Case {
    const char* name;
    Vars variables;
    std::vector<Ref> expected;
};

const std::optional<std::string> none = std::nullopt;

TEST(QMEnvDatabaseReference, Detect) {
    const Ref localApp{Type::postgresql, "app", "localhost", 5432, none, none};
    Vars disabledURL = env({{"DATABASE_URL", "postgres://localhost/app"}});
    disabledURL[0].isEnabled = false;
    Vars laterDisabled = env({{"DATABASE_URL", "postgres://localhost/app"}, {"DATABASE_URL", "mysql://h/other"}});
    laterDisabled[1].isEnabled = false;

    const std::vector<Case> cases = {
        {"nothing", {}, {}},
        {"postgres", env({{"DATABASE_URL", "postgres://localhost:5432/app"}}), {localApp}},
        {"postgresql scheme", env({{"DATABASE_URL", "postgresql://localhost:5432/app"}}), {localApp}},
        {"scheme in capitals", env({{"DATABASE_URL", "POSTGRES://localhost/app"}}), {localApp}},
        {"DB_PORT", env({{"DATABASE_URL", "postgres://localhost:5432/app"}, {"DB_PORT", "5433"}}),
         {{Type::postgresql, "app", "localhost", 5433, none, none}}},
        {"DB_PORT that is no integer", env({{"DATABASE_URL", "postgres://localhost:5432/app"}, {"DB_PORT", "54x"}}),
         {localApp}},
        {"credentials percent-decoded",
         env({{"DATABASE_URL", "postgres://us%40er:p%3Ass@db.example:6000/my%20db"}}),
         {{Type::postgresql, "my db", "db.example", 6000, "us@er", "p:ss"}}},
        {"overrides win when not empty",
         env({{"DATABASE_URL", "postgres://u:p@localhost/app"}, {"DB_USERNAME", "admin"}, {"DB_USER", "ignored"},
              {"DB_PASSWORD", "secret"}, {"DB_NAME", "other"}}),
         {{Type::postgresql, "other", "localhost", 5432, "admin", "secret"}}},
        {"DB_USER when DB_USERNAME is empty",
         env({{"DATABASE_URL", "postgres://u:p@localhost/app"}, {"DB_USERNAME", ""}, {"DB_USER", "second"},
              {"DB_PASSWORD", ""}}),
         {{Type::postgresql, "app", "localhost", 5432, "second", "p"}}},
        {"mysql default port", env({{"DATABASE_URL", "mysql://localhost/shop"}}),
         {{Type::mysql, "shop", "localhost", 3306, none, none}}},
        {"no database name", env({{"DATABASE_URL", "postgres://localhost"}}), {}},
        {"empty database name", env({{"DATABASE_URL", "postgres://localhost/"}}), {}},
        {"DB_NAME supplies the name", env({{"DATABASE_URL", "postgres://localhost/"}, {"DB_NAME", "n"}}),
         {{Type::postgresql, "n", "localhost", 5432, none, none}}},
        {"empty DB_NAME does not", env({{"DATABASE_URL", "postgres://localhost"}, {"DB_NAME", ""}}), {}},
        {"no host in the URL", env({{"DATABASE_URL", "postgres:app"}}),
         {{Type::postgresql, "app", "localhost", 5432, none, none}}},
        // SQLite: the file's base name, and the file as the URL names it.
        {"sqlite", env({{"DATABASE_URL", "sqlite:///data/app.sqlite"}}),
         {{Type::sqlite, "app", "", 0, none, none, "/data/app.sqlite"}}},
        {"file without slash", env({{"DATABASE_URL", "file:db.sqlite"}}),
         {{Type::sqlite, "file:db", "", 0, none, none, "db.sqlite"}}},
        {"sqlite3 suffix", env({{"DATABASE_URL", "sqlite://x/db.sqlite3"}}),
         {{Type::sqlite, "db3", "", 0, none, none, "x/db.sqlite3"}}},
        // The name is the URL's last part as it stands; the file leaves the query out.
        {"a query after the file", env({{"DATABASE_URL", "sqlite:///app/db.sqlite?mode=rwc"}}),
         {{Type::sqlite, "db?mode=rwc", "", 0, none, none, "/app/db.sqlite"}}},
        {"sqlite name empties out", env({{"DATABASE_URL", "sqlite:///.sqlite"}}), {}},
        {"driver prefix", env({{"DATABASE_URL", "jdbc:postgresql://localhost/app"}}), {}},
        {"unknown scheme", env({{"DATABASE_URL", "mongodb://localhost/app"}}), {}},
        {"unparsable URL", env({{"DATABASE_URL", "postgres://local host/app"}}), {}},
        {"DB_HOST alone", env({{"DB_HOST", "localhost"}, {"DB_NAME", "app"}}), {}},
        {"empty DB_HOST", env({{"DATABASE_URL", "postgres://remote/app"}, {"DB_HOST", ""}}),
         {{Type::postgresql, "app", "", 5432, none, none}}},
        {"disabled DATABASE_URL", disabledURL, {}},
        {"disabled later entry is ignored", laterDisabled, {localApp}},
        {"lower-case key", env({{"database_url", "postgres://localhost/app"}}), {localApp}},
        {"redis", env({{"REDIS_URL", "redis://127.0.0.1:6380/2"}}), {{Type::redis, "", "127.0.0.1", 6380, none, none}}},
        {"redis password", env({{"REDIS_URL", "rediss://:pw@cache:7000"}}), {{Type::redis, "", "cache", 7000, none, "pw"}}},
        {"redis password of the default login", env({{"REDIS_URL", "redis://default:p%40w%3A@cache:7000"}}),
         {{Type::redis, "", "cache", 7000, none, "p@w:"}}},
        {"REDIS_PASSWORD wins", env({{"REDIS_URL", "redis://:pw@h"}, {"REDIS_PASSWORD", "other"}}),
         {{Type::redis, "", "h", 6379, none, "other"}}},
        {"empty REDIS_PASSWORD does not", env({{"REDIS_URL", "redis://:pw@h"}, {"REDIS_PASSWORD", ""}}),
         {{Type::redis, "", "h", 6379, none, "pw"}}},
        {"REDIS_HOST and REDIS_PORT",
         env({{"REDIS_URL", "redis://h:1"}, {"REDIS_HOST", "other"}, {"REDIS_PORT", "+6390"}}),
         {{Type::redis, "", "other", 6390, none, none}}},
        {"other redis scheme", env({{"REDIS_URL", "http://localhost:6379"}}), {}},
        {"REDIS_HOST alone", env({{"REDIS_HOST", "localhost"}}), {}},
        {"both, SQL first", env({{"REDIS_URL", "redis://localhost"}, {"DATABASE_URL", "postgres://localhost/app"}}),
         {localApp, {Type::redis, "", "localhost", 6379, none, none}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Ref::detect(c.variables), c.expected);
    }
}

TEST(QMEnvDatabaseReference, IsLocalHost) {
    for (const char* host : {"LOCALHOST", "localhost", "::1", "0.0.0.0", "", "127.0.0.1"})
        EXPECT_TRUE((Ref{Type::postgresql, "a", host, 1, none, none}.isLocalHost())) << host;
    for (const char* host : {"db.local", "127.0.0.2", "[::1]"})
        EXPECT_FALSE((Ref{Type::postgresql, "a", host, 1, none, none}.isLocalHost())) << host;
    auto ipv6 = Ref::detect(env({{"DATABASE_URL", "postgres://[::1]:5432/app"}}));
    ASSERT_EQ(ipv6.size(), 1u);
    EXPECT_EQ(ipv6[0].host, "::1");
    EXPECT_TRUE(ipv6[0].isLocalHost());
}

}  // namespace

// A record's connection URL, as the .env file gets it, reads back byte for
// byte: names and passwords in any script, with marks, on every engine.
TEST(QMEnvDatabaseReference, WhatARecordWritesReadsBackWhole) {
    const std::string name = "caf\u00E9_\u6570\u636E";
    const std::string user = "j\u00FCrgen";
    const std::string password = "p\u00E4ss w\u00F6rd:@/\u20AC\U0001F600%";
    for (const auto type : {Type::postgresql, Type::mysql, Type::redis}) {
        QMDatabase record(QMUUID::random(), name, type, 6000, QMDatabaseStatus::stopped, "localhost");
        record.password = password;
        if (type != Type::redis) record.username = user;
        const auto key = type == Type::redis ? "REDIS_URL" : "DATABASE_URL";
        const auto found = Ref::detect(env({{key, record.connectionString()}}));
        SCOPED_TRACE(record.connectionString());
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].password, password);
        EXPECT_EQ(found[0].port, 6000);
        if (type != Type::redis) {
            EXPECT_EQ(found[0].name, name);
            EXPECT_EQ(found[0].username, user);
        }
    }
}
