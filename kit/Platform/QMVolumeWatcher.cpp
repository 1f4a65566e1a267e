#include "Platform/QMVolumeWatcher.hpp"

#include "Platform/QMWatchThread.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <optional>
#include <mutex>
#include <string>
#include <thread>

namespace {

// A mount table of a busy machine is some hundred kilobytes at most.
constexpr std::size_t maxTableBytes = 8 * 1024 * 1024;

// Reads the whole table again through the same descriptor (which also
// clears the kernel's change mark on it); none when reading fails.
std::optional<std::string> readTable(int fd) {
    if (::lseek(fd, 0, SEEK_SET) < 0) return std::nullopt;
    std::string text;
    char buffer[16384];
    while (text.size() < maxTableBytes) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::nullopt;
        if (count == 0) break;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    return text;
}

}  // namespace

struct QMMountInfoVolumeWatcher::State {
    int tableFD = -1;
    int intervalMilliseconds = 2000;
    Handler handler;
    QMWatchThread watch;
    std::string lastTable;

    ~State() {
        if (tableFD >= 0) ::close(tableFD);
    }

    void run() {
        pthread_setname_np(pthread_self(), "qm-volume-watch");
        for (;;) {
            // The kernel marks the table with POLLPRI when a mount changes; a
            // plain file never becomes ready, so the interval reads it again.
            struct pollfd fds[2] = {{watch.wakeDescriptor(), POLLIN, 0}, {tableFD, POLLPRI, 0}};
            const int ready = ::poll(fds, 2, intervalMilliseconds);
            if (ready < 0 && errno != EINTR) return;
            if (fds[0].revents) return;
            const auto table = readTable(tableFD);
            if (!table || *table == lastTable) continue;
            lastTable = *table;
            handler();
        }
    }
};

std::unique_ptr<QMVolumeWatcher> QMVolumeWatcher::make() { return std::make_unique<QMMountInfoVolumeWatcher>(); }

QMMountInfoVolumeWatcher::QMMountInfoVolumeWatcher(std::filesystem::path mountInfoPath,
                                                   std::chrono::milliseconds pollInterval)
    : mountInfoPath_(std::move(mountInfoPath)), pollInterval_(pollInterval) {}

QMMountInfoVolumeWatcher::~QMMountInfoVolumeWatcher() { stop(); }

bool QMMountInfoVolumeWatcher::start(Handler handler) {
    if (state_) return false;
    auto state = std::make_shared<State>();
    state->tableFD = ::open(mountInfoPath_.c_str(), O_RDONLY | O_CLOEXEC);
    if (state->tableFD < 0 || !state->watch.isValid()) return false;
    const auto table = readTable(state->tableFD);
    if (!table) return false;
    state->lastTable = *table;
    state->intervalMilliseconds =
        static_cast<int>(std::clamp<long long>(pollInterval_.count(), 1, INT_MAX));
    state->handler = std::move(handler);
    state->watch.start([state] { state->run(); });
    state_ = std::move(state);
    return true;
}

void QMMountInfoVolumeWatcher::stop() {
    if (state_) state_->watch.stop();
}
