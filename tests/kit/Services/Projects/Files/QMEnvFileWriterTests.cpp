#include "QMEnvReaders.hpp"
#include "QMTestSupport.hpp"

#include "Models/Env/QMEnvVarMerge.hpp"
#include "Services/Projects/Files/QMEnvFileWriter.hpp"
#include "Services/Projects/Servers/QMPortAllocator.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <map>
#include <thread>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fs = std::filesystem;

// Stands in for a file system that renames only plainly (a network share, a
// virtual machine's shared folder): while set, renames with flags fail as
// the kernel fails them there.
static std::atomic<bool> renameFlagsUnsupported{false};
// While set, the first swap is followed by an editor's save into the file it
// swapped out, and the next swap fails.
static std::atomic<int> swapsUntilFailure{0};
// While above zero, each swap (that many) meets an editor that saves in
// place: it opened .env just before the swap and writes after it, into the
// file swapped out.
static std::atomic<int> inPlaceSavesAtSwap{0};

extern "C" int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned int flags) __THROW {
    if (flags != 0 && renameFlagsUnsupported) {
        errno = EINVAL;
        return -1;
    }
    if (flags == RENAME_EXCHANGE && inPlaceSavesAtSwap > 0) {
        --inPlaceSavesAtSwap;
        const int editor = ::open(to, O_WRONLY | O_APPEND);
        const int done = static_cast<int>(::syscall(SYS_renameat2, fromFolder, from, toFolder, to, flags));
        if (editor >= 0) {
            (void)!::write(editor, "EDITOR=1\n", 9);
            ::close(editor);
        }
        return done;
    }
    if (flags == RENAME_EXCHANGE && swapsUntilFailure > 0) {
        if (--swapsUntilFailure == 0) {
            errno = EIO;
            return -1;
        }
        const int done = static_cast<int>(::syscall(SYS_renameat2, fromFolder, from, toFolder, to, flags));
        const int file = ::open(from, O_WRONLY | O_APPEND);
        if (file >= 0) {
            (void)!::write(file, "EDITOR=1\n", 9);
            ::close(file);
        }
        return done;
    }
    return static_cast<int>(::syscall(SYS_renameat2, fromFolder, from, toFolder, to, flags));
}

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

// Only the backups this writer named are pruned, newest kept by their time;
// copies the developer made beside them (by hand, with cp, stamped by
// `date +%Y%m%d-%H%M%S` long ago) are theirs.
TEST(QMEnvFileWriter, BackupsRotateToTheNewestThreeAndTheDevelopersCopiesStay) {
    qmtest::TempDir dir;
    const std::vector<std::string> developers = {".env.bak.orig",          ".env.bak.1",
                                                 ".env.bak.2024-03-01",    ".env.bak.20240301",
                                                 ".env.bak.20240301-120000.old", ".env.bak.20240301-120000"};
    for (const auto& name : developers) qmtest::writeFile(dir / name, "LIVE_KEY=keep\n");
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    fs::last_write_time(dir / ".env.bak.20240301-120000", old);
    std::vector previous = {variable("PORT", "1")};
    QMEnvFileWriter::write(previous, std::nullopt, dir.path(), 3);
    // Quick writes: several backups share a second and still get names of
    // their own that sort oldest first.
    for (int i = 2; i <= 6; ++i) {
        std::vector vars = {variable("PORT", std::to_string(i))};
        ASSERT_TRUE(QMEnvFileWriter::write(vars, previous, dir.path(), 3));
        previous = vars;
    }
    auto names = backups(dir.path());
    for (const auto& name : developers) {
        EXPECT_EQ(qmtest::readFile(dir / name), "LIVE_KEY=keep\n") << name;
        std::erase(names, name);
    }
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(qmtest::readFile(dir / names[0]), "PORT=3\n");
    EXPECT_EQ(qmtest::readFile(dir / names[1]), "PORT=4\n");
    EXPECT_EQ(qmtest::readFile(dir / names[2]), "PORT=5\n");
    EXPECT_EQ(qmtest::readFile(dir / ".env"), "PORT=6\n");
}

// Names are UTC: a backup made after a clock change or a move to another
// time zone never sorts before older ones (and so is never the one pruned).
TEST(QMEnvFileWriter, BackupNamesAreUniversalTime) {
    qmtest::TempDir dir;
    const char* zone = std::getenv("TZ");
    const std::string saved = zone ? zone : "";
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
    const auto name = QMEnvFileWriter::backupName(dir.path(), 1667719800);  // 2022-11-06 07:30 UTC
    if (zone) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
    EXPECT_EQ(name, ".env.bak.20221106-073000Z");
}

