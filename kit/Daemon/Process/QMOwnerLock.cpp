/*
 * Ownership between processes rests on a non-blocking flock on one file, and the descriptor that
 * took it stays open for as long as the lock is held. Acquiring stores that descriptor and
 * releasing closes it, while the two waiting functions keep nothing and repeat a short
 * take-and-drop probe until it succeeds or the time runs out.
 */
#include "Daemon/Process/QMOwnerLock.hpp"

#include "Core/QMSupportDirectory.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

namespace {

int openLockFile(const std::string& path, int* openErrno) {
    // Missing folders are made private: the lock's folder is normally the state folder.
    auto parent = std::filesystem::path(path).parent_path();
    // A bare file name such as "owner.lock" has an empty parent, so there is no folder to make.
    if (!parent.empty()) {
        try {
            qm::createPrivateDirectories(parent);
        } catch (const std::filesystem::filesystem_error&) {
            // The open below reports the problem.
        }
    }
    // Close-on-exec matters because a program started from here would otherwise inherit the
    // descriptor and keep the lock alive after this process ends.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 && openErrno) *openErrno = errno;
    return fd;
}

// One probe: true when the lock could be taken (it is given up again at once).
bool probeFree(const std::string& path) {
    // Each probe opens the file anew, and flock treats separate opens as rivals, so a lock held by
    // this same process also reads as not free. So does a file that cannot be opened.
    int fd = openLockFile(path, nullptr);
    if (fd < 0) return false;
    bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (free) ::flock(fd, LOCK_UN);
    ::close(fd);
    return free;
}

}  // namespace

QMOwnerLock::QMOwnerLock(std::string path) : path_(std::move(path)) {}

std::string QMOwnerLock::defaultPath() { return (QMSupportDirectory::url() / "owner.lock").string(); }

bool QMOwnerLock::tryAcquire() { return acquire() == Outcome::acquired; }

QMOwnerLock::Outcome QMOwnerLock::acquire(std::string* error) {
    // Without this, a second call would open the file again, collide with the object's own lock
    // and answer busy.
    if (descriptor_ >= 0) return Outcome::acquired;
    int openErrno = 0;
    int fd = openLockFile(path_, &openErrno);
    if (fd < 0) {
        if (error) *error = "cannot open the lock file " + path_ + ": " + std::strerror(openErrno);
        return Outcome::unavailable;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first because close may overwrite errno.
        int lockErrno = errno;
        ::close(fd);
        // Busy is an ordinary answer, so `error` stays untouched.
        if (lockErrno == EWOULDBLOCK) return Outcome::busy;
        if (error) *error = "cannot lock " + path_ + ": " + std::strerror(lockErrno);
        return Outcome::unavailable;
    }
    descriptor_ = fd;
    return Outcome::acquired;
}

void QMOwnerLock::release() {
    if (descriptor_ < 0) return;
    ::flock(descriptor_, LOCK_UN);
    ::close(descriptor_);
    // Makes a repeated release do nothing and lets acquire start afresh.
    descriptor_ = -1;
}

qm::async<bool> QMOwnerLock::waitUntilFree(std::string path, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        if (probeFree(path)) co_return true;
        // Checked after the probe, so a zero timeout still probes once. With 200 ms the probes
        // fall at about 0, 150 and 300 ms, and false comes only after the third.
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        timer.expires_after(std::chrono::milliseconds(150));
        boost::system::error_code ec;
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
}

bool QMOwnerLock::waitUntilFreeBlocking(const std::string& path, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (probeFree(path)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Blocks the calling thread between probes, where the coroutine form suspends on a timer
        // instead.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
}
