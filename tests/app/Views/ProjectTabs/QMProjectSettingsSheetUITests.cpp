// The project-settings sheet, offscreen: which edits it accepts (port texts,
// names in use or unusable, unchanged values), the toolchain picker, a rename
// that fails and stores nothing, and the round trip through the real
// quillmered: values saved, read back by a fresh application state, shown
// again by a new sheet, and the project folder's .env and .swift-version.

#include "Views/ProjectTabs/QMProjectSettingsSheet.hpp"

#include "QMProjectSheetTestSupport.hpp"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using qmtest::shown;

// The id and folder follow from the version: toolchain("5.10.1", false) gets "org.swift.5.10.1"
// and /opt/swift-5.10.1, while the default one gets "default" and /usr/bin whatever its version.
// The paths are only data here; no test creates them.
QMToolchain toolchain(const std::string& version, bool isDefault) {
    return QMToolchain{isDefault ? "default" : "org.swift." + version, version,
                       isDefault ? fs::path("/usr/bin") : fs::path("/opt/swift-" + version), isDefault};
}

}  // namespace

TEST(QMProjectSettingsSheetUITests, WhichEditsCanBeSaved) {
    qmtest::AppStateFixture f;
    auto shop = qmtest::project("Shop", 8080, f.state / "Shop");
    // 6.0 is neither of the versions offered further down, so this project also serves the case of
    // a stored version without a row.
    shop.swiftVersion = "6.0";
    // Blog is there for its name and port to collide with. The sheet edits Shop, whose own name
    // and port must not count as taken.
    f.model->setProjects({shop, qmtest::project("Blog", 8081, f.state / "Blog")});
    QMProjectSettingsSheet sheet(*f.model, shop);
    EXPECT_FALSE(sheet.saveButton()->isEnabled()) << "nothing changed yet";

    // The rows below are initialised by position, so the order of these flags matters: may save,
    // then the port error, the name in use, the name rule and the port in use.
    struct Case {
        const char* name;
        const char* port;
        bool canSave, portError, nameWarning, nameRule, portWarning;
    };
    // Names are compared without regard to letter case and after trimming, so "BLOG" collides with
    // Blog. The port is stricter: "+9000" parses, but a space on either side is an error, and 0
    // and 65536 lie just outside 1 to 65535. An empty field blocks saving without a message.
    const Case cases[] = {
        {"Shop", "8080", false, false, false, false, false},
        {" Shop\t", "8080", false, false, false, false, false},  // trimmed: unchanged
        {"shop", "8080", true, false, false, false, false},      // a change of letter case renames
        {"BLOG", "8080", false, false, true, false, false},
        {"a/b", "8080", false, false, false, true, false},
        {"..", "8080", false, false, false, true, false},
        {"Shop", "+9000", true, false, false, false, false},
        {"Shop", "8081", false, false, false, false, true},
        {"Shop", " 9000", false, true, false, false, false},
        {"Shop", "9000 ", false, true, false, false, false},
        {"Shop", "0", false, true, false, false, false},
        {"Shop", "65536", false, true, false, false, false},
        {"Shop", "-1", false, true, false, false, false},
        {"Shop", "port", false, true, false, false, false},
        {"Shop", "", false, false, false, false, false},
        {"", "9000", false, false, false, false, false},
    };
    // One sheet serves all the rows, so each row sets both fields, and a warning left over from
    // the row before would fail the next one.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + c.port);
        sheet.nameField()->setText(QString::fromUtf8(c.name));
        sheet.portField()->setText(QString::fromUtf8(c.port));
        EXPECT_EQ(sheet.saveButton()->isEnabled(), c.canSave);
        EXPECT_EQ(shown(&sheet, "portError"), c.portError);
        EXPECT_EQ(shown(&sheet, "nameInUseWarning"), c.nameWarning);
        EXPECT_EQ(shown(&sheet, "nameRuleWarning"), c.nameRule);
        EXPECT_EQ(shown(&sheet, "portInUseWarning"), c.portWarning);
    }
    // Back to the stored values, so that each check below starts from an unchanged sheet and Save
    // reacts to one edit only.
    sheet.nameField()->setText("Shop");
    sheet.portField()->setText("8080");

    // Blank environment names and undone edits are no change.
    sheet.environmentField()->setText("   ");
    EXPECT_EQ(sheet.editedLaunchOptions().environmentName, std::nullopt);
    EXPECT_FALSE(sheet.saveButton()->isEnabled());
    sheet.argumentsField()->setText("--log 'debug level'");
    // The quotes keep the space inside one argument and are dropped themselves, so the text gives
    // two arguments, not three.
    EXPECT_EQ(sheet.editedLaunchOptions().extraArguments, (std::vector<std::string>{"--log", "debug level"}));
    EXPECT_TRUE(sheet.saveButton()->isEnabled());
    sheet.argumentsField()->clear();
    EXPECT_FALSE(sheet.saveButton()->isEnabled());
    // Row 1 is the release build. Going back to row 0 must count as no change, because Save
    // compares with the stored record and does not remember that something was touched.
    sheet.buildPicker()->setCurrentIndex(1);
    EXPECT_EQ(sheet.findChild<QLabel*>("buildCaption")->text(),
              "Optimised, and much slower to build \u2014 for measuring real performance.");
    EXPECT_TRUE(sheet.saveButton()->isEnabled());
    sheet.buildPicker()->setCurrentIndex(0);
    EXPECT_FALSE(sheet.saveButton()->isEnabled());

    // The picker: the system toolchain as its first row, the others by
    // version; a stored version no row offers stays chosen.
    auto* picker = sheet.versionPicker();
    // Before any toolchains are handed in there is just the system row, without a version in its
    // text.
    EXPECT_EQ(picker->count(), 1);
    EXPECT_EQ(picker->itemText(0), "System Default");
    sheet.setToolchains({toolchain("6.3", true), toolchain("5.10.1", false)});
    ASSERT_EQ(picker->count(), 2);
    EXPECT_EQ(picker->itemText(0), "System Default (Swift 6.3)");
    EXPECT_EQ(picker->itemText(1), "Swift 5.10.1");
    // No row matches 6.0, so none is selected and the placeholder shows the stored version.
    // swiftVersion() still answers 6.0, which keeps merely opening the sheet from counting as an
    // edit.
    EXPECT_EQ(picker->currentIndex(), -1);
    EXPECT_EQ(picker->placeholderText(), "Swift 6.0");
    EXPECT_EQ(sheet.swiftVersion(), "6.0");
    EXPECT_FALSE(sheet.saveButton()->isEnabled());
    // Raised by hand because QComboBox sends activated only for a user's choice. Row 0 means no
    // version of its own, which differs from the stored 6.0 and so turns Save on.
    picker->activated(0);
    EXPECT_EQ(sheet.swiftVersion(), std::nullopt);
    EXPECT_TRUE(sheet.saveButton()->isEnabled());

    // The folder note follows the reachability of the project.
    f.model->setUnreachableProjectIDs({});
    EXPECT_FALSE(shown(&sheet, "missingFolderRow"));
    f.model->setUnreachableProjectIDs({shop.id});
    EXPECT_TRUE(shown(&sheet, "missingFolderRow"));
}

