#include "Models/QMDatabase.hpp"

#include "QMTestSupport.hpp"
#include "Core/QMSupportDirectory.hpp"

#include <gtest/gtest.h>

namespace {
QMDatabase make(QMDatabaseType type, std::string name, std::optional<std::string> user = std::nullopt,
                std::optional<std::string> password = std::nullopt,
                std::optional<std::string> databaseName = std::nullopt, std::string host = "127.0.0.1") {
    return QMDatabase(QMUUID::random(), std::move(name), type, std::nullopt, QMDatabaseStatus::stopped,
                      std::move(host), std::move(user), std::move(password), std::move(databaseName));
}
}  // namespace

TEST(QMDatabase, ConnectionStrings) {
    using T = QMDatabaseType;
    const std::string mask = ":\u2022\u2022\u2022\u2022\u2022\u2022";
    struct Case {
        const char* name;
        QMDatabase db;
        std::string url;
        std::string display;
    };
    const Case cases[] = {
        {"postgres defaults", make(T::postgresql, "app"), "postgresql://postgres@127.0.0.1:5432/app",
         "postgresql://postgres@127.0.0.1:5432/app"},
        {"mysql defaults", make(T::mysql, "app"), "mysql://root@127.0.0.1:3306/app",
         "mysql://root@127.0.0.1:3306/app"},
        {"empty password is none", make(T::postgresql, "app", "shop", ""), "postgresql://shop@127.0.0.1:5432/app",
         "postgresql://shop@127.0.0.1:5432/app"},
        {"password percent-encoded", make(T::postgresql, "app", "shop", "p@s/s:w d"),
         "postgresql://shop:p%40s%2Fs%3Aw%20d@127.0.0.1:5432/app",
         "postgresql://shop" + mask + "@127.0.0.1:5432/app"},
        {"non-ASCII letters stay in the password", make(T::mysql, "app", "root", "\u00E9t\u00E9-1"),
         "mysql://root:\u00E9t\u00E9%2D1@127.0.0.1:3306/app", "mysql://root" + mask + "@127.0.0.1:3306/app"},
        {"databaseName wins", make(T::postgresql, "Shop DB", std::nullopt, std::nullopt, "shop_dev"),
         "postgresql://postgres@127.0.0.1:5432/shop_dev", "postgresql://postgres@127.0.0.1:5432/shop_dev"},
        // Redis: the default login, which takes the password alone.
        {"redis password without a user", make(T::redis, "cache", "u", "p@s s:/"), "redis://default:p%40s%20s%3A%2F@127.0.0.1:6379",
         "redis://default:\u2022\u2022\u2022\u2022\u2022\u2022@127.0.0.1:6379"},
        {"redis without a password", make(T::redis, "cache", "u", ""), "redis://127.0.0.1:6379",
         "redis://127.0.0.1:6379"},
        // Reserved characters in user, host and database cannot redirect the URL.
        {"user with @ and :", make(T::postgresql, "app", "evil@other:1"),
         "postgresql://evil%40other%3A1@127.0.0.1:5432/app", "postgresql://evil%40other%3A1@127.0.0.1:5432/app"},
        {"database with / ? #", make(T::mysql, "a/b?c#d"), "mysql://root@127.0.0.1:3306/a%2Fb%3Fc%23d",
         "mysql://root@127.0.0.1:3306/a%2Fb%3Fc%23d"},
        {"host with / and @", make(T::redis, "r", std::nullopt, std::nullopt, std::nullopt, "h/x@y"),
         "redis://h%2Fx%40y:6379", "redis://h%2Fx%40y:6379"},
        {"ordinary names unchanged", make(T::postgresql, "my-app.v2_test~", "app_user", std::nullopt, std::nullopt,
                                          "localhost"),
         "postgresql://app_user@localhost:5432/my-app.v2_test~", "postgresql://app_user@localhost:5432/my-app.v2_test~"},
        {"bracketed IPv6 host kept", make(T::postgresql, "app", std::nullopt, std::nullopt, std::nullopt, "[::1]"),
         "postgresql://postgres@[::1]:5432/app", "postgresql://postgres@[::1]:5432/app"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.db.connectionString(), c.url) << c.name;
        EXPECT_EQ(c.db.displayConnectionString(), c.display) << c.name;
    }
}

