#pragma once

// The single local action link of a caught message: its only web link, when
// that link points back to this machine (such as a project's .test name). The
// mail notification offers it as its action.

#include "Models/QMMailMessage.hpp"

#include <boost/url/url.hpp>

#include <optional>
#include <string_view>
#include <vector>

struct QMMailActionLink {
    // The links of the text body (those of the HTML body only when the text
    // has none), duplicates removed; the one link when exactly one remains and
    // it is a web link to this machine; none otherwise.
    static std::optional<boost::urls::url> url(const QMMailMessage& message);

    // The http and https links found in plain text, in order. Found are
    // addresses that start with http:// or https:// (any case) and names that
    // start with "www.", which are completed with http://; trailing
    // punctuation and unbalanced closing brackets are not part of a link.
    static std::vector<boost::urls::url> textLinks(std::string_view text);
    // The http and https href values of anchor start tags, quoted with double
    // or single quotes, with &amp; and &#38; read as "&".
    static std::vector<boost::urls::url> htmlLinks(std::string_view html);
};