TEST(QMProjectSettingsSheetUITests, AFailedRenameStoresNothingAndKeepsTheEdits) {
    qmtest::AppStateFixture f;
    fs::create_directories(f.state / "Shop");
    // The folder exists on disk but belongs to no project, so the sheet accepts the name and the
    // clash comes to light only while saving.
    fs::create_directories(f.state / "Storefront");
    auto shop = qmtest::project("Shop", 8080, f.state / "Shop");
    f.model->setProjects({shop});
    QMProjectSettingsSheet sheet(*f.model, shop);
    sheet.nameField()->setText("Storefront");
    sheet.portField()->setText("9100");
    sheet.saveButton()->click();
    // The save is answered on a later turn of the event loop, so the error has to be waited for.
    ASSERT_TRUE(qmtest::runUntil([&] { return sheet.errorMessage().has_value(); }));
    EXPECT_EQ(sheet.errorMessage(), "A folder named \u201CStorefront\u201D already exists there.");
    EXPECT_TRUE(shown(&sheet, "errorMessage"));
    // After the failure the sheet must be ready for another try: no longer saving, Save on, and
    // the typed port still in its field.
    EXPECT_FALSE(sheet.isSaving());
    EXPECT_TRUE(sheet.saveButton()->isEnabled());
    EXPECT_EQ(sheet.portField()->text(), "9100");
    // The whole record is compared, so the new port must not have been stored on its own when the
    // rename failed.
    EXPECT_EQ(f.model->projects().at(0), shop);
}

