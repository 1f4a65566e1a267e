/*
 * Defines the closed set of things the daemon can send back, as one variant with a struct per
 * case. The static factories wrap a payload in its case, and the two accessors at the end pick out
 * a failure or an event without the caller naming the variant. Errors travel inside a result as an
 * ordinary case rather than as a separate kind of message. The macros after the type name each
 * payload member for the JSON coding.
 */
#pragma once

// The answer to one command, a failure, or an event pushed to a subscriber.
// Each case is a small struct whose members are the payloads, named by label
// (or `_0`); every payload is required.

#include "Core/Json.hpp"
#include "Protocol/QMProtocolCoding.hpp"
#include "Models/QMDatabase.hpp"
#include "Models/QMDomain.hpp"
#include "Models/QMLogEntry.hpp"
#include "Models/Env/QMEnvironmentVariable.hpp"
#include "Models/QMMailMessage.hpp"
#include "Models/QMProject.hpp"
#include "Models/QMServer.hpp"
#include "Protocol/QMDaemonError.hpp"
#include "Protocol/QMEvent.hpp"
#include "Protocol/QMFullStatus.hpp"
#include "Protocol/QMHealthReport.hpp"
#include "Protocol/QMMailStatus.hpp"
#include "Protocol/Records/QMMigrationReport.hpp"

#include "Core/QMDate.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// An aggregate around the variant, so the factories can write QMDaemonResult{Case{...}} and let
// the case's type select the alternative. A new case needs its struct, a place in Variant and, if
// it has members, a field entry below.
struct QMDaemonResult {
    // Has no members and therefore no field entry below.
    struct Ok {
        static constexpr std::string_view caseName = "ok";
    };
    struct Projects {
        static constexpr std::string_view caseName = "projects";
        // An empty list is still this case; it is not turned into a failure or into Ok.
        std::vector<QMProject> _0;
    };
    struct Project {
        static constexpr std::string_view caseName = "project";
        QMProject _0;
    };
    struct Databases {
        static constexpr std::string_view caseName = "databases";
        std::vector<QMDatabase> _0;
    };
    struct Database {
        static constexpr std::string_view caseName = "database";
        QMDatabase _0;
    };
    struct Server {
        static constexpr std::string_view caseName = "server";
        QMServer _0;
    };
    struct Domain {
        static constexpr std::string_view caseName = "domain";
        QMDomain _0;
    };
    struct EnvVars {
        static constexpr std::string_view caseName = "envVars";
        std::vector<QMEnvironmentVariable> _0;
    };
    // Console lines, oldest first, and the time each was read, one for each
    // line ("times"; older daemons send none, and older windows ignore them).
    struct LogLines {
        static constexpr std::string_view caseName = "logLines";
        std::vector<std::string> _0;
        // None means that no times were given, which differs from an empty list. A reader must
        // check for it before pairing times with lines.
        std::optional<std::vector<QMDate>> times;
    };
    // Request-log entries, oldest first.
    struct RequestLog {
        // Comes last in Variant although it is declared here, so select cases by type and do not
        // rely on the variant's index matching the order of the structs.
        static constexpr std::string_view caseName = "requestLog";
        std::vector<QMLogEntry> _0;
    };
    struct Mail {
        static constexpr std::string_view caseName = "mail";
        std::vector<QMMailMessage> _0;
    };
    struct MailStatus {
        static constexpr std::string_view caseName = "mailStatus";
        QMMailStatus _0;
    };
    struct BuildFolderCleaned {
        static constexpr std::string_view caseName = "buildFolderCleaned";
        // Named by label, unlike the _0 payloads, so its field entry below uses this name. It
        // starts at zero so that a default-constructed case holds a defined number.
        std::int64_t freedBytes = 0;
    };
    struct MigrationImported {
        static constexpr std::string_view caseName = "migrationImported";
        QMMigrationReport _0;
    };
    struct Status {
        static constexpr std::string_view caseName = "status";
        // encodeStatusResponse writes this case by hand as {"status":{"_0":...}}. Renaming this
        // member or adding another means changing that function too, or its bytes no longer match
        // those of encodeResponse.
        QMFullStatus _0;
    };
    struct Health {
        static constexpr std::string_view caseName = "health";
        QMHealthReport _0;
    };
    struct Event {
        static constexpr std::string_view caseName = "event";
        // An event uses the same envelope as a reply, so a receiver tests for this case, for
        // example with eventValue(), before it treats a message as an answer.
        QMEvent _0;
    };
    // The daemon's version and build fingerprint.
    struct Pong {
        static constexpr std::string_view caseName = "pong";
        std::string version;
        std::string build;
    };
    struct Failure {
        static constexpr std::string_view caseName = "failure";
        // Carries the whole error, so the receiver can switch on its case as well as show its
        // text. A default-constructed Failure holds DaemonUnavailable, the error's own default.
        QMDaemonError _0;
    };

