#pragma once

// Quits at once, even while dialogs are open: every open modal dialog is
// closed (innermost first), then the application is asked to quit through
// its normal path.

#include <functional>

struct QMQuit {
    static void now();
    // The last step, asking the application to quit (QCoreApplication::quit
    // unless replaced, as tests do).
    static std::function<void()>& terminate();
};
