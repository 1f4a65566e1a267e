#pragma once

// What the hosting service says about a published project's site.

#include <optional>
#include <string>

struct QMPublishedSiteState {
    enum class Case { failed, live, building, notDeployed, notFound, unknown };

    static QMPublishedSiteState failed(std::optional<std::string> message) { return {Case::failed, std::move(message)}; }
    static QMPublishedSiteState live() { return {Case::live, std::nullopt}; }
    static QMPublishedSiteState building() { return {Case::building, std::nullopt}; }
    static QMPublishedSiteState notDeployed() { return {Case::notDeployed, std::nullopt}; }
    static QMPublishedSiteState notFound() { return {Case::notFound, std::nullopt}; }
    static QMPublishedSiteState unknown() { return {Case::unknown, std::nullopt}; }

    Case kind = Case::unknown;
    // The service's error message (failed only).
    std::optional<std::string> failureMessage;

    // "Failed", "Live", "Deploying", "Not deployed", "Not on Nimbrost", "Status unavailable".
    std::string label() const;

    bool operator==(const QMPublishedSiteState&) const = default;
};
