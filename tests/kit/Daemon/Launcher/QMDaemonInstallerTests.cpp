#include "Daemon/Launcher/QMDaemonInstaller.hpp"
#include "Platform/QMSystemdUserServiceManager.hpp"
#include "Services/Databases/Engines/QMDatabaseService.hpp"

#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using Installer = QMDaemonInstaller;
using Status = QMDaemonInstaller::CLILinkStatus;

namespace {

// A home folder, state folder and PATH of the test's own, with a stand-in for
// systemctl that appends its arguments to a file, one call per line, and
// answers the exit status the test chose for "enable" and "disable".
class InstallerTest : public ::testing::Test {
protected:
    // Must stay the first member: the ones below use it in their initialisers, and it has to
    // outlive them.
    qmtest::TempDir root{"qm-installer"};
    qmtest::ScopedEnv home{"HOME", (root / "home").string()};
    // Unset, so the unit is expected under .config in the test's home.
    qmtest::ScopedEnv config{"XDG_CONFIG_HOME", std::nullopt};
    qmtest::ScopedEnv state{"QM_STATE_DIR", (root / "state").string()};
    // Leaves the link folder out, so reports say it is not on PATH unless a test adds it.
    qmtest::ScopedEnv path{"PATH", "/usr/bin:/bin"};
    fs::path bin = root / "home" / ".local" / "bin";
    fs::path cli = root / "app" / "qm-cli";
    fs::path daemon = root / "app" / "quillmered";
    fs::path calls = root / "systemctl-calls";

    // The link folder is not made here; creating it is left to the installer or to tests that need
    // something in it beforehand.
    void SetUp() override {
        qmtest::writeFile(cli, "tool");
        qmtest::writeFile(daemon, "daemon");
        fs::create_directories(root / "home");
    }

    // The first argument is "--user", so the verb is the second one; any verb but the two listed,
    // such as daemon-reload, exits 0. Calling this again overwrites the script with new statuses
    // but keeps the calls recorded so far.
    fs::path fakeSystemctl(int enableStatus = 0, int disableStatus = 0) {
        auto script = root / "systemctl";
        qmtest::writeFile(script, "#!/bin/sh\n"
                                  "printf '%s\\n' \"$*\" >> '" + calls.string() + "'\n"
                                  "case \"$2\" in\n"
                                  "  enable) exit " + std::to_string(enableStatus) + ";;\n"
                                  "  disable) exit " + std::to_string(disableStatus) + ";;\n"
                                  "esac\n"
                                  "exit 0\n");
        // The script is run as a program, so it needs the execute bit.
        fs::permissions(script, fs::perms::owner_all);
        return script;
    }

    Installer installer(fs::path systemctl) {
        return Installer(std::make_shared<QMSystemdUserServiceManager>(std::move(systemctl), 5.0));
    }
    Installer installer() { return installer(fakeSystemctl()); }

