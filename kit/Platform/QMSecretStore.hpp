#pragma once

// The user's secret store (the desktop keychain): passwords kept by a service
// name and an account name, one item per pair. The application's form talks
// to the Secret Service; QMMemorySecretStore keeps items in memory for tests.
//
// None of the operations throws: a failure reads as "no item" or false, and the
// caller decides what to tell the user.

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

class QMSecretStore {
public:
    virtual ~QMSecretStore() = default;

    // The secret of the item, none when there is no item or it cannot be read.
    virtual std::optional<std::string> find(const std::string& service, const std::string& account) = 0;
    // Stores the secret, replacing the item's value when it exists; true when stored.
    virtual bool store(const std::string& service, const std::string& account, const std::string& label,
                       const std::string& secret) = 0;
    // Deletes the item; true when no item is left (also when there was none).
    virtual bool remove(const std::string& service, const std::string& account) = 0;
};

class QMMemorySecretStore : public QMSecretStore {
public:
    std::optional<std::string> find(const std::string& service, const std::string& account) override {
        std::lock_guard lock(mutex_);
        auto it = items_.find({service, account});
        return it == items_.end() ? std::nullopt : std::optional(it->second);
    }
    bool store(const std::string& service, const std::string& account, const std::string&,
               const std::string& secret) override {
        std::lock_guard lock(mutex_);
        if (refusesWrites) return false;
        items_[{service, account}] = secret;
        return true;
    }
    bool remove(const std::string& service, const std::string& account) override {
        std::lock_guard lock(mutex_);
        if (refusesWrites) return false;
        items_.erase({service, account});
        return true;
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

    // A locked or broken store: every write and delete fails.
    std::atomic<bool> refusesWrites = false;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> items_;
};
