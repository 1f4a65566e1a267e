// The table browser, the backup sheet and the Backups page in the states
// people should look at, over a scratch state folder and SQLite files.

#include "QMGallery.hpp"

#include "Core/Process/QMSubprocess.hpp"
#include "Core/QMPreferenceStore.hpp"
#include "Services/Databases/Backups/QMBackupSchedule.hpp"
#include "Services/Databases/Backups/QMBackupService.hpp"
#include "ViewModels/Databases/QMBackupSheetModel.hpp"
#include "ViewModels/Databases/QMBackupSweepSource.hpp"
#include "ViewModels/Databases/QMBackupsPageModel.hpp"
#include "ViewModels/Databases/QMDatabaseBrowserModel.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "Views/Databases/QMBackupsView.hpp"
#include "Views/Databases/QMDatabaseBackupSheet.hpp"
#include "Views/Databases/QMDatabaseBrowserSheet.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QListWidget>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <map>

namespace {

namespace fs = std::filesystem;

// Keeps preferences in a map in memory, so an entry given this store neither reads nor changes any
// saved settings.
class Store final : public QMPreferenceStore {
public:
    std::optional<Value> object(const std::string& key) const override {
        auto it = values.find(key);
        return it == values.end() ? std::nullopt : std::optional(it->second);
    }
    // A missing value removes the key, so object() then answers nullopt as if the key had never
    // been set.
    void set(const std::optional<Value>& value, const std::string& key) override {
        if (value) values[key] = *value;
        else values.erase(key);
    }
    // The defaults are dropped: a key that was not set reads as nullopt, and the reader has to
    // bring its own fallback.
    void registerDefaults(const std::map<std::string, Value>&) override {}
    std::map<std::string, Value> values;
};

// One store for every browser sheet built in this process. It is static because the sheets get it
// by reference; what one browser entry saves is there for the next. backupsPage() makes a store of
// its own instead.
Store& settings() {
    static Store store;
    return store;
}

// A scratch state folder of its own for each entry.
fs::path scratch(const std::string& name) {
    const fs::path folder = fs::path(QDir::tempPath().toStdString()) / "qm-gallery-databases" / name;
    // A failed removal is ignored and may leave old files behind, whereas create_directories() has
    // no error code here and throws.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    fs::create_directories(folder);
    // The variable holds for the whole process, so it names the folder of the entry built last.
    // Call scratch() before anything that looks up the state folder.
    qputenv("QM_STATE_DIR", QByteArray::fromStdString(folder.string()));
    return folder;
}

// Turns the event loop until done() holds or 15 seconds have passed. It reports nothing: after a
// timeout the caller goes on with whatever state was reached. done() is asked before the first
// turn, so a condition that already holds costs no wait.
void settle(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 15000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // One more pass delivers what the last change queued, even when the loop above never ran.
    QCoreApplication::processEvents();
}

// Fills the file by running the script through the sqlite3 command and waits for it to end. With
// an empty script, or where the command is missing, nothing is written here and the record still
// names the file. The result of the run is not looked at.
QMDatabase sqlite(const fs::path& file, const std::string& script) {
    const fs::path client = "/usr/bin/sqlite3";
    if (!script.empty() && fs::exists(client))
        QMSubprocess::runSynchronously(client, {file.string(), script}, std::nullopt, {}, true, 30);
    return QMDatabase(QMUUID::random(), qm::gallery::outside("shop-api"), QMDatabaseType::sqlite, std::nullopt, QMDatabaseStatus::running,
                      "", std::nullopt, std::nullopt, file.string());
}

// Only a record: it says running, but no server is started. MySQL gets port 3306 and every other
// type 5432.
QMDatabase engine(const std::string& name, QMDatabaseType type) {
    return QMDatabase(QMUUID::random(), qm::gallery::outside(name), type, std::int64_t{type == QMDatabaseType::mysql ? 3306 : 5432},
                      QMDatabaseStatus::running, "127.0.0.1", std::string("quillmere"), std::nullopt, std::nullopt);
}

// A text as an SQL literal and as a quoted name.
std::string literal(const std::string& text) {
    // Doubles each single quote so that the text can't end the literal early: O'Brien becomes
    // 'O''Brien'.
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}
// Does the same for a table or column name, where the double quote is the one to double: a"b
// becomes "a""b".
std::string quoted(const std::string& name) {
    std::string out = "\"";
    for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// Users filled in by a sign-up form: names, notes and a table name that may
// carry anything.
std::string users() {
    using qm::gallery::outside;
    // The recursive query counts i from 1 to 1500 and makes one user for each. The note depends on
    // i % 4: row 1 has an empty text, row 2 two lines, row 3 a tab and double quotes, row 4 NULL.
    // The minute is i % 60, so row 61 is stamped 09:01 like row 1. The orders and audit_log tables
    // stay empty.
    return "CREATE TABLE users (id INTEGER PRIMARY KEY, email TEXT, name TEXT, " + quoted(outside("note")) +
           " TEXT, created_at TEXT);"
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
           "INSERT INTO users SELECT i, 'user' || i || '@example.test', " + literal(outside("User ")) + " || i, "
           "CASE i % 4 WHEN 0 THEN NULL WHEN 1 THEN '' WHEN 2 THEN " + literal(outside("line one")) +
           " || char(10) || 'line two' ELSE 'tab' || char(9) || 'separated \"quoted\"' END, "
           "'2026-12-13 09:' || printf('%02d', i % 60) || ':00' FROM n;"
           "CREATE TABLE orders (id INTEGER PRIMARY KEY, user_id INTEGER, total NUMERIC);"
           "CREATE TABLE " + quoted(outside("audit_log")) + " (at TEXT, message TEXT);";
}

// Builds a SQLite file from the script, opens a sheet on it and waits until the tables are loaded
// before it calls `then`, which can therefore select a table or run a statement at once. The
// caller gets the sheet with that work finished, or as it stands when settle() gives up.
QWidget* browser(const std::string& name, const std::string& script, std::function<void(QMDatabaseBrowserModel&)> then = {}) {
    const auto folder = scratch(name);
    auto database = sqlite(folder / "shop.sqlite", script);
    auto* sheet = new QMDatabaseBrowserSheet(database, std::nullopt, nullptr, nullptr, settings());
    auto& model = *sheet->model();
    model.open();
    settle([&] { return !model.isLoading() && !model.isRefreshing(); });
    if (then) then(model);
    // Work that `then` has only queued may not have raised a flag yet, and the settle below would
    // take the model for idle. These turns let it start.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    settle([&] { return !model.isLoading() && !model.isRefreshing() && !model.isRunningStatement(); });
    return sheet;
}

// The users table open, then a statement typed and run over it.
QWidget* statementOverTable(const std::string& name, const std::string& statement) {
    // The lambda borrows `statement` by reference, which holds because browser() calls it before
    // returning.
    return browser(name, users(), [&](QMDatabaseBrowserModel& m) {
        m.selectTable("users");
        // The rows are checked as well as the flag, since isLoading() alone may still be false
        // before the load has begun. Without rows the statement would not run over an open table.
        settle([&] { return !m.isLoading() && !m.result().rows.empty(); });
        m.setStatement(statement);
        m.run();
        QCoreApplication::processEvents();
    });
}

// Waits for a failure, not for tables: a Redis record is expected to be refused by open(), and
// that message is what the entry shows.
QWidget* redisBrowser() {
    scratch("browser-redis");
    auto* sheet = new QMDatabaseBrowserSheet(engine("cache", QMDatabaseType::redis), std::nullopt, nullptr, nullptr,
                                             settings());
    sheet->model()->open();
    settle([&] { return sheet->model()->failure().has_value() && !sheet->model()->isLoading(); });
    return sheet;
}

void dump(const QMDatabase& database, const std::string& stamp, std::size_t bytes, int hoursAgo) {
    const auto file = QMBackupService::folder(database) / (QMBackupService::slug(database) + "-" + stamp + ".sql");
    fs::create_directories(file.parent_path());
    // The unnamed stream is closed at the end of this statement. The time has to be set after
    // that, or the write would replace it.
    std::ofstream(file) << std::string(bytes, '-');
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(hoursAgo));
}

// `withSnapshots` puts three backups in the folder before the sheet is made; `failing` starts a
// backup that can't succeed, because its SQLite record has no file path. With neither, the sheet
// shows an empty folder.
QWidget* backupSheet(bool withSnapshots, bool failing) {
    scratch(withSnapshots ? "sheet-snapshots" : failing ? "sheet-failing" : "sheet-empty");
    auto database = failing ? QMDatabase(QMUUID::random(), qm::gallery::outside("notes"), QMDatabaseType::sqlite, std::nullopt,
                                         QMDatabaseStatus::running, "", std::nullopt, std::nullopt, std::nullopt)
                            : engine("shop-api", QMDatabaseType::postgresql);
    // The ages 1, 25 and 49 hours are one day apart, like the stamps.
    if (withSnapshots) {
        dump(database, "2026-12-13-091500", 48200, 1);
        dump(database, "2026-12-12-091500", 47100, 25);
        dump(database, "2026-12-11-091500", 2400000, 49);
    }
    auto* sheet = new QMDatabaseBackupSheet(database, nullptr, nullptr);
    if (withSnapshots) sheet->model()->reloadList();
    if (failing) {
        // The backup is really started, and the sheet is returned only once it has stopped
        // working, so that the outcome is on show.
        sheet->model()->startBackUp();
        settle([&] { return !sheet->model()->working(); });
    }
    return sheet;
}

// A folder holding more backups than the sheet lists, scrolled to its end.
QWidget* crowdedBackupSheet() {
    scratch("sheet-crowded");
    const auto database = engine("shop-api", QMDatabaseType::postgresql);
    // The counter makes each file name unique, from 000000 to 000102, so no backup overwrites
    // another. The ages run from 1 to 103 hours, which makes the lowest number the newest file:
    // order by name and order by time are opposite here.
    for (int i = 0; i < 103; ++i) {
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "2026-12-13-%06d", i);
        dump(database, stamp, 48200, i + 1);
    }
    auto* sheet = new QMDatabaseBackupSheet(database, nullptr, nullptr);
    sheet->model()->reloadList();
    // Once shown and laid out, when the scroll bar knows its end.
    if (auto* scroll = sheet->findChild<QScrollArea*>(QStringLiteral("snapshotsScroll")))
        QTimer::singleShot(0, scroll, [scroll] { scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum()); });
    return sheet;
}

