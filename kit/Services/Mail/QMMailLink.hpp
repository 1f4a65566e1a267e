#pragma once

// One link found in a caught message: whether it opens in the browser, in the
// mail client or not at all, and which outside host it leads to. The mail
// reader builds one for the link under the pointer; the preview and the mail
// notification decide from dispositionFor() how opening a URL is handled.

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <optional>
#include <string>
#include <string_view>

struct QMMailLink {
    enum class Disposition {
        browser,     // opens in the web browser
        mailClient,  // opens in the mail client
        blocked,     // is not followed
    };

    std::string href;  // trimmed of white space and line breaks
    Disposition disposition = Disposition::blocked;
    // The lower-cased host of a browser link that leaves this machine.
    std::optional<std::string> externalHost;

    bool operator==(const QMMailLink&) const = default;

    // By the lower-cased scheme: none gives `blocked`, "about" gives none (no
    // link at all), http and https `browser`, mailto `mailClient`, anything
    // else `blocked`.
    static std::optional<Disposition> dispositionFor(const boost::urls::url_view& url);

    // None for a text that is empty once trimmed and for an about: link; a
    // text that is no URL gives a blocked link that keeps the text.
    static std::optional<QMMailLink> make(std::string_view href);

    // For a mail link the address (its decoded path) when there is one;
    // otherwise `href`.
    std::string displayText() const;
};

namespace qm::maillink {
// Parses a URL or relative reference (RFC 3986); none when it does not parse.
std::optional<boost::urls::url> parseURL(std::string_view text);
// The scheme lower-cased ("" without one).
std::string lowercasedScheme(const boost::urls::url_view& url);
// The host in its percent-encoded form (an IPv6 address without brackets);
// none without a host.
std::optional<std::string> encodedHost(const boost::urls::url_view& url);
}  // namespace qm::maillink
