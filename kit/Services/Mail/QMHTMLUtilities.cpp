/*
 * Strips script elements and quoted event-handler attributes out of HTML text by hand-written
 * scanning. Three passes run in turn, each taking the previous one's result and copying the
 * stretches between matches into a new string, so whatever fails to match goes through unchanged.
 */
#include "Services/Mail/QMHTMLUtilities.hpp"

#include "Services/Mail/QMHTMLScan.hpp"

namespace {

using namespace qm::htmlscan;
constexpr auto npos = std::string_view::npos;

// "<script[^>]*>[\s\S]*?</script>", ignoring case. Once a piece has no match
// there can be none later, so every search moves forward only.
std::string removeScriptElements(std::string_view html) {
    std::string out;
    out.reserve(html.size());
    std::size_t pos = 0;
    for (;;) {
        const std::size_t open = find(html, "<script", pos);
        const std::size_t tagEnd = open == npos ? npos : html.find('>', open + 7);
        const std::size_t close = tagEnd == npos ? npos : find(html, "</script>", tagEnd + 1);
        // A missing opening tag, '>' or closing tag all arrive here as npos, and the rest of the
        // text is kept as it is.
        if (close == npos) break;
        out.append(html.substr(pos, open - pos));
        // Skips the 9 characters of the closing tag: in "a<script>x</script>b" open is 1, close is
        // 10 and pos becomes 19, which leaves "ab".
        pos = close + 9;
    }
    out.append(html.substr(pos));
    return out;
}

// "\s+on\w+\s*=\s*" and a value in `quote`s, ignoring case.
std::string removeHandlerAttributes(std::string_view html, char quote) {
    // Knowing the last quote tells at once whether an opening quote has a partner, without a
    // search to the end for each candidate.
    const std::size_t lastQuote = html.rfind(quote);
    std::string out;
    out.reserve(html.size());
    std::size_t copied = 0;
    std::size_t pos = 0;
    while (pos < html.size()) {
        if (!isSpace(html[pos])) {
            ++pos;
            continue;
        }
        // A run of white space: a match can only start at its beginning.
        const std::size_t start = pos;
        while (pos < html.size() && isSpace(html[pos])) ++pos;
        std::size_t at = pos;
        // On a failed match pos already stands behind the white space, and copied has not moved,
        // so the skipped text is still written out later.
        if (!matchesAt(html, at, "on")) continue;
        at += 2;
        const std::size_t nameStart = at;
        while (at < html.size() && isWord(html[at])) ++at;
        // At least one word character must follow "on", so an attribute named just "on" stays.
        if (at == nameStart) continue;
        while (at < html.size() && isSpace(html[at])) ++at;
        if (at >= html.size() || html[at] != '=') continue;
        ++at;
        while (at < html.size() && isSpace(html[at])) ++at;
        if (at >= html.size() || html[at] != quote || lastQuote == npos || at >= lastQuote) continue;
        // Cannot fail, since an opening quote before lastQuote has a later partner.
        const std::size_t end = html.find(quote, at + 1) + 1;
        out.append(html.substr(copied, start - copied));
        copied = pos = end;
    }
    out.append(html.substr(copied));
    return out;
}

}  // namespace

std::string QMHTMLUtilities::sanitizeHTML(std::string_view html) {
    const std::string withoutScripts = removeScriptElements(html);
    const std::string withoutDoubleQuoted = removeHandlerAttributes(withoutScripts, '"');
    return removeHandlerAttributes(withoutDoubleQuoted, '\'');
}
