// The overview's publish section, offscreen: its forms for projects never
// published, published, deploying from git and carrying the platform marker;
// the marker read while shown; and the zip export end to end (excludes, links
// kept as links, an existing file replaced only by a complete archive).

#include "Services/Hosting/Publish/QMPlatformMarker.hpp"
#include "ViewModels/Hosting/QMNimbrostAccount.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "Views/Overview/QMOverviewPublishSection.hpp"
#include "Views/Overview/QMOverviewState.hpp"
#include "Views/Publish/QMHostingViewSupport.hpp"

#include "../../../daemon/QuillmeredTestSupport.hpp"
#include "../../ViewModels/QMAppViewModelTestSupport.hpp"
#include "QMAppTestSupport.hpp"

#include <gtest/gtest.h>

#include <QFileDialog>
#include <QLabel>
#include <QPushButton>

#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <set>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Gives an empty string for a missing label, a hidden one and one without text alike. isVisibleTo
// asks about visibility relative to the root, so this works on a section that was never shown
// itself.
QString shown(const QWidget& root, const char* name) {
    auto* label = root.findChild<QLabel*>(name);
    return label && label->isVisibleTo(&root) ? label->text() : QString();
}

// Set up afresh in each test and declared before the section, so that the section is destroyed
// first. Results of the section's work are read back through state and opened.
struct Publish {
    qmtest::AppStateFixture app;
    // Initialised from app, so app has to stay declared above it.
    fs::path folder = app.state / "Shop";
    QMProject project;
    QMServerViewModel* serverVM = nullptr;
    QMOverviewState state;
    std::vector<QUrl> opened;

    Publish() {
        fs::create_directories(folder);
        // An export refuses a folder without a Package.swift, so the project gets one from the
        // start.
        qmtest::writeFile(folder / "Package.swift", "// swift-tools-version:5.9\n");
        project = qmtest::project("Shop", 8080, folder);
        app.model->setProjects({project});
        serverVM = app.model->serverViewModel(project);
        // The environment outlives this object and the hook captures this, so the destructor has
        // to clear it again.
        QMHostingViewEnvironment::current().openURL = [this](const QUrl& url) { opened.push_back(url); };
    }
    ~Publish() { QMHostingViewEnvironment::current().openURL = nullptr; }

    // The archive's listing: one "<mode> <name>" line per entry.
    std::string listing(const fs::path& zip) const {
        // zipinfo -1 prints bare entry names, one to a line; sorting makes the result independent
        // of their order in the archive.
        return commandOutput("zipinfo -1 '" + zip.string() + "' | sort");
    }
    // The exporting flag must be up as soon as exportZip returns, and it falls later while
    // runUntil turns the event loop. Success or failure is not judged here: callers look at
    // exportError.
    void exportTo(QMOverviewPublishSection& section, const fs::path& destination) {
        section.exportZip(destination);
        EXPECT_TRUE(state.exporting());
        ASSERT_TRUE(qmtest::runUntil([&] { return !state.exporting(); }, 20s));
    }
};

}  // namespace

