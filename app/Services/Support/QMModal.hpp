#pragma once

// Runs an application-modal alert from asynchronous code: the body (which
// shows the alert and answers its response) runs on the next turn of the
// event loop, and the awaiting task resumes with the answer. The GUI thread
// is not held while the task waits; there is no time limit.

#include "Core/Async.hpp"

#include <functional>

struct QMModal {
    static qm::async<int> run(std::function<int()> body);
};
