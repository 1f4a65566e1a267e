// The licence agreement's version and acceptance, the Markdown the help and
// legal texts are written in, the welcome sheet's choice, the about text and
// the help search.
#include "Models/Help/QMAboutInfo.hpp"
#include "Models/Help/QMEULA.hpp"
#include "Models/Help/QMHelpGuide.hpp"
#include "Models/Help/QMMarkdown.hpp"
#include "Models/Help/QMOnboarding.hpp"
#include "Models/Help/QMWebsite.hpp"

#include "QMMemoryPreferenceStore.hpp"

#include "QMVersion.hpp"

#include <gtest/gtest.h>

using Block = QMMarkdown::Block;
using Kind = QMMarkdown::Block::Kind;

// The version is the trimmed text after the colon, so "Version:   3.0  \r\n" yields "3.0", and
// spaces in front of the word are tolerated. A rule, written as --- or ***, ends the search.
// Whatever gives no name comes back as "unversioned", never as an empty string, so an empty stored
// value can't pass for an accepted one.
TEST(QMEULATest, VersionIsTheFirstVersionLineAboveTheFirstRule) {
    struct Case {
        const char* text;
        const char* version;
    };
    const Case cases[] = {
        {"# Agreement\n\nVersion: 2026.1\n\n---\n\nText", "2026.1"},
        {"Version:   3.0  \r\n---\r\n", "3.0"},
        {"  Version: indented\n", "indented"},
        {"Version: 1\nVersion: 2\n", "1"},
        {"# Agreement\n\n---\n\nVersion: 9\n", "unversioned"},  // below the rule
        {"# Agreement\n\n***\nVersion: 9\n", "unversioned"},
        {"# Agreement\n\nNo version here.\n", "unversioned"},
        {"Version:\n---\n", "unversioned"},  // names nothing
        {"The Version: 4 of it\n", "unversioned"},  // not at the start of a line
        {"", "unversioned"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QMEULA::versionOf(QString::fromUtf8(c.text)).toStdString(), c.version) << c.text;
}

// This guards the shipped text, not the parser. If the version line got lost, acceptance would be
// recorded as "unversioned", and a later text without a version would count as already accepted.
TEST(QMEULATest, TheShippedAgreementCarriesAVersion) {
    const QString version = QMEULA::currentVersion();
    EXPECT_NE(version, QStringLiteral("unversioned"));
    EXPECT_FALSE(version.isEmpty());
}

// Acceptance is plain equality of the two strings, with no notion of newer or older. The exception
// is an empty stored version, which means nothing was accepted and doesn't match even an
// unversioned agreement.
TEST(QMEULATest, OnlyTheCurrentVersionUnlocks) {
    struct Case {
        const char* accepted;
        const char* current;
        bool unlocked;
    };
    const Case cases[] = {
        {"", "2026.1", false},
        {"2025.4", "2026.1", false},
        {"2026.1", "2026.1", true},
        {"", "unversioned", false},
        {"unversioned", "unversioned", true},
        {"unversioned", "2026.1", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QMEULA::isAccepted(QString::fromUtf8(c.accepted), QString::fromUtf8(c.current)), c.unlocked)
            << c.accepted << " / " << c.current;
}

TEST(QMEULATest, AcceptingStoresTheVersionAndTheDateAndUnlocks) {
    qmtest::MemoryPreferenceStore store;
    EXPECT_FALSE(QMEULA::isAccepted(store));
    // Planting a different version shows that the mere presence of the key doesn't unlock; its
    // value has to match the shipped agreement.
    store.values[QMEULA::acceptedVersionKey] = "2000.1";  // an older agreement
    EXPECT_FALSE(QMEULA::isAccepted(store));

    // The parse result is dereferenced unchecked, so the literal has to stay valid ISO 8601. A
    // fixed time lets the stored date be compared as exact text below.
    const QMDate when = *qm::date::parseISO8601("2026-12-13T10:00:00Z");
    QMEULA::accept(store, when);
    EXPECT_EQ(store.values.at(QMEULA::acceptedVersionKey), QMEULA::currentVersion().toStdString());
    EXPECT_EQ(store.values.at(QMEULA::acceptedDateKey), "2026-12-13T10:00:00Z");
    EXPECT_TRUE(QMEULA::isAccepted(store));
    // The key names are spelled out because they are what lies in a user's stored preferences.
    // Renaming one would make earlier acceptances unreadable and ask everybody again. The set must
    // hold exactly these two keys.
    EXPECT_EQ(QMEULA::storageKeys(), (std::set<std::string>{"qm.acceptedEULAVersion", "qm.acceptedEULADate"}));
}

TEST(QMEULATest, AnAgreementWithoutVersionIsAcceptedAsUnversionedAndStaysAccepted) {
    qmtest::MemoryPreferenceStore store;
    const QString current = QMEULA::versionOf(QStringLiteral("# Agreement\n\nJust text.\n"));
    // This overload takes the version as an argument, so the test can accept a text other than the
    // shipped one. The date isn't checked here, so the current time will do.
    QMEULA::accept(store, current, qm::date::now());
    EXPECT_EQ(store.values.at(QMEULA::acceptedVersionKey), "unversioned");
    // The next launch reads the stored value back.
    EXPECT_TRUE(QMEULA::isAccepted(QMEULA::acceptedVersion(store), current));
}

TEST(QMMarkdownTest, ParsesTheBlocksOurTextsUse) {
    // The input mixes line endings and marker styles on purpose. A heading may close with hashes,
    // which are dropped; consecutive text lines join with one space until a blank line or another
    // block; an indented line continues its list item. Three asterisks make a rule, but "* two" is
    // a bullet and "*emphasis*" is text, so the parser must look beyond the first character.
    const auto blocks = QMMarkdown::parse(QStringLiteral("# Title #\r\n"
                                                         "First line\n"
                                                         "second line.\n"
                                                         "\n"
                                                         "## Part\n"
                                                         "- one\n"
                                                         "  continued\n"
                                                         "* two\n"
                                                         "3. three\n"
                                                         "4) four\n"
                                                         "***\n"
                                                         "*emphasis* opens a paragraph\n"
                                                         "####### seven hashes is text\n"));
    // The middle value depends on the kind: the level for a heading, the written number for a
    // numbered item ("3." and "4)" both count), and 0 for the rest. Inline marks stay in the text
    // untouched, because turning them into tags is left to inlineHTML.
    const std::vector<Block> expected{
        {Kind::heading, 1, "Title"},
        {Kind::paragraph, 0, "First line second line."},
        {Kind::heading, 2, "Part"},
        {Kind::bullet, 0, "one continued"},
        {Kind::bullet, 0, "two"},
        {Kind::numbered, 3, "three"},
        {Kind::numbered, 4, "four"},
        {Kind::rule, 0, ""},
        {Kind::paragraph, 0, "*emphasis* opens a paragraph ####### seven hashes is text"},
    };
    EXPECT_EQ(blocks, expected);
}

// The texts end up as HTML, so anything that isn't a recognised mark has to be escaped, inside
// code and link addresses too: "b=1&c=2" becomes "b=1&amp;c=2". Of the link schemes tried here
// only https and mailto produce an anchor; with the others just the label remains. An asterisk
// between spaces, an unclosed mark and a backslashed asterisk stay literal.
TEST(QMMarkdownTest, InlineMarksBecomeTagsAndEverythingElseIsEscaped) {
    struct Case {
        const char* markdown;
        const char* html;
    };
    const Case cases[] = {
        {"a **bold** and *italic* `co<de>`", "a <b>bold</b> and <i>italic</i> <code>co&lt;de&gt;</code>"},
        {"<script>alert(1)</script> & \"q\"", "&lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;q&quot;"},
        {"[site](https://example.invalid/a?b=1&c=2)", "<a href=\"https://example.invalid/a?b=1&amp;c=2\">site</a>"},
        {"[mail](mailto:dev@example.invalid)", "<a href=\"mailto:dev@example.invalid\">mail</a>"},
        {"[run](javascript:void)", "run"},
        {"[file](file:///etc/passwd)", "file"},
        {"[x](\"><img src=y>)", "x"},
        {"2 * 3 * 4", "2 * 3 * 4"},
        {"unclosed **bold", "unclosed **bold"},
        {"\\*literal\\*", "*literal*"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QMMarkdown::inlineHTML(QString::fromUtf8(c.markdown)).toStdString(), c.html) << c.markdown;
}

TEST(QMMarkdownTest, ItemsInARowFormOneList) {
    // The blank line doesn't end a list by itself; the change from bullets to numbers does. The
    // numbered list starts at its first item's number, hence start="2", and the following item
    // carries no number of its own.
    const auto html = QMMarkdown::html(QMMarkdown::parse(QStringLiteral("- a\n- b\n\n2. c\n3. d\n\ntext")));
    EXPECT_EQ(html, QStringLiteral("<ul><li>a</li><li>b</li></ul><ol start=\"2\"><li>c</li><li>d</li></ol><p>text</p>"));
}

// A failed load still yields a block that can be shown, so the reader sees a message instead of an
// empty page.
TEST(QMMarkdownTest, AMissingResourceGivesOneParagraphSayingSo) {
    const auto blocks = QMMarkdown::blocks(QStringLiteral("NoSuchResource"));
    // The size is asserted, not just expected, because the next lines index the first block and
    // would read past the end of an empty vector.
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].kind, Kind::paragraph);
    EXPECT_EQ(blocks[0].text, QStringLiteral("The license text could not be loaded."));

    const auto agreement = QMMarkdown::blocks(QStringLiteral("EULA"));
    // More than three blocks tells the real agreement from the fallback, which is a single
    // paragraph.
    ASSERT_GT(agreement.size(), 3u);
    EXPECT_EQ(agreement[0].kind, Kind::heading);
}

TEST(QMOnboardingTest, TheSheetReturnsUntilDontShowAgainWasChosen) {
    qmtest::MemoryPreferenceStore store;
    EXPECT_TRUE(QMOnboarding::shouldShow(store));
    // Recording false does write the key, yet the sheet must still return. So shouldShow has to
    // read the stored value and can't take the key's presence as an answer.
    QMOnboarding::record(store, false);
    EXPECT_EQ(store.values.at("qm.hasCompletedOnboarding"), false);
    EXPECT_TRUE(QMOnboarding::shouldShow(store));
    QMOnboarding::record(store, true);
    EXPECT_EQ(store.values.at("qm.hasCompletedOnboarding"), true);
    EXPECT_FALSE(QMOnboarding::shouldShow(store));
}

// Each part falls back on its own: a missing marketing version becomes 0.0 and a missing build
// becomes 1. A part holding only spaces counts as missing. The form without arguments reads
// QMVersion and, when that has no build, leaves the brackets out altogether.
TEST(QMAboutInfoTest, VersionTextFallsBackForMissingParts) {
    EXPECT_EQ(QMAboutInfo::versionText("1.4", "212"), QStringLiteral("Version 1.4 (212)"));
    EXPECT_EQ(QMAboutInfo::versionText("", "212"), QStringLiteral("Version 0.0 (212)"));
    EXPECT_EQ(QMAboutInfo::versionText("1.4", " "), QStringLiteral("Version 1.4 (1)"));
    EXPECT_TRUE(QMAboutInfo::versionText().startsWith(QStringLiteral("Version ")));
    // This build has no build number: the version alone, never " (0)".
    if (QString::fromUtf8(QMVersion::build).isEmpty())
        EXPECT_EQ(QMAboutInfo::versionText(), QStringLiteral("Version ") + QString::fromUtf8(QMVersion::marketing));
}

TEST(QMWebsiteTest, LegalPagesAreHttpsPagesOfTheWebsite) {
    for (const auto& [url, path] : {std::pair{QMWebsite::privacyURL(), "/privacy"}, std::pair{QMWebsite::termsURL(), "/terms"},
                                    std::pair{QMWebsite::changelogURL(), "/changelog"}}) {
        EXPECT_TRUE(url.isValid());
        EXPECT_EQ(url.scheme(), QStringLiteral("https"));
        // The host only has to be there; its name isn't fixed, so the website can move without
        // touching this test.
        EXPECT_FALSE(url.host().isEmpty());
        EXPECT_EQ(url.path(), QString::fromUtf8(path));
    }
}

namespace {

// The plain text is derived from the same parsed blocks the article shows. The search cases
// therefore run against text whose marks and link addresses are already gone.
QMHelpArticle article(const char* id, const char* title, const char* text) {
    auto blocks = QMMarkdown::parse(QString::fromUtf8(text));
    return QMHelpArticle{QString::fromUtf8(id), QString::fromUtf8(title), blocks, QMMarkdown::plainText(blocks)};
}

}  // namespace

TEST(QMHelpGuideTest, SearchNeedsEveryWordInTitleOrTextAndRanksTitlesFirst) {
    const QMHelpGuide guide({
        article("servers", "Projects and Servers", "Start a **server**; it listens on a port."),
        article("domains", ".test Domains and HTTPS", "Each server gets a `.test` name and a certificate."),
        article("mail", "Catching Mail", "Point the project's SMTP at port 1025. See [mail docs](https://x.invalid/server)."),
    });
    // The expected numbers are positions in the guide's article list, in the order the search
    // returns them. An empty or blank query returns every article in its given order.
    struct Case {
        const char* query;
        std::vector<std::size_t> found;
    };
    // Words match inside longer ones: "SERVER" finds "Servers" in the first title and "server" in
    // the second text. The third article has "server" only in a link address, so it stays out, and
    // for "port server" its "port" alone isn't enough.
    const Case cases[] = {
        {"", {0, 1, 2}},
        {"   ", {0, 1, 2}},
        {"https", {1}},
        {"SERVER", {0, 1}},  // case ignored; title match first
        {"port server", {0}},  // every word must occur
        {"certificate", {1}},
        {"mail docs", {2}},  // a link's label is text, its address is not
        {"x.invalid", {}},
        {"**server**", {}},  // marks are not text
        {"kubernetes", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(guide.search(QString::fromUtf8(c.query)), c.found) << c.query;
}

TEST(QMHelpGuideTest, EveryShippedArticleHasItsOwnText) {
    const QMHelpGuide guide;
    ASSERT_EQ(guide.articles().size(), QMHelpGuide::topics().size());
    for (const QMHelpArticle& a : guide.articles()) {
        // The phrase is part of the paragraph QMMarkdown gives for a missing resource, so this
        // catches a topic whose text file is absent or misnamed.
        EXPECT_FALSE(a.plainText.contains(QStringLiteral("could not be loaded"))) << a.id.toStdString();
        ASSERT_FALSE(a.blocks.empty());
        EXPECT_EQ(a.blocks[0].kind, Kind::heading) << a.id.toStdString();
    }
    // Among the shipped texts only the fourth article may mention this port. Reordering the topics
    // or writing the number into another article breaks the expectation.
    EXPECT_EQ(guide.search(QStringLiteral("1025")), std::vector<std::size_t>{3});
}
