// The Services page and the network services section offscreen: the engine
// catalogue and the installed engines written into a scratch state folder,
// the application state's databases, routing and build folders, the mail
// catcher's status, and a real daemon whose proxy port another process holds.

#include "Views/Services/QMNetworkServicesSection.hpp"
#include "Views/Services/QMServicesView.hpp"

#include "Views/Publish/QMHostingViewSupport.hpp"
#include "Views/Services/QMServicesStyle.hpp"

#include "Core/QMSupportDirectory.hpp"
#include "Services/Async/QMKitThread.hpp"
#include "Services/Backend/QMDaemonClientBackend.hpp"
#include "Services/Databases/Catalogue/QMServiceRegistry.hpp"
#include "Services/Projects/Servers/QMPortScanner.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "ViewModels/Databases/QMDatabaseViewModel.hpp"
#include "ViewModels/Mail/QMMailViewModel.hpp"
#include "ViewModels/Services/QMServiceViewModel.hpp"
#include "Views/Databases/QMDatabaseRow.hpp"
#include "Views/Databases/QMNewDatabaseSheet.hpp"
#include "Views/Services/QMDatabaseRowList.hpp"

#include "../../../daemon/QuillmeredTestSupport.hpp"
#include "../../ViewModels/QMAppViewModelTestSupport.hpp"
#include "QMAppTestSupport.hpp"
#include "QMCATrustTestPlaces.hpp"
#include "QMFakeBackend.hpp"
#include "QMStalledDownloadServer.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QLabel>
#include <QLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

QMServiceDefinition definition(std::string id, QMDatabaseType type, std::string version, std::string url = {}) {
    QMServiceDefinition d;
    d.id = std::move(id);
    d.type = type;
    d.version = std::move(version);
    d.compressedSize = 12'400'000;
    d.downloadURL = url.empty() ? "https://downloads.example/" + d.id + ".tar.gz" : std::move(url);
    d.checksum = std::string(64, 'a');
    d.binaryNames = {"postgres"};
    return d;
}

template <class W = QWidget>
W* find(const QWidget& root, const QString& name) {
    return root.findChild<W*>(name);
}

QColor dotColor(const QWidget& root, const QString& name) {
    auto* dot = dynamic_cast<qm::servicesStyle::Dot*>(root.findChild<QWidget*>(name));
    return dot ? dot->color() : QColor();
}

QString labelText(const QWidget& root, const QString& name) {
    auto* label = find<QLabel>(root, name);
    return label ? label->text() : QStringLiteral("<missing %1>").arg(name);
}

// The services page over a scratch state folder; the models live as long as
// the fixture.
class ServicesPageTest : public ::testing::Test {
protected:
    QMKitThread kit;  // first: the models below use its context until they go
    qmtest::AppStateFixture app;
    QMServiceViewModel engines;
    QMDatabaseViewModel databases;
    std::unique_ptr<QMMailViewModel> mail = std::make_unique<QMMailViewModel>(QMMailStore(app.state / "mail"), kit.executor());
    std::unique_ptr<QMServicesView> page;
    fs::path manifest = app.state / "service-manifest.json";

    void writeCatalogue(std::vector<QMServiceDefinition> services) {
        QMServiceManifest catalogue;
        catalogue.services = std::move(services);
        qmtest::writeFile(manifest, catalogue.encoded());
        engines.setManifestURL(manifest);
    }
    // An engine installed where an install puts it: the support folder's services/<id>.
    void install(const std::string& id, QMDatabaseType type, const std::string& version) {
        QMInstalledService service;
        service.id = id;
        service.type = type;
        service.version = version;
        service.installPath = QMSupportDirectory::url() / "services" / id;
        fs::create_directories(service.installPath / "bin");
        QMServiceRegistry().registerService(service);
    }
    void show() {
        page = std::make_unique<QMServicesView>(*app.model, engines, databases, *mail);
        page->resize(760, 900);
        page->show();
        QCoreApplication::processEvents();
    }
    // Lets the page's coalesced updates run: each waits on a zero-delay
    // single-shot timer, which a busy machine may not reach within any time
    // set beforehand.
    // Until the rebuilds asked for have run and what they posted (a new
    // row is shown by a posted call) has been delivered.
    void settle() {
        for (int round = 0; round < 2; ++round) {
            ASSERT_TRUE(qmtest::runUntil([&] {
                for (const auto* timer : page->findChildren<QTimer*>())
                    if (timer->isActive() && timer->isSingleShot() && timer->interval() == 0) return false;
                return true;
            }));
            QCoreApplication::sendPostedEvents();
        }
    }

    // Shows the page over the records and gives the focus to a control of
    // the row of the record at `place`.
    QMDatabaseRow* showWithFocusIn(const std::vector<QMDatabase>& records, std::size_t place, const char* control) {
        app.model->setDatabases(records);
        show();
        page->activateWindow();
        settle();
        auto* row = page->databaseList()->showRecord(page->databaseList()->recordIDs().at(place));
        if (!row) return nullptr;
        auto* widget = row->findChild<QToolButton*>(QLatin1String(control));
        if (!widget) return nullptr;
        widget->setFocus(Qt::TabFocusReason);
        return page->window()->focusWidget() == widget ? row : nullptr;
    }

    void TearDown() override {
        page.reset();
        mail.reset();
        kit.stop();
    }
};

}  // namespace

TEST_F(ServicesPageTest, EngineSectionsFollowTheCatalogueAndTheInstalledEngines) {
    // Nothing installed: every entry offers an install, the first of each type
    // is recommended, and a type without entries has no section.
    writeCatalogue({definition("postgresql-18.1", QMDatabaseType::postgresql, "18.1"),
                    definition("postgresql-17.5", QMDatabaseType::postgresql, "17.5"),
                    definition("redis-7.2", QMDatabaseType::redis, "7.2")});
    show();
    ASSERT_NE(find(*page, "engineSection_postgresql"), nullptr);
    EXPECT_EQ(find(*page, "engineSection_mysql"), nullptr);
    ASSERT_NE(find(*page, "engineSection_redis"), nullptr);
    EXPECT_EQ(labelText(*page, "engineSection_postgresqlTitle"), "PostgreSQL");
    EXPECT_NE(find(*page, "recommended_postgresql-18.1"), nullptr);
    EXPECT_EQ(find(*page, "recommended_postgresql-17.5"), nullptr);
    EXPECT_NE(find(*page, "recommended_redis-7.2"), nullptr);
    EXPECT_EQ(find<QPushButton>(*page, "install_postgresql-18.1")->text(), "Install");
    EXPECT_EQ(labelText(*page, "engineVersion_postgresql-17.5"), "v17.5");
    EXPECT_EQ(labelText(*page, "engineDetail_postgresql-18.1"), "12.4 MB");

    // 17.5 installed from the catalogue: 18.1 updates and replaces it; the
    // installed row offers to uninstall.
    install("postgresql-17.5", QMDatabaseType::postgresql, "17.5");
    engines.loadManifest();
    settle();
    EXPECT_EQ(find<QPushButton>(*page, "install_postgresql-18.1")->text(), "Update to v18.1");
    EXPECT_EQ(labelText(*page, "engineDetail_postgresql-18.1"), "12.4 MB \u2014 replaces v17.5");
    EXPECT_EQ(labelText(*page, "installed_postgresql-17.5"), "Installed");
    EXPECT_NE(find<QPushButton>(*page, "uninstall_postgresql-17.5"), nullptr);
    EXPECT_EQ(find(*page, "install_postgresql-17.5"), nullptr);
    EXPECT_EQ(find<QPushButton>(*page, "install_redis-7.2")->text(), "Install");

    // An empty catalogue file falls back to the built-in catalogue; the rest
    // of the page is there either way.
    EXPECT_NE(find(*page, "sqliteSection"), nullptr);
    EXPECT_EQ(labelText(*page, "sqliteDetail"), "Built-in \u2014 no download required");
}

