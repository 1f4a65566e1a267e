#pragma once

// A change notice the daemon pushes to subscribers. Every event carries the
// new state itself, so that a receiver can replace its copy without asking
// again. Each case declares the kind a client subscribes to for it.

#include "Core/Json.hpp"
#include "Protocol/QMProtocolCoding.hpp"
#include "Core/QMUUID.hpp"
#include "Models/QMDatabase.hpp"
#include "Models/QMLogEntry.hpp"
#include "Models/QMMailMessage.hpp"
#include "Models/QMProject.hpp"
#include "Models/QMServer.hpp"
#include "Protocol/QMEventKind.hpp"
#include "Protocol/QMFullStatus.hpp"
#include "Protocol/QMMailStatus.hpp"
#include "Protocol/QMServiceRef.hpp"
#include "Protocol/Records/QMUpdateCheck.hpp"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct QMEvent {
    // Every configured project after the change.
    struct ProjectsChanged {
        static constexpr std::string_view caseName = "projectsChanged";
        static constexpr QMEventKind kind = QMEventKind::projects;
        std::vector<QMProject> _0;
    };
    // The one database that changed.
    struct DatabaseChanged {
        static constexpr std::string_view caseName = "databaseChanged";
        static constexpr QMEventKind kind = QMEventKind::databases;
        QMDatabase _0;
    };
    // Every configured database after the change.
    struct DatabasesChanged {
        static constexpr std::string_view caseName = "databasesChanged";
        static constexpr QMEventKind kind = QMEventKind::databases;
        std::vector<QMDatabase> _0;
    };
    struct ServerChanged {
        static constexpr std::string_view caseName = "serverChanged";
        static constexpr QMEventKind kind = QMEventKind::servers;
        QMServer _0;
    };
    // The whole status, not only its network part.
    struct NetworkChanged {
        static constexpr std::string_view caseName = "networkChanged";
        static constexpr QMEventKind kind = QMEventKind::network;
        QMFullStatus _0;
    };
    // One console line and the service that printed it.
    struct LogLine {
        static constexpr std::string_view caseName = "logLine";
        static constexpr QMEventKind kind = QMEventKind::logs;
        QMServiceRef _0;
        std::string line;
    };
    // Requests the proxy relayed, oldest first: the first, and those that
    // followed it closely enough to travel with it. `cut` counts, per project,
    // the requests before these that a receiver fell too far behind to be sent.
    // One request alone reads as it always did.
    struct RequestLogged {
        static constexpr std::string_view caseName = "requestLogged";
        static constexpr QMEventKind kind = QMEventKind::logs;
        QMLogEntry _0;
        std::optional<std::vector<QMLogEntry>> more;
        std::optional<std::map<QMUUID, std::int64_t>> cut;

        std::size_t entryCount() const { return 1 + (more ? more->size() : 0); }
        // Calls `f` with each entry, oldest first.
        template <class F>
        void forEachEntry(F&& f) const {
            f(_0);
            if (more)
                for (const auto& entry : *more) f(entry);
        }
    };
    // The message just caught, and the ids of the messages the mailbox's cap
    // removed since the last mail event (absent when it removed none): a list
    // kept from the events adds the one and drops the others.
    struct MailReceived {
        static constexpr std::string_view caseName = "mailReceived";
        static constexpr QMEventKind kind = QMEventKind::mail;
        QMMailMessage _0;
        std::optional<std::vector<QMUUID>> removed;
    };
    // Every stored message after a deletion or clearing, or after removals
    // that no mailReceived told.
    struct MailChanged {
        static constexpr std::string_view caseName = "mailChanged";
        static constexpr QMEventKind kind = QMEventKind::mail;
        std::vector<QMMailMessage> _0;
    };
    struct MailStatusChanged {
        static constexpr std::string_view caseName = "mailStatusChanged";
        static constexpr QMEventKind kind = QMEventKind::mail;
        QMMailStatus _0;
    };
    // The stored package-update checks by project id.
    struct UpdateChecksChanged {
        static constexpr std::string_view caseName = "updateChecksChanged";
        static constexpr QMEventKind kind = QMEventKind::projects;
        std::map<QMUUID, QMUpdateCheck> _0;
    };

    using Variant = std::variant<ProjectsChanged, DatabaseChanged, DatabasesChanged, ServerChanged, NetworkChanged,
                                 LogLine, RequestLogged, MailReceived, MailChanged, MailStatusChanged,
                                 UpdateChecksChanged>;
    Variant value;

    static QMEvent projectsChanged(std::vector<QMProject> projects) {
        return QMEvent{ProjectsChanged{std::move(projects)}};
    }
    static QMEvent databaseChanged(QMDatabase database) { return QMEvent{DatabaseChanged{std::move(database)}}; }
    static QMEvent databasesChanged(std::vector<QMDatabase> databases) {
        return QMEvent{DatabasesChanged{std::move(databases)}};
    }
    static QMEvent serverChanged(QMServer server) { return QMEvent{ServerChanged{std::move(server)}}; }
    static QMEvent networkChanged(QMFullStatus status) { return QMEvent{NetworkChanged{std::move(status)}}; }
    static QMEvent logLine(QMServiceRef service, std::string line) {
        return QMEvent{LogLine{std::move(service), std::move(line)}};
    }
    static QMEvent requestLogged(QMLogEntry entry) { return QMEvent{RequestLogged{std::move(entry), {}, {}}}; }
    // Several requests in one event (at least one), with the counts left out before them.
    static QMEvent requestsLogged(std::vector<QMLogEntry> entries, std::map<QMUUID, std::int64_t> cut = {});
    static QMEvent mailReceived(QMMailMessage message, std::vector<QMUUID> removed = {}) {
        std::optional<std::vector<QMUUID>> told;
        if (!removed.empty()) told = std::move(removed);
        return QMEvent{MailReceived{std::move(message), std::move(told)}};
    }
    static QMEvent mailChanged(std::vector<QMMailMessage> messages) {
        return QMEvent{MailChanged{std::move(messages)}};
    }
    static QMEvent mailStatusChanged(QMMailStatus status) { return QMEvent{MailStatusChanged{std::move(status)}}; }
    static QMEvent updateChecksChanged(std::map<QMUUID, QMUpdateCheck> checks) {
        return QMEvent{UpdateChecksChanged{std::move(checks)}};
    }

    // The kind a subscriber asks for to receive this event; never `all`.
    QMEventKind kind() const {
        return std::visit([](const auto& c) { return std::decay_t<decltype(c)>::kind; }, value);
    }
};

