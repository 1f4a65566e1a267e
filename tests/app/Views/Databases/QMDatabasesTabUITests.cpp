// The databases tab, the database row, the new-database sheet and the engine
// stop prompt offscreen, over an application state that owns its
// configuration in a scratch state folder (no owner of the services, no
// engines: creating real databases is the engine tests' part).

#include "Core/QMSupportDirectory.hpp"
#include "Services/Databases/Tools/QMDatabaseConsole.hpp"
#include "Services/Support/QMQuit.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "Views/Databases/QMDatabaseRow.hpp"
#include "Views/Databases/QMDatabasesTab.hpp"
#include "Views/Databases/QMEngineStopPrompt.hpp"
#include "Views/Databases/QMNewDatabaseSheet.hpp"

#include "../../ViewModels/QMAppViewModelTestSupport.hpp"
#include "QMAppTestSupport.hpp"
#include "QMFakeBackend.hpp"
#include "QMTestSupport.hpp"

#include <QApplication>
#include <QAccessible>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using T = QMDatabaseType;
using S = QMDatabaseStatus;

void flushDeletes() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

template <class W>
W* child(QObject* parent, const QString& name) {
    for (auto* found : parent->findChildren<W*>(name))
        if (!found->objectName().isEmpty()) return found;
    return nullptr;
}

QStringList titles(QMenu* menu) {
    QStringList list;
    for (auto* action : menu->actions())
        if (!action->isSeparator()) list << action->text();
    return list;
}

QAction* action(QMenu* menu, const QString& name) {
    for (auto* a : menu->actions())
        if (a->objectName() == name) return a;
    return nullptr;
}

// Answers the next application-modal message box with the button named `name`
// and records its texts.
struct ModalAnswer {
    QString text;
    QString informative;
    bool shown = false;
    void answer(const QString& name) {
        QTimer::singleShot(0, [this, name] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            shown = true;
            text = box->text();
            informative = qmtest::shownText(box->informativeText());
            for (auto* button : box->buttons())
                if (button->objectName() == name) button->click();
        });
    }
};

class DatabaseViewsTest : public ::testing::Test {
protected:
    qmtest::AppStateFixture f;
    QMAppViewModel& state = *f.model;
    qmtest::TempDir folder{"qm-dbtab"};

    QMProject project(const std::string& name) {
        fs::create_directories(folder / name);
        return qmtest::project(name, 8080, folder / name);
    }
    QMProject stored(const QMUUID& id) const {
        for (const auto& p : state.projects())
            if (p.id == id) return p;
        return {};
    }
};

}  // namespace

// ---- Engine stop prompt

