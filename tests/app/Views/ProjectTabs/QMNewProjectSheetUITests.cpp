// The new-project sheet, offscreen: what it derives from the typed name and the
// settings (warnings, the location, the .test address, the default port and
// engine, the switches' side effects), and its creation run: against the real
// quillmered (a project made, a SQLite database linked, a daemon refusal that
// leaves the sheet open, names that are refused before anything is made), with
// a stand-in owner for the whole sequence and its failures, with the engine
// catalogue for the install failures, and without an owner of the services.

#include "Services/Backend/QMInProcessBackend.hpp"
#include "ViewModels/Databases/QMDatabaseViewModel.hpp"
#include "ViewModels/Services/QMServiceViewModel.hpp"
#include "Views/ProjectTabs/QMNewProjectSheet.hpp"

#include "QMFakeBackend.hpp"
#include "QMProjectSheetTestSupport.hpp"
#include "QMMemoryPreferenceStore.hpp"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using qmtest::shown;

QString text(const QWidget* sheet, const char* name) { return qmtest::labelText(sheet, name); }

// The status texts of one run, in order.
struct Statuses {
    // A cleared status sends the signal too but leaves no entry here, so the end of a run adds
    // nothing and the list can be compared with the steps alone.
    std::vector<std::string> seen;
    // The connection holds the address of this object, so it must stay where it was built and live
    // for as long as the sheet still changes its status. Build it before Create is pressed, or the
    // first message is missed.
    explicit Statuses(QMNewProjectSheet& sheet) {
        QObject::connect(&sheet, &QMNewProjectSheet::statusMessageChanged, &sheet, [this, &sheet] {
            if (sheet.statusMessage()) seen.push_back(*sheet.statusMessage());
        });
    }
};

// A run has ended when the sheet is no longer creating.
bool finishes(QMNewProjectSheet& sheet, std::chrono::milliseconds timeout = 30s) {
    // This is true at once when no run is going, so call it after Create was pressed. It tells
    // that the run ended, not that it succeeded: a refusal ends a run as well, and the caller has
    // to look at errorMessage() and result().
    return qmtest::runUntil([&] { return !sheet.isCreating(); }, timeout);
}

const std::string invalidHostText(const std::string& host) {
    // The host goes in exactly as given, so the caller passes the full name with its .test ending.
    return "Invalid hostname: " + host +
           ". Use lowercase letters, digits and hyphens, with dots between labels, ending in .test \u2014 e.g. "
           "myapp.test or api.myapp.test.";
}

// The application state without an owner of the services, its database
// model, and the settings of a sheet that makes projects in a scratch folder.
struct Ownerless {
    // The tests take these fields apart with a structured binding, which goes by position: a field
    // added or moved here has to be added or moved in each of those bindings too.
    qmtest::AppStateFixture f;
    QMDatabaseViewModel databases;
    qmtest::TempDir parent{"qm-new-project"};
    qmtest::MemoryPreferenceStore settings;
    Ownerless() {
        // The model is handed the address of a member, so an Ownerless is used where it was built;
        // the tests bind to it by reference and do not copy it.
        f.model->setDatabaseViewModel(&databases);
        settings.set(parent.path().string(), QMNewProjectSheet::lastProjectDirectoryKey);
    }
};

}  // namespace

