#pragma once

// Administrator rights through polkit: `pkexec /bin/bash -s` with the script
// on standard input. A process that already runs as root runs the same
// script with `/bin/bash -s` directly, without a prompt.

#include "Platform/QMPrivilegedRunner.hpp"

#include <filesystem>
#include <functional>

struct QMPkexecPrograms {
    std::filesystem::path bash = "/bin/bash";
    std::filesystem::path pkexec = "/usr/bin/pkexec";
};

class QMPkexecRunner final : public QMPrivilegedRunner {
public:
    using Programs = QMPkexecPrograms;
    // Largest amount of output kept; the rest is read and dropped.
    static constexpr std::size_t outputLimit = 64 * 1024;

    explicit QMPkexecRunner(Programs programs = Programs(), std::function<bool()> isRoot = {});

    QMPrivilegedRun run(const std::string& script) override;

    // What pkexec's exit status and output say about the prompt: 126 is a
    // dismissed prompt; 127 with one of pkexec's own messages is a refusal or
    // a prompt that couldn't be shown; anything else is the script's own.
    static void classify(QMPrivilegedRun& run);

    // Whether pkexec run from this process could ask for the password in a
    // terminal (the one it was started from) when no polkit agent answers.
    static bool asksInTerminal();
    // While set, what asksInTerminal() answers instead of opening the
    // terminal (a test or a picture of the caption sets it).
    static std::function<bool()>& terminalCheck();
    // Said beside the progress while such a prompt may be waiting there.
    static constexpr const char* terminalPromptHint =
        "If no password window appears, enter your password in the terminal Quillmere was started from.";

private:
    Programs programs_;
    std::function<bool()> isRoot_;
};
