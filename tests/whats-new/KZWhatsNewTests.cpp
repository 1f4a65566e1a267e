// Release notes and when they are pending.
#include "KZWhatsNew.hpp"
#include "Models/Help/QMResources.hpp"

#include "QMMemoryPreferenceStore.hpp"

#include <QSignalSpy>
#include <gtest/gtest.h>

namespace {

// Only the version and the notable flag are filled in. The order given is kept, not sorted, so
// callers list the newest release first, as decoding would.
KZReleaseNotes notes(std::initializer_list<std::pair<const char*, bool>> releases) {
    KZReleaseNotes out;
    for (const auto& [version, notable] : releases)
        out.releases.push_back(KZRelease{QString::fromUtf8(version), {}, notable, {}, {}});
    return out;
}

// Lets the tables below write nullptr for a value that is absent, which differs from an empty
// string.
std::optional<QString> text(const char* value) {
    return value ? std::optional(QString::fromUtf8(value)) : std::nullopt;
}

}  // namespace

TEST(KZReleaseNotesTest, DecodesAndSortsNewestFirst) {
    // The older release comes first in the input, and text order would also rank 1.9.0 above
    // 1.10.0, so only a sort by number passes. The unknown field and the item 3, which is not a
    // string, are to be dropped without failing the rest.
    const auto decoded = KZReleaseNotes::decode(R"({"releases":[
        {"version":"1.9.0","items":["a"],"unknown":1},
        {"version":"1.10.0","date":"2026-01-02","notable":true,"title":"T","items":["b","c",3]}]})");
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->releases.size(), 2u);
    EXPECT_EQ(decoded->releases[0], (KZRelease{"1.10.0", "2026-01-02", true, "T", {"b", "c"}}));
    EXPECT_EQ(decoded->releases[1], (KZRelease{"1.9.0", "", false, "", {"a"}}));
}

TEST(KZReleaseNotesTest, AnyFaultGivesNoNotes) {
    // A release with a missing or blank version, or one that is not an object, rejects the whole
    // document, unlike a stray item inside a release, which is merely skipped.
    for (const char* json : {"", "not json", "[]", R"({"release":[]})", R"({"releases":{}})",
                             R"({"releases":[{"items":["no version"]}]})", R"({"releases":[{"version":"  "}]})",
                             R"({"releases":["1.0"]})"})
        EXPECT_FALSE(KZReleaseNotes::decode(json)) << json;
    EXPECT_FALSE(KZReleaseNotes::bundled(QStringLiteral(":/no/such/notes.json")));
}

// Since one bad release voids the whole document, a mistake in any entry of the bundled notes
// shows up here.
TEST(KZReleaseNotesTest, TheShippedNotesDecode) {
    QMResources::ensureLoaded();
    const auto shipped = KZReleaseNotes::bundled(QMResources::releaseNotesPath());
    ASSERT_TRUE(shipped);
    EXPECT_FALSE(shipped->releases.empty());
}

TEST(KZReleaseNotesTest, VersionsCompareByNumber) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    // Parts compare as numbers (2 is below 10), a missing part counts as zero (1.2 equals 1.2.0),
    // letters still decide an order, and surrounding spaces are ignored.
    const Case cases[] = {{"1.10", "1.9", 1}, {"1.2", "1.2.0", 0}, {"2", "10", -1},
                          {"1.0.0", "1.0.1", -1}, {"1.0b", "1.0a", 1}, {" 3.1 ", "3.1", 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(KZReleaseNotes::compareVersions(c.a, c.b), c.order) << c.a << " " << c.b;
        // Swapping the arguments must flip the sign, which a sort needs from its comparison; equal
        // versions stay 0.
        EXPECT_EQ(KZReleaseNotes::compareVersions(c.b, c.a), -c.order) << c.b << " " << c.a;
    }
}