// After Quillmere is uninstalled (its services stopped, its data folder and
// the engines in it gone), the page shows the engines as not installed, and
// what would start a service says why it can't instead of waiting for an
// owner of the services for ever.
TEST_F(ServicesPageTest, AfterAnUninstallTheEnginesAreGoneAndAStartSaysWhy) {
    writeCatalogue({definition("postgresql-17.5", QMDatabaseType::postgresql, "17.5")});
    install("postgresql-17.5", QMDatabaseType::postgresql, "17.5");
    auto db = qmtest::database("shop", QMDatabaseType::postgresql, QMDatabaseStatus::stopped);
    app.model->setDatabases({db});
    show();
    ASSERT_EQ(labelText(*page, "installed_postgresql-17.5"), "Installed");

    // What an uninstall leaves: no engines (their folder and record gone with
    // the data folder), no owner of the services.
    fs::remove_all(QMSupportDirectory::url() / "services");
    fs::remove(QMServiceRegistry().fileURL());
    app.model->setOwnsConfiguration(false);
    EXPECT_FALSE(app.model->isOwnershipSettled());
    app.model->markUninstalled();
    settle();
    EXPECT_TRUE(app.model->isOwnershipSettled());
    EXPECT_EQ(find(*page, "installed_postgresql-17.5"), nullptr);
    ASSERT_NE(find<QPushButton>(*page, "install_postgresql-17.5"), nullptr);
    try {
        app.model->requireOwnerForChanges();
        ADD_FAILURE() << "a change was taken after the uninstall";
    } catch (const QMProjectError& error) {
        EXPECT_EQ(error.kind(), QMProjectError::Case::uninstalled);
        EXPECT_STREQ(error.what(), QMProjectError::uninstalledText);
    }
}

// Uninstall stops the engine under every database of its type: it asks first,
// naming them and the running projects that use them, and acts only on
// Uninstall.
TEST_F(ServicesPageTest, UninstallAsksFirstNamingTheDatabasesAndProjectsItStops) {
    writeCatalogue({definition("postgresql-17.5", QMDatabaseType::postgresql, "17.5")});
    install("postgresql-17.5", QMDatabaseType::postgresql, "17.5");
    auto db9 = qmtest::database("db9", QMDatabaseType::postgresql, QMDatabaseStatus::running);
    auto db10 = qmtest::database("db10", QMDatabaseType::postgresql, QMDatabaseStatus::running);
    auto local = qmtest::database("local", QMDatabaseType::sqlite, QMDatabaseStatus::stopped);
    auto shop = qmtest::project("Shop", 8123, app.state / "shop");
    shop.databaseID = db9.id;
    auto idle = qmtest::project("Idle", 8124, app.state / "idle");
    idle.databaseID = db10.id;
    app.model->setProjects({shop, idle});
    app.model->setDatabases({db9, db10, local});
    app.model->serverViewModel(shop)->setServer(qmtest::server(shop, QMServerStatus::running));
    engines.loadManifest();
    show();
    settle();

    // The prompt shown now (one answered goes soon after).
    auto prompt = [&]() -> QMessageBox* {
        for (auto* box : page->findChildren<QMessageBox*>(QStringLiteral("engineUninstallPrompt")))
            if (box->isVisible()) return box;
        return nullptr;
    };
    QTest::mouseClick(find<QPushButton>(*page, "uninstall_postgresql-17.5"), Qt::LeftButton);
    ASSERT_TRUE(qmtest::runUntil([&] { return prompt() && prompt()->isVisible(); }));
    EXPECT_EQ(prompt()->text(), "Uninstall PostgreSQL?");
    EXPECT_EQ(qmtest::shownText(prompt()->informativeText()).toStdString(),
              "This stops PostgreSQL and with it your databases db10 and db9. They keep their records, and can start again "
              "once PostgreSQL is installed again, on the same port.\n\nShop is running and will lose its database.");
    EXPECT_EQ(prompt()->defaultButton(), prompt()->findChild<QPushButton*>(QStringLiteral("cancelUninstall")));
    prompt()->findChild<QPushButton*>(QStringLiteral("cancelUninstall"))->click();
    EXPECT_EQ(prompt(), nullptr);
    settle();
    EXPECT_TRUE(engines.isInstalled(QMDatabaseType::postgresql));
    EXPECT_TRUE(fs::exists(QMSupportDirectory::url() / "services" / "postgresql-17.5"));

    QTest::mouseClick(find<QPushButton>(*page, "uninstall_postgresql-17.5"), Qt::LeftButton);
    ASSERT_TRUE(qmtest::runUntil([&] { return prompt() && prompt()->isVisible(); }));
    prompt()->findChild<QPushButton*>(QStringLiteral("confirmUninstall"))->click();
    ASSERT_TRUE(qmtest::runUntil([&] { return !engines.isInstalled(QMDatabaseType::postgresql); }));
    EXPECT_FALSE(fs::exists(QMSupportDirectory::url() / "services" / "postgresql-17.5"));
}

