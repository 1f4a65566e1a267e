#pragma once

// An application state connected to a recording stand-in for the daemon, with
// projects whose folders exist, for the tests of a project's detail.

#include "ViewModels/App/QMAppViewModel.hpp"

#include "QMAppTestSupport.hpp"
#include "QMFakeBackend.hpp"
#include "QMMemoryPreferenceStore.hpp"
#include "../../ViewModels/QMAppViewModelTestSupport.hpp"

#include <filesystem>

namespace qmtest {

struct DetailFixture {
    AppStateFixture f;
    std::shared_ptr<QMFakeBackend> backend = std::make_shared<QMFakeBackend>(QMAppBackend::Form::daemon);
    MemoryPreferenceStore settings;

    QMAppViewModel& state() { return *f.model; }

    // Projects named so, on ports from 8080, in folders that exist.
    std::vector<QMProject> connect(const std::vector<std::string>& names) {
        std::vector<QMProject> list;
        std::int64_t port = 8080;
        for (const auto& name : names) {
            auto p = project(name, port++, f.state / "projects" / name);
            std::filesystem::create_directories(p.path);
            list.push_back(p);
        }
        backend->status.projects = list;
        runOnGui(state().connectToDaemon(backend));
        return list;
    }

    void setStatus(const QMProject& p, QMServerStatus status, std::optional<std::string> error = std::nullopt) {
        auto s = server(p, status);
        s.errorMessage = std::move(error);
        state().serverViewModel(p)->setServer(s);
    }

    std::size_t starts() const { return backend->sentOf<QMDaemonCommand::StartServer>().size(); }

    ~DetailFixture() { state().disconnectFromDaemon(); }
};

}  // namespace qmtest
