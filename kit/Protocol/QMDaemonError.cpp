/*
 * Turns each error case into its user-facing sentence and converts foreign exceptions into this
 * error type. The constructor visits the stored case once with Describe and keeps the text, so
 * later calls to what() only read a finished string.
 */
#include "QMDaemonError.hpp"

#include <type_traits>

namespace {

// Needs one overload per alternative of the variant: std::visit does not compile while a case is
// left out, so a new case needs its sentence here.
struct Describe {
    std::string operator()(const QMDaemonError::DaemonUnavailable&) const {
        return "The Quillmere daemon isn't running. Start it with 'quillmere daemon start'.";
    }
    std::string operator()(const QMDaemonError::NotConnected&) const {
        return "Not connected to the Quillmere daemon.";
    }
    std::string operator()(const QMDaemonError::InvalidResponse&) const {
        return "Received a malformed response from the daemon.";
    }
    std::string operator()(const QMDaemonError::Timeout&) const { return "The operation timed out."; }
    std::string operator()(const QMDaemonError::ProjectNotFound& c) const {
        return "No project matching '" + c._0 + "'.";
    }
    std::string operator()(const QMDaemonError::DatabaseNotFound& c) const {
        return "No database matching '" + c._0 + "'.";
    }
    std::string operator()(const QMDaemonError::InvalidProjectPath& c) const {
        return "'" + c._0 + "' is not a valid Vapor project.";
    }
    // PortInUse{8080} gives "Port 8080 is already in use."
    std::string operator()(const QMDaemonError::PortInUse& c) const {
        return "Port " + std::to_string(c._0) + " is already in use.";
    }
    std::string operator()(const QMDaemonError::InsufficientPermissions&) const {
        return "This operation requires elevated privileges.";
    }
    std::string operator()(const QMDaemonError::RequiresInteractiveSession& c) const {
        return "This operation needs an interactive session: " + c._0;
    }
    // The payload is the whole text, so wrapping a foreign exception keeps its wording.
    std::string operator()(const QMDaemonError::OperationFailed& c) const { return c._0; }
};

}  // namespace

// Members are initialised in declaration order, so value is filled before the visit reads it. The
// visit must use value, since v has been moved from by then.
QMDaemonError::QMDaemonError(Variant v) : value(std::move(v)), message_(std::visit(Describe{}, value)) {}

// The cast looks at the dynamic type, so a QMDaemonError caught as std::exception keeps its case
// and payload. A std::runtime_error("disk full") becomes OperationFailed{"disk full"}.
QMDaemonError QMDaemonError::wrapping(const std::exception& error) {
    if (auto daemonError = dynamic_cast<const QMDaemonError*>(&error)) return *daemonError;
    return operationFailed(error.what());
}

QM_PROTOCOL_CODER_DEFINITION(QMDaemonError)
