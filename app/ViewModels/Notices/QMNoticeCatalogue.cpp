// The notice catalogue: every notice that applies now, read from the
// application state and the other models, in catalogue order, dismissed ones
// dropped, then ranked.

#include "Core/QMSupportDirectory.hpp"
#include "Models/Notices/QMSweepTitle.hpp"
#include "Services/Async/QMTask.hpp"
#include "Services/QMAppNotificationCenter.hpp"
#include "Services/Hosting/API/QMEndpointOverride.hpp"
#include "Services/Hosting/API/QMHubTokenService.hpp"
#include "Services/Hosting/Tunnel/QMTunnelClient.hpp"
#include "Services/Projects/Packages/QMPackageUpdateChecker.hpp"
#include "Services/Support/QMDefaults.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "ViewModels/Notices/QMNoticeCenter.hpp"

#include <QPointer>

#include <algorithm>

namespace {

using Level = QMNotice::Level;
using Opens = QMNotice::Action::Opens;

// Sets the fields that the notices built through it have in common. Progress and group are left at
// their defaults, and a caller that needs one sets it on the returned notice, as the dependency
// updates do. The id should carry whatever tells one occurrence from another, such as a path, a
// port pair or a version, so that a changed condition yields a different id.
QMNotice make(std::string id, Level level, std::string title, std::optional<std::string> message,
              std::string image, std::optional<QMNotice::Action> action, bool badge = true) {
    QMNotice n;
    n.id = std::move(id);
    n.level = level;
    n.title = std::move(title);
    n.message = std::move(message);
    n.systemImage = std::move(image);
    n.action = std::move(action);
    n.countsTowardBadge = badge;
    return n;
}

// Puts the separator before every item but the first, so {"a", "b"} with "-" gives "a-b", a single
// item comes back as it is and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& items, const std::string& separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? separator : "") + items[i];
    return out;
}

}  // namespace

// Posted with no object; the application delegate resolves ownership again.
static void postRetryOwnership() { QMAppNotificationCenter::shared().post(QMAppNotificationCenter::retryOwnership); }

// Builds the one notice that stands for a running update of all projects. Its id is fixed, so it
// stays the same notice while the title, the progress and the project move on. It is called while
// isUpdatingAllProjects() holds, and it keeps out of the badge count. Without a current project it
// has neither a message nor an action.
QMNotice QMNoticeCenter::bulkUpdateNotice(QMAppViewModel& appVM, QMNoticeShell* shell) {
    QMNotice n;
    n.id = "packages.updatingAll";
    n.level = Level::informational;
    n.systemImage = "shippingbox";
    n.countsTowardBadge = false;
    // The progress and the title below are both taken from bulkUpdateProgress(), so the bar and
    // the words tell the same state.
    n.progress = QMNotice::Progress{"Updating", appVM.bulkUpdateProgress(), appVM.bulkUpdateStartedAt()};
    n.title = qm::sweepTitle("Updating", appVM.bulkUpdateProgress());
    if (auto id = appVM.bulkUpdateProjectID()) {
        const auto& projects = appVM.projects();
        // The id is looked up among the present projects before the shell is asked for a status.
        // If the project is no longer listed, or there is no shell, the message stays empty, but
        // the Show action is set all the same.
        bool known = std::any_of(projects.begin(), projects.end(), [&](const QMProject& p) { return p.id == *id; });
        if (known && shell) n.message = shell->packageUpdateStatus(*id);
        // The action is stored in the notice and may run long after this function has returned. A
        // QPointer becomes null when its object is destroyed, so a late click then does nothing
        // instead of reaching a dead view model.
        QPointer<QMAppViewModel> weak(&appVM);
        n.action = QMNotice::Action{"Show", Opens::mainWindow, [weak, id = *id] {
                                        if (weak) weak->setSidebarSelection(QMSidebarSelection::project(id));
                                    }};
    }
    return n;
}

