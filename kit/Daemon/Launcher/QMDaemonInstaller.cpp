/*
 * Installs and removes the command links and the login service, and reports on their state.
 * install checks the folder and builds the service definition first, then writes the links through
 * replaceSymlink and lastly registers the service, which needs the daemon link in place. uninstall
 * goes the other way, service first. Link targets are compared by resolveLinks and standardized,
 * so different spellings of one path count as equal. The only state held is the service manager,
 * which supplies the definition's path and text and does the loading and unloading.
 */
#include "Daemon/Launcher/QMDaemonInstaller.hpp"

#include "Platform/QMSystemdUserServiceManager.hpp"
#include "Core/Files/QMProjectFileIO.hpp"
#include "Core/QMSupportDirectory.hpp"
#include "Services/Databases/Engines/QMDatabaseService.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// How many symbolic links one resolution follows before it gives up (a loop).
constexpr int maxLinkHops = 40;

// When `complete` is false, `path` is only the path being walked when the search gave up and must
// not be taken for a real location.
struct Resolution {
    fs::path path;                // the real path, as far as it exists; the rest appended
    std::vector<fs::path> links;  // every link met on the way
    bool complete = true;         // false when the links loop or cannot be read
};

fs::path absoluteOf(const fs::path& path) {
    std::error_code ec;
    auto absolute = fs::absolute(path, ec);
    // When the absolute path cannot be formed, the path is used as given, merely normalized.
    return (ec ? path : absolute).lexically_normal();
}

// Follows symbolic links component by component, as far as the path exists.
// Missing components are kept as they stand.
Resolution resolveLinks(const fs::path& input) {
    Resolution result;
    fs::path pending = absoluteOf(input);
    int hops = 0;
    for (;;) {
        std::vector<fs::path> parts(pending.begin(), pending.end());
        fs::path done = pending.root_path().empty() ? fs::path("/") : pending.root_path();
        bool followed = false;
        // Part 0 is the root "/", which `done` already holds, so the walk begins at 1.
        for (std::size_t i = 1; i < parts.size(); ++i) {
            const auto& part = parts[i];
            if (part.empty() || part == ".") continue;
            if (part == "..") {
                done = done.parent_path();
                continue;
            }
            fs::path next = done / part;
            struct stat st {};
            // A component that cannot be inspected, a missing one included, is kept like an
            // ordinary name. That is how a path that does not exist yet still resolves.
            if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
                done = next;
                continue;
            }
            result.links.push_back(next);
            std::error_code ec;
            fs::path destination = fs::read_symlink(next, ec);
            // Hops are counted over the whole resolution, not per component, so the 41st link ends
            // it. This is what stops two links that point at each other.
            if (ec || ++hops > maxLinkHops) {
                result.path = pending;
                result.complete = false;
                return result;
            }
            // A relative destination counts from the folder that holds the link, which is `done`.
            // With /a/l leading to "b", /a/l/x becomes /a/b/x, and the walk starts over from the
            // root because the new path may contain further links.
            fs::path rebuilt = destination.is_absolute() ? destination : done / destination;
            for (std::size_t j = i + 1; j < parts.size(); ++j) rebuilt /= parts[j];
            pending = rebuilt.lexically_normal();
            followed = true;
            break;
        }
        if (!followed) {
            result.path = done;
            return result;
        }
    }
}

