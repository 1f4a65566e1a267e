/*
 * Turns notices, service states and counts into the texts, lights, controls and menu items of the
 * tray panel. The functions keep no state, so a caller asks again after a change. Lights and
 * controls are chosen from a status, for engines only after a check that there is a server at all.
 * The engine texts build on each other, from engineNoun up to engineAccessibleLabel. For a
 * project's menu, projectActions fixes the items and their order, and title, symbol and isEnabled
 * then describe each item.
 */
#include "Models/MenuBar/QMMenuBarRules.hpp"

#include <algorithm>
#include <cctype>

namespace QMMenuBarRules {

std::int64_t waitingCount(const std::vector<QMNotice>& notices, bool accepted, std::int64_t unreadMail) {
    if (!accepted) return 0;
    const auto counted = std::count_if(notices.begin(), notices.end(),
                                       [](const QMNotice& notice) { return notice.countsTowardBadge; });
    // Unread mail adds one however many messages there are: two counted notices and 7 unread
    // messages give 3, not 9.
    return static_cast<std::int64_t>(counted) + (unreadMail > 0 ? 1 : 0);
}

std::string accessibilityLabel(std::int64_t waitingCount) {
    if (waitingCount < 1) return "Quillmere";
    return "Quillmere, " + std::to_string(waitingCount) + " waiting";
}

std::string routingStatusText(bool testRoutingEnabled, bool testRoutingNeedsUpdate) {
    // The update is tested first, so it hides whether routing is on or off.
    if (testRoutingNeedsUpdate) return ".test routing needs updating";
    if (testRoutingEnabled) return ".test routing on";
    return ".test routing off";
}

std::string routingHelp(bool testRoutingEnabled, bool testRoutingNeedsUpdate) {
    auto text = routingStatusText(testRoutingEnabled, testRoutingNeedsUpdate);
    // toupper is undefined for negative values, so the character goes through unsigned char first.
    if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text + ". Open Routing.";
}

Light testRoutingLight(bool testRoutingEnabled, bool testRoutingNeedsUpdate) {
    // Green needs routing on and no update due; routing that is switched off shows orange, not
    // dim.
    return testRoutingEnabled && !testRoutingNeedsUpdate ? Light::green : Light::orange;
}

std::string mailLightText(bool running, std::int64_t port) {
    return running ? "Mail :" + std::to_string(port) : "Mail off";
}

std::string mailHelp(std::int64_t unread) {
    return unread > 0 ? std::to_string(unread) + " unread. Open Mail." : "Open Mail.";
}

std::string engineNoun(QMDatabaseType type) { return type == QMDatabaseType::sqlite ? "file" : "database"; }

std::string engineCountText(QMDatabaseType type, std::size_t count) {
    // Just a count of one is singular, so zero gives "0 databases".
    return std::to_string(count) + " " + engineNoun(type) + (count == 1 ? "" : "s");
}

std::string engineAccessibleLabel(QMDatabaseType type, std::size_t count) {
    return std::string(qm::displayName(type)) + ", " + engineCountText(type, count);
}

Light engineLight(const QMEngineUse::Engine& engine) {
    // Without a server the light is dim before the status is looked at.
    if (!engine.hasServer()) return Light::dim;
    switch (engine.status()) {
        case QMDatabaseStatus::stopped: return Light::dim;
        case QMDatabaseStatus::starting:
        case QMDatabaseStatus::stopping: return Light::orange;
        case QMDatabaseStatus::running: return Light::green;
        case QMDatabaseStatus::error: return Light::red;
    }
    // Reached only if the status holds a value that no case names.
    return Light::dim;
}

bool showsStartStopAll(const std::vector<QMEngineUse::Engine>& engines) {
    // Counts engines that have a server, whatever its status, so the buttons do not come and go as
    // servers start and stop.
    return std::count_if(engines.begin(), engines.end(),
                         [](const QMEngineUse::Engine& engine) { return engine.hasServer(); }) >= 2;
}

Control engineControl(const QMEngineUse::Engine& engine) {
    // Both a server and a representative are needed; without either the row has no control,
    // whatever the status says.
    if (!engine.hasServer() || !engine.representative()) return Control::none;
    switch (engine.status()) {
        case QMDatabaseStatus::starting:
        case QMDatabaseStatus::stopping: return Control::progress;
        case QMDatabaseStatus::running: return Control::stop;
        case QMDatabaseStatus::stopped:
        // After an error the engine can be started again, just like a stopped one.
        case QMDatabaseStatus::error: return Control::start;
    }
    return Control::none;
}

// Differs from engineLight: a project that is stopping or has failed is dim here, where an engine
// would be orange or red.
Light projectLight(QMServerStatus status) {
    switch (status) {
        case QMServerStatus::running: return Light::green;
        case QMServerStatus::starting:
        case QMServerStatus::building: return Light::orange;
        case QMServerStatus::stopped:
        case QMServerStatus::stopping:
        case QMServerStatus::error: return Light::dim;
    }
    return Light::dim;
}

// A build can be stopped like a running server, while starting and stopping offer nothing to press
// until they end.
Control serverControl(QMServerStatus status) {
    switch (status) {
        case QMServerStatus::building:
        case QMServerStatus::running: return Control::stop;
        case QMServerStatus::starting:
        case QMServerStatus::stopping: return Control::progress;
        case QMServerStatus::stopped:
        case QMServerStatus::error: return Control::start;
    }
    return Control::none;
}

ListedProjects listedProjects(const std::vector<QMProject>& shown, const std::vector<QMProject>& overflow,
                              bool showsAllProjects) {
    // overflowCount is the size of the overflow even when it is listed too: 5 shown and 3
    // overflowing projects give 8 listed with showsAllProjects, and overflowCount stays 3.
    ListedProjects result{shown, overflow.size()};
    if (showsAllProjects) result.listed.insert(result.listed.end(), overflow.begin(), overflow.end());
    return result;
}

std::vector<ProjectAction> projectActions(QMServerStatus status, bool isFavorite) {
    std::vector<ProjectAction> actions;
    switch (status) {
        case QMServerStatus::building:
        case QMServerStatus::running:
            actions = {ProjectAction::restart, ProjectAction::stop};
            break;
        case QMServerStatus::stopped:
        case QMServerStatus::error: actions = {ProjectAction::start}; break;
        case QMServerStatus::starting:
        // In between two states there is no run action, so the menu begins with openInBrowser.
        case QMServerStatus::stopping: break;
    }
    // Added for every status; isEnabled is what holds it back until the server runs.
    actions.push_back(ProjectAction::openInBrowser);
    actions.push_back(ProjectAction::divider);
    actions.push_back(ProjectAction::showInApp);
    actions.push_back(isFavorite ? ProjectAction::removeFavorite : ProjectAction::addFavorite);
    return actions;
}

bool isEnabled(ProjectAction action, QMServerStatus status) {
    return action != ProjectAction::openInBrowser || status == QMServerStatus::running;
}

std::string title(ProjectAction action) {
    switch (action) {
        case ProjectAction::restart: return "Restart";
        case ProjectAction::stop: return "Stop";
        case ProjectAction::start: return "Start";
        case ProjectAction::openInBrowser: return "Open in Browser";
        // The empty title marks the divider, so no real action may return one.
        case ProjectAction::divider: return "";
        case ProjectAction::showInApp: return "Show in Quillmere";
        case ProjectAction::addFavorite: return "Add to Favorites";
        case ProjectAction::removeFavorite: return "Remove from Favorites";
    }
    return "";
}

std::string symbol(ProjectAction action) {
    switch (action) {
        case ProjectAction::restart: return "arrow.clockwise";
        case ProjectAction::stop: return "stop.fill";
        case ProjectAction::start: return "play.fill";
        case ProjectAction::openInBrowser: return "safari";
        case ProjectAction::divider: return "";
        case ProjectAction::showInApp: return "macwindow";
        case ProjectAction::addFavorite: return "star";
        case ProjectAction::removeFavorite: return "star.slash";
    }
    return "";
}

}  // namespace QMMenuBarRules
