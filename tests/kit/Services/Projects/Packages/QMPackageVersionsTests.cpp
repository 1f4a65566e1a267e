/*
 * Checks how package versions are read from a project folder, first piece by piece and then as a
 * whole. The pieces are the pins of Package.resolved in its three layouts, the display name made
 * from an identity, the identity made from a location, and the direct dependencies named in
 * Package.swift. QMPackageVersions::read brings them together: the manifest decides which pins are
 * direct, and that and the display name decide the order. Input that cannot be read gives empty or
 * null results here, not exceptions.
 */
#include "Services/Projects/Packages/QMPackageVersions.hpp"

#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

namespace {

// In this layout the pins sit under object, and the name and address are called package and
// repositoryURL.
const char* kResolvedV1 = R"({
  "object": {
    "pins": [
      {"package": "Vapor", "repositoryURL": "https://github.com/vapor/vapor.git",
       "state": {"branch": null, "revision": "1111111111abcdef", "version": "4.99.3"}},
      {"package": "swift-nio", "repositoryURL": "https://github.com/apple/swift-nio.git",
       "state": {"branch": null, "revision": "2222222222abcdef", "version": "2.65.0"}}
    ]
  },
  "version": 1
})";

// Here pins is at the top level and each pin brings its own identity.
const char* kResolvedV2 = R"({
  "pins": [
    {"identity": "vapor", "kind": "remoteSourceControl", "location": "https://github.com/vapor/vapor.git",
     "state": {"revision": "aaaaaaaaaaaaaaaa", "version": "4.100.0"}},
    {"identity": "swift-crypto", "kind": "remoteSourceControl", "location": "https://github.com/apple/swift-crypto.git",
     "state": {"revision": "bbbbbbbbbbbbbbbb", "version": "3.3.0"}}
  ],
  "version": 2
})";

// Only the first pin is complete. The second has no identity, so it comes from the location; the
// third has no state, so it has neither version nor revision; the last has neither identity nor
// location and is skipped. Four pins thus give three packages.
const char* kResolvedV3 = R"({
  "originHash": "0123",
  "pins": [
    {"identity": "leaf", "kind": "remoteSourceControl", "location": "https://github.com/vapor/leaf.git",
     "state": {"revision": "cccccccccccccccc", "version": "4.4.0"}},
    {"kind": "remoteSourceControl", "location": "https://example.com/team/Some-Lib.git/",
     "state": {"branch": "main", "revision": "0123456789abcdef"}},
    {"identity": "jwt-kit", "kind": "remoteSourceControl", "location": "https://github.com/vapor/jwt-kit.git"},
    {"kind": "remoteSourceControl"}
  ],
  "version": 3
})";

struct ResolvedCase {
    const char* title;
    const char* bytes;
    std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> expected;  // identity, version, label
};

TEST(QMPackageVersions, ReadsPinsOfEveryResolvedFileVersion) {
    // The label is the version if there is one, else the first 7 characters of the revision, else
    // an em dash: 0123456789abcdef becomes 0123456. The last five cases, from the empty list to
    // the wrongly shaped files, all give an empty list.
    const std::vector<ResolvedCase> cases = {
        {"version 1 takes the package name, lower-cased",
         kResolvedV1,
         {{"vapor", "4.99.3", "4.99.3"}, {"swift-nio", "2.65.0", "2.65.0"}}},
        {"version 2 takes the identity", kResolvedV2, {{"vapor", "4.100.0", "4.100.0"}, {"swift-crypto", "3.3.0", "3.3.0"}}},
        {"version 3: location fallback, revision-only and state-less pins, identity-less pin skipped",
         kResolvedV3,
         {{"leaf", "4.4.0", "4.4.0"}, {"some-lib", std::nullopt, "0123456"}, {"jwt-kit", std::nullopt, "\u2014"}}},
        {"empty pins", R"({"pins": [], "version": 2})", {}},
        {"not JSON", "{pins", {}},
        {"top level not an object", "[1,2]", {}},
        {"object is not an object", R"({"object": [], "version": 1})", {}},
        {"pins hold a non-object", R"({"pins": [1], "version": 2})", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        auto packages = QMPackageVersions::packages(c.bytes);
        // Stops the test on a wrong count, since the loop below would otherwise index past the end
        // of the expected list.
        ASSERT_EQ(packages.size(), c.expected.size());
        for (std::size_t i = 0; i < packages.size(); ++i) {
            EXPECT_EQ(packages[i].identity, std::get<0>(c.expected[i]));
            EXPECT_EQ(packages[i].version, std::get<1>(c.expected[i]));
            EXPECT_EQ(packages[i].label(), std::get<2>(c.expected[i]));
            // Only the resolved file is passed in, and the manifest is what tells which packages
            // are direct, so none is marked.
            EXPECT_FALSE(packages[i].isDirect);
        }
    }
}

TEST(QMPackageVersions, DisplayNames) {
    // The identity is split at hyphens and empty words are dropped, which turns --odd--name- into
    // Odd Name. A closing kit is joined to the word before it, as in ConsoleKit, but stays apart
    // in the middle, as in My Kit Tools. Some words have a spelling of their own: postgres gives
    // PostgreSQL and http2 gives HTTP/2.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"leaf", "Leaf"},
        {"fluent-postgres-driver", "Fluent PostgreSQL Driver"},
        {"swift-crypto", "Swift Crypto"},
        {"jwt-kit", "JWTKit"},
        {"console-kit", "ConsoleKit"},
        {"sql-kit", "SQLKit"},
        {"swift-nio-ssl", "Swift NIO SSL"},
        {"my-kit-tools", "My Kit Tools"},
        {"swift-nio-http2", "Swift NIO HTTP/2"},
        {"--odd--name-", "Odd Name"},
        {"", ""},
    };
    for (const auto& [identity, name] : cases) EXPECT_EQ(QMPackageVersions::displayName(identity), name) << identity;
}

