// The hosting account with its outside world stood in for: keychain, token
// exchange, browser sign-in and revocation are recorded fakes; a keychain
// that blocks stands for a keyring waiting on its unlock prompt.

#include "ViewModels/Hosting/QMDeviceAuthService.hpp"
#include "ViewModels/Hosting/QMNimbrostAccount.hpp"

#include "Services/Async/QMTask.hpp"
#include "Services/Hosting/API/QMPublishError.hpp"

#include "QMAppTestSupport.hpp"
#include "QMHostingTestSupport.hpp"
#include "QMMemoryPreferenceStore.hpp"
#include "QMTestGate.hpp"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QThread>
#include <QTimer>

#include <atomic>

using State = QMNimbrostAccount::State;

namespace {

// The account's outside world, recorded.
struct Outside {
    // Empty means the keyring has no item. An empty string would count as a stored item, so tests
    // clear it with reset().
    std::optional<std::string> keychain;
    // When false, saveKey reports failure and leaves the item that was there, which is how a
    // failed connect can still find "earlier" in the keychain.
    bool keychainWrites = true;
    // A locked keyring that stays locked: the item stays where it is.
    bool keychainRemoves = true;
    // A keychain call came on the GUI thread.
    std::atomic<bool> keychainOnGuiThread = false;
    int keychainLoads = 0;
    // Filled before tokenFor runs, so a key that the host refuses or can't be asked about is
    // recorded too. An empty list therefore proves that the host was not asked at all.
    std::vector<std::string> tokenRequests;
    std::vector<std::string> revoked;
    // Answers a token for a key, or throws.
    std::function<std::string(const std::string&)> tokenFor = [](const std::string&) {
        return qmtest::tokenWith(R"({"email":"dev@example.com","plan":"pro"})");
    };
    std::function<std::string()> signIn = [] { return std::string("minted-key"); };
    // Held here until opened: a lookup of the keychain waiting on its prompt.
    std::shared_ptr<qmtest::Gate> lookups;

    // The flag is only ever set here, never cleared, so one call on the GUI thread during a test
    // is enough to fail its check. It is atomic because the account makes these calls from another
    // thread while the test reads the flag.
    void noteThread() {
        if (QThread::currentThread() == QCoreApplication::instance()->thread()) keychainOnGuiThread = true;
    }

    Outside() = default;
    // Written out because std::atomic can't be assigned, which would delete the default operator.
    // The flag starts again at false instead of being copied. A new field must be added here too,
    // or `outside = Outside{}` would carry its old value into the next case.
    Outside& operator=(const Outside& other) {
        keychain = other.keychain;
        keychainWrites = other.keychainWrites;
        keychainRemoves = other.keychainRemoves;
        keychainLoads = other.keychainLoads;
        tokenRequests = other.tokenRequests;
        revoked = other.revoked;
        tokenFor = other.tokenFor;
        signIn = other.signIn;
        lookups = other.lookups;
        keychainOnGuiThread = false;
        return *this;
    }

    // The callbacks hold `this`, so this object must outlive the account and stay where it is. In
    // return, a test can change tokenFor, signIn or the keychain flags after the account is made
    // and the next call sees the change. cancelConnect is left unset; a test that needs it adds
    // its own.
    QMNimbrostAccount::Dependencies dependencies() {
        QMNimbrostAccount::Dependencies d;
        d.connect = [this]() -> qm::async<std::string> { co_return signIn(); };
        d.token = [this](std::string key) -> qm::async<std::string> {
            tokenRequests.push_back(key);
            co_return tokenFor(key);
        };
        d.revoke = [this](std::string key) -> qm::async<void> {
            revoked.push_back(key);
            co_return;
        };
        // The gate is the one thing captured by value: it must be set before dependencies() is
        // called, and replacing it later does not affect an account already made.
        d.loadKey = [this, lookups = lookups] {
            noteThread();
            // Waiting comes before the read, so the lookup answers with what the keychain holds
            // when the gate opens, not what it held when the lookup began.
            if (lookups) lookups->wait();
            ++keychainLoads;
            return keychain;
        };
        d.saveKey = [this](std::string key) {
            noteThread();
            if (!keychainWrites) return false;
            keychain = key;
            return true;
        };
        d.removeKey = [this] {
            noteThread();
            if (keychainRemoves) keychain.reset();
            // Reports whether the item is gone, not whether this call removed it: with nothing
            // stored the answer is true even while keychainRemoves is false.
            return !keychain;
        };
        return d;
    }
};

class QMNimbrostAccountTest : public ::testing::Test {
protected:
    // Both fixture members outlive an account held in a test's body, because locals are destroyed
    // before the fixture is. The account's callbacks point into `outside` and rely on that.
    Outside outside;
    qmtest::MemoryPreferenceStore defaults;

