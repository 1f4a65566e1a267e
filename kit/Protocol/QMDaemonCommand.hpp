/*
 * Models one request to the daemon as a plain value: a variant holds exactly one case struct, and
 * that struct's members are the request's arguments. Callers go through the static constructors,
 * which fill a case in member order and wrap it; the field lists and the coder macro at the end
 * tie the cases to their JSON form. Nothing here checks an argument or carries out a request, so
 * ranges, paths and unknown ids are a matter for whoever handles the command. Adding a case means
 * adding its struct, its place in the variant, its constructor and, if it has members, its field
 * list.
 */
#pragma once

// Everything a client can ask of the daemon. Each case is a small struct whose
// members are the payloads, named by label (or `_0` when unlabelled); the JSON
// form follows from those names (see Core/Json.hpp). Build values with the
// named constructors: `QMDaemonCommand::startServer(projectID)`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Core/Json.hpp"
#include "Protocol/QMProtocolCoding.hpp"
#include "Core/QMUUID.hpp"
#include "Models/QMDatabase.hpp"
#include "Models/QMDatabaseType.hpp"
#include "Models/QMProject.hpp"
#include "Protocol/QMEventKind.hpp"
#include "Protocol/QMServiceRef.hpp"
#include "Protocol/Records/QMBuildFolderDepth.hpp"
#include "Protocol/Records/QMProjectScaffoldOptions.hpp"
#include "Protocol/Records/QMMigrationChoices.hpp"

// An aggregate with no constructors of its own, which is what lets the static functions write
// QMDaemonCommand{Case{...}}. A default-constructed value holds ListProjects, the variant's first
// alternative, so there is no empty state to test for.
struct QMDaemonCommand {
    // Projects
    struct ListProjects {
        // Readable from the type without an instance. In each case it is spelled like the static
        // constructor, with a small first letter, and not like the struct. Names have to stay
        // unique among the cases, and both ends of the connection have to agree on the spelling.
        static constexpr std::string_view caseName = "listProjects";
    };
    struct GetProject {
        static constexpr std::string_view caseName = "getProject";
        QMUUID id;
    };
    struct AddProject {
        static constexpr std::string_view caseName = "addProject";
        // Kept as given: it is not made absolute here, nor checked for existence.
        std::string path;
    };
    struct CreateProject {
        static constexpr std::string_view caseName = "createProject";
        // The member name is part of the JSON form, so giving `_0` a more telling name would
        // change what the two sides exchange.
        QMProjectScaffoldOptions _0;
    };
    struct UpdateProject {
        static constexpr std::string_view caseName = "updateProject";
        // The whole record travels, not a difference. A sender that wants to change one member
        // should start from a current copy, or its old values for the other members go along too.
        QMProject _0;
    };
    struct RemoveProject {
        static constexpr std::string_view caseName = "removeProject";
        QMUUID id;
        // Both extras are off unless asked for, so a value built from an id alone requests
        // neither. The two flags are independent and can be combined freely.
        bool dropDatabase = false;
        bool trashFolder = false;
    };
    struct RenameProject {
        static constexpr std::string_view caseName = "renameProject";
        QMUUID id;
        // Only the name is carried here; a new folder is the business of RelocateProject, which
        // has a path instead.
        std::string newName;
    };
    struct RelocateProject {
        static constexpr std::string_view caseName = "relocateProject";
        QMUUID id;
        std::string path;
    };
    struct CleanBuildFolder {
        static constexpr std::string_view caseName = "cleanBuildFolder";
        QMUUID projectID;
        // The defaults matter only where the struct is built directly, as cleanBuildFolder asks
        // its caller for all three values.
        QMBuildFolderDepth depth = QMBuildFolderDepth::clean;
        bool stoppingServer = false;
    };

