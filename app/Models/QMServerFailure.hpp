#pragma once

// Why a server stopped working, and the headline that tells it.

#include "Models/QMServerStatus.hpp"

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

struct QMServerFailure {
    enum class Kind { buildFailed, didNotStart, crashed };
    Kind kind = Kind::crashed;
    std::string detail;
    bool operator==(const QMServerFailure&) const = default;

    // "<name>’s build failed.", "<name> didn’t start.", "<name> stopped unexpectedly."
    std::string title(const std::string& projectName) const {
        switch (kind) {
            case Kind::buildFailed: return projectName + "\u2019s build failed.";
            case Kind::didNotStart: return projectName + " didn\u2019t start.";
            case Kind::crashed: break;
        }
        return projectName + " stopped unexpectedly.";
    }

    // The failure of a run whose status went from `from` to `to` (an error),
    // judged from the console of the run; none when the run was not under way
    // (stopped, stopping or already in error). A compiler error in the console
    // always makes it a failed build.
    static std::optional<QMServerFailure> classify(QMServerStatus from, QMServerStatus to, bool buildFinished,
                                                   const std::optional<std::string>& errorMessage,
                                                   const std::vector<std::string>& console);
    static std::optional<QMServerFailure> classify(QMServerStatus from, QMServerStatus to, bool buildFinished,
                                                   const std::optional<std::string>& errorMessage,
                                                   const std::deque<std::string>& console);

    // The console is the server's own output: the judgement reads it with a
    // plain scan (never a backtracking pattern) and reads at most this many
    // bytes of it from each end, so a console of any size costs the window
    // the same short turn. Lines past that are not looked at.
    static constexpr std::size_t scanLimitBytes = 1024 * 1024;

    // "<file>.swift:<line>:<column>: <message>" of the first compiler error in
    // the lines (colour codes removed), else the text of the first line that
    // begins "error: "; none without either. For a vector or deque of lines.
    template <class Lines>
    static std::optional<std::string> firstCompilerError(const Lines& lines);
    // The newest line that reports a fatal error ("Fatal error: …", from that
    // marker on) or a logged error ("[ ERROR ]", "[ CRITICAL ]"), cleaned.
    template <class Lines>
    static std::optional<std::string> lastErrorLine(const Lines& lines);
};
