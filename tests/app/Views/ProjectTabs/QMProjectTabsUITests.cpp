// The project's Environment, Routes and Logs tabs, offscreen, built as the
// detail view builds them, against the real quillmered (started from the build
// tree on a temporary state folder) and the stand-in Swift toolchain.

#include "Services/Async/QMKitThread.hpp"
#include "Services/Backend/QMDaemonClientBackend.hpp"
#include "Services/Projects/Servers/QMLogExport.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "Views/ProjectTabs/QMEnvEditBuffer.hpp"
#include "Views/ProjectTabs/QMEnvVarRow.hpp"
#include "Views/ProjectTabs/QMEnvironmentTab.hpp"
#include "Views/ProjectTabs/QMLogRow.hpp"
#include "Views/ProjectTabs/QMLogsTab.hpp"
#include "Views/ProjectTabs/QMRoutesTab.hpp"

#include "../../../daemon/QuillmeredTestSupport.hpp"
#include "QMAppTestSupport.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <fstream>
#include <set>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The daemon with one project (the hello-vapor fixture) added through the
// application state, and the stand-in toolchain first on PATH.
class ProjectTabs : public ::testing::Test {
protected:
    // The order counts: the toolchain and the project's files are in place before the daemon
    // starts, the daemon reports its environment ready before the state connects, and the state
    // has its executor before it uses the connection. A failed ASSERT here skips the test body,
    // but TearDown still runs.
    void SetUp() override {
        // Kept in a member so that the changed environment lasts for the whole test, and set
        // before the daemon is started.
        toolchain_ = standInToolchainOnPath(f_.state / "toolchain");
        folder_ = f_.state / "projects" / "hello-vapor";
        fs::create_directories(folder_.parent_path());
        fs::copy(qmtest::fixturesDir() / "projects/hello-vapor", folder_, fs::copy_options::recursive);
        qmtest::writeFile(folder_ / ".swift-version", "5.10.1\n");
        port_ = qmtest::freeTCPPort();
        // The file holds a plain comment, an enabled variable, a disabled one written as a
        // comment, and another enabled one. Several tests compare the file with this exact text,
        // so a change here has to be made there too.
        qmtest::writeFile(folder_ / ".env", "# The server's port\nPORT=" + std::to_string(port_) +
                                                "\n# Keys of the mail service\n# MAIL_KEY=old-secret\nAPI_KEY=abc\n");
        daemon_ = f_.startListening();
        ASSERT_TRUE(daemon_->waitForLog("environment ready", 30s)) << daemon_->log();
        state_ = std::make_unique<QMAppViewModel>(
            std::make_shared<QMPersistenceService>(f_.state / "config.json"),
            std::make_shared<QMSidebarLayoutStore>(f_.state.path()),
            std::make_shared<QMUpdateCheckStore>(f_.state / "package-updates.json"),
            std::make_shared<QMPackageSnapshots>(f_.state / "PackageSnapshots"));
        state_->setKitExecutor(kit_.executor());
        auto backend = qmtest::runOnGui(QMDaemonClientBackend::connect(f_.socketPath, kit_.executor()));
        qmtest::runOnGui(state_->connectToDaemon(backend));
        state_->addProject(folder_);
        // addProject returns before the project is listed; the tests rely on projects() having a
        // first entry.
        ASSERT_TRUE(qmtest::runUntil([&] { return !state_->projects().empty(); }, 20s)) << daemon_->log();
    }

    void TearDown() override {
        // The last updates are answered before the connection goes.
        qmtest::spin(300ms);
        // The model lets go of the connection while the kit thread still runs; then the thread
        // stops, the model is freed, and the daemon is shut down last. The null checks cover a
        // SetUp that failed before these members were set.
        if (state_) state_->disconnectFromDaemon();
        kit_.stop();
        state_.reset();
        if (daemon_) shutDownDaemon(f_.socketPath, *daemon_);
    }

    // A copy of the first project as it is now. Ask again after a change, since an earlier copy
    // does not follow the model.
    QMProject project() const { return state_->projects().front(); }
    QMServerViewModel& serverVM() { return *state_->serverViewModel(project()); }
    std::string env() const { return qmtest::readFile(folder_ / ".env"); }
    // Sorted by name, so that back() can be taken as the latest backup and the count tells how
    // many stores replaced the file.
    std::vector<fs::path> backups() const {
        std::vector<fs::path> list;
        for (const auto& entry : fs::directory_iterator(folder_))
            if (entry.path().filename().string().rfind(".env.bak.", 0) == 0) list.push_back(entry.path());
        std::sort(list.begin(), list.end());
        return list;
    }

    // Members are destroyed from the last one up, so the state goes before the kit thread and the
    // state folder outlives everything that uses it.
    DaemonFixture f_;
    std::unique_ptr<qmtest::ScopedEnv> toolchain_;
    std::unique_ptr<Process> daemon_;
    QMKitThread kit_;
    std::unique_ptr<QMAppViewModel> state_;
    fs::path folder_;
    int port_ = 0;
};

// Rows are named after their key, so an empty key finds a newly added row, named "envVar-". The
// answer is null for a row that is not there, and rows can be replaced after a store, so look them
// up again rather than keep the pointer.
QWidget* envRow(QWidget& tab, const std::string& key) {
    return tab.findChild<QWidget*>(QString::fromStdString("envVar-" + key));
}

// A null row gives a null field, so a test can check both with one ASSERT.
QLineEdit* field(QWidget* row, const char* name) { return row ? row->findChild<QLineEdit*>(name) : nullptr; }

template <class Widget>
Widget* named(QWidget& parent, const char* name) {
    return parent.findChild<Widget*>(QString::fromLatin1(name));
}

// An alert may open on a later turn of the event loop, so this keeps the loop turning for up to 3
// seconds. The result is null if no box of that name turned up, so callers check it before use.
QMessageBox* openAlert(QWidget& parent, const char* name) {
    QMessageBox* found = nullptr;
    qmtest::runUntil([&] {
        found = parent.findChild<QMessageBox*>(QString::fromLatin1(name));
        return found && found->isVisible();
    }, 3s);
    return found;
}

// ---- Environment

// Waits until the tab has shown the answer to its latest read of .env.
bool readEnvFile(QMEnvironmentTab& tab) {
    return qmtest::runUntil([&] { return !tab.isReadingEnvFile(); }, 20s);
}

