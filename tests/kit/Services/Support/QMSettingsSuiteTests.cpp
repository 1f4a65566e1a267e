/*
 * Pins down how a settings suite kept in one JSON file stores, converts, shares and protects its
 * values. Each test gets a fresh scratch folder from the fixture, and several open a second suite
 * on the same path, so that a value has to travel through the file and not just through one
 * object's memory. The later tests damage or block the file first: content that can't be read must
 * survive beside the new file, and a write that can't be done must still be visible in the suite
 * that made it.
 */
#include "Services/Support/QMSettingsSuite.hpp"

#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using Json = nlohmann::json;

namespace {
struct SuiteFixture : ::testing::Test {
    qmtest::TempDir dir;
    // Built from dir, so it has to be declared after it. The Quillmere folder does not exist yet;
    // the suite's first write creates it.
    std::filesystem::path file = dir / "Quillmere" / "suite.json";
};
}  // namespace

TEST_F(SuiteFixture, ValuesKeepTheirJSONType) {
    QMSettingsSuite suite(file);
    EXPECT_FALSE(suite.object("qm.mailEnabled").has_value());
    EXPECT_FALSE(suite.boolForKey("qm.mailEnabled"));
    EXPECT_EQ(suite.doubleForKey("qm.interval"), 0.0);

    suite.set(Json(true), "qm.flag");
    suite.set(Json("true"), "qm.text");
    suite.set(Json(2), "qm.count");
    suite.set(Json(2.5), "qm.ratio");
    // The JSON library takes a list of pairs that start with strings as an object, here {"a": 1}.
    suite.set(Json{{"a", 1}}, "qm.object");

    QMSettingsSuite reopened(file);  // a fresh reader sees the same types
    EXPECT_EQ(reopened.object("qm.flag"), Json(true));
    EXPECT_TRUE(reopened.object("qm.flag")->is_boolean());
    EXPECT_TRUE(reopened.object("qm.text")->is_string());
    EXPECT_TRUE(reopened.object("qm.count")->is_number_integer());
    EXPECT_EQ(reopened.object("qm.ratio"), Json(2.5));
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(reopened.object("qm.object"), (Json{{"a", 1}}));

    // An empty optional, removeObject and a JSON null all remove the key, and the older suite
    // object sees each removal.
    reopened.set(std::nullopt, "qm.flag");
    reopened.removeObject("qm.text");
    reopened.set(Json(nullptr), "qm.count");
    EXPECT_FALSE(suite.object("qm.flag").has_value());
    EXPECT_FALSE(suite.object("qm.text").has_value());
    EXPECT_FALSE(suite.object("qm.count").has_value());
    EXPECT_EQ(suite.dictionaryRepresentation(), (Json{{"qm.object", {{"a", 1}}}, {"qm.ratio", 2.5}}));
}

TEST_F(SuiteFixture, TypedReadsConvertLikeTheSettingsOfTheDesktop) {
    QMSettingsSuite suite(file);
    struct Case {
        Json stored;
        bool asBool;
        double asDouble;
        std::int64_t asInteger;
        std::optional<std::string> asString;
    };
    // Text can count as true and still be 0 as a number, as "YES" does. "2.5" parses, and its
    // integer form drops the fraction to give 2; 0.25 gives integer 0 but is still true. Numbers
    // have a string form, booleans don't.
    const Case cases[] = {
        {true, true, 1, 1, std::nullopt},
        {false, false, 0, 0, std::nullopt},
        {"true", true, 0, 0, "true"},
        {"YES", true, 0, 0, "YES"},
        {"no", false, 0, 0, "no"},
        {"2.5", true, 2.5, 2, "2.5"},
        {3, true, 3, 3, "3"},
        {0.25, true, 0.25, 0, "0.25"},
        {Json::array({1}), false, 0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.dump());
        // Every row reuses the one key, so each set replaces the value and type of the row before.
        suite.set(c.stored, "k");
        EXPECT_EQ(suite.boolForKey("k"), c.asBool);
        EXPECT_EQ(suite.doubleForKey("k"), c.asDouble);
        EXPECT_EQ(suite.integerForKey("k"), c.asInteger);
        EXPECT_EQ(suite.stringForKey("k"), c.asString);
    }
}