TEST(QMEngineStopPromptTests, TheMessageNamesWhatTheStopAffects) {
    struct Case {
        T engine;
        std::vector<std::string> databases;
        std::vector<std::string> projects;
        std::optional<std::string> text;
    };
    const std::vector<Case> cases{
        {T::sqlite, {"notes"}, {}, std::nullopt},
        {T::postgresql, {"blog"}, {}, std::nullopt},
        {T::postgresql, {"shop", "blog"}, {},
         "One PostgreSQL server runs both of your PostgreSQL databases, so this stops both: blog and shop."},
        {T::redis, {"cache"}, {"Store"}, "Store is running and will lose its database."},
        {T::mysql, {"c", "a", "b"}, {"Zed", "Alpha"},
         "One MySQL server runs all 3 of your MySQL databases, so this stops every one: a, b, and c.\n\n"
         "Alpha and Zed are running and will lose their database."},
        {T::postgresql, {"", "x"}, {}, "One PostgreSQL server runs both of your PostgreSQL databases, so this stops both:  and x."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QMEngineStopPrompt::message(c.engine, c.databases, c.projects), c.text) << c.databases.size();
}

TEST_F(DatabaseViewsTest, TheStopPromptAsksOnlyWhenTheEngineIsShared) {
    auto blog = qmtest::database("blog", T::postgresql, S::running);
    auto shop = qmtest::database("shop", T::postgresql, S::running);
    auto notes = qmtest::database("notes", T::sqlite, S::running);
    auto cache = qmtest::database("cache", T::redis, S::running);
    auto store = project("Store");
    store.redisID = cache.id;
    auto idle = project("Idle");
    idle.databaseID = notes.id;
    state.setDatabases({blog, shop, notes, cache});
    state.setProjects({store, idle});

    // SQLite and a Redis store whose project is stopped: no alert.
    ModalAnswer none;
    none.answer("cancelStop");
    EXPECT_TRUE(QMEngineStopPrompt::confirm(notes, state));
    EXPECT_TRUE(QMEngineStopPrompt::confirm(cache, state));
    qmtest::spin(50ms);
    EXPECT_FALSE(none.shown);

    // A building project counts as active; Cancel leaves the engine running.
    state.serverViewModel(store)->setServer(qmtest::server(store, QMServerStatus::building));
    ModalAnswer cancelled;
    cancelled.answer("cancelStop");
    EXPECT_FALSE(QMEngineStopPrompt::confirm(cache, state));
    EXPECT_TRUE(cancelled.shown);
    EXPECT_EQ(cancelled.text, "Stop Redis?");
    EXPECT_EQ(cancelled.informative, "Store is running and will lose its database.");

    ModalAnswer stopped;
    stopped.answer("stopEngine");
    EXPECT_TRUE(QMEngineStopPrompt::confirm(shop, state));
    EXPECT_EQ(stopped.text, "Stop PostgreSQL?");
    EXPECT_EQ(stopped.informative,
              "One PostgreSQL server runs both of your PostgreSQL databases, so this stops both: blog and shop.");
}

// ---- Database row

TEST_F(DatabaseViewsTest, RowTextsFollowTheRecord) {
    auto shop = qmtest::database("shop", T::postgresql, S::running);
    shop.port = 5432;
    shop.username = "dev";
    shop.password = "hunter2";
    state.setDatabases({shop});
    QMDatabaseRow row(shop, state);
    EXPECT_EQ(child<QLabel>(&row, "databaseName")->text(), "shop");
    EXPECT_EQ(child<QLabel>(&row, "databaseEngine")->text(), "PostgreSQL");
    EXPECT_EQ(child<QLabel>(&row, "statusBadge")->text(), "Running");
    auto* control = child<QToolButton>(&row, "startStop");
    EXPECT_EQ(control->toolTip(), "Stop PostgreSQL");
    // The icon-only buttons have names for assistive technology.
    EXPECT_EQ(control->accessibleName(), "Stop shop");
    EXPECT_EQ(child<QToolButton>(&row, "databaseActions")->accessibleName(), "Actions for shop");
    auto* connection = child<QLabel>(&row, "connectionLine");
    EXPECT_FALSE(connection->isHidden());
    EXPECT_EQ(qmtest::shownText(connection->toolTip()), "postgresql://dev:\u2022\u2022\u2022\u2022\u2022\u2022@127.0.0.1:5432/shop");
    EXPECT_EQ(qmtest::shownText(child<QLabel>(&row, "dataFolderLine")->toolTip()).toStdString(),
              (QMSupportDirectory::url() / "postgresql/data").string());
    EXPECT_FALSE(child<QLabel>(&row, "errorLine")->isVisibleTo(&row));

    // The row follows its record in the application state.
    struct Step {
        S status;
        const char* badge;
        bool progress;
    };
    for (auto step : {Step{S::starting, "Starting", true}, Step{S::stopping, "Stopping", true},
                      Step{S::stopped, "Stopped", false}, Step{S::error, "Error", false}}) {
        auto changed = shop;
        changed.status = step.status;
        if (step.status == S::error) changed.errorMessage = "port 5432 is taken";
        state.setDatabases({changed});
        EXPECT_EQ(child<QLabel>(&row, "statusBadge")->text(), step.badge);
        EXPECT_EQ(child<QToolButton>(&row, "startStop")->isHidden(), step.progress) << step.badge;
        EXPECT_EQ(child<QWidget>(&row, "statusProgress")->isHidden(), !step.progress) << step.badge;
        if (!step.progress) EXPECT_EQ(control->toolTip(), "");
        if (!step.progress) {
            EXPECT_EQ(control->accessibleName(), "Start shop");
        }
    }
    EXPECT_TRUE(child<QLabel>(&row, "errorLine")->isVisibleTo(&row));
    EXPECT_EQ(qmtest::shownText(child<QLabel>(&row, "errorLine")->toolTip()), "port 5432 is taken");

    // A long error keeps to two lines inside the row, cut at its end; the
    // whole text is the tooltip.
    auto failed = shop;
    failed.status = S::error;
    failed.errorMessage = std::string("PostgreSQL couldn\u2019t start: ") + std::string(40, 'x') +
                          " port 5432 is already used by another program, and the second attempt on 5433 failed "
                          "too, so the database stays stopped until the port is free again.";
    state.setDatabases({failed});
    QWidget holder;
    auto* column = new QVBoxLayout(&holder);
    auto* shown = new QMDatabaseRow(failed, state, &holder);
    auto* below = new QLabel("next row", &holder);
    column->addWidget(shown);
    column->addWidget(below);
    column->addStretch(1);
    holder.resize(420, 600);
    holder.show();
    qmtest::spin(std::chrono::milliseconds(30));
    auto* error = child<QLabel>(shown, "errorLine");
    EXPECT_EQ(error->text().count('\n'), 1) << error->text().toStdString();
    EXPECT_TRUE(error->text().endsWith(QStringLiteral("\u2026"))) << error->text().toStdString();
    EXPECT_EQ(qmtest::shownText(error->toolTip()).toStdString(), *failed.errorMessage);
    const QRect errorArea(error->mapTo(&holder, QPoint(0, 0)), error->size());
    EXPECT_GE(errorArea.height(), 2 * error->fontMetrics().lineSpacing());
    EXPECT_LE(errorArea.bottom(), below->geometry().top()) << "the error runs into the row below";

    // A SQLite file shows a connection line only with a database name.
    auto bare = qmtest::database("notes", T::sqlite);
    QMDatabaseRow bareRow(bare, state);
    EXPECT_TRUE(child<QLabel>(&bareRow, "connectionLine")->isHidden());
    bare.databaseName = "notes";
    QMDatabaseRow namedRow(bare, state);
    EXPECT_FALSE(child<QLabel>(&namedRow, "connectionLine")->isHidden());

    // Without actions there is neither a control nor a menu; a link action
    // adds its button.
    bool linked = false;
    QMDatabaseRow quiet(shop, state, nullptr, false, QMDatabaseRow::LinkAction{QStringLiteral("Blog"), [&] { linked = true; }});
    EXPECT_FALSE(child<QToolButton>(&quiet, "startStop"));
    EXPECT_FALSE(child<QToolButton>(&quiet, "databaseActions"));
    auto* link = child<QPushButton>(&quiet, "linkDatabase");
    ASSERT_TRUE(link);
    EXPECT_EQ(qmtest::shownText(link->toolTip()), "Link to Blog");
    link->click();
    EXPECT_TRUE(linked);
}

TEST_F(DatabaseViewsTest, TheActionsMenuOffersWhatTheEngineSupports) {
    auto shop = qmtest::database("shop", T::postgresql);
    auto cache = qmtest::database("cache", T::redis);
    auto notes = qmtest::database("notes", T::sqlite);
    auto blog = project("Blog");
    blog.databaseID = shop.id;
    blog.redisID = cache.id;
    auto second = project("Second");
    second.databaseID = shop.id;
    state.setDatabases({shop, cache, notes});
    state.setProjects({blog, second});

    QMDatabaseRow shopRow(shop, state);
    EXPECT_EQ(titles(shopRow.actionsMenu()),
              (QStringList{"Show Data in Files", "Copy Connection String", "Browse Data\u2026", "Open psql in Terminal",
                           "Copy psql Command", "Edit Credentials\u2026", "Back Up / Restore\u2026", "Unlink from Blog",
                           "Delete Database"}));
    QMDatabaseRow cacheRow(cache, state);
    EXPECT_EQ(titles(cacheRow.actionsMenu()),
              (QStringList{"Show Data in Files", "Copy Connection String", "Browse Data\u2026",
                           "Open redis-cli in Terminal", "Copy redis-cli Command", "Delete Database"}));
    EXPECT_FALSE(action(cacheRow.actionsMenu(), "browseData")->isEnabled());
    QMDatabaseRow notesRow(notes, state);
    EXPECT_EQ(titles(notesRow.actionsMenu()),
              (QStringList{"Show Data in Files", "Copy Connection String", "Browse Data\u2026",
                           "Open sqlite3 in Terminal", "Copy sqlite3 Command", "Delete Database"}));

    // Unlinking lets go of the first project's database link only.
    action(shopRow.actionsMenu(), "unlink")->trigger();
    EXPECT_FALSE(stored(blog.id).databaseID);
    EXPECT_EQ(stored(blog.id).redisID, cache.id);
    EXPECT_EQ(stored(second.id).databaseID, shop.id);
    EXPECT_EQ(titles(shopRow.actionsMenu()).filter("Unlink"), QStringList{"Unlink from Second"});
}

// Redis is one server for every Redis record: a Redis row without a password
// says that anything on this computer can use it; one with a password shows
// it masked in its connection line; other engines say nothing of the kind.
TEST_F(DatabaseViewsTest, ARedisRowWithoutAPasswordSaysSo) {
    struct Case {
        const char* title;
        T type;
        std::optional<std::string> password;
        bool noted;
        std::string connection;
    };
    const std::string bullets = "\u2022\u2022\u2022\u2022\u2022\u2022";
    for (const auto& c : {Case{"Redis without a password", T::redis, std::nullopt, true, "redis://127.0.0.1:6379"},
                          Case{"Redis with an empty one", T::redis, "", true, "redis://127.0.0.1:6379"},
                          Case{"Redis with a password", T::redis, "s3cret", false,
                               "redis://default:" + bullets + "@127.0.0.1:6379"},
                          Case{"PostgreSQL without one", T::postgresql, std::nullopt, false,
                               "postgresql://quillmere@127.0.0.1:5432/cache"}}) {
        SCOPED_TRACE(c.title);
        auto cache = qmtest::database("cache", c.type, S::running);
        cache.port = c.type == T::redis ? 6379 : 5432;
        cache.username = "quillmere";
        cache.password = c.password;
        state.setDatabases({cache});
        QMDatabaseRow row(cache, state);
        auto* note = child<QLabel>(&row, "noPasswordLine");
        ASSERT_TRUE(note);
        EXPECT_EQ(note->isHidden(), !c.noted);
        EXPECT_EQ(note->textFormat(), Qt::PlainText);
        EXPECT_EQ(note->text(), "No password: any program on this computer can use this Redis server.");
        EXPECT_EQ(qmtest::shownText(child<QLabel>(&row, "connectionLine")->toolTip()).toStdString(), c.connection);
    }
}

TEST_F(DatabaseViewsTest, EditedCredentialsFillAndDefaultAsTheSheetSays) {
    auto shop = qmtest::database("shop", T::mysql);
    shop.password = "old";
    state.setDatabases({shop});
    QMDatabaseRow row(shop, state);
    row.editCredentials();
    auto* sheet = row.credentialsSheet();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(child<QLineEdit>(sheet, "credentialsUsername")->text(), "quillmere");
    EXPECT_EQ(child<QLineEdit>(sheet, "credentialsPassword")->text(), "old");
    EXPECT_EQ(child<QLineEdit>(sheet, "credentialsPassword")->echoMode(), QLineEdit::Password);
    child<QPushButton>(sheet, "cancelCredentials")->click();
    flushDeletes();
    EXPECT_FALSE(row.credentialsSheet());
}

// The console line quotes a host that is not a plain word like every other
// word, and a terminal console gets the password through its environment,
// never through the script.
TEST_F(DatabaseViewsTest, ConsoleLinesQuoteTheHostAndKeepThePasswordOutOfTheScript) {
    qmtest::TempDir root("qm-dbtab-terminal");
    fs::create_directories(root / "bin");
    fs::create_directories(root / "records");
    qmtest::ScopedEnv dataHome{"XDG_DATA_HOME", (root / "data").string()};
    qmtest::ScopedEnv dataDirs{"XDG_DATA_DIRS", (root / "nodata").string()};
    qmtest::ScopedEnv path{"PATH", (root / "bin").string()};
    qmtest::writeFile(root / "bin/x-terminal-emulator",
                      "#!/bin/sh\n{ for a in \"$@\"; do printf 'arg:%s\\n' \"$a\"; done;\n"
                      "  printf 'password:%s\\n' \"$PGPASSWORD\"; } > '" + (root / "records/terminal.tmp").string() +
                          "'\n/bin/mv '" + (root / "records/terminal.tmp").string() + "' '" +
                          (root / "records/terminal").string() + "'\n");
    fs::permissions(root / "bin/x-terminal-emulator", fs::perms::owner_all);

    auto hostile = qmtest::database("shop", T::postgresql, S::running);
    hostile.host = "127.0.0.1;touch${IFS}pwned";
    hostile.port = 5432;
    hostile.password = "s3cr$t 'pw'";
    auto plain = hostile;
    plain.id = QMUUID::random();
    plain.host = "127.0.0.1";
    state.setDatabases({hostile, plain});

    for (const auto& [record, host] : {std::pair{hostile, std::string("'127.0.0.1;touch${IFS}pwned'")},
                                       std::pair{plain, std::string("127.0.0.1")}}) {
        QMDatabaseRow row(record, state);
        QString copied;
        QObject::connect(&row, &QMDatabaseRow::consoleCommandCopied, [&](const QString& line) { copied = line; });
        action(row.actionsMenu(), "copyConsoleCommand")->trigger();
        ASSERT_TRUE(qmtest::runUntil([&] { return !copied.isEmpty(); }));
        EXPECT_EQ(copied.toStdString(),
                  "PGPASSWORD='\u2022\u2022\u2022\u2022\u2022\u2022' psql -h " + host + " -p 5432 -U quillmere shop");
        EXPECT_EQ(QGuiApplication::clipboard()->text(), copied);
    }

    QMDatabaseRow row(hostile, state);
    QString script;
    QObject::connect(&row, &QMDatabaseRow::consoleOpened, [&](const QString& file) { script = file; });
    action(row.actionsMenu(), "openConsole")->trigger();
    ASSERT_TRUE(qmtest::runUntil([&] { return !script.isEmpty(); }));
    ASSERT_TRUE(qmtest::runUntil([&] { return fs::exists(root / "records/terminal"); }));
    const auto text = qmtest::readFile(script.toStdString());
    EXPECT_EQ(text, "#!/bin/sh\nclear\nunset PGHOSTADDR PGSERVICE PGSERVICEFILE PGSSLMODE PGREQUIRESSL PGGSSENCMODE "
                    "PGCHANNELBINDING PGREQUIREAUTH PGSSLNEGOTIATION PGTARGETSESSIONATTRS PGLOADBALANCEHOSTS PGOPTIONS; "
                    "psql -h '127.0.0.1;touch${IFS}pwned' -p 5432 -U quillmere shop\n");
    EXPECT_EQ(text.find("s3cr"), std::string::npos);
    const auto recorded = qmtest::readFile(root / "records/terminal");
    EXPECT_NE(recorded.find("password:s3cr$t 'pw'\n"), std::string::npos) << recorded;
    EXPECT_NE(recorded.find("arg:" + script.toStdString()), std::string::npos) << recorded;
}

// Deleting shows the SQLite file it deletes, refuses files outside the
// project folder and the SQLite folder, and clears every link to the record.
TEST_F(DatabaseViewsTest, DeletingChecksTheSQLiteFileAndClearsEveryLink) {
    auto blog = project("Blog");
    const auto sqliteFolder = qm::dataDirectory(T::sqlite);
    fs::create_directories(sqliteFolder);
    qmtest::TempDir elsewhere("qm-dbtab-elsewhere");
    struct Case {
        std::string databaseName;
        fs::path file;
        bool allowed;
    };
    const std::vector<Case> cases{
        {"notes", sqliteFolder / "notes.sqlite", true},
        {(blog.path / "app.sqlite").string(), blog.path / "app.sqlite", true},
        {(elsewhere / "precious.sqlite").string(), elsewhere / "precious.sqlite", false},
        {(blog.path / "../../" / elsewhere.path().filename() / "precious.sqlite").string(), elsewhere / "precious.sqlite",
         false},
        {(sqliteFolder / ".." / "config.json").string(), QMSupportDirectory::url() / "config.json", false},
    };
    for (const auto& c : cases) {
        auto record = qmtest::database("notes", T::sqlite);
        record.databaseName = c.databaseName;
        const auto question = QMDatabaseRow::deleteQuestion(record, false, blog.path);
        const auto resolved = fs::weakly_canonical(c.file);
        EXPECT_EQ(question.sqliteFile, resolved) << c.databaseName;
        EXPECT_EQ(question.kind == QMDatabaseRow::DeleteQuestion::deleteDatabase, c.allowed) << c.databaseName;
        EXPECT_NE(question.message.indexOf(QString::fromStdString(resolved.string())), -1) << c.databaseName;
    }
    auto outside = qmtest::database("precious", T::sqlite);
    outside.databaseName = (elsewhere / "precious.sqlite").string();
    const auto refusal = QMDatabaseRow::deleteQuestion(outside, false, blog.path);
    EXPECT_EQ(refusal.title, "Remove \u201cprecious\u201d from Quillmere?");
    EXPECT_EQ(refusal.action, "Remove from Quillmere");

    // The row's own confirmation: a file outside stays, the record goes.
    qmtest::writeFile(elsewhere / "precious.sqlite", "data");
    auto cache = qmtest::database("cache", T::redis);
    blog.databaseID = outside.id;
    auto other = project("Other");
    other.databaseID = outside.id;
    other.redisID = cache.id;
    state.setDatabases({outside, cache});
    state.setProjects({blog, other});
    {
        QMDatabaseRow row(outside, state);
        action(row.actionsMenu(), "deleteDatabase")->trigger();
        ASSERT_TRUE(qmtest::runUntil([&] { return row.deleteConfirmation() && row.deleteConfirmation()->isVisible(); }));
        EXPECT_EQ(qmtest::shownText(row.deleteConfirmation()->text()), "Remove \u201cprecious\u201d from Quillmere?");
        child<QPushButton>(row.deleteConfirmation(), "confirmDelete")->click();
    }
    EXPECT_TRUE(fs::exists(elsewhere / "precious.sqlite"));
    EXPECT_EQ(state.databases(), std::vector<QMDatabase>{cache});
    EXPECT_FALSE(stored(blog.id).databaseID);
    EXPECT_FALSE(stored(other.id).databaseID);

    // Deleting the Redis store clears the Redis link of every project; a file
    // in the project folder is deleted.
    auto inProject = qmtest::database("app", T::sqlite);
    inProject.databaseName = (blog.path / "app.sqlite").string();
    qmtest::writeFile(blog.path / "app.sqlite", "data");
    auto third = stored(blog.id);
    third.databaseID = inProject.id;
    third.redisID = cache.id;
    state.setDatabases({cache, inProject});
    state.setProjects({third, stored(other.id)});
    {
        QMDatabaseRow row(cache, state);
        action(row.actionsMenu(), "deleteDatabase")->trigger();
        ASSERT_TRUE(qmtest::runUntil([&] { return row.deleteConfirmation() && row.deleteConfirmation()->isVisible(); }));
        EXPECT_EQ(qmtest::shownText(row.deleteConfirmation()->text()), "Delete \u201ccache\u201d?");
        EXPECT_EQ(qmtest::shownText(row.deleteConfirmation()->informativeText()),
                  "This permanently deletes the Redis database and all of its data. This cannot be undone.");
        child<QPushButton>(row.deleteConfirmation(), "confirmDelete")->click();
    }
    EXPECT_FALSE(stored(blog.id).redisID);
    EXPECT_FALSE(stored(other.id).redisID);
    {
        QMDatabaseRow row(inProject, state);
        action(row.actionsMenu(), "deleteDatabase")->trigger();
        ASSERT_TRUE(qmtest::runUntil([&] { return row.deleteConfirmation() && row.deleteConfirmation()->isVisible(); }));
        EXPECT_NE(row.deleteConfirmation()->informativeText().indexOf(
                      QString::fromStdString((fs::weakly_canonical(blog.path) / "app.sqlite").string())),
                  -1);
        child<QPushButton>(row.deleteConfirmation(), "confirmDelete")->click();
    }
    EXPECT_FALSE(fs::exists(blog.path / "app.sqlite"));
    EXPECT_TRUE(state.databases().empty());
    EXPECT_FALSE(stored(blog.id).databaseID);
}

// ---- Databases tab

TEST_F(DatabaseViewsTest, TheTabShowsTheLinksAndOffersTheRest) {
    auto blog = project("Blog");
    {
        // No links, no databases: only the empty-link row with Provision.
        QMDatabasesTab tab(blog, state, *state.serverViewModel(blog));
        EXPECT_TRUE(child<QWidget>(&tab, "emptyLinkRow"));
        EXPECT_EQ(child<QLabel>(&tab, "noDatabaseLinked")->text(), "No database linked");
        EXPECT_TRUE(child<QPushButton>(&tab, "provisionDatabase"));
        EXPECT_FALSE(child<QPushButton>(&tab, "linkExisting"));
        EXPECT_FALSE(child<QPushButton>(&tab, "newDatabase"));
        EXPECT_TRUE(child<QGroupBox>(&tab, "otherDatabasesSection")->isHidden());
        EXPECT_TRUE(tab.findChildren<QMDatabaseRow*>().isEmpty());
    }

    auto shop = qmtest::database("shop", T::postgresql);
    auto cache = qmtest::database("cache", T::redis);
    auto a = qmtest::database("a", T::mysql);
    auto b = qmtest::database("b", T::sqlite);
    blog.databaseID = shop.id;
    blog.redisID = cache.id;
    state.setDatabases({a, shop, cache, b});
    state.setProjects({blog});
    {
        QMDatabasesTab tab(blog, state, *state.serverViewModel(blog));
        auto rows = tab.findChildren<QMDatabaseRow*>();
        ASSERT_EQ(rows.size(), 2);
        EXPECT_EQ(rows[0]->database().id, shop.id);
        EXPECT_EQ(rows[1]->database().id, cache.id);
        EXPECT_TRUE(child<QPushButton>(&tab, "newDatabase"));
        EXPECT_FALSE(child<QWidget>(&tab, "emptyLinkRow"));
        auto* others = child<QGroupBox>(&tab, "otherDatabasesSection");
        EXPECT_FALSE(others->isHidden());
        EXPECT_EQ(others->title(), "2 other databases");
        EXPECT_EQ(titles(child<QPushButton>(&tab, "linkAnExistingDatabase")->menu()),
                  (QStringList{"a (MySQL)", "b (SQLite)"}));
        child<QPushButton>(&tab, "manageAllDatabases")->click();
        EXPECT_EQ(state.sidebarSelection(), QMSidebarSelection::services());
    }

    // Only a Redis link (and a link to a record that is gone): the empty row
    // comes first, then the Redis row; Redis is not offered for linking.
    blog.databaseID = QMUUID::random();
    state.setProjects({blog});
    QMDatabasesTab tab(blog, state, *state.serverViewModel(blog));
    EXPECT_TRUE(child<QWidget>(&tab, "emptyLinkRow"));
    EXPECT_FALSE(child<QPushButton>(&tab, "newDatabase"));
    ASSERT_EQ(tab.findChildren<QMDatabaseRow*>().size(), 1);
    EXPECT_EQ(tab.findChildren<QMDatabaseRow*>()[0]->database().id, cache.id);
    EXPECT_EQ(child<QGroupBox>(&tab, "otherDatabasesSection")->title(), "3 other databases");
    auto* linkExisting = child<QPushButton>(&tab, "linkExisting");
    ASSERT_TRUE(linkExisting);
    EXPECT_EQ(titles(linkExisting->menu()), (QStringList{"a (MySQL)", "shop (PostgreSQL)", "b (SQLite)"}));

    // Linking follows at once: the row replaces the empty one, one other left.
    linkExisting->menu()->actions()[1]->trigger();
    flushDeletes();
    EXPECT_EQ(stored(blog.id).databaseID, shop.id);
    EXPECT_EQ(stored(blog.id).redisID, cache.id);
    EXPECT_FALSE(child<QWidget>(&tab, "emptyLinkRow"));
    EXPECT_EQ(tab.findChildren<QMDatabaseRow*>().size(), 2);
    EXPECT_EQ(child<QGroupBox>(&tab, "otherDatabasesSection")->title(), "2 other databases");

    // Linking the Redis record from the menu makes it the database link.
    state.setDatabases({a, shop, cache});
    auto onlyRedis = stored(blog.id);
    onlyRedis.databaseID.reset();
    onlyRedis.redisID.reset();
    state.setProjects({onlyRedis});
    flushDeletes();
    EXPECT_EQ(child<QGroupBox>(&tab, "otherDatabasesSection")->title(), "3 other databases");
    auto* menu = child<QPushButton>(&tab, "linkAnExistingDatabase")->menu();
    EXPECT_EQ(titles(menu), (QStringList{"a (MySQL)", "shop (PostgreSQL)", "cache (Redis)"}));
    menu->actions()[2]->trigger();
    flushDeletes();
    EXPECT_EQ(stored(blog.id).databaseID, cache.id);
    EXPECT_FALSE(stored(blog.id).redisID);
    EXPECT_EQ(tab.findChildren<QMDatabaseRow*>()[0]->database().id, cache.id);

    // One other database: singular.
    state.setDatabases({shop, cache});
    flushDeletes();
    EXPECT_EQ(child<QGroupBox>(&tab, "otherDatabasesSection")->title(), "1 other database");
}

TEST_F(DatabaseViewsTest, EachControlRequestsAFreshSheetWithItsLink) {
    auto blog = project("Blog");
    QMDatabasesTab tab(blog, state, *state.serverViewModel(blog));
    tab.show();
    child<QToolButton>(&tab, "newDatabaseToolbarButton")->click();
    auto* first = tab.newDatabaseSheet();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->linksToProject());
    child<QPushButton>(first, "cancel")->click();
    flushDeletes();
    EXPECT_FALSE(tab.newDatabaseSheet());

    child<QPushButton>(&tab, "provisionDatabase")->click();
    ASSERT_TRUE(tab.newDatabaseSheet());
    EXPECT_TRUE(tab.newDatabaseSheet()->linksToProject());
    tab.newDatabaseSheet()->close();
    flushDeletes();

    auto shop = qmtest::database("shop", T::postgresql);
    blog.databaseID = shop.id;
    state.setDatabases({shop});
    state.setProjects({blog});
    flushDeletes();
    child<QPushButton>(&tab, "newDatabase")->click();
    ASSERT_TRUE(tab.newDatabaseSheet());
    EXPECT_FALSE(tab.newDatabaseSheet()->linksToProject());
    EXPECT_FALSE(child<QCheckBox>(tab.newDatabaseSheet(), "linkToProject")->isChecked());
    tab.newDatabaseSheet()->close();
    flushDeletes();
    child<QToolButton>(&tab, "newDatabaseToolbarButton")->click();
    ASSERT_TRUE(tab.newDatabaseSheet());
    EXPECT_FALSE(tab.newDatabaseSheet()->linksToProject());
    tab.newDatabaseSheet()->close();
}

