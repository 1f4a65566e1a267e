// Editors and terminals are started as real programs: recording stand-ins
// found through desktop entries and PATH in a temporary folder write down the
// arguments, working folder and environment they were started with.

#include "Services/Launchers/QMEditorLauncher.hpp"
#include "Services/Launchers/QMTerminalLauncher.hpp"

#include "Core/QMSupportDirectory.hpp"

#include "QMAppTestSupport.hpp"
#include "QMMemoryPreferenceStore.hpp"
#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A project folder whose path a shell would misread.
constexpr const char* awkwardName = "my \"quoted\" project $(touch pwned) 'x'";

class LaunchersTest : public ::testing::Test {
protected:
    qmtest::TempDir root{"qm-launchers"};
    qmtest::TempStateDir state;
    qmtest::ScopedEnv dataHome{"XDG_DATA_HOME", (root / "data").string()};
    // This folder is not created, so desktop entries installed on the machine are not picked up
    // through it and the installed lists hold just what a test adds.
    qmtest::ScopedEnv dataDirs{"XDG_DATA_DIRS", (root / "nodata").string()};
    qmtest::ScopedEnv path{"PATH", (root / "bin").string()};
    qmtest::ScopedEnv records{"QM_TEST_RECORDS", (root / "records").string()};
    qmtest::MemoryPreferenceStore defaults;
    fs::path project;

    void SetUp() override {
        fs::create_directories(root / "data/applications");
        fs::create_directories(root / "bin");
        fs::create_directories(root / "records");
        project = root / awkwardName;
        fs::create_directories(project);
    }

    // A program that records how it was started into records/<name>, then
    // runs the script it was given after "-e" (as a terminal would).
    fs::path recorder(const std::string& name) {
        auto program = root / "programs" / name;
        fs::create_directories(program.parent_path());
        // The record is written under a temporary name and moved into place last, so a file at the
        // final name is complete. The script after "-e" runs before that move, so its output in
        // <name>.ran is complete by then as well. Started as "-e /x/a.command", the record reads
        // arg:-e, arg:/x/a.command, then the cwd and secret lines.
        qmtest::writeFile(program,
                          "#!/bin/sh\n"
                          "out=\"$QM_TEST_RECORDS/" + name + "\"\n"
                          "{ for a in \"$@\"; do printf 'arg:%s\\n' \"$a\"; done; printf 'cwd:%s\\n' \"$(pwd)\";\n"
                          "  printf 'secret:%s\\n' \"$QM_TEST_SECRET\"; } > \"$out.tmp\"\n"
                          "if [ \"$1\" = \"-e\" ]; then \"$2\" > \"$out.ran\" 2>&1; fi\n"
                          "/bin/mv \"$out.tmp\" \"$out\"\n");
        fs::permissions(program, fs::perms::owner_all);
        return program;
    }

    // A program that exists and looks executable but cannot be started.
    fs::path broken(const std::string& name) {
        auto program = root / "programs" / name;
        fs::create_directories(program.parent_path());
        // The file exists and has its execute bit, so a check of the file alone passes; the start
        // itself fails because the interpreter on the first line is missing.
        qmtest::writeFile(program, "#!/nonexistent/interpreter\n");
        fs::permissions(program, fs::perms::owner_all);
        return program;
    }

    // The id becomes the file name, which is what the entry is looked up by. The arguments go
    // after the quoted program path as given, so a field code such as %F is left for the launcher
    // to fill in.
    void desktopEntry(const std::string& id, const fs::path& program, const std::string& arguments) {
        qmtest::writeFile(root / "data/applications" / (id + ".desktop"),
                          "[Desktop Entry]\nType=Application\nName=" + id + "\nExec=\"" + program.string() + "\" " +
                              arguments + "\n");
    }

    // The name on PATH may differ from the recorder's name, and the record follows the latter:
    // x-terminal-emulator linked to recorder("xterm") writes records/xterm. Creating a link that
    // already exists throws, so a test removes the old one before it links another program.
    void onPath(const std::string& name, const fs::path& program) { fs::create_symlink(program, root / "bin" / name); }