TEST_F(SuiteFixture, RegisteredDefaultsAnswerOnlyForUnsetKeysAndAreNotWritten) {
    QMSettingsSuite suite(file);
    suite.registerDefaults({{"qm.mailEnabled", true}, {"qm.backupHours", 24}});
    EXPECT_TRUE(suite.boolForKey("qm.mailEnabled"));
    EXPECT_EQ(suite.integerForKey("qm.backupHours"), 24);
    suite.set(Json(false), "qm.mailEnabled");
    EXPECT_FALSE(suite.boolForKey("qm.mailEnabled"));
    suite.removeObject("qm.mailEnabled");
    EXPECT_TRUE(suite.boolForKey("qm.mailEnabled"));
    // The set and the removal leave an empty object: neither registered default has leaked into
    // the file.
    EXPECT_EQ(Json::parse(qmtest::readFile(file)), Json::object());
    // What was set, apart from what the suite falls back to.
    EXPECT_FALSE(suite.storedObject("qm.backupHours").has_value());
    suite.set(Json(12), "qm.backupHours");
    EXPECT_EQ(suite.storedObject("qm.backupHours"), Json(12));
}

TEST_F(SuiteFixture, SeesAnotherWritersChangesAndKeepsThem) {
    QMSettingsSuite a(file), b(file);
    a.set(Json(1), "one");
    EXPECT_EQ(b.object("one"), Json(1));  // b caches the file now
    b.set(Json(2), "two");
    // Needs a fresh look at the file before writing: a last wrote when only "one" existed, and
    // saving that old copy would lose "two".
    a.set(Json(3), "three");  // a writes on top of b's change, not over it
    EXPECT_EQ(b.dictionaryRepresentation(), (Json{{"one", 1}, {"two", 2}, {"three", 3}}));
    a.set(Json(10), "one");
    EXPECT_EQ(b.object("one"), Json(10));
}

// Setting what the file already holds (or removing what it lacks) leaves the
// file as it is, while a value of another type is a change.
TEST_F(SuiteFixture, AValueTheFileAlreadyHoldsIsNotWrittenAgain) {
    QMSettingsSuite suite(file);
    suite.set(Json("1.2.0"), "qm.lastLaunched");
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    suite.set(Json("1.2.0"), "qm.lastLaunched");
    suite.removeObject("qm.neverSet");
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    // A file swapped for a new one would show another inode, and one rewritten in place a later
    // modification time, so both are compared.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    // A new suite has to read the file, so the answer can't come from the memory of the one that
    // wrote it.
    EXPECT_EQ(QMSettingsSuite(file).object("qm.lastLaunched"), Json("1.2.0"));

    suite.set(Json(12), "qm.lastLaunched");
    EXPECT_EQ(QMSettingsSuite(file).object("qm.lastLaunched"), Json(12));
    suite.removeObject("qm.lastLaunched");
    EXPECT_EQ(QMSettingsSuite(file).object("qm.lastLaunched"), std::nullopt);
}

TEST_F(SuiteFixture, AnUnreadableFileIsSetAsideNotOverwritten) {
    qmtest::writeFile(file, "{ not json");
    QMSettingsSuite suite(file);
    EXPECT_FALSE(suite.object("anything").has_value());  // reads as empty
    suite.set(Json(true), "qm.flag");
    EXPECT_EQ(Json::parse(qmtest::readFile(file)), (Json{{"qm.flag", true}}));
    int asideCount = 0;
    // The folder is searched by prefix because the test does not know how the set-aside name ends.
    for (const auto& e : std::filesystem::directory_iterator(file.parent_path())) {
        if (e.path().filename().string().starts_with("suite.json.corrupt-")) {
            ++asideCount;
            EXPECT_EQ(qmtest::readFile(e.path()), "{ not json");
        }
    }
    EXPECT_EQ(asideCount, 1);
}

