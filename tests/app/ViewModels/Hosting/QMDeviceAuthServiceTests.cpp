// The pieces of the browser sign-in that need no hub: codes, the approval
// address, the keychain's naming and its item per hub.

#include "ViewModels/Hosting/QMDeviceAuthService.hpp"
#include "ViewModels/Hosting/QMKeychain.hpp"

#include "Services/Hosting/API/QMHubTokenService.hpp"
#include "Services/Support/QMDefaults.hpp"

#include "QMAppTestSupport.hpp"
#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <set>

// Checks the fixed text rules behind the browser sign-in and the naming and storing of keys, with
// no hub to talk to. The keychain tests put a memory store in place through a static setter and
// the last line of each hands back nullptr, because the store is shared by the whole process.
// Which item is used follows from the hub address in the defaults, so a test changes hubs by
// changing that one value.
TEST(QMDeviceAuthService, CodesAreFortyThreeUrlSafeCharactersAndNeverRepeat) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const auto code = QMDeviceAuthService::randomCode();
        ASSERT_EQ(code.size(), 43u);
        EXPECT_EQ(code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos)
            << code;
        // A set keeps one copy of equal strings, so 64 entries after 64 rounds mean that no code
        // came twice.
        seen.insert(code);
    }
    EXPECT_EQ(seen.size(), 64u);
}

// The base keeps its path, and its closing slash is not doubled. The "&" in the name has to become
// %26, or the hub would read the rest of the name as another item.
TEST(QMDeviceAuthService, ApprovalAddressCarriesItsItemsInOrderPercentEncoded) {
    const auto url = QMDeviceAuthService::approvalURL(boost::urls::url("https://hub.example/base/"), "c0de", "st4te",
                                                      "Quillmere on Dev Box & Co");
    EXPECT_EQ(std::string(url.buffer()),
              "https://hub.example/base/auth/device?code=c0de&redirect=quillmere://connected&state=st4te"
              "&name=Quillmere%20on%20Dev%20Box%20%26%20Co");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(QMDeviceAuthService::deviceName().rfind("Quillmere on ", 0), 0u);
}

TEST(QMKeychain, AccountNameDependsOnlyOnTheHubsHost) {
    const std::string production(QMHubTokenService::productionBaseURL().encoded_host());
    struct Case {
        std::string hub;
        std::string account;
    };
    const Case cases[] = {
        {"https://" + production, "nimbrost-api-key"},
        {"http://" + production + ":8080/other/path", "nimbrost-api-key"},
        {"file:///no/host", "nimbrost-api-key"},
        {"http://127.0.0.1:8080", "nimbrost-api-key@127.0.0.1"},
        {"https://localhost/", "nimbrost-api-key@localhost"},
    };
    for (const auto& c : cases) EXPECT_EQ(QMKeychain::account(boost::urls::url(c.hub)), c.account) << c.hub;
}

TEST(QMKeychain, KeepsOneItemPerHubAndReplacesInPlace) {
    qmtest::TempStateDir state;
    auto store = std::make_shared<QMMemorySecretStore>();
    QMKeychain::setStore(store);
    auto& defaults = QMDefaults::store();

    EXPECT_TRUE(QMKeychain::removeAPIKey()) << "nothing to remove is fine";
    EXPECT_FALSE(QMKeychain::apiKey());
    EXPECT_TRUE(QMKeychain::setAPIKey("production-key"));
    EXPECT_TRUE(QMKeychain::setAPIKey("production-key-2"));
    EXPECT_EQ(store->count(), 1u);

    // From here the same calls work on another item; the production key stays untouched and is
    // found again once the address is removed.
    defaults.set(QMPreferenceStore::Value("http://127.0.0.1:9/"), QMHubTokenService::baseURLDefaultsKey);
    EXPECT_FALSE(QMKeychain::apiKey()) << "a development hub has its own item";
    EXPECT_TRUE(QMKeychain::setAPIKey("local-key"));
    EXPECT_EQ(QMKeychain::apiKey(), "local-key");
    // Storing an empty key removes the item.
    EXPECT_TRUE(QMKeychain::setAPIKey(""));
    EXPECT_FALSE(QMKeychain::apiKey());

    defaults.removeObject(QMHubTokenService::baseURLDefaultsKey);
    EXPECT_EQ(QMKeychain::apiKey(), "production-key-2");
    store->refusesWrites = true;
    EXPECT_FALSE(QMKeychain::setAPIKey("x"));
    EXPECT_FALSE(QMKeychain::removeAPIKey());
    QMKeychain::setStore(nullptr);
}

TEST(QMKeychain, AnItemNoKeyCouldBeIsNeitherReadNorStored) {
    qmtest::TempStateDir state;
    auto store = std::make_shared<QMMemorySecretStore>();
    QMKeychain::setStore(store);
    const std::string huge(1024 * 1024, 'k');
    EXPECT_FALSE(QMKeychain::setAPIKey(huge));
    EXPECT_EQ(store->count(), 0u);
    // Written by another program.
    for (const std::string& item : {huge, std::string("key\r\nX-Injected: 1")}) {
        // Written straight into the store, since setAPIKey would refuse the oversized item.
        ASSERT_TRUE(store->store(QMKeychain::service, QMKeychain::account(), QMKeychain::label, item));
        EXPECT_FALSE(QMKeychain::apiKey());
    }
    // An unreadable item left in place does not stand in the way of a new key, which replaces it.
    ASSERT_TRUE(QMKeychain::setAPIKey("real-key"));
    EXPECT_EQ(QMKeychain::apiKey(), "real-key");
    QMKeychain::setStore(nullptr);
}