    // Databases
    struct ListDatabases {
        static constexpr std::string_view caseName = "listDatabases";
    };
    struct CreateDatabase {
        static constexpr std::string_view caseName = "createDatabase";
        std::string name;
        QMDatabaseType type = QMDatabaseType::postgresql;
        // Unset means that the sender named no port, which stays distinct from any number, 0
        // included. The same holds for the two texts below: unset is not the same as an empty
        // string.
        std::optional<std::int64_t> port;
        std::optional<std::string> username;
        std::optional<std::string> password;
    };
    struct StartDatabase {
        static constexpr std::string_view caseName = "startDatabase";
        QMUUID id;
    };
    struct StopDatabase {
        static constexpr std::string_view caseName = "stopDatabase";
        QMUUID id;
    };
    // Addresses an engine by its type, whereas StopDatabase names a single database by its id.
    struct StopEngine {
        static constexpr std::string_view caseName = "stopEngine";
        QMDatabaseType type = QMDatabaseType::postgresql;
    };
    struct RemoveDatabase {
        static constexpr std::string_view caseName = "removeDatabase";
        QMUUID id;
    };
    struct ForgetDatabases {
        static constexpr std::string_view caseName = "forgetDatabases";
        // One request covers the whole list. An empty list can be expressed, and repeated ids are
        // not removed here, so a handler has to cope with both.
        std::vector<QMUUID> ids;
    };
    struct UpdateDatabase {
        static constexpr std::string_view caseName = "updateDatabase";
        // As with UpdateProject, the full record is sent, so members the sender did not mean to
        // change need their current values.
        QMDatabase _0;
    };
    // Names a project and not a database, unlike the cases above that take a database id. The type
    // and isRedis are separate members, each sent as the caller gave it, and the credentials are
    // optional independently of each other.
    struct ProvisionDatabase {
        static constexpr std::string_view caseName = "provisionDatabase";
        QMUUID projectID;
        QMDatabaseType type = QMDatabaseType::postgresql;
        bool isRedis = false;
        std::optional<std::string> username;
        std::optional<std::string> password;
    };

    // Project servers
    struct StartServer {
        // This case and the three after it have the same single member. Only the struct type and
        // this name tell starting from stopping, restarting or asking for the status, so code that
        // handles them must go by the type and not by the shape of the payload.
        static constexpr std::string_view caseName = "startServer";
        QMUUID projectID;
    };
    struct StopServer {
        static constexpr std::string_view caseName = "stopServer";
        QMUUID projectID;
    };
    struct RestartServer {
        static constexpr std::string_view caseName = "restartServer";
        QMUUID projectID;
    };
    struct GetServerStatus {
        static constexpr std::string_view caseName = "getServerStatus";
        QMUUID projectID;
    };

    // Network services and domains
    struct StartDNS {
        // A case without members is complete with its name alone, and for that reason has no field
        // list at the end of the header.
        static constexpr std::string_view caseName = "startDNS";
    };
    struct StopDNS {
        static constexpr std::string_view caseName = "stopDNS";
    };
    struct StartProxy {
        static constexpr std::string_view caseName = "startProxy";
    };
    struct StopProxy {
        static constexpr std::string_view caseName = "stopProxy";
    };
    struct EnableTestRouting {
        static constexpr std::string_view caseName = "enableTestRouting";
    };
    struct DisableTestRouting {
        static constexpr std::string_view caseName = "disableTestRouting";
    };
    struct AddDomain {
        static constexpr std::string_view caseName = "addDomain";
        QMUUID projectID;
        std::string hostname;
        // Off by default in a directly built value; addDomain makes the caller decide.
        bool ssl = false;
    };
    // Carries no host name, unlike AddDomain: the project is all a handler gets, so this request
    // cannot single out one host name among several.
    struct RemoveDomain {
        static constexpr std::string_view caseName = "removeDomain";
        QMUUID projectID;
    };

    // Environment variables
    struct GetEnvVars {
        static constexpr std::string_view caseName = "getEnvVars";
        QMUUID projectID;
    };
    struct SetEnvVar {
        static constexpr std::string_view caseName = "setEnvVar";
        QMUUID projectID;
        std::string key;
        std::string value;
        // Has three states: true, false, and unset when the sender says nothing about enabling. A
        // handler should test has_value() before reading it, since treating unset as false would
        // lose that difference.
        std::optional<bool> enable;
    };
    struct UnsetEnvVar {
        static constexpr std::string_view caseName = "unsetEnvVar";
        QMUUID projectID;
        // The key alone identifies the variable within the project; no value is sent along for
        // comparison.
        std::string key;
    };