    // The account once the keyring has answered its lookup at start.
    std::unique_ptr<QMNimbrostAccount> make() {
        auto account = std::make_unique<QMNimbrostAccount>(outside.dependencies(), defaults);
        // EXPECT and not ASSERT, since a fatal assertion returns without a value and can't be used
        // in a function that returns one. On a timeout the account is still handed back and the
        // test goes on with a recorded failure.
        EXPECT_TRUE(qmtest::runUntil([&] { return !account->isCheckingKeyring(); })) << "the keyring never answered";
        return account;
    }
};

}  // namespace

TEST_F(QMNimbrostAccountTest, LegacyKeyMigratesIntoTheKeychainOnlyWhenItCan) {
    // The settings' key is dropped only once the keychain holds a key, whether the moved one or
    // one that was there before. With "old" in the settings and "kept" in the keychain, "kept"
    // wins and "old" is deleted. A failed write, blank text or a value that isn't a string leaves
    // the setting untouched, so nothing is lost.
    struct Case {
        const char* name;
        std::optional<QMPreferenceStore::Value> legacy;
        std::optional<std::string> keychainBefore;
        bool keychainWrites;
        std::optional<std::string> keychainAfter;
        bool legacyRemains;
    };
    const Case cases[] = {
        {"trimmed into an empty keychain", QMPreferenceStore::Value(" \n key-1 \n"), std::nullopt, true, "key-1", false},
        {"keychain already holds a key", QMPreferenceStore::Value("old"), "kept", true, "kept", false},
        {"keychain write fails", QMPreferenceStore::Value("key-2"), std::nullopt, false, std::nullopt, true},
        {"whitespace only", QMPreferenceStore::Value(" \n "), std::nullopt, true, std::nullopt, true},
        {"not a string", QMPreferenceStore::Value(42), std::nullopt, true, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        outside = Outside{};
        // The preferences are shared by all the cases, so a setting left behind on purpose by one
        // case would otherwise be migrated in the next.
        defaults.values.clear();
        if (c.legacy) defaults.values[QMNimbrostAccount::legacyKeyKey] = *c.legacy;
        outside.keychain = c.keychainBefore;
        outside.keychainWrites = c.keychainWrites;
        auto account = make();
        EXPECT_EQ(outside.keychain, c.keychainAfter);
        EXPECT_EQ(defaults.values.count(QMNimbrostAccount::legacyKeyKey) == 1, c.legacyRemains);
        // A migrated key gets no mark at all, neither true nor false, as its origin is unknown.
        EXPECT_EQ(defaults.values.count(QMNimbrostAccount::deviceMintedKey), 0u);
        EXPECT_EQ(account->apiKey(), c.keychainAfter.value_or(""));
        // Having a key is enough for unverified; only a token from the host turns that into
        // signedIn, and that takes a refresh or a connect.
        EXPECT_EQ(account->state(), c.keychainAfter ? State::unverified() : State::signedOut());
        EXPECT_TRUE(outside.tokenRequests.empty()) << "creation asks nothing of the host";
    }
}

// The keyring is asked for the stored key on its own thread while it waits
// on its prompt: the model is made at once, says it is checking, and nothing
// takes "not known yet" for "signed out" (a refresh waits for the answer,
// the key left in the settings stays until the keyring took it), then the
// answer signs in. A connection or a sign-out made meanwhile is newer than
// the answer, which then changes nothing.
TEST_F(QMNimbrostAccountTest, TheKeyringIsAskedOffTheGUIThreadAndNotKnownIsNotSignedOut) {
    // What the user or the app does between the start of the lookup and its answer. Refresh must
    // wait for the answer, while signOut and pasteAKey must win over it.
    enum class Meanwhile { nothing, refresh, signOut, pasteAKey };
    struct Case {
        const char* name;
        Meanwhile meanwhile;
        std::optional<QMPreferenceStore::Value> legacy;
        std::optional<std::string> keychainBefore;
        State expected;
        std::optional<std::string> keychainAfter;
    };
    const State signedIn = State::signedIn("dev@example.com", "Pro");
    const Case cases[] = {
        {"the stored key comes", Meanwhile::nothing, std::nullopt, "stored-key", State::unverified(), "stored-key"},
        {"a refresh waits for it", Meanwhile::refresh, std::nullopt, "stored-key", signedIn, "stored-key"},
        {"a refresh with none there", Meanwhile::refresh, std::nullopt, std::nullopt, State::signedOut(), std::nullopt},
        {"the settings' key is moved first", Meanwhile::refresh, QMPreferenceStore::Value("legacy-key"), std::nullopt,
         signedIn, "legacy-key"},
        {"signed out meanwhile", Meanwhile::signOut, std::nullopt, "stored-key", State::signedOut(), std::nullopt},
        {"connected meanwhile", Meanwhile::pasteAKey, std::nullopt, "stored-key", signedIn, "pasted-key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        outside = Outside{};
        defaults.values.clear();
        if (c.legacy) defaults.values[QMNimbrostAccount::legacyKeyKey] = *c.legacy;
        outside.keychain = c.keychainBefore;
        // Set before dependencies() below, which copies the pointer into loadKey. Set afterwards,
        // the lookup would run straight through and there would be no waiting to test.
        outside.lookups = std::make_shared<qmtest::Gate>();
        // Whatever happens below, the keyring's thread is let go.
        struct Release {
            std::shared_ptr<qmtest::Gate> gate;
            ~Release() { gate->open(100); }
        } release{outside.lookups};

        QMNimbrostAccount account(outside.dependencies(), defaults);
        // Makes sure the lookup is really held at the gate. Without this the checks below could
        // pass merely because the lookup's thread had not started yet.
        ASSERT_TRUE(qmtest::runUntil([&] { return outside.lookups->waiting() == 1; }));
        EXPECT_TRUE(account.isCheckingKeyring());
        EXPECT_EQ(account.state(), State::checkingKeyring());
        EXPECT_FALSE(account.isConnected());
        // The window turns while the keyring holds the lookup.
        int turns = 0;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] { ++turns; });
        ticker.start(1);
        // Timer ticks are delivered by the event loop of the GUI thread, so five of them show that
        // the thread is not blocked by the held lookup.
        ASSERT_TRUE(qmtest::runUntil([&] { return turns >= 5; }));

        // Refresh and paste are spawned and not run to their end, because neither can finish until
        // the gate opens further down. The other two choices leave this empty, and the wait after
        // opening takes an empty task as finished.
        std::optional<QMTask> pending;
        switch (c.meanwhile) {
            case Meanwhile::nothing: break;
            case Meanwhile::refresh: pending = QMTask::spawn(account.refresh()); break;
            case Meanwhile::signOut: account.signOut(); break;
            case Meanwhile::pasteAKey:
                account.setPastedKey("pasted-key");
                pending = QMTask::spawn(account.connectWithPastedKey());
                break;
        }
        if (c.meanwhile == Meanwhile::pasteAKey) {
            // Checked at the host; its keyring write waits behind the lookup.
            ASSERT_TRUE(qmtest::runUntil([&] { return outside.tokenRequests.size() == 1; }));
            EXPECT_TRUE(account.isConnecting());
        } else if (c.meanwhile != Meanwhile::signOut) {
            // There is no event to wait for when checking that something does not happen, so the
            // loop runs for a short while to give a refresh that didn't wait the chance to show
            // itself.
            qmtest::spin(std::chrono::milliseconds(30));
            EXPECT_EQ(account.state(), State::checkingKeyring()) << "nothing was known yet";
            EXPECT_TRUE(outside.tokenRequests.empty());
        }
        if (c.legacy) EXPECT_EQ(defaults.values.count(QMNimbrostAccount::legacyKeyKey), 1u) << "not moved yet";

        // The keyring answers (from now on: the move reads it again).
        outside.lookups->open(100);
        // Three things end separately: the lookup, the spawned task and the keyring write or
        // removal. Reading the keychain before all three are done would race with the keyring's
        // thread.
        ASSERT_TRUE(qmtest::runUntil([&] {
            return !account.isCheckingKeyring() && (!pending || pending->isFinished()) && !account.isWritingKeyring();
        }));
        // Leaves time for a late answer to overwrite the newer state. In "connected meanwhile" the
        // lookup returns "stored-key", yet the state and the keychain must still be those of
        // "pasted-key".
        qmtest::spin(std::chrono::milliseconds(20));
        EXPECT_EQ(account.state(), c.expected);
        EXPECT_EQ(outside.keychain, c.keychainAfter);
        EXPECT_EQ(account.apiKey(), c.expected.kind == State::Kind::signedOut ? "" : c.keychainAfter.value_or(""));
        EXPECT_EQ(defaults.values.count(QMNimbrostAccount::legacyKeyKey), 0u);
        EXPECT_FALSE(outside.keychainOnGuiThread) << "the keyring is never waited on by the GUI thread";
    }
}

