/*
 * Finds the program's state folder from the environment and creates it for its owner alone. url()
 * prefers the override and falls back to the shipping location; isScratch, appending and
 * createIfNeeded build on the same choice. Nothing is cached, so a caller that needs one
 * consistent folder must keep the path it was given. The helpers in qm resolve home folders and
 * make the missing directories.
 */
#include "Core/QMSupportDirectory.hpp"

#include "Core/Text/QMText.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace qm {

// An empty HOME counts as unset. The entry's strings live in `buf`, so pw_dir has to be copied
// into the returned path before the buffer goes. A failed lookup ends at "/".
fs::path homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir)
        return result->pw_dir;
    return "/";
}

std::string expandTilde(const std::string& path) {
    if (path.empty() || path[0] != '~') return path;
    auto slash = path.find('/');
    // For "~ann/x" the slash is at 4, so user is "ann" and rest is "/x". For "~" or "~/x" user is
    // empty, which means the current user.
    std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string rest = slash == std::string::npos ? "" : path.substr(slash);
    if (user.empty()) return homeDirectory().string() + rest;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* result = nullptr;
    if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir)
        return std::string(result->pw_dir) + rest;
    return path;  // an unknown user: the text stays as written
}

void createPrivateDirectories(const fs::path& folder) {
    fs::path target = folder.is_absolute() ? folder : fs::absolute(folder);
    // Normalised first, so that "." and ".." parts are gone before the walk up through the
    // parents.
    target = target.lexically_normal();
    std::vector<fs::path> missing;
    // Collects missing folders from the deepest up and stops at the first that exists. The root is
    // its own parent, so without the second break the loop would not end there. A path that can't
    // be examined counts as missing, and mkdir then reports the reason.
    for (fs::path p = target; !p.empty(); p = p.parent_path()) {
        std::error_code ec;
        if (fs::exists(p, ec)) break;
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    // Reverse order makes each parent before its child.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (it->filename().empty()) continue;  // the trailing separator of a folder path
        if (::mkdir(it->c_str(), 0700) == 0) {
            // mkdir applies the umask, which can only narrow 0700; make it exact.
            ::chmod(it->c_str(), 0700);
        } else if (errno != EEXIST) {
            // EEXIST is let through because another process may have made the folder since the
            // walk. If the target turns out to be something other than a folder, the check below
            // throws.
            throw fs::filesystem_error("Could not create folder", *it, std::error_code(errno, std::generic_category()));
        }
    }
    std::error_code ec;
    if (!fs::is_directory(target, ec))
        throw fs::filesystem_error("Not a folder", target, std::make_error_code(std::errc::not_a_directory));
}

}  // namespace qm

fs::path QMSupportDirectory::shippingURL() {
    fs::path base;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored, or the state folder would move with the working folder.
    if (xdg && *xdg && fs::path(xdg).is_absolute())
        base = xdg;
    else
        base = qm::homeDirectory() / ".local" / "share";
    return base / std::string(defaultDirectoryName);
}

std::optional<fs::path> QMSupportDirectory::overrideURL() {
    // getenv needs a terminated string, which a string_view does not promise; the temporary lives
    // until the call returns.
    const char* value = std::getenv(std::string(environmentKey).c_str());
    if (!value) return std::nullopt;
    std::string raw = value;
    // Trimming only decides whether the value is blank. The path is built from the untrimmed text,
    // so spaces in a folder name survive.
    if (qm::text::trimBlanks(raw).empty()) return std::nullopt;
    fs::path p = qm::expandTilde(raw);
    if (p.is_relative()) {
        // A working folder that no longer exists has no name: the path then
        // stays relative, which is where the system resolves it anyway.
        std::error_code ec;
        fs::path cwd = fs::current_path(ec);
        if (!ec) p = cwd / p;
    }
    return p;
}

fs::path QMSupportDirectory::url() {
    if (auto o = overrideURL()) return *o;
    return shippingURL();
}

bool QMSupportDirectory::isScratch() { return overrideURL().has_value(); }

// The argument must be relative: operator/ drops the left side when the right is absolute, so
// "/logs" would leave the state folder.
fs::path QMSupportDirectory::appending(std::string_view relativePath) {
    return url() / fs::path(std::string(relativePath));
}

fs::path QMSupportDirectory::createIfNeeded() {
    // Read once, so that the folder created is the one returned even if the environment changes in
    // between.
    fs::path dir = url();
    qm::createPrivateDirectories(dir);
    return dir;
}
