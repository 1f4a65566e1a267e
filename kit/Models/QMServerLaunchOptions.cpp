/*
 * Turns launch options into the argument list for starting a server, and converts the extra
 * arguments to and from one editable line. Each extra argument stays a separate list element, so
 * arguments() does no quoting.
 */
#include "Models/QMServerLaunchOptions.hpp"

#include "Core/Text/QMText.hpp"

// An environment name that is present but blank makes the options non-default, although
// arguments() then adds no "--env".
bool QMServerLaunchOptions::isDefault() const {
    return configuration == BuildConfiguration::debug && !environmentName && extraArguments.empty();
}

std::vector<std::string> QMServerLaunchOptions::arguments(const std::string& executableTarget,
                                                          std::int64_t port) const {
    std::vector<std::string> args{"run"};
    if (configuration == BuildConfiguration::release) {
        args.emplace_back("-c");
        args.emplace_back("release");
    }
    args.insert(args.end(), {executableTarget, "serve", "--hostname", "0.0.0.0", "--port", std::to_string(port)});
    if (environmentName) {
        auto name = qm::text::trimBlanks(*environmentName);
        if (!name.empty()) {
            args.emplace_back("--env");
            args.emplace_back(name);
        }
    }
    // Blank extras are dropped; the others are passed untrimmed.
    for (const auto& extra : extraArguments)
        if (!qm::text::trimBlanks(extra).empty()) args.push_back(extra);
    return args;
}

std::string QMServerLaunchOptions::argumentsText() const {
    std::string out;
    for (std::size_t i = 0; i < extraArguments.size(); ++i) {
        if (i > 0) out.push_back(' ');
        const auto& a = extraArguments[i];
        if (a.find(' ') != std::string::npos)
            out += "\"" + a + "\"";
        else
            out += a;
    }
    return out;
}

std::vector<std::string> QMServerLaunchOptions::parseArguments(std::string_view line) {
    std::vector<std::string> result;
    std::string current;
    char quote = 0;
    for (std::size_t i = 0; i < line.size();) {
        // Decoding whole scalars lets white space beyond ASCII separate too, while undecodable
        // bytes are copied as they are.
        auto sc = qm::text::decodeScalar(line, i);
        std::string_view bytes = line.substr(i, sc.length);
        i += sc.length;
        if (quote) {
            if (sc.valid && sc.value == static_cast<char32_t>(quote))
                quote = 0;
            else
                current.append(bytes);
        } else if (sc.valid && (sc.value == '"' || sc.value == '\'')) {
            // Quotes group without splitting: a"b c"d yields the single argument ab cd. The other
            // quote character inside is ordinary text.
            quote = static_cast<char>(sc.value);
        } else if (sc.valid && qm::text::isWhitespace(sc.value)) {
            if (!current.empty()) result.push_back(std::move(current));
            // A moved-from string has unspecified content, so it is cleared before reuse.
            current.clear();
        } else {
            current.append(bytes);
        }
    }
    if (!current.empty()) result.push_back(std::move(current));
    return result;
}

std::string_view QMServerLaunchOptions::label(BuildConfiguration configuration) {
    return configuration == BuildConfiguration::debug ? "Debug" : "Release";
}

std::string_view QMServerLaunchOptions::detail(BuildConfiguration configuration) {
    return configuration == BuildConfiguration::debug
               ? "Fast to build. What you want while writing code."
               : "Optimised, and much slower to build — for measuring real performance.";
}
