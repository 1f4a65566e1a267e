/*
 * Explains why a server run ended by reading its console. Both classify overloads hand over to
 * classifyConsole, which looks for a compiler error from the oldest line on, then for a runtime
 * error from the newest line back, and at last falls back on the given message. Both searches run
 * through scanBounded, which limits how much they read, and clean only lines that hold an error
 * word. diagnostic recognises the compiler's form and cuts the folders off the file name.
 */
#include "Models/QMServerFailure.hpp"

#include "Services/Projects/Servers/QMTerminalText.hpp"

#include <cstring>
#include <string_view>

namespace {

// Colour codes removed, spaces and tabs trimmed at both ends. Most lines hold
// no escape at all and are only trimmed.
std::string cleaned(std::string_view line) {
    // Declared outside the branch because line becomes a view into it and is read until the
    // return.
    std::string stripped;
    if (line.find('\x1B') != std::string_view::npos) {
        stripped = qm::stripANSI(line);
        line = stripped;
    }
    auto first = line.find_first_not_of(" \t");
    // A blank line ends here; the length below needs a first and a last character.
    if (first == std::string_view::npos) return {};
    auto last = line.find_last_not_of(" \t");
    return std::string(line.substr(first, last - first + 1));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The digits that end at `end` (exclusive), at least one: where they begin,
// or npos.
std::size_t digitsBefore(std::string_view text, std::size_t end) {
    std::size_t begin = end;
    while (begin > 0 && isDigit(text[begin - 1])) --begin;
    return begin == end ? std::string_view::npos : begin;
}

// "<path/><file>.swift:<line>:<column>: error: <message>" anywhere in the
// line, told as "<file>.swift:<line>:<column>: <message>". Where the line
// holds several, the last is the one (the file name runs back to the slash
// before it, or to the start of the line); the message runs to the end of the
// line and is not empty.
std::optional<std::string> diagnostic(std::string_view line) {
    static constexpr std::string_view marker = ": error: ";
    static constexpr std::string_view swift = ".swift:";
    std::optional<std::string> found;
    // The search goes on after a match and a later valid one replaces found, so the last one wins.
    for (auto at = line.find(marker); at != std::string_view::npos; at = line.find(marker, at + 1)) {
        const auto message = line.substr(at + marker.size());
        if (message.empty() || message.find_first_of("\r\n") != std::string_view::npos) continue;
        // Read backwards from the marker. In "/src/App.swift:12:5: error: no such module" the
        // marker is at 19, the column begins at 18, the row at 15 and the name ends at 8, which
        // gives "App.swift:12:5: no such module".
        const auto column = digitsBefore(line, at);
        // column == 0 must be ruled out before column - 1 is used as an index.
        if (column == std::string_view::npos || column == 0 || line[column - 1] != ':') continue;
        const auto row = digitsBefore(line, column - 1);
        // The size test comes before the subtraction, which would wrap around for a row too near
        // the start of the line.
        if (row == std::string_view::npos || row < swift.size() || line.substr(row - swift.size(), swift.size()) != swift)
            continue;
        const auto nameEnd = row - swift.size();  // where ".swift" begins
        const auto slash = line.rfind('/', nameEnd == 0 ? 0 : nameEnd - 1);
        const auto nameBegin = (slash == std::string_view::npos || nameEnd == 0) ? 0 : slash + 1;
        // Refuses a bare ".swift" with no name between the slash and the dot.
        if (nameBegin >= nameEnd) continue;
        found = std::string(line.substr(nameBegin, at - nameBegin)) + ": " + std::string(message);
    }
    return found;
}

// The lines from the newest end, or from the oldest, until the scan limit is
// read.
template <class Lines, class Visit>
void scanBounded(const Lines& lines, bool newestFirst, Visit visit) {
    std::size_t read = 0;
    auto step = [&](const std::string& line) {
        // Tested before the line is added, so the line that crosses the limit is still read whole.
        if (read >= QMServerFailure::scanLimitBytes) return false;
        // The extra one stands for the line break, so empty lines use up the limit too.
        read += line.size() + 1;
        return visit(line);
    };
    if (newestFirst) {
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
            if (!step(*it)) return;
    } else {
        for (const auto& line : lines)
            if (!step(line)) return;
    }
}

template <class Lines>
std::optional<QMServerFailure> classifyConsole(QMServerStatus from, bool buildFinished,
                                               const std::optional<std::string>& errorMessage, const Lines& console) {
    // A run that was already over, or being stopped, has no failure to report.
    if (from == QMServerStatus::stopped || from == QMServerStatus::stopping || from == QMServerStatus::error)
        return std::nullopt;
    // Comes before the status is weighed, so a compiler error gives buildFailed even when the
    // server was starting or running.
    if (auto compilerError = QMServerFailure::firstCompilerError(console))
        return QMServerFailure{QMServerFailure::Kind::buildFailed, *compilerError};
    // Remains for a server that was starting, or building with the build already finished.
    auto kind = QMServerFailure::Kind::didNotStart;
    if (from == QMServerStatus::running) kind = QMServerFailure::Kind::crashed;
    else if (from == QMServerStatus::building && !buildFinished) kind = QMServerFailure::Kind::buildFailed;
    auto detail = QMServerFailure::lastErrorLine(console);
    if (!detail) detail = errorMessage;
    return QMServerFailure{kind, detail.value_or("")};
}

}  // namespace

template <class Lines>
std::optional<std::string> QMServerFailure::firstCompilerError(const Lines& lines) {
    std::optional<std::string> compilerError, plainError;
    // Reads from the oldest line, so the first diagnostic ends the scan. A plain "error: " line is
    // only remembered, since a diagnostic further down is preferred to it.
    scanBounded(lines, false, [&](const std::string& raw) {
        // Both forms hold "error"; a line without it needs no cleaning.
        if (raw.find("error") == std::string::npos) return true;
        const auto line = cleaned(raw);
        compilerError = diagnostic(line);
        if (compilerError) return false;
        // Only the first such line is kept; 7 is the length of "error: ".
        if (!plainError && line.rfind("error: ", 0) == 0) plainError = line.substr(7);
        return true;
    });
    return compilerError ? compilerError : plainError;
}

template <class Lines>
std::optional<std::string> QMServerFailure::lastErrorLine(const Lines& lines) {
    static constexpr std::string_view fatal = "Fatal error: ";
    std::optional<std::string> found;
    scanBounded(lines, true, [&](const std::string& raw) {
        // Each form looked for below contains one of these words, so other lines are passed over
        // before the costlier cleaning.
        if (raw.find("error") == std::string::npos && raw.find("ERROR") == std::string::npos &&
            raw.find("CRITICAL") == std::string::npos)
            return true;
        auto line = cleaned(raw);
        // Drops what stands before the words: "main.swift:3: Fatal error: boom" becomes "Fatal
        // error: boom".
        if (auto at = line.find(fatal); at != std::string::npos) found = line.substr(at);
        else if (line.find("[ ERROR ]") != std::string::npos || line.find("[ CRITICAL ]") != std::string::npos)
            found = std::move(line);
        return !found;
    });
    return found;
}

// The templates are defined in this source file, so other files can link only to the containers
// named here; a further container type needs its own pair of lines.
template std::optional<std::string> QMServerFailure::firstCompilerError(const std::vector<std::string>&);
template std::optional<std::string> QMServerFailure::firstCompilerError(const std::deque<std::string>&);
template std::optional<std::string> QMServerFailure::lastErrorLine(const std::vector<std::string>&);
template std::optional<std::string> QMServerFailure::lastErrorLine(const std::deque<std::string>&);

// The unnamed second status has no effect on the result.
std::optional<QMServerFailure> QMServerFailure::classify(QMServerStatus from, QMServerStatus, bool buildFinished,
                                                         const std::optional<std::string>& errorMessage,
                                                         const std::vector<std::string>& console) {
    return classifyConsole(from, buildFinished, errorMessage, console);
}

std::optional<QMServerFailure> QMServerFailure::classify(QMServerStatus from, QMServerStatus, bool buildFinished,
                                                         const std::optional<std::string>& errorMessage,
                                                         const std::deque<std::string>& console) {
    return classifyConsole(from, buildFinished, errorMessage, console);
}
