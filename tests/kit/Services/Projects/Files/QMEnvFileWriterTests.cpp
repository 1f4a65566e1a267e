#include "QMTestSupport.hpp"

#include "Services/Projects/Files/QMEnvFileWriter.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

QMEnvironmentVariable variable(const std::string& key, const std::string& value) {
    return QMEnvironmentVariable{QMUUID::random(), key, value, std::nullopt, true};
}

std::vector<std::string> backups(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const auto name = entry.path().filename().string();
        if (name.rfind(".env.bak.", 0) == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

struct stat statOf(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info;
}

}  // namespace

TEST(QMEnvFileWriter, WritesOnlyWhatChangedAndBacksUpOnlyAnExistingFile) {
    qmtest::TempDir dir;
    const std::vector vars = {variable("PORT", "8080")};
    EXPECT_TRUE(QMEnvFileWriter::write(vars, std::nullopt, dir.path(), 3));
    EXPECT_EQ(qmtest::readFile(dir / ".env"), "PORT=8080\n");
    // A new .env will hold passwords: only its owner may read it, and so its backups.
    EXPECT_EQ(statOf(dir / ".env").st_mode & 07777, 0600u);
    EXPECT_TRUE(backups(dir.path()).empty());
    // The same variables again: nothing to write, no backup.
    EXPECT_FALSE(QMEnvFileWriter::write(vars, vars, dir.path(), 3));
    EXPECT_TRUE(backups(dir.path()).empty());
    EXPECT_TRUE(QMEnvFileWriter::write({variable("PORT", "8081")}, vars, dir.path(), 3));
    ASSERT_EQ(backups(dir.path()).size(), 1u);
    EXPECT_EQ(statOf(dir / backups(dir.path()).front()).st_mode & 07777, 0600u);
    EXPECT_EQ(statOf(dir / ".env").st_mode & 07777, 0600u);
    // Without any keyed variable nothing is created.
    qmtest::TempDir empty;
    EXPECT_FALSE(QMEnvFileWriter::write({variable("", "x")}, std::nullopt, empty.path(), 3));
    EXPECT_FALSE(fs::exists(empty / ".env"));
    // A folder without .git and .gitignore gets no .gitignore.
    EXPECT_FALSE(fs::exists(dir / ".gitignore"));
}

TEST(QMEnvFileWriter, ARefusedVariableIsNamedAndNothingIsWritten) {
    qmtest::TempDir dir;
    qmtest::writeFile(dir / ".env", "A=1\n");
    const auto before = QMEnvironmentVariable::parse("A=1\n");
    struct Case {
        QMEnvironmentVariable refused;
        QMEnvironmentVariable::WriteError::Kind kind;
    };
    using Kind = QMEnvironmentVariable::WriteError::Kind;
    const Case cases[] = {
        {variable("BAD KEY", "x"), Kind::invalidKey},
        {variable("MULTI", "a\nB=2"), Kind::lineBreakInValue},
        {variable("SEPARATED", "a\xE2\x80\xA8" "b"), Kind::lineBreakInValue},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refused.key);
        auto changed = before;
        changed[0].value = "2";
        changed.push_back(variable("NEW", "3"));
        changed.push_back(c.refused);
        try {
            QMEnvFileWriter::write(changed, before, dir.path(), 3);
            ADD_FAILURE() << "written";
        } catch (const QMEnvironmentVariable::WriteError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(error.key(), c.refused.key);
            EXPECT_NE(std::string(error.what()).find("\"" + c.refused.key + "\""), std::string::npos);
        }
        // All or nothing: the other changes are not half applied, and no backup was made.
        EXPECT_EQ(qmtest::readFile(dir / ".env"), "A=1\n");
        EXPECT_TRUE(backups(dir.path()).empty());
    }
}

