/*
 * Checks the rewriting of the package name in a Package.swift and the decoding of scaffold options
 * from JSON. For the rewriting, a manifest is written to a temporary folder, changed in place and
 * read back, so the whole text is compared and not just the name. A manifest whose name can't be
 * settled from the source must come back untouched. The tables hold generated manifests as well as
 * hand-written ones with comments, raw strings and conditional blocks.
 */
#include "Services/Projects/Scaffold/QMProjectScaffold.hpp"

#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using Options = QMProjectScaffold::Options;

TEST(QMProjectScaffold, RewritesThePackageName) {
    qmtest::TempDir dir;
    // The expected text is the complete file after the rewrite. In this first table it is always
    // spelled out, even where nothing changes.
    struct Case {
        std::string manifest, newName, expected;
    };
    // Generated manifests are compared with what the generator gives for the new name, so
    // rewriting and generating must escape names alike. Say "hi" becomes "Say \"hi\"" in the
    // literal either way.
    const std::vector<Case> cases = {
        {QMProjectScaffold::vaporPackageSwift("Demo", false), "Shop",
         QMProjectScaffold::vaporPackageSwift("Shop", false)},
        {"let package = Package(name:\"\", targets: [.target(name: \"App\")])", "New",
         "let package = Package(name:\"New\", targets: [.target(name: \"App\")])"},
        {"let package = Package(name: \"Old\")", "Say \"hi\"", "let package = Package(name: \"Say \\\"hi\\\"\")"},
        {"let package = Package(name: \"Old\")", "a/b", "let package = Package(name: \"Old\")"},  // refused
        {"// no name here", "New", "// no name here"},
        // A name that was written with escapes is replaced whole.
        {QMProjectScaffold::vaporPackageSwift("Say \"hi\"", true), "Shop",
         QMProjectScaffold::vaporPackageSwift("Shop", true)},
        {QMProjectScaffold::vaporPackageSwift("back\\slash", false), "Say \"hi\"",
         QMProjectScaffold::vaporPackageSwift("Say \"hi\"", false)},
    };
    // Only the initialiser's own name: the names of dependencies, products
    // and targets, before it or inside it, stay; so does every manifest
    // whose name can't be told for sure.
    const std::string vapor = ".product(name: \"Vapor\", package: \"vapor\")";
    // An empty expected text stands for "unchanged". It is used where the name is absent, a
    // variable, a concatenation or an interpolation, where two conditional branches each have one,
    // and where the closing parenthesis is missing.
    const std::vector<Case> others = {
        {"let vapor: Target.Dependency = " + vapor + "\nlet package = Package(\n  name: \"Old\",\n  targets: "
         "[.target(name: \"App\", dependencies: [vapor])]\n)\n",
         "New",
         "let vapor: Target.Dependency = " + vapor + "\nlet package = Package(\n  name: \"New\",\n  targets: "
         "[.target(name: \"App\", dependencies: [vapor])]\n)\n"},
        {"// Package(name: \"Commented\")\n/* Package(name: \"Block /* nested */\") */\nlet s = \"Package(name: \\\"x\\\")\"\n"
         "let package = Package(name: #\"Old\"#)\n",
         "New",
         "// Package(name: \"Commented\")\n/* Package(name: \"Block /* nested */\") */\nlet s = \"Package(name: \\\"x\\\")\"\n"
         "let package = Package(name: \"New\")\n"},
        {"let package = Package(platforms: [.macOS(.v13)], products: [.library(name: \"Lib\", targets: [])])",
         "New", ""},
        {"let name = \"Old\"\nlet package = Package(name: name, targets: [.target(name: \"App\")])", "New", ""},
        {"let package = Package(name: \"Old\" + suffix)", "New", ""},
        {"let package = Package(name: \"\\(prefix)Old\")", "New", ""},
        {"#if os(Linux)\nlet package = Package(name: \"A\")\n#else\nlet package = Package(name: \"B\")\n#endif\n", "New",
         ""},
        {"let package = Package(name: \"Old\"", "New", ""},  // doesn't read as Swift
        {"let package = PackageDescription.Package(name: \"Old\")", "New",
         "let package = PackageDescription.Package(name: \"New\")"},
    };
    // Taken by value, because the empty expectation is replaced by the manifest itself before
    // comparing.
    for (auto c : others) {
        if (c.expected.empty()) c.expected = c.manifest;
        // Overwrites the file of the previous case, so each rewrite starts from its own manifest.
        qmtest::writeFile(dir / "Package.swift", c.manifest);
        QMProjectScaffold::rewritePackageName(dir.path(), c.newName);
        EXPECT_EQ(qmtest::readFile(dir / "Package.swift"), c.expected);
    }
    for (const auto& c : cases) {
        qmtest::writeFile(dir / "Package.swift", c.manifest);
        QMProjectScaffold::rewritePackageName(dir.path(), c.newName);
        EXPECT_EQ(qmtest::readFile(dir / "Package.swift"), c.expected);
    }
    QMProjectScaffold::rewritePackageName(dir / "missing", "New");  // nothing to do, nothing raised
}

// A missing databaseType decodes to an empty optional, while a missing port is an error and gets
// no default. The first text also writes its slashes as "\/", which JSON allows and which must
// decode like plain ones.
TEST(QMProjectScaffold, OptionsJSON) {
    auto decoded = qm::json::fromSocketText<Options>(
        R"({"name":"Demo","parentDirectory":"file:\/\/\/tmp\/","port":8081,"initializeGitRepository":true,"includeErrorPages":false})");
    EXPECT_FALSE(decoded.databaseType);
    EXPECT_THROW(qm::json::fromSocketText<Options>(
                     R"({"name":"Demo","parentDirectory":"file:///tmp/","initializeGitRepository":true,"includeErrorPages":false})"),
                 qm::json::DecodingError);
}

}  // namespace
