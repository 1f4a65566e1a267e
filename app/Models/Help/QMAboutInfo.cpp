/*
 * Builds the version line of the about window from a marketing version and a build number, and
 * settles what is shown when either is blank.
 */
#include "Models/Help/QMAboutInfo.hpp"

#include "QMVersion.hpp"

namespace QMAboutInfo {

QString versionText(const QString& marketingVersion, const QString& buildNumber) {
    // Blank means empty once trimmed: " 2.1" and "57 " give "Version 2.1 (57)".
    const QString marketing = marketingVersion.trimmed().isEmpty() ? QStringLiteral("0.0") : marketingVersion.trimmed();
    const QString build = buildNumber.trimmed().isEmpty() ? QStringLiteral("1") : buildNumber.trimmed();
    return QStringLiteral("Version ") + marketing + QStringLiteral(" (") + build + QStringLiteral(")");
}

QString versionText() {
    // A build without a build number shows its version alone.
    const auto build = QString::fromUtf8(QMVersion::build).trimmed();
    // Handled here because the two-argument form would show "(1)".
    if (build.isEmpty()) return QStringLiteral("Version ") + QString::fromUtf8(QMVersion::marketing);
    return versionText(QString::fromUtf8(QMVersion::marketing), build);
}

}  // namespace QMAboutInfo
