#pragma once

// What the start benchmarks' programs share (Qt alone, so that the bare window
// program links nothing else): the time since the launcher started the program
// and the moment a window is first painted.

#include <QEvent>
#include <QObject>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>

namespace qmbench {

// Milliseconds from QM_BENCH_LAUNCHED_NS (the launcher's clock, in ns) to now;
// -1 without it.
inline double msSinceLaunch() {
    const char* launched = std::getenv("QM_BENCH_LAUNCHED_NS");
    if (!launched) return -1;
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return static_cast<double>(now - std::stoll(launched)) / 1e6;
}

// Calls `then` once, right after the first paint of `window`.
class FirstPaint : public QObject {
public:
    FirstPaint(QWidget* window, std::function<void()> then) : then_(std::move(then)) { window->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && then_) {
            auto then = std::move(then_);
            then_ = nullptr;
            QTimer::singleShot(0, then);
        }
        return false;
    }

private:
    std::function<void()> then_;
};

}  // namespace qmbench
