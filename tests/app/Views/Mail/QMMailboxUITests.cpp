// The mailbox page and its message view, offscreen: against the real
// quillmered's mail catcher (mail sent with curl over SMTP, as a project
// sends it), and a hostile HTML mail that must fetch nothing and open nothing
// until a link is clicked.

#include "Views/Mail/QMMailboxView.hpp"

#include "Core/QMSupportDirectory.hpp"
#include "Services/Async/QMKitThread.hpp"
#include "Services/Backend/QMDaemonClientBackend.hpp"
#include "Services/Mail/QMMailParser.hpp"
#include "Services/Mail/QMMailPreviewPage.hpp"
#include "ViewModels/App/QMAppViewModel.hpp"
#include "ViewModels/Mail/QMMailListModel.hpp"
#include "ViewModels/Mail/QMMailViewModel.hpp"
#include "Views/Mail/QMMailDetailView.hpp"
#include "Views/Mail/QMMailPreviewView.hpp"
#include "Views/Mail/QMMailLinkStatusBar.hpp"
#include "Views/Mail/QMMailRow.hpp"
#include "Views/Widgets/QMElidedLabel.hpp"

#include "../../../daemon/QuillmeredTestSupport.hpp"
#include "QMAppTestSupport.hpp"
#include "QMMailTestMessages.hpp"
#include "QMMemoryPreferenceStore.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Opening the folder through the error code makes a missing or unreadable one count as 0 instead
// of throwing, so the tests can compare the result or poll it without checking that the folder
// exists.
std::size_t emlFiles(const fs::path& folder) {
    std::size_t count = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        if (entry.path().extension() == ".eml") ++count;
    return count;
}

// A missing label gives a readable "<missing name>" text, not a null dereference: a comparison
// then fails with the name in its message, and a polled condition stays false until the label
// appears.
QString text(QWidget* root, const char* name) {
    auto* label = root->findChild<QLabel*>(QString::fromLatin1(name));
    return label ? label->text() : QStringLiteral("<missing %1>").arg(QString::fromLatin1(name));
}

// The stack is dereferenced unchecked, so the page must already have built its "mailDetailArea".
QWidget* currentDetail(QMMailboxView& page) {
    return page.findChild<QStackedWidget*>("mailDetailArea")->currentWidget();
}

// The middle of the first piece of text that links to `href`, in the
// preview's viewport coordinates.
std::optional<QPoint> anchorPoint(QMMailPreviewView* browser, const QString& href) {
    // Returns nullopt when no text carries exactly this href; "#top" is looked up as written in
    // the mail, not in a resolved form. The point holds for the current layout and scroll
    // position, so callers ask for it again right before each mouse event.
    auto* document = browser->document();
    for (auto block = document->begin(); block != document->end(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            // A fragment is a run of text in one character format, so a link whose text changes
            // format halfway is found by its first run.
            const auto fragment = it.fragment();
            if (!fragment.charFormat().isAnchor() || fragment.charFormat().anchorHref() != href) continue;
            QTextCursor cursor(document);
            // Half the length puts the cursor inside the link and not on its edge, where the
            // pointer could fall on neighbouring text: for "Outside", 7 characters, it is 3
            // characters in. The fragment's position already counts from the start of the
            // document.
            cursor.setPosition(fragment.position() + fragment.length() / 2);
            return browser->cursorRect(cursor).center();
        }
    return std::nullopt;
}

// A mail model following the real daemon through the application state, as
// the application's shell wires it.
struct DaemonMail {
    // Declaration order matters here: the fixture comes first because the daemon is started from
    // it while the members are being initialised, before the constructor's body runs.
    DaemonFixture f;
    std::unique_ptr<Process> daemon = f.startListening();
    QMKitThread kit;
    std::unique_ptr<QMAppViewModel> state;
    std::unique_ptr<QMMailViewModel> mail;

    DaemonMail() {
        // Its catcher is up once the environment is ready.
        EXPECT_TRUE(daemon->waitForLog("environment ready", 30s)) << daemon->log();
        // The four stores are kept under the fixture's state folder, so the application state
        // reads and writes beside the daemon under test.
        state = std::make_unique<QMAppViewModel>(std::make_shared<QMPersistenceService>(f.state / "config.json"),
                                                 std::make_shared<QMSidebarLayoutStore>(f.state.path()),
                                                 std::make_shared<QMUpdateCheckStore>(f.state / "package-updates.json"),
                                                 std::make_shared<QMPackageSnapshots>(f.state / "PackageSnapshots"));
        // The executor goes in before anything connects, so the state and the mail model do their
        // background work on the same kit thread.
        state->setKitExecutor(kit.executor());
        // The model gets a folder of its own, apart from the one the daemon writes to. The .eml
        // files the tests count are in the support directory's "mail" folder.
        mail = std::make_unique<QMMailViewModel>(QMMailStore(f.state / "unused-mail"), kit.executor());
        // The model is attached before the state connects, so it is already following when the
        // daemon's backend arrives.
        mail->attach(*state);
        auto backend = qmtest::runOnGui(QMDaemonClientBackend::connect(f.socketPath, kit.executor()));
        qmtest::runOnGui(state->connectToDaemon(backend));
        qmtest::runOnGui(state->startMailModel());
        // Sending needs the catcher's port, so the constructor doesn't return before the model
        // reports a running catcher or the wait gives up with the daemon's log.
        EXPECT_TRUE(qmtest::runUntil([&] { return mail->isRunning(); })) << daemon->log();
    }
    // Torn down by hand, because members would otherwise go after this body, and so after the kit
    // thread has stopped. The connection ends first, then the model goes, then the state it was
    // attached to, and last the thread whose executor both were given.
    ~DaemonMail() {
        state->disconnectFromDaemon();
        mail.reset();
        state.reset();
        kit.stop();
    }
    bool send(const std::string& raw) { return qmtest::mail::send(f.state.path(), mail->boundPort(), raw); }
};

}  // namespace

