/*
 * Checks the steps of the update check that need no swift process: parsing dry-run text,
 * reconciling it with the pins, comparing two pinned lists, fingerprinting a result, wording
 * commit messages and decoding a record from JSON. Updates are written as identity, from, to and
 * kind, and whole lists are compared, so the order of a result counts as much as its content. Only
 * the locale test changes the environment, through guards that live as long as their scope.
 */
#include "Services/Projects/Packages/QMPackageUpdateChecker.hpp"

#include "Services/Projects/Packages/QMPackageVersions.hpp"

#include "QMTestSupport.hpp"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace {

using Kind = QMAvailableUpdate::Kind;
using U = QMAvailableUpdate;
using std::nullopt;

// The display name is derived from the identity. A null version together with a revision makes a
// pin by revision only, such as leaf in the reconciling test.
QMResolvedPackage pin(std::string identity, std::optional<std::string> version,
                      std::optional<std::string> revision = nullopt) {
    return {identity, QMPackageVersions::displayName(identity), version, revision, false};
}

TEST(QMPackageUpdateChecker, ParsesDryRunOutput) {
    struct Case {
        const char* title;
        std::string output;
        std::vector<U> expected;
    };
    // The typical output ends its lines in CRLF, a vertical tab, U+2028 and U+0085, and each of
    // them has to split. Its first change spells the package Vapor on the left and vapor on the
    // right and gives vapor. The leaf line has an arrow but no version after it, so it stays an
    // update with a null target.
    const std::vector<Case> cases = {
        {"no change lines", "Updating https://github.com/vapor/vapor.git\nEverything is already up-to-date\n", {}},
        {"typical output with every kind and line break",
         "Fetching https://github.com/vapor/vapor.git\r\n"
         "1 dependency has changed:\r\n"
         "  ~ Vapor 4.99.0 -> vapor 4.100.0\r\n"
         "\t+ swift-crypto 3.3.0\x0b"
         "- old-lib 1.0.0\xe2\x80\xa8"
         "~ leaf 4.3.0 -> leaf\xc2\x85",
         {{"vapor", "4.99.0", "4.100.0", Kind::update},
          {"swift-crypto", nullopt, "3.3.0", Kind::added},
          {"old-lib", "1.0.0", nullopt, Kind::removed},
          {"leaf", "4.3.0", nullopt, Kind::update}}},
        {"extra words after the version are ignored", "+ a 1.0.0 (branch)\n", {{"a", nullopt, "1.0.0", Kind::added}}},
        {"a tilde line without the arrow, or with it twice, is ignored",
         "~ vapor 4.99.0 4.100.0\n~ a 1 -> a 2 -> a 3\n~ -> vapor 2\n", {}},
        {"bare markers and other first characters are ignored", "~\n+   \n-\n* vapor 1.0\n> vapor 2.0\n", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(QMPackageUpdateChecker::parse(c.output), c.expected) << c.title;
}

TEST(QMPackageUpdateChecker, ReconcilesWithPinnedVersions) {
    // vapor is pinned twice. The expected from of 4.99.0 shows that the first pin counts, not the
    // later 1.0.0.
    const std::vector<QMResolvedPackage> pinned = {pin("vapor", "4.99.0"), pin("leaf", nullopt, "0123456789abcdef"),
                                                   pin("fluent", "4.9.0"), pin("vapor", "1.0.0")};
    const std::vector<U> parsed = {
        {"vapor", "4.0.0", "4.100.0", Kind::update},   // from becomes the pinned text
        {"fluent", "4.8.0", "4.9.0", Kind::update},    // already at the target: dropped
        {"ghost", "1.0.0", nullopt, Kind::removed},    // not pinned: dropped
        {"leaf", "x", nullopt, Kind::removed},         // pinned by revision: from is its first 7 characters
        {"new-lib", "1.0.0", "2.0.0", Kind::update},   // not pinned: an addition
        {"fluent", nullopt, "5.0.0", Kind::added},     // pinned: an update
    };
    // What is kept stays in the order of the parsed list. new-lib also loses its from of 1.0.0,
    // because a package without a pin becomes an addition, which has nothing to come from.
    const std::vector<U> expected = {
        {"vapor", "4.99.0", "4.100.0", Kind::update},
        {"leaf", "0123456", nullopt, Kind::removed},
        {"new-lib", nullopt, "2.0.0", Kind::added},
        {"fluent", "4.9.0", "5.0.0", Kind::update},
    };
    EXPECT_EQ(QMPackageUpdateChecker::reconciled(parsed, pinned), expected);
}

TEST(QMPackageUpdateChecker, DiffOfPinnedLists) {
    const std::vector<QMResolvedPackage> old = {pin("vapor", "4.99.0"), pin("leaf", "4.3.0"), pin("gone", "1.0.0")};
    const std::vector<QMResolvedPackage> now = {pin("vapor", "4.100.0"), pin("leaf", "4.3.0"), pin("added", nullopt, "abcdef0123")};
    // The result is in order of identity here, which is neither the order of old nor that of now.
    // leaf has the same version on both sides and is left out, and added has only a revision, so
    // its target is the first 7 characters.
    const std::vector<U> expected = {
        {"added", nullopt, "abcdef0", Kind::added},
        {"gone", "1.0.0", nullopt, Kind::removed},
        {"vapor", "4.99.0", "4.100.0", Kind::update},
    };
    EXPECT_EQ(qm::packageupdates::diff(old, now), expected);
    EXPECT_TRUE(qm::packageupdates::diff(now, now).empty());
    // With nothing pinned before, each of the three pins is a change.
    EXPECT_EQ(qm::packageupdates::diff({}, now).size(), 3u);
}

TEST(QMPackageUpdateChecker, Fingerprint) {
    using qm::packageupdates::fingerprint;
    QMUpdateCheck none;
    // No updates means that no byte is hashed, which leaves the FNV-1a start value that the loop
    // below also begins with.
    EXPECT_EQ(fingerprint(none), "cbf29ce484222325");
    EXPECT_FALSE(qm::packageupdates::hasUpdates(none));

    // reordered swaps the two entries and gives vapor another from version (0.9 for 1), and its
    // fingerprint must stay the same. retargeted changes only the target of vapor, from 2 to 2.1,
    // and must differ.
    QMUpdateCheck a{{}, {{"vapor", "1", "2", Kind::update}, {"leaf", nullopt, "3", Kind::added}}, nullopt};
    QMUpdateCheck reordered{{}, {{"leaf", nullopt, "3", Kind::added}, {"vapor", "0.9", "2", Kind::update}}, nullopt};
    QMUpdateCheck retargeted{{}, {{"vapor", "1", "2.1", Kind::update}, {"leaf", nullopt, "3", Kind::added}}, nullopt};
    EXPECT_EQ(fingerprint(a), fingerprint(reordered));
    EXPECT_NE(fingerprint(a), fingerprint(retargeted));
    // FNV-1a of "update:vapor@2", worked out by hand.
    QMUpdateCheck one{{}, {{"vapor", nullopt, "2", Kind::update}}, nullopt};
    std::uint64_t h = 0xcbf29ce484222325ULL;
    // FNV-1a mixes in the byte first and multiplies afterwards; the other order gives a different
    // hash. The product wraps modulo 2^64, which is well defined for unsigned types and part of
    // the algorithm.
    for (unsigned char c : std::string("update:vapor@2")) h = (h ^ c) * 0x100000001b3ULL;
    char hex[32];
    // The cast makes the argument match %llx whichever type std::uint64_t stands for on the
    // platform.
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(h));
    EXPECT_EQ(fingerprint(one), hex);
}

TEST(QMPackageUpdateChecker, CommitMessages) {
    using QMPackageCommitMessage::update;
    struct Case {
        std::vector<U> changes;
        std::string message;
    };
    // A subject names the packages when one or two of them are updated, but only counts them as
    // soon as one is added or removed. The list below the subject starts at two changes, so the
    // single jwt addition has none. A missing target version is written as an em dash.
    const std::vector<Case> cases = {
        {{}, "Update package dependencies"},
        {{{"vapor", "4.99.0", "4.100.0", Kind::update}}, "Update vapor to 4.100.0"},
        {{{"vapor", "1", "2", Kind::update}, {"leaf", "3", nullopt, Kind::update}},
         "Update vapor to 2 and leaf to \u2014\n\n- vapor 1 -> 2\n- leaf 3 -> \u2014"},
        {{{"jwt", nullopt, "5.0.0", Kind::added}}, "Update 1 package dependency"},
        {{{"gone", "1.0", nullopt, Kind::removed}, {"vapor", "1", "2", Kind::update}},
         "Update 2 package dependencies\n\n- gone 1.0 (removed)\n- vapor 1 -> 2"},
        {{{"a", "1", "2", Kind::update}, {"b", "1", "2", Kind::update}, {"c", nullopt, "9", Kind::added}},
         "Update 3 package dependencies\n\n- a 1 -> 2\n- b 1 -> 2\n- c 9 (added)"},
    };
    for (const auto& c : cases) EXPECT_EQ(update(c.changes), c.message);

    // This formatter ignores its argument, so the messages below depend on neither time zone nor
    // locale, and an empty QMDate will do.
    auto fixed = [](QMDate) { return std::string("Jan 5, 2026 at 2:03 PM"); };
    EXPECT_EQ(QMPackageCommitMessage::revert({}, QMDate{}, fixed), "Revert package dependencies to Jan 5, 2026 at 2:03 PM");
    EXPECT_EQ(QMPackageCommitMessage::revert({{"a", "2", "1", Kind::update}, {"b", nullopt, "1", Kind::added}}, QMDate{}, fixed),
              "Revert package dependencies to Jan 5, 2026 at 2:03 PM\n\n- a 2 -> 1\n- b 1 (added)");
}

TEST(QMPackageUpdateChecker, TheRevertSubjectFollowsTheTimeLocale) {
    // The expected 2:03 PM is 14:03 in UTC, so the zone has to be fixed; tzset makes the C library
    // read TZ again.
    qmtest::ScopedEnv zone("TZ", "UTC");
    // LC_ALL outranks LC_TIME, so the settings below would have no effect if it stayed set.
    qmtest::ScopedEnv all("LC_ALL", std::nullopt);
    ::tzset();
    const auto date = *qm::date::parseISO8601("2026-01-05T14:03:00Z");
    {
        qmtest::ScopedEnv time("LC_TIME", "C");
        EXPECT_EQ(QMPackageCommitMessage::revert({}, date), "Revert package dependencies to Jan 5, 2026 at 2:03 PM");
    }
    // A German locale, compiled into a folder of the test's own.
    qmtest::TempDir locales;
    const std::string command = "localedef -i de_DE -f UTF-8 '" + (locales / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
    // localedef can return a non-zero status for mere warnings and still write the locale, so the
    // test is skipped only if the compiled LC_TIME is missing as well.
    if (std::system(command.c_str()) != 0 && !std::filesystem::exists(locales / "de_DE.UTF-8/LC_TIME"))
        GTEST_SKIP() << "localedef cannot make de_DE.UTF-8 here (the locales package is missing)";
    // LOCPATH makes glibc look for locales in this folder, where the new one was just compiled.
    // The same instant must then come out day first and on a 24-hour clock.
    qmtest::ScopedEnv path("LOCPATH", locales.path().string());
    qmtest::ScopedEnv time("LC_TIME", "de_DE.UTF-8");
    EXPECT_EQ(QMPackageCommitMessage::revert({}, date), "Revert package dependencies to 05.01.2026, 14:03");
    ::tzset();
}

TEST(QMPackageUpdateChecker, UpdateRecordsKeepTheirJSONForm) {
    auto decode = [](const char* text) { return qm::json::fromConfigText<QMAvailableUpdate>(text); };
    // The text has no from, which reads as null instead of failing.
    EXPECT_EQ(decode(R"({"identity":"vapor","to":"2","kind":"added"})"), (U{"vapor", nullopt, "2", Kind::added}));
    // There is no fallback kind: an unknown word and a missing key both throw.
    EXPECT_THROW(decode(R"({"identity":"vapor","kind":"bumped"})"), qm::json::DecodingError);
    EXPECT_THROW(decode(R"({"identity":"vapor"})"), qm::json::DecodingError);
}

}  // namespace