// ---- New database sheet

TEST_F(DatabaseViewsTest, TheSheetDerivesNamesAndCredentials) {
    EXPECT_EQ(QMNewDatabaseSheet::standaloneName("My App!", T::postgresql), "my_app_");
    EXPECT_EQ(QMNewDatabaseSheet::standaloneName("", T::postgresql), "postgresql");
    EXPECT_EQ(QMNewDatabaseSheet::standaloneName("Orders DB", T::mysql), "orders_db");
    EXPECT_EQ(QMNewDatabaseSheet::standaloneName("Caf\u00e9", T::mysql), "caf_");

    auto existing = qmtest::database("blog", T::postgresql);
    auto orders = qmtest::database("Orders_DB", T::postgresql);
    state.setDatabases({existing, orders});
    auto blog = project("Blog");

    QMNewDatabaseSheet linked(state, blog, true);
    EXPECT_TRUE(linked.linksToProject());
    EXPECT_EQ(linked.linkedDBName(), "blog_2");
    EXPECT_EQ(child<QLabel>(&linked, "derivedName")->text(), "blog_2");
    EXPECT_FALSE(child<QLabel>(&linked, "derivedName")->isHidden());
    EXPECT_FALSE(child<QLineEdit>(&linked, "databaseNameField")->isVisibleTo(&linked));
    auto* type = child<QComboBox>(&linked, "databaseType");
    EXPECT_EQ(type->count(), 4);
    type->setCurrentIndex(3);
    EXPECT_EQ(linked.linkedDBName(), "blog_redis");
    EXPECT_TRUE(child<QLineEdit>(&linked, "usernameField")->isHidden());
    EXPECT_EQ(linked.resolvedUsername(), std::nullopt);

    // Standalone: the duplicate warning compares the derived name within the
    // engine, and blocks Add until it changes.
    QMNewDatabaseSheet standalone(state, blog, false);
    auto* link = child<QCheckBox>(&standalone, "linkToProject");
    EXPECT_EQ(link->text(), "Link to Blog");
    EXPECT_FALSE(link->isChecked());
    EXPECT_EQ(QAccessible::queryAccessibleInterface(child<QLineEdit>(&standalone, "databaseNameField"))
                  ->text(QAccessible::Name),
              "Name");
    child<QLineEdit>(&standalone, "databaseNameField")->setText("Orders DB");
    EXPECT_TRUE(standalone.pendingDBExists());
    EXPECT_FALSE(child<QLabel>(&standalone, "duplicateWarning")->isHidden());
    EXPECT_EQ(child<QLabel>(&standalone, "duplicateWarning")->text(),
              "\u26a0 A PostgreSQL database named \u201corders_db\u201d already exists.");
    EXPECT_FALSE(child<QPushButton>(&standalone, "add")->isEnabled());
    child<QComboBox>(&standalone, "databaseType")->setCurrentIndex(1);
    EXPECT_FALSE(standalone.pendingDBExists());
    EXPECT_TRUE(child<QPushButton>(&standalone, "add")->isEnabled());
    EXPECT_EQ(standalone.resolvedUsername(), std::optional<std::string>("quillmere"));
    EXPECT_EQ(standalone.resolvedPassword(), std::nullopt);
    child<QLineEdit>(&standalone, "passwordField")->setText("pw");
    EXPECT_EQ(standalone.resolvedPassword(), std::optional<std::string>("pw"));
    link->setChecked(true);
    EXPECT_FALSE(child<QLineEdit>(&standalone, "databaseNameField")->isVisibleTo(&standalone));

    // Without a project there is no link toggle.
    QMNewDatabaseSheet services(state, std::nullopt, true);
    EXPECT_FALSE(child<QCheckBox>(&services, "linkToProject"));
    EXPECT_FALSE(services.linksToProject());
}

