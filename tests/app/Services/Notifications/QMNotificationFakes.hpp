/*
 * Replaces the two things a notifier depends on outside itself: the notification server and the
 * passing of time. Both work on the caller's stack, so a request is answered before notify returns
 * and a timed call runs inside advance. Timed calls wait until a test moves the clock and button
 * presses come from invoke, which makes each result repeatable.
 */
#pragma once

// A notification server kept in memory and a clock turned by hand, for the
// tests of the system notifications and their notifiers.

#include "Services/Notifications/QMNotificationServer.hpp"
#include "Services/Notifications/QMNotifierClock.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

namespace qmtest {

class FakeNotificationServer : public QMNotificationServer {
public:
    struct Shown {
        std::uint32_t id;
        Request request;
    };
    bool available = true;
    std::vector<Shown> notified;          // every Notify, in order
    std::vector<std::uint32_t> closedIDs;  // every CloseNotification
    std::map<std::uint32_t, Request> open;

    void notify(const Request& request, std::function<void(std::optional<std::uint32_t>)> done) override {
        if (!available) return done(std::nullopt);
        // An id is reused only while it is still open; otherwise a new one is given. Counting
        // starts at 1, because 0 in a request means that nothing is replaced.
        std::uint32_t id = request.replacesID && open.contains(request.replacesID) ? request.replacesID : ++next_;
        open[id] = request;
        notified.push_back({id, request});
        done(id);
    }
    void close(std::uint32_t id) override {
        closedIDs.push_back(id);
        open.erase(id);
    }
    void invoke(std::uint32_t id, const QString& key) {
        if (onActionInvoked) onActionInvoked(id, key);
    }
    // Needs at least one accepted request, as back() on an empty vector is undefined.
    const Request& last() const { return notified.back().request; }

private:
    std::uint32_t next_ = 0;
};

class ManualClock : public QMNotifierClock {
public:
    double now() const override { return now_; }
    Timer after(double seconds, std::function<void()> call) override {
        auto flag = std::make_shared<bool>(false);
        pending_.push_back({now_ + std::max(0.0, seconds), flag, std::move(call)});
        return Timer(flag);
    }
    // Moves time on, running each call as its time comes.
    void advance(double seconds) {
        double end = now_ + seconds;
        for (;;) {
            auto next = std::min_element(pending_.begin(), pending_.end(),
                                         [](const auto& a, const auto& b) { return a.due < b.due; });
            if (next == pending_.end() || next->due > end) break;
            auto entry = std::move(*next);
            // The entry leaves the list before it runs, since the call may schedule another and so
            // reallocate the vector.
            pending_.erase(next);
            now_ = entry.due;
            if (!*entry.cancelled) entry.call();
        }
        now_ = end;
    }
    std::size_t scheduled() const {
        // Cancelled entries stay in the list until their time comes, so they are left out here.
        return std::count_if(pending_.begin(), pending_.end(), [](const auto& e) { return !*e.cancelled; });
    }

private:
    struct Entry {
        double due;
        std::shared_ptr<bool> cancelled;
        std::function<void()> call;
    };
    double now_ = 1000.0;
    std::vector<Entry> pending_;
};

}  // namespace qmtest
