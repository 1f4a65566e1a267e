// The mail preview never blocks the window: a mail's structure is bounded
// before it is laid out (and the view says when, and why, it shows a mail
// simplified) while ordinary mail is shown whole, a message that came in part
// says what is missing, <link> elements cannot hide the rest of a mail,
// images are decoded no larger than shown within a budget per message, and
// mail links reach the mail program with their address, subject and body only.

#include "Protocol/QMMailTransfer.hpp"
#include "Services/Mail/QMMailParser.hpp"
#include "Services/Mail/QMMailPreviewPage.hpp"
#include "Views/Mail/QMMailDetailView.hpp"
#include "Views/Mail/QMMailPreviewView.hpp"

#include "QMAppTestSupport.hpp"
#include "QMMailTestMessages.hpp"

#include <gtest/gtest.h>

#include <QAbstractTextDocumentLayout>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QThreadPool>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextTable>

namespace {

using namespace std::chrono_literals;

int tableDepth(QTextFrame* frame) {
    int deepest = 0;
    for (auto* child : frame->childFrames())
        deepest = std::max(deepest, tableDepth(child) + (qobject_cast<QTextTable*>(child) ? 1 : 0));
    return deepest;
}

QMMailMessage htmlMail(const std::string& body) {
    return QMMailParser::parse(qmtest::mail::html("Preview", body), "", qm::date::now());
}

// A message whose HTML shows `images` (img tags) and carries one PNG part per
// content id "p<i>@shop".
QMMailMessage imageMail(const std::string& images, int parts, const std::string& png) {
    std::string raw = "From: Shop <shop@example.test>\r\nTo: dev@example.test\r\nSubject: Pictures\r\n"
                      "MIME-Version: 1.0\r\nContent-Type: multipart/related; boundary=rel\r\n\r\n"
                      "--rel\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" +
                      images + "\r\n";
    for (int i = 0; i < parts; ++i)
        raw += "--rel\r\nContent-Type: image/png\r\nContent-ID: <p" + std::to_string(i) +
               "@shop>\r\nContent-Transfer-Encoding: base64\r\n\r\n" + qmtest::mail::base64(png) + "\r\n";
    raw += "--rel--\r\n";
    return QMMailParser::parse(raw, "", qm::date::now());
}

QSize pictureSize(const QVariant& resource) {
    if (resource.userType() == QMetaType::QPixmap) return resource.value<QPixmap>().size();
    return resource.value<QImage>().size();
}

}  // namespace

