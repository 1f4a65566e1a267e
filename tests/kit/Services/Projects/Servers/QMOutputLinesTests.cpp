/*
 * Checks how a server's output and exit are interpreted, without starting a process. Bytes are cut
 * into lines, lines are read as build steps, fetch failures or readiness, escape codes are
 * stripped, and an exit code becomes a status with its messages. Only the line splitter carries
 * state from one call to the next, so its checks depend on their order. The other functions are
 * called with complete inputs, mostly from tables that pair an input with its expected answer.
 */
#include "Services/Projects/Servers/QMBuildOutput.hpp"
#include "Core/Text/QMLineSplitter.hpp"
#include "Services/Projects/Servers/QMServerExit.hpp"
#include "Services/Projects/Servers/QMServerReadiness.hpp"
#include "Services/Projects/Servers/QMTerminalText.hpp"

#include <gtest/gtest.h>

using Lines = std::vector<std::string>;

// Traces one splitter: "ab" has no line feed and is held back, then "c" completes it to "abc". The
// carriage return goes with the line feed, the empty line after "d" is dropped, and "e" waits for
// finish, which hands it out once and leaves nothing for a second call.
TEST(QMLineSplitter, SplitsAcrossBlocksAndDropsEmptyLines) {
    QMLineSplitter splitter;
    EXPECT_EQ(splitter.lines("ab"), Lines{});
    EXPECT_EQ(splitter.lines("c\r\nd\n\ne"), (Lines{"abc", "d"}));
    EXPECT_EQ(splitter.finish(), "e");
    EXPECT_EQ(splitter.finish(), std::nullopt);

    // Blank lines are kept as they are; a blank remainder is nothing.
    EXPECT_EQ(splitter.lines("   \n"), Lines{"   "});
    splitter.lines("   ");
    EXPECT_EQ(splitter.finish(), std::nullopt);

    // A lone carriage return is an empty line too.
    EXPECT_EQ(splitter.lines("\r\nx\n"), Lines{"x"});
}

TEST(QMLineSplitter, InvalidBytesBecomeReplacementCharacters) {
    QMLineSplitter splitter;
    // The byte 0xFF never occurs in UTF-8 and becomes U+FFFD, the bytes EF BF BD. The literals are
    // split before "b" because b is a hex digit and would be read as part of the escape.
    EXPECT_EQ(splitter.lines("a\xFF" "b\n"), Lines{"a\xEF\xBF\xBD" "b"});
    // A character split between two reads is decoded whole.
    EXPECT_EQ(splitter.lines("caf\xC3"), Lines{});
    // C3 A9 is one character. Decoding the first block by itself would have turned C3 into a
    // replacement character, so bytes are held until their line is complete.
    EXPECT_EQ(splitter.lines("\xA9\n"), Lines{"caf\xC3\xA9"});
}

TEST(QMLineSplitter, OutputWithoutLineFeedsIsCutIntoBoundedLines) {
    QMLineSplitter splitter;
    const std::size_t limit = QMLineSplitter::maximumLineLength;
    Lines all;
    // Two and a half limits of text arriving in small blocks, no line feed.
    const std::string block(1000, 'x');
    std::size_t sent = 0;
    // The loop overshoots two and a half limits by less than one block, so the remainder is worked
    // out from what was really sent. Exactly two lines are cut as long as half a limit is at least
    // one block: with a limit of 2000, 5000 bytes are sent and 1000 remain.
    while (sent < limit * 5 / 2) {
        for (auto& line : splitter.lines(block)) all.push_back(std::move(line));
        sent += block.size();
    }
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].size(), limit);
    EXPECT_EQ(all[1].size(), limit);
    EXPECT_EQ(splitter.finish()->size(), sent - 2 * limit);

    // A cut never splits a multi-byte character.
    QMLineSplitter accents;
    // The single "x" shifts the two-byte characters to odd offsets, so a cut at an even limit
    // would fall inside one of them.
    std::string text = "x";
    while (text.size() < limit + 10) text += "\xC3\xA9";
    const auto lines = accents.lines(text);
    // The text is only a few bytes over the limit: one line is cut, and the rest stays for finish.
    ASSERT_EQ(lines.size(), 1u);
    // Half a character on either side of the cut would be decoded as U+FFFD, so both the line and
    // the remainder are searched for it.
    EXPECT_EQ(lines[0].find("\xEF\xBF\xBD"), std::string::npos);
    EXPECT_EQ(accents.finish()->find("\xEF\xBF\xBD"), std::string::npos);
}

