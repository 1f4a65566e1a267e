/*
 * Checks typed text without keeping any state: port narrows what integer reads, and neither trims,
 * so blanks around a number make it invalid unless the caller runs trimmed first.
 */
#include "Views/ProjectTabs/QMProjectSheetRules.hpp"

#include "Services/Projects/Scaffold/QMProjectScaffold.hpp"

#include <QString>

#include <limits>

namespace QMProjectSheetRules {

std::string trimmed(const std::string& text) {
    std::size_t start = 0, end = text.size();
    while (start < end && (text[start] == ' ' || text[start] == '\t')) ++start;
    while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    return text.substr(start, end - start);
}

std::optional<std::string> nameProblem(const std::string& name) {
    // An empty name reports no problem, so a caller that needs a name has to test for emptiness
    // itself.
    if (name.empty() || QMProjectScaffold::isUsableName(name)) return std::nullopt;
    QString shown;
    for (auto c : QString::fromStdString(name))
        shown += c.category() == QChar::Other_Control || c == QChar(0x2028) || c == QChar(0x2029)
                     ? QChar(QChar::ReplacementCharacter)
                     : c;
    return std::string(QMScaffoldError::invalidName(shown.toStdString()).what());
}

std::optional<std::int64_t> integer(const std::string& text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    // Accumulated as a negative number, which reaches the 64-bit minimum too.
    std::int64_t value = 0;
    constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Tests before multiplying whether value * 10 - digit stays in range; the division rounds
        // toward zero. With value -922337203685477580, digit 8 lands exactly on the minimum and
        // passes, while digit 9 gives a bound ending in 579 and is refused.
        if (value < (lowest + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // The minimum has no positive counterpart, so without a minus sign it is refused.
        if (value == lowest) return std::nullopt;
        value = -value;
    }
    return value;
}

std::optional<std::int64_t> port(const std::string& text) {
    auto value = integer(text);
    if (!value || *value < 1 || *value > 65535) return std::nullopt;
    return value;
}

}  // namespace QMProjectSheetRules
