#pragma once

// Work the window's first paint waits for that needs nothing of the window,
// done on a thread of its own while the GUI thread sets up the application,
// the state and the services:
// - the font configuration (fontconfig reads and parses its configuration
//   files and maps its caches the first time any text is measured);
// - the image readers (Qt loads every image-format plugin the first time an
//   image is read from a file, as the menu bar's own icons are).
// Both are process-wide and made once; the GUI thread later finds them ready.
// If it gets there first, it does the work itself, as without this.

#include <condition_variable>
#include <mutex>
#include <thread>

class QMStartupWarmup {
public:
    // Starts with the fonts, which need no application object.
    QMStartupWarmup();
    // Waits for the thread: destroy it before the application object.
    ~QMStartupWarmup();
    QMStartupWarmup(const QMStartupWarmup&) = delete;
    QMStartupWarmup& operator=(const QMStartupWarmup&) = delete;

    // The application object now exists: the image readers can be loaded.
    void applicationReady();
    // Returns once the font configuration is loaded (at once if it is).
    void waitForFonts();

private:
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    bool fontsReady_ = false;
    bool applicationReady_ = false;
    bool ending_ = false;
    std::thread thread_;
};
