#include "Services/Async/QMKitThread.hpp"

#include <boost/asio/co_spawn.hpp>

#include <future>

QMKitThread::QMKitThread() {
    guard_.emplace(boost::asio::make_work_guard(context_));
    std::promise<std::thread::id> started;
    auto id = started.get_future();
    thread_ = std::thread([this, &started] {
        started.set_value(std::this_thread::get_id());
        context_.run();
    });
    threadID_ = id.get();
}

QMKitThread::~QMKitThread() { stop(); }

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