// Answers the Backups page with fixed figures in place of a real sweep. Only `running` varies;
// progress() has a value even when it is false, so isBackingUp() is what tells the two states
// apart.
class GallerySweep final : public QMBackupSweepSource {
public:
    bool running = false;
    bool isBackingUp() const override { return running; }
    std::optional<QMSweepProgress> progress() const override {
        return QMSweepProgress{1, 3, qm::gallery::outside("orders")};
    }
    // Counted back from now at each call, so the sweep looks 42 seconds old however long the page
    // stays open.
    std::optional<QMDate> sweepStartedAt() const override { return qm::date::now() - std::chrono::seconds(42); }
    std::optional<QMDate> lastRun() const override { return qm::date::now() - std::chrono::hours(5); }
    // Together with the 5 hours since lastRun() this makes 24, the number backupsPage() stores as
    // the interval.
    QMDate nextRun() const override { return qm::date::now() + std::chrono::hours(19); }
    // Finishes without touching a database or a file.
    qm::async<std::optional<Counts>> backupAll(QMAppViewModel*) override { co_return Counts{3, 0}; }
};

// The state and the sweep belong to `holder`, which becomes a child of the page at the end, so
// deleting the page frees them all.
QWidget* backupsPage(bool empty, bool sweeping) {
    const auto folder = scratch(empty ? "page-empty" : sweeping ? "page-sweeping" : "page");
    auto* holder = new QObject;
    auto* state = new QMAppViewModel(std::make_shared<QMPersistenceService>(folder / "config.json"),
                                     std::make_shared<QMSidebarLayoutStore>(folder),
                                     std::make_shared<QMUpdateCheckStore>(folder / "package-updates.json"),
                                     std::make_shared<QMPackageSnapshots>(folder / "PackageSnapshots"), holder);
    auto* sweep = new GallerySweep;
    sweep->setParent(holder);
    sweep->running = sweeping;
    auto* store = new Store;
    // Set before the page is made, as this store has no defaults to fall back on.
    store->set(QMPreferenceStore::Value(!empty), QMBackupSchedule::enabledKey);
    store->set(QMPreferenceStore::Value(24), QMBackupSchedule::intervalKey);
    store->set(QMPreferenceStore::Value(7), QMBackupSchedule::retentionKey);
    // Empty does not mean an empty list: the page gets two records, a SQLite one without a file
    // path and a Redis one, and the schedule is switched off above.
    if (empty) {
        state->setDatabases({QMDatabase(QMUUID::random(), qm::gallery::outside("notes"), QMDatabaseType::sqlite, std::nullopt,
                                        QMDatabaseStatus::running, "", std::nullopt, std::nullopt, std::nullopt),
                             engine("cache", QMDatabaseType::redis)});
    } else {
        // Three cases on one page: shop has two backups, blog one and auth none. The files are
        // written before the state and the page learn of the databases.
        const auto shop = engine("shop-api", QMDatabaseType::postgresql);
        const auto blog = engine("blog", QMDatabaseType::mysql);
        const auto auth = engine("auth-service", QMDatabaseType::postgresql);
        dump(shop, "2026-12-13-091500", 48200, 1);
        dump(shop, "2026-12-12-091500", 47100, 25);
        dump(blog, "2026-12-13-091502", 1250000, 1);
        state->setDatabases({shop, blog, auth});
    }
    auto* page = new QMBackupsView(state, nullptr, sweep, nullptr, *store, nullptr);
    page->resize(720, 560);
    holder->setParent(page);
    // The plain page is shown after a finished run. The sweeping page must skip this, as its
    // source already reports a run under way.
    if (!empty && !sweeping) {
        auto run = page->model()->backUpAll();
        bool done = false;
        // The task is held in a variable while settle() turns the event loop, and its callback
        // sets `done` when the run has ended.
        auto task = QMTask::spawn(std::move(run), [&done] { done = true; });
        settle([&] { return done; });
    }
    // The page has the store by reference and nothing else owns it. The signal comes after the
    // page's own destructor has run, so the store outlasts that.
    QObject::connect(page, &QObject::destroyed, [store] { delete store; });
    return page;
}

}  // namespace