// The steps share one inbox and build on each other, from three messages to two, one and none, so
// a step can't be moved or dropped without changing the counts after it. Changes in the list are
// checked at once; the daemon's files and a message's content are waited for.
TEST(QMMailboxUITests, ListsSearchesReadsDeletesAndClearsTheDaemonsMail) {
    DaemonMail d;
    qmtest::MemoryPreferenceStore settings;
    std::vector<QUrl> opened;
    QMMailLinkDecider decider;
    // Links are recorded here and not handed to the desktop. The list must still be empty at the
    // end, since reading, searching and deleting open nothing.
    decider.open = [&](const QUrl& url) { opened.push_back(url); };
    QMMailboxView page(d.mail.get(), settings, decider);
    page.resize(1000, 700);
    page.show();
    // Safe to read here because the fixture has waited for a running catcher; the texts below are
    // built from this port.
    const auto port = QString::number(d.mail->boundPort());

    // The empty inbox, with the catcher's port in the badge and the advice.
    EXPECT_EQ(page.findChild<QStackedWidget*>()->currentWidget()->objectName(), "mailEmpty");
    EXPECT_EQ(text(&page, "mailEmptyTitle"), "No Mail");
    EXPECT_EQ(text(&page, "mailEmptyDescription"),
              "Mail sent to localhost:" + port + " appears here. Point your project at MAIL_HOST=localhost and MAIL_PORT=" +
                  port + ".");
    EXPECT_EQ(text(&page, "mailStatusText"), "SMTP :" + port);
    EXPECT_EQ(page.findChild<QWidget*>("mailStatusBadge")->toolTip(), "Catching mail on localhost:" + port);
    EXPECT_EQ(text(&page, "mailMessageCount"), "0 messages");
    EXPECT_FALSE(page.findChild<QPushButton*>("clearAllMail")->isEnabled());
    // The list and the search field have names for assistive technology.
    EXPECT_EQ(page.list()->accessibleName(), "Messages");
    EXPECT_EQ(page.findChild<QLineEdit*>("mailSearch")->accessibleName(), "Search mail");

    // Each send waits for curl to exit before the next begins, so the messages arrive in this
    // order. The row checks rest on it: the report ends up at row 0 and the plain message at row
    // 2.
    ASSERT_TRUE(d.send(qmtest::mail::plain("Order shipped")));
    ASSERT_TRUE(d.send(qmtest::mail::html("Welcome aboard", "<h1>Welcome!</h1><p>Glad you're here.</p>")));
    ASSERT_TRUE(d.send(qmtest::mail::withAttachments("Monthly report")));
    // Curl's success says that the catcher took the mail, not that the list has heard of it, so
    // the rows are waited for.
    ASSERT_TRUE(qmtest::runUntil([&] { return page.listModel()->rowCount() == 3; })) << d.daemon->log();
    // Checked without a wait: by the time a message is listed, its file must already be in the
    // daemon's folder.
    ASSERT_EQ(emlFiles(QMSupportDirectory::url() / "mail"), 3u);
    EXPECT_EQ(text(&page, "mailMessageCount"), "3 messages");
    EXPECT_TRUE(page.findChild<QPushButton*>("clearAllMail")->isEnabled());
    EXPECT_EQ(currentDetail(page)->objectName(), "noMessageSelected");
    // Newest first, all unread.
    const auto* newest = page.listModel()->message(0);
    EXPECT_EQ(newest->subject, "Monthly report");
    EXPECT_TRUE(newest->hasAttachments());
    for (int row = 0; row < 3; ++row) EXPECT_TRUE(page.listModel()->isUnread(row));

    // Each keystroke narrows the list; the count stays the whole inbox.
    auto* search = page.findChild<QLineEdit*>("mailSearch");
    EXPECT_EQ(search->placeholderText(), "Search\u2026");
    // Typed in capitals against the subject "Welcome aboard", so the search has to ignore case.
    // The row count is read straight after the keys, so the filtering has to happen within the key
    // events.
    QTest::keyClicks(search, "WELCOME");
    EXPECT_EQ(page.listModel()->rowCount(), 1);
    EXPECT_EQ(text(&page, "mailMessageCount"), "3 messages");
    // Selecting the row reads the message whole and marks it read.
    page.list()->setCurrentIndex(page.listModel()->index(0));
    // Dereferenced unchecked: setting the current row must select the message in the model before
    // the call returns.
    const auto welcomeID = *d.mail->selectedMessageID();
    EXPECT_FALSE(d.mail->unreadIDs().contains(welcomeID));
    // The message is read in the background, and the page has no detail view to return before the
    // first one is shown, hence the null check ahead of the comparison. The same view is then
    // reused for later messages, which is why this pointer is kept to the end.
    ASSERT_TRUE(qmtest::runUntil([&] { return page.detail() && currentDetail(page) == page.detail(); }));
    auto* detail = page.detail();
    EXPECT_EQ(text(detail, "mailSubject"), "Welcome aboard");
    EXPECT_EQ(detail->mode(), QMMailDetailView::BodyMode::html);
    // The preview loads after the view appears; its text is complete once it has settled.
    ASSERT_TRUE(qmtest::runUntil([&] { return detail->preview()->isSettled(); }));
    EXPECT_TRUE(detail->preview()->page()->toPlainText().contains("Welcome!"));
    EXPECT_EQ(text(detail, "value-Cc"), "boss@example.test");
    // A search that matches nothing empties the list and the selection.
    QTest::keyClicks(search, "zzz");
    EXPECT_EQ(page.listModel()->rowCount(), 0);
    // The selected message left the filtered list, so the selection must go with it; otherwise the
    // detail would show a message that has no row.
    EXPECT_FALSE(d.mail->selectedMessageID());
    EXPECT_EQ(currentDetail(page)->objectName(), "noMessageSelected");
    search->clear();
    EXPECT_EQ(page.listModel()->rowCount(), 3);
    EXPECT_TRUE(d.mail->searchText().empty());

    // The plain message: text and source only, opening on the text.
    const auto plainRow = *page.listModel()->row(page.listModel()->message(2)->id);
    // The row was looked up by the message's id. With the search cleared it is the last of the
    // three, and the same number serves for the context menu below.
    page.list()->setCurrentIndex(page.listModel()->index(plainRow));
    // The view still shows the previous message until the new one is read; waiting for the subject
    // keeps the checks below from passing or failing on old content.
    ASSERT_TRUE(qmtest::runUntil([&] { return text(detail, "mailSubject") == "Order shipped"; }));
    EXPECT_EQ(detail->mode(), QMMailDetailView::BodyMode::text);
    // isVisibleTo asks whether the button itself is hidden within the view, whether or not the
    // window is on screen.
    EXPECT_FALSE(detail->findChild<QAbstractButton*>("mode-HTML")->isVisibleTo(detail));
    EXPECT_TRUE(detail->findChild<QPlainTextEdit*>("mailText")->toPlainText().contains("Your order ships today."));
    // The HTML message shown before had a Cc, so this also checks that its row was removed when
    // the view was reused.
    EXPECT_FALSE(detail->findChild<QLabel*>("value-Cc"));
    EXPECT_EQ(text(detail, "value-From"), "Shop <shop@example.test>");

    // Deleting from the row's menu removes it here and at the daemon.
    auto* menu = page.contextMenu(plainRow);
    // The caller owns the returned menu: it is never popped up, its action is triggered directly,
    // and it is deleted a few lines on.
    ASSERT_TRUE(menu);
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions().front()->text(), "Delete");
    menu->actions().front()->trigger();
    delete menu;
    // The row leaves the list at once, ahead of the daemon; the file count below shows when the
    // daemon has followed.
    EXPECT_EQ(page.listModel()->rowCount(), 2);
    EXPECT_FALSE(d.mail->selectedMessageID());
    EXPECT_EQ(currentDetail(page)->objectName(), "noMessageSelected");
    ASSERT_TRUE(qmtest::runUntil([&] { return emlFiles(QMSupportDirectory::url() / "mail") == 2; })) << d.daemon->log();

    // The message view's own delete button.
    page.list()->setCurrentIndex(page.listModel()->index(0));
    ASSERT_TRUE(qmtest::runUntil([&] { return text(detail, "mailSubject") == "Monthly report"; }));
    detail->findChild<QAbstractButton*>("deleteMessage")->click();
    EXPECT_EQ(page.listModel()->rowCount(), 1);
    ASSERT_TRUE(qmtest::runUntil([&] { return emlFiles(QMSupportDirectory::url() / "mail") == 1; }));

    // Clear All empties the inbox without asking.
    page.findChild<QPushButton*>("clearAllMail")->click();
    // Searched for without a name, so this is the stack closest to the page, the one that switches
    // between the inbox and its empty state.
    EXPECT_EQ(page.findChild<QStackedWidget*>()->currentWidget()->objectName(), "mailEmpty");
    EXPECT_EQ(text(&page, "mailMessageCount"), "0 messages");
    ASSERT_TRUE(qmtest::runUntil([&] { return emlFiles(QMSupportDirectory::url() / "mail") == 0; }));
    EXPECT_TRUE(opened.empty());

    // Without a catcher the badge says so; stored mail would still be listed.
    d.state->disconnectFromDaemon();
    // The fixture's destructor disconnects once more, so disconnectFromDaemon has to bear a second
    // call.
    EXPECT_EQ(text(&page, "mailStatusText"), "off");
    EXPECT_EQ(page.findChild<QWidget*>("mailStatusBadge")->toolTip(), "The SMTP catcher isn't running.");
}

