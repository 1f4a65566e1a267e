/*
 * Turns texts into the form a spawn call takes: owned strings first, then a null-terminated array
 * of pointers into them.
 */
#include "Core/Process/QMSpawnSupport.hpp"

extern char** environ;

namespace qm::spawn {

std::vector<std::string> environmentWith(const std::map<std::string, std::string>& extra) {
    std::vector<std::string> result;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        const auto eq = entry.find('=');
        const std::string key = eq == std::string::npos ? entry : entry.substr(0, eq);
        // Dropped here and appended below, so an overridden name appears once: inherited A=1 with
        // A=2 in `extra` leaves only A=2.
        if (extra.count(key)) continue;
        result.push_back(std::move(entry));
    }
    for (const auto& [key, value] : extra) result.push_back(key + "=" + value);
    return result;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    result.reserve(strings.size() + 1);
    // Points into each string's own buffer, so changing or growing the list afterwards can leave
    // these dangling.
    for (auto& s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

}  // namespace qm::spawn