QM_GALLERY_ENTRY("database-browser", [] { return browser("browser", users(), [](QMDatabaseBrowserModel& m) {
    m.selectTable("users");
}); });
QM_GALLERY_ENTRY("database-browser-read-only", [] {
    // The name is made once and kept, so that CREATE and INSERT surely mean the same table. Unlike
    // users, this table has no primary key; its messages are a text, a NULL and an empty string.
    const auto log = quoted(qm::gallery::outside("audit_log"));
    return browser("browser-read-only",
                   "CREATE TABLE " + log + " (at TEXT, message TEXT); INSERT INTO " + log + " VALUES "
                   "('2026-12-13 09:00:00', " + literal(qm::gallery::outside("signed in")) +
                       "), ('2026-12-13 09:01:10', NULL), ('2026-12-13 09:02:45', '');");
});
QM_GALLERY_ENTRY("database-browser-editing", [] { return browser("browser-editing", users(), [](QMDatabaseBrowserModel& m) {
    m.selectTable("users");
    QElapsedTimer t;
    t.start();
    while ((m.isLoading() || m.result().rows.size() < 200) && t.elapsed() < 15000) QCoreApplication::processEvents();
    // The rows must be there before a cell can be edited, hence the wait for 200 of them above.
    // The edit is left open: nothing here commits it.
    m.beginEditing(2, 1);
    m.setEditingText("User Three");
}); });
QM_GALLERY_ENTRY("database-browser-statement-rows", [] { return browser("browser-statement", users(), [](QMDatabaseBrowserModel& m) {
    // No table is selected first, so the five rows, ids 1 to 5, come from the statement alone.
    m.setStatement("SELECT id, email FROM users WHERE id < 6 ORDER BY id");
    m.run();
    QCoreApplication::processEvents();
}); });
QM_GALLERY_ENTRY("database-browser-statement-finished", [] { return browser("browser-finished", "", [](QMDatabaseBrowserModel& m) {
    m.setStatement("PRAGMA user_version = 3");
    m.run();
    QCoreApplication::processEvents();
}); });
QM_GALLERY_ENTRY("database-browser-statement-over-table",
                 [] { return statementOverTable("browser-statement-over-table", "UPDATE users SET name = 'Ada' WHERE id = 1"); });
