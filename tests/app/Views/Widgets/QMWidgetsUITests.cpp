/*
 * Checks small widgets and their static helpers on live Qt objects: progress text, status dots,
 * drawn symbols, the folder panel, schedule rows, title bar widths and label measuring. Most tests
 * build a widget, change its state and read back the text, colour or size, finding inner parts by
 * object name, so renaming such a part breaks its test. Where time matters, the clock is injected
 * or the expected text leaves room for a slow run. The label tests run a plain QLabel alongside as
 * the reference, so they hold under whatever font and style the platform gives.
 */
#include "Services/Support/QMProjectsFolder.hpp"
#include "Views/Widgets/QMFormRows.hpp"
#include "Views/Common/QMLocateProject.hpp"
#include "Views/Widgets/QMPlainLabel.hpp"
#include "Views/Sidebar/QMNoProjectsView.hpp"
#include "Views/Databases/QMScheduleStatusRows.hpp"
#include "Views/Widgets/QMStatusDot.hpp"
#include "Views/Widgets/QMSymbolIcon.hpp"
#include "Views/Widgets/QMTitleFit.hpp"
#include "Views/Common/QMSweepProgressLabel.hpp"
#include "Views/Widgets/QMWrappedLabel.hpp"

#include "QMAppTestSupport.hpp"
#include "QMFakeBackend.hpp"
#include "QMTestSupport.hpp"
#include "../../ViewModels/QMAppViewModelTestSupport.hpp"

#include <gtest/gtest.h>

#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

using namespace std::chrono_literals;

