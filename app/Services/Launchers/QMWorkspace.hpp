#pragma once

// Opening addresses in the browser and folders in the file manager, through
// the desktop's default handler (xdg-open) started without a shell, the
// address or path as its one argument. Only http and https addresses are
// handed to the browser.
//
// QMProjectLaunchers bundles what a project's views start (browser, editor,
// terminal, file manager); views keep a copy so tests can record the calls.

#include <QUrl>

#include <filesystem>
#include <functional>

namespace QMWorkspace {

// True for an http or https address with a host.
bool isBrowsable(const QUrl& url);
// Hands a browsable address to the default browser; anything else is refused.
// True when the browser was started.
bool openURL(const QUrl& url);
// Opens a file-manager window on the folder (no file selected).
bool showFolder(const std::filesystem::path& folder);

}  // namespace QMWorkspace

struct QMProjectLaunchers {
    std::function<bool(const QUrl&)> openURL;
    std::function<void(const std::filesystem::path&)> openEditor;
    std::function<void(const std::filesystem::path&)> openTerminal;
    std::function<void(const std::filesystem::path&)> showFolder;

    // The desktop's: QMWorkspace, QMEditorLauncher and QMTerminalLauncher with
    // the application's settings.
    static QMProjectLaunchers desktop();
};
