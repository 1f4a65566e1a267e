/*
 * Defines an exception that is a closed set of cases, each a small struct with at most one
 * payload, held in a variant. The static factories build a case and hand it to the one constructor
 * that does the work, which stores it and derives the message from it. Callers can then show the
 * text or branch on the case, and equality looks at the case and payload alone. The macros at the
 * end tie the payload structs and the error to the protocol's JSON coding.
 */
#pragma once

// The one error that crosses the daemon socket. Every case has a fixed
// user-facing text (what()); the case and its payload stay available for
// callers that switch on them (`std::get_if<QMDaemonError::PortInUse>(&e.value)`).

#include "Core/Json.hpp"
#include "Protocol/QMProtocolCoding.hpp"

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <variant>

// A new case needs its struct, an entry in Variant and a sentence in the constructor's visitor,
// plus a JSON field entry if it has a payload.
class QMDaemonError : public std::exception {
public:
    struct DaemonUnavailable {
        static constexpr std::string_view caseName = "daemonUnavailable";
        // The variant's own comparison needs an operator== on every alternative, so each case
        // defaults one. With no members, two values of this case are always equal.
        bool operator==(const DaemonUnavailable&) const = default;
    };
    struct NotConnected {
        static constexpr std::string_view caseName = "notConnected";
        bool operator==(const NotConnected&) const = default;
    };
    struct InvalidResponse {
        static constexpr std::string_view caseName = "invalidResponse";
        bool operator==(const InvalidResponse&) const = default;
    };
    struct Timeout {
        static constexpr std::string_view caseName = "timeout";
        bool operator==(const Timeout&) const = default;
    };
    struct ProjectNotFound {
        static constexpr std::string_view caseName = "projectNotFound";
        std::string _0;  // the text naming the project
        // Compares the payload too: two errors of this case with different texts are not equal.
        bool operator==(const ProjectNotFound&) const = default;
    };
    struct DatabaseNotFound {
        static constexpr std::string_view caseName = "databaseNotFound";
        std::string _0;  // the text naming the database
        bool operator==(const DatabaseNotFound&) const = default;
    };
    struct InvalidProjectPath {
        static constexpr std::string_view caseName = "invalidProjectPath";
        std::string _0;  // the folder path
        bool operator==(const InvalidProjectPath&) const = default;
    };
    struct PortInUse {
        static constexpr std::string_view caseName = "portInUse";
        // The initialiser keeps a default-constructed case from holding an indeterminate number.
        std::int64_t _0 = 0;  // the port
        bool operator==(const PortInUse&) const = default;
    };
    struct InsufficientPermissions {
        static constexpr std::string_view caseName = "insufficientPermissions";
        bool operator==(const InsufficientPermissions&) const = default;
    };
    struct RequiresInteractiveSession {
        static constexpr std::string_view caseName = "requiresInteractiveSession";
        std::string _0;  // the explanation
        bool operator==(const RequiresInteractiveSession&) const = default;
    };
    struct OperationFailed {
        static constexpr std::string_view caseName = "operationFailed";
        // Shown to the user exactly as given, with nothing put around it, so it must read as a
        // full sentence by itself.
        std::string _0;  // the whole message
        bool operator==(const OperationFailed&) const = default;
    };

    using Variant = std::variant<DaemonUnavailable, NotConnected, InvalidResponse, Timeout, ProjectNotFound,
                                 DatabaseNotFound, InvalidProjectPath, PortInUse, InsufficientPermissions,
                                 RequiresInteractiveSession, OperationFailed>;

    // Set once on construction; what() is computed from it then.
    Variant value;

    // An empty Variant{} holds its first alternative, so a default-constructed error is
    // DaemonUnavailable. Changing which case comes first in Variant changes this default.
    QMDaemonError() : QMDaemonError(Variant{}) {}
    // Explicit, so a bare variant does not turn into an error unnoticed; the factories below name
    // the type for the same conversion.
    explicit QMDaemonError(Variant v);

    // The factories are the short way to build an error, as in throw QMDaemonError::timeout().
    // Text payloads are taken by value and moved along, so a temporary string is not copied on its
    // way into the case.
    static QMDaemonError daemonUnavailable() { return QMDaemonError(DaemonUnavailable{}); }
    static QMDaemonError notConnected() { return QMDaemonError(NotConnected{}); }
    static QMDaemonError invalidResponse() { return QMDaemonError(InvalidResponse{}); }
    static QMDaemonError timeout() { return QMDaemonError(Timeout{}); }
    static QMDaemonError projectNotFound(std::string text) { return QMDaemonError(ProjectNotFound{std::move(text)}); }
    static QMDaemonError databaseNotFound(std::string text) {
        return QMDaemonError(DatabaseNotFound{std::move(text)});
    }
    static QMDaemonError invalidProjectPath(std::string path) {
        return QMDaemonError(InvalidProjectPath{std::move(path)});
    }
    static QMDaemonError portInUse(std::int64_t port) { return QMDaemonError(PortInUse{port}); }
    static QMDaemonError insufficientPermissions() { return QMDaemonError(InsufficientPermissions{}); }
    static QMDaemonError requiresInteractiveSession(std::string explanation) {
        return QMDaemonError(RequiresInteractiveSession{std::move(explanation)});
    }
    // Also the form that wrapping gives to foreign exceptions and that the framing code throws for
    // an oversized frame.
    static QMDaemonError operationFailed(std::string message) {
        return QMDaemonError(OperationFailed{std::move(message)});
    }

    // Any error as it travels: a QMDaemonError unchanged, anything else as
    // operationFailed with its description.
    static QMDaemonError wrapping(const std::exception& error);

    // The user-facing text of the case, with its payload put in.
    const std::string& description() const { return message_; }
    // The pointer belongs to this object's string and is valid only while the error lives; copy
    // the text to keep it longer.
    const char* what() const noexcept override { return message_.c_str(); }

    // The message is left out because it follows from value: equal cases with equal payloads have
    // equal texts.
    bool operator==(const QMDaemonError& other) const { return value == other.value; }

private:
    // Must stay declared after value, because the constructor computes it from value and members
    // are initialised in declaration order. Assigning to value later does not refresh this text.
    std::string message_;
};

// Only the six cases with a payload are listed; the other five have no member to name.
QM_JSON_FIELDS(QMDaemonError::ProjectNotFound, QM_FIELD(QMDaemonError::ProjectNotFound, _0))
QM_JSON_FIELDS(QMDaemonError::DatabaseNotFound, QM_FIELD(QMDaemonError::DatabaseNotFound, _0))
QM_JSON_FIELDS(QMDaemonError::InvalidProjectPath, QM_FIELD(QMDaemonError::InvalidProjectPath, _0))
QM_JSON_FIELDS(QMDaemonError::PortInUse, QM_FIELD(QMDaemonError::PortInUse, _0))
QM_JSON_FIELDS(QMDaemonError::RequiresInteractiveSession, QM_FIELD(QMDaemonError::RequiresInteractiveSession, _0))
QM_JSON_FIELDS(QMDaemonError::OperationFailed, QM_FIELD(QMDaemonError::OperationFailed, _0))

QM_PROTOCOL_CODER(QMDaemonError)
