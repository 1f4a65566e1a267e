#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

// Recognises the build tool's progress lines in a server's output and says
// what the build is doing, as a short label for a status line.
struct QMBuildOutput {
    struct Signal {
        struct ResolvingDependencies {
            std::string label;
            bool operator==(const ResolvingDependencies&) const = default;
        };
        struct Building {
            std::optional<std::string> label;  // none: building, nothing more to say
            bool operator==(const Building&) const = default;
        };
        struct BuildFinished {
            bool operator==(const BuildFinished&) const = default;
        };
        using Variant = std::variant<ResolvingDependencies, Building, BuildFinished>;
        Variant value;

        static Signal resolvingDependencies(std::string label) { return Signal{ResolvingDependencies{std::move(label)}}; }
        static Signal building(std::optional<std::string> label = std::nullopt) {
            return Signal{Building{std::move(label)}};
        }
        static Signal buildFinished() { return Signal{BuildFinished{}}; }

        bool operator==(const Signal&) const = default;
    };

    // The signal of one output line, or none for a line that says nothing
    // about the build.
    static std::optional<Signal> signal(std::string_view line);

    // Whether a line says the package manager could not fetch a dependency
    // (a clone or fetch that failed, a host git could not reach): the build
    // that follows fails for want of its packages.
    static bool isFetchFailure(std::string_view line);
    // A line of a build whose products were made in another folder (the
    // project moved since): the compiler finds its module cache named by
    // the old path.
    static bool namesAnotherModuleCache(std::string_view line);
};
