#pragma once

// Real PostgreSQL and MariaDB engines for the migration tests: the
// distribution's programs, started in a temporary folder on a free loopback
// port, as an unprivileged user when the tests run as root, and stopped at
// the end. Administration goes over the engine's Unix socket; the logins the
// tests make reach the engines over TCP with passwords.

#include "Core/Process/QMChildProcess.hpp"
#include "QMTestSupport.hpp"
#include "Services/Databases/Restore/QMDatabaseRestorer.hpp"
#include "Services/Migration/QMMigrationStop.hpp"
#include "Services/Migration/QMMigrationDatabaseHost.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace enginetest {

// The folder of the installed PostgreSQL programs; none when missing.
std::optional<std::filesystem::path> postgresBin();
// Whether the MariaDB server, installer and client are installed.
bool mariadbInstalled();

class Engine {
public:
    virtual ~Engine();
    std::uint16_t port() const { return port_; }
    // Runs administrative SQL; answers its output, or throws with it.
    virtual std::string admin(const std::string& sql) const = 0;

protected:
    void launch(const std::vector<std::string>& command);
    void stop(int signal);
    // Waits until administrative SQL works; throws after 30 s.
    void waitUntilAnswering(const char* what) const;
    qmtest::TempDir root_{"qm-engine"};
    std::uint16_t port_ = 0;
    std::unique_ptr<QMChildProcess> server_;
};

class Postgres : public Engine {
public:
    Postgres();  // initialises and starts; throws when it cannot
    ~Postgres() override;
    std::string admin(const std::string& sql) const override;
    std::string admin(const std::string& sql, const std::string& database) const;
    std::filesystem::path psql() const { return bin_ / "psql"; }
    const std::filesystem::path& socketFolder() const { return socketDir_; }
    // pg_dump of the database, as the administrator.
    std::string dump(const std::string& database) const;

private:
    std::filesystem::path bin_;
    std::filesystem::path socketDir_;
};

class MariaDB : public Engine {
public:
    MariaDB();
    ~MariaDB() override;
    std::string admin(const std::string& sql) const override;
    // mariadb-dump of the database, as the administrator.
    std::string dump(const std::string& database) const;
    const std::filesystem::path& socket() const { return socket_; }

private:
    std::filesystem::path socket_;
};

// The import's engine interface over the two engines: provisioning creates
// the login and a database it owns; restores go through QMDatabaseRestorer,
// its administrator the engine's own over its socket.
class EngineHost : public QMMigrationDatabaseHost {
public:
    EngineHost(const Postgres* postgres, const MariaDB* mariadb) : postgres_(postgres), mariadb_(mariadb) {}
    boost::asio::awaitable<bool> isInstalled(QMDatabaseType type) override;
    boost::asio::awaitable<QMDatabase> provision(QMDatabase database, std::vector<std::string> namesInUse) override;
    boost::asio::awaitable<void> restore(QMDatabase database, std::filesystem::path dump) override;
    QMRestoreEngine engine(QMDatabaseType type) const;

    // What the restores run with.
    std::shared_ptr<const QMMigrationStop> stop;
    std::chrono::seconds timeLimit = QMRestoreEngine::defaultTimeLimit;

private:
    const Postgres* postgres_;
    const MariaDB* mariadb_;
};

}  // namespace enginetest