// A file nesting deep enough to overflow the stack when its values are copied,
// and one too large to read: each reads as empty and is kept aside, not
// written over, at the next write.
TEST_F(SuiteFixture, ADeepOrOversizedFileIsKeptAsideNotOverwritten) {
    // Well-formed JSON with 100,000 nested arrays, so only its depth can make it unreadable. The
    // flag in front would show up if part of the file were taken over.
    const std::string deep = R"({"qm.flag": true, "qm.deep": )" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
    // The filler alone is maxFileBytes long, so the text around it pushes the file over the limit.
    const std::string large = R"({"qm.flag": true, "qm.big": ")" + std::string(QMSettingsSuite::maxFileBytes, 'x') + "\"}";
    std::filesystem::create_directories(file.parent_path());
    for (const auto* bytes : {&deep, &large}) {
        // Clears the previous round's files, or the second count would include the first round's
        // copy.
        for (const auto& e : std::filesystem::directory_iterator(file.parent_path())) std::filesystem::remove(e.path());
        qmtest::writeFile(file, *bytes);
        QMSettingsSuite suite(file);
        EXPECT_FALSE(suite.object("qm.flag").has_value());
        suite.set(Json(1), "qm.other");
        EXPECT_EQ(Json::parse(qmtest::readFile(file)), (Json{{"qm.other", 1}}));
        int kept = 0;
        for (const auto& e : std::filesystem::directory_iterator(file.parent_path()))
            if (e.path().filename().string().starts_with("suite.json.corrupt-")) {
                ++kept;
                // Compared inside EXPECT_TRUE so that a failure does not print the huge contents.
                EXPECT_TRUE(qmtest::readFile(e.path()) == *bytes);
            }
        EXPECT_EQ(kept, 1);
    }
}

namespace {
// A settings file its reader may not open: the write is refused (and kept in
// memory) rather than replacing the file with only the new key.
int unopenableFileScenario(const std::filesystem::path& file) {
    QMSettingsSuite suite(file);
    suite.set(Json(true), "qm.flag");  // logged, not thrown
    if (suite.object("qm.flag") != Json(true)) return 1;
    if (::chmod(file.c_str(), 0600) != 0) return 2;
    if (qmtest::readFile(file) != R"({"qm.kept": 1})") return 3;
    return 0;
}
}  // namespace

TEST_F(SuiteFixture, AFileThatCannotBeOpenedIsNotReplaced) {
    qmtest::writeFile(file, R"({"qm.kept": 1})");
    ::chmod(file.c_str(), 0);
    if (::geteuid() != 0) {
        EXPECT_EQ(unopenableFileScenario(file), 0);
        return;
    }
    // Root opens every file: run the scenario as the unprivileged user nobody.
    const uid_t nobody = 65534;
    // The child needs to own the file to chmod it back. The iterator does not visit the top folder
    // itself, which is therefore changed separately.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
        ::lchown(e.path().c_str(), nobody, nobody);
    ::lchown(dir.path().c_str(), nobody, nobody);
    // Giving up root can't be undone, so it happens in a child and the test process keeps its
    // rights.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, since after setuid the process may no longer change it. 100 stays
        // clear of the scenario's codes 1 to 3.
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(100);
        ::_exit(unopenableFileScenario(file));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(SuiteFixture, AnUnwritableSuiteKeepsTheChangeInMemory) {
    // A plain file in the folder's place blocks the write even for root, which permissions would
    // not.
    qmtest::writeFile(dir / "Quillmere", "a file where the folder should be");
    QMSettingsSuite suite(file);
    suite.set(Json(true), "qm.flag");  // logged, not thrown
    EXPECT_EQ(suite.object("qm.flag"), Json(true));
    suite.removeObject("qm.flag");
    EXPECT_FALSE(suite.object("qm.flag").has_value());
}
