/*
 * Defers a blocking call to a later turn of the event loop and hands its result, or the exception
 * it threw, to the awaiting coroutine through a shared slot.
 */
#include "Services/Support/QMModal.hpp"

#include <QCoreApplication>
#include <QTimer>

#include <memory>

qm::async<int> QMModal::run(std::function<int()> body) {
    auto slot = std::make_shared<QMOneShot<int>>();
    QTimer::singleShot(0, QCoreApplication::instance(), [slot, body = std::move(body)] {
        try {
            slot->succeed(body());
        } catch (...) {
            slot->fail(std::current_exception());
        }
    });
    const int response = co_await slot->wait();
    co_return response;
}
