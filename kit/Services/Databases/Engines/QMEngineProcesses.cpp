/*
 * Keeps one process-wide table of the engine servers and what is known of their stopping. Callers
 * note when a server starts, is being stopped, is left saving, can't save or ends by itself, and
 * the queries read that back. All of it sits behind one mutex, and the queries that name processes
 * first drop the entries whose process has ended, mostly by comparing pid and start time with the
 * live process. Nothing here signals or waits for a process.
 */
#include "Services/Databases/Engines/QMEngineProcesses.hpp"

#include "Core/Process/QMChildProcess.hpp"
#include "Core/Process/QMProcessStat.hpp"

#include <algorithm>
#include <map>
#include <mutex>

namespace {

// The child is held weakly, so that the table never keeps a process object alive; pid and start
// time are copied because they must still identify the server once that object is gone.
struct Launched {
    QMDatabaseType type;
    std::weak_ptr<QMChildProcess> child;
    pid_t pid;
    unsigned long long startTime;
};

// A server left to finish its save: known by its pid and start time, so that
// a number reused later is never taken for it.
struct Left {
    QMDatabaseType type;
    pid_t pid;
    unsigned long long startTime;
};

struct Registry {
    std::mutex mutex;
    std::vector<Launched> launched;
    // How many Stopping objects live for each engine; an engine without one has no entry.
    std::map<QMDatabaseType, int> stopping;
    std::vector<Left> left;
    std::vector<Left> unsaved;
    std::map<QMDatabaseType, std::string> endedByItself;
};

Registry& registry() {
    static Registry shared;
    return shared;
}

// Under the lock: a server that was reaped is no longer ours to name. One
// whose object went (its service let go of it, asked to stop) stays named for
// as long as it runs: it may still be saving its data.
void forgetGone(Registry& r) {
    std::erase_if(r.launched, [](const Launched& entry) {
        // An unreaped child keeps its pid even after it exits, so while the object lives its own
        // flag is enough and the pid needs no check.
        if (const auto child = entry.child.lock()) return child->isReaped();
        const auto stat = readProcessStat(entry.pid);
        return !stat || !stat->isLive() || stat->startTime != entry.startTime;
    });
}

// Under the lock: a server noted that has ended is forgotten.
void forgetEnded(std::vector<Left>& entries) {
    std::erase_if(entries, [](const Left& entry) {
        const auto stat = readProcessStat(entry.pid);
        return !stat || !stat->isLive() || stat->startTime != entry.startTime;
    });
}

void forgetFinished(Registry& r) { forgetEnded(r.left); }

std::vector<QMDatabaseType> typesOf(const std::vector<Left>& entries) {
    std::vector<QMDatabaseType> types;
    for (const auto& entry : entries)
        if (std::find(types.begin(), types.end(), entry.type) == types.end()) types.push_back(entry.type);
    std::sort(types.begin(), types.end());
    return types;
}

// Compares the pid alone, so callers run forgetFinished first: otherwise an ended server's entry
// could match a new process with the same number.
bool isLeft(const Registry& r, pid_t pid) {
    return std::any_of(r.left.begin(), r.left.end(), [pid](const Left& entry) { return entry.pid == pid; });
}

}  // namespace

void QMEngineProcesses::launched(QMDatabaseType type, const std::shared_ptr<QMChildProcess>& child) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    forgetGone(r);
    const auto stat = readProcessStat(child->pid());
    // An unreadable stat is noted as start time 0; such an entry can be recognised only for as
    // long as the child object lives.
    r.launched.push_back({type, child, child->pid(), stat ? stat->startTime : 0});
}

std::vector<QMEngineProcesses::Entry> QMEngineProcesses::running() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    forgetGone(r);
    forgetFinished(r);
    std::vector<Entry> entries;
    for (const auto& entry : r.launched) {
        // Stops are counted by engine, not by pid: one stop under way marks all launched servers
        // of that type as stopping.
        const auto found = r.stopping.find(entry.type);
        entries.push_back(
            {entry.type, entry.pid, (found != r.stopping.end() && found->second > 0) || isLeft(r, entry.pid)});
    }
    // A server left to finish stays named after its service let go of it.
    for (const auto& entry : r.left)
        if (std::none_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.pid == entry.pid; }))
            entries.push_back({entry.type, entry.pid, true});
    return entries;
}

void QMEngineProcesses::leftToFinish(QMDatabaseType type, pid_t pid) {
    const auto stat = readProcessStat(pid);
    // Without a live process there is no start time to recognise it by, so nothing is noted.
    if (!stat || !stat->isLive()) return;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    forgetFinished(r);
    if (!isLeft(r, pid)) r.left.push_back({type, pid, stat->startTime});
}

bool QMEngineProcesses::isLeftToFinish(pid_t pid) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    forgetFinished(r);
    return isLeft(r, pid);
}

std::vector<QMDatabaseType> QMEngineProcesses::leftToFinish() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    forgetFinished(r);
    return typesOf(r.left);
}

void QMEngineProcesses::unableToSave(QMDatabaseType type, pid_t pid) {
    const auto stat = readProcessStat(pid);
    if (!stat || !stat->isLive()) return;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    forgetEnded(r.unsaved);
    // A server that refuses again adds no second entry; the ended ones were dropped just above, so
    // a match on the pid is the same server.
    const bool known = std::any_of(r.unsaved.begin(), r.unsaved.end(), [pid](const Left& e) { return e.pid == pid; });
    if (!known) r.unsaved.push_back({type, pid, stat->startTime});
}

std::vector<QMDatabaseType> QMEngineProcesses::unableToSave() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    forgetEnded(r.unsaved);
    return typesOf(r.unsaved);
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
    // With two overlapping stops of one engine the count goes 2, 1, 0, and only the last to end
    // removes the entry.
    if (--r.stopping[type_] <= 0) r.stopping.erase(type_);
}

void QMEngineProcesses::endedByItself(QMDatabaseType type, std::string words) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.endedByItself[type] = std::move(words);
}

std::optional<std::string> QMEngineProcesses::takeEndedByItself(QMDatabaseType type) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    const auto found = r.endedByItself.find(type);
    if (found == r.endedByItself.end()) return std::nullopt;
    // Moved out before the erase, which destroys the stored string; a second call then finds
    // nothing.
    auto words = std::move(found->second);
    r.endedByItself.erase(found);
    return words;
}