namespace {

TEST(QMSweepProgressLabel, ShowsTheTitleAndARunningTimerOnlyWithAStart) {
    // The first number is a zero-based position: 2 of 5 is shown as "3 of 5". Without a start
    // there is no timer, so the text ends at the ellipsis.
    QMSweepProgressLabel plain("Updating", QMSweepProgress{2, 5, "Beta"}, std::nullopt);
    EXPECT_EQ(plain.text(), QString::fromUtf8("Updating Beta (3 of 5)\u2026"));
    // An empty name is left out together with its brackets, which gives "1 of 1" rather than "(1
    // of 1)".
    QMSweepProgressLabel timed("Updating", QMSweepProgress{0, 1, ""}, qm::date::now() - std::chrono::seconds(65));
    // The last digit is left open because this label reads the real clock: 65 seconds gives 1:05,
    // and a run delayed by up to four seconds still starts with "1:0".
    EXPECT_TRUE(timed.text().startsWith(QString::fromUtf8("Updating 1 of 1\u2026 1:0"))) << timed.text().toStdString();
    // 3725 seconds are 3600 + 120 + 5. From an hour on, the minutes are padded to two digits.
    EXPECT_EQ(QMSweepProgressLabel::elapsedText(QMDate{}, QMDate{} + std::chrono::seconds(3725)), "1:02:05");
    // A position equal to the total is held at the total; adding one as above would show "6 of 5".
    EXPECT_EQ(QMSweepProgressLabel::title("Updating", QMSweepProgress{5, 5, "Beta"}),
              "Updating Beta (5 of 5)\u2026");
}

TEST(QMStatusDot, ColoursFollowTheStatusAndTheDefaultSizeIsEight) {
    QMStatusDot dot;
    EXPECT_EQ(dot.dotSize(), 8);
    EXPECT_EQ(dot.sizeHint(), QSize(8, 8));
    QPalette palette;
    EXPECT_EQ(QMStatusDot::color(QMServerStatus::error, palette), QColor(255, 59, 48));
    // The two transitional states are compared with each other and not with a fixed colour, so
    // their shared shade may change without touching this test.
    EXPECT_EQ(QMStatusDot::color(QMServerStatus::stopping, palette), QMStatusDot::color(QMServerStatus::building, palette));
    EXPECT_EQ(QMStatusDot::color(QMServerStatus::running, palette), QColor(52, 199, 89));
}

TEST(QMNoProjectsView, ButtonsCallTheirCallbacks) {
    // Separate counters show that each button reaches its own callback: swapped callbacks would
    // still pass, but one button calling both, or neither, would not.
    int created = 0, added = 0;
    QMNoProjectsView view([&] { ++created; }, [&] { ++added; });
    EXPECT_EQ(view.findChild<QLabel*>("noProjectsTitle")->text(), "No Projects");
    QTest::mouseClick(view.findChild<QPushButton*>("noProjectsNew"), Qt::LeftButton);
    QTest::mouseClick(view.findChild<QPushButton*>("noProjectsAddExisting"), Qt::LeftButton);
    EXPECT_EQ(created, 1);
    EXPECT_EQ(added, 1);
}

TEST(QMLocateProject, StartsInTheOldParentWhenItExistsElseTheDefaultFolder) {
    qmtest::TempDir dir;
    QMProject project;
    project.name = "Blog";
    project.path = dir.path() / "Blog";
    // Only the parent has to exist. The project's own folder was never created here, which is the
    // usual case when a project has to be located.
    EXPECT_EQ(QMLocateProject::startingFolder(project, "/default"), dir.path());
    project.path = dir.path() / "gone" / "Blog";
    EXPECT_EQ(QMLocateProject::startingFolder(project, "/default"), "/default");
    // Without a folder of the caller's, the panel starts in the projects folder.
    EXPECT_EQ(QMLocateProject::startingFolder(project, {}), QMProjectsFolder::url());
    EXPECT_EQ(QMLocateProject::title(project), "Locate Blog");
    EXPECT_EQ(QMLocateProject::message(project),
              "Choose Blog's folder (the one with Package.swift). Its settings, domain and databases stay as they are.");
}

// Symbols without a theme icon are drawn, never left as an empty box or the
// stand-in of an unknown name: the ones of "How It Works", the share control
// and the overview among them.
TEST(QMSymbolIcon, SymbolsWithoutAThemeIconAreDrawn) {
    // The picture given for a name that does not exist serves as the reference: a symbol that
    // falls back to it compares equal and fails below.
    const QImage unknown = qm::symbols::pixmap("no.such.symbol", Qt::black, 32).toImage();
    for (const char* name : {"network", "arrow.triangle.branch", "lock.shield", "lock.fill", "key", "doc.on.doc",
                             "paperclip", "hourglass", "hammer", "checkmark.seal.fill", "arrow.uturn.backward",
                             "arrow.up.circle", "power", "antenna.radiowaves.left.and.right"}) {
        const QImage image = qm::symbols::pixmap(name, Qt::black, 32).toImage();
        EXPECT_NE(image, unknown) << name;
        int ink = 0;
        // Looks at the middle 16 by 16 of the 32 pixels (8 to 23 each way), so strokes near the
        // border do not count. A pixel counts as ink at any opacity above zero, and at least five
        // are needed.
        for (int y = 8; y < 24; ++y)
            for (int x = 8; x < 24; ++x) ink += qAlpha(image.pixel(x, y)) > 0 ? 1 : 0;
        EXPECT_GT(ink, 4) << name << " has nothing drawn inside";
    }
}

// The panel explains itself inside it (not only in a tooltip) and starts in
// the folder it was given.
TEST(QMLocateProject, ThePanelShowsItsExplanationAndStartsInTheGivenFolder) {
    qmtest::AppStateFixture f;
    qmtest::TempDir dir;
    QMProject project;
    project.name = "Blog";
    project.path = dir.path() / "gone" / "Blog";
    QWidget window;
    window.show();
    // The panel comes back while still open, so the test can look inside it. QPointer turns null
    // if the dialog deletes itself, where a raw pointer would dangle. The project's parent "gone"
    // is missing, so the folder passed here is the one that must be used.
    QPointer<QFileDialog> panel = QMLocateProject::run(project, *f.model, {}, dir.path(), &window);
    ASSERT_TRUE(panel);
    auto* message = panel->findChild<QLabel*>(QStringLiteral("locateMessage"));
    ASSERT_TRUE(message);
    // isVisible() is true only if the ancestors are shown too, so this also proves that the panel
    // is already on screen.
    EXPECT_TRUE(message->isVisible());
    EXPECT_EQ(message->text(), QMLocateProject::message(project));
    EXPECT_EQ(panel->windowTitle(), QStringLiteral("Locate Blog"));
    EXPECT_EQ(panel->directory().absolutePath().toStdString(), dir.path().string());
    // Closes the panel while its parent window and the model it was given are still alive.
    panel->reject();
}

TEST(QMScheduleStatusRows, RowsFollowTheScheduleAndAnInjectedClock) {
    qmtest::AppStateFixture app;
    // A fixed moment, 30 years of 365 days after the zero date, makes the relative texts exact
    // however long the test takes.
    const QMDate now = QMDate{} + std::chrono::hours(24 * 365 * 30);
    std::optional<QMDate> last;
    QMDate due = now + 3h;
    // Both closures capture by reference, so a later assignment to last or due reaches the rows
    // the next time they ask.
    QMScheduleStatusRows rows(*app.model, true, false, std::nullopt, [&] { return last; }, [&] { return due; });
    rows.setClock([&] { return now; });
    // The helpers look the parts up on every call, so they hold even if the rows rebuild them.
    // isVisibleTo(&rows) is used because rows is never shown: plain isVisible() would be false
    // throughout.
    auto next = [&] { return rows.findChild<QLabel*>("nextRunText")->text(); };
    auto dot = [&] { return rows.findChild<QMFilledDot*>("nextRunDot"); };
    auto runsInShown = [&] { return rows.findChild<QLabel*>("runsIn")->isVisibleTo(&rows); };

    EXPECT_EQ(rows.findChild<QLabel*>("lastRun")->text(), "Never");
    EXPECT_EQ(next(), "in 3 hours");
    EXPECT_EQ(dot()->color(), qm::formRows::green());
    EXPECT_TRUE(runsInShown());
    EXPECT_EQ(rows.runsIn(), QString::fromUtf8("Quillmere \u2014 runs while the app is open, menubar included"));

    last = now - 5min;
    due = now;  // exactly now counts as due
    // The rows cannot notice that the captured variables changed, so they have to be told. The
    // setters below update the texts by themselves.
    rows.refresh();
    EXPECT_EQ(rows.findChild<QLabel*>("lastRun")->text(), "5 minutes ago");
    EXPECT_EQ(next(), QString::fromUtf8("Due \u2014 starts within 5 minutes"));
    EXPECT_EQ(dot()->color(), qm::formRows::orange());

    // A run in progress outranks the due time, which is still now: the progress indicator takes
    // the place of the dot.
    rows.setRunning(true);
    EXPECT_EQ(next(), "Running now");
    EXPECT_FALSE(dot()->isVisibleTo(&rows));
    EXPECT_TRUE(rows.findChild<QWidget*>("nextRunProgress")->isVisibleTo(&rows));
    rows.setStartedAt(now - 65s);
    EXPECT_EQ(next(), QString::fromUtf8("Running now \u00b7 1:05"));

    // Off: grey dot, "Off" and no "Runs in", even while a run is in progress.
    rows.setEnabledSchedule(false);
    EXPECT_EQ(next(), "Off");
    EXPECT_TRUE(dot()->isVisibleTo(&rows));
    EXPECT_EQ(dot()->color(), qm::formRows::secondary(&rows));
    EXPECT_FALSE(runsInShown());

    // Who runs it follows ownership at once.
    app.model->setOwnsConfiguration(false);
    // Ownership is read from the model at the time of the call, so no refresh is needed.
    // Connecting to a daemon then changes the answer again, although this copy still does not own
    // the configuration.
    EXPECT_EQ(rows.runsIn(), "Another running copy of Quillmere, which manages services");
    auto backend = std::make_shared<QMFakeBackend>(QMAppBackend::Form::daemon);
    qmtest::runOnGui(app.model->connectToDaemon(backend));
    EXPECT_EQ(rows.runsIn(), QString::fromUtf8("The background daemon \u2014 continues with Quillmere closed"));
    rows.setEnabledSchedule(true);
    // The label was hidden while the ownership changed; shown again, it must carry the current
    // text and not the one from before.
    EXPECT_EQ(rows.findChild<QLabel*>("runsIn")->text(), rows.runsIn());
}

}  // namespace

