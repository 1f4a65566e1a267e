/*
 * Trims UTF-8 text by whole scalars and changes ASCII case byte by byte; both trims run one shared
 * template with different predicates and return views into the caller's storage, while lowercasing
 * returns a copy.
 */
#include "Services/Mail/QMMailText.hpp"

#include "Core/Text/QMText.hpp"

namespace qm::mailtext {

namespace {

template <class Predicate>
std::string_view trimScalars(std::string_view text, Predicate matches) {
    std::size_t start = 0;
    while (start < text.size()) {
        auto scalar = qm::text::decodeScalar(text, start);
        if (!scalar.valid || !matches(scalar.value)) break;
        start += scalar.length;
    }
    std::size_t end = text.size();
    while (end > start) {
        // Steps back over at most three continuation bytes (10xxxxxx) to the first byte of the
        // last scalar: for U+3000, bytes E3 80 80, begin goes from end - 1 to end - 3.
        std::size_t begin = end - 1;
        while (begin > start && end - begin < 4 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
        auto scalar = qm::text::decodeScalar(text, begin);
        // A scalar that does not reach exactly to end means malformed bytes there; trimming stops
        // and keeps them.
        if (!scalar.valid || begin + scalar.length != end || !matches(scalar.value)) break;
        end = begin;
    }
    return text.substr(start, end - start);
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool isBlank(char32_t c) {
    return c == U' ' || c == U'\t' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trimBlanks(std::string_view text) { return trimScalars(text, isBlank); }

std::string_view trimWhitespace(std::string_view text) { return trimScalars(text, qm::text::isWhitespace); }

std::string lowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower(c);
    return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

}  // namespace qm::mailtext
