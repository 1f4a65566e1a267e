// The Settings window offscreen: its tabs in order, each setting on its tab
// with the default its reader uses, edits reaching the store, and the
// settings export and import through the window (the endpoint overrides stay
// where they are in both directions).

#include "Views/Settings/QMSettingsWindow.hpp"

#include "Services/Async/QMKitThread.hpp"
#include "Services/Support/QMLaunchDefaults.hpp"
#include "Services/Support/QMSettingsSuite.hpp"
#include "ViewModels/Migration/QMMigrationService.hpp"
#include "ViewModels/Notices/QMNoticeCenter.hpp"
#include "ViewModels/Shell/QMDaemonController.hpp"

#include "../../ViewModels/QMAppViewModelTestSupport.hpp"
#include "QMAppTestSupport.hpp"
#include "QMFakeBackend.hpp"
#include "QMTestSupport.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QLineEdit>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTextBrowser>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// What a control shows, in one text for every kind of control.
std::optional<QString> shown(QWidget* page, const QString& key) {
    auto* widget = page->findChild<QWidget*>(key);
    // No value means the control is not on this page, which is a different failure from the "?" of
    // a control of an unexpected kind.
    if (!widget) return std::nullopt;
    if (auto* box = qobject_cast<QCheckBox*>(widget)) return box->isChecked() ? QStringLiteral("on") : QStringLiteral("off");
    if (auto* spin = qobject_cast<QSpinBox*>(widget)) return QString::number(spin->value());
    if (auto* line = qobject_cast<QLineEdit*>(widget)) return line->text();
    // Takes the item's data and not its visible label, so expectations name the setting's value,
    // such as "systemDefault".
    if (auto* combo = qobject_cast<QComboBox*>(widget)) return combo->currentData().toString();
    return QStringLiteral("?");
}

// A settings window over a store in a temporary folder, with file choosers that answer from
// nextFile. The window is declared after the store it points to, so it is destroyed first. The
// choosers capture this, so a Window has to stay where it was built.
struct Window {
    qmtest::TempDir folder{"qm-settings"};
    QMSettingsSuite store{folder / "settings.json"};
    std::unique_ptr<QMSettingsWindow> window;
    QString nextFile;

    Window() {
        // Defaults go in before the first window is built, so its controls have them to show.
        QMLaunchDefaults::registerIn(store);
        reopen();
    }
    // Replaces the window with a new one over the same store, which is how a test sees what a
    // freshly built window reads. Without an appVM the window has only the store to work on.
    void reopen(QMAppViewModel* appVM = nullptr) {
        QMSettingsWindow::Context context;
        context.store = &store;
        context.appVM = appVM;
        window = std::make_unique<QMSettingsWindow>(context);
        // Both choosers read nextFile when they are called, so a test sets it just before an
        // export or import. An empty nextFile stands for a cancelled dialog.
        window->setSaveChooser([this](const QString&, const QString&) { return nextFile; });
        window->setOpenChooser([this](const QString&) { return nextFile; });
    }
    // Uses the enum's value as the tab index, so the order of QMSettingsTab and the order of the
    // tabs must stay the same.
    QWidget* page(QMSettingsTab tab) const { return window->tabs()->widget(static_cast<int>(tab)); }
};

}  // namespace

