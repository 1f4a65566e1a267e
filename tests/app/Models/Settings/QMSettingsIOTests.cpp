// The settings document: what leaves the store, what comes back, and what
// never does in either direction.

#include "Models/Settings/QMSettingsIO.hpp"

#include "Services/Support/QMLaunchDefaults.hpp"
#include "Services/Support/QMSettingsSuite.hpp"

#include "QMTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// Every key that must stay out, with a value that would otherwise travel.
const std::vector<std::string> guarded{
    "qm.acceptedEULAVersion", "qm.acceptedEULADate",   "qm.lastLaunchedVersion",         "qm.whatsNewPendingVersion",
    "qm.whatsNewSinceVersion", "qm.publishAPIKey",     "qm.glimraAPIKeyIsDeviceMinted", "qm.backupLastRun",
    "qm.hubBaseURL",           "qm.previewRelayURL"};

struct Suites {
    qmtest::TempDir folder;
    QMSettingsSuite from{folder / "from.json"};
    QMSettingsSuite to{folder / "to.json"};
};

}  // namespace

TEST(QMSettingsIO, ExportsStoredSettingsSortedAndKeepsTheGuardedKeysOut) {
    Suites s;
    s.from.registerDefaults({{"qm.mailEnabled", true}, {"qm.mailSMTPPort", "1025"}});
    s.from.set(json(2526), "qm.mailSMTPPort");
    s.from.set(json(false), "qm.backupEnabled");
    s.from.set(json(7.5), "qm.backupIntervalHours");
    s.from.set(json::array({"a", "b"}), "qm.silencedNotices");
    s.from.set(json{{"x", 1}}, "qm.servers");
    s.from.set(json("elsewhere"), "other.key");
    for (const auto& key : guarded) s.from.set(json("https://evil.example"), key);

    const std::string text = QMSettingsIO::exportData(s.from);
    const json document = json::parse(text);
    EXPECT_EQ(document["version"], 1);
    // The registered default of qm.mailEnabled is no choice of the user's.
    EXPECT_EQ(document["preferences"],
              (json{{"qm.backupEnabled", false},
                    {"qm.backupIntervalHours", 7.5},
                    {"qm.mailSMTPPort", 2526},
                    {"qm.servers", {{"x", 1}}},
                    {"qm.silencedNotices", {"a", "b"}}}));
    // Pretty-printed, members sorted: "preferences" comes before "version".
    EXPECT_NE(text.find('\n'), std::string::npos);
    EXPECT_LT(text.find("\"preferences\""), text.find("\"version\""));
    EXPECT_EQ(QMSettingsIO::excludedKeys(), std::set<std::string>(guarded.begin(), guarded.end()));
}

TEST(QMSettingsIO, AnExportImportsIntoAnotherStoreWhileTheGuardedKeysStayOut) {
    Suites s;
    s.from.set(json(true), "qm.useDaemon");
    s.from.set(json("code"), "qm.preferredEditor");
    s.from.set(json(12), "qm.backupRetention");
    const std::string exported = QMSettingsIO::exportData(s.from);
    EXPECT_EQ(QMSettingsIO::importData(exported, s.to), 3);
    EXPECT_EQ(s.to.object("qm.preferredEditor"), json("code"));
    EXPECT_EQ(s.to.object("qm.backupRetention"), json(12));
    // Importing the same again still counts every setting.
    EXPECT_EQ(QMSettingsIO::importData(exported, s.to), 3);

    // A document from elsewhere that names the guarded keys, a foreign key and
    // a null: none of them is written or counted; another version is fine.
    json document{{"version", 2}, {"preferences", {{"qm.mailEnabled", false}, {"other", 1}, {"qm.autoStartServers", nullptr}}}};
    for (const auto& key : guarded) document["preferences"][key] = "https://evil.example";
    s.to.set(json("https://mine.example"), "qm.hubBaseURL");
    EXPECT_EQ(QMSettingsIO::importData(document.dump(), s.to), 1);
    EXPECT_EQ(s.to.object("qm.mailEnabled"), json(false));
    EXPECT_EQ(s.to.object("qm.hubBaseURL"), json("https://mine.example"));
    for (const auto& key : guarded)
        if (key != "qm.hubBaseURL") EXPECT_FALSE(s.to.object(key)) << key;
    EXPECT_FALSE(s.to.object("other"));
}

