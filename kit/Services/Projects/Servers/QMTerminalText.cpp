#include "Services/Projects/Servers/QMTerminalText.hpp"

namespace qm {

std::string stripANSI(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c != '\x1B') {
            out.push_back(c);
            ++i;
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '[') {
            // Parameters and intermediates (any byte outside "@".."~", the
            // bytes of a multi-byte character included) are dropped with the
            // final character.
            std::size_t j = i + 2;
            while (j < text.size() && !(text[j] >= '@' && text[j] <= '~')) ++j;
            i = j < text.size() ? j + 1 : text.size();
        } else {
            ++i;
        }
    }
    return out;
}

}  // namespace qm
