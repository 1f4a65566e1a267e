#pragma once

// Quits at once, even while dialogs are open: every open modal dialog and
// sheet is ended (innermost first, whether or not it would let itself be
// dismissed), then the event loop ends; the program then lets go of the
// services within its quit limits.

#include <functional>

struct QMQuit {
    static void now();
    // The last step, ending the application's event loop
    // (QCoreApplication::exit(0) unless replaced, as tests do).
    static std::function<void()>& terminate();
};