TEST(QMNewProjectSheetUITests, WhatTheSheetDerivesFromTheNameAndTheSettings) {
    qmtest::AppStateFixture f;
    // The known project lies outside the parent folder, so typing its name in another case sets
    // off the name warning alone and not the folder warning as well.
    f.model->setProjects({qmtest::project("Shop", 8080, f.state / "elsewhere" / "Shop")});
    qmtest::TempDir parent("qm-new-project");
    // This is the reverse case: a folder that no project uses, which sets off the folder warning
    // alone.
    fs::create_directories(parent / "taken");
    qmtest::MemoryPreferenceStore settings;
    settings.set(parent.path().string(), QMNewProjectSheet::lastProjectDirectoryKey);
    QMNewProjectSheet sheet(*f.model, nullptr, settings);
    // Each path expected below is built on this folder, so the test stops here if the sheet did
    // not take it from the settings.
    ASSERT_EQ(sheet.parentDirectory(), parent.path());

    struct Case {
        const char* typed;
        bool canCreate, nameWarning, folderWarning, nameRule;
        QString resolved;
    };
    // The name is joined as it stands, without normalising: ".." gives the parent path followed by
    // "..", not the folder above it.
    const auto in = [&](const std::string& name) { return QString::fromStdString((parent.path() / name).string()); };
    // A blank name gives no warning, yet it cannot be created and resolves to the parent folder
    // itself. Outer spaces are dropped, as "  My App  " becomes "My App", while a refused name
    // still shows the path it would have had. In the last row the escape ends at the n because
    // that is no hex digit; a letter from a to f there would be read as part of the character's
    // number.
    const Case cases[] = {
        {"", false, false, false, false, QString::fromStdString(parent.path().string())},
        {"   \t", false, false, false, false, QString::fromStdString(parent.path().string())},
        {"  My App  ", true, false, false, false, in("My App")},
        {"sHOP", false, true, false, false, in("sHOP")},
        {"taken", false, false, true, false, in("taken")},
        {".", false, false, false, true, in(".")},
        {"..", false, false, false, true, in("..")},
        {"a/b", false, false, false, true, in("a/b")},
        {"tab\x01name", false, false, false, true, in("tab\x01name")},
    };
    // One sheet goes through all the cases in turn, so each case also checks that the warnings of
    // the one before have gone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        sheet.nameField()->setText(QString::fromUtf8(c.typed));
        EXPECT_EQ(sheet.canCreate(), c.canCreate);
        EXPECT_EQ(sheet.createButton()->isEnabled(), c.canCreate);
        EXPECT_EQ(shown(&sheet, "nameInUseWarning"), c.nameWarning);
        EXPECT_EQ(shown(&sheet, "folderExistsWarning"), c.folderWarning);
        EXPECT_EQ(shown(&sheet, "nameRuleWarning"), c.nameRule);
        EXPECT_EQ(sheet.resolvedPath(), c.resolved);
    }
    // The warning quotes the name as typed, "shop", and not the spelling of the project it clashes
    // with, "Shop".
    sheet.nameField()->setText("shop");
    EXPECT_EQ(text(&sheet, "nameInUseWarningText"), "A project named \u201Cshop\u201D already exists. Names must be unique.");
    sheet.nameField()->setText("a/b");
    EXPECT_EQ(text(&sheet, "nameRuleWarningText"),
              "\u201Ca/b\u201D can't be used as a project name. Use a plain folder name without slashes or control "
              "characters.");
    sheet.nameField()->setText("fine");
    // The name "fine" is good by itself, so it is the lack of a location that keeps Create
    // disabled here.
    sheet.setParentDirectory(std::nullopt);
    EXPECT_EQ(sheet.resolvedPath(), "No location selected");
    EXPECT_FALSE(sheet.createButton()->isEnabled());

    // The .test address, built from the name as typed.
    const std::pair<const char*, const char*> hosts[] = {
        {"My App!", "my-app.test"}, {"Caf\u00e9", "caf.test"}, {"--", "app.test"}, {"A  B", "a-b.test"},
        {"  Shop  ", "shop.test"},  {"\u00c9cole 42", "cole-42.test"},
    };
    // These pairs fix the rule: letters become lower case, a run of other characters becomes one
    // hyphen, and hyphens at either end fall away. "My App!" gives my-app, the two spaces in "A
    // B" give one hyphen, and an accented letter is not turned into its plain form, so "Café"
    // gives caf. When nothing is left, as with "--", the label is app.
    for (const auto& [typed, host] : hosts)
        EXPECT_EQ(QMNewProjectSheet::domainHostname(QString::fromUtf8(typed)), host) << typed;

    // The port a new project asks for.
    const std::pair<std::optional<std::string>, std::int64_t> ports[] = {
        {std::nullopt, 8080}, {"0", 8080},  {"65536", 8080}, {" 8080", 8080}, {"80a", 8080},
        {"+3000", 3000},      {"-1", 8080}, {"", 8080},      {"99999999999999999999", 8080}, {"65535", 65535},
    };
    // The whole text has to be a number from 1 to 65535, otherwise the port is 8080: "80a" is not
    // read as 80, and 65536 is one too many. A leading plus is accepted, and a number too long for
    // the integer type falls back like the rest.
    for (const auto& [stored, port] : ports) EXPECT_EQ(QMNewProjectSheet::defaultPort(stored), port) << stored.value_or("none");
}

