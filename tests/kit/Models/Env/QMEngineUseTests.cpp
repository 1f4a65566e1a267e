#include "Models/Env/QMEngineUse.hpp"

#include "Core/QMPreferenceStore.hpp"
#include "QMMemoryPreferenceStore.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using Type = QMDatabaseType;
using Status = QMDatabaseStatus;

QMDatabase db(Type type, Status status = Status::stopped, std::int64_t port = 0, std::string name = "db") {
    return QMDatabase(QMUUID::random(), std::move(name), type, port ? std::optional(port) : std::nullopt, status,
                      "127.0.0.1");
}

std::vector<QMUUID> ids(const std::vector<QMDatabase>& list) {
    std::vector<QMUUID> out;
    for (const auto& d : list) out.push_back(d.id);
    return out;
}

TEST(QMEngineUse, GroupsInOrderOfFirstAppearance) {
    const std::vector<QMDatabase> list = {db(Type::redis), db(Type::postgresql), db(Type::redis)};
    auto engines = QMEngineUse::engines(list);
    ASSERT_EQ(engines.size(), 2u);
    EXPECT_EQ(engines[0].id(), Type::redis);
    EXPECT_EQ(ids(engines[0].databases), (std::vector<QMUUID>{list[0].id, list[2].id}));
    EXPECT_EQ(engines[1].type, Type::postgresql);
    EXPECT_EQ(ids(engines[1].databases), (std::vector<QMUUID>{list[1].id}));
    EXPECT_TRUE(QMEngineUse::engines({}).empty());
}

TEST(QMEngineUse, AggregateStatus) {
    struct Case {
        std::vector<Status> statuses;
        Status expected;
    };
    const std::vector<Case> cases = {
        {{Status::running, Status::error}, Status::running},
        {{Status::stopped, Status::error}, Status::error},
        {{Status::running, Status::stopping}, Status::stopping},
        {{Status::stopping, Status::starting}, Status::starting},
        {{Status::stopped, Status::stopped}, Status::stopped},
        {{}, Status::stopped},
    };
    for (const auto& c : cases) {
        QMEngineUse::Engine engine{Type::postgresql, {}};
        for (auto s : c.statuses) engine.databases.push_back(db(Type::postgresql, s));
        EXPECT_EQ(engine.status(), c.expected) << qm::json::toText(c.expected);
    }
}

TEST(QMEngineUse, RepresentativeAndPort) {
    QMEngineUse::Engine pg{Type::postgresql, {db(Type::postgresql, Status::stopped, 5432),
                                              db(Type::postgresql, Status::stopped, 5433)}};
    EXPECT_EQ(pg.port(), 5432);
    EXPECT_EQ(pg.representative(), pg.databases[0]);
    pg.databases[1].status = Status::running;
    EXPECT_EQ(pg.port(), 5433);
    EXPECT_EQ(pg.representative(), pg.databases[1]);
    EXPECT_TRUE(pg.hasServer());

    QMEngineUse::Engine sqlite{Type::sqlite, {db(Type::sqlite), db(Type::sqlite, Status::running)}};
    EXPECT_FALSE(sqlite.hasServer());
    EXPECT_EQ(sqlite.port(), std::nullopt);
    EXPECT_EQ(sqlite.representative(), sqlite.databases[1]);

    QMEngineUse::Engine empty{Type::redis, {}};
    EXPECT_EQ(empty.port(), std::nullopt);
    EXPECT_EQ(empty.representative(), std::nullopt);
}

TEST(QMEngineUse, DatabasesSharingAnEngine) {
    const std::vector<QMDatabase> list = {db(Type::postgresql), db(Type::sqlite), db(Type::postgresql),
                                          db(Type::mysql)};
    EXPECT_EQ(ids(QMEngineUse::databases(list[0], list)), (std::vector<QMUUID>{list[0].id, list[2].id}));

    auto outsideSQLite = db(Type::sqlite);
    EXPECT_EQ(ids(QMEngineUse::databases(outsideSQLite, list)), (std::vector<QMUUID>{outsideSQLite.id}));
    EXPECT_EQ(ids(QMEngineUse::databases(list[1], list)), (std::vector<QMUUID>{list[1].id}));

    auto outsidePostgres = db(Type::postgresql);
    EXPECT_EQ(ids(QMEngineUse::databases(outsidePostgres, list)), (std::vector<QMUUID>{list[0].id, list[2].id}));
}

TEST(QMEngineUse, ProjectsUsingAnEngine) {
    const std::vector<QMDatabase> list = {db(Type::postgresql), db(Type::redis), db(Type::sqlite)};
    auto project = [](std::string name, std::optional<QMUUID> database, std::optional<QMUUID> redis) {
        QMProject p;
        p.id = QMUUID::random();
        p.name = std::move(name);
        p.databaseID = database;
        p.redisID = redis;
        return p;
    };
    const std::vector<QMProject> projects = {
        project("pg", list[0].id, std::nullopt),
        project("redis only", std::nullopt, list[1].id),
        project("both", list[0].id, list[1].id),
        project("unknown id", QMUUID::random(), std::nullopt),
        project("sqlite", list[2].id, std::nullopt),
        project("nothing", std::nullopt, std::nullopt),
    };
    auto names = [](const std::vector<QMProject>& ps) {
        std::vector<std::string> out;
        for (const auto& p : ps) out.push_back(p.name);
        return out;
    };
    EXPECT_EQ(names(QMEngineUse::projects(Type::postgresql, projects, list)),
              (std::vector<std::string>{"pg", "both"}));
    EXPECT_EQ(names(QMEngineUse::projects(Type::redis, projects, list)),
              (std::vector<std::string>{"redis only", "both"}));
    EXPECT_TRUE(QMEngineUse::projects(Type::sqlite, projects, list).empty());
    EXPECT_TRUE(QMEngineUse::projects(Type::mysql, projects, list).empty());
}

using MemoryStore = qmtest::MemoryPreferenceStore;

TEST(QMEngineUse, StartsAtLoginOnlyForABoolean) {
    EXPECT_EQ(QMEngineUse::startAtLoginKey, "qm.autoStartDatabases");
    MemoryStore store;
    EXPECT_FALSE(QMEngineUse::startsAtLogin(store));
    const std::vector<std::pair<QMPreferenceStore::Value, bool>> cases = {
        {true, true}, {false, false}, {"true", false}, {1, false}, {QMPreferenceStore::Value::array({true}), false},
    };
    for (const auto& [value, expected] : cases) {
        store.set(value, "qm.autoStartDatabases");
        EXPECT_EQ(QMEngineUse::startsAtLogin(store), expected) << value.dump();
    }
}

}  // namespace