TEST_F(ServicesPageTest, AnInstallShowsItsDownloadAndAFailedOneItsReasonUnderTheButton) {
    qmtest::StalledDownloadServer downloads;
    auto stalled = definition("redis-7.2", QMDatabaseType::redis, "7.2", downloads.url("redis.tar.gz"));
    auto unverified = definition("mysql-8.4", QMDatabaseType::mysql, "8.4");
    unverified.checksum.clear();
    writeCatalogue({stalled, unverified});
    show();

    QTest::mouseClick(find<QPushButton>(*page, "install_redis-7.2"), Qt::LeftButton);
    ASSERT_TRUE(qmtest::runUntil([&] {
        auto* bar = find<QProgressBar>(*page, "downloadProgress_redis-7.2");
        // The server sends a quarter of what it announces, then stalls.
        return bar && bar->maximum() > 0 && bar->value() >= 240;
    })) << "no download progress";
    EXPECT_EQ(labelText(*page, "installing_redis-7.2"), "Installing\u2026");
    EXPECT_EQ(find(*page, "install_redis-7.2"), nullptr);
    EXPECT_LE(find<QProgressBar>(*page, "downloadProgress_redis-7.2")->value(), 260);

    QTest::mouseClick(find<QPushButton>(*page, "install_mysql-8.4"), Qt::LeftButton);
    ASSERT_TRUE(qmtest::runUntil([&] { return find(*page, "installError_mysql-8.4") != nullptr; }));
    const std::string reason = "MySQL 8.4 has no SHA-256 checksum in the catalogue, so its download can't be "
                               "verified and won't be installed.";
    auto* error = find<QLabel>(*page, "installError_mysql-8.4");
    EXPECT_EQ(qmtest::shownText(error->toolTip()).toStdString(), reason);
    // The entry is still not installed and can be tried again.
    EXPECT_EQ(find<QPushButton>(*page, "install_mysql-8.4")->text(), "Install");
    // Two lines at most, cut at their end: never a line cut through the middle.
    qmtest::spin(std::chrono::milliseconds(30));
    const auto shown = error->text();
    EXPECT_LE(shown.count('\n'), 1) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral("\u2026")) || shown.simplified().toStdString() == reason)
        << shown.toStdString();
    EXPECT_GE(error->height(), (shown.count('\n') + 1) * error->fontMetrics().lineSpacing());

    // The broken-off download ends the install with its reason; the model is
    // left idle before it goes.
    downloads.dropConnections();
    // The page redraws on the turn after the model changes.
    ASSERT_TRUE(qmtest::runUntil([&] {
        return engines.downloadProgress().empty() && find(*page, "installError_redis-7.2") != nullptr;
    }));
    EXPECT_NE(find(*page, "install_redis-7.2"), nullptr);
}

TEST_F(ServicesPageTest, HeaderCountsRunningServicesAndTheDatabasesSectionItsRows) {
    writeCatalogue({});
    show();
    EXPECT_EQ(labelText(*page, "runningCount"), "Nothing running");
    ASSERT_NE(find(*page, "noDatabases"), nullptr);
    EXPECT_TRUE(find(*page, "noDatabases")->isVisible());
    EXPECT_FALSE(find<QPushButton>(*page, "startAll")->isEnabled());
    EXPECT_FALSE(find<QPushButton>(*page, "stopAll")->isEnabled());
    EXPECT_TRUE(find<QPushButton>(*page, "newDatabase")->isEnabled());

    auto db10 = qmtest::database("db10", QMDatabaseType::postgresql, QMDatabaseStatus::running);
    auto db9 = qmtest::database("db9", QMDatabaseType::postgresql, QMDatabaseStatus::running);
    auto cache = qmtest::database("cache", QMDatabaseType::redis, QMDatabaseStatus::error);
    auto local = qmtest::database("local", QMDatabaseType::sqlite, QMDatabaseStatus::stopped);
    app.model->setDatabases({local, db10, cache, db9});
    app.model->setDnsRunning(true);
    app.model->setProxyRunning(true);
    ASSERT_TRUE(qmtest::runUntil([&] {
        return labelText(*page, "runningCount") == "4 services running" && !find(*page, "noDatabases")->isVisible();
    }));
    // Only the SQLite database is stopped: Start All is offered (and starts nothing).
    EXPECT_TRUE(find<QPushButton>(*page, "startAll")->isEnabled());
    EXPECT_TRUE(find<QPushButton>(*page, "stopAll")->isEnabled());
    // Rows added to a page on screen are shown on a later turn.
    const std::vector<std::string> expected{"db9", "db10", "cache", "local"};
    std::vector<std::string> order;
    auto* box = find(*page, "databasesSectionBox");
    qmtest::runUntil([&] {
        // The rows as they are seen, top to bottom.
        std::vector<std::pair<int, std::string>> shown;
        for (auto* row : box->findChildren<QMDatabaseRow*>())
            if (row->isVisible() && !row->objectName().isEmpty())
                shown.emplace_back(row->mapTo(box, QPoint(0, 0)).y(), row->database().name);
        std::sort(shown.begin(), shown.end());
        order.clear();
        for (const auto& [y, name] : shown) order.push_back(name);
        return order == expected;
    });
    EXPECT_EQ(order, expected);

    app.model->setDatabases({db9});
    settle();
    EXPECT_FALSE(find<QPushButton>(*page, "startAll")->isEnabled());

    // New Database… opens the sheet for a database of no project.
    QTest::mouseClick(find<QPushButton>(*page, "newDatabase"), Qt::LeftButton);
    auto* sheet = page->findChild<QMNewDatabaseSheet*>();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(page->isShowingNewDatabase());
    sheet->reject();
    settle();
    EXPECT_FALSE(page->isShowingNewDatabase());
}

// A thousand databases: only the records in view have a row. A change of
// one record changes its own row only (every other row stays the same
// widget, showing the same record), a record added or removed takes one
// place, and a hidden page does nothing until it is shown again.
TEST_F(ServicesPageTest, AChangeOfARecordChangesItsRowOnlyAndAHiddenPageWaits) {
    writeCatalogue({});
    std::vector<QMDatabase> records;
    for (int i = 0; i < 1000; ++i)
        records.push_back(qmtest::database("db" + std::to_string(1000 + i), QMDatabaseType::postgresql,
                                           QMDatabaseStatus::stopped));
    app.model->setDatabases(records);
    show();
    settle();
    auto* list = page->databaseList();
    ASSERT_EQ(list->recordCount(), 1000u);
    EXPECT_EQ(page->databaseRowsToMake(), 0u);
    auto rows = [&] {
        std::map<std::string, QMDatabaseRow*> byName;
        for (auto* row : list->findChildren<QMDatabaseRow*>())
            if (row->isVisible() && !row->objectName().isEmpty()) byName[row->database().name] = row;
        return byName;
    };
    const auto before = rows();
    // The rows of the first records, and not a row for each record.
    ASSERT_TRUE(before.contains("db1000"));
    ASSERT_TRUE(before.contains("db1001"));
    EXPECT_LT(before.size(), 60u);
    const auto badge = [](QMDatabaseRow* row) { return row->findChild<QLabel*>("statusBadge")->text(); };

    // One record in view starts: its row says so; no row is made again.
    records[1].status = QMDatabaseStatus::running;
    app.model->setDatabases(records);
    settle();
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(badge(before.at("db1001")), "Running");
    EXPECT_EQ(badge(before.at("db1000")), "Stopped");
    EXPECT_EQ(labelText(*page, "runningCount"), "1 service running");

    // One far below goes and one comes at the end: the rows in view stay.
    records.erase(records.begin() + 500);
    records.push_back(qmtest::database("db2000", QMDatabaseType::postgresql, QMDatabaseStatus::stopped));
    app.model->setDatabases(records);
    settle();
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(list->recordCount(), 1000u);
    const auto ids = list->recordIDs();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), records.back().id.uuidString()), 1);
    EXPECT_EQ(ids.back(), records.back().id.uuidString());

    // Hidden, the page changes nothing; shown again, it catches up.
    page->hide();
    for (auto& record : records) record.status = QMDatabaseStatus::running;
    app.model->setDatabases(records);
    settle();
    EXPECT_EQ(badge(before.at("db1001")), "Running");
    EXPECT_EQ(badge(before.at("db1000")), "Stopped");
    page->show();
    settle();
    EXPECT_EQ(badge(before.at("db1000")), "Running");
    EXPECT_EQ(rows(), before);
}