TEST(QMMailPreviewBoundsUITests, AHostileStructureIsBoundedBeforeLayoutAndTheViewSaysSo) {
    QMMailDetailView view(QMMailMessage{}, {});
    view.resize(800, 700);
    view.show();
    // The body is named for assistive technology in each of its modes.
    for (const auto& [name, spoken] : {std::pair{"mailPreview", "Message"}, std::pair{"mailText", "Message"},
                                       std::pair{"mailSource", "Message Source"}})
        EXPECT_EQ(QAccessible::queryAccessibleInterface(view.findChild<QWidget*>(name))->text(QAccessible::Name), spoken)
            << name;
    auto* notice = view.findChild<QLabel*>("mailSimplifiedNotice");
    ASSERT_TRUE(notice);
    auto settled = [&] { return qmtest::runUntil([&] { return view.preview()->isSettled(); }, 20s); };

    // Tables in tables: each level doubles the layout work.
    view.setMessage(htmlMail(qmtest::mail::repeat("<table><tr><td>", 12) + "innermost" + qmtest::mail::repeat("</td></tr></table>", 12)), {});
    ASSERT_TRUE(settled());
    auto* document = view.preview()->page();
    EXPECT_LE(tableDepth(document->rootFrame()), 4);
    EXPECT_TRUE(document->toPlainText().contains(QStringLiteral("innermost")));
    EXPECT_TRUE(notice->isVisibleTo(&view));
    EXPECT_EQ(notice->text(), QStringLiteral("This message\u2019s layout is shown simplified: it nests too deeply to lay "
                                             "out quickly. Text shows the message in full."));
    EXPECT_EQ(notice->textFormat(), Qt::PlainText);

    // Elements open inside each other past their limit: the mail's beginning.
    view.setMessage(htmlMail("<p>BEGINNING</p>" + qmtest::mail::repeat("<div><span>", 3000) + "deep"), {});
    ASSERT_TRUE(settled());
    document = view.preview()->page();
    EXPECT_TRUE(document->toPlainText().contains(QStringLiteral("BEGINNING")));
    EXPECT_TRUE(notice->isVisibleTo(&view));
    EXPECT_EQ(notice->text(), QStringLiteral("Only the beginning of this message is shown here: it nests too deeply to "
                                             "lay out. Text shows the message in full."));
    // A table too large, and a mail of megabytes past the back-stop on layout
    // work, each say so.
    std::string rows;
    for (int row = 0; row < 20000; ++row) rows += "<tr><td>" + std::to_string(row) + "</td></tr>";
    const auto withText = htmlMail("<p>x</p>");
    EXPECT_EQ(QMMailDetailView::simplifiedNotice(QMMailDetailView::document("<table>" + rows + "</table>"), withText),
              QStringLiteral("This message\u2019s layout is shown simplified: its tables are too large to lay out "
                             "quickly. Text shows the message in full."));
    EXPECT_EQ(QMMailDetailView::simplifiedNotice(
                  QMMailDetailView::document("<table><tr><td colspan=900>" + qmtest::mail::repeat("<div>", 40) +
                                             "</td></tr></table>"),
                  withText),
              QStringLiteral("This message\u2019s layout is shown simplified: it nests too deeply and a table cell "
                             "spans too many columns to lay out quickly. Text shows the message in full."));
    QMMailMessage sourceOnly = withText;
    sourceOnly.textBody.reset();
    EXPECT_EQ(QMMailDetailView::simplifiedNotice(
                  QMMailDetailView::document(qmtest::mail::repeat("<p>A paragraph of a long newsletter.</p>", 300000)),
                  sourceOnly),
              QStringLiteral("Only the beginning of this message is shown here: all of it would take too long to lay "
                             "out. Source shows the message in full."));

    // A link element does not hide what follows it; an ordinary mail shows no notice.
    view.setMessage(htmlMail("<p>before</p><link rel=\"stylesheet\" href=\"https://evil.example/s.css\"><p>after</p>"), {});
    ASSERT_TRUE(settled());
    document = view.preview()->page();
    EXPECT_TRUE(document->toPlainText().contains(QStringLiteral("after")));
    EXPECT_FALSE(notice->isVisibleTo(&view));

    // The notice belongs to the HTML view.
    view.setMessage(htmlMail(qmtest::mail::repeat("<div>", 100) + "deep"), {});
    EXPECT_TRUE(notice->isVisibleTo(&view));
    view.setMode(QMMailDetailView::BodyMode::text);
    EXPECT_FALSE(notice->isVisible());
}

// Ordinary mail as projects send it: a report table of 50 rows of 5 cells,
// one of 300 rows, and an article of 160 KB of plain paragraphs (put
// together away from the GUI thread) are shown whole, to their end, without
// a notice.
TEST(QMMailPreviewBoundsUITests, OrdinaryReportsAndArticlesAreShownWholeToTheirEnd) {
    QMMailDetailView view(QMMailMessage{}, {});
    view.resize(800, 700);
    view.show();
    auto* notice = view.findChild<QLabel*>("mailSimplifiedNotice");
    ASSERT_TRUE(notice);
    auto* preview = view.previewView();

    auto report = [](int rows) {
        std::string html = "<h1>Weekly report</h1><table border=\"1\" cellpadding=\"4\">";
        for (int r = 0; r < rows; ++r) {
            html += "<tr>";
            for (int c = 0; c < 5; ++c) html += "<td>r" + std::to_string(r) + "c" + std::to_string(c) + "</td>";
            html += "</tr>";
        }
        return html + "</table><p>END-OF-MAIL</p>";
    };
    std::string article;
    for (int i = 0; article.size() < 160 * 1024; ++i)
        article += "<p>Paragraph " + std::to_string(i) + " of a long article, in plain and ordinary words.</p>";
    article += "<p>END-OF-MAIL</p>";
    ASSERT_GT(article.size(), QMMailDetailView::maxHTMLAtOnce);

    struct Case {
        const char* what;
        std::string html;
        int rows;
        const char* lastCell;
    };
    for (const auto& c : std::vector<Case>{{"50 rows", report(50), 50, "r49c4"},
                                           {"300 rows", report(300), 300, "r299c4"},
                                           {"a 160 KB article", article, 0, nullptr}}) {
        SCOPED_TRACE(c.what);
        view.setMessage(htmlMail(c.html), {});
        // Nothing of the last mail shows while this one is put together.
        EXPECT_TRUE(view.preview()->page()->isEmpty());
        ASSERT_TRUE(qmtest::runUntil([&] { return view.preview()->isSettled(); }, 30s));
        QTextDocument* page = view.preview()->page();
        EXPECT_TRUE(page->toPlainText().endsWith(QStringLiteral("END-OF-MAIL")));
        EXPECT_FALSE(notice->isVisibleTo(&view)) << notice->text().toStdString();
        QTextTable* table = nullptr;
        for (auto* frame : page->rootFrame()->childFrames())
            if (auto* found = qobject_cast<QTextTable*>(frame)) table = found;
        if (c.rows) {
            ASSERT_TRUE(table);
            EXPECT_EQ(table->rows(), c.rows);
            EXPECT_EQ(table->columns(), 5);
            EXPECT_EQ(table->cellAt(c.rows - 1, 4).firstCursorPosition().block().text(), QString::fromLatin1(c.lastCell));
        } else {
            EXPECT_FALSE(table);
        }
        // The end is there to scroll to.
        preview->setFocus();
        QTest::keyClick(preview, Qt::Key_End);
        const QTextCursor end = page->find(QStringLiteral("END-OF-MAIL"));
        ASSERT_FALSE(end.isNull());
        EXPECT_TRUE(preview->viewport()->rect().contains(preview->cursorRect(end)));
    }
}

