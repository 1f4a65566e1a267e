#pragma once

#include "Core/Async.hpp"

#include <chrono>
#include <string>

// The single-owner lock: whoever holds an exclusive advisory lock on the lock file
// owns the running services. The file is created empty, never written and never
// deleted; only the lock on it counts.
class QMOwnerLock {
public:
    explicit QMOwnerLock(std::string path);
    QMOwnerLock(const QMOwnerLock&) = delete;
    QMOwnerLock& operator=(const QMOwnerLock&) = delete;
    // Destroying the object keeps the lock; only release() or the end of the process drops it.
    ~QMOwnerLock() = default;

    // "owner.lock" in the state folder.
    static std::string defaultPath();

    const std::string& path() const { return path_; }
    bool isHeld() const { return descriptor_ >= 0; }

    // Takes the lock without waiting; true when this object holds it afterwards.
    bool tryAcquire();

    // Like tryAcquire, but tells apart "held by somebody else" from "the lock file
    // cannot be opened", with the reason in `error` for the latter.
    enum class Outcome { acquired, busy, unavailable };
    Outcome acquire(std::string* error = nullptr);

    void release();

    // Waits until nobody holds the lock on the path, probing every 150 ms; true when it
    // was seen free before the time ran out. Never keeps the lock.
    static qm::async<bool> waitUntilFree(std::string path, std::chrono::milliseconds timeout);
    // The same from a plain thread.
    static bool waitUntilFreeBlocking(const std::string& path, std::chrono::milliseconds timeout);

private:
    std::string path_;
    int descriptor_ = -1;
};
