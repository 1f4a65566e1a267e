#pragma once

// The help, legal and release-notes resources compiled into the application.
// The application library is static, so its resources are registered
// explicitly before the first read.

#include <QString>

namespace QMResources {

void ensureLoaded();

// ":/Quillmere/<name>.md"
QString markdownPath(const QString& name);
// The release notes the what's-new library reads.
QString releaseNotesPath();

}  // namespace QMResources