TEST(KZReleaseNotesTest, BetweenTakesTheReleasesAfterSinceUpToTheLatest) {
    const auto all = notes({{"1.4.0", false}, {"1.3.0", true}, {"1.2.1", false}, {"1.2.0", true}});
    // Joins the selected versions in the order returned, so the expectations check order as well
    // as membership.
    auto versions = [&](std::optional<QString> since, const char* upTo) {
        QStringList out;
        for (const auto& r : all.between(since, upTo)) out << r.version;
        return out.join(' ').toStdString();
    };
    // The lower bound is left out and the upper one included: from 1.2.0 to 1.4.0 the result
    // starts at 1.4.0 and ends at 1.2.1.
    EXPECT_EQ(versions(text("1.2.0"), "1.4.0"), "1.4.0 1.3.0 1.2.1");
    EXPECT_EQ(versions(text("1.2.0"), "1.3.0"), "1.3.0 1.2.1");
    // Without a lower bound only the release equal to the upper one is taken, not everything
    // older. 1.5.0 has no entry, so nothing comes back.
    EXPECT_EQ(versions(std::nullopt, "1.3.0"), "1.3.0");
    EXPECT_EQ(versions(std::nullopt, "1.5.0"), "");
    EXPECT_EQ(versions(text("1.4.0"), "1.4.0"), "");
}

TEST(KZWhatsNewTest, StorageKeysFollowThePrefix) {
    // The later tests seed and read the store under these exact names, so a renamed key has to
    // change there as well.
    EXPECT_EQ(KZWhatsNew::storageKeys("qm."),
              (std::set<std::string>{"qm.lastLaunchedVersion", "qm.whatsNewPendingVersion", "qm.whatsNewSinceVersion"}));
}