// Takes one section through its forms in turn. A change to p.project reaches it only through
// setProject, while a change to p.state is expected to show without a further call.
TEST(QMOverviewPublishSection, UnpublishedPublishedAndMarkedForms) {
    Publish p;
    QMOverviewPublishSection section(p.project, *p.app.model, *p.serverVM, p.state);
    EXPECT_EQ(section.title(), "Publish");
    EXPECT_TRUE(section.findChild<QPushButton*>("publishToNimbrost")->isEnabled());
    EXPECT_EQ(shown(section, "publishNote"),
              QString::fromUtf8("Package this project and hand it off to Nimbrost for production. Optional \u2014 "
                                "Quillmere is a local dev environment."));
    // Starts from the other mode, so the check after the click proves that the button sets the
    // mode and does not just find it there.
    p.state.setPublishSheetMode(QMPublishSheet::Mode::deployLatestCommit({}));
    section.findChild<QPushButton*>("publishToNimbrost")->click();
    EXPECT_EQ(p.state.publishSheetMode(), QMPublishSheet::Mode::publish());
    EXPECT_TRUE(p.state.showPublish());

    // An empty subdomain is not published.
    p.project.publishedSubdomain = "";
    section.setProject(p.project);
    EXPECT_TRUE(section.findChild<QPushButton*>("publishToNimbrost"));

    // Published, with no site reported: built from the subdomain and the record.
    p.project.publishedSubdomain = "shop-api";
    // Two hours ago gives the lastDeployed label something to say; the test asks only that it is
    // not empty, not how the time is worded.
    p.project.lastDeployedAt = qm::date::now() - 2h;
    section.setProject(p.project);
    EXPECT_EQ(shown(section, "publishedStatusText"), "Published");
    auto* address = section.findChild<QLabel*>("address");
    ASSERT_TRUE(address);
    EXPECT_EQ(address->property("address").toString().toStdString(), qm::hosting::publishedAddress("shop-api"));
    // Emits the label's signal directly in place of a click on the link. The hook is expected to
    // have run by the next line, without a turn of the event loop.
    Q_EMIT address->linkActivated(address->property("address").toString());
    ASSERT_EQ(p.opened.size(), 1u);
    EXPECT_EQ(p.opened[0].scheme(), "https");
    EXPECT_FALSE(shown(section, "lastDeployed").isEmpty());
    EXPECT_TRUE(section.findChild<QPushButton*>("redeploy")->isEnabled());
    EXPECT_FALSE(section.findChild<QPushButton*>("deployLatestCommit"));

    // Deploying from git: the row reads by deploysOnPush, and the button asks
    // for the deploy-latest-commit sheet.
    for (const bool onPush : {false, true}) {
        // With onPush false the row reads "From acme/shop (main)", with true "On push to acme/shop
        // (main)".
        QMPublishedSite::Git git{std::string("acme/shop"), std::string("main"), onPush};
        p.state.setPublishedSite(QMPublishedSite(QMPublishedSiteState::live(), std::nullopt, std::nullopt, git));
        EXPECT_EQ(shown(section, "deploys"), onPush ? "On push to acme/shop (main)" : "From acme/shop (main)");
        // The flag is still set from the earlier click or pass, so it is lowered for the check
        // below to mean something.
        p.state.setShowPublish(false);
        section.findChild<QPushButton*>("deployLatestCommit")->click();
        EXPECT_EQ(p.state.publishSheetMode(), QMPublishSheet::Mode::deployLatestCommit(git));
        EXPECT_TRUE(p.state.showPublish());
    }
    // A site address that is not https is never opened.
    p.state.setPublishedSite(QMPublishedSite(QMPublishedSiteState::live(), boost::urls::url("http://example.test/")));
    // Looked up again, since the new site may have brought a new label.
    address = section.findChild<QLabel*>("address");
    Q_EMIT address->linkActivated(address->property("address").toString());
    // The one entry is the https address opened earlier; the http link added none.
    EXPECT_EQ(p.opened.size(), 1u);

    // The platform marker disables every publish button and says why; export stays.
    QMPlatformMarker marker{std::string("control plane"), std::nullopt};
    p.state.setPlatformMarker(marker);
    EXPECT_FALSE(section.findChild<QPushButton*>("redeploy")->isEnabled());
    // The expected text comes from the marker itself, so the wording is kept in one place.
    EXPECT_EQ(shown(section, "platformMarkerMessage").toStdString(), marker.publishBlockedMessage());
    EXPECT_TRUE(section.findChild<QPushButton*>("exportZip")->isEnabled());
    // Goes back to the unpublished form with the marker still in the state: the block must hold
    // there too, and the usual note gives way to it.
    p.project.publishedSubdomain.reset();
    section.setProject(p.project);
    EXPECT_FALSE(section.findChild<QPushButton*>("publishToNimbrost")->isEnabled());
    EXPECT_TRUE(shown(section, "publishNote").isEmpty());
}