TEST_F(DatabaseViewsTest, AnEngineThatIsNotInstalledAndNotInTheCatalogueIsRefused) {
    QMDatabaseViewModel databases;
    state.setDatabaseViewModel(&databases);
    auto* sheet = new QMNewDatabaseSheet(state, std::nullopt, false);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->show();
    QPointer<QMNewDatabaseSheet> guard = sheet;
    child<QComboBox>(sheet, "databaseType")->setCurrentIndex(1);
    child<QPushButton>(sheet, "add")->click();
    EXPECT_FALSE(child<QPushButton>(sheet, "cancel")->isEnabled());
    ASSERT_TRUE(qmtest::runUntil([&] { return !sheet->isAdding(); }, 30s));
    ASSERT_TRUE(guard);
    EXPECT_EQ(sheet->addError(), std::optional<std::string>("MySQL isn\u2019t installed. Install it from Services in the sidebar."));
    EXPECT_EQ(child<QLabel>(sheet, "addError")->text(),
              "\u26a0 MySQL isn\u2019t installed. Install it from Services in the sidebar.");
    EXPECT_TRUE(child<QPushButton>(sheet, "cancel")->isEnabled());
    EXPECT_TRUE(state.databases().empty());
    sheet->close();
    state.setDatabaseViewModel(nullptr);
}

