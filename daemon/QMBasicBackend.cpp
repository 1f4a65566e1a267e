/*
 * Answers daemon commands from a project configuration that the constructor reads once and nothing
 * here changes afterwards. handle() tests the command against the kinds it knows, builds the reply
 * from that configuration, and lets whatever matches none of them fall through to a failure. A
 * status reply adds the version given at construction and looks at the proxy ports and the mail
 * setting anew each time.
 */
#include "QMBasicBackend.hpp"

#include "Daemon/QMDaemonLog.hpp"
#include "Protocol/QMDaemonError.hpp"
#include "Services/Projects/Servers/QMPortScanner.hpp"
#include "Services/Support/QMDefaults.hpp"
#include "Services/Support/QMPersistenceService.hpp"

#include <algorithm>

namespace {

constexpr int proxyHTTPPort = 7080;
constexpr int proxyHTTPSPort = 7443;

// Visits the variant and reads caseName from the type of the alternative it holds, so the refusal
// in handle() can name the command.
std::string commandName(const QMDaemonCommand& command) {
    return std::string(std::visit([](const auto& c) { return std::decay_t<decltype(c)>::caseName; }, command.value));
}

}  // namespace

QMBasicBackend::QMBasicBackend(std::string version) : version_(std::move(version)) {
    QMPersistenceService persistence(QMPersistenceService::defaultConfigURL());
    try {
        configuration_ = persistence.load();
    } catch (const QMPersistenceService::LoadError& error) {
        // Only this kind is logged; any other LoadError leads to the empty configuration without a
        // word.
        if (error.kind() == QMPersistenceService::LoadError::Kind::unreadable) {
            std::string kept = error.backupURL() ? " (kept as " + error.backupURL()->string() + ")" : "";
            qm::daemonLog("config.json could not be read" + kept + ": " + error.underlyingDescription() +
                          "; starting with an empty configuration");
        }
        configuration_ = QMProjectConfiguration{};
    }
}

qm::async<void> QMBasicBackend::bootstrap() { co_return; }

qm::async<void> QMBasicBackend::shutdown() { co_return; }

QMFullStatus QMBasicBackend::fullStatus() const {
    QMFullStatus status;
    status.projects = configuration_.projects;
    status.databases = configuration_.databases;
    status.daemonVersion = version_;
    // No responder, proxy or routing runs in this daemon; the proxy's ports are
    // reported as the port scanner finds them.
    status.network.httpPortStatus = QMPortScanner::availability(proxyHTTPPort);
    status.network.httpsPortStatus = QMPortScanner::availability(proxyHTTPSPort);
    for (auto [port, availability] : {std::pair{proxyHTTPPort, status.network.httpPortStatus},
                                      std::pair{proxyHTTPSPort, status.network.httpsPortStatus}}) {
        // The listeners are looked up only for a port reported in use, so a free one costs no
        // process scan.
        if (!std::holds_alternative<QMPortAvailability::InUse>(availability.value)) continue;
        for (auto& process : QMPortScanner::processesListening(port)) {
            auto& list = status.network.conflictingProcesses;
            // One process may listen on both ports: with pid 812 on 7080 and 7443, the second pass
            // finds it in the list and adds nothing.
            if (std::none_of(list.begin(), list.end(), [&](const auto& p) { return p.pid == process.pid; }))
                list.push_back(process);
        }
    }
    QMMailStatus mail;
    auto enabled = QMDefaults::store().object("qm.mailEnabled");
    // Mail counts as enabled unless the setting holds a boolean false. A missing value or one of
    // another type gives true, and the type check comes first so that get<bool>() only meets a
    // boolean.
    mail.isEnabled = !(enabled && enabled->is_boolean()) || enabled->get<bool>();
    status.mail = mail;
    return status;
}

qm::async<QMDaemonResult> QMBasicBackend::handle(QMDaemonCommand command) {
    const auto& value = command.value;
    if (std::holds_alternative<QMDaemonCommand::Status>(value)) co_return QMDaemonResult::status(fullStatus());
    if (std::holds_alternative<QMDaemonCommand::ListProjects>(value))
        co_return QMDaemonResult::projects(configuration_.projects);
    if (std::holds_alternative<QMDaemonCommand::ListDatabases>(value))
        co_return QMDaemonResult::databases(configuration_.databases);
    if (auto* get = std::get_if<QMDaemonCommand::GetProject>(&value)) {
        for (const auto& project : configuration_.projects)
            if (project.id == get->id) co_return QMDaemonResult::project(project);
        co_return QMDaemonResult::failure(QMDaemonError::projectNotFound(get->id.uuidString()));
    }
    if (auto* server = std::get_if<QMDaemonCommand::GetServerStatus>(&value)) {
        // Nothing runs here: every server is stopped.
        QMServer record;
        record.id = server->projectID;
        record.status = QMServerStatus::stopped;
        // Stands when no project has the id: such a request still gets a stopped server on 8080,
        // whereas GetProject answers projectNotFound.
        record.port = 8080;
        for (const auto& project : configuration_.projects)
            if (project.id == server->projectID) record.port = project.port;
        co_return QMDaemonResult::server(record);
    }
    if (std::holds_alternative<QMDaemonCommand::Subscribe>(value) ||
        std::holds_alternative<QMDaemonCommand::Unsubscribe>(value) ||
        std::holds_alternative<QMDaemonCommand::Ping>(value) ||
        std::holds_alternative<QMDaemonCommand::ShutdownDaemon>(value))
        co_return QMDaemonResult::ok();  // the socket server answers these itself
    // Reached by every command not matched above, so a newly added kind is refused by name until
    // it gets a branch.
    co_return QMDaemonResult::failure(
        QMDaemonError::operationFailed(commandName(command) + " isn't available in this daemon yet."));
}