// Scrolled through a thousand records of every shape (with and without a
// connection line, the Redis no-password line, one or two lines of error),
// each row on screen shows the record at its place, as tall as it lays
// itself out. Records put above a row move it with its record, and a row's
// menu acts on the record it was opened for, also when records arrive and
// the list scrolls while it is open. Tab walks the rows in the records'
// order, bringing each into view.
TEST_F(ServicesPageTest, ScrollingThroughAThousandRecordsShowsEachAndActsOnItsRecord) {
    writeCatalogue({});
    std::vector<QMDatabase> records;
    for (int i = 0; i < 1000; ++i) {
        const QMDatabaseType types[] = {QMDatabaseType::postgresql, QMDatabaseType::mysql, QMDatabaseType::redis,
                                        QMDatabaseType::sqlite};
        auto record = qmtest::database("db" + std::to_string(1000 + i), types[i % 4], QMDatabaseStatus::stopped);
        record.port = 5000 + i;
        record.databaseName = record.name;
        if (i % 8 == 3) record.databaseName.reset();  // a SQLite record without a file: no connection line
        if (i % 8 == 2) record.password = "secret";   // a Redis record with a password: no warning line
        if (i % 5 == 1) record.errorMessage = "Port " + std::to_string(record.port) + " is in use.";
        if (i % 7 == 4)
            record.errorMessage = "The server did not start: " + std::string(600, 'w') + " and then some words more.";
        records.push_back(record);
    }
    app.model->setDatabases(records);
    show();
    settle();
    auto* list = page->databaseList();
    auto* bar = page->findChild<QScrollArea*>(QStringLiteral("servicesForm"))->verticalScrollBar();
    const auto byID = [&](const std::string& id) -> const QMDatabase* {
        for (const auto& record : app.model->databases())
            if (record.id.uuidString() == id) return &record;
        return nullptr;
    };
    // Every row on screen shows the record at its place, laid out in the room it has.
    std::set<std::string> seen;
    const auto checkRowsOnScreen = [&] {
        for (auto* row : list->findChildren<QMDatabaseRow*>()) {
            if (!row->isVisible() || row->objectName().isEmpty()) continue;
            const auto id = row->database().id.uuidString();
            EXPECT_EQ(row->objectName().toStdString(), "databaseRow_" + id);
            const auto* record = byID(id);
            ASSERT_NE(record, nullptr) << "a row shows a record no longer listed";
            EXPECT_EQ(row->database(), *record);
            EXPECT_EQ(row->findChild<QLabel*>("databaseName")->text().toStdString(), record->name);
            ASSERT_TRUE(list->placeOf(id));
            EXPECT_EQ(row->geometry(), *list->placeOf(id)) << record->name;
            auto* layout = row->layout();
            const int wanted = layout->hasHeightForWidth() ? layout->totalHeightForWidth(row->width())
                                                           : layout->totalSizeHint().height();
            EXPECT_EQ(wanted, row->height()) << record->name << " error: " << record->errorMessage.value_or("none")
                                             << " type " << static_cast<int>(record->type);
            seen.insert(id);
        }
    };
    for (int value = 0;; value = std::min(value + bar->pageStep() / 2, bar->maximum())) {
        bar->setValue(value);
        settle();
        ASSERT_EQ(page->databaseRowsToMake(), 0u);
        checkRowsOnScreen();
        if (HasFatalFailure() || value == bar->maximum()) break;
    }
    EXPECT_EQ(seen.size(), 1000u) << "a record was never shown on the way down";
    // Far fewer rows than records were ever made.
    EXPECT_LT(list->findChildren<QMDatabaseRow*>().size(), 100);

    // Back to the middle: a row there, and records put above it.
    const auto ids = list->recordIDs();
    const std::string chosen = ids[500];
    ASSERT_TRUE(list->showRecord(chosen));
    settle();
    const int placeBefore = list->placeOf(chosen)->top();
    std::vector<QMDatabase> more = records;
    for (int i = 0; i < 5; ++i) {
        auto record = qmtest::database("aa" + std::to_string(i), QMDatabaseType::postgresql, QMDatabaseStatus::stopped);
        record.databaseName = record.name;
        more.push_back(record);
    }
    app.model->setDatabases(more);
    settle();
    EXPECT_GT(list->placeOf(chosen)->top(), placeBefore);
    checkRowsOnScreen();
    // The row now where the chosen record was shows another record; each
    // row's menu copies its own record's connection string.
    for (auto* row : list->findChildren<QMDatabaseRow*>()) {
        if (!row->isVisible() || row->objectName().isEmpty()) continue;
        QGuiApplication::clipboard()->clear();
        row->actionsMenu()->findChild<QAction*>("copyConnectionString")->trigger();
        EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), byID(row->database().id.uuidString())->connectionString());
    }

    // A menu open for the chosen record: records arrive above it and the
    // list scrolls away; what the menu does is still for the chosen record.
    auto* row = list->rowFor(chosen);
    ASSERT_NE(row, nullptr);
    auto* menu = row->actionsMenu();
    menu->popup(row->mapToGlobal(QPoint(0, 0)));
    ASSERT_TRUE(qmtest::runUntil([&] { return menu->isVisible(); }));
    for (int i = 5; i < 40; ++i) {
        auto record = qmtest::database("aa" + std::to_string(i), QMDatabaseType::mysql, QMDatabaseStatus::stopped);
        record.databaseName = record.name;
        more.push_back(record);
    }
    app.model->setDatabases(more);
    bar->setValue(0);
    settle();
    checkRowsOnScreen();
    ASSERT_EQ(list->rowFor(chosen), row);
    EXPECT_EQ(row->database().id.uuidString(), chosen);
    QGuiApplication::clipboard()->clear();
    menu->findChild<QAction*>("copyConnectionString")->trigger();
    menu->hide();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), byID(chosen)->connectionString());
    // Its menu closed and out of view, the row goes back at the next scroll.
    bar->setValue(1);
    settle();
    EXPECT_EQ(list->rowFor(chosen), nullptr);

    // Tab from a row's last control goes to the next record's first, which
    // comes into view.
    const auto order = list->recordIDs();
    auto* first = list->showRecord(order[300]);
    ASSERT_NE(first, nullptr);
    auto* actions = first->findChild<QToolButton*>("databaseActions");
    actions->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(actions->hasFocus());
    for (std::size_t i = 301; i < 330; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);  // to the next row's start or stop
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);  // to its actions
        auto* next = list->rowFor(order[i]);
        ASSERT_NE(next, nullptr) << i;
        EXPECT_EQ(QApplication::focusWidget(), next->findChild<QToolButton*>("databaseActions")) << i;
        settle();
        EXPECT_FALSE(next->visibleRegion().isEmpty()) << "the focused row is not in view: " << i;
    }
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget(), list->rowFor(order[329])->findChild<QToolButton*>("startStop"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget(), list->rowFor(order[328])->findChild<QToolButton*>("databaseActions"));
}

