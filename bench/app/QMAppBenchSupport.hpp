#pragma once

// What the application's measuring program shares: the event loop's delay,
// the program's memory, and the settings a first launch would ask for.

#include "Core/QMDate.hpp"
#include "Models/Help/QMEULA.hpp"
#include "Models/Help/QMOnboarding.hpp"
#include "Services/Support/QMDefaults.hpp"
#include "Views/Window/QMApplicationRun.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qmbench {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
inline long statusKB(const char* field) {
    std::ifstream status("/proc/self/status");
    const std::string prefix = std::string(field) + ":";
    for (std::string line; std::getline(status, line);)
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    return 0;
}

inline long residentKB() { return statusKB("VmRSS"); }

// Starts the peak of resident memory (VmHWM) afresh from now.
inline void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

inline double threadCPUms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

inline double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(values.size() * fraction))];
}

// Scrolls `bar` from top to bottom, one page every 16 ms (after each step
// `stepped`, when given, runs).
inline void scrollThrough(QScrollBar* bar, const std::function<void()>& stepped = {}) {
    bar->setValue(0);
    QElapsedTimer step;
    step.start();
    while (bar->value() < bar->maximum()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (step.elapsed() < 16) continue;
        step.restart();
        bar->setValue(bar->value() + bar->pageStep());
        if (stepped) stepped();
    }
}

// Whoever runs the program has accepted the licence and seen the welcome.
// (Written once: a start measured later does not pay for saving them.)
inline void skipFirstLaunchSheets() {
    auto& store = QMDefaults::store();
    if (!QMEULA::isAccepted(store)) QMEULA::accept(store, qm::date::now());
    if (QMOnboarding::shouldShow(store)) QMOnboarding::record(store, true);
}

// Runs the application as the Quillmere program does, without the first
// launch's sheets, and hands its shown window and state to `begin`, whose
// work may report a failure in `status`; answers the run's exit status.
inline int runApplication(char** argv, std::function<void(QMainWindow*, QMAppViewModel*, int* status)> begin) {
    skipFirstLaunchSheets();
    int status = 0;
    QMApplicationRunHooks hooks;
    hooks.windowShown = [&](QMainWindow* window, QMAppViewModel* state) { begin(window, state, &status); };
    // The bench's own words are not folders to open.
    int programOnly = 1;
    const int code = qmRunApplication(programOnly, argv, hooks);
    return status != 0 ? status : code;
}

// The delays of a 5 ms timer on the GUI thread, each with when it was seen
// (ms since the probe started), and the GUI thread's processor time over each.
class LoopProbe : public QObject {
public:
    LoopProbe() {
        clock_.start();
        last_ = clock_.nsecsElapsed();
        lastCPU_ = threadCPUms();
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] {
            const qint64 now = clock_.nsecsElapsed();
            const double cpu = threadCPUms();
            samples_.emplace_back(static_cast<double>(now) / 1e6,
                                  std::max(0.0, static_cast<double>(now - last_) / 1e6 - 5.0));
            cpuSamples_.push_back(cpu - lastCPU_);
            last_ = now;
            lastCPU_ = cpu;
        });
        timer_.start(5);
    }

    // The GUI thread's processor time between the probe's turns in [from, to]:
    // a long delay with little of it was the machine's, not the program's.
    std::vector<double> cpuTimes(double from, double to) const {
        std::vector<double> found;
        for (std::size_t i = 0; i < samples_.size(); ++i)
            if (samples_[i].first >= from && samples_[i].first <= to) found.push_back(cpuSamples_[i]);
        return found;
    }

    double now() const { return static_cast<double>(clock_.nsecsElapsed()) / 1e6; }

    std::vector<double> delays(double from, double to) const {
        std::vector<double> found;
        for (const auto& [at, delay] : samples_)
            if (at >= from && at <= to) found.push_back(delay);
        return found;
    }

private:
    QElapsedTimer clock_;
    QTimer timer_;
    qint64 last_ = 0;
    double lastCPU_ = 0;
    std::vector<std::pair<double, double>> samples_;
    std::vector<double> cpuSamples_;
};

}  // namespace qmbench
