/*
 * Checks the texts and probes of the privileged helper against a temporary root, so no real system
 * file is touched. Generated configuration and scripts are compared with golden files after the
 * root's path is masked, and quoting is checked on awkward input. The probe test then writes the
 * helper's own texts to the paths it names and asks what it detects. Its steps share one root, so
 * each starts from the files the earlier ones left.
 */
#include "Services/Network/QMPrivilegedHelper.hpp"

#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

namespace fs = std::filesystem;

// A helper over a temporary root, in systemd-resolved form unless asked.
struct TempRoot {
    qmtest::TempDir dir{"qm-root"};
    QMPrivilegedHelper helper;
    // `dir` is declared before `helper`, so it already exists when configure() runs in this
    // initialiser; swapping the two members would break that.
    explicit TempRoot(bool resolved = true) : helper(configure(resolved)) {}
    QMPrivilegedHelper::Configuration configure(bool resolved) {
        if (resolved) fs::create_directories(dir / "run/systemd/resolve");
        QMPrivilegedHelper::Configuration configuration;
        configuration.root = dir.path();
        return configuration;
    }
};

// The generated text equals the golden file, with the temporary root written
// as @ROOT@. QM_UPDATE_GOLDEN=1 rewrites the golden files instead.
void expectGolden(const std::string& text, const fs::path& root, const std::string& name) {
    std::string normalised = text;
    // Searching from the start each time still ends, because the replacement does not contain the
    // absolute root path.
    for (auto at = normalised.find(root.string()); at != std::string::npos; at = normalised.find(root.string()))
        normalised.replace(at, root.string().size(), "@ROOT@");
    auto golden = qmtest::fixturesDir() / "routing" / name;
    // Any value of the variable counts, even 0. The comparison below then reads back what was just
    // written, so an update run cannot reveal a difference.
    if (std::getenv("QM_UPDATE_GOLDEN")) qmtest::writeFile(golden, normalised);
    EXPECT_EQ(normalised, qmtest::readFile(golden)) << name;
}

TEST(QMPrivilegedHelperTexts, MatchTheGoldenFiles) {
    TempRoot resolved;
    const auto& h = resolved.helper;
    auto root = resolved.dir.path();
    expectGolden(h.resolverText(5300), root, "resolved-dropin.conf");
    expectGolden(h.tableFileText(7080, 7443), root, "routing.nft");
    expectGolden(h.watchdogScript(), root, "routing-watchdog");
    expectGolden(h.unitText(), root, "quillmere-routing.service");
    expectGolden(h.enableScript(7080, 7443, 5300), root, "enable-resolved.sh");
    expectGolden(h.disableScript(std::nullopt), root, "disable-remove.sh");
    expectGolden(h.disableScript("[Resolve]\nDNS=127.0.0.1:2053\nDomains=~test\n"), root, "disable-restore.sh");
    expectGolden(h.terminateScript(4242, 80), root, "terminate.sh");

    TempRoot dnsmasq(false);
    expectGolden(dnsmasq.helper.resolverText(5300), dnsmasq.dir.path(), "dnsmasq-dropin.conf");
}

TEST(QMPrivilegedHelperTexts, ShellWordsAndHereDocumentsHoldAnyText) {
    EXPECT_EQ(QMPrivilegedHelper::sh("/tmp/a b"), "'/tmp/a b'");
    // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped
    // quote added, and the word reopened.
    EXPECT_EQ(QMPrivilegedHelper::sh("/tmp/it's"), "'/tmp/it'\\''s'");
    EXPECT_EQ(QMPrivilegedHelper::sh(""), "''");

    TempRoot root;
    // The restored text holds the usual end marker as a line of its own, which would end the
    // here-document early and run the next line as a command. The marker therefore gains a suffix,
    // _1.
    auto script = root.helper.disableScript("a\nQUILLMERE_END\nrm -rf /\n");
    EXPECT_NE(script.find("<<'QUILLMERE_END_1' || failed=1\na\nQUILLMERE_END\nrm -rf /\nQUILLMERE_END_1\n"),
              std::string::npos)
        << script;
    EXPECT_THROW(root.helper.terminateScript(1, 80), std::invalid_argument);
    EXPECT_THROW(root.helper.terminateScript(-5, 80), std::invalid_argument);
}

TEST(QMPrivilegedHelperProbes, CompareParsedPortsAndCurrentFiles) {
    TempRoot root;
    auto& h = root.helper;
    EXPECT_FALSE(h.isResolverConfigured(5300));
    EXPECT_EQ(h.configuredResolverPort(), std::nullopt);

    qmtest::writeFile(h.resolverFile(), h.resolverText(5300));
    EXPECT_TRUE(h.isResolverConfigured(5300));
    // 530 and 53 are prefixes of 5300, so a plain text search would wrongly match them.
    EXPECT_FALSE(h.isResolverConfigured(530));
    EXPECT_FALSE(h.isResolverConfigured(53));
    EXPECT_EQ(h.configuredResolverPort(), 5300);
    // 70000 is above 65535, the highest port.
    qmtest::writeFile(h.resolverFile(), "[Resolve]\nDNS=127.0.0.1:70000\n");
    EXPECT_EQ(h.configuredResolverPort(), 53);  // no usable port: the default
    qmtest::writeFile(h.resolverFile(), "[Resolve]\nDNS=10.0.0.1:5300\n");
    EXPECT_FALSE(h.isResolverConfigured(5300));

    EXPECT_FALSE(h.isPFRedirectInstalled());
    qmtest::writeFile(h.pfAnchorFile(), h.tableFileText(7080, 7443));
    EXPECT_FALSE(h.isPFRedirectInstalled());
    qmtest::writeFile(h.pfLaunchDaemon(), h.unitText());
    EXPECT_TRUE(h.isPFRedirectInstalled());
    EXPECT_FALSE(h.isPFRedirectCurrent());  // no watchdog script
    // The extra newline at the end must not make the script count as outdated.
    qmtest::writeFile(h.watchdogFile(), h.watchdogScript() + "\n");
    EXPECT_TRUE(h.isPFRedirectCurrent());
    qmtest::writeFile(h.resolverFile(), h.resolverText(5300));
    EXPECT_TRUE(h.isTestRoutingEnabled(5300));
    EXPECT_FALSE(h.isTestRoutingEnabled(5301));

    auto outdated = h.watchdogScript();
    // 11 is the length of "watchdog: 3". If the script's number changes, find() returns npos and
    // replace() throws, so this line must change with it.
    outdated.replace(outdated.find("watchdog: 3"), 11, "watchdog: 2");
    qmtest::writeFile(h.watchdogFile(), outdated);
    EXPECT_FALSE(h.isPFRedirectCurrent());

    EXPECT_TRUE(QMPrivilegedHelper::anchorIsCurrent(QMPrivilegedHelper::anchorRules(1, 2)));
    EXPECT_FALSE(QMPrivilegedHelper::anchorIsCurrent("table ip quillmere {\n ip daddr 127.0.0.86 tcp dport 80 dnat "
                                                     "to 127.0.0.1:7080\n}"));
}

}  // namespace
