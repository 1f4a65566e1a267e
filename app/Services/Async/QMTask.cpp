#include "Services/Async/QMTask.hpp"

#include "Services/Async/QMQtExecutor.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <QPointer>

#include <cstdio>

namespace {
std::uint64_t lastIdentity = 0;
}

QMTask& QMTask::operator=(QMTask&& other) noexcept {
    if (this != &other) {
        cancel();
        state_ = std::move(other.state_);
    }
    return *this;
}

QMTask::~QMTask() { cancel(); }

QMTask QMTask::spawn(qm::async<void> work, std::function<void()> finished) {
    QMTask task;
    task.state_ = std::make_shared<State>();
    task.state_->identity = ++lastIdentity;
    auto state = task.state_;
    // A task cancelled before its first turn never begins: its holder (a model
    // whose member coroutine this is, usually) may be gone by then, and a
    // coroutine runs up to its first wait when it begins.
    auto gated = [](std::shared_ptr<State> state, qm::async<void> work) -> qm::async<void> {
        if (state->cancelled) co_return;
        co_await std::move(work);
    };
    boost::asio::co_spawn(
        QMQtExecutor{}, gated(state, std::move(work)),
        boost::asio::bind_cancellation_slot(
            state->signal.slot(), [state, finished = std::move(finished)](std::exception_ptr error) {
                state->finished = true;
                if (error) {
                    try {
                        std::rethrow_exception(error);
                    } catch (const boost::system::system_error& e) {
                        if (e.code() != boost::asio::error::operation_aborted)
                            std::fprintf(stderr, "Quillmere: a task ended with an error: %s\n", e.what());
                    } catch (const std::exception& e) {
                        std::fprintf(stderr, "Quillmere: a task ended with an error: %s\n", e.what());
                    } catch (...) {
                    }
                }
                if (finished) finished();
            }));
    return task;
}

QMTask QMTask::spawnFor(QObject* owner, qm::async<void> work, std::function<void()> finished) {
    auto guarded = [](QPointer<QObject> owner, qm::async<void> work) -> qm::async<void> {
        if (!owner) co_return;
        co_await std::move(work);
    };
    return spawn(guarded(QPointer<QObject>(owner), std::move(work)), std::move(finished));
}

void QMTask::cancel() {
    if (!state_ || state_->finished || state_->cancelled) return;
    state_->cancelled = true;
    state_->signal.emit(boost::asio::cancellation_type::terminal);
    // The coroutine's own cancellation handler lives in this signal's slot and
    // hands the cancellation on through work posted to the GUI thread that
    // points back into it. A task cancelled before its first step ends (and
    // lets go of this state) before that work runs, so the state stays alive
    // until then: work posted later runs later.
    boost::asio::post(QMQtExecutor{}, [keep = state_] {});
}

void QMTask::detach() { state_.reset(); }

bool QMTask::isFinished() const { return !state_ || state_->finished; }
bool QMTask::isCancelled() const { return state_ && state_->cancelled; }
std::uint64_t QMTask::identity() const { return state_ ? state_->identity : 0; }

namespace qm::gui {

bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

qm::async<bool> isCancelled() {
    auto state = co_await boost::asio::this_coro::cancellation_state;
    co_return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace qm::gui
