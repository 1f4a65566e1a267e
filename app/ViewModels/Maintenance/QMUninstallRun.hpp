#pragma once

// The uninstall sheet's side of the kit's uninstaller: what each chosen step
// will remove on this machine, and the run itself with the machine's own
// routing and certificate services wired in.

#include "Core/Async.hpp"
#include "Daemon/Launcher/QMUninstaller.hpp"
#include "Services/Network/QMPrivilegedHelper.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace QMUninstallRun {

// One thing a step removes: the step's title and what goes, in words or as
// a path that exists now.
struct Item {
    std::string step;
    std::string what;
    std::optional<std::filesystem::path> path;
    bool operator==(const Item&) const = default;
};

// What the chosen steps remove, in the steps' order. Paths are listed only
// when something is there: the command-line links that are symbolic links,
// the daemon's login service, the state folder.
std::vector<Item> items(const QMUninstaller::Options& options);

// Whether any file of the .test routing is on the machine: the resolver
// drop-in or its backup, the redirect's table, its watchdog or unit.
bool isRoutingInstalled(const QMPrivilegedHelper& helper);

// Runs the uninstaller on `kit` (the routing with an administrator prompt,
// the certificate's trust through the user's certificate store) and answers
// one result per step. Never throws.
qm::async<std::vector<QMUninstaller::StepResult>> run(QMUninstaller::Options options, qm::Executor kit);

}  // namespace QMUninstallRun
