/*
 * Keeps the latest check per project in one JSON file shared between processes. The changing
 * methods take a Lock first and end in write; record and prune also load under that same lock, so
 * that no other holder's change falls between reading and writing. Storage errors are swallowed,
 * which makes a lost write invisible to callers.
 */
#include "Services/Projects/Packages/QMUpdateCheckStore.hpp"

#include "Core/Files/QMProjectFileIO.hpp"
#include "Core/QMSupportDirectory.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace fs = std::filesystem;

// An exclusive flock on "<file>.lock" for one read-modify-write. When the lock
// file cannot be opened the change goes ahead unlocked (it is still written
// atomically).
class QMUpdateCheckStore::Lock {
public:
    explicit Lock(const fs::path& file) {
        std::error_code ec;
        if (file.has_parent_path()) qm::createPrivateDirectories(file.parent_path());
        fs::path lockPath = file;
        lockPath += ".lock";
        // Close-on-exec matters because a child process that inherited the descriptor would keep
        // the lock held after this one closes it.
        fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // A signal can interrupt the wait, so only EINTR retries; another error ends the loop
        // without the lock.
        if (fd_ >= 0)
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~Lock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    // A copy would close the same descriptor a second time.
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    int fd_ = -1;
};

fs::path QMUpdateCheckStore::defaultURL() { return QMSupportDirectory::url() / "package-updates.json"; }

std::string QMUpdateCheckStore::encode(const Checks& checks) { return qm::json::toConfigText(checks); }

QMUpdateCheckStore::Checks QMUpdateCheckStore::decode(std::string_view text) {
    Checks out;
    qm::json::Json top;
    try {
        top = qm::json::parse(text);
    } catch (const qm::json::DecodingError&) {
        return out;
    }
    if (!top.is_array()) return out;
    // Elements are read in pairs: of five, 0 with 1 and 2 with 3 are used and the last is ignored.
    // A repeated id keeps its later check.
    for (std::size_t i = 0; i + 1 < top.size(); i += 2) {
        try {
            auto id = qm::json::decode<QMUUID>(top[i], qm::json::configContext);
            out.insert_or_assign(id, qm::json::decode<QMUpdateCheck>(top[i + 1], qm::json::configContext));
        } catch (const qm::json::DecodingError&) {
            // One unreadable entry loses only itself.
        }
    }
    return out;
}

// Takes no lock, so record and prune can call it while holding one.
QMUpdateCheckStore::Checks QMUpdateCheckStore::load() const {
    auto text = qm::projectfile::readBytes(fileURL_);
    if (!text) return {};
    return decode(*text);
}

// The caller must already hold the lock; taking a second one here would open the lock file anew
// and wait forever on the first. Encoding comes before the file is touched, so a failure there
// leaves the old content.
void QMUpdateCheckStore::write(const Checks& checks) const {
    std::string text;
    try {
        text = encode(checks);
    } catch (const std::exception&) {
        return;
    }
    try {
        qm::projectfile::writeAtomically(fileURL_, text);
    } catch (const std::exception&) {
    }
}

void QMUpdateCheckStore::save(const Checks& checks) const {
    try {
        Lock lock(fileURL_);
        write(checks);
    } catch (const std::exception&) {
    }
}

QMUpdateCheckStore::Checks QMUpdateCheckStore::record(const QMUpdateCheck& check, const QMUUID& projectID) const {
    Checks checks;
    try {
        Lock lock(fileURL_);
        checks = load();
        checks.insert_or_assign(projectID, check);
        write(checks);
    } catch (const std::exception&) {
        // The folder could not be made: the map is still answered.
        checks.insert_or_assign(projectID, check);
    }
    return checks;
}

// An empty set removes all entries.
void QMUpdateCheckStore::prune(const std::set<QMUUID>& keeping) const {
    try {
        Lock lock(fileURL_);
        auto checks = load();
        bool removed = false;
        for (auto it = checks.begin(); it != checks.end();) {
            if (keeping.count(it->first)) {
                ++it;
            } else {
                it = checks.erase(it);
                removed = true;
            }
        }
        if (removed) write(checks);
    } catch (const std::exception&) {
    }
}
