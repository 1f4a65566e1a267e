#include "Services/Async/QMQtExecutor.hpp"

#include "Services/Async/QMTask.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>

namespace {

const QEvent::Type workEventType = static_cast<QEvent::Type>(QEvent::registerEventType());

class WorkEvent final : public QEvent {
public:
    explicit WorkEvent(std::unique_ptr<QMQtExecutor::Work> work) : QEvent(workEventType), work(std::move(work)) {}
    std::unique_ptr<QMQtExecutor::Work> work;
};

class Receiver;

// The receiver lives on the GUI thread and goes with the application object;
// posting takes this lock so that it never races the receiver's destruction.
std::mutex receiverMutex;
Receiver* receiver = nullptr;
// Work posted so far (under the lock).
std::uint64_t postedWork = 0;

class Receiver final : public QObject {
public:
    using QObject::QObject;
    ~Receiver() override {
        std::lock_guard lock(receiverMutex);
        if (receiver == this) receiver = nullptr;
    }
    bool event(QEvent* event) override {
        if (event->type() != workEventType) return QObject::event(event);
        auto* work = static_cast<WorkEvent*>(event);
        try {
            if (work->work) work->work->run();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "Quillmere: unhandled error in GUI work: %s\n", error.what());
        } catch (...) {
            std::fprintf(stderr, "Quillmere: unhandled error in GUI work\n");
        }
        return true;
    }
};

// Made on first use, on whichever thread asks; it is moved to the application's
// thread and parented to the application object, which deletes it.
Receiver* receiverLocked() {
    if (receiver) return receiver;
    auto* app = QCoreApplication::instance();
    if (!app) return nullptr;
    receiver = new Receiver;
    receiver->moveToThread(app->thread());
    // Parenting across threads is not allowed before the move; after it the
    // receiver and the application share a thread.
    QMetaObject::invokeMethod(app, [r = receiver, app] { r->setParent(app); }, Qt::QueuedConnection);
    QObject::connect(app, &QObject::destroyed, [r = receiver] {
        std::lock_guard lock(receiverMutex);
        if (receiver == r) receiver = nullptr;
    });
    return receiver;
}

}  // namespace

boost::asio::execution_context& QMQtExecutor::context() {
    // Never destroyed: channels and timers made for GUI coroutines may outlive
    // every other static object.
    static auto* shared = new boost::asio::execution_context;
    return *shared;
}

bool QMQtExecutor::runningInThisThread() {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void QMQtExecutor::post(std::unique_ptr<Work> work) {
    std::lock_guard lock(receiverMutex);
    if (auto* target = receiverLocked()) {
        ++postedWork;
        QCoreApplication::postEvent(target, new WorkEvent(std::move(work)));
    }
    // No application: the work is dropped here, outside of any event loop.
}

void QMQtExecutor::dropPendingWork() {
    // Dropping a frame may post its own clean-up: repeat until a round posts
    // nothing new (bounded, in case something keeps posting).
    for (int round = 0; round < 64; ++round) {
        QObject* target = nullptr;
        std::uint64_t before = 0;
        {
            std::lock_guard lock(receiverMutex);
            target = receiver;
            before = postedWork;
        }
        if (!target) return;
        QCoreApplication::removePostedEvents(target, workEventType);
        std::lock_guard lock(receiverMutex);
        if (postedWork == before) return;
    }
}

namespace qm::gui {

qm::async<void> sleep(std::chrono::milliseconds duration) {
    auto slot = std::make_shared<QMOneShot<void>>();
    QTimer::singleShot(duration, QCoreApplication::instance(), [slot] { slot->succeed(); });
    co_await slot->wait();
}

}  // namespace qm::gui