TEST_F(ProjectTabs, TypingIsStoredOncePerPauseAndKeepsTheFilesCommentsAndDisabledLines) {
    QMEnvironmentTab tab(project(), *state_, serverVM());
    // A short pause keeps the test quick, yet is long enough for the keys below to fall within one
    // pause.
    tab.setEditPause(150ms);
    tab.resize(900, 500);
    tab.show();
    ASSERT_TRUE(envRow(tab, "API_KEY")) << "rows: " << project().environmentVariables.size();
    // Taken before typing, to compare with the backup made when the file is replaced.
    const auto before = env();
    const auto backupsBefore = backups().size();

    // A word typed key by key is one store: one backup, holding the file as it was.
    auto* value = field(envRow(tab, "API_KEY"), "envVarValue");
    ASSERT_TRUE(value);
    value->setFocus();
    // Moves the caret to the end without selecting, so the typed keys extend "abc" and do not
    // replace it.
    value->end(false);
    QTest::keyClicks(value, "-rotated");
    EXPECT_EQ(value->text(), "abc-rotated");
    ASSERT_TRUE(qmtest::runUntil([&] { return env().find("API_KEY=abc-rotated\n") != std::string::npos; }, 10s))
        << env();
    // Eight keys were pressed, but only one backup may be added; more would mean that the keys
    // were stored one at a time.
    ASSERT_EQ(backups().size(), backupsBefore + 1);
    EXPECT_EQ(qmtest::readFile(backups().back()), before);
    // The file's own lines stay as they were.
    EXPECT_EQ(env(), "# The server's port\nPORT=" + std::to_string(port_) +
                         "\n# Keys of the mail service\n# MAIL_KEY=old-secret\nAPI_KEY=abc-rotated\n");
    // The answer to the store must not put older text back into the field being edited.
    EXPECT_EQ(value->text(), "abc-rotated");

    // Turning a variable off keeps it as a commented-out line; the row shows it.
    auto* enabled = envRow(tab, "API_KEY")->findChild<QCheckBox*>("envVarEnabled");
    EXPECT_EQ(enabled->accessibleName(), "Enabled: API_KEY");
    EXPECT_EQ(envRow(tab, "API_KEY")->findChild<QToolButton*>("envVarCommentButton")->accessibleName(),
              "Comment on API_KEY");
    EXPECT_EQ(envRow(tab, "API_KEY")->findChild<QToolButton*>("envVarRemove")->accessibleName(), "Remove API_KEY");
    enabled->click();
    // The value is kept behind the "# ", so that turning the variable on again can bring it back.
    ASSERT_TRUE(qmtest::runUntil([&] { return env().find("# API_KEY=abc-rotated\n") != std::string::npos; }, 10s))
        << env();
    // The row follows on a later turn, once the owner's records are read back.
    EXPECT_TRUE(qmtest::runUntil([&] {
        auto* row = envRow(tab, "API_KEY");
        return row && row->findChild<QLabel*>("envVarDisabledMark")->text() == "#";
    }, 5s));
    // The line that was disabled from the start is still there, so writing one variable leaves the
    // other disabled ones in place.
    EXPECT_TRUE(env().find("# MAIL_KEY=old-secret\n") != std::string::npos);

    // A new variable reaches .env once it has a key, after the pause.
    named<QToolButton>(tab, "envAdd")->click();
    // The new row has no key yet, so it is found under the empty one.
    ASSERT_TRUE(qmtest::runUntil([&] { return envRow(tab, ""); }));
    // The pointer is used for both fields, so the row must remain the same widget while its key is
    // being typed.
    auto* row = envRow(tab, "");
    QTest::keyClicks(field(row, "envVarKey"), "MAIL_FROM");
    QTest::keyClicks(field(row, "envVarValue"), "dev@example.test");
    ASSERT_TRUE(qmtest::runUntil([&] { return env().find("MAIL_FROM=dev@example.test\n") != std::string::npos; }, 10s))
        << env();
    // One backup each for the changed value, the variable turned off, and the new variable, whose
    // key and value fall into a single store. Adding the empty row writes nothing.
    EXPECT_EQ(backups().size(), backupsBefore + 3);
    // The four are PORT, MAIL_KEY, API_KEY and MAIL_FROM. MAIL_KEY was disabled in the file and
    // API_KEY was turned off above, which leaves two enabled.
    EXPECT_TRUE(qmtest::runUntil([&] { return named<QLabel>(tab, "envCount")->text() == "2 of 4 enabled"; }, 5s))
        << named<QLabel>(tab, "envCount")->text().toStdString();
    EXPECT_TRUE(envRow(tab, "MAIL_FROM"));
}

// A long variable (an inline CA bundle, a service account's JSON) pasted into
// its field is stored whole in .env and the record; a key typed after it
// stores the value and the key, never a value cut at the line editor's
// default limit of 32,767 characters. A value too long to edit within a
// frame is shown read-only, its start only, and saying why.
TEST_F(ProjectTabs, ALongValueIsStoredWholeOrShownReadOnlySayingWhy) {
    QMEnvironmentTab tab(project(), *state_, serverVM());
    tab.setEditPause(50ms);
    tab.resize(900, 500);
    tab.show();
    // Each pair straddles a bound: 32,767 is the line editor's default limit and 32,768 one more;
    // 100,000 is the longest value that can be edited and 100,001 the first shown read-only.
    for (const int length : {32767, 32768, 100000, 100001}) {
        // The filler letter depends on its position, so a value that was cut or shifted would not
        // compare equal. All characters are ASCII, so the length is the same in bytes and in
        // QChars.
        std::string value = "-----BEGIN-CERTIFICATE-----";
        while (QString::fromStdString(value).size() < length) value += static_cast<char>('A' + value.size() % 26);
        ASSERT_EQ(QString::fromStdString(value).size(), length);
        // The local variable hides the helper of the same name, hence the :: in front of the call.
        auto* field = ::field(envRow(tab, "API_KEY"), "envVarValue");
        ASSERT_TRUE(field) << length;
        ASSERT_FALSE(field->isReadOnly()) << length;
        field->setFocus();
        field->selectAll();
        // The clipboard takes ownership of the data, so it is not deleted here.
        auto* data = new QMimeData;
        data->setText(QString::fromStdString(value));
        QApplication::clipboard()->setMimeData(data);
        // Pasted with the keyboard, so the text takes the same way into the field as a user's
        // paste.
        QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
        EXPECT_EQ(field->text().size(), length);
        QTest::keyClick(field, Qt::Key_Return);
        ASSERT_TRUE(qmtest::runUntil([&] { return env().find("API_KEY=" + value + "\n") != std::string::npos; }, 10s))
            << length << ": " << env().size();
        // The file and the project's record are updated separately, so each gets its own wait
        // before the row is looked at again.
        ASSERT_TRUE(qmtest::runUntil([&] {
            for (const auto& variable : state_->projects().front().environmentVariables)
                if (variable.key == "API_KEY") return variable.value == value;
            return false;
        }, 10s)) << length;
        field = ::field(envRow(tab, "API_KEY"), "envVarValue");
        if (length <= 100000) {
            // A key typed at its end is stored with the whole value (one
            // typed at the bound makes it too long to edit: see below).
            EXPECT_FALSE(field->isReadOnly());
            // At 100,000 one more key would make 100,001 and turn the field read-only, so only the
            // shorter lengths get the extra key.
            if (length < 100000) {
                field->end(false);
                QTest::keyClicks(field, "Z");
                ASSERT_TRUE(qmtest::runUntil([&] { return env().find("API_KEY=" + value + "Z\n") != std::string::npos; },
                                             10s))
                    << length;
                // The expected value grows with the typed key, because the wait below compares the
                // row with it.
                value += "Z";
            }
            // Back to a short value for the next length (the row shows the
            // stored variable again meanwhile).
            ASSERT_TRUE(qmtest::runUntil([&] {
                auto* shown = ::field(envRow(tab, "API_KEY"), "envVarValue");
                return shown && shown->text().toStdString() == value;
            }, 10s));
            field = ::field(envRow(tab, "API_KEY"), "envVarValue");
            field->setFocus();
            // Typing over the selection replaces the whole value, so the next length starts from
            // "abc" again.
            field->selectAll();
            QTest::keyClicks(field, "abc");
            QTest::keyClick(field, Qt::Key_Return);
            ASSERT_TRUE(qmtest::runUntil([&] { return env().find("API_KEY=abc\n") != std::string::npos; }, 10s));
        } else {
            // The row turns read-only only once the stored value comes back to it, so this is
            // waited for.
            ASSERT_TRUE(qmtest::runUntil([&] {
                auto* shown = ::field(envRow(tab, "API_KEY"), "envVarValue");
                return shown && shown->isReadOnly();
            }, 5s));
            field = ::field(envRow(tab, "API_KEY"), "envVarValue");
            EXPECT_LT(field->text().size(), 1000);
            // The last character shown is left out of the comparison; all before it must be the
            // beginning of the value.
            EXPECT_TRUE(value.starts_with(field->text().chopped(1).toStdString()));
            EXPECT_EQ(field->cursorPosition(), 0) << "the field shows the end of the start";
            EXPECT_NE(qmtest::shownText(field->toolTip()).indexOf("more than the"), -1)
                << field->toolTip().toStdString();
            // Only the display is shortened: the file still holds the whole value.
            EXPECT_NE(env().find("API_KEY=" + value + "\n"), std::string::npos);
        }
    }
}

