#pragma once

// Where the share of a running project server stands: no share, a tunnel being
// opened, an open share at its public address, or the text of what failed.

#include "Services/Hosting/API/QMEndpointOverride.hpp"

#include <string>
#include <utility>

struct QMShareState {
    enum class Kind { shared, failed, idle, connecting };
    Kind kind = Kind::idle;
    std::string url;      // shared: the public address
    std::string message;  // failed: the text to show

    static QMShareState shared(std::string url) { return {Kind::shared, std::move(url), {}}; }
    static QMShareState failed(std::string message) { return {Kind::failed, {}, std::move(message)}; }
    static QMShareState idle() { return {}; }
    static QMShareState connecting() { return {Kind::connecting, {}, {}}; }
    bool operator==(const QMShareState&) const = default;

    // Whether the public address may be handed to the browser: https, or http
    // to this machine. The relay chooses the address, so nothing else is opened.
    static bool isOpenable(const std::string& url) {
        auto parsed = QMEndpointOverride::parse(url);
        if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return false;
        const auto scheme = parsed->scheme_id();
        if (scheme != boost::urls::scheme::https && scheme != boost::urls::scheme::http) return false;
        return QMEndpointOverride::isAllowed(*parsed);
    }
};
