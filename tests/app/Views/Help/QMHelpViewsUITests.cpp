// The licence gate, the welcome sheet, the about view, the Help menu and the
// help window, driven as a developer would.
#include "Models/Help/QMAboutInfo.hpp"
#include "Models/Help/QMEULA.hpp"
#include "Models/Help/QMMarkdown.hpp"
#include "Models/Help/QMOnboarding.hpp"
#include "Models/Help/QMWebsite.hpp"
#include "Views/Help/QMAboutView.hpp"
#include "Views/Help/QMEULAGateView.hpp"
#include "Views/Help/QMHelpCommands.hpp"
#include "Views/Help/QMHelpGuideView.hpp"
#include "Views/Help/QMOnboardingView.hpp"

#include "QMMemoryPreferenceStore.hpp"

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QTextBrowser>
#include <gtest/gtest.h>

namespace {

// Drives the licence gate, welcome sheet, about view, Help menu and help window through clicks,
// key presses and signals, then checks what they show and what reaches their owner. Widgets are
// looked up by object name, so renaming one in a view breaks its test here. The gate and the
// welcome sheet report a decision by signal, and handlers in the tests write it to an in-memory
// store that is then read back. The menu tests put recording functions in place of real windows
// and pages.
template <class T>
T* child(QWidget& parent, const char* name) {
    T* found = parent.findChild<T*>(QString::fromUtf8(name));
    // A missing widget is recorded as a failure but null is still returned, because ASSERT macros
    // need a function returning void. Callers that keep the pointer therefore assert it before
    // using it.
    EXPECT_NE(found, nullptr) << name;
    return found;
}

}  // namespace

TEST(QMEULAGateViewTest, AgreeingStoresTheAcceptanceAndUnlocks) {
    qmtest::MemoryPreferenceStore store;
    QMEULAGateView gate(QMMarkdown::blocks(QStringLiteral("EULA")), QMWebsite::privacyURL(), QMWebsite::termsURL());
    // The owner's wiring: store the acceptance, then leave the gate.
    bool unlocked = false;
    QObject::connect(&gate, &QMEULAGateView::accepted, [&] {
        // Accepting comes first, so the flag turns true only if the acceptance can be read back
        // from the same store.
        QMEULA::accept(store);
        unlocked = QMEULA::isAccepted(store);
    });
    gate.show();

    // Showing the gate must not count as agreeing.
    EXPECT_FALSE(QMEULA::isAccepted(store));
    EXPECT_TRUE(child<QTextBrowser>(gate, "eulaText")->toPlainText().contains(QStringLiteral("License Agreement")));
    auto* agree = child<QPushButton>(gate, "eulaAgree");
    ASSERT_TRUE(agree);
    EXPECT_EQ(agree->text(), QStringLiteral("Agree and Continue"));
    QTest::mouseClick(agree, Qt::LeftButton);

    EXPECT_TRUE(unlocked);
    EXPECT_EQ(store.values.at("qm.acceptedEULAVersion"), QMEULA::currentVersion().toStdString());
    // The date depends on when the test runs, so it only has to parse as ISO 8601.
    EXPECT_TRUE(qm::date::parseISO8601(store.values.at("qm.acceptedEULADate").get<std::string>()));
}

TEST(QMEULAGateViewTest, TheLinksOpenThePrivacyAndTermsPages) {
    const QUrl privacy(QStringLiteral("https://www.example.invalid/privacy"));
    const QUrl terms(QStringLiteral("https://www.example.invalid/terms"));
    // No licence text is passed, since the links must work without it.
    QMEULAGateView gate({}, privacy, terms);
    QList<QUrl> opened;
    // The replaced opener collects the addresses, so no browser starts during the test.
    gate.setURLOpener([&](const QUrl& url) { opened << url; });
    QSignalSpy accepted(&gate, &QMEULAGateView::accepted);

    auto* privacyLink = child<QPushButton>(gate, "eulaPrivacy");
    auto* termsLink = child<QPushButton>(gate, "eulaTerms");
    ASSERT_TRUE(privacyLink && termsLink);
    EXPECT_EQ(privacyLink->text(), QStringLiteral("Privacy Policy"));
    EXPECT_EQ(termsLink->text(), QStringLiteral("Terms of Service"));
    privacyLink->click();
    termsLink->click();
    // Comparing whole lists also checks the order and that each click opened exactly one page.
    EXPECT_EQ(opened, (QList<QUrl>{privacy, terms}));
    // Reading the policies is not consent, so neither link may emit accepted.
    EXPECT_EQ(accepted.count(), 0);
}