TEST(QMNewProjectSheetUITests, ThePreselectedEngineAndTheSwitchesSideEffects) {
    qmtest::AppStateFixture f;
    qmtest::MemoryPreferenceStore settings;
    const std::pair<const char*, QMDatabaseType> preselected[] = {
        {"mysql", QMDatabaseType::mysql},
        {"sqlite", QMDatabaseType::sqlite},
        {"redis", QMDatabaseType::postgresql},
        {"oracle", QMDatabaseType::postgresql},
    };
    // The value is stored before the sheet is built, with a new sheet for each. Redis is a known
    // database type but not one a project can have as its main engine, so as a stored default it
    // falls back to PostgreSQL just like the unknown "oracle".
    for (const auto& [stored, type] : preselected) {
        settings.set(std::string(stored), QMNewProjectSheet::defaultDatabaseTypeKey);
        QMNewProjectSheet sheet(*f.model, nullptr, settings);
        EXPECT_EQ(sheet.selectedDatabaseType(), type) << stored;
    }

    // The settings still hold "oracle" from the loop, so this sheet opens on PostgreSQL and the
    // click on SQLite is a real change.
    QMNewProjectSheet sheet(*f.model, nullptr, settings);
    sheet.findChild<QPushButton*>("engine-sqlite")->click();
    sheet.redisToggle()->setChecked(true);
    // Redis comes on top of the main engine, so ticking it leaves the choice of SQLite alone.
    EXPECT_EQ(sheet.selectedDatabaseType(), QMDatabaseType::sqlite);
    EXPECT_EQ(text(&sheet, "serviceStatusText"), "No server needed");
    sheet.provisionDatabaseToggle()->setChecked(false);
    EXPECT_FALSE(shown(&sheet, "databaseRows"));
    // Switching the database off and on again does not bring the earlier choices back: SQLite
    // gives way to PostgreSQL and Redis is unticked, with its caption back to the plain
    // description.
    sheet.provisionDatabaseToggle()->setChecked(true);
    EXPECT_EQ(sheet.selectedDatabaseType(), QMDatabaseType::postgresql);
    EXPECT_FALSE(sheet.redisToggle()->isChecked());
    EXPECT_TRUE(sheet.findChild<QPushButton*>("engine-postgresql")->isChecked());
    EXPECT_EQ(text(&sheet, "redisCaption"), "For caching, sessions, and job queues");

    sheet.nameField()->setText("My Shop");
    EXPECT_FALSE(shown(&sheet, "domainRows"));
    sheet.domainToggle()->setChecked(true);
    sheet.sslToggle()->setChecked(true);
    EXPECT_EQ(text(&sheet, "domainAddress"), "https://my-shop.test");
    EXPECT_EQ(text(&sheet, "domainSetupNote"),
              "Heads up: Quillmere will ask for your administrator password once to set up .test routing. Other "
              "local servers on 127.0.0.1 (e.g. Laravel Herd) keep working alongside. HTTPS also asks once for "
              "certificate store approval to trust Quillmere's local certificate.");
    // Routing is switched on in the model while the sheet is open, and the note has to follow. The
    // part about the administrator password goes; the part about the certificate stays because
    // HTTPS is still ticked.
    f.model->setTestRoutingEnabled(true);
    EXPECT_EQ(text(&sheet, "domainSetupNote"),
              "Reachable at this address. The first HTTPS domain asks once for certificate store approval to trust "
              "Quillmere's local certificate.");
    // Unticking the domain takes HTTPS with it, so when the domain is ticked again the address
    // starts at http and the note no longer speaks of a certificate.
    sheet.domainToggle()->setChecked(false);
    EXPECT_FALSE(sheet.sslToggle()->isChecked());
    sheet.domainToggle()->setChecked(true);
    EXPECT_EQ(text(&sheet, "domainAddress"), "http://my-shop.test");
    EXPECT_EQ(text(&sheet, "domainSetupNote"), "Reachable at this address via Quillmere's local .test proxy.");
}

