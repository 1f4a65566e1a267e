#pragma once

// Everything the application needs to rebuild its view of the services in
// one message.

#include "Core/Json.hpp"
#include "Models/QMDatabase.hpp"
#include "Models/QMProject.hpp"
#include "Models/QMServer.hpp"
#include "Protocol/QMMailStatus.hpp"
#include "Protocol/QMNetworkStatus.hpp"
#include "Protocol/Records/QMEnginePortMove.hpp"

#include <optional>
#include <string>
#include <vector>

struct QMFullStatus {
    std::vector<QMProject> projects;    // in configuration order
    std::vector<QMDatabase> databases;  // in configuration order
    std::vector<QMServer> servers;      // live server records, no defined order
    QMNetworkStatus network;
    std::string daemonVersion;
    std::optional<QMMailStatus> mail;  // a peer that sends none is read with none
    // The engines that moved port since the owner started, one per engine;
    // absent when none did, and from owners that don't say.
    std::optional<std::vector<QMEnginePortMove>> enginePortMoves;
};

QM_JSON_FIELDS(QMFullStatus, QM_FIELD(QMFullStatus, projects), QM_FIELD(QMFullStatus, databases),
               QM_FIELD(QMFullStatus, servers), QM_FIELD(QMFullStatus, network),
               QM_FIELD(QMFullStatus, daemonVersion), QM_FIELD(QMFullStatus, mail),
               QM_FIELD(QMFullStatus, enginePortMoves))
