// Trusting the local certificate authority from the application: the
// browsers' store (in memory here) and the system bundle below a temporary
// root, each reported in words when it falls short; an HTTPS domain added
// while the authority is not trusted asks the window to offer it.

#include "ViewModels/App/QMAppViewModel.hpp"

#include "../../../kit/Services/Network/NSSTestSupport.hpp"
#include "Platform/QMBrowserTrustStores.hpp"
#include "Platform/QMNSSTrustStore.hpp"
#include "Services/Network/QMCertificateService.hpp"

#include "../QMAppViewModelTestSupport.hpp"
#include "QMCATrustTestPlaces.hpp"
#include "QMFakeBackend.hpp"

#include <gtest/gtest.h>

namespace {

struct TrustFixture {
    QMKitThread kit;
    qmtest::AppStateFixture f;
    qmtest::CATrustPlaces t;

    TrustFixture() {
        f.model->setKitExecutor(kit.executor());
        f.model->setCATrustPlaces(t.places);
    }
    ~TrustFixture() { kit.stop(); }
    bool trust() { return qmtest::runOnGui(f.model->trustLocalCertificateAuthority()); }
};

}  // namespace

TEST(QMCATrustIntegrationTests, TrustAddsTheAuthorityToTheBrowsersAndTheSystemBundle) {
    TrustFixture x;
    auto& m = *x.f.model;
    // No authority yet: nothing to trust, and it says so.
    qmtest::runOnGui(m.refreshCATrust());
    EXPECT_FALSE(m.caInstalled());
    EXPECT_FALSE(x.trust());
    EXPECT_EQ(m.caTrustFailure().value_or(""),
              "Quillmere makes its local certificate authority with the first HTTPS domain; add one first.");
    EXPECT_EQ(x.t.prompt->prompts, 0);

    x.t.makeCA(x.kit);
    qmtest::runOnGui(m.refreshCATrust());
    EXPECT_TRUE(m.caInstalled());
    EXPECT_FALSE(m.caTrustedByBrowsers());
    EXPECT_FALSE(m.isCATrusted());

    EXPECT_TRUE(x.trust());
    EXPECT_TRUE(m.caTrustedByBrowsers());
    EXPECT_TRUE(m.caTrustedSystemWide());
    EXPECT_FALSE(m.caTrustFailure());
    EXPECT_FALSE(m.isTrustingCA());
    EXPECT_EQ(qmtest::readFile(x.t.bundleFile()), qmtest::readFile(x.t.places.sslFolder / "ca.pem"));
    EXPECT_EQ(qmtest::readFile(x.t.folder / "rebuilt"), "rebuilt\n");

    // Trusted already: no second prompt.
    EXPECT_TRUE(x.trust());
    EXPECT_EQ(x.t.prompt->prompts, 1);
}

TEST(QMCATrustIntegrationTests, ARefusalIsReportedInWords) {
    using Outcome = QMPrivilegedRun::Outcome;
    struct Case {
        Outcome prompt;
        std::int32_t browsersStatus;
        std::string failure;
        bool browsers;
        std::string problem = {};
    };
    const std::string unreachable = "polkit couldn't be reached (pkexec: Error getting authority: Error initializing "
                                    "authority: Could not connect: No such file or directory). Make sure the polkit "
                                    "service runs (systemctl start polkit), then try again.";
    const Case cases[] = {
        {Outcome::cancelled, QMTrustStore::success,
         "The administrator prompt was cancelled, so the system\u2019s certificate bundle doesn\u2019t trust "
         "Quillmere\u2019s local certificate authority yet.",
         true},
        // A prompt that couldn't be shown is no cancel: it says why.
        {Outcome::noPrompt, QMTrustStore::success,
         "Adding Quillmere\u2019s local certificate authority to the system\u2019s certificate bundle needs an "
         "administrator prompt, which couldn\u2019t be shown: " + unreachable,
         true, unreachable},
        {Outcome::refused, QMTrustStore::success,
         "Your account wasn\u2019t given administrator rights (Error executing command as another user: Not "
         "authorized), so the system\u2019s certificate bundle doesn\u2019t trust Quillmere\u2019s local "
         "certificate authority yet.",
         true, "Error executing command as another user: Not authorized"},
        {Outcome::finished, -1,
         "certutil couldn\u2019t be run, so your browsers don\u2019t trust Quillmere\u2019s local certificate "
         "authority. Install the libnss3-tools package, then choose Trust\u2026 again.",
         false},
    };
    for (const auto& c : cases) {
        TrustFixture x;
        x.t.makeCA(x.kit);
        x.t.prompt->answer = c.prompt;
        x.t.prompt->problem = c.problem;
        x.t.browsers->trustStatus = c.browsersStatus;
        EXPECT_FALSE(x.trust());
        EXPECT_EQ(x.f.model->caTrustFailure().value_or(""), c.failure);
        EXPECT_EQ(x.f.model->caTrustedByBrowsers(), c.browsers);
    }
    // A failed rebuild names its step.
    TrustFixture x;
    x.t.makeCA(x.kit);
    qmtest::writeFile(x.t.folder / "update-ca-certificates", "#!/bin/sh\necho 'no bundle here' >&2\nexit 4\n");
    EXPECT_FALSE(x.trust());
    EXPECT_EQ(x.f.model->caTrustFailure().value_or(""),
              "Adding Quillmere\u2019s local certificate authority to the system\u2019s certificate bundle failed: "
              "rebuilding the certificate bundle failed (exit status 4): no bundle here.");
}

