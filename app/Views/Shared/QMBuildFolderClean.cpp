/*
 * Turns what is known about a project's build folder into short display texts. Both usageLabel and
 * breakdown pass their byte counts through size, so the two show figures in the same decimal
 * style.
 */
#include "Views/Shared/QMBuildFolderClean.hpp"

#include <array>
#include <cstdio>

std::string QMBuildFolderText::size(std::int64_t bytes) {
    if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    static constexpr std::array<const char*, 6> units{"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1000.0;
    std::size_t unit = 0;
    // The limit is 999.95 rather than 1000 because one decimal would round such a value up:
    // 999,960,000 bytes would read "1000.0 MB" and becomes "1.0 GB" instead. The second test stops
    // at the last unit.
    while (value >= 999.95 && unit + 1 < units.size()) {
        value /= 1000.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
    return text;
}

std::string QMBuildFolderText::usageLabel(const std::optional<QMBuildFolder::Usage>& usage, bool cleaning,
                                          QMServerStatus serverStatus) {
    if (cleaning) return "Cleaning\u2026";
    if (serverStatus == QMServerStatus::starting || serverStatus == QMServerStatus::building) return "Building\u2026";
    if (!usage) return "Measuring\u2026";
    if (usage->total != 0) return size(usage->total);
    return "Not built";
}

std::string QMBuildFolderText::breakdown(const QMBuildFolder::Usage& usage) {
    std::string compiled =
        usage.buildProducts == 0 ? std::string("No compiled output") : size(usage.buildProducts) + " compiled output";
    // The total includes the compiled output, so the remainder counts as dependencies: 5,000,000
    // in all with 3,000,000 compiled gives 3.0 MB and 2.0 MB.
    return compiled + " \u00b7 " + size(usage.total - usage.buildProducts) + " downloaded dependencies";
}

QMBuildFolderCleanMenu::QMBuildFolderCleanMenu(QMAppViewModel&, const QMProject&, QWidget* parent)
    : QToolButton(parent) {
    setObjectName(QStringLiteral("buildFolderCleanMenu"));
    setText(QStringLiteral("Clean\u2026"));
}

void QMBuildFolderClean::confirm(QWidget*, QMAppViewModel&, QMBuildFolderCleanRequest) {}
