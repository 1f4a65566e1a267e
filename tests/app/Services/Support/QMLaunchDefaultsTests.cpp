// The settings a fresh suite answers after launch, and that a stored choice
// still wins over them.

#include "Services/Support/QMLaunchDefaults.hpp"

#include "Services/Support/QMSettingsSuite.hpp"

#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

TEST(QMLaunchDefaultsTests, AFreshSuiteAnswersTheLaunchDefaults) {
    qmtest::TempDir dir;
    QMSettingsSuite suite(dir / "suite.json");
    QMLaunchDefaults::registerIn(suite);

    // The port is the text "1025", not a number.
    ASSERT_TRUE(suite.object("qm.mailSMTPPort"));
    EXPECT_TRUE(suite.object("qm.mailSMTPPort")->is_string());
    EXPECT_EQ(suite.stringForKey("qm.mailSMTPPort"), "1025");
    const std::pair<const char*, bool> flags[] = {
        {"qm.autoStartDatabases", false}, {"qm.autoStartServers", false},    {"qm.mailEnabled", true},
        {"qm.mailNotifications", true},   {"qm.noticeNotifications", true}, {"qm.serverNotifications", true},
        {"qm.useDaemon", false},
    };
    for (const auto& [key, value] : flags) {
        ASSERT_TRUE(suite.object(key)) << key;
        EXPECT_TRUE(suite.object(key)->is_boolean()) << key;
        EXPECT_EQ(suite.boolForKey(key), value) << key;
    }
    // Registered values are never written.
    EXPECT_FALSE(std::filesystem::exists(dir / "suite.json"));

    suite.set(QMPreferenceStore::Value("2525"), "qm.mailSMTPPort");
    suite.set(QMPreferenceStore::Value(true), "qm.useDaemon");
    EXPECT_EQ(suite.stringForKey("qm.mailSMTPPort"), "2525");
    EXPECT_TRUE(suite.boolForKey("qm.useDaemon"));
}