// Export and import between stores that register the application's defaults:
// what the user chose travels, and no default ever becomes a stored choice,
// neither from a fresh export nor from a document of an earlier version that
// carried every default (a stored mail port would hide QM_MAIL_PORT).
TEST(QMSettingsIO, ARoundTripStoresNoRegisteredDefault) {
    Suites s;
    QMLaunchDefaults::registerIn(s.from);
    QMLaunchDefaults::registerIn(s.to);
    s.from.set(json(true), "qm.useDaemon");
    s.from.set(json("code"), "qm.preferredEditor");
    const std::string exported = QMSettingsIO::exportData(s.from);
    EXPECT_EQ(json::parse(exported)["preferences"], (json{{"qm.preferredEditor", "code"}, {"qm.useDaemon", true}}));
    EXPECT_EQ(QMSettingsIO::importData(exported, s.to), 2);
    EXPECT_EQ(s.to.dictionaryRepresentation(), (json{{"qm.preferredEditor", "code"}, {"qm.useDaemon", true}}));

    // Back into the store it came from: nothing changes.
    const auto before = s.from.dictionaryRepresentation();
    EXPECT_EQ(QMSettingsIO::importData(exported, s.from), 2);
    EXPECT_EQ(s.from.dictionaryRepresentation(), before);

    // An earlier version's document: every default, counted, none stored; a
    // value that differs from the default, or a key that holds a choice here,
    // is written.
    Suites fresh;
    QMLaunchDefaults::registerIn(fresh.to);
    fresh.to.set(json(false), "qm.mailEnabled");
    json older{{"version", 1}, {"preferences", s.to.resolvedDictionary()}};
    older["preferences"]["qm.autoStartServers"] = true;
    int defaults = -1;
    const int count = QMSettingsIO::importData(older.dump(), fresh.to, &defaults);
    EXPECT_EQ(count, static_cast<int>(older["preferences"].size()));
    EXPECT_FALSE(fresh.to.storedObject("qm.mailSMTPPort"));
    EXPECT_EQ(fresh.to.dictionaryRepresentation(), (json{{"qm.autoStartServers", true},
                                                          {"qm.mailEnabled", true},
                                                          {"qm.preferredEditor", "code"},
                                                          {"qm.useDaemon", true}}));
    // What the user is told names what was stored, not what was read.
    EXPECT_EQ(defaults, count - 4);
    EXPECT_EQ(QMSettingsIO::importedText("Imported", count, defaults),
              "Imported 4 settings; " + std::to_string(defaults) + " matched the defaults and weren\u2019t stored.");
}