// An HTTPS domain added while the authority is not trusted asks for the offer;
// a plain one, or one added once it is trusted, does not.
TEST(QMCATrustIntegrationTests, AddingAnHTTPSDomainAsksToOfferTheTrust) {
    TrustFixture x;
    auto& m = *x.f.model;
    x.t.makeCA(x.kit);
    auto backend = std::make_shared<QMFakeBackend>(QMAppBackend::Form::daemon);
    auto project = qmtest::project("shop", 8080, x.f.state / "shop");
    backend->status.projects = {project};
    backend->status.network.testRoutingEnabled = true;
    qmtest::runOnGui(m.connectToDaemon(backend));
    QMDomain plain;
    plain.hostname = "shop.test";
    qmtest::runOnGui(m.addDomain(plain, project));
    EXPECT_FALSE(m.caTrustOfferRequest());
    QMDomain secure = plain;
    secure.sslEnabled = true;
    qmtest::runOnGui(m.addDomain(secure, project));
    EXPECT_TRUE(m.caTrustOfferRequest());
    m.setCATrustOfferRequest(false);
    EXPECT_TRUE(x.trust());
    qmtest::runOnGui(m.addDomain(secure, project));
    EXPECT_FALSE(m.caTrustOfferRequest());
}

namespace {

bool trustsTheCA(const std::filesystem::path& database) {
    const auto listed = nsstest::listing(database);
    const auto line = listed.find(QMCertificateService::trustLabel);
    return line != std::string::npos && listed.find("C,,", line) != std::string::npos;
}

}  // namespace

// With the real certutil in a home folder of its own: "Trust…" reaches the
// shared store and the Firefox profile, as certutil lists them; a profile made
// later is given the authority when the window next looks; a profile whose
// database can't take it is named in the words, and the rest stay trusted.
TEST(QMCATrustIntegrationTests, TrustReachesEveryFirefoxProfile) {
    if (!std::filesystem::exists(QMNSSTrustStore::defaultProgram)) GTEST_SKIP() << "certutil is not installed";
    TrustFixture x;
    auto& m = *x.f.model;
    const auto home = x.t.folder / "home";
    nsstest::makeProfile(home / ".mozilla/firefox-esr/abc.default-esr");
    qmtest::writeFile(home / ".mozilla/firefox-esr/profiles.ini",
                      "[Profile0]\nName=default-esr\nIsRelative=1\nPath=abc.default-esr\nDefault=1\n");
    auto places = x.t.places;
    places.browsers = std::make_shared<QMBrowserTrustStores>(home, QMCertificateService::trustLabel);
    m.setCATrustPlaces(places);
    x.t.makeCA(x.kit);

    EXPECT_TRUE(x.trust());
    EXPECT_TRUE(m.caTrustedByBrowsers());
    EXPECT_FALSE(m.caTrustFailure());
    EXPECT_TRUE(trustsTheCA(home / ".pki/nssdb"));
    EXPECT_TRUE(trustsTheCA(home / ".mozilla/firefox-esr/abc.default-esr"));

    nsstest::makeProfile(home / ".config/mozilla/firefox/new.default-release");
    EXPECT_FALSE(trustsTheCA(home / ".config/mozilla/firefox/new.default-release"));
    qmtest::runOnGui(m.refreshCATrust());
    EXPECT_TRUE(m.caTrustedByBrowsers());
    EXPECT_TRUE(trustsTheCA(home / ".config/mozilla/firefox/new.default-release"));

    // A profile whose database is damaged can't take it: the window says which.
    std::filesystem::create_directories(home / ".mozilla/firefox/broken.default");
    qmtest::writeFile(home / ".mozilla/firefox/broken.default/cert9.db", "not a database");
    qmtest::runOnGui(m.refreshCATrust());
    EXPECT_FALSE(m.caTrustedByBrowsers());
    EXPECT_EQ(m.caTrustFailure().value_or(""),
              "Firefox (profile \u201cbroken.default\u201d) doesn\u2019t trust Quillmere\u2019s local certificate "
              "authority yet.");
    EXPECT_TRUE(trustsTheCA(home / ".pki/nssdb"));
    EXPECT_TRUE(trustsTheCA(home / ".config/mozilla/firefox/new.default-release"));
}
