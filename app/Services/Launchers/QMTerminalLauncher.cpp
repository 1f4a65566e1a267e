/*
 * Finds a terminal and starts it either in a folder or on a generated script. Both open() and
 * run() end in launch(), which resolves the preferred terminal through appURL() and tries the
 * desktop's own terminal when that one can't do the job. run() first writes the command to a
 * script file and launches only once the file is in place. The overloads without a store read the
 * application's settings.
 */
#include "Services/Launchers/QMTerminalLauncher.hpp"

#include "Core/Files/QMAtomicFile.hpp"
#include "Core/QMPreferenceStore.hpp"
#include "Core/QMSupportDirectory.hpp"
#include "Services/Support/QMDefaults.hpp"

#include <sys/stat.h>

namespace {

// One way to find a terminal, by desktop id or by program name. Without an executeOption the
// terminal can open folders but not run scripts.
struct Candidate {
    std::string_view desktopId;   // empty: `program` is looked up on PATH instead
    std::string_view program;
    std::optional<std::string_view> executeOption;
};

// The order is the preference: appURL() takes the first candidate that is found, so
// x-terminal-emulator counts only when the four desktop ids before it fail. An empty list means
// the terminal never counts as installed.
std::vector<Candidate> candidates(QMTerminalApp::Case value) {
    switch (value) {
    case QMTerminalApp::terminal:
        return {{"org.gnome.Terminal", "", "--"},
                {"org.gnome.Console", "", "--"},
                {"org.kde.konsole", "", "-e"},
                {"xfce4-terminal", "", "-x"},
                {"", "x-terminal-emulator", "-e"}};
    case QMTerminalApp::iterm: return {};
    case QMTerminalApp::warp: return {{"dev.warp.Warp", "", std::nullopt}};
    case QMTerminalApp::ghostty: return {{"com.mitchellh.ghostty", "", "-e"}};
    }
    return {};
}

// Decides what the path given to start() is: the folder to open, or the script to run.
enum class Purpose { openFolder, runScript };

// Starts the terminal for the purpose; false when it could not.
bool start(const QMTerminalApp::Installed& app, Purpose purpose, const std::filesystem::path& path,
           const std::map<std::string, std::string>& environment) {
    auto arguments = app.application.leadingArguments;
    // The folder is not added to the arguments but passed separately to startDetached, so no
    // terminal needs an option of its own for it.
    if (purpose == Purpose::openFolder)
        return qm::desktop::startDetached(app.application.program, arguments, path, environment);
    // Refusing before anything is started lets launch() hand the script to the fallback without a
    // stray window.
    if (!app.executeOption) return false;
    // The option must stand directly before the script, as in "-e" then ".../consoles/db.command";
    // the terminal takes what follows it as the program to run.
    arguments.push_back(*app.executeOption);
    arguments.push_back(path.string());
    return qm::desktop::startDetached(app.application.program, arguments, path.parent_path(), environment);
}

void launch(const QMPreferenceStore& defaults, Purpose purpose, const std::filesystem::path& path,
            const std::map<std::string, std::string>& environment) {
    auto fallback = QMTerminalApp{QMTerminalApp::terminal}.appURL();
    auto app = QMTerminalLauncher::preferred(defaults).appURL();
    // preferred() already answers terminal when the stored choice is not installed, so this
    // matters only if the chosen one vanishes between the two lookups.
    if (!app) app = fallback;
    if (!app) return;
    if (start(*app, purpose, path, environment)) return;
    // Tried only when the fallback differs, so the same terminal is not started twice. With Warp
    // preferred, a script is refused by start() and goes to the desktop's own terminal, while a
    // folder opens in Warp.
    if (fallback && *fallback != *app) start(*fallback, purpose, path, environment);
}

}  // namespace

std::optional<QMTerminalApp> QMTerminalApp::fromRawValue(std::string_view raw) {
    for (auto c : allCases)
        if (QMTerminalApp{c}.rawValue() == raw) return QMTerminalApp{c};
    return std::nullopt;
}

std::string_view QMTerminalApp::rawValue() const {
    switch (value) {
    case terminal: return "terminal";
    case iterm: return "iterm";
    case warp: return "warp";
    case ghostty: return "ghostty";
    }
    return "terminal";
}

