// The NSS trust store against the real certutil, in a temporary database.

#include "Platform/QMNSSTrustStore.hpp"
#include "Services/Network/QMCertificateService.hpp"

#include "Core/Process/QMSubprocess.hpp"
#include "NetworkFakes.hpp"
#include "NetworkTestSupport.hpp"
#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

namespace {

TEST(QMNSSTrustStore, AddsTrustsForTLSServersAndRemovesTheCA) {
    if (!std::filesystem::exists(QMNSSTrustStore::defaultProgram)) GTEST_SKIP() << "certutil is not installed";
    qmtest::TempDir dir{"qm-nss"};
    qmtest::RunningContext context;
    auto store = std::make_shared<QMNSSTrustStore>(dir / "nssdb", QMCertificateService::trustLabel);
    QMCertificateService service(context.executor(), dir / "ssl", {.trustStore = store, .log = {}});
    context.run(service.ensureCA());
    auto der = *QMCertificateService::pemToDER(qmtest::readFile(dir / "ssl" / "ca.pem"));

    EXPECT_FALSE(service.isCATrusted());
    service.trustCA();
    EXPECT_TRUE(service.isCATrusted());
    EXPECT_EQ(store->addCertificate(der, QMCertificateService::trustLabel), QMTrustStore::duplicateItem);
    auto listing = QMSubprocess::runSynchronously(QMNSSTrustStore::defaultProgram,
                                                  {"-L", "-d", "sql:" + (dir / "nssdb").string()}, std::nullopt, {},
                                                  true, 30);
    EXPECT_NE(listing.output.find("Quillmere Local CA"), std::string::npos) << listing.output;
    EXPECT_NE(listing.output.find("C,,"), std::string::npos) << listing.output;

    // Another certificate is not the one stored: it is neither trusted nor deleted.
    EXPECT_EQ(store->copyTrustSettings("other"), QMTrustStore::itemNotFound);
    EXPECT_EQ(store->deleteCertificate("other"), QMTrustStore::itemNotFound);

    service.untrustCA();
    EXPECT_FALSE(service.isCATrusted());
    EXPECT_EQ(store->copyTrustSettings(der), QMTrustStore::itemNotFound);
    EXPECT_EQ(store->deleteCertificate(der), QMTrustStore::itemNotFound);
}

}  // namespace
