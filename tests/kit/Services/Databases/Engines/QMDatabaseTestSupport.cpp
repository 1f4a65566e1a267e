/*
 * Sets up database engines for tests and takes them down again. A harness builds its registry and
 * its service on one state folder, so an engine registered through the first can be run by the
 * second. Fake engines are written or linked straight into that folder, while real ones go through
 * the catalogue and its installer. The suite-wide wrapper records a failure as text instead of
 * throwing, so callers check both strings after starting.
 */
#include "QMDatabaseTestSupport.hpp"

#include "Services/Databases/Catalogue/QMLinkedEngineInstaller.hpp"
#include "Services/Databases/Catalogue/QMServiceDefinition.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qmtest {

// The address's port stays zero, which makes bind pick a free one; getsockname then reads back
// which.
Listener::Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, 4);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
}

Listener::~Listener() { ::close(fd); }

DatabaseServiceHarness::DatabaseServiceHarness(bool quickTiming)
    : registry_(state_.path()),
      service_(std::make_unique<QMDatabaseService>(context_.get_executor(), state_.path())) {
    // Stand-in engines are scripts of this run's own login.
    if (quickTiming) service_->setRunningAsRoot(false);
    if (!quickTiming) return;
    QMDatabaseService::Timing quick;
    quick.readinessInterval = 0.05;
    quick.readinessChecks = 4;
    quick.redisStartWait = 0.3;
    quick.redisStopWait = 0.2;
    quick.engineExitLimit = 4;
    quick.reapWait = 0.1;
    quick.mysqlSocketInterval = 0.05;
    quick.mysqlSocketChecks = 3;
    quick.stopCommandLimit = 1;
    service_->setTiming(quick);
}

QMInstalledService DatabaseServiceHarness::install(QMDatabaseType type,
                                                   const std::map<std::string, std::string>& programs,
                                                   std::int64_t port, const std::string& version) {
    // The version isn't part of the id, so two installs of one type share a folder, and
    // create_symlink throws if a link of that name is already there.
    const std::string id = std::string(qm::displayName(type)) + "-test";
    const auto folder = root() / "services" / id;
    std::filesystem::create_directories(folder / "bin");
    for (const auto& [name, content] : programs) {
        const auto file = folder / "bin" / name;
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test.
        if (content.rfind("#!", 0) == 0) {
            writeFile(file, content);
            ::chmod(file.c_str(), 0755);
        } else {
            std::filesystem::create_symlink(content, file);
        }
    }
    QMInstalledService installed{id, type, version, folder, qm::date::now(), port};
    registry_.registerService(installed);
    return installed;
}

std::optional<QMInstalledService> DatabaseServiceHarness::installLinked(QMDatabaseType type, std::string& missing) {
    std::optional<QMServiceDefinition> entry;
    // Without a manifest the entry stays empty, just as when no service matches; if several match,
    // the last wins.
    if (const auto manifest = QMServiceManifest::bundled())
        for (const auto& candidate : manifest->services)
            if (candidate.type == type) entry = candidate;
    if (!entry) {
        missing = "no catalogue entry";
        return std::nullopt;
    }
    try {
        auto installed = QMLinkedEngineInstaller::install(*entry, root(), registry_);
        // Changes the registry after the returned copy was made, so take the port from the
        // registry, not from that copy.
        registry_.setPort(freeTCPPort(), type);
        return installed;
    } catch (const std::exception& error) {
        missing = std::string("not installed: ") + error.what();
        return std::nullopt;
    }
}

void RealEngine::start(QMDatabaseType type, const QMDatabase& record) {
    harness = std::make_unique<DatabaseServiceHarness>(false);
    // Must be set before provisioning and needs the harness's root, hence its place between the
    // two.
    stateFolder = std::make_unique<ScopedEnv>("QM_STATE_DIR", harness->root().string());
    if (!harness->installLinked(type, missing)) return;
    try {
        database = harness->run(harness->service().provision(record)).database;
    } catch (const std::exception& error) {
        setupError = std::string("provision failed: ") + error.what();
    }
}

void RealEngine::stop() {
    // The harness is null if start never ran. Engines stop first, while the io_context that runs
    // the task and the state folder's variable are still in place.
    if (harness) harness->run(harness->service().stopAll());
    stateFolder.reset();
    harness.reset();
}

}  // namespace qmtest
