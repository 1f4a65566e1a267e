// The network services as the owner of the services reports them, .test
// domains, the routing and the processes that hold the proxy's ports.

#include "ViewModels/App/QMAppViewModel.hpp"

#include "Services/Network/QMPrivilegedHelper.hpp"
#include "Services/Projects/Servers/QMPortScanner.hpp"

#include <algorithm>

namespace {

// What to do after a routing step that failed (the owner's text names the step).
const char* const routingRetryAdvice = "Fix that, then choose Enable\u2026 again.";

}  // namespace

qm::async<void> QMAppViewModel::retryNetworkServices() { co_await refreshFromDaemon(); }

bool QMAppViewModel::hasProxyPortConflict() const { return httpPortStatus_.isInUse() || httpsPortStatus_.isInUse(); }

// Gives nullopt when neither port is taken. With 8080 and 8443 both in use, the loop starts at the
// second entry and the text names "8080 and 8443".
std::optional<std::string> QMAppViewModel::proxyConflictMessage() const {
    std::vector<std::string> ports;
    if (httpPortStatus_.isInUse()) ports.push_back(std::to_string(proxyHTTPPort_));
    if (httpsPortStatus_.isInUse()) ports.push_back(std::to_string(proxyTLSPort_));
    if (ports.empty()) return std::nullopt;
    std::string joined = ports[0];
    for (std::size_t i = 1; i < ports.size(); ++i) joined += " and " + ports[i];
    return "Another app is using the proxy port(s) " + joined + ". Free them so Quillmere can route .test domains.";
}

// The domain is stored first, then routing is turned on if it was off, and the refresh comes after
// both so that it reads their combined result. A routing step that fails with an ordinary error
// doesn't undo the domain: changeTestRouting keeps the error as the routing failure instead of
// throwing it, and the work here goes on. The view model can go away during any wait, hence the
// check of self after each one that more work follows.
qm::async<void> QMAppViewModel::addDomain(QMDomain domain, QMProject project) {
    requireOwnerForChanges();
    auto backend = daemon_;
    if (!backend) throw QMProjectError::readOnly();
    QPointer<QMAppViewModel> self(this);
    auto command = QMDaemonCommand::addDomain(project.id, domain.hostname, domain.sslEnabled);
    co_await backend->send(std::move(command));
    if (!self) co_return;
    if (!testRoutingEnabled_) {
        co_await enableTestRouting();
        if (!self) co_return;
    }
    co_await refreshFromDaemon();
    if (!self) co_return;
    if (domain.sslEnabled) co_await offerCATrustIfNeeded();
}

// The domain argument is ignored: a project holds at most one domain, so its id is enough for the
// command.
qm::async<void> QMAppViewModel::removeDomain(QMDomain, QMProject project) {
    requireOwnerForChanges();
    auto backend = daemon_;
    if (!backend) throw QMProjectError::readOnly();
    QPointer<QMAppViewModel> self(this);
    auto command = QMDaemonCommand::removeDomain(project.id);
    co_await backend->send(std::move(command));
    if (!self) co_return;
    co_await refreshFromDaemon();
}

qm::async<void> QMAppViewModel::enableTestRouting() {
    auto command = QMDaemonCommand::enableTestRouting();
    co_await changeTestRouting(std::move(command));
}

qm::async<void> QMAppViewModel::disableTestRouting() {
    auto command = QMDaemonCommand::disableTestRouting();
    co_await changeTestRouting(std::move(command));
}

