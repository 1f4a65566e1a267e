#pragma once

// Tells when volumes appear, disappear or move. The Linux implementation
// watches the process's mount table (/proc/self/mountinfo, which the kernel
// marks for poll on every mount change) and reports each change of its
// content; the table's path and a fallback poll interval can be given, so
// that tests need no real mounts.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

class QMVolumeWatcher {
public:
    using Handler = std::function<void()>;

    virtual ~QMVolumeWatcher() = default;

    // Starts watching; `handler` is called once per change, on the watcher's
    // own thread. False when the watch cannot be set up.
    virtual bool start(Handler handler) = 0;
    // No call of the handler follows once this returns. Idempotent.
    virtual void stop() = 0;

    static std::unique_ptr<QMVolumeWatcher> make();
};

class QMMountInfoVolumeWatcher final : public QMVolumeWatcher {
public:
    explicit QMMountInfoVolumeWatcher(std::filesystem::path mountInfoPath = "/proc/self/mountinfo",
                                      std::chrono::milliseconds pollInterval = std::chrono::seconds(2));
    ~QMMountInfoVolumeWatcher() override;

    bool start(Handler handler) override;
    void stop() override;

private:
    struct State;
    std::filesystem::path mountInfoPath_;
    std::chrono::milliseconds pollInterval_;
    std::shared_ptr<State> state_;
};
