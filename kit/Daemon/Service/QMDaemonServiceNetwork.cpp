// The network side of the daemon service: DNS responder, reverse proxy and its TLS
// identity, the status reports, and the `.test` domain and routing commands.

#include "Daemon/Service/QMDaemonService.hpp"
#include "Daemon/Service/QMRequestLogOutbox.hpp"

#include "Core/Text/QMText.hpp"
#include "Protocol/QMDaemonError.hpp"
#include "Services/Network/QMCertificateService.hpp"
#include "Services/Network/QMDNSServer.hpp"
#include "Services/Network/QMDomainService.hpp"
#include "Services/Network/QMProxyServer.hpp"
#include "Services/Projects/Servers/QMPortScanner.hpp"
#include "Services/Support/QMDefaults.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

namespace {

bool isInUse(const QMPortAvailability& availability) {
    return std::holds_alternative<QMPortAvailability::InUse>(availability.value);
}

// The processes listening on the blocked ports, each once (the first port that
// names it wins), as many as the status keeps and with their names cut to its
// length. lsof and ps block, so the lookup runs on a thread of its own and
// never holds the service's strand.
qm::async<std::vector<QMPortScannerListeningProcess>> conflictingProcesses(std::vector<int> ports) {
    std::function<std::vector<QMPortScannerListeningProcess>()> work = [ports] {
        std::vector<QMPortScannerListeningProcess> found;
        for (int port : ports)
            for (auto& process : QMPortScanner::processesListening(port)) {
                if (found.size() == QMNetworkStatus::maxConflictingProcesses) return found;
                if (std::none_of(found.begin(), found.end(), [&](const auto& p) { return p.pid == process.pid; })) {
                    process.name = qm::text::shortened(process.name, QMNetworkStatus::maxProcessNameCharacters);
                    found.push_back(std::move(process));
                }
            }
        return found;
    };
    co_return co_await qm::offThread(std::move(work));
}

}  // namespace

// --- Network services

qm::async<void> QMDaemonService::startNetworkServices() {
    // The responder sits where the installed resolver asks, else on its own port.
    try {
        auto resolverPort = privileged_->configuredResolverPort();
        co_await dns_->start(resolverPort);
    } catch (const std::exception&) {
        // The status shows the responder down.
    }

    // Every answered request is kept for a window that attaches later (its few
    // fields, on the proxy's connection threads); entries are built and sent only
    // while someone subscribed to the logs, gathered into few events.
    if (!requestOutbox_) requestOutbox_ = std::make_shared<QMRequestLogOutbox>(strand_, events_, eventInterest_);
    std::weak_ptr<QMRequestLogOutbox> outbox = requestOutbox_;
    proxy_->setRequestHandler(
        [outbox](const QMLogEntry& entry) {
            if (auto open = outbox.lock()) open->add(entry);
        },
        [interest = eventInterest_] { return interest->wants(QMEventKind::logs); }, requestBacklog_);

    // The probe tests the port the proxy was built with.
    try {
        co_await startProxy(true);
    } catch (const std::exception&) {
        // Logged; the status shows the proxy down and who holds its port.
    }

    bool corrected = false;
    for (auto& project : config_.projects) {
        if (!project.domain) continue;
        proxy_->register_(project.domain->hostname, project.port, project.id);
        if (project.domain->targetPort != project.port) {
            project.domain->targetPort = project.port;
            corrected = true;
        }
    }
    if (corrected) {
        persist();
        emit(QMEvent::projectsChanged(config_.projects));
    }
    co_await refreshTLS();
    co_await emitNetworkChanged();
}

qm::async<void> QMDaemonService::startProxy(bool probeFirst) {
    if (proxy_->isRunning()) {
        proxyStartError_.reset();
        co_return;
    }
    std::optional<std::string> failure;
    if (probeFirst) {
        auto availability = QMPortScanner::availability(proxy_->httpPort());
        if (auto* error = std::get_if<QMPortAvailability::Error>(&availability.value))
            failure = std::generic_category().message(error->_0);
        else if (isInUse(availability))
            failure = std::generic_category().message(EADDRINUSE);
        else if (!std::holds_alternative<QMPortAvailability::Available>(availability.value))
            failure = std::generic_category().message(EACCES);
    }
    if (!failure) {
        try {
            co_await proxy_->start();
        } catch (const std::exception& error) {
            failure = qm::listener::errorText(error);
        }
    }
    if (!failure) {
        proxyStartError_.reset();
        co_return;
    }
    proxyStartError_ = *failure;
    log("proxy couldn't start on port " + std::to_string(proxy_->httpPort()) + " \u2014 " + *failure);
    throw QMDaemonError::operationFailed(
        QMHealthReport::proxyNotStartedWarning(proxy_->httpPort(), *failure));
}

