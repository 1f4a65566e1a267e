/*
 * Checks `.test` host names and passes domain changes on to the proxy, whose route table answers
 * the lookups too. Adding and removing check the name first, so a refused name never reaches the
 * proxy. The routing helpers work on project values alone and touch no route.
 */
#include "Services/Network/QMDomainService.hpp"

#include "Services/Network/QMProxyServer.hpp"

#include <string_view>

namespace {

bool isLabel(std::string_view label) {
    if (label.empty() || label.size() > 63) return false;
    // Plain ASCII ranges keep the answer independent of the locale.
    auto allowedEnd = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!allowedEnd(label.front()) || !allowedEnd(label.back())) return false;
    for (char c : label)
        if (!allowedEnd(c) && c != '-') return false;
    return true;
}

}  // namespace

QMDomainService::QMDomainService(std::shared_ptr<QMProxyServer> proxyServer,
                                 std::shared_ptr<QMCertificateService> certificateService)
    : proxyServer_(std::move(proxyServer)), certificateService_(std::move(certificateService)) {}

bool QMDomainService::isValidHostname(const std::string& hostname) {
    constexpr std::string_view suffix = ".test";
    if (hostname.size() > 253) return false;
    std::string_view name = hostname;
    // `<=` also refuses a bare ".test", which has no label before the suffix.
    if (name.size() <= suffix.size() || !name.ends_with(suffix)) return false;
    name.remove_suffix(suffix.size());
    for (;;) {
        auto dot = name.find('.');
        // At the last label `dot` is npos and substr takes all that remains: "api.myapp.test" is
        // checked as "api", then "myapp".
        if (!isLabel(name.substr(0, dot))) return false;
        if (dot == std::string_view::npos) return true;
        // A doubled dot, as in "a..test", leaves an empty label here, which the next round
        // refuses.
        name.remove_prefix(dot + 1);
    }
}

void QMDomainService::addDomain(const QMDomain& domain, std::int64_t port, const QMUUID& projectID) {
    if (!isValidHostname(domain.hostname)) throw QMDomainError::invalidHostname(domain.hostname);
    proxyServer_->register_(domain.hostname, port, projectID);
}

void QMDomainService::removeDomain(const QMDomain& domain) {
    if (!isValidHostname(domain.hostname)) throw QMDomainError::invalidHostname(domain.hostname);
    proxyServer_->unregister(domain.hostname);
}

void QMDomainService::updatePort(const QMDomain& domain, std::int64_t port, const QMUUID& projectID) {
    proxyServer_->register_(domain.hostname, port, projectID);
}

std::map<std::string, std::int64_t> QMDomainService::listDomains() const { return proxyServer_->registeredRoutes(); }

bool QMDomainService::isRegistered(const std::string& hostname) const {
    return proxyServer_->port(hostname).has_value();
}

bool QMDomainRouting::isStale(const QMProject& project) {
    return project.domain && project.domain->targetPort != project.port;
}

QMProject QMDomainRouting::repointed(const QMProject& project) {
    // Past this return the domain is known to be present, which the dereference below relies on.
    if (!isStale(project)) return project;
    QMProject copy = project;
    copy.domain->targetPort = project.port;
    return copy;
}
