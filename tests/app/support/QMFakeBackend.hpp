#pragma once

// An owner of the services for tests of the application state: it records the
// commands it is sent, answers `status` with `status` and everything else with
// `answer` (ok by default), and hands out one event stream the test feeds.

#include "Protocol/QMDaemonError.hpp"
#include "Services/Backend/QMAppBackend.hpp"

#include <functional>
#include <string>
#include <vector>

class QMFakeBackend final : public QMAppBackend {
public:
    explicit QMFakeBackend(Form form = Form::daemon) : form_(form) {}

    Form form() const override { return form_; }

    qm::async<QMDaemonResult> send(QMDaemonCommand command) override {
        calls.push_back(std::string(std::visit([](const auto& c) { return c.caseName; }, command.value)));
        sent.push_back(command);
        QMDaemonResult result = std::holds_alternative<QMDaemonCommand::Status>(command.value)
                                    ? QMDaemonResult::status(status)
                                    : (answer ? answer(command) : QMDaemonResult::ok());
        if (auto* failure = std::get_if<QMDaemonResult::Failure>(&result.value)) throw failure->_0;
        co_return result;
    }

    qm::async<std::shared_ptr<QMEventStream>> events() override {
        calls.push_back("events");
        co_return stream;
    }

    qm::async<void> disconnect() override {
        stream->finish();
        co_return;
    }

    // The commands sent, and every call by name ("events" for a subscription).
    std::vector<QMDaemonCommand> sent;
    std::vector<std::string> calls;
    QMFullStatus status;
    std::function<QMDaemonResult(const QMDaemonCommand&)> answer;
    std::shared_ptr<QMEventStream> stream = std::make_shared<QMEventStream>();

    template <class Command>
    std::vector<Command> sentOf() const {
        std::vector<Command> list;
        for (const auto& command : sent)
            if (auto* c = std::get_if<Command>(&command.value)) list.push_back(*c);
        return list;
    }

private:
    Form form_;
};
