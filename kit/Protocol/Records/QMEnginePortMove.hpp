#pragma once

// A database engine that found its port taken when it started and listens on
// another: the port its databases had and the one they have now. The owner of
// the services keeps one per engine so that a window that attaches later can
// still tell; the window keeps the ones it saw.

#include "Core/Json.hpp"
#include "Models/QMDatabaseType.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

struct QMEnginePortMove {
    QMDatabaseType type = QMDatabaseType::postgresql;
    std::int64_t from = 0;
    std::int64_t to = 0;

    bool operator==(const QMEnginePortMove&) const = default;
};

QM_JSON_FIELDS(QMEnginePortMove, QM_FIELD(QMEnginePortMove, type), QM_FIELD(QMEnginePortMove, from),
               QM_FIELD(QMEnginePortMove, to))

namespace qm {

// Adds `move` to `moves`, one per engine: an engine that moves again keeps the
// port it was first asked for (the one projects knew) and takes the newest
// port; one that is back on that first port has not moved. A move that is no
// move (a port of 0, or the same port) is left out. True when `moves` changed.
inline bool noteEnginePortMove(std::vector<QMEnginePortMove>& moves, const QMEnginePortMove& move) {
    if (move.type == QMDatabaseType::sqlite || move.from <= 0 || move.to <= 0 || move.from == move.to) return false;
    auto found = std::find_if(moves.begin(), moves.end(),
                              [&](const QMEnginePortMove& kept) { return kept.type == move.type; });
    if (found == moves.end()) {
        moves.push_back(move);
        return true;
    }
    if (found->to == move.to) return false;
    found->to = move.to;
    if (found->from == found->to) moves.erase(found);
    return true;
}

}  // namespace qm