// A comment keeps what was typed: a no-break space stays one, and each line
// the editor ended (Return, Shift+Return) is a line of the comment.
TEST(QMCommentEditorUITests, ACommentKeepsItsCharactersAndItsLines) {
    // Stays empty until the editor commits, so the final comparison also fails if no commit came.
    std::optional<std::string> committed;
    auto* popover = new QWidget;
    // The popover is the editor's parent, so deleting the popover below deletes the editor with
    // it.
    auto* editor = new QMCommentEditor("", [&](std::optional<std::string> comment) { committed = comment; }, popover);
    popover->show();
    editor->textEdit()->setFocus();
    for (const QChar c : QStringLiteral("10\u00a0\u20ac a month")) {
        // Each character travels as the text of a key press with key code 0, so no keyboard
        // mapping has to know the no-break space or the euro sign.
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QCoreApplication::sendEvent(editor->textEdit(), &press);
    }
    QTest::keyClick(editor->textEdit(), Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(editor->textEdit(), "two");
    QTest::keyClick(editor->textEdit(), Qt::Key_Return);
    QTest::keyClicks(editor->textEdit(), "three");
    // It commits as its popover closes.
    popover->hide();
    delete popover;
    // Both kinds of Return come out as a plain "\n", and the no-break space has not become an
    // ordinary one.
    EXPECT_EQ(committed, std::optional<std::string>("10\u00a0\u20ac a month\ntwo\nthree"));
}

TEST_F(ProjectTabs, TypingAndLeavingTheTabStoresWhatWasTyped) {
    {
        QMEnvironmentTab tab(project(), *state_, serverVM());
        // The pause is far longer than this block lasts, so the store can only come from the tab
        // being destroyed.
        tab.setEditPause(10s);
        tab.show();
        QTest::keyClicks(field(envRow(tab, "API_KEY"), "envVarValue"), "d");
        // Proves that the edit is still waiting when the tab goes; otherwise the test could pass
        // through an ordinary store.
        EXPECT_TRUE(tab.editBuffer().hasStagedEdits());
    }
    ASSERT_TRUE(qmtest::runUntil([&] { return env().find("API_KEY=abcd\n") != std::string::npos; }, 10s)) << env();
}

TEST_F(ProjectTabs, AnEditTheDaemonRefusesRaisesANoticeAndShowsTheStoredValueAgain) {
    QMEnvironmentTab tab(project(), *state_, serverVM());
    // The edit is sent by itself after this pause; nothing in the test commits it by hand.
    tab.setEditPause(50ms);
    tab.show();
    auto* key = field(envRow(tab, "API_KEY"), "envVarKey");
    ASSERT_TRUE(key);
    // A key .env cannot hold.
    QTest::keyClicks(key, " 2");
    // The refusal comes back from the daemon later and is published on the application state, not
    // on the tab.
    ASSERT_TRUE(qmtest::runUntil([&] { return state_->projectOperationFailure().has_value(); }, 10s));
    EXPECT_EQ(state_->projectOperationFailure()->title, "Couldn\u2019t save the changes to hello-vapor.");
    EXPECT_FALSE(state_->projectOperationFailure()->message.empty());
    // The project is read back from the daemon: the edit that was never stored goes.
    ASSERT_TRUE(qmtest::runUntil([&] { return envRow(tab, "API_KEY") != nullptr; }, 10s));
    // The typed " 2" had made the key "API_KEY 2"; the row is back under its stored key, and the
    // file line below was never touched.
    EXPECT_EQ(field(envRow(tab, "API_KEY"), "envVarKey")->text(), "API_KEY");
    EXPECT_TRUE(env().find("\nAPI_KEY=abc\n") != std::string::npos);
}

TEST_F(ProjectTabs, DriftFromAnEditedFileIsShownAndTakenOver) {
    QMEnvironmentTab tab(project(), *state_, serverVM());
    tab.resize(900, 500);
    tab.show();
    auto* banner = named<QWidget>(tab, "envDriftBanner");
    // The tab reads the file when it opens. Until that answer is in, a hidden banner would prove
    // nothing.
    ASSERT_TRUE(readEnvFile(tab));
    EXPECT_FALSE(banner->isVisible());

    // Edited in another program, seen when the developer comes back.
    auto text = env();
    // 11 is the length of "API_KEY=abc", so exactly the old assignment is replaced.
    text.replace(text.find("API_KEY=abc"), 11, "API_KEY=xyz");
    qmtest::writeFile(folder_ / ".env", text + "REDIS_URL=redis://127.0.0.1:6379\n");
    // Asks for the comparison directly, so the test need not leave the window and come back.
    tab.refreshDrift();
    ASSERT_TRUE(readEnvFile(tab));
    ASSERT_TRUE(banner->isVisible());
    EXPECT_EQ(named<QLabel>(tab, "envDriftBannerTitle")->text(),
              "API_KEY differs from .env; REDIS_URL is only in .env");
    EXPECT_EQ(named<QLabel>(tab, "envDriftBannerDetail")->text(),
              "The server is started with the value listed here, which overrides the file. REDIS_URL isn\u2019t "
              "listed here; Update from .env adds it.");
    // Only the row whose value differs carries the mark; PORT is the same in both places and stays
    // unmarked.
    EXPECT_TRUE(envRow(tab, "API_KEY")->findChild<QWidget*>("envVarDiffers")->isVisible());
    EXPECT_FALSE(envRow(tab, "PORT")->findChild<QWidget*>("envVarDiffers")->isVisible());

    named<QPushButton>(tab, "envDriftBannerButton")->click();
    ASSERT_TRUE(readEnvFile(tab));
    // The two are the changed API_KEY and the added REDIS_URL.
    EXPECT_EQ(named<QLabel>(tab, "envNote")->text(), "Updated 2 variables from .env");
    ASSERT_TRUE(qmtest::runUntil([&] { return envRow(tab, "REDIS_URL") && !banner->isVisible(); }, 10s));
    EXPECT_EQ(field(envRow(tab, "API_KEY"), "envVarValue")->text(), "xyz");
}

TEST_F(ProjectTabs, DeletingOffersOneUndoThatPutsTheVariableBack) {
    QMEnvironmentTab tab(project(), *state_, serverVM());
    tab.resize(900, 500);
    tab.show();
    // Two deletions in a row show that only the latest can be undone: API_KEY comes back below,
    // and PORT stays away.
    envRow(tab, "PORT")->findChild<QToolButton*>("envVarRemove")->click();
    envRow(tab, "API_KEY")->findChild<QToolButton*>("envVarRemove")->click();
    EXPECT_EQ(named<QLabel>(tab, "envDeletedNote")->text(), "Deleted API_KEY");
    // The leading line break ties the match to the start of a line, so a commented-out "#
    // API_KEY=" would not count. Waiting here makes the undo act on a deletion that has already
    // reached the file.
    ASSERT_TRUE(qmtest::runUntil([&] { return env().find("\nAPI_KEY=") == std::string::npos; }, 10s)) << env();

    named<QToolButton>(tab, "envUndo")->click();
    // The row is back at once, while the file follows through the store that is waited for below.
    EXPECT_TRUE(envRow(tab, "API_KEY"));
    EXPECT_FALSE(envRow(tab, "PORT"));
    // The undo uses up what was remembered, so it cannot be applied twice.
    EXPECT_FALSE(tab.lastDeleted().has_value());
    ASSERT_TRUE(qmtest::runUntil([&] { return env().find("API_KEY=abc\n") != std::string::npos; }, 10s)) << env();
}

TEST_F(ProjectTabs, UndoPutsTheVariableBackWhereItStoodInTheFile) {
    QMEnvironmentTab tab(project(), *state_, serverVM());
    tab.resize(900, 500);
    tab.show();
    // The whole text is compared afterwards, so the line must return to its old place and not
    // merely to the end of the file.
    const auto before = env();
    envRow(tab, "PORT")->findChild<QToolButton*>("envVarRemove")->click();
    ASSERT_TRUE(qmtest::runUntil([&] { return env().find("PORT=") == std::string::npos; }, 10s)) << env();
    named<QToolButton>(tab, "envUndo")->click();
    // Its line, under its comment, above the next variable's comment.
    ASSERT_TRUE(qmtest::runUntil([&] { return env() == before; }, 10s)) << env();
}

// Counts how often a widget was shown.
struct ShowCounter : QObject {
    int shows = 0;
    // Returning false lets the event go on to the widget, so counting does not change what the
    // banner does. The count also catches a banner that came and went between two checks of
    // isVisible().
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Show) ++shows;
        return false;
    }
};

