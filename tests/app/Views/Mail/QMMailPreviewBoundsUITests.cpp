// The mail preview never blocks the window: a mail's structure is bounded
// before it is laid out (and the view says when it shows a mail simplified),
// <link> elements cannot hide the rest of a mail, images are decoded no
// larger than shown within a budget per message, and mail links reach the
// mail program with their address, subject and body only.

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

    // A mail too large to lay out in a frame shows its beginning.
    view.setMessage(htmlMail(qmtest::mail::repeat("<p>A paragraph of a long newsletter.</p>", 20000)), {});
    ASSERT_TRUE(settled());
    document = view.preview()->page();
    EXPECT_LT(document->blockCount(), 4000);
    EXPECT_TRUE(notice->isVisibleTo(&view));
    EXPECT_TRUE(notice->text().startsWith(QStringLiteral("Only the beginning of this message is shown here")));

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
