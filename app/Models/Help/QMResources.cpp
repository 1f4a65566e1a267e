/*
 * Registers the compiled-in help resources and builds the paths they are read under.
 */
#include "Models/Help/QMResources.hpp"

#include <QtGlobal>

// Q_INIT_RESOURCE must be used outside any namespace.
static void qmInitHelpResources() { Q_INIT_RESOURCE(HelpResources); }

namespace QMResources {

void ensureLoaded() {
    // The static local runs the registration once, even when threads race for the first call.
    static const bool loaded = [] {
        qmInitHelpResources();
        return true;
    }();
    (void)loaded;
}

QString markdownPath(const QString& name) { return QStringLiteral(":/Quillmere/") + name + QStringLiteral(".md"); }

QString releaseNotesPath() { return QStringLiteral(":/Quillmere/ReleaseNotes.json"); }

}  // namespace QMResources
