#pragma once

// The rules behind the tray item and its panel, kept apart from the widgets:
// what the icon counts, the texts of the status strip, which projects and
// engines get a row, and which control and menu items each row offers.

#include "Models/Env/QMEngineUse.hpp"
#include "Models/Notices/QMNotice.hpp"
#include "Models/QMDatabaseStatus.hpp"
#include "Models/QMProject.hpp"
#include "Models/QMServerStatus.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace QMMenuBarRules {

// The colour of a light or a dot in the panel.
enum class Light { dim, green, orange, red };

// ---- The tray item

// How many things wait for the developer: the notices that count toward the
// badge, plus one when any mail is unread. Nothing waits before the licence
// agreement is accepted.
std::int64_t waitingCount(const std::vector<QMNotice>& notices, bool accepted, std::int64_t unreadMail);
// "Quillmere", or "Quillmere, 3 waiting".
std::string accessibilityLabel(std::int64_t waitingCount);

// ---- The status strip

// ".test routing needs updating", ".test routing on" or ".test routing off".
std::string routingStatusText(bool testRoutingEnabled, bool testRoutingNeedsUpdate);
// The routing button's help: the status with its first letter upper-cased and " Open Routing.".
std::string routingHelp(bool testRoutingEnabled, bool testRoutingNeedsUpdate);
Light testRoutingLight(bool testRoutingEnabled, bool testRoutingNeedsUpdate);
// "Mail :1025" while the catcher runs, else "Mail off".
std::string mailLightText(bool running, std::int64_t port);
// "3 unread. Open Mail." or "Open Mail.".
std::string mailHelp(std::int64_t unread);

// ---- Engines

// "file" for SQLite, "database" for the others.
std::string engineNoun(QMDatabaseType type);
// "1 database", "3 files".
std::string engineCountText(QMDatabaseType type, std::size_t count);
// "PostgreSQL, 2 databases".
std::string engineAccessibleLabel(QMDatabaseType type, std::size_t count);
Light engineLight(const QMEngineUse::Engine& engine);
// "Start All" and "Stop All" show when at least two engines have a server.
bool showsStartStopAll(const std::vector<QMEngineUse::Engine>& engines);

enum class Control { none, progress, stop, start };
Control engineControl(const QMEngineUse::Engine& engine);

// ---- Projects

Light projectLight(QMServerStatus status);
Control serverControl(QMServerStatus status);

struct ListedProjects {
    std::vector<QMProject> listed;
    std::size_t overflowCount = 0;
};
ListedProjects listedProjects(const std::vector<QMProject>& shown, const std::vector<QMProject>& overflow,
                              bool showsAllProjects);

// The context menu of a project row, in order; a divider is an empty title.
enum class ProjectAction { restart, stop, start, openInBrowser, divider, showInApp, addFavorite, removeFavorite };
std::vector<ProjectAction> projectActions(QMServerStatus status, bool isFavorite);
// Only "Open in Browser" is ever disabled: it needs a running server.
bool isEnabled(ProjectAction action, QMServerStatus status);
std::string title(ProjectAction action);
std::string symbol(ProjectAction action);

}  // namespace QMMenuBarRules