TEST(QMMailboxUITests, TheListWidthStaysWithinItsLimitsAndIsKept) {
    using P = QMMailboxView;
    // The width kept in the preferences, the room the page has, and the width the list then gets.
    struct Case {
        double stored, available, shown;
    };
    // The limits are 220 and 480, and the room may lower the upper one: 900 in 600 gives 280,
    // leaving 320 beside the list. In 500 the same 320 would leave 180, but the lower limit wins
    // and the list gets 220.
    for (const auto& c : std::vector<Case>{{100, 1000, 220}, {900, 1000, 480}, {900, 600, 280}, {300, 500, 220},
                                           {300, 1000, 300}})
        EXPECT_EQ(P::resolvedListWidth(c.stored, c.available), c.shown) << c.stored << " in " << c.available;

    qmtest::TempStateDir state;
    QMKitThread kit;
    {
        // The inner block destroys the page and the model before the kit thread, whose executor
        // the model holds, is stopped.
        QMMailViewModel mail(QMMailStore(state / "mail"), kit.executor());
        qmtest::MemoryPreferenceStore settings;
        QMMailboxView page(&mail, settings);
        // Nothing is stored yet, so this is the default width.
        EXPECT_EQ(page.listWidth(), 300);
        // A drag is measured from its start and held within the limits at every step.
        page.dragListWidth(300, -500, 1000);
        // 300 - 500 is -200, held to 220. Reading with at() also checks that the drag wrote the
        // preference, since a missing key throws.
        EXPECT_EQ(settings.values.at(P::listWidthKey), 220.0);
        page.dragListWidth(300, 900, 1000);
        // 300 + 900 is 1200, held to 480.
        EXPECT_EQ(settings.values.at(P::listWidthKey), 480.0);
        // This tells the two ways of measuring apart: from the start of the drag it is 300 + 40 =
        // 340, while from the last step it would be 480 + 40, held to 480 again.
        page.dragListWidth(300, 40, 1000);
        EXPECT_EQ(settings.values.at(P::listWidthKey), 340.0);

        // The list is laid out at the resolved width.
        QMMailMessage one;
        // One message is enough to bring up the list; an empty inbox shows its empty state
        // instead.
        one.id = QMUUID::random();
        mail.applyDaemonCapture(one);
        // 700 is wide enough for the stored 340 to be used as it is, so the list's width below
        // must equal the preference.
        page.resize(700, 500);
        page.show();
        // Lets the pending layout and show events run before the width is measured.
        qmtest::spin(50ms);
        EXPECT_EQ(page.list()->width(), 340);
        EXPECT_EQ(P::countText(1), "1 message");
    }
    kit.stop();
}

TEST(QMMailboxUITests, RowsReadTheirMessage) {
    QMMailMessage message;
    // A default message has neither subject nor recipients, so both placeholders are seen here.
    EXPECT_EQ(QMMailRow::subjectText(message), "(no subject)");
    EXPECT_EQ(QMMailRow::recipientText(message), "\u2014");
    message.subject = "   ";
    EXPECT_EQ(QMMailRow::subjectText(message), "   ");  // spaces are a subject
    message.to = {"a@example.test", "b@example.test"};
    EXPECT_EQ(QMMailRow::recipientText(message), "a@example.test, b@example.test");
    // An earlier day still shows only the time.
    message.receivedAt = qm::date::now() - std::chrono::hours(24 * 40);
    const auto time = QMMailRow::timeText(message);
    EXPECT_FALSE(time.isEmpty());
    // One colon means hours and minutes: no seconds, which would bring a second one.
    EXPECT_EQ(time.count(QLatin1Char(':')), 1) << time.toStdString();
}

