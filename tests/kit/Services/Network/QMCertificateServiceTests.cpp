/*
 * Checks the plain values the certificate service returns: extension text built from host names,
 * random serials, decoded PEM and error messages. The extension and PEM tests run tables of cases
 * through one call, while the serial test samples a random source repeatedly. The tests share only
 * a constant prefix, so their order does not matter.
 */
#include "Services/Network/QMCertificateService.hpp"

#include <gtest/gtest.h>

#include <boost/regex.hpp>

#include <set>

namespace {

const std::string fixedLines =
    "authorityKeyIdentifier=keyid,issuer\n"
    "basicConstraints=CA:FALSE\n"
    "keyUsage=digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment\n"
    "subjectAltName=@alt_names\n"
    "\n"
    "[alt_names]\n";

// Names come out lower-cased, and repeats are dropped whatever their case. A wildcard counts as a
// name too: "*.app.test" after "app.test" adds nothing, so the numbering stops at DNS.2.
TEST(QMCertificateServiceNames, ExtensionListsEachNameOnceWithItsWildcard) {
    struct Case {
        std::vector<std::string> names;
        std::string altNames;
    } cases[] = {
        {{}, ""},
        {{"myapp.test"}, "DNS.1 = myapp.test\nDNS.2 = *.myapp.test"},
        {{"MyApp.test", "myapp.TEST"}, "DNS.1 = myapp.test\nDNS.2 = *.myapp.test"},
        {{"app.test", "*.app.test"}, "DNS.1 = app.test\nDNS.2 = *.app.test"},
        {{"a.test", "b.test"}, "DNS.1 = a.test\nDNS.2 = *.a.test\nDNS.3 = b.test\nDNS.4 = *.b.test"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QMCertificateService::sanExtension(c.names), fixedLines + c.altNames) << c.altNames;
}

TEST(QMCertificateServiceNames, SerialIsPositiveOddLeadingHex) {
    static const boost::regex form("0x[0-9A-F]{32}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto serial = QMCertificateService::randomSerial();
        ASSERT_TRUE(boost::regex_match(serial, form)) << serial;
        // Being odd rules out a zero first byte, and the 0x7F limit keeps the top bit clear, so
        // the bytes form a positive DER integer without padding: 0x01 passes, 0x80 fails.
        int first = std::stoi(serial.substr(2, 2), nullptr, 16);
        EXPECT_EQ(first % 2, 1) << serial;
        EXPECT_LE(first, 0x7F) << serial;
        seen.insert(serial);
    }
    EXPECT_EQ(seen.size(), 200u);
}

// Blank lines between the markers are skipped, but a single character outside base64 rejects the
// whole input instead of being ignored.
TEST(QMCertificateServiceNames, PemToDERIsStrict) {
    struct Case {
        std::string pem;
        std::optional<std::string> der;
    } cases[] = {
        {"-----BEGIN CERTIFICATE-----\nQUJD\nREVG\n-----END CERTIFICATE-----\n", std::string("ABCDEF")},
        {"-----BEGIN X-----\n\nQUJD\n\n-----END X-----", std::string("ABC")},
        {"-----BEGIN X-----\r\nQUJD\r\n-----END X-----\r\n", std::nullopt},  // CR is not base64
        {"QUJ*\n", std::nullopt},
        {std::string("\xff\xfe", 2), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(QMCertificateService::pemToDER(c.pem), c.der) << c.pem;
}

TEST(QMCertificateServiceNames, ErrorTexts) {
    EXPECT_STREQ(QMCertificateError::keychainError(-25300).what(), "Keychain operation failed with status -25300.");
    EXPECT_STREQ(QMCertificateError::trustSettingsError(5).what(),
                 "Failed to set certificate trust settings (status 5).");
    EXPECT_STREQ(QMCertificateError::opensslFailed(1).what(), "OpenSSL command failed with exit code 1.");
    EXPECT_STREQ(QMCertificateError::invalidCertificate().what(), "The certificate data is invalid.");
}

}  // namespace
