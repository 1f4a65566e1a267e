#pragma once

// Login services as units of the systemd user instance: the definition is a
// unit file in the user's unit folder, registered and started with
// `systemctl --user enable --now`, stopped and unregistered with
// `systemctl --user disable --now`. systemctl is run by absolute path; tests
// give the path of a program that records its arguments instead.

#include "Platform/QMLoginServiceManager.hpp"

#include <vector>

class QMSystemdUserServiceManager final : public QMLoginServiceManager {
public:
    static constexpr const char* defaultProgram = "/usr/bin/systemctl";
    static constexpr double defaultTimeout = 30;  // seconds per run of systemctl

    explicit QMSystemdUserServiceManager(std::filesystem::path systemctl = defaultProgram,
                                         double timeout = defaultTimeout);

    // $XDG_CONFIG_HOME/systemd/user when XDG_CONFIG_HOME names an absolute
    // folder, else ~/.config/systemd/user: where systemd looks for the user's units.
    static std::filesystem::path unitDirectory();
    // The unit's file name: the label followed by ".service".
    static std::string unitName(const std::string& label);

    std::filesystem::path definitionPath(const std::string& label) const override;
    std::string definition(const QMLoginService& service) const override;
    int load(const std::string& label) override;
    int unload(const std::string& label) override;

    const std::filesystem::path& program() const { return systemctl_; }

private:
    // Runs systemctl with the arguments after "--user"; its exit status, -1
    // when it cannot be started. Output is read and dropped.
    int run(const std::vector<std::string>& arguments) const;

    std::filesystem::path systemctl_;
    double timeout_;
};
