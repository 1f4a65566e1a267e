/*
 * Builds the exception that engine and database operations throw. Each factory picks a kind,
 * composes the sentence for the user in description_ and keeps the raw parts it was made from in
 * fields of their own, so a caller can show what() or branch on kind() and read the parts. A field
 * that a factory leaves alone keeps its default, so type() reads postgresql on an error that
 * carries no type. Where a sentence is composed from an argument, that happens before the argument
 * is moved into its field.
 */
#include "Services/Databases/Engines/QMDatabaseError.hpp"

QMDatabaseError QMDatabaseError::commandFailed(std::string program, std::int32_t status,
                                               std::optional<std::string> detail) {
    QMDatabaseError error(Kind::commandFailed);
    // A line that names its program already ("initdb: error: ...") is not named twice.
    const bool named = detail && detail->starts_with(program + ":");
    // For "initdb" with the detail "no space" the text is "initdb: no space"; without a detail, or
    // with an empty one, and status 1 it is "initdb failed with exit code 1".
    error.description_ = detail && !detail->empty() ? (named ? *detail : program + ": " + *detail)
                                                    : program + " failed with exit code " + std::to_string(status);
    error.program_ = std::move(program);
    error.status_ = status;
    error.detail_ = std::move(detail);
    return error;
}

QMDatabaseError QMDatabaseError::serviceNotInstalled(QMDatabaseType type) {
    QMDatabaseError error(Kind::serviceNotInstalled);
    error.type_ = type;
    error.description_ =
        std::string(qm::displayName(type)) + " is not installed. Install it from Services in the sidebar.";
    return error;
}

QMDatabaseError QMDatabaseError::initializationFailed(QMDatabaseType type, std::string message) {
    QMDatabaseError error(Kind::initializationFailed);
    error.type_ = type;
    error.description_ = std::string(qm::displayName(type)) + " initialization failed: " + message;
    error.message_ = std::move(message);
    return error;
}

QMDatabaseError QMDatabaseError::clusterVersionMismatch(std::string onDisk, std::string binary) {
    QMDatabaseError error(Kind::clusterVersionMismatch);
    error.description_ = "The PostgreSQL data directory was created by version " + onDisk +
                         ", but the installed binary is version " + binary + ". Reinitialize the database for version " +
                         binary + " (this erases local databases) or reinstall PostgreSQL " + onDisk +
                         " from Services in the sidebar.";
    error.onDisk_ = std::move(onDisk);
    error.binary_ = std::move(binary);
    return error;
}

QMDatabaseError QMDatabaseError::invalidDatabaseName(std::string name) {
    QMDatabaseError error(Kind::invalidDatabaseName);
    error.description_ = "\"" + name + "\" is not a valid SQLite database name: use a relative name without \"..\".";
    error.message_ = std::move(name);
    return error;
}

// Has the same kind as invalidDatabaseName, so a caller that branches on kind() treats both alike.
// message_ holds the refused name, not the explanation.
QMDatabaseError QMDatabaseError::unusableName(std::string name, std::string description) {
    QMDatabaseError error(Kind::invalidDatabaseName);
    error.description_ = std::move(description);
    error.message_ = std::move(name);
    return error;
}

QMDatabaseError QMDatabaseError::stopFailed(QMDatabaseType type, std::string message) {
    QMDatabaseError error(Kind::stopFailed);
    error.type_ = type;
    // Copied first and moved after: the other order would copy a moved-from string.
    error.description_ = message;
    error.message_ = std::move(message);
    return error;
}
