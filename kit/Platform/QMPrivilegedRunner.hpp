#pragma once

// Runs a shell script with administrator rights after one prompt. The script
// travels on the standard input of `/bin/bash -s`, so no file that the user
// could still change is ever run as root. On Linux the prompt is polkit's
// (`pkexec`, QMPkexecRunner); tests use recording stand-ins.

#include <cstdint>
#include <stdexcept>
#include <string>

struct QMPrivilegedRun {
    enum class Outcome {
        finished,   // the script ran; `status` is its exit status
        cancelled,  // the administrator prompt was dismissed or refused
        noAgent,    // no prompt can be shown (no polkit agent: a headless session)
    };
    Outcome outcome = Outcome::finished;
    std::int32_t status = 0;
    // Standard output and standard error together, kept for diagnostics.
    std::string output;
    // The script ran after the prompt; false when it ran directly, the caller
    // being root already.
    bool prompted = true;

    bool succeeded() const { return outcome == Outcome::finished && status == 0; }
};

class QMPrivilegedRunner {
public:
    virtual ~QMPrivilegedRunner() = default;
    // Blocks until the script has ended. Throws std::system_error when the
    // prompting program cannot be started at all.
    virtual QMPrivilegedRun run(const std::string& script) = 0;
};