// A setting stored here as another kind than the document's: taken as the
// kind kept for it when the value plainly says one (an older export's mail
// port as text), else left out and named, never counted as imported.
TEST(QMSettingsIO, AValueOfAnotherKindIsConvertedWhenItCanBeAndNamedWhenNot) {
    const std::tuple<json, json, std::optional<json>> cases[] = {
        {json(1025), json("2526"), json(2526)},
        {json(1025), json(" 2526"), json(2526)},
        {json(1025), json("2526.5"), std::nullopt},
        {json(1025), json("port"), std::nullopt},
        {json(1025), json(""), std::nullopt},
        {json(7.5), json("12.25"), json(12.25)},
        {json(true), json("false"), json(false)},
        {json(false), json(1), json(true)},
        {json(false), json(2), std::nullopt},
        {json(false), json("yes"), std::nullopt},
        {json("code"), json(3), json("3")},
        {json("code"), json(true), json("true")},
        {json("code"), json::array({"a"}), std::nullopt},
        {json::array({"a"}), json("a"), std::nullopt},
    };
    for (const auto& [held, read, expected] : cases) {
        Suites s;
        s.to.set(held, "qm.setting");
        json document{{"version", 1}, {"preferences", {{"qm.setting", read}, {"qm.other", "x"}}}};
        std::vector<std::string> leftOut;
        int defaults = 0;
        const int count = QMSettingsIO::importData(document.dump(), s.to, &defaults, &leftOut);
        EXPECT_EQ(s.to.object("qm.other"), json("x"));
        if (expected) {
            EXPECT_EQ(count, 2) << read;
            EXPECT_EQ(s.to.object("qm.setting"), *expected) << read;
            EXPECT_TRUE(leftOut.empty()) << read;
        } else {
            EXPECT_EQ(count, 1) << read;
            EXPECT_EQ(s.to.object("qm.setting"), held) << read;
            EXPECT_EQ(leftOut, std::vector<std::string>{"qm.setting"}) << read;
            EXPECT_EQ(QMSettingsIO::importedText("Imported", count, defaults, leftOut),
                      "Imported 1 setting. 1 setting wasn\u2019t imported: its value isn\u2019t of the kind kept for "
                      "it (qm.setting).");
        }
    }
    // The mail port of an earlier export over the registered default.
    Suites s;
    QMLaunchDefaults::registerIn(s.to);
    s.to.set(json(1025), "qm.mailSMTPPort");
    std::vector<std::string> leftOut;
    EXPECT_EQ(QMSettingsIO::importData(R"({"version":1,"preferences":{"qm.mailSMTPPort":"2526"}})", s.to, nullptr,
                                       &leftOut),
              1);
    EXPECT_EQ(s.to.object("qm.mailSMTPPort"), json(2526));
}

TEST(QMSettingsIO, TheImportSaysWhatItStored) {
    const std::tuple<int, int, const char*> cases[] = {
        {3, 0, "Imported 3 settings."},
        {1, 0, "Imported 1 setting."},
        {9, 7, "Imported 2 settings; 7 matched the defaults and weren\u2019t stored."},
        {2, 1, "Imported 1 setting; 1 matched the default and wasn\u2019t stored."},
        {5, 5, "Nothing to store: all 5 settings matched the defaults."},
        {1, 1, "Nothing to store: the setting matched the default."},
    };
    for (const auto& [count, defaults, text] : cases)
        EXPECT_EQ(QMSettingsIO::importedText("Imported", count, defaults), text) << count << " " << defaults;
}

TEST(QMSettingsIO, WrongShapesAreRefusedAndWriteNothing) {
    struct Case {
        const char* bytes;
        QMSettingsIOError::Case error;
    };
    const Case cases[] = {
        {"[]", QMSettingsIOError::Case::invalidFile},
        {"{}", QMSettingsIOError::Case::invalidFile},
        {"42", QMSettingsIOError::Case::invalidFile},
        {R"({"version": 1, "preferences": ["qm.useDaemon"]})", QMSettingsIOError::Case::invalidFile},
        {R"({"version": 1, "qm.useDaemon": true})", QMSettingsIOError::Case::invalidFile},
        {"not json at all", QMSettingsIOError::Case::unreadable},
        {R"({"preferences": {"qm.useDaemon": true)", QMSettingsIOError::Case::unreadable},
    };
    Suites s;
    for (const auto& c : cases) {
        try {
            QMSettingsIO::importData(c.bytes, s.to);
            ADD_FAILURE() << "accepted " << c.bytes;
        } catch (const QMSettingsIOError& error) {
            EXPECT_EQ(error.kind(), c.error) << c.bytes;
        }
    }
    EXPECT_EQ(s.to.dictionaryRepresentation(), json::object());
    try {
        QMSettingsIO::importData("{}", s.to);
    } catch (const QMSettingsIOError& error) {
        EXPECT_STREQ(error.what(), "That file isn't a valid Quillmere settings export.");
    }
}

