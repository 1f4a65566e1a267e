// The publish sheet offscreen, against the fake hosting service: the form and
// its status check, a publish through its phases, failures with their console,
// reset and retry, the missing-key view, and what a finished run records.

#include "Views/Publish/QMPublishSheet.hpp"

#include "QMHostingEndpoints.hpp"
#include "QMPublishTestHost.hpp"

#include <gtest/gtest.h>

#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QComboBox>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

using Phase = QMPublishService::Phase;
namespace style = qm::hostingStyle;
using PhaseCase = Phase::Case;

namespace {

// Every fixture test works on one project, copied from the sample package, and opens its sheets as
// locals, which are destroyed before the fixture's model and fake service. A sheet that starts a
// run exposes it through service(), whose phase tells how far the run has come.
class PublishSheetTest : public ::testing::Test {
protected:
    qmtest::AppStateFixture f;
    qmtest::PublishTestHost host;
    // A snapshot from SetUp(). Only its ID is relied on later; stored() gives the project as the
    // model has it now.
    QMProject project;

    void SetUp() override {
        // The folder is called "shop", yet the tests see a project named "hello-vapor", so neither
        // the name nor the default subdomain comes from the folder.
        const auto folder = f.state / "shop";
        std::filesystem::copy(qmtest::fixturesDir() / "projects/hello-vapor", folder,
                              std::filesystem::copy_options::recursive);
        f.model->addProject(folder);
        ASSERT_EQ(f.model->projects().size(), 1u);
        project = f.model->projects().front();
    }

    // Looks the project up afresh by ID, so edits made through the model show. Once the project is
    // removed the result is a default-made project, not an error.
    QMProject stored() const {
        for (const auto& p : f.model->projects())
            if (p.id == project.id) return p;
        return {};
    }

    // A missing widget is recorded as a failure and still returned as null: ASSERT macros need a
    // function returning void, so this helper cannot stop the test itself.
    template <class T>
    static T* child(QWidget* in, const char* name) {
        auto* found = in->findChild<T*>(name);
        EXPECT_TRUE(found) << name;
        return found;
    }
    static QString labelText(QWidget* in, const char* name) {
        auto* label = in->findChild<QLabel*>(name);
        return label ? label->text() : QString();
    }
    static bool shown(QWidget* in, const char* name) {
        auto* widget = in->findChild<QWidget*>(name);
        return widget && widget->isVisible();
    }

    // The sheet receives the project as stored at this moment. A change made to the model
    // afterwards is not in that copy, which is why recording a finished run has to start from the
    // model's project and not from the one passed here.
    std::unique_ptr<QMPublishSheet> open(QMPublishSheet::Mode mode = QMPublishSheet::Mode::publish()) {
        auto sheet = std::make_unique<QMPublishSheet>(f.model.get(), stored(), std::move(mode));
        sheet->show();
        return sheet;
    }
};

}  // namespace

TEST(QMPublishSheetRules, SanitisingAndTheDefaultSubdomain) {
    const std::pair<const char*, const char*> sanitized[] = {
        {"My Cool App!", "my-cool-app"}, {"--Hello__World--", "hello-world"}, {"Caf\u00e9 2", "caf\u00e9-2"},
        {"Hello, World!!", "hello-world"}, {" --x-- ", "x"}, {"!!!", ""}, {"\u0130stanbul", "i\u0307stanbul"},
    };
    for (const auto& [in, out] : sanitized) EXPECT_EQ(QMPublishSheet::sanitize(in), out) << in;
    EXPECT_EQ(QMPublishSheet::sanitize(std::string(70, 'a')), std::string(63, 'a'));
    // The text becomes 62 letters, a dash and a b, which is 64 characters. Cutting to 63 leaves
    // the dash last, so the end has to be trimmed after the cut too.
    EXPECT_EQ(QMPublishSheet::sanitize(std::string(62, 'a') + " b"), std::string(62, 'a'))
        << "a dash at the 63rd character is dropped";

    // Names that give fewer than three characters get "-app" added, and names that give none
    // become "my-app". The last pair is two characters in four UTF-8 bytes, so it shows that
    // characters are counted.
    const std::pair<const char*, const char*> defaults[] = {
        {"Go", "go-app"}, {"A", "a-app"}, {"Shop", "shop"}, {"!!!", "my-app"}, {"", "my-app"}, {"\u00e9\u00e9", "\u00e9\u00e9-app"},
    };
    for (const auto& [name, subdomain] : defaults) EXPECT_EQ(QMPublishSheet::defaultSubdomain(name), subdomain) << name;

    EXPECT_EQ(QMPublishSheet::dashboardURL("shop").toString().toStdString(),
              std::string("https://") + QMHostingEndpoints::dashboardHost + "/sites/shop");
    EXPECT_TRUE(QMPublishSheet::isStageMarker("==> Building"));
    // The space after the arrow is part of the marker.
    EXPECT_FALSE(QMPublishSheet::isStageMarker("==>Building"));
    EXPECT_FALSE(QMPublishSheet::isStageMarker("Building"));
}