    using Variant = std::variant<Ok, Projects, Project, Databases, Database, Server, Domain, EnvVars, LogLines, Mail,
                                 MailStatus, BuildFolderCleaned, MigrationImported, Status, Health, Event, Pong,
                                 Failure, RequestLog>;
    // Default construction gives Ok, the first alternative, so a result that was never filled in
    // looks like a success.
    Variant value;

    // The factories take their payloads by value and move them into the case. A caller that is
    // done with a large list should pass it with std::move, or the list is copied once at the
    // call.
    static QMDaemonResult ok() { return QMDaemonResult{Ok{}}; }
    static QMDaemonResult projects(std::vector<QMProject> list) { return QMDaemonResult{Projects{std::move(list)}}; }
    static QMDaemonResult project(QMProject p) { return QMDaemonResult{Project{std::move(p)}}; }
    static QMDaemonResult databases(std::vector<QMDatabase> list) {
        return QMDaemonResult{Databases{std::move(list)}};
    }
    static QMDaemonResult database(QMDatabase d) { return QMDaemonResult{Database{std::move(d)}}; }
    static QMDaemonResult server(QMServer s) { return QMDaemonResult{Server{std::move(s)}}; }
    static QMDaemonResult domain(QMDomain d) { return QMDaemonResult{Domain{std::move(d)}}; }
    static QMDaemonResult envVars(std::vector<QMEnvironmentVariable> list) {
        return QMDaemonResult{EnvVars{std::move(list)}};
    }
    // With the times left out the case holds none. When they are given, the caller must supply one
    // for each line in the same order: two lines need two times, and the lengths are not compared
    // here.
    static QMDaemonResult logLines(std::vector<std::string> lines,
                                   std::optional<std::vector<QMDate>> times = std::nullopt) {
        return QMDaemonResult{LogLines{std::move(lines), std::move(times)}};
    }
    static QMDaemonResult requestLog(std::vector<QMLogEntry> entries) {
        return QMDaemonResult{RequestLog{std::move(entries)}};
    }
    static QMDaemonResult mail(std::vector<QMMailMessage> messages) {
        return QMDaemonResult{Mail{std::move(messages)}};
    }
    static QMDaemonResult mailStatus(QMMailStatus status) { return QMDaemonResult{MailStatus{std::move(status)}}; }
    static QMDaemonResult buildFolderCleaned(std::int64_t freedBytes) {
        return QMDaemonResult{BuildFolderCleaned{freedBytes}};
    }
    static QMDaemonResult migrationImported(QMMigrationReport report) {
        return QMDaemonResult{MigrationImported{std::move(report)}};
    }
    // Takes over or copies a full status. To send one that must stay where it is,
    // encodeStatusResponse writes the frame from a reference instead.
    static QMDaemonResult status(QMFullStatus status) { return QMDaemonResult{Status{std::move(status)}}; }
    static QMDaemonResult health(QMHealthReport report) { return QMDaemonResult{Health{std::move(report)}}; }
    static QMDaemonResult event(QMEvent e) { return QMDaemonResult{Event{std::move(e)}}; }
    // Both arguments are strings, so swapping them still compiles; the version comes first, then
    // the build.
    static QMDaemonResult pong(std::string version, std::string build) {
        return QMDaemonResult{Pong{std::move(version), std::move(build)}};
    }
    // Takes a QMDaemonError only; pass any other exception through QMDaemonError::wrapping first.
    static QMDaemonResult failure(QMDaemonError error) { return QMDaemonResult{Failure{std::move(error)}}; }

