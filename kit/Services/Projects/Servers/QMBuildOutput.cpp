/*
 * Classifies build output one line at a time and keeps nothing between lines. `signal` trims the
 * line and tries its forms in a fixed order: a bracketed step or phase, the completion line,
 * dependency work, then the start of a build. The first form that fits decides the label. The two
 * other queries are separate substring tests, so a line can be a fetch failure and still yield a
 * progress signal.
 */
#include "Services/Projects/Servers/QMBuildOutput.hpp"

#include "Core/Text/QMText.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>
#include <set>

namespace {

const std::string kEllipsis = "\xE2\x80\xA6";

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Made once and kept for the life of the process. `newlocale` answers null when the system lacks
// this locale; `isNumeric` then rejects each character beyond ASCII.
locale_t utf8Locale() {
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

// A numeric character in the Unicode sense: digits of any script, and the
// superscripts, fractions and other number characters.
bool isNumeric(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    if (!qm::text::isAlphanumeric(c)) return false;
    const locale_t locale = utf8Locale();
    // What is alphanumeric but not a letter is a number character.
    return locale && !iswalpha_l(static_cast<wint_t>(c), locale);
}

// Empty text passes, so `stepCounter` tests for empty parts itself. Malformed UTF-8 fails.
bool allNumeric(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto scalar = qm::text::decodeScalar(s, i);
        if (!scalar.valid || !isNumeric(scalar.value)) return false;
        i += scalar.length;
    }
    return true;
}

const std::set<std::string, std::less<>>& phaseVerbs() {
    static const std::set<std::string, std::less<>> verbs = {"Computing", "Planning", "Provisioning", "Using",
                                                             "Writing",   "Preparing", "Scanning"};
    return verbs;
}

// "12/345" from the text inside the brackets, when it is such a counter. The text
// is split once at a "/", empty parts not counted: slashes before the first part
// are skipped ("/12/345" counts), and what follows the first part's slash is the
// second part as it stands.
std::optional<std::string> stepCounter(std::string_view inner) {
    const auto start = inner.find_first_not_of('/');
    if (start == std::string_view::npos) return std::nullopt;
    const auto slash = inner.find('/', start);
    // "12/" has no second part and is no counter.
    if (slash == std::string_view::npos || slash + 1 == inner.size()) return std::nullopt;
    const auto done = qm::text::trimBlanks(inner.substr(start, slash - start));
    // Later slashes stay in the second part: "1/2/3" gives "1" and "2/3", which `allNumeric` then
    // rejects.
    const auto total = qm::text::trimBlanks(inner.substr(slash + 1));
    if (done.empty() || total.empty() || !allNumeric(done) || !allNumeric(total)) return std::nullopt;
    return std::string(done) + "/" + std::string(total);
}

std::optional<QMBuildOutput::Signal> bracketed(std::string_view line) {
    const auto close = line.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // `signal` passes only lines that begin with "[", so `open` is 0 and the closing bracket lies
    // after it.
    const auto open = line.find('[');
    const auto inner = qm::text::trimBlanks(line.substr(open + 1, close - open - 1));
    const auto rest = qm::text::trimBlanks(line.substr(close + 1));
    if (const auto counter = stepCounter(inner)) {
        std::string label;
        // "[3/10] Compiling App main.swift" becomes "Compiling (3/10)". A single other word is
        // taken into the label, so "[5/9] App" becomes "Building App (5/9)"; several words are
        // left out, giving "Building (5/9)".
        if (rest.find("Compiling") != std::string_view::npos)
            label = "Compiling (" + *counter + ")";
        else if (rest.find("Linking") != std::string_view::npos)
            label = "Linking (" + *counter + ")";
        else if (rest.empty() || rest.find(' ') != std::string_view::npos)
            label = "Building (" + *counter + ")";
        else
            label = "Building " + std::string(rest) + " (" + *counter + ")";
        return QMBuildOutput::Signal::building(label);
    }
    // Without a space `find` answers npos and the whole inner text is the first word. "[Planning
    // build]" has no counter but is known by its verb.
    const auto firstWord = inner.substr(0, inner.find(' '));
    if (phaseVerbs().count(firstWord)) return QMBuildOutput::Signal::building("Preparing build" + kEllipsis);
    return std::nullopt;
}

std::optional<std::string> resolutionLabel(std::string_view line) {
    if (startsWith(line, "Fetching ") || startsWith(line, "Downloading ")) return "Fetching dependencies" + kEllipsis;
    if (startsWith(line, "Updating ")) return "Updating dependencies" + kEllipsis;
    if (startsWith(line, "Computing version") || startsWith(line, "Creating working copy") ||
        startsWith(line, "Cloning ") || startsWith(line, "Resolving "))
        return "Resolving dependencies" + kEllipsis;
    return std::nullopt;
}

}  // namespace

bool QMBuildOutput::namesAnotherModuleCache(std::string_view line) {
    return line.find("was compiled with module cache path") != std::string_view::npos;
}

bool QMBuildOutput::isFetchFailure(std::string_view rawLine) {
    const auto trimmed = qm::text::trimBlanks(rawLine);
    std::string line(trimmed);
    // Only ASCII letters are lowered, so the bytes of the typographic apostrophe searched for
    // below stay intact. The phrases must therefore be written in lower case.
    for (auto& c : line)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const auto has = [&](std::string_view part) { return line.find(part) != std::string::npos; };
    if (has("failed to clone repository") || has("couldn't fetch updates") || has("couldn\u2019t fetch updates"))
        return true;
    // Both ends are needed, since a line that merely begins with "Fetching " is ordinary progress.
    if (line.starts_with("fetching ") && line.ends_with(" failed")) return true;
    if ((line.starts_with("error:") || line.starts_with("warning:")) && has("failed to fetch")) return true;
    // git's own words, passed on by the package manager: on their own, or
    // (Swift 6) in its report of the git command that failed, such as the
    // look into the cached clone that a failed clone never made.
    const bool unreachable = has("could not resolve host") || has("unable to access '");
    if (line.starts_with("fatal: ") && unreachable) return true;
    // A failed change of folder counts only inside the report of a git command; a bare "fatal:
    // cannot change to" line is not taken as a fetch failure.
    return line.starts_with("error: git command '") && has("' failed: fatal: ") &&
           (unreachable || has("fatal: cannot change to '"));
}

std::optional<QMBuildOutput::Signal> QMBuildOutput::signal(std::string_view rawLine) {
    const auto line = qm::text::trimBlanks(rawLine);
    if (line.empty()) return std::nullopt;
    // A bracketed line is settled here: when `bracketed` finds nothing, the later forms are not
    // tried.
    if (line.front() == '[') return bracketed(line);
    // The space after "Build" keeps "Building for " out of this test, so that line reaches its own
    // below.
    if (startsWith(line, "Build ") && line.find("complete") != std::string_view::npos) return Signal::buildFinished();
    if (auto label = resolutionLabel(line)) return Signal::resolvingDependencies(std::move(*label));
    if (startsWith(line, "Building for ")) return Signal::building();
    return std::nullopt;
}
