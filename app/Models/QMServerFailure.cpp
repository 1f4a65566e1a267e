#include "Models/QMServerFailure.hpp"

#include "Services/Projects/Servers/QMTerminalText.hpp"

#include <regex>

namespace {

// Colour codes removed, spaces and tabs trimmed at both ends.
std::string cleaned(const std::string& line) {
    auto text = qm::stripANSI(line);
    auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<std::string> QMServerFailure::firstCompilerError(const std::vector<std::string>& lines) {
    static const std::regex diagnostic(R"((?:.*/)?([^/]+\.swift):(\d+):(\d+): error: (.+)$)");
    std::vector<std::string> clean;
    clean.reserve(lines.size());
    for (const auto& line : lines) clean.push_back(cleaned(line));
    for (const auto& line : clean) {
        std::smatch match;
        if (std::regex_search(line, match, diagnostic))
            return match[1].str() + ":" + match[2].str() + ":" + match[3].str() + ": " + match[4].str();
    }
    for (const auto& line : clean)
        if (line.rfind("error: ", 0) == 0) return line.substr(7);
    return std::nullopt;
}

std::optional<std::string> QMServerFailure::lastErrorLine(const std::vector<std::string>& lines) {
    static const std::string fatal = "Fatal error: ";
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        auto line = cleaned(*it);
        if (auto at = line.find(fatal); at != std::string::npos) return line.substr(at);
        if (line.find("[ ERROR ]") != std::string::npos || line.find("[ CRITICAL ]") != std::string::npos) return line;
    }
    return std::nullopt;
}

std::optional<QMServerFailure> QMServerFailure::classify(QMServerStatus from, QMServerStatus, bool buildFinished,
                                                         const std::optional<std::string>& errorMessage,
                                                         const std::vector<std::string>& console) {
    auto compilerError = firstCompilerError(console);
    if (from == QMServerStatus::stopped || from == QMServerStatus::stopping || from == QMServerStatus::error)
        return std::nullopt;
    if (compilerError) return QMServerFailure{Kind::buildFailed, *compilerError};
    Kind kind = Kind::didNotStart;
    if (from == QMServerStatus::running) kind = Kind::crashed;
    else if (from == QMServerStatus::building && !buildFinished) kind = Kind::buildFailed;
    auto detail = lastErrorLine(console);
    if (!detail) detail = errorMessage;
    return QMServerFailure{kind, detail.value_or("")};
}