namespace {

// Stopped PostgreSQL records db1000, db1001, … each with a connection line.
std::vector<QMDatabase> numberedRecords(int count) {
    std::vector<QMDatabase> records;
    for (int i = 0; i < count; ++i) {
        auto record = qmtest::database("db" + std::to_string(1000 + i), QMDatabaseType::postgresql,
                                       QMDatabaseStatus::stopped);
        record.port = 5000 + i;
        record.databaseName = record.name;
        records.push_back(record);
    }
    return records;
}

// The row the widget lies in, if any.
QMDatabaseRow* rowOf(QWidget* widget) {
    for (; widget; widget = widget->parentWidget())
        if (auto* row = qobject_cast<QMDatabaseRow*>(widget)) return row;
    return nullptr;
}

}  // namespace

TEST_F(ServicesPageTest, RecordsGoneWithTheFocusedRowHandTheFocusToARecordStillListed) {
    writeCatalogue({});
    struct Case {
        const char* name;
        std::size_t from, count;  // the records removed, by place
        std::optional<std::size_t> focusedAfter;  // where the focused record was, none: outside the list
    };
    const Case cases[] = {
        {"the focused record and the next", 3, 2, 5},
        {"the focused record alone", 3, 1, 4},
        {"the focused record and all after it", 3, 997, 2},
        {"every record", 0, 1000, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto records = numberedRecords(1000);
        ASSERT_NE(showWithFocusIn(records, 3, "databaseActions"), nullptr);
        auto* list = page->databaseList();
        const auto ids = list->recordIDs();

        std::set<std::string> gone(ids.begin() + static_cast<std::ptrdiff_t>(c.from),
                                   ids.begin() + static_cast<std::ptrdiff_t>(c.from + c.count));
        std::erase_if(records, [&](const QMDatabase& record) { return gone.contains(record.id.uuidString()); });
        app.model->setDatabases(records);
        settle();
        for (auto* shown : list->findChildren<QMDatabaseRow*>()) {
            if (shown->isVisible() && !shown->objectName().isEmpty()) {
                EXPECT_FALSE(gone.contains(shown->database().id.uuidString())) << shown->database().name;
            }
        }
        auto* focused = rowOf(page->window()->focusWidget());
        if (c.focusedAfter) {
            ASSERT_NE(focused, nullptr);
            EXPECT_EQ(focused->database().id.uuidString(), ids[*c.focusedAfter]);
            EXPECT_TRUE(focused->isVisible());
        } else {
            EXPECT_EQ(focused, nullptr);
        }
        page.reset();
    }
}

TEST_F(ServicesPageTest, AFocusedStartButtonHiddenAsItsDatabaseStartsLeavesTheFocusInItsRow) {
    writeCatalogue({});
    auto records = numberedRecords(1000);
    auto* row = showWithFocusIn(records, 3, "startStop");
    ASSERT_NE(row, nullptr);
    auto* start = row->findChild<QToolButton*>("startStop");
    auto* list = page->databaseList();
    const auto ids = list->recordIDs();
    for (auto& record : records)
        if (record.id.uuidString() == ids[3]) record.status = QMDatabaseStatus::starting;
    app.model->setDatabases(records);
    settle();
    ASSERT_TRUE(start->isHidden());
    EXPECT_EQ(list->rowFor(ids[3]), row);
    EXPECT_EQ(page->window()->focusWidget(), row->findChild<QToolButton*>("databaseActions"));
}

TEST_F(ServicesPageTest, AFocusedRowKeepsItsRecordWhileTheWindowIsInactive) {
    writeCatalogue({});
    app.model->setDatabases(numberedRecords(1000));
    show();
    page->activateWindow();
    ASSERT_TRUE(qmtest::runUntil([&] { return page->isActiveWindow(); }));
    settle();
    auto* list = page->databaseList();
    auto* bar = page->findChild<QScrollArea*>(QStringLiteral("servicesForm"))->verticalScrollBar();
    const auto ids = list->recordIDs();
    auto* row = list->showRecord(ids[2]);
    ASSERT_NE(row, nullptr);
    auto* actions = row->findChild<QToolButton*>("databaseActions");
    actions->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), actions);

    QWidget other;
    other.resize(100, 100);
    other.show();
    other.activateWindow();
    ASSERT_TRUE(qmtest::runUntil([&] { return other.isActiveWindow(); }));
    bar->setValue(bar->maximum() / 2);
    settle();
    EXPECT_EQ(list->rowFor(ids[2]), row);
    EXPECT_EQ(row->database().id.uuidString(), ids[2]);

    other.hide();
    page->activateWindow();
    ASSERT_TRUE(qmtest::runUntil([&] { return page->isActiveWindow(); }));
    settle();
    auto* focused = rowOf(QApplication::focusWidget());
    ASSERT_NE(focused, nullptr);
    EXPECT_EQ(focused->database().id.uuidString(), ids[2]);
}

