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

// The key the table browser sends back for the first row of a preview whose
// `column` shows `shown` (empty when that row can't be named).
inline std::vector<QMDatabaseQuery::QMRowKey> keyOf(const QMQueryResult& preview, const std::string& column,
                                                    const std::string& shown) {
    std::size_t at = 0;
    while (at < preview.columns.size() && preview.columns[at] != column) ++at;
    for (std::size_t row = 0; row < preview.rows.size(); ++row)
        if (at < preview.rows[row].size() && preview.rows[row][at] == shown)
            return QMDatabaseQuery::rowKey(preview, row, {column});
    return {};
}

}  // namespace qmtest
