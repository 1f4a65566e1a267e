// The sidebar's sheets, offscreen: the remove sheet's texts in their singular
// and plural forms (every store "drop" removes is named, the Redis store
// included), the rename sheet's name rule and its failures, and the group sheet.

#include "Services/Projects/Scaffold/QMProjectScaffold.hpp"
#include "ViewModels/Notices/QMNoticeCenter.hpp"
#include "Views/Sidebar/QMProjectGroupSheet.hpp"
#include "Views/Sidebar/QMRemoveProjectSheet.hpp"
#include "Views/Sidebar/QMRenameProjectSheet.hpp"

#include "QMAppTestSupport.hpp"
#include "QMFakeBackend.hpp"
#include "QMMemoryPreferenceStore.hpp"
#include "../../ViewModels/QMAppViewModelTestSupport.hpp"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <fstream>

namespace {

namespace fs = std::filesystem;

QString labelText(QWidget& sheet, const char* name) {
    auto* label = sheet.findChild<QLabel*>(QString::fromLatin1(name));
    return label ? label->text() : QStringLiteral("<none>");
}

}  // namespace

TEST(QMSidebarSheetsUITests, RemoveSheetNamesEveryStoreInSingularAndPlural) {
    qmtest::AppStateFixture f;
    auto shop = qmtest::database("shop", QMDatabaseType::postgresql);
    shop.databaseName = "shop_dev";
    auto blog = qmtest::database("blog", QMDatabaseType::mysql);
    auto cache = qmtest::database("cache", QMDatabaseType::redis);
    f.model->setDatabases({shop, blog, cache});
    // The folder is always "/home/dev/" plus the name, and the rows below expect exactly that path
    // as the trash detail of a single project. The paths are only shown here, since no case
    // presses the confirm button.
    auto p = [&](const std::string& name, std::optional<QMUUID> db, std::optional<QMUUID> redis) {
        auto project = qmtest::project(name, 8080, "/home/dev/" + name);
        project.databaseID = db;
        project.redisID = redis;
        return project;
    };
    auto plain = p("plain", {}, {});
    auto withShop = p("api", shop.id, {});
    auto withBlog = p("blog", blog.id, {});
    auto redisOnly = p("queue", {}, cache.id);
    auto both = p("store", shop.id, cache.id);
    auto alsoShop = p("admin", shop.id, {});
    struct Case {
        const char* what;
        std::vector<QMProject> projects;
        QString title, description, drop, dropDetail, trash, trashDetail, button;
        bool list;
    };
    // Shared by the rows with a single project; the plural rows spell their text out because the
    // count and "projects" differ.
    const QString one = "Removes 1 project from Quillmere. By default nothing on disk is deleted \u2014 the options below "
                        "are permanent.";
    // Three wordings are covered. One project with one store gets its kind and quoted name, where
    // databaseName wins over name: shop shows "shop_dev", while blog has none and shows "blog".
    // One project with two stores gets a count and a plain list. Several projects get the counted
    // form even for a single store, hence "Drop 1 database" beside "their data". Stores are
    // counted per project, so api and admin on the same database give 2 and list the name twice.
    const Case cases[] = {
        {"no database", {plain}, "Remove plain?", one, "<none>", "<none>", "Move project folder to Trash",
         "/home/dev/plain", "Remove", false},
        {"a named database", {withShop}, "Remove api?", one, "Drop the PostgreSQL database",
         "\u201Cshop_dev\u201D \u2014 deletes its data permanently", "Move project folder to Trash", "/home/dev/api",
         "Remove", false},
        {"a database without its own name", {withBlog}, "Remove blog?", one, "Drop the MySQL database",
         "\u201Cblog\u201D \u2014 deletes its data permanently", "Move project folder to Trash", "/home/dev/blog",
         "Remove", false},
        {"only a Redis store", {redisOnly}, "Remove queue?", one, "Drop the Redis database",
         "\u201Ccache\u201D \u2014 deletes its data permanently", "Move project folder to Trash", "/home/dev/queue",
         "Remove", false},
        {"a database and a Redis store", {both}, "Remove store?", one, "Drop 2 databases",
         "shop_dev, cache \u2014 deletes their data permanently", "Move project folder to Trash", "/home/dev/store",
         "Remove", false},
        {"three projects, one database", {plain, withBlog, p("third", {}, {})}, "Remove 3 projects?",
         "Removes 3 projects from Quillmere. By default nothing on disk is deleted \u2014 the options below are "
         "permanent.",
         "Drop 1 database", "blog \u2014 deletes their data permanently", "Move 3 project folders to Trash",
         "plain, blog, third", "Remove 3 Projects", true},
        {"two projects on one database", {withShop, alsoShop}, "Remove 2 projects?",
         "Removes 2 projects from Quillmere. By default nothing on disk is deleted \u2014 the options below are "
         "permanent.",
         "Drop 2 databases", "shop_dev, shop_dev \u2014 deletes their data permanently",
         "Move 2 project folders to Trash", "api, admin", "Remove 2 Projects", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QMRemoveProjectSheet sheet(c.projects, *f.model);
        EXPECT_EQ(labelText(sheet, "sheetTitle"), c.title);
        EXPECT_EQ(labelText(sheet, "sheetDetail"), c.description);
        // The drop toggle is null when no project has a store, so it is mapped to the same marker
        // labelText uses. The trash toggle is read without a check because each case expects it.
        EXPECT_EQ(sheet.dropToggle() ? sheet.dropToggle()->text() : QStringLiteral("<none>"), c.drop);
        EXPECT_EQ(labelText(sheet, "dropDatabaseToggleDetail"), c.dropDetail);
        EXPECT_EQ(sheet.trashToggle()->text(), c.trash);
        // The folder detail is compared through the tooltip, after shownText, and not through the
        // label's own text.
        EXPECT_EQ(qmtest::shownText(sheet.findChild<QLabel*>("trashFolderToggleDetail")->toolTip()), c.trashDetail);
        EXPECT_EQ(sheet.confirmButton()->text(), c.button);
        EXPECT_EQ(sheet.cancelButton()->text(), "Cancel");
        // The list widget must exist only when several projects are removed; a single one is
        // already named in the title.
        EXPECT_EQ(sheet.findChild<QWidget*>("projectList") != nullptr, c.list);
        // Deleting the folder has to be opted into, which is what the description's "By default
        // nothing on disk is deleted" promises.
        EXPECT_FALSE(sheet.trashToggle()->isChecked());
    }
}

TEST(QMSidebarSheetsUITests, RemovingSendsTheChoicesAndARefusalAfterTheSheetBecomesANotice) {
    qmtest::AppStateFixture f;
    auto cache = qmtest::database("cache", QMDatabaseType::redis);
    auto project = qmtest::project("queue", 8080, f.state / "queue");
    project.redisID = cache.id;
    auto backend = std::make_shared<QMFakeBackend>();
    backend->status.projects = {project};
    backend->status.databases = {cache};
    // Only the removal is refused. Every other command succeeds, so connecting works and the one
    // failure that can appear comes from the sheet's request.
    backend->answer = [](const QMDaemonCommand& command) {
        if (std::holds_alternative<QMDaemonCommand::RemoveProject>(command.value))
            return QMDaemonResult::failure(QMDaemonError::operationFailed("The daemon is busy."));
        return QMDaemonResult::ok();
    };
    qmtest::runOnGui(f.model->connectToDaemon(backend));

    QMRemoveProjectSheet sheet({project}, *f.model);
    // Only one of the two options is switched on, so a mix-up of dropDatabase and trashFolder in
    // the command would show in the checks below.
    sheet.dropToggle()->setChecked(true);
    sheet.confirmButton()->click();
    // The click only starts the removal and the refusal arrives later. The wait is an ASSERT
    // because the optional is dereferenced further down.
    ASSERT_TRUE(qmtest::runUntil([&] { return f.model->projectOperationFailure().has_value(); }));
    auto sent = backend->sentOf<QMDaemonCommand::RemoveProject>();
    // Exactly one command may go out for one project; the size is asserted before sent[0] is read.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].dropDatabase);
    EXPECT_FALSE(sent[0].trashFolder);
    EXPECT_EQ(f.model->projectOperationFailure()->title, "Couldn\u2019t remove queue.");
    EXPECT_EQ(f.model->projectOperationFailure()->message, "The daemon is busy.");

    qmtest::MemoryPreferenceStore defaults;
    QMNoticeCenter center(defaults);
    // The three null arguments leave the app state as the only source passed in, which is enough
    // for a failed project operation.
    auto notices = center.notices(*f.model, nullptr, nullptr, nullptr);
    // rfind with position 0 is a "starts with" test: only the prefix of the id is fixed here, and
    // whatever follows it is left open.
    auto found = std::find_if(notices.begin(), notices.end(),
                              [](const QMNotice& n) { return n.id.rfind("projects.operationFailed.", 0) == 0; });
    ASSERT_NE(found, notices.end());
    EXPECT_EQ(found->title, "Couldn\u2019t remove queue.");
    // Dismissing must come before the list is fetched again, because the assignment to notices
    // invalidates the iterator found.
    center.dismiss(*found);
    notices = center.notices(*f.model, nullptr, nullptr, nullptr);
    EXPECT_TRUE(std::none_of(notices.begin(), notices.end(),
                             [](const QMNotice& n) { return n.id.rfind("projects.operationFailed.", 0) == 0; }));
}

TEST(QMSidebarSheetsUITests, RenameSheetChecksTheNameAtEveryKeystroke) {
    qmtest::AppStateFixture f;
    fs::create_directories(f.state / "shop");
    // "taken" is a folder beside the project's own that no project in the model uses, so only a
    // look at the disk can reject that name.
    fs::create_directories(f.state / "taken");
    auto shop = qmtest::project("shop", 8080, f.state / "shop");
    // The capital B matters: typing "blog" must still collide with "Blog", so the comparison of
    // project names ignores case. Its folder "elsewhere" is not created, which keeps the folder
    // rule out of that case.
    auto blog = qmtest::project("Blog", 8081, f.state / "elsewhere");
    f.model->setProjects({shop, blog});
    QMRenameProjectSheet sheet(shop, *f.model);
    sheet.show();
    EXPECT_EQ(labelText(sheet, "sheetTitle"), "Rename shop");
    EXPECT_EQ(sheet.nameField()->text(), "shop");
    // Starts with the closing quotation mark; each row puts the opening mark and the name as
    // displayed in front of it.
    const std::string invalidTail = "\u201D can't be used as a project name. Use a plain folder name without slashes "
                                    "or control characters.";
    struct Case {
        std::string typed;
        bool enabled;
        std::string warning;
    };
    // An unchanged or blank name disables the button silently, also after trimming: "  shop\t"
    // counts as "shop". A collision or an invalid name disables it with a warning, in which each
    // control character appears as U+FFFD. The NUL row passes the length 5 (n, u, l, NUL, x)
    // because a plain literal would end at the NUL. Inner spaces, accents and quotation marks are
    // allowed.
    const Case cases[] = {
        {"shop", false, ""},
        {"  shop\t", false, ""},
        {"", false, ""},
        {"   ", false, ""},
        {"blog", false, "Another project already uses this name."},
        {"taken", false, "A folder named \u201Ctaken\u201D already exists there."},
        {".", false, "\u201C." + invalidTail},
        {"..", false, "\u201C.." + invalidTail},
        {"a/b", false, "\u201Ca/b" + invalidTail},
        {"two\nlines", false, "\u201Ctwo\uFFFDlines" + invalidTail},
        {"tab\there", false, "\u201Ctab\uFFFDhere" + invalidTail},
        {std::string("nul\0x", 5), false, "\u201Cnul\uFFFDx" + invalidTail},
        {"  Shop 2  ", true, ""},
        {"caf\u00E9 \"quoted\"", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        // One sheet serves all rows, so each text must also undo the previous result: the valid "
        // Shop 2  " follows a rejected name and has to clear its warning.
        sheet.nameField()->setText(QString::fromStdString(c.typed));
        EXPECT_EQ(sheet.confirmButton()->isEnabled(), c.enabled);
        EXPECT_EQ(sheet.warningText().value_or(""), c.warning);
        // isVisibleTo asks whether the warning would show inside the sheet, regardless of whether
        // the sheet itself is on screen.
        EXPECT_EQ(sheet.warning()->isVisibleTo(&sheet), !c.warning.empty());
    }
}

TEST(QMSidebarSheetsUITests, RenamingMovesTheFolderAndEscapesThePackageName) {
    qmtest::AppStateFixture f;
    auto folder = f.state / "hello";
    // Works on a copy, since the rename moves the folder and rewrites its manifest; the shared
    // fixture has to stay as it is for other tests.
    fs::copy(qmtest::fixturesDir() / "projects/hello-vapor", folder, fs::copy_options::recursive);
    auto project = qmtest::project("hello", 8080, folder);
    f.model->setProjects({project});
    QMRenameProjectSheet sheet(project, *f.model);
    sheet.show();
    // Quotation marks are legal in a folder name but end a Swift string literal, so this name
    // tells raw use on disk from escaped use in the manifest.
    sheet.nameField()->setText("my \"app\"");
    ASSERT_TRUE(sheet.confirmButton()->isEnabled());
    sheet.confirmButton()->click();
    // The sheet hides itself only once the rename has succeeded, so its visibility signals the end
    // of the work.
    ASSERT_TRUE(qmtest::runUntil([&] { return !sheet.isVisible(); }));
    ASSERT_TRUE(fs::exists(f.state / "my \"app\"" / "Package.swift"));
    std::ifstream manifest(f.state / "my \"app\"" / "Package.swift");
    std::string text((std::istreambuf_iterator<char>(manifest)), {});
    // The manifest must contain name: "my \"app\"" with the backslashes, while the folder and the
    // model keep the name without them.
    EXPECT_NE(text.find("name: \"my \\\"app\\\"\""), std::string::npos) << text;
    EXPECT_EQ(f.model->projects()[0].name, "my \"app\"");

    // The state refuses a name that is not one folder name, whoever asks.
    EXPECT_THROW(qmtest::runOnGui(f.model->renameProject(f.model->projects()[0], "../outside")), QMScaffoldError);
    // The name "../outside" would lead out of the parent folder. It is handed to the model
    // directly, past the sheet's check, and the folder must still be where it was after the
    // refusal.
    EXPECT_TRUE(fs::exists(f.state / "my \"app\""));
}

TEST(QMSidebarSheetsUITests, AFailedRenameStaysInTheSheetOrBecomesANoticeOnceItClosed) {
    qmtest::AppStateFixture f;
    fs::create_directories(f.state / "shop");
    auto shop = qmtest::project("shop", 8080, f.state / "shop");
    auto backend = std::make_shared<QMFakeBackend>();
    backend->status.projects = {shop};
    // The backend refuses each rename, and both halves of the test use this same refusal: first
    // with the sheet open, then with it gone.
    backend->answer = [](const QMDaemonCommand& command) {
        if (std::holds_alternative<QMDaemonCommand::RenameProject>(command.value))
            return QMDaemonResult::failure(QMDaemonError::operationFailed("Couldn't move the project folder."));
        return QMDaemonResult::ok();
    };
    qmtest::runOnGui(f.model->connectToDaemon(backend));

    QMRenameProjectSheet sheet(shop, *f.model);
    sheet.show();
    sheet.nameField()->setText("store");
    sheet.confirmButton()->click();
    // An empty error label means no failure has arrived yet, so the wait ends with the text of the
    // first one.
    ASSERT_TRUE(qmtest::runUntil([&] { return !sheet.error()->text().isEmpty(); }));
    EXPECT_EQ(sheet.error()->text(), "Couldn't move the project folder.");
    EXPECT_TRUE(sheet.isVisible());
    // After a failure the sheet stays usable: it is open, keeps the typed name and lets the user
    // confirm again.
    EXPECT_TRUE(sheet.confirmButton()->isEnabled());
    EXPECT_EQ(sheet.nameField()->text(), "store");
    // An open sheet shows the failure itself, so the model must not record it too, or the user
    // would be told twice.
    EXPECT_FALSE(f.model->projectOperationFailure().has_value());

    // Cancel while it runs: the rename goes on, and its failure is a notice.
    std::vector<QMTask> kept;
    // Allocated on the heap because this sheet is deleted while its rename is still under way.
    auto* closing = new QMRenameProjectSheet(shop, *f.model);
    // The sheet hands its running task to this keeper, and the vector outlives the sheet, so
    // deleting the sheet does not end the rename.
    closing->setTaskKeeper([&kept](QMTask task) { kept.push_back(std::move(task)); });
    closing->show();
    closing->nameField()->setText("market");
    // Confirm, cancel and delete follow each other without a wait in between. The failure
    // therefore arrives when no sheet is left to show it.
    closing->confirmButton()->click();
    closing->cancelButton()->click();
    delete closing;
    ASSERT_TRUE(qmtest::runUntil([&] { return f.model->projectOperationFailure().has_value(); }));
    // The message is the one the open sheet showed; the title is added because a notice has to say
    // by itself which project was meant.
    EXPECT_EQ(f.model->projectOperationFailure()->title, "Couldn\u2019t rename shop.");
    EXPECT_EQ(f.model->projectOperationFailure()->message, "Couldn't move the project folder.");
}

TEST(QMSidebarSheetsUITests, GroupSheetCleansTheNameAndCommitsOnce) {
    struct Case {
        std::optional<QMProjectGroup> group;
        QString title, button, start;
        bool enabledAtStart;
    };
    QMProjectGroup existing;
    existing.id = QMUUID::random();
    existing.name = "Clients";
    // No group means creating one, a group means renaming it. Unlike the project's rename sheet,
    // the unchanged name "Clients" may be confirmed at once.
    const Case cases[] = {{std::nullopt, "New Group", "Create", "", false}, {existing, "Rename Group", "Rename", "Clients", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title.toStdString());
        std::vector<std::string> commits;
        // Collects the names in a vector rather than a flag, so a second commit would show up as a
        // second entry.
        QMProjectGroupSheet sheet(c.group, [&](const std::string& name) { commits.push_back(name); });
        sheet.show();
        EXPECT_EQ(labelText(sheet, "sheetTitle"), c.title);
        EXPECT_EQ(sheet.confirmButton()->text(), c.button);
        EXPECT_EQ(sheet.nameField()->text(), c.start);
        EXPECT_EQ(sheet.confirmButton()->isEnabled(), c.enabledAtStart);
        sheet.nameField()->setText("  \n ");
        EXPECT_FALSE(sheet.confirmButton()->isEnabled());
        // Calls commit directly, past the disabled button, to show that it checks the name itself:
        // nothing is reported and the sheet stays open.
        sheet.commit();
        EXPECT_TRUE(commits.empty());
        EXPECT_TRUE(sheet.isVisible());
        sheet.nameField()->setText("  Side work \n");
        sheet.confirmButton()->click();
        // The click has already committed and closed the sheet, so this second call must add
        // nothing. The name arrives trimmed at both ends, with its inner space kept.
        sheet.commit();
        EXPECT_EQ(commits, std::vector<std::string>{"Side work"});
        EXPECT_FALSE(sheet.isVisible());
    }
    // Cancel never commits.
    bool committed = false;
    QMProjectGroupSheet sheet(existing, [&](const std::string&) { committed = true; });
    sheet.show();
    sheet.cancelButton()->click();
    EXPECT_FALSE(committed);
}
