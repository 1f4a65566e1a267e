#include "Models/QMConfigurationBound.hpp"

#include "Core/Text/QMText.hpp"
#include "Models/QMServer.hpp"

#include <limits>

namespace {

// The largest record a server can have, without its error text.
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
    return qm::json::toSocketText(project).size() + 1 + longestServerBytes() + errorBytes;
}

std::size_t QMConfigurationBound::databaseBytes(const QMDatabase& database) {
    if (!database.errorMessage) return qm::json::toSocketText(database).size() + 1 + errorBytes;
    auto withoutError = database;
    withoutError.errorMessage.reset();
    return qm::json::toSocketText(withoutError).size() + 1 + errorBytes;
}

std::size_t QMConfigurationBound::bytes(const std::vector<QMProject>& projects,
                                        const std::vector<QMDatabase>& databases) {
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
