#pragma once

// A class of events; clients subscribe and unsubscribe by kind. `all` stands
// for every kind; no event is itself of kind `all`.

#include "Core/Json.hpp"

#include <array>
#include <optional>
#include <string_view>

enum class QMEventKind { projects, databases, servers, network, logs, mail, all };

QM_JSON_ENUM(QMEventKind, {QMEventKind::projects, "projects"}, {QMEventKind::databases, "databases"},
             {QMEventKind::servers, "servers"}, {QMEventKind::network, "network"}, {QMEventKind::logs, "logs"},
             {QMEventKind::mail, "mail"}, {QMEventKind::all, "all"})

namespace qm::eventkind {

// Every kind, `all` last.
inline constexpr std::array<QMEventKind, 7> allCases = {QMEventKind::projects, QMEventKind::databases,
                                                        QMEventKind::servers,  QMEventKind::network,
                                                        QMEventKind::logs,     QMEventKind::mail,
                                                        QMEventKind::all};

// The text that travels.
inline std::string_view rawValue(QMEventKind kind) { return qm::json::toText(kind); }

// The kind of a text, compared exactly; none for any other text.
inline std::optional<QMEventKind> fromRawValue(std::string_view text) {
    return qm::json::fromText<QMEventKind>(text);
}

}  // namespace qm::eventkind