    // The lines recorded by a stand-in, once it has finished.
    std::vector<std::string> recorded(const std::string& name) {
        auto file = root / "records" / name;
        // A timeout is reported as a failure but doesn't end the test, and the result is then
        // empty. Callers therefore assert the number of lines before they index into them.
        EXPECT_TRUE(qmtest::runUntil([&] { return fs::exists(file); }, 10000ms)) << name << " was not started";
        std::vector<std::string> lines;
        if (!fs::exists(file)) return lines;
        std::istringstream stream(qmtest::readFile(file));
        for (std::string line; std::getline(stream, line);) lines.push_back(line);
        return lines;
    }

    bool started(const std::string& name) {
        // A start that should not happen gives nothing to wait for, so this waits a fixed time;
        // false means just that no record appeared within it.
        qmtest::spin(300ms);
        return fs::exists(root / "records" / name);
    }
};

}  // namespace

TEST_F(LaunchersTest, APreferredEditorGetsTheProjectFolderAsOneArgument) {
    desktopEntry("code", recorder("code"), "--new-window %F");
    defaults.set(std::string("vscode"), "qm.preferredEditor");
    ASSERT_EQ(QMEditorLauncher::preferred(defaults), QMEditorApp{QMEditorApp::vscode});

    QMEditorLauncher::open(project, defaults);
    auto lines = recorded("code");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "arg:--new-window");
    // Spaces, quotes and $( ) must all arrive unchanged in this one argument. Split at its spaces,
    // the path would fill several arg: lines.
    EXPECT_EQ(lines[1], "arg:" + project.string());
    // Had a shell expanded the folder name, touch would have left this file in the working folder
    // of that shell, so the likely places are checked.
    EXPECT_FALSE(fs::exists(root / "pwned"));
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST_F(LaunchersTest, UnknownOrUninstalledEditorsOpenPackageSwiftWithTheDefaultApplication) {
    onPath("xdg-open", recorder("xdg-open"));
    // Three ways to have no usable preference: an empty value, an unknown one, and an editor that
    // the launcher knows but that has no desktop entry here.
    for (std::string stored : {"", "notAnEditor", "zed"}) {
        SCOPED_TRACE(stored);
        // Without this, recorded would return at once with the file of the round before. On the
        // first round there is nothing to remove, which is not an error.
        fs::remove(root / "records/xdg-open");
        defaults.set(stored, "qm.preferredEditor");
        EXPECT_EQ(QMEditorLauncher::preferred(defaults), QMEditorApp{QMEditorApp::systemDefault});
        QMEditorLauncher::open(project, defaults);
        auto lines = recorded("xdg-open");
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], "arg:" + (project / "Package.swift").string());
    }
    EXPECT_EQ(defaults.stringForKey("qm.preferredEditor"), "zed");  // the setting stays as it was
}

TEST_F(LaunchersTest, AnEditorThatCannotStartFallsBackToTheDefaultApplication) {
    desktopEntry("dev.zed.Zed", broken("zed"), "%U");
    onPath("xdg-open", recorder("xdg-open"));
    defaults.set(std::string("zed"), "qm.preferredEditor");
    QMEditorLauncher::open(project, defaults);
    auto lines = recorded("xdg-open");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "arg:" + (project / "Package.swift").string());

    // A single file the editor refuses and no default opener takes goes to a
    // plain text editor.
    fs::remove(root / "bin/xdg-open");
    // The preference still names the editor that can't start, and the link to the default opener
    // is gone, so this entry is the one program left that works.
    desktopEntry("org.gnome.TextEditor", recorder("text-editor"), "%U");
    QMEditorLauncher::openFile(project / ".env", defaults);
    lines = recorded("text-editor");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "arg:" + (project / ".env").string());
}

TEST_F(LaunchersTest, InstalledListsFollowTheDesktopEntries) {
    // With nothing set up the two lists differ: no terminal is offered, while the system default
    // stays among the editors.
    EXPECT_TRUE(QMTerminalApp::installed().empty());
    EXPECT_EQ(QMEditorApp::installed(), std::vector<QMEditorApp>{QMEditorApp{QMEditorApp::systemDefault}});

    desktopEntry("sublime_text", recorder("subl"), "%F");
    desktopEntry("code", recorder("code"), "%F");
    desktopEntry("com.mitchellh.ghostty", recorder("ghostty"), "");
    onPath("x-terminal-emulator", recorder("xterm"));
    // Sublime was added before code yet comes after it, so the list keeps an order of its own and
    // not that of the entries.
    EXPECT_EQ(QMEditorApp::installed(),
              (std::vector<QMEditorApp>{{QMEditorApp::systemDefault}, {QMEditorApp::vscode}, {QMEditorApp::sublime}}));
    EXPECT_EQ(QMTerminalApp::installed(),
              (std::vector<QMTerminalApp>{{QMTerminalApp::terminal}, {QMTerminalApp::ghostty}}));
}

