#pragma once

// Failures of the engine and database operations. `what()` is the text shown
// to the user and sent across the daemon socket.

#include "Models/QMDatabaseType.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

class QMDatabaseError : public std::exception {
public:
    enum class Kind { commandFailed, serviceNotInstalled, initializationFailed, clusterVersionMismatch, invalidDatabaseName,
                      stopFailed };

    // A program ended with a non-zero status; `detail` is its error line.
    static QMDatabaseError commandFailed(std::string program, std::int32_t status, std::optional<std::string> detail);
    static QMDatabaseError serviceNotInstalled(QMDatabaseType type);
    static QMDatabaseError initializationFailed(QMDatabaseType type, std::string message);
    static QMDatabaseError clusterVersionMismatch(std::string onDisk, std::string binary);
    // An SQLite name that would reach outside the SQLite folder.
    static QMDatabaseError invalidDatabaseName(std::string name);
    // A name the engine can't take as asked; `description` says why.
    static QMDatabaseError unusableName(std::string name, std::string description);
    // An engine did not stop cleanly: `message` says what became of it and of
    // its data.
    static QMDatabaseError stopFailed(QMDatabaseType type, std::string message);

    Kind kind() const { return kind_; }
    const std::string& program() const { return program_; }
    std::int32_t status() const { return status_; }
    const std::optional<std::string>& detail() const { return detail_; }
    QMDatabaseType type() const { return type_; }
    const std::string& message() const { return message_; }
    const std::string& onDisk() const { return onDisk_; }
    const std::string& binary() const { return binary_; }

    const char* what() const noexcept override { return description_.c_str(); }
    const std::string& description() const { return description_; }

private:
    explicit QMDatabaseError(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::string program_;
    std::int32_t status_ = 0;
    std::optional<std::string> detail_;
    QMDatabaseType type_ = QMDatabaseType::postgresql;
    std::string message_;
    std::string onDisk_;
    std::string binary_;
    std::string description_;
};
