/*
 * Runs an application's own commands through `swift run` and turns what they print into routes and
 * subcommands. `routes` and `discoverCommands` both go through `run`, which adds the target, the
 * folder and the project's variables, and then hand the output to a parser. The parsers strip
 * colour sequences, walk the text line by line and skip lines without the expected shape, so build
 * messages can surround a table. Lines and cells are views into the stripped copy, which must
 * outlive them; results are copied into strings.
 */
#include "Services/Projects/Servers/QMVaporCommand.hpp"

#include "Services/Projects/Toolchains/QMSwiftExecutable.hpp"
#include "Core/Text/QMText.hpp"

#include <locale>

namespace {

// The pieces are views into `text`. A final newline yields one more, empty line: "a\n" gives "a"
// and "", and empty text gives a single empty line.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (true) {
        const auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Looked up once per process. The locale is static as well, because a facet lives only as long as
// some locale holds it. Where "C.UTF-8" can't be loaded, the null result is kept too and
// `isUnicode` answers false.
const std::ctype<wchar_t>* unicodeClasses() {
    static const std::ctype<wchar_t>* facet = []() -> const std::ctype<wchar_t>* {
        try {
            static const std::locale locale("C.UTF-8");
            return &std::use_facet<std::ctype<wchar_t>>(locale);
        } catch (const std::exception&) {
            return nullptr;
        }
    }();
    return facet;
}

bool isUnicode(std::ctype_base::mask mask, char32_t c) {
    const auto* classes = unicodeClasses();
    return classes && classes->is(mask, static_cast<wchar_t>(c));
}

// Every scalar is accepted by `accepts`; malformed UTF-8 is not.
template <class Predicate>
bool allScalars(std::string_view text, Predicate accepts) {
    // Steps by the decoded length, so a multi-byte character is tested once as a whole. Empty text
    // passes, which is why the parsers test for emptiness themselves.
    for (std::size_t i = 0; i < text.size();) {
        const auto scalar = qm::text::decodeScalar(text, i);
        if (!scalar.valid || !accepts(scalar.value)) return false;
        i += scalar.length;
    }
    return true;
}

// Upper-case letters, numbers and "-": GET, M-SEARCH, but not Method.
bool isHTTPMethod(std::string_view cell) {
    return allScalars(cell, [](char32_t c) {
        if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        return isUnicode(std::ctype_base::upper, c) || isUnicode(std::ctype_base::digit, c);
    });
}

// Letters, digits, "-" and "_".
bool isCommandName(std::string_view name) {
    return allScalars(name, [](char32_t c) {
        if (c == '-' || c == '_') return true;
        if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        return qm::text::isAlphanumeric(c);
    });
}

}  // namespace

// Looks at the first character of each component: "/users/:id" splits into "", "users" and ":id"
// and is parameterized, while "/a:b" is not.
bool QMRoute::isParameterized() const {
    std::string_view rest = path;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const auto component = rest.substr(0, slash);
        if (!component.empty() && (component.front() == ':' || component.front() == '*')) return true;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return false;
}

