#pragma once

#include "Core/Json.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How a project's server is built and run: build configuration, the Vapor
// environment and extra arguments for the serve command.
struct QMServerLaunchOptions {
    enum class BuildConfiguration { debug, release };

    BuildConfiguration configuration = BuildConfiguration::debug;
    std::optional<std::string> environmentName;  // "--env"; an empty text is not absent
    std::vector<std::string> extraArguments;

    bool operator==(const QMServerLaunchOptions&) const = default;

    // Debug, no environment name, no extra arguments: what a project without
    // stored options uses.
    static QMServerLaunchOptions defaultOptions() { return {}; }
    bool isDefault() const;

    // The argument list for the toolchain's `swift` program, run in the project folder:
    // run [-c release] <target> serve --hostname 0.0.0.0 --port <port> [--env <name>] <extra...>
    std::vector<std::string> arguments(const std::string& executableTarget, std::int64_t port) const;

    // The extra arguments as one editable line; arguments holding a space are
    // wrapped in double quotes, nothing is escaped.
    std::string argumentsText() const;

    // Reads the arguments of one line: white space separates, single or double
    // quotes group (an unterminated quote runs to the end), no escape character.
    static std::vector<std::string> parseArguments(std::string_view line);

    static constexpr std::array<BuildConfiguration, 2> allConfigurations{BuildConfiguration::debug,
                                                                        BuildConfiguration::release};
    static std::string_view label(BuildConfiguration configuration);
    static std::string_view detail(BuildConfiguration configuration);
};

QM_JSON_ENUM(QMServerLaunchOptions::BuildConfiguration, {QMServerLaunchOptions::BuildConfiguration::debug, "debug"},
             {QMServerLaunchOptions::BuildConfiguration::release, "release"})
QM_JSON_FIELDS(QMServerLaunchOptions, QM_FIELD(QMServerLaunchOptions, configuration),
               QM_FIELD(QMServerLaunchOptions, environmentName), QM_FIELD(QMServerLaunchOptions, extraArguments))
