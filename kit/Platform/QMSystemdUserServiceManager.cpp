#include "Platform/QMSystemdUserServiceManager.hpp"

#include "Core/Process/QMSubprocess.hpp"
#include "Core/QMSupportDirectory.hpp"

#include <cstdlib>
#include <stdexcept>

namespace {

// A path goes into a unit file as it stands; systemd cannot take control
// characters there (a line break would even start a new directive).
void requireWritablePath(const std::filesystem::path& path) {
    for (unsigned char c : path.native())
        if (c < 0x20 || c == 0x7f)
            throw std::invalid_argument("The path " + path.string() +
                                        " holds a control character and cannot be written into a service unit.");
    if (!path.is_absolute()) throw std::invalid_argument("The path " + path.string() + " is not absolute.");
}

// systemd expands "%" specifiers in most settings.
std::string escapeSpecifiers(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

// One word of ExecStart, double-quoted: backslash and quote escaped, "%"
// specifiers and "$" variables taken literally.
std::string quotedCommandWord(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '%': out += "%%"; break;
            case '$': out += "$$"; break;
            default: out += c;
        }
    }
    return out + "\"";
}

}  // namespace

QMSystemdUserServiceManager::QMSystemdUserServiceManager(std::filesystem::path systemctl, double timeout)
    : systemctl_(std::move(systemctl)), timeout_(timeout) {}

std::filesystem::path QMSystemdUserServiceManager::unitDirectory() {
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
        return std::filesystem::path(config) / "systemd" / "user";
    return qm::homeDirectory() / ".config" / "systemd" / "user";
}

std::string QMSystemdUserServiceManager::unitName(const std::string& label) { return label + ".service"; }

std::filesystem::path QMSystemdUserServiceManager::definitionPath(const std::string& label) const {
    return unitDirectory() / unitName(label);
}

std::string QMSystemdUserServiceManager::definition(const QMLoginService& service) const {
    requireWritablePath(service.program);
    requireWritablePath(service.logFile);
    const std::string log = escapeSpecifiers(service.logFile.string());
    // Started at once when enabled with --now and at every login; not
    // restarted when it ends; output appended to the log, never truncated.
    return "[Unit]\n"
           "Description=Quillmere daemon (" + escapeSpecifiers(service.label) + ")\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "ExecStart=" + quotedCommandWord(service.program.string()) + "\n"
           "StandardInput=null\n"
           "StandardOutput=append:" + log + "\n"
           "StandardError=append:" + log + "\n"
           "Restart=no\n" +
           (service.stopSeconds > 0 ? "TimeoutStopSec=" + std::to_string(service.stopSeconds) + "\n" : "") +
           (service.leavesItsChildren ? "KillMode=process\n" : "") +
           "\n"
           "[Install]\n"
           "WantedBy=default.target\n";
}

int QMSystemdUserServiceManager::load(const std::string& label) {
    // Pick up the unit file as just written, then enable and start it.
    run({"daemon-reload"});
    return run({"enable", "--now", unitName(label)});
}

int QMSystemdUserServiceManager::unload(const std::string& label) {
    return run({"disable", "--now", unitName(label)});
}

int QMSystemdUserServiceManager::run(const std::vector<std::string>& arguments) const {
    std::vector<std::string> all{"--user"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return QMSubprocess::runSynchronously(systemctl_, all, std::nullopt, {}, true, timeout_).status;
}