TEST_F(ServicesPageTest, AfterAResizeTheListIsAsTallAsItsRowsAndShowsTheLast) {
    writeCatalogue({});
    auto records = numberedRecords(1000);
    for (std::size_t i = 0; i < records.size(); ++i) {
        // The no-password line wraps in a narrow window.
        if (i % 3 == 0) records[i].type = QMDatabaseType::redis;
        if (i % 5 == 1) records[i].errorMessage = "Port in use " + std::string(i % 300, 'e') + " end";
    }
    app.model->setDatabases(records);
    show();
    settle();
    auto* list = page->databaseList();
    auto* scroll = page->findChild<QScrollArea*>(QStringLiteral("servicesForm"));
    auto* bar = scroll->verticalScrollBar();
    for (int width : {450, 900, 330, 760}) {
        SCOPED_TRACE(width);
        page->resize(width, 900);
        settle();
        EXPECT_EQ(list->height(), list->heightForWidth(list->width()));
        const auto ids = list->recordIDs();
        bar->setValue(bar->maximum());
        settle();
        auto* last = list->rowFor(ids.back());
        ASSERT_NE(last, nullptr);
        EXPECT_FALSE(last->visibleRegion().isEmpty());
        // No room below the last record.
        EXPECT_EQ(list->placeOf(ids.back())->bottom() + 1, list->height());
    }
}

TEST_F(ServicesPageTest, ARowWithAOneLineErrorIsAsTallAsItsLines) {
    writeCatalogue({});
    std::vector<QMDatabase> records;
    for (const std::string& message : std::vector<std::string>{"The server stopped: aaaaaaaaaaa.", "The server stopped: " + std::string(60, 'a') + ".",
                                      "Port 5432 is in use.", "The server stopped: " + std::string(400, 'a') + "."}) {
        auto record = qmtest::database("e" + std::to_string(records.size()), QMDatabaseType::postgresql,
                                       QMDatabaseStatus::error);
        record.databaseName = record.name;
        record.errorMessage = message;
        records.push_back(record);
    }
    app.model->setDatabases(records);
    show();
    settle();
    int checked = 0;
    for (auto* row : page->databaseList()->findChildren<QMDatabaseRow*>()) {
        if (!row->isVisible() || row->objectName().isEmpty()) continue;
        EXPECT_EQ(row->height(), row->layout()->totalHeightForWidth(row->width()))
            << row->database().errorMessage.value_or("");
        ++checked;
    }
    EXPECT_EQ(checked, 4);
}

TEST_F(ServicesPageTest, ACredentialsSheetClosesWhenItsRecordIsRemoved) {
    writeCatalogue({});
    auto records = numberedRecords(20);
    app.model->setDatabases(records);
    show();
    settle();
    auto* list = page->databaseList();
    const auto ids = list->recordIDs();
    QPointer<QMDatabaseRow> row = list->showRecord(ids[2]);
    ASSERT_NE(row, nullptr);
    row->editCredentials();
    QPointer<QDialog> sheet = row->credentialsSheet();
    ASSERT_TRUE(qmtest::runUntil([&] { return sheet && sheet->isVisible(); }));
    std::erase_if(records, [&](const QMDatabase& record) { return record.id.uuidString() == ids[2]; });
    app.model->setDatabases(records);
    settle();
    ASSERT_TRUE(qmtest::runUntil([&] { return !row; }));
    // The sheet went with its row: no Save is left to act for the record.
    ASSERT_TRUE(qmtest::runUntil([&] { return !sheet || !sheet->isVisible(); }));
    EXPECT_EQ(app.model->databases().size(), 19u);
}

TEST_F(ServicesPageTest, NetworkAndMailSummariesLeadToTheirPages) {
    writeCatalogue({});
    show();
    auto& state = *app.model;
    struct Case {
        bool routing, needsUpdate, dns, conflict;
        const char* text;
        bool orange;
    };
    const Case cases[] = {
        {true, true, true, false, "Needs updating", false},
        {false, false, false, false, "DNS server stopped", true},
        {true, false, true, true, "Another app holds the proxy ports", true},
        {true, false, true, false, "Enabled", false},
    };
    for (const auto& c : cases) {
        state.setTestRoutingEnabled(c.routing);
        state.setTestRoutingNeedsUpdate(c.needsUpdate);
        state.setDnsRunning(c.dns);
        state.setHttpPortStatus(c.conflict ? QMPortAvailability::inUse() : QMPortAvailability::available());
        settle();
        EXPECT_EQ(labelText(*page, "networkSummary").toStdString(), c.text);
        EXPECT_EQ(dotColor(*page, "networkSummaryDot") == qm::hostingStyle::orange(), c.orange) << c.text;
    }

    EXPECT_EQ(labelText(*page, "mailStatus"), "Stopped");
    EXPECT_FALSE(find(*page, "mailStartError")->isVisible());
    QMMailStatus running;
    running.isRunning = true;
    running.port = 2525;
    mail->applyDaemonMailStatus(running);
    settle();
    EXPECT_EQ(labelText(*page, "mailStatus"), "Catching on :2525");
    EXPECT_EQ(dotColor(*page, "mailStatusDot"), qm::hostingStyle::green());
    QMMailStatus failed;
    failed.port = 2525;
    failed.startError = "Port 2525 is already in use.";
    mail->applyDaemonMailStatus(failed);
    settle();
    EXPECT_EQ(labelText(*page, "mailStatus"), "Stopped");
    EXPECT_TRUE(find(*page, "mailStartError")->isVisible());
    EXPECT_EQ(labelText(*page, "mailStartErrorText"), "Port 2525 is already in use.");

    QTest::mouseClick(find<QPushButton>(*page, "openRouting"), Qt::LeftButton);
    EXPECT_EQ(state.sidebarSelection(), QMSidebarSelection::routing());
    QTest::mouseClick(find<QPushButton>(*page, "openMail"), Qt::LeftButton);
    EXPECT_EQ(state.sidebarSelection(), QMSidebarSelection::mail());
}

