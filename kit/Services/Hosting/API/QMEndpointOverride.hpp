#pragma once

// Developer overrides of the account host and the share relay, read from two
// settings keys. An override is honoured only when it is encrypted (https,
// wss) or stays on this machine (http, ws to a local host).

#include "Core/QMPreferenceStore.hpp"

#include <boost/url/url.hpp>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

struct QMEndpointOverride {
    // The text stored under the key, trimmed of white space and line breaks;
    // none when unset or empty.
    static std::optional<std::string> stored(const std::string& key, const QMPreferenceStore& defaults);
    // The stored URL when it parses and is allowed, else `production`.
    static boost::urls::url resolved(const std::string& key, const boost::urls::url& production,
                                     const QMPreferenceStore& defaults);
    // https and wss to any host; http and ws only to a host of this machine.
    static bool isAllowed(const boost::urls::url_view_base& url);
    // The stored text when it is set but does not parse or is refused; else none.
    static std::optional<std::string> rejectedHost(const std::string& key, const QMPreferenceStore& defaults);

    // Parses a URL (absolute or relative); none when the text is not one.
    static std::optional<boost::urls::url> parse(std::string_view text);
};

namespace qm::hosting {
// The URL with the given path segments appended, each percent-encoded as one
// segment (a trailing "/" of the base does not double).
boost::urls::url appendingPath(const boost::urls::url_view_base& base, std::initializer_list<std::string_view> segments);
}  // namespace qm::hosting
