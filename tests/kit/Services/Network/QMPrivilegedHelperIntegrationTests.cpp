// The routing scripts run for real by bash against a temporary root, with
// recording stand-ins for pkexec, nft, ip, systemctl, ss and kill.

#include "Services/Network/QMPrivilegedHelper.hpp"

#include "Platform/QMPkexecRunner.hpp"
#include "NetworkFakes.hpp"
#include "NetworkTestSupport.hpp"
#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>

namespace {

namespace fs = std::filesystem;

// Each stand-in appends "<name> <arguments>" to the log. A file
// fail-<name>-<first argument> makes it exit with the status written there;
// a file <name>.out is printed. pkexec honours `cancel` (126), `noagent`,
// `notty` (Debian 12's pkexec with no agent and no terminal, word for word)
// and `ends` (it ends with that status before the script runs).
class Routing : public ::testing::Test {
protected:
    qmtest::TempDir root{"qm-root"};
    qmtest::TempDir stubs{"qm-stubs"};
    qmtest::TempDir temporary{"qm-tmp"};
    qmtest::ScopedEnv tmpdir{"TMPDIR", temporary.path().string()};
    qmtest::RunningContext context;
    std::unique_ptr<QMPrivilegedHelper> helper;

    void SetUp() override {
        fs::create_directories(root / "run/systemd/resolve");
        QMRoutingPrograms programs;
        for (auto [name, slot] : {std::pair{"nft", &programs.nft}, {"ip", &programs.ip},
                                  {"systemctl", &programs.systemctl}, {"ss", &programs.ss}, {"kill", &programs.kill},
                                  {"update-ca-certificates", &programs.updateCACertificates}}) {
            *slot = stubs / name;
            writeStub(name, "");
        }
        writeStub("pkexec",
                  "[ -f " + (stubs / "cancel").string() + " ] && exit 126\n"
                  "if [ -f " + (stubs / "noagent").string() + " ]; then\n"
                  "  echo 'Error executing command as another user: No authentication agent found.' >&2; exit 127\n"
                  "fi\n"
                  "if [ -f " + (stubs / "notty").string() + " ]; then\n"
                  "  echo \"Error creating textual authentication agent: Error opening current controlling terminal "
                  "for the process (\\`/dev/tty'): No such device or address\" >&2; exit 127\n"
                  "fi\n"
                  "[ -f " + (stubs / "ends").string() + " ] && exit \"$(cat " + (stubs / "ends").string() + ")\"\n"
                  "exec \"$@\"\n");
        QMPrivilegedHelper::Configuration configuration;
        configuration.root = root.path();
        configuration.programs = programs;
        configuration.foreignDnsmasqConfig = stubs / "other-tool-dnsmasq.conf";
        configuration.runner = std::make_shared<QMPkexecRunner>(
            QMPkexecRunner::Programs{"/bin/bash", stubs / "pkexec"}, [] { return false; });
        helper = std::make_unique<QMPrivilegedHelper>(configuration);
    }

    void writeStub(const std::string& name, const std::string& body) {
        auto log = (stubs / "log").string();
        auto path = stubs / name;
        qmtest::writeFile(path, "#!/bin/bash\necho \"" + name + " $*\" >> " + log + "\n"
                                "[ -f " + (stubs / (name + ".out")).string() + " ] && cat " +
                                    (stubs / (name + ".out")).string() + "\n"
                                "f=" + stubs.path().string() + "/fail-" + name + "-\"$1\"\n"
                                "[ -f \"$f\" ] && exit \"$(cat \"$f\")\"\n" + body + "exit 0\n");
        fs::permissions(path, fs::perms::owner_all);
    }

