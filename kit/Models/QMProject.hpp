#pragma once

#include "Core/Json.hpp"
#include "Models/QMDomain.hpp"
#include "Models/Env/QMEnvironmentVariable.hpp"
#include "Models/QMServerLaunchOptions.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// One project: a folder holding a Vapor server package, with everything the
// system remembers about it. A plain value: change a copy, then store it again.
struct QMProject {
    QMUUID id;
    std::string name;
    std::filesystem::path path;          // the project folder
    std::optional<QMData> bookmarkData;  // made by the application; opaque here
    std::optional<std::string> swiftVersion;  // mirrored in the folder's .swift-version
    std::int64_t port = 0;
    std::optional<QMUUID> databaseID;  // the linked database
    std::optional<QMUUID> redisID;     // the linked Redis database
    std::optional<QMDomain> domain;
    std::vector<QMEnvironmentVariable> environmentVariables;
    QMDate createdAt;
    std::optional<QMDate> lastOpenedAt;
    std::optional<bool> autoStartServerAtLogin;
    std::optional<QMServerLaunchOptions> launchOptions;  // none: the default options
    std::optional<bool> restartsOnFileChange;
    std::optional<std::string> publishedSubdomain;
    std::optional<QMDate> lastDeployedAt;

    bool operator==(const QMProject&) const = default;

    bool runsServerAtLogin() const { return autoStartServerAtLogin.value_or(false); }
    bool rebuildsOnFileChange() const { return restartsOnFileChange.value_or(false); }
    bool isPublished() const { return publishedSubdomain && !publishedSubdomain->empty(); }
    QMServerLaunchOptions serverLaunchOptions() const {
        return launchOptions.value_or(QMServerLaunchOptions::defaultOptions());
    }

    // The URL at which a browser opens `path` of the running project: through
    // the domain when .test routing is in force and the project has one, else
    // http://localhost:<port>. The root path gives the bare base address.
    // None when the text is not a valid URL.
    std::optional<std::string> browserURL(const std::string& path, bool testRoutingEnabled) const;

    // The short address shown for the project: the domain's host name when
    // routing is in force and there is a domain, else "localhost:<port>".
    std::string browserAddress(bool testRoutingEnabled) const;
};

QM_JSON_FIELDS(QMProject, QM_FIELD(QMProject, id), QM_FIELD(QMProject, name), QM_FIELD(QMProject, path),
               QM_FIELD(QMProject, bookmarkData), QM_FIELD(QMProject, swiftVersion), QM_FIELD(QMProject, port),
               QM_FIELD(QMProject, databaseID), QM_FIELD(QMProject, redisID), QM_FIELD(QMProject, domain),
               QM_FIELD(QMProject, environmentVariables), QM_FIELD(QMProject, createdAt),
               QM_FIELD(QMProject, lastOpenedAt), QM_FIELD(QMProject, autoStartServerAtLogin),
               QM_FIELD(QMProject, launchOptions), QM_FIELD(QMProject, restartsOnFileChange),
               QM_FIELD(QMProject, publishedSubdomain), QM_FIELD(QMProject, lastDeployedAt))