// A megabyte of subject (and of recipients) takes a few lines: the From, To
// and Date rows stay in view, and the subject's whole start reads as text.
TEST(QMMailDetailViewUITests, AMegabyteSubjectLeavesTheHeaderRowsInView) {
    auto message = QMMailParser::parse(qmtest::mail::plain("Plain"), "bounce@example.test", qm::date::now());
    // The tags at the start would vanish if the label took its text for markup, and the 1,048,576
    // letters without a space offer no word boundary to wrap at.
    message.subject = "<b>Big</b> " + std::string(1 << 20, 'x');
    message.to = {std::string(1 << 20, 'y') + "@example.test"};
    QMMailDetailView view(message, {});
    view.resize(760, 560);
    // The widget counts as shown and gets its layout, so sizes and isVisible can be checked, but
    // no window appears.
    view.setAttribute(Qt::WA_DontShowOnScreen);
    view.show();
    QCoreApplication::processEvents();
    auto* subject = view.findChild<QLabel*>("mailSubject");
    ASSERT_TRUE(subject);
    EXPECT_EQ(subject->textFormat(), Qt::PlainText);
    EXPECT_TRUE(subject->text().startsWith("<b>Big</b> xxx"));
    // Three lines of text, with 2 pixels to spare for the label's own rounding or margin.
    EXPECT_LE(subject->height(), subject->fontMetrics().lineSpacing() * 3 + 2);
    for (const char* name : {"value-From", "value-To", "value-Date"}) {
        auto* row = view.findChild<QLabel*>(name);
        ASSERT_TRUE(row) << name;
        EXPECT_TRUE(row->isVisible()) << name;
        // Taken in the view's coordinates, so that rows nested at any depth compare alike. Each
        // must lie wholly in the upper half, above 280 of the 560 pixels.
        const auto top = row->mapTo(&view, QPoint(0, 0)).y();
        EXPECT_GE(top, 0) << name;
        EXPECT_LT(top + row->height(), view.height() / 2) << name;
    }
}

// A mail of hundreds of attachments makes the rows looked at: the first
// ones at once, the next ones as the list is scrolled to its end.
TEST(QMMailDetailViewUITests, AttachmentRowsPastTheFirstHundredsAreMadeAsTheListIsScrolledToThem) {
    // Must be no less than the eager rows and one scroll's worth together, or the wait for the
    // second batch could not end.
    constexpr int count = 400;
    QMMailMessage message;
    message.id = QMUUID::random();
    message.subject = "Parts";
    for (int i = 0; i < count; ++i)
        message.attachments.push_back({QMUUID::random(), "part-" + std::to_string(i) + ".bin", "application/x-a", {}});
    QMMailDetailView view(message, {});
    view.resize(760, 560);
    view.setAttribute(Qt::WA_DontShowOnScreen);
    view.show();
    // Counts the rows that exist as widgets, on screen or not, since making them is what is being
    // limited.
    auto names = [&] { return view.findChildren<QMElidedLabel*>("attachmentName"); };
    const auto eagerly = static_cast<qsizetype>(QMMailDetailView::attachmentRowsEagerly);
    // Even the eager rows are not all there when the view is shown, so their number is waited for.
    ASSERT_TRUE(qmtest::runUntil([&] { return names().size() == eagerly; }));
    // Nothing more comes while nobody scrolls.
    qmtest::spin(std::chrono::milliseconds(200));
    EXPECT_EQ(names().size(), eagerly);
    auto* list = view.findChild<QScrollArea*>("mailAttachments");
    ASSERT_TRUE(list);
    auto* bar = list->verticalScrollBar();
    // Scrolled to its end, the list brings the next rows, and no more.
    bar->setValue(bar->maximum());
    const auto next = eagerly + static_cast<qsizetype>(QMMailDetailView::attachmentRowsPerScroll);
    ASSERT_TRUE(qmtest::runUntil([&] { return names().size() == next; })) << names().size();
    qmtest::spin(std::chrono::milliseconds(200));
    EXPECT_EQ(names().size(), next);
    // Kept at its end, it brings them all, in order.
    ASSERT_TRUE(qmtest::runUntil(
        [&] {
            // The end moves with each batch, so the bar is put there again on every poll until no
            // rows are left to make.
            bar->setValue(bar->maximum());
            return names().size() == count;
        },
        std::chrono::seconds(30)))
        << names().size();
    const auto all = names();
    ASSERT_EQ(all.size(), count);
    // The first and last row, and the two on either side of the point where scrolling took over,
    // which is where a repeated or skipped row would show.
    for (const qsizetype i : {qsizetype(0), eagerly - 1, eagerly, qsizetype(count - 1)})
        EXPECT_EQ(all[i]->fullText().toStdString(), "part-" + std::to_string(i) + ".bin");
}

