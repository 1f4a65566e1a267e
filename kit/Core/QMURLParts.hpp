#pragma once

// The scheme and host of a URL as libcurl reads it. libcurl makes the
// outbound connections, so a check of where a URL leads (this machine, say)
// must judge the host libcurl will use, not what another parser makes of the
// same text: the two can disagree on hostile input.

#include <optional>
#include <string>

struct QMURLParts {
    std::string scheme;  // lower case
    std::string host;    // lower case; an IPv6 address in brackets

    // None when libcurl does not take the text as a URL with a host. Any
    // scheme is read (ws and wss too, whatever libcurl was built with).
    static std::optional<QMURLParts> read(const std::string& url);
};
