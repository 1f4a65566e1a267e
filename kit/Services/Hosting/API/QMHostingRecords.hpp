#pragma once

// The records that the hosting service's REST API answers with. Member names
// are the field names; unknown members are ignored; a required member that is
// missing, null or of the wrong type fails the whole reply. The states the
// service may add later read as `unknown` instead of failing.

#include "Core/Json.hpp"
#include "Core/QMDate.hpp"
#include "Core/QMUUID.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class QMRuntimeStatus { ready, active, deploying, error, destroyed, unknown };
enum class QMDeploymentStatus { queued, building, releasing, succeeded, failed, unknown };
enum class QMHostingTier { static_, vapor, unknown };

namespace qm::hosting {
// True for succeeded and failed; unknown is not terminal.
bool isTerminal(QMDeploymentStatus status);
}  // namespace qm::hosting

struct QMHostingHealth {
    std::string status;
    std::string build;
    std::string sha;
    bool operator==(const QMHostingHealth&) const = default;
};

struct QMSubdomainAvailability {
    std::string subdomain;
    bool available = false;
    bool operator==(const QMSubdomainAvailability&) const = default;
};

struct QMSite {
    QMUUID id;
    std::string subdomain;
    std::optional<std::string> customDomain;
    QMHostingTier hostingTier = QMHostingTier::unknown;
    std::string url;
    bool isDomainVerified = false;
    std::optional<QMDate> lastPublished;
    std::optional<QMDate> createdAt;
    std::optional<std::string> liveURL;

    // The address to open or show: liveURL when present, else url.
    const std::string& openURL() const { return liveURL ? *liveURL : url; }
    bool operator==(const QMSite&) const = default;
};

struct QMRuntime {
    QMUUID id;
    std::string flyAppName;
    std::optional<std::string> flyMachineID;
    QMRuntimeStatus status = QMRuntimeStatus::unknown;
    std::optional<std::string> errorMessage;
    std::optional<std::string> siteSubdomain;
    std::optional<QMDate> createdAt;
    bool operator==(const QMRuntime&) const = default;
};

struct QMDeployAccepted {
    QMUUID deploymentID;
    QMDeploymentStatus status = QMDeploymentStatus::unknown;
    std::optional<std::string> url;
    std::optional<std::string> message;
    bool operator==(const QMDeployAccepted&) const = default;
};

struct QMDeploymentLogs {
    QMUUID deploymentID;
    QMDeploymentStatus status = QMDeploymentStatus::unknown;
    std::vector<std::string> lines;
    int nextCursor = 0;
    bool finished = false;
    std::optional<std::string> url;
    std::optional<std::string> errorMessage;
    bool operator==(const QMDeploymentLogs&) const = default;
};

struct QMGitConnection {
    bool connected = false;
    std::optional<std::string> repoFullName;
    std::optional<std::string> branch;
    std::optional<bool> autoDeploy;
    bool operator==(const QMGitConnection&) const = default;
};

// A deployment outcome (no request answers with it yet).
struct QMDeployResult {
    QMRuntimeStatus status = QMRuntimeStatus::unknown;
    std::optional<std::string> url;
    std::optional<std::string> message;
    bool operator==(const QMDeployResult&) const = default;
};

QM_JSON_ENUM(QMRuntimeStatus, {QMRuntimeStatus::ready, "ready"}, {QMRuntimeStatus::active, "active"},
             {QMRuntimeStatus::deploying, "deploying"}, {QMRuntimeStatus::error, "error"},
             {QMRuntimeStatus::destroyed, "destroyed"}, {QMRuntimeStatus::unknown, "unknown"})
QM_JSON_ENUM(QMDeploymentStatus, {QMDeploymentStatus::queued, "queued"}, {QMDeploymentStatus::building, "building"},
             {QMDeploymentStatus::releasing, "releasing"}, {QMDeploymentStatus::succeeded, "succeeded"},
             {QMDeploymentStatus::failed, "failed"}, {QMDeploymentStatus::unknown, "unknown"})
