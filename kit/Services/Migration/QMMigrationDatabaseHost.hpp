#pragma once

// What the import's database jobs need of the database engines, in one small
// interface: whether an engine is installed, creating a database with its
// login, restoring a dump into it, and where its backups live. The owner of
// the services adapts its database and backup services to it; tests give a
// recorder.

#include "Models/QMDatabase.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

class QMMigrationDatabaseHost {
public:
    virtual ~QMMigrationDatabaseHost() = default;

    // True when an engine of this type is installed here.
    virtual boost::asio::awaitable<bool> isInstalled(QMDatabaseType type) = 0;

    // Starts the engine when needed and creates a new database and a new
    // login for it alone: never a database or login the engine holds already
    // (nor a database named in `namesInUse`, the names other records of the
    // engine use), and never a system database. The record's database name
    // and login are kept when they are free, else replaced by free ones.
    // Answers the record as created. Throws an exception whose what() names
    // the cause, having removed whatever it made.
    virtual boost::asio::awaitable<QMDatabase> provision(QMDatabase database, std::vector<std::string> namesInUse) = 0;

    // Loads the dump into the database, logged in as the record's own login
    // (never the engine's administrator). Throws an exception whose what()
    // names the cause.
    virtual boost::asio::awaitable<void> restore(QMDatabase database, std::filesystem::path dump) = 0;

    // The folder of the database's backups (QMBackupService::folder).
    virtual std::filesystem::path backupDirectory(const QMDatabase& database) const;

    // True when the login is one the engine administers itself with, which a
    // restore of a dump from elsewhere must never use.
    virtual bool isAdministratorLogin(QMDatabaseType type, const std::string& username) const;

    // What an import made for a record, kept from the moment it is made
    // until the record that says so is saved (the caller of the jobs forgets
    // it then), so that an import cut short (a kill) and run again takes over
    // the database it made instead of making another. Kept only where
    // `madeFolder` says (nowhere by default).
    virtual std::optional<std::filesystem::path> madeFolder() const { return std::nullopt; }
    std::optional<QMDatabase> madeEarlier(const QMUUID& record) const;
    void rememberMade(const QMUUID& record, const QMDatabase& made) const;
    void forgetMade(const QMUUID& record) const;
    // The same over a folder named outright, for the owner's roads outside
    // an import (a record removed before its import finished, the look at
    // start); and the records the folder keeps something for.
    static std::optional<QMDatabase> madeEarlier(const std::filesystem::path& folder, const QMUUID& record);
    static void forgetMade(const std::filesystem::path& folder, const QMUUID& record);
    static std::vector<QMUUID> madeRecords(const std::filesystem::path& folder);
    // Makes the record's database and login when the engine lacks them
    // (started first); by default nothing.
    virtual boost::asio::awaitable<void> ensure(QMDatabase database);
};