TEST_F(ProjectTabs, TheDriftBannerWaitsForTheWriteAndNeverMovesTheRowsWhileOneIsEdited) {
    QMEnvironmentTab tab(project(), *state_, serverVM());
    tab.setEditPause(150ms);
    tab.resize(900, 500);
    tab.show();
    // The tab has to be the active window, because a field has keyboard focus only there, and the
    // focus is what tells that a row is being edited.
    QApplication::setActiveWindow(&tab);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&tab));
    auto* banner = named<QWidget>(tab, "envDriftBanner");
    ShowCounter counter;
    banner->installEventFilter(&counter);
    const auto id = project().id;

    // A value typed and stored: .env is written with it, and nothing drifted.
    auto* value = field(envRow(tab, "API_KEY"), "envVarValue");
    value->setFocus();
    value->end(false);
    QTest::keyClicks(value, "-rotated");
    // Counts only the stores of this project; the comparison adds 1 or 0.
    int stored = 0;
    QObject::connect(state_.get(), &QMAppViewModel::projectStored, &tab, [&](const QMUUID& which) { stored += which == id; });
    ASSERT_TRUE(qmtest::runUntil([&] { return env().find("API_KEY=abc-rotated\n") != std::string::npos; }, 10s));
    // A written file is not yet the end of the store. The test waits for the file, then for the
    // store to be over, then for the read that follows; only then does a hidden banner mean that
    // nothing drifted.
    ASSERT_TRUE(qmtest::runUntil([&] { return stored > 0 && !state_->isStoringProject(id); }, 10s));
    ASSERT_TRUE(readEnvFile(tab));
    value->clearFocus();
    EXPECT_FALSE(banner->isVisible());
    EXPECT_EQ(counter.shows, 0) << "the banner came while .env was being written";
    EXPECT_FALSE(envRow(tab, "API_KEY")->findChild<QWidget*>("envVarDiffers")->isVisible());

    // .env edited elsewhere while a row is edited: the rows stay where they
    // are, so a click aimed at PORT's remove button still lands on it.
    value->setFocus();
    auto* removePort = envRow(tab, "PORT")->findChild<QToolButton*>("envVarRemove");
    // The centre of the remove button in the tab's own coordinates. A banner appearing above the
    // list would push the rows down and leave something else at this point.
    const QPoint aimedAt = removePort->mapTo(&tab, removePort->rect().center());
    auto text = env();
    // 19 is the length of "API_KEY=abc-rotated".
    text.replace(text.find("API_KEY=abc-rotated"), 19, "API_KEY=xyz");
    qmtest::writeFile(folder_ / ".env", text);
    tab.refreshDrift();
    ASSERT_TRUE(readEnvFile(tab));
    // The banner is held back while the field has the focus, but the row is marked already, since
    // the mark does not move the rows.
    EXPECT_FALSE(banner->isVisible());
    EXPECT_EQ(tab.childAt(aimedAt), removePort);
    EXPECT_TRUE(envRow(tab, "API_KEY")->findChild<QWidget*>("envVarDiffers")->isVisible());

    // Once the editing ends the banner says so.
    value->clearFocus();
    // Checked without a wait: the answer is already known, so the end of editing alone must bring
    // the banner.
    EXPECT_TRUE(banner->isVisible());
    EXPECT_EQ(named<QLabel>(tab, "envDriftBannerTitle")->text(), "API_KEY differs from .env");
}

TEST_F(ProjectTabs, ExportWritesTheMergedFileAndShowsAFailedWrite) {
    QMEnvironmentTab tab(project(), *state_, serverVM());
    tab.resize(900, 500);
    tab.show();
    const auto target = f_.state / "exports";
    fs::create_directories(target);

    // The button opens the panel without blocking the test, so the panel can be looked up by name
    // right after the click.
    named<QToolButton>(tab, "envExport")->click();
    auto* panel = named<QFileDialog>(tab, "exportEnvPanel");
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->windowTitle(), "Export .env");
    ASSERT_EQ(panel->selectedFiles().size(), 1);
    EXPECT_EQ(fs::path(panel->selectedFiles().front().toStdString()).filename(), ".env");
    // The signal stands for the user's choice of file. The export is written while it is handled,
    // which is why the file can be read right afterwards.
    Q_EMIT panel->fileSelected(QString::fromStdString((target / "staging.env").string()));
    panel->close();
    EXPECT_EQ(qmtest::readFile(target / "staging.env"), env());
    struct stat info {};
    ASSERT_EQ(::stat((target / "staging.env").c_str(), &info), 0);
    // The mask leaves only the permission bits. An exported file may hold secrets, so it must be
    // readable and writable by its owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(named<QLabel>(tab, "envNote")->text(), "Exported .env to staging.env");

    // A place that cannot be written: the error is shown, nothing else changes.
    qmtest::writeFile(target / "plain-file", "x");
    named<QToolButton>(tab, "envExport")->click();
    panel = named<QFileDialog>(tab, "exportEnvPanel");
    ASSERT_TRUE(panel);
    // The path leads through a regular file as if it were a folder, so opening it fails.
    Q_EMIT panel->fileSelected(QString::fromStdString((target / "plain-file" / ".env").string()));
    panel->close();
    auto* alert = openAlert(tab, "envErrorAlert");
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->windowTitle(), "Couldn\u2019t Export .env");
    EXPECT_FALSE(alert->text().isEmpty());
    // The note still speaks of the first export, since a failed one must not claim success.
    EXPECT_EQ(named<QLabel>(tab, "envNote")->text(), "Exported .env to staging.env");
    alert->close();
}

// The rows the tab holds (rows let go of are on their way out, nameless).
std::size_t madeRows(QWidget& tab) {
    std::size_t count = 0;
    for (auto* row : tab.findChildren<QMEnvVarRow*>())
        if (!row->objectName().isEmpty()) ++count;
    return count;
}

