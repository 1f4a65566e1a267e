#pragma once

#include "Core/Json.hpp"

#include <functional>
#include <string>
#include <vector>

// A named group of projects in the sidebar, shown like a folder. It refers to
// projects only by id.
struct QMProjectGroup {
    QMUUID id;
    std::string name;
    bool isExpanded = true;          // the group's projects are shown under its row
    std::vector<QMUUID> projectIDs;  // the projects filed in the group, in order

    bool operator==(const QMProjectGroup&) const = default;
};

QM_JSON_FIELDS(QMProjectGroup, QM_FIELD(QMProjectGroup, id), QM_FIELD(QMProjectGroup, name),
               QM_FIELD(QMProjectGroup, isExpanded), QM_FIELD(QMProjectGroup, projectIDs))

template <>
struct std::hash<QMProjectGroup> {
    std::size_t operator()(const QMProjectGroup& group) const noexcept;
};
