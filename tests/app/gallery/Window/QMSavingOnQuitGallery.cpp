// The small window a quit shows while database engines save their data: the
// wait, and the warning before quitting anyway.

#include "QMGallery.hpp"

#include "Views/Window/QMServicesQuit.hpp"

#include <QPushButton>

namespace {

QWidget* savingWindow(bool warning) {
    auto* window = new QMSavingOnQuitWindow;
    window->showEngines({QMDatabaseType::postgresql, QMDatabaseType::redis});
    if (warning) window->findChild<QPushButton*>(QStringLiteral("quitAnyway"))->click();
    return window;
}

}  // namespace

QM_GALLERY_ENTRY("saving-on-quit", [] { return savingWindow(false); });
QM_GALLERY_ENTRY("saving-on-quit-warning", [] { return savingWindow(true); });