// The daemon makes the folder, adds the project and links a SQLite database;
// a refusal of the daemon keeps the sheet open with its text, and a name the
// folder or the domain cannot carry is refused before the daemon hears of it.
TEST(QMNewProjectSheetUITests, CreatesThroughTheDaemonAndShowsItsRefusals) {
    // The daemon is built on this thread, so the thread is declared first and therefore destroyed
    // last.
    QMKitThread kit;
    qmtest::AppStateFixture app;
    qmtest::RunningDaemon d(kit);
    auto& daemon = d.daemon;
    ASSERT_TRUE(d.ready()) << daemon->log();
    d.connect(app);
    const auto projects = d.f.state / "Projects";
    fs::create_directories(projects);
    qmtest::MemoryPreferenceStore settings;
    settings.set(projects.string(), QMNewProjectSheet::lastProjectDirectoryKey);
    // A port found free on this machine is stored as the default, so that the project does not ask
    // for the usual 8080, which something else may hold.
    settings.set(std::to_string(qmtest::freeTCPPort()), QMNewProjectSheet::defaultPortKey);

    {
        QMNewProjectSheet sheet(*app.model, nullptr, settings);
        Statuses statuses(sheet);
        sheet.nameField()->setText("  Corner Shop ");
        sheet.findChild<QPushButton*>("engine-sqlite")->click();
        sheet.createButton()->click();
        // This has to be checked before finishes() lets the event loop run on, since the button is
        // disabled for the length of the run.
        EXPECT_FALSE(sheet.createButton()->isEnabled()) << "one run at a time";
        ASSERT_TRUE(finishes(sheet)) << daemon->log();
        EXPECT_EQ(sheet.errorMessage(), std::nullopt);
        EXPECT_EQ(sheet.result(), QDialog::Accepted);
        // SQLite has no engine to install and no domain is ticked, so two steps are the whole run.
        EXPECT_EQ(statuses.seen, (std::vector<std::string>{"Creating project\u2026", "Provisioning SQLite\u2026"}));

        auto project = app.model->selectedProject();
        ASSERT_TRUE(project);
        EXPECT_EQ(project->name, "Corner Shop");
        EXPECT_EQ(project->path, projects / "Corner Shop");
        // The git switch was not touched, so this also shows that a repository is made by default.
        EXPECT_TRUE(fs::exists(projects / "Corner Shop" / ".git"));
        // The link to the database may reach the model after the run has ended. The selected
        // project is therefore asked for again on each turn, because the copy taken above would
        // not change.
        ASSERT_TRUE(qmtest::runUntil([&] { return app.model->database(*app.model->selectedProject()).has_value(); }));
        auto database = *app.model->database(*app.model->selectedProject());
        EXPECT_EQ(database.type, QMDatabaseType::sqlite);
        // The database name comes from the project name in lower case with the space as an
        // underscore: "Corner Shop" gives corner_shop.
        EXPECT_EQ(database.name, "corner_shop");
    }

    // The daemon has no PostgreSQL engine: the project stays, its database does not.
    {
        QMNewProjectSheet sheet(*app.model, nullptr, settings);
        // The settings hold no engine, so the sheet stays on PostgreSQL, which this run needs in
        // order to be refused. The quotes in the name test the manifest at the same time.
        sheet.nameField()->setText("Joe's \"Deli\"");
        sheet.createButton()->click();
        ASSERT_TRUE(finishes(sheet)) << daemon->log();
        EXPECT_EQ(sheet.errorMessage(), "PostgreSQL isn't installed.");
        EXPECT_NE(sheet.result(), QDialog::Accepted);
        EXPECT_EQ(sheet.statusMessage(), std::nullopt);
        // The quoted name is escaped in the manifest and read back whole.
        EXPECT_NE(qmtest::readFile(projects / "Joe's \"Deli\"" / "Package.swift").find("name: \"Joe's \\\"Deli\\\"\","),
                  std::string::npos);
        auto project = app.model->selectedProject();
        ASSERT_TRUE(project);
        EXPECT_EQ(project->name, "Joe's \"Deli\"");
        EXPECT_EQ(project->databaseID, std::nullopt);
        // What was made stays, and the sheet says so: Create waits for another name.
        EXPECT_TRUE(shown(&sheet, "nameInUseWarning"));
        // The failed run did make the project, so its own name now counts as taken. This differs
        // from a refusal before the first step, after which Create can be pressed again.
        EXPECT_FALSE(sheet.createButton()->isEnabled());
        EXPECT_TRUE(shown(&sheet, "errorMessage"));
    }

    // A name whose .test label would pass 63 characters is refused before any step.
    {
        const auto before = app.model->projects().size();
        QMNewProjectSheet sheet(*app.model, nullptr, settings);
        // The label is the name itself, 70 characters, which is past the limit of 63 for one DNS
        // label.
        const std::string name(70, 'x');
        sheet.nameField()->setText(QString::fromStdString(name));
        // With no database to make, the hostname is the one thing left that can end this run.
        sheet.provisionDatabaseToggle()->setChecked(false);
        sheet.domainToggle()->setChecked(true);
        sheet.createButton()->click();
        ASSERT_TRUE(finishes(sheet));
        EXPECT_EQ(sheet.errorMessage(), invalidHostText(name + ".test"));
        EXPECT_FALSE(fs::exists(projects / name));
        // A project made by mistake would be reported to the model through an event, so the loop
        // gets time to deliver one before the count is compared.
        qmtest::spin(200ms);
        EXPECT_EQ(app.model->projects().size(), before);
        EXPECT_TRUE(sheet.createButton()->isEnabled()) << "nothing was made: Create can be pressed again";
    }
}

