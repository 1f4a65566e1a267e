#include "Services/Support/QMStartupWarmup.hpp"

#include <QImageReader>

#include <fontconfig/fontconfig.h>

QMStartupWarmup::QMStartupWarmup() : thread_([this] { run(); }) {}

QMStartupWarmup::~QMStartupWarmup() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void QMStartupWarmup::applicationReady() {
    {
        std::lock_guard lock(mutex_);
        applicationReady_ = true;
    }
    changed_.notify_all();
}

void QMStartupWarmup::waitForFonts() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return fontsReady_; });
}

void QMStartupWarmup::run() {
    // The default configuration, kept by the library for the process; the
    // platform's font database takes it from there.
    FcInit();
    {
        std::unique_lock lock(mutex_);
        fontsReady_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return applicationReady_ || ending_; });
        if (ending_) return;
    }
    // Loads (once) every image-format plugin on the application's plugin
    // paths; reading images from other threads is supported.
    (void)QImageReader::supportedImageFormats();
}