    std::vector<std::string> log() {
        std::vector<std::string> lines;
        std::istringstream in(qmtest::readFile(stubs / "log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        fs::remove(stubs / "log");
        return lines;
    }

    bool logged(const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    // Every file below the root with its content, to show that nothing changed.
    std::map<std::string, std::string> snapshot() {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(root.path()))
            files[entry.path().string()] = entry.is_regular_file() ? qmtest::readFile(entry.path()) : "<dir>";
        return files;
    }

    bool enable() { return context.run(helper->enableTestRouting(7080, 7443, 5300)); }
    bool disable() { return context.run(helper->disableTestRouting()); }
};

unsigned modeOf(const fs::path& path) {
    struct stat info {};
    stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

TEST_F(Routing, EnableInstallsEverythingAndTheProbesSeeIt) {
    EXPECT_FALSE(helper->isTestRoutingEnabled(5300));
    ASSERT_TRUE(enable());
    EXPECT_TRUE(helper->isTestRoutingEnabled(5300));
    EXPECT_FALSE(helper->isTestRoutingEnabled(530));
    EXPECT_EQ(qmtest::readFile(helper->resolverFile()), helper->resolverText(5300));
    EXPECT_EQ(qmtest::readFile(helper->pfAnchorFile()), helper->tableFileText(7080, 7443));
    EXPECT_EQ(qmtest::readFile(helper->watchdogFile()), helper->watchdogScript() + "\n");
    EXPECT_EQ(qmtest::readFile(helper->pfLaunchDaemon()), helper->unitText());
    EXPECT_EQ(modeOf(helper->resolverFile()), 0644u);
    EXPECT_EQ(modeOf(helper->watchdogFile()), 0755u);
    EXPECT_FALSE(fs::exists(helper->resolverBackup()));

    auto nft = stubs / "nft";
    auto systemctl = stubs / "systemctl";
    auto lines = log();
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "pkexec /bin/bash -s",
                         "systemctl restart systemd-resolved",
                         "nft -c -f " + helper->pfAnchorFile().string(),
                         "nft -f " + helper->pfAnchorFile().string(),
                         "ip -4 addr show dev lo",
                         "ip addr add 127.0.0.86/32 dev lo",
                         "systemctl disable --now quillmere-routing.service",
                         "systemctl daemon-reload",
                         "systemctl enable --now quillmere-routing.service",
                     }));
    // Nothing left in the temporary folder, nothing left beside the files.
    EXPECT_TRUE(fs::is_empty(temporary.path()));
    for (const auto& entry : fs::recursive_directory_iterator(root.path()))
        EXPECT_NE(entry.path().extension(), ".new") << entry.path();
}

TEST_F(Routing, AForeignResolverIsBackedUpOnceAndNeverOurOwn) {
    const std::string foreign = "[Resolve]\nDNS=127.0.0.1:2053\nDomains=~test\n";
    qmtest::writeFile(helper->resolverFile(), foreign);
    ASSERT_TRUE(enable());
    EXPECT_EQ(qmtest::readFile(helper->resolverBackup()), foreign);

    // Another tool writes over our drop-in: the first backup stays.
    qmtest::writeFile(helper->resolverFile(), "[Resolve]\nDNS=127.0.0.1:9999\n");
    ASSERT_TRUE(enable());
    EXPECT_EQ(qmtest::readFile(helper->resolverBackup()), foreign);

    // Our own drop-in, even for another port, is never taken for a foreign one.
    fs::remove(helper->resolverBackup());
    ASSERT_TRUE(context.run(helper->enableTestRouting(7080, 7443, 5301)));
    EXPECT_FALSE(fs::exists(helper->resolverBackup()));
    EXPECT_TRUE(helper->isResolverConfigured(5301));
}

TEST_F(Routing, ACancelledOrImpossiblePromptChangesNothing) {
    qmtest::writeFile(stubs / "cancel", "");
    auto before = snapshot();
    EXPECT_FALSE(enable());
    EXPECT_FALSE(disable());
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(log(), (std::vector<std::string>{"pkexec /bin/bash -s", "pkexec /bin/bash -s"}));
    EXPECT_TRUE(fs::is_empty(temporary.path()));

    fs::remove(stubs / "cancel");
    qmtest::writeFile(stubs / "noagent", "");
    try {
        enable();
        FAIL() << "expected the headless error";
    } catch (const QMPrivilegedHelperError& error) {
        EXPECT_STREQ(error.what(),
                     "The administrator prompt couldn't be shown: no polkit authentication agent runs in this "
                     "session to ask for the password (pkexec: Error executing command as another user: No "
                     "authentication agent found.). Start your desktop\u2019s polkit authentication agent (such as "
                     "lxpolkit, polkit-gnome or polkit-kde-agent; openbox and other bare window managers need one in "
                     "their autostart), then try again.");
    }
    // The reporting form answers the same without throwing.
    const auto outcome = context.run(helper->enableTestRoutingReporting(7080, 7443, 5300));
    EXPECT_EQ(outcome.kind, QMPrivilegedOutcome::Kind::noPrompt);
    EXPECT_FALSE(outcome.succeeded);
    EXPECT_NE(outcome.failure.find("No authentication agent found."), std::string::npos) << outcome.failure;
    EXPECT_EQ(snapshot(), before);
}

// A desktop without a polkit agent, the window started from no terminal:
// each privileged step says the prompt couldn't be shown, and why, in its own
// words; a step that ends without saying which part failed is named as itself.
TEST_F(Routing, ADesktopWithoutAnAgentIsToldAsAPromptThatCouldNotBeShown) {
    const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\nQUJD+/==\n-----END CERTIFICATE-----\n";
    const std::string noTerminal =
        "no polkit authentication agent runs in this session to ask for the password, and there is no terminal to "
        "ask in (pkexec: Error creating textual authentication agent: Error opening current controlling terminal for "
        "the process (`/dev/tty'): No such device or address). Start your desktop\u2019s polkit authentication agent";
    using Kind = QMPrivilegedOutcome::Kind;
    qmtest::writeFile(stubs / "notty", "");
    const auto before = snapshot();
    const auto routing = context.run(helper->enableTestRoutingReporting(7080, 7443, 5300));
    EXPECT_EQ(routing.kind, Kind::noPrompt);
    EXPECT_NE(routing.failure.find(noTerminal), std::string::npos) << routing.failure;
    const auto trust = context.run(helper->trustSystemWide(pem));
    EXPECT_EQ(trust.kind, Kind::noPrompt);
    EXPECT_NE(trust.failure.find(noTerminal), std::string::npos) << trust.failure;
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(fs::exists(helper->systemTrustFile()));

    fs::remove(stubs / "notty");
    qmtest::writeFile(stubs / "ends", "4");
    const auto failed = context.run(helper->trustSystemWide(pem));
    EXPECT_EQ(failed.kind, Kind::failed);
    EXPECT_EQ(failed.failure, "the certificate step failed (exit status 4)");
}

// The local certificate authority trusted system-wide: the certificate lands in
// the bundle's local folder (0644) and the bundle is rebuilt; a cancelled or
// impossible prompt and a failed rebuild are told apart, and text that is not
// one certificate never reaches a root script.
TEST_F(Routing, TrustingSystemWideInstallsTheCertificateAndRebuildsTheBundle) {
    const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\nQUJD+/==\n-----END CERTIFICATE-----\n";
    auto trust = [&] { return context.run(helper->trustSystemWide(pem)); };
    using Kind = QMPrivilegedOutcome::Kind;

    qmtest::writeFile(stubs / "cancel", "");
    EXPECT_EQ(trust().kind, Kind::cancelled);
    fs::remove(stubs / "cancel");
    qmtest::writeFile(stubs / "noagent", "");
    EXPECT_EQ(trust().kind, Kind::noPrompt);
    EXPECT_NE(trust().failure.find("No authentication agent found."), std::string::npos);
    fs::remove(stubs / "noagent");
    EXPECT_FALSE(fs::exists(helper->systemTrustFile()));
    log();

    EXPECT_FALSE(helper->isTrustedSystemWide(pem));
    EXPECT_EQ(trust(), QMPrivilegedOutcome{});
    EXPECT_EQ(qmtest::readFile(helper->systemTrustFile()), pem);
    EXPECT_EQ(modeOf(helper->systemTrustFile()), 0644u);
    EXPECT_TRUE(helper->isTrustedSystemWide(pem));
    EXPECT_FALSE(helper->isTrustedSystemWide(pem + "\n"));
    EXPECT_EQ(log(), (std::vector<std::string>{"pkexec /bin/bash -s", "update-ca-certificates "}));
    EXPECT_FALSE(fs::exists(helper->systemTrustFile().string() + ".new"));

    qmtest::writeFile(stubs / "fail-update-ca-certificates-", "3");
    auto failed = trust();
    EXPECT_EQ(failed.kind, Kind::failed);
    EXPECT_EQ(failed.failure, "rebuilding the certificate bundle failed (exit status 3)");
    // What could not be rebuilt into the bundle is not left in its folder.
    EXPECT_FALSE(fs::exists(helper->systemTrustFile()));
    EXPECT_FALSE(helper->isTrustedSystemWide(pem));

    for (const std::string& bad : {std::string(), std::string("-----BEGIN CERTIFICATE-----\n'; rm -rf /; '\n-----END CERTIFICATE-----\n"),
                                  pem + pem})
        EXPECT_THROW(helper->trustScript(bad), std::invalid_argument) << bad;
}

TEST_F(Routing, AFailedStepEndsEnableAndIsReported) {
    qmtest::writeFile(stubs / "fail-nft--c", "1");  // the table does not check out
    EXPECT_FALSE(enable());
    auto lines = log();
    EXPECT_FALSE(logged(lines, "nft -f " + helper->pfAnchorFile().string()));
    EXPECT_FALSE(fs::exists(helper->pfLaunchDaemon()));
}

// As root on a machine without systemd: the resolver's restart fails after the
// drop-in was written. What the script changed is put back, and the failed step
// is named with the program's own message.
TEST_F(Routing, AStepThatFailsLaterUndoesWhatTheStepsBeforeItDid) {
    const std::string message = "System has not been booted with systemd as init system (PID 1). Can't operate.";
    qmtest::writeFile(stubs / "systemctl.out", message + "\n");
    qmtest::writeFile(stubs / "fail-systemctl-restart", "1");
    auto before = snapshot();
    auto outcome = context.run(helper->enableTestRoutingReporting(7080, 7443, 5300));
    EXPECT_FALSE(outcome.succeeded);
    EXPECT_EQ(outcome.failure, "restarting systemd-resolved failed (exit status 1): " + message);
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(helper->isResolverConfigured(5300));
    EXPECT_TRUE(fs::is_empty(temporary.path()));

    // A foreign drop-in and an earlier table come back as they were; the alias
    // added on the way is taken away again.
    fs::remove(stubs / "fail-systemctl-restart");
    fs::remove(stubs / "systemctl.out");
    const std::string foreign = "[Resolve]\nDNS=127.0.0.1:2053\nDomains=~test\n";
    qmtest::writeFile(helper->resolverFile(), foreign);
    qmtest::writeFile(helper->pfAnchorFile(), "# an earlier table\n");
    qmtest::writeFile(stubs / "fail-systemctl-enable", "1");
    before = snapshot();
    log();
    outcome = context.run(helper->enableTestRoutingReporting(7080, 7443, 5300));
    EXPECT_FALSE(outcome.succeeded);
    EXPECT_EQ(outcome.failure, "starting the routing watchdog failed (exit status 1)");
    EXPECT_EQ(snapshot(), before);
    auto lines = log();
    EXPECT_TRUE(logged(lines, "ip addr del 127.0.0.86/32 dev lo"));
    EXPECT_TRUE(logged(lines, "nft -f " + helper->pfAnchorFile().string()));
    EXPECT_EQ(lines.back(), "systemctl restart systemd-resolved");  // back on the foreign drop-in
    EXPECT_TRUE(fs::is_empty(temporary.path()));

    // A run that succeeds reports no failure.
    fs::remove(stubs / "fail-systemctl-enable");
    outcome = context.run(helper->enableTestRoutingReporting(7080, 7443, 5300));
    EXPECT_TRUE(outcome.succeeded);
    EXPECT_EQ(outcome.failure, "");
}

TEST_F(Routing, DisableRemovesEverythingAndDeletesTheResolver) {
    ASSERT_TRUE(enable());
    log();
    ASSERT_TRUE(disable());
    for (const auto& path : {helper->resolverFile(), helper->pfAnchorFile(), helper->watchdogFile(),
                             helper->pfLaunchDaemon(), helper->resolverBackup()})
        EXPECT_FALSE(fs::exists(path)) << path;
    auto lines = log();
    EXPECT_TRUE(logged(lines, "nft delete table ip quillmere"));
    EXPECT_TRUE(logged(lines, "ip addr del 127.0.0.86/32 dev lo"));
    EXPECT_TRUE(logged(lines, "systemctl disable --now quillmere-routing.service"));
    EXPECT_FALSE(helper->isPFRedirectInstalled());
}

TEST_F(Routing, DisableHandsTheResolverBackToAServerThatAnswers) {
    nettest::TinyResponder responder([](std::string q) {
        q[2] = char(0x80);
        return q;
    });
    // The backup's lines include our here-document's end word: it must come
    // back byte for byte, with nothing after that line run as a command.
    const std::string backup = "# other tool\n[Resolve]\nDNS=127.0.0.1:" + std::to_string(responder.port()) +
                               "\nQUILLMERE_END\ntouch " + (root / "pwned").string() + "\n";
    ASSERT_TRUE(enable());
    qmtest::writeFile(helper->resolverBackup(), backup);
    ASSERT_TRUE(disable());
    EXPECT_EQ(qmtest::readFile(helper->resolverFile()), backup);
    EXPECT_FALSE(fs::exists(helper->resolverBackup()));
    EXPECT_FALSE(fs::exists(root / "pwned"));
}

TEST_F(Routing, DisableWritesTheOtherToolsServerAndReportsFailedSteps) {
    qmtest::writeFile(stubs / "other-tool-dnsmasq.conf", "address=/.test/127.0.0.1\nport=" +
                                                            std::to_string(qmtest::freeUDPPort()) + "\n");
    auto port = QMResolverRestore::nameserverFromDnsmasqConfig(qmtest::readFile(stubs / "other-tool-dnsmasq.conf"))->port;
    qmtest::writeFile(stubs / "fail-nft-delete", "1");
    EXPECT_FALSE(disable());  // the table stayed
    EXPECT_EQ(qmtest::readFile(helper->resolverFile()),
              "[Resolve]\nDNS=127.0.0.1:" + std::to_string(port) + "\nDomains=~test\n");
    fs::remove(stubs / "fail-nft-delete");
    qmtest::writeFile(stubs / "fail-systemctl-restart", "1");
    EXPECT_FALSE(disable());  // the resolver was not reloaded
}

TEST_F(Routing, DnsmasqTakesTheDropInWhereResolvedDoesNotRun) {
    fs::remove_all(root / "run");
    ASSERT_TRUE(enable());
    EXPECT_EQ(helper->resolverFile(), root / "etc/dnsmasq.d/quillmere.conf");
    EXPECT_EQ(qmtest::readFile(helper->resolverFile()),
              "# Quillmere — routes .test domains to local DNS server\nserver=/test/127.0.0.1#5300\n");
    EXPECT_TRUE(helper->isResolverConfigured(5300));
    EXPECT_TRUE(logged(log(), "systemctl restart dnsmasq"));

    // Another tool's drop-in that routes .test itself: the names resolve there,
    // so the routing is not ours, as with another tool's resolver.
    const auto other = root / "etc/dnsmasq.d/valet.conf";
    const std::vector<std::pair<std::string, bool>> cases = {
        {"address=/.test/127.0.0.1\n", true},
        {"# address=/.test/127.0.0.1\nserver=/example.com/1.1.1.1\n", false},
        {"server=/internal/TEST/10.0.0.1\n", true},
        {"  local=/test/\n", true},
        {"server=/test/127.0.0.1#5300\n", false},  // the same line as ours
        {"server=/contest/127.0.0.1\n", false},
    };
    for (const auto& [text, foreign] : cases) {
        qmtest::writeFile(other, text);
        EXPECT_EQ(helper->isResolverConfigured(5300), !foreign) << text;
    }
    fs::remove(other);
    qmtest::writeFile(root / "etc/dnsmasq.conf", "address=/test/127.0.0.1\n");
    EXPECT_FALSE(helper->isResolverConfigured(5300));
}

TEST_F(Routing, TerminateAsRootOnlyEndsTheProcessStillOnThePort) {
    EXPECT_FALSE(context.run(helper->terminateAsRoot(4242, 80)));
    EXPECT_FALSE(logged(log(), "kill 4242"));
    qmtest::writeFile(stubs / "ss.out", "LISTEN 0 511 0.0.0.0:80 0.0.0.0:* users:((\"nginx\",pid=42420,fd=6))\n");
    EXPECT_FALSE(context.run(helper->terminateAsRoot(4242, 80)));
    qmtest::writeFile(stubs / "ss.out", "LISTEN 0 511 0.0.0.0:80 0.0.0.0:* users:((\"nginx\",pid=4242,fd=6))\n");
    EXPECT_TRUE(context.run(helper->terminateAsRoot(4242, 80)));
    auto lines = log();
    EXPECT_TRUE(logged(lines, "ss -Hltnp sport = :80"));
    EXPECT_TRUE(logged(lines, "kill 4242"));
}

}  // namespace