    // Mail
    struct ListMail {
        static constexpr std::string_view caseName = "listMail";
    };
    struct DeleteMail {
        static constexpr std::string_view caseName = "deleteMail";
        QMUUID id;
    };
    // One stored message as whole as a frame carries it (lists carry summaries).
    struct GetMail {
        static constexpr std::string_view caseName = "getMail";
        QMUUID id;
    };
    struct ClearMail {
        static constexpr std::string_view caseName = "clearMail";
    };
    // Both settings travel together. Switching mail off still sends a port, and a caller that
    // wants to change just one of them has to supply the present value of the other.
    struct ConfigureMail {
        static constexpr std::string_view caseName = "configureMail";
        bool enabled = false;
        std::int64_t port = 0;
    };

    // Migration
    struct ImportMigration {
        static constexpr std::string_view caseName = "importMigration";
        std::string directory;
        // The choices go with the folder in the same request, so an import needs no earlier
        // command to prepare it.
        QMMigrationChoices choices;
    };
    // Stops the import of that folder if one runs: the client restoring a dump
    // is stopped and the jobs not yet begun are left out; the import answers
    // its report of what it did. Answers ok whether or not one ran.
    struct CancelMigrationImport {
        static constexpr std::string_view caseName = "cancelMigrationImport";
        // There is no job number to refer to: the folder is the only link to the running import,
        // so pass the same text that was given to importMigration.
        std::string directory;
    };

    // Status, health and logs
    struct Status {
        static constexpr std::string_view caseName = "status";
    };
    struct Health {
        static constexpr std::string_view caseName = "health";
    };
    struct Logs {
        static constexpr std::string_view caseName = "logs";
        QMServiceRef service;
        // Signed and unchecked, so a handler can receive zero or a negative count and has to
        // decide what that means.
        std::int64_t lines = 0;
        bool follow = false;
    };
    // The request-log entries the proxy kept of a project's current run.
    struct RequestLog {
        static constexpr std::string_view caseName = "requestLog";
        QMUUID projectID;
    };

    // Events
    struct Subscribe {
        static constexpr std::string_view caseName = "subscribe";
        // One kind value per request. A directly built value covers all kinds, while the static
        // constructor has no default and makes the caller choose.
        QMEventKind _0 = QMEventKind::all;
    };
    // Has the same member and default as Subscribe, so the two are told apart by type alone. A
    // directly built value therefore names all kinds, not the kind subscribed to last.
    struct Unsubscribe {
        static constexpr std::string_view caseName = "unsubscribe";
        QMEventKind _0 = QMEventKind::all;
    };

    // Daemon control
    struct Ping {
        static constexpr std::string_view caseName = "ping";
    };
    struct ShutdownDaemon {
        static constexpr std::string_view caseName = "shutdownDaemon";
    };

    using Variant =
        std::variant<ListProjects, GetProject, AddProject, CreateProject, UpdateProject, RemoveProject, RenameProject,
                     RelocateProject, CleanBuildFolder, ListDatabases, CreateDatabase, StartDatabase, StopDatabase,
                     StopEngine, RemoveDatabase, ForgetDatabases, UpdateDatabase, ProvisionDatabase, StartServer,
                     StopServer, RestartServer, GetServerStatus, StartDNS, StopDNS, StartProxy, StopProxy,
                     EnableTestRouting, DisableTestRouting, AddDomain, RemoveDomain, GetEnvVars, SetEnvVar, UnsetEnvVar,
                     ListMail, DeleteMail, ClearMail, ConfigureMail, ImportMigration, Status, Health, Logs, Subscribe,
                     Unsubscribe, Ping, ShutdownDaemon, GetMail, CancelMigrationImport, RequestLog>;
    // The alternatives do not follow the order of the structs above: GetMail,
    // CancelMigrationImport and RequestLog stand at the end. Handlers should therefore go by type,
    // with std::get_if or std::visit, and not by index(). A struct left out of the list cannot be
    // stored here, and its static constructor would not compile.
    Variant value;

