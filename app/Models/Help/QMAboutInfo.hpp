#pragma once

// What the about window says of this build.

#include <QString>

namespace QMAboutInfo {

// "Version " + marketing + " (" + build + ")"; a missing marketing version
// reads "0.0" and a missing build number "1".
QString versionText(const QString& marketingVersion, const QString& buildNumber);

// The same for the version constants this program was built with.
QString versionText();

}  // namespace QMAboutInfo