// Lexically normal, without a trailing "/".
std::string standardized(const fs::path& path) {
    // Normalizing keeps a closing slash, so "/a/b/" and "/a/b" would compare as different without
    // the loop below. The size test leaves the root "/" intact.
    std::string text = absoluteOf(path).string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

bool isSymlink(const fs::path& path) {
    struct stat st {};
    // lstat looks at the item itself, so a dangling link still counts as a link.
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Escapes what matters between tags. Quotes pass unchanged, so the result is not fit for an
// attribute value.
std::string xmlEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

fs::path daemonLogPath() { return QMSupportDirectory::appending("logs/daemon.log"); }

}  // namespace

// ---------------------------------------------------------------------------
// Errors

QMDaemonInstaller::InstallError QMDaemonInstaller::InstallError::binDirectoryNotWritable(std::string path) {
    std::string message =
        "Couldn't write to " + path + ". Pass --prefix <dir> to choose a writable directory on your PATH.";
    return InstallError(Case::binDirectoryNotWritable, std::move(path), 0, std::move(message));
}

QMDaemonInstaller::InstallError QMDaemonInstaller::InstallError::launchctlFailed(std::int32_t status) {
    return InstallError(Case::launchctlFailed, {}, status,
                        "systemctl failed (exit " + std::to_string(status) +
                            ") while registering the daemon's login item.");
}

QMDaemonInstaller::InstallError QMDaemonInstaller::InstallError::selfReferentialTarget(std::string path) {
    std::string message = "Refusing to point " + path +
                          " at itself \u2014 the install source resolved back to the link being written.";
    return InstallError(Case::selfReferentialTarget, std::move(path), 0, std::move(message));
}

// ---------------------------------------------------------------------------

QMDaemonInstaller::QMDaemonInstaller() : QMDaemonInstaller(std::make_shared<QMSystemdUserServiceManager>()) {}

// The manager must not be null: the service methods call it without a test.
QMDaemonInstaller::QMDaemonInstaller(std::shared_ptr<QMLoginServiceManager> serviceManager)
    : serviceManager_(std::move(serviceManager)) {}

fs::path QMDaemonInstaller::defaultBinDirectory() { return qm::homeDirectory() / ".local" / "bin"; }

fs::path QMDaemonInstaller::launchAgentURL() const {
    return serviceManager_->definitionPath(std::string(launchAgentLabel));
}

QMDaemonInstaller::InstallReport QMDaemonInstaller::install(const fs::path& cliSource, const fs::path& daemonSource,
                                                            const fs::path& binDirectory, bool autoStart) {
    // Everything that can be checked is checked before anything changes. A
    // relative folder counts from the current folder: the login service needs
    // the daemon link's full path.
    std::error_code ec;
    // Made absolute once here, so the links, the service and the PATH test all use the same
    // folder.
    const fs::path folder = fs::absolute(binDirectory, ec);
    if (ec) throw InstallError::binDirectoryNotWritable(binDirectory.string());
    std::string service;
    // Built before the folder or a link is made: a daemon path the service cannot hold throws
    // here, with the disk untouched.
    if (autoStart) service = serviceDefinition(folder / linkNames[2]);

    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder)) throw InstallError::binDirectoryNotWritable(folder.string());
    // Asked ahead of the first link, so that an unwritable folder is reported as such instead of
    // as a failed link.
    if (::access(folder.c_str(), W_OK) != 0) throw InstallError::binDirectoryNotWritable(folder.string());

    InstallReport report;
    report.cliPath = folder / linkNames[0];
    report.aliasPath = folder / linkNames[1];
    report.daemonPath = folder / linkNames[2];
    replaceSymlink(report.cliPath, cliSource);
    // Leads straight to the tool and not through the first link, so either name works without the
    // other.
    replaceSymlink(report.aliasPath, cliSource);
    replaceSymlink(report.daemonPath, daemonSource);

    // The service starts the daemon through the link, so that a moved
    // application only needs its links renewed.
    if (autoStart) registerLaunchAgent(service);
    report.autoStart = autoStart;
    report.onPath = isOnPath(folder);
    return report;
}

void QMDaemonInstaller::uninstall(const fs::path& binDirectory) {
    // The service starts the daemon through one of these links, so it is taken away before them.
    disableAutoStart();
    for (auto name : linkNames) {
        fs::path link = binDirectory / name;
        if (!isSymlink(link)) continue;  // the user's own file or folder stays
        // A fresh code for each name: a link that cannot be removed does not keep the next from
        // being tried.
        std::error_code ec;
        fs::remove(link, ec);
    }
}