TEST_F(PublishSheetTest, TheFormFollowsItsStatusCheckAndItsOptions) {
    // A key has to be there before the sheet opens: with one it shows the form and starts its
    // status check, without one it shows the missing-key view.
    host.signInWithPastedKey();
    auto sheet = open();
    auto* field = child<QLineEdit>(sheet.get(), "subdomainField");
    auto* button = child<QPushButton>(sheet.get(), "publishButton");
    EXPECT_EQ(field->text(), "hello-vapor");
    EXPECT_EQ(sheet->width(), 440);

    // Not published: the plain status line after the check.
    ASSERT_TRUE(qmtest::runUntil([&] { return sheet->publishedStatus().has_value(); }));
    EXPECT_EQ(labelText(sheet.get(), "subdomainStatusLabel").toStdString(),
              std::string("Publishes to hello-vapor.") + QMHostingEndpoints::sitesDomain);
    EXPECT_EQ(button->text(), "Publish");
    EXPECT_FALSE(shown(sheet.get(), "publishGitRow"));

    // Edits are sanitised at once; short subdomains send nothing and disable publishing.
    host.service.clearRequests();
    field->setText("My App!");  // pasted
    // setText() does not emit textEdited, the signal a user's paste would cause, so the test emits
    // it by hand to trigger the sanitising.
    Q_EMIT field->textEdited(field->text());
    EXPECT_EQ(field->text(), "my-app");
    field->setText("");
    QTest::keyClicks(field, "my ");
    EXPECT_EQ(field->text(), "my") << "a dash at the end vanishes at once";
    field->setText("myapp");
    // The same dash that vanishes at the end survives here, since with the cursor after "my" it
    // has letters on both sides.
    field->setCursorPosition(2);
    QTest::keyClicks(field, "-");
    EXPECT_EQ(field->text(), "my-app");
    field->setText("");
    QTest::keyClicks(field, "ab");
    EXPECT_EQ(sheet->subdomain(), "ab");
    EXPECT_FALSE(button->isEnabled());
    // A request that must not come cannot be waited for, so the event loop runs for a moment
    // before the count is read.
    qmtest::spin(std::chrono::milliseconds(100));
    EXPECT_EQ(host.count("GET /v1/sites/ab"), 0u);
    // Two characters are two characters, however many bytes they take.
    sheet->setSubdomain("\u00e9\u00e9");
    EXPECT_EQ(sheet->subdomain(), "\u00e9\u00e9");
    EXPECT_FALSE(button->isEnabled());
    sheet->setSubdomain("\u00e9\u00e9\u00e9");
    EXPECT_TRUE(button->isEnabled());
    // The text is four code points in six bytes, but the e and its combining accent read as one
    // letter, so three characters remain.
    EXPECT_EQ(QMPublishSheet::characterCount("e\u0301t\u00e9"), 3) << "a letter and its mark are one character";
    sheet->setSubdomain("");
    EXPECT_EQ(labelText(sheet.get(), "subdomainStatusLabel").toStdString(),
              std::string("Publishes to \u2026.") + QMHostingEndpoints::sitesDomain);

    // A site found, with a connected repository: re-deploy, the git row.
    host.published = true;
    host.override("GET /v1/runtimes/shop/git",
                  qmtest::FakeReply::json(200, R"({"connected":true,"repoFullName":"me/shop"})"));
    // The replies are in place before setSubdomain(), because that call clears the old answers and
    // starts the check for the new name.
    sheet->setSubdomain("shop");
    ASSERT_TRUE(qmtest::runUntil([&] { return sheet->gitConnection().has_value(); }));
    EXPECT_EQ(button->text(), "Re-deploy");
    EXPECT_TRUE(sheet->isRepublish());
    EXPECT_EQ(labelText(sheet.get(), "subdomainStatusLabelText").toStdString(),
              std::string("Already published to shop.") + QMHostingEndpoints::sitesDomain);
    EXPECT_TRUE(shown(sheet.get(), "publishGitRow"));
    EXPECT_EQ(labelText(sheet.get(), "publishGitTextText"), "This site deploys from me/shop.");

    // A rejected key: the warning, publishing still possible.
    host.override("GET /v1/sites/shop2", qmtest::vaporError(401, "expired"));
    sheet->setSubdomain("shop2");
    EXPECT_FALSE(shown(sheet.get(), "publishGitRow")) << "the answers are cleared when the subdomain changes";
    // publishedStatus() also gets a value when the site could not be verified; it is empty until
    // some answer is in.
    ASSERT_TRUE(qmtest::runUntil([&] { return sheet->publishedStatus().has_value(); }));
    EXPECT_EQ(labelText(sheet.get(), "subdomainStatusLabelText"),
              QMPublishSheet::unverifiedMessage(QMPublishService::UnverifiedReason::keyRejected));
    EXPECT_TRUE(button->isEnabled());

    // The server options.
    QTest::mouseClick(child<QWidget>(sheet.get(), "serverOptionsToggle"), Qt::LeftButton);
    auto* size = child<QComboBox>(sheet.get(), "sizePicker");
    EXPECT_EQ(size->currentText(), QString::fromUtf8("512 MB \u00b7 1 shared CPU"));
    size->setCurrentIndex(3);
    // Changing the index in code does not emit activated, which a user's choice would, so it is
    // emitted here.
    Q_EMIT size->activated(3);
    EXPECT_EQ(sheet->options().memoryMB, 4096);
    EXPECT_EQ(sheet->options().cpus, 2);
    EXPECT_EQ(sheet->options().cpuKind, "performance");
    EXPECT_EQ(sheet->options().region, "iad");
    auto* machines = child<QSpinBox>(sheet.get(), "machinesStepper");
    EXPECT_EQ(labelText(sheet.get(), "machinesLabel"), "1");
    // The count shows once: the stepper has arrows and no number of its own.
    auto* number = machines->findChild<QLineEdit*>();
    ASSERT_TRUE(number);
    EXPECT_FALSE(number->isVisibleTo(machines));
    machines->setValue(2);
    EXPECT_EQ(labelText(sheet.get(), "machinesLabel"), QString::fromUtf8("2 \u00b7 redundant"));
    machines->setValue(11);
    // The spin box cuts 11 down to its maximum, and the options receive the clamped 10.
    EXPECT_EQ(sheet->options().machineCount, 10);
}