TEST_F(ServicesPageTest, BuildFolderRowsAreMeasuredAndCleanAllAsksForTheIdleOnes) {
    writeCatalogue({});
    show();
    EXPECT_NE(find(*page, "noProjects"), nullptr);
    EXPECT_FALSE(find<QToolButton>(*page, "cleanAll")->isEnabled());
    EXPECT_FALSE(find(*page, "buildFoldersTotal")->isVisible());

    // A running project with a large build folder, a stopped one with a
    // smaller one, one never built, and one whose folder is gone.
    auto folder = [&](const std::string& name, std::int64_t compiled, std::int64_t dependencies) {
        const auto root = app.state / "projects" / name;
        fs::create_directories(root);
        if (compiled + dependencies > 0) {
            fs::create_directories(root / ".build/debug");
            fs::create_directories(root / ".build/checkouts");
            std::ofstream(root / ".build/debug/App") << std::string(static_cast<std::size_t>(compiled), 'x');
            std::ofstream(root / ".build/checkouts/vapor") << std::string(static_cast<std::size_t>(dependencies), 'y');
        }
        return root;
    };
    auto running = qmtest::project("Running", 8101, folder("Running", 600'000, 200'000));
    auto stopped = qmtest::project("Stopped", 8102, folder("Stopped", 300'000, 100'000));
    auto fresh = qmtest::project("Fresh", 8103, folder("Fresh", 0, 0));
    auto gone = qmtest::project("Gone", 8104, app.state / "projects" / "Gone");
    std::vector<QMBuildFolderCleanRequest> asked;
    page->confirmBuildFolderClean = [&](QWidget*, QMBuildFolderCleanRequest request) { asked.push_back(request); };
    app.model->setProjects({fresh, stopped, running, gone});
    app.model->serverViewModel(running)->setServer(qmtest::server(running, QMServerStatus::running));
    app.model->setUnreachableProjectIDs({gone.id});
    ASSERT_TRUE(qmtest::runUntil([&] { return app.model->buildFolderUsage().size() == 4; }));
    settle();

    auto* box = find(*page, "buildFoldersSectionBox");
    std::vector<std::string> order, usage;
    for (auto* row : box->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (!row->objectName().startsWith("buildFolderRow_") || !row->isVisible()) continue;
        order.push_back(row->findChild<QLabel*>(row->objectName() + "Title")->text().toStdString());
        usage.push_back(row->findChild<QLabel*>("buildFolderUsage")->text().toStdString());
    }
    ASSERT_EQ(order, (std::vector<std::string>{"Running", "Stopped", "Fresh", "Gone"}));
    EXPECT_EQ(usage[2], "Not built");
    EXPECT_EQ(usage[3], "Not built");
    const auto id = [](const QMProject& p) { return QString::fromStdString(p.id.uuidString()); };
    EXPECT_EQ(labelText(*page, "buildFolderRow_" + id(gone) + "Subtitle"), "Missing");
    EXPECT_TRUE(labelText(*page, "buildFolderRow_" + id(stopped) + "Subtitle").endsWith(" downloaded dependencies"));
    EXPECT_EQ(find(*page, "buildFolderRow_" + id(fresh) + "Subtitle"), nullptr);
    EXPECT_TRUE(find(*page, "buildFoldersTotal")->isVisible());
    EXPECT_NE(find(*page->findChild<QWidget*>("buildFolderRow_" + id(running)), "buildFolderCleanMenu"), nullptr);

    // Clean All targets only the stopped project and says one is left running.
    auto* cleanAll = find<QToolButton>(*page, "cleanAll");
    ASSERT_TRUE(cleanAll->isEnabled());
    cleanAll->click();
    ASSERT_EQ(asked.size(), 1u);
    ASSERT_EQ(asked[0].projects.size(), 1u);
    EXPECT_EQ(asked[0].projects[0].id, stopped.id);
    EXPECT_EQ(asked[0].depth, QMBuildFolder::Depth::clean);
    EXPECT_EQ(asked[0].leftRunning, 1);
    EXPECT_FALSE(asked[0].stoppingServers);
    EXPECT_FALSE(asked[0].announcesSuccess);
    find<QMenu>(*page, "cleanAllMenu")->actions().front()->trigger();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].depth, QMBuildFolder::Depth::reset);

    // While a clean of several projects runs, Clean All waits and the sweep shows.
    app.model->setBuildFolderSweepProgress(QMSweepProgress{0, 1, "Stopped"});
    settle();
    EXPECT_FALSE(cleanAll->isEnabled());
    EXPECT_NE(find(*page, "buildFolderSweep"), nullptr);
}

// ---- The network services section against a real daemon

