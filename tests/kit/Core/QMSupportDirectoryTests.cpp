/*
 * Sets environment variables and checks which folders and settings names the program derives from
 * them. QM_STATE_DIR decides whether a scratch folder replaces the usual one, and that choice
 * carries on into the settings suite name. The tables run each value through several questions at
 * once, so that the answers cannot disagree with each other. The last test creates folders for
 * real and reads their permission bits.
 */
#include "Services/Support/QMDefaults.hpp"
#include "Services/Support/QMSettingsSuite.hpp"
#include "Core/QMSupportDirectory.hpp"

#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using qmtest::ScopedEnv;

TEST(QMSupportDirectory, OverrideFromTheEnvironment) {
    qmtest::TempDir home;
    ScopedEnv homeEnv("HOME", home.path().string());
    // Unset, so that the usual folder is worked out from HOME; the end of this test sets it and
    // expects it to win.
    ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    const fs::path shipping = home.path() / ".local/share/Quillmere";
    const fs::path cwd = fs::current_path();

    struct Case {
        std::optional<std::string> value;
        std::optional<fs::path> expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {" \t ", std::nullopt},
        {"\n", cwd / "\n"},  // line breaks are not trimmed
        {"~/qa", home.path() / "qa"},
        {"~", home.path()},
        {"/tmp/qa run.1", fs::path("/tmp/qa run.1")},
        {" /tmp/x ", cwd / " /tmp/x "},  // not blank: used as it stands, spaces kept
        {"rel/dir", cwd / "rel/dir"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        ScopedEnv state("QM_STATE_DIR", c.value);
        EXPECT_EQ(QMSupportDirectory::overrideURL(), c.expected);
        EXPECT_EQ(QMSupportDirectory::isScratch(), c.expected.has_value());
        // Without an override the usual folder is the answer, while shippingURL() below must
        // ignore the override in every case.
        EXPECT_EQ(QMSupportDirectory::url(), c.expected.value_or(shipping));
        EXPECT_EQ(QMSupportDirectory::shippingURL(), shipping);
    }

    {
        // Started from a folder that has since been deleted: a relative
        // override is kept as it stands instead of throwing.
        qmtest::TempDir gone;
        const fs::path dir = gone.path() / "gone";
        fs::create_directory(dir);
        // On Linux a process may stay in a folder that is then removed; asking for the current
        // folder fails from there, so a relative path can't be made absolute.
        ASSERT_EQ(::chdir(dir.c_str()), 0);
        fs::remove(dir);
        ScopedEnv state("QM_STATE_DIR", "rel/dir");
        std::optional<fs::path> url;
        EXPECT_NO_THROW(url = QMSupportDirectory::url());
        EXPECT_EQ(url, fs::path("rel/dir"));
        // The current folder belongs to the whole process, so staying in the deleted one would
        // upset whatever runs next.
        ASSERT_EQ(::chdir(cwd.c_str()), 0);
    }

    ScopedEnv xdg("XDG_DATA_HOME", "/srv/data");
    EXPECT_EQ(QMSupportDirectory::shippingURL(), fs::path("/srv/data/Quillmere"));
    ScopedEnv state("QM_STATE_DIR", "/tmp/s");
    // Both variables are set here, and QM_STATE_DIR wins over XDG_DATA_HOME.
    EXPECT_EQ(QMSupportDirectory::appending("logs/daemon.log"), fs::path("/tmp/s/logs/daemon.log"));
}

TEST(QMDefaults, ScratchSuiteNames) {
    struct Case {
        std::optional<std::string> stateDir;
        std::optional<std::string> bundle;
        std::optional<std::string> suite;
        std::string effective;
    };
    // The suite is the bundle identifier, or the default one, plus the state folder's last name
    // with spaces and dots turned into hyphens: "qa run.1" gives "qa-run-1". Underscores, hyphens
    // and accented letters stay, and a slash at the end changes nothing. With no override there is
    // no suite, and the effective name is the plain identifier.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, "app.glimra.Quillmere"},
        {"  ", std::nullopt, std::nullopt, "app.glimra.Quillmere"},
        {"/tmp/qa run.1", std::nullopt, "app.glimra.Quillmere.qa-run-1", "app.glimra.Quillmere.qa-run-1"},
        {"/tmp/qa run.1/", "app.glimra.Quillmere", "app.glimra.Quillmere.qa-run-1", "app.glimra.Quillmere.qa-run-1"},
        {"/tmp/\u00E9tat 2", std::nullopt, "app.glimra.Quillmere.\u00E9tat-2", "app.glimra.Quillmere.\u00E9tat-2"},
        {"/tmp/a.b", std::nullopt, "app.glimra.Quillmere.a-b", "app.glimra.Quillmere.a-b"},
        {"/tmp/keep_this-one", "org.example.App", "org.example.App.keep_this-one", "org.example.App.keep_this-one"},
        {std::nullopt, "org.example.App", std::nullopt, "org.example.App"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stateDir.value_or("<unset>"));
        ScopedEnv state("QM_STATE_DIR", c.stateDir);
        QMDefaults::setMainBundleIdentifier(c.bundle);
        EXPECT_EQ(QMDefaults::suiteName(), c.suite);
        EXPECT_EQ(QMDefaults::effectiveSuiteName(), c.effective);
    }
    // The identifier is set through a static call, so the last case's value would otherwise
    // outlive this test.
    QMDefaults::setMainBundleIdentifier(std::nullopt);

    ScopedEnv config("XDG_CONFIG_HOME", "/home/me/.cfg");
    EXPECT_EQ(QMSettingsSuite::fileForSuite("app.glimra.Quillmere"),
              fs::path("/home/me/.cfg/Quillmere/app.glimra.Quillmere.json"));
}

TEST(QMSupportDirectory, CreatedPrivateAndExistingFoldersLeftAlone) {
    qmtest::TempDir base;
    // Neither "deep" nor "state" exists yet, so both levels have to be created.
    ScopedEnv state("QM_STATE_DIR", (base / "deep/state").string());
    auto dir = QMSupportDirectory::createIfNeeded();
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((base / "deep").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    ::chmod(dir.c_str(), 0755);  // someone else's choice stays
    // A second call finds the folder there and must not set it back to 0700.
    QMSupportDirectory::createIfNeeded();
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}
