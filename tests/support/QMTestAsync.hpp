#pragma once

// Running the system's coroutines from plain test code.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <utility>

namespace qmtest {

// Runs one coroutine on a private io_context until it has finished and
// returns its result (or throws its error).
template <class T>
T runAwaitable(boost::asio::awaitable<T> task) {
    boost::asio::io_context context;
    auto future = boost::asio::co_spawn(context, std::move(task), boost::asio::use_future);
    context.run();
    return future.get();
}

}  // namespace qmtest
