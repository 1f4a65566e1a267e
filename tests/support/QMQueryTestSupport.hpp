#pragma once

// Expected outcomes of the query layer, written briefly in tests.

#include "Services/Databases/Tools/QMDatabaseQuery.hpp"

#include <string>
#include <utility>
#include <vector>

namespace qmtest {

// A result of one column: its name and each row's cell.
inline QMQueryOutcome columnResult(std::string column, std::vector<std::string> cells) {
    std::vector<std::vector<QMQueryCell>> rows;
    for (auto& cell : cells) rows.push_back({std::move(cell)});
    return QMQueryOutcome::result({{std::move(column)}, std::move(rows), {}});
}

}  // namespace qmtest