    // The file appears with the first call, so a systemctl that never ran gives an empty list
    // rather than an error.
    std::vector<std::string> recordedCalls() {
        std::vector<std::string> lines;
        std::ifstream in(calls);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // symlink_status looks at the entry itself, so a link that leads nowhere still counts as one.
    static bool isLink(const fs::path& p) { return fs::is_symlink(fs::symlink_status(p)); }
};

const std::string kUnit = "app.glimra.quillmered.service";

}  // namespace

TEST_F(InstallerTest, CreatesTheFolderAndLinksToTheSourcesRealPaths) {
    // The tool is reached through two links; the links must lead to the file itself.
    fs::create_symlink(cli, root / "cli-link-1");
    fs::create_symlink(root / "cli-link-1", root / "cli-link-2");

    auto report = installer().install(root / "cli-link-2", daemon, bin, false);

    EXPECT_EQ(report.cliPath, bin / "qm");
    EXPECT_EQ(report.aliasPath, bin / "quillmere");
    EXPECT_EQ(report.daemonPath, bin / "quillmered");
    EXPECT_FALSE(report.autoStart);
    EXPECT_FALSE(report.onPath);
    // read_symlink answers one step only, so this shows that both links were followed before
    // linking; a link to cli-link-2 would fail here.
    EXPECT_EQ(fs::read_symlink(bin / "qm"), cli);
    EXPECT_EQ(fs::read_symlink(bin / "quillmere"), cli);
    EXPECT_EQ(fs::read_symlink(bin / "quillmered"), daemon);
    EXPECT_TRUE(recordedCalls().empty());  // no login service without autoStart
    EXPECT_FALSE(installer().isAutoStartInstalled());
}

TEST_F(InstallerTest, TellsWhetherTheLinkFolderIsOnPath) {
    const std::string folder = bin.string();
    struct Case {
        std::string path;
        bool onPath;
    };
    // Entries are compared whole, so a folder below the link folder does not count. A slash at the
    // end and empty entries between colons make no difference.
    const Case cases[] = {
        {"/usr/bin:" + folder, true},
        {folder + "/:/usr/bin", true},
        {"::" + folder + "::", true},
        {"/usr/bin:/bin", false},
        {folder + "/sub", false},
        {"~/.local/bin", false},  // no tilde expansion
        {"", false},
    };
    for (const auto& c : cases) {
        qmtest::ScopedEnv env("PATH", c.path);
        EXPECT_EQ(Installer::isOnPath(bin), c.onPath) << c.path;
        EXPECT_EQ(Installer::isOnPath(fs::path(folder + "/")), c.onPath) << c.path << " (folder with /)";
    }
    // An unset PATH is a separate case from the empty one in the table.
    qmtest::ScopedEnv env("PATH", std::nullopt);
    EXPECT_FALSE(Installer::isOnPath(bin));

    qmtest::ScopedEnv onPath("PATH", "/bin:" + folder);
    EXPECT_TRUE(installer().install(cli, daemon, bin, false).onPath);
}

TEST_F(InstallerTest, ReplacesExistingAndDanglingLinks) {
    fs::create_directories(bin);
    qmtest::writeFile(root / "old-cli", "old");
    fs::create_symlink(root / "old-cli", bin / "qm");
    // This target does not exist, so fs::exists would report the name as free although creating a
    // link there fails.
    fs::create_symlink(root / "gone", bin / "quillmere");
    fs::create_symlink("relative/gone", bin / "quillmered");

    installer().install(cli, daemon, bin, false);

    EXPECT_EQ(fs::read_symlink(bin / "qm"), cli);
    EXPECT_EQ(fs::read_symlink(bin / "quillmere"), cli);
    EXPECT_EQ(fs::read_symlink(bin / "quillmered"), daemon);
    EXPECT_EQ(qmtest::readFile(root / "old-cli"), "old");  // only the link went
}

TEST_F(InstallerTest, NeverRemovesAFileOrFolderTheUserPutThere) {
    // The links are made in the order qm, quillmere, quillmered, so this folder is the first
    // obstacle met and the file further down only the second.
    fs::create_directories(bin / "quillmere");
    qmtest::writeFile(bin / "quillmere" / "notes", "mine");
    qmtest::writeFile(bin / "quillmered", "#!/bin/sh\necho my own\n");

    try {
        installer().install(cli, daemon, bin, false);
        // FAIL leaves the test at once, so the checks below run only after the expected error.
        FAIL() << "expected an error";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::file_exists);
        EXPECT_EQ(e.path1(), bin / "quillmere");
    }
    EXPECT_EQ(fs::read_symlink(bin / "qm"), cli);  // made before the failure, kept
    EXPECT_EQ(qmtest::readFile(bin / "quillmere" / "notes"), "mine");

    // With the folder gone, the next attempt gets past quillmere and stops at the user's file.
    fs::remove_all(bin / "quillmere");
    EXPECT_THROW(installer().install(cli, daemon, bin, false), fs::filesystem_error);
    EXPECT_EQ(qmtest::readFile(bin / "quillmered"), "#!/bin/sh\necho my own\n");

    // Uninstalling removes the links and leaves the user's file in place.
    installer().uninstall(bin);
    // Asks about the entry itself; following it would make a leftover link with a missing target
    // look removed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(bin / "qm")));
    // The second install made this link before it failed, so there is one to remove.
    EXPECT_FALSE(fs::exists(fs::symlink_status(bin / "quillmere")));
    EXPECT_EQ(qmtest::readFile(bin / "quillmered"), "#!/bin/sh\necho my own\n");
}