TEST(QMMailDetailViewUITests, ManyAttachmentsScrollInTheirListAndLeaveTheBodyItsRoom) {
    // One HTML body and 40 small text attachments. The first one's name is 300 letters plus
    // ".txt", 304 characters in all.
    std::string raw = "From: Shop <shop@example.test>\r\nTo: dev@example.test\r\nSubject: Files\r\n"
                      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=m\r\n\r\n"
                      "--m\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>The body</p>\r\n";
    // The first has a name longer than any row.
    for (int i = 0; i < 40; ++i)
        raw += "--m\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=" +
               (i == 0 ? std::string(300, 'n') : "file" + std::to_string(i)) + ".txt\r\n\r\ncontents\r\n";
    raw += "--m--\r\n";
    QMMailDetailView view(QMMailParser::parse(raw, "", qm::date::now()), {});
    // The rows come a piece at a time, however many there are.
    EXPECT_EQ(view.findChildren<QMElidedLabel*>("attachmentName").size(),
              static_cast<qsizetype>(QMMailDetailView::attachmentRowsAtOnce));
    view.resize(760, 560);
    view.setAttribute(Qt::WA_DontShowOnScreen);
    view.show();
    // Shown and given time, the view goes on from its first piece to all 40 rows without being
    // scrolled.
    ASSERT_TRUE(qmtest::runUntil([&] { return view.findChildren<QMElidedLabel*>("attachmentName").size() == 40; }));
    // The window keeps its size; the body has most of it.
    EXPECT_LE(view.minimumSizeHint().height(), 560);
    EXPECT_EQ(view.height(), 560);
    // The division is in whole numbers, so the body must be higher than 186 pixels.
    EXPECT_GT(view.previewView()->height(), 560 / 3);
    // Every attachment is there, the last one scrolled to.
    auto* list = view.findChild<QScrollArea*>("mailAttachments");
    ASSERT_TRUE(list);
    const auto rows = list->findChildren<QMElidedLabel*>("attachmentName");
    ASSERT_EQ(rows.size(), 40);
    EXPECT_EQ(rows.back()->fullText(), "file39.txt");
    // Rows added while the list is on screen are shown with their piece.
    for (const auto* row : rows) EXPECT_TRUE(row->isVisible()) << row->fullText().toStdString();
    // A long name is cut, the row's Save button stays in view.
    ASSERT_TRUE(qmtest::runUntil([&] { return !rows.front()->text().isEmpty(); }));
    // The cut falls before the end of the name, so the file's extension stays readable.
    EXPECT_TRUE(rows.front()->text().endsWith(".txt"));
    EXPECT_LT(rows.front()->text().size(), 300);
    const auto* save = list->findChild<QPushButton*>("saveAttachment");
    ASSERT_TRUE(save);
    // The first Save button belongs to the row with the long name. Its right edge, in the
    // viewport's coordinates, must not lie beyond the viewport.
    EXPECT_LE(save->mapTo(list->viewport(), QPoint(save->width(), 0)).x(), list->viewport()->width());
    // A range above zero means that the rows are taller than the list's own area and do scroll.
    EXPECT_GT(list->verticalScrollBar()->maximum(), 0);
    list->ensureWidgetVisible(rows.back());
    // The last row's lower edge as seen through the viewport: between 0 and the viewport's height
    // once the list has been scrolled to it.
    const auto bottom = rows.back()->mapTo(list->viewport(), QPoint(0, rows.back()->height()));
    EXPECT_LE(bottom.y(), list->viewport()->height());
    EXPECT_GE(bottom.y(), 0);
}

TEST(QMMailDetailViewUITests, ModesHeaderFieldsAndAttachments) {
    using Mode = QMMailDetailView::BodyMode;
    // The second argument is the envelope sender, which the view falls back on when a message has
    // no From.
    auto parse = [](const std::string& raw) { return QMMailParser::parse(raw, "bounce@example.test", qm::date::now()); };
    auto html = parse(qmtest::mail::html("Hi", "<p>Hello</p>"));
    auto plain = parse(qmtest::mail::plain("Plain"));
    // An image as the whole message, with From and Subject present but blank and no To at all.
    auto bare = parse("From: \r\nSubject: \r\nContent-Type: image/png\r\n\r\n");
    // Both bodies are set but hold nothing, which must offer no more than a message without them:
    // the source alone.
    auto emptyBodies = html;
    emptyBodies.htmlBody = "";
    emptyBodies.textBody = "";
    EXPECT_EQ(QMMailDetailView::availableModes(html), (std::vector<Mode>{Mode::html, Mode::text, Mode::source}));
    EXPECT_EQ(QMMailDetailView::availableModes(plain), (std::vector<Mode>{Mode::text, Mode::source}));
    EXPECT_EQ(QMMailDetailView::availableModes(emptyBodies), (std::vector<Mode>{Mode::source}));

    // The callbacks add different amounts, so the total tells which one ran. After the switch to
    // the plain message one click must give 10; an old callback still connected would make it 11.
    int deleted = 0;
    QMMailDetailView view(html, [&] { ++deleted; });
    view.resize(800, 600);
    view.show();
    EXPECT_EQ(view.mode(), Mode::html);
    EXPECT_TRUE(view.findChild<QWidget*>("modePicker")->isVisible());
    // A mode lasts while the same message is shown...
    view.findChild<QAbstractButton*>("mode-Source")->click();
    EXPECT_EQ(view.mode(), Mode::source);
    EXPECT_TRUE(view.findChild<QPlainTextEdit*>("mailSource")->toPlainText().contains("Content-ID: <logo@shop>"));
    // The same message set again, as after a refresh, must not throw the reader back to the first
    // mode.
    view.setMessage(html, [&] { ++deleted; });
    EXPECT_EQ(view.mode(), Mode::source);
    // ...and a new message opens in its first mode.
    view.setMessage(plain, [&] { deleted += 10; });
    EXPECT_EQ(view.mode(), Mode::text);
    view.findChild<QAbstractButton*>("deleteMessage")->click();
    EXPECT_EQ(deleted, 10);
    // No bodies, no subject, no From: the source alone, the placeholders and the envelope sender.
    view.setMessage(bare, {});
    EXPECT_EQ(view.mode(), Mode::source);
    // With one mode there is nothing to pick.
    EXPECT_FALSE(view.findChild<QWidget*>("modePicker")->isVisible());
    EXPECT_EQ(view.findChild<QLabel*>("mailSubject")->text(), "(no subject)");
    EXPECT_EQ(view.findChild<QLabel*>("value-From")->text(), "bounce@example.test");
    EXPECT_EQ(view.findChild<QLabel*>("value-To")->text(), "\u2014");
    bare.envelopeFrom.clear();
    // A new id along with the changed sender, so the view can't take this for the message it
    // already shows and keep the old From.
    bare.id = QMUUID::random();
    view.setMessage(bare, {});
    EXPECT_EQ(view.findChild<QLabel*>("value-From")->text(), "\u2014");

    // Attachments: one row each, with the size in words for an empty file.
    auto report = parse(qmtest::mail::withAttachments("Report"));
    ASSERT_EQ(report.attachments.size(), 2u);
    // Leaves no bytes at all, so the size text below is the one for an empty file whatever the
    // parser kept of the line breaks around the part.
    report.attachments[1].data.bytes.clear();
    view.setMessage(report, {});
    const auto names = view.findChildren<QLabel*>("attachmentName");
    const auto sizes = view.findChildren<QLabel*>("attachmentSize");
    ASSERT_EQ(names.size(), 2);
    // "%PDF-1.4 report" is 15 characters: the size counts the decoded content, not the longer
    // base64 text in the mail.
    EXPECT_EQ(sizes[0]->text(), "15 bytes");
    EXPECT_EQ(names[1]->text(), "empty.csv");
    EXPECT_EQ(sizes[1]->text(), "Zero bytes");
    EXPECT_EQ(QMMailDetailView::sizeText(1), "1 byte");
    // Units are decimal, so 1,500,000 bytes is 1.5 MB and 2,000 is exactly 2 KB.
    EXPECT_EQ(QMMailDetailView::sizeText(1500000), "1.5 MB");
    EXPECT_EQ(QMMailDetailView::sizeText(2000), "2 KB");
}