TEST_F(PublishSheetTest, APublishShowsItsPhasesAndRecordsOnTheProjectAsItIsNow) {
    host.signInWithPastedKey();
    auto sheet = open();
    // The held upload gives a fixed point in the middle of the run at which the project can be
    // edited. The hold must exist before the publish button is clicked.
    auto deploy = host.hold("POST /v1/runtimes/hello-vapor/deploy");
    // The second number counts the lines delivered so far: two after the first page, three after
    // the second, which also ends the run.
    host.setPages({qmtest::logPage({"==> Building", "Compiling"}, 2, false),
                   qmtest::logPage({"==> Done"}, 3, true, "succeeded")});
    QTest::mouseClick(child<QPushButton>(sheet.get(), "publishButton"), Qt::LeftButton);
    ASSERT_TRUE(sheet->service());
    EXPECT_EQ(labelText(sheet.get(), "phaseLabel"), "Ready to publish") << "the service is idle at first";
    EXPECT_FALSE(shown(sheet.get(), "phaseElapsed"));

    // What the progress view shows at each step.
    std::vector<QString> shownLabels;
    // The service is still idle when this observer is added, so no active phase is missed. The
    // labels are read inside the notification, so the sheet has to update them before this
    // observer is called.
    sheet->service()->observers().add([&](QMPublishService::Property p) {
        if (p != QMPublishService::Property::phase || !sheet->service()->phase().isActive()) return;
        shownLabels.push_back(labelText(sheet.get(), "phaseLabel"));
        // Only the phases that explain themselves (provisioning, deploying) count the time.
        const bool explained = sheet->service()->phase().detail().has_value();
        EXPECT_EQ(shown(sheet.get(), "phaseElapsed"), explained) << shownLabels.back().toStdString();
        EXPECT_EQ(shown(sheet.get(), "phaseDetail"), explained) << shownLabels.back().toStdString();
    });
    ASSERT_TRUE(qmtest::runUntil([&] { return deploy->waiting() == 1; }));
    EXPECT_EQ(labelText(sheet.get(), "phaseLabel"), QString::fromUtf8("Uploading to Nimbrost\u2026"));
    EXPECT_FALSE(shown(sheet.get(), "phaseDetail"));

    // The developer edits the project meanwhile.
    auto edited = stored();
    // The edit starts from the model's current project and is saved while the upload is held, so
    // the finished run has a newer port to preserve.
    edited.port = 9191;
    f.model->updateProject(edited);
    deploy->open();

    ASSERT_TRUE(qmtest::runUntil([&] { return sheet->service()->phase().kind == PhaseCase::succeeded; }));
    const std::vector<const char*> expected = {"Contacting Nimbrost…", "Preparing your site…",
                                               "Provisioning the runtime…", "Packaging your project…",
                                               "Uploading to Nimbrost…", "Building on Nimbrost…"};
    ASSERT_EQ(shownLabels.size(), expected.size());
    EXPECT_FALSE(Phase::active(PhaseCase::uploading).detail());
    EXPECT_TRUE(Phase::active(PhaseCase::deploying).detail());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(shownLabels[i], QString::fromUtf8(expected[i]));
    EXPECT_EQ(labelText(sheet.get(), "phaseTitleText"), "Published");
    const std::string url = std::string("https://hello-vapor.") + QMHostingEndpoints::sitesDomain;
    EXPECT_EQ(labelText(sheet.get(), "phaseSiteURL").toStdString(), url);
    auto* console = child<QPlainTextEdit>(sheet.get(), "publishConsole");
    EXPECT_TRUE(console->isVisible());
    EXPECT_EQ(console->document()->blockCount(), 3);
    EXPECT_EQ(sheet->width(), 660) << "the console widens the sheet";

    // Only the subdomain and the date changed; the edit made during the run stays.
    const auto after = stored();
    EXPECT_EQ(after.publishedSubdomain, "hello-vapor");
    ASSERT_TRUE(after.lastDeployedAt);
    EXPECT_EQ(after.port, 9191);
    EXPECT_EQ(after.name, "hello-vapor");

    QTest::mouseClick(child<QPushButton>(sheet.get(), "openSiteButton"), Qt::LeftButton);
    ASSERT_EQ(host.opened.size(), 1u);
    EXPECT_EQ(host.opened[0].toString().toStdString(), url);
}