TEST_F(ProjectTabs, ALongEnvIsImportedAsFarAsItFitsWithRowsMadeOnlyInView) {
    {
        // Appended, so the variables the project already has stay at the top of the file.
        std::ofstream out(folder_ / ".env", std::ios::app);
        // The 90,000 lines come to a little under 4 MB: within what the tab will read, but well
        // over what a project's variables may take, so the import has to stop part of the way.
        for (int i = 0; i < 90000; ++i) out << "KEY_" << i << "=value-" << i << "-xxxxxxxxxxxxxxxxxxxx\n";
    }
    QMEnvironmentTab tab(project(), *state_, serverVM());
    tab.resize(900, 500);
    tab.show();
    ASSERT_TRUE(readEnvFile(tab));
    const auto before = project().environmentVariables.size();
    // The click returns before the file is read: the read runs elsewhere and
    // the GUI thread keeps turning (a timer of its own counts the turns)
    // until the answer is in. A click while it runs is answered by it.
    std::int64_t turns = 0, turnsUntilAnswered = -1;
    // A timer with interval 0 fires once for each turn of the event loop. The counter notes the
    // turn on which the import note first appears, and -1 means that it has not appeared yet.
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        ++turns;
        if (turnsUntilAnswered < 0 && tab.importNote()) turnsUntilAnswered = turns;
    });
    probe.start(0);
    named<QToolButton>(tab, "envImport")->click();
    // Right after the click the read is running, with no note and no new variable yet; a read done
    // on this thread would have finished by now.
    EXPECT_TRUE(tab.isReadingEnvFile());
    EXPECT_FALSE(tab.importNote().has_value());
    EXPECT_EQ(project().environmentVariables.size(), before);
    // Lets the loop turn briefly, so the second click comes after the first request is under way.
    qmtest::spin(1ms);
    named<QToolButton>(tab, "envImport")->click();
    ASSERT_TRUE(readEnvFile(tab));
    probe.stop();
    EXPECT_GT(turnsUntilAnswered, 1) << "the GUI thread did not turn while .env was read";
    // The stored list holds what fits, in file order, once; the note says how much was left.
    const auto stored = project().environmentVariables;
    // Makes sure that a good part of the file was taken, so the checks of the bound are not met by
    // an import that stored next to nothing.
    ASSERT_GT(stored.size(), before + 1000);
    std::set<std::string> distinct;
    for (const auto& variable : stored) distinct.insert(variable.key);
    EXPECT_EQ(distinct.size(), stored.size()) << "a variable was imported twice";
    EXPECT_LE(QMAppViewModel::environmentBytes(stored), QMAppViewModel::maxEnvironmentBytes);
    const auto imported = stored.size() - before;
    // The variables stored from the appended lines. Less this number, the 90,000 lines give what
    // was left out.
    const auto keys = static_cast<std::size_t>(std::count_if(
        stored.begin(), stored.end(), [](const auto& v) { return v.key.rfind("KEY_", 0) == 0; }));
    // With that many KEY_ variables stored and the last one numbered one less, the import took the
    // lines from the first on and stopped at the bound.
    EXPECT_EQ(stored.back().key, "KEY_" + std::to_string(keys - 1));
    // The total is what was imported plus what was left out. If 10,000 variables were imported,
    // all of them KEY_ lines, the note would read 10000 of 90000.
    EXPECT_EQ(named<QLabel>(tab, "envNote")->text().toStdString(),
              "Imported " + std::to_string(imported) + " of " + std::to_string(imported + 90000 - keys) +
                  " new variables from .env: a project\u2019s "
              "variables may take at most 1 MB");

    // Rows are made for what is in view, at the top and once scrolled to the end.
    qmtest::spin(50ms);
    EXPECT_TRUE(envRow(tab, "API_KEY"));
    // A generous ceiling for a tab 500 pixels high; a row for each stored variable would go far
    // beyond it.
    EXPECT_LT(madeRows(tab), 100u);
    // A scroll area's content sits in the viewport, and the viewport in the scroll area, hence two
    // steps up.
    auto* scroll = named<QWidget>(tab, "envVarList")->parentWidget()->parentWidget();
    auto* bar = static_cast<QAbstractScrollArea*>(scroll)->verticalScrollBar();
    // The range must cover the rows that are not made as well, or the end of the list could not be
    // reached.
    ASSERT_GT(bar->maximum(), 100000);
    bar->setValue(bar->maximum());
    qmtest::spin(50ms);
    EXPECT_TRUE(envRow(tab, stored.back().key));
    EXPECT_FALSE(envRow(tab, "API_KEY"));
    EXPECT_LT(madeRows(tab), 100u);

    // Importing again adds nothing more and says why.
    named<QToolButton>(tab, "envImport")->click();
    ASSERT_TRUE(readEnvFile(tab));
    // The variables left out are now the only new ones, so the total in the note shrinks to 90,000
    // less the stored KEY_ ones, and none of them fits.
    EXPECT_EQ(project().environmentVariables.size(), stored.size());
    EXPECT_EQ(named<QLabel>(tab, "envNote")->text().toStdString(),
              "Imported 0 of " + std::to_string(90000 - keys) + " new variables from .env: a project\u2019s "
              "variables may take at most 1 MB");
}

TEST_F(ProjectTabs, AnEnvOverTheReadLimitIsToldAsTooLarge) {
    {
        std::ofstream out(folder_ / ".env", std::ios::app);
        const std::string value(1000, 'v');
        // 5,000 lines of just over 1,000 bytes make more than 5 million bytes, past the limit for
        // reading.
        for (int i = 0; i < 5000; ++i) out << "BIG_" << i << "=" << value << "\n";
    }
    QMEnvironmentTab tab(project(), *state_, serverVM());
    tab.resize(900, 500);
    tab.show();
    const auto before = project().environmentVariables;
    named<QToolButton>(tab, "envImport")->click();
    ASSERT_TRUE(readEnvFile(tab));
    EXPECT_EQ(named<QLabel>(tab, "envNote")->text(), ".env is too large to read (over 4 MB): nothing was imported");
    // Update runs into the same limit but has its own wording, "changed" where import says
    // "imported".
    tab.updateFromEnv();
    ASSERT_TRUE(readEnvFile(tab));
    EXPECT_EQ(named<QLabel>(tab, "envNote")->text(), ".env is too large to read (over 4 MB): nothing was changed");
    // Gives a store that should not have been started time to show before the variables are
    // compared.
    qmtest::spin(100ms);
    EXPECT_EQ(project().environmentVariables, before);
}

TEST_F(ProjectTabs, EnvIsReadOffTheGUIThreadAndAnAnswerForAnotherProjectIsDropped) {
    QMEnvironmentTab tab(project(), *state_, serverVM());
    tab.resize(900, 500);
    tab.show();
    ASSERT_TRUE(readEnvFile(tab));
    // The start is a finished read that found no difference, so the REDIS_URL line below is the
    // only thing that can change the answer.
    ASSERT_TRUE(tab.drift() && tab.drift()->isEmpty());

    // The request returns at once; the earlier answer stays until the new one is in.
    qmtest::writeFile(folder_ / ".env", env() + "REDIS_URL=redis://127.0.0.1:6379\n");
    tab.refreshDrift();
    // The new read is running, yet drift() still gives the old empty answer and not a
    // half-finished one.
    EXPECT_TRUE(tab.isReadingEnvFile());
    EXPECT_TRUE(tab.drift()->isEmpty());
    ASSERT_TRUE(readEnvFile(tab));
    EXPECT_EQ(tab.drift()->addedKeys(), std::vector<std::string>{"REDIS_URL"});

    // Another project handed in while this one's file is read: only its own answer shows.
    const auto otherFolder = f_.state / "projects" / "other";
    fs::create_directories(otherFolder);
    // The second line has no key before the "=", so it cannot become a variable and is counted as
    // stray.
    qmtest::writeFile(otherFolder / ".env", "ONLY_OTHER=1\n=leftover\n");
    auto other = project();
    // The new id makes this another project for the tab; the rest is copied from the first one.
    other.id = QMUUID::random();
    other.path = otherFolder;
    // One variable is left and renamed, so the other project's list and its file have no key in
    // common.
    other.environmentVariables.resize(1);
    other.environmentVariables.front().key = "STORED_ONLY";
    // The read for the first project is still under way when the other is handed in. Its answer
    // would name REDIS_URL, so finding ONLY_OTHER alone shows that it was dropped.
    tab.refreshDrift();
    tab.setProject(other);
    ASSERT_TRUE(readEnvFile(tab));
    EXPECT_EQ(tab.drift()->addedKeys(), std::vector<std::string>{"ONLY_OTHER"});
    EXPECT_EQ(tab.strayLineCount(), 1);
    EXPECT_TRUE(named<QWidget>(tab, "envStrayBanner")->isVisible());
}

