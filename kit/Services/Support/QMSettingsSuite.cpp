/*
 * Keeps settings in a JSON file that several processes may read and write, with a cached copy in
 * memory. Reads compare the file's identity with the cached one and parse the file again only when
 * it differs. Writes hold an exclusive lock while they read the file afresh, change one key and
 * replace the file, then refresh the cache. The mutex guards the cache and the registered defaults
 * between threads, while the lock file orders processes; the methods ending in Locked expect the
 * mutex to be held already.
 */
#include "Services/Support/QMSettingsSuite.hpp"

#include "Core/Json.hpp"
#include "Core/QMDate.hpp"
#include "Core/QMUUID.hpp"
#include "Core/Files/QMAtomicFile.hpp"
#include "Core/QMSupportDirectory.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace fs = std::filesystem;

namespace {

// An flock held for the life of the object.
class FileLock {
public:
    FileLock(const fs::path& path, int operation) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) throw fs::filesystem_error("Could not open settings lock", path, errorCode());
        // Waits until the lock is free; a signal that interrupts the wait starts it again.
        while (::flock(fd_, operation) != 0) {
            if (errno == EINTR) continue;
            // Saved before close(), which may change errno. The descriptor is closed by hand
            // because the destructor doesn't run when a constructor throws.
            auto ec = errorCode();
            ::close(fd_);
            throw fs::filesystem_error("Could not lock settings", path, ec);
        }
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    static std::error_code errorCode() { return std::error_code(errno, std::generic_category()); }
    int fd_ = -1;
};

}  // namespace

QMSettingsSuite::QMSettingsSuite(fs::path file) : file_(std::move(file)) {
    // The lock needs a file of its own. Each write replaces the settings file with a new one, so a
    // lock on that file would stay with the old one and not keep out the next process.
    lockFile_ = file_;
    lockFile_ += ".lock";
}

fs::path QMSettingsSuite::settingsFolder() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // An empty or relative XDG_CONFIG_HOME is ignored in favour of ~/.config.
    fs::path base = (xdg && *xdg && fs::path(xdg).is_absolute()) ? fs::path(xdg) : qm::homeDirectory() / ".config";
    return base / "Quillmere";
}

fs::path QMSettingsSuite::fileForSuite(const std::string& suiteName) {
    return settingsFolder() / (suiteName + ".json");
}

// The change time is included because a program can set the modification time back, but not the
// change time. Times become one number: 2 s and 5 ns give 2000000005.
QMSettingsSuite::Identity QMSettingsSuite::identityOf(const struct stat& st) {
    auto nanoseconds = [](const timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec; };
    return {true, st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

// Has three kinds of result besides good values: empty when there is no file, openError when it
// cannot be opened, and damaged when its content is unusable. Callers must tell them apart, since
// values is an empty object in all three.
QMSettingsSuite::Snapshot QMSettingsSuite::readFile() const {
    Snapshot snap;
    int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // No file yet is an empty suite; a file that is there but cannot be
        // opened must not be taken for one, or the next write would replace it.
        if (errno != ENOENT) {
            snap.openError = errno;
            // Known by its identity, so that a change kept in memory stays
            // until the file itself changes.
            struct stat st {};
            if (::stat(file_.c_str(), &st) == 0) snap.identity = identityOf(st);
        }
        return snap;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        snap.damaged = true;
        snap.problem = "its size could not be read";
        return snap;
    }
    // Identity and content come from the same open file; a replacement after
    // this point changes the identity again and is read next time.
    snap.identity = identityOf(st);
    std::error_code ec;
    auto bytes = qm::file::readBounded(fd, maxFileBytes, ec);
    ::close(fd);
    if (!bytes) {
        snap.damaged = true;
        snap.problem = ec == std::errc::file_too_large
                           ? "it is larger than " + std::to_string(maxFileBytes / (1024 * 1024)) + " MB"
                           : ec.message();
        return snap;
    }
    // Tested on the raw text, so content that is too deep is never built into a value.
    if (!qm::json::nestsWithin(*bytes, maxDepth)) {
        snap.damaged = true;
        snap.problem = "it nests deeper than " + std::to_string(maxDepth) + " levels";
        return snap;
    }
    try {
        auto j = nlohmann::json::parse(*bytes);
        // Valid JSON of another kind, such as a list, counts as damaged too, because settings are
        // looked up by key.
        if (j.is_object()) {
            snap.values = std::move(j);
        } else {
            snap.damaged = true;
            snap.problem = "it holds no JSON object";
        }
    } catch (const nlohmann::json::exception&) {
        snap.damaged = true;
        snap.problem = "it is not JSON";
    }
    return snap;
}

void QMSettingsSuite::refreshLocked() const {
    struct stat st {};
    Identity now;
    if (::stat(file_.c_str(), &st) == 0)
        now = identityOf(st);
    // The usual path costs one stat(). It also keeps a change that set() could only hold in
    // memory, for as long as the file's identity stays the same.
    if (loaded_ && now == cache_.identity) return;
    loaded_ = true;
    // Once the file has been removed, the cached values go with it.
    if (!now.exists) {
        cache_ = Snapshot{};
        return;
    }
    std::error_code ec;
    if (fs::exists(lockFile_.parent_path(), ec)) {
        try {
            // A shared lock lets readers work side by side but waits for a writer to finish.
            FileLock lock(lockFile_, LOCK_SH);
            cache_ = readFile();
        } catch (const fs::filesystem_error&) {
            cache_ = readFile();  // a read-only folder: read without the lock
        }
    } else {
        cache_ = readFile();
    }
    // Told once per damaged file: the settings are the defaults until the next
    // write keeps it aside.
    if (cache_.damaged && cache_.identity.exists && !(cache_.identity == reported_)) {
        reported_ = cache_.identity;
        std::fprintf(stderr, "%s: the settings file %s couldn't be read (%s); the defaults apply until a setting is "
                             "saved, which keeps that file aside\n",
                     program_invocation_short_name, file_.c_str(), cache_.problem.c_str());
    }
}

std::optional<QMPreferenceStore::Value> QMSettingsSuite::object(const std::string& key) const {
    std::lock_guard guard(mutex_);
    refreshLocked();
    // A stored null counts as not set, so the registered default applies. The value is returned as
    // a copy and stays valid after the mutex is released.
    if (auto it = cache_.values.find(key); it != cache_.values.end() && !it->is_null()) return *it;
    if (auto it = defaults_.find(key); it != defaults_.end() && !it->second.is_null()) return it->second;
    return std::nullopt;
}

std::optional<QMPreferenceStore::Value> QMSettingsSuite::storedObject(const std::string& key) const {
    std::lock_guard guard(mutex_);
    refreshLocked();
    if (auto it = cache_.values.find(key); it != cache_.values.end() && !it->is_null()) return *it;
    return std::nullopt;
}

QMPreferenceStore::Value QMSettingsSuite::dictionaryRepresentation() const {
    std::lock_guard guard(mutex_);
    refreshLocked();
    return cache_.values;
}

QMPreferenceStore::Value QMSettingsSuite::resolvedDictionary() const {
    std::lock_guard guard(mutex_);
    refreshLocked();
    Value resolved = Value::object();
    // Defaults go in first so that a stored value under the same key replaces them.
    for (const auto& [key, value] : defaults_) resolved[key] = value;
    for (const auto& [key, value] : cache_.values.items()) resolved[key] = value;
    return resolved;
}

void QMSettingsSuite::set(const std::optional<Value>& value, const std::string& key) {
    std::lock_guard guard(mutex_);
    try {
        writeLocked(value, key);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: could not save the setting %s: %s\n", program_invocation_short_name, key.c_str(),
                     e.what());
        // Brings the cache up to date first, so the change is laid over the file's latest content.
        // It is lost once the file's identity changes or a later write succeeds, as both load the
        // cache from the file.
        refreshLocked();
        if (value && !value->is_null())
            cache_.values[key] = *value;
        else
            cache_.values.erase(key);
    }
}

