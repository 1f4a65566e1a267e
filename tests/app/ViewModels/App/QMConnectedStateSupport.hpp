#pragma once

// The application state against the real quillmered: a state over the
// fixture's folder, connected to its daemon through the socket.

#include "Services/Async/QMKitThread.hpp"
#include "Services/Backend/QMDaemonClientBackend.hpp"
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

}  // namespace