TEST(QMProjectSettingsSheetUITests, SettingsMakeTheRoundTripThroughTheDaemon) {
    QMKitThread kit;
    // Two states on one daemon: the first makes the edits, and the second connects only after the
    // save, so what it shows has come from the daemon and not from memory.
    qmtest::AppStateFixture first, second;
    qmtest::RunningDaemon d(kit);
    auto& daemon = d.daemon;
    ASSERT_TRUE(d.ready()) << daemon->log();
    auto& f = d.f;
    const auto folder = f.state / "Projects" / "hello-vapor";
    fs::create_directories(folder.parent_path());
    fs::copy(qmtest::fixturesDir() / "projects/hello-vapor", folder, fs::copy_options::recursive);
    // The PORT line must follow the new port, while GREETING shows that the other lines are left
    // alone.
    qmtest::writeFile(folder / ".env", "PORT=8080\nGREETING=hello\n");

    d.connect(first);
    first.model->addProject(folder);
    ASSERT_TRUE(qmtest::runUntil([&] { return first.model->projects().size() == 1; })) << daemon->log();
    const auto original = first.model->projects()[0];
    const auto port = qmtest::freeTCPPort();

    {
        QMProjectSettingsSheet sheet(*first.model, original);
        sheet.setToolchains({toolchain("6.3", true), toolchain("5.10.1", false)});
        // The trailing space here and the spaces around "staging" below must be gone from the
        // stored values.
        sheet.nameField()->setText("Corner Shop ");
        sheet.portField()->setText(QString::number(port));
        // Setting the index from code does not send activated, so the signal is raised as well to
        // make this count as the user's choice.
        sheet.versionPicker()->setCurrentIndex(1);
        sheet.versionPicker()->activated(1);
        sheet.buildPicker()->setCurrentIndex(1);
        sheet.environmentField()->setText(" staging ");
        sheet.argumentsField()->setText("--log debug \"two words\"");
        sheet.runAtLoginToggle()->setChecked(true);
        sheet.saveButton()->click();
        EXPECT_FALSE(sheet.saveButton()->isEnabled()) << "one save at a time";
        // Either outcome ends the wait, so a refused save is reported by its message on the next
        // check and not as a timeout.
        ASSERT_TRUE(qmtest::runUntil([&] { return sheet.result() == QDialog::Accepted || sheet.errorMessage(); }, 20s))
            << daemon->log();
        ASSERT_EQ(sheet.errorMessage(), std::nullopt);
    }
    const auto renamed = f.state / "Projects" / "Corner Shop";
    // The version file is waited for by itself; the sheet's acceptance is not taken as proof that
    // it is already written.
    ASSERT_TRUE(qmtest::runUntil([&] { return qmtest::readFile(renamed / ".swift-version") == "5.10.1\n"; }))
        << daemon->log();

    // A fresh state reads the project back from the daemon.
    d.connect(second);
    // No wait is needed here, because connect() returns only after the state has finished
    // connecting.
    ASSERT_EQ(second.model->projects().size(), 1u);
    const auto stored = second.model->projects()[0];
    // The id stays the same although both the name and the folder change.
    EXPECT_EQ(stored.id, original.id);
    EXPECT_EQ(stored.name, "Corner Shop");
    EXPECT_EQ(stored.path, renamed);
    EXPECT_EQ(stored.port, port);
    EXPECT_EQ(stored.swiftVersion, "5.10.1");
    EXPECT_EQ(stored.autoStartServerAtLogin, true);
    ASSERT_TRUE(stored.launchOptions);
    EXPECT_EQ(stored.launchOptions->configuration, QMServerLaunchOptions::BuildConfiguration::release);
    EXPECT_EQ(stored.launchOptions->environmentName, "staging");
    EXPECT_EQ(stored.launchOptions->extraArguments, (std::vector<std::string>{"--log", "debug", "two words"}));
    // Only the PORT value differs from the text written at the start; the order of the lines is
    // kept.
    EXPECT_EQ(qmtest::readFile(renamed / ".env"), "PORT=" + std::to_string(port) + "\nGREETING=hello\n");
    EXPECT_NE(qmtest::readFile(renamed / "Package.swift").find("name: \"Corner Shop\""), std::string::npos);

    // A new sheet shows what was stored; the system toolchain drops the version file.
    {
        QMProjectSettingsSheet sheet(*second.model, stored);
        sheet.setToolchains({toolchain("6.3", true), toolchain("5.10.1", false)});
        EXPECT_EQ(sheet.nameField()->text(), "Corner Shop");
        EXPECT_EQ(sheet.portField()->text(), QString::number(port));
        // This time the stored version has a row, so it is selected and not shown as a
        // placeholder.
        EXPECT_EQ(sheet.versionPicker()->currentText(), "Swift 5.10.1");
        EXPECT_EQ(sheet.buildPicker()->currentText(), "Release");
        EXPECT_EQ(sheet.environmentField()->text(), "staging");
        // The list is joined into text again, with quotes around the argument that holds a space,
        // so that parsing it gives the same three arguments.
        EXPECT_EQ(sheet.argumentsField()->text(), "--log debug \"two words\"");
        EXPECT_TRUE(sheet.runAtLoginToggle()->isChecked());
        EXPECT_TRUE(shown(&sheet, "nextStartNote"));
        // Filling the fields from the stored record must not itself look like an edit.
        EXPECT_FALSE(sheet.saveButton()->isEnabled());
        sheet.versionPicker()->setCurrentIndex(0);
        sheet.versionPicker()->activated(0);
        sheet.saveButton()->click();
        ASSERT_TRUE(qmtest::runUntil([&] { return sheet.result() == QDialog::Accepted || sheet.errorMessage(); }));
    }
    ASSERT_TRUE(qmtest::runUntil([&] { return !fs::exists(renamed / ".swift-version"); })) << daemon->log();
}