TEST(QMEnvFileWriter, TemporaryFilesOfKilledWritesAreRemovedOnTheNextWrite) {
    qmtest::TempDir dir;
    qmtest::writeFile(dir / ".env", "A=1\n");
    std::vector<fs::path> leftovers;
    for (const auto& name : {".qm-tmp-.env-" + QMUUID::random().uuidString(), "..env.tmp-" + QMUUID::random().uuidString()}) {
        qmtest::writeFile(dir / name, "A=half");
        fs::last_write_time(dir / name, fs::file_time_type::clock::now() - std::chrono::hours(1));
        leftovers.push_back(dir / name);
    }
    ASSERT_TRUE(QMEnvFileWriter::write({variable("A", "2")}, std::nullopt, dir.path(), 3));
    EXPECT_EQ(qmtest::readFile(dir / ".env"), "A=2\n");
    for (const auto& path : leftovers) EXPECT_FALSE(fs::exists(path)) << path;
}

TEST(QMEnvFileWriter, BackupsRotateToTheNewestThree) {
    qmtest::TempDir dir;
    qmtest::writeFile(dir / ".env.bak.orig", "hand-made\n");
    std::vector previous = {variable("PORT", "1")};
    QMEnvFileWriter::write(previous, std::nullopt, dir.path(), 3);
    // Quick writes: several backups share a second and still get names of
    // their own that sort oldest first.
    for (int i = 2; i <= 6; ++i) {
        std::vector vars = {variable("PORT", std::to_string(i))};
        ASSERT_TRUE(QMEnvFileWriter::write(vars, previous, dir.path(), 3));
        previous = vars;
    }
    const auto names = backups(dir.path());
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names.back(), ".env.bak.orig");  // sorts after every time-stamped name
    EXPECT_EQ(qmtest::readFile(dir / names[0]), "PORT=4\n");
    EXPECT_EQ(qmtest::readFile(dir / names[1]), "PORT=5\n");
    EXPECT_EQ(qmtest::readFile(dir / ".env"), "PORT=6\n");
}

TEST(QMEnvFileWriter, BackupNamesWithinOneSecond) {
    qmtest::TempDir dir;
    const std::time_t now = std::time(nullptr);
    const auto first = QMEnvFileWriter::backupName(dir.path(), now);
    ASSERT_EQ(first.size(), std::string(".env.bak.yyyyMMdd-HHmmss").size());
    std::vector<std::string> names = {first};
    for (int i = 0; i < 11; ++i) {
        qmtest::writeFile(dir / names.back(), "x");
        names.push_back(QMEnvFileWriter::backupName(dir.path(), now));
    }
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
    // The next second sorts after every name of this one.
    EXPECT_LT(names.back(), QMEnvFileWriter::backupName(dir.path(), now + 1));
}

TEST(QMEnvFileWriter, KeepsModeAndOwnerOfTheFileItReplaces) {
    qmtest::TempDir dir;
    qmtest::writeFile(dir / ".env", "PORT=1\n");
    ::chmod((dir / ".env").c_str(), 0640);
    const bool root = ::geteuid() == 0;
    if (root) ::chown((dir / ".env").c_str(), 65534, 65534);
    ASSERT_TRUE(QMEnvFileWriter::write({variable("PORT", "2")}, std::nullopt, dir.path(), 3));
    const auto env = statOf(dir / ".env");
    EXPECT_EQ(env.st_mode & 07777, 0640u);
    const auto names = backups(dir.path());
    ASSERT_EQ(names.size(), 1u);
    const auto backup = statOf(dir / names[0]);
    EXPECT_EQ(backup.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(env.st_uid, 65534u);
        EXPECT_EQ(env.st_gid, 65534u);
    }
    // No temporary file is left behind.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().rfind(".qm-tmp", 0), std::string::npos);
}

