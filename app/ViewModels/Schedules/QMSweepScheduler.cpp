/*
 * Runs the timer loop that triggers sweeps and keeps the state observers see while one is under
 * way. Each start() gives its loop a stop flag of its own, shared between loop and scheduler, so
 * an older loop still finishing its sweep cannot mistake a restart for permission to continue. A
 * sweep's Frame sets the sweeping state in begin() and clears and stamps it in its destructor.
 */
#include "ViewModels/Schedules/QMSweepScheduler.hpp"

#include "ViewModels/App/QMAppViewModel.hpp"
#include "ViewModels/QMProperty.hpp"

QMSweepScheduler::QMSweepScheduler(QMSchedulerClock clock, QObject* parent)
    : QObject(parent), clock_(std::move(clock)) {}

QMSweepScheduler::~QMSweepScheduler() = default;

void QMSweepScheduler::start(QMAppViewModel* state) {
    stop();
    auto stopped = std::make_shared<bool>(false);
    loopStopped_ = stopped;
    // Cleared because a detached older loop may still be in its sweep; the flag now speaks for the
    // new loop only.
    sweepInLoop_ = false;
    task_ = QMTask::spawn(loop(this, state, clock_, stopped));
    Q_EMIT taskChanged();
}

void QMSweepScheduler::stop() {
    if (!task_.isValid()) return;
    *loopStopped_ = true;
    // A sweep the loop runs is not cut off: the loop ends once it is over.
    if (sweepInLoop_) task_.detach();
    task_ = QMTask();
    Q_EMIT taskChanged();
}

// Static, with its arguments held by value, so the clock and the stop flag stay usable after the
// scheduler is destroyed.
qm::async<void> QMSweepScheduler::loop(QPointer<QMSweepScheduler> self, QPointer<QMAppViewModel> state,
                                       QMSchedulerClock clock, std::shared_ptr<bool> stopped) {
    for (;;) {
        auto wait = clock.sleep(std::chrono::duration_cast<std::chrono::milliseconds>(pollInterval));
        co_await std::move(wait);
        if (*stopped || co_await qm::gui::isCancelled()) co_return;
        if (!self || !state || !self->scheduleEnabled() || !self->scheduleDue()) continue;
        // The sweep stamps the schedule when it ends (its frame does): a sweep
        // cut short by a kill is no sweep, and the next start makes it.
        self->sweepInLoop_ = true;
        auto sweep = self->scheduledSweep(state.data());
        co_await std::move(sweep);
        // After a stop() and start() during the sweep, loopStopped_ belongs to the newer loop, and
        // this one must not clear that loop's flag.
        if (self && self->loopStopped_ == stopped) self->sweepInLoop_ = false;
        if (*stopped) co_return;
    }
}

std::optional<QMDate> QMSweepScheduler::lastRun() const {
    const auto stored = scheduleLastRun();
    if (!stored) return lastRunStamp_;
    if (!lastRunStamp_) return stored;
    return std::max(*stored, *lastRunStamp_);
}

void QMSweepScheduler::setIsSweeping(bool value) {
    qm::assignProperty(this, isSweeping_, value, &QMSweepScheduler::isSweepingChanged);
}

void QMSweepScheduler::setSweepStartedAt(std::optional<QMDate> value) {
    qm::assignProperty(this, sweepStartedAt_, value, &QMSweepScheduler::sweepStartedAtChanged);
}

void QMSweepScheduler::setProgress(std::int64_t completed, std::int64_t total, const std::string& current) {
    qm::assignProperty(this, progress_, std::optional<QMSweepProgress>(QMSweepProgress{completed, total, current}),
                       &QMSweepScheduler::progressChanged);
}

bool QMSweepScheduler::Frame::begin() {
    // A refused frame keeps begun_ false, so its destructor leaves the running sweep's state and
    // the schedule untouched.
    if (!scheduler_ || scheduler_->isSweeping_) return false;
    begun_ = true;
    scheduler_->setIsSweeping(true);
    scheduler_->setSweepStartedAt(scheduler_->clock_.now());
    return true;
}

QMSweepScheduler::Frame::~Frame() {
    if (!begun_ || !scheduler_) return;
    auto* scheduler = scheduler_.data();
    scheduler->setIsSweeping(false);
    qm::assignProperty(scheduler, scheduler->progress_, std::optional<QMSweepProgress>(),
                       &QMSweepScheduler::progressChanged);
    scheduler->setSweepStartedAt(std::nullopt);
    // Stamped at the end and also after a sweep that threw, so the schedule counts from when the
    // sweep finished, not from when it began.
    scheduler->stampSchedule(scheduler->clock_.now());
    scheduler->lastRunStamp_ = scheduler->clock_.now();
    Q_EMIT scheduler->lastRunChanged();
}