qm::async<void> QMDaemonService::stopNetworkServices() {
    co_await dns_->stop();
    co_await proxy_->stop();
    if (requestOutbox_) {
        requestOutbox_->close();
        requestOutbox_.reset();
    }
}

qm::async<void> QMDaemonService::refreshTLS() {
    std::vector<std::string> names;
    for (const auto& project : config_.projects)
        if (project.domain && project.domain->sslEnabled) names.push_back(project.domain->hostname);
    if (names.empty()) {
        co_await proxy_->stopTLS();
        co_return;
    }
    QMPKCS12Bundle bundle;
    try {
        co_await certificates_->ensureCA();
        bundle = co_await certificates_->serverCertificatePKCS12(names);
    } catch (const std::exception&) {
        // The listener keeps the identity it has (or stays down).
        co_return;
    }
    try {
        co_await proxy_->startTLS(bundle.data, bundle.password);
    } catch (const std::exception&) {
    }
}

qm::async<void> QMDaemonService::emitNetworkChanged() {
    // What the network services changed shows in a status made afresh.
    statusChanged();
    auto status = co_await currentStatus();
    emit(QMEvent::networkChanged(*status));
}

// --- Status reports

qm::async<std::shared_ptr<const QMFullStatus>> QMDaemonService::statusSnapshot() {
    auto self = shared_from_this();
    auto operation = [](std::shared_ptr<QMDaemonService> service) -> qm::async<std::shared_ptr<const QMFullStatus>> {
        co_return co_await service->currentStatus();
    }(std::move(self));
    co_return co_await qm::onStrand(strand_, std::move(operation));
}

qm::async<std::shared_ptr<const QMFullStatus>> QMDaemonService::currentStatus() {
    constexpr auto longest = std::chrono::seconds(1);
    const auto now = std::chrono::steady_clock::now();
    if (statusSnapshot_ && statusSnapshotChanges_ == statusChanges_ && now - statusSnapshotTime_ < longest)
        co_return statusSnapshot_;
    // A change while it is made (other commands run at its wait) leaves it out of
    // date at once: the next asker makes it again.
    const auto changes = statusChanges_;
    auto built = co_await fullStatus();
    auto status = std::make_shared<const QMFullStatus>(std::move(built));
    statusSnapshot_ = status;
    statusSnapshotChanges_ = changes;
    statusSnapshotTime_ = now;
    if (changes == statusChanges_) publishStatus(status);
    co_return status;
}

void QMDaemonService::publishStatus(std::shared_ptr<const QMFullStatus> status) {
    std::lock_guard lock(publishedMutex_);
    statusPublished_.store(status != nullptr, std::memory_order_relaxed);
    publishedStatus_ = std::move(status);
    publishedTime_ = std::chrono::steady_clock::now();
}

std::shared_ptr<const QMFullStatus> QMDaemonService::publishedStatus() {
    // As currentStatus() does: what changes outside the daemon's sight is looked at
    // again after a second.
    std::lock_guard lock(publishedMutex_);
    if (!publishedStatus_ || std::chrono::steady_clock::now() - publishedTime_ >= std::chrono::seconds(1)) return nullptr;
    return publishedStatus_;
}

qm::async<QMFullStatus> QMDaemonService::fullStatus() {
    QMFullStatus status;
    // Other commands run while the network is looked at: the records are read
    // after it, together with the engines' moves, so that they agree.
    status.network = co_await networkStatus();
    status.projects = config_.projects;
    status.databases = config_.databases;
    for (const auto& [id, server] : servers_) status.servers.push_back(server);
    status.daemonVersion = version_;
    status.mail = mailStatus();
    if (!enginePortMoves_.empty()) status.enginePortMoves = enginePortMoves_;
    co_return status;
}