// Builds the list from scratch on each call, in the order of the numbered sections. The four
// pointers may be null: without a daemon, mail or updater source its sections are left out, and
// without a shell some texts are missing and the actions that need it skip that step. The action
// closures are stored here and run later, so each captures what it needs by value.
std::vector<QMNotice> QMNoticeCenter::notices(QMAppViewModel& appVM, QMNoticeDaemonSource* daemon,
                                              QMNoticeMailSource* mail, QMNoticeUpdaterSource* updater,
                                              QMNoticeShell* shell) {
    std::vector<QMNotice> list;
    // Copied into the closures below, each of which tests it before use, because the view model
    // may be gone by the time an action runs.
    QPointer<QMAppViewModel> weakApp(&appVM);
    // Read once for two uses: it raises the first notice, and it holds back the two daemon notices
    // that say the services run in this application instead, which would be untrue while another
    // instance owns them.
    const bool refused = appVM.ownershipRefused();
    // Connected to the daemon; services run in this process do not count.
    const bool connected = appVM.isDaemonMode();

    // 1. Another instance owns the services.
    if (refused)
        list.push_back(make("ownership.refused", Level::blocking,
                            "Another Quillmere instance is managing your services.",
                            "This window is read-only. Quit the other instance, then take over.", "eye",
                            QMNotice::Action{"Take Over", Opens::nothing, [] { postRetryOwnership(); }}));

    // 2. Unreachable project folders.
    if (auto unreachable = appVM.unreachableProjects(); !unreachable.empty()) {
        // The two lists are sorted independently below, so an index in one does not match the same
        // index in the other. The ids go into the notice id, the names into the message.
        std::vector<std::string> ids, names;
        for (const auto& p : unreachable) {
            ids.push_back(p.id.uuidString());
            names.push_back(p.name);
        }
        // Sorting makes the notice id depend on which projects are unreachable and not on the
        // order they were reported in: B then A and A then B both end in "A-B". If a project joins
        // or leaves the set, the id changes.
        std::sort(ids.begin(), ids.end());
        std::sort(names.begin(), names.end());
        auto volume = appVM.unreachableVolume();
        // The list is known to be non-empty here, so front() is valid in the title and in the
        // single-project action.
        const bool one = unreachable.size() == 1;
        std::string title = one ? unreachable.front().name + "'s folder isn't available."
                                : std::to_string(unreachable.size()) + " projects' folders aren't available.";
        std::string message;
        // A known volume takes precedence, even for a single project, since reconnecting it is the
        // remedy for all the names listed. Only without one does the text depend on whether one
        // project or several are concerned.
        if (volume)
            message = "Reconnect \u201c" + *volume + "\u201d to use " + joined(names, ", ") +
                      " again. Nothing has been lost.";
        else if (one)
            message = "It may have been moved or renamed. Use Locate\u2026 to choose where it is now; its settings, "
                      "domains and databases are untouched.";
        else
            message = joined(names, ", ") +
                      " may have been moved or deleted. Locate each one from its Overview. Their settings, domains "
                      "and databases are untouched.";
        QMNotice::Action action;
        // Locating works on one project, so it is offered when exactly one is unreachable and no
        // volume explains it. In the other cases the button checks the folders again, for use
        // after the volume is back or the projects have been located.
        if (one && !volume) {
            auto projectID = unreachable.front().id;
            action = {"Locate\u2026", Opens::nothing, [weakApp, shell, projectID] {
                          if (weakApp && shell) shell->locateProject(projectID);
                      }};
        } else {
            action = {"Check Again", Opens::nothing, [weakApp] {
                          if (weakApp) weakApp->refreshProjectReachability();
                      }};
        }
        list.push_back(make("projects.unreachable." + joined(ids, "-"), Level::attention, std::move(title),
                            std::move(message), "externaldrive.trianglebadge.exclamationmark", std::move(action)));
    }

    if (daemon) {
        // 3. The daemon runs an older build.
        if (daemon->showsOutdatedNotice())
            list.push_back(make("daemon.outdated", Level::attention, "The background daemon is running an older build.",
                                "Restarting it briefly restarts your running servers and databases.",
                                "exclamationmark.triangle.fill",
                                QMNotice::Action{"Restart Daemon", Opens::nothing, [daemon] { daemon->restartDaemon(); }}));
        // 4 and 5. The command-line link.
        if (auto link = daemon->cliLinkStatus()) {
            // The path is part of this id, so a link that later points to yet another place gives
            // a new notice. Both kinds handled here are repaired by the same relinkCLI() call; a
            // status of any other kind adds nothing.
            if (link->kind == QMCLILinkStatus::Kind::elsewhere)
                list.push_back(make("cli.linkElsewhere." + link->path, Level::attention,
                                    "The qm command points to a different Quillmere.",
                                    "It runs " + link->path +
                                        ", which can\u2019t reach this app\u2019s daemon, so commands like qm server "
                                        "restart will fail.",
                                    "terminal",
                                    QMNotice::Action{"Relink to This App", Opens::nothing, [daemon] { daemon->relinkCLI(); }}));
            else if (link->kind == QMCLILinkStatus::Kind::missing)
                list.push_back(make("cli.linkMissing", Level::attention, "The qm command isn\u2019t installed.",
                                    "Daemon mode is on, but there\u2019s no qm in ~/.local/bin to control it from the "
                                    "terminal.",
                                    "terminal",
                                    QMNotice::Action{"Install qm", Opens::nothing, [daemon] { daemon->relinkCLI(); }}));
        }
        // 6. The daemon stopped.
        if (daemon->stoppedUnexpectedly() && !connected && !refused)
            list.push_back(make("daemon.stopped", Level::attention, "The background daemon stopped.",
                                "Your services are running in Quillmere instead, so they\u2019ll stop when you quit, and "
                                "qm can\u2019t reach them. Relaunching hands them back to a daemon.",
                                "bolt.horizontal.circle",
                                QMNotice::Action{"Relaunch", Opens::nothing, [daemon] { daemon->relaunch(); }}));
        // 7. The daemon did not start.
        if (auto error = daemon->lastError(); error && !connected && !refused)
            list.push_back(make("daemon.startFailed", Level::attention, "The background daemon didn\u2019t start.",
                                *error +
                                    " Your services are running in Quillmere instead, so they\u2019ll stop when you "
                                    "quit. Relaunching hands them to the daemon.",
                                "bolt.horizontal.circle",
                                QMNotice::Action{"Relaunch", Opens::nothing, [daemon] { daemon->relaunch(); }}));
    }

    // 8. A folder opened with the application was not added.
    if (auto failure = appVM.handoffFailure()) {
        // Taken as a string of its own, so that the action still has the folder after the failure
        // has been cleared.
        auto path = failure->url.string();
        // The failure's own id is part of the notice id, which keeps two failures apart even when
        // they concern the same folder.
        list.push_back(make("handoff.failed." + std::to_string(failure->id), Level::attention,
                            "Couldn\u2019t open " + failure->name + ".", failure->message, "arrow.uturn.left",
                            QMNotice::Action{"Show in Files", Opens::nothing, [weakApp, shell, path] {
                                                 // The folder is shown first and the failure cleared
                                                 // after it. Clearing does not depend on the shell,
                                                 // so the action still settles the failure when there
                                                 // is none.
                                                 if (shell) shell->showFolder(path);
                                                 if (weakApp) weakApp->clearHandoffFailure();
                                             }}));
    }

    // A project change that failed after its sheet had closed.
    if (auto failure = appVM.projectOperationFailure())
        list.push_back(make("projects.operationFailed." + std::to_string(failure->id), Level::attention, failure->title,
                            failure->message, "exclamationmark.triangle", std::nullopt));

    // 9. The proxy ports are taken.
    if (auto conflict = appVM.proxyConflictMessage())
        list.push_back(make("proxy.portConflict", Level::attention, "Pretty domains aren't being routed.", *conflict,
                            "network.slash", QMNotice::Action{"Open Routing", Opens::mainWindow, [weakApp] {
                                                                  if (weakApp)
                                                                      weakApp->setSidebarSelection(QMSidebarSelection::routing());
                                                              }}));

    // 10. The .test routing needs updating.
    if (appVM.testRoutingNeedsUpdate())
        list.push_back(make(
            "routing.needsUpdate", Level::attention, ".test routing needs updating.",
            "The redirect behind your .test domains is from an earlier version of Quillmere, or a system update has "
            "unhooked it, so domains may not reach your projects. Updating asks for your password once, and "
            "Quillmere rehooks it by itself after future system updates.",
            "arrow.triangle.2.circlepath", QMNotice::Action{"Update Routing", Opens::nothing, [weakApp] {
                                                                // Tested before the call, because
                                                                // enableTestRouting() is invoked on the object at
                                                                // once. The task is then detached, so the click
                                                                // returns without waiting for the routing to be
                                                                // updated.
                                                                if (!weakApp) return;
                                                                QMTask::spawn(weakApp->enableTestRouting()).detach();
                                                            }}));

    // 11. Endpoint overrides (never in the scratch state).
    if (!QMSupportDirectory::isScratch()) {
        // One endpoint that can be overridden: the defaults key that holds the override, the title
        // with %@ where the stored value goes, and the production address to name when the
        // override is refused.
        struct Entry {
            std::string key;
            std::string format;
            std::string production;
        };
        const Entry entries[] = {
            {QMHubTokenService::baseURLDefaultsKey, "Your API key is exchanged at %@, not Nimbrost.",
             std::string(QMHubTokenService::productionBaseURL().buffer())},
            {QMTunnelClient::relayURLDefaultsKey, "Share tunnels run through %@, not Nimbrost.",
             std::string(QMTunnelClient::productionRelayURL().buffer())},
        };
        auto& store = defaults_;
        for (const auto& entry : entries) {
            // No stored value means that no override was set, so the entry gives no notice.
            auto stored = QMEndpointOverride::stored(entry.key, store);
            if (!stored) continue;
            std::string title, message;
            // Separates an override that is stored but refused from one in force. For a refused
            // one the message names the production address being used instead; for one in force
            // the title names the stored value, since credentials go there.
            if (QMEndpointOverride::rejectedHost(entry.key, store)) {
                title = "Quillmere is ignoring an endpoint you set.";
                message = *stored + " isn\u2019t encrypted, so " + entry.production +
                          " is being used instead. Clear it unless you set it yourself.";
            } else {
                title = entry.format;
                // Replaces the two characters of %@ with the stored value. Every format in the
                // table must contain %@: without it find() returns npos and replace() throws
                // std::out_of_range.
                title.replace(title.find("%@"), 2, *stored);
                message = "Clear it unless you set it yourself \u2014 this is a developer setting, and it decides who "
                          "receives your credentials.";
            }
            // A copy for the closure, because the table and its entries are local and gone when
            // the action runs.
            auto key = entry.key;
            // The center is held weakly for the same reason as the view model, and the action
            // reaches the defaults through it instead of keeping the local reference to the store.
            QPointer<QMNoticeCenter> weakCenter(this);
            list.push_back(make("endpoint.override." + key, Level::attention, std::move(title), std::move(message),
                                "exclamationmark.shield",
                                QMNotice::Action{"Use Nimbrost", Opens::nothing, [weakCenter, key] {
                                                     if (weakCenter) weakCenter->defaults().removeObject(key);
                                                 }}));
        }
    }

    // 12. The mail catcher did not start (on the port it tried), or it listens
    // on another port than the one asked for, which was taken: mail sent to
    // that port doesn't reach it.
    if (mail) {
        // May be empty. The start failure is then reported without a port, and the moved-port
        // notice is left out because there is nothing to compare with.
        const auto requested = mail->requestedPort();
        // A start error is looked at first and excludes the moved-port notice, so at most one
        // notice about the mail catcher is added.
        if (auto error = mail->startError()) {
            // The full stop is added only when the notice is made, which leaves room for the port:
            // "The mail catcher didn't start on port 2525." or, without a port, "The mail catcher
            // didn't start."
            std::string title = "The mail catcher didn't start";
            if (requested) title += " on port " + std::to_string(*requested);
            list.push_back(make("mail.startFailed", Level::attention, title + ".", *error, "tray.and.arrow.down",
                                openSettings(QMSettingsTab::mail)));
        } else if (auto listening = mail->listeningPort(); listening && requested && *listening != *requested) {
            // With 2525 requested and 2526 listening, the id ends in "2525-2526". A later move to
            // another port therefore counts as a different notice.
            const auto asked = std::to_string(*requested), taken = std::to_string(*listening);
            list.push_back(make("mail.portMoved." + asked + "-" + taken, Level::attention,
                                "The mail catcher listens on port " + taken + ", not " + asked + ".",
                                "Port " + asked + " was taken when it started, so mail your projects send to port " +
                                    asked + " doesn't reach Quillmere. Point their SMTP settings at port " + taken +
                                    ", or free port " + asked + " and turn the mail catcher off and on again.",
                                "tray.and.arrow.down", openSettings(QMSettingsTab::mail)));
        }
    }

    // A database engine found its port taken and listens on another; its
    // databases and the linked projects' .env files followed, but a server
    // that read the old port keeps using it until it restarts.
    for (const auto& move : appVM.enginePortMoves()) {
        const auto asked = std::to_string(move.from), taken = std::to_string(move.to);
        const std::string engine(qm::displayName(move.type));
        // The engine and both ports are in the id, so several engines can each have a notice, and
        // an engine that moves from 6000 to 6001 and later to 6002 gets a new one. The id uses the
        // type's JSON text, the title its display name.
        list.push_back(make("engine.portMoved." + std::string(qm::json::toText(move.type)) + "." + asked + "-" + taken,
                            Level::attention, engine + " listens on port " + taken + ", not " + asked + ".",
                            "Port " + asked + " was taken when it started. Its databases and the .env files of the "
                            "projects that use them now say port " + taken +
                                "; restart running servers so that they read it.",
                            std::string(qm::systemImage(move.type)),
                            QMNotice::Action{"Open Services", Opens::mainWindow, [weakApp] {
                                                 if (weakApp)
                                                     weakApp->setSidebarSelection(QMSidebarSelection::services());
                                             }}));
    }

    // 13. An update of all projects runs.
    const bool updatingAll = appVM.isUpdatingAllProjects();
    // Stands in for the notices of the single projects, which are left out below while the update
    // runs.
    if (updatingAll) list.push_back(bulkUpdateNotice(appVM, shell));

    // 14. Dependency updates, one notice per project, grouped as "packages".
    if (!updatingAll) {
        // Worked out once and copied into the group of each project's notice. It stays empty when
        // no project can be updated, so the group then offers no common action although the single
        // notices still appear.
        std::optional<QMNotice::Action> bulkAction;
        if (!appVM.projectsUpdatable().empty())
            bulkAction = QMNotice::Action{"Update All\u2026", Opens::mainWindow, [weakApp] {
                                              // Only sets a request on the view model; the update
                                              // itself is not started from here.
                                              if (weakApp) weakApp->setUpdateAllRequest(true);
                                          }};
        const auto& checks = appVM.updateChecks();
        for (const auto& project : appVM.projectsWithUpdates()) {
            auto check = checks.find(project.id);
            // A project listed as having updates but without a stored check is passed over, since
            // the count, the text and the fingerprint all come from that check.
            if (check == checks.end()) continue;
            const auto& updates = check->second.updates;
            auto n = static_cast<std::int64_t>(updates.size());
            std::string title = n == 1 ? "1 dependency update for " + project.name + "."
                                       : std::to_string(n) + " dependency updates for " + project.name + ".";
            std::optional<std::string> message;
            // The message names the first update, so an empty list leaves it unset; front() on an
            // empty vector would be undefined.
            if (!updates.empty()) {
                const auto& first = updates.front();
                std::string text = qm::packageupdates::name(first);
                if (first.to) text += " " + *first.to;
                // With three updates, the first being "alpha" to 1.2.0, the text is "alpha 1.2.0
                // and others."; if it is the only one, "alpha 1.2.0." An update without a target
                // version is given by name alone.
                text += n >= 2 ? " and others." : ".";
                message = text;
            }
            auto projectID = project.id;
            // The fingerprint of the check is part of the id, so a check with a different
            // fingerprint makes a new notice for the same project.
            auto notice = make("packages." + project.id.uuidString() + "." + qm::packageupdates::fingerprint(check->second),
                               Level::informational, std::move(title), std::move(message), "shippingbox",
                               QMNotice::Action{"Review\u2026", Opens::mainWindow, [weakApp, projectID] {
                                                    if (weakApp)
                                                        weakApp->setSidebarSelection(QMSidebarSelection::project(projectID));
                                                }});
            // Ties the notices of all projects together under the key "packages". Each member
            // brings its project name and its count n, and the function words the heading from the
            // total and the number of members.
            notice.group = QMNotice::Group{"packages", project.name, n,
                                           [](std::int64_t total, std::int64_t members) {
                                               // A total of 5 over 2 members reads "5 dependency
                                               // updates in 2 projects"; a total of 1 with one
                                               // member reads "1 dependency update", as the
                                               // projects are mentioned only when the member count
                                               // is not one.
                                               std::string text = total == 1 ? std::string("1 dependency update")
                                                                             : std::to_string(total) + " dependency updates";
                                               if (members != 1) text += " in " + std::to_string(members) + " projects";
                                               return text;
                                           },
                                           bulkAction};
            list.push_back(std::move(notice));
        }
    }

    // 15. Projects pinned to a toolchain that is not installed.
    for (const auto& project : appVM.projectsWithMissingToolchain()) {
        // The pinned version is dereferenced for the id and the title, so a project without one is
        // skipped.
        if (!project.swiftVersion) continue;
        // May be empty, in which case the message speaks of the system default without a version.
        auto fallback = appVM.defaultToolchainVersion();
        auto projectID = project.id;
        // Holds both the project and the pinned version, so pinning the project to another
        // toolchain that is not installed gives a new notice.
        list.push_back(make("toolchain." + project.id.uuidString() + "." + *project.swiftVersion, Level::attention,
                            project.name + " is pinned to Swift " + *project.swiftVersion + ", which isn't installed.",
                            fallback ? "It's building with the system default (Swift " + *fallback + ") instead."
                                     : std::string("It's building with the system default instead."),
                            "wrench.and.screwdriver",
                            QMNotice::Action{"Choose a Toolchain\u2026", Opens::mainWindow, [weakApp, projectID] {
                                                 if (!weakApp) return;
                                                 // The project is selected before its settings are
                                                 // requested, and both calls name the same project,
                                                 // so the main window and the request agree.
                                                 weakApp->setSidebarSelection(QMSidebarSelection::project(projectID));
                                                 weakApp->setProjectSettingsRequest(projectID);
                                             }}));
    }

    // 16. An application update is available.
    if (updater && updater->updateAvailable()) {
        // The updater may report an update without knowing its version. The id then falls back to
        // "update.available" and the title names no number; otherwise each version has an id of
        // its own.
        auto version = updater->availableUpdateVersion();
        list.push_back(make("update." + version.value_or("available"), Level::informational,
                            version ? "Quillmere " + *version + " is available." : std::string("An update is available."),
                            std::nullopt, "arrow.down.circle",
                            QMNotice::Action{"Update\u2026", Opens::nothing, [updater] { updater->checkForUpdates(); }}));
    }

    // 17. Release notes are pending.
    if (whatsNew_)
        if (auto pending = whatsNew_->pendingVersion()) {
            // May be empty. With 2.1 pending and 2.0 as the earlier version the message is "See
            // what changed since 2.0."; without an earlier one it is "See what changed."
            auto since = whatsNew_->sinceVersion();
            // The closure is empty because the action consists of what it opens, given by
            // Opens::whatsNew. The final false keeps the notice out of the badge count.
            list.push_back(make("whatsnew." + *pending, Level::informational, "Quillmere " + *pending + " is installed.",
                                since ? "See what changed since " + *since + "." : std::string("See what changed."),
                                "sparkles", QMNotice::Action{"What\u2019s New\u2026", Opens::whatsNew, [] {}}, false));
        }

    // Runs once over the finished list, so every notice added above goes through it, the blocking
    // one included. std::erase_if keeps the remaining notices in their order, so the ranking below
    // starts from catalogue order.
    std::erase_if(list, [this](const QMNotice& n) { return isDismissed(n); });
    return QMNotice::ordered(std::move(list));
}
