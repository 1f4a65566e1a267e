#pragma once

// A notice: one thing the application has to tell the developer (a problem
// that blocks work, a degraded state, advice or news, or the progress of a long
// sweep). Notices are plain values computed from the application state on
// demand; nothing stores them. This file holds the record, its ranking and
// ordering, the dismissibility rule, the equality that tells a changed notice
// from an unchanged one, and the folding of like notices into one entry.

#include "Core/QMDate.hpp"
#include "Models/QMSweepProgress.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

struct QMNotice {
    enum class Level : int { informational = 0, attention = 1, blocking = 2 };
    enum class Dismissal { permanent, untilRelaunch, never };
    // The colour of the notice's icon: the system's secondary colour, orange,
    // or the brand colour.
    enum class Tint { secondary, orange, ember };

    struct Action {
        enum class Opens { nothing, mainWindow, settings, whatsNew };
        std::string label;
        Opens opens = Opens::nothing;
        std::function<void()> perform;
    };

    struct Group {
        std::string id;
        std::string subject;
        std::int64_t count = 0;
        // (total of the members' counts, number of members) -> folded title.
        std::function<std::string(std::int64_t, std::int64_t)> summary;
        std::optional<Action> action;
    };

    struct Progress {
        std::string verb;
        std::optional<QMSweepProgress> sweep;
        std::optional<QMDate> startedAt;
        bool operator==(const Progress&) const = default;
    };

    std::string id;
    Level level = Level::informational;
    std::string title;
    std::optional<std::string> message;
    std::string systemImage;
    std::optional<Action> action;
    std::optional<Group> group;
    std::vector<QMNotice> members;
    bool countsTowardBadge = false;
    std::optional<Progress> progress;

    // The level of a raw value; none for values other than 0, 1 and 2.
    static std::optional<Level> levelFromRaw(int rawValue);
    static Tint tint(Level level);
    static Dismissal dismissal(Level level);

    // 4 for blocking, 3 with progress, else the level's raw value.
    int rank() const;
    // Highest rank first; equal ranks keep their input order.
    static std::vector<QMNotice> ordered(std::vector<QMNotice> notices);
    bool isDismissible() const;

    // Compares id, level, title, message, members and progress only.
    bool operator==(const QMNotice& other) const;
};

// One entry of a folded list: a single notice, or a group of like notices.
struct QMNoticeEntry {
    struct Group {
        std::string id;
        std::string title;
        std::string systemImage;
        std::vector<QMNotice> members;
    };
    std::variant<QMNotice, Group> value;

    std::string id() const;
    // The entry as one notice (a group becomes a notice with members).
    QMNotice notice() const;

    static std::vector<QMNoticeEntry> entries(const std::vector<QMNotice>& folding);
    static std::vector<QMNotice> folded(const std::vector<QMNotice>& notices);
};

namespace qm::notices {
// "A", "A and B", "A, B, and C".
std::string listFormatted(const std::vector<std::string>& items);
}  // namespace qm::notices