// Uses the section's own marker reader on a real file, unlike the late-answer test, which puts its
// own reader in place.
TEST(QMOverviewPublishSection, ReadsTheMarkerWhileShownAndAsksNothingWithoutAKey) {
    Publish p;
    qmtest::writeFile(p.folder / QMPlatformMarker::relativePath, R"({"role":"API","deployedBy":"CI"})");
    p.project.publishedSubdomain = "shop-api";
    p.app.model->setProjects({p.project});
    // A site left from before, so that its disappearance can be seen further down.
    p.state.setPublishedSite(QMPublishedSite::fallback("old", std::nullopt));
    QMOverviewPublishSection section(p.project, *p.app.model, *p.serverVM, p.state);
    // Building the section reads nothing; the read starts when it is shown.
    EXPECT_FALSE(p.state.platformMarker());
    section.show();
    ASSERT_TRUE(qmtest::runUntil([&] { return p.state.platformMarker().has_value(); }));
    EXPECT_EQ(p.state.platformMarker()->role, "API");
    // No hosting key: the lookup clears the site and asks nothing.
    EXPECT_FALSE(p.state.publishedSite());
    // The fraction of .75 tells cutting off from rounding: the key must hold 1700000000, where
    // rounding would give 1700000001.
    p.project.lastDeployedAt = qm::date::fromSecondsSince1970(1700000000.75);
    section.setProject(p.project);
    // The last part of the key says whether the account's API key is empty. It is read from the
    // account here, so the test does not depend on which case holds.
    const bool keyEmpty = QMHostingViewEnvironment::current().theAccount().apiKey().empty();
    EXPECT_EQ(section.publishedSiteKey(), std::string("shop-api|1700000000|") + (keyEmpty ? "true" : "false"));
}

TEST(QMOverviewPublishSection, ExportsAZipWithExcludesAndLinksAndKeepsTheOldFileOnFailure) {
    Publish p;
    qmtest::writeFile(p.folder / ".env", "SECRET=1\n");
    // Must stay out of the archive although .env itself goes in, so the exclusion cannot treat
    // every name beginning with .env alike.
    qmtest::writeFile(p.folder / ".env.bak.20261213", "SECRET=0\n");
    qmtest::writeFile(p.folder / "Sources/App/main.swift", "print(1)\n");
    qmtest::writeFile(p.folder / ".git/HEAD", "ref\n");
    qmtest::writeFile(p.folder / ".build/debug/App", "binary\n");
    qmtest::writeFile(p.folder / ".swiftpm/x", "x\n");
    qmtest::writeFile(p.folder / ".DS_Store", "x\n");
    fs::create_symlink("Sources/App/main.swift", p.folder / "entry.swift");
    // Leads to a directory outside the project: if the export followed links, the files in there
    // would turn up in the listing.
    fs::create_symlink("/etc", p.folder / "outside");
    QMOverviewPublishSection section(p.project, *p.app.model, *p.serverVM, p.state);
    EXPECT_NE(section.exportMessage().indexOf(".env file is included"), -1);
    EXPECT_TRUE(section.exportMessage().startsWith("Export Shop as a .zip archive (excludes .git and .build)"));

    const fs::path out = p.app.state / "out";
    fs::create_directories(out);
    const fs::path zip = out / "Shop.zip";
    // Not a zip at all, so the listing below can only succeed if the file was replaced and not
    // added to.
    qmtest::writeFile(zip, "an older archive");
    p.exportTo(section, zip);
    // The streamed text is evaluated only when the check fails, so the optional is not read while
    // empty.
    EXPECT_FALSE(p.state.exportError()) << p.state.exportError()->toStdString();
    // In byte order, capitals come before small letters. The .git, .build and .swiftpm folders,
    // .DS_Store and the .env backup are missing.
    EXPECT_EQ(p.listing(zip), ".env\nPackage.swift\nSources/\nSources/App/\nSources/App/main.swift\nentry.swift\noutside\n");
    // Links are links: their own entries, nothing from where they lead.
    const std::string info = commandOutput("zipinfo '" + zip.string() + "' entry.swift outside");
    // One line for each link: a followed directory link would give more.
    EXPECT_EQ(std::count(info.begin(), info.end(), '\n'), 2) << info;
    // rfind with position 0 tests for a prefix, so the first line starts with the mode of a
    // symbolic link; the next check finds the same at the start of the second line.
    EXPECT_EQ(info.rfind("lrwx", 0), 0u) << info;
    EXPECT_NE(info.find("\nlrwx"), std::string::npos) << info;
    // Nothing left beside the destination.
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);

    // A failing export keeps the archive that was there and says why.
    const std::string before = qmtest::readFile(zip);
    // Makes the next export fail on a check of the project, with a good archive already at the
    // destination.
    fs::remove(p.folder / "Package.swift");
    p.exportTo(section, zip);
    ASSERT_TRUE(p.state.exportError());
    EXPECT_EQ(p.state.exportError()->toStdString(),
              "No Package.swift found \u2014 this doesn't look like a Vapor/SwiftPM project.");
    EXPECT_EQ(qmtest::readFile(zip), before);
    // Still only Shop.zip: the failed attempt leaves no partial file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
    EXPECT_EQ(shown(section, "exportError"), *p.state.exportError());

    // A missing folder is named.
    p.project.path = p.app.state / "gone";
    section.setProject(p.project);
    p.exportTo(section, zip);
    EXPECT_EQ(p.state.exportError()->toStdString(), "Not a project directory: " + (p.app.state / "gone").string());
    EXPECT_EQ(qmtest::readFile(zip), before);
    // The message follows the bound folder: with that folder gone there is no .env to include.
    EXPECT_NE(section.exportMessage().indexOf("has no .env"), -1);
}