// A message box whose title is longer than its texts is made as wide as its
// title bar needs, also after its texts (and so its layout) changed.
TEST(QMTitleFitUI, AMessageBoxIsAsWideAsItsTitle) {
    // Installing twice must be harmless, so the checks below run with a repeated install in place.
    QMTitleFit::install();
    QMTitleFit::install();
    // Without a title nothing is added: the width its text asks for.
    QMessageBox untitled(QMessageBox::Question, QString(), QStringLiteral("Trust?"), QMessageBox::Ok);
    EXPECT_EQ(QMTitleFit::titleBarWidth(untitled), 0);
    untitled.show();
    QMessageBox box(QMessageBox::Question, QStringLiteral("Trust Quillmere\u2019s local certificate?"),
                    QStringLiteral("Trust?"), QMessageBox::Ok);
    const int needed = QMTitleFit::titleBarWidth(box);
    // Guards the test itself: if the text alone made the box this wide, the width checks below
    // would pass without any fitting.
    ASSERT_GT(needed, untitled.width());
    box.show();
    EXPECT_GE(box.width(), needed);
    box.hide();
    box.setInformativeText(QStringLiteral("Short."));
    box.show();
    EXPECT_GE(box.width(), needed);
}

// A label that keeps what its texts measure answers as a plain label does
// through every change that moves a measure (a measure kept under a key that
// missed one would give the old answer), and what it keeps stays bounded.
TEST(QMWrappedLabel, MeasuresAsAPlainLabelThroughEveryChangeAndKeepsABoundedAmount) {
    // A common parent gives both labels the same inherited font and style, so a difference in size
    // can only come from how they measure.
    QWidget holder;
    QMWrappedLabel kept(&holder);
    QLabel plain(&holder);
    const QString paragraph = QStringLiteral(
        "Restarts the server when a Swift file in this project changes. Leaf templates and files in Public/ are "
        "served from disk and never need one.");
    struct Case {
        const char* what;
        // Takes a QLabel&, and the setters used are not virtual, so a setter redeclared in the
        // derived class would be bypassed. The label has to notice changes made through its base.
        std::function<void(QLabel&)> change;
    };
    // The changes add up, so their order matters. The paragraph returns after the font has
    // changed, which catches a key of text alone. The turned padding swaps 18 pixels across and 4
    // down for 4 across and 18 down: the sum stays 22, so a key holding only the sum would miss
    // it. The repeated paragraph is 5,560 characters long.
    const Case cases[] = {
        {"a paragraph", [&](QLabel& l) { l.setText(paragraph); }},
        {"another text", [](QLabel& l) { l.setText(QStringLiteral("Listed first in its sidebar group, and always shown.")); }},
        {"a bigger font", [](QLabel& l) { auto f = l.font(); f.setPointSizeF(f.pointSizeF() * 1.5); l.setFont(f); }},
        {"bold", [](QLabel& l) { auto f = l.font(); f.setBold(true); l.setFont(f); }},
        {"the paragraph again, in that font", [&](QLabel& l) { l.setText(paragraph); }},
        {"contents margins", [](QLabel& l) { l.setContentsMargins(24, 3, 7, 2); }},
        {"a margin", [](QLabel& l) { l.setMargin(5); }},
        {"an indent", [](QLabel& l) { l.setIndent(12); }},
        {"a style sheet's padding", [](QLabel& l) { l.setStyleSheet(QStringLiteral("QLabel { padding: 2px 9px; }")); }},
        {"that padding turned", [](QLabel& l) { l.setStyleSheet(QStringLiteral("QLabel { padding: 9px 2px; }")); }},
        {"a minimum width", [](QLabel& l) { l.setMinimumWidth(150); }},
        {"a maximum width", [](QLabel& l) { l.setMaximumWidth(260); }},
        {"selectable", [](QLabel& l) { l.setTextInteractionFlags(Qt::TextSelectableByMouse); }},
        {"no word wrap", [](QLabel& l) { l.setWordWrap(false); }},
        {"word wrap again", [](QLabel& l) { l.setWordWrap(true); }},
        {"right to left", [](QLabel& l) { l.setLayoutDirection(Qt::RightToLeft); }},
        {"a text longer than is kept", [&](QLabel& l) { l.setText(paragraph.repeated(40)); }},
        {"empty", [](QLabel& l) { l.clear(); }},
    };
    // The cast gives both list entries the same type, without which the loop's type could not be
    // deduced.
    for (auto* label : {static_cast<QLabel*>(&kept), &plain}) {
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.change(kept);
        c.change(plain);
        // Once the width limits of 150 and 260 are set, these widths fall on both sides of them.
        // The second question for the same width is the one that can be answered from what was
        // kept.
        for (int width : {40, 120, 333, 900}) {
            EXPECT_EQ(kept.heightForWidth(width), plain.heightForWidth(width)) << width;
            EXPECT_EQ(kept.heightForWidth(width), plain.heightForWidth(width)) << width << ", asked again";
        }
        EXPECT_EQ(kept.sizeHint(), plain.sizeHint());
        EXPECT_EQ(kept.minimumSizeHint(), plain.minimumSizeHint());
    }
    // Without this, a label that keeps nothing would pass all the comparisons above.
    EXPECT_GT(QMWrappedLabel::keptMeasures(), 0u);

    // Thousands of texts: a few thousand measures kept at the most.
    for (int i = 0; i < 6000; ++i) {
        // Each number makes a new text, so 6000 measures are asked for, more than the 4096
        // allowed, and older ones must have been dropped. The counts are static and cover the
        // class, not just this label.
        kept.setText(QStringLiteral("row %1 of many").arg(i));
        kept.heightForWidth(200);
    }
    EXPECT_LE(QMWrappedLabel::keptMeasures(), 4096u);
    EXPECT_LE(QMWrappedLabel::keptCharacters(), std::size_t{1} << 20);
}

