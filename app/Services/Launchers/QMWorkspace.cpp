/*
 * Checks addresses and folders before handing them to xdg-open, and binds the launchers into one
 * set of callbacks.
 */
#include "Services/Launchers/QMWorkspace.hpp"

#include "Services/Launchers/QMDesktopApplications.hpp"
#include "Services/Launchers/QMEditorLauncher.hpp"
#include "Services/Launchers/QMTerminalLauncher.hpp"

namespace {

bool xdgOpen(const std::string& argument) {
    auto opener = qm::desktop::findProgram("xdg-open");
    if (!opener) return false;
    return qm::desktop::startDetached(*opener, {argument});
}

}  // namespace

bool QMWorkspace::isBrowsable(const QUrl& url) {
    const auto scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
           !url.host().isEmpty();
}

bool QMWorkspace::openURL(const QUrl& url) {
    if (!isBrowsable(url)) return false;
    // Full encoding turns spaces and non-ASCII characters into percent escapes, so xdg-open gets a
    // plain ASCII address.
    return xdgOpen(url.toString(QUrl::FullyEncoded).toStdString());
}

bool QMWorkspace::showFolder(const std::filesystem::path& folder) {
    if (folder.empty()) return false;
    return xdgOpen(folder.string());
}

// The lambdas pick the one-argument overloads, which fetch the settings store at each call, so a
// changed preference applies to launchers already copied. The result of showFolder is dropped.
QMProjectLaunchers QMProjectLaunchers::desktop() {
    QMProjectLaunchers launchers;
    launchers.openURL = [](const QUrl& url) { return QMWorkspace::openURL(url); };
    launchers.openEditor = [](const std::filesystem::path& folder) { QMEditorLauncher::open(folder); };
    launchers.openTerminal = [](const std::filesystem::path& folder) { QMTerminalLauncher::open(folder); };
    launchers.showFolder = [](const std::filesystem::path& folder) { QMWorkspace::showFolder(folder); };
    return launchers;
}
