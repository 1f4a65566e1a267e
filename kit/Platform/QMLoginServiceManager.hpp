#pragma once

// The facility of the user's session that starts a background program at
// login, and at once when the program is registered. The daemon's launch
// agent is registered through it. On Linux it is the systemd user instance
// (QMSystemdUserServiceManager); tests replace its program with a recorder.

#include <filesystem>
#include <string>

// One program run at login: its label, its only argument (the program itself)
// and the file its standard output and standard error are appended to. No
// environment variables are set for it. `stopSeconds`, when above 0, is how
// long the program may take to end once asked to stop before the session
// ends it by force.
struct QMLoginService {
    std::string label;
    std::filesystem::path program;
    std::filesystem::path logFile;
    int stopSeconds = 0;
    // Whether what the program leaves running when it ends (an engine it
    // asked to stop that still saves its data) is left alone: only the
    // program itself is ever signalled.
    bool leavesItsChildren = false;
};

class QMLoginServiceManager {
public:
    virtual ~QMLoginServiceManager() = default;

    // Where the definition of the service with this label is written.
    virtual std::filesystem::path definitionPath(const std::string& label) const = 0;

    // The text of the service's definition file. Throws std::invalid_argument
    // when a path cannot be written into the definition faithfully.
    virtual std::string definition(const QMLoginService& service) const = 0;

    // Registers the written definition and starts the service. Answers the
    // service manager's exit status: 0 on success, -1 when it could not be run.
    virtual int load(const std::string& label) = 0;

    // Stops the service and unregisters it; the exit status as for `load`.
    virtual int unload(const std::string& label) = 0;
};