TEST(QMOnboardingViewTest, GetStartedOrEscapeReportsTheChoiceAndTheCloseButtonDoesNothing) {
    // Covers all four pairs of box ticked or not and Escape or button, each with a fresh store and
    // sheet so no choice carries over.
    for (bool tick : {false, true})
        for (bool escape : {false, true}) {
            qmtest::MemoryPreferenceStore store;
            QMOnboardingView sheet;
            QList<bool> choices;
            QObject::connect(&sheet, &QMOnboardingView::dismissed, [&](bool choice) {
                choices << choice;
                QMOnboarding::record(store, choice);
            });
            sheet.show();
            auto* box = child<QCheckBox>(sheet, "onboardingDontShowAgain");
            auto* start = child<QPushButton>(sheet, "onboardingGetStarted");
            ASSERT_TRUE(box && start);
            EXPECT_EQ(box->text(), QStringLiteral("Don't show this again"));
            EXPECT_FALSE(box->isChecked());
            EXPECT_EQ(start->text(), QStringLiteral("Get Started"));

            // The sheet refuses to close this way: it stays visible and emits nothing, which
            // leaves it usable for the real choice below.
            sheet.close();
            EXPECT_TRUE(sheet.isVisible());
            EXPECT_TRUE(choices.isEmpty());

            if (tick) QTest::mouseClick(box, Qt::LeftButton);
            if (escape)
                QTest::keyClick(&sheet, Qt::Key_Escape);
            else
                QTest::mouseClick(start, Qt::LeftButton);
            // The list must hold exactly one entry, so a second dismissed signal would fail here.
            // Escape has to carry the state of the box just as the button does.
            EXPECT_EQ(choices, QList<bool>{tick});
            EXPECT_FALSE(sheet.isVisible());
            // With the box ticked, true is recorded and the sheet is not due again; unticked, it
            // is still due next time.
            EXPECT_EQ(QMOnboarding::shouldShow(store), !tick);
        }
}

TEST(QMAboutViewTest, ShowsItsVersionText) {
    QMAboutView about(QMAboutInfo::versionText(QStringLiteral("1.4"), QStringLiteral("212")));
    auto* version = child<QLabel>(about, "aboutVersion");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->text(), QStringLiteral("Version 1.4 (212)"));
}

TEST(QMHelpCommandsTest, EachItemCallsItsHandler) {
    QWidget owner;
    QStringList calls;
    QMHelpCommands commands;
    // All handlers append to one list, which shows both which handler ran and in what order.
    commands.openWindow = [&](const QString& id) { calls << QStringLiteral("window ") + id; };
    // Only the path is kept, so the expected values do not depend on the site's host.
    commands.openURL = [&](const QUrl& url) { calls << QStringLiteral("url ") + url.path(); };
    commands.showWelcome = [&] { calls << QStringLiteral("welcome"); };
    commands.checkForUpdates = [&] { calls << QStringLiteral("update check"); };
    QMenu* menu = commands.makeMenu(&owner);

    QStringList texts;
    for (QAction* action : menu->actions()) {
        // Separators are actions too and would add empty entries to the texts.
        if (action->isSeparator()) continue;
        texts << action->text();
        // A disabled action ignores trigger, so this check explains a call missing from the list
        // below.
        EXPECT_TRUE(action->isEnabled()) << action->text().toStdString();
        action->trigger();
    }
    EXPECT_EQ(texts, (QStringList{"Quillmere Help", "Welcome to Quillmere", "What’s New in Quillmere", "Privacy Policy",
                                  "Terms of Service", "Check for Updates…", "About Quillmere"}));
    // Items are triggered in menu order, so entries pair up by position: the third text, What’s
    // New, gives "window whatsnew".
    EXPECT_EQ(calls, (QStringList{"window help", "welcome", "window whatsnew", "url /privacy", "url /terms",
                                  "update check", "window about"}));
}

