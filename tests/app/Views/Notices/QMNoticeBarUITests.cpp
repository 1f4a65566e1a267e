/*
 * Drives a QMNoticeBar through setNotices and checks what it then shows by looking up its child
 * widgets by object name. The fixture owns the bar and records the ids passed to onDismiss, while
 * clicks go in as mouse events followed by a turn of the event loop. The tests look widgets up
 * again after a new list, because a changed list can replace them. The colour test at the end
 * needs no bar, only the background function.
 */
#include "Views/Notices/QMNoticeBar.hpp"

#include "Views/Common/QMSweepProgressLabel.hpp"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

namespace {

using L = QMNotice::Level;

// Title and message are derived from the id, so a notice with id "a" is expected to show "a title"
// and "a detail".
QMNotice notice(std::string id, L level, std::optional<QMNotice::Action> action = std::nullopt) {
    QMNotice n;
    n.id = std::move(id);
    n.level = level;
    n.title = n.id + " title";
    n.message = n.id + " detail";
    n.systemImage = "eye";
    n.action = std::move(action);
    return n;
}

// Matches on both type and name and returns null when there is no such child, which the tests use
// to show that an element is absent.
template <class W>
W* child(QWidget& bar, const char* name) {
    return bar.findChild<W*>(name);
}

struct NoticeBar : ::testing::Test {
    QMNoticeBar bar;
    std::vector<std::string> dismissed;
    void SetUp() override {
        // Only records the id and takes nothing off the bar's list, so a dismissed notice is still
        // counted among the pages afterwards.
        bar.onDismiss = [this](const QMNotice& n) { dismissed.push_back(n.id); };
        bar.resize(800, 40);
    }
    void click(const char* name) {
        // QAbstractButton is the common base of QToolButton and QPushButton, so one helper serves
        // the pager, dismiss and action buttons.
        auto* button = child<QAbstractButton>(bar, name);
        // A failed ASSERT leaves only this helper; the calling test carries on with its next line.
        ASSERT_NE(button, nullptr) << name;
        QTest::mouseClick(button, Qt::LeftButton);
        QCoreApplication::processEvents();
    }
    // Reads the label without a null check, so call it only while the bar has a page label.
    QString page() { return child<QLabel>(bar, "noticePage")->text(); }
};

TEST_F(NoticeBar, EmptyShowsNothingAndOneNoticeHasNoPager) {
    bar.setNotices({});
    EXPECT_FALSE(bar.isVisibleTo(nullptr));
    bar.setNotices({notice("a", L::attention)});
    // Nothing in the fixture shows the bar, so a false isHidden means that setNotices did.
    EXPECT_FALSE(bar.isHidden());
    EXPECT_EQ(child<QLabel>(bar, "noticeTitle")->text(), "a title");
    EXPECT_EQ(child<QLabel>(bar, "noticeMessage")->text(), "a detail");
    EXPECT_EQ(child<QWidget>(bar, "noticePager"), nullptr);
}

TEST_F(NoticeBar, ThePagerMovesAndDismissalReturnsToTheFirstPage) {
    bar.setNotices({notice("a", L::attention), notice("b", L::informational), notice("c", L::informational)});
    EXPECT_EQ(page(), "1 of 3");
    EXPECT_FALSE(child<QToolButton>(bar, "noticePrevious")->isEnabled());
    click("noticeNext");
    // The index counts from 0 and the text from 1: two steps lead to index 2, shown as "3 of 3".
    click("noticeNext");
    EXPECT_EQ(page(), "3 of 3");
    EXPECT_FALSE(child<QToolButton>(bar, "noticeNext")->isEnabled());
    EXPECT_EQ(child<QLabel>(bar, "noticeTitle")->text(), "c title");
    click("noticeDismiss");
    EXPECT_EQ(dismissed, std::vector<std::string>{"c"});
    EXPECT_EQ(bar.index(), 0);
    EXPECT_EQ(page(), "1 of 3");

    click("noticeNext");
    EXPECT_EQ(bar.index(), 1);
    click("noticePrevious");
    EXPECT_EQ(bar.index(), 0);
    // Leaves the first page, since a kept page and a reset one would look the same at index 0.
    click("noticeNext");
    // The same ids keep the page; a changed list of ids goes back to the first.
    bar.setNotices({notice("a", L::attention), notice("b", L::informational), notice("c", L::informational)});
    EXPECT_EQ(bar.index(), 1);
    // Index 1 would still be valid in this shorter list, so the 0 expected below shows a reset,
    // not a clamp to the range.
    bar.setNotices({notice("a", L::attention), notice("c", L::informational)});
    EXPECT_EQ(bar.index(), 0);
}

TEST_F(NoticeBar, DismissButtonFollowsTheLevelWithItsHelp) {
    bar.setNotices({notice("b", L::blocking)});
    EXPECT_EQ(child<QToolButton>(bar, "noticeDismiss"), nullptr);
    bar.setNotices({notice("a", L::attention)});
    EXPECT_EQ(child<QToolButton>(bar, "noticeDismiss")->toolTip(),
              "Dismiss until you next open Quillmere. It'll come back while the problem does.");
    bar.setNotices({notice("i", L::informational)});
    EXPECT_EQ(child<QToolButton>(bar, "noticeDismiss")->toolTip(), QString::fromUtf8("Dismiss \u2014 you won't be shown this again."));
    // An assistive tool reads the button's name, not its icon.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(child<QToolButton>(bar, "noticeDismiss"))->text(QAccessible::Name),
              "Dismiss");
}

