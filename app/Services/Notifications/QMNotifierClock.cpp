/*
 * Supplies the clock behind QMNotifierClock::system(): now() reads a steady clock, so changes to
 * the wall time don't shift waits, and after() wraps a one-shot QTimer.
 */
#include "Services/Notifications/QMNotifierClock.hpp"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace {
class SystemClock : public QMNotifierClock {
public:
    double now() const override {
        using namespace std::chrono;
        return duration<double>(steady_clock::now().time_since_epoch()).count();
    }
    Timer after(double seconds, std::function<void()> call) override {
        auto flag = std::make_shared<bool>(false);
        // Rounded up so that the timer is not asked to fire early: 0.0301 s gives 31 ms.
        auto ms = static_cast<int>(std::ceil(std::max(0.0, seconds) * 1000));
        // Cancelling doesn't stop the QTimer; it still fires, finds the flag set and skips the
        // call.
        QTimer::singleShot(ms, QCoreApplication::instance(), [flag, call = std::move(call)] {
            if (!*flag) call();
        });
        return Timer(flag);
    }
};
}  // namespace

std::shared_ptr<QMNotifierClock> QMNotifierClock::system() { return std::make_shared<SystemClock>(); }
