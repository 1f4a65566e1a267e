#pragma once

// A database service over a private state folder, run on its own io_context,
// with engines that are stand-in scripts or links to ordinary programs.

#include "Services/Databases/Engines/QMDatabaseService.hpp"
#include "Models/QMDatabase.hpp"

#include "QMTestSupport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <map>
#include <memory>
#include <string>

namespace qmtest {

// A TCP listener on 127.0.0.1, on a port of the system's choosing, held for
// the life of the object: a stranger on an engine's port.
struct Listener {
    Listener();
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    int fd = -1;
    int port = 0;
};

class DatabaseServiceHarness {
public:
    // Quick timing shortens the service's waits for stand-in engines.
    explicit DatabaseServiceHarness(bool quickTiming = true);

    const std::filesystem::path& root() const { return state_.path(); }
    QMDatabaseService& service() { return *service_; }
    QMServiceRegistry& registry() { return registry_; }

    // Runs one operation of the service to its end.
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        auto future = boost::asio::co_spawn(context_, std::move(task), boost::asio::use_future);
        context_.restart();
        context_.run();
        return future.get();
    }

    // Registers an install of the type whose bin/ holds the given programs:
    // a text starting with "#!" becomes an executable script, anything else
    // the target of a link.
    QMInstalledService install(QMDatabaseType type, const std::map<std::string, std::string>& programs,
                               std::int64_t port, const std::string& version = "15");

    // The distribution's engine of the type (as the bundled catalogue names
    // it) linked into this state folder, on a free port; none, with the
    // reason, when this machine lacks it.
    std::optional<QMInstalledService> installLinked(QMDatabaseType type, std::string& missing);

private:
    TempStateDir state_;
    boost::asio::io_context context_;
    QMServiceRegistry registry_;
    std::unique_ptr<QMDatabaseService> service_;
};

// The distribution's real engine of a type, linked into a harness's state
// folder (which becomes QM_STATE_DIR) and started with one provisioned
// database: for a suite of tests, started once.
struct RealEngine {
    std::unique_ptr<DatabaseServiceHarness> harness;
    std::unique_ptr<ScopedEnv> stateFolder;
    QMDatabase database;
    std::string missing;     // why the engine isn't on this machine
    std::string setupError;  // why its database couldn't be made

    void start(QMDatabaseType type, const QMDatabase& record);
    void stop();
};

}  // namespace qmtest
