#include "ViewModels/App/QMToolchainDiscoveryGate.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <utility>

namespace qm::toolchains {
namespace {

// A timer that never expires until released: a discovery waits on it, the
// release expires it (waking the waiters; a later wait completes at once).
std::mutex mutex;
std::shared_ptr<boost::asio::steady_timer> gate;

std::shared_ptr<boost::asio::steady_timer> current() {
    std::lock_guard lock(mutex);
    return gate;
}

}  // namespace

void holdDiscovery(const qm::Executor& executor) {
    std::lock_guard lock(mutex);
    if (!gate) gate = std::make_shared<boost::asio::steady_timer>(executor, std::chrono::steady_clock::time_point::max());
}

void releaseDiscovery() {
    std::shared_ptr<boost::asio::steady_timer> released;
    {
        std::lock_guard lock(mutex);
        released = std::exchange(gate, nullptr);
    }
    if (!released) return;
    boost::asio::post(released->get_executor(),
                      [released] { released->expires_at(std::chrono::steady_clock::time_point::min()); });
}

qm::async<void> discoveryReleased() {
    auto held = current();
    if (!held) co_return;
    boost::system::error_code released;
    co_await held->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, released));
}

}  // namespace qm::toolchains