qm::async<QMNetworkStatus> QMDaemonService::networkStatus() {
    QMNetworkStatus status;
    status.dnsRunning = dns_->isRunning();
    status.dnsPort = dns_->boundPort();
    status.proxyRunning = proxy_->isRunning();
    status.proxyTLSRunning = proxy_->isTLSRunning();
    status.proxyHTTPPort = proxy_->httpPort();
    status.proxyTLSPort = proxy_->tlsPort();

    const auto dnsPort = static_cast<std::uint16_t>(status.dnsPort);
    status.testRoutingEnabled = privileged_->isResolverConfigured(dnsPort) && privileged_->isPFRedirectCurrent();
    auto expected = privileged_->configuredResolverPort();
    bool installed = privileged_->isPFRedirectInstalled();
    status.testRoutingPortConflict =
        !status.testRoutingEnabled && installed && expected && static_cast<std::int64_t>(*expected) != status.dnsPort;
    if (expected) status.testRoutingExpectedPort = *expected;

    // Probes only for a listener that is down, on the ports the proxy was built with.
    status.httpPortStatus = status.proxyRunning ? QMPortAvailability::available()
                                                : QMPortScanner::availability(proxy_->httpPort());
    status.httpsPortStatus = status.proxyTLSRunning ? QMPortAvailability::available()
                                                    : QMPortScanner::availability(proxy_->tlsPort());
    std::vector<int> blocked;
    if (isInUse(status.httpPortStatus)) blocked.push_back(proxy_->httpPort());
    if (isInUse(status.httpsPortStatus)) blocked.push_back(proxy_->tlsPort());
    if (!blocked.empty()) status.conflictingProcesses = co_await conflictingProcesses(std::move(blocked));

    status.testRoutingNeedsUpdate = installed && !privileged_->isPFRedirectCurrent();
    co_return status;
}

qm::async<QMHealthReport> QMDaemonService::healthReport() {
    auto status = co_await networkStatus();
    QMHealthReport report;
    report.dnsRunning = status.dnsRunning;
    report.proxyRunning = status.proxyRunning;
    report.testRoutingEnabled = status.testRoutingEnabled;
    report.resolverInstalled = privileged_->isResolverConfigured(dns_->boundPort());
    report.portConflicts = QMHealthReport::portConflictsFor(status, proxy_->httpPort(), proxy_->tlsPort());
    report.warnings = QMHealthReport::warningsFor(status);
    if (!status.proxyRunning && proxyStartError_)
        report.warnings.push_back(QMHealthReport::proxyNotStartedWarning(proxy_->httpPort(), *proxyStartError_));
    co_return report;
}

// --- Domains and routing

qm::async<QMDaemonResult> QMDaemonService::addDomain(QMUUID projectID, std::string hostname, bool ssl) {
    auto* found = project(projectID);
    if (!found) throw QMDaemonError::projectNotFound(projectID.uuidString());

    QMDomain domain;
    domain.id = QMUUID::random();
    domain.hostname = hostname;
    domain.targetPort = found->port;
    domain.sslEnabled = ssl;
    // Refuses an invalid name before anything changes.
    if (!QMDomainService::isValidHostname(hostname)) throw QMDomainError::invalidHostname(hostname);
    refuseTakenHostname(hostname, projectID);

    const auto previous = found->domain;
    auto before = config_;
    found->domain = domain;
    co_await persistOrRestore(std::move(before));

    // Saved: the route follows. A replaced domain under another name loses its
    // route, and its name leaves the certificate when it had HTTPS.
    const bool previousHadSSL = previous && previous->sslEnabled;
    if (previous && QMProxyServer::lowercased(previous->hostname) != QMProxyServer::lowercased(hostname))
        releaseRoute(previous->hostname, projectID);
    domains_->addDomain(domain, domain.targetPort, projectID);
    emit(QMEvent::projectsChanged(config_.projects));

    if (ssl || previousHadSSL) {
        co_await refreshTLS();
        co_await emitNetworkChanged();
    }
    co_return QMDaemonResult::domain(domain);
}