TEST(QMEnvFileWriter, BackupNamesWithinOneSecond) {
    qmtest::TempDir dir;
    const std::time_t now = std::time(nullptr);
    const auto first = QMEnvFileWriter::backupName(dir.path(), now);
    ASSERT_EQ(first.size(), std::string(".env.bak.yyyyMMdd-HHmmssZ").size());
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

// A link whose file is gone is neither replaced nor followed, and the
// failure says what it is (not that someone kept saving the file).
TEST(QMEnvFileWriter, ALinkToAMissingFileIsLeftAndSaidSo) {
    qmtest::TempDir dir;
    fs::create_symlink("gone.env", dir / ".env");
    std::error_code error;
    EXPECT_FALSE(QMEnvFileWriter::write({variable("PORT", "2")}, std::nullopt, dir.path(), 3, error));
    EXPECT_NE(error.message().find("link to a file that doesn't exist"), std::string::npos) << error.message();
    EXPECT_TRUE(fs::is_symlink(dir / ".env"));
    EXPECT_EQ(fs::read_symlink(dir / ".env"), "gone.env");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "gone.env")));
    // Nothing to write is no failure.
    error.clear();
    EXPECT_FALSE(QMEnvFileWriter::write({}, std::nullopt, dir.path(), 3, error));
    EXPECT_FALSE(error) << error.message();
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

// The shapes .env files have in real projects, changed by each road the
// system changes a variable by: only the lines readers take for the key
// change (or one is added), every other line stays byte for byte, and the
// value reads back as set by our reader, Vapor's and a shell.
TEST(QMEnvFileWriter, EnvShapesThroughEveryRoad) {
    struct Shape {
        const char* name;
        std::string text;
        std::string key;
        std::string value;
        std::string expected;
        bool vaporReadsKey = true;  // Vapor takes the key's line (no "export")
    };
    const std::string local = "postgres://localhost:5432/dev";
    const std::string moved = "postgres://u:p@localhost:5433/app";
    const std::vector<Shape> shapes = {
        {"a commented-out twin below", "DATABASE_URL=" + local + "\n# DATABASE_URL=postgres://staging/db\n",
         "DATABASE_URL", moved, "DATABASE_URL=" + moved + "\n# DATABASE_URL=postgres://staging/db\n"},
        {"a commented-out twin above", "# DATABASE_URL=postgres://staging/db\nDATABASE_URL=" + local + "\n",
         "DATABASE_URL", moved, "# DATABASE_URL=postgres://staging/db\nDATABASE_URL=" + moved + "\n"},
        {"a key appended twice", "A=1\nDATABASE_URL=" + local + "\nB=2\nDATABASE_URL=postgres://second/db\n",
         "DATABASE_URL", moved, "A=1\nDATABASE_URL=" + moved + "\nB=2\nDATABASE_URL=" + moved + "\n"},
        {"export", "export SECRET=abc\nexport OTHER=1\n", "SECRET", "new", "export SECRET=new\nexport OTHER=1\n",
         false},
        {"a JSON value", "APNS_JSON=old\n", "APNS_JSON", "{\"team\":\"ABC\",\"key\":\"x y\"}",
         "APNS_JSON='{\"team\":\"ABC\",\"key\":\"x y\"}'\n"},
        {"quotes, spaces and #", "# note\nNAME=x # inline\nZ=1\n", "NAME", "a \"b\" # c $HOME",
         "# note\n# inline\nNAME='a \"b\" # c $HOME'\nZ=1\n"},
        {"a single quote and a backslash", "NAME=x\n", "NAME", "it's C:\\dir", "NAME=\"it's C:\\dir\"\n"},
        {"$ and a backslash escape", "NAME=x\n", "NAME", "$HOME\\n", "NAME='$HOME\\n'\n"},
        {"a key the file lacks", "# only a comment\nA=1\n", "NEW_KEY", "v", "# only a comment\nA=1\nNEW_KEY=v\n"},
        {"a commented-out line only, turned on", "X=0\n# PORT=8080\n", "PORT", "9090", "X=0\nPORT=9090\n"},
        {"a port kept twice with a twin", "PORT=8080\n# PORT=9000\nexport PORT=8081\n", "PORT", "8085",
         "PORT=8085\n# PORT=9000\nexport PORT=8085\n"},
    };
    // setEnvVar (turning the variable on), the window's save (the rows
    // readers take, edited and on), a started database's connection URL (its
    // value given, the window then turning it on) and a project added with a
    // taken PORT (its value moved).
    enum class Road { setEnvVar, windowSave, startDatabase, addProject };
    QMDatabase database;
    database.type = QMDatabaseType::postgresql;
    for (const auto& shape : shapes) {
        for (const auto road : {Road::setEnvVar, Road::windowSave, Road::startDatabase, Road::addProject}) {
            SCOPED_TRACE(std::string(shape.name) + " / road " + std::to_string(static_cast<int>(road)));
            if (road == Road::addProject && shape.key != "PORT") continue;
            qmtest::TempDir dir;
            qmtest::writeFile(dir / ".env.bak.1", "LIVE=1\n");
            qmtest::writeFile(dir / ".env.bak.2024-03-01", "LIVE=2\n");
            qmtest::writeFile(dir / ".env", shape.text);
            const auto previous = QMEnvironmentVariable::parse(shape.text);
            auto variables = previous;
            const auto indices = qm::env::readIndices(variables, shape.key);
            if (road == Road::startDatabase) {
                ASSERT_TRUE(qm::env::give(variables, {variable(shape.key, shape.value)}, database, dir.path()));
            } else if (road == Road::addProject) {
                auto movedPort = QMPortAllocator::applying(std::stoi(shape.value), variables);
                if (movedPort) variables = std::move(*movedPort);
            } else if (indices.empty()) {
                variables.push_back(variable(shape.key, shape.value));
            } else {
                for (const auto index : indices) {
                    variables[index].value = shape.value;
                    variables[index].isEnabled = true;
                }
            }
            ASSERT_TRUE(QMEnvFileWriter::write(variables, previous, dir.path(), 0));
            if (!indices.empty() && !variables[indices.back()].isEnabled) {
                auto on = variables;
                on[indices.back()].isEnabled = true;
                ASSERT_TRUE(QMEnvFileWriter::write(on, variables, dir.path(), 0));
            }
            const auto written = qmtest::readFile(dir / ".env");
            EXPECT_EQ(written, shape.expected);
            const auto ours = QMEnvironmentVariable::parse(written);
            const auto effective = QMEnvironmentVariable::effectiveIndex(ours, shape.key);
            ASSERT_TRUE(effective);
            EXPECT_EQ(ours[*effective].value, shape.value);
            EXPECT_EQ(qmtest::shellReadsEnv(dir.path(), shape.key), shape.value);
            if (shape.vaporReadsKey) {
                EXPECT_EQ(qmtest::vaporReadsEnv(written)[shape.key], shape.value);
            }
            // The developer's own copies are no backups of ours: never pruned.
            EXPECT_EQ(qmtest::readFile(dir / ".env.bak.1"), "LIVE=1\n");
            EXPECT_EQ(qmtest::readFile(dir / ".env.bak.2024-03-01"), "LIVE=2\n");
        }
    }
}

