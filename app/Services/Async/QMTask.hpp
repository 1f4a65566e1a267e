#pragma once

// A handle on one coroutine running on the GUI thread. The holder (usually a
// view model) keeps the handle; dropping or replacing it cancels the task, so a
// task never outlives the object it works for. Cancelling ends the operation the
// task is waiting in (it throws operation_aborted), and every later await of the
// task throws the same; a kit operation the task waited for still runs to its end
// on the kit thread, its outcome dropped.
//
// Handles compare by task identity. Use them on the GUI thread only.

#include "Core/Async.hpp"

#include <boost/asio/cancellation_signal.hpp>

#include <cstdint>
#include <functional>
#include <memory>

class QObject;

class QMTask {
public:
    QMTask() = default;
    QMTask(const QMTask&) = delete;
    QMTask& operator=(const QMTask&) = delete;
    QMTask(QMTask&& other) noexcept = default;
    // Cancels the task held so far.
    QMTask& operator=(QMTask&& other) noexcept;
    ~QMTask();

    // Starts `work` on the GUI thread (it begins on the next turn of the event
    // loop; a task cancelled before then never begins). `finished`, when given,
    // is called on the GUI thread when the task ends, also after a cancellation.
    static QMTask spawn(qm::async<void> work, std::function<void()> finished = {});
    // The same for work that belongs to `owner` (a member coroutine of it):
    // when the owner is gone by the time the task begins, the work never
    // starts. (A coroutine runs up to its first wait when it begins, so work
    // started after its owner went would touch freed memory.)
    static QMTask spawnFor(QObject* owner, qm::async<void> work, std::function<void()> finished = {});

    // Asks the task to stop. Harmless when it has ended or was cancelled already.
    void cancel();
    // Gives the task up without cancelling it: it runs on to its end.
    void detach();

    bool isValid() const { return state_ != nullptr; }
    bool isFinished() const;
    bool isCancelled() const;
    // Unique per spawned task; 0 for an empty handle.
    std::uint64_t identity() const;

    friend bool operator==(const QMTask& a, const QMTask& b) { return a.identity() == b.identity(); }

private:
    struct State {
        boost::asio::cancellation_signal signal;
        std::uint64_t identity = 0;
        bool finished = false;
        bool cancelled = false;
    };
    std::shared_ptr<State> state_;
};

namespace qm::gui {

// Inside a GUI task: false while the task may go on. Once the task has been
// cancelled, this await (like every await of a cancelled task) ends the task
// with operation_aborted, so a loop that asks it stops there.
qm::async<bool> isCancelled();

// Runs `operation` on `executor` (the kit thread, an actor's strand) and resumes
// the awaiting GUI coroutine on the GUI thread with its value or error. A
// cancellation of the awaiting task stops only the wait: the operation itself
// runs to its end where it was started.
template <class T>
qm::async<T> awaitOn(qm::Executor executor, qm::async<T> operation) {
    auto slot = std::make_shared<QMOneShot<T>>();
    if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(executor, std::move(operation), [slot](std::exception_ptr error) {
            if (error)
                slot->fail(error);
            else
                slot->succeed();
        });
        co_await slot->wait();
    } else {
        boost::asio::co_spawn(executor, std::move(operation), [slot](std::exception_ptr error, T value) {
            if (error)
                slot->fail(error);
            else
                slot->succeed(std::move(value));
        });
        T value = co_await slot->wait();
        co_return value;
    }
}

// True for the error with which a cancelled task's await ends.
bool isCancellation(const std::exception_ptr& error);

// Waits on the GUI thread without blocking it.
qm::async<void> sleep(std::chrono::milliseconds duration);

}  // namespace qm::gui
