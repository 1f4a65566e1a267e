// The release-notes window.
#include "KZWhatsNewWindow.hpp"

#include "QMMemoryPreferenceStore.hpp"

#include <QLabel>
#include <QPushButton>
#include <QTextBrowser>
#include <gtest/gtest.h>

// The store says 1.0 ran last, so launching 1.2 makes 1.2 pending since 1.0. The lower bound is
// exclusive, which is why the 1.1 notes are expected and the 1.0 notes are not.
TEST(KZWhatsNewWindowTest, ShowsThePendingReleasesAndMarksThemSeen) {
    qmtest::MemoryPreferenceStore store;
    store.values["qm.lastLaunchedVersion"] = "1.0";
    KZReleaseNotes notes;
    notes.releases = {KZRelease{"1.2", "2026-03-01", true, "Big", {"New <thing>"}},
                      KZRelease{"1.1", "", false, "", {"Fix"}}, KZRelease{"1.0", "", false, "", {"Old"}}};
    KZWhatsNew whatsNew(notes, "1.2", store, "qm.", KZWhatsNew::Policy::everyRelease);
    whatsNew.recordLaunch(true);

    KZWhatsNewWindow window(whatsNew, "Quillmere", Qt::red, QUrl("https://www.example.invalid/changelog"));
    EXPECT_EQ(window.objectName(), QStringLiteral("whatsnew"));
    EXPECT_STREQ(KZWhatsNewWindow::defaultID, "whatsnew");
    QList<QUrl> opened;
    // Replacing the opener keeps the click below from starting a real browser and records the URL
    // instead.
    window.setURLOpener([&](const QUrl& url) { opened << url; });

    window.show();
    // The text is read after show() has already marked the notes seen. It still lists both
    // releases because the window fills itself before clearing the pending state, and nothing
    // refills it afterwards.
    const QString text = window.findChild<QTextBrowser*>("whatsNewNotes")->toPlainText();
    EXPECT_TRUE(text.contains("New <thing>"));
    EXPECT_TRUE(text.contains("Fix"));
    EXPECT_FALSE(text.contains("Old"));
    EXPECT_TRUE(window.findChild<QLabel*>("whatsNewVersion")->text().contains("updated from 1.0"));
    EXPECT_FALSE(whatsNew.pendingVersion());
    EXPECT_FALSE(store.values.contains("qm.whatsNewPendingVersion"));

    window.findChild<QPushButton*>("whatsNewChangelog")->click();
    EXPECT_EQ(opened, QList<QUrl>{QUrl("https://www.example.invalid/changelog")});
    window.findChild<QPushButton*>("whatsNewContinue")->click();
    EXPECT_FALSE(window.isVisible());
}

TEST(KZWhatsNewWindowTest, SaysSoWhenThereAreNoNotes) {
    qmtest::MemoryPreferenceStore store;
    // With no notes and no recordLaunch() call there is nothing to list, so the window must fall
    // back to its fixed message.
    KZWhatsNew whatsNew(std::nullopt, "1.2", store, "qm.", KZWhatsNew::Policy::everyRelease, nullptr);
    KZWhatsNewWindow window(whatsNew, "Quillmere", Qt::red, QUrl("https://www.example.invalid/changelog"), "notes");
    EXPECT_EQ(window.objectName(), QStringLiteral("notes"));
    window.show();
    EXPECT_TRUE(window.findChild<QTextBrowser*>("whatsNewNotes")->toPlainText().contains("aren’t available"));
}