TEST_F(PublishSheetTest, ARunThatEndsAfterItsProjectWasRemovedRecordsNothing) {
    host.signInWithPastedKey();
    auto sheet = open();
    auto deploy = host.hold("POST /v1/runtimes/hello-vapor/deploy");
    host.setPages({qmtest::logPage({"done"}, 1, true, "succeeded")});
    sheet->startPublish();
    auto* service = sheet->service();
    ASSERT_TRUE(qmtest::runUntil([&] { return deploy->waiting() == 1; }));
    // The project goes while the upload is held, so the run can only finish after the removal.
    f.model->removeProject(stored(), false, false);
    sheet.reset();  // the sheet closes; the run goes on
    deploy->open();
    // The deployments request shows that the run carried on past the upload without its sheet. The
    // pause after it gives the run time to end and to record something, if it were going to.
    ASSERT_TRUE(qmtest::runUntil([&] { return host.count("GET /v1/runtimes/hello-vapor/deployments") > 0; }));
    qmtest::spin(std::chrono::milliseconds(200));
    (void)service;
    EXPECT_TRUE(f.model->projects().empty()) << "the removed project is not brought back";
}

TEST_F(PublishSheetTest, AStuckDeployIsResetAndAFailedBuildKeepsItsConsole) {
    host.signInWithPastedKey();
    auto sheet = open();
    // A 409 with this message is what the service takes for a stuck deploy, and that is what
    // brings the reset button; the failed build further down gets a plain "Try Again".
    host.override("POST /v1/runtimes/hello-vapor/deploy",
                  qmtest::vaporError(409, "Runtime is not ready for deployment yet"));
    sheet->startPublish();
    ASSERT_TRUE(qmtest::runUntil([&] { return sheet->service()->phase().kind == PhaseCase::failed; }));
    EXPECT_EQ(labelText(sheet.get(), "phaseTitleText"), "Publish failed");
    auto* retry = child<QPushButton>(sheet.get(), "retryButton");
    // Shown as "Reset & Retry": the ampersand is doubled, so no mnemonic eats it.
    EXPECT_EQ(retry->text(), "Reset && Retry");
    EXPECT_TRUE(QKeySequence::mnemonic(retry->text()).isEmpty());
    EXPECT_FALSE(shown(sheet.get(), "publishConsole"));
    EXPECT_EQ(sheet->width(), 440);

    // Reset & Retry: the same service, cancel first, then a build that fails.
    {
        // The fake service may consult its overrides while it answers, so they are cleared under
        // its mutex. The block releases the lock before any further call on the host.
        std::lock_guard lock(host.mutex);
        host.overrides.clear();
    }
    host.setPages({qmtest::logPage({"==> Compiling", "error: no such module 'Vapor'"}, 2, true, "failed")});
    auto* service = sheet->service();
    QTest::mouseClick(retry, Qt::LeftButton);
    ASSERT_TRUE(qmtest::runUntil([&] { return host.count("POST /v1/runtimes/hello-vapor/cancel-deploy") == 1; }));
    // The phase was already failed before the retry, so waiting for that alone could end at once.
    // The second condition tells the new failure from the stuck one.
    ASSERT_TRUE(qmtest::runUntil([&] {
        return service->phase().kind == PhaseCase::failed && !service->failedBecauseStuckDeploy();
    }));
    // A reset keeps the service and runs it again, whereas "Try Again" below drops it and returns
    // to the form.
    EXPECT_EQ(sheet->service(), service);
    EXPECT_TRUE(shown(sheet.get(), "publishConsole"));
    auto* console = child<QPlainTextEdit>(sheet.get(), "publishConsole");
    EXPECT_EQ(console->document()->findBlockByNumber(1).text(), "error: no such module 'Vapor'");
    EXPECT_EQ(sheet->width(), 660);
    // The button is fetched again, since the view may have been rebuilt for the second run and the
    // old pointer could dangle.
    retry = child<QPushButton>(sheet.get(), "retryButton");
    EXPECT_EQ(retry->text(), "Try Again");
    EXPECT_FALSE(stored().publishedSubdomain) << "a failed run records nothing";

    // Try Again: the form with the choices as they were.
    QTest::mouseClick(retry, Qt::LeftButton);
    EXPECT_FALSE(sheet->service());
    EXPECT_TRUE(shown(sheet.get(), "publishForm"));
    EXPECT_EQ(child<QLineEdit>(sheet.get(), "subdomainField")->text(), "hello-vapor");
    EXPECT_EQ(sheet->width(), 440);
}

