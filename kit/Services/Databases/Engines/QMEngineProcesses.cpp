#include "Services/Databases/Engines/QMEngineProcesses.hpp"

#include "Core/Process/QMChildProcess.hpp"

#include <algorithm>
#include <map>
#include <mutex>

namespace {

struct Launched {
    QMDatabaseType type;
    std::weak_ptr<QMChildProcess> child;
    pid_t pid;
};

struct Registry {
    std::mutex mutex;
    std::vector<Launched> launched;
    std::map<QMDatabaseType, int> stopping;
};

Registry& registry() {
    static Registry shared;
    return shared;
}

// Under the lock: a server whose object went or that was reaped is no longer
// ours to name.
void forgetGone(Registry& r) {
    std::erase_if(r.launched, [](const Launched& entry) {
        const auto child = entry.child.lock();
        return !child || child->isReaped();
    });
}

}  // namespace

void QMEngineProcesses::launched(QMDatabaseType type, const std::shared_ptr<QMChildProcess>& child) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    forgetGone(r);
    r.launched.push_back({type, child, child->pid()});
}

std::vector<QMEngineProcesses::Entry> QMEngineProcesses::running() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    forgetGone(r);
    std::vector<Entry> entries;
    for (const auto& entry : r.launched) {
        const auto found = r.stopping.find(entry.type);
        entries.push_back({entry.type, entry.pid, found != r.stopping.end() && found->second > 0});
    }
    return entries;
}

std::vector<QMDatabaseType> QMEngineProcesses::stopping() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::vector<QMDatabaseType> types;
    for (const auto& [type, count] : r.stopping)
        if (count > 0) types.push_back(type);
    return types;
}

QMEngineProcesses::Stopping::Stopping(QMDatabaseType type) : type_(type) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    ++r.stopping[type_];
}

QMEngineProcesses::Stopping::~Stopping() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (--r.stopping[type_] <= 0) r.stopping.erase(type_);
}