// The transaction is begun and never committed, so SQLite rolls the update back when the
// connection closes.
QM_GALLERY_ENTRY("database-browser-transaction-undone-over-table", [] {
    return statementOverTable("browser-transaction-undone-over-table",
                              "BEGIN; UPDATE users SET name = 'Ada' WHERE id = 1;");
});
// The first statement is valid and the second names a table that doesn't exist, so the failure
// comes partway through the script.
QM_GALLERY_ENTRY("database-browser-statement-failed-over-table", [] {
    return statementOverTable("browser-statement-failed-over-table",
                              "CREATE TABLE posts (id INTEGER); INSERT INTO nosuchtable VALUES (1);");
});
QM_GALLERY_ENTRY("database-browser-statement-failed", [] { return browser("browser-statement-failed", "", [](QMDatabaseBrowserModel& m) {
    m.setStatement("INSERT INTO nosuchtable VALUES (1)");
    m.run();
    QCoreApplication::processEvents();
}); });
// A statement with a line too long to lay out, held whole beside the editor.
QM_GALLERY_ENTRY("database-browser-statement-held", [] { return browser("browser-statement-held", users(), [](QMDatabaseBrowserModel& m) {
    // The statement is only set, never run.
    m.setStatement("INSERT INTO users (email) VALUES ('" + std::string(100'000, 'x') + "@example.test')");
    QCoreApplication::processEvents();
}); });
// With an empty script sqlite() runs nothing, so there are no tables to find.
QM_GALLERY_ENTRY("database-browser-no-tables", [] { return browser("browser-empty", ""); });
QM_GALLERY_ENTRY("database-browser-redis", [] { return redisBrowser(); });
QM_GALLERY_ENTRY("database-backup-sheet", [] { return backupSheet(true, false); });
QM_GALLERY_ENTRY("database-backup-sheet-crowded", [] { return crowdedBackupSheet(); });
QM_GALLERY_ENTRY("database-backup-sheet-empty", [] { return backupSheet(false, false); });
QM_GALLERY_ENTRY("database-backup-sheet-unsupported", [] { return backupSheet(false, true); });
QM_GALLERY_ENTRY("backups-page", [] { return backupsPage(false, false); });
QM_GALLERY_ENTRY("backups-page-sweeping", [] { return backupsPage(false, true); });
QM_GALLERY_ENTRY("backups-page-no-databases", [] { return backupsPage(true, false); });