TEST(QMMailDetailViewUITests, SavingAnAttachmentSuggestsABaseNameAndShowsAFailure) {
    struct Case {
        std::string filename, suggested;
    };
    // The suggestion is what follows the last slash or backslash, with control characters and the
    // right-to-left override dropped: "in\x07voice\x1b.pdf\n" becomes "invoice.pdf". When nothing
    // usable is left, as with "folder/", ".." or an empty name, it is "attachment".
    for (const auto& c : std::vector<Case>{{"report.pdf", "report.pdf"},
                                           {"../../.ssh/authorized_keys", "authorized_keys"},
                                           {"C:\\Users\\x\\evil.exe", "evil.exe"},
                                           {"in\x07voice\x1b.pdf\n", "invoice.pdf"},
                                           {"a\u202Efdp.exe", "afdp.exe"},
                                           {"folder/", "attachment"},
                                           {"..", "attachment"},
                                           {"\x01\x02", "attachment"},
                                           {"", "attachment"}})
        EXPECT_EQ(QMMailDetailView::suggestedFilename(c.filename).toStdString(), c.suggested) << c.filename;

    qmtest::TempStateDir state;
    auto report = QMMailParser::parse(qmtest::mail::withAttachments("Report"), "", qm::date::now());
    QMMailDetailView view(report, {});
    view.show();
    // One pair for each finished save, path and error; an empty error means success.
    std::vector<std::pair<QString, QString>> finished;
    QObject::connect(&view, &QMMailDetailView::attachmentSaveFinished, &view,
                     [&](const QString& path, const QString& error) { finished.emplace_back(path, error); });

    // Saves the first attachment to the target. The dialog doesn't block, so it can be found as a
    // child right after the click, and its choice is made by emitting its signal, not by driving
    // its widgets.
    auto saveThrough = [&](const fs::path& target) {
        view.findChildren<QPushButton*>("saveAttachment").front()->click();
        auto* panel = view.findChild<QFileDialog*>("attachmentSavePanel");
        EXPECT_TRUE(panel);
        if (!panel) return;
        // The mail's encoded name decodes to "../reports/Q3", the control character 7, then "
        // summary.pdf", the underscore standing for a space. The folder and the control character
        // are gone from the suggestion.
        EXPECT_EQ(panel->selectedFiles().value(0).section('/', -1), "Q3 summary.pdf");
        Q_EMIT panel->fileSelected(QString::fromStdString(target.string()));
        panel->close();
    };
    saveThrough(state / "saved.pdf");
    ASSERT_TRUE(qmtest::runUntil([&] { return finished.size() == 1; }));
    EXPECT_TRUE(finished[0].second.isEmpty()) << finished[0].second.toStdString();
    // The file holds the decoded bytes, not the base64 text of the mail.
    EXPECT_EQ(qmtest::readFile(state / "saved.pdf"), "%PDF-1.4 report");

    // A folder that is a file: the write fails and says why.
    qmtest::writeFile(state / "not-a-folder", "x");
    // A path below a regular file can't be opened by any user, so this fails even when the tests
    // run with full rights, where a read-only folder might not.
    saveThrough(state / "not-a-folder" / "saved.pdf");
    ASSERT_TRUE(qmtest::runUntil([&] { return finished.size() == 2; }));
    EXPECT_FALSE(finished[1].second.isEmpty());
    auto* alert = view.findChild<QMessageBox*>("attachmentSaveError");
    ASSERT_TRUE(alert);
    // The alert names the file without its folder and ends with the same error text the signal
    // carried.
    EXPECT_EQ(qmtest::shownText(alert->text()).toStdString(), "\u201csaved.pdf\u201d couldn\u2019t be written: " +
                                               finished[1].second.toStdString() + ".");
    alert->close();
}

