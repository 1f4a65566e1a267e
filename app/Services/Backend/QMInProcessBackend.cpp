/*
 * Runs the daemon service inside this process and puts the backend interface in front of it. Ports
 * and other options come from the environment, start makes the service and waits for its
 * bootstrap, and commands then go to the service's handle on the kit executor through awaitOn.
 * Shutdown happens once, whether it is asked for through disconnect or awaited directly on the kit
 * thread.
 */
#include "Services/Backend/QMInProcessBackend.hpp"

#include "QMVersion.hpp"
#include "Services/Async/QMTask.hpp"
#include "Services/Databases/Engines/QMDatabaseService.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Accepts a value only when the whole text is a decimal number from 1 to 65535. For "80x" parsing
// stops at the x, short of the end, so it is refused like "0", "70000" or an empty value; each is
// logged and the caller's default applies. An unset variable gives none without a log line.
std::optional<std::uint16_t> portFromEnvironment(const char* name) {
    const char* text = std::getenv(name);
    if (!text) return std::nullopt;
    std::string value(text);
    unsigned port = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
    if (error != std::errc{} || end != value.data() + value.size() || port == 0 || port > 65535) {
        std::fprintf(stderr, "Quillmere: %s is not a port number: %s\n", name, value.c_str());
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(port);
}

qm::async<void> bootstrapOnKit(std::shared_ptr<QMDaemonService> service) { co_await service->bootstrap(); }

qm::async<QMDaemonResult> handleOnKit(std::shared_ptr<QMDaemonService> service, QMDaemonCommand command) {
    co_return co_await service->handle(std::move(command));
}

}  // namespace

QMInProcessBackend::QMInProcessBackend(std::shared_ptr<QMDaemonService> service, qm::Executor kitExecutor)
    : service_(std::move(service)), kit_(std::move(kitExecutor)) {}

std::uint16_t QMInProcessBackend::mailPortFromEnvironment() {
    return portFromEnvironment("QM_MAIL_PORT").value_or(QMDaemonService::Options{}.mailPort);
}

QMDaemonService::Options QMInProcessBackend::optionsFromEnvironment() {
    QMDaemonService::Options options;
    QMDaemonService::ProxyPorts ports;
    ports.http = portFromEnvironment("QM_PROXY_HTTP_PORT").value_or(ports.http);
    ports.tls = portFromEnvironment("QM_PROXY_TLS_PORT").value_or(ports.tls);
    options.proxyPorts = ports;
    options.dnsPort = portFromEnvironment("QM_DNS_PORT").value_or(options.dnsPort);
    options.mailPort = mailPortFromEnvironment();
    // The application's own backup and update-check schedulers run instead.
    options.runsSchedules = false;
    options.engineExitLimit = QMDatabaseService::exitLimitFromEnvironment();
    options.log = [](std::string_view message) {
        // A string_view need not end in a null character, so the length is passed as the
        // precision.
        std::fprintf(stderr, "Quillmere: %.*s\n", static_cast<int>(message.size()), message.data());
    };
    return options;
}

qm::async<std::shared_ptr<QMInProcessBackend>> QMInProcessBackend::start(qm::Executor kitExecutor,
                                                                         QMDaemonService::Options options) {
    auto service = QMDaemonService::make(kitExecutor, QMVersion::marketing, std::move(options));
    auto backend = std::make_shared<QMInProcessBackend>(service, kitExecutor);
    auto bootstrap = bootstrapOnKit(service);
    // The backend is handed out only after the bootstrap has ended; an error from it leaves here
    // instead and the caller gets no backend.
    co_await qm::gui::awaitOn(kitExecutor, std::move(bootstrap));
    co_return backend;
}

qm::async<QMDaemonResult> QMInProcessBackend::send(QMDaemonCommand command) {
    auto operation = handleOnKit(service_, std::move(command));
    auto result = co_await qm::gui::awaitOn(kit_, std::move(operation));
    // The service reports a refused command as an ordinary result value; it is turned into an
    // exception here so that callers handle both backend forms alike.
    if (auto* failure = std::get_if<QMDaemonResult::Failure>(&result.value)) throw failure->_0;
    co_return result;
}

qm::async<std::shared_ptr<QMEventStream>> QMInProcessBackend::events() { co_return service_->eventStream(); }

qm::async<void> QMInProcessBackend::addDatabaseRecords(std::vector<QMDatabase> records) {
    auto operation = service_->addDatabaseRecords(std::move(records));
    co_await qm::gui::awaitOn(kit_, std::move(operation));
}

qm::async<void> QMInProcessBackend::shutdownOnKit() {
    if (shutDown_) co_return;
    // Set before the first wait, so a second call that arrives while the shutdown is still running
    // returns at once and does not wait for the first.
    shutDown_ = true;
    // The local copy keeps the service alive through the wait, and nothing after it touches this
    // object.
    auto service = service_;
    co_await service->shutdown();
    // The stream ends only after the shutdown has returned, so its readers are not cut off while
    // services are still going down.
    service->eventStream()->finish();
}

qm::async<void> QMInProcessBackend::disconnect() {
    auto operation = shutdownOnKit();
    co_await qm::gui::awaitOn(kit_, std::move(operation));
}
