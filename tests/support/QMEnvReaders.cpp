#include "QMEnvReaders.hpp"

#include "QMTestSupport.hpp"

#include <cstdlib>

namespace qmtest {

// What Vapor's own .env reader gives the app: blank lines and lines starting
// with "#" (after spaces) are skipped; the key is everything before the first
// "=", the value the rest of the line; one pair of outer double or single
// quotes is taken away ("\n" inside double quotes becoming a line feed) and
// nothing else is interpreted. Variables already set win, so the first line
// of a key counts.
std::map<std::string, std::string> vaporReadsEnv(const std::string& text) {
    std::map<std::string, std::string> values;
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        line.erase(0, line.find_first_not_of(' '));
        if (line.empty() || line.front() == '#') continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos || equals == 0) continue;
        std::string value = line.substr(equals + 1);
        if (value.size() >= 2 && value.front() == value.back() && (value.front() == '"' || value.front() == '\'')) {
            const bool doubled = value.front() == '"';
            value = value.substr(1, value.size() - 2);
            for (std::size_t i = 0; doubled && (i = value.find("\\n", i)) != std::string::npos;)
                value.replace(i, 2, "\n");
        }
        values.try_emplace(line.substr(0, equals), value);
    }
    return values;
}

// What a shell sourcing the file with every variable exported gives a program.
std::optional<std::string> shellReadsEnv(const std::filesystem::path& folder, const std::string& key) {
    const auto out = folder / ".shell-read";
    const std::string command = "cd '" + folder.string() + "' && env -i /bin/bash -c 'set -a; . ./.env; printf %s \"${" +
                                key + "-(unset)}\"' > '" + out.string() + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) return std::nullopt;
    auto read = readFile(out);
    std::filesystem::remove(out);
    if (read == "(unset)") return std::nullopt;
    return read;
}

}  // namespace qmtest
