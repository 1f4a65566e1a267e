#pragma once

// The desktop application's run: the QApplication, the kit thread, the
// application state and its first window. Start-up settles who runs the
// services (the daemon, this process, or another instance that this one only
// observes); quitting lets go of them within a few seconds. main() of the
// program calls it; benchmarks call it with hooks.

#include <chrono>
#include <functional>
#include <memory>

class QMainWindow;
class QMAppBackend;
class QMAppViewModel;

struct QMApplicationRunHooks {
    // Called once the window has been shown: when the application state
    // knows its projects, or `projectsWait` after start-up began.
    std::function<void(QMainWindow*, QMAppViewModel*)> windowShown;
    // What the application state works through, given the owner's backend
    // (see QMAppDelegate::backendForState); the backend itself when empty.
    std::function<std::shared_ptr<QMAppBackend>(std::shared_ptr<QMAppBackend>)> backendForState;
    // How long the window waits for the projects of whoever runs the services
    // before it shows without them.
    std::chrono::milliseconds projectsWait = std::chrono::milliseconds(300);
};

// Runs the application until it quits; answers the exit status. It makes its
// own QApplication unless one exists already (a test program's).
int qmRunApplication(int argc, char* argv[], const QMApplicationRunHooks& hooks = {});