TEST(QMSettingsWindowUITests, EveryTabHoldsItsSettingsWithTheirDefaults) {
    Window w;
    QStringList titles;
    for (int i = 0; i < w.window->tabs()->count(); ++i) titles << w.window->tabs()->tabText(i);
    EXPECT_EQ(titles, (QStringList{"General", "Mail", "Integrations", "Backups", "Legal"}));

    struct Expectation {
        QMSettingsTab tab;
        const char* key;
        const char* value;
    };
    // The values are the texts shown() gives: "on" or "off" for a check box, digits for a spin
    // box, the item's data for a combo box.
    const Expectation table[] = {
        {QMSettingsTab::general, "qm.useDaemon", "off"},
        {QMSettingsTab::general, "qm.autoStartServers", "off"},
        {QMSettingsTab::general, "qm.autoStartDatabases", "off"},
        {QMSettingsTab::general, "qm.noticeNotifications", "on"},
        {QMSettingsTab::general, "qm.serverNotifications", "on"},
        {QMSettingsTab::general, "qm.preferredEditor", "systemDefault"},
        {QMSettingsTab::general, "qm.preferredTerminal", "terminal"},
        {QMSettingsTab::general, "qm.automaticallyChecksForUpdates", "off"},
        {QMSettingsTab::general, "qm.updateCheckEnabled", "on"},
        {QMSettingsTab::general, "qm.updateCheckIntervalHours", "24"},
        {QMSettingsTab::mail, "qm.mailEnabled", "on"},
        {QMSettingsTab::mail, "qm.mailSMTPPort", "1025"},
        {QMSettingsTab::mail, "qm.mailNotifications", "on"},
        {QMSettingsTab::integrations, "qm.hubBaseURL", ""},
        {QMSettingsTab::integrations, "qm.previewRelayURL", ""},
        {QMSettingsTab::backups, "qm.backupEnabled", "off"},
        {QMSettingsTab::backups, "qm.backupIntervalHours", "24"},
        {QMSettingsTab::backups, "qm.backupRetention", "7"},
    };
    for (const auto& e : table) {
        auto value = shown(w.page(e.tab), QString::fromUtf8(e.key));
        // Stops here on a missing control, since the next line dereferences the value.
        ASSERT_TRUE(value) << e.key << " is not on its tab";
        EXPECT_EQ(value->toStdString(), e.value) << e.key;
    }
    auto* retention = w.page(QMSettingsTab::backups)->findChild<QSpinBox*>(QStringLiteral("qm.backupRetention"));
    EXPECT_EQ(retention->minimum(), 1);
    EXPECT_EQ(retention->maximum(), 50);
    auto* licence = w.page(QMSettingsTab::legal)->findChild<QTextBrowser*>(QStringLiteral("licenceText"));
    ASSERT_TRUE(licence);
    // A length no short error message would reach, so the licence itself must have been loaded.
    EXPECT_GT(licence->toPlainText().size(), 200);
    EXPECT_FALSE(licence->toPlainText().contains(QStringLiteral("could not be loaded")));

    // Stored values show as stored, by the readers' own rules.
    w.store.set(json(true), "qm.backupEnabled");
    w.store.set(json(0), "qm.backupRetention");  // below 1 reads as 1
    w.store.set(json(false), "qm.mailEnabled");
    // The values were set behind the open window's back; a new window has to read them from the
    // store.
    w.reopen();
    EXPECT_EQ(shown(w.page(QMSettingsTab::backups), QStringLiteral("qm.backupEnabled")), QStringLiteral("on"));
    EXPECT_EQ(shown(w.page(QMSettingsTab::backups), QStringLiteral("qm.backupRetention")), QStringLiteral("1"));
    EXPECT_EQ(shown(w.page(QMSettingsTab::mail), QStringLiteral("qm.mailEnabled")), QStringLiteral("off"));
}

// Without a port of the user's the field shows the one the catcher follows
// (QM_MAIL_PORT), and only a port the user chose is stored.
TEST(QMSettingsWindowUITests, TheMailPortShowsTheCatchersPortAndStoresOnlyAChoice) {
    // With QM_MAIL_PORT at 2626 the untouched field shows 2626; without a value for it the field
    // falls back to 1025.
    for (const auto& [environment, shownPort] :
         {std::pair<std::optional<std::string>, QString>{"2626", "2626"}, {std::nullopt, "1025"}}) {
        // Declared before the Window, so the variable is in place while the defaults are
        // registered and the field is filled.
        qmtest::ScopedEnv mailPort("QM_MAIL_PORT", environment);
        Window w;
        auto* port = w.page(QMSettingsTab::mail)->findChild<QLineEdit*>(QStringLiteral("qm.mailSMTPPort"));
        EXPECT_EQ(port->text(), shownPort);
        // Left as it was: no choice, nothing stored.
        Q_EMIT port->editingFinished();
        // storedObject gives only what was really stored, while object also falls back to the
        // registered default. Here that difference is the point: object would give a port even
        // though the user chose none.
        EXPECT_FALSE(w.store.storedObject("qm.mailSMTPPort"));
        port->setText(QStringLiteral("3030"));
        Q_EMIT port->editingFinished();
        // The port is stored as a string, so a comparison with the number 3030 would fail.
        EXPECT_EQ(w.store.storedObject("qm.mailSMTPPort"), json("3030"));
        // A choice is kept even where it equals the catcher's own port.
        port->setText(shownPort);
        Q_EMIT port->editingFinished();
        EXPECT_EQ(w.store.storedObject("qm.mailSMTPPort"), json(shownPort.toStdString()));
        // A new window shows the stored choice, which in both passes equals the port shown at the
        // start.
        w.reopen();
        EXPECT_EQ(shown(w.page(QMSettingsTab::mail), QStringLiteral("qm.mailSMTPPort")), shownPort);
    }
}

