/*
 * Sweeps the projects for package updates: those eligible are collected first, then checked one
 * after another, and results go to the application model under the project's id. A single check
 * finds the toolchain and then runs the update check on the kit executor, unless a replacement
 * check was set. Scheduled sweeps take the same path as requested ones, but drop failed results.
 */
#include "ViewModels/Schedules/QMUpdateCheckScheduler.hpp"

#include "Services/Projects/Toolchains/QMToolchainService.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"

namespace {

// Owns its arguments and touches no scheduler member, so suspended work does not depend on the
// scheduler's lifetime.
qm::async<QMUpdateCheck> runCheck(std::shared_ptr<QMToolchainService> toolchains, QMProject project) {
    std::optional<std::filesystem::path> toolchain;
    try {
        auto lookup = toolchains->toolchainPath(project);
        toolchain = co_await std::move(lookup);
    } catch (const QMToolchainError&) {
        // No toolchain at all: the default one is named, and the check says what failed.
    }
    auto check = QMUpdateCheckSchedule::check(std::move(project), std::move(toolchain));
    co_return co_await std::move(check);
}

}  // namespace

QMUpdateCheckScheduler::QMUpdateCheckScheduler(QMPreferenceStore& defaults, QMSchedulerClock clock, QObject* parent)
    : QMSweepScheduler(std::move(clock), parent), defaults_(defaults) {}

QMUpdateCheckScheduler::~QMUpdateCheckScheduler() = default;

// Without a state the server's status is not consulted, and the schedule's own test decides alone.
bool QMUpdateCheckScheduler::isEligible(const QMProject& project, QMAppViewModel* state) {
    if (state) {
        const auto status = state->serverViewModel(project)->status();
        if (status == QMServerStatus::starting || status == QMServerStatus::building) return false;
    }
    return QMUpdateCheckSchedule::isEligible(project, false);
}

qm::async<QMUpdateCheck> QMUpdateCheckScheduler::check(QMProject project) {
    if (check_) {
        auto custom = check_(std::move(project));
        co_return co_await std::move(custom);
    }
    // Made by the first default check, then shared by later ones.
    if (!toolchainService_) toolchainService_ = std::make_shared<QMToolchainService>(kit());
    auto work = runCheck(toolchainService_, std::move(project));
    auto waiting = qm::gui::awaitOn(kit(), std::move(work));
    co_return co_await std::move(waiting);
}

qm::async<void> QMUpdateCheckScheduler::scheduledSweep(QMAppViewModel* state) {
    auto sweep = checkAll(state, false);
    co_await std::move(sweep);
}

qm::async<void> QMUpdateCheckScheduler::checkAll(QMAppViewModel* state, bool persistingFailures) {
    Frame frame(this);
    if (!state || !frame.begin()) co_return;
    QPointer<QMUpdateCheckScheduler> self(this);
    QPointer<QMAppViewModel> guard(state);

    std::vector<QMProject> eligible;
    // Copies, because the model's list may change while a check is awaited.
    for (const auto& project : state->projects())
        if (isEligible(project, state)) eligible.push_back(project);
    const auto total = static_cast<std::int64_t>(eligible.size());

    for (std::size_t i = 0; i < eligible.size(); ++i) {
        if (loopStopRequested() || co_await qm::gui::isCancelled()) co_return;
        const auto& project = eligible[i];
        // Counts projects already passed, skipped ones included: three eligible projects report 0,
        // 1 and 2 of 3.
        setProgress(static_cast<std::int64_t>(i), total, project.name);
        // Its server may have started meanwhile.
        if (!isEligible(project, state)) continue;
        auto checking = check(project);
        const auto result = co_await std::move(checking);
        // Either object may have been destroyed during the await, so both are tested before the
        // result is recorded or the loop goes on.
        if (!self || !guard) co_return;
        if (!result.failure || persistingFailures) state->recordUpdateCheck(result, project.id);
    }
}