    // The inner braces make the case and the outer ones place it in `value`. The functions below
    // follow the same pattern: strings, lists and records are taken by value and moved in, so a
    // temporary is not copied, while ids are taken by reference and copied.
    static QMDaemonCommand listProjects() { return QMDaemonCommand{ListProjects{}}; }
    static QMDaemonCommand getProject(const QMUUID& id) { return QMDaemonCommand{GetProject{id}}; }
    static QMDaemonCommand addProject(std::string path) { return QMDaemonCommand{AddProject{std::move(path)}}; }
    static QMDaemonCommand createProject(QMProjectScaffoldOptions options) {
        return QMDaemonCommand{CreateProject{std::move(options)}};
    }
    static QMDaemonCommand updateProject(QMProject project) {
        return QMDaemonCommand{UpdateProject{std::move(project)}};
    }
    static QMDaemonCommand removeProject(const QMUUID& id, bool dropDatabase, bool trashFolder) {
        // Filled by position. The two flags have the same type, so swapping them here or
        // reordering the members would still compile and would turn a request to drop the database
        // into one to trash the folder.
        return QMDaemonCommand{RemoveProject{id, dropDatabase, trashFolder}};
    }
    static QMDaemonCommand renameProject(const QMUUID& id, std::string newName) {
        return QMDaemonCommand{RenameProject{id, std::move(newName)}};
    }
    static QMDaemonCommand relocateProject(const QMUUID& id, std::string path) {
        return QMDaemonCommand{RelocateProject{id, std::move(path)}};
    }
    static QMDaemonCommand cleanBuildFolder(const QMUUID& projectID, QMBuildFolderDepth depth, bool stoppingServer) {
        return QMDaemonCommand{CleanBuildFolder{projectID, depth, stoppingServer}};
    }
    static QMDaemonCommand listDatabases() { return QMDaemonCommand{ListDatabases{}}; }
    // The optional arguments can be left off only from the right. createDatabase("shop",
    // QMDatabaseType::postgresql) leaves port, username and password unset; to give a username
    // without a port, pass std::nullopt for the port.
    static QMDaemonCommand createDatabase(std::string name, QMDatabaseType type,
                                          std::optional<std::int64_t> port = std::nullopt,
                                          std::optional<std::string> username = std::nullopt,
                                          std::optional<std::string> password = std::nullopt) {
        return QMDaemonCommand{
            CreateDatabase{std::move(name), type, std::move(port), std::move(username), std::move(password)}};
    }
    static QMDaemonCommand startDatabase(const QMUUID& id) { return QMDaemonCommand{StartDatabase{id}}; }
    static QMDaemonCommand stopDatabase(const QMUUID& id) { return QMDaemonCommand{StopDatabase{id}}; }
    static QMDaemonCommand stopEngine(QMDatabaseType type) { return QMDaemonCommand{StopEngine{type}}; }
    static QMDaemonCommand removeDatabase(const QMUUID& id) { return QMDaemonCommand{RemoveDatabase{id}}; }
    static QMDaemonCommand forgetDatabases(std::vector<QMUUID> ids) {
        // Moves the list in, so a caller that still needs its ids has to pass a copy.
        return QMDaemonCommand{ForgetDatabases{std::move(ids)}};
    }
    static QMDaemonCommand updateDatabase(QMDatabase database) {
        return QMDaemonCommand{UpdateDatabase{std::move(database)}};
    }
    static QMDaemonCommand provisionDatabase(const QMUUID& projectID, QMDatabaseType type, bool isRedis,
                                             std::optional<std::string> username = std::nullopt,
                                             std::optional<std::string> password = std::nullopt) {
        // The order must match the struct: username comes before password, and as both are
        // optional strings the compiler would not notice an exchange.
        return QMDaemonCommand{ProvisionDatabase{projectID, type, isRedis, std::move(username), std::move(password)}};
    }
    static QMDaemonCommand startServer(const QMUUID& projectID) { return QMDaemonCommand{StartServer{projectID}}; }
    static QMDaemonCommand stopServer(const QMUUID& projectID) { return QMDaemonCommand{StopServer{projectID}}; }
    static QMDaemonCommand restartServer(const QMUUID& projectID) { return QMDaemonCommand{RestartServer{projectID}}; }
    static QMDaemonCommand getServerStatus(const QMUUID& projectID) {
        return QMDaemonCommand{GetServerStatus{projectID}};
    }
    static QMDaemonCommand startDNS() { return QMDaemonCommand{StartDNS{}}; }
    static QMDaemonCommand stopDNS() { return QMDaemonCommand{StopDNS{}}; }
    static QMDaemonCommand startProxy() { return QMDaemonCommand{StartProxy{}}; }
    static QMDaemonCommand stopProxy() { return QMDaemonCommand{StopProxy{}}; }
    static QMDaemonCommand enableTestRouting() { return QMDaemonCommand{EnableTestRouting{}}; }
    static QMDaemonCommand disableTestRouting() { return QMDaemonCommand{DisableTestRouting{}}; }
    static QMDaemonCommand addDomain(const QMUUID& projectID, std::string hostname, bool ssl) {
        // The flag comes last, after the host name, as in the struct.
        return QMDaemonCommand{AddDomain{projectID, std::move(hostname), ssl}};
    }
    static QMDaemonCommand removeDomain(const QMUUID& projectID) { return QMDaemonCommand{RemoveDomain{projectID}}; }
    static QMDaemonCommand getEnvVars(const QMUUID& projectID) { return QMDaemonCommand{GetEnvVars{projectID}}; }
    // Without the last argument `enable` stays unset, which is not the same as passing false.
    static QMDaemonCommand setEnvVar(const QMUUID& projectID, std::string key, std::string value,
                                     std::optional<bool> enable = std::nullopt) {
        // Key and value are both strings, so only their position keeps setEnvVar(id, "MODE",
        // "test") from setting a variable called "test".
        return QMDaemonCommand{SetEnvVar{projectID, std::move(key), std::move(value), std::move(enable)}};
    }
    static QMDaemonCommand unsetEnvVar(const QMUUID& projectID, std::string key) {
        return QMDaemonCommand{UnsetEnvVar{projectID, std::move(key)}};
    }
    static QMDaemonCommand listMail() { return QMDaemonCommand{ListMail{}}; }
    static QMDaemonCommand deleteMail(const QMUUID& id) { return QMDaemonCommand{DeleteMail{id}}; }
    static QMDaemonCommand getMail(const QMUUID& id) { return QMDaemonCommand{GetMail{id}}; }
    static QMDaemonCommand clearMail() { return QMDaemonCommand{ClearMail{}}; }
    static QMDaemonCommand configureMail(bool enabled, std::int64_t port) {
        return QMDaemonCommand{ConfigureMail{enabled, port}};
    }
    static QMDaemonCommand importMigration(std::string directory, QMMigrationChoices choices) {
        // Both arguments are moved into the command, which then owns its folder text and choices
        // and does not depend on the caller's objects.
        return QMDaemonCommand{ImportMigration{std::move(directory), std::move(choices)}};
    }
    static QMDaemonCommand cancelMigrationImport(std::string directory) {
        return QMDaemonCommand{CancelMigrationImport{std::move(directory)}};
    }
    static QMDaemonCommand status() { return QMDaemonCommand{Status{}}; }
    static QMDaemonCommand health() { return QMDaemonCommand{Health{}}; }
    static QMDaemonCommand logs(QMServiceRef service, std::int64_t lines, bool follow) {
        // The service is moved in; lines and follow are plain values and go in unchanged, without
        // a range check.
        return QMDaemonCommand{Logs{std::move(service), lines, follow}};
    }
    static QMDaemonCommand requestLog(const QMUUID& projectID) { return QMDaemonCommand{RequestLog{projectID}}; }
    // Takes the kind without a default, so subscribing to everything has to be written out as
    // QMEventKind::all.
    static QMDaemonCommand subscribe(QMEventKind kind) { return QMDaemonCommand{Subscribe{kind}}; }
    static QMDaemonCommand unsubscribe(QMEventKind kind) { return QMDaemonCommand{Unsubscribe{kind}}; }
    static QMDaemonCommand ping() { return QMDaemonCommand{Ping{}}; }
    static QMDaemonCommand shutdownDaemon() { return QMDaemonCommand{ShutdownDaemon{}}; }
};

