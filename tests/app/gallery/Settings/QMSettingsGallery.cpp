// The Settings window on each of its tabs, and the export, import and
// uninstall sheets in their phases.
#include "QMGallery.hpp"

#include "Services/Support/QMLaunchDefaults.hpp"
#include "Services/Support/QMSettingsSuite.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "Views/Maintenance/QMMigrationExportSheet.hpp"
#include "Views/Maintenance/QMMigrationImportSheet.hpp"
#include "Views/Maintenance/QMUninstallSheet.hpp"
#include "Views/Settings/QMSettingsWindow.hpp"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>

namespace {

namespace fs = std::filesystem;

// The folder is made on the first call and shared by each path below. As a static it lasts until
// the program exits, when QTemporaryDir removes it with its contents.
const QTemporaryDir& scratch() {
    static QTemporaryDir folder;
    return folder;
}

// An empty name yields the scratch folder itself, which is how the sidebar layout store is given a
// folder rather than a file.
fs::path scratchPath(const char* name) { return fs::path(scratch().path().toStdString()) / name; }

// One suite serves each settings window, and being static it keeps its address, so settings() can
// hand out a plain pointer to it.
QMSettingsSuite& store() {
    static QMSettingsSuite suite(scratchPath("settings.json"));
    // The initialiser of a static runs once, so the defaults are registered on the first call and
    // skipped on later ones. It must stay below the suite, which has to exist before anything is
    // registered in it.
    static bool once = [] {
        QMLaunchDefaults::registerIn(suite);
        return true;
    }();
    (void)once;
    return suite;
}

// One view model is shared by the export and import sheets, so whatever one entry changes in it is
// there for the next. Its arguments call scratch(), so the folder is complete before the state is;
// statics are destroyed in reverse order, and the state therefore goes before the folder its
// stores point into.
QMAppViewModel& appState() {
    static QMAppViewModel state(std::make_shared<QMPersistenceService>(scratchPath("config.json")),
                                std::make_shared<QMSidebarLayoutStore>(scratchPath("")),
                                std::make_shared<QMUpdateCheckStore>(scratchPath("package-updates.json")),
                                std::make_shared<QMPackageSnapshots>(scratchPath("PackageSnapshots")));
    return state;
}

// Only the store is filled in; the rest of the context keeps its defaults. The window has no
// parent, so whoever receives it must delete it.
QWidget* settings(QMSettingsTab tab) {
    QMSettingsWindow::Context context;
    context.store = &store();
    auto* window = new QMSettingsWindow(context);
    window->selectTab(tab);
    return window;
}

QMDatabase record(const char* name, QMDatabaseType type) {
    QMDatabase database;
    // A fresh id on each call keeps two records apart even when they are given the same name.
    database.id = QMUUID::random();
    database.name = qm::gallery::outside(name);
    database.type = type;
    database.host = "127.0.0.1";
    return database;
}

// Builds the session in memory, without unpacking an archive. Its directory is only a path under
// the scratch folder: nothing here creates it or puts a dump in it.
QMMigrationService::Session session() {
    QMMigrationService::Session s;
    s.id = QMUUID::random();
    s.directory = scratchPath("no-such-import");
    s.manifest.appVersion = "1.4";
    // The export time is the moment of the call, so it differs from run to run.
    s.manifest.exportedAt = qm::date::now();
    s.manifest.homeDirectory = "/home/ada";
    for (const char* name : {"storefront", "blog-api"}) {
        QMProject project;
        project.id = QMUUID::random();
        project.name = qm::gallery::outside(name);
        // The path is built from project.name, after outside() has been applied, so the folder and
        // the name carry the same text.
        project.path = "/home/ada/Projects/" + project.name;
        project.port = 8080;
        s.manifest.projects.push_back({project});
    }
    // The second value is the dump's path within the archive. The first database has one and the
    // next has std::nullopt, so the plan meets both a database with data and one without.
    s.manifest.databases.push_back({record("storefront_db", QMDatabaseType::postgresql), "data/x.sql"});
    s.manifest.databases.push_back({record("notes", QMDatabaseType::sqlite), std::nullopt});
    return s;
}

// A report written by hand, with no import run. Its lines cover the done, skipped and failed
// outcomes; attention appears only in cancelledReport(). The settings have no list of their own,
// so "Preferences" is a line among the projects.
QMMigrationReport report() {
    using Outcome = QMMigrationReport::Line::Outcome;
    QMMigrationReport r;
    using qm::gallery::outside;
    r.projects.emplace_back(outside("storefront"), "Added.", Outcome::done);
    r.projects.emplace_back(outside("blog-api"), outside("Its folder isn\u2019t on this machine."), Outcome::skipped);
    r.projects.emplace_back("Preferences", "Restored 14 settings. Some apply on next launch.", Outcome::done);
    r.databases.emplace_back(outside("storefront_db") + " (PostgreSQL)", "Created and restored.", Outcome::done);
    // The doubled backslash is C++ escaping: the text shown reads \! with one backslash. The
    // adjacent literals are joined into one sentence, so each piece needs its own trailing space.
    r.databases.emplace_back(outside("evil") + " (PostgreSQL)",
                             outside("The archive's dump contains the psql command \\!, which a database dump never "
                                     "does, so it wasn't restored or kept."),
                             Outcome::failed);
    return r;
}

// An import cancelled part way, made while PostgreSQL wasn't installed yet,
// whose settings were mostly defaults.
QMMigrationReport cancelledReport() {
    using Outcome = QMMigrationReport::Line::Outcome;
    using qm::gallery::outside;
    QMMigrationReport r;
    r.projects.emplace_back(outside("storefront"), "Added.", Outcome::done);
    r.projects.emplace_back("Preferences", "Restored 2 settings; 7 matched the defaults and weren\u2019t stored.",
                            Outcome::done);
    // The attention outcome stands for work the user still has to finish, set apart here from the
    // database below, which the import did not reach and which is therefore skipped.
    r.databases.emplace_back(outside("storefront_db") + " (PostgreSQL)",
                             "PostgreSQL isn't installed yet. Install it in Services, then restore this database from "
                             "Backups: its database is made when PostgreSQL first starts.",
                             Outcome::attention);
    r.databases.emplace_back(outside("analytics") + " (MySQL)",
                             "Not imported: the import was cancelled before it got here.", Outcome::skipped);
    return r;
}

// The Mail tab of someone who chose no port, while the catcher follows
// QM_MAIL_PORT: the field shows that port (put back once the picture is taken).
QWidget* mailFollowingTheEnvironment() {
    // Read before the variable is overwritten, and kept by value in the lambda below, which runs
    // after this function has returned.
    const QByteArray before = qgetenv("QM_MAIL_PORT");
    // Set before the window is made, so that whatever reads the port during construction already
    // finds 2526.
    qputenv("QM_MAIL_PORT", "2526");
    auto* window = settings(QMSettingsTab::mail);
    // The variable belongs to the whole process and stays at 2526 until this window is destroyed.
    // Delete the window before making another that should see the earlier value.
    QObject::connect(window, &QObject::destroyed, [before] {
        // A null array means the variable was not set, so it is removed again. An array that is
        // empty but not null means it was set to nothing, and is put back as such.
        if (before.isNull())
            qunsetenv("QM_MAIL_PORT");
        else
            qputenv("QM_MAIL_PORT", before);
    });
    return window;
}

// For the ready phase the sheet is left as constructed and the text is ignored; any other phase
// goes through showPhase. The text must be UTF-8.
QWidget* exportSheet(QMMigrationExportSheet::Phase phase, const char* text) {
    auto* sheet = new QMMigrationExportSheet(&appState(), {});
    if (phase != QMMigrationExportSheet::Phase::ready) sheet->showPhase(phase, QString::fromUtf8(text));
    return sheet;
}

}  // namespace