TEST_F(PublishSheetTest, TheConsoleKeepsFollowingAtItsCap) {
    host.signInWithPastedKey();
    auto sheet = open();
    auto page = [](int from, int to) {
        std::vector<std::string> lines;
        for (int i = from; i <= to; ++i) lines.push_back("line " + std::to_string(i));
        return lines;
    };
    // The page is not marked as finished, so the run stays active and keeps asking; the later
    // setPages() calls feed it more.
    host.setPages({qmtest::logPage(page(1, 6000), 6000, false)});
    sheet->startPublish();
    auto* service = sheet->service();
    // The count covers the lines dropped at the cap as well, so it reaches 6000 although only 5000
    // remain.
    ASSERT_TRUE(qmtest::runUntil([&] { return service->consoleAppendedCount() == 6000; }));
    auto* console = child<QPlainTextEdit>(sheet.get(), "publishConsole");
    auto lastLine = [&] { return console->document()->lastBlock().text(); };
    auto atBottom = [&] { return console->verticalScrollBar()->value() == console->verticalScrollBar()->maximum(); };
    // The console takes the page a few hundred lines a turn.
    ASSERT_TRUE(qmtest::runUntil([&] { return lastLine() == "line 6000"; }));
    EXPECT_EQ(console->document()->blockCount(), 5000);
    EXPECT_TRUE(atBottom());

    // More lines at the cap: the count of lines stays, the view still follows.
    console->verticalScrollBar()->setValue(0);
    host.setPages({qmtest::logPage(page(6001, 6010), 6010, false)});
    // The view was just moved to the top, so being at the bottom afterwards proves that it
    // scrolled down again for new lines during the run.
    ASSERT_TRUE(qmtest::runUntil([&] { return lastLine() == "line 6010"; }));
    EXPECT_EQ(console->document()->blockCount(), 5000);
    EXPECT_EQ(service->consoleOutput().size(), 5000u);
    EXPECT_TRUE(atBottom());
    EXPECT_EQ(console->document()->firstBlock().text(), "line 1011");

    // Once the run has ended the list stays where the developer put it.
    console->verticalScrollBar()->setValue(0);
    host.setPages({qmtest::logPage({"finished"}, 6011, true, "succeeded")});
    ASSERT_TRUE(qmtest::runUntil([&] { return service->phase().kind == PhaseCase::succeeded; }));
    console = child<QPlainTextEdit>(sheet.get(), "publishConsole");
    EXPECT_EQ(console->document()->lastBlock().text(), "finished");
}

