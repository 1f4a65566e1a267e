#pragma once

// Small scanning helpers for the mail's HTML rules: ASCII white space and word
// characters, and a case-insensitive search.

#include <cstddef>
#include <string_view>

namespace qm::htmlscan {

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
inline bool isWord(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
inline char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// True when `text` holds the lower-case `word` at `pos`, ignoring case.
inline bool matchesAt(std::string_view text, std::size_t pos, std::string_view word) {
    if (pos > text.size() || text.size() - pos < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (lower(text[pos + i]) != word[i]) return false;
    return true;
}

// The first position at or after `from` of the lower-case `word`, ignoring case.
inline std::size_t find(std::string_view text, std::string_view word, std::size_t from) {
    if (word.empty()) return from <= text.size() ? from : std::string_view::npos;
    const char first[2] = {word[0], word[0] >= 'a' && word[0] <= 'z' ? static_cast<char>(word[0] - 'a' + 'A') : word[0]};
    for (std::size_t pos = from; pos < text.size(); ++pos) {
        pos = text.find_first_of(std::string_view(first, 2), pos);
        if (pos == std::string_view::npos) return pos;
        if (matchesAt(text, pos, word)) return pos;
    }
    return std::string_view::npos;
}

}  // namespace qm::htmlscan