// The owner's path step by step: project, database, Redis store, domain (and
// routing when it is off), each under its status; a failed step ends the run
// there with its text.
TEST(QMNewProjectSheetUITests, TheOwnerPathRunsItsStepsInOrderAndStopsAtAFailure) {
    qmtest::AppStateFixture f;
    auto backend = std::make_shared<QMFakeBackend>();
    std::optional<std::string> refuse;  // the case name of the command to refuse
    std::optional<QMProject> made;
    backend->answer = [&](const QMDaemonCommand& command) -> QMDaemonResult {
        const auto name = std::string(std::visit([](const auto& c) { return c.caseName; }, command.value));
        // The refusal comes first, so a refused command has no effect. Its text is the same
        // whichever command is refused, which is why the failing PostgreSQL step further down is
        // expected to report Redis: the sheet passes on the owner's words unchanged.
        if (refuse && name == *refuse) return QMDaemonResult::failure(QMDaemonError::operationFailed("Redis isn't installed."));
        if (auto* create = std::get_if<QMDaemonCommand::CreateProject>(&command.value)) {
            // The owner answers with port 8123 although the sheet asks for 3000, so the request
            // and the project that came of it can be told apart.
            made = qmtest::project(create->_0.name, 8123, create->_0.parentDirectory / create->_0.name);
            return QMDaemonResult::project(*made);
        }
        // This reads the project stored by createProject, so that command has to come first;
        // without it the optional is empty here.
        if (std::holds_alternative<QMDaemonCommand::ProvisionDatabase>(command.value)) return QMDaemonResult::project(*made);
        return QMDaemonResult::ok();
    };
    qmtest::runOnGui(f.model->connectToDaemon(backend));
    qmtest::TempDir parent("qm-new-project");
    qmtest::MemoryPreferenceStore settings;
    settings.set(parent.path().string(), QMNewProjectSheet::lastProjectDirectoryKey);
    settings.set(std::string("+3000"), QMNewProjectSheet::defaultPortKey);

    // The sheet is returned filled in but not started, so that a test can attach its Statuses and
    // clear the backend's records before pressing Create.
    auto start = [&](const QString& name) {
        auto sheet = std::make_unique<QMNewProjectSheet>(*f.model, nullptr, settings);
        sheet->nameField()->setText(name);
        sheet->redisToggle()->setChecked(true);
        sheet->domainToggle()->setChecked(true);
        sheet->sslToggle()->setChecked(true);
        sheet->errorPagesToggle()->setChecked(true);
        sheet->gitToggle()->setChecked(false);
        return sheet;
    };

    {
        auto sheet = start("My Shop");
        Statuses statuses(*sheet);
        // Connecting to the backend may have left commands in these records. Cleared here, they
        // hold this run alone, which the exact list and the lookups at index 0 below depend on.
        backend->sent.clear();
        backend->calls.clear();
        sheet->createButton()->click();
        ASSERT_TRUE(finishes(*sheet));
        EXPECT_EQ(sheet->errorMessage(), std::nullopt);
        EXPECT_EQ(sheet->result(), QDialog::Accepted);
        EXPECT_EQ(statuses.seen, (std::vector<std::string>{"Creating project\u2026", "Provisioning PostgreSQL\u2026",
                                                           "Starting Redis\u2026", "Configuring domain\u2026"}));
        // Redis is made with the same command as the main database, so provisionDatabase appears
        // twice. The domain and the routing are two commands under the one status "Configuring
        // domain…", and routing is asked for because it is off in this fixture.
        EXPECT_EQ(backend->calls, (std::vector<std::string>{"createProject", "provisionDatabase", "provisionDatabase",
                                                            "addDomain", "enableTestRouting", "status", "status"}));
        auto created = backend->sentOf<QMDaemonCommand::CreateProject>().at(0)._0;
        EXPECT_EQ(created.name, "My Shop");
        EXPECT_EQ(created.parentDirectory, parent.path());
        EXPECT_EQ(created.databaseType, QMDatabaseType::postgresql);
        EXPECT_EQ(created.port, 3000);
        EXPECT_FALSE(created.initializeGitRepository);
        EXPECT_TRUE(created.includeErrorPages);
        auto provisions = backend->sentOf<QMDaemonCommand::ProvisionDatabase>();
        EXPECT_EQ(provisions[0].type, QMDatabaseType::postgresql);
        EXPECT_FALSE(provisions[0].isRedis);
        EXPECT_EQ(provisions[0].username, std::nullopt);
        // The order matters: the project's own database is provisioned first and Redis second,
        // marked by isRedis.
        EXPECT_EQ(provisions[1].type, QMDatabaseType::redis);
        EXPECT_TRUE(provisions[1].isRedis);
        EXPECT_EQ(provisions[0].projectID, made->id);
        auto domain = backend->sentOf<QMDaemonCommand::AddDomain>().at(0);
        EXPECT_EQ(domain.projectID, made->id);
        EXPECT_EQ(domain.hostname, "my-shop.test");
        EXPECT_TRUE(domain.ssl);
    }

    {
        // The answer function holds this variable by reference, so setting it now changes what the
        // backend says from here on.
        refuse = "provisionDatabase";
        auto sheet = start("Second Shop");
        backend->calls.clear();
        sheet->createButton()->click();
        ASSERT_TRUE(finishes(*sheet));
        EXPECT_EQ(sheet->errorMessage(), "Redis isn't installed.");
        EXPECT_EQ(sheet->statusMessage(), std::nullopt);
        EXPECT_NE(sheet->result(), QDialog::Accepted);
        // The first of the two provisions is refused, so neither the one for Redis nor the domain
        // is sent. No command to remove the project follows either: what was created before the
        // failure stays.
        EXPECT_EQ(backend->calls, (std::vector<std::string>{"createProject", "provisionDatabase"}));
    }
}

