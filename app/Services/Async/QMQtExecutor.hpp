#pragma once

// An Asio executor that runs its work in Qt's event loop on the GUI thread, so
// that application code can be ordinary `qm::async` coroutines spawned on the GUI
// thread: they resume there after every `co_await`.
//
// Work is always posted (never run inline), as a Qt event to a receiver that
// lives on the thread of the QCoreApplication. Work posted from any thread is
// fine; work posted once the application object is gone is dropped (destroyed
// without running), which ends the coroutines that waited for it.

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>

#include <memory>
#include <type_traits>
#include <utility>

class QMQtExecutor {
public:
    // The execution context the executor names (Asio's services, such as the
    // channels' service, hang on it). One for the whole program.
    static boost::asio::execution_context& context();

    // True on the GUI thread (the thread of the QCoreApplication).
    static bool runningInThisThread();

    boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept { return context(); }
    static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
        return boost::asio::execution::blocking.never;
    }
    QMQtExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }

    template <class Function>
    void execute(Function&& function) const {
        using F = std::decay_t<Function>;
        struct Holder final : Work {
            explicit Holder(F f) : function(std::move(f)) {}
            void run() override { std::move(function)(); }
            F function;
        };
        post(std::make_unique<Holder>(std::forward<Function>(function)));
    }

    friend bool operator==(const QMQtExecutor&, const QMQtExecutor&) noexcept { return true; }
    friend bool operator!=(const QMQtExecutor&, const QMQtExecutor&) noexcept { return false; }

    // Type-erased, move-only work.
    struct Work {
        virtual ~Work() = default;
        virtual void run() = 0;
    };

    // Drops the work posted to the GUI thread that has not run yet, and what
    // dropping it posts in turn. For the end of the program, while the kit
    // thread's context still exists: the coroutine frames let go here may
    // hold objects bound to it.
    static void dropPendingWork();

private:
    static void post(std::unique_ptr<Work> work);
};
