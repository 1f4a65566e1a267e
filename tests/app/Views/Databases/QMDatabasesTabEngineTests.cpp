// The databases tab and the new-database sheet creating real databases: in
// this process against the distribution's PostgreSQL, MariaDB and sqlite3
// (engines run as an unprivileged user in the test's own state folder on
// free ports), and through the real quillmered, which provisions PostgreSQL
// for a project and writes its connection variables.

#include "Services/Async/QMKitThread.hpp"
#include "Services/Backend/QMDaemonClientBackend.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "ViewModels/Databases/QMDatabaseViewModel.hpp"
#include "Views/Databases/QMDatabaseRow.hpp"
#include "Views/Databases/QMDatabasesTab.hpp"
#include "Views/Databases/QMNewDatabaseSheet.hpp"

#include "../../../daemon/QuillmeredTestSupport.hpp"
#include "../../ViewModels/QMAppViewModelTestSupport.hpp"
#include "QMAppTestSupport.hpp"
#include "QMEngineTestUser.hpp"
#include "QMTestSupport.hpp"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include "../../mainroad/QMMainRoadDatabaseStep.inc"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using T = QMDatabaseType;

const bool leftRoot = qmtest::EngineTestUser::leaveRoot();

QMDatabaseRow* rowOf(QWidget* tab, const std::string& name) {
    for (auto* row : tab->findChildren<QMDatabaseRow*>())
        if (!row->objectName().isEmpty() && row->database().name == name) return row;
    return nullptr;
}

// Presses Add on the tab's current sheet and waits for it to close.
void addFromTheSheet(QMDatabasesTab& tab, int typeIndex, const QString& name = {}) {
    QPointer<QMNewDatabaseSheet> sheet = tab.newDatabaseSheet();
    ASSERT_TRUE(sheet);
    sheet->findChild<QComboBox*>(QStringLiteral("databaseType"))->setCurrentIndex(typeIndex);
    if (!name.isEmpty()) sheet->findChild<QLineEdit*>(QStringLiteral("databaseNameField"))->setText(name);
    sheet->findChild<QPushButton*>(QStringLiteral("add"))->click();
    ASSERT_TRUE(qmtest::runUntil([&] { return !sheet || !sheet->isAdding(); }, 180s));
    ASSERT_FALSE(sheet && sheet->addError()) << *sheet->addError();
    ASSERT_TRUE(qmtest::runUntil([&] { return !sheet; }));
}

// The application owning its configuration, driving the engine itself.
class InProcessTest : public ::testing::TestWithParam<T> {
protected:
    QMKitThread kit;  // first: the models below use its context until they go
    qmtest::AppStateFixture f;
    QMAppViewModel& state = *f.model;
    QMDatabaseViewModel databases;
    qmtest::TempDir folder{"qm-dbtab-engines"};

    void SetUp() override {
        databases.setKitExecutor(kit.executor());
        state.setKitExecutor(kit.executor());
        state.setDatabaseViewModel(&databases);
        if (GetParam() != T::sqlite) {
            std::string missing;
            if (!qmtest::EngineTestUser::installLinked(GetParam(), missing))
                GTEST_SKIP() << qm::displayName(GetParam()) << ": " << missing;
        }
    }
    void TearDown() override {
        try {
            qmtest::runOnGui(databases.stopAllEngines(&state), 60s);
        } catch (...) {
        }
        state.setDatabaseViewModel(nullptr);
        kit.stop();
    }
    QMProject stored(const QMUUID& id) const {
        for (const auto& p : state.projects())
            if (p.id == id) return p;
        return {};
    }
};

int typeIndex(T type) {
    switch (type) {
        case T::postgresql: return 0;
        case T::mysql: return 1;
        case T::sqlite: return 2;
        case T::redis: return 3;
    }
    return 0;
}

}  // namespace