namespace {

// Adds through a sheet on screen and waits until it has finished; answers the
// sheet while it is still open (none once it closed itself).
QPointer<QMNewDatabaseSheet> addThrough(QMNewDatabaseSheet* sheet) {
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->show();
    QPointer<QMNewDatabaseSheet> guard = sheet;
    child<QPushButton>(sheet, "add")->click();
    EXPECT_TRUE(qmtest::runUntil([&] { return !guard || !guard->isAdding(); }, 30s));
    flushDeletes();
    return guard;
}

}  // namespace

TEST_F(DatabaseViewsTest, WithTheServicesRunHereTheSheetHandsTheDatabaseToThem) {
    // The default mode: the window runs the services itself, through the
    // same commands as the daemon's.
    auto backend = std::make_shared<QMFakeBackend>(QMAppBackend::Form::inProcess);
    auto blog = project("Blog");
    backend->status.projects = {blog};
    qmtest::runOnGui(state.connectToDaemon(backend));
    QMDatabaseViewModel databases;
    state.setDatabaseViewModel(&databases);
    backend->answer = [&](const QMDaemonCommand& command) {
        if (std::holds_alternative<QMDaemonCommand::CreateDatabase>(command.value))
            return QMDaemonResult::database(qmtest::database("notes", T::sqlite));
        return QMDaemonResult::project(blog);
    };

    for (bool linking : {true, false}) {
        SCOPED_TRACE(linking ? "linked" : "standalone");
        auto* sheet = new QMNewDatabaseSheet(state, blog, linking);
        child<QComboBox>(sheet, "databaseType")->setCurrentIndex(2);  // SQLite
        if (!linking) child<QLineEdit>(sheet, "databaseNameField")->setText("notes");
        auto open = addThrough(sheet);
        EXPECT_FALSE(open) << (open && open->addError() ? *open->addError() : std::string("still open"));
        if (open) open->close();
    }
    auto provisioned = backend->sentOf<QMDaemonCommand::ProvisionDatabase>();
    ASSERT_EQ(provisioned.size(), 1u);
    EXPECT_EQ(provisioned[0].projectID, blog.id);
    EXPECT_EQ(provisioned[0].type, T::sqlite);
    auto created = backend->sentOf<QMDaemonCommand::CreateDatabase>();
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].name, "notes");
    state.setDatabaseViewModel(nullptr);
}