TEST_F(InstallerTest, RefusesASourceThatLeadsBackToTheLink) {
    fs::create_directories(bin);
    struct Case {
        const char* what;
        std::function<void()> arrange;
    };
    auto source = root / "source";
    const Case cases[] = {
        {"source links to the link that does not exist yet", [&] { fs::create_symlink(bin / "qm", source); }},
        {"source and link point at each other",
         [&] {
             fs::create_symlink(bin / "qm", source);
             fs::create_symlink(source, bin / "qm");
         }},
        {"source reaches the link through its folder",
         [&] { fs::create_symlink(bin, source); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removing a link leaves its target alone, and removing nothing is no error, so the first
        // round passes here too.
        fs::remove(source);
        fs::remove(bin / "qm");
        c.arrange();
        // In the last case the source is a link to the folder, so the tool is named through it:
        // source/qm is bin/qm under another name. The case is picked by the word "folder" in its
        // description, so keep that word out of the others.
        auto cliSource = std::string(c.what).find("folder") != std::string::npos ? source / "qm" : source;
        try {
            installer().install(cliSource, daemon, bin, false);
            // Unlike FAIL, this records the failure and lets the remaining cases run.
            ADD_FAILURE() << "expected selfReferentialTarget";
        } catch (const Installer::InstallError& e) {
            EXPECT_EQ(e.kind(), Installer::InstallError::Case::selfReferentialTarget);
            EXPECT_EQ(e.path(), (bin / "qm").string());
            EXPECT_EQ(std::string(e.what()), "Refusing to point " + (bin / "qm").string() +
                                                 " at itself \u2014 the install source resolved back to the link "
                                                 "being written.");
        }
    }
}

TEST_F(InstallerTest, ReportsALinkFolderThatCannotBeWritten) {
    qmtest::writeFile(root / "occupied", "a file, not a folder");
    // A regular file stands once where the folder should be and once where its parent should be.
    // This fails for every user, whereas permission bits would not stop root.
    for (const auto& folder : {root / "occupied", root / "occupied" / "bin"}) {
        try {
            installer().install(cli, daemon, folder, false);
            ADD_FAILURE() << "expected binDirectoryNotWritable for " << folder;
        } catch (const Installer::InstallError& e) {
            EXPECT_EQ(e.kind(), Installer::InstallError::Case::binDirectoryNotWritable);
            EXPECT_EQ(std::string(e.what()), "Couldn't write to " + folder.string() +
                                                 ". Pass --prefix <dir> to choose a writable directory on your PATH.");
        }
    }
}

TEST_F(InstallerTest, LinkStatusCases) {
    fs::create_directories(bin);
    fs::create_symlink(cli, root / "via-1");
    fs::create_symlink(root / "via-1", root / "via-2");
    struct Case {
        const char* what;
        std::function<void()> arrange;
        fs::path expected;
        Status status;
    };
    // The expected path is where the link should lead. Both sides are followed to the end before
    // comparing: via-2 leads to via-1 and on to the tool, and so does the expected via-1. When
    // they differ, the answer holds the link's stored text, not the place it resolves to.
    const Case cases[] = {
        {"nothing there", [] {}, cli, Status::missing()},
        {"link to the tool", [&] { fs::create_symlink(cli, bin / "qm"); }, cli, Status::linked()},
        {"through several links on both sides", [&] { fs::create_symlink(root / "via-2", bin / "qm"); },
         root / "via-1", Status::linked()},
        {"link elsewhere keeps its stored text", [&] { fs::create_symlink("../other/qm", bin / "qm"); }, cli,
         Status::elsewhere("../other/qm")},
        {"dangling link", [&] { fs::create_symlink(root / "gone", bin / "qm"); }, cli,
         Status::elsewhere((root / "gone").string())},
        {"a regular file gives its own path",
         [&] { qmtest::writeFile(bin / "qm", "x"); }, cli, Status::elsewhere((bin / "qm").string())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the previous case's entry; for a link this leaves the tool itself in place.
        fs::remove(bin / "qm");
        c.arrange();
        EXPECT_EQ(installer().cliLinkStatus(c.expected, bin), c.status);
    }
}

TEST_F(InstallerTest, LaunchAgentPropertyListIsExact) {
    // The log path comes from the state folder the fixture sets through QM_STATE_DIR.
    const std::string log = (root / "state" / "logs" / "daemon.log").string();
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n"
        "    <key>Label</key>\n"
        "    <string>app.glimra.quillmered</string>\n"
        "    <key>ProgramArguments</key>\n"
        "    <array>\n"
        "        <string>/Users/me/R&amp;D &lt;old&gt;/quillmered</string>\n"
        "    </array>\n"
        "    <key>RunAtLoad</key>\n"
        "    <true/>\n"
        "    <key>KeepAlive</key>\n"
        "    <false/>\n"
        "    <key>ProcessType</key>\n"
        "    <string>Background</string>\n"
        "    <key>StandardOutPath</key>\n"
        "    <string>" + log + "</string>\n"
        "    <key>StandardErrorPath</key>\n"
        "    <string>" + log + "</string>\n"
        "</dict>\n"
        "</plist>";
    // The ampersand and angle brackets in the path must come out as XML entities, or the property
    // list would not parse. The comparison is exact, down to the missing line break at the end.
    EXPECT_EQ(Installer::launchAgentPlist("/Users/me/R&D <old>/quillmered"), expected);
}

TEST_F(InstallerTest, AutoStartWritesTheUserUnitAndRegistersIt) {
    auto inst = installer();
    auto report = inst.install(cli, daemon, bin, true);
    EXPECT_TRUE(report.autoStart);

    auto unit = root / "home" / ".config" / "systemd" / "user" / kUnit;
    // Despite its name, this answers the path of the systemd unit here.
    EXPECT_EQ(inst.launchAgentURL(), unit);
    EXPECT_TRUE(inst.isAutoStartInstalled());
    const std::string log = (root / "state" / "logs" / "daemon.log").string();
    // systemd gives the daemon's stop longer than the engines' longest wait
    // for their saves, and never signals an engine the daemon left to finish
    // its save, so that it never kills one while it saves.
    const int stopSeconds = QMDaemonInstaller::loginService(daemon).stopSeconds;
    EXPECT_GT(stopSeconds, QMDatabaseService::longestStopAll());
    // ExecStart names the link in the link folder, not the file it leads to.
    EXPECT_EQ(qmtest::readFile(unit), "[Unit]\n"
                                      "Description=Quillmere daemon (app.glimra.quillmered)\n"
                                      "\n"
                                      "[Service]\n"
                                      "Type=simple\n"
                                      "ExecStart=\"" + (bin / "quillmered").string() + "\"\n"
                                      "StandardInput=null\n"
                                      "StandardOutput=append:" + log + "\n"
                                      "StandardError=append:" + log + "\n"
                                      "Restart=no\n"
                                      "TimeoutStopSec=" + std::to_string(stopSeconds) + "\n"
                                      "KillMode=process\n"
                                      "\n"
                                      "[Install]\n"
                                      "WantedBy=default.target\n");
    // The unit sends its output to a file in this folder, so the folder has to be there before the
    // service starts.
    EXPECT_TRUE(fs::is_directory(root / "state" / "logs"));
    // The order matters: the old registration goes first, then systemd rereads its units, and only
    // then is the new one enabled and started.
    EXPECT_EQ(recordedCalls(), (std::vector<std::string>{"--user disable --now " + kUnit, "--user daemon-reload",
                                                         "--user enable --now " + kUnit}));

    // Installing again rewrites the unit and registers it anew.
    inst.enableAutoStart(daemon);
    // Called directly, enableAutoStart takes the path it is given, so the unit now names the
    // daemon itself instead of the link.
    EXPECT_NE(qmtest::readFile(unit).find("ExecStart=\"" + daemon.string() + "\""), std::string::npos);
    // Three calls for each registration.
    EXPECT_EQ(recordedCalls().size(), 6u);

    inst.disableAutoStart();
    EXPECT_FALSE(fs::exists(unit));
    EXPECT_EQ(recordedCalls().back(), "--user disable --now " + kUnit);
    inst.disableAutoStart();  // nothing installed: systemctl is not run
    // Six from the two registrations and one from the first disable; the second disable adds none.
    EXPECT_EQ(recordedCalls().size(), 7u);
}

TEST_F(InstallerTest, UnitFileHoldsUnusualPathsLiterally) {
    // Only the text is asked for, so no script needs to exist at this path.
    QMSystemdUserServiceManager manager(root / "systemctl");
    auto text = manager.definition({"app.glimra.quillmered", "/opt/My \"App\" 100%/$HOME\\bin/quillmered",
                                    "/var/log/50%/daemon.log"});
    // Inside the quotes, quote marks and backslashes get a backslash. Percent and dollar signs are
    // doubled, so that systemd does not take them for specifiers or variables: "100%" becomes
    // "100%%".
    EXPECT_NE(text.find("ExecStart=\"/opt/My \\\"App\\\" 100%%/$$HOME\\\\bin/quillmered\"\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("StandardOutput=append:/var/log/50%%/daemon.log\n"), std::string::npos) << text;

    // A line break in a path could add directives to the unit: refused, nothing written.
    EXPECT_THROW(manager.definition({"app.glimra.quillmered", "/opt/x\nExecStartPre=/bin/rm", "/tmp/log"}),
                 std::invalid_argument);
    auto inst = installer();
    // The same refusal reaches callers of the installer as a filesystem error, not as the
    // invalid_argument that the manager throws.
    EXPECT_THROW(inst.enableAutoStart("/opt/x\nExecStartPre=/bin/true"), fs::filesystem_error);
    EXPECT_FALSE(inst.isAutoStartInstalled());
    EXPECT_TRUE(recordedCalls().empty());
}

TEST_F(InstallerTest, ARelativeLinkFolderCountsFromTheCurrentFolder) {
    // The current folder belongs to the whole process. The destructor puts it back even when an
    // assertion ends the test early, and does so before the fixture's temporary folder goes.
    struct RestoreCurrentFolder {
        fs::path folder = fs::current_path();
        ~RestoreCurrentFolder() { fs::current_path(folder); }
    } restore;
    fs::current_path(root / "home");
    // Read back from the system rather than built from root, so it matches even if the temporary
    // path runs through a link.
    const fs::path folder = fs::current_path() / "links" / "bin";

    auto inst = installer();
    auto report = inst.install(cli, daemon, "links/bin", true);
    EXPECT_EQ(report.cliPath, folder / "qm");
    EXPECT_EQ(report.daemonPath, folder / "quillmered");
    EXPECT_EQ(fs::read_symlink(folder / "qm"), cli);
    EXPECT_TRUE(report.autoStart);
    const std::string unit = qmtest::readFile(inst.launchAgentURL());
    // systemd does not start the daemon from this folder, so a relative path in the unit would not
    // find it.
    EXPECT_NE(unit.find("ExecStart=\"" + (folder / "quillmered").string() + "\"\n"), std::string::npos) << unit;

    inst.enableAutoStart("links/bin/quillmered");
    // The relative path is made absolute but its last link is not followed: the unit still names
    // the link in links/bin, so the text is the same as before.
    EXPECT_EQ(qmtest::readFile(inst.launchAgentURL()), unit);
}

TEST_F(InstallerTest, AFolderTheLoginServiceCannotHoldIsRefusedBeforeAnythingChanges) {
    // A line break would add directives to the unit.
    const fs::path folder = root / "bin\nExecStartPre=/bin/true";
    auto inst = installer();
    try {
        inst.install(cli, daemon, folder, true);
        FAIL() << "expected an error";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::invalid_argument);
        // The error names the daemon's link, the path the unit would have had to start.
        EXPECT_EQ(e.path1(), folder / "quillmered");
    }
    // The unit's text has to be checked before the folder is created, or a refused install would
    // leave links behind.
    EXPECT_FALSE(fs::exists(folder));  // no folder, no links
    EXPECT_FALSE(inst.isAutoStartInstalled());
    EXPECT_TRUE(recordedCalls().empty());
}

TEST_F(InstallerTest, ServiceManagerFailuresMapToLaunchctlFailed) {
    struct Case {
        const char* what;
        std::function<fs::path()> systemctl;
        int status;  // 0: the install succeeds
    };
    const Case cases[] = {
        {"enable fails", [&] { return fakeSystemctl(5, 0); }, 5},
        {"systemctl is missing", [&] { return root / "no-such-systemctl"; }, -1},
        {"only the unload before it fails: ignored", [&] { return fakeSystemctl(0, 1); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto inst = installer(c.systemctl());
        // Removes the unit of the round before, so that finding one below shows this round wrote
        // it.
        fs::remove(inst.launchAgentURL());
        if (c.status == 0) {
            // Here disable exits 1 and enable exits 0. There may be nothing to unload on a first
            // install, so only enable decides.
            EXPECT_TRUE(inst.install(cli, daemon, bin, true).autoStart);
            continue;
        }
        try {
            inst.install(cli, daemon, bin, true);
            ADD_FAILURE() << "expected launchctlFailed";
        } catch (const Installer::InstallError& e) {
            EXPECT_EQ(e.kind(), Installer::InstallError::Case::launchctlFailed);
            // The exit status is passed on as it is, 5 in the first case; -1 stands for a
            // systemctl that could not be run at all, and the message shows it the same way.
            EXPECT_EQ(e.status(), c.status);
            EXPECT_EQ(std::string(e.what()), "systemctl failed (exit " + std::to_string(c.status) +
                                                 ") while registering the daemon's login item.");
        }
        // Nothing is rolled back: the links and the unit stay.
        EXPECT_TRUE(inst.isAutoStartInstalled());
        EXPECT_TRUE(isLink(bin / "quillmered"));
    }
}

TEST_F(InstallerTest, UninstallRemovesLinksAndTheLoginService) {
    auto inst = installer();
    inst.install(cli, daemon, bin, true);
    inst.uninstall(bin);
    for (const auto* name : {"qm", "quillmere", "quillmered"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(bin / name))) << name;
    EXPECT_FALSE(inst.isAutoStartInstalled());
    EXPECT_EQ(recordedCalls().back(), "--user disable --now " + kUnit);
    // The login service is already gone as well, so this covers a repeated uninstall along with a
    // folder that does not exist.
    inst.uninstall(root / "never-made");  // nothing there: nothing fails
}
