/*
 * Turns the stored editor choice into a started program. The raw settings string becomes a
 * QMEditorApp, preferred() swaps it for systemDefault when its program can't be found, target()
 * picks the path to hand over and appURL() supplies the program. When there is no program or it
 * fails to start, xdg-open gets the path instead. No lookup result is kept here, so each call
 * searches for the editor again.
 */
#include "Services/Launchers/QMEditorLauncher.hpp"

#include "Core/QMPreferenceStore.hpp"
#include "Services/Support/QMDefaults.hpp"

namespace {

// The application's own leading arguments come first and the path last; they are copied so the
// caller's Application stays unchanged.
bool openWith(const qm::desktop::Application& application, const std::filesystem::path& path) {
    auto arguments = application.leadingArguments;
    arguments.push_back(path.string());
    return qm::desktop::startDetached(application.program, arguments);
}

}  // namespace

// Compares with rawValue(), so the spellings live in that one switch. The match is exact: "vscode"
// is found, "VSCode" gives none.
std::optional<QMEditorApp> QMEditorApp::fromRawValue(std::string_view raw) {
    for (auto c : allCases)
        if (QMEditorApp{c}.rawValue() == raw) return QMEditorApp{c};
    return std::nullopt;
}

std::string_view QMEditorApp::rawValue() const {
    switch (value) {
    case systemDefault: return "systemDefault";
    case xcode: return "xcode";
    case vscode: return "vscode";
    case cursor: return "cursor";
    case zed: return "zed";
    case sublime: return "sublime";
    }
    return "systemDefault";
}

std::string_view QMEditorApp::displayName() const {
    switch (value) {
    case systemDefault: return "System Default";
    case xcode: return "Xcode";
    case vscode: return "VS Code";
    case cursor: return "Cursor";
    case zed: return "Zed";
    case sublime: return "Sublime Text";
    }
    return "System Default";
}

std::optional<std::string_view> QMEditorApp::desktopId() const {
    switch (value) {
    case vscode: return "code";
    case cursor: return "cursor";
    case zed: return "dev.zed.Zed";
    case sublime: return "sublime_text";
    case systemDefault:
    case xcode: return std::nullopt;
    }
    return std::nullopt;
}

std::optional<qm::desktop::Application> QMEditorApp::appURL() const {
    auto id = desktopId();
    if (!id) return std::nullopt;
    return qm::desktop::find(std::string(*id));
}

std::vector<QMEditorApp> QMEditorApp::installed() {
    // systemDefault has no desktop id, so the appURL() test would leave it out; it is put in first
    // and skipped in the loop.
    std::vector<QMEditorApp> result{QMEditorApp{systemDefault}};
    for (auto c : allCases)
        if (c != systemDefault && QMEditorApp{c}.appURL()) result.push_back(QMEditorApp{c});
    return result;
}

std::filesystem::path QMEditorApp::target(const std::filesystem::path& projectFolder) const {
    if (value == systemDefault || value == xcode) return projectFolder / "Package.swift";
    return projectFolder;
}

QMEditorApp QMEditorLauncher::preferred(const QMPreferenceStore& defaults) {
    auto stored = defaults.stringForKey(std::string(preferredEditorKey)).value_or("");
    // A missing or unknown setting ends as systemDefault.
    auto editor = QMEditorApp::fromRawValue(stored).value_or(QMEditorApp{QMEditorApp::systemDefault});
    if (editor.value == QMEditorApp::systemDefault) return editor;
    return editor.appURL() ? editor : QMEditorApp{QMEditorApp::systemDefault};
}

QMEditorApp QMEditorLauncher::preferred() { return preferred(QMDefaults::store()); }

bool QMEditorLauncher::openWithDefaultApplication(const std::filesystem::path& path) {
    auto opener = qm::desktop::findProgram("xdg-open");
    if (!opener) return false;
    return qm::desktop::startDetached(*opener, {path.string()});
}

void QMEditorLauncher::open(const std::filesystem::path& projectFolder, const QMPreferenceStore& defaults) {
    auto editor = preferred(defaults);
    auto target = editor.target(projectFolder);
    auto application = editor.appURL();
    // No program normally means systemDefault, whose target is already the manifest: /work/app
    // gives /work/app/Package.swift.
    if (!application) {
        openWithDefaultApplication(target);
        return;
    }
    // An editor with a program has the folder as its target, so the fallback builds the
    // Package.swift path anew; given the folder, xdg-open would pick the handler for directories.
    if (!openWith(*application, target)) openWithDefaultApplication(projectFolder / "Package.swift");
}

void QMEditorLauncher::open(const std::filesystem::path& projectFolder) { open(projectFolder, QMDefaults::store()); }

void QMEditorLauncher::openFile(const std::filesystem::path& file, const QMPreferenceStore& defaults) {
    if (auto application = preferred(defaults).appURL(); application && openWith(*application, file)) return;
    // True says only that xdg-open was started, so the text editors below are reached only when it
    // is missing or can't be started.
    if (openWithDefaultApplication(file)) return;
    for (auto id : fallbackTextEditors) {
        if (auto editor = qm::desktop::find(std::string(id))) {
            openWith(*editor, file);
            return;
        }
    }
}

void QMEditorLauncher::openFile(const std::filesystem::path& file) { openFile(file, QMDefaults::store()); }
