#include "Protocol/QMConfigurationFit.hpp"

#include "Protocol/QMDaemonFraming.hpp"

#include <map>
#include <set>

namespace qm::fit {

namespace {

// What the envelope of an answer or an event takes around its payload, and more.
constexpr std::size_t envelopeBytes = 1024;

template <class Record>
std::size_t recordBytes(const Record& record) {
    return qm::json::toSocketText(record).size() + 1;
}

// Keeps of `projects` (with their servers, when given) and then of `databases`
// those that fit `room` bytes, in order; a record that does not fit is left
// out and the next ones are tried.
LeftOut keepWhatFits(std::vector<QMProject>* projects, std::vector<QMServer>* servers,
                     std::vector<QMDatabase>* databases, std::size_t room) {
    LeftOut leftOut;
    std::size_t used = 0;
    std::map<QMUUID, std::size_t> serverBytes;
    if (servers)
        for (const auto& server : *servers) serverBytes[server.id] = recordBytes(server);
    std::set<QMUUID> keptProjects;
    if (projects) {
        std::vector<QMProject> kept;
        for (auto& project : *projects) {
            auto bytes = recordBytes(project);
            if (auto server = serverBytes.find(project.id); server != serverBytes.end()) bytes += server->second;
            if (used + bytes > room) {
                ++leftOut.projects;
                continue;
            }
            used += bytes;
            keptProjects.insert(project.id);
            kept.push_back(std::move(project));
        }
        *projects = std::move(kept);
    }
    if (servers && projects)
        std::erase_if(*servers, [&](const QMServer& server) { return !keptProjects.count(server.id); });
    if (databases) {
        std::vector<QMDatabase> kept;
        for (auto& database : *databases) {
            const auto bytes = recordBytes(database);
            if (used + bytes > room) {
                ++leftOut.databases;
                continue;
            }
            used += bytes;
            kept.push_back(std::move(database));
        }
        *databases = std::move(kept);
    }
    return leftOut;
}

// Keeps of the package-update checks those that fit `room` bytes, in the
// order of their project ids; the others are left out (counted as projects).
LeftOut keepChecksThatFit(std::map<QMUUID, QMUpdateCheck>& checks, std::size_t room) {
    LeftOut leftOut;
    std::size_t used = 0;
    for (auto check = checks.begin(); check != checks.end();) {
        // The id as a key, its quotes, colon and comma.
        const auto bytes = check->first.uuidString().size() + 4 + recordBytes(check->second);
        if (used + bytes > room) {
            ++leftOut.projects;
            check = checks.erase(check);
            continue;
        }
        used += bytes;
        ++check;
    }
    return leftOut;
}

std::size_t roomFor(std::size_t rest) {
    const std::size_t frame = qm::frame::maxFrameBytes;
    return rest + envelopeBytes >= frame ? 0 : frame - envelopeBytes - rest;
}

std::string counted(std::size_t count, const char* one) {
    return std::to_string(count) + " " + one + (count == 1 ? "" : "s");
}

}  // namespace

std::string LeftOut::inWords() const {
    if (projects > 0 && databases > 0) return counted(projects, "project") + " and " + counted(databases, "database");
    return projects > 0 ? counted(projects, "project") : counted(databases, "database");
}

LeftOut fitStatus(QMFullStatus& status) {
    // What the status carries besides the lists.
    QMFullStatus rest;
    rest.network = status.network;
    rest.daemonVersion = status.daemonVersion;
    rest.mail = status.mail;
    rest.enginePortMoves = status.enginePortMoves;
    const auto room = roomFor(qm::json::toSocketText(rest).size());
    return keepWhatFits(&status.projects, &status.servers, &status.databases, room);
}

LeftOut fitResult(QMDaemonResult& result) {
    if (auto* status = std::get_if<QMDaemonResult::Status>(&result.value)) return fitStatus(status->_0);
    if (auto* projects = std::get_if<QMDaemonResult::Projects>(&result.value))
        return keepWhatFits(&projects->_0, nullptr, nullptr, roomFor(0));
    if (auto* databases = std::get_if<QMDaemonResult::Databases>(&result.value))
        return keepWhatFits(nullptr, nullptr, &databases->_0, roomFor(0));
    if (auto* event = std::get_if<QMDaemonResult::Event>(&result.value)) return fitEvent(event->_0);
    return {};
}

LeftOut fitEvent(QMEvent& event) {
    if (auto* status = std::get_if<QMEvent::NetworkChanged>(&event.value)) return fitStatus(status->_0);
    if (auto* projects = std::get_if<QMEvent::ProjectsChanged>(&event.value))
        return keepWhatFits(&projects->_0, nullptr, nullptr, roomFor(0));
    if (auto* databases = std::get_if<QMEvent::DatabasesChanged>(&event.value))
        return keepWhatFits(nullptr, nullptr, &databases->_0, roomFor(0));
    if (auto* checks = std::get_if<QMEvent::UpdateChecksChanged>(&event.value))
        return keepChecksThatFit(checks->_0, roomFor(0));
    return {};
}

}  // namespace qm::fit