std::string_view QMTerminalApp::displayName() const {
    switch (value) {
    case terminal: return "Terminal";
    case iterm: return "iTerm";
    case warp: return "Warp";
    case ghostty: return "Ghostty";
    }
    return "Terminal";
}

std::optional<QMTerminalApp::Installed> QMTerminalApp::appURL() const {
    for (const auto& candidate : candidates(value)) {
        std::optional<qm::desktop::Application> application;
        if (!candidate.desktopId.empty()) {
            application = qm::desktop::find(std::string(candidate.desktopId));
        } else if (auto program = qm::desktop::findProgram(std::string(candidate.program))) {
            // A program found on PATH has no desktop entry behind it, hence no leading arguments.
            application = qm::desktop::Application{*program, {}};
        }
        if (!application) continue;
        std::optional<std::string> option;
        if (candidate.executeOption) option = std::string(*candidate.executeOption);
        return Installed{*application, option};
    }
    return std::nullopt;
}

std::vector<QMTerminalApp> QMTerminalApp::installed() {
    std::vector<QMTerminalApp> result;
    for (auto c : allCases)
        if (QMTerminalApp{c}.appURL()) result.push_back(QMTerminalApp{c});
    return result;
}

QMTerminalApp QMTerminalLauncher::preferred(const QMPreferenceStore& defaults) {
    auto stored = defaults.stringForKey(std::string(preferredTerminalKey)).value_or("");
    auto app = QMTerminalApp::fromRawValue(stored).value_or(QMTerminalApp{QMTerminalApp::terminal});
    // terminal is answered without checking that it is installed, so callers must still expect an
    // empty appURL().
    return app.appURL() ? app : QMTerminalApp{QMTerminalApp::terminal};
}

QMTerminalApp QMTerminalLauncher::preferred() { return preferred(QMDefaults::store()); }

void QMTerminalLauncher::open(const std::filesystem::path& folder, const QMPreferenceStore& defaults) {
    launch(defaults, Purpose::openFolder, folder, {});
}

void QMTerminalLauncher::open(const std::filesystem::path& folder) { open(folder, QMDefaults::store()); }

// Works byte by byte, so a non-ASCII character in UTF-8 becomes several dashes. A slash is
// replaced too, which keeps the result a single name inside the consoles folder: "my db/1" gives
// "my-db-1.command". Names that differ only in replaced characters share one file, and the later
// run replaces the earlier script.
std::string QMTerminalLauncher::commandFileName(std::string_view name) {
    std::string result;
    for (char c : name) {
        bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
        result += kept ? c : '-';
    }
    return result + ".command";
}

// The command goes in unquoted and is read by sh as written, so any quoting is up to the caller.
std::string QMTerminalLauncher::commandFileContent(std::string_view command) {
    return "#!/bin/sh\nclear\n" + std::string(command) + "\n";
}

std::optional<std::filesystem::path> QMTerminalLauncher::run(const std::string& command, const std::string& name,
                                                             const std::map<std::string, std::string>& environment,
                                                             const QMPreferenceStore& defaults) {
    auto folder = QMSupportDirectory::url() / std::string(consolesFolderName);
    auto file = folder / commandFileName(name);
    try {
        qm::createPrivateDirectories(folder);
        // A folder made earlier by hand may be wider; the scripts stay private.
        if (::chmod(folder.c_str(), 0700) != 0) return std::nullopt;
        // The temporary file is created 0700 and renamed into place, so the
        // script is never readable by others, not even for a moment.
        qm::file::writeAtomically(file, commandFileContent(command), 0700);
    } catch (...) {
        // Whatever fails while making the folder or writing the script ends here, so launch()
        // never gets a path that was not written.
        return std::nullopt;
    }
    launch(defaults, Purpose::runScript, file, environment);
    // The path is answered even when no terminal could be started, since launch() reports nothing
    // back.
    return file;
}

std::optional<std::filesystem::path> QMTerminalLauncher::run(const std::string& command, const std::string& name,
                                                             const std::map<std::string, std::string>& environment) {
    return run(command, name, environment, QMDefaults::store());
}
