#pragma once

// The quit's wait for the services this process runs, once the event loop
// has ended. The services get 5 s to stop; time during which a database
// engine is saving its data does not count, for the engine is never killed
// while it saves (its own stop bounds that wait). While one saves longer
// than a moment, a small window says so, and lets the user quit anyway only
// after a plain warning: the engine then finishes saving on its own. An
// engine whose stop gave up waiting for its save is left to finish on its
// own too: the window says so before the quit ends.
//
// The wait runs the GUI's events (the window must paint and take clicks),
// as a loop of its own that the application's quit does not end; the
// program's other windows take no input meanwhile.

#include "Models/QMDatabaseType.hpp"

#include <QWidget>

#include <chrono>
#include <functional>
#include <vector>

class QLabel;
class QPushButton;
class QStackedWidget;

// The window shown while an engine saves.
class QMSavingOnQuitWindow : public QWidget {
public:
    explicit QMSavingOnQuitWindow(QWidget* parent = nullptr);

    void showEngines(const std::vector<QMDatabaseType>& engines);
    // Tells of the engines left to finish saving on their own as the quit
    // ends, and of those that couldn't save and run on with their data in
    // memory only (`unsaved`); either list may be empty.
    void showLeft(const std::vector<QMDatabaseType>& engines, const std::vector<QMDatabaseType>& unsaved = {});
    // Whether the user chose to quit anyway (after the warning), or to quit
    // once told of the engines left.
    bool quitAnyway() const { return quitAnyway_; }

    // "Redis", "PostgreSQL and Redis", "PostgreSQL, MySQL and Redis".
    static QString engineNames(const std::vector<QMDatabaseType>& engines);

private:
    // Centres the window on the program's main window, else on the screen.
    void placeCentred();

    QStackedWidget* pages_;
    QLabel* savingText_;
    QLabel* warningText_;
    QLabel* leftText_;
    std::vector<QMDatabaseType> engines_;
    bool quitAnyway_ = false;
};

struct QMServicesQuit {
    enum class Outcome {
        stopped,     // the services stopped
        overTime,    // they took longer than the limit, no engine saving
        leftSaving,  // the user quit while an engine still saved
    };
    struct Limits {
        std::chrono::milliseconds stop{5000};
        // How long an engine saves before the window shows.
        std::chrono::milliseconds showAfter{1000};
        // How long the window tells of engines left to finish saving before
        // the quit ends (the user may end it sooner).
        std::chrono::milliseconds leftNote{10000};
    };

    // The engines whose stop is under way (the kit's own record, unless replaced).
    std::function<std::vector<QMDatabaseType>()> savingEngines;
    // Told whether the quit now waits for a save (the termination signals'
    // limit holds meanwhile).
    std::function<void(bool)> holdQuit;
    // Told of the engines whose save begins to hold the quit, each engine once.
    std::function<void(const std::vector<QMDatabaseType>&)> onSaving;
    // The engines left to finish saving on their own (the kit's own record,
    // unless replaced).
    std::function<std::vector<QMDatabaseType>()> leftEngines;
    // The engines that refused to stop because they couldn't save, and run
    // on (the kit's own record, unless replaced).
    std::function<std::vector<QMDatabaseType>()> unsavedEngines;

    // Calls `start` with a function that any thread calls once the services
    // have stopped, then waits as above.
    Outcome run(const std::function<void(std::function<void()> stopped)>& start, Limits limits);
    Outcome run(const std::function<void(std::function<void()> stopped)>& start) { return run(start, Limits{}); }
};