// Turning a variable off keeps its value, commented out; on again restores
// the line as it was.
TEST(QMEnvFileWriter, TurningAVariableOffAndOnKeepsItsLine) {
    qmtest::TempDir dir;
    const std::string text = "export SECRET=abc # note\n# SECRET=older\n";
    qmtest::writeFile(dir / ".env", text);
    const auto on = QMEnvironmentVariable::parse(text);
    auto off = on;
    off[0].isEnabled = false;
    ASSERT_TRUE(QMEnvFileWriter::write(off, on, dir.path(), 3));
    EXPECT_EQ(qmtest::readFile(dir / ".env"), "# export SECRET=abc # note\n# SECRET=older\n");
    EXPECT_EQ(qmtest::shellReadsEnv(dir.path(), "SECRET"), std::nullopt);
    ASSERT_TRUE(QMEnvFileWriter::write(on, off, dir.path(), 3));
    EXPECT_EQ(qmtest::readFile(dir / ".env"), text);
    EXPECT_EQ(qmtest::shellReadsEnv(dir.path(), "SECRET"), "abc");
}

// The port a project gets when its own is taken goes to the line readers take.
TEST(QMEnvFileWriter, AMovedPortKeepsTheCommentedTwin) {
    qmtest::TempDir dir;
    qmtest::writeFile(dir / ".env", "# PORT=9000\nexport PORT=8080\n");
    const auto variables = QMEnvironmentVariable::parse(qmtest::readFile(dir / ".env"));
    const auto updated = QMPortAllocator::applying(8085, variables);
    ASSERT_TRUE(updated);
    ASSERT_TRUE(QMEnvFileWriter::write(*updated, variables, dir.path(), 3));
    EXPECT_EQ(qmtest::readFile(dir / ".env"), "# PORT=9000\nexport PORT=8085\n");
}

