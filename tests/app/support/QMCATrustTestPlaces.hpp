#pragma once

// Stand-ins for where the local certificate authority is trusted, so that no
// test touches this machine's NSS database or system bundle: the browsers'
// store in memory, and the system bundle below a temporary root whose root
// script runs with bash directly (the tests run as root) and whose bundle
// rebuild is a recording stub. The answer of the administrator prompt can be
// set. With `makeCA`, a real authority is made in a temporary ssl folder.
// The browsers' store is the kit tests' in-memory one.

#include "Platform/QMPrivilegedRunner.hpp"
#include "Platform/QMPkexecRunner.hpp"
#include "Platform/QMTrustStore.hpp"
#include "Services/Async/QMKitThread.hpp"
#include "Services/Network/QMCertificateService.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"

#include "QMAppTestSupport.hpp"
#include "QMTestSupport.hpp"
#include "../../kit/Services/Network/NetworkFakes.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

namespace qmtest {

// Answers the prompt as set; a prompt that is allowed runs the script.
class PromptStandIn final : public QMPrivilegedRunner {
public:
    QMPrivilegedRun::Outcome answer = QMPrivilegedRun::Outcome::finished;
    // What a refusal or a prompt that couldn't be shown says.
    std::string problem;
    int prompts = 0;
    // While set, the prompt waits for its answer.
    std::atomic<bool> waiting{false};

    QMPrivilegedRun run(const std::string& script) override {
        ++prompts;
        while (waiting.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (answer != QMPrivilegedRun::Outcome::finished) {
            QMPrivilegedRun run;
            run.outcome = answer;
            run.problem = problem;
            return run;
        }
        return QMPkexecRunner({}, [] { return true; }).run(script);
    }
};

struct CATrustPlaces {
    TempDir folder{"qm-ca-trust"};
    std::shared_ptr<nettest::FakeTrustStore> browsers = std::make_shared<nettest::FakeTrustStore>();
    std::shared_ptr<PromptStandIn> prompt = std::make_shared<PromptStandIn>();
    QMCATrustPlaces places;

    // `ssl`: the authority's folder (none: a folder of its own, made empty).
    explicit CATrustPlaces(std::filesystem::path ssl = {}) {
        std::filesystem::create_directories(folder / "root");
        writeFile(folder / "update-ca-certificates", "#!/bin/sh\necho rebuilt >> " + (folder / "rebuilt").string() + "\n");
        std::filesystem::permissions(folder / "update-ca-certificates", std::filesystem::perms::owner_all);
        places.sslFolder = ssl.empty() ? folder / "ssl" : ssl;
        places.browsers = browsers;
        places.system.root = folder / "root";
        places.system.programs.updateCACertificates = folder / "update-ca-certificates";
        places.system.runner = prompt;
    }

    // Makes the authority in the ssl folder with openssl.
    void makeCA(QMKitThread& kit) {
        auto service = std::make_shared<QMCertificateService>(kit.executor(), places.sslFolder);
        auto making = [](std::shared_ptr<QMCertificateService> service) -> qm::async<void> { co_await service->ensureCA(); };
        runOnGui(qm::gui::awaitOn(kit.executor(), making(service)));
    }
    std::filesystem::path bundleFile() const {
        return places.system.root / "usr/local/share/ca-certificates/quillmere-local-ca.crt";
    }
};

}  // namespace qmtest
