/*
 * Turns the main window's saved state into settings entries and back. load() and save() each open
 * the file anew, so an object holds nothing but the path. The selection passes through encode()
 * and decode(), which share one table of names and one prefix and therefore have to change
 * together.
 */
#include "Views/Window/QMWindowState.hpp"

#include "Services/Support/QMDefaults.hpp"
#include "Services/Support/QMSettingsSuite.hpp"

#include <QSettings>

#include <array>
#include <utility>

namespace {

using Case = QMSidebarSelection::Case;

// These names are what the file stores: renaming one makes selections saved earlier decode to
// nothing. A destination missing from the table is not saved.
constexpr std::array<std::pair<Case, const char*>, 5> destinations{{{Case::services, "services"},
                                                                    {Case::backups, "backups"},
                                                                    {Case::routing, "routing"},
                                                                    {Case::mail, "mail"},
                                                                    {Case::nimbrost, "nimbrost"}}};
constexpr const char* projectPrefix = "project:";

}  // namespace

QMWindowState::QMWindowState(QString file) : file_(std::move(file)) {}

QString QMWindowState::defaultFile() {
    // stem() drops just the last extension, so "demo.main.ini" becomes "demo.main.window.conf" in
    // the same folder.
    const auto suite = QMSettingsSuite::fileForSuite(QMDefaults::effectiveSuiteName());
    return QString::fromStdString((suite.parent_path() / (suite.stem().string() + ".window.conf")).string());
}

QStringList QMWindowState::encode(const std::set<QMSidebarSelection>& selection) {
    QStringList entries;
    for (const auto& entry : selection) {
        if (auto id = entry.projectIDIfProject()) {
            entries << QString::fromLatin1(projectPrefix) + QString::fromStdString(id->uuidString());
            // Projects are written by their ID and skip the table, which holds just the fixed
            // destinations.
            continue;
        }
        for (const auto& [kind, name] : destinations)
            if (kind == entry.kind) entries << QString::fromLatin1(name);
    }
    return entries;
}

std::set<QMSidebarSelection> QMWindowState::decode(const QStringList& entries) {
    std::set<QMSidebarSelection> selection;
    for (const auto& entry : entries) {
        if (entry.startsWith(QLatin1String(projectPrefix))) {
            // Cuts off the eight characters of the prefix and parses the rest. An ID that doesn't
            // parse is dropped, and the other entries are still read.
            if (auto id = QMUUID::parse(entry.mid(int(std::char_traits<char>::length(projectPrefix))).toStdString()))
                selection.insert(QMSidebarSelection::project(*id));
            continue;
        }
        // The match is exact, including case, and a name listed twice ends up in the set once.
        for (const auto& [kind, name] : destinations)
            if (entry == QLatin1String(name)) selection.insert(QMSidebarSelection{kind, {}});
    }
    return selection;
}

QMWindowState::Saved QMWindowState::load() const {
    QSettings settings(file_, QSettings::IniFormat);
    Saved saved;
    // A missing file or key yields an empty value, so a first launch gets empty geometry, split
    // and selection.
    saved.geometry = settings.value(QStringLiteral("mainWindow/geometry")).toByteArray();
    saved.split = settings.value(QStringLiteral("mainWindow/split")).toByteArray();
    saved.selection = decode(settings.value(QStringLiteral("mainWindow/selection")).toStringList());
    saved.tab = QMDetailTab::fromRawValue(settings.value(QStringLiteral("mainWindow/tab")).toString().toStdString());
    return saved;
}

void QMWindowState::save(const Saved& saved) const {
    // QSettings writes the file whole under a new name and renames it over.
    QSettings settings(file_, QSettings::IniFormat);
    settings.setValue(QStringLiteral("mainWindow/geometry"), saved.geometry);
    settings.setValue(QStringLiteral("mainWindow/split"), saved.split);
    settings.setValue(QStringLiteral("mainWindow/selection"), encode(saved.selection));
    // With no tab the key is removed, as otherwise the tab of an earlier save would be loaded
    // again.
    if (saved.tab)
        settings.setValue(QStringLiteral("mainWindow/tab"), QString::fromUtf8(saved.tab->rawValue().data(),
                                                                              int(saved.tab->rawValue().size())));
    else
        settings.remove(QStringLiteral("mainWindow/tab"));
    // Writes the changes now instead of leaving it to the destructor.
    settings.sync();
}
