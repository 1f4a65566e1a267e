// The certificate authority against the real openssl program; what it makes
// is checked with openssl too.

#include "Services/Network/QMCertificateService.hpp"

#include "Core/Process/QMSubprocess.hpp"
#include "NetworkFakes.hpp"
#include "NetworkTestSupport.hpp"
#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

QMSubprocess::Result openssl(const std::vector<std::string>& arguments) {
    return QMSubprocess::runSynchronously("/usr/bin/openssl", arguments, std::nullopt, {}, true, 60);
}

// The mask drops the file type and keeps the permission bits: a regular file's 0100600 becomes
// 0600. If stat fails, the zeroed struct gives 0, which matches none of the modes expected here.
unsigned modeOf(const fs::path& path) {
    struct stat info {};
    stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// Member order matters: the service is declared last and so destroyed first, while the folder, the
// context and the log vector that its callback writes to still exist.
class CertificateAuthority : public ::testing::Test {
protected:
    qmtest::TempDir dir{"qm-ca"};
    qmtest::RunningContext context;
    std::shared_ptr<nettest::FakeTrustStore> trust = std::make_shared<nettest::FakeTrustStore>();
    std::vector<std::string> logged;
    QMCertificateService service{context.executor(), dir / "ssl",
                                 {.trustStore = trust, .log = [this](const std::string& line) { logged.push_back(line); }}};

    // The leaf certificate of a bundle, as PEM in a file.
    fs::path leafOf(const QMPKCS12Bundle& bundle, const std::string& name) {
        // The .p12 file stays in the test folder under the given name, so each bundle of a test
        // needs its own name, and a test can open the file again later.
        qmtest::writeFile(dir / (name + ".p12"), bundle.data);
        auto result = openssl({"pkcs12", "-in", (dir / (name + ".p12")).string(), "-passin", "pass:" + bundle.password,
                               "-nokeys", "-clcerts", "-out", (dir / (name + ".pem")).string()});
        // EXPECT rather than ASSERT, since ASSERT can't be used in a function that returns a
        // value.
        EXPECT_TRUE(result.succeeded()) << result.output;
        return dir / (name + ".pem");
    }
};

TEST_F(CertificateAuthority, MakesAConstrainedPrivateCAOnceAndKeepsIt) {
    context.run(service.ensureCA());
    auto ssl = dir / "ssl";
    EXPECT_TRUE(service.isCAInstalled());
    EXPECT_EQ(modeOf(ssl), 0700u);
    EXPECT_EQ(modeOf(ssl / "ca-key.pem"), 0600u);

    auto text = openssl({"x509", "-in", (ssl / "ca.pem").string(), "-noout", "-text"});
    ASSERT_TRUE(text.succeeded());
    EXPECT_NE(text.output.find("CN = Quillmere Local CA"), std::string::npos);
    // A path length of 0 lets this CA sign leaf certificates but no further CA. The expected text
    // includes openssl's own line breaks and indentation.
    EXPECT_NE(text.output.find("X509v3 Basic Constraints: critical\n                CA:TRUE, pathlen:0"),
              std::string::npos)
        << text.output;
    EXPECT_NE(text.output.find("X509v3 Name Constraints: critical\n                Permitted:\n                  "
                               "DNS:.test\n                  DNS:test"),
              std::string::npos)
        << text.output;

    // A second call must leave the file byte for byte as it was; a new CA would differ and lose
    // the trust given to the old one.
    auto before = qmtest::readFile(ssl / "ca.pem");
    context.run(service.ensureCA());
    EXPECT_EQ(qmtest::readFile(ssl / "ca.pem"), before);

    // A lost ca.pem makes a new pair even with the old key still there.
    fs::remove(ssl / "ca.pem");
    auto oldKey = qmtest::readFile(ssl / "ca-key.pem");
    context.run(service.ensureCA());
    EXPECT_NE(qmtest::readFile(ssl / "ca-key.pem"), oldKey);
    EXPECT_NE(qmtest::readFile(ssl / "ca.pem"), before);
}

TEST_F(CertificateAuthority, BundleCarriesVerifiedNamesAndAPasswordOfItsOwn) {
    // No ensureCA() comes first: asking for a bundle has to create the CA by itself. Two of the
    // four names are not acceptable and must be left out without failing the request.
    auto first = context.run(service.serverCertificatePKCS12({"MyApp.test", "api.test", "bad_name.test", "evil.com"}));
    auto second = context.run(service.serverCertificatePKCS12({"MyApp.test", "api.test"}));
    EXPECT_NE(first.data, second.data);
    EXPECT_NE(first.password, second.password);
    EXPECT_GE(first.password.size(), 32u);

    auto leaf = leafOf(first, "first");
    auto verify = openssl({"verify", "-CAfile", (dir / "ssl" / "ca.pem").string(), leaf.string()});
    EXPECT_TRUE(verify.succeeded()) << verify.output;
    auto text = openssl({"x509", "-in", leaf.string(), "-noout", "-text"});
    EXPECT_NE(text.output.find("CN = MyApp.test"), std::string::npos) << text.output;
    // Each accepted name appears in lower case together with its wildcard, while the subject above
    // keeps the case given. The closing newline proves that no further name follows.
    EXPECT_NE(text.output.find("DNS:myapp.test, DNS:*.myapp.test, DNS:api.test, DNS:*.api.test\n"), std::string::npos)
        << text.output;
    EXPECT_EQ(text.output.find("evil.com"), std::string::npos);
    // Counts both calls together: two lines, as many as the names left out of the first, and none
    // for the second.
    EXPECT_EQ(logged.size(), 2u);
    EXPECT_NE(leafOf(second, "second"), leaf);

    // Opens the file that leafOf wrote earlier; a password other than the bundle's must not open
    // it.
    auto wrong = openssl({"pkcs12", "-in", (dir / "first.p12").string(), "-passin", "pass:marblecot", "-nokeys"});
    EXPECT_FALSE(wrong.succeeded());

    // The work folders are gone; the last material stays, its key private.
    auto server = dir / "ssl" / "server";
    // rfind with position 0 can match only at the start of the name, so this is a prefix test.
    for (const auto& entry : fs::directory_iterator(server))
        EXPECT_EQ(entry.path().filename().string().rfind(".build-", 0), std::string::npos) << entry.path();
    EXPECT_TRUE(fs::exists(server / "server-cert.pem"));
    EXPECT_TRUE(fs::exists(server / "server.p12"));
    EXPECT_EQ(modeOf(server / "server-key.pem"), 0600u);
}

// The reverse of a lost ca.pem: with the certificate still there, a missing key doesn't lead to a
// new pair, and the request fails when openssl has to sign.
TEST_F(CertificateAuthority, MissingCAKeyFailsAtSigningAndLeavesNoWorkFolder) {
    context.run(service.ensureCA());
    fs::remove(dir / "ssl" / "ca-key.pem");
    // Caught by hand, not with EXPECT_THROW, because the kind of the error is checked too.
    try {
        context.run(service.serverCertificatePKCS12({"app.test"}));
        FAIL() << "expected a failure";
    } catch (const QMCertificateError& error) {
        EXPECT_TRUE(std::holds_alternative<QMCertificateError::OpensslFailed>(error.kind()));
    }
    EXPECT_FALSE(fs::exists(dir / "ssl" / "ca-key.pem"));
    // Any entry left is a failure. The server folder itself must exist, or the iterator throws.
    for (const auto& entry : fs::directory_iterator(dir / "ssl" / "server")) ADD_FAILURE() << entry.path();
}

// Both requests start before either is waited for, on a context with two threads and with no CA
// made yet. If each made its own CA, ca.pem would hold just one of them and the other's leaf would
// fail to verify.
TEST_F(CertificateAuthority, ConcurrentFirstCallsShareOneCA) {
    auto a = boost::asio::co_spawn(context.executor(), service.serverCertificatePKCS12({"a.test"}), boost::asio::use_future);
    auto b = boost::asio::co_spawn(context.executor(), service.serverCertificatePKCS12({"b.test"}), boost::asio::use_future);
    auto bundleA = a.get();
    auto bundleB = b.get();
    for (auto [bundle, name] : {std::pair{&bundleA, "a"}, std::pair{&bundleB, "b"}}) {
        auto verify = openssl({"verify", "-CAfile", (dir / "ssl" / "ca.pem").string(), leafOf(*bundle, name).string()});
        EXPECT_TRUE(verify.succeeded()) << verify.output;
    }
}

TEST_F(CertificateAuthority, TrustGoesThroughTheStoreWithItsStatuses) {
    service.trustCA();  // no CA yet: nothing happens
    EXPECT_TRUE(trust->calls.empty());
    service.untrustCA();
    EXPECT_TRUE(trust->calls.empty());

    context.run(service.ensureCA());
    EXPECT_FALSE(service.isCATrusted());
    // Already stored but not trusted: the duplicate is accepted.
    auto der = QMCertificateService::pemToDER(qmtest::readFile(dir / "ssl" / "ca.pem"));
    ASSERT_TRUE(der);
    // Makes the store answer duplicateItem to the add, after which trustCA must still go on to set
    // the trust.
    trust->certificates[*der] = false;
    service.trustCA();
    EXPECT_TRUE(service.isCATrusted());
    service.trustCA();  // trusted already: no more calls
    // The add is logged although it found a duplicate. One pair of entries for two trustCA() calls
    // shows that the second stopped at the trust check.
    EXPECT_EQ(trust->calls, (std::vector<std::string>{"add Quillmere Local CA", "trust"}));

    service.untrustCA();
    EXPECT_FALSE(service.isCATrusted());
    // Untrusting also deletes the certificate, not just its trust setting.
    EXPECT_TRUE(trust->certificates.empty());

    // The map is empty again, so the add succeeds and the failure comes from the trust step, whose
    // status must show up in the message.
    trust->trustStatus = 7;
    try {
        service.trustCA();
        FAIL();
    } catch (const QMCertificateError& error) {
        EXPECT_STREQ(error.what(), "Failed to set certificate trust settings (status 7).");
    }
    // Now the add itself fails, with a status that is neither success nor a duplicate.
    trust->addStatus = -4;
    trust->certificates.clear();
    EXPECT_THROW(service.trustCA(), QMCertificateError);

    // A ca.pem that is no certificate: CRLF line ends.
    auto pem = qmtest::readFile(dir / "ssl" / "ca.pem");
    std::string crlf;
    // Turns each LF into CR LF and leaves the other characters alone, so only the line ends make
    // the file unacceptable.
    for (char c : pem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    qmtest::writeFile(dir / "ssl" / "ca.pem", crlf);
    EXPECT_FALSE(service.isCATrusted());
    try {
        service.trustCA();
        FAIL();
    } catch (const QMCertificateError& error) {
        // The store would still answer the add with -4, so this message shows that the data is
        // refused before the store is asked.
        EXPECT_STREQ(error.what(), "The certificate data is invalid.");
    }
    // Unlike trustCA(), removing trust tolerates an unreadable certificate.
    EXPECT_NO_THROW(service.untrustCA());
}

}  // namespace