// Clicks while a read of .env runs are answered in the order clicked; an
// answer that comes once another project is shown, or once the project is
// gone, stores nothing anywhere.
TEST_F(ProjectTabs, ImportAndUpdateRunInTurnAndAnAnswerForAProjectNoLongerShownIsDropped) {
    QMEnvironmentTab tab(project(), *state_, serverVM());
    tab.resize(900, 500);
    tab.show();
    ASSERT_TRUE(readEnvFile(tab));
    const auto before = project().environmentVariables.size();
    auto text = env();
    text.replace(text.find("API_KEY=abc"), 11, "API_KEY=xyz");
    qmtest::writeFile(folder_ / ".env", text + "REDIS_URL=redis://127.0.0.1:6379\n");
    named<QToolButton>(tab, "envImport")->click();
    // Called without waiting for the import, so both requests are pending together.
    tab.updateFromEnv();
    ASSERT_TRUE(readEnvFile(tab));
    // The import adds REDIS_URL and leaves the differing API_KEY alone; the update then has only
    // API_KEY to change. Had the update gone first, it would have counted two.
    EXPECT_EQ(named<QLabel>(tab, "envNote")->text(), "Updated 1 variable from .env");
    const auto stored = project().environmentVariables;
    ASSERT_EQ(stored.size(), before + 1);
    EXPECT_EQ(stored.back().key, "REDIS_URL");
    EXPECT_TRUE(std::any_of(stored.begin(), stored.end(),
                            [](const auto& v) { return v.key == "API_KEY" && v.value == "xyz"; }));

    // A second project, whose .env has nothing to import.
    const auto secondFolder = f_.state / "projects" / "second";
    fs::copy(qmtest::fixturesDir() / "projects/hello-vapor", secondFolder, fs::copy_options::recursive);
    auto manifest = qmtest::readFile(secondFolder / "Package.swift");
    // 13 is the length of the name with both its quotes. The copy gets a package name of its own,
    // so the two projects can be told apart.
    manifest.replace(manifest.find("\"hello-vapor\""), 13, "\"second\"");
    qmtest::writeFile(secondFolder / "Package.swift", manifest);
    qmtest::writeFile(secondFolder / ".env", "PORT=" + std::to_string(qmtest::freeTCPPort()) + "\n");
    state_->addProject(secondFolder);
    ASSERT_TRUE(qmtest::runUntil([&] { return state_->projects().size() == 2; }, 20s)) << daemon_->log();
    // Copies of both records as they stand before the loop; the checks inside it compare with
    // these.
    const auto first = project();
    const auto second = state_->projects().back();
    ASSERT_EQ(second.path, secondFolder);
    const auto secondEnv = qmtest::readFile(secondFolder / ".env");
    // Gives the first project's file something new, so an answer applied by mistake would show up
    // as an extra variable in one of the projects.
    qmtest::writeFile(folder_ / ".env", env() + "ONLY_IN_FIRST=1\n");

    // The removal comes last because it takes the first project out of the model for good.
    for (const bool removed : {false, true}) {
        SCOPED_TRACE(removed ? "the project removed" : "another project shown");
        tab.setProject(first);
        ASSERT_TRUE(readEnvFile(tab));
        named<QToolButton>(tab, "envImport")->click();
        // The answer must still be outstanding here, or the switch below would come too late to
        // test anything.
        ASSERT_TRUE(tab.isReadingEnvFile());
        // Before the answer can come (it is handed to this thread's loop).
        if (removed)
            state_->setProjects({second});
        else
            tab.setProject(second);
        ASSERT_TRUE(readEnvFile(tab));
        qmtest::spin(100ms);
        for (const auto& p : state_->projects()) {
            // Each project still listed must have exactly its variables from before the loop.
            // After the removal only the second is left to check.
            EXPECT_EQ(p.environmentVariables, p.id == first.id ? first.environmentVariables : second.environmentVariables)
                << p.name;
        }
        EXPECT_FALSE(tab.importNote().has_value()) << *tab.importNote();
        EXPECT_EQ(qmtest::readFile(secondFolder / ".env"), secondEnv);
    }
}

// An older configuration can list 90,000 variables: the tab scrolls through
// them to the end, each position showing the rows that belong there.
TEST_F(ProjectTabs, AListOf90000VariablesShowsTheRightRowsWhereverItIsScrolled) {
    // This record is handed to the tab only and never stored in the model, so its length is not
    // held to the bound on stored variables.
    auto record = project();
    record.id = QMUUID::random();
    record.environmentVariables.clear();
    constexpr int count = 90'000;
    for (int i = 0; i < count; ++i) {
        QMEnvironmentVariable variable;
        variable.id = QMUUID::random();
        variable.key = "KEY_" + std::to_string(i);
        variable.value = "value-" + std::to_string(i);
        record.environmentVariables.push_back(std::move(variable));
    }
    QMEnvironmentTab tab(record, *state_, serverVM());
    tab.resize(900, 500);
    tab.show();
    qmtest::spin(50ms);
    auto* list = named<QWidget>(tab, "envVarList");
    auto* bar = static_cast<QAbstractScrollArea*>(list->parentWidget()->parentWidget())->verticalScrollBar();
    // At least 20 pixels for each variable, so the scroll range spans 1.8 million pixels or more
    // although few rows exist.
    ASSERT_GT(bar->maximum(), count * 20);
    // The top, two places in between, and the very end, where rounding errors in the row positions
    // would add up.
    for (const double at : {0.0, 0.37, 0.81, 1.0}) {
        const int value = static_cast<int>(bar->maximum() * at);
        SCOPED_TRACE(value);
        bar->setValue(value);
        qmtest::spin(20ms);
        // The rows made follow each other, in the list's order, from above the
        // view to below it; one of them is at the view's top.
        std::vector<QMEnvVarRow*> rows;
        // Only direct children of the list are rows in use; those without a name are on their way
        // out and would upset the order.
        for (auto* row : list->findChildren<QMEnvVarRow*>(Qt::FindDirectChildrenOnly))
            if (!row->objectName().isEmpty()) rows.push_back(row);
        ASSERT_FALSE(rows.empty());
        EXPECT_LT(rows.size(), 100u);
        // The order of child widgets says nothing about where they stand, so they are sorted by
        // position first.
        std::sort(rows.begin(), rows.end(), [](auto* a, auto* b) { return a->y() < b->y(); });
        // The object name is "envVar-KEY_" and the number; the prefix is 11 characters long, so
        // "envVar-KEY_123" gives 123.
        const auto index = [](QMEnvVarRow* row) { return std::stoi(row->objectName().toStdString().substr(11)); };
        for (std::size_t i = 1; i < rows.size(); ++i) ASSERT_EQ(index(rows[i]), index(rows[i - 1]) + 1);
        ASSERT_GT(rows.size(), 10u);
        // The first row starts at or above the top of the view, with 4 pixels allowed for the
        // margin when scrolled to 0.
        ASSERT_LE(rows.front()->y(), std::max(value, 4));
        // The last row reaches the bottom of the view or, at the end of the list, to within 8
        // pixels of the list's own bottom.
        ASSERT_GE(rows.back()->geometry().bottom(), std::min(value + bar->pageStep(), list->height() - 8));
        // Each row shows its own variable.
        for (auto* row : rows) ASSERT_EQ(field(row, "envVarValue")->text().toStdString(), "value-" + std::to_string(index(row)));
        if (at == 0.0) EXPECT_EQ(index(rows.front()), 0);
        if (at == 1.0) {
            // At the full scroll position the last variable must be there, and its row must not
            // stick out below the list.
            EXPECT_EQ(index(rows.back()), count - 1);
            EXPECT_LE(rows.back()->geometry().bottom(), list->height());
            EXPECT_EQ(field(rows.back(), "envVarValue")->text(), "value-89999");
        }
    }
}

TEST_F(ProjectTabs, VariablesAreBoundedByTheBytesTheyTravelAsAndAListThatFitsIsStored) {
    const auto id = project().id;
    struct Case {
        const char* what;
        std::size_t length;
        char fill;
        bool fits;
    };
    // A control character travels as six bytes (\u0001): 400 KiB of them are
    // 2.4 MB in the message, under 1 MiB as raw bytes.
    for (const auto& c : {Case{"control characters past the bound", 400 * 1024, '\x01', false},
                          Case{"control characters within the bound", 160 * 1024, '\x01', true},
                          Case{"plain text within the bound", 1000 * 1024, 'a', true}}) {
        SCOPED_TRACE(c.what);
        const auto before = project();
        auto changed = before;
        QMEnvironmentVariable variable;
        variable.id = QMUUID::random();
        variable.key = "BLOB";
        // Raw lengths and what they travel as: 409,600 control characters become 2,457,600 bytes
        // and are refused; 163,840 become 983,040 and fit; 1,024,000 plain letters stay as they
        // are and fit too.
        variable.value = std::string(c.length, c.fill);
        // The variable from the round before has to go first; two of these together would pass the
        // bound even where each fits alone.
        if (!changed.environmentVariables.empty() && changed.environmentVariables.back().key == "BLOB")
            changed.environmentVariables.pop_back();
        changed.environmentVariables.push_back(variable);
        if (!c.fits) {
            try {
                // The refusal is thrown from the call itself, before anything is sent off, so
                // there is no waiting in this case.
                state_->updateProject(changed);
                ADD_FAILURE() << "stored past the bound";
            } catch (const std::runtime_error& error) {
                EXPECT_NE(std::string(error.what()).find("more than the 1 MB a project\u2019s variables may take"),
                          std::string::npos) << error.what();
            }
            // A refused change must leave the model's record as it was, not only the daemon's.
            EXPECT_EQ(project().environmentVariables, before.environmentVariables);
            continue;
        }
        state_->updateProject(changed);
        // The owner of the services took it, wrote .env and answered with it (a
        // refused change is taken back).
        EXPECT_TRUE(qmtest::runUntil([&] {
            // The size is checked along with the key, since a line that starts with "BLOB=" could
            // still hold a shortened value.
            return !state_->isStoringProject(id) && project().environmentVariables == changed.environmentVariables &&
                   env().find("BLOB=") != std::string::npos && env().size() > c.length;
        }, 20s)) << daemon_->log();
    }
}

