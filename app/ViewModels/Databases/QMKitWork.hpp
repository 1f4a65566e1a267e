#pragma once

// Where the database views run the kit's operations (queries, dumps and
// restores, which start child processes): on the application's kit thread
// when the application state has one, else on a kit thread of their own
// made on first use.

#include "Core/Async.hpp"
#include "Services/Async/QMTask.hpp"

#include <memory>

class QMAppViewModel;

namespace qm::gui {

qm::Executor kitExecutor(QMAppViewModel* state);

// Runs a kit operation there and resumes on the GUI thread.
template <class T>
qm::async<T> onKit(QMAppViewModel* state, qm::async<T> operation) {
    auto executor = kitExecutor(state);
    co_return co_await awaitOn(executor, std::move(operation));
}

// Runs `work` unless `alive` was cleared before it started (the object whose
// member coroutine it is went away in the meantime).
qm::async<void> whileAlive(std::shared_ptr<bool> alive, qm::async<void> work);

}  // namespace qm::gui