QMDaemonInstaller::CLILinkStatus QMDaemonInstaller::cliLinkStatus(const fs::path& expected,
                                                                  const fs::path& binDirectory) const {
    fs::path link = binDirectory / linkNames[0];
    bool linkThere = isSymlink(link);
    std::error_code ec;
    // symlink_status does not follow links. Missing therefore means that nothing at all has the
    // name; a dangling link goes on to the comparison below.
    if (!linkThere && !fs::exists(fs::symlink_status(link, ec))) return CLILinkStatus::missing();

    auto found = resolveLinks(link);
    auto wanted = resolveLinks(expected);
    // Both must have resolved fully, since the path of a failed resolution proves nothing. The
    // target need not exist: a dangling link that leads to the expected path still counts as
    // linked.
    if (found.complete && wanted.complete && standardized(found.path) == standardized(wanted.path))
        return CLILinkStatus::linked();
    if (linkThere) {
        auto destination = fs::read_symlink(link, ec);
        // The stored text is given as it stands, possibly relative, and is empty when the link
        // cannot be read.
        return CLILinkStatus::elsewhere(ec ? std::string() : destination.string());
    }
    return CLILinkStatus::elsewhere(standardized(found.path));
}

bool QMDaemonInstaller::isAutoStartInstalled() const {
    std::error_code ec;
    // Looks only for the definition on disk and does not ask the service manager, so it says
    // nothing about whether the daemon is running or loaded.
    return fs::exists(fs::symlink_status(launchAgentURL(), ec));
}

void QMDaemonInstaller::disableAutoStart() {
    if (!isAutoStartInstalled()) return;
    const std::string label(launchAgentLabel);
    // Unloaded while its definition is still on disk; the file goes afterwards, whatever the
    // unload came to.
    serviceManager_->unload(label);
    std::error_code ec;
    fs::remove(launchAgentURL(), ec);
}

std::string QMDaemonInstaller::serviceDefinition(const fs::path& daemonPath) const {
    std::error_code ec;
    const fs::path daemon = fs::absolute(daemonPath, ec);
    if (ec) throw fs::filesystem_error("cannot make the daemon's path absolute", daemonPath, ec);
    // The manager's refusal of a path is turned into a filesystem_error that carries the path, so
    // callers have only InstallError and filesystem errors to handle for it.
    try {
        return serviceManager_->definition(loginService(daemon));
    } catch (const std::invalid_argument& e) {
        throw fs::filesystem_error(e.what(), daemon, std::make_error_code(std::errc::invalid_argument));
    }
}

void QMDaemonInstaller::installLaunchAgent(const fs::path& daemonPath) {
    registerLaunchAgent(serviceDefinition(daemonPath));
}

void QMDaemonInstaller::registerLaunchAgent(const std::string& definition) {
    const std::string label(launchAgentLabel);
    const fs::path definitionPath = launchAgentURL();
    fs::create_directories(definitionPath.parent_path());
    // Written before the load below, which is given just the label and not the text.
    qm::projectfile::writeAtomically(definitionPath, definition);
    // The service manager opens the log itself and needs its folder.
    // The folder sits in the state folder, which is private to its owner.
    try {
        qm::createPrivateDirectories(daemonLogPath().parent_path());
    } catch (const fs::filesystem_error&) {
        // systemd then reports the log it cannot open; the unit still loads
    }

    serviceManager_->unload(label);  // an agent that was not loaded does no harm
    // On failure the written definition stays, so isAutoStartInstalled answers true afterwards and
    // disableAutoStart can still clear it away.
    int status = serviceManager_->load(label);
    if (status != 0) throw InstallError::launchctlFailed(status);
}

