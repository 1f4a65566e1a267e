#pragma once

// Reports the paths of files and folders that change below a folder, in
// batches. The Linux implementation uses inotify: every folder of the tree is
// watched (folders the caller skips are not entered), folders that appear
// later are added, and a lost-event overflow is made up for by a rescan.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QMFileEventWatcher {
public:
    // One batch: the path of each change, in the order of the changes; a file
    // changed twice is there twice. The events of one write (its creation or
    // first write up to its close) are one change.
    using Handler = std::function<void(std::vector<std::string> paths)>;
    // Whether a folder (by its name) is left out of the watch with everything below it.
    using FolderFilter = std::function<bool(const std::string& name)>;

    virtual ~QMFileEventWatcher() = default;

    // Starts watching `root`. Events are gathered for `latency` seconds after
    // the first one of a quiet spell and handed over as one batch, on the
    // watcher's own thread. False when the watch cannot be set up.
    virtual bool start(const std::filesystem::path& root, double latency, FolderFilter skipsFolder,
                       Handler handler) = 0;

    // Stops watching; no batch is handed over once this returns. Idempotent.
    virtual void stop() = 0;

    // The implementation of the running system.
    static std::unique_ptr<QMFileEventWatcher> make();
};

class QMInotifyFileEventWatcher final : public QMFileEventWatcher {
public:
    QMInotifyFileEventWatcher();
    ~QMInotifyFileEventWatcher() override;

    bool start(const std::filesystem::path& root, double latency, FolderFilter skipsFolder, Handler handler) override;
    void stop() override;

private:
    struct State;
    std::shared_ptr<State> state_;
};
