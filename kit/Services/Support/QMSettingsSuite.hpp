#pragma once

// A settings suite kept as one JSON object in one file, shared by every
// process that opens the same file. Each write takes an exclusive flock on a
// lock file beside it, reads the file afresh, changes the one key and
// replaces the file atomically, so writes of other processes are never lost.
// Reads notice when another process has replaced the file and read it again.

#include "Core/QMPreferenceStore.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

class QMSettingsSuite : public QMPreferenceStore {
public:
    // The suite stored in `file` (created on the first write).
    explicit QMSettingsSuite(std::filesystem::path file);

    // $XDG_CONFIG_HOME (else ~/.config) + "/Quillmere".
    static std::filesystem::path settingsFolder();
    // The file of the suite with this name in settingsFolder(): "<name>.json".
    static std::filesystem::path fileForSuite(const std::string& suiteName);

    const std::filesystem::path& file() const { return file_; }

    std::optional<Value> object(const std::string& key) const override;
    std::optional<Value> storedObject(const std::string& key) const override;
    // Never throws: when the file cannot be written the change is logged on
    // standard error and kept in this process's memory only.
    void set(const std::optional<Value>& value, const std::string& key) override;
    void registerDefaults(const std::map<std::string, Value>& defaults) override;

    // Every stored key and value (registered defaults not included).
    Value dictionaryRepresentation() const;
    // Every key that object() answers: the stored values over the registered
    // defaults.
    Value resolvedDictionary() const;

    // Files larger than this, or nesting deeper than maxDepth, are not read:
    // the suite then reads as empty (saying so on standard error) and the file
    // is kept aside at the next write, never written over.
    static constexpr std::size_t maxFileBytes = 16 * 1024 * 1024;
    static constexpr std::size_t maxDepth = 64;

private:
    struct Identity {
        bool exists = false;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        long long mtimeNanoseconds = 0;
        long long ctimeNanoseconds = 0;
        bool operator==(const Identity&) const = default;
    };
    struct Snapshot {
        Value values = Value::object();
        Identity identity;
        bool damaged = false;  // present but not a readable JSON object
        std::string problem;   // why it is damaged
        int openError = 0;  // present, but could not be opened (no access, no descriptors, …)
    };

    static Identity identityOf(const struct stat& st);
    Snapshot readFile() const;
    void refreshLocked() const;
    void writeLocked(const std::optional<Value>& value, const std::string& key);

    std::filesystem::path file_;
    std::filesystem::path lockFile_;
    mutable std::mutex mutex_;
    mutable Snapshot cache_;
    mutable bool loaded_ = false;
    mutable Identity reported_;  // the damaged file last told of
    std::map<std::string, Value> defaults_;
};