// ---- Routes

TEST_F(ProjectTabs, RoutesAreReadFromTheApplicationAndFiltered) {
    QMRoutesTab tab(project(), *state_, serverVM());
    tab.resize(800, 400);
    tab.show();
    auto* table = named<QTableWidget>(tab, "routesTable");
    // A failure ends the wait as well as routes do, so that the next check can print the reason.
    ASSERT_TRUE(qmtest::runUntil([&] { return !tab.isLoading() && (tab.failure() || !tab.routes().empty()); }, 60s));
    ASSERT_FALSE(tab.failure().has_value()) << *tab.failure();
    ASSERT_EQ(table->rowCount(), 2);
    EXPECT_EQ(table->item(0, 0)->text(), "GET");
    EXPECT_EQ(table->item(0, 1)->text(), "/");
    EXPECT_EQ(table->item(1, 1)->text(), "/hello");
    EXPECT_EQ(named<QLabel>(tab, "routesCount")->text(), "2 routes");
    EXPECT_TRUE(named<QLabel>(tab, "routesReadAt")->text().startsWith("Read "));

    // Named for assistive technology.
    EXPECT_EQ(named<QLineEdit>(tab, "routesFilter")->accessibleName(), "Filter routes by path");
    EXPECT_EQ(named<QPushButton>(tab, "routesRefresh")->accessibleName(), "Refresh routes");
    // The filter is trimmed and ignores letter case, so this finds /hello.
    named<QLineEdit>(tab, "routesFilter")->setText("  HELLO ");
    EXPECT_EQ(table->rowCount(), 1);
    EXPECT_EQ(named<QLabel>(tab, "routesCount")->text(), "1 route");
    // Neither path contains "get"; both rows are found through their method.
    named<QLineEdit>(tab, "routesFilter")->setText("get");
    EXPECT_EQ(table->rowCount(), 2);
    named<QLineEdit>(tab, "routesFilter")->setText("   ");
    EXPECT_EQ(table->rowCount(), 2);

    // A plain GET route opens while the server runs, not before.
    std::vector<std::string> opened;
    // Replaces the step that would open a browser, and records the address instead.
    tab.openURL = [&](const std::string& url) { opened.push_back(url); };
    tab.openRoute("GET /hello");
    EXPECT_TRUE(opened.empty());
    // server() is changed as a copy here, so nothing happens until setServer hands it back with
    // the new status.
    auto server = serverVM().server();
    server.status = QMServerStatus::running;
    serverVM().setServer(server);
    tab.openRoute("GET /hello");
    ASSERT_EQ(opened.size(), 1u);
    // The address is built from the project's port and the path; the method in front of it only
    // picks the route.
    EXPECT_EQ(opened.front(), "http://localhost:" + std::to_string(project().port) + "/hello");
}

TEST_F(ProjectTabs, AFailedReadShowsItsReasonAndKeepsTheTimeOfTheLastGoodRead) {
    QMRoutesTab tab(project(), *state_, serverVM());
    tab.show();
    ASSERT_TRUE(qmtest::runUntil([&] { return !tab.isLoading() && !tab.routes().empty(); }, 60s));
    // The text from the good read, to compare with after the failed one.
    const auto readAt = named<QLabel>(tab, "routesReadAt")->text();

    // Makes the toolchain on PATH fail from here to the end of the test, when the earlier
    // environment is put back.
    qmtest::ScopedEnv failing("STANDIN_SWIFT_BUILD", "fail");
    named<QPushButton>(tab, "routesRefresh")->click();
    // Off as soon as the read starts, so a second one cannot be started beside it.
    EXPECT_FALSE(named<QPushButton>(tab, "routesRefresh")->isEnabled());
    ASSERT_TRUE(qmtest::runUntil([&] { return !tab.isLoading(); }, 60s));
    ASSERT_TRUE(tab.failure().has_value());
    auto* failure = named<QWidget>(tab, "routesFailure");
    EXPECT_TRUE(failure->isVisible());
    EXPECT_EQ(failure->findChild<QLabel*>("routesFailureDescription")->text().toStdString(), *tab.failure());
    EXPECT_EQ(named<QLabel>(tab, "routesReadAt")->text(), readAt);

    // While the server builds, nothing is run and Try Again waits.
    auto server = serverVM().server();
    server.status = QMServerStatus::building;
    serverVM().setServer(server);
    // Turned on by hand, so the last check shows that load() turns it off again.
    named<QPushButton>(tab, "routesRefresh")->setEnabled(true);
    tab.load();
    // The message is there as soon as load() returns: while the server builds, no command is
    // started and nothing has to be waited for.
    EXPECT_EQ(*tab.failure(), "The project is building. Routes can be read once it finishes.");
    EXPECT_FALSE(named<QPushButton>(tab, "routesTryAgain")->isEnabled());
    EXPECT_FALSE(named<QPushButton>(tab, "routesRefresh")->isEnabled());
}

TEST(QMRoutesTabUITests, ParameterRoutesAreMarkedAndNeverOpened) {
    QMProject p;
    p.id = QMUUID::random();
    p.port = 8080;
    QMServerViewModel server(p.id, p.port);
    auto record = server.server();
    // The server counts as running, so when nothing opens below, that is due to the routes and not
    // to a stopped server.
    record.status = QMServerStatus::running;
    server.setServer(record);
    qmtest::TempStateDir state;
    auto appVM = std::make_unique<QMAppViewModel>(
        std::make_shared<QMPersistenceService>(state / "config.json"),
        std::make_shared<QMSidebarLayoutStore>(state.path()),
        std::make_shared<QMUpdateCheckStore>(state / "package-updates.json"),
        std::make_shared<QMPackageSnapshots>(state / "PackageSnapshots"));
    QMRoutesTab tab(p, *appVM, server);
    // Replaces the command that asks the application, so the test can choose its routes without a
    // daemon or a toolchain. The project is taken by value, which keeps it alive inside the
    // coroutine.
    tab.readRoutes = [](QMProject) -> qm::async<QMVaporCommand::RoutesOutcome> {
        co_return QMVaporCommand::RoutesOutcome::routes(
            {{"GET", "/hello/:name", std::string("Greets")}, {"get", "/lower", std::nullopt}, {"POST", "/posts", {}}});
    };
    std::vector<std::string> opened;
    tab.openURL = [&](const std::string& url) { opened.push_back(url); };
    tab.show();
    ASSERT_TRUE(qmtest::runUntil([&] { return tab.routes().size() == 3; }));
    auto* table = named<QTableWidget>(tab, "routesTable");
    // Marked for the badge the path column paints; no widget per route.
    for (int row = 0; row < 3; ++row) {
        // Only the first path has a ":name" part, so only row 0 carries the mark.
        EXPECT_EQ(table->item(row, 1)->data(QMRoutesTab::parameterRole).toBool(), row == 0) << row;
        EXPECT_FALSE(table->cellWidget(row, 1)) << row;
    }
    EXPECT_EQ(table->item(0, 1)->text(), "/hello/:name");
    EXPECT_EQ(table->item(0, 2)->text(), "Greets");
    // Methods are matched by exact letter case, so "get" gets the same colour as OPTIONS and not
    // that of GET.
    EXPECT_EQ(QMRoutesTab::methodColor("get"), QMRoutesTab::methodColor("OPTIONS"));
    EXPECT_NE(QMRoutesTab::methodColor("GET"), QMRoutesTab::methodColor("get"));
    // "post" finds the POST route through its method and paths holding it.
    tab.setFilter("post");
    EXPECT_EQ(table->rowCount(), 1);
    // The first route would need a value for its parameter, and the second's lower-case method
    // does not count as a GET, so neither opens.
    tab.openRoute("GET /hello/:name");
    tab.openRoute("get /lower");
    EXPECT_TRUE(opened.empty());
}

