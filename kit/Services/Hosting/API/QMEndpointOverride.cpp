/*
 * Lets a stored preference replace a built-in service address when it passes a check, and builds
 * request paths for the hosting calls. Text goes from stored through parse to isAllowed; resolved
 * and rejectedHost take the same steps and answer in opposite ways, so a text that rejectedHost
 * reports is one for which resolved gives production. Nothing is cached here, so each call reads
 * the preference again.
 */
#include "Services/Hosting/API/QMEndpointOverride.hpp"

#include "Core/QMURLParts.hpp"
#include "Core/Text/QMText.hpp"
#include "Services/Mail/QMLocalHost.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

namespace {

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

std::optional<std::string> QMEndpointOverride::stored(const std::string& key, const QMPreferenceStore& defaults) {
    auto text = defaults.stringForKey(key);
    if (!text) return std::nullopt;
    auto trimmed = qm::text::trimWhitespace(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<boost::urls::url> QMEndpointOverride::parse(std::string_view text) {
    auto parsed = boost::urls::parse_uri_reference(text);
    if (!parsed) return std::nullopt;
    // The parse result is a view into the caller's text, so an owning copy is returned; resolved
    // hands it on after its own text is gone.
    return boost::urls::url(*parsed);
}

bool QMEndpointOverride::isAllowed(const boost::urls::url_view_base& url) {
    // Refuses what parses but names no host: "localhost:8080" reads as scheme "localhost" with
    // path "8080" and has no authority.
    if (!url.has_scheme() || !url.has_authority()) return false;
    std::string host = lowered(std::string(url.encoded_host_address()));
    if (host.empty()) return false;
    std::string scheme = lowered(std::string(url.scheme()));
    // Judged as libcurl reads the URL, the reader that connects; the relay's
    // socket reads it as Boost.URL does, so both must name the same host.
    auto curl = QMURLParts::read(std::string(url.buffer()));
    if (!curl || curl->scheme != scheme) return false;
    std::string curlHost = curl->host;
    // Boost.URL gives an IPv6 address without its brackets, so they come off here before the two
    // hosts are compared: "[::1]" becomes "::1".
    if (curlHost.size() > 2 && curlHost.front() == '[' && curlHost.back() == ']')
        curlHost = curlHost.substr(1, curlHost.size() - 2);
    if (scheme == "https" || scheme == "wss") return true;
    if (scheme == "http" || scheme == "ws") return curlHost == host && QMLocalHost::isThisMachine(curlHost);
    return false;
}

boost::urls::url QMEndpointOverride::resolved(const std::string& key, const boost::urls::url& production,
                                              const QMPreferenceStore& defaults) {
    if (auto text = stored(key, defaults))
        if (auto url = parse(*text); url && isAllowed(*url)) return *url;
    return production;
}

std::optional<std::string> QMEndpointOverride::rejectedHost(const std::string& key,
                                                            const QMPreferenceStore& defaults) {
    auto text = stored(key, defaults);
    if (!text) return std::nullopt;
    auto url = parse(*text);
    if (url && isAllowed(*url)) return std::nullopt;
    return text;
}

namespace qm::hosting {

boost::urls::url appendingPath(const boost::urls::url_view_base& base, std::initializer_list<std::string_view> segments) {
    boost::urls::url url(base);
    auto path = url.segments();
    if (!path.empty() && path.back().empty()) path.pop_back();
    for (auto segment : segments) path.push_back(segment);
    return url;
}

}  // namespace qm::hosting
