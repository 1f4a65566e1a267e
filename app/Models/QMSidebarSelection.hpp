/*
 * Identifies the selected sidebar row as a small value that can be copied, compared, ordered and
 * hashed, so it can be a key in ordered and unordered containers. The factory functions pair a
 * case with its project ID, and equality, ordering and hashing read that ID only for the project
 * case, which keeps the three consistent.
 */
#pragma once

// One selected row of the sidebar: a fixed destination or a project.

#include "Core/QMUUID.hpp"

#include <compare>
#include <cstddef>
#include <functional>
#include <optional>

struct QMSidebarSelection {
    // Cases in declaration order; the position is part of the hash.
    enum class Case { services, backups, routing, mail, nimbrost, project };

    Case kind = Case::services;
    QMUUID projectID;  // `project` only

    static QMSidebarSelection services() { return {Case::services, {}}; }
    static QMSidebarSelection backups() { return {Case::backups, {}}; }
    static QMSidebarSelection routing() { return {Case::routing, {}}; }
    static QMSidebarSelection mail() { return {Case::mail, {}}; }
    static QMSidebarSelection nimbrost() { return {Case::nimbrost, {}}; }
    static QMSidebarSelection project(const QMUUID& id) { return {Case::project, id}; }

    bool isDestination() const { return kind != Case::project; }
    std::optional<QMUUID> projectIDIfProject() const {
        if (kind == Case::project) return projectID;
        return std::nullopt;
    }

    bool operator==(const QMSidebarSelection& other) const {
        return kind == other.kind && (kind != Case::project || projectID == other.projectID);
    }
    std::strong_ordering operator<=>(const QMSidebarSelection& other) const {
        // The case decides first, so fixed destinations sort in declaration order ahead of every
        // project; two projects then sort by ID.
        if (auto order = kind <=> other.kind; order != 0) return order;
        if (kind != Case::project) return std::strong_ordering::equal;
        return projectID <=> other.projectID;
    }
};

template <>
struct std::hash<QMSidebarSelection> {
    std::size_t operator()(const QMSidebarSelection& s) const noexcept {
        std::size_t h = static_cast<std::size_t>(s.kind);
        // Has to ignore projectID wherever operator== does, or equal destinations could hash
        // differently.
        if (s.kind == QMSidebarSelection::Case::project) h = h * 31 + std::hash<QMUUID>{}(s.projectID);
        return h;
    }
};