TEST(QMSelectableLabel, MeasuresAsASelectableLabelAndSelectsFromTheFirstPress) {
    const QString texts[] = {QStringLiteral("8080"), QStringLiteral("/home/someone/Projects/a-long-project-name"),
                             QString::fromUtf8("\xC3\x84pfel \xE6\xBC\xA2\xE5\xAD\x97 shop.test"), QString()};
    for (const auto& text : texts) {
        SCOPED_TRACE(text.toStdString());
        QWidget window;
        auto* label = qm::outside::selectable(qm::outside::label(text, &window));
        // Qt lays out selectable text differently from plain text, so the reference is made
        // selectable from the start and the label must already ask for that size.
        QLabel reference(text);
        reference.setTextFormat(Qt::PlainText);
        reference.setTextInteractionFlags(Qt::TextSelectableByMouse);
        // The row it sits in is laid out the same before and after the label
        // turns selectable.
        EXPECT_EQ(label->sizeHint(), reference.sizeHint());
        EXPECT_EQ(label->minimumSizeHint(), reference.minimumSizeHint());
        // Empty text is compared by size only: there is nothing to drag across.
        if (text.isEmpty()) continue;

        label->move(10, 10);
        label->resize(label->sizeHint());
        window.resize(label->width() + 40, 60);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        const int middle = label->height() / 2;
        // The very first press, at the left edge, must already start the selection. If it only
        // switched the label to selectable, the drag would select nothing or lose its beginning.
        QTest::mousePress(label, Qt::LeftButton, {}, QPoint(0, middle));
        QTest::mouseMove(label, QPoint(label->width() / 2, middle));
        QTest::mouseMove(label, QPoint(label->width() - 1, middle));
        QTest::mouseRelease(label, Qt::LeftButton, {}, QPoint(label->width() - 1, middle));
        EXPECT_EQ(label->selectedText(), text);
        // Asked again after the mouse has been used, since a changed hint would shift the row
        // under the pointer.
        EXPECT_EQ(label->sizeHint(), reference.sizeHint());
    }

    // A word-wrapped label is selectable at once: its text document wraps
    // otherwise than a plain label's text.
    QLabel wrapped(QStringLiteral("a few words"));
    wrapped.setTextFormat(Qt::PlainText);
    wrapped.setWordWrap(true);
    // Works on the label passed in, so an existing label can be made selectable in place. The flag
    // is checked without any press.
    qm::outside::selectable(&wrapped);
    EXPECT_TRUE(wrapped.textInteractionFlags() & Qt::TextSelectableByMouse);
}
