#pragma once

// What the project sheets' tests share: reading the sheets' widgets by name,
// and the real quillmered on a private state folder with application states
// connected to it.

#include "Services/Async/QMKitThread.hpp"
#include "Services/Backend/QMDaemonClientBackend.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"

#include "../../../daemon/QuillmeredTestSupport.hpp"
#include "../../ViewModels/QMAppViewModelTestSupport.hpp"
#include "QMAppTestSupport.hpp"

#include <QLabel>
#include <QPointer>
#include <QWidget>

namespace qmtest {

// Whether the sheet shows the named child (the sheet itself need not be on screen).
inline bool shown(const QWidget* sheet, const char* name) {
    auto* widget = sheet->findChild<QWidget*>(QString::fromLatin1(name));
    return widget && widget->isVisibleTo(sheet);
}

inline QString labelText(const QWidget* sheet, const char* name) {
    auto* label = sheet->findChild<QLabel*>(QString::fromLatin1(name));
    return label ? label->text() : QStringLiteral("<none>");
}

// The daemon, listening with its environment ready; shut down at the end.
// Declare the kit thread first, then the states, then the daemon: the daemon
// lets go of the states and stops the thread, and the states (whose models
// hold kit services) go before the thread does.
struct RunningDaemon {
    explicit RunningDaemon(QMKitThread& kitThread) : kit(kitThread) {}

    DaemonFixture f;
    std::unique_ptr<Process> daemon = f.startListening();
    QMKitThread& kit;
    std::vector<QPointer<QMAppViewModel>> connected;

    bool ready() { return daemon->waitForLog("environment ready", std::chrono::seconds(30)); }

    // Connects the state of `app` to the daemon.
    void connect(AppStateFixture& app) {
        app.model->setKitExecutor(kit.executor());
        auto backend = runOnGui(QMDaemonClientBackend::connect(f.socketPath, kit.executor()));
        runOnGui(app.model->connectToDaemon(backend));
        connected.push_back(app.model.get());
    }

    ~RunningDaemon() {
        for (auto& model : connected)
            if (model) model->disconnectFromDaemon();
        kit.stop();
        shutDownDaemon(f.socketPath, *daemon);
    }
};

}  // namespace qmtest