QM_JSON_ENUM(QMHostingTier, {QMHostingTier::static_, "static"}, {QMHostingTier::vapor, "vapor"},
             {QMHostingTier::unknown, "unknown"})

namespace qm::json {

// A text that names no case reads as `unknown`; anything but a text fails.
template <class E>
struct LenientEnumCoder {
    static Json encode(E v, const Context&) { return Json(std::string(toText(v))); }
    static E decode(const Json& j, const Context&) {
        if (!j.is_string()) throw typeMismatch("String", j);
        return fromText<E>(j.get_ref<const std::string&>()).value_or(E::unknown);
    }
};
template <>
struct Coder<QMRuntimeStatus> : LenientEnumCoder<QMRuntimeStatus> {};
template <>
struct Coder<QMDeploymentStatus> : LenientEnumCoder<QMDeploymentStatus> {};
template <>
struct Coder<QMHostingTier> : LenientEnumCoder<QMHostingTier> {};

}  // namespace qm::json

QM_JSON_FIELDS(QMHostingHealth, QM_FIELD(QMHostingHealth, status), QM_FIELD(QMHostingHealth, build),
               QM_FIELD(QMHostingHealth, sha))
QM_JSON_FIELDS(QMSubdomainAvailability, QM_FIELD(QMSubdomainAvailability, subdomain),
               QM_FIELD(QMSubdomainAvailability, available))
QM_JSON_FIELDS(QMSite, QM_FIELD(QMSite, id), QM_FIELD(QMSite, subdomain), QM_FIELD(QMSite, customDomain),
               QM_FIELD(QMSite, hostingTier), QM_FIELD(QMSite, url), QM_FIELD(QMSite, isDomainVerified),
               QM_FIELD(QMSite, lastPublished), QM_FIELD(QMSite, createdAt), QM_FIELD(QMSite, liveURL))
QM_JSON_FIELDS(QMRuntime, QM_FIELD(QMRuntime, id), QM_FIELD(QMRuntime, flyAppName),
               QM_FIELD(QMRuntime, flyMachineID), QM_FIELD(QMRuntime, status), QM_FIELD(QMRuntime, errorMessage),
               QM_FIELD(QMRuntime, siteSubdomain), QM_FIELD(QMRuntime, createdAt))
QM_JSON_FIELDS(QMDeployAccepted, QM_FIELD(QMDeployAccepted, deploymentID), QM_FIELD(QMDeployAccepted, status),
               QM_FIELD(QMDeployAccepted, url), QM_FIELD(QMDeployAccepted, message))
QM_JSON_FIELDS(QMDeploymentLogs, QM_FIELD(QMDeploymentLogs, deploymentID), QM_FIELD(QMDeploymentLogs, status),
               QM_FIELD(QMDeploymentLogs, lines), QM_FIELD(QMDeploymentLogs, nextCursor),
               QM_FIELD(QMDeploymentLogs, finished), QM_FIELD(QMDeploymentLogs, url),
               QM_FIELD(QMDeploymentLogs, errorMessage))
QM_JSON_FIELDS(QMGitConnection, QM_FIELD(QMGitConnection, connected), QM_FIELD(QMGitConnection, repoFullName),
               QM_FIELD(QMGitConnection, branch), QM_FIELD(QMGitConnection, autoDeploy))
QM_JSON_FIELDS(QMDeployResult, QM_FIELD(QMDeployResult, status), QM_FIELD(QMDeployResult, url),
               QM_FIELD(QMDeployResult, message))

namespace qm::hosting {

// A date of the hosting service: ISO 8601 text with or without a fraction of a
// second (zone Z or a signed offset), or a number of seconds since 1970.
// Anything else throws a dataCorrupted DecodingError "Unrecognized date format".
QMDate readDate(const qm::json::Json& j);

// The decoding context of the service's replies.
inline constexpr qm::json::Context replyContext{qm::json::Style::socket, &readDate};

// Decodes a reply body; any failure (not JSON, a missing member, a bad date)
// throws QMPublishError::invalidResponse.
template <class T>
T decodeReply(std::string_view body);

}  // namespace qm::hosting