namespace {

// A process of this test that listens on a TCP port of 127.0.0.1 until it is
// stopped, as root or as an unprivileged user; reaped as soon as it ends.
class PortHolder {
public:
    PortHolder(std::uint16_t port, bool asRoot) {
        int ready[2];
        if (::pipe(ready) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            if (!asRoot && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0)
                ::_exit(4);
            char ok = 1;
            (void)!::write(ready[1], &ok, 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char ok = 0;
        listening_ = ::read(ready[0], &ok, 1) == 1;
        ::close(ready[0]);
        reaper_ = std::thread([this] {
            int status = 0;
            if (::waitpid(pid_, &status, 0) == pid_) status_ = status;
            ended_ = true;
        });
    }
    ~PortHolder() {
        if (!ended_) ::kill(pid_, SIGKILL);
        reaper_.join();
    }
    bool listening() const { return listening_; }
    pid_t pid() const { return pid_; }
    std::optional<int> status() const { return ended_ ? std::optional<int>(status_.load()) : std::nullopt; }
    bool ended() const { return ended_; }

private:
    pid_t pid_ = -1;
    bool listening_ = false;
    std::atomic<int> status_{0};
    std::atomic<bool> ended_{false};
    std::thread reaper_;
};

}  // namespace

// The proxy moved off its usual port (QM_PROXY_HTTP_PORT): the section names
// the port it really listens on, and Stop finds the holder there.
TEST(QMNetworkServicesSectionUITests, AProcessHoldingTheProxyPortIsListedAndStopped) {
    struct Case {
        bool asRoot;
    };
    for (const Case c : {Case{true}, Case{false}}) {
        SCOPED_TRACE(c.asRoot ? "held by root" : "held by an unprivileged user");
        DaemonFixture f;
        const auto port = qmtest::freeTCPPort();
        const auto portText = std::to_string(port);
        qmtest::ScopedEnv httpPort("QM_PROXY_HTTP_PORT", portText);
        PortHolder holder(port, c.asRoot);
        ASSERT_TRUE(holder.listening());
        auto daemon = f.startListening();

        QMKitThread kit;
        {
            qmtest::AppStateFixture app;
            auto& state = *app.model;
            state.setKitExecutor(kit.executor());
            auto backend = qmtest::runOnGui(QMDaemonClientBackend::connect(f.socketPath, kit.executor()));
            qmtest::runOnGui(state.connectToDaemon(backend));

            QMNetworkServicesSection section(state);
            section.resize(640, 420);
            section.show();
            const auto pid = QString::number(holder.pid());
            ASSERT_TRUE(qmtest::runUntil([&] { return find(section, "stopProcess_" + pid) != nullptr; }))
                << "the holder is not listed";
            EXPECT_EQ(state.proxyHTTPPort(), port);
            EXPECT_EQ(labelText(section, "httpStatus").toStdString(), "Port " + portText + " in use");
            EXPECT_EQ(dotColor(section, "httpStatusDot"), qm::hostingStyle::orange());
            EXPECT_EQ(labelText(section, "proxyConflictMessageText").toStdString(),
                      "Another app is using the proxy port(s) " + portText +
                          ". Free them so Quillmere can route .test domains.");
            const auto label = labelText(section, "processLabel_" + pid).toStdString();
            EXPECT_EQ(label.find(" (PID " + pid.toStdString() + ")") != std::string::npos, true) << label;
            EXPECT_EQ(label.ends_with(" \u2014 root"), c.asRoot) << label;
            EXPECT_NE(find(section, "retryNetwork"), nullptr);

            QTest::mouseClick(find<QPushButton>(section, "stopProcess_" + pid), Qt::LeftButton);
            ASSERT_TRUE(qmtest::runUntil([&] { return find(section, "proxyConflict") == nullptr; },
                                         std::chrono::milliseconds(20000)))
                << labelText(section, "stopProcessMessage").toStdString();
            EXPECT_TRUE(holder.ended());
            ASSERT_TRUE(holder.status());
            EXPECT_TRUE(WIFSIGNALED(*holder.status()) && WTERMSIG(*holder.status()) == SIGTERM);
            EXPECT_FALSE(state.stoppingPID());
            EXPECT_FALSE(state.stopProcessMessage());
            EXPECT_EQ(labelText(section, "httpStatus"), "Stopped");
            state.disconnectFromDaemon();
        }
        kit.stop();
    }
}

// While .test routing is being changed by the window's own services, the row
// says where pkexec asks when no agent answers: in the terminal this program
// was started from, if any. A daemon asks from its own session, not here.
TEST(QMNetworkServicesSectionUITests, ChangingRoutingSaysWhereATerminalPromptIs) {
    struct Case {
        bool terminal;
        bool daemon;
        bool hinted;
    };
    for (const Case c : {Case{true, false, true}, Case{false, false, false}, Case{true, true, false}}) {
        SCOPED_TRACE(std::string(c.terminal ? "terminal" : "no terminal") + (c.daemon ? ", daemon" : ", window"));
        QMPkexecRunner::terminalCheck() = [terminal = c.terminal] { return terminal; };
        qmtest::AppStateFixture app;
        auto& state = *app.model;
        if (c.daemon) qmtest::runOnGui(state.connectToDaemon(std::make_shared<QMFakeBackend>()));
        ASSERT_EQ(state.isDaemonMode(), c.daemon);
        QMNetworkServicesSection section(state);
        section.resize(640, 520);
        section.show();
        state.setIsUpdatingTestRouting(true);
        ASSERT_TRUE(qmtest::runUntil([&] { return find(section, "routingProgress") != nullptr; }));
        // A widget added to a shown layout is shown on a later turn.
        const auto hintShown = [&] {
            auto* hint = find(section, "routingPromptHint");
            return hint != nullptr && hint->isVisible();
        };
        if (c.hinted)
            EXPECT_TRUE(qmtest::runUntil(hintShown));
        else
            EXPECT_EQ(find(section, "routingPromptHint"), nullptr);
        if (c.hinted)
            EXPECT_EQ(labelText(section, "routingPromptHint"),
                      "If no password window appears, enter your password in the terminal Quillmere was started from.");
        state.setIsUpdatingTestRouting(false);
        ASSERT_TRUE(qmtest::runUntil([&] { return find(section, "routingProgress") == nullptr; }));
        EXPECT_EQ(find(section, "routingPromptHint"), nullptr);
        if (c.daemon) state.disconnectFromDaemon();
    }
    QMPkexecRunner::terminalCheck() = nullptr;
}

// The section shows whether the local certificate authority is trusted once
// there is one, and "Trust…" trusts it; a cancelled prompt says in words what
// stayed untrusted.
TEST(QMNetworkServicesSectionUITests, TheLocalCertificateAuthorityIsTrustedFromTheSection) {
    QMKitThread kit;
    {
        qmtest::AppStateFixture app;
        qmtest::CATrustPlaces trust;
        auto& state = *app.model;
        state.setKitExecutor(kit.executor());
        state.setCATrustPlaces(trust.places);
        QMNetworkServicesSection section(state);
        section.resize(640, 520);
        section.show();
        // No authority yet: no row.
        qmtest::spin(std::chrono::milliseconds(100));
        EXPECT_FALSE(find(section, "caTrustRow")->isVisible());

        trust.makeCA(kit);
        section.hide();
        section.show();
        ASSERT_TRUE(qmtest::runUntil([&] { return find(section, "caTrustRow")->isVisible(); }));
        EXPECT_EQ(labelText(section, "caTrustStatus"), "Not trusted");

        trust.prompt->answer = QMPrivilegedRun::Outcome::cancelled;
        QTest::mouseClick(find<QPushButton>(section, "trustCA"), Qt::LeftButton);
        ASSERT_TRUE(qmtest::runUntil([&] { return find(section, "caTrustFailure")->isVisible(); }));
        EXPECT_EQ(labelText(section, "caTrustStatus"), "Trusted by browsers only");
        EXPECT_TRUE(labelText(section, "caTrustFailure").startsWith("The administrator prompt was cancelled"));
        EXPECT_TRUE(find(section, "trustCA")->isVisible());

        // While the prompt waits, the row says where pkexec asks when no agent
        // answers: in the terminal this program was started from, if any.
        for (const bool terminal : {true, false}) {
            SCOPED_TRACE(terminal ? "started from a terminal" : "no terminal");
            QMPkexecRunner::terminalCheck() = [terminal] { return terminal; };
            trust.prompt->waiting = true;
            QTest::mouseClick(find<QPushButton>(section, "trustCA"), Qt::LeftButton);
            ASSERT_TRUE(qmtest::runUntil([&] { return find(section, "caTrustProgress")->isVisible(); }));
            EXPECT_EQ(find(section, "caTrustPromptHint")->isVisible(), terminal);
            if (terminal)
                EXPECT_EQ(labelText(section, "caTrustPromptHint"),
                          "If no password window appears, enter your password in the terminal Quillmere was started "
                          "from.");
            trust.prompt->waiting = false;
            ASSERT_TRUE(qmtest::runUntil([&] { return find(section, "caTrustFailure")->isVisible(); }));
            EXPECT_FALSE(find(section, "caTrustPromptHint")->isVisible());
        }
        QMPkexecRunner::terminalCheck() = nullptr;

        trust.prompt->answer = QMPrivilegedRun::Outcome::finished;
        QTest::mouseClick(find<QPushButton>(section, "trustCA"), Qt::LeftButton);
        ASSERT_TRUE(qmtest::runUntil([&] { return labelText(section, "caTrustStatus") == "Trusted"; }));
        EXPECT_FALSE(find(section, "caTrustFailure")->isVisible());
        EXPECT_FALSE(find(section, "trustCA")->isVisible());
    }
    kit.stop();
}
