#pragma once

// Opening terminals at a folder and running a command in a new terminal.
//
// The supported terminals are a fixed list found by desktop id; "Terminal" is
// the desktop's own terminal, with x-terminal-emulator as the last resort. The
// settings key qm.preferredTerminal holds the raw value of the chosen one.
// A command runs through a generated script, consoles/<name>.command in the
// state folder: private to the user, started by the terminal's own "run this
// program" option. Secrets never go into the script; they reach the command
// through the terminal's environment.

#include "Services/Launchers/QMDesktopApplications.hpp"

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QMPreferenceStore;

struct QMTerminalApp {
    enum Case { terminal, iterm, warp, ghostty };
    Case value = terminal;

    static constexpr std::array<Case, 4> allCases{terminal, iterm, warp, ghostty};

    // An installed terminal: its program and the option after which it runs
    // a program in its new window (none when it has no such option).
    struct Installed {
        qm::desktop::Application application;
        std::optional<std::string> executeOption;
        bool operator==(const Installed&) const = default;
    };

    static std::optional<QMTerminalApp> fromRawValue(std::string_view raw);
    std::string_view rawValue() const;
    std::string_view displayName() const;
    // The installed program of this terminal, or none.
    std::optional<Installed> appURL() const;
    // Every installed terminal in declaration order (may be empty).
    static std::vector<QMTerminalApp> installed();

    bool operator==(const QMTerminalApp&) const = default;
};

struct QMTerminalLauncher {
    static constexpr std::string_view preferredTerminalKey = "qm.preferredTerminal";
    static constexpr std::string_view consolesFolderName = "consoles";

    // The stored terminal when it is installed, else terminal.
    static QMTerminalApp preferred(const QMPreferenceStore& defaults);
    static QMTerminalApp preferred();

    // Opens a terminal window in the folder.
    static void open(const std::filesystem::path& folder, const QMPreferenceStore& defaults);
    static void open(const std::filesystem::path& folder);

    // The script's file name: every character outside [A-Za-z0-9._-] becomes
    // "-", then ".command".
    static std::string commandFileName(std::string_view name);
    // The script's text: "#!/bin/sh", "clear", the command, each on a line.
    static std::string commandFileContent(std::string_view command);

    // Writes consoles/<name>.command (mode 0700 in a 0700 folder) and runs it
    // in a new terminal window whose environment holds `environment` (for
    // example a database password the command reads). Failures are dropped.
    // Answers the script's path when it was written.
    static std::optional<std::filesystem::path> run(const std::string& command, const std::string& name,
                                                    const std::map<std::string, std::string>& environment,
                                                    const QMPreferenceStore& defaults);
    static std::optional<std::filesystem::path> run(const std::string& command, const std::string& name,
                                                    const std::map<std::string, std::string>& environment = {});
};
