#pragma once

// Named projects and groups for the sidebar tests, and a short text form of a
// layout ("P1 P2 | G1: P3 P4 | G2: P5") so that expectations read like the
// sidebar itself.

#include "Models/QMProject.hpp"
#include "Models/Sidebar/QMSidebarItem.hpp"
#include "Models/Sidebar/QMSidebarLayout.hpp"

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace sidebartest {

// A fixed id per name, so that tables can name projects and groups.
struct Names {
    std::map<std::string, QMUUID> ids;
    std::map<QMUUID, std::string> names;
};
inline Names& registry() {
    static Names r;
    return r;
}

inline QMUUID idOf(const std::string& name) {
    auto& r = registry();
    auto [it, inserted] = r.ids.try_emplace(name, QMUUID{});
    if (inserted) {
        it->second = QMUUID::random();
        r.names[it->second] = name;
    }
    return it->second;
}

inline std::string nameOf(const QMUUID& id) {
    auto& r = registry();
    auto it = r.names.find(id);
    return it == r.names.end() ? "?" : it->second;
}

inline QMProject project(const std::string& name) {
    QMProject p;
    p.id = idOf(name);
    p.name = name;
    p.path = "/home/dev/projects/" + name;
    p.port = 8080;
    return p;
}

inline std::vector<QMProject> projects(const std::vector<std::string>& names) {
    std::vector<QMProject> list;
    for (const auto& n : names) list.push_back(project(n));
    return list;
}

inline std::vector<QMUUID> ids(const std::vector<std::string>& names) {
    std::vector<QMUUID> list;
    for (const auto& n : names) list.push_back(idOf(n));
    return list;
}

inline QMProjectGroup group(const std::string& name, bool open, const std::vector<std::string>& members) {
    return QMProjectGroup{idOf(name), name, open, ids(members)};
}

inline std::string names(const std::vector<QMUUID>& list) {
    std::string out;
    for (const auto& id : list) out += (out.empty() ? "" : " ") + nameOf(id);
    return out;
}

// "P1 P2 | G1: P3 P4 | G2-: P5" — a closed group is marked with "-".
inline std::string describe(const QMSidebarLayout& layout) {
    std::string out = names(layout.ungroupedIDs);
    for (const auto& g : layout.groups) {
        out += " | " + g.name + (g.isExpanded ? "" : "-") + ":";
        if (!g.projectIDs.empty()) out += " " + names(g.projectIDs);
    }
    return out;
}

// "P1 P2 G1 P3@G1" — project rows shown in a group carry "@group".
inline std::string describe(const std::vector<QMSidebarItem>& rows) {
    std::string out;
    for (const auto& row : rows) {
        if (!out.empty()) out += " ";
        out += nameOf(row.id());
        if (const auto* p = std::get_if<QMSidebarItem::Project>(&row.value); p && p->groupID)
            out += "@" + nameOf(*p->groupID);
    }
    return out;
}

}  // namespace sidebartest

// Readable failure messages.
inline void PrintTo(const QMSidebarLayout& layout, std::ostream* os) {
    *os << "v" << layout.version << " [" << sidebartest::describe(layout) << "] favourites ["
        << sidebartest::names(layout.favoriteIDs) << "]";
}