// Someone saving .env between the writer's read and its write (an editor) is
// never written over: the file is read and merged again.
TEST(QMEnvFileWriter, ASaveMadeMeanwhileIsMergedNotLost) {
    qmtest::TempDir dir;
    qmtest::writeFile(dir / ".env", "A=1\nB=2\n");
    static fs::path folder;
    static int calls = 0;
    folder = dir.path();
    calls = 0;
    QMEnvFileWriter::testing::beforeReplace = [](const fs::path&) {
        // The editor saves the way editors do: a new file renamed over .env.
        if (calls++ == 0) {
            qmtest::writeFile(folder / ".env.editor", "A=1\nB=2\nEDITOR=saved\n");
            fs::rename(folder / ".env.editor", folder / ".env");
        }
    };
    const auto previous = QMEnvironmentVariable::parse("A=1\nB=2\n");
    auto variables = previous;
    variables[0].value = "changed";
    const bool wrote = QMEnvFileWriter::write(variables, previous, dir.path(), 3);
    QMEnvFileWriter::testing::beforeReplace = nullptr;
    EXPECT_TRUE(wrote);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(qmtest::readFile(dir / ".env"), "A=changed\nB=2\nEDITOR=saved\n");
}

// An editor saving while the daemon writes, on a thread of its own: each
// write of the daemon has the editor save right between its read and its
// replacing the file, and neither the editor's save nor the daemon's change
// is lost.
TEST(QMEnvFileWriter, EditorRaceLosesNoSave) {
    qmtest::TempDir dir;
    qmtest::writeFile(dir / ".env", "DAEMON=0\n");
    static std::mutex mutex;
    static std::condition_variable changed;
    static int asked = 0, saved = 0;
    asked = saved = 0;
    bool stop = false;
    std::thread editor([&] {
        for (int round = 0;; ++round) {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return asked > round || stop; });
            if (stop) return;
            // An editor's save: its buffer (the file as it last read it, plus
            // its own line) renamed over .env.
            const auto text = qmtest::readFile(dir / ".env");
            const auto temp = dir / ".env.editor";
            qmtest::writeFile(temp, text + "E" + std::to_string(round) + "=1\n");
            fs::rename(temp, dir / ".env");
            ++saved;
            changed.notify_all();
        }
    });
    static bool firstTry = true;
    QMEnvFileWriter::testing::beforeReplace = [](const fs::path&) {
        if (!std::exchange(firstTry, false)) return;
        std::unique_lock lock(mutex);
        const int want = ++asked;
        changed.notify_all();
        changed.wait(lock, [&] { return saved >= want; });
    };
    constexpr int writes = 20;
    for (int k = 1; k <= writes; ++k) {
        firstTry = true;
        std::error_code error;
        EXPECT_TRUE(QMEnvFileWriter::write({variable("DAEMON", std::to_string(k))},
                                           std::vector{variable("DAEMON", std::to_string(k - 1))}, dir.path(), 3,
                                           error));
        EXPECT_FALSE(error) << error.message();
        const auto text = qmtest::readFile(dir / ".env");
        EXPECT_NE(text.find("DAEMON=" + std::to_string(k) + "\n"), std::string::npos) << text;
        for (int i = 0; i < k; ++i) EXPECT_NE(text.find("E" + std::to_string(i) + "=1\n"), std::string::npos) << text;
    }
    QMEnvFileWriter::testing::beforeReplace = nullptr;
    {
        std::lock_guard lock(mutex);
        stop = true;
    }
    changed.notify_all();
    editor.join();
}


// Where the file system has no swapping or no-replace renames, .env is still
// made, changed (keeping its mode) and backed up.
TEST(QMEnvFileWriter, WritesWhereTheFileSystemRenamesOnlyPlainly) {
    qmtest::TempDir dir;
    renameFlagsUnsupported = true;
    std::error_code error;
    const bool made = QMEnvFileWriter::write({variable("A", "1")}, std::nullopt, dir.path(), 3, error);
    EXPECT_TRUE(made);
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(qmtest::readFile(dir / ".env"), "A=1\n");
    EXPECT_EQ(statOf(dir / ".env").st_mode & 0777, 0600u);

    ASSERT_EQ(::chmod((dir / ".env").c_str(), 0640), 0);
    const auto previous = QMEnvironmentVariable::parse("A=1\n");
    auto changed = previous;
    changed[0].value = "2";
    const bool wrote = QMEnvFileWriter::write(changed, previous, dir.path(), 3, error);
    renameFlagsUnsupported = false;
    EXPECT_TRUE(wrote);
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(qmtest::readFile(dir / ".env"), "A=2\n");
    EXPECT_EQ(statOf(dir / ".env").st_mode & 0777, 0640u);
    const auto made_ = backups(dir.path());
    ASSERT_EQ(made_.size(), 1u);
    EXPECT_EQ(qmtest::readFile(dir / made_[0]), "A=1\n");
}