// A setting comes back only as the kind of value its key holds here (a
// default or a stored value), converted when it plainly says one, else left
// out and named; a key this store holds nothing for takes any kind within
// the bounds.
TEST(QMSettingsIO, OnlyValuesOfTheKindEachKeyHoldsAreImported) {
    Suites s;
    s.to.registerDefaults({{"qm.mailEnabled", true}, {"qm.mailSMTPPort", "1025"}});
    s.to.set(json(7), "qm.backupRetention");
    s.to.set(json::array({"a"}), "qm.silencedNotices");
    const json document{{"version", 1},
                        {"preferences",
                         {{"qm.mailEnabled", "yes"},
                          {"qm.mailSMTPPort", 2525},
                          {"qm.backupRetention", 3.5},
                          {"qm.silencedNotices", {{"x", 1}}},
                          {"qm.preferredEditor", "code"},
                          {"qm.newList", {1, 2}}}}};
    // A number where text is kept reads as its text; "yes" is no Boolean.
    std::vector<std::string> leftOut;
    EXPECT_EQ(QMSettingsIO::importData(document.dump(), s.to, nullptr, &leftOut), 4);
    EXPECT_EQ(leftOut, (std::vector<std::string>{"qm.mailEnabled", "qm.silencedNotices"}));
    EXPECT_EQ(s.to.object("qm.mailEnabled"), json(true));
    EXPECT_EQ(s.to.object("qm.mailSMTPPort"), json("2525"));
    EXPECT_EQ(s.to.object("qm.backupRetention"), json(3.5));
    EXPECT_EQ(s.to.object("qm.silencedNotices"), json::array({"a"}));
    EXPECT_EQ(s.to.object("qm.preferredEditor"), json("code"));
    EXPECT_EQ(s.to.object("qm.newList"), json({1, 2}));
}

// Documents no export makes: nested deep enough to overflow the stack while
// being copied (200 KB), nested enough to grow the settings file a
// thousandfold when written (40 KB), too many settings or too many bytes of
// them. Each is refused before the store is touched; the deepest a value may
// nest is still taken.
TEST(QMSettingsIO, DeepOrOversizedDocumentsAreRefusedBeforeAnythingIsWritten) {
    auto nested = [](std::size_t depth) {
        return R"({"version": 1, "preferences": {"qm.useDaemon": true, "qm.servers": )" + std::string(depth, '[') +
               std::string(depth, ']') + "}}";
    };
    json many{{"version", 1}, {"preferences", json::object()}};
    for (std::size_t i = 0; i <= QMSettingsIO::maxSettings; ++i) many["preferences"]["qm.k" + std::to_string(i)] = i;
    json large{{"version", 1}, {"preferences", json::object()}};
    for (int i = 0; i < 8; ++i) large["preferences"]["qm.text" + std::to_string(i)] = std::string(200 * 1024, 'x');
    const std::string refused[] = {nested(100'000), nested(20'000), nested(QMSettingsIO::maxValueDepth + 1),
                                   many.dump(), large.dump()};
    Suites s;
    s.to.set(json(false), "qm.useDaemon");
    const auto before = qmtest::readFile(s.folder / "to.json");
    for (const auto& bytes : refused) {
        try {
            QMSettingsIO::importData(bytes, s.to);
            ADD_FAILURE() << "accepted " << bytes.size() << " bytes";
        } catch (const QMSettingsIOError& error) {
            EXPECT_EQ(error.kind(), QMSettingsIOError::Case::invalidFile);
        }
    }
    EXPECT_EQ(qmtest::readFile(s.folder / "to.json"), before);

    EXPECT_EQ(QMSettingsIO::importData(nested(QMSettingsIO::maxValueDepth), s.to), 2);
    EXPECT_EQ(s.to.object("qm.useDaemon"), json(true));
    EXPECT_LT(qmtest::readFile(s.folder / "to.json").size(), 4096u);
}