QM_GALLERY_ENTRY("settings-general", [] { return settings(QMSettingsTab::general); });
QM_GALLERY_ENTRY("settings-mail", [] { return settings(QMSettingsTab::mail); });
QM_GALLERY_ENTRY("settings-integrations", [] { return settings(QMSettingsTab::integrations); });
QM_GALLERY_ENTRY("settings-backups", [] { return settings(QMSettingsTab::backups); });
QM_GALLERY_ENTRY("settings-legal", [] { return settings(QMSettingsTab::legal); });
QM_GALLERY_ENTRY("settings-export-sheet", [] { return exportSheet(QMMigrationExportSheet::Phase::ready, ""); });
// c_str() points into a temporary string that lives until the end of the return statement. That is
// long enough, because exportSheet copies the text into a QString before it returns.
QM_GALLERY_ENTRY("settings-export-sheet-running",
                 [] { return exportSheet(QMMigrationExportSheet::Phase::running,
                                         ("Exporting " + qm::gallery::outside("storefront_db") + "\u2026").c_str()); });
QM_GALLERY_ENTRY("settings-export-sheet-finished", [] {
    return exportSheet(QMMigrationExportSheet::Phase::finished,
                       ("Exported 3 projects and 2 databases. Data not included for: " +
                        qm::gallery::outside("shop (pg_dump: error: connection to server at \u201C127.0.0.1\u201D, port "
                                             "5432 failed: Connection refused).")).c_str());
});
QM_GALLERY_ENTRY("settings-import-sheet", [] {
    // This entry pictures the plan itself, so it has to wait for it. Events are handled during the
    // wait, which a plain blocking wait on the GUI thread would prevent.
    auto* sheet = new QMMigrationImportSheet(session(), &appState());
    // The plan is worked out off the GUI thread: its rows are shown once it answers.
    while (sheet->isPlanning()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return sheet;
});
QM_GALLERY_ENTRY("settings-import-sheet-report", [] {
    // Unlike the plan entry, this one does not wait: the report is put on the sheet straight after
    // construction.
    auto* sheet = new QMMigrationImportSheet(session(), &appState());
    sheet->showReport(report());
    return sheet;
});
QM_GALLERY_ENTRY("settings-import-sheet-report-cancelled", [] {
    auto* sheet = new QMMigrationImportSheet(session(), &appState());
    sheet->showReport(cancelledReport());
    return sheet;
});
QM_GALLERY_ENTRY("settings-mail-catcher-port", [] { return mailFollowingTheEnvironment(); });
QM_GALLERY_ENTRY("settings-import-sheet-error", [] {
    auto* sheet = new QMMigrationImportSheet(session(), &appState());
    sheet->showError(qm::gallery::outside(QStringLiteral("Another copy of Quillmere owns your projects right now, so "
                                                         "this one can't import. Quit it and try again.")));
    return sheet;
});
QM_GALLERY_ENTRY("settings-uninstall-sheet", [] { return new QMUninstallSheet(std::nullopt, {}); });
QM_GALLERY_ENTRY("settings-uninstall-sheet-results", [] {
    auto* sheet = new QMUninstallSheet(std::nullopt, {});
    // Each row is a step's title, whether it succeeded, and an optional message. One row fails
    // with a reason and three succeed with std::nullopt, so both kinds are seen together.
    sheet->showResults({{"Disable .test routing", false,
                         qm::gallery::outside("The .test routing is still installed: the administrator prompt was "
                                              "cancelled or the script failed.")},
                        {"Remove HTTPS certificate", true, std::nullopt},
                        {"Remove CLI tools and login item", true, std::nullopt},
                        {"Delete app data", true, std::nullopt}});
    return sheet;
});
