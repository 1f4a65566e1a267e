#include "Services/Projects/Servers/QMServerReadiness.hpp"

#include "Services/Projects/Servers/QMTerminalText.hpp"

#include <string>

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A line in the form compilers quote source code: optional blanks, an
// optional line number, optional blanks, then a vertical bar.
bool isQuotedSource(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && isSpace(line[i])) ++i;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    while (i < line.size() && isSpace(line[i])) ++i;
    return i < line.size() && line[i] == '|';
}

}  // namespace

bool QMServerReadiness::indicatesServerReady(std::string_view line) {
    const std::string plain = qm::stripANSI(line);
    if (isQuotedSource(plain)) return false;
    return plain.find("Server start") != std::string::npos && plain.find("http") != std::string::npos;
}