TEST(KZWhatsNewTest, RecordLaunchDecidesWhatIsPending) {
    using Policy = KZWhatsNew::Policy;
    // 2.0.0 is the only notable release, so under the notable policy an outcome depends on whether
    // the update crosses or lands on it.
    const auto shipped = notes({{"2.1.0", false}, {"2.0.1", false}, {"2.0.0", true}, {"1.9.0", false}});
    struct Case {
        const char* name;
        Policy policy;
        // When false, the object gets no notes at all. The every-release policy still marks the
        // update as pending, while the notable policy has nothing to judge by and marks none.
        bool withNotes;
        const char* lastLaunched;  // stored before the launch
        const char* pendingBefore;
        const char* sinceBefore;
        // Tells a fresh install from one that predates stored versions, since both have no last
        // launched version. Only the latter may get something pending, and then without a since
        // version.
        bool existingInstall;
        const char* current;
        const char* pending;  // after the launch
        const char* since;
    };
    // Under the notable policy, 1.9.0 to 2.1.0 crosses 2.0.0 and is pending, while 2.0.0 to 2.1.0
    // brings only minor releases and is not. When notes are still unseen, pending moves up to the
    // current version but since stays put: 2.0.1 pending since 1.9.0 becomes 2.1.0 since 1.9.0, so
    // no release is skipped. Going back from 2.1.0 to 2.0.1 clears both.
    const Case cases[] = {
        {"fresh install", Policy::everyRelease, true, nullptr, nullptr, nullptr, false, "2.1.0", nullptr, nullptr},
        {"fresh install, notable", Policy::notableReleases, true, nullptr, nullptr, nullptr, false, "2.0.0", nullptr, nullptr},
        {"same version", Policy::everyRelease, true, "2.1.0", nullptr, nullptr, true, "2.1.0", nullptr, nullptr},
        {"same version keeps unseen notes", Policy::everyRelease, true, "2.1.0", "2.1.0", "2.0.0", true, "2.1.0", "2.1.0", "2.0.0"},
        {"update, every release", Policy::everyRelease, true, "2.0.1", nullptr, nullptr, true, "2.1.0", "2.1.0", "2.0.1"},
        {"update, every release, no notes", Policy::everyRelease, false, "2.0.1", nullptr, nullptr, true, "2.1.0", "2.1.0", "2.0.1"},
        {"update past a notable release", Policy::notableReleases, true, "1.9.0", nullptr, nullptr, true, "2.1.0", "2.1.0", "1.9.0"},
        {"update onto a notable release", Policy::notableReleases, true, "1.9.0", nullptr, nullptr, true, "2.0.0", "2.0.0", "1.9.0"},
        {"update of minor releases only", Policy::notableReleases, true, "2.0.0", nullptr, nullptr, true, "2.1.0", nullptr, nullptr},
        {"notable policy without notes", Policy::notableReleases, false, "1.9.0", nullptr, nullptr, true, "2.1.0", nullptr, nullptr},
        {"unseen notes grow with the next update", Policy::everyRelease, true, "2.0.1", "2.0.1", "1.9.0", true, "2.1.0", "2.1.0", "1.9.0"},
        {"unseen notable notes survive a minor update", Policy::notableReleases, true, "2.0.0", "2.0.0", "1.9.0", true, "2.1.0", "2.1.0", "1.9.0"},
        {"existing install before versions were kept", Policy::everyRelease, true, nullptr, nullptr, nullptr, true, "2.1.0", "2.1.0", nullptr},
        {"existing install, minor current release", Policy::notableReleases, true, nullptr, nullptr, nullptr, true, "2.1.0", nullptr, nullptr},
        {"existing install, notable current release", Policy::notableReleases, true, nullptr, nullptr, nullptr, true, "2.0.0", "2.0.0", nullptr},
        {"downgrade clears", Policy::everyRelease, true, "2.1.0", "2.1.0", "2.0.0", true, "2.0.1", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store for each case keeps one row's stored versions from leaking into the next.
        qmtest::MemoryPreferenceStore store;
        // A nullptr leaves the key out of the store, as on a machine where it was never written.
        if (c.lastLaunched) store.values["qm.lastLaunchedVersion"] = c.lastLaunched;
        if (c.pendingBefore) store.values["qm.whatsNewPendingVersion"] = c.pendingBefore;
        if (c.sinceBefore) store.values["qm.whatsNewSinceVersion"] = c.sinceBefore;
        KZWhatsNew whatsNew(c.withNotes ? std::optional(shipped) : std::nullopt, c.current, store, "qm.", c.policy);
        // The stored pending version is already loaded by the constructor, before the launch is
        // recorded.
        EXPECT_EQ(whatsNew.pendingVersion(), text(c.pendingBefore));
        whatsNew.recordLaunch(c.existingInstall);

        EXPECT_EQ(whatsNew.pendingVersion(), text(c.pending));
        EXPECT_EQ(whatsNew.sinceVersion(), text(c.since));
        // The current version is recorded in every case, even for a fresh install or a downgrade,
        // so the next launch compares with it.
        EXPECT_EQ(store.values.at("qm.lastLaunchedVersion"), c.current);
        // What is kept is what the next launch loads.
        KZWhatsNew next(std::nullopt, c.current, store, "qm.", c.policy);
        // The second object has no notes and records no launch, so these values can only come from
        // the store.
        EXPECT_EQ(next.pendingVersion(), text(c.pending));
        EXPECT_EQ(next.sinceVersion(), text(c.since));
    }
}

TEST(KZWhatsNewTest, SeeingTheNotesClearsThemAndSignalsOnce) {
    qmtest::MemoryPreferenceStore store;
    store.values["qm.lastLaunchedVersion"] = "1.0";
    // The stored 1.0 against the current 1.1 makes this an update, with 1.0 as the since version.
    KZWhatsNew whatsNew(notes({{"1.1", false}, {"1.0", false}}), "1.1", store, "qm.", KZWhatsNew::Policy::everyRelease);
    QSignalSpy pending(&whatsNew, &KZWhatsNew::pendingVersionChanged);
    QSignalSpy since(&whatsNew, &KZWhatsNew::sinceVersionChanged);

    whatsNew.recordLaunch(true);
    EXPECT_EQ(whatsNew.pendingVersionText(), QStringLiteral("1.1"));
    // Only 1.1 is shown, as 1.0 was already seen. The size is asserted so that the index below is
    // valid.
    ASSERT_EQ(whatsNew.releasesToShow().size(), 1u);
    EXPECT_EQ(whatsNew.releasesToShow()[0].version, QStringLiteral("1.1"));
    EXPECT_EQ(pending.count(), 1);
    EXPECT_EQ(since.count(), 1);

    whatsNew.recordLaunch(true);  // a second call in the same version changes nothing
    EXPECT_EQ(pending.count(), 1);

    whatsNew.markSeen();
    // The second call finds nothing left to clear and must stay silent: each count ends at 2, one
    // signal for setting the value and one for clearing it.
    whatsNew.markSeen();
    EXPECT_FALSE(whatsNew.pendingVersion());
    EXPECT_FALSE(whatsNew.sinceVersion());
    EXPECT_EQ(pending.count(), 2);
    EXPECT_EQ(since.count(), 2);
    // Cleared values leave the store altogether instead of staying behind as empty entries.
    EXPECT_FALSE(store.values.contains("qm.whatsNewPendingVersion"));
    EXPECT_FALSE(store.values.contains("qm.whatsNewSinceVersion"));
    // With nothing pending the window shows the current release.
    ASSERT_EQ(whatsNew.releasesToShow().size(), 1u);
    EXPECT_EQ(whatsNew.releasesToShow()[0].version, QStringLiteral("1.1"));
}
