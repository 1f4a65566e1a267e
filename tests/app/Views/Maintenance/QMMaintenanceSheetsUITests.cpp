// The maintenance sheets offscreen: the export sheet writes a private archive
// and says what it did, the import sheet previews an opened archive, reports
// a refused import and deletes the unpacked archive when it closes, and the
// uninstall sheet, in a scratch home, removes what it lists and nothing else.

#include "Views/Maintenance/QMMigrationExportSheet.hpp"
#include "Views/Maintenance/QMMigrationImportSheet.hpp"
#include "Views/Maintenance/QMUninstallSheet.hpp"
#include "ViewModels/Maintenance/QMUninstallRun.hpp"

#include "Core/QMSupportDirectory.hpp"
#include "Daemon/Launcher/QMDaemonInstaller.hpp"
#include "Services/Async/QMKitThread.hpp"
#include "Services/Migration/QMMigrationArchive.hpp"
#include "Services/Support/QMSettingsSuite.hpp"
#include "Services/Support/QMSingleInstance.hpp"

#include "../../ViewModels/QMAppViewModelTestSupport.hpp"
#include "QMAppTestSupport.hpp"

#include <QCheckBox>
#include <QLabel>
#include <QTest>
#include <QLocale>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

mode_t modeOf(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

QStringList texts(QTreeWidget* tree, int column) {
    QStringList out;
    for (QTreeWidgetItemIterator it(tree); *it; ++it) out << (*it)->text(column);
    return out;
}

}  // namespace

TEST(QMMaintenanceSheetsUITests, ExportWritesAPrivateArchiveThatTheImportSheetPreviews) {
    qmtest::AppStateFixture fixture;
    auto& state = *fixture.model;
    auto notes = qmtest::database("notes", QMDatabaseType::sqlite, QMDatabaseStatus::running);
    auto cache = qmtest::database("cache", QMDatabaseType::redis, QMDatabaseStatus::running);
    state.setDatabases({notes, cache});
    auto shop = qmtest::project("shop", 8080, "/nowhere/shop");
    state.setProjects({shop});
    const fs::path sqliteFolder = qm::dataDirectory(QMDatabaseType::sqlite);
    fs::create_directories(sqliteFolder);
    ASSERT_EQ(std::system(("/usr/bin/sqlite3 '" + (sqliteFolder / "notes.sqlite").string() +
                           "' 'CREATE TABLE n (a); INSERT INTO n VALUES (42);'")
                              .c_str()),
              0);

    qmtest::TempDir out("qm-export");
    const fs::path archive = out / "archive.zip";
    QMMigrationExportSheet sheet(&state, [&](const QString&) { return QString::fromStdString(archive.string()); });
    EXPECT_FALSE(sheet.findChild<QLabel*>(QStringLiteral("exportWarning"))->text().isEmpty());
    sheet.chooseAndExport();
    ASSERT_TRUE(qmtest::runUntil([&] { return sheet.phase() != QMMigrationExportSheet::Phase::running; }));
    EXPECT_EQ(sheet.phase(), QMMigrationExportSheet::Phase::finished) << sheet.statusText().toStdString();
    EXPECT_EQ(sheet.statusText(), QStringLiteral("Exported 1 project and 2 databases."));
    EXPECT_EQ(modeOf(archive), 0600u);

    auto session = qmtest::runOnGui(QMMigrationService::open(archive));
    ASSERT_EQ(session.manifest.databases.size(), 2u);
    EXPECT_EQ(session.manifest.databases[0].dataFile, QMMigrationManifest::dataFileName(notes));
    EXPECT_FALSE(session.manifest.databases[1].dataFile);  // Redis carries no data
    const fs::path copy = session.directory / *QMMigrationManifest::dataFileName(notes);
    EXPECT_EQ(modeOf(copy), 0600u);
    EXPECT_EQ(qmtest::readFile(copy).substr(0, 15), "SQLite format 3");

    // This state runs no services: the import is refused, the sheet says why
    // and keeps nothing of the archive once it closes.
    state.setProjects({});
    // Another copy of the program owns the services: this one observes.
    state.setOwnsConfiguration(false);
    state.setOwnershipRefused(true);
    QMMigrationImportSheet importSheet(session, &state);
    ASSERT_TRUE(qmtest::runUntil([&] { return !importSheet.isPlanning(); }));
    EXPECT_TRUE(texts(importSheet.list(), 0).contains(QStringLiteral("notes")));
    EXPECT_TRUE(texts(importSheet.list(), 1).contains(QStringLiteral("Skipped: its folder isn\u2019t on this machine")));
    // The user points the sheet at the project's folder here.
    qmtest::TempDir here("qm-shop");
    qmtest::writeFile(here / "Package.swift", "// swift-tools-version:5.9\n");
    importSheet.setFolderChooser([&](const QString& name) {
        EXPECT_EQ(name, QStringLiteral("shop"));
        return QString::fromStdString(here.path().string());
    });
    auto* row = importSheet.list()->findItems(QStringLiteral("shop"), Qt::MatchExactly | Qt::MatchRecursive).value(0);
    ASSERT_TRUE(row);
    Q_EMIT importSheet.list()->itemDoubleClicked(row, 0);
    ASSERT_TRUE(qmtest::runUntil([&] { return !importSheet.isPlanning(); }));
    EXPECT_TRUE(texts(importSheet.list(), 1).contains(QStringLiteral("Added from ") + QString::fromStdString(here.path().string())))
        << texts(importSheet.list(), 1).join(QLatin1Char('|')).toStdString();
    // A keyboard user toggles the row with Space and stays on it, though the
    // list is filled anew.
    auto* list = importSheet.list();
    const auto current = [&] { return list->currentItem() ? list->currentItem()->text(0) : QString(); };
    list->setFocus();
    list->setCurrentItem(list->findItems(QStringLiteral("shop"), Qt::MatchExactly | Qt::MatchRecursive).value(0));
    ASSERT_EQ(current(), QStringLiteral("shop"));
    for (const auto state : {Qt::Unchecked, Qt::Checked}) {
        QTest::keyClick(list, Qt::Key_Space);
        ASSERT_TRUE(qmtest::runUntil([&] { return !importSheet.isPlanning(); }));
        EXPECT_EQ(current(), QStringLiteral("shop"));
        ASSERT_TRUE(list->currentItem());
        EXPECT_EQ(list->currentItem()->checkState(0), state);
    }
    EXPECT_TRUE(importSheet.findChild<QCheckBox*>(QStringLiteral("importPreferences"))->isChecked());
    importSheet.startImport();
    ASSERT_TRUE(qmtest::runUntil([&] { return importSheet.phase() != QMMigrationImportSheet::Phase::running; }));
    EXPECT_EQ(importSheet.phase(), QMMigrationImportSheet::Phase::failed);
    EXPECT_EQ(importSheet.errorText(), QStringLiteral("Another copy of Quillmere owns your projects right now, so this "
                                                      "one can't import. Quit it and try again."));
    importSheet.reject();
    EXPECT_FALSE(fs::exists(session.directory));
}

