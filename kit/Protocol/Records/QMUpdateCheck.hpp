#pragma once

// The outcome of one package-update check of a project, and the package
// changes it found.

#include "Core/Json.hpp"
#include "Core/QMDate.hpp"

#include <optional>
#include <string>
#include <vector>

struct QMAvailableUpdate {
    enum class Kind { update, added, removed };

    std::string identity;             // package identity, lower case
    std::optional<std::string> from;  // version before; absent for an addition
    std::optional<std::string> to;    // version after; absent for a removal
    Kind kind = Kind::update;

    bool operator==(const QMAvailableUpdate&) const = default;
};

struct QMUpdateCheck {
    QMDate checkedAt{};
    std::vector<QMAvailableUpdate> updates;  // empty when up to date or failed
    std::optional<std::string> failure;      // absent on success

    bool operator==(const QMUpdateCheck&) const = default;
};

QM_JSON_ENUM(QMAvailableUpdate::Kind, {QMAvailableUpdate::Kind::update, "update"},
             {QMAvailableUpdate::Kind::added, "added"}, {QMAvailableUpdate::Kind::removed, "removed"})
QM_JSON_FIELDS(QMAvailableUpdate, QM_FIELD(QMAvailableUpdate, identity), QM_FIELD(QMAvailableUpdate, from),
               QM_FIELD(QMAvailableUpdate, to), QM_FIELD(QMAvailableUpdate, kind))
QM_JSON_FIELDS(QMUpdateCheck, QM_FIELD(QMUpdateCheck, checkedAt), QM_FIELD(QMUpdateCheck, updates),
               QM_FIELD(QMUpdateCheck, failure))