TEST_F(NoticeBar, AProgressNoticeShowsItsLabelAndCannotBeDismissed) {
    auto running = notice("packages.updatingAll", L::informational);
    // The count of 0 with a total of 3 is shown as "1 of 3": the label counts the item being
    // worked on.
    running.progress = QMNotice::Progress{"Updating", QMSweepProgress{0, 3, "Blog"}, std::nullopt};
    // The second notice would bring a title and a dismiss button, so their absence below belongs
    // to the progress page.
    bar.setNotices({running, notice("a", L::attention)});
    auto* label = bar.findChild<QMSweepProgressLabel*>("sweepProgressLabel");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), QString::fromUtf8("Updating Blog (1 of 3)\u2026"));
    EXPECT_EQ(child<QLabel>(bar, "noticeTitle"), nullptr);
    EXPECT_EQ(child<QToolButton>(bar, "noticeDismiss"), nullptr);
}

TEST_F(NoticeBar, ActionsRunThenOpenWhatTheyName) {
    int performed = 0, settings = 0, whatsNew = 0;
    bar.openSettings = [&] { ++settings; };
    bar.openWhatsNew = [&] { ++whatsNew; };
    auto open = [&](QMNotice::Action::Opens opens) {
        // The enum's number serves as the id, so each call hands over a different list of ids.
        bar.setNotices({notice(std::to_string(int(opens)), L::attention,
                               QMNotice::Action{"Go", opens, [&] { ++performed; }})});
        EXPECT_EQ(child<QPushButton>(bar, "noticeAction")->text(), "Go");
        click("noticeAction");
    };
    open(QMNotice::Action::Opens::settings);
    open(QMNotice::Action::Opens::whatsNew);
    // Neither callback counter may move for this value; only the action's own handler runs, which
    // brings performed to 3.
    open(QMNotice::Action::Opens::mainWindow);
    EXPECT_EQ(performed, 3);
    EXPECT_EQ(settings, 1);
    EXPECT_EQ(whatsNew, 1);
}

// The window hands the list over on every change of what notices read: an
// unchanged list keeps the bar as built, and its buttons act on the notice
// of the latest list; a change of what it shows builds it again.
TEST_F(NoticeBar, AnUnchangedListKeepsTheBarAndItsButtonsActOnTheLatestNotice) {
    std::vector<std::string> ran;
    auto list = [&](std::string label, std::string title, std::string tag) {
        // The tag is captured by value because the parameter is gone once list returns, while ran
        // outlives the clicks. It shows nowhere in the bar, so two lists can differ in the handler
        // alone.
        auto n = notice("a", L::attention, QMNotice::Action{label, QMNotice::Action::Opens::nothing, [&ran, tag] { ran.push_back(tag); }});
        n.title = std::move(title);
        return std::vector<QMNotice>{n, notice("b", L::informational)};
    };
    bar.setNotices(list("Go", "a title", "first"));
    auto* button = child<QPushButton>(bar, "noticeAction");
    ASSERT_NE(button, nullptr);
    bar.setNotices(list("Go", "a title", "second"));
    EXPECT_EQ(child<QPushButton>(bar, "noticeAction"), button);
    click("noticeAction");
    click("noticeDismiss");
    // The button was built with the "first" handler, yet only "second" ran: the click uses the
    // action of the latest list.
    EXPECT_EQ(ran, std::vector<std::string>{"second"});
    EXPECT_EQ(dismissed, std::vector<std::string>{"a"});

    // The first pass changes only the label and the second only the title, so each is shown to
    // refresh the bar by itself.
    for (const auto& [label, title] : {std::pair<std::string, std::string>{"Open", "a title"}, {"Open", "a new title"}}) {
        bar.setNotices(list(label, title, "third"));
        EXPECT_EQ(child<QPushButton>(bar, "noticeAction")->text(), QString::fromStdString(label));
        EXPECT_EQ(child<QLabel>(bar, "noticeTitle")->text(), QString::fromStdString(title));
    }
}

TEST(NoticeBarColours, AttentionStripIsStrongerInTheDark) {
    QPalette palette;
    EXPECT_NEAR(QMNoticeBar::background(L::attention, false, palette).alphaF(), 0.18, 0.01);
    EXPECT_NEAR(QMNoticeBar::background(L::attention, true, palette).alphaF(), 0.28, 0.01);
    // QColor equality includes alpha, so the blocking strip must be fully opaque as well as of
    // this colour.
    EXPECT_EQ(QMNoticeBar::background(L::blocking, false, palette), QColor(253, 235, 228));
    EXPECT_EQ(QMNoticeBar::background(L::blocking, true, palette), QColor(58, 29, 18));
}

}  // namespace