// A file someone saves at every try: after its tries the writer gives up,
// says so in words, and the last save stands untouched.
TEST(QMEnvFileWriter, GivingUpOnAFileThatKeepsChangingSaysSoAndLosesNothing) {
    qmtest::TempDir dir;
    qmtest::writeFile(dir / ".env", "A=1\n");
    static fs::path folder;
    static int saves = 0;
    folder = dir.path();
    saves = 0;
    QMEnvFileWriter::testing::beforeReplace = [](const fs::path&) {
        qmtest::writeFile(folder / ".env.editor", "A=1\nE" + std::to_string(++saves) + "=1\n");
        fs::rename(folder / ".env.editor", folder / ".env");
    };
    const auto previous = QMEnvironmentVariable::parse("A=1\n");
    auto changed = previous;
    changed[0].value = "2";
    std::error_code error;
    const bool wrote = QMEnvFileWriter::write(changed, previous, dir.path(), 3, error);
    QMEnvFileWriter::testing::beforeReplace = nullptr;
    EXPECT_FALSE(wrote);
    EXPECT_EQ(saves, QMEnvFileWriter::maxAttempts);
    EXPECT_NE(error.message().find("kept saving"), std::string::npos) << error.message();
    EXPECT_EQ(qmtest::readFile(dir / ".env"), "A=1\nE" + std::to_string(saves) + "=1\n");
}

// An editor that saves in place between the last look at .env and the swap
// writes into the file swapped out: it is swapped back, and the change is
// merged into the editor's save (given up in words when that happens at
// every try); the editor's bytes are never lost.
TEST(QMEnvFileWriter, AnInPlaceSaveAtTheSwapIsSwappedBackAndMergedAgain) {
    // Swapping back is a swap too: an editor that meets it writes into the
    // file given up, which was never anyone's but the writer's.
    const struct {
        int swapsMeetingAnEditor;
        bool wrote;
        std::string env;
    } cases[] = {
        {1, true, "A=2\nEDITOR=1\n"},
        {2 * QMEnvFileWriter::maxAttempts, false,
         "A=1\n" + [] {
             std::string lines;
             for (int i = 0; i < QMEnvFileWriter::maxAttempts; ++i) lines += "EDITOR=1\n";
             return lines;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.swapsMeetingAnEditor);
        qmtest::TempDir dir;
        qmtest::writeFile(dir / ".env", "A=1\n");
        const auto previous = QMEnvironmentVariable::parse("A=1\n");
        auto changed = previous;
        changed[0].value = "2";
        inPlaceSavesAtSwap = c.swapsMeetingAnEditor;
        std::error_code error;
        const bool wrote = QMEnvFileWriter::write(changed, previous, dir.path(), 3, error);
        const int unused = inPlaceSavesAtSwap.exchange(0);
        EXPECT_EQ(unused, 0);
        EXPECT_EQ(wrote, c.wrote);
        if (c.wrote)
            EXPECT_FALSE(error) << error.message();
        else
            EXPECT_NE(error.message().find("kept saving"), std::string::npos) << error.message();
        EXPECT_EQ(qmtest::readFile(dir / ".env"), c.env);
        // Nothing is left under a temporary name.
        for (const auto& entry : fs::directory_iterator(dir.path()))
            EXPECT_TRUE(entry.path().filename() == ".env" || entry.path().filename().string().starts_with(".env.bak."))
                << entry.path();
    }
}

// An editor saving into the file just swapped out, and swapping it back
// failing: the editor's save goes back in place all the same, and the change
// is merged into it.
TEST(QMEnvFileWriter, ASaveIntoTheFileSwappedOutIsKeptWhenSwappingBackFails) {
    qmtest::TempDir dir;
    qmtest::writeFile(dir / ".env", "A=1\n");
    const auto previous = QMEnvironmentVariable::parse("A=1\n");
    auto changed = previous;
    changed[0].value = "2";
    swapsUntilFailure = 2;
    std::error_code error;
    const bool wrote = QMEnvFileWriter::write(changed, previous, dir.path(), 3, error);
    swapsUntilFailure = 0;
    EXPECT_TRUE(wrote);
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(qmtest::readFile(dir / ".env"), "A=2\nEDITOR=1\n");
}