// A stored port of more digits than a port has (an imported setting) shows
// whole; leaving the field stores no port it never showed, and says why.
TEST(QMSettingsWindowUITests, AStoredPortTooLongShowsWholeAndLeavingTheFieldStoresNothing) {
    Window w;
    // Six digits, while the highest port, 65535, has five. A field that cut the text to five would
    // show 10000, a port nobody entered.
    w.store.set(json("100000"), "qm.mailSMTPPort");
    w.reopen();
    auto* port = w.page(QMSettingsTab::mail)->findChild<QLineEdit*>(QStringLiteral("qm.mailSMTPPort"));
    EXPECT_EQ(port->text(), QStringLiteral("100000"));
    Q_EMIT port->editingFinished();
    // The old value is neither replaced by a shortened one nor removed, even though it is no valid
    // port.
    EXPECT_EQ(w.store.storedObject("qm.mailSMTPPort"), json("100000"));
    // isHidden asks about the label's own state. The window is never shown in this test, so
    // isVisible would be false whatever the label's state.
    EXPECT_FALSE(w.page(QMSettingsTab::mail)->findChild<QLabel*>(QStringLiteral("mailPortError"))->isHidden());
}

TEST(QMSettingsWindowUITests, EditsReachTheStoreAndBadValuesDoNot) {
    Window w;
    auto* general = w.page(QMSettingsTab::general);
    // One click turns the default "off" into "on", hence the true expected in the store.
    general->findChild<QCheckBox*>(QStringLiteral("qm.useDaemon"))->click();
    EXPECT_EQ(w.store.object("qm.useDaemon"), json(true));
    w.page(QMSettingsTab::backups)->findChild<QSpinBox*>(QStringLiteral("qm.backupRetention"))->setValue(12);
    EXPECT_EQ(w.store.object("qm.backupRetention"), json(12));

    auto* port = w.page(QMSettingsTab::mail)->findChild<QLineEdit*>(QStringLiteral("qm.mailSMTPPort"));
    auto* portError = w.page(QMSettingsTab::mail)->findChild<QLabel*>(QStringLiteral("mailPortError"));
    // One value below the range of 1 to 65535, one above it and one that is no number.
    for (const char* bad : {"0", "70000", "smtp"}) {
        port->setText(QString::fromUtf8(bad));
        // setText doesn't emit editingFinished, so the test emits it to act as a user leaving the
        // field.
        Q_EMIT port->editingFinished();
        // Nothing has been stored yet, so object still gives the registered default, "1025".
        EXPECT_EQ(w.store.object("qm.mailSMTPPort"), json("1025")) << bad;
        EXPECT_FALSE(portError->isHidden()) << bad;
    }
    // Surrounding spaces are dropped before the port is checked and stored, and a good value takes
    // the earlier error away.
    port->setText(QStringLiteral(" 2526 "));
    Q_EMIT port->editingFinished();
    EXPECT_EQ(w.store.object("qm.mailSMTPPort"), json("2526"));
    EXPECT_TRUE(portError->isHidden());

    // An override is stored trimmed, an empty one removed, and one that is
    // neither https nor local is flagged as unused.
    auto* integrations = w.page(QMSettingsTab::integrations);
    auto* hub = integrations->findChild<QLineEdit*>(QStringLiteral("qm.hubBaseURL"));
    auto* warning = integrations->findChild<QLabel*>(QStringLiteral("qm.hubBaseURL.warning"));
    // Plain http to a host that isn't local: the text is still stored, trimmed, and the warning is
    // the only sign that it goes unused.
    hub->setText(QStringLiteral("  http://hub.example.com  "));
    Q_EMIT hub->editingFinished();
    EXPECT_EQ(w.store.object("qm.hubBaseURL"), json("http://hub.example.com"));
    EXPECT_FALSE(warning->isHidden());
    hub->setText(QStringLiteral("https://hub.example.com"));
    Q_EMIT hub->editingFinished();
    // The same host over https is accepted, so the warning has to go once the field is left.
    EXPECT_TRUE(warning->isHidden());
    hub->clear();
    Q_EMIT hub->editingFinished();
    // No value at all, not an empty string: the key is gone and no registered default takes its
    // place.
    EXPECT_FALSE(w.store.object("qm.hubBaseURL"));
}

