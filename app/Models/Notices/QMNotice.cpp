/*
 * Ranks notices, decides which may be dismissed, and folds those of one group into a single entry.
 * folded calls entries, which gathers the notices by group id, and then turns each entry back into
 * a notice with notice(). A folded notice keeps its members, and isDismissible asks them in turn.
 * The functions work on copies, so the caller's list is left as it was.
 */
#include "Models/Notices/QMNotice.hpp"

#include <algorithm>
#include <map>
#include <set>

std::optional<QMNotice::Level> QMNotice::levelFromRaw(int rawValue) {
    // The bounds must follow the Level enumerators; without the check the cast would give a level
    // that no switch handles.
    if (rawValue < 0 || rawValue > 2) return std::nullopt;
    return static_cast<Level>(rawValue);
}

QMNotice::Tint QMNotice::tint(Level level) {
    switch (level) {
        case Level::informational: return Tint::secondary;
        case Level::attention: return Tint::orange;
        case Level::blocking: return Tint::ember;
    }
    return Tint::secondary;
}

QMNotice::Dismissal QMNotice::dismissal(Level level) {
    switch (level) {
        case Level::informational: return Dismissal::permanent;
        case Level::attention: return Dismissal::untilRelaunch;
        case Level::blocking: return Dismissal::never;
    }
    return Dismissal::never;
}

int QMNotice::rank() const {
    // Tested before progress, so a blocking notice with progress still ranks 4.
    if (level == Level::blocking) return 4;
    if (progress) return 3;
    return static_cast<int>(level);
}

std::vector<QMNotice> QMNotice::ordered(std::vector<QMNotice> notices) {
    // The comparison must stay strict: with >= equal notices would each come before the other,
    // which sorting does not allow.
    std::stable_sort(notices.begin(), notices.end(),
                     [](const QMNotice& a, const QMNotice& b) { return a.rank() > b.rank(); });
    return notices;
}

bool QMNotice::isDismissible() const {
    if (progress) return false;
    // A group goes by its members and not its own level, so one member with progress keeps the
    // whole group in place.
    if (!members.empty())
        return std::all_of(members.begin(), members.end(), [](const QMNotice& m) { return m.isDismissible(); });
    return level != Level::blocking;
}

bool QMNotice::operator==(const QMNotice& other) const {
    // Action holds a std::function, which cannot be compared, so a new handler alone does not make
    // a notice differ.
    return id == other.id && level == other.level && title == other.title && message == other.message &&
           members == other.members && progress == other.progress;
}

std::string QMNoticeEntry::id() const {
    if (auto* notice = std::get_if<QMNotice>(&value)) return notice->id;
    // notice() builds the same id for a group; the two must change together.
    return "group." + std::get<Group>(value).id;
}

QMNotice QMNoticeEntry::notice() const {
    if (auto* notice = std::get_if<QMNotice>(&value)) return *notice;
    const auto& group = std::get<Group>(value);
    QMNotice out;
    out.id = "group." + group.id;
    out.level = QMNotice::Level::informational;
    // The group takes the highest level among its members.
    for (const auto& m : group.members) out.level = std::max(out.level, m.level);
    out.title = group.title;
    if (out.title.empty() || out.title.back() != '.') out.title += ".";
    std::vector<std::string> subjects;
    for (const auto& m : group.members)
        if (m.group) subjects.push_back(m.group->subject);
    if (!subjects.empty()) out.message = qm::notices::listFormatted(subjects);
    out.systemImage = group.systemImage;
    // The first member's action stands for the whole group.
    if (!group.members.empty() && group.members.front().group) out.action = group.members.front().group->action;
    out.members = group.members;
    out.countsTowardBadge =
        std::any_of(group.members.begin(), group.members.end(), [](const QMNotice& m) { return m.countsTowardBadge; });
    return out;
}

std::vector<QMNoticeEntry> QMNoticeEntry::entries(const std::vector<QMNotice>& folding) {
    std::map<std::string, std::vector<QMNotice>> collected;
    // The whole list is gathered first, because whether a notice folds depends on those after it.
    for (const auto& notice : folding)
        if (notice.group) collected[notice.group->id].push_back(notice);
    std::vector<QMNoticeEntry> out;
    std::set<std::string> emitted;
    for (const auto& notice : folding) {
        // A group with a single notice stays a plain notice with its own title.
        if (!notice.group || collected[notice.group->id].size() < 2) {
            out.push_back({notice});
            continue;
        }
        const auto& gid = notice.group->id;
        // The group takes the place of its first member: A1, B, A2 gives the group A, then B.
        if (!emitted.insert(gid).second) continue;
        const auto& members = collected[gid];
        std::int64_t total = 0;
        for (const auto& m : members) total += m.group->count;
        // Calling an empty std::function throws, hence the test. Members with counts 2 and 3 call
        // summary(5, 2).
        std::string title = notice.group->summary
                                ? notice.group->summary(total, static_cast<std::int64_t>(members.size()))
                                : std::string();
        out.push_back({Group{gid, std::move(title), notice.systemImage, members}});
    }
    return out;
}

std::vector<QMNotice> QMNoticeEntry::folded(const std::vector<QMNotice>& notices) {
    std::vector<QMNotice> out;
    for (const auto& entry : entries(notices)) out.push_back(entry.notice());
    return out;
}

std::string qm::notices::listFormatted(const std::vector<std::string>& items) {
    if (items.empty()) return {};
    if (items.size() == 1) return items[0];
    if (items.size() == 2) return items[0] + " and " + items[1];
    std::string out;
    for (std::size_t i = 0; i + 1 < items.size(); ++i) out += items[i] + ", ";
    return out + "and " + items.back();
}
