#pragma once

// What the backup and the update-check schedulers share: the timer loop that
// wakes every 300 seconds and runs a sweep when the schedule is on and due,
// and the frame of a sweep (one at a time, its progress, when it started,
// the last run stamped when it ends).
//
// Nothing runs at start: the first due check comes one interval after each
// start(); the next wait begins only once a sweep has ended. stop() during
// the wait ends the loop without a sweep; during a sweep, the sweep finishes
// (an update-check sweep stops before its next project) and the loop ends.

#include "Core/Async.hpp"
#include "Core/QMDate.hpp"
#include "Models/QMSweepProgress.hpp"
#include "Services/Async/QMKitExecutorSlot.hpp"
#include "Services/Async/QMTask.hpp"

#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QMAppViewModel;

// The time the schedulers read and the waits of their loops; tests pass their own.
struct QMSchedulerClock {
    std::function<QMDate()> now = qm::date::now;
    std::function<qm::async<void>(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds duration) {
        return qm::gui::sleep(duration);
    };
};

class QMSweepScheduler : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isSweeping READ isSweeping NOTIFY isSweepingChanged)
    Q_PROPERTY(std::optional<QMSweepProgress> progress READ progress NOTIFY progressChanged)
    Q_PROPERTY(std::optional<QMDate> sweepStartedAt READ sweepStartedAt NOTIFY sweepStartedAtChanged)
    Q_PROPERTY(std::optional<QMDate> lastRun READ lastRun NOTIFY lastRunChanged)
    Q_PROPERTY(bool isScheduled READ isScheduled NOTIFY taskChanged)

public:
    // Seconds between two wakes of the loop.
    static constexpr std::chrono::seconds pollInterval{300};

    ~QMSweepScheduler() override;

    // (Re)starts the timer loop for the application state.
    void start(QMAppViewModel* state);
    // Ends the timer loop.
    void stop();
    bool isScheduled() const { return task_.isValid(); }

    bool isSweeping() const { return isSweeping_; }
    const std::optional<QMSweepProgress>& progress() const { return progress_; }
    const std::optional<QMDate>& sweepStartedAt() const { return sweepStartedAt_; }
    // The later of this scheduler's last sweep end and the schedule's last run.
    std::optional<QMDate> lastRun() const;
    virtual QMDate nextRun() const = 0;

    // The thread kit work runs on (the application's kit thread).
    void setKitExecutor(qm::Executor executor) { kit_.set(std::move(executor)); }

Q_SIGNALS:
    void isSweepingChanged();
    void progressChanged();
    void sweepStartedAtChanged();
    void lastRunChanged();
    void taskChanged();

protected:
    QMSweepScheduler(QMSchedulerClock clock, QObject* parent);

    // The schedule's answers and its stamp.
    virtual bool scheduleEnabled() const = 0;
    virtual bool scheduleDue() const = 0;
    virtual std::optional<QMDate> scheduleLastRun() const = 0;
    virtual void stampSchedule(QMDate date) = 0;
    // The sweep the loop runs.
    virtual qm::async<void> scheduledSweep(QMAppViewModel* state) = 0;

    // The frame of one sweep: begin() answers false (and nothing changes)
    // while a sweep runs; the end runs when the frame goes, however the sweep
    // ended.
    class Frame {
    public:
        explicit Frame(QMSweepScheduler* scheduler) : scheduler_(scheduler) {}
        Frame(const Frame&) = delete;
        Frame& operator=(const Frame&) = delete;
        ~Frame();
        bool begin();

    private:
        QPointer<QMSweepScheduler> scheduler_;
        bool begun_ = false;
    };

    void setProgress(std::int64_t completed, std::int64_t total, const std::string& current);
    // True once stop() was asked while the loop runs this sweep.
    bool loopStopRequested() const { return sweepInLoop_ && loopStopped_ && *loopStopped_; }

    const QMSchedulerClock& clock() const { return clock_; }
    qm::Executor kit() { return kit_.get(); }

private:
    static qm::async<void> loop(QPointer<QMSweepScheduler> self, QPointer<QMAppViewModel> state,
                                QMSchedulerClock clock, std::shared_ptr<bool> stopped);
    void setIsSweeping(bool value);
    void setSweepStartedAt(std::optional<QMDate> value);

    QMSchedulerClock clock_;
    QMKitExecutorSlot kit_;
    QMTask task_;
    std::shared_ptr<bool> loopStopped_;
    bool sweepInLoop_ = false;
    bool isSweeping_ = false;
    std::optional<QMSweepProgress> progress_;
    std::optional<QMDate> sweepStartedAt_;
    std::optional<QMDate> lastRunStamp_;
};