TEST_F(LaunchersTest, ATerminalOpensInTheFolder) {
    onPath("x-terminal-emulator", recorder("xterm"));
    QMTerminalLauncher::open(project, defaults);
    auto lines = recorded("xterm");
    ASSERT_FALSE(lines.empty());
    // The cwd line comes right after the arguments, so finding it first also shows that the
    // terminal was started without any.
    EXPECT_EQ(lines[0], "cwd:" + project.string());
}

TEST_F(LaunchersTest, ACommandRunsFromAPrivateScriptWithItsSecretInTheEnvironment) {
    onPath("x-terminal-emulator", recorder("xterm"));
    // The secret holds a dollar sign, a space and quotes, so any pass through a shell's expansion
    // or word splitting on its way to the command would change it.
    auto script = QMTerminalLauncher::run("printf 'password=%s' \"$QM_TEST_SECRET\"", "my db/psql",
                                          {{"QM_TEST_SECRET", "s3cr$t 'pw'"}}, defaults);
    ASSERT_TRUE(script);
    EXPECT_EQ(*script, QMSupportDirectory::url() / "consoles/my-db-psql.command");
    auto lines = recorded("xterm");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "arg:-e");
    EXPECT_EQ(lines[1], "arg:" + script->string());
    // (This PATH has no `clear`; the script goes on without it.)
    auto ran = qmtest::readFile(root / "records/xterm.ran");
    // The file also holds what the script wrote to stderr, such as a complaint about the missing
    // command, so the comparison starts at the command's own output.
    EXPECT_EQ(ran.substr(ran.find("password=")), "password=s3cr$t 'pw'");

    auto text = qmtest::readFile(*script);
    EXPECT_EQ(text.rfind("#!/bin/sh\n", 0), 0u);
    // The script may name the variable but must not contain its value, since the file stays on
    // disk after the run.
    EXPECT_EQ(text.find("s3cr"), std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat(script->c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions:
    // everything for the owner, nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(script->parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // The same name again replaces the script.
    QMTerminalLauncher::run("echo second", "my db/psql", {}, defaults);
    EXPECT_EQ(qmtest::readFile(*script), "#!/bin/sh\nclear\necho second\n");
}

TEST_F(LaunchersTest, APreferredTerminalThatFailsHandsOverToTheDesktopTerminal) {
    desktopEntry("com.mitchellh.ghostty", broken("ghostty"), "");
    onPath("x-terminal-emulator", recorder("xterm"));
    defaults.set(std::string("ghostty"), "qm.preferredTerminal");
    QMTerminalLauncher::open(project, defaults);
    EXPECT_FALSE(recorded("xterm").empty());

    // When the desktop terminal itself fails, nothing more happens.
    fs::remove(root / "bin/x-terminal-emulator");
    onPath("x-terminal-emulator", broken("xterm2"));
    // The desktop terminal is now the first choice itself, so there is no further terminal to hand
    // over to.
    defaults.set(std::string("terminal"), "qm.preferredTerminal");
    QMTerminalLauncher::open(project, defaults);
    EXPECT_FALSE(started("xterm2"));
}

TEST(QMTerminalLauncherTests, CommandFileNamesReplaceEveryOtherCharacter) {
    // Each character outside letters, digits, underscore, dash and dot becomes one dash, and runs
    // are not merged: in a$(b)'c" the $( turns into two dashes, the )' into two and the last quote
    // into one. Different names can thus share a file, as "my db" and "my-db" do.
    const std::pair<const char*, const char*> cases[] = {
        {"my db/psql", "my-db-psql.command"},
        {"Plain_name-1.2", "Plain_name-1.2.command"},
        {"a$(b)'c\"", "a--b--c-.command"},
        {"", ".command"},
    };
    for (auto [name, expected] : cases) EXPECT_EQ(QMTerminalLauncher::commandFileName(name), expected) << name;
}