TEST(QMMailDetailViewUITests, AHostileMailFetchesNothingAndOpensNothingUntilAClick) {
    qmtest::TempStateDir state;
    // A picture on this machine that the mail names three ways.
    const auto local = state / "local.png";
    // 37 by 23 is a size no other picture in this test has, so finding it in the document later
    // would prove that the file was read.
    qmtest::writeFile(local, qmtest::mail::png(37, 23));
    const QString previous = QDir::currentPath();
    // Makes the relative "local.png" in the mail name a real file, so that a lookup on disk would
    // succeed and be noticed. It applies to the whole process, so the old folder is put back at
    // the end.
    QDir::setCurrent(QString::fromStdString(state.path().string()));
    const QString abs = QString::fromStdString(local.string());
    const std::string inlinePNG = "data:image/png;base64," + qmtest::mail::base64(qmtest::mail::png(5, 3));
    // Each remote address has a path of its own, so a recorded request tells which construct asked
    // for it. Beside them stand three references to the local file, the two pictures that may be
    // shown, two that can't be resolved, and one link of each kind.
    const std::string body =
        "<meta http-equiv=\"refresh\" content=\"0;url=https://evil.example/refresh\">"
        "<link rel=\"stylesheet\" href=\"https://evil.example/style.css\"/>"
        "<style>@import url(https://evil.example/import.css); p { background-image: url(https://evil.example/p.png); }</style>"
        "<script>document.location='https://evil.example/script'</script>"
        "<p id=\"top\" onclick=\"steal()\">Hello <img src=\"https://tracker.example/pixel.gif\" width=\"1\" height=\"1\"></p>"
        "<iframe src=\"https://evil.example/frame\"></iframe>"
        "<div style=\"background-image: url('https://evil.example/div.png')\">styled</div>"
        "<table background=\"https://evil.example/table.png\"><tr><td>cell</td></tr></table>"
        "<p>Zero: <img src=\"cid:missing@shop\"> <img src=\"data:text/html;base64,PGI+eDwvYj4=\"></p>"
        "<img src=\"local.png\"><img src=\"" + abs.toStdString() + "\"><img src=\"file://" + abs.toStdString() + "\">"
        "<img src=\"cid:logo@shop\"><img src=\"" + inlinePNG + "\">"
        "<p><a href=\"https://evil.example/x\">Outside</a> <a href=\"http://shop.test/orders\">Local</a> "
        "<a href=\"mailto:help@shop.test\">Mail us</a> <a href=\"javascript:alert(1)\">Script</a> "
        "<a href=\"file:///etc/passwd\">File</a> <a href=\"#top\">Top</a></p>";
    auto message = QMMailParser::parse(qmtest::mail::html("Hostile", body), "", qm::date::now());

    std::vector<QUrl> opened;
    QMMailLinkDecider decider;
    decider.open = [&](const QUrl& url) { opened.push_back(url); };
    std::vector<std::pair<QUrl, bool>> requests;
    // Starts with an empty message, so that the recorder below is connected before the mail is
    // loaded; requests made while loading would be missed otherwise.
    QMMailDetailView view(QMMailMessage{}, {}, decider);
    // Records each resource the document asks for and whether it got an answer. Nothing needs a
    // network: a refused request shows up as unanswered.
    QObject::connect(view.preview(), &QMMailPreviewPage::resourceRequested, &view,
                     [&](int, const QUrl& url, bool answered) { requests.emplace_back(url, answered); });
    view.setMessage(message, {});
    view.resize(900, 900);
    view.show();
    ASSERT_TRUE(qmtest::runUntil([&] { return view.preview()->isSettled(); }, 10s));
    // A picture of a given size is asked for when it is painted: paints until
    // each remote one the test covers has been asked for (or the wait ends, and
    // the check below says which was not).
    const std::vector<QUrl> remotes{QUrl("https://tracker.example/pixel.gif"), QUrl("https://evil.example/import.css"),
                                    QUrl("https://evil.example/div.png"), QUrl("https://evil.example/table.png")};
    const auto asked = [&](const QUrl& remote) {
        return std::any_of(requests.begin(), requests.end(), [&](const auto& r) { return r.first == remote; });
    };
    // The outcome is dropped on purpose, because the loop over the remotes further down reports by
    // name what was not asked for.
    qmtest::runUntil([&] {
        (void)view.grab();  // paints every image
        return std::all_of(remotes.begin(), remotes.end(), asked);
    }, 10s);

    // The document is clean: no script, no handler.
    const auto html = view.preview()->page()->toHtml();
    EXPECT_FALSE(html.contains("document.location"));
    EXPECT_FALSE(html.contains("steal"));
    // Only the message's own picture and the inline image were answered; a
    // missing part and a data URL that is no image were not.
    std::set<std::string> answered;
    for (const auto& [url, ok] : requests) {
        if (ok) answered.insert(url.toString(QUrl::FullyEncoded).toStdString());
        const auto scheme = url.scheme().toLower();
        // Other schemes, and relative names that have none, must be refused each time they are
        // asked for.
        if (scheme != "cid" && scheme != "data") {
            EXPECT_FALSE(ok) << url.toString().toStdString();
        }
    }
    // An exact set: the missing part and the HTML data URL would show up as extra entries if they
    // had been answered. The expected data URL goes through QUrl and the same encoding as the
    // recorded ones, so that the two spellings match.
    EXPECT_EQ(answered, (std::set<std::string>{"cid:logo@shop", QUrl(QString::fromStdString(inlinePNG)).toString(QUrl::FullyEncoded).toStdString()}));
    // Without this, an address that was never requested would pass as refused.
    for (const auto& remote : remotes)
        EXPECT_TRUE(asked(remote)) << remote.toString().toStdString() << " was never asked for: the test does not cover it";
    // No picture from the disk reached the document by any way.
    for (const auto& name : {QStringLiteral("local.png"), abs, QStringLiteral("file://") + abs}) {
        // Asks the document itself, by the three spellings used in the mail, in case a picture was
        // loaded without a recorded request.
        const auto resource = view.preview()->page()->resource(QTextDocument::ImageResource, QUrl(name));
        const auto image = resource.value<QImage>();
        EXPECT_NE(image.size(), QSize(37, 23)) << name.toStdString();
    }
    // The message's own picture is decoded away from the GUI thread.
    ASSERT_TRUE(qmtest::runUntil([&] { return view.preview()->pendingImages() == 0; }, 10s));
    const auto logo = view.preview()->page()->resource(QTextDocument::ImageResource, QUrl("cid:logo@shop"));
    EXPECT_EQ(logo.value<QPixmap>().size(), QSize(24, 12));
    EXPECT_TRUE(opened.empty());

    // Hovering tells where each link leads; the status bar warns for another host.
    auto* browser = view.previewView();
    auto* bar = view.linkStatusBar();
    struct Hover {
        QString href, symbol, note, text;
    };
    for (const auto& h : std::vector<Hover>{
             {"https://evil.example/x", "globe", "Leaves this machine", "https://evil.example/x"},
             {"http://shop.test/orders", "safari", "", "http://shop.test/orders"},
             {"mailto:help@shop.test", "envelope", "", "help@shop.test"},
             {"javascript:alert(1)", "nosign", "Won\u2019t open", "javascript:alert(1)"},
             {"file:///etc/passwd", "nosign", "Won\u2019t open", "file:///etc/passwd"}}) {
        // The hosts differ in how they count: one under .test is treated as local and gets no
        // note, one under .example is outside. A mail link shows its address without the scheme.
        auto point = anchorPoint(browser, h.href);
        ASSERT_TRUE(point) << h.href.toStdString();
        QTest::mouseMove(browser->viewport(), *point);
        // The bar is still visible from the link before, so its href has to match too, or the
        // checks below could read the previous link's texts.
        ASSERT_TRUE(qmtest::runUntil([&] { return bar->isVisible() && bar->link().href == h.href.toStdString(); }, 2s))
            << h.href.toStdString();
        EXPECT_EQ(bar->findChild<QLabel*>("linkSymbol")->property("symbol").toString(), h.symbol);
        // The label may cut a long address to fit; the property holds the whole of it.
        EXPECT_EQ(bar->findChild<QLabel*>("linkText")->property("fullText").toString(), h.text);
        EXPECT_EQ(bar->findChild<QLabel*>("linkNote")->isVisibleTo(bar), !h.note.isEmpty());
        if (!h.note.isEmpty()) {
            EXPECT_EQ(bar->findChild<QLabel*>("linkNote")->text(), h.note);
        }
        // The bar must let the mouse through, or showing it under the pointer could take the hover
        // away from the link that brought it up.
        EXPECT_TRUE(bar->testAttribute(Qt::WA_TransparentForMouseEvents));
    }
    EXPECT_TRUE(opened.empty());
    // A jump within the mail shows no status bar.
    QTest::mouseMove(browser->viewport(), *anchorPoint(browser, "#top"));
    ASSERT_TRUE(qmtest::runUntil([&] { return !bar->isVisible(); }, 2s));
    // The pointer leaving the preview clears it.
    QTest::mouseMove(browser->viewport(), *anchorPoint(browser, "https://evil.example/x"));
    ASSERT_TRUE(qmtest::runUntil([&] { return bar->isVisible(); }, 2s));
    // A point near the view's corner, outside the preview.
    QTest::mouseMove(&view, QPoint(2, 2));
    ASSERT_TRUE(qmtest::runUntil([&] { return !bar->isVisible(); }, 2s));

    // Clicks: web and mail links open outside; the rest do nothing.
    for (const auto* href : {"https://evil.example/x", "http://shop.test/orders", "mailto:help@shop.test",
                             "javascript:alert(1)", "file:///etc/passwd", "#top"}) {
        auto point = anchorPoint(browser, href);
        ASSERT_TRUE(point) << href;
        QTest::mouseClick(browser->viewport(), Qt::LeftButton, {}, *point);
    }
    // Six clicks, three addresses, in the order clicked: the script, the file and the jump never
    // reach the opener.
    EXPECT_EQ(opened, (std::vector<QUrl>{QUrl("https://evil.example/x"), QUrl("http://shop.test/orders"),
                                          QUrl("mailto:help@shop.test")}));
    // The preview stayed on the mail.
    EXPECT_TRUE(view.preview()->page()->toPlainText().contains("Outside"));

    // Loading another message clears the status bar.
    QTest::mouseMove(browser->viewport(), *anchorPoint(browser, "https://evil.example/x"));
    ASSERT_TRUE(qmtest::runUntil([&] { return bar->isVisible(); }, 2s));
    auto other = QMMailParser::parse(qmtest::mail::html("Next", "<p>Next</p>"), "", qm::date::now());
    view.setMessage(other, {});
    // Checked without waiting: setMessage itself has to drop the hovered link, since the old
    // address no longer belongs to what is shown.
    EXPECT_FALSE(view.preview()->hoveredLink());
    EXPECT_FALSE(bar->isVisible());
    QDir::setCurrent(previous);
}

