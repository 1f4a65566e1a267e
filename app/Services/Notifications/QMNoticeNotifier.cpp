/*
 * Turns a changing list of notices into posts and withdrawals. Each update() replaces the current
 * notices, lets the tracker compare the new ids with those it knew, withdraws the announced ones
 * that left, and re-arms a single timer for the earliest id still waiting. When the timer fires,
 * announceDue() takes the ripe ids from the tracker and posts their current text. Responses come
 * back through the handler set in activate(), which looks the notice up by the id carried in the
 * info.
 */
#include "Services/Notifications/QMNoticeNotifier.hpp"

#include <algorithm>

// firstSeen and announced stay disjoint: an id waits in the first until due() moves it to the
// second. Leaving clears it from both, so a notice that returns starts its wait again.
std::set<std::string> QMNoticeAlertTracker::observe(const std::vector<std::string>& ids, double now) {
    std::set<std::string> present(ids.begin(), ids.end());
    std::set<std::string> vanished;
    for (const auto& id : announced)
        if (!present.contains(id)) vanished.insert(id);
    std::erase_if(announced, [&](const std::string& id) { return !present.contains(id); });
    std::erase_if(firstSeen, [&](const auto& entry) { return !present.contains(entry.first); });
    for (const auto& id : present)
        if (!firstSeen.contains(id) && !announced.contains(id)) firstSeen[id] = now;
    return vanished;
}

std::vector<std::string> QMNoticeAlertTracker::due(double now) {
    std::vector<std::pair<double, std::string>> ready;
    for (const auto& [id, seen] : firstSeen)
        if (now - seen >= settle) ready.emplace_back(seen, id);
    std::sort(ready.begin(), ready.end());
    std::vector<std::string> out;
    for (auto& [seen, id] : ready) {
        firstSeen.erase(id);
        announced.insert(id);
        out.push_back(std::move(id));
    }
    return out;
}

std::optional<double> QMNoticeAlertTracker::nextDue() const {
    if (firstSeen.empty()) return std::nullopt;
    double earliest = firstSeen.begin()->second;
    for (const auto& [id, seen] : firstSeen) earliest = std::min(earliest, seen);
    return earliest + settle;
}

QMNoticeNotifier::QMNoticeNotifier(QMUserNotifications& notifications, std::shared_ptr<QMNotifierClock> clock,
                                   std::function<bool()> isEnabled, QObject* parent)
    : QObject(parent), notifications_(notifications), clock_(std::move(clock)), isEnabled_(std::move(isEnabled)) {}

bool QMNoticeNotifier::isEligible(const QMNotice& notice) {
    return notice.level != QMNotice::Level::informational && notice.countsTowardBadge;
}

void QMNoticeNotifier::activate() {
    QPointer<QMNoticeNotifier> weak(this);
    notifications_.handle("notice", [weak](const std::string& action, const QMNotificationInfo& info) {
        if (weak) weak->respond(action, info);
    });
}

void QMNoticeNotifier::update(const std::vector<QMNotice>& notices) {
    current_.clear();
    std::vector<std::string> ids;
    // When two notices share an id, try_emplace keeps the first and the id is listed once.
    for (const auto& notice : notices)
        if (isEligible(notice) && current_.try_emplace(notice.id, notice).second) ids.push_back(notice.id);
    auto vanished = tracker_.observe(ids, clock_->now());
    if (!vanished.empty()) {
        std::vector<std::string> identifiers;
        for (const auto& id : vanished) identifiers.push_back("qm.notice." + id);
        notifications_.withdraw(identifiers);
    }
    scheduleCheck();
}

void QMNoticeNotifier::scheduleCheck() {
    checkTask_.cancel();
    auto next = tracker_.nextDue();
    if (!next) return;
    QPointer<QMNoticeNotifier> weak(this);
    // The slack makes the wake-up land just past the deadline, so that now - seen >= settle holds:
    // seen at 10 and scheduled at 12, the timer runs for 3.1 s and fires near 15.1.
    checkTask_ = clock_->after(std::max(0.0, *next - clock_->now()) + wakeUpSlack, [weak] {
        if (weak) weak->announceDue();
    });
}

void QMNoticeNotifier::announceDue() {
    // due() marks the ids announced before the setting and the window are looked at, so a notice
    // suppressed here is not posted later unless it leaves and returns. Scheduling comes before
    // the return so that ids still waiting keep a wake-up.
    auto due = tracker_.due(clock_->now());
    scheduleCheck();
    if (due.empty() || !isEnabled_() || isWindowShowingNotices()) return;
    for (const auto& id : due)
        if (auto it = current_.find(id); it != current_.end()) post(it->second);
}

void QMNoticeNotifier::post(const QMNotice& notice) {
    QMNotificationContent content;
    auto label = QMUserNotifications::instanceLabel();
    content.title = (label ? "[" + *label + "] " : std::string()) + notice.title;
    content.body = notice.message.value_or("");
    content.threadIdentifier = "qm.notices";
    content.sound = true;
    if (notice.action && notice.action->opens != QMNotice::Action::Opens::whatsNew) {
        // The label is part of the category name because a category's first registration stays;
        // two labels under one name would both show the first.
        auto category = "qm.notice.action." + notice.action->label;
        notifications_.registerCategory(category, "qm.notice.perform", notice.action->label);
        content.categoryIdentifier = category;
    }
    notifications_.post("notice", identifier(notice), content, {{"noticeID", notice.id}});
}

void QMNoticeNotifier::respond(const std::string& actionIdentifier, const QMNotificationInfo& info) {
    if (actionIdentifier == "qm.notice.perform") {
        if (auto id = info.find("noticeID"); id != info.end())
            if (auto it = current_.find(id->second); it != current_.end() && it->second.action) {
                // Copied, since perform() may lead to update(), which clears current_ and would
                // leave the iterator dangling.
                auto action = *it->second.action;
                if (action.perform) action.perform();
                switch (action.opens) {
                    case QMNotice::Action::Opens::mainWindow: openMainWindow(); break;
                    case QMNotice::Action::Opens::settings: openSettings(); break;
                    default: break;
                }
                return;
            }
    }
    openMainWindow();
}