qm::async<QMDaemonResult> QMDaemonService::removeDomain(QMUUID projectID) {
    auto* found = project(projectID);
    if (!found) throw QMDaemonError::projectNotFound(projectID.uuidString());
    bool hadSSL = found->domain && found->domain->sslEnabled;
    const auto previous = found->domain;
    if (previous && !QMDomainService::isValidHostname(previous->hostname))
        throw QMDomainError::invalidHostname(previous->hostname);
    auto before = config_;
    found->domain.reset();
    co_await persistOrRestore(std::move(before));
    if (previous) releaseRoute(previous->hostname, projectID);
    emit(QMEvent::projectsChanged(config_.projects));
    if (hadSSL) {
        co_await refreshTLS();
        co_await emitNetworkChanged();
    }
    co_return QMDaemonResult::ok();
}

void QMDaemonService::refuseTakenHostname(const std::string& hostname, const QMUUID& projectID) const {
    const auto wanted = QMProxyServer::lowercased(hostname);
    for (const auto& other : config_.projects)
        if (other.id != projectID && other.domain && QMProxyServer::lowercased(other.domain->hostname) == wanted)
            throw QMDaemonError::operationFailed(hostname + " is already the domain of \u201C" + other.name +
                                                 "\u201D. A .test name belongs to one project: remove it there "
                                                 "first, or choose another name.");
}

void QMDaemonService::releaseRoute(const std::string& hostname, const QMUUID& projectID) {
    const auto wanted = QMProxyServer::lowercased(hostname);
    if (auto route = proxy_->route(wanted); route && route->projectID != projectID) return;
    for (const auto& other : config_.projects)
        if (other.id != projectID && other.domain && QMProxyServer::lowercased(other.domain->hostname) == wanted) {
            proxy_->register_(other.domain->hostname, other.port, other.id);
            return;
        }
    proxy_->unregister(hostname);
}

qm::async<QMDaemonResult> QMDaemonService::enableTestRouting() {
    using Kind = QMPrivilegedOutcome::Kind;
    auto dnsPort = dns_->boundPort();
    QMRoutingOutcome outcome;
    try {
        outcome = co_await privileged_->enableTestRoutingReporting(proxy_->httpPort(), proxy_->tlsPort(), dnsPort);
    } catch (const std::exception& error) {
        // The script couldn't be run at all (no pipe, no shell).
        log(".test routing couldn't be enabled: " + std::string(error.what()));
        throw QMDaemonError::operationFailed(".test routing couldn't be enabled: " + std::string(error.what()) +
                                             ". Nothing was changed.");
    }
    // The cause may end a sentence of its own (a program's message).
    auto cause = outcome.failure;
    while (!cause.empty() && cause.back() == '.') cause.pop_back();
    switch (outcome.kind) {
        case Kind::done: break;
        case Kind::failed: {
            // A step of the script failed: what it changed was put back, and the
            // answer names the step and its cause.
            log(".test routing couldn't be enabled: " + outcome.failure + " \u2014 the changes were undone");
            co_await emitNetworkChanged();
            // Run as root the script asks nobody, so the text says it ran.
            const std::string how = outcome.ranAsRoot ? " (it ran as root, without a prompt)" : "";
            throw QMDaemonError::operationFailed(".test routing couldn't be enabled" + how + ": " + cause +
                                                 ". Nothing was left changed.");
        }
        // A prompt that couldn't be shown, one that was refused and one the user
        // cancelled are told apart; none is reported as success.
        case Kind::noPrompt:
            log(".test routing couldn't be enabled: no administrator prompt could be shown: " + outcome.failure);
            throw QMDaemonError::requiresInteractiveSession(
                "Enabling .test routing needs an administrator prompt, which couldn't be shown: " + outcome.failure);
        case Kind::refused:
            log(".test routing couldn't be enabled: the administrator rights were refused: " + outcome.failure);
            throw QMDaemonError::operationFailed(".test routing wasn't enabled: your account wasn't given administrator "
                                                 "rights (" + cause + "). Nothing was changed.");
        case Kind::cancelled: throw QMDaemonError::insufficientPermissions();
    }
    co_await emitNetworkChanged();
    co_return QMDaemonResult::ok();
}

qm::async<QMDaemonResult> QMDaemonService::disableTestRouting() {
    co_await privileged_->disableTestRouting();
    co_await emitNetworkChanged();
    co_return QMDaemonResult::ok();
}
