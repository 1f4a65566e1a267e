#pragma once

// The desktop application's run: the QApplication, the kit thread, the
// application state and its first window. Start-up settles who runs the
// services (the daemon, this process, or another instance that this one only
// observes); quitting lets go of them within a few seconds. main() of the
// program calls it; benchmarks call it with hooks.

#include <functional>

class QMainWindow;
class QMAppViewModel;

struct QMApplicationRunHooks {
    // Called once the window has been shown, before the event loop runs.
    std::function<void(QMainWindow*, QMAppViewModel*)> windowShown;
};

// Runs the application until it quits; answers the exit status.
int qmRunApplication(int argc, char* argv[], const QMApplicationRunHooks& hooks = {});