TEST(QMSettingsWindowUITests, ExportThenImportCarriesTheSettingsButNotTheOverrides) {
    Window from;
    // Two ordinary settings and both endpoint overrides, so the export has something to carry and
    // something to leave out.
    from.store.set(json(true), "qm.backupEnabled");
    from.store.set(json(30), "qm.backupRetention");
    from.store.set(json("https://hub.elsewhere.example"), "qm.hubBaseURL");
    from.store.set(json("wss://relay.elsewhere.example"), "qm.previewRelayURL");
    from.nextFile = QString::fromStdString((from.folder / "exported.json").string());
    from.window->exportSettings();
    EXPECT_EQ(from.window->maintenanceStatus(), QStringLiteral("Settings exported."));
    // Reads the written file itself, so the check covers what another machine would receive and
    // not just the status text.
    const json document = json::parse(qmtest::readFile(from.folder / "exported.json"));
    EXPECT_EQ(document["preferences"]["qm.backupRetention"], 30);
    // Absence is tested with contains because operator[] on a const json must not be given a
    // missing key.
    EXPECT_FALSE(document["preferences"].contains("qm.hubBaseURL"));
    EXPECT_FALSE(document["preferences"].contains("qm.previewRelayURL"));

    // Into a store with overrides of its own, from a file that names others.
    Window to;
    to.store.set(json("https://hub.mine.example"), "qm.hubBaseURL");
    // A changed copy, so document still holds just the exported settings and can serve for the
    // count below.
    json tampered = document;
    tampered["preferences"]["qm.hubBaseURL"] = "https://attacker.example";
    tampered["preferences"]["qm.previewRelayURL"] = "wss://attacker.example";
    qmtest::writeFile(to.folder / "tampered.json", tampered.dump());
    to.nextFile = QString::fromStdString((to.folder / "tampered.json").string());
    to.window->importSettings();
    // Taken from the untouched document: the file imported has two more entries, and the status
    // must not count those overrides as imported.
    const int count = static_cast<int>(document["preferences"].size());
    EXPECT_EQ(to.window->maintenanceStatus(),
              QStringLiteral("Imported %1 settings. Some apply the next time Quillmere starts.").arg(count));
    EXPECT_EQ(to.store.object("qm.backupRetention"), json(30));
    // The store's own override survives the one named in the file.
    EXPECT_EQ(to.store.object("qm.hubBaseURL"), json("https://hub.mine.example"));
    // This store had no relay override, and the import must not create one either.
    EXPECT_FALSE(to.store.object("qm.previewRelayURL"));

    // A file of another kind is refused with the reason, and changes nothing.
    qmtest::writeFile(to.folder / "other.json", "{\"name\": \"not settings\"}");
    // The file is valid JSON but has no preferences, so it is refused for its content and not for
    // failing to parse.
    to.nextFile = QString::fromStdString((to.folder / "other.json").string());
    to.window->importSettings();
    EXPECT_EQ(to.window->maintenanceStatus(), QStringLiteral("That file isn't a valid Quillmere settings export."));
    // A cancelled chooser does nothing.
    to.nextFile.clear();
    // With nextFile empty the chooser returns no file. The status below is still the one from the
    // refused file, which shows that the import stopped before reporting anything.
    to.window->importSettings();
    EXPECT_EQ(to.window->maintenanceStatus(), QStringLiteral("That file isn't a valid Quillmere settings export."));
}

