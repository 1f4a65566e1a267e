/*
 * A tagged union over a variant, built through one factory per case and usable as a key in
 * unordered containers. Two cases carry a UUID and the others are bare tags. Equality and hash
 * both start from the active alternative and then take in its UUID, so they agree with each other.
 */
#pragma once

// Names one of the services the daemon runs: which service a `logs` command
// asks about and which service printed a console line.

#include "Core/Json.hpp"
#include "Core/QMUUID.hpp"

#include <functional>
#include <string_view>
#include <variant>

struct QMServiceRef {
    struct Daemon {
        static constexpr std::string_view caseName = "daemon";
        bool operator==(const Daemon&) const = default;
    };
    struct DNS {
        static constexpr std::string_view caseName = "dns";
        bool operator==(const DNS&) const = default;
    };
    struct Proxy {
        static constexpr std::string_view caseName = "proxy";
        bool operator==(const Proxy&) const = default;
    };
    struct Database {
        static constexpr std::string_view caseName = "database";
        QMUUID id;
        bool operator==(const Database&) const = default;
    };
    struct Server {
        static constexpr std::string_view caseName = "server";
        QMUUID projectID;
        bool operator==(const Server&) const = default;
    };

    using Variant = std::variant<Daemon, DNS, Proxy, Database, Server>;
    // Default construction gives the first alternative, `Daemon`, so reordering the variant
    // changes what an empty reference means.
    Variant value;

    static QMServiceRef daemon() { return QMServiceRef{Daemon{}}; }
    static QMServiceRef dns() { return QMServiceRef{DNS{}}; }
    static QMServiceRef proxy() { return QMServiceRef{Proxy{}}; }
    static QMServiceRef database(const QMUUID& id) { return QMServiceRef{Database{id}}; }
    static QMServiceRef server(const QMUUID& projectID) { return QMServiceRef{Server{projectID}}; }

    // The variant compares the active alternative before its content: `database(x)` and
    // `server(x)` differ even for the same UUID.
    bool operator==(const QMServiceRef&) const = default;
};

// Just the two cases with a payload list fields; the tags have none to list.
QM_JSON_FIELDS(QMServiceRef::Database, QM_FIELD(QMServiceRef::Database, id))
QM_JSON_FIELDS(QMServiceRef::Server, QM_FIELD(QMServiceRef::Server, projectID))

// The case's position, then the UUID of `database` and `server`.
template <>
struct std::hash<QMServiceRef> {
    std::size_t operator()(const QMServiceRef& ref) const noexcept {
        std::size_t h = std::hash<std::size_t>{}(ref.value.index());
        // The multiplication keeps the position in play beside the UUID. Where integers hash to
        // themselves, a UUID hashing to u gives 3 * 31 + u = 93 + u as a database and 124 + u as a
        // server.
        if (auto d = std::get_if<QMServiceRef::Database>(&ref.value))
            h = h * 31 + std::hash<QMUUID>{}(d->id);
        else if (auto s = std::get_if<QMServiceRef::Server>(&ref.value))
            h = h * 31 + std::hash<QMUUID>{}(s->projectID);
        return h;
    }
};
