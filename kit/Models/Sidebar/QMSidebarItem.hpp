#pragma once

// One row of the sidebar's flat list: a group, or a project shown ungrouped or
// inside a group. Rows are made from a layout and the current projects and
// turned back into a layout after a drag; they are never stored or sent.

#include "Models/QMProject.hpp"
#include "Models/Sidebar/QMProjectGroup.hpp"

#include <optional>
#include <variant>

struct QMSidebarItem {
    struct Group {
        static constexpr std::string_view caseName = "group";
        QMProjectGroup _0;
        bool operator==(const Group&) const = default;
    };
    struct Project {
        static constexpr std::string_view caseName = "project";
        QMProject _0;
        std::optional<QMUUID> groupID;  // the group the row is shown in; none when ungrouped
        bool operator==(const Project&) const = default;
    };
    using Variant = std::variant<Group, Project>;
    Variant value;

    static QMSidebarItem group(QMProjectGroup group) { return QMSidebarItem{Group{std::move(group)}}; }
    static QMSidebarItem project(QMProject project, std::optional<QMUUID> groupID = std::nullopt) {
        return QMSidebarItem{Project{std::move(project), groupID}};
    }

    // The group's id for a group row, the project's id for a project row.
    QMUUID id() const;
    bool isGroup() const { return std::holds_alternative<Group>(value); }

    bool operator==(const QMSidebarItem&) const = default;
};
