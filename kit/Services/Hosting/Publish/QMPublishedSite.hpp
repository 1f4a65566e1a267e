#pragma once

// What the application shows for a published project: the state of its
// runtime, its address, its last deployment and the repository that deploys
// to it, filled from the hosting service or, when that cannot be asked, from
// what the project record remembers.

#include "Core/Async.hpp"
#include "Core/QMDate.hpp"
#include "Models/QMPublishedSiteState.hpp"
#include "Services/Hosting/API/QMHostingClient.hpp"

#include <boost/url/url.hpp>

#include <exception>
#include <optional>
#include <string>

struct QMPublishedSiteStates {
    // ready → notDeployed, active → live, deploying → building, error → failed
    // with the runtime's message, destroyed → notFound, unknown → unknown.
    static QMPublishedSiteState fromRuntime(const QMRuntime& runtime);
    // notFound for QMPublishError::notFound, unknown for anything else.
    static QMPublishedSiteState fromError(const std::exception_ptr& error);
    // The runtime's state as the service reports it; never fails.
    static qm::async<QMPublishedSiteState> check(std::string subdomain, QMHostingClient client);
};

struct QMPublishedSite {
    struct Git {
        std::optional<std::string> repository;
        std::optional<std::string> branch;
        bool deploysOnPush = false;

        // The repository (or "GitHub") and the branch in parentheses when known.
        std::string target() const;
        // "deploys on push to <target>" or "connected to <target>".
        std::string summary() const;
        bool operator==(const Git&) const = default;
    };

    QMPublishedSite() = default;
    explicit QMPublishedSite(QMPublishedSiteState state, std::optional<boost::urls::url> address = std::nullopt,
                             std::optional<QMDate> lastDeployed = std::nullopt, std::optional<Git> git = std::nullopt)
        : state(std::move(state)), address(std::move(address)), lastDeployed(lastDeployed), git(std::move(git)) {}

    QMPublishedSiteState state;
    std::optional<boost::urls::url> address;
    std::optional<QMDate> lastDeployed;
    std::optional<Git> git;

    // The runtime state, the site and the git connection, asked at once; a
    // failed lookup leaves its part empty. Never fails.
    static qm::async<QMPublishedSite> check(std::string subdomain, QMHostingClient client);
    // State unknown, the address the service gives every site, the given date.
    static QMPublishedSite fallback(const std::string& subdomain, std::optional<QMDate> lastDeployedAt);
    // A copy whose missing address and date come from the fallback.
    QMPublishedSite filling(const std::string& subdomain, std::optional<QMDate> lastDeployedAt) const;
    // The host of the address; none without one.
    std::optional<std::string> addressLabel() const;

    bool operator==(const QMPublishedSite&) const = default;
};

namespace qm::hosting {
// "https://" + subdomain + "." + the published sites' domain.
std::string publishedAddress(const std::string& subdomain);
}  // namespace qm::hosting
