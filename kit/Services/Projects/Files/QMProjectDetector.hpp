#pragma once

// What a folder says about itself before it is adopted or started as a
// project: whether it is a Swift package that uses Vapor, the package's name,
// the executable target that runs the server, the port its .env sets and the
// variables it holds. Only reads files; never writes, runs or fails: an
// unreadable file yields each operation's neutral answer.

#include "Models/Env/QMEnvironmentVariable.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QMProjectDetector {
public:
    static constexpr std::int64_t defaultPort = 8080;
    static constexpr int sourceFileLimit = 200;

    bool isVaporProject(const std::filesystem::path& folder) const;
    // The first non-empty `name:` string of Package.swift.
    std::optional<std::string> projectName(const std::filesystem::path& folder) const;
    // The name of the first `.executableTarget(name: ...)` of Package.swift.
    std::optional<std::string> executableTargetName(const std::filesystem::path& folder) const;
    // The port of the first `PORT=<digits>` line of .env; 8080 when there is none.
    std::int64_t detectPort(const std::filesystem::path& folder) const;
    std::vector<QMEnvironmentVariable> environmentVariables(const std::filesystem::path& folder) const;
    // Both, from one read of .env (work that grows with the file: callers
    // with a strand to keep free run it elsewhere).
    struct Environment {
        std::int64_t port = defaultPort;
        std::vector<QMEnvironmentVariable> variables;
    };
    static Environment environment(const std::filesystem::path& folder);

    // The rules behind isVaporProject, tried in this order.
    static bool manifestDeclaresVapor(std::string_view manifest);
    static bool resolvedPinsVapor(const std::filesystem::path& folder);
    static bool sourcesImportVapor(const std::filesystem::path& folder, int fileLimit);
    static bool manifestMentionsVapor(std::string_view manifest);

    // The text without `//` line comments (except `//` right after ":", as in
    // a URL) and `/* */` block comments; string literals are not recognised.
    static std::string strippingComments(std::string_view text);

    // The port rule of detectPort applied to the text of a .env file.
    static std::int64_t port(std::string_view dotenv);
};
