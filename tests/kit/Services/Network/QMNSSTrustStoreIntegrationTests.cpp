// The NSS trust stores against the real certutil: one temporary database, and
// every browser's of a temporary home folder.

#include "Platform/QMBrowserTrustStores.hpp"
#include "Platform/QMNSSTrustStore.hpp"
#include "Services/Network/QMCertificateService.hpp"

#include "Core/Process/QMSubprocess.hpp"
#include "NetworkFakes.hpp"
#include "NSSTestSupport.hpp"
#include "NetworkTestSupport.hpp"
#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

namespace {

// Drives one certificate through its whole life in a throwaway database: created, untrusted,
// trusted, added twice, listed, removed. Trust is changed through the service, while the store's
// raw status codes and certutil's own listing confirm the result independently. Where certutil
// isn't installed the test is skipped, as it has nothing real to run against.
TEST(QMNSSTrustStore, AddsTrustsForTLSServersAndRemovesTheCA) {
    if (!std::filesystem::exists(QMNSSTrustStore::defaultProgram)) GTEST_SKIP() << "certutil is not installed";
    qmtest::TempDir dir{"qm-nss"};
    qmtest::RunningContext context;
    auto store = std::make_shared<QMNSSTrustStore>(dir / "nssdb", QMCertificateService::trustLabel);
    // The service shares this very store object with the test, so the direct store calls below see
    // what the service did.
    QMCertificateService service(context.executor(), dir / "ssl", {.trustStore = store, .log = {}});
    // Must come first: it writes the ca.pem that the next line reads.
    context.run(service.ensureCA());
    auto der = *QMCertificateService::pemToDER(qmtest::readFile(dir / "ssl" / "ca.pem"));

    EXPECT_FALSE(service.isCATrusted());
    service.trustCA();
    EXPECT_TRUE(service.isCATrusted());
    EXPECT_EQ(store->addCertificate(der, QMCertificateService::trustLabel), QMTrustStore::duplicateItem);
    // Asks certutil itself rather than the store, so a store that merely remembered its own
    // answers would not pass. The sql: prefix selects the SQLite database format.
    auto listing = QMSubprocess::runSynchronously(QMNSSTrustStore::defaultProgram,
                                                  {"-L", "-d", "sql:" + (dir / "nssdb").string()}, std::nullopt, {},
                                                  true, 30);
    EXPECT_NE(listing.output.find("Quillmere Local CA"), std::string::npos) << listing.output;
    // The trust column has three comma-separated fields: TLS, e-mail and object signing. C in the
    // first alone makes this a CA trusted to issue server certificates and nothing else.
    EXPECT_NE(listing.output.find("C,,"), std::string::npos) << listing.output;

    // Another certificate is not the one stored: it is neither trusted nor deleted.
    EXPECT_EQ(store->copyTrustSettings("other"), QMTrustStore::itemNotFound);
    EXPECT_EQ(store->deleteCertificate("other"), QMTrustStore::itemNotFound);

    service.untrustCA();
    EXPECT_FALSE(service.isCATrusted());
    // Not found, rather than found without trust: removal takes out the certificate itself, and
    // deleting it again reports the same status.
    EXPECT_EQ(store->copyTrustSettings(der), QMTrustStore::itemNotFound);
    EXPECT_EQ(store->deleteCertificate(der), QMTrustStore::itemNotFound);
}

using nsstest::listing;
using nsstest::makeProfile;

// The profiles found: those each profiles.ini lists (relative or not, named or
// not), the profile folders it doesn't list, in all three Firefox folders;
// a listed folder that is gone, and a folder that holds no profile, are not.
TEST(QMBrowserTrustStores, FindsTheSharedStoreAndEveryFirefoxProfile) {
    qmtest::TempDir home{"qm-home"};
    std::filesystem::create_directories(home / ".mozilla/firefox/abc.default-release");
    std::filesystem::create_directories(home / "elsewhere/work");
    // Profile1 stands before Profile0 and is expected first, so file order counts, not the section
    // number. Its path ends in \r\n, and the carriage return must not become part of the folder
    // name. The Install section has no Path and must not add a profile; gone.profile is never
    // created.
    qmtest::writeFile(home / ".mozilla/firefox/profiles.ini",
                      "[General]\nStartWithLastProfile=1\n\n[Profile1]\nName=work\nIsRelative=0\nPath=" +
                          (home / "elsewhere/work").string() +
                          "\r\n\r\n[Profile0]\nName=default-release\nIsRelative=1\nPath=abc.default-release\n"
                          "Default=1\n\n[Profile2]\nName=gone\nIsRelative=1\nPath=gone.profile\n\n"
                          "[Install4F96D1932A9F858E]\nDefault=abc.default-release\n");
    std::filesystem::create_directories(home / ".mozilla/firefox/unlisted.old");
    // For a folder no profiles.ini lists, a file such as prefs.js here or cert9.db below marks it
    // as a profile. Crash Reports has neither and is left out.
    qmtest::writeFile(home / ".mozilla/firefox/unlisted.old/prefs.js", "");
    std::filesystem::create_directories(home / ".mozilla/firefox/Crash Reports");
    // This folder has no profiles.ini at all, so the profile is named after its directory.
    std::filesystem::create_directories(home / ".mozilla/firefox-esr/e1.default-esr");
    qmtest::writeFile(home / ".mozilla/firefox-esr/e1.default-esr/cert9.db", "");
    std::filesystem::create_directories(home / ".config/mozilla/firefox/n2.default-release");
    qmtest::writeFile(home / ".config/mozilla/firefox/profiles.ini",
                      "[Profile0]\nName=fresh\nIsRelative=1\nPath=n2.default-release\n");

    using Place = QMBrowserTrustStores::Place;
    // The comparison includes order: the shared store first, even though its folder doesn't exist
    // yet, then each Firefox folder with listed profiles before unlisted ones.
    const std::vector<Place> expected = {
        {"Chromium and the other browsers that share ~/.pki/nssdb", home / ".pki/nssdb"},
        {"Firefox (profile \u201cwork\u201d)", home / "elsewhere/work"},
        {"Firefox (profile \u201cdefault-release\u201d)", home / ".mozilla/firefox/abc.default-release"},
        {"Firefox (profile \u201cunlisted.old\u201d)", home / ".mozilla/firefox/unlisted.old"},
        {"Firefox ESR (profile \u201ce1.default-esr\u201d)", home / ".mozilla/firefox-esr/e1.default-esr"},
        {"Firefox (profile \u201cfresh\u201d)", home / ".config/mozilla/firefox/n2.default-release"},
    };
    EXPECT_EQ(QMBrowserTrustStores::places(home.path()), expected);
}

// Trust goes into the shared store and every Firefox profile's database, as
// certutil lists them; it counts only when all have it; a profile made later
// lacks it until the next trust, which adds it there; removal takes it out of all.
TEST(QMBrowserTrustStores, TrustReachesEveryBrowsersDatabase) {
    if (!std::filesystem::exists(QMNSSTrustStore::defaultProgram)) GTEST_SKIP() << "certutil is not installed";
    qmtest::TempDir home{"qm-home"};
    qmtest::RunningContext context;
    makeProfile(home / ".mozilla/firefox/abc.default-esr");
    qmtest::writeFile(home / ".mozilla/firefox/profiles.ini",
                      "[Profile0]\nName=default-esr\nIsRelative=1\nPath=abc.default-esr\n");
    auto stores = std::make_shared<QMBrowserTrustStores>(home.path(), QMCertificateService::trustLabel);
    QMCertificateService service(context.executor(), home / "ssl", {.trustStore = stores, .log = {}});
    context.run(service.ensureCA());
    auto der = *QMCertificateService::pemToDER(qmtest::readFile(home / "ssl" / "ca.pem"));

    EXPECT_FALSE(service.isCATrusted());
    // Two: the shared store and the one Firefox profile.
    EXPECT_EQ(stores->lacking(der).size(), 2u);
    service.trustCA();
    EXPECT_TRUE(service.isCATrusted());
    EXPECT_TRUE(stores->lacking(der).empty());
    // The test never creates .pki/nssdb itself, so finding the certificate there shows that
    // trusting also sets up a missing shared database.
    for (const auto& database : {home / ".pki/nssdb", home / ".mozilla/firefox/abc.default-esr"}) {
        const auto listed = listing(database);
        EXPECT_NE(listed.find("Quillmere Local CA"), std::string::npos) << database << "\n" << listed;
        EXPECT_NE(listed.find("C,,"), std::string::npos) << database << "\n" << listed;
    }

    // Added after the stores object was built and listed in no profiles.ini: it is noticed only
    // because the places are looked up again, not kept from construction.
    makeProfile(home / ".config/mozilla/firefox/new.default-release");
    EXPECT_FALSE(service.isCATrusted());
    const auto lacking = stores->lacking(der);
    // Stops the test here on a wrong count, since the next line reads the first element.
    ASSERT_EQ(lacking.size(), 1u);
    EXPECT_EQ(lacking[0].name, "Firefox (profile \u201cnew.default-release\u201d)");
    // Two of the three databases already hold the certificate, so this call must cope with
    // duplicates and still reach the third.
    service.trustCA();
    EXPECT_TRUE(service.isCATrusted());
    EXPECT_NE(listing(home / ".config/mozilla/firefox/new.default-release").find("C,,"), std::string::npos);

    service.untrustCA();
    EXPECT_FALSE(service.isCATrusted());
    // Three now: the shared store, the first profile and the one made later.
    EXPECT_EQ(stores->lacking(der).size(), 3u);
    for (const auto& database : {home / ".pki/nssdb", home / ".mozilla/firefox/abc.default-esr",
                                 home / ".config/mozilla/firefox/new.default-release"})
        EXPECT_EQ(listing(database).find("Quillmere Local CA"), std::string::npos) << database;
}

}  // namespace
