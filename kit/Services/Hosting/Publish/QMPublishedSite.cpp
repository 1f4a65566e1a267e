/*
 * Works out what is known of a published site: its state, address, last deployment and connected
 * repository. QMPublishedSite::check runs three lookups side by side, each of which turns its own
 * failure into a plain value, so a failed one costs its part and not the whole result. fallback
 * builds a site from local values without a request, and filling adds such values to a partial
 * answer.
 */
#include "Services/Hosting/Publish/QMPublishedSite.hpp"

#include "QMHostingEndpoints.hpp"
#include "Services/Hosting/API/QMEndpointOverride.hpp"
#include "Services/Hosting/API/QMPublishError.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace qm::hosting {
std::string publishedAddress(const std::string& subdomain) {
    return "https://" + subdomain + "." + QMHostingEndpoints::sitesDomain;
}
}  // namespace qm::hosting

QMPublishedSiteState QMPublishedSiteStates::fromRuntime(const QMRuntime& runtime) {
    // ready stands for a runtime with nothing deployed on it, hence notDeployed and not live.
    // destroyed gives the same state as a not-found error, and a value outside the enum reaches
    // the unknown below the switch.
    switch (runtime.status) {
        case QMRuntimeStatus::ready: return QMPublishedSiteState::notDeployed();
        case QMRuntimeStatus::active: return QMPublishedSiteState::live();
        case QMRuntimeStatus::deploying: return QMPublishedSiteState::building();
        case QMRuntimeStatus::error: return QMPublishedSiteState::failed(runtime.errorMessage);
        case QMRuntimeStatus::destroyed: return QMPublishedSiteState::notFound();
        case QMRuntimeStatus::unknown: return QMPublishedSiteState::unknown();
    }
    return QMPublishedSiteState::unknown();
}

// Not-found is the one error that says something of the site. A refused key, an unreachable
// service or a null pointer gives unknown, so a passing fault isn't shown as a missing site.
QMPublishedSiteState QMPublishedSiteStates::fromError(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const QMPublishError& e) {
        if (e.kind() == QMPublishError::Case::notFound) return QMPublishedSiteState::notFound();
    } catch (...) {
    }
    return QMPublishedSiteState::unknown();
}

qm::async<QMPublishedSiteState> QMPublishedSiteStates::check(std::string subdomain, QMHostingClient client) {
    std::exception_ptr error;
    try {
        auto runtime = co_await client.runtimeStatus(subdomain);
        co_return fromRuntime(runtime);
    } catch (...) {
        error = std::current_exception();
    }
    co_return fromError(error);
}

std::string QMPublishedSite::Git::target() const {
    std::string text = repository.value_or("GitHub");
    if (branch) text += " (" + *branch + ")";
    return text;
}

// "owner/app" with branch "main" gives "deploys on push to owner/app (main)"; with neither known
// and no deploys on push it reads "connected to GitHub".
std::string QMPublishedSite::Git::summary() const {
    return (deploysOnPush ? "deploys on push to " : "connected to ") + target();
}

namespace {

qm::async<std::optional<QMSite>> siteOrNone(std::string subdomain, QMHostingClient client) {
    try {
        co_return co_await client.site(subdomain);
    } catch (...) {
        co_return std::nullopt;
    }
}

qm::async<std::optional<QMGitConnection>> gitOrNone(std::string subdomain, QMHostingClient client) {
    try {
        co_return co_await client.gitConnection(subdomain);
    } catch (...) {
        co_return std::nullopt;
    }
}

std::optional<boost::urls::url> parsedURL(const std::string& text) {
    return QMEndpointOverride::parse(text);
}

}  // namespace

qm::async<QMPublishedSite> QMPublishedSite::check(std::string subdomain, QMHostingClient client) {
    using namespace boost::asio::experimental::awaitable_operators;
    // These calls create the coroutines without starting them; they run when awaited together
    // below. The && operator cancels the others once one throws, which is why each lookup catches
    // its own errors.
    auto stateLookup = QMPublishedSiteStates::check(subdomain, client);
    auto siteLookup = siteOrNone(subdomain, client);
    auto gitLookup = gitOrNone(subdomain, client);
    auto [state, site, connection] =
        co_await (std::move(stateLookup) && std::move(siteLookup) && std::move(gitLookup));
    QMPublishedSite result{state, std::nullopt, std::nullopt, std::nullopt};
    if (site) {
        // liveURL wins over url when present. A text that gives no URL leaves the address empty,
        // and filling can then supply one.
        result.address = parsedURL(site->liveURL ? *site->liveURL : site->url);
        result.lastDeployed = site->lastPublished;
    }
    if (connection && connection->connected)
        result.git = Git{connection->repoFullName, connection->branch, connection->autoDeploy.value_or(true)};
    co_return result;
}

QMPublishedSite QMPublishedSite::fallback(const std::string& subdomain, std::optional<QMDate> lastDeployedAt) {
    return QMPublishedSite{QMPublishedSiteState::unknown(), parsedURL(qm::hosting::publishedAddress(subdomain)),
                           lastDeployedAt, std::nullopt};
}

QMPublishedSite QMPublishedSite::filling(const std::string& subdomain, std::optional<QMDate> lastDeployedAt) const {
    QMPublishedSite copy = *this;
    // Fills gaps only: values already present stay, and the state and repository aren't touched.
    if (!copy.address) copy.address = parsedURL(qm::hosting::publishedAddress(subdomain));
    if (!copy.lastDeployed) copy.lastDeployed = lastDeployedAt;
    return copy;
}

std::optional<std::string> QMPublishedSite::addressLabel() const {
    if (!address || !address->has_authority()) return std::nullopt;
    // Just the host, so scheme, port and path stay out of the label.
    return std::string(address->encoded_host());
}
