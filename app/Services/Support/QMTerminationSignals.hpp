#pragma once

// SIGTERM and SIGINT, brought into the Qt event loop. The signal handler only
// writes the signal's number into a pipe; a thread of its own reads the pipe
// and hands the signal to the GUI thread, which emits `received`, where the
// ordinary quit runs (so the services are let go of as for the Quit command).
// Installed once per process; the dispositions are given back when the object
// goes.
//
// A GUI thread stuck in long work cannot take the quit. The reading thread
// gives it `answerLimit` to begin, and the whole quit `quitLimit` (the object
// going, at the end of the program, ends it): past either, it runs `ending`
// (the application stops the process groups it started) and ends the process
// by the signal's default effect. Nothing of the window's is lost that way:
// every file the application keeps is written whole when it changes.

#include <QObject>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

class QMTerminationSignals : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds answerLimit{3000};
    static constexpr std::chrono::milliseconds quitLimit{30000};

    explicit QMTerminationSignals(QObject* parent = nullptr);
    ~QMTerminationSignals() override;

    // False when the pipe or a handler could not be set up (the signals then
    // keep their default effect).
    bool isInstalled() const { return installed_; }

    // Run on the reading thread just before the process ends unanswered; it
    // must not wait for the GUI thread.
    std::function<void()> ending;

    // While held, the quit limit does not run: the quit waits for a database
    // engine to save its data (which bounds that wait itself). Let go, the
    // quit has the whole limit again from then on. Any thread.
    void holdQuit(bool held) { held_ = held; }

Q_SIGNALS:
    void received(int signalNumber);

private:
    void watch();
    [[noreturn]] void endProcess(int signalNumber, const char* why);

    std::thread watcher_;
    std::atomic<bool> answered_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> held_{false};
    struct sigaction previousTerm_ {};
    struct sigaction previousInt_ {};
    bool installed_ = false;
};
