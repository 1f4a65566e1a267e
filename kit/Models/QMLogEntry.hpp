#pragma once

#include "Core/Json.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

// A request method of the request log. Read from text by exact, case-sensitive
// match of the seven upper-case texts; anything else is no method.
enum class QMHTTPMethod { get, post, put, patch, delete_, head, options };

QM_JSON_ENUM(QMHTTPMethod, {QMHTTPMethod::get, "GET"}, {QMHTTPMethod::post, "POST"}, {QMHTTPMethod::put, "PUT"},
             {QMHTTPMethod::patch, "PATCH"}, {QMHTTPMethod::delete_, "DELETE"}, {QMHTTPMethod::head, "HEAD"},
             {QMHTTPMethod::options, "OPTIONS"})

// Which producer made a request-log entry.
enum class QMLogSource { proxy, console };

QM_JSON_ENUM(QMLogSource, {QMLogSource::proxy, "proxy"}, {QMLogSource::console, "console"})

// The class of a status code; computed, never stored.
enum class QMStatusCategory { success, redirect, clientError, serverError, unknown };

QM_JSON_ENUM(QMStatusCategory, {QMStatusCategory::success, "success"}, {QMStatusCategory::redirect, "redirect"},
             {QMStatusCategory::clientError, "clientError"}, {QMStatusCategory::serverError, "serverError"},
             {QMStatusCategory::unknown, "unknown"})

namespace qm {
inline constexpr std::array<QMHTTPMethod, 7> allHTTPMethods{
    QMHTTPMethod::get,    QMHTTPMethod::post, QMHTTPMethod::put,    QMHTTPMethod::patch,
    QMHTTPMethod::delete_, QMHTTPMethod::head, QMHTTPMethod::options};
}

// One HTTP request that a project's server handled, as the reverse proxy or
// the console parser saw it.
struct QMLogEntry {
    QMUUID id;
    QMDate timestamp;
    QMHTTPMethod method = QMHTTPMethod::get;
    std::string path;
    std::int64_t statusCode = 0;  // 0 when no status is known
    double duration = 0;          // seconds
    QMUUID projectID;
    std::optional<std::map<std::string, std::string>> requestHeaders;
    std::optional<std::int64_t> responseSize;  // the declared Content-Length
    std::optional<std::string> errorMessage;
    std::optional<QMLogSource> source;

    bool operator==(const QMLogEntry&) const = default;

    QMStatusCategory statusCategory() const {
        if (statusCode >= 200 && statusCode <= 299) return QMStatusCategory::success;
        if (statusCode >= 300 && statusCode <= 399) return QMStatusCategory::redirect;
        if (statusCode >= 400 && statusCode <= 499) return QMStatusCategory::clientError;
        if (statusCode >= 500 && statusCode <= 599) return QMStatusCategory::serverError;
        return QMStatusCategory::unknown;
    }
};

QM_JSON_FIELDS(QMLogEntry, QM_FIELD(QMLogEntry, id), QM_FIELD(QMLogEntry, timestamp), QM_FIELD(QMLogEntry, method),
               QM_FIELD(QMLogEntry, path), QM_FIELD(QMLogEntry, statusCode), QM_FIELD(QMLogEntry, duration),
               QM_FIELD(QMLogEntry, projectID), QM_FIELD(QMLogEntry, requestHeaders),
               QM_FIELD(QMLogEntry, responseSize), QM_FIELD(QMLogEntry, errorMessage),
               QM_FIELD(QMLogEntry, source))