TEST(QMDatabase, SQLiteFileLookup) {
    qmtest::TempStateDir state;
    qmtest::TempDir project;
    const auto stateDir = QMSupportDirectory::url();
    const auto stateFile = stateDir / "sqlite" / "notes.sqlite";

    auto notes = make(QMDatabaseType::sqlite, "notes");
    EXPECT_EQ(notes.port, 0);
    EXPECT_EQ(notes.sqliteFileURL(), stateFile);                    // nothing exists: the state folder's
    EXPECT_EQ(notes.sqliteFileURL(project.path()), stateFile);
    qmtest::writeFile(project / "notes.sqlite", "");
    EXPECT_EQ(notes.sqliteFileURL(project.path()), project / "notes.sqlite");  // the project's file wins
    EXPECT_EQ(notes.connectionString(), "sqlite://" + stateFile.string());  // but never in the URL

    auto absolute = make(QMDatabaseType::sqlite, "ignored", std::nullopt, std::nullopt, "/data/my db");
    EXPECT_EQ(absolute.sqliteFileURL(project.path()), std::filesystem::path("/data/my db"));
    EXPECT_EQ(absolute.connectionString(), "sqlite:///data/my db");

    EXPECT_FALSE(make(QMDatabaseType::postgresql, "app").sqliteFileURL().has_value());
    EXPECT_EQ(qm::dataDirectory(QMDatabaseType::postgresql), stateDir / "postgresql" / "data");
}

TEST(QMDatabase, DefaultPortsAndTexts) {
    const std::pair<QMDatabaseType, std::int64_t> ports[] = {{QMDatabaseType::postgresql, 5432},
                                                             {QMDatabaseType::mysql, 3306},
                                                             {QMDatabaseType::sqlite, 0},
                                                             {QMDatabaseType::redis, 6379}};
    for (auto [type, port] : ports) EXPECT_EQ(make(type, "x").port, port);
    EXPECT_EQ(QMDatabase(QMUUID::random(), "x", QMDatabaseType::postgresql, 5433, QMDatabaseStatus::stopped,
                         "127.0.0.1")
                  .port,
              5433);
    EXPECT_EQ(qm::json::fromText<QMDatabaseType>("postgresql"), QMDatabaseType::postgresql);
    EXPECT_FALSE(qm::json::fromText<QMDatabaseType>("PostgreSQL").has_value());
}

TEST(QMDatabase, SettledKeepsAnErrorUntilRunning) {
    using S = QMDatabaseStatus;
    auto failed = make(QMDatabaseType::postgresql, "app");
    failed.status = S::error;
    failed.errorMessage = "boom";
    for (S s : {S::stopped, S::starting, S::stopping, S::error}) EXPECT_EQ(failed.settled(s), failed);
    auto recovered = failed.settled(S::running);
    EXPECT_EQ(recovered.status, S::running);
    EXPECT_FALSE(recovered.errorMessage.has_value());

    auto running = make(QMDatabaseType::postgresql, "app");
    running.status = S::running;
    running.errorMessage = "stale";
    auto broken = running.settled(S::error);
    EXPECT_EQ(broken.status, S::error);
    EXPECT_EQ(broken.errorMessage, "stale");
}

TEST(QMDatabase, HostsAreHostNamesOrIPLiterals) {
    for (const char* host : {"127.0.0.1", "localhost", "db.example.test", "db.example.test.", "::1", "[::1]",
                             "fe80::1", "pg_primary", "a-b.c", "10.0.0.255"})
        EXPECT_TRUE(QMDatabase::isValidHost(host)) << host;
    for (const char* host : {"", "127.0.0.1; rm -rf ~", "$(id)", "-oProxyCommand=x", "a b", "db..example", ".db",
                             "-db.example", "db-.example", "[not-ip]", "host'quote", "db/example", "a\nb",
                             "h\u00e9bergeur.test"})
        EXPECT_FALSE(QMDatabase::isValidHost(host)) << host;
    EXPECT_FALSE(QMDatabase::isValidHost(std::string(64, 'a') + ".test"));
    EXPECT_TRUE(QMDatabase::isValidHost(std::string(63, 'a') + ".test"));

    // SQLite files have no host to check.
    QMDatabase notes(QMUUID::random(), "notes", QMDatabaseType::sqlite, std::nullopt, QMDatabaseStatus::stopped, "");
    EXPECT_TRUE(notes.hasUsableHost());
    QMDatabase shop(QMUUID::random(), "shop", QMDatabaseType::postgresql, std::nullopt, QMDatabaseStatus::stopped, "");
    EXPECT_FALSE(shop.hasUsableHost());
}