TEST(QMHelpCommandsTest, ItemsWithoutAHandlerAreDisabled) {
    QWidget owner;
    QMHelpCommands commands;
    // Only openWindow is set, so the guide item is enabled while the items needing openURL or
    // checkForUpdates are not.
    commands.openWindow = [](const QString&) {};
    QMenu* menu = commands.makeMenu(&owner);
    EXPECT_FALSE(menu->findChild<QAction*>(QStringLiteral("helpCheckForUpdates"))->isEnabled());
    EXPECT_FALSE(menu->findChild<QAction*>(QStringLiteral("helpPrivacy"))->isEnabled());
    EXPECT_TRUE(menu->findChild<QAction*>(QStringLiteral("helpGuide"))->isEnabled());
    menu->findChild<QAction*>(QStringLiteral("helpCheckForUpdates"))->trigger();  // does nothing, and does not crash
}

TEST(QMHelpGuideViewTest, SearchFiltersTheArticlesAndTheChoiceShowsOne) {
    QMHelpGuideView view;
    view.show();
    auto* search = child<QLineEdit>(view, "helpSearch");
    auto* list = child<QListWidget>(view, "helpArticles");
    // Found by type alone, so a second stacked widget in the view could make this pick the wrong
    // one.
    auto* stack = view.findChild<QStackedWidget*>();
    auto* placeholder = child<QLabel>(view, "helpPlaceholder");
    auto* article = child<QTextBrowser>(view, "helpArticle");
    ASSERT_TRUE(search && list && stack && placeholder && article);

    // No article chosen and an empty search at first.
    EXPECT_TRUE(search->text().isEmpty());
    EXPECT_EQ(list->count(), 6);
    EXPECT_TRUE(list->selectedItems().isEmpty());
    EXPECT_EQ(stack->currentWidget(), placeholder);

    QTest::keyClicks(search, QStringLiteral("smtp"));  // ignoring case
    // Stops the test here if the filter failed, since item(0) would be null on an empty list.
    ASSERT_EQ(list->count(), 1);
    EXPECT_EQ(list->item(0)->text(), QStringLiteral("Catching Mail"));
    list->setCurrentRow(0);
    EXPECT_EQ(stack->currentWidget(), article);
    EXPECT_TRUE(article->toPlainText().contains(QStringLiteral("1025")));

    // The chosen article stays chosen while it still matches.
    search->setText(QStringLiteral("mail"));
    // Other articles may mention mail as well, so only a minimum is required.
    ASSERT_GE(list->count(), 1);
    EXPECT_EQ(stack->currentWidget(), article);
    ASSERT_EQ(list->selectedItems().size(), 1);
    EXPECT_EQ(list->selectedItems()[0]->text(), QStringLiteral("Catching Mail"));

    // With no match the list empties, the chosen article gives way to the placeholder, and the
    // placeholder repeats the search words.
    search->setText(QStringLiteral("kubernetes"));
    EXPECT_EQ(list->count(), 0);
    EXPECT_EQ(stack->currentWidget(), placeholder);
    EXPECT_TRUE(placeholder->text().contains(QStringLiteral("kubernetes")));

    // Called while the filter hides every article, so it must clear the search first: the count
    // goes from 0 back to 6 and the article is shown.
    view.selectArticle(QStringLiteral("domains-and-https"));
    EXPECT_TRUE(search->text().isEmpty());
    EXPECT_EQ(list->count(), 6);
    EXPECT_EQ(stack->currentWidget(), article);
    EXPECT_TRUE(article->toPlainText().contains(QStringLiteral(".test")));
}
