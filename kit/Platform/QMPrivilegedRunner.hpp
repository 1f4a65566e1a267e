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
        cancelled,  // the user dismissed the administrator prompt
        refused,    // the prompt was answered, but the rights were not granted
        noPrompt,   // no prompt could be shown (no polkit agent or authority, no pkexec)
    };
    Outcome outcome = Outcome::finished;
    std::int32_t status = 0;
    // Standard output and standard error together, kept for diagnostics.
    std::string output;
    // With `noPrompt`, why the prompt couldn't be shown and what to do about
    // it, as a sentence; with `refused`, what the prompting program said.
    std::string problem;
    // The script ran after the prompt; false when it ran directly, the caller
    // being root already.
    bool prompted = true;

    bool succeeded() const { return outcome == Outcome::finished && status == 0; }
};

class QMPrivilegedRunner {
public:
    virtual ~QMPrivilegedRunner() = default;
    // Blocks until the script has ended. A prompting program that cannot be
    // started answers `noPrompt`; throws std::system_error when the script
    // cannot be run at all otherwise (no pipe, no shell as root).
    virtual QMPrivilegedRun run(const std::string& script) = 0;
};