// Engines are installed by the application before anything is made: an
// engine the catalogue lacks, or one whose install fails, ends the run there.
TEST(QMNewProjectSheetUITests, AnEngineThatCannotBeInstalledStopsTheRunBeforeAnythingIsMade) {
    qmtest::AppStateFixture f;
    auto backend = std::make_shared<QMFakeBackend>();
    qmtest::runOnGui(f.model->connectToDaemon(backend));
    // The definition carries no checksum, and that is what makes its install fail. The download
    // host ends in .invalid, a name reserved so that it does not resolve, so the test does not
    // depend on a network.
    QMServiceDefinition redis;
    redis.id = "redis-test";
    redis.type = QMDatabaseType::redis;
    redis.version = "8";
    redis.downloadURL = "https://downloads.example.invalid/redis.tar.gz";
    redis.compressedSize = 2'500'000;
    redis.binaryNames = {"redis-server"};
    qmtest::writeFile(f.state / "catalogue.json", QMServiceManifest{{redis}}.encoded());
    QMServiceViewModel engines;
    // The address is set before loading, so the catalogue comes from the file just written, which
    // lists Redis and nothing else.
    engines.setManifestURL(f.state / "catalogue.json");
    engines.loadManifest();
    qmtest::TempDir parent("qm-new-project");
    qmtest::MemoryPreferenceStore settings;
    settings.set(parent.path().string(), QMNewProjectSheet::lastProjectDirectoryKey);

    QMNewProjectSheet sheet(*f.model, &engines, settings);
    sheet.nameField()->setText("Shop");
    EXPECT_EQ(text(&sheet, "serviceStatusText"), "PostgreSQL will be installed automatically");
    sheet.redisToggle()->setChecked(true);
    // Both status lines use the same names for their labels, so those of Redis are looked up below
    // its own widget; a search from the sheet finds the line of the main engine.
    auto* redisLine = sheet.findChild<QWidget*>("redisStatus");
    EXPECT_EQ(redisLine->findChild<QLabel*>("serviceStatusText")->text(), "Redis will be installed automatically");
    EXPECT_EQ(redisLine->findChild<QLabel*>("serviceStatusSize")->text(),
              QString::fromStdString("(" + redis.formattedSize() + ")"));

    // PostgreSQL is still the chosen engine and the catalogue does not have it, so this run ends
    // there and the failing Redis install is not reached.
    sheet.createButton()->click();
    ASSERT_TRUE(finishes(sheet));
    EXPECT_EQ(sheet.errorMessage(), "No download available for PostgreSQL.");

    // The recorder is attached after the first run, so it holds the messages of the second one
    // alone.
    Statuses statuses(sheet);
    // SQLite needs no engine, which takes the missing PostgreSQL out of the way and lets the run
    // get as far as installing Redis.
    sheet.findChild<QPushButton*>("engine-sqlite")->click();
    sheet.createButton()->click();
    ASSERT_TRUE(finishes(sheet));
    EXPECT_EQ(statuses.seen, std::vector<std::string>{"Installing Redis\u2026"});
    ASSERT_TRUE(sheet.errorMessage());
    // Searching backwards from position 0 can match at the start alone, so this checks how the
    // message begins and leaves the rest of it open.
    EXPECT_EQ(sheet.errorMessage()->rfind("Failed to install Redis: Redis 8 has no SHA-256 checksum", 0), 0u)
        << *sheet.errorMessage();
    EXPECT_TRUE(backend->sentOf<QMDaemonCommand::CreateProject>().empty());
    EXPECT_FALSE(fs::exists(parent / "Shop"));
    EXPECT_TRUE(sheet.createButton()->isEnabled());
}

// Without an owner of the services the sheet makes the folder itself, adds
// the project, provisions its SQLite database and stores its domain.
TEST(QMNewProjectSheetUITests, WithoutAnOwnerTheSheetMakesTheProjectItself) {
    Ownerless o;
    auto& [f, databases, parent, settings] = o;
    // This project holds 8080, the port a new project asks for when the settings name none, so the
    // sheet has to find another.
    f.model->setProjects({qmtest::project("Other", 8080, parent / "Other")});

    QMNewProjectSheet sheet(*f.model, nullptr, settings);
    Statuses statuses(sheet);
    sheet.nameField()->setText("Local Shop");
    sheet.findChild<QPushButton*>("engine-sqlite")->click();
    sheet.domainToggle()->setChecked(true);
    sheet.gitToggle()->setChecked(false);
    sheet.createButton()->click();
    ASSERT_TRUE(finishes(sheet));
    EXPECT_EQ(sheet.errorMessage(), std::nullopt);
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
    // Unlike the run through an owner, enabling the routing has a status of its own here, after
    // the one for the domain.
    EXPECT_EQ(statuses.seen, (std::vector<std::string>{"Creating project\u2026", "Provisioning SQLite\u2026",
                                                       "Configuring domain\u2026",
                                                       "Enabling .test routing (admin required)\u2026"}));
    auto project = f.model->selectedProject();
    ASSERT_TRUE(project);
    EXPECT_EQ(project->name, "Local Shop");
    EXPECT_NE(project->port, 8080) << "the taken port is passed over";
    ASSERT_TRUE(project->domain);
    EXPECT_EQ(project->domain->hostname, "local-shop.test");
    // Which port was picked is left open; what counts is that the project, its domain and the PORT
    // line in its .env file agree on it.
    EXPECT_EQ(project->domain->targetPort, project->port);
    EXPECT_FALSE(project->domain->sslEnabled);
    auto database = f.model->database(*project);
    ASSERT_TRUE(database);
    EXPECT_EQ(database->name, "local_shop");
    EXPECT_EQ(database->username, std::nullopt);
    // SQLite is a file without a server or a login, hence port 0 and no user name.
    EXPECT_EQ(database->port, 0);
    EXPECT_NE(qmtest::readFile(parent / "Local Shop" / ".env").find("PORT=" + std::to_string(project->port)),
              std::string::npos);
}

