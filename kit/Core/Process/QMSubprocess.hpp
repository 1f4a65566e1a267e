#pragma once

// The one way the system runs an external program to completion and collects
// what it printed. The program is always an absolute path with an argument
// list; nothing goes through a shell. Neither form throws: a program that
// cannot be started is a result too.

#include "Core/Process/QMChildProcess.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct QMSubprocess {
    struct Result {
        // Exit code; the signal's number for a child ended by a signal; -1 when
        // the program failed to start.
        std::int32_t status = 0;
        // Standard output (and standard error where it shares the pipe),
        // decoded as UTF-8 with invalid sequences replaced by U+FFFD.
        std::string output;
        // Standard error, only where the asynchronous form holds it apart.
        std::string errorOutput;
        bool timedOut = false;
        bool launchFailed = false;
        // A stream printed more than was kept: what is held is only its start
        // and must never be read as the whole.
        bool outputCut = false;
        // Which one: standard output (or a stream joined to it), standard
        // error held apart.
        bool standardOutputCut = false;
        bool errorOutputCut = false;
        // When standard error held apart printed more than was kept: its
        // last bytes (at most `errorTailLimit`), where a client's final
        // error line stands after a flood of notices.
        std::string errorOutputTail;

        bool succeeded() const { return status == 0 && !timedOut && !launchFailed; }
        // The last non-blank line of `output`, trimmed of spaces and tabs: the
        // one-line reason callers show for a failure.
        std::optional<std::string> lastMeaningfulLine() const;

        bool operator==(const Result&) const = default;
    };

    // Largest amount kept of each output stream; the rest is read and dropped
    // so that the child never blocks on a full pipe.
    static constexpr std::size_t outputLimit = 64u * 1024 * 1024;
    static constexpr std::size_t errorTailLimit = 64u * 1024;

    // How the asynchronous form keeps what the child prints: at most `limit`
    // bytes of each stream, decoded as UTF-8 (invalid sequences replaced) or
    // kept byte for byte.
    struct Reading {
        std::size_t limit = outputLimit;
        bool decodes = true;
    };

    // Blocks the calling thread until the child has ended and its output is
    // read, or until `timeout` seconds and then a grace of 5 seconds have
    // passed. At the limit a running child's process group gets SIGTERM, and
    // SIGKILL 2 seconds later. Standard error joins the output when
    // `capturesErrorOutput`, else it is discarded; `errorOutput` stays empty.
    static Result runSynchronously(const std::filesystem::path& executable,
                                   const std::vector<std::string>& arguments,
                                   const std::optional<std::filesystem::path>& workingDirectory,
                                   const std::map<std::string, std::string>& environment,
                                   bool capturesErrorOutput,
                                   double timeout);
    // The same with the child set up by the caller: its standard output is
    // collected, and its standard error joins it (Stream::toOutput) or is
    // discarded.
    static Result runSynchronously(QMChildProcess::Options options, double timeout);

    // Suspends the calling coroutine until the child has ended and its pipes
    // are read. With `separatesErrorOutput` standard error is collected into
    // `errorOutput`; else it joins the output when `capturesErrorOutput`, or is
    // discarded. With a `timeout` (seconds) a child still running at the limit
    // is stopped (SIGTERM to its group, SIGKILL 2 seconds later) and the
    // result says `timedOut`; output still held open by a leftover process
    // after the child ended is not waited for beyond the limit.
    // A run whose caller is cancelled stops the child's group (SIGTERM, SIGKILL
    // 2 seconds later), waits for its readers and its time limit to let go, and
    // ends with operation_aborted.
    // Everything is taken by value: the coroutine may first run after the
    // caller's temporaries are gone.
    static boost::asio::awaitable<Result> run(std::filesystem::path executable,
                                              std::vector<std::string> arguments,
                                              std::optional<std::filesystem::path> workingDirectory,
                                              std::map<std::string, std::string> environment,
                                              bool capturesErrorOutput,
                                              bool separatesErrorOutput,
                                              std::optional<double> timeout);

    // The same with the child's streams set up by the caller (standard output
    // and standard error are collected when they are pipes; standard input
    // may carry bytes).
    static boost::asio::awaitable<Result> run(QMChildProcess::Options options, std::optional<double> timeout);
    static boost::asio::awaitable<Result> run(QMChildProcess::Options options, std::optional<double> timeout,
                                              Reading reading);

    // The result of a program that could not be started.
    static Result launchFailure(const std::filesystem::path& executable);
};