namespace QMVaporCommand {

std::map<std::string, std::string> environment(const QMProject& project) {
    std::map<std::string, std::string> variables;
    for (const auto& variable : project.environmentVariables)
        if (variable.isEnabled && !variable.key.empty()) variables[variable.key] = variable.value;
    return variables;
}

boost::asio::awaitable<QMSubprocess::Result> run(std::vector<std::string> arguments, QMProject project,
                                                 std::string executableTarget,
                                                 std::optional<std::filesystem::path> toolchainPath, double timeout) {
    // For the target App and the argument "routes" this gives `swift run App routes`. The locals
    // stay in the coroutine's frame until the awaited run returns.
    std::vector<std::string> all{std::string("run"), executableTarget};
    all.insert(all.end(), arguments.begin(), arguments.end());
    const auto variables = environment(project);
    const std::optional<std::filesystem::path> folder = project.path;
    auto swift = QMSwiftExecutable::url(toolchainPath);
    co_return co_await QMSubprocess::run(swift, all, folder, variables, true, false, timeout);
}

boost::asio::awaitable<RoutesOutcome> routes(QMProject project, std::string executableTarget,
                                             std::optional<std::filesystem::path> toolchainPath) {
    std::vector<std::string> arguments{std::string("routes")};
    const auto result = co_await run(std::move(arguments), std::move(project), std::move(executableTarget),
                                     std::move(toolchainPath), defaultTimeout);
    // Output is parsed only after a run that ended with status 0; such a run without rows gives an
    // empty list, which differs from a failure.
    if (result.status != 0 || result.timedOut || result.launchFailed)
        co_return RoutesOutcome::failed(failureMessage(result));
    co_return RoutesOutcome::routes(parseRoutes(result.output));
}

boost::asio::awaitable<std::vector<QMVaporSubcommand>> discoverCommands(
    QMProject project, std::string executableTarget, std::optional<std::filesystem::path> toolchainPath) {
    std::vector<std::string> arguments{std::string("--help")};
    const auto result = co_await run(std::move(arguments), std::move(project), std::move(executableTarget),
                                     std::move(toolchainPath), defaultTimeout);
    // The status is not consulted: without a "Commands:" line in the output the list is empty.
    co_return parseCommands(result.output);
}

std::vector<QMRoute> parseRoutes(std::string_view table) {
    const std::string plain = stripANSI(table);
    std::vector<QMRoute> routes;
    for (const auto rawLine : splitLines(plain)) {
        const auto line = qm::text::trimBlanks(rawLine);
        // Also drops the "+----+" border lines. With a lone "|" the `size() - 2` below would wrap
        // around, hence the minimum of two characters.
        if (line.size() < 2 || line.front() != '|' || line.back() != '|') continue;
        std::vector<std::string_view> cells;
        std::string_view inner = line.substr(1, line.size() - 2);
        while (true) {
            const auto bar = inner.find('|');
            cells.push_back(qm::text::trimBlanks(inner.substr(0, bar)));
            if (bar == std::string_view::npos) break;
            inner.remove_prefix(bar + 1);
        }
        // The heading row falls out here, since "Method" has lower-case letters. A missing or
        // blank third cell is accepted and leaves `details` unset.
        if (cells.size() < 2 || cells[0].empty() || cells[1].empty() || !isHTTPMethod(cells[0])) continue;
        QMRoute route{std::string(cells[0]), std::string(cells[1]), std::nullopt};
        if (cells.size() >= 3 && !cells[2].empty()) route.details = std::string(cells[2]);
        routes.push_back(std::move(route));
    }
    return routes;
}

std::vector<QMVaporSubcommand> parseCommands(std::string_view help) {
    const std::string plain = stripANSI(help);
    std::vector<QMVaporSubcommand> commands;
    bool inList = false;
    for (const auto rawLine : splitLines(plain)) {
        const auto line = qm::text::trimBlanks(rawLine);
        if (!inList) {
            inList = line == "Commands:";
            continue;
        }
        if (line == "Commands:") continue;
        // The first blank line after the heading ends the list, so later sections of the help are
        // not taken for commands.
        if (line.empty()) break;
        const auto blank = line.find(' ');
        const auto name = line.substr(0, blank);
        const auto description =
            blank == std::string_view::npos ? std::string_view{} : qm::text::trimBlanks(line.substr(blank + 1));
        if (name.empty() || !isCommandName(name)) continue;
        commands.push_back({std::string(name), std::string(description)});
    }
    return commands;
}

std::string failureMessage(const QMSubprocess::Result& result) {
    // Goes from the most specific reason to the least: a run stopped at the time limit is reported
    // as such even if it printed something, and the bare status is the last resort.
    if (result.timedOut) return "The command took too long and was stopped.";
    if (result.launchFailed) return "Couldn't run swift for this project.";
    if (const auto line = result.lastMeaningfulLine()) return *line;
    return "The command failed with status " + std::to_string(result.status) + ".";
}

}  // namespace QMVaporCommand