TEST(QMSettingsWindowUITests, EveryControlShowsWhatAnImportBroughtAndWhatChangedWhileItWasClosed) {
    Window w;
    // Shown before the import, so the controls have to follow the store while the window is open,
    // without a hide and show in between.
    w.window->show();
    // Each value differs from the default in the table of the first test, such as 48 hours against
    // 24, so a control that ignored the import would be caught. The last column is the text
    // shown() should give.
    const std::vector<std::tuple<QMSettingsTab, const char*, json, const char*>> imported = {
        {QMSettingsTab::general, "qm.useDaemon", true, "on"},
        {QMSettingsTab::general, "qm.autoStartServers", true, "on"},
        {QMSettingsTab::general, "qm.autoStartDatabases", true, "on"},
        {QMSettingsTab::general, "qm.noticeNotifications", false, "off"},
        {QMSettingsTab::general, "qm.serverNotifications", false, "off"},
        {QMSettingsTab::general, "qm.automaticallyChecksForUpdates", true, "on"},
        {QMSettingsTab::general, "qm.updateCheckEnabled", false, "off"},
        {QMSettingsTab::general, "qm.updateCheckIntervalHours", 48, "48"},
        {QMSettingsTab::mail, "qm.mailEnabled", false, "off"},
        {QMSettingsTab::mail, "qm.mailSMTPPort", "2626", "2626"},
        {QMSettingsTab::mail, "qm.mailNotifications", false, "off"},
        {QMSettingsTab::backups, "qm.backupEnabled", true, "on"},
        {QMSettingsTab::backups, "qm.backupIntervalHours", 12, "12"},
        {QMSettingsTab::backups, "qm.backupRetention", 9, "9"},
    };
    json document{{"version", 1}, {"preferences", json::object()}};
    for (const auto& [tab, key, value, text] : imported) document["preferences"][key] = value;
    qmtest::writeFile(w.folder / "settings.json.export", document.dump());
    w.nextFile = QString::fromStdString((w.folder / "settings.json.export").string());
    w.window->importSettings();
    // Matches only the start, since the status may go on after the count. 14 is the number of
    // entries in the list above.
    ASSERT_TRUE(w.window->maintenanceStatus().startsWith(QStringLiteral("Imported 14 settings.")))
        << w.window->maintenanceStatus().toStdString();
    for (const auto& [tab, key, value, text] : imported) {
        EXPECT_EQ(shown(w.page(tab), QString::fromUtf8(key)), QString::fromUtf8(text)) << key;
        // Filling a control can fire its change signal. The store must still hold the imported
        // value with its type: 48 as a number, the port "2626" as a string.
        EXPECT_EQ(w.store.object(key), value) << key << " is not written back differently";
    }

    // Closed, changed elsewhere (the daemon, another copy, the migration
    // import), opened again: the window shows the store.
    w.window->hide();
    // Each of these differs from what the controls last showed: backups were on, the port was 2626
    // and the hub address was empty.
    w.store.set(json(false), "qm.backupEnabled");
    w.store.set(json("2727"), "qm.mailSMTPPort");
    w.store.set(json("https://hub.mine.example"), "qm.hubBaseURL");
    // The same window object is shown again, not one built by reopen, so the reading of the store
    // has to happen on show.
    w.window->show();
    EXPECT_EQ(shown(w.page(QMSettingsTab::backups), QStringLiteral("qm.backupEnabled")), QStringLiteral("off"));
    EXPECT_EQ(shown(w.page(QMSettingsTab::mail), QStringLiteral("qm.mailSMTPPort")), QStringLiteral("2727"));
    EXPECT_EQ(shown(w.page(QMSettingsTab::integrations), QStringLiteral("qm.hubBaseURL")),
              QStringLiteral("https://hub.mine.example"));
}

// A mail port an import brings (the last version's exports carried 1025)
// while QM_MAIL_PORT put the catcher elsewhere: the catcher is told at once,
// as an edit here tells it, so Settings never shows a port it isn't on. An
// import that changes no mail setting leaves the catcher alone.
TEST(QMSettingsWindowUITests, AnImportedMailPortReachesTheCatcherAtOnce) {
    qmtest::ScopedEnv mailPort("QM_MAIL_PORT", "2525");
    qmtest::AppStateFixture fixture;
    // Shared with the model, so the test can still look at the commands the backend was sent.
    auto backend = std::make_shared<QMFakeBackend>();
    qmtest::runOnGui(fixture.model->connectToDaemon(backend));
    Window w;
    // The app view model is the window's way to the connected backend; the window Window builds
    // for itself has none. The fixture is declared earlier and so outlives the window that points
    // to it.
    w.reopen(fixture.model.get());
    EXPECT_EQ(shown(w.page(QMSettingsTab::mail), QStringLiteral("qm.mailSMTPPort")), QStringLiteral("2525"));
    // Wraps the given settings in the form an export has, a version and a preferences object, then
    // runs the whole import on that file.
    auto importing = [&](const json& preferences) {
        qmtest::writeFile(w.folder / "imported.json", json{{"version", 1}, {"preferences", preferences}}.dump());
        w.nextFile = QString::fromStdString((w.folder / "imported.json").string());
        w.window->importSettings();
    };
    importing({{"qm.backupRetention", 9}});
    importing({{"qm.mailSMTPPort", "1025"}});
    // The port now comes from a stored choice, which wins over the 2525 of the environment
    // although 1025 is also the ordinary default.
    EXPECT_EQ(shown(w.page(QMSettingsTab::mail), QStringLiteral("qm.mailSMTPPort")), QStringLiteral("1025"));
    // Told in order: the second import's word alone means the first sent none.
    ASSERT_TRUE(qmtest::runUntil([&] { return !backend->sentOf<QMDaemonCommand::ConfigureMail>().empty(); }));
    ASSERT_EQ(backend->sentOf<QMDaemonCommand::ConfigureMail>().size(), 1u);
    const auto told = backend->sentOf<QMDaemonCommand::ConfigureMail>().back();
    // The import named only the port; enabled comes from the default of qm.mailEnabled, so the
    // command carries the full mail settings.
    EXPECT_TRUE(told.enabled);
    EXPECT_EQ(told.port, 1025);
}