// A message too large to fetch whole comes as much of it as fits: the view
// says what is missing, and attachments that came without their bytes are
// not saved as empty files.
TEST(QMMailPreviewBoundsUITests, AMessageThatCameInPartSaysWhatIsMissing) {
    std::string raw = "From: Shop <shop@example.test>\r\nTo: dev@example.test\r\nSubject: Photos\r\nMIME-Version: 1.0\r\n"
          "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\nContent-Type: text/plain\r\n\r\nSee attached.\r\n";
    for (int i = 0; i < 40; ++i)
        raw += "--m\r\nContent-Type: image/jpeg\r\nContent-Disposition: attachment; filename=\"photo-" +
               std::to_string(i) + "-" + std::string(200, 'x') +
               ".jpg\"\r\nContent-Transfer-Encoding: base64\r\n\r\n/9j/4AAQ\r\n";
    raw += "--m--\r\n";
    const auto whole = QMMailParser::parse(raw, "", qm::date::now());
    ASSERT_EQ(whole.attachments.size(), 40u);

    QMMailDetailView view(QMMailMessage{}, {});
    view.resize(800, 700);
    view.show();
    auto notice = [&]() -> QString {
        auto* label = view.findChild<QLabel*>("mailPartialNotice");
        return label && label->isVisibleTo(&view) ? label->text() : QString();
    };
    auto saveButtons = [&] {
        std::vector<bool> enabled;
        for (auto* button : view.findChildren<QPushButton*>("saveAttachment")) enabled.push_back(button->isEnabled());
        return enabled;
    };

    view.setMessage(whole, {});
    EXPECT_EQ(notice(), QString());
    EXPECT_EQ(saveButtons(), std::vector<bool>(QMMailDetailView::attachmentRowsAtOnce, true));

    auto withoutSource = whole;
    withoutSource.raw.clear();
    view.setMessage(withoutSource, {});
    EXPECT_EQ(notice(), QStringLiteral("This message is too large to fetch whole: its source isn\u2019t shown here."));
    EXPECT_EQ(saveButtons(), std::vector<bool>(QMMailDetailView::attachmentRowsAtOnce, true));

    auto withoutBytes = withoutSource;
    for (auto& attachment : withoutBytes.attachments) attachment.data = {};
    view.setMessage(withoutBytes, {});
    EXPECT_EQ(notice(), QStringLiteral("This message is too large to fetch whole: its source and what its attachments "
                                       "hold aren\u2019t shown here."));
    EXPECT_EQ(saveButtons(), std::vector<bool>(QMMailDetailView::attachmentRowsAtOnce, false));
    EXPECT_FALSE(view.findChild<QLabel*>("attachmentSize")->isVisibleTo(&view));

    // A summary that lists only the attachments its room holds.
    const auto summary = qm::mail::summaryWithin(whole, 4000);
    ASSERT_GT(summary.attachments.size(), 1u);
    ASSERT_LT(summary.attachments.size(), whole.attachments.size());
    view.setMessage(summary, {});
    EXPECT_EQ(notice(), QStringLiteral("This message is too large to fetch whole: only its addresses, its subject and the "
                                       "first %1 attachments are shown here, not its body, its source or what the "
                                       "attachments hold.")
                            .arg(summary.attachments.size()));
    EXPECT_EQ(saveButtons(), std::vector<bool>(QMMailDetailView::attachmentRowsAtOnce, false));
    auto bare = summary;
    bare.attachments.clear();
    view.setMessage(bare, {});
    EXPECT_EQ(notice(), QStringLiteral("This message is too large to fetch whole: only its addresses and subject are "
                                       "shown here, not its body or source."));
    EXPECT_EQ(view.findChild<QLabel*>("mailPartialNotice")->textFormat(), Qt::PlainText);

    view.setMessage(whole, {});
    EXPECT_EQ(notice(), QString());
}

