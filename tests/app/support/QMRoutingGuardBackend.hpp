#pragma once

// The real owner of the services for tests, except for the machine's `.test`
// routing: enabling or disabling it would run a root script on the machine the
// tests run on (they run as root), so those commands never reach the owner and
// are answered as a session without an administrator prompt would answer them.

#include "Protocol/QMDaemonError.hpp"
#include "Services/Backend/QMAppBackend.hpp"

#include <memory>
#include <utility>

class QMRoutingGuardBackend final : public QMAppBackend {
public:
    static constexpr const char* headlessText =
        "Enabling .test routing needs an administrator prompt, which couldn't be shown: no polkit authentication "
        "agent runs in this session to ask for the password (pkexec: Error executing command as another user: No "
        "authentication agent found.). Run it from a desktop session, whose agent shows the prompt, or as root.";

    explicit QMRoutingGuardBackend(std::shared_ptr<QMAppBackend> inner) : inner_(std::move(inner)) {}

    Form form() const override { return inner_->form(); }

    qm::async<QMDaemonResult> send(QMDaemonCommand command) override {
        if (std::holds_alternative<QMDaemonCommand::EnableTestRouting>(command.value) ||
            std::holds_alternative<QMDaemonCommand::DisableTestRouting>(command.value)) {
            ++routingRequests;
            throw QMDaemonError::requiresInteractiveSession(headlessText);
        }
        auto sending = inner_->send(std::move(command));
        co_return co_await std::move(sending);
    }

    qm::async<std::shared_ptr<QMEventStream>> events() override {
        auto subscribing = inner_->events();
        co_return co_await std::move(subscribing);
    }

    qm::async<void> disconnect() override {
        auto closing = inner_->disconnect();
        co_await std::move(closing);
    }

    // Routing changes asked for (and refused).
    int routingRequests = 0;

private:
    std::shared_ptr<QMAppBackend> inner_;
};
