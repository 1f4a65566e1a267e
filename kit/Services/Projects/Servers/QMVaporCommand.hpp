#pragma once

// Commands of a Vapor project's own executable besides `serve`: `routes`
// prints the registered routes as a table, `--help` lists the commands the
// application offers, others do project work. Runs them with the project's
// toolchain and environment and reads their output.

#include "Models/QMProject.hpp"
#include "Core/Process/QMSubprocess.hpp"
#include "Services/Projects/Servers/QMTerminalText.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// One row of the routes table.
struct QMRoute {
    std::string method;                  // as printed, upper case
    std::string path;                    // ":name" parameters, "*" and "**" catch-alls
    std::optional<std::string> details;  // the route's description, when not empty

    bool operator==(const QMRoute&) const = default;

    // "<method> <path>".
    std::string id() const { return method + " " + path; }
    // Some component of the path is a parameter or a catch-all.
    bool isParameterized() const;
};

// One command of the application's help listing.
struct QMVaporSubcommand {
    std::string name;
    std::string help;  // empty when the listing gives none

    bool operator==(const QMVaporSubcommand&) const = default;
    const std::string& id() const { return name; }
};

namespace QMVaporCommand {

inline constexpr double defaultTimeout = 600;

using qm::stripANSI;

// The outcome of `routes`: the routes (the list may be empty), or the one-line
// reason of a failed run.
struct RoutesOutcome {
    struct Routes {
        std::vector<QMRoute> routes;
        bool operator==(const Routes&) const = default;
    };
    struct Failed {
        std::string message;
        bool operator==(const Failed&) const = default;
    };
    std::variant<Routes, Failed> value;

    static RoutesOutcome routes(std::vector<QMRoute> routes) { return {Routes{std::move(routes)}}; }
    static RoutesOutcome failed(std::string message) { return {Failed{std::move(message)}}; }
    bool operator==(const RoutesOutcome&) const = default;
};

// `swift run <target> <arguments...>` in the project's folder, with the
// project's enabled variables over the inherited environment and standard
// error joined to the output.
boost::asio::awaitable<QMSubprocess::Result> run(std::vector<std::string> arguments, QMProject project,
                                                 std::string executableTarget,
                                                 std::optional<std::filesystem::path> toolchainPath,
                                                 double timeout = defaultTimeout);

boost::asio::awaitable<RoutesOutcome> routes(QMProject project, std::string executableTarget,
                                             std::optional<std::filesystem::path> toolchainPath);

// The commands of the help listing; empty when the run failed.
boost::asio::awaitable<std::vector<QMVaporSubcommand>> discoverCommands(
    QMProject project, std::string executableTarget, std::optional<std::filesystem::path> toolchainPath);

std::vector<QMRoute> parseRoutes(std::string_view table);
std::vector<QMVaporSubcommand> parseCommands(std::string_view help);

// The one line shown for a failed run.
std::string failureMessage(const QMSubprocess::Result& result);

// The variables a project's commands run with: enabled ones with a key, a
// later one replacing an earlier one of the same key.
std::map<std::string, std::string> environment(const QMProject& project);

}  // namespace QMVaporCommand
