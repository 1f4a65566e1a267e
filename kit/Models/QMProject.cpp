/*
 * Forms a project's browser addresses, using its domain only when routing is on and a domain is
 * set, and localhost with the port otherwise.
 */
#include "Models/QMProject.hpp"

#include <boost/url/parse.hpp>

std::optional<std::string> QMProject::browserURL(const std::string& requestedPath, bool testRoutingEnabled) const {
    std::string p = requestedPath;
    if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
    std::string base;
    if (testRoutingEnabled && domain)
        base = std::string(domain->sslEnabled ? "https" : "http") + "://" + domain->hostname;
    else
        base = "http://localhost:" + std::to_string(port);
    std::string text = p == "/" ? base : base + p;
    if (!boost::urls::parse_uri(text)) return std::nullopt;
    return text;
}

std::string QMProject::browserAddress(bool testRoutingEnabled) const {
    if (testRoutingEnabled && domain) return domain->hostname;
    return "localhost:" + std::to_string(port);
}
