#pragma once

// The kit executor a view model hands its kit work to: the application's kit
// thread when one was given, else a thread of the model's own, started when
// first needed and stopped with the slot (tests and tools that make a model
// on its own).

#include "Core/Async.hpp"
#include "Services/Async/QMKitThread.hpp"

#include <memory>
#include <optional>

class QMKitExecutorSlot {
public:
    QMKitExecutorSlot() = default;
    QMKitExecutorSlot(const QMKitExecutorSlot&) = delete;
    QMKitExecutorSlot& operator=(const QMKitExecutorSlot&) = delete;
    ~QMKitExecutorSlot() {
        if (own_) own_->stop();
    }

    void set(qm::Executor executor) { executor_ = std::move(executor); }

    qm::Executor get() {
        if (!executor_) {
            own_ = std::make_unique<QMKitThread>();
            executor_ = own_->executor();
        }
        return *executor_;
    }

private:
    std::optional<qm::Executor> executor_;
    std::unique_ptr<QMKitThread> own_;
};
