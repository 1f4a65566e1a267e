#include "Platform/QMFileEventWatcher.hpp"

#include "Platform/QMWatchThread.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t folderMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

}  // namespace

struct QMInotifyFileEventWatcher::State {
    int inotifyFD = -1;
    fs::path root;
    Clock::duration latency{};
    FolderFilter skipsFolder;
    Handler handler;
    QMWatchThread watch;

    std::map<int, fs::path> folders;  // watch descriptor -> folder
    std::vector<std::string> pending;
    // Files whose current write is already in `pending`.
    std::set<std::string> writing;
    std::optional<Clock::time_point> batchDeadline;
    // Wall-clock time of the last drain of the kernel queue: after an
    // overflow, files changed since then are reported again.
    fs::file_time_type lastDrain = fs::file_time_type::clock::now();

    ~State() {
        if (inotifyFD >= 0) ::close(inotifyFD);
    }

    void note(const std::string& path) {
        pending.push_back(path);
        if (!batchDeadline) batchDeadline = Clock::now() + latency;
    }

    // One entry per change of a file, as per-file events give them: the
    // events of one write (its creation or first write up to the close) are
    // one change; a later write, a change of attributes outside a write, a
    // removal or a move is another, and the path is there once more.
    void noteFileChange(const std::string& path, std::uint32_t mask) {
        if (mask & IN_CLOSE_WRITE) {
            writing.erase(path);  // its write was noted when it began
            return;
        }
        if (mask & (IN_CREATE | IN_MODIFY)) {
            if (writing.insert(path).second) note(path);
            return;
        }
        if (mask & IN_ATTRIB) {
            if (!writing.contains(path)) note(path);
            return;
        }
        writing.erase(path);  // removed, or moved away or in
        note(path);
    }

    bool skips(const fs::path& folder) const {
        return skipsFolder && skipsFolder(folder.filename().string());
    }

    // Watches `folder` and every folder below it that is not skipped; with
    // `reportFiles`, also notes what is already inside (it may have been made
    // before the watch was in place).
    void addTree(const fs::path& folder, bool reportFiles,
                 std::optional<fs::file_time_type> changedSince = std::nullopt) {
        std::vector<fs::path> stack{folder};
        while (!stack.empty()) {
            const fs::path current = stack.back();
            stack.pop_back();
            const int wd = ::inotify_add_watch(inotifyFD, current.c_str(), folderMask);
            if (wd < 0) continue;
            folders[wd] = current;
            std::error_code ec;
            fs::directory_iterator it(current, ec), end;
            for (; !ec && it != end; it.increment(ec)) {
                const auto& path = it->path();
                std::error_code typeError;
                const auto status = it->symlink_status(typeError);
                if (typeError) continue;
                if (fs::is_directory(status)) {
                    if (!skips(path)) stack.push_back(path);
                    continue;
                }
                if (!reportFiles) continue;
                if (changedSince) {
                    const auto modified = fs::last_write_time(path, typeError);
                    if (typeError || modified < *changedSince) continue;
                }
                note(path.string());
            }
        }
    }

    // Stops watching `folder` and everything below it (it was moved away; if
    // it moved within the tree, its new place is added again).
    void forget(const fs::path& folder) {
        const std::string prefix = folder.string() + "/";
        for (auto it = folders.begin(); it != folders.end();) {
            const std::string path = it->second.string();
            if (path == folder.string() || path.rfind(prefix, 0) == 0) {
                ::inotify_rm_watch(inotifyFD, it->first);
                it = folders.erase(it);
            } else {
                ++it;
            }
        }
    }

    void handle(const struct inotify_event& event) {
        if (event.mask & IN_Q_OVERFLOW) {
            // Events were lost: watch what is new and report what changed lately.
            addTree(root, true, lastDrain - std::chrono::seconds(2));
            return;
        }
        if (event.mask & IN_IGNORED) {
            folders.erase(event.wd);
            return;
        }
        const auto folder = folders.find(event.wd);
        if (folder == folders.end()) return;
        if (event.len == 0) {
            // The watched folder itself was removed or moved.
            if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) note(folder->second.string());
            return;
        }
        const fs::path path = folder->second / event.name;
        if (event.mask & IN_ISDIR) {
            if (event.mask & IN_MOVED_FROM) forget(path);
            if ((event.mask & (IN_CREATE | IN_MOVED_TO)) && !skips(path)) addTree(path, true);
            if (!(event.mask & IN_ATTRIB)) note(path.string());
            return;
        }
        noteFileChange(path.string(), event.mask);
    }

    void drain() {
        alignas(struct inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t count = ::read(inotifyFD, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) break;
            for (ssize_t offset = 0; offset < count;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + offset);
                handle(*event);
                offset += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            }
        }
        lastDrain = fs::file_time_type::clock::now();
    }

    void deliver() {
        batchDeadline.reset();
        if (pending.empty()) return;
        auto batch = std::move(pending);
        pending.clear();
        // A write still going on shows again in the next batch.
        writing.clear();
        handler(std::move(batch));
    }

    void run() {
        pthread_setname_np(pthread_self(), "qm-file-events");
        for (;;) {
            int timeout = -1;
            if (batchDeadline) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*batchDeadline - Clock::now()).count();
                timeout = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
            }
            struct pollfd fds[2] = {{watch.wakeDescriptor(), POLLIN, 0}, {inotifyFD, POLLIN, 0}};
            const int ready = ::poll(fds, 2, timeout);
            if (ready < 0 && errno != EINTR) return;
            if (fds[0].revents) return;
            if (ready > 0 && fds[1].revents) drain();
            if (batchDeadline && Clock::now() >= *batchDeadline) deliver();
        }
    }
};

std::unique_ptr<QMFileEventWatcher> QMFileEventWatcher::make() { return std::make_unique<QMInotifyFileEventWatcher>(); }

QMInotifyFileEventWatcher::QMInotifyFileEventWatcher() = default;

QMInotifyFileEventWatcher::~QMInotifyFileEventWatcher() { stop(); }

bool QMInotifyFileEventWatcher::start(const fs::path& root, double latency, FolderFilter skipsFolder,
                                      Handler handler) {
    if (state_) return false;
    auto state = std::make_shared<State>();
    state->inotifyFD = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (state->inotifyFD < 0 || !state->watch.isValid()) return false;
    state->root = root;
    const double seconds = std::isfinite(latency) && latency > 0 ? std::min(latency, 3600.0) : 0.0;
    state->latency = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    state->skipsFolder = std::move(skipsFolder);
    state->handler = std::move(handler);

    std::error_code ec;
    if (!fs::is_directory(root, ec)) return false;
    state->addTree(root, false);
    if (state->folders.empty()) return false;
    // The thread keeps the state alive, also when it was told to stop from
    // inside its own handler.
    state->watch.start([state] { state->run(); });
    state_ = std::move(state);
    return true;
}

void QMInotifyFileEventWatcher::stop() {
    if (state_) state_->watch.stop();
}
