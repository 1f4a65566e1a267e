#pragma once

// The tabs of a project's detail, in tab order, with their labels and symbols.

#include <QString>

#include <array>
#include <optional>
#include <string_view>

struct QMDetailTab {
    enum Case { overview, routes, logs, databases, environment, domains };
    Case value = overview;

    static constexpr std::array<Case, 6> allCases{overview, routes, logs, databases, environment, domains};

    // None for any text but the six raw values.
    static std::optional<QMDetailTab> fromRawValue(std::string_view raw);
    std::string_view rawValue() const;
    QString label() const;
    QString systemImage() const;

    bool operator==(const QMDetailTab&) const = default;
};
