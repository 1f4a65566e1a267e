/*
 * Builds a QMAppViewModel whose stores keep their files below one temporary folder, plus bare
 * project, database and server records to feed it. The persistence service and sidebar store are
 * shared members, so a second model from make() works on the same two objects; the update-check
 * and snapshot stores are new on each call but use the same paths.
 */
#pragma once

// An application state over a scratch state folder, and small records.

#include "ViewModels/App/QMAppViewModel.hpp"

#include "QMTestSupport.hpp"

#include <memory>

namespace qmtest {

// Member order matters: the folder must exist before the stores take paths in it, and make() reads
// both stores, so model comes last.
struct AppStateFixture {
    TempStateDir state;
    std::shared_ptr<QMPersistenceService> persistence =
        std::make_shared<QMPersistenceService>(state / "config.json");
    std::shared_ptr<QMSidebarLayoutStore> sidebarStore = std::make_shared<QMSidebarLayoutStore>(state.path());
    std::unique_ptr<QMAppViewModel> model = make();

    std::unique_ptr<QMAppViewModel> make() {
        return std::make_unique<QMAppViewModel>(
            persistence, sidebarStore, std::make_shared<QMUpdateCheckStore>(state / "package-updates.json"),
            std::make_shared<QMPackageSnapshots>(state / "PackageSnapshots"));
    }
};

inline QMProject project(const std::string& name, std::int64_t port, const std::filesystem::path& folder) {
    QMProject p;
    p.id = QMUUID::random();
    p.name = name;
    p.path = folder;
    p.port = port;
    return p;
}

inline QMDatabase database(const std::string& name, QMDatabaseType type,
                           QMDatabaseStatus status = QMDatabaseStatus::stopped) {
    QMDatabase d;
    d.id = QMUUID::random();
    d.name = name;
    d.type = type;
    d.status = status;
    d.host = "127.0.0.1";
    return d;
}

// The server record of a project in a status.
inline QMServer server(const QMProject& p, QMServerStatus status) {
    QMServer s;
    s.id = p.id;
    s.port = p.port;
    s.status = status;
    return s;
}

}  // namespace qmtest
