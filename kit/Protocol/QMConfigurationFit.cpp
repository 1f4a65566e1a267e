#include "Protocol/QMConfigurationFit.hpp"

#include "Core/Text/QMText.hpp"
#include "Protocol/QMDaemonFraming.hpp"

#include <algorithm>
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

template <class Record>
std::size_t listBytes(const std::vector<Record>* records) {
    std::size_t bytes = 0;
    if (records)
        for (const auto& record : *records) bytes += recordBytes(record);
    return bytes;
}

// The configuration's bound leaves no room in every record for the longest
// error text: when the lists with their error texts don't fit `room` bytes,
// every error text is cut to the longest length (in characters, the same for
// all) at which they fit; when even the shortest don't, they stay whole and
// records are left out as before. The daemon keeps them whole. Whether any
// was cut.
bool cutErrorsToFit(const std::vector<QMProject>* projects, std::vector<QMServer>* servers,
                    std::vector<QMDatabase>* databases, std::size_t room) {
    const auto total = [&] { return listBytes(projects) + listBytes(servers) + listBytes(databases); };
    if (total() <= room) return false;
    std::vector<std::pair<std::optional<std::string>*, std::string>> errors;
    std::size_t longest = 0;
    const auto take = [&](std::optional<std::string>& error) {
        if (!error || error->empty()) return;
        longest = std::max(longest, error->size());  // no fewer bytes than characters
        errors.emplace_back(&error, *error);
    };
    if (servers)
        for (auto& server : *servers) take(server.errorMessage);
    if (databases)
        for (auto& database : *databases) take(database.errorMessage);
    if (errors.empty()) return false;
    const auto cutTo = [&](std::size_t characters) {
        for (auto& [error, whole] : errors) *error = qm::text::shortened(whole, characters);
    };
    cutTo(0);
    if (total() > room) {
        for (auto& [error, whole] : errors) *error = whole;
        return false;
    }
    // The longest length that fits, between none and the longest there is.
    std::size_t fits = 0, fails = longest;
    while (fails - fits > 1) {
        const auto middle = fits + (fails - fits) / 2;
        cutTo(middle);
        (total() <= room ? fits : fails) = middle;
    }
    cutTo(fits);
    return true;
}

// Keeps of `projects` (with their servers, when given) and then of `databases`
// those that fit `room` bytes, in order, their error texts cut first; a record
// that does not fit is left out and the next ones are tried.
LeftOut keepWhatFits(std::vector<QMProject>* projects, std::vector<QMServer>* servers,
                     std::vector<QMDatabase>* databases, std::size_t room) {
    LeftOut leftOut;
    leftOut.errorsCut = cutErrorsToFit(projects, servers, databases, room);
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