void QMSettingsSuite::writeLocked(const std::optional<Value>& value, const std::string& key) {
    // Must come before the lock, whose file lies in this folder.
    fs::create_directories(file_.parent_path());
    FileLock lock(lockFile_, LOCK_EX);
    // Read under the lock and not taken from the cache, so that keys saved by another process in
    // the meantime are kept.
    Snapshot current = readFile();
    if (current.openError)
        throw fs::filesystem_error("Could not open the settings file", file_,
                                   std::error_code(current.openError, std::generic_category()));
    if (current.damaged && current.identity.exists) {
        // Keep what cannot be read instead of writing over it.
        fs::path aside = file_;
        // rename() would replace an existing file of that name, so eight characters of a random
        // UUID are added to the stamp.
        aside += ".corrupt-" + qm::date::formatUTC(qm::date::now(), "%Y%m%d-%H%M%S") + "-" +
                 QMUUID::random().uuidString().substr(0, 8);
        if (::rename(file_.c_str(), aside.c_str()) != 0)
            throw fs::filesystem_error("Could not set aside an unreadable settings file", file_,
                                       std::error_code(errno, std::generic_category()));
        std::fprintf(stderr, "%s: the settings file %s couldn't be read (%s); kept it as %s and started a new one\n",
                     program_invocation_short_name, file_.c_str(), current.problem.c_str(), aside.c_str());
        // Starting from an empty snapshot also clears the identity, so the check below cannot
        // return early and a new file is written even when a key is only being removed.
        current = Snapshot{};
    }
    // What the file already says is not written again (every launch sets a few
    // values to what they were).
    const auto stored = current.values.find(key);
    const bool setting = value && !value->is_null();
    // The types are compared as well because nlohmann treats 1 and 1.0 as equal; saving 1.0 over a
    // stored 1 is therefore written.
    const bool holdsIt = stored != current.values.end() && setting && stored->type() == value->type() && *stored == *value;
    const bool lacksIt = stored == current.values.end() && !setting;
    // Without a file there is always a write: removing a key then creates a file that holds an
    // empty object.
    if (current.identity.exists && (holdsIt || lacksIt)) {
        cache_ = std::move(current);
        loaded_ = true;
        return;
    }
    if (setting)
        current.values[key] = *value;
    else
        current.values.erase(key);
    // The replace handler turns invalid UTF-8 into replacement characters, where the default
    // handler would throw and the setting would not be saved.
    qm::file::writeAtomically(file_, current.values.dump(2, ' ', false, Value::error_handler_t::replace) + "\n", 0644);
    // Read back the identity of what was just written.
    cache_ = readFile();
    loaded_ = true;
}

void QMSettingsSuite::registerDefaults(const std::map<std::string, Value>& defaults) {
    std::lock_guard guard(mutex_);
    // Merges key by key: a later call overrides the same keys and leaves the others. Defaults are
    // never written to the file.
    for (const auto& [k, v] : defaults) defaults_[k] = v;
}
