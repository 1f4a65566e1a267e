// The window that stands in for a window not built yet (the about window is
// among the help views).
#include "QMGallery.hpp"

#include "Views/Window/QMAppWindows.hpp"

QM_GALLERY_ENTRY("window-placeholder-settings", [] {
    return QMAppWindows::makePlaceholder(QStringLiteral("settings"), QStringLiteral("Quillmere Settings"));
});
