#pragma once

// What the application needs of a software updater: whether a check can start
// now, a check the user asked for, the automatic-check setting, and two
// reports — an update was found (with its display version) or none was.
// The updater keeps its own setting; the controller above it stores nothing.

#include <functional>
#include <string>

class QMSoftwareUpdater {
public:
    struct Delegate {
        std::function<void(const std::string& displayVersion)> updateFound;
        std::function<void()> noUpdateFound;
        std::function<void()> canCheckChanged;
    };

    virtual ~QMSoftwareUpdater() = default;

    // Starts the updater (and its automatic checks, when they are on).
    virtual void start() = 0;
    virtual bool canCheckForUpdates() const = 0;
    // A check the user asked for.
    virtual void checkForUpdates() = 0;
    virtual bool automaticallyChecksForUpdates() const = 0;
    virtual void setAutomaticallyChecksForUpdates(bool value) = 0;

    // Called on the GUI thread.
    Delegate delegate;
};