TEST(QMMailPreviewBoundsUITests, ImagesAreDecodedNoLargerThanShownWithinTheMessagesBudget) {
    QMMailDetailView view(QMMailMessage{}, {});
    view.resize(900, 700);
    view.show();
    auto* page = view.preview();

    // A large picture shown small is decoded at the size shown; one shown at
    // its own size is decoded no larger than the cap on either side.
    const std::string big = qmtest::mail::png(3000, 2000);
    view.setMessage(imageMail("<p><img src=\"cid:p0@shop\" width=\"60\" height=\"40\"> <img src=\"cid:p1@shop\" width=\"90\">"
                              "<img src=\"cid:p2@shop\"></p>",
                              3, big),
                    {});
    ASSERT_TRUE(qmtest::runUntil([&] { return page->isSettled(); }, 20s));
    EXPECT_EQ(pictureSize(page->page()->resource(QTextDocument::ImageResource, QUrl("cid:p0@shop"))), QSize(60, 40));
    EXPECT_EQ(pictureSize(page->page()->resource(QTextDocument::ImageResource, QUrl("cid:p1@shop"))), QSize(90, 60));
    EXPECT_EQ(pictureSize(page->page()->resource(QTextDocument::ImageResource, QUrl("cid:p2@shop"))), QSize(2048, 1365));
    EXPECT_EQ(page->decodedPixels(), 60 * 40 + 90 * 60 + 2048 * 1365);
    EXPECT_EQ(page->placeholderCount(), 0);

    // Many large pictures: those past the message's budget are placeholders.
    std::string tags;
    for (int i = 0; i < 8; ++i) tags += "<img src=\"cid:p" + std::to_string(i) + "@shop\">";
    view.setMessage(imageMail("<p>" + tags + "</p><p>after the pictures</p>", 8, qmtest::mail::png(2500, 2500)), {});
    ASSERT_TRUE(qmtest::runUntil([&] { return page->isSettled(); }, 30s));
    EXPECT_LE(page->decodedPixels(), QMMailPreviewPage::maxDecodedPixels);
    EXPECT_EQ(page->decodedPixels(), 4 * 2048 * 2048);
    EXPECT_EQ(page->placeholderCount(), 4);
    int decoded = 0;
    for (int i = 0; i < 8; ++i) {
        const auto size = pictureSize(
            page->page()->resource(QTextDocument::ImageResource, QUrl(QString("cid:p%1@shop").arg(i))));
        EXPECT_LE(size.width(), QMMailPreviewPage::maxImageSide);
        if (size == QSize(2048, 2048)) ++decoded;
    }
    EXPECT_EQ(decoded, 4);
    EXPECT_TRUE(page->page()->toPlainText().contains(QStringLiteral("after the pictures")));
}

