#pragma once

// The application state against a real owner of the services: a state over
// the fixture's folder, connected to the quillmered daemon through its socket,
// or to the services run in this process.

#include "Services/Async/QMKitThread.hpp"
#include "Services/Backend/QMDaemonClientBackend.hpp"
#include "Services/Backend/QMInProcessBackend.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"

#include "../../../daemon/QuillmeredTestSupport.hpp"
#include "QMAppTestSupport.hpp"

#include <memory>

namespace {

std::unique_ptr<QMAppViewModel> makeState(const std::filesystem::path& state, qm::Executor kit) {
    auto model = std::make_unique<QMAppViewModel>(
        std::make_shared<QMPersistenceService>(state / "config.json"), std::make_shared<QMSidebarLayoutStore>(state),
        std::make_shared<QMUpdateCheckStore>(state / "package-updates.json"),
        std::make_shared<QMPackageSnapshots>(state / "PackageSnapshots"));
    model->setKitExecutor(std::move(kit));
    return model;
}

// An application state connected to the fixture's daemon, counting the losses
// of the connection.
struct ConnectedState {
    explicit ConnectedState(DaemonFixture& f) : state(makeState(f.state.path(), kit.executor())) {
        state->onDaemonConnectionLost = [this] { ++lost; };
        backend = qmtest::runOnGui(QMDaemonClientBackend::connect(f.socketPath, kit.executor()));
        qmtest::runOnGui(state->connectToDaemon(backend));
    }
    // Whatever the test did, nothing runs on the kit thread once the objects
    // that live there go.
    ~ConnectedState() {
        state->onDaemonConnectionLost = nullptr;
        state->disconnectFromDaemon();
        kit.stop();
    }
    QMKitThread kit;
    std::unique_ptr<QMAppViewModel> state;
    int lost = 0;
    std::shared_ptr<QMDaemonClientBackend> backend;
};

// An application state and the services run in this process, which the test
// starts and connects.
struct InProcessSession {
    QMKitThread kit;
    std::unique_ptr<QMAppViewModel> state;
    std::shared_ptr<QMInProcessBackend> backend;
    // The services stop (and the engines they started), and the kit thread
    // with them, before anything goes.
    ~InProcessSession() {
        if (state) state->disconnectFromDaemon();
        if (backend) kit.runBlocking(backend->shutdownOnKit(), std::chrono::seconds(60));
        kit.stop();
    }
};

}  // namespace