QM_JSON_FIELDS(QMEvent::ProjectsChanged, QM_FIELD(QMEvent::ProjectsChanged, _0))
QM_JSON_FIELDS(QMEvent::DatabaseChanged, QM_FIELD(QMEvent::DatabaseChanged, _0))
QM_JSON_FIELDS(QMEvent::DatabasesChanged, QM_FIELD(QMEvent::DatabasesChanged, _0))
QM_JSON_FIELDS(QMEvent::ServerChanged, QM_FIELD(QMEvent::ServerChanged, _0))
QM_JSON_FIELDS(QMEvent::NetworkChanged, QM_FIELD(QMEvent::NetworkChanged, _0))
QM_JSON_FIELDS(QMEvent::LogLine, QM_FIELD(QMEvent::LogLine, _0), QM_FIELD(QMEvent::LogLine, line))
QM_JSON_FIELDS(QMEvent::RequestLogged, QM_FIELD(QMEvent::RequestLogged, _0), QM_FIELD(QMEvent::RequestLogged, more),
               QM_FIELD(QMEvent::RequestLogged, cut))

inline QMEvent QMEvent::requestsLogged(std::vector<QMLogEntry> entries, std::map<QMUUID, std::int64_t> cut) {
    RequestLogged logged;
    logged._0 = std::move(entries.front());
    if (entries.size() > 1)
        logged.more = std::vector<QMLogEntry>(std::make_move_iterator(entries.begin() + 1),
                                              std::make_move_iterator(entries.end()));
    if (!cut.empty()) logged.cut = std::move(cut);
    return QMEvent{std::move(logged)};
}
QM_JSON_FIELDS(QMEvent::MailReceived, QM_FIELD(QMEvent::MailReceived, _0), QM_FIELD(QMEvent::MailReceived, removed))
QM_JSON_FIELDS(QMEvent::MailChanged, QM_FIELD(QMEvent::MailChanged, _0))
QM_JSON_FIELDS(QMEvent::MailStatusChanged, QM_FIELD(QMEvent::MailStatusChanged, _0))
QM_JSON_FIELDS(QMEvent::UpdateChecksChanged, QM_FIELD(QMEvent::UpdateChecksChanged, _0))

QM_PROTOCOL_CODER(QMEvent)
