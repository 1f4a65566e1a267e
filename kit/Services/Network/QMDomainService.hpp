#pragma once

// A project's `.test` domain in the network services: the host-name rules, and the
// reverse proxy's route table kept in step with the projects' domains.
//
// The service keeps no state of its own: every change is made on the proxy's route
// table, which is safe to use from any thread, so a route is never seen half written
// and two calls for one name end with the later one's route.

#include "Core/QMUUID.hpp"
#include "Models/QMDomain.hpp"
#include "Models/QMProject.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

class QMProxyServer;
class QMCertificateService;

// A host name that breaks the rules, carried as it was given.
class QMDomainError : public std::runtime_error {
public:
    enum class Kind { invalidHostname };

    static QMDomainError invalidHostname(const std::string& hostname) { return QMDomainError(hostname); }

    Kind kind() const { return Kind::invalidHostname; }
    const std::string& hostname() const { return hostname_; }

private:
    explicit QMDomainError(const std::string& hostname)
        : std::runtime_error("Invalid hostname: " + hostname +
                             ". Use lowercase letters, digits and hyphens, with dots between labels, ending in "
                             ".test \u2014 e.g. myapp.test or api.myapp.test."),
          hostname_(hostname) {}

    std::string hostname_;
};

class QMDomainService {
public:
    // `certificateService` is held for the owner; none of the operations uses it.
    QMDomainService(std::shared_ptr<QMProxyServer> proxyServer, std::shared_ptr<QMCertificateService> certificateService);

    // At most 253 characters, and one or more labels of 1 to 63 lower-case ASCII
    // letters, digits and hyphens (not first or last) joined by dots, then ".test".
    // Nothing is lower-cased first: capitals make a name invalid.
    static bool isValidHostname(const std::string& hostname);

    // Routes the domain's host name to `port` (its own targetPort and sslEnabled are
    // not used), replacing a route of the same name. Throws QMDomainError for an
    // invalid name, before any change.
    void addDomain(const QMDomain& domain, std::int64_t port, const QMUUID& projectID);
    // Removes the route of the domain's host name; none is no error. Throws
    // QMDomainError for an invalid name, before any change.
    void removeDomain(const QMDomain& domain);
    // Routes like addDomain, without checking the name; never throws.
    void updatePort(const QMDomain& domain, std::int64_t port, const QMUUID& projectID);
    // Host name to port.
    std::map<std::string, std::int64_t> listDomains() const;
    bool isRegistered(const std::string& hostname) const;

    const std::shared_ptr<QMProxyServer>& proxyServer() const { return proxyServer_; }
    const std::shared_ptr<QMCertificateService>& certificateService() const { return certificateService_; }

private:
    std::shared_ptr<QMProxyServer> proxyServer_;
    std::shared_ptr<QMCertificateService> certificateService_;
};

// Domains whose stored target port no longer matches their project's port.
struct QMDomainRouting {
    // The project has a domain whose targetPort differs from the project's port.
    static bool isStale(const QMProject& project);
    // A stale project with its domain's targetPort set to the project's port; any
    // other project unchanged.
    static QMProject repointed(const QMProject& project);
};