// A read held until the test lets it answer; other folders answer at once.
struct HeldMarkerReads {
    // Guards held, asked and answeredHeld, which the reader and the test use from different
    // threads. The reader has to run off the test's thread, since it blocks while the test goes on
    // turning the event loop.
    std::mutex mutex;
    std::condition_variable changed;
    std::set<fs::path> held;
    std::vector<fs::path> asked;
    int answeredHeld = 0;

    HeldMarkerReads() {
        QMOverviewPublishSection::setMarkerReader([this](const fs::path& folder) -> std::optional<QMPlatformMarker> {
            std::unique_lock lock(mutex);
            // Noted before any waiting, so the test can see that a held read has begun.
            asked.push_back(folder);
            changed.notify_all();
            if (!held.contains(folder)) return std::nullopt;
            // The wait gives up the mutex while it sleeps, so askedCount and release can still
            // take it. The predicate looks at held again on every wake, so the notification sent
            // for asked does not end the wait.
            changed.wait(lock, [&] { return !held.contains(folder); });
            ++answeredHeld;
            // A real marker, so that an answer landing on the wrong project would show in the
            // state.
            return QMPlatformMarker{std::string("control plane"), std::nullopt};
        });
    }
    ~HeldMarkerReads() {
        // Comes first, since a reader still waiting would otherwise have nobody left to wake it.
        release();
        QMOverviewPublishSection::setMarkerReader(nullptr);
    }
    std::size_t askedCount() {
        std::lock_guard lock(mutex);
        return asked.size();
    }
    void release() {
        std::lock_guard lock(mutex);
        held.clear();
        changed.notify_all();
    }
    // Turns true just before the reader returns, so the section has not yet received the answer.
    // The test therefore spins for a while after this before it checks the state.
    bool heldAnswered() {
        std::lock_guard lock(mutex);
        return answeredHeld > 0;
    }
};