TEST(QMEnvFileWriter, NeverLosesAFileItCannotRead) {
    // Not UTF-8: merged as the bytes it holds, its other lines kept as they
    // are, its exact bytes in a backup.
    qmtest::TempDir dir;
    const std::string latin1 = "GREETING=caf\xE9\n# mine\n";
    qmtest::writeFile(dir / ".env", latin1);
    ASSERT_TRUE(QMEnvFileWriter::write({variable("PORT", "8080")}, std::nullopt, dir.path(), 3));
    const auto names = backups(dir.path());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(qmtest::readFile(dir / names[0]), latin1);
    EXPECT_EQ(qmtest::readFile(dir / ".env"), latin1 + "PORT=8080\n");

    // There but unreadable (here: not a file): left alone.
    qmtest::TempDir other;
    fs::create_directory(other / ".env");
    EXPECT_FALSE(QMEnvFileWriter::write({variable("PORT", "8080")}, std::nullopt, other.path(), 3));
    EXPECT_TRUE(fs::is_directory(other / ".env"));
    EXPECT_EQ(QMEnvFileWriter::removeKeylessLines(other.path(), 3), 0);
}

TEST(QMEnvFileWriter, WritesThroughASymbolicLink) {
    qmtest::TempDir dir;
    qmtest::writeFile(dir / "shared.env", "PORT=1\n");
    fs::create_symlink("shared.env", dir / ".env");
    ASSERT_TRUE(QMEnvFileWriter::write({variable("PORT", "2")}, std::nullopt, dir.path(), 3));
    EXPECT_TRUE(fs::is_symlink(dir / ".env"));
    EXPECT_EQ(qmtest::readFile(dir / "shared.env"), "PORT=2\n");
}

TEST(QMEnvFileWriter, EnsureEnvIgnored) {
    const std::string comment = "\n# Local env file and its credential backups\n";
    struct Case {
        std::optional<std::string> gitignore;  // none: no .gitignore
        bool gitFolder;
        bool changed;
        std::optional<std::string> after;
    };
    const Case cases[] = {
        {std::nullopt, false, false, std::nullopt},
        {std::nullopt, true, true, comment + ".env\n.env.bak.*\n"},
        {"", false, true, comment + ".env\n.env.bak.*\n"},
        {".build/", false, true, ".build/\n" + comment + ".env\n.env.bak.*\n"},
        {".build/\n.env\n", false, true, ".build/\n.env\n.env.bak.*\n"},
        {"  .env.*\t\n", false, false, "  .env.*\t\n"},
        {".env\r\n.env.bak.*\r\n", false, false, ".env\r\n.env.bak.*\r\n"},
        {"caf\xE9\n", false, true, "caf\xE9\n" + comment + ".env\n.env.bak.*\n"},  // bytes kept as they are
    };
    for (const auto& c : cases) {
        qmtest::TempDir dir;
        if (c.gitignore) qmtest::writeFile(dir / ".gitignore", *c.gitignore);
        if (c.gitFolder) fs::create_directory(dir / ".git");
        EXPECT_EQ(QMEnvFileWriter::ensureEnvIgnored(dir.path()), c.changed) << c.gitignore.value_or("(none)");
        if (c.after)
            EXPECT_EQ(qmtest::readFile(dir / ".gitignore"), *c.after);
        else
            EXPECT_FALSE(fs::exists(dir / ".gitignore"));
    }
}

TEST(QMEnvFileWriter, RemoveKeylessLines) {
    qmtest::TempDir dir;
    const std::string text = "A=1\n=orphan\nB=2\n=another\n";
    qmtest::writeFile(dir / ".env", text);
    EXPECT_EQ(QMEnvFileWriter::removeKeylessLines(dir.path(), 3), 2);
    EXPECT_EQ(qmtest::readFile(dir / ".env"), "A=1\nB=2\n");
    const auto names = backups(dir.path());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(qmtest::readFile(dir / names[0]), text);
    EXPECT_EQ(QMEnvFileWriter::removeKeylessLines(dir.path(), 3), 0);
    EXPECT_EQ(backups(dir.path()).size(), 1u);
    qmtest::TempDir none;
    EXPECT_EQ(QMEnvFileWriter::removeKeylessLines(none.path(), 3), 0);
}
