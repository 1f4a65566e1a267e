#pragma once

// Finding installed applications by their freedesktop `.desktop` id and
// starting programs without a shell.
//
// An application is found through its desktop entry in the applications
// folders of $XDG_DATA_HOME and $XDG_DATA_DIRS; its program is the first word
// of the entry's Exec line, made absolute through PATH. Programs are always
// started by absolute path with an argument list, detached from this process.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qm::desktop {

// An installed application: its program and the arguments its entry puts
// before the files it opens (field codes removed).
struct Application {
    std::filesystem::path program;
    std::vector<std::string> leadingArguments;
    bool operator==(const Application&) const = default;
};

// The desktop entry's file for an id ("code" finds "code.desktop"), searched
// in the usual order; none when no folder holds it.
std::optional<std::filesystem::path> entryFile(const std::string& desktopId);

// The application of a desktop id whose program exists and is executable.
std::optional<Application> find(const std::string& desktopId);

// The words of an Exec line, with the entry format's quoting undone.
std::vector<std::string> splitExec(const std::string& exec);

// A program found on PATH by name (or an absolute path that is executable).
std::optional<std::filesystem::path> findProgram(const std::string& name);

// Starts `program` with `arguments`, detached, in `workingDirectory` (the
// current folder when none), with `environment` laid over this process's.
// True when the program was started.
bool startDetached(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                   const std::optional<std::filesystem::path>& workingDirectory = std::nullopt,
                   const std::map<std::string, std::string>& environment = {});

}  // namespace qm::desktop
