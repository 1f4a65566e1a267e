// The windows that stand in for the settings window and the tray panel until
// they are built (the about window is among the help views).
#include "QMGallery.hpp"

#include "Views/Window/QMAppWindows.hpp"

QM_GALLERY_ENTRY("window-placeholder-settings", [] {
    return QMAppWindows::makePlaceholder(QStringLiteral("settings"), QStringLiteral("Quillmere Settings"));
});
QM_GALLERY_ENTRY("window-placeholder-menubar", [] {
    return QMAppWindows::makePlaceholder(QStringLiteral("menubar"), QStringLiteral("Quillmere Menu Bar"));
});
