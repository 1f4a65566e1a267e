#include "Services/Network/QMRequestLogBacklog.hpp"

void QMRequestLogBacklog::record(const QMLogEntry& entry) {
    std::lock_guard lock(mutex_);
    auto& kept = entries_[entry.projectID];
    kept.push_back(entry);
    while (kept.size() > limit_) kept.pop_front();
}

std::vector<QMLogEntry> QMRequestLogBacklog::entries(const QMUUID& projectID) const {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(projectID);
    if (found == entries_.end()) return {};
    return {found->second.begin(), found->second.end()};
}

void QMRequestLogBacklog::forget(const QMUUID& projectID) {
    std::lock_guard lock(mutex_);
    entries_.erase(projectID);
}