TEST_F(DatabaseViewsTest, AFailedLinkedProvisioningLeavesNoLinkBehind) {
    // No owner of the services: the sheet provisions through the model, and
    // SQLite files cannot be made where a file sits in place of their folder.
    QMDatabaseViewModel databases;
    state.setDatabaseViewModel(&databases);
    qmtest::writeFile(QMSupportDirectory::url() / "sqlite", "not a folder");
    auto blog = project("Blog");
    state.setProjects({blog});

    auto* sheet = new QMNewDatabaseSheet(state, blog, true);
    child<QComboBox>(sheet, "databaseType")->setCurrentIndex(2);  // SQLite
    auto open = addThrough(sheet);
    ASSERT_TRUE(open) << "the sheet closed as if the database had been made";
    ASSERT_TRUE(open->addError());
    EXPECT_FALSE(child<QLabel>(open, "addError")->isHidden());
    EXPECT_FALSE(stored(blog.id).databaseID) << "the project points at a database that was never made";
    EXPECT_TRUE(state.databases().empty());

    // Once the folder can be made, the same sheet adds it and links it.
    std::filesystem::remove(QMSupportDirectory::url() / "sqlite");
    child<QPushButton>(open, "add")->click();
    ASSERT_TRUE(qmtest::runUntil([&] { return !open || !open->isAdding(); }, 30s));
    flushDeletes();
    EXPECT_FALSE(open);
    ASSERT_EQ(state.databases().size(), 1u);
    EXPECT_EQ(stored(blog.id).databaseID, state.databases()[0].id);
    EXPECT_EQ(state.databases()[0].status, S::running);
    state.setDatabaseViewModel(nullptr);
}