// The lists come after the struct because they name its nested types and members. Each case that
// has members has one list, naming each of its members once; cases without members have none. When
// a payload gains, loses or renames a member, change its list together with the struct, and the
// static constructor too if the order or number of members changes.
QM_JSON_FIELDS(QMDaemonCommand::GetProject, QM_FIELD(QMDaemonCommand::GetProject, id))
QM_JSON_FIELDS(QMDaemonCommand::AddProject, QM_FIELD(QMDaemonCommand::AddProject, path))
QM_JSON_FIELDS(QMDaemonCommand::CreateProject, QM_FIELD(QMDaemonCommand::CreateProject, _0))
QM_JSON_FIELDS(QMDaemonCommand::UpdateProject, QM_FIELD(QMDaemonCommand::UpdateProject, _0))
QM_JSON_FIELDS(QMDaemonCommand::RemoveProject, QM_FIELD(QMDaemonCommand::RemoveProject, id),
               QM_FIELD(QMDaemonCommand::RemoveProject, dropDatabase),
               QM_FIELD(QMDaemonCommand::RemoveProject, trashFolder))
QM_JSON_FIELDS(QMDaemonCommand::RenameProject, QM_FIELD(QMDaemonCommand::RenameProject, id),
               QM_FIELD(QMDaemonCommand::RenameProject, newName))