// The plan says what the import will do with a database: a server engine
// that isn't installed here gets only its record, so the row says that
// instead of promising its data.
TEST(QMMaintenanceSheetsUITests, ThePlanSaysWhatHappensToADatabaseWhoseEngineIsNotInstalled) {
    using Item = QMMigrationPlan::DatabaseItem;
    using Disposition = QMMigrationPlan::DatabaseDisposition;
    auto item = [](QMDatabaseType type, bool withData, Disposition disposition = Disposition::newDatabase()) {
        Item made;
        made.exported.record = qmtest::database("notes", type);
        if (withData) made.dataFile = "/extracted/notes.dump";
        made.disposition = disposition;
        return made;
    };
    const QString filled = QStringLiteral("Created and filled with its data");
    const struct {
        Item item;
        bool installed;
        QString text;
    } cases[] = {
        {item(QMDatabaseType::postgresql, true), true, filled},
        {item(QMDatabaseType::postgresql, true), false,
         QStringLiteral("Recorded only: PostgreSQL isn\u2019t installed yet. Install it in Services, then restore this "
                        "database from Backups")},
        {item(QMDatabaseType::mysql, false), false,
         QStringLiteral("Recorded only: MySQL isn\u2019t installed yet. Install it in Services, then restore this "
                        "database from Backups")},
        {item(QMDatabaseType::sqlite, true), false, filled},
        {item(QMDatabaseType::postgresql, false), true, QStringLiteral("Created empty")},
        {item(QMDatabaseType::postgresql, true, Disposition::existing(QMUUID::random())), false,
         QStringLiteral("Already here: kept as it is")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QMMigrationImportSheet::dispositionText(c.item, c.installed), c.text)
            << qm::displayName(c.item.exported.record.type) << " installed " << c.installed;
}

TEST(QMMaintenanceSheetsUITests, ALargeArchiveShowsABoundedPlanAndChangesPhaseInOneGo) {
    qmtest::AppStateFixture fixture;
    auto& state = *fixture.model;
    std::vector<QMProject> projects;
    for (int i = 0; i < 3000; ++i)
        projects.push_back(qmtest::project("p" + std::to_string(i), 20000 + i, "/nowhere/p" + std::to_string(i)));
    state.setProjects(projects);
    qmtest::TempDir out("qm-export");
    const fs::path archive = out / "archive.zip";
    QMMigrationExportSheet exportSheet(&state, [&](const QString&) { return QString::fromStdString(archive.string()); });
    exportSheet.chooseAndExport();
    ASSERT_TRUE(qmtest::runUntil([&] { return exportSheet.phase() != QMMigrationExportSheet::Phase::running; },
                                  std::chrono::seconds(60)));
    ASSERT_EQ(exportSheet.phase(), QMMigrationExportSheet::Phase::finished) << exportSheet.statusText().toStdString();
    auto session = qmtest::runOnGui(QMMigrationService::open(archive));
    ASSERT_EQ(session.manifest.projects.size(), 3000u);

    // No folder is here: the plan shows the first rows and counts the rest.
    state.setProjects({});
    state.setOwnsConfiguration(false);
    state.setOwnershipRefused(true);
    // The plan is worked out off the GUI thread: the sheet is there before it.
    QMMigrationImportSheet sheet(session, &state);
    EXPECT_TRUE(sheet.isPlanning());
    EXPECT_EQ(sheet.list()->topLevelItemCount(), 0);
    ASSERT_TRUE(qmtest::runUntil([&] { return !sheet.isPlanning(); }));
    auto* group = sheet.list()->topLevelItem(0);
    ASSERT_TRUE(group);
    ASSERT_EQ(group->childCount(), static_cast<int>(QMMigrationImportSheet::rowsShown) + 1);
    EXPECT_EQ(group->child(0)->text(0), QStringLiteral("p0"));
    const auto* counted = group->child(static_cast<int>(QMMigrationImportSheet::rowsShown));
    EXPECT_EQ(counted->text(0), QLocale::system().toString(2800) + QStringLiteral(" more projects"));
    EXPECT_EQ(counted->text(1), QStringLiteral("Skipped: its folder isn\u2019t on this machine"));
    EXPECT_FALSE(counted->flags() & Qt::ItemIsUserCheckable);

    // Rows left out while a plan is worked out: the plan shown at the end is
    // the one of the last choices.
    group->child(0)->setCheckState(0, Qt::Unchecked);
    ASSERT_TRUE(sheet.isPlanning());
    sheet.list()->topLevelItem(0)->child(1)->setCheckState(0, Qt::Unchecked);
    sheet.list()->topLevelItem(0)->child(0)->setCheckState(0, Qt::Checked);
    ASSERT_TRUE(qmtest::runUntil([&] { return !sheet.isPlanning(); }));
    group = sheet.list()->topLevelItem(0);
    EXPECT_EQ(group->child(0)->checkState(0), Qt::Checked);
    EXPECT_EQ(group->child(0)->text(1), QStringLiteral("Skipped: its folder isn\u2019t on this machine"));
    EXPECT_EQ(group->child(1)->checkState(0), Qt::Unchecked);
    EXPECT_EQ(group->child(1)->text(1), QStringLiteral("Left out"));

    // The import is asked for, and the list changes phase in a few model
    // changes, not one per row.
    int changes = 0;
    auto* model = sheet.list()->model();
    for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
        QObject::connect(model, signal, [&] { ++changes; });
    QObject::connect(model, &QAbstractItemModel::dataChanged, [&] { ++changes; });
    QObject::connect(model, &QAbstractItemModel::modelReset, [&] { ++changes; });
    sheet.startImport();
    ASSERT_TRUE(qmtest::runUntil([&] { return sheet.phase() != QMMigrationImportSheet::Phase::running; }));
    EXPECT_EQ(sheet.phase(), QMMigrationImportSheet::Phase::failed);
    EXPECT_FALSE(sheet.errorText().isEmpty());
    EXPECT_LE(changes, 4);
    for (QTreeWidgetItemIterator it(sheet.list()); *it; ++it)
        EXPECT_FALSE((*it)->flags() & Qt::ItemIsUserCheckable) << (*it)->text(0).toStdString();
    sheet.reject();
}

TEST(QMMaintenanceSheetsUITests, UninstallInAScratchHomeRemovesWhatItListsAndNothingElse) {
    qmtest::TempStateDir state;
    qmtest::TempDir home("qm-home");
    qmtest::ScopedEnv homeEnv("HOME", home.path().string());
    // The state folder, the command-line links and the daemon's login service.
    const fs::path data = QMSupportDirectory::url();
    fs::create_directories(data / "postgresql");
    qmtest::writeFile(data / "config.json", "{}");
    qmtest::writeFile(data / "sidebar.json", "{}");
    const fs::path bin = home / ".local/bin";
    fs::create_directories(bin);
    fs::create_symlink("/usr/bin/true", bin / "qm");
    fs::create_symlink("/usr/bin/true", bin / "quillmered");
    qmtest::writeFile(bin / "quillmere", "#!/bin/sh\n");  // the user's own file of that name
    qmtest::writeFile(bin / "other-tool", "#!/bin/sh\n");
    const fs::path unit = QMDaemonInstaller().launchAgentURL();
    fs::create_directories(unit.parent_path());
    qmtest::writeFile(unit, "[Unit]\n");
    qmtest::writeFile(unit.parent_path() / "someone-else.service", "[Unit]\n");
    qmtest::writeFile(data.parent_path() / "beside-the-state.txt", "keep");
    // The desktop's handler of quillmere:// links, as the program writes it.
    qmtest::ScopedEnv dataHome("XDG_DATA_HOME", (home / ".local/share").string());
    ASSERT_TRUE(QMSingleInstance::installURLHandler(home / "apps" / "Quillmere"));
    const fs::path handler = QMSingleInstance::desktopFilePath();
    qmtest::writeFile(handler.parent_path() / "other.desktop", "[Desktop Entry]\n");
    const fs::path settings = QMSettingsSuite::settingsFolder();
    qmtest::writeFile(settings / "suite.json", "{}");

    QMKitThread kit;
    bool daemonStopped = false;
    QMUninstallSheet sheet(kit.executor(), [&](std::function<void()> done) {
        daemonStopped = true;
        done();
    });
    sheet.setOptions({false, false, true, true});
    const QStringList listed = texts(sheet.list(), 1);
    const std::vector<fs::path> removed{bin / "qm", bin / "quillmered", unit, handler, data};
    EXPECT_EQ(listed.size(), static_cast<qsizetype>(removed.size())) << listed.join(QLatin1Char('\n')).toStdString();
    for (const auto& path : removed)
        EXPECT_TRUE(listed.join(QLatin1Char('\n')).contains(QString::fromStdString(path.string()))) << path;

    sheet.startUninstall();
    ASSERT_TRUE(qmtest::runUntil([&] { return sheet.phase() == QMUninstallSheet::Phase::finished; },
                                 std::chrono::seconds(60)));
    EXPECT_TRUE(daemonStopped);
    ASSERT_EQ(sheet.results().size(), 2u);
    for (const auto& result : sheet.results()) EXPECT_TRUE(result.succeeded) << result.step << ": " << result.detail.value_or("");
    EXPECT_EQ(texts(sheet.list(), 1), (QStringList{"Done", "Done"}));
    // The settings are not Quillmere's to remove while it runs: the sheet
    // names their folder as what stays.
    auto* kept = sheet.findChild<QLabel*>(QStringLiteral("uninstallKept"));
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->isVisibleTo(&sheet));
    EXPECT_EQ(kept->text().toStdString(), "Stays: your settings in " + settings.string() +
                                              ". Quillmere keeps them while it runs; delete that folder after "
                                              "quitting to remove them too.");
    EXPECT_TRUE(fs::exists(settings / "suite.json"));
    for (const auto& path : removed) EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
    for (const auto& kept : {bin / "quillmere", bin / "other-tool", unit.parent_path() / "someone-else.service",
                             data.parent_path() / "beside-the-state.txt", handler.parent_path() / "other.desktop"})
        EXPECT_TRUE(fs::exists(kept)) << kept;
    // A handler the user changed is theirs: it is neither listed nor removed.
    qmtest::writeFile(handler, QMSingleInstance::desktopFileContents(home / "apps" / "Quillmere").toStdString() +
                                   "NoDisplay=true\n");
    EXPECT_FALSE(QMSingleInstance::isOwnURLHandler());
    EXPECT_FALSE(QMSingleInstance::removeURLHandler());
    EXPECT_TRUE(fs::exists(handler));
    kit.stop();
}

// Routing that was never enabled leaves nothing to remove: the uninstall's
// routing step asks for no password and does not fail. Any one of the
// routing's files on the machine is something to remove.
TEST(QMMaintenanceSheetsUITests, TheRoutingStepFindsWhetherRoutingWasEverEnabled) {
    qmtest::TempDir root("qm-root");
    QMPrivilegedHelper::Configuration configuration;
    configuration.root = root.path();
    const QMPrivilegedHelper helper(configuration);
    EXPECT_FALSE(QMUninstallRun::isRoutingInstalled(helper));
    for (const auto& file : {helper.resolverFile(), helper.resolverBackup(), helper.pfAnchorFile(),
                             helper.watchdogFile(), helper.pfLaunchDaemon()}) {
        fs::create_directories(file.parent_path());
        qmtest::writeFile(file, "x");
        EXPECT_TRUE(QMUninstallRun::isRoutingInstalled(helper)) << file;
        fs::remove(file);
        EXPECT_FALSE(QMUninstallRun::isRoutingInstalled(helper)) << file;
    }
}

