#include "Daemon/Transport/QMActorExecutor.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/version.hpp>

// The hint a context was made with is kept by its scheduler (Asio's
// detail::io_context_impl and its concurrency_hint()), which no public
// interface gives; it is read below, written against Boost 1.81. Before
// moving to another release, check in its boost/asio/detail that
// io_context_impl is still the scheduler an io_context makes as a service
// and that it keeps the hint as given (BOOST_ASIO_CONCURRENCY_HINT_1 for one
// thread); run QMActorExecutorTests and QMDaemonServerOneThreadTests under the
// sanitizers; then change the version here.
static_assert(BOOST_VERSION == 108100, "Asio's scheduler internals used here are those of Boost 1.81: re-check them");

namespace asio = boost::asio;

namespace qm {

namespace {

template <class IoExecutor>
const asio::io_context* contextOf(const Executor& executor) {
    if (auto* target = executor.target<IoExecutor>()) return &target->context();
    return nullptr;
}

}  // namespace

bool runsOnOneThread(const Executor& executor) {
    using Tracked = decltype(asio::prefer(std::declval<asio::io_context::executor_type>(),
                                          asio::execution::outstanding_work.tracked));
    const asio::io_context* context = contextOf<asio::io_context::executor_type>(executor);
    if (!context) context = contextOf<Tracked>(executor);
    if (!context) return false;
    // The hint a context was made with, as its scheduler keeps it (1 for one thread).
    auto& scheduler = asio::use_service<asio::detail::io_context_impl>(const_cast<asio::io_context&>(*context));
    return scheduler.concurrency_hint() == BOOST_ASIO_CONCURRENCY_HINT_1;
}

Executor actorExecutor(const Executor& executor, const Strand& strand) {
    if (runsOnOneThread(executor)) return executor;
    return strand;
}

}  // namespace qm