QM_JSON_FIELDS(QMDaemonCommand::RelocateProject, QM_FIELD(QMDaemonCommand::RelocateProject, id),
               QM_FIELD(QMDaemonCommand::RelocateProject, path))
QM_JSON_FIELDS(QMDaemonCommand::CleanBuildFolder, QM_FIELD(QMDaemonCommand::CleanBuildFolder, projectID),
               QM_FIELD(QMDaemonCommand::CleanBuildFolder, depth),
               QM_FIELD(QMDaemonCommand::CleanBuildFolder, stoppingServer))
QM_JSON_FIELDS(QMDaemonCommand::CreateDatabase, QM_FIELD(QMDaemonCommand::CreateDatabase, name),
               QM_FIELD(QMDaemonCommand::CreateDatabase, type), QM_FIELD(QMDaemonCommand::CreateDatabase, port),
               QM_FIELD(QMDaemonCommand::CreateDatabase, username), QM_FIELD(QMDaemonCommand::CreateDatabase, password))
QM_JSON_FIELDS(QMDaemonCommand::StartDatabase, QM_FIELD(QMDaemonCommand::StartDatabase, id))
QM_JSON_FIELDS(QMDaemonCommand::StopDatabase, QM_FIELD(QMDaemonCommand::StopDatabase, id))
QM_JSON_FIELDS(QMDaemonCommand::StopEngine, QM_FIELD(QMDaemonCommand::StopEngine, type))
QM_JSON_FIELDS(QMDaemonCommand::RemoveDatabase, QM_FIELD(QMDaemonCommand::RemoveDatabase, id))
QM_JSON_FIELDS(QMDaemonCommand::ForgetDatabases, QM_FIELD(QMDaemonCommand::ForgetDatabases, ids))
QM_JSON_FIELDS(QMDaemonCommand::UpdateDatabase, QM_FIELD(QMDaemonCommand::UpdateDatabase, _0))
QM_JSON_FIELDS(QMDaemonCommand::ProvisionDatabase, QM_FIELD(QMDaemonCommand::ProvisionDatabase, projectID),
               QM_FIELD(QMDaemonCommand::ProvisionDatabase, type),
               QM_FIELD(QMDaemonCommand::ProvisionDatabase, isRedis),
               QM_FIELD(QMDaemonCommand::ProvisionDatabase, username),
               QM_FIELD(QMDaemonCommand::ProvisionDatabase, password))