TEST(QMSettingsWindowUITests, AFileThatIsNoArchiveIsRefusedAndLeavesNothingBehind) {
    qmtest::AppStateFixture fixture;
    Window w;
    w.reopen(fixture.model.get());
    // Plain text under a .zip name, so the content has to be what gets it refused.
    qmtest::writeFile(w.folder / "notes.zip", "these are not zipped");
    w.nextFile = QString::fromStdString((w.folder / "notes.zip").string());
    w.window->importFromAnotherMac();
    // The import goes on after the call returns. Waiting for the progress text to be replaced lets
    // the test see the final status, whatever it is.
    ASSERT_TRUE(qmtest::runUntil([&] { return w.window->maintenanceStatus() != QStringLiteral("Opening the archive\u2026"); }));
    EXPECT_EQ(w.window->maintenanceStatus(), QStringLiteral("That file isn't a Quillmere migration archive."));
    std::error_code ec;
    // The folder may never have been made, or was made and emptied again; both count as nothing
    // left behind. is_empty is reached only if the folder exists, and with ec it reports an error
    // without throwing.
    EXPECT_TRUE(!std::filesystem::exists(QMMigrationService::extractionRoot()) ||
                std::filesystem::is_empty(QMMigrationService::extractionRoot(), ec));
}

// A daemon that isn't running is not offered a restart.
TEST(QMSettingsWindowUITests, RestartDaemonIsOfferedOnlyForARunningDaemon) {
    qmtest::TempDir folder{"qm-settings"};
    QMSettingsSuite store{folder / "settings.json"};
    QMKitThread kit;
    // Never started here, so it stands for a daemon that isn't running. It uses the kit's executor
    // and is therefore declared after the kit.
    QMDaemonController daemon(kit.executor());
    QMSettingsWindow::Context context;
    context.store = &store;
    // Window has no way to pass a daemon controller, so this test builds its context by hand.
    context.daemon = &daemon;
    QMSettingsWindow window(context);
    // A child counts as visible only when its window is shown. Without this the check on the
    // restart button would pass whatever its state.
    window.show();
    EXPECT_EQ(window.findChild<QLabel*>("daemonState")->text(), QStringLiteral("The daemon isn\u2019t running."));
    EXPECT_FALSE(window.findChild<QPushButton*>("daemonRestart")->isVisible());
}

TEST(QMSettingsWindowUITests, ARequestedTabIsShownOnceAndTheRequestCleared) {
    Window w;
    // Shares the store of w. The window under test is a second one, built below with the notice
    // centre in its context.
    QMNoticeCenter notices(w.store);
    QMSettingsWindow::Context context;
    context.store = &w.store;
    context.notices = &notices;
    QMSettingsWindow window(context);
    // Requested before the window is shown, so the request has to wait in the notice centre until
    // show() picks it up.
    notices.setRequestedSettingsTab(QMSettingsTab::backups);
    window.show();
    EXPECT_EQ(window.currentTab(), QMSettingsTab::backups);
    // Were the request kept, the next show would jump back to this tab over the user's own choice.
    EXPECT_FALSE(notices.requestedSettingsTab());
    // While the window is shown, a new request switches at once.
    notices.setRequestedSettingsTab(QMSettingsTab::mail);
    // Read with no wait, so the switch has to happen inside setRequestedSettingsTab.
    EXPECT_EQ(window.currentTab(), QMSettingsTab::mail);
    EXPECT_FALSE(notices.requestedSettingsTab());
    // Bringing dismissed notices back is offered once there is a notice centre.
    EXPECT_TRUE(window.tabs()->widget(0)->findChild<QPushButton*>(QStringLiteral("resetDismissals")));
}
