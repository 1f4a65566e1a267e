#pragma once

#include <string_view>

// Recognises the line with which a project's server announces that it
// accepts requests.
struct QMServerReadiness {
    // True for the framework's start-up line ("Server started on http://…"),
    // with or without colour sequences; false for compiler diagnostics that
    // quote source code containing the same words.
    static bool indicatesServerReady(std::string_view line);
};