TEST(QMMailPreviewBoundsUITests, AMailIsLaidOutAwayFromTheWindowAndShownAsItWasLaidOut) {
    QMMailDetailView view(QMMailMessage{}, {});
    view.resize(800, 600);
    view.show();
    auto* preview = view.previewView();
    auto* bar = preview->verticalScrollBar();
    std::string rows;
    for (int i = 0; i < 300; ++i) rows += "<tr><td>row " + std::to_string(i) + "</td><td>cell</td></tr>";
    view.setMessage(htmlMail("<p><a href=\"#middle\">to the middle</a></p><table>" + rows +
                             "</table><p><a name=\"middle\">the middle</a></p><table>" + rows + "</table>"),
                    {});
    // The window does not wait for the layout: the page is empty until the
    // laid-out mail comes back.
    EXPECT_TRUE(view.preview()->page()->isEmpty());
    ASSERT_TRUE(qmtest::runUntil([&] { return view.preview()->isSettled(); }, 20s));
    QTextDocument* page = view.preview()->page();
    EXPECT_EQ(preview->document(), page);
    EXPECT_EQ(page->thread(), QThread::currentThread());
    EXPECT_EQ(qRound(page->pageSize().width()), preview->layoutWidth());
    EXPECT_TRUE(page->toPlainText().contains(QStringLiteral("row 299")));

    // Painting, scrolling, selecting, copying and following a link within
    // the mail use the layout as it is.
    int laidOutAgain = 0;
    QObject::connect(page->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, [&] { ++laidOutAgain; });
    QObject::connect(page->documentLayout(), &QAbstractTextDocumentLayout::update, [&] { ++laidOutAgain; });
    (void)view.grab();
    QTest::keyClick(preview, Qt::Key_End);
    EXPECT_GT(bar->value(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
    QTest::keyClick(preview, Qt::Key_Home);
    EXPECT_EQ(bar->value(), 0);
    QTest::keyClick(preview, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(preview, Qt::Key_C, Qt::ControlModifier);
    EXPECT_TRUE(preview->selectedText().startsWith(QStringLiteral("to the middle")));
    EXPECT_TRUE(preview->selectedText().contains(QStringLiteral("the middle")));
    EXPECT_EQ(QApplication::clipboard()->text(), preview->selectedText());
    const QTextCursor link = page->find(QStringLiteral("to the middle"));
    ASSERT_FALSE(link.isNull());
    QTest::mouseClick(preview->viewport(), Qt::LeftButton, {}, preview->cursorRect(link).center());
    EXPECT_FALSE(preview->selectedText().contains(QStringLiteral("row")));
    EXPECT_GT(bar->value(), 0);
    const QTextCursor middle = page->find(QStringLiteral("the middle"), link.position() + 1);
    EXPECT_EQ(preview->cursorRect(middle).top(), 0);
    // The keyboard reaches the link too, and Return follows it.
    QSignalSpy told(preview, &QMMailPreviewView::highlighted);
    bar->setValue(0);
    preview->setFocus();
    QTest::keyClick(preview, Qt::Key_Tab);
    EXPECT_EQ(preview->selectedText(), QStringLiteral("to the middle"));
    ASSERT_EQ(told.size(), 1);
    EXPECT_EQ(told.front().front().toUrl(), QUrl("#middle"));
    QTest::keyClick(preview, Qt::Key_Return);
    EXPECT_EQ(preview->cursorRect(middle).top(), 0);
    // Assistive technology reads the mail's text and selects in it.
    QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(preview);
    ASSERT_TRUE(reader && reader->textInterface());
    auto* text = reader->textInterface();
    EXPECT_TRUE(reader->state().readOnly);
    EXPECT_EQ(text->characterCount(), page->characterCount() - 1);
    EXPECT_TRUE(text->text(0, text->characterCount()).contains(QStringLiteral("row 299")));
    text->setSelection(0, 0, 13);
    EXPECT_EQ(preview->selectedText(), QStringLiteral("to the middle"));
    EXPECT_EQ(text->selectionCount(), 1);
    (void)view.grab();
    EXPECT_EQ(laidOutAgain, 0);

    // Another width lays the same mail out again, elsewhere, keeping the
    // place it was read at and what was selected.
    const int at = bar->value();
    ASSERT_EQ(preview->selectedText(), QStringLiteral("to the middle"));
    view.resize(600, 600);
    ASSERT_TRUE(qmtest::runUntil([&] { return view.preview()->page() != page && view.preview()->isSettled(); }, 20s));
    EXPECT_EQ(laidOutAgain, 0);
    EXPECT_EQ(preview->document(), view.preview()->page());
    EXPECT_EQ(qRound(view.preview()->page()->pageSize().width()), preview->layoutWidth());
    EXPECT_EQ(bar->value(), at);
    EXPECT_EQ(preview->selectedText(), QStringLiteral("to the middle"));
}

TEST(QMMailPreviewBoundsUITests, OnlyTheMailLastLoadedIsShownAndAPageThatGoesMidLayoutWaitsForIt) {
    const QString first = QStringLiteral("<table>") + QString("<tr><td>first</td></tr>").repeated(3000) +
                          QStringLiteral("</table>");
    QMMailPreviewPage page({});
    QStringList shown;
    QObject::connect(&page, &QMMailPreviewPage::pageChanged, [&] { shown << page.page()->toPlainText().left(6); });
    page.load(first);
    page.load(QStringLiteral("<p>second</p>"));
    ASSERT_TRUE(qmtest::runUntil([&] { return page.isSettled(); }, 20s));
    shown.removeAll(QString());
    EXPECT_EQ(shown, QStringList{QStringLiteral("second")});

    // A page that goes in the middle of a layout waits for it, and the
    // layout's document goes with it: nothing arrives for the page after.
    auto* gone = new QMMailPreviewPage({});
    gone->load(first);
    delete gone;
    qmtest::spin(100ms);
}

TEST(QMMailPreviewBoundsUITests, ALargeSourceFillsItsViewAPieceAtATimeWithNoLineLongerThanMailAllows) {
    QMMailDetailView view(QMMailMessage{}, {});
    view.resize(800, 700);
    view.show();
    auto* source = view.findChild<QPlainTextEdit*>("mailSource");
    ASSERT_TRUE(source);

    // 600 kilobytes of markup on one line: laid out as one line, it held the
    // window for seconds.
    const auto message = htmlMail("<p>start</p>" + qmtest::mail::repeat("<div>", 120000));
    ASSERT_GT(message.raw.size(), QMMailDetailView::maxTextAtOnce);
    int pieces = 0;
    QObject::connect(source->document(), &QTextDocument::contentsChange, [&](int, int, int added) {
        if (added > 0) ++pieces;
    });
    view.setMessage(message, {});
    EXPECT_LT(source->document()->characterCount(), 16);
    ASSERT_TRUE(qmtest::runUntil([&] { return view.textFill().isFinished(); }, 30s));
    EXPECT_GE(pieces, 8);
    int longest = 0;
    for (auto block = source->document()->begin(); block.isValid(); block = block.next())
        longest = std::max(longest, block.length() - 1);
    EXPECT_LE(longest, QMMailDetailView::maxShownLineLength);
    // Nothing is lost: only line breaks were added.
    auto withoutBreaks = [](QString text) { return text.remove(QLatin1Char('\r')).remove(QLatin1Char('\n')); };
    EXPECT_EQ(withoutBreaks(source->toPlainText()), withoutBreaks(QString::fromStdString(message.raw)));

    // A small message fills its views at once.
    view.setMessage(htmlMail("<p>small</p>"), {});
    EXPECT_TRUE(source->toPlainText().contains(QStringLiteral("<p>small</p>")));
    EXPECT_TRUE(view.findChild<QPlainTextEdit*>("mailText")->toPlainText().contains(QStringLiteral("Welcome aboard")));
}

TEST(QMMailPreviewBoundsUITests, MailLinksReachTheMailProgramWithAddressSubjectAndBodyOnly) {
    struct Case {
        const char* link;
        const char* handedOn;
    };
    for (const auto& c : std::vector<Case>{
             {"mailto:help@shop.test?attach=/etc/passwd&subject=Hi%20there&body=Line%0A2&cc=boss@x.test",
              "mailto:help@shop.test?subject=Hi%20there&body=Line%0A2"},
             {"MAILTO:a@b.test?Attachment=%2Fhome%2Fme%2F.ssh%2Fid_rsa&BODY=x&Subject=s&subject=second",
              "mailto:a@b.test?subject=s&body=x"},
             {"mailto:?to=a@b.test&attach=x&bcc=c@d.test", "mailto:a@b.test"},
             {"mailto:help@shop.test", "mailto:help@shop.test"},
             {"https://shop.test/?attach=1", "https://shop.test/?attach=1"}}) {
        SCOPED_TRACE(c.link);
        EXPECT_EQ(QMMailLinkDecider::handedOn(QUrl(c.link)).toString(QUrl::FullyEncoded).toStdString(), c.handedOn);
    }
    // A click hands on the cleaned link.
    std::vector<QUrl> opened;
    QMMailLinkDecider decider;
    decider.open = [&](const QUrl& url) { opened.push_back(url); };
    QMMailPreviewPage page(decider);
    page.navigate(QUrl("mailto:help@shop.test?attach=%2Fetc%2Fpasswd&subject=Hi"));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], QUrl("mailto:help@shop.test?subject=Hi"));
}