// A chatty build's page of 20,000 long lines: the console shows the last
// 5,000 of them, in order, each stage marker in its colour.
TEST_F(PublishSheetTest, APageOfTwentyThousandLinesShowsItsLastFiveThousand) {
    host.signInWithPastedKey();
    auto sheet = open();
    std::vector<std::string> lines;
    for (int i = 1; i <= 20'000; ++i)
        lines.push_back((i % 1000 == 0 ? "==> step " : "line ") + std::to_string(i) + " " + std::string(200, '.'));
    host.setPages({qmtest::logPage(lines, 20'000, false)});
    sheet->startPublish();
    auto* service = sheet->service();
    ASSERT_TRUE(qmtest::runUntil([&] { return service->consoleAppendedCount() == 20'000; }, std::chrono::seconds(60)));
    auto* console = child<QPlainTextEdit>(sheet.get(), "publishConsole");
    ASSERT_TRUE(qmtest::runUntil([&] { return console->document()->lastBlock().text().toStdString() == lines.back(); }));
    auto* document = console->document();
    EXPECT_EQ(document->blockCount(), 5000);
    EXPECT_EQ(document->firstBlock().text().toStdString(), lines[15'000]);
    EXPECT_EQ(document->findBlockByNumber(2500).text().toStdString(), lines[17'500]);
    // The colour belongs to the characters, so it is read from the first text fragment of the
    // block; this needs a line that is not empty.
    auto colour = [&](int block) { return document->findBlockByNumber(block).begin().fragment().charFormat().foreground().color(); };
    ASSERT_EQ(document->findBlockByNumber(999).text().toStdString(), lines[15'999]);  // "==> step 16000 …"
    EXPECT_EQ(colour(999), style::emberText(sheet.get()));
    EXPECT_EQ(colour(998), style::secondary(sheet.get()));
    auto* bar = console->verticalScrollBar();
    // The scroll range may settle after the text is in, so the bottom is waited for, and a maximum
    // above zero rules out a list that has not been laid out.
    EXPECT_TRUE(qmtest::runUntil([&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); }));
}

TEST_F(PublishSheetTest, DeployingTheLatestCommitRecordsOnlyTheDate) {
    host.signInWithPastedKey();
    // This mode has no subdomain field, so the site comes from the project and must be stored
    // before the sheet opens.
    auto withSite = stored();
    withSite.publishedSubdomain = "shop";
    f.model->updateProject(withSite);
    auto sheet = open(QMPublishSheet::Mode::deployLatestCommit({"me/shop", "main", true}));
    EXPECT_TRUE(labelText(sheet.get(), "deployExplanation").startsWith("Nimbrost builds the latest commit on me/shop (main)"));
    EXPECT_TRUE(shown(sheet.get(), "deployOnPushNote"));
    EXPECT_FALSE(sheet->findChild<QLineEdit*>("subdomainField"));

    host.override("POST /v1/runtimes/shop/git/deploy", qmtest::vaporError(500, "boom"));
    QTest::mouseClick(child<QPushButton>(sheet.get(), "deployButton"), Qt::LeftButton);
    ASSERT_TRUE(qmtest::runUntil([&] { return sheet->service()->phase().kind == PhaseCase::failed; }));
    EXPECT_EQ(labelText(sheet.get(), "phaseTitleText"), "Deploy failed");
    EXPECT_EQ(child<QPushButton>(sheet.get(), "retryButton")->text(), "Try Again");
    EXPECT_FALSE(stored().lastDeployedAt);

    {
        std::lock_guard lock(host.mutex);
        host.overrides.clear();
    }
    host.override("POST /v1/runtimes/shop/git/deploy",
                  qmtest::FakeReply::json(200, R"({"deploymentID":")" + qmtest::kDeploymentID +
                                                   R"(","status":"queued","url":"http://plain.example"})"));
    host.setPages({qmtest::logPage({"ok"}, 1, true, "succeeded")});
    // The first click only leads back to the starting view, so the deploy button has to be clicked
    // again for a new run.
    QTest::mouseClick(child<QPushButton>(sheet.get(), "retryButton"), Qt::LeftButton);
    QTest::mouseClick(child<QPushButton>(sheet.get(), "deployButton"), Qt::LeftButton);
    ASSERT_TRUE(qmtest::runUntil([&] { return sheet->service()->phase().kind == PhaseCase::succeeded; }));
    EXPECT_EQ(labelText(sheet.get(), "phaseTitleText"), "Deployed");
    EXPECT_EQ(stored().publishedSubdomain, "shop");
    EXPECT_TRUE(stored().lastDeployedAt);

    // An address the service handed out that is not https is not opened.
    QTest::mouseClick(child<QPushButton>(sheet.get(), "openSiteButton"), Qt::LeftButton);
    EXPECT_TRUE(host.opened.empty());
}

TEST_F(PublishSheetTest, TheSheetsBrowserSignInCanBeCancelled) {
    host.browserAnswers = false;
    auto sheet = open();
    QTest::mouseClick(child<QPushButton>(sheet.get(), "missingKeyConnectButton"), Qt::LeftButton);
    ASSERT_TRUE(qmtest::runUntil([&] { return host.auth->isWaitingForBrowser(); }));
    // The account's change may reach the sheet a little later and replace its buttons, so they are
    // looked up on each turn and no pointer is kept.
    ASSERT_TRUE(qmtest::runUntil([&] {
        return sheet->findChild<QPushButton*>("missingKeyCancelConnectButton") != nullptr &&
               !child<QPushButton>(sheet.get(), "missingKeyConnectButton")->isEnabled();
    }));
    EXPECT_EQ(child<QPushButton>(sheet.get(), "missingKeyConnectButton")->text(), QString::fromUtf8("Connecting\u2026"));

    QTest::mouseClick(child<QPushButton>(sheet.get(), "missingKeyCancelConnectButton"), Qt::LeftButton);
    ASSERT_TRUE(qmtest::runUntil([&] {
        auto* connect = sheet->findChild<QPushButton*>("missingKeyConnectButton");
        return connect && connect->isEnabled();
    }));
    EXPECT_EQ(child<QPushButton>(sheet.get(), "missingKeyConnectButton")->text(), QStringLiteral("Connect with Nimbrost"));
    EXPECT_TRUE(qmtest::runUntil([&] { return !host.auth->isWaitingForBrowser(); }));
    // Without a message the error label does not exist at all, so the pointer itself is compared;
    // a label that was merely hidden would fail here.
    EXPECT_EQ(sheet->findChild<QLabel*>("missingKeyError"), nullptr);
}

TEST_F(PublishSheetTest, WithoutAKeyTheSheetOffersToConnect) {
    auto sheet = open();
    EXPECT_TRUE(shown(sheet.get(), "missingKeyView"));
    EXPECT_FALSE(shown(sheet.get(), "publishForm"));
    EXPECT_TRUE(host.service.requests().empty()) << "no status check without a key";

    // The browser sign-in from the sheet switches it to the form.
    QTest::mouseClick(child<QPushButton>(sheet.get(), "missingKeyConnectButton"), Qt::LeftButton);
    ASSERT_TRUE(qmtest::runUntil([&] { return host.account->isConnected(); }));
    EXPECT_EQ(host.account->apiKey(), "minted-key");
    EXPECT_EQ(host.browsed.size(), 1u);
    EXPECT_FALSE(shown(sheet.get(), "missingKeyView"));
    EXPECT_TRUE(shown(sheet.get(), "publishForm"));

    // Signing out elsewhere brings it back, also over a run.
    host.setPages({});
    // The run is started so that the sheet has a phase view to give up when the key goes away.
    sheet->startPublish();
    host.account->signOut();
    EXPECT_TRUE(shown(sheet.get(), "missingKeyView"));
    EXPECT_FALSE(shown(sheet.get(), "phaseView"));

    // A failed connection shows its message; "Paste a Key Instead…" leads to the hosting page.
    host.override("POST /auth/device/exchange", qmtest::vaporError(400, "That code has expired."));
    QTest::mouseClick(child<QPushButton>(sheet.get(), "missingKeyConnectButton"), Qt::LeftButton);
    ASSERT_TRUE(qmtest::runUntil([&] { return sheet->findChild<QLabel*>("missingKeyError") != nullptr; }));
    EXPECT_EQ(labelText(sheet.get(), "missingKeyError"), "That code has expired.");
    // The page is hidden in the sidebar first, so the true value read afterwards can only come
    // from the button, which has to reveal the page as well as select it.
    QMDefaults::store().set(QMPreferenceStore::Value(false), "qm.showsNimbrostInSidebar");
    QTest::mouseClick(child<QPushButton>(sheet.get(), "pasteKeyInsteadButton"), Qt::LeftButton);
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_EQ(QMDefaults::store().object("qm.showsNimbrostInSidebar"), QMPreferenceStore::Value(true));
    EXPECT_EQ(f.model->sidebarSelection(), QMSidebarSelection::nimbrost());
    // The preference is removed so that it does not carry over into other tests using the same
    // store.
    QMDefaults::store().removeObject("qm.showsNimbrostInSidebar");
}