TEST(QMMailDetailViewUITests, TheLinkDeciderGoesByTheLinkAlone) {
    using D = QMMailLinkDecider::Decision;
    struct Case {
        std::optional<QUrl> url;
        D decision;
    };
    // The scheme decides, in any letter case. Addresses without one, such as "orders/1" or
    // "//evil.example/x", are cancelled, as is a missing URL. "about:blank" is allowed because
    // jumps within the mail resolve to it.
    for (const auto& c : std::vector<Case>{{std::nullopt, D::cancel},
                                           {QUrl("HTTPS://Example.com/a"), D::openOutside},
                                           {QUrl("http://localhost:8080/"), D::openOutside},
                                           {QUrl("mailto:a@b.test"), D::openOutside},
                                           {QUrl("about:blank#top"), D::allow},
                                           {QUrl("about:blank"), D::allow},
                                           {QUrl("orders/1"), D::cancel},
                                           {QUrl("//evil.example/x"), D::cancel},
                                           {QUrl("javascript:alert(1)"), D::cancel},
                                           {QUrl("data:text/html,<b>x</b>"), D::cancel},
                                           {QUrl("file:///etc/passwd"), D::cancel},
                                           {QUrl("vbscript:x"), D::cancel}})
        EXPECT_EQ(QMMailLinkDecider::decision(c.url), c.decision) << (c.url ? c.url->toString().toStdString() : "none");
    // A bare fragment gets the document's own address and so becomes an allowed jump; a relative
    // path is left as it is and stays cancelled.
    EXPECT_EQ(QMMailLinkDecider::resolvedInDocument(QUrl("#top")), QUrl("about:blank#top"));
    EXPECT_EQ(QMMailLinkDecider::resolvedInDocument(QUrl("orders/1")), QUrl("orders/1"));

    // The page notifies only when the hovered link changes.
    QMMailPreviewPage page(QMMailLinkDecider{});
    int changes = 0;
    QObject::connect(&page, &QMMailPreviewPage::hoveredLinkChanged, [&] { ++changes; });
    page.linkHovered(QUrl("https://example.com/"));
    // The same link again must not signal, so the count stays at 1 while the pointer moves along a
    // link.
    page.linkHovered(QUrl("https://example.com/"));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(page.hoveredLink()->externalHost, std::optional<std::string>("example.com"));
    // A jump within the document counts as no link, so the previous one is cleared.
    page.linkHovered(QUrl("about:blank#x"));
    EXPECT_FALSE(page.hoveredLink());
    // The space makes the host invalid. The link is still reported, as blocked, so the reader sees
    // that it won't open.
    page.linkHovered(QUrl("http://a b.example/"));
    ASSERT_TRUE(page.hoveredLink());
    EXPECT_EQ(page.hoveredLink()->disposition, QMMailLink::Disposition::blocked);
    // An empty URL is how the page is told that the pointer is over no link.
    page.linkHovered(QUrl());
    EXPECT_FALSE(page.hoveredLink());
}