TEST(QMPackageVersions, IdentityFromLocation) {
    // Blanks around the text and slashes at its end are ignored, then the last path component is
    // taken, lower-cased and freed of .git in any case. The path ending in Thing.GIT with a blank
    // on each side thus gives thing. If nothing is left, as with /// or .git, the result is null,
    // not an empty string.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"https://github.com/vapor/vapor.git", "vapor"},
        {"https://example.com/team/Some-Lib.git/", "some-lib"},
        {"../LocalKit", "localkit"},
        {" /Users/me/Packages/Thing.GIT ", "thing"},
        {"///", std::nullopt},
        {".git", std::nullopt},
    };
    for (const auto& [location, identity] : cases) EXPECT_EQ(QMPackageVersions::identity(location), identity) << location;
}

TEST(QMPackageVersions, DirectIdentitiesOfManifest) {
    const std::string manifest = R"(// swift-tools-version:5.9
let package = Package(
    name: "Demo",
    dependencies: [
        .package(url: "https://github.com/vapor/vapor.git", from: "4.99.0"),
        .package(name: "Leaf", url: "https://github.com/vapor/leaf.git", from: "4.4.0"),
        .package(path: "../LocalKit"),
        .package(id: "scope.Name", from: "1.0.0"),
        .package(from: "1.0.0", url: "https://github.com/x/ignored.git"),
    ]
))";
    // The identity comes from url, path or id and is lower-cased. A url counts when it comes first
    // or after name, but not after from, so ignored is not in the set.
    EXPECT_EQ(QMPackageVersions::directIdentities(manifest),
              (std::set<std::string>{"vapor", "leaf", "localkit", "scope.name"}));
}

TEST(QMPackageVersions, ReadsProjectFolder) {
    qmtest::TempDir dir;
    // A folder with neither file is no error but gives the empty value.
    EXPECT_EQ(QMPackageVersions::read(dir.path()), QMProjectVersions::empty());

    // Only vapor is named here, so only its pins can be direct.
    qmtest::writeFile(dir / "Package.swift",
                      "//swift-tools-version: 5.9\n.package(url: \"https://github.com/vapor/vapor.git\", from: \"4.0.0\")\n");
    // The pins are not in the order of the result, and vapor is there twice. Both pins of vapor
    // are kept and both are direct, which is why direct() has two elements although the manifest
    // names one package.
    qmtest::writeFile(dir / "Package.resolved", R"({"pins": [
        {"identity": "swift-nio", "state": {"version": "2.0.0"}},
        {"identity": "async-http-client", "state": {"version": "1.0.0"}},
        {"identity": "vapor", "state": {"version": "4.100.0"}},
        {"identity": "fluent", "state": {"version": "4.9.0"}},
        {"identity": "vapor", "state": {"version": "9.9.9"}}
    ], "version": 2})");
    auto versions = QMPackageVersions::read(dir.path());
    EXPECT_TRUE(versions.isResolved);
    EXPECT_EQ(versions.swiftToolsVersion, "5.9");
    std::vector<std::string> order;
    for (const auto& p : versions.packages) order.push_back(p.name);
    // Direct ones first; then case-insensitive by display name.
    EXPECT_EQ(order, (std::vector<std::string>{"Vapor", "Vapor", "AsyncHTTPClient", "Fluent", "SwiftNIO"}));
    ASSERT_EQ(versions.direct().size(), 2u);
    EXPECT_EQ(versions.package("vapor")->version, "4.100.0");  // the first pin of an identity
    // The lookup takes the exact identity, so the display name finds nothing.
    EXPECT_FALSE(versions.package("Vapor"));

    // Tools-version comments in their usual spellings; none without one.
    const std::vector<std::pair<std::string, std::optional<std::string>>> manifests = {
        {"// swift-tools-version:6.0\n", "6.0"},
        {"// swift-tools-version: 5.10.1\nimport PackageDescription\n", "5.10.1"},
        {"import PackageDescription\n", std::nullopt},
        {std::string("// swift-tools-version:5.9 \xff\n"), std::nullopt},  // not UTF-8: no manifest
    };
    for (const auto& [text, version] : manifests) {
        // Each round overwrites the manifest and reads the folder again; Package.resolved stays as
        // it was.
        qmtest::writeFile(dir / "Package.swift", text);
        EXPECT_EQ(QMPackageVersions::read(dir.path()).swiftToolsVersion, version) << text;
    }

    // A resolved file that does not parse counts as not resolved, the same as if there were none.
    qmtest::writeFile(dir / "Package.resolved", "not json");
    versions = QMPackageVersions::read(dir.path());
    EXPECT_FALSE(versions.isResolved);
    EXPECT_TRUE(versions.packages.empty());
}

}  // namespace