// Shared path for turning routing on and off. Without a backend it returns with no flag or message
// touched. Errors end up in testRoutingFailure_, so callers learn the outcome from the state and
// not from an exception, cancellation aside.
qm::async<void> QMAppViewModel::changeTestRouting(QMDaemonCommand command) {
    auto backend = daemon_;
    if (!backend) co_return;
    QPointer<QMAppViewModel> self(this);
    // Clears the updating flag on every way out, a rethrown cancellation included. It holds a
    // QPointer because the coroutine can outlive the view model. As it lives to the end of the
    // body, the flag stays set during the closing refresh too.
    struct Updating {
        QPointer<QMAppViewModel> self;
        ~Updating() {
            if (self) self->setIsUpdatingTestRouting(false);
        }
    } updating{self};
    setIsUpdatingTestRouting(true);
    // Cleared before the send, so a retry doesn't show the last failure and a cancelled prompt
    // leaves no message.
    setTestRoutingFailure(std::nullopt);
    try {
        co_await backend->send(std::move(command));
    } catch (const QMDaemonError& error) {
        // Success or failure is read back from the installed state; every
        // failure says why. Only a prompt the user cancelled (insufficient
        // permissions) is a cancel and shows nothing.
        if (!self) {
        } else if (auto* headless = std::get_if<QMDaemonError::RequiresInteractiveSession>(&error.value))
            setTestRoutingFailure(headless->_0);
        else if (std::holds_alternative<QMDaemonError::OperationFailed>(error.value))
            setTestRoutingFailure(std::string(error.what()) + " " + routingRetryAdvice);
        else if (!std::holds_alternative<QMDaemonError::InsufficientPermissions>(error.value))
            setTestRoutingFailure(std::string(error.what()));
    } catch (const std::exception& error) {
        // A cancellation leaves here without a message and without the refresh below.
        if (qm::gui::isCancellation(std::current_exception())) throw;
        if (self) setTestRoutingFailure(std::string(error.what()));
    } catch (...) {
        // Takes what doesn't derive from std::exception, so that a cancellation of such a type is
        // passed on as well.
        if (qm::gui::isCancellation(std::current_exception())) throw;
    }
    if (!self) co_return;
    co_await refreshFromDaemon();
}

// An equal value returns early, so the signal is emitted only on a real change.
void QMAppViewModel::setTestRoutingFailure(QMOptionalText value) {
    if (value == testRoutingFailure_) return;
    testRoutingFailure_ = std::move(value);
    Q_EMIT testRoutingFailureChanged();
}

// Checks and signals on kit_, waits, then looks whether the pid is still alive: if so a message
// asks for a manual stop, otherwise the state is refreshed. stoppingPID is set for the whole run
// and reset last.
qm::async<void> QMAppViewModel::stopConflictingProcess(QMPortScannerListeningProcess process) {
    QPointer<QMAppViewModel> self(this);
    setStoppingPID(process.pid);
    setStopProcessMessage(std::nullopt);
    // Only a process that still listens on a proxy port is signalled: the pid
    // may have been reused since the list was made.
    const std::vector<std::uint16_t> proxyPorts{static_cast<std::uint16_t>(proxyHTTPPort_),
                                                static_cast<std::uint16_t>(proxyTLSPort_)};
    // Captures nothing and takes both values as parameters, so the coroutine works on its own
    // copies and never touches the view model from kit_.
    auto work = [](QMPortScannerListeningProcess process, std::vector<std::uint16_t> ports) -> qm::async<bool> {
        for (std::uint16_t port : ports) {
            auto pids = QMPortScanner::listeningPIDs(port);
            // A process that holds both ports is signalled once, at the first match; one that
            // holds neither is left alone.
            if (std::find(pids.begin(), pids.end(), process.pid) == pids.end()) continue;
            if (process.isRoot) {
                QMPrivilegedHelper helper;
                try {
                    co_await helper.terminateAsRoot(process.pid, port);
                } catch (...) {
                    // A cancelled prompt: whether the pid lives decides below.
                }
            } else {
                QMPortScanner::terminate(process.pid);
            }
            co_return true;
        }
        co_return false;
    };
    // The returned bool is dropped, since the check for life below decides what is shown.
    if (kit_) {
        auto operation = work(process, proxyPorts);
        co_await qm::gui::awaitOn(*kit_, std::move(operation));
        if (!self) co_return;
    }
    // Gives the process time to exit; checked at once, one that is just shutting down would be
    // reported as still running.
    co_await qm::gui::sleep(std::chrono::milliseconds(700));
    if (!self) co_return;
    if (QMPortScanner::isAlive(process.pid)) {
        setStopProcessMessage(process.name + " (PID " + std::to_string(process.pid) +
                              ") is still running \u2014 it didn't respond to a graceful stop. Stop it manually, then "
                              "Retry.");
    } else {
        co_await refreshFromDaemon();
        if (!self) co_return;
    }
    setStoppingPID(std::nullopt);
}