QMLoginService QMDaemonInstaller::loginService(const fs::path& daemonPath) {
    // A stop of the daemon waits for its engines to save their data (and
    // then for its project servers, a few seconds each): the session must
    // not kill it, and an engine with it, while it does. An engine still
    // saving past that wait is left to finish on its own: the session never
    // signals what the daemon leaves running.
    const int stopSeconds = static_cast<int>(std::ceil(QMDatabaseService::longestStopAll())) + 120;
    // The wait is rounded up before the margin is added: 90.5 seconds would give 91 + 120 = 211.
    return QMLoginService{std::string(launchAgentLabel), daemonPath, daemonLogPath(), stopSeconds, true};
}

// Both paths are escaped, as an "&" or "<" in a folder name would break the XML. Normal and error
// output share one log file, and with KeepAlive false launchd does not start the daemon again
// merely because it exited.
std::string QMDaemonInstaller::launchAgentPlist(const std::string& daemonPath) {
    const std::string daemon = xmlEscaped(daemonPath);
    const std::string log = xmlEscaped(daemonLogPath().string());
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n"
           "<dict>\n"
           "    <key>Label</key>\n"
           "    <string>" + std::string(launchAgentLabel) + "</string>\n"
           "    <key>ProgramArguments</key>\n"
           "    <array>\n"
           "        <string>" + daemon + "</string>\n"
           "    </array>\n"
           "    <key>RunAtLoad</key>\n"
           "    <true/>\n"
           "    <key>KeepAlive</key>\n"
           "    <false/>\n"
           "    <key>ProcessType</key>\n"
           "    <string>Background</string>\n"
           "    <key>StandardOutPath</key>\n"
           "    <string>" + log + "</string>\n"
           "    <key>StandardErrorPath</key>\n"
           "    <string>" + log + "</string>\n"
           "</dict>\n"
           "</plist>";
}

// Resolves the target first and touches the link only when that has succeeded, so a bad source
// leaves the existing link as it was.
void QMDaemonInstaller::replaceSymlink(const fs::path& link, const fs::path& target) {
    auto resolved = resolveLinks(target);
    const std::string linkText = standardized(link);
    if (!resolved.complete) {
        // A loop through the link being written is the link pointing at itself.
        for (const auto& met : resolved.links)
            if (standardized(met) == linkText) throw InstallError::selfReferentialTarget(link.string());
        throw fs::filesystem_error("cannot resolve the install source", target,
                                   std::make_error_code(std::errc::too_many_symbolic_link_levels));
    }
    // An existing link given as its own source is followed to the real program and passes. What is
    // caught here is a source that ends at the link's own path, as when nothing or a plain file is
    // there.
    if (standardized(resolved.path) == linkText) throw InstallError::selfReferentialTarget(link.string());

    struct stat st {};
    if (::lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode))
            throw fs::filesystem_error("an item that is not a symbolic link is in the way; it was left in place",
                                       link, std::make_error_code(std::errc::file_exists));
        // create_symlink does not overwrite, so the old link has to go first.
        fs::remove(link);
    } else if (errno != ENOENT) {
        // Only ENOENT means that the name is free. After another error, such as a folder that may
        // not be searched, it is unknown what is there, so nothing is written.
        throw fs::filesystem_error("cannot inspect", link, std::error_code(errno, std::generic_category()));
    }
    // Stores the real path and not `target`, so later changes to links along the way do not
    // redirect this one.
    fs::create_symlink(resolved.path, link);
}

// Compares text only: a PATH entry that reaches the folder through a symbolic link, or is written
// with "~", does not match.
bool QMDaemonInstaller::isOnPath(const fs::path& directory) {
    std::string folder = directory.string();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    const char* value = std::getenv("PATH");
    std::string path = value ? value : "";
    std::size_t start = 0;
    // The bound includes the size so that the part after a final colon is looked at too; `start`
    // then becomes size + 1 and the loop ends.
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string entry = path.substr(start, end - start);
        // Empty entries are passed over. `folder` has lost its closing slash above, so for
        // "/home/u/bin" both that text and "/home/u/bin/" match.
        if (!entry.empty() && (entry == folder || entry + "/" == folder || entry == folder + "/")) return true;
        start = end + 1;
    }
    return false;
}