    // The carried error when this is `failure`, else none.
    const QMDaemonError* failureError() const {
        // get_if returns null for another case instead of throwing. The pointer handed out leads
        // into this result, so it must not outlive the result or a change of its value.
        auto f = std::get_if<Failure>(&value);
        return f ? &f->_0 : nullptr;
    }
    // The carried event when this is `event`, else none.
    const QMEvent* eventValue() const {
        // Works as failureError does, with the same limit on how long the pointer is valid.
        auto e = std::get_if<Event>(&value);
        return e ? &e->_0 : nullptr;
    }
};

// Each entry must name every member of its struct that is to be coded, so LogLines and Pong name
// two. A member added to a case needs its QM_FIELD here as well.
QM_JSON_FIELDS(QMDaemonResult::Projects, QM_FIELD(QMDaemonResult::Projects, _0))
QM_JSON_FIELDS(QMDaemonResult::Project, QM_FIELD(QMDaemonResult::Project, _0))
QM_JSON_FIELDS(QMDaemonResult::Databases, QM_FIELD(QMDaemonResult::Databases, _0))
QM_JSON_FIELDS(QMDaemonResult::Database, QM_FIELD(QMDaemonResult::Database, _0))
QM_JSON_FIELDS(QMDaemonResult::Server, QM_FIELD(QMDaemonResult::Server, _0))
QM_JSON_FIELDS(QMDaemonResult::Domain, QM_FIELD(QMDaemonResult::Domain, _0))
QM_JSON_FIELDS(QMDaemonResult::EnvVars, QM_FIELD(QMDaemonResult::EnvVars, _0))
QM_JSON_FIELDS(QMDaemonResult::LogLines, QM_FIELD(QMDaemonResult::LogLines, _0),
               QM_FIELD(QMDaemonResult::LogLines, times))
QM_JSON_FIELDS(QMDaemonResult::RequestLog, QM_FIELD(QMDaemonResult::RequestLog, _0))
QM_JSON_FIELDS(QMDaemonResult::Mail, QM_FIELD(QMDaemonResult::Mail, _0))
QM_JSON_FIELDS(QMDaemonResult::MailStatus, QM_FIELD(QMDaemonResult::MailStatus, _0))
QM_JSON_FIELDS(QMDaemonResult::BuildFolderCleaned, QM_FIELD(QMDaemonResult::BuildFolderCleaned, freedBytes))
QM_JSON_FIELDS(QMDaemonResult::MigrationImported, QM_FIELD(QMDaemonResult::MigrationImported, _0))
QM_JSON_FIELDS(QMDaemonResult::Status, QM_FIELD(QMDaemonResult::Status, _0))
QM_JSON_FIELDS(QMDaemonResult::Health, QM_FIELD(QMDaemonResult::Health, _0))
QM_JSON_FIELDS(QMDaemonResult::Event, QM_FIELD(QMDaemonResult::Event, _0))
QM_JSON_FIELDS(QMDaemonResult::Pong, QM_FIELD(QMDaemonResult::Pong, version), QM_FIELD(QMDaemonResult::Pong, build))
QM_JSON_FIELDS(QMDaemonResult::Failure, QM_FIELD(QMDaemonResult::Failure, _0))

QM_PROTOCOL_CODER(QMDaemonResult)