TEST(QMBuildOutput, Signals) {
    using S = QMBuildOutput::Signal;
    const std::string ellipsis = "\xE2\x80\xA6";
    // A step counter in brackets gives a label that ends in the count: "[12/345] Compiling App"
    // becomes "Compiling (12/345)". A step such as Write is named after "Building", while
    // "Emitting module" leaves plain "Building (5/9)". Without two numbers the bracket is no
    // counter, so a log level like "[ NOTICE ]" gives no signal. Words are matched by case:
    // "Fetching" is a signal, "fetching" isn't.
    const std::vector<std::pair<std::string, std::optional<S>>> cases = {
        {"", std::nullopt},
        {"   \t", std::nullopt},
        {"[12/345] Compiling App routes.swift", S::building("Compiling (12/345)")},
        {"  [3/4] Linking App", S::building("Linking (3/4)")},
        {"[5/9] Write", S::building("Building Write (5/9)")},
        {"[5/9] Emitting module App", S::building("Building (5/9)")},
        {"[5/9]", S::building("Building (5/9)")},
        {"[ 5 / 9 ] Write", S::building("Building Write (5/9)")},
        {"[1/x] Compiling", std::nullopt},
        // Empty parts between the slashes are not counted.
        {"[/12/34] Compiling App", S::building("Compiling (12/34)")},
        {"[//3/4] Linking App", S::building("Linking (3/4)")},
        {"[12//34] Compiling App", std::nullopt},
        {"[12/34/] Compiling App", std::nullopt},
        {"[12/] Compiling App", std::nullopt},
        {"[/] Compiling App", std::nullopt},
        {"[/9] Compiling", std::nullopt},
        {"[Planning build]", S::building("Preparing build" + ellipsis)},
        {"[Built] App", std::nullopt},
        {"[5/9 Compiling", std::nullopt},
        {"[ NOTICE ] Server started on http://127.0.0.1:8080", std::nullopt},
        {"Build complete! (12.34s)", S::buildFinished()},
        {"Build of product 'App' complete! (3.1s)", S::buildFinished()},
        {"Building for debugging...", S::building()},
        {"Downloading binary artifact https://example.com/x.zip", S::resolvingDependencies("Fetching dependencies" + ellipsis)},
        {"Fetching https://github.com/vapor/vapor.git from cache", S::resolvingDependencies("Fetching dependencies" + ellipsis)},
        {"Updating https://github.com/vapor/vapor.git", S::resolvingDependencies("Updating dependencies" + ellipsis)},
        {"Computing version for https://github.com/vapor/vapor.git", S::resolvingDependencies("Resolving dependencies" + ellipsis)},
        {"Creating working copy for https://github.com/vapor/vapor.git", S::resolvingDependencies("Resolving dependencies" + ellipsis)},
        {"Cloning https://github.com/vapor/vapor.git", S::resolvingDependencies("Resolving dependencies" + ellipsis)},
        {"Resolving https://github.com/vapor/vapor.git at 4.99.3", S::resolvingDependencies("Resolving dependencies" + ellipsis)},
        {"fetching https://github.com/vapor/vapor.git", std::nullopt},
        {"Server starting", std::nullopt},
    };
    // The rows share one check, so the line is printed to tell which of them failed.
    for (const auto& [line, expected] : cases) EXPECT_EQ(QMBuildOutput::signal(line), expected) << line;
}

// The package manager's words when it can't fetch a package (offline, a host
// that can't be reached), and lines that only look alike.
TEST(QMBuildOutput, FetchFailures) {
    // The wording around the failure decides, not a single word. "Fetching" with a URL is progress
    // until "failed" follows it, and both the typographic and the plain apostrophe in "Couldn't"
    // are accepted. An application's own "Failed to fetch user 42" behind a log level must not
    // count, or a running server's log would be taken for a package problem.
    const std::pair<const char*, bool> cases[] = {
        {"error: Failed to clone repository https://github.com/vapor/vapor.git:", true},
        {"warning: 'vapor': skipping cache due to an error: Failed to clone repository https://github.com/vapor/vapor.git:", true},
        {"  Fetching https://github.com/vapor/vapor.git failed", true},
        {"error: Couldn\u2019t fetch updates from remote repositories:", true},
        {"error: Couldn't fetch updates from remote repositories:", true},
        {"error: failed to fetch https://github.com/vapor/vapor.git", true},
        {"    fatal: unable to access 'https://github.com/vapor/vapor.git/': Could not resolve host: github.com", true},
        {"fatal: unable to access 'https://github.com/vapor/vapor.git/': Failed to connect to github.com port 443", true},
        // Swift 6.3.1 offline, after "Fetching https://github.com/vapor/vapor.git", as it prints it.
        {"error: Git command 'git -C /root/.cache/org.swift.swiftpm/repositories/vapor-ad7b9039 config --get "
         "remote.origin.url' failed: fatal: cannot change to '/root/.cache/org.swift.swiftpm/repositories/"
         "vapor-ad7b9039': No such file or directory",
         true},
        {"error: Git command 'git clone https://github.com/vapor/vapor.git /tmp/x' failed: fatal: unable to access "
         "'https://github.com/vapor/vapor.git/': Could not resolve host: github.com",
         true},
        // A git command that failed for another reason is not a fetch.
        {"error: Git command 'git -C /src/app tag' failed: fatal: not a git repository", false},
        {"error: cannot change to the working copy", false},
        {"Fetching https://github.com/vapor/vapor.git", false},
        {"Fetched https://github.com/vapor/vapor.git from cache (0.52s)", false},
        {"[ ERROR ] Failed to fetch user 42", false},
        {"Fatal error: Error raised at top level: bind(descriptor:ptr:bytes:): Address already in use (errno: 98)", false},
        {"", false},
    };
    for (const auto& [line, failure] : cases) EXPECT_EQ(QMBuildOutput::isFetchFailure(line), failure) << line;
}