// ---- Logs

QMLogEntry entry(QMHTTPMethod method, std::string path, std::int64_t status, double duration) {
    // Each call makes an entry with a new id and the present time, marked as coming from the
    // proxy, so only the four arguments differ in a way the tests look at.
    QMLogEntry e;
    e.id = QMUUID::random();
    e.timestamp = qm::date::now();
    e.method = method;
    e.path = std::move(path);
    e.statusCode = status;
    e.duration = duration;
    e.source = QMLogSource::proxy;
    return e;
}

TEST_F(ProjectTabs, TheLogIsFilteredExportedAndCleared) {
    auto& model = serverVM();
    // The tab watches the same view model that the test feeds, so requests reach it the way they
    // would from a running server.
    QMLogsTab tab(project(), *state_, model);
    tab.resize(800, 400);
    tab.show();
    auto* count = named<QLabel>(tab, "logCount");
    auto* exportButton = named<QToolButton>(tab, "logExport");
    auto* clear = named<QPushButton>(tab, "logClear");
    EXPECT_EQ(count->text(), "0 requests");
    EXPECT_FALSE(exportButton->isEnabled());
    EXPECT_FALSE(clear->isEnabled());
    EXPECT_EQ(named<QLabel>(tab, "logEmptyStateDescription")->text(),
              "Start the server to begin capturing request logs.");

    // The server's own request lines, as the stand-in prints them, and proxy entries.
    model.ingestConsoleLine("[ INFO ] GET /api/users [request-id: 1A2B]");
    model.recordProxyEntry(entry(QMHTTPMethod::post, "/api/users", 201, 0.25));
    // OPTIONS and 0.4 ms here, and a path with a space and a duration of 0 on the next line, give
    // the filters and the export something unusual to handle.
    model.recordProxyEntry(entry(QMHTTPMethod::options, "/api/users", 204, 0.0004));
    model.recordProxyEntry(entry(QMHTTPMethod::get, "/hello world", 404, 0));
    // The list follows within a frame.
    EXPECT_TRUE(qmtest::runUntil([&] { return count->text() == "4 requests"; }, 2s)) << count->text().toStdString();
    EXPECT_TRUE(exportButton->isEnabled());

    struct Case {
        std::optional<QMHTTPMethod> method;
        QString path;
        std::size_t shown;
    };
    // The path filter ignores letter case but is not trimmed: "api " finds nothing, while "o w"
    // finds "/hello world". With GET and "api" both conditions apply, which leaves only the line
    // read from the console. The DELETE row has to stay last, because the checks after the loop
    // need a filter that nothing passes.
    for (const auto& c : std::vector<Case>{{std::nullopt, "API", 3},
                                          {std::nullopt, "api ", 0},
                                          {std::nullopt, "o w", 1},
                                          {QMHTTPMethod::post, "", 1},
                                          {QMHTTPMethod::get, "api", 1},
                                          {QMHTTPMethod::delete_, "", 0}}) {
        tab.setFilterMethod(c.method);
        named<QLineEdit>(tab, "logFilter")->setText(c.path);
        EXPECT_EQ(tab.filteredLogs().size(), c.shown) << c.path.toStdString();
    }
    // Entries exist but none passes: the empty state, Export off, Clear on.
    EXPECT_TRUE(named<QWidget>(tab, "logEmptyState")->isVisible());
    EXPECT_FALSE(exportButton->isEnabled());
    EXPECT_TRUE(clear->isEnabled());

    tab.setFilterMethod(std::nullopt);
    named<QLineEdit>(tab, "logFilter")->setText("api");
    ASSERT_EQ(tab.filteredLogs().size(), 3u);
    exportButton->menu()->findChild<QAction*>("logCopy")->trigger();
    // What is copied is the filtered list of three, not the whole log of four.
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), QMLogExport::plainText(tab.filteredLogs()));

    exportButton->menu()->findChild<QAction*>("logExportCSV")->trigger();
    auto* panel = named<QFileDialog>(tab, "exportLogPanel");
    ASSERT_TRUE(panel);
    // value(0) gives an empty string when nothing is selected, so a missing proposal fails the
    // checks below and does not crash the test.
    const auto proposed = fs::path(panel->selectedFiles().value(0).toStdString()).filename().string();
    EXPECT_EQ(proposed.rfind("hello-vapor-requests-", 0), 0u) << proposed;
    EXPECT_EQ(fs::path(proposed).extension(), ".csv");
    const auto saved = f_.state / "requests.csv";
    Q_EMIT panel->fileSelected(QString::fromStdString(saved.string()));
    panel->close();
    EXPECT_EQ(qmtest::readFile(saved), QMLogExport::csv(tab.filteredLogs()));

    exportButton->menu()->findChild<QAction*>("logExportText")->trigger();
    panel = named<QFileDialog>(tab, "exportLogPanel");
    ASSERT_TRUE(panel);
    // The CSV file saved just before is used as if it were a folder, so the write fails.
    Q_EMIT panel->fileSelected(QString::fromStdString((saved / "requests.txt").string()));
    panel->close();
    auto* alert = openAlert(tab, "logErrorAlert");
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->windowTitle(), "Couldn\u2019t Save the Log");
    EXPECT_TRUE(tab.exportError().has_value());
    alert->close();
    // Closing the alert clears the error, while the filter and its entries stay as they were.
    EXPECT_FALSE(tab.exportError().has_value());
    EXPECT_EQ(tab.filteredLogs().size(), 3u);

    clear->click();
    // The model is empty as soon as the click is handled; the label follows a little later and is
    // waited for.
    EXPECT_TRUE(model.requestLog().empty());
    EXPECT_TRUE(qmtest::runUntil([&] { return count->text() == "0 requests"; }, 2s)) << count->text().toStdString();
    EXPECT_FALSE(clear->isEnabled());
    // Later requests show again.
    model.recordProxyEntry(entry(QMHTTPMethod::get, "/api/again", 200, 0.003));
    EXPECT_TRUE(qmtest::runUntil([&] { return count->text() == "1 requests"; }, 2s)) << count->text().toStdString();
}

TEST(QMLogRowUITests, StatusAndDurationTexts) {
    struct Case {
        std::int64_t status;
        double duration;
        const char* statusText;
        const char* durationText;
    };
    // Below 1 ms the text is "<1ms", below 1 s whole milliseconds, and from 1 s on seconds with
    // one decimal. The unit is chosen before rounding, so 0.9996 s becomes "1000ms" and not
    // "1.0s". Status 0 shows a dash; a duration of 0 does so only together with status 0, and with
    // 404 it reads "<1ms".
    for (const auto& c : std::vector<Case>{{200, 0.0004, "200", "<1ms"},
                                          {200, 0.25, "200", "250ms"},
                                          {200, 0.9996, "200", "1000ms"},
                                          {200, 1.0, "200", "1.0s"},
                                          {500, 12.34, "500", "12.3s"},
                                          {0, 0, "\u2014", "\u2014"},
                                          {0, 0.003, "\u2014", "3ms"},
                                          {404, 0, "404", "<1ms"}}) {
        auto e = entry(QMHTTPMethod::get, "/", c.status, c.duration);
        EXPECT_EQ(QMLogRow::statusText(e).toStdString(), c.statusText) << c.duration;
        EXPECT_EQ(QMLogRow::formattedDuration(e).toStdString(), c.durationText) << c.duration;
    }
    EXPECT_EQ(QMLogRow::methodText(QMHTTPMethod::options), "OPTIONS");
    // Compared with a tolerance, since a colour stores its alpha in limited steps and may not give
    // back exactly 0.15.
    EXPECT_NEAR(QMLogRow::statusBackground(QMStatusCategory::clientError).alphaF(), 0.15, 0.005);
    // HEAD and OPTIONS share one colour, while GET and POST must be told apart at a glance.
    EXPECT_EQ(QMLogRow::methodColor(QMHTTPMethod::head), QMLogRow::methodColor(QMHTTPMethod::options));
    EXPECT_NE(QMLogRow::methodColor(QMHTTPMethod::get), QMLogRow::methodColor(QMHTTPMethod::post));
}

}  // namespace
