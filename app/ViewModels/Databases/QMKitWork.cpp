/*
 * Picks the executor for kit work, falling back to one shared thread, and awaits a coroutine only
 * if its owner's flag is still set.
 */
#include "ViewModels/Databases/QMKitWork.hpp"

#include "Services/Async/QMKitThread.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"

qm::Executor qm::gui::kitExecutor(QMAppViewModel* state) {
    if (state)
        if (auto executor = state->kitExecutor()) return *executor;
    static QMKitThread* own = new QMKitThread();  // lives as long as the program
    return own->executor();
}

qm::async<void> qm::gui::whileAlive(std::shared_ptr<bool> alive, qm::async<void> work) {
    if (!*alive) co_return;
    co_await std::move(work);
}
