#include "Services/Projects/Scaffold/QMProjectScaffold.hpp"

#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using Options = QMProjectScaffold::Options;

TEST(QMProjectScaffold, RewritesThePackageName) {
    qmtest::TempDir dir;
    struct Case {
        std::string manifest, newName, expected;
    };
    const std::vector<Case> cases = {
        {QMProjectScaffold::vaporPackageSwift("Demo", false), "Shop",
         QMProjectScaffold::vaporPackageSwift("Shop", false)},
        {"let package = Package(name:\"\", targets: [.target(name: \"App\")])", "New",
         "let package = Package(name: \"New\", targets: [.target(name: \"App\")])"},
        {"let package = Package(name: \"Old\")", "Say \"hi\"", "let package = Package(name: \"Say \\\"hi\\\"\")"},
        {"let package = Package(name: \"Old\")", "a/b", "let package = Package(name: \"Old\")"},  // refused
        {"// no name here", "New", "// no name here"},
        // A name that was written with escapes is replaced whole.
        {QMProjectScaffold::vaporPackageSwift("Say \"hi\"", true), "Shop",
         QMProjectScaffold::vaporPackageSwift("Shop", true)},
        {QMProjectScaffold::vaporPackageSwift("back\\slash", false), "Say \"hi\"",
         QMProjectScaffold::vaporPackageSwift("Say \"hi\"", false)},
    };
    for (const auto& c : cases) {
        qmtest::writeFile(dir / "Package.swift", c.manifest);
        QMProjectScaffold::rewritePackageName(dir.path(), c.newName);
        EXPECT_EQ(qmtest::readFile(dir / "Package.swift"), c.expected);
    }
    QMProjectScaffold::rewritePackageName(dir / "missing", "New");  // nothing to do, nothing raised
}

TEST(QMProjectScaffold, OptionsJSON) {
    auto decoded = qm::json::fromSocketText<Options>(
        R"({"name":"Demo","parentDirectory":"file:\/\/\/tmp\/","port":8081,"initializeGitRepository":true,"includeErrorPages":false})");
    EXPECT_FALSE(decoded.databaseType);
    EXPECT_THROW(qm::json::fromSocketText<Options>(
                     R"({"name":"Demo","parentDirectory":"file:///tmp/","initializeGitRepository":true,"includeErrorPages":false})"),
                 qm::json::DecodingError);
}

}  // namespace