namespace {

// An owner of the services whose answer to the provisioning waits until the
// test lets it through.
class HeldBackend final : public QMAppBackend {
public:
    Form form() const override { return Form::inProcess; }
    qm::async<QMDaemonResult> send(QMDaemonCommand command) override {
        if (std::holds_alternative<QMDaemonCommand::Status>(command.value)) co_return QMDaemonResult::status(status);
        ++held;
        co_await gate->wait();
        co_return QMDaemonResult::database(qmtest::database("notes", T::sqlite));
    }
    qm::async<std::shared_ptr<QMEventStream>> events() override { co_return stream; }
    qm::async<void> disconnect() override {
        stream->finish();
        co_return;
    }
    QMFullStatus status;
    int held = 0;
    std::shared_ptr<QMOneShot<void>> gate = std::make_shared<QMOneShot<void>>();
    std::shared_ptr<QMEventStream> stream = std::make_shared<QMEventStream>();
};

}  // namespace

TEST_F(DatabaseViewsTest, QuitEndsTheProgramWhileTheSheetIsAdding) {
    auto backend = std::make_shared<HeldBackend>();
    qmtest::runOnGui(state.connectToDaemon(backend));
    QWidget window;
    window.show();
    auto* sheet = QMNewDatabaseSheet::present(&window, state, std::nullopt, true);
    QPointer<QMNewDatabaseSheet> guard = sheet;
    child<QComboBox>(sheet, "databaseType")->setCurrentIndex(2);  // SQLite
    child<QPushButton>(sheet, "add")->click();
    ASSERT_TRUE(qmtest::runUntil([&] { return backend->held == 1; }));
    // While it adds, the sheet refuses to be dismissed.
    sheet->reject();
    ASSERT_TRUE(sheet->isVisible());

    // The program's quit ends the sheet and the event loop all the same; a
    // quit that did not would leave the loop running until the time runs out.
    const bool quitsOnLastWindow = QApplication::quitOnLastWindowClosed();
    QApplication::setQuitOnLastWindowClosed(false);
    QTimer::singleShot(0, [] { QMQuit::now(); });
    QTimer timeLimit;
    timeLimit.setSingleShot(true);
    QObject::connect(&timeLimit, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    timeLimit.start(10000);
    const int status = QApplication::exec();
    QApplication::setQuitOnLastWindowClosed(quitsOnLastWindow);
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(guard && guard->isVisible());

    // The add it cut short still comes to its end.
    backend->gate->succeed();
    EXPECT_TRUE(qmtest::runUntil([&] { return !guard || !guard->isAdding(); }));
    flushDeletes();
}
