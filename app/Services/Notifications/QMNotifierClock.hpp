#pragma once

// The time and the wake-ups of the notifiers: seconds on a steady clock, and
// calls scheduled after a delay that can be cancelled. The application uses
// the Qt event loop (QMNotifierClock::system()); tests drive a manual clock.

#include <functional>
#include <memory>

class QMNotifierClock {
public:
    // A scheduled call; cancel() (or dropping every copy of the handle does
    // not cancel) keeps it from running.
    class Timer {
    public:
        void cancel() {
            if (cancelled_) *cancelled_ = true;
        }
        bool isValid() const { return cancelled_ != nullptr; }
        explicit Timer(std::shared_ptr<bool> flag = {}) : cancelled_(std::move(flag)) {}

    private:
        std::shared_ptr<bool> cancelled_;
    };

    virtual ~QMNotifierClock() = default;
    virtual double now() const = 0;
    virtual Timer after(double seconds, std::function<void()> call) = 0;

    // Steady time and QTimer wake-ups on the GUI thread.
    static std::shared_ptr<QMNotifierClock> system();
};
