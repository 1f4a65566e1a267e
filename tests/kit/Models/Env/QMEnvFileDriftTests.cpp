#include "Models/Env/QMEnvFileDrift.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Var = QMEnvironmentVariable;
using List = std::vector<Var>;

Var var(std::string key, std::string value, bool enabled = true, std::optional<std::string> comment = std::nullopt) {
    return Var{QMUUID::random(), std::move(key), std::move(value), std::move(comment), enabled};
}

struct DriftCase {
    const char* name;
    List stored;
    std::string file;
    std::vector<std::string> changedKeys;
};

TEST(QMEnvFileDrift, WhichKeysDrift) {
    const std::string quotedValue = "say \"hi\" now";
    const std::vector<DriftCase> cases = {
        {"same value", {var("A", "1")}, "A=1\n", {}},
        {"other value", {var("A", "1")}, "A=2\n", {"A"}},
        {"disabled on both sides, values aside", {var("A", "1", false)}, "# A=2\n", {}},
        {"enabled in the program only", {var("A", "1")}, "# A=1\n", {"A"}},
        {"enabled in the file only", {var("A", "1", false)}, "A=1\n", {"A"}},
        {"the enabled stored entry is in effect", {var("A", "1"), var("A", "9", false)}, "A=1\n", {}},
        {"the last enabled file entry is in effect", {var("A", "1")}, "A=1\nA=2\n# A=1\n", {"A"}},
        {"comments never compare", {var("A", "1", true, "mine")}, "# theirs\nA=1 # inline\n", {}},
        {"stored keys the file lacks", {var("A", "1"), var("B", "2")}, "A=1\n", {}},
        {"quoted value as the program writes it", {var("Q", quotedValue)},
         Var::dotenvFileContents({var("Q", quotedValue)}), {}},
        {"quoted value in single quotes in the file", {var("Q", quotedValue)}, "Q='say \"hi\" now'\n", {}},
        {"the file's own form of the value counts", {var("Q", "a b")}, "Q=a b\n", {}},
        {"a stored value the file cannot hold", {var("M", "two\nlines")}, "M=two\n", {"M"}},
        {"changes in stored order", {var("B", "1"), var("A", "1"), var("B", "x")}, "A=2\nB=2\n", {"B", "A"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QMEnvFileDrift drift(c.stored, Var::parse(c.file));
        EXPECT_EQ(drift.changedKeys(), c.changedKeys);
        EXPECT_TRUE(drift.added.empty());
    }
}

TEST(QMEnvFileDrift, ChangeCarriesTheEntriesInEffect) {
    const List stored = {var("A", "1"), var("A", "5"), var("A", "9", false)};
    const List file = Var::parse("A=2\n# A=3\n");
    QMEnvFileDrift drift(stored, file);
    ASSERT_EQ(drift.changed.size(), 1u);
    EXPECT_EQ(drift.changed[0], (QMEnvFileDrift::Change{"A", stored[1], file[0]}));
}

TEST(QMEnvFileDrift, Added) {
    QMEnvFileDrift drift({var("A", "1")}, Var::parse("A=1\nNEW=1\nOTHER=x\n# NEW=2\n"));
    ASSERT_EQ(drift.added.size(), 3u);
    EXPECT_EQ(drift.added[0].key, "NEW");
    EXPECT_EQ(drift.added[2].value, "2");
    EXPECT_EQ(drift.addedKeys(), (std::vector<std::string>{"NEW", "OTHER"}));
    EXPECT_TRUE(drift.changed.empty());
    EXPECT_FALSE(drift.isEmpty());
    EXPECT_EQ(drift.launchNote(), std::nullopt);

    EXPECT_TRUE(QMEnvFileDrift({var("A", "1")}, {}).isEmpty());
    EXPECT_EQ(QMEnvFileDrift({}, Var::parse("A=1\nB=2\n")).added.size(), 2u);
}

TEST(QMEnvFileDrift, Texts) {
    auto driftOf = [](std::vector<std::string> keys) {
        List stored;
        std::string file;
        for (const auto& k : keys) {
            stored.push_back(var(k, "old"));
            file += k + "=new\n";
        }
        return QMEnvFileDrift(stored, Var::parse(file));
    };
    EXPECT_EQ(driftOf({}).changedSummary(), std::nullopt);
    EXPECT_EQ(driftOf({"A"}).changedSummary(), "A differs from .env");
    EXPECT_EQ(driftOf({"A", "B"}).changedSummary(), "2 values differ from .env — A and B");
    EXPECT_EQ(driftOf({"A", "B", "C"}).changedSummary(), "3 values differ from .env — A, B and C");
    EXPECT_EQ(driftOf({"A", "B", "C", "D"}).changedSummary(), "4 values differ from .env — A, B, C and 1 more");
    EXPECT_EQ(driftOf({"A", "B", "C", "D", "E"}).changedSummary(), "5 values differ from .env — A, B, C and 2 more");

    EXPECT_EQ(driftOf({"DB_HOST"}).launchNote(),
              "[Quillmere] DB_HOST differs from .env. The server gets Quillmere's value, which overrides the file "
              "— use Update from .env in the Environment tab to switch.");
    EXPECT_EQ(driftOf({"A", "B"}).launchNote(),
              "[Quillmere] 2 values differ from .env — A and B. The server gets Quillmere's values, which override "
              "the file — use Update from .env in the Environment tab to switch.");
}

TEST(QMEnvFileDrift, Applied) {
    const List stored = {var("A", "1", true, "keep"), var("B", "2"), var("A", "3", false), var("C", "c")};
    const List file = Var::parse("# A=x\nB=2\nNEW=n # about\n");
    QMEnvFileDrift drift(stored, file);
    ASSERT_EQ(drift.changedKeys(), (std::vector<std::string>{"A"}));

    auto applied = drift.applied(stored, false);
    ASSERT_EQ(applied.size(), stored.size());
    for (std::size_t i : {0u, 2u}) {
        EXPECT_EQ(applied[i].value, "x");
        EXPECT_FALSE(applied[i].isEnabled);
        EXPECT_EQ(applied[i].id, stored[i].id);
        EXPECT_EQ(applied[i].comment, stored[i].comment);
    }
    EXPECT_EQ(applied[1], stored[1]);
    EXPECT_EQ(applied[3], stored[3]);

    auto withAdded = drift.applied(stored, true);
    ASSERT_EQ(withAdded.size(), stored.size() + 1);
    EXPECT_EQ(withAdded.back(), file[2]);
}

}  // namespace