QM_JSON_FIELDS(QMDaemonCommand::StartServer, QM_FIELD(QMDaemonCommand::StartServer, projectID))
QM_JSON_FIELDS(QMDaemonCommand::StopServer, QM_FIELD(QMDaemonCommand::StopServer, projectID))
QM_JSON_FIELDS(QMDaemonCommand::RestartServer, QM_FIELD(QMDaemonCommand::RestartServer, projectID))
QM_JSON_FIELDS(QMDaemonCommand::GetServerStatus, QM_FIELD(QMDaemonCommand::GetServerStatus, projectID))
QM_JSON_FIELDS(QMDaemonCommand::AddDomain, QM_FIELD(QMDaemonCommand::AddDomain, projectID),
               QM_FIELD(QMDaemonCommand::AddDomain, hostname), QM_FIELD(QMDaemonCommand::AddDomain, ssl))
QM_JSON_FIELDS(QMDaemonCommand::RemoveDomain, QM_FIELD(QMDaemonCommand::RemoveDomain, projectID))
QM_JSON_FIELDS(QMDaemonCommand::GetEnvVars, QM_FIELD(QMDaemonCommand::GetEnvVars, projectID))
QM_JSON_FIELDS(QMDaemonCommand::SetEnvVar, QM_FIELD(QMDaemonCommand::SetEnvVar, projectID),
               QM_FIELD(QMDaemonCommand::SetEnvVar, key), QM_FIELD(QMDaemonCommand::SetEnvVar, value),
               QM_FIELD(QMDaemonCommand::SetEnvVar, enable))
QM_JSON_FIELDS(QMDaemonCommand::UnsetEnvVar, QM_FIELD(QMDaemonCommand::UnsetEnvVar, projectID),
               QM_FIELD(QMDaemonCommand::UnsetEnvVar, key))
QM_JSON_FIELDS(QMDaemonCommand::DeleteMail, QM_FIELD(QMDaemonCommand::DeleteMail, id))
QM_JSON_FIELDS(QMDaemonCommand::GetMail, QM_FIELD(QMDaemonCommand::GetMail, id))
QM_JSON_FIELDS(QMDaemonCommand::ConfigureMail, QM_FIELD(QMDaemonCommand::ConfigureMail, enabled),
               QM_FIELD(QMDaemonCommand::ConfigureMail, port))
QM_JSON_FIELDS(QMDaemonCommand::ImportMigration, QM_FIELD(QMDaemonCommand::ImportMigration, directory),
               QM_FIELD(QMDaemonCommand::ImportMigration, choices))
QM_JSON_FIELDS(QMDaemonCommand::CancelMigrationImport, QM_FIELD(QMDaemonCommand::CancelMigrationImport, directory))
QM_JSON_FIELDS(QMDaemonCommand::Logs, QM_FIELD(QMDaemonCommand::Logs, service), QM_FIELD(QMDaemonCommand::Logs, lines),
               QM_FIELD(QMDaemonCommand::Logs, follow))
QM_JSON_FIELDS(QMDaemonCommand::RequestLog, QM_FIELD(QMDaemonCommand::RequestLog, projectID))
QM_JSON_FIELDS(QMDaemonCommand::Subscribe, QM_FIELD(QMDaemonCommand::Subscribe, _0))
QM_JSON_FIELDS(QMDaemonCommand::Unsubscribe, QM_FIELD(QMDaemonCommand::Unsubscribe, _0))

QM_PROTOCOL_CODER(QMDaemonCommand)
