/*
 * Picks the one link of a mail message that may be offered as its action. Candidates are cut out
 * of the plain text or, failing that, out of the HTML anchors, and both scanners pass them through
 * the same parse and scheme check. What is left is reduced to distinct links, and a single
 * survivor must still pass the disposition and host checks. The scanners hold no state between
 * calls and only ever move forward through their input.
 */
#include "Services/Mail/QMMailActionLink.hpp"

#include "Services/Mail/QMHTMLScan.hpp"
#include "Services/Mail/QMLocalHost.hpp"
#include "Services/Mail/QMMailLink.hpp"
#include "Services/Mail/QMMailText.hpp"

#include <string>
#include <unordered_set>

namespace {

using namespace qm::htmlscan;
constexpr auto npos = std::string_view::npos;

bool isWebLink(const boost::urls::url_view& url) {
    const std::string scheme = qm::maillink::lowercasedScheme(url);
    return scheme == "http" || scheme == "https";
}

void keepWebLink(std::string_view text, std::vector<boost::urls::url>& links) {
    // Text that does not parse and links of other schemes are dropped silently, so the scanners
    // can hand over any candidate.
    if (auto url = qm::maillink::parseURL(text); url && isWebLink(*url)) links.push_back(std::move(*url));
}

// Characters that end a link in free text.
bool endsLink(char c) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes outside ASCII end a link as well, so an accented letter typed into an address cuts it
    // off there.
    return u <= 0x20 || u >= 0x7F || std::string_view("<>\"`{}|\\^").find(c) != npos;
}

// The link that starts at `start` and runs to `end`, without trailing
// punctuation and unbalanced closing brackets.
std::string_view trimLinkEnd(std::string_view text, std::size_t start, std::size_t end) {
    std::string_view link = text.substr(start, end - start);
    for (;;) {
        if (link.empty()) return link;
        const char last = link.back();
        if (std::string_view(".,;:!?'").find(last) != npos) {
            link.remove_suffix(1);
            continue;
        }
        if (last == ')' || last == ']') {
            const char open = last == ')' ? '(' : '[';
            std::size_t opens = 0, closes = 0;
            for (char c : link) opens += c == open, closes += c == last;
            if (closes > opens) {
                link.remove_suffix(1);
                continue;
            }
        }
        return link;
    }
}

}  // namespace

std::vector<boost::urls::url> QMMailActionLink::textLinks(std::string_view text) {
    std::vector<boost::urls::url> links;
    std::size_t pos = 0;
    // The next candidates of each kind, looked for again only once passed.
    std::size_t http = find(text, "http", 0);
    std::size_t www = find(text, "www.", 0);
    while (pos < text.size()) {
        if (http != npos && http < pos) http = find(text, "http", pos);
        if (www != npos && www < pos) www = find(text, "www.", pos);
        // As npos is the largest value, the minimum is the nearer hit, or npos once both kinds
        // have run out.
        const std::size_t start = std::min(http, www);
        if (start == npos) break;
        pos = start + 1;
        if (start > 0 && (isWord(text[start - 1]) || text[start - 1] == '.' || text[start - 1] == '/')) continue;
        std::size_t bodyStart = start;
        if (start == http) {
            if (matchesAt(text, start, "https://"))
                bodyStart = start + 8;
            else if (matchesAt(text, start, "http://"))
                bodyStart = start + 7;
            else
                continue;
        } else {
            bodyStart = start + 4;
        }
        std::size_t end = bodyStart;
        while (end < text.size() && !endsLink(text[end])) ++end;
        const std::string_view link = trimLinkEnd(text, start, end);
        pos = end;
        if (link.size() <= bodyStart - start) continue;  // nothing after the scheme or "www."
        if (start == www)
            keepWebLink("http://" + std::string(link), links);
        else
            keepWebLink(link, links);
    }
    return links;
}

std::vector<boost::urls::url> QMMailActionLink::htmlLinks(std::string_view html) {
    // "<a\b[^>]*?\bhref\s*=\s*("[^"]*"|'[^']*')", ignoring case.
    const std::size_t lastDouble = html.rfind('"');
    // The last position of each quote character shows whether an opening quote has a partner,
    // which spares a search to the end for each unclosed value.
    const std::size_t lastSingle = html.rfind('\'');
    std::vector<boost::urls::url> links;
    std::size_t pos = 0;
    while ((pos = find(html, "<a", pos)) != npos) {
        std::size_t at = pos + 2;
        // A word character here means another element, such as "<abbr".
        if (at < html.size() && isWord(html[at])) {
            pos = at;
            continue;
        }
        std::optional<std::string_view> value;
        std::size_t matchEnd = npos;
        // Each place before the tag's end may start the href attribute.
        for (; at < html.size() && html[at] != '>'; ++at) {
            // Looking back one character is within bounds, as at starts two past the '<'. It keeps
            // names such as "xhref" from matching.
            if (!isWord(html[at - 1]) && matchesAt(html, at, "href")) {
                std::size_t p = at + 4;
                while (p < html.size() && isSpace(html[p])) ++p;
                if (p >= html.size() || html[p] != '=') continue;
                ++p;
                while (p < html.size() && isSpace(html[p])) ++p;
                if (p >= html.size()) continue;
                const char quote = html[p];
                const std::size_t lastQuote = quote == '"' ? lastDouble : quote == '\'' ? lastSingle : npos;
                // Unquoted values stop here too, because any character other than the two quotes
                // gives npos. Past this line the search for the closing quote must succeed.
                if (lastQuote == npos || p >= lastQuote) continue;
                const std::size_t close = html.find(quote, p + 1);
                value = html.substr(p + 1, close - p - 1);
                matchEnd = close + 1;
                break;
            }
        }
        if (!value) {
            // No later start inside this tag can match either.
            pos = at;
            continue;
        }
        // Resuming behind the closing quote keeps a "<a" inside the value from being read as
        // another tag.
        pos = matchEnd;
        std::string text(*value);
        // One pass for each spelling of the ampersand, each rebuilding the value from left to
        // right: "?a=1&amp;b=2" becomes "?a=1&b=2".
        for (std::string_view entity : {std::string_view("&amp;"), std::string_view("&#38;")}) {
            std::string replaced;
            std::size_t from = 0, hit;
            while ((hit = text.find(entity, from)) != std::string::npos) {
                replaced.append(text, from, hit - from);
                replaced += '&';
                from = hit + entity.size();
            }
            replaced.append(text, from);
            text = std::move(replaced);
        }
        keepWebLink(qm::mailtext::trimWhitespace(text), links);
    }
    return links;
}

std::optional<boost::urls::url> QMMailActionLink::url(const QMMailMessage& message) {
    auto links = message.textBody ? textLinks(*message.textBody) : std::vector<boost::urls::url>();
    // Also reached when the text body has addresses but none that parsed as a web link.
    if (links.empty() && message.htmlBody) links = htmlLinks(*message.htmlBody);
    std::vector<boost::urls::url> unique;
    std::unordered_set<std::string> seen;
    // Links are compared by their exact stored text, so two spellings of one address count as two
    // and lead to no action.
    for (auto& link : links)
        if (seen.insert(std::string(link.buffer())).second) unique.push_back(std::move(link));
    // With several different links there is no telling which one is the action, so none is
    // offered.
    if (unique.size() != 1) return std::nullopt;
    const auto& only = unique.front();
    if (QMMailLink::dispositionFor(only) != QMMailLink::Disposition::browser) return std::nullopt;
    auto host = qm::maillink::encodedHost(only);
    if (!host || !QMLocalHost::isThisMachine(*host)) return std::nullopt;
    return only;
}
