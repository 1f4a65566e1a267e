#include "Services/Async/QMKitThread.hpp"

#include "Services/Async/QMQtExecutor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <future>

QMKitThread::QMKitThread() {
    // The context shuts its services down in the reverse order of their
    // making. Channels' service is made first, so that it outlives the strands:
    // a coroutine frame a strand drops at the end may still wake a channel.
    // A channel made here makes it (every concurrent channel shares one
    // service of its context) and leaves it when it goes.
    { boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> first(context_); }
    guard_.emplace(boost::asio::make_work_guard(context_));
    std::promise<std::thread::id> started;
    auto id = started.get_future();
    thread_ = std::thread([this, &started] {
        started.set_value(std::this_thread::get_id());
        context_.run();
    });
    threadID_ = id.get();
}

QMKitThread::~QMKitThread() {
    stop();
    // GUI work still queued may hold objects bound to this context (a daemon
    // client in a cut-short coroutine's frame): it goes now, while the context
    // exists, not when the application object is destroyed after it.
    if (QMQtExecutor::runningInThisThread()) QMQtExecutor::dropPendingWork();
}

bool QMKitThread::runBlocking(qm::async<void> operation, std::optional<std::chrono::milliseconds> timeout) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    boost::asio::co_spawn(context_, std::move(operation), [done](std::exception_ptr) { done->set_value(); });
    if (!timeout) {
        future.wait();
        return true;
    }
    return future.wait_for(*timeout) == std::future_status::ready;
}

void QMKitThread::stop() {
    if (!thread_.joinable()) return;
    guard_.reset();
    // Whatever still waits on sockets or timers is abandoned; the handlers are
    // destroyed with the io_context, so the objects that live on this thread
    // must have been shut down (runBlocking) before.
    context_.stop();
    thread_.join();
}
