// qm-provision DATA_ROOT PORT MANIFEST: installs the system catalogue's
// PostgreSQL into DATA_ROOT on PORT and provisions the database "shop" for
// the login "dev", as the application does for a new project; prints the
// DATABASE_URL. The engine is left running. Used by bench/database-provision.sh.

#include "Services/Databases/Catalogue/QMLinkedEngineInstaller.hpp"
#include "Services/Databases/Engines/QMDatabaseService.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: qm-provision DATA_ROOT PORT MANIFEST\n";
        return 2;
    }
    const std::filesystem::path root = argv[1];
    const std::int64_t port = std::atoll(argv[2]);
    try {
        const auto manifest = QMServiceManifest::load(argv[3]);
        if (!manifest) throw std::runtime_error("unreadable catalogue");
        QMServiceRegistry registry(root);
        for (const auto& entry : manifest->services)
            if (entry.type == QMDatabaseType::postgresql) QMLinkedEngineInstaller::install(entry, root, registry);
        registry.setPort(port, QMDatabaseType::postgresql);

        boost::asio::io_context context;
        QMDatabaseService service(context.get_executor(), root);
        QMDatabase database(QMUUID::random(), "shop", QMDatabaseType::postgresql, port, QMDatabaseStatus::stopped,
                            "127.0.0.1", std::string("dev"), std::string("secret"));
        auto future = boost::asio::co_spawn(context, service.provision(database), boost::asio::use_future);
        context.run();
        for (const auto& variable : future.get().envVars)
            if (variable.key == "DATABASE_URL") std::cout << variable.value << "\n";
    } catch (const std::exception& error) {
        std::cerr << "qm-provision: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