TEST(QMServerReadiness, StartupLineButNotQuotedSource) {
    // Compilers quote source behind a line number and a bar, as in "12 | print(...)". Such a line
    // is refused even when it holds the startup text, or a build error could mark the server as
    // ready. Colour codes don't hide the text, the case of the letters matters, and "Server
    // started" without an address isn't enough.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"[ NOTICE ] Server started on http://127.0.0.1:8080", true},
        {"[ NOTICE ] Server starting on http://0.0.0.0:8080", true},
        {"\x1B[1m[ NOTICE ]\x1B[0m \x1B[32mServer started on http://127.0.0.1:8080\x1B[0m", true},
        {"12 |     print(\"Server started on http://localhost\")", false},
        {"   |  Server started on http://x", false},
        {"  7|Server started on http://x", false},
        {"[ NOTICE ] Server started on https-less", true},  // contains both words
        {"Server started", false},
        {"server started on http://x", false},
    };
    for (const auto& [line, ready] : cases) EXPECT_EQ(QMServerReadiness::indicatesServerReady(line), ready) << line;
}

TEST(QMTerminalText, StripANSI) {
    // A sequence runs from ESC and "[" to its final letter, so "[?25l" is removed whole. Bytes
    // above 0x7F are not treated as control codes: the accented letter comes through unchanged.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\x1B[32mOK\x1B[0m", "OK"},
        {"\x1B" "Xabc", "Xabc"},           // ESC not followed by "[" loses only itself
        {"a\x1B", "a"},                     // ESC at the very end
        {"a\x1B[12;3", "a"},                // cut-off sequence dropped to the end
        {"\x1B[?25lhidden\x1B[?25h", "hidden"},
        {"\x1B\x1B[1mB", "B"},              // ESC then another escape
        {"caf\xC3\xA9", "caf\xC3\xA9"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(qm::stripANSI(in), out);
}

TEST(QMServerExit, Outcomes) {
    using R = QMProjectReachability::Status;
    using O = QMServerExit::Outcome;
    // The expected values are the status, the line for the log and the error message. A stop with
    // code 0 has no error message.
    EXPECT_EQ(QMServerExit::outcome(0, R::reachable()), (O{QMServerStatus::stopped, "[Server stopped]", std::nullopt}));
    EXPECT_EQ(QMServerExit::outcome(1, R::reachable()),
              (O{QMServerStatus::error, "[Process exited with code 1]", "Process exited with code 1"}));
    // A negative code is printed as it is, not translated into a signal's name.
    EXPECT_EQ(QMServerExit::outcome(-9, R::reachable()).logLine, "[Process exited with code -9]");
    // After the package manager said it couldn't fetch, the failure says why.
    const std::string unfetched = "The project's packages couldn't be fetched, so it couldn't be built (process exited "
                                  "with code 1). Check this computer's internet connection, then start it again.";
    // The third argument says that a fetch failure was seen earlier. It changes the explanation of
    // a non-zero exit; code 0 still counts as a normal stop.
    EXPECT_EQ(QMServerExit::outcome(1, R::reachable(), true), (O{QMServerStatus::error, "[" + unfetched + "]", unfetched}));
    EXPECT_EQ(QMServerExit::outcome(0, R::reachable(), true).status, QMServerStatus::stopped);
    // The folder's state outranks the exit code: once the project is out of reach, even codes 1
    // and 15 give stopped with no error.
    for (const int code : {0, 1, 15}) {
        EXPECT_EQ(QMServerExit::outcome(code, R::missing()),
                  (O{QMServerStatus::stopped, "[Server stopped: the project folder is missing]", std::nullopt}));
        EXPECT_EQ(QMServerExit::outcome(code, R::volumeUnmounted("Work")),
                  (O{QMServerStatus::stopped, "[Server stopped: \xE2\x80\x9CWork\xE2\x80\x9D was disconnected]",
                     std::nullopt}));
    }
}