// An assistive tool picks an engine with the segment's one action, Toggle,
// which is no click: the database made is the engine shown ticked.
TEST(QMNewProjectSheetUITests, AnEngineToggledThroughTheAccessibleInterfaceIsTheOneMade) {
    Ownerless o;
    auto& [f, databases, parent, settings] = o;

    QMNewProjectSheet sheet(*f.model, nullptr, settings);
    ASSERT_EQ(sheet.selectedDatabaseType(), QMDatabaseType::postgresql);
    sheet.nameField()->setText("Toggled Shop");
    auto* segment = sheet.findChild<QPushButton*>("engine-sqlite");
    auto* accessible = QAccessible::queryAccessibleInterface(segment);
    // Both the interface and its actions can be missing, and the lines below use them without
    // asking again.
    ASSERT_TRUE(accessible && accessible->actionInterface());
    const auto actions = accessible->actionInterface()->actionNames();
    EXPECT_TRUE(actions.contains(QAccessibleActionInterface::toggleAction())) << actions.join(", ").toStdString();
    EXPECT_FALSE(actions.contains(QAccessibleActionInterface::pressAction())) << actions.join(", ").toStdString();
    // Toggling changes the ticked state without the clicked signal, so the sheet has to follow the
    // state of the segment and not clicks on it.
    accessible->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_TRUE(segment->isChecked());
    // The segments exclude one another, so ticking SQLite this way has to untick PostgreSQL as
    // well.
    EXPECT_FALSE(sheet.findChild<QPushButton*>("engine-postgresql")->isChecked());
    EXPECT_EQ(sheet.selectedDatabaseType(), QMDatabaseType::sqlite);
    EXPECT_EQ(text(&sheet, "serviceStatusText"), "No server needed");

    sheet.createButton()->click();
    ASSERT_TRUE(finishes(sheet));
    EXPECT_EQ(sheet.errorMessage(), std::nullopt);
    auto project = f.model->selectedProject();
    ASSERT_TRUE(project);
    auto database = f.model->database(*project);
    ASSERT_TRUE(database);
    // The label and the selection could be right while the run still used the old engine, so the
    // test goes on to look at the database that was made.
    EXPECT_EQ(database->type, QMDatabaseType::sqlite);
}

