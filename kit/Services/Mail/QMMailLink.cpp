/*
 * Sorts the links of a message by scheme and names the outside host of web links. make() trims the
 * text, parses it and asks dispositionFor() for the verdict; displayText() parses the kept text
 * again when it is called, so a link stores no parsed URL.
 */
#include "Services/Mail/QMMailLink.hpp"

#include "Services/Mail/QMLocalHost.hpp"
#include "Services/Mail/QMMailText.hpp"

#include <boost/url/parse.hpp>

namespace qm::maillink {

std::optional<boost::urls::url> parseURL(std::string_view text) {
    auto parsed = boost::urls::parse_uri_reference(text);
    if (!parsed) return std::nullopt;
    // The parse result only points into `text`; the copy owns its characters and may outlive it.
    return boost::urls::url(*parsed);
}

std::string lowercasedScheme(const boost::urls::url_view& url) {
    return url.has_scheme() ? qm::mailtext::lowercased(url.scheme()) : std::string();
}

std::optional<std::string> encodedHost(const boost::urls::url_view& url) {
    if (!url.has_authority()) return std::nullopt;
    std::string host(url.encoded_host_address());
    if (host.empty()) return std::nullopt;
    return host;
}

}  // namespace qm::maillink

std::optional<QMMailLink::Disposition> QMMailLink::dispositionFor(const boost::urls::url_view& url) {
    if (!url.has_scheme()) return Disposition::blocked;
    const std::string scheme = qm::maillink::lowercasedScheme(url);
    if (scheme == "about") return std::nullopt;
    if (scheme == "http" || scheme == "https") return Disposition::browser;
    if (scheme == "mailto") return Disposition::mailClient;
    return Disposition::blocked;
}

std::optional<QMMailLink> QMMailLink::make(std::string_view text) {
    const std::string href(qm::mailtext::trimWhitespace(text));
    if (href.empty()) return std::nullopt;
    auto url = qm::maillink::parseURL(href);
    // A relative reference such as "docs/a.html" does parse; it ends up blocked for want of a
    // scheme.
    if (!url) return QMMailLink{href, Disposition::blocked, std::nullopt};
    auto disposition = dispositionFor(*url);
    if (!disposition) return std::nullopt;
    QMMailLink link{href, *disposition, std::nullopt};
    if (*disposition == Disposition::browser) {
        auto host = qm::maillink::encodedHost(*url);
        if (host && !QMLocalHost::isThisMachine(*host)) link.externalHost = qm::mailtext::lowercased(*host);
    }
    return link;
}

std::string QMMailLink::displayText() const {
    if (disposition != Disposition::mailClient) return href;
    auto url = qm::maillink::parseURL(href);
    if (!url) return href;
    std::string path = url->path();  // percent escapes decoded
    return path.empty() ? href : path;
}