TEST_F(QMNimbrostAccountTest, RefreshConfirmsForgetsOrKeepsTheStoredKey) {
    // Only a refusal by the host drops the key. A failed transfer says nothing about the key, so
    // it is kept and the state falls back to unverified, which still counts as connected.
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> answer;
        State expected;
        bool keyKept;
    };
    const Case cases[] = {
        {"token obtained", [](const std::string&) { return qmtest::tokenWith(R"({"email":"a@b.c","plan":"team"})"); },
         State::signedIn("a@b.c", "Team"), true},
        {"key refused", [](const std::string&) -> std::string { throw QMPublishError::unauthorized(); },
         State::error("Your Nimbrost connection was revoked or expired. Connect again."), false},
        {"host unreachable",
         [](const std::string&) -> std::string { throw QMPublishError::unreachable("Couldn't connect to server"); },
         State::unverified(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        outside = Outside{};
        outside.keychain = "stored-key";
        // Marked as minted so that the revocation check below means something: this is the kind of
        // key that signing out revokes. The mark must go together with the key, or it would be
        // taken to describe the next one.
        defaults.values[QMNimbrostAccount::deviceMintedKey] = true;
        outside.tokenFor = c.answer;
        auto account = make();
        qmtest::runOnGui(account->refresh());
        // The refresh can end before a refused key has left the keyring, since removal runs on
        // another thread. The keychain is read only after that.
        ASSERT_TRUE(qmtest::runUntil([&] { return !account->isWritingKeyring(); }));
        EXPECT_EQ(account->state(), c.expected);
        EXPECT_EQ(account->isConnected(), c.keyKept);
        EXPECT_EQ(outside.keychain.has_value(), c.keyKept);
        EXPECT_EQ(defaults.values.count(QMNimbrostAccount::deviceMintedKey) == 1, c.keyKept);
        EXPECT_TRUE(outside.revoked.empty()) << "a refused key is not revoked";
    }
    outside = Outside{};
    auto none = make();
    qmtest::runOnGui(none->refresh());
    EXPECT_EQ(none->state(), State::signedOut());
    EXPECT_TRUE(outside.tokenRequests.empty());
}

TEST_F(QMNimbrostAccountTest, PastedKeyIsTrimmedStoredAsNotMintedAndNeverRevoked) {
    auto account = make();
    // With the field still empty, the connect ends in an error before the host is asked.
    qmtest::runOnGui(account->connectWithPastedKey());
    EXPECT_EQ(account->state(), State::error("Paste an API key to connect."));
    EXPECT_TRUE(outside.tokenRequests.empty());

    account->setPastedKey("  pasted-key\n");
    qmtest::runOnGui(account->connectWithPastedKey());
    EXPECT_EQ(outside.tokenRequests, std::vector<std::string>{"pasted-key"});
    EXPECT_EQ(outside.keychain, "pasted-key");
    EXPECT_EQ(account->apiKey(), "pasted-key");
    EXPECT_EQ(account->pastedKey(), "");
    // at() throws when the entry is missing, so this demands a stored false and not merely an
    // absent mark. Signing out then has to remove the entry altogether.
    EXPECT_EQ(defaults.values.at(QMNimbrostAccount::deviceMintedKey), false);
    EXPECT_EQ(account->state(), State::signedIn("dev@example.com", "Pro"));

    account->signOut();
    // Checked twice: signing out shows at once, without waiting for the keyring, and the finished
    // removal must not change it.
    EXPECT_EQ(account->state(), State::signedOut());
    ASSERT_TRUE(qmtest::runUntil([&] { return !account->isWritingKeyring(); }));
    EXPECT_EQ(account->state(), State::signedOut());
    EXPECT_FALSE(outside.keychain);
    EXPECT_FALSE(outside.keychainOnGuiThread) << "the keyring is never waited on by the GUI thread";
    EXPECT_EQ(defaults.values.count(QMNimbrostAccount::deviceMintedKey), 0u);
    qmtest::spin(std::chrono::milliseconds(50));
    EXPECT_TRUE(outside.revoked.empty());
}

// Sign Out while the keyring keeps the item (locked, and not unlocked when
// asked): the window says the key is still there, as the next start would
// find it.
TEST_F(QMNimbrostAccountTest, SignOutSaysSoWhenTheKeyringStillHoldsTheKey) {
    outside.keychain = "stored-key";
    outside.keychainRemoves = false;
    auto account = make();
    ASSERT_TRUE(account->isConnected());
    account->signOut();
    // The account lets go of the key at once, before the keyring has answered. The error can only
    // come after the wait below, when removeKey has reported that the item is still there.
    EXPECT_FALSE(account->isConnected());
    ASSERT_TRUE(qmtest::runUntil([&] { return !account->isWritingKeyring(); }));
    EXPECT_EQ(outside.keychain, "stored-key");
    EXPECT_EQ(account->state(),
              State::error("Signed out here, but the API key couldn\u2019t be removed from your keyring (it may be "
                           "locked). Unlock the keyring and sign out again, or the next start signs in with it again."));
    EXPECT_FALSE(outside.keychainOnGuiThread);

    // Unlocked, a second Sign Out removes it.
    outside.keychainRemoves = true;
    // Reads the kept item back, as a new start would, and so gives the second sign-out a key to
    // remove.
    qmtest::runOnGui(account->reload());
    ASSERT_TRUE(account->isConnected());
    account->signOut();
    ASSERT_TRUE(qmtest::runUntil([&] { return !account->isWritingKeyring(); }));
    EXPECT_EQ(account->state(), State::signedOut());
    EXPECT_FALSE(outside.keychain);
}

TEST_F(QMNimbrostAccountTest, RefusedPasteKeepsTheFieldAndTheEarlierKey) {
    outside.keychain = "earlier";
    auto account = make();
    // Tells the two failures apart by the trimmed key: " bad " reaches the host as "bad" and is
    // refused, while "other" meets a transfer error. Neither may touch "earlier".
    outside.tokenFor = [](const std::string& key) -> std::string {
        if (key == "bad") throw QMPublishError::unauthorized();
        throw QMPublishError::unreachable("Could not resolve host");
    };
    account->setPastedKey(" bad ");
    qmtest::runOnGui(account->connectWithPastedKey());
    EXPECT_EQ(account->state(), State::error("That key didn\u2019t work. Check it and try again."));
    // The field keeps the text exactly as typed, spaces included, so that it can be corrected.
    // Only a successful connect empties it.
    EXPECT_EQ(account->pastedKey(), " bad ");
    EXPECT_EQ(outside.keychain, "earlier");
    EXPECT_EQ(account->apiKey(), "earlier");

    account->setPastedKey("other");
    qmtest::runOnGui(account->connectWithPastedKey());
    // The transfer's own words go to the log, not to the view.
    EXPECT_EQ(account->state(),
              State::error("Couldn\u2019t reach Nimbrost. Check your internet connection and try again."));
    EXPECT_TRUE(outside.revoked.empty());
}

TEST_F(QMNimbrostAccountTest, BrowserSignInStoresAMintedKeyAndSignOutRevokesIt) {
    auto account = make();
    // Attached after make(), so the change from checking the keyring to signed out is not counted.
    QSignalSpy connecting(account.get(), &QMNimbrostAccount::stateChanged);
    qmtest::runOnGui(account->connectWithNimbrost());
    EXPECT_EQ(connecting.count(), 2);  // connecting, then signed in
    EXPECT_EQ(account->state(), State::signedIn("dev@example.com", "Pro"));
    EXPECT_EQ(outside.keychain, "minted-key");
    EXPECT_EQ(defaults.values.at(QMNimbrostAccount::deviceMintedKey), true);

    account->signOut();
    EXPECT_EQ(account->state(), State::signedOut());
    EXPECT_FALSE(account->isConnected());
    // Revoking at the host and removing from the keyring are separate pieces of work that may end
    // in either order, so the test waits for both.
    ASSERT_TRUE(qmtest::runUntil([&] { return !outside.revoked.empty() && !account->isWritingKeyring(); }));
    EXPECT_EQ(outside.revoked, std::vector<std::string>{"minted-key"});
}

TEST_F(QMNimbrostAccountTest, FailedBrowserSignInsEndInTheirStates) {
    using Failure = QMDeviceAuthService::Failure;
    // A minted key that can't be stored must be revoked, because it is already valid at the host
    // and nobody would hold it afterwards. The other two failures bring no key back, so there is
    // nothing to revoke.
    struct Case {
        const char* name;
        std::function<std::string()> signIn;
        bool keychainWrites;
        // none: the state before the connect
        std::optional<State> expected;
        std::vector<std::string> revoked;
    };
    const Case cases[] = {
        {"cancelled in the browser", []() -> std::string { throw Failure::cancelled(); }, true, std::nullopt, {}},
        {"state mismatch", []() -> std::string { throw Failure::mismatchedState(); }, true,
         State::error("That sign-in came back from somewhere unexpected. Try again."), {}},
        {"keychain refuses the minted key", [] { return std::string("minted-key"); }, false,
         State::error("Couldn\u2019t save the key to your keyring. Try again."), {"minted-key"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        outside = Outside{};
        outside.keychain = "earlier";
        outside.signIn = c.signIn;
        auto account = make();
        // Moves the account from unverified to signedIn first. The cancelled case must return to
        // exactly that state, with email and plan, and not just to some connected state.
        qmtest::runOnGui(account->refresh());
        const State before = account->state();
        ASSERT_EQ(before.kind, State::Kind::signedIn);
        // Turned off only now, just before the connect it is meant to fail.
        outside.keychainWrites = c.keychainWrites;
        qmtest::runOnGui(account->connectWithNimbrost());
        EXPECT_EQ(account->state(), c.expected.value_or(before));
        EXPECT_EQ(outside.keychain, "earlier") << "a failed connect leaves the stored key";
        qmtest::spin(std::chrono::milliseconds(50));
        EXPECT_EQ(outside.revoked, c.revoked);
    }
}

TEST(QMNimbrostAccountToken, SignedInStateReadsOnlyThePayload) {
    // A claim of the wrong type voids the whole payload: with "comped":"yes" even the valid email
    // comes back empty. A missing claim only leaves its own part blank. A true "comped" overrides
    // the plan, so "FrEe" is shown as Pro with the complimentary note.
    struct Case {
        std::string token;
        State expected;
    };
    // In the long case the email is 253 letters plus a two-byte "é", 255 bytes in all. The cut
    // would fall inside that character, so it is dropped whole and 253 letters plus the ellipsis
    // remain. The plan of 100 letters keeps 64, the first one capitalised.
    const Case cases[] = {
        {"no-dot-at-all", State::signedIn("", "")},
        {"a.%%%not-base64%%%.c", State::signedIn("", "")},
        {qmtest::tokenWith(R"({"email":"x@y.z","plan":"free","comped":"yes"})"), State::signedIn("", "")},
        {qmtest::tokenWith(R"(not json)"), State::signedIn("", "")},
        {qmtest::tokenWith(R"({"email":"x@y.z","plan":"FrEe","comped":true})"), State::signedIn("x@y.z", "Pro \u00b7 Complimentary")},
        {qmtest::tokenWith(R"({"email":"x@y.z","plan":"free","comped":false})"), State::signedIn("x@y.z", "Free")},
        {qmtest::tokenWith(R"({"plan":"pro plus"})"), State::signedIn("", "Pro Plus")},
        {qmtest::tokenWith(R"({"email":"x@y.z"})"), State::signedIn("x@y.z", "")},
        // Empty pieces are dropped: the payload is the second non-empty piece.
        {".." + qmtest::tokenWith(R"({"email":"e@f.g","plan":"TEAM"})"), State::signedIn("e@f.g", "Team")},
        // Claims are shown up to the length of a real address or plan, cut on a character's boundary.
        {qmtest::tokenWith(R"({"email":")" + std::string(253, 'a') + "\u00e9" + R"(","plan":")" + std::string(100, 'p') + R"("})"),
         State::signedIn(std::string(253, 'a') + "\u2026", "P" + std::string(63, 'p') + "\u2026")},
        // A token over the longest the service gives is not read at all.
        {qmtest::tokenWith(R"({"email":")" + std::string(9000, 'a') + R"("})"), State::signedIn("", "")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        EXPECT_EQ(QMNimbrostAccount::signedInState(c.token), c.expected);
    }
}

TEST_F(QMNimbrostAccountTest, EqualWritesNotifyNoObserver) {
    auto account = make();
    // Both spies are attached once the keyring has answered, so only the calls below can be
    // counted.
    QSignalSpy state(account.get(), &QMNimbrostAccount::stateChanged);
    QSignalSpy pasted(account.get(), &QMNimbrostAccount::pastedKeyChanged);
    account->setPastedKey("abc");
    account->setPastedKey("abc");
    EXPECT_EQ(pasted.count(), 1);
    account->signOut();  // signedOut already
    EXPECT_EQ(state.count(), 0);
}

TEST_F(QMNimbrostAccountTest, ReloadPicksUpTheKeyOfTheAccountHostInForceNow) {
    auto account = make();
    EXPECT_EQ(account->state(), State::signedOut());
    // Changed behind the account's back, as happens when another host's item is the one being
    // looked up. Reload must read the keyring again instead of trusting the key it holds, and it
    // asks the host as well, hence signedIn and not unverified.
    outside.keychain = "key-of-another-hub";
    qmtest::runOnGui(account->reload());
    EXPECT_EQ(account->apiKey(), "key-of-another-hub");
    EXPECT_EQ(account->state(), State::signedIn("dev@example.com", "Pro"));
    outside.keychain.reset();
    qmtest::runOnGui(account->reload());
    EXPECT_FALSE(account->isConnected());
    EXPECT_EQ(account->state(), State::signedOut());
}

// Giving up a sign-in goes back to the state before it at once; a key that
// the abandoned sign-in brings back later is revoked, never stored.
TEST_F(QMNimbrostAccountTest, ACancelledConnectionDropsWhatArrivesLater) {
    // Shared between the test and the connect coroutine, so the test decides when the sign-in
    // brings its key back, here well after it was given up.
    auto arrival = std::make_shared<QMOneShot<std::string>>();
    int cancels = 0;
    auto dependencies = outside.dependencies();
    // Replaced before the account is built, since the dependencies are moved into it.
    dependencies.connect = [arrival]() -> qm::async<std::string> { co_return co_await arrival->wait(); };
    dependencies.cancelConnect = [&cancels] { ++cancels; };
    QMNimbrostAccount account(std::move(dependencies), defaults);
    ASSERT_TRUE(qmtest::runUntil([&] { return !account.isCheckingKeyring(); }));
    account.cancelConnecting();
    EXPECT_EQ(cancels, 0) << "nothing to give up";

    auto connecting = QMTask::spawn(account.connectWithNimbrost());
    ASSERT_TRUE(qmtest::runUntil([&] { return account.isConnecting(); }));
    account.cancelConnecting();
    EXPECT_EQ(cancels, 1);
    // The state is back already although the connect coroutine is still suspended on the arrival.
    // Cancelling doesn't wait for it.
    EXPECT_EQ(account.state(), State::signedOut());

    arrival->succeed("late-key");
    // The connect task must finish even though its result is dropped. The revocation is waited for
    // on its own, as it need not be done when the task is.
    ASSERT_TRUE(qmtest::runUntil([&] { return connecting.isFinished(); }));
    ASSERT_TRUE(qmtest::runUntil([&] { return !outside.revoked.empty(); }));
    EXPECT_EQ(outside.revoked, std::vector<std::string>{"late-key"});
    EXPECT_FALSE(outside.keychain.has_value());
    EXPECT_FALSE(account.isConnected());
    EXPECT_EQ(account.state(), State::signedOut());
}

TEST_F(QMNimbrostAccountTest, AKeyNoHostCouldHaveMintedIsRefusedOnEveryRoad) {
    const std::string huge(1024 * 1024, 'k');
    struct Case {
        const char* name;
        std::string pasted;
        std::string text;
    };
    // The second and third pastes pin down the rule: one byte over maxCredentialBytes is too long,
    // and a line break inside the key is refused where one at either end would simply be trimmed.
    const Case pastes[] = {
        {"1 MB", huge, "That key is too long to be a Nimbrost API key."},
        {"just over the bound", std::string(qm::hosting::maxCredentialBytes + 1, 'k'),
         "That key is too long to be a Nimbrost API key."},
        {"a line break inside", "key\r\nX-Injected: 1", "That key has characters a Nimbrost API key can\u2019t have."},
    };
    for (const auto& c : pastes) {
        SCOPED_TRACE(c.name);
        outside = Outside{};
        auto account = make();
        account->setPastedKey(c.pasted);
        qmtest::runOnGui(account->connectWithPastedKey());
        EXPECT_EQ(account->state(), State::error(c.text));
        EXPECT_FALSE(outside.keychain);
    }
    EXPECT_TRUE(outside.tokenRequests.empty());

    // The bound itself still passes.
    outside = Outside{};
    auto account = make();
    account->setPastedKey(std::string(qm::hosting::maxCredentialBytes, 'k'));
    qmtest::runOnGui(account->connectWithPastedKey());
    EXPECT_EQ(account->state().kind, State::Kind::signedIn);

    // A sign-in that brings one back: neither checked, stored nor sent back to be revoked.
    outside = Outside{};
    outside.signIn = [huge] { return huge; };
    // The new account is built and has finished its lookup before the old one is destroyed by the
    // assignment. Both use the same `outside` for that short time.
    account = make();
    qmtest::runOnGui(account->connectWithNimbrost());
    EXPECT_EQ(account->state(), State::error("Nimbrost returned an unexpected response."));
    EXPECT_FALSE(outside.keychain);
    EXPECT_TRUE(outside.tokenRequests.empty());
    qmtest::spin(std::chrono::milliseconds(50));
    EXPECT_TRUE(outside.revoked.empty());

    // One left in the settings stays there, out of the keyring.
    outside = Outside{};
    // Removes the mark that the successful paste above left in the settings, so that only the
    // oversized key is there at the start.
    defaults.values.clear();
    defaults.values[QMNimbrostAccount::legacyKeyKey] = QMPreferenceStore::Value(huge);
    account = make();
    EXPECT_FALSE(outside.keychain);
    EXPECT_EQ(account->apiKey(), "");
    EXPECT_EQ(account->state(), State::signedOut());
    EXPECT_EQ(defaults.values.count(QMNimbrostAccount::legacyKeyKey), 1u);
}