// A .test name belongs to one project. The road where it used to end up under
// two: a project with shop.test renamed to "store" (a rename keeps its domain),
// then a new project "shop" with Pretty Domain ticked. Through the daemon,
// through the services run in the window's own process, and without an owner
// of the services, the sheet names the project that holds the address and
// Create waits until the domain is unticked or the name changes.
TEST(QMNewProjectSheetUITests, ADomainAnotherProjectHoldsIsRefusedByEveryOwner) {
    const std::string taken = "shop.test is already the domain of \u201Cstore\u201D. Untick Pretty Domain, or choose "
                              "another name.";
    const auto checkSheet = [&](QMAppViewModel& model, QMPreferenceStore& settings) {
        // The model given here must already have a project "store" that holds shop.test. The sheet
        // is filled in but Create is not pressed, so the check leaves the model as it was.
        QMNewProjectSheet sheet(model, nullptr, settings);
        sheet.nameField()->setText("shop");
        sheet.provisionDatabaseToggle()->setChecked(false);
        // The name alone leads to no warning: the address counts once the domain is ticked.
        EXPECT_FALSE(shown(&sheet, "domainInUseWarning"));
        sheet.domainToggle()->setChecked(true);
        EXPECT_EQ(sheet.domainOwner(), "store");
        EXPECT_TRUE(shown(&sheet, "domainInUseWarning"));
        EXPECT_EQ(text(&sheet, "domainInUseWarningText").toStdString(), taken);
        EXPECT_FALSE(sheet.createButton()->isEnabled());
        // This name gives shop-two.test, which nobody holds, so the warning goes while the domain
        // stays ticked.
        sheet.nameField()->setText("Shop Two");
        EXPECT_FALSE(shown(&sheet, "domainInUseWarning"));
        EXPECT_TRUE(sheet.createButton()->isEnabled());
        sheet.nameField()->setText("shop");
        sheet.domainToggle()->setChecked(false);
        EXPECT_FALSE(shown(&sheet, "domainInUseWarning"));
        // A project or a folder of that name would block Create too, so this also shows that after
        // the rename nothing called "shop" is left in the way.
        EXPECT_TRUE(sheet.createButton()->isEnabled());
    };
    // Through an owner: "shop" made by the sheet, given shop.test, renamed
    // "store" through the view model; the owner refuses the name to another
    // project as well.
    const auto throughOwner = [&](QMAppViewModel& model, const fs::path& projects) {
        // A failed ASSERT in here leaves this lambda and not the whole test, so the blocks that
        // call it still go on to their own shutdown.
        fs::create_directories(projects);
        qmtest::MemoryPreferenceStore settings;
        settings.set(projects.string(), QMNewProjectSheet::lastProjectDirectoryKey);
        settings.set(std::to_string(qmtest::freeTCPPort()), QMNewProjectSheet::defaultPortKey);
        // The second project is there to ask for the address that the first one holds.
        for (const char* name : {"shop", "other"}) {
            QMNewProjectSheet sheet(model, nullptr, settings);
            sheet.nameField()->setText(name);
            sheet.provisionDatabaseToggle()->setChecked(false);
            sheet.createButton()->click();
            ASSERT_TRUE(finishes(sheet));
            ASSERT_EQ(sheet.errorMessage(), std::nullopt);
        }
        auto byName = [&](const std::string& name) {
            for (const auto& p : model.projects())
                if (p.name == name) return p;
            // An empty project stands for "not found", so the conditions below can read its domain
            // without a check of their own.
            return QMProject();
        };
        // The domain goes straight to the owner, past the sheet and the view model. The refresh
        // that follows lets the model learn of it before the rename.
        qmtest::runOnGui(model.daemon()->send(QMDaemonCommand::addDomain(byName("shop").id, "shop.test", false)));
        qmtest::runOnGui(model.refreshFromDaemon());
        qmtest::runOnGui(model.renameProject(byName("shop"), "store"));
        // The wait asks for the new name and the old domain together, because the test rests on a
        // rename that keeps the domain.
        ASSERT_TRUE(qmtest::runUntil([&] {
            auto renamed = byName("store");
            return renamed.domain && renamed.domain->hostname == "shop.test";
        }));
        // The lambda captures nothing and takes its arguments by value: a coroutine keeps its
        // parameters in its own frame across a suspension, whereas captures would live in the
        // lambda object.
        auto attempt = [](std::shared_ptr<QMAppBackend> owner, QMUUID id) -> qm::async<std::string> {
            try {
                co_await owner->send(QMDaemonCommand::addDomain(id, "shop.test", false));
            } catch (const std::exception& error) {
                co_return error.what();
            }
            // An owner that accepts the domain gives an empty text, which then fails the
            // comparison with the refusal.
            co_return "";
        };
        EXPECT_EQ(qmtest::runOnGui(attempt(model.daemon(), byName("other").id)),
                  "shop.test is already the domain of \u201Cstore\u201D. A .test name belongs to one project: remove "
                  "it there first, or choose another name.");
        // The refusal must also leave no trace: the project that asked still has no domain.
        EXPECT_FALSE(byName("other").domain);
        checkSheet(model, settings);
    };

    {
        QMKitThread kit;
        qmtest::AppStateFixture app;
        qmtest::RunningDaemon d(kit);
        ASSERT_TRUE(d.ready()) << d.daemon->log();
        d.connect(app);
        throughOwner(*app.model, d.f.state / "Projects");
    }
    {
        NetworkPorts ports;
        QMKitThread kit;
        qmtest::AppStateFixture app;
        // The model gets the executor before it is connected to a backend that runs on the same
        // thread.
        app.model->setKitExecutor(kit.executor());
        auto backend = qmtest::runOnGui(
            QMInProcessBackend::start(kit.executor(), QMInProcessBackend::optionsFromEnvironment()));
        qmtest::runOnGui(app.model->connectToDaemon(backend));
        throughOwner(*app.model, app.state / "Projects");
        // The order counts: the model lets go of the backend first, then the backend shuts down on
        // the kit thread, and that thread stops last because the shutdown still needs it to run.
        app.model->disconnectFromDaemon();
        kit.runBlocking(backend->shutdownOnKit(), std::chrono::seconds(10));
        kit.stop();
    }
    {
        qmtest::AppStateFixture f;
        qmtest::TempDir parent("qm-new-project");
        qmtest::MemoryPreferenceStore settings;
        settings.set(parent.path().string(), QMNewProjectSheet::lastProjectDirectoryKey);
        auto store = qmtest::project("store", 8080, parent / "store");
        // With no owner to go through, the state after the rename is set up directly: a project
        // "store" whose domain is shop.test. The sheet finds the holder among the model's
        // projects.
        store.domain = QMDomain{QMUUID::random(), "shop.test", 8080, false};
        f.model->setProjects({store});
        checkSheet(*f.model, settings);
    }
}
