#include "Models/QMConfigurationBound.hpp"

#include "Core/Text/QMText.hpp"
#include "Models/QMServer.hpp"

#include <limits>

namespace {

// The largest record a server can have, with an empty error text.
std::size_t longestServerBytes() {
    static const std::size_t bytes = [] {
        QMServer server;
        server.status = QMServerStatus::stopping;
        server.port = std::numeric_limits<std::int64_t>::min();
        server.pid = std::numeric_limits<std::int32_t>::min();
        server.startedAt = QMDate{};
        server.errorMessage = "";
        // And room for the longest number a date can be written as (the
        // date above is written as a short one).
        return qm::json::toSocketText(server).size() + 1 + 32;
    }();
    return bytes;
}

}  // namespace

std::size_t QMConfigurationBound::projectBytes(const QMProject& project) {
    return qm::json::toSocketText(project).size() + 1 + longestServerBytes();
}

std::size_t QMConfigurationBound::databaseBytes(const QMDatabase& database) {
    if (database.errorMessage && database.errorMessage->empty()) return qm::json::toSocketText(database).size() + 1;
    auto emptyError = database;
    emptyError.errorMessage = "";
    return qm::json::toSocketText(emptyError).size() + 1;
}

std::size_t QMConfigurationBound::bytes(const std::vector<QMProject>& projects,
                                        const std::vector<QMDatabase>& databases) {
    std::size_t total = 0;
    for (const auto& project : projects) total += projectBytes(project);
    for (const auto& database : databases) total += databaseBytes(database);
    return total;
}

namespace {

// A record's measure as it was kept, or measured afresh and kept when the
// record is new or has changed.
template <class Record>
std::size_t keptMeasure(std::unordered_map<QMUUID, std::pair<Record, std::size_t>>& kept, const Record& record,
                        std::size_t (*measure)(const Record&)) {
    auto found = kept.find(record.id);
    if (found != kept.end() && found->second.first == record) return found->second.second;
    const auto size = measure(record);
    kept.insert_or_assign(record.id, std::pair{record, size});
    return size;
}

}  // namespace

std::size_t QMConfigurationBound::Measure::projectBytes(const QMProject& project) {
    return keptMeasure(projects_, project, &QMConfigurationBound::projectBytes);
}

std::size_t QMConfigurationBound::Measure::databaseBytes(const QMDatabase& database) {
    return keptMeasure(databases_, database, &QMConfigurationBound::databaseBytes);
}

std::size_t QMConfigurationBound::Measure::bytes(const std::vector<QMProject>& projects,
                                                 const std::vector<QMDatabase>& databases) {
    // Records that went are let go once they outnumber the ones there.
    if (projects_.size() > 2 * projects.size() + 16) projects_.clear();
    if (databases_.size() > 2 * databases.size() + 16) databases_.clear();
    std::size_t total = 0;
    for (const auto& project : projects) total += projectBytes(project);
    for (const auto& database : databases) total += databaseBytes(database);
    return total;
}

std::string QMConfigurationBound::keptError(const std::string& text) {
    return qm::text::shortened(text, errorCharacters);
}

std::string QMConfigurationBound::inWords() {
    return "the projects and databases may take at most " + std::to_string(maxBytes / (1024 * 1024)) +
           " MB together";
}