// Provision from the tab: the sheet closes, the record runs, the project links
// it and has its connection variables, and the tab shows its row; then a
// database of its own from "New Database…" joins the other databases.
TEST_P(InProcessTest, TheTabProvisionsALinkedDatabaseAndCreatesAStandaloneOne) {
    const T type = GetParam();
    fs::create_directories(folder / "Blog Shop");
    auto blog = qmtest::project("Blog Shop", 8080, folder / "Blog Shop");
    state.setProjects({blog});
    QMDatabasesTab tab(blog, state, *state.serverViewModel(blog));
    tab.show();

    tab.findChild<QPushButton*>(QStringLiteral("provisionDatabase"))->click();
    addFromTheSheet(tab, typeIndex(type));
    if (HasFatalFailure()) return;
    auto project = stored(blog.id);
    auto database = state.database(project);
    ASSERT_TRUE(database);
    EXPECT_EQ(database->name, "blog_shop");
    ASSERT_TRUE(qmtest::runUntil([&] {
        auto current = state.database(stored(blog.id));
        return current && current->status == QMDatabaseStatus::running;
    }, 120s)) << state.database(stored(blog.id))->errorMessage.value_or("");
    if (type != T::sqlite) {
        bool hasURL = false;
        for (const auto& variable : stored(blog.id).environmentVariables) hasURL |= variable.key == "DATABASE_URL";
        EXPECT_TRUE(hasURL);
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    auto* row = rowOf(&tab, "blog_shop");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->findChild<QLabel*>(QStringLiteral("databaseEngine"))->text().toStdString(), qm::displayName(type));
    EXPECT_TRUE(qmtest::runUntil(
        [&] { return row->findChild<QLabel*>(QStringLiteral("statusBadge"))->text() == QStringLiteral("Running"); }));
    EXPECT_FALSE(tab.findChild<QWidget*>(QStringLiteral("emptyLinkRow")));

    tab.findChild<QPushButton*>(QStringLiteral("newDatabase"))->click();
    addFromTheSheet(tab, typeIndex(type), QStringLiteral("Orders DB"));
    if (HasFatalFailure()) return;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_EQ(state.databases().size(), 2u);
    EXPECT_EQ(state.databases()[1].name, "orders_db");
    EXPECT_EQ(state.databases()[1].status, QMDatabaseStatus::running) << state.databases()[1].errorMessage.value_or("");
    EXPECT_EQ(stored(blog.id).databaseID, database->id);
    EXPECT_EQ(tab.findChild<QGroupBox*>(QStringLiteral("otherDatabasesSection"))->title(), "1 other database");
}

INSTANTIATE_TEST_SUITE_P(Engines, InProcessTest, ::testing::Values(T::postgresql, T::mysql, T::sqlite),
                         [](const auto& info) { return std::string(qm::displayName(info.param)); });

// The real daemon provisions PostgreSQL for the project from its tab (the
// main road's database step), and the project's .env gets DATABASE_URL.
TEST(QMDatabasesTabDaemonTests, TheDaemonProvisionsPostgreSQLForTheProjectFromItsTab) {
    DaemonFixture f;
    std::string missing;
    if (!qmtest::EngineTestUser::installLinked(T::postgresql, missing)) GTEST_SKIP() << "PostgreSQL: " << missing;
    auto app = f.state / "hello-vapor";
    fs::copy(qmtest::fixturesDir() / "projects/hello-vapor", app, fs::copy_options::recursive);
    auto daemon = f.startListening();
    {
        auto setup = QMDaemonClient::create(f.socketPath);
        setup->connectBlocking();
        setup->sendBlocking(QMDaemonCommand::addProject(app.string()));
    }
    QMKitThread kit;
    auto state = std::make_unique<QMAppViewModel>(
        std::make_shared<QMPersistenceService>(f.state / "config.json"),
        std::make_shared<QMSidebarLayoutStore>(f.state.path()),
        std::make_shared<QMUpdateCheckStore>(f.state / "package-updates.json"),
        std::make_shared<QMPackageSnapshots>(f.state / "PackageSnapshots"));
    state->setKitExecutor(kit.executor());
    QMDatabaseViewModel databases;
    databases.setKitExecutor(kit.executor());
    state->setDatabaseViewModel(&databases);
    auto backend = qmtest::runOnGui(QMDaemonClientBackend::connect(f.socketPath, kit.executor()));
    qmtest::runOnGui(state->connectToDaemon(backend));
    ASSERT_EQ(state->projects().size(), 1u);
    const auto project = state->projects()[0];

    {
        QWidget holder;
        auto* tab = new QMDatabasesTab(project, *state, *state->serverViewModel(project), &holder);
        (void)tab;
        holder.show();
        qmtest::mainroad::provisionAPostgreSQLDatabaseFromTheDatabasesTab(&holder, *state, project.id);
    }
    if (!HasFatalFailure()) {
        const auto env = qmtest::readFile(app / ".env");
        EXPECT_NE(env.find("DATABASE_URL=postgresql://"), std::string::npos) << env;
    }

    state->setDatabaseViewModel(nullptr);
    state->disconnectFromDaemon();
    kit.stop();
    state.reset();
    shutDownDaemon(f.socketPath, *daemon, 30s);
}