TEST(QMOverviewPublishSection, AMarkerReadThatAnswersLateNeverLandsOnTheProjectShownSince) {
    // Covers both ways to leave the first project: a shown section starts a new read when it is
    // bound to the other one, while a hidden one waits until it is shown again.
    for (const bool hiddenFirst : {false, true}) {
        SCOPED_TRACE(hiddenFirst ? "hidden, then bound to another project" : "bound to another project while shown");
        Publish p;
        HeldMarkerReads reads;
        // Only the first folder is held; a read of the other project answers at once, with no
        // marker.
        reads.held.insert(p.folder);
        QMProject other = qmtest::project("Other", 8081, p.app.state / "Other");
        fs::create_directories(other.path);
        QMOverviewPublishSection section(p.project, *p.app.model, *p.serverVM, p.state);
        section.show();
        // The read must be under way before the switch, or there would be no late answer to test.
        ASSERT_TRUE(qmtest::runUntil([&] { return reads.askedCount() == 1; }));
        if (hiddenFirst) section.hide();
        // The page is bound to another project, as a switch does.
        p.state.reset();
        section.setProject(other);
        if (!hiddenFirst) {
            // The second request is the one for the other project, made while the first is still
            // blocked.
            ASSERT_TRUE(qmtest::runUntil([&] { return reads.askedCount() == 2; }));
        }
        reads.release();
        ASSERT_TRUE(qmtest::runUntil([&] { return reads.heldAnswered(); }));
        // The late answer had its turn: it is not the marker of the project
        // bound since, shown or not.
        qmtest::spin(300ms);
        EXPECT_FALSE(p.state.platformMarker());
        if (hiddenFirst) {
            section.show();
            // The count was still 1 after the hidden switch, so this second read comes from
            // showing the section again.
            ASSERT_TRUE(qmtest::runUntil([&] { return reads.askedCount() == 2; }));
            qmtest::spin(100ms);
            EXPECT_FALSE(p.state.platformMarker());
        }
        EXPECT_TRUE(shown(section, "platformMarkerMessage").isEmpty());
    }
}

TEST(QMOverviewPublishSection, TheSavePanelSaysWhatGoesInAndCancellingChangesNothing) {
    Publish p;
    qmtest::writeFile(p.folder / ".env", "SECRET=1\n");
    QWidget window;
    // The window owns the section through Qt parenting, and being declared after p it goes first,
    // taking the section with it.
    auto* section = new QMOverviewPublishSection(p.project, *p.app.model, *p.serverVM, p.state, &window);
    window.show();
    // Left in place to show that cancelling does not even clear an old message.
    p.state.setExportError(QStringLiteral("an earlier failure"));
    section->findChild<QPushButton*>("exportZip")->click();
    auto* panel = window.findChild<QFileDialog*>("exportPanel");
    ASSERT_TRUE(panel && panel->isVisible());
    EXPECT_EQ(panel->windowTitle(), "Export Project");
    EXPECT_EQ(panel->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_EQ(panel->findChild<QLabel*>("exportMessage")->text(), section->exportMessage());
    panel->reject();
    qmtest::spin(50ms);
    EXPECT_FALSE(p.state.exporting());
    EXPECT_EQ(p.state.exportError(), QStringLiteral("an earlier failure"));

    section->findChild<QPushButton*>("exportZip")->click();
    // Looked up anew, because the panel of the first click has been closed and may be gone.
    panel = window.findChild<QFileDialog*>("exportPanel");
    ASSERT_TRUE(panel);
    const fs::path zip = p.app.state / "chosen.zip";
    panel->selectFile(QString::fromStdString(zip.string()));
    // Called by name because accept is a protected slot in QFileDialog.
    QMetaObject::invokeMethod(panel, "accept");
    // The exporting flag is also down before the export starts, so the wait asks for the file as
    // well.
    ASSERT_TRUE(qmtest::runUntil([&] { return !p.state.exporting() && fs::exists(zip); }, 20s));
    // Unlike the cancelled panel, a successful export clears the earlier failure.
    EXPECT_FALSE(p.state.exportError());
}
