// The bounds a mail's HTML gets before the preview lays it out: nesting is
// flattened past its limits with the text kept, a mail past the back-stop on
// layout work is shortened, each with its reason, <link> elements go, and
// ordinary mail (reports of hundreds of rows, long articles) comes through
// as it was. Checked on the markup written and on the tree the rich-text
// engine builds from it.

#include "Services/Mail/QMMailHTMLSimplifier.hpp"

#include "../../Views/Mail/QMMailTestMessages.hpp"

#include <gtest/gtest.h>

#include <QTextDocument>
#include <QTextFrame>
#include <QTextTable>

#include <algorithm>
#include <memory>
#include <string>

namespace {

bool isVoid(const std::string& name) {
    for (const char* v : {"br", "img", "hr", "col", "meta", "input", "wbr", "area", "base", "embed", "source"})
        if (name == v) return true;
    return false;
}

// The deepest nesting of the markup written, which closes every element it
// opens: -1 when an end tag closes something else than the element open.
int nesting(const std::string& html) {
    std::vector<std::string> open;
    int deepest = 0;
    for (std::size_t pos = html.find('<'); pos != std::string::npos; pos = html.find('<', pos + 1)) {
        const bool end = pos + 1 < html.size() && html[pos + 1] == '/';
        std::size_t i = pos + (end ? 2 : 1);
        std::string name;
        while (i < html.size() && (std::isalnum(static_cast<unsigned char>(html[i])) || html[i] == ':'))
            name += static_cast<char>(std::tolower(static_cast<unsigned char>(html[i++])));
        if (name.empty()) continue;
        if (end) {
            if (open.empty() || open.back() != name) return -1;
            open.pop_back();
        } else if (!isVoid(name)) {
            open.push_back(name);
            deepest = std::max(deepest, static_cast<int>(open.size()));
        }
    }
    return open.empty() ? deepest : -1;
}

// How deep tables lie inside tables in the engine's tree.
int tableDepth(QTextFrame* frame) {
    int deepest = 0;
    for (auto* child : frame->childFrames())
        deepest = std::max(deepest, tableDepth(child) + (qobject_cast<QTextTable*>(child) ? 1 : 0));
    return deepest;
}

std::unique_ptr<QTextDocument> engine(const std::string& html) {
    auto document = std::make_unique<QTextDocument>();
    document->setHtml(QString::fromStdString(html));
    return document;
}

}  // namespace

TEST(QMMailHTMLSimplifierTests, DeepNestingIsFlattenedAndTheTextKept) {
    struct Case {
        const char* what;
        std::string html;
    };
    const std::vector<Case> cases{
        {"tables in tables, closed", qmtest::mail::repeat("<table><tr><td>", 20) + "deep" + qmtest::mail::repeat("</td></tr></table>", 20)},
        {"tables in tables, never closed", qmtest::mail::repeat("<TABLE><TR><TD>cell ", 24) + "deep"},
        {"divs", qmtest::mail::repeat("<div>", 120) + "deep" + qmtest::mail::repeat("</div>", 120)},
        {"bold in bold", qmtest::mail::repeat("<b>", 120) + "deep"},
        {"lists in lists", qmtest::mail::repeat("<ul><li>item", 60) + "deep"},
        {"quotes", qmtest::mail::repeat("<blockquote style=\"margin:0\">", 120) + "deep"},
        {"self-closing divs in tables", qmtest::mail::repeat("<table><tr><td><div/>", 30) + "deep"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result = QMMailHTMLSimplifier::simplify(c.html);
        EXPECT_TRUE(result.flattened);
        EXPECT_FALSE(result.shortened);
        EXPECT_TRUE(result.nestedTooDeeply);
        EXPECT_FALSE(result.tablesTooLarge || result.spansNarrowed || result.tooLong);
        const int depth = nesting(result.html);
        EXPECT_GE(depth, 1);
        EXPECT_LE(depth, 32);
        EXPECT_LE(result.depth, 32u);
        EXPECT_LE(result.tableDepth, 4u);
        auto document = engine(result.html);
        EXPECT_LE(tableDepth(document->rootFrame()), 4);
        EXPECT_TRUE(document->toPlainText().contains(QStringLiteral("deep")));
        EXPECT_LE(result.layoutWork, QMMailHTMLSimplifier::Limits{}.layoutBudget);
    }
    // Cells of flattened tables stay apart.
    const auto cells = QMMailHTMLSimplifier::simplify(qmtest::mail::repeat("<table><tr><td>", 6) + "<td>left<td>right" +
                                                      qmtest::mail::repeat("</td></tr></table>", 6));
    EXPECT_TRUE(engine(cells.html)->toPlainText().contains(QStringLiteral("left right")));
}

TEST(QMMailHTMLSimplifierTests, AMailPastTheBackStopIsShortenedWithItsReason) {
    struct Case {
        const char* what;
        std::string html;
        bool tooLong;  // else: it nests too deeply
    };
    const std::vector<Case> cases{
        {"a million nested divs", qmtest::mail::repeat("<div>", 1000000), false},
        {"divs and spans", qmtest::mail::repeat("<div><span>", 3000) + "deep", false},
        {"many paragraphs", qmtest::mail::repeat("<p>A paragraph of a long newsletter.</p>", 300000), true},
        {"one long text", "<p>" + qmtest::mail::repeat("words ", 2000000) + "</p>", true},
        {"long styles", qmtest::mail::repeat("<style>p { color: red; }</style>", 300000), true},
        {"many tags", qmtest::mail::repeat("<br>", 500000), true},
    };
    const QMMailHTMLSimplifier::Limits limits;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result = QMMailHTMLSimplifier::simplify(c.html);
        EXPECT_TRUE(result.shortened);
        EXPECT_EQ(result.tooLong, c.tooLong);
        EXPECT_EQ(result.nestedTooDeeply, !c.tooLong);
        EXPECT_LE(result.layoutWork, limits.layoutBudget);
        EXPECT_LE(result.elements, limits.maxTags);
        EXPECT_GE(nesting(result.html), 0);
        EXPECT_LT(result.html.size(), limits.layoutBudget * QMMailHTMLSimplifier::textBytesPerUnit + 1024);
    }
    // Past the tables' share of the back-stop, tables are flattened and all
    // their text stays; a span wider than the limit is narrowed. Each says why.
    std::string rows;
    for (int row = 0; row < 30000; ++row) rows += "<tr><td>row " + std::to_string(row) + "</td><td>b</td></tr>";
    const auto large = QMMailHTMLSimplifier::simplify("<table>" + rows + "</table><p>after</p>");
    EXPECT_TRUE(large.flattened);
    EXPECT_FALSE(large.shortened);
    EXPECT_TRUE(large.tablesTooLarge);
    EXPECT_FALSE(large.nestedTooDeeply || large.spansNarrowed);
    EXPECT_GE(nesting(large.html), 0);
    auto document = engine(large.html);
    EXPECT_TRUE(document->toPlainText().contains(QStringLiteral("row 29999 b\nafter")));

    const auto wide = QMMailHTMLSimplifier::simplify("<table><tr><td colspan='5000' class=x>x</td></tr></table>");
    EXPECT_NE(wide.html.find("colspan='16' class=x"), std::string::npos) << wide.html;
    EXPECT_TRUE(wide.spansNarrowed);
    EXPECT_FALSE(wide.nestedTooDeeply || wide.tablesTooLarge || wide.shortened);
    // A cut never splits a character.
    const auto text = QMMailHTMLSimplifier::simplify(qmtest::mail::repeat("\xC3\xA9", 5000000));
    EXPECT_TRUE(text.shortened);
    EXPECT_TRUE(QString::fromStdString(text.html).toStdString() == text.html);
}

// Reports and articles as projects send them keep every table cell and
// every paragraph to their end.
TEST(QMMailHTMLSimplifierTests, OrdinaryReportsAndArticlesComeThroughWhole) {
    auto report = [](int rows, int columns) {
        std::string html = "<h1>Weekly report</h1><table border=\"1\" cellpadding=\"4\"><tr>";
        for (int c = 0; c < columns; ++c) html += "<th>Column " + std::to_string(c) + "</th>";
        html += "</tr>";
        for (int r = 0; r < rows; ++r) {
            html += "<tr>";
            for (int c = 0; c < columns; ++c)
                html += "<td>r" + std::to_string(r) + "c" + std::to_string(c) + " <b>12.5</b></td>";
            html += "</tr>";
        }
        return html + "</table><p>END-OF-REPORT</p>";
    };
    std::string article = "<h1>A long read</h1>";
    for (int i = 0; article.size() < 160 * 1024; ++i)
        article += "<p>Paragraph " + std::to_string(i) + " of a long article, with <a href=\"https://news.test/" +
                   std::to_string(i) + "\">a link</a>, some <em>emphasis</em> and plenty of ordinary words.</p>";
    article += "<p>END-OF-ARTICLE</p>";
    struct Case {
        const char* what;
        std::string html;
        int cells;
        const char* end;
    };
    for (const auto& c : std::vector<Case>{{"50 rows of 5 cells", report(50, 5), 5 * 51, "END-OF-REPORT"},
                                           {"300 rows of 5 cells", report(300, 5), 5 * 301, "END-OF-REPORT"},
                                           {"a 160 KB article", article, 0, "END-OF-ARTICLE"}}) {
        SCOPED_TRACE(c.what);
        const auto result = QMMailHTMLSimplifier::simplify(c.html);
        EXPECT_FALSE(result.simplified());
        auto document = engine(result.html);
        EXPECT_TRUE(document->toPlainText().endsWith(QString::fromLatin1(c.end)));
        int cells = 0;
        for (auto* frame : document->rootFrame()->childFrames())
            if (auto* table = qobject_cast<QTextTable*>(frame)) cells += table->rows() * table->columns();
        EXPECT_EQ(cells, c.cells);
    }
}

TEST(QMMailHTMLSimplifierTests, LinksGoAndOrdinaryMailComesThroughAsItWas) {
    // Everything after a <link> outside the head stays.
    const auto linked = QMMailHTMLSimplifier::simplify(
        "<p>before</p><link rel=\"stylesheet\" href=\"https://evil.example/s.css\"><p>after</p></link><p>end</p>");
    EXPECT_EQ(linked.html.find("link"), std::string::npos);
    EXPECT_EQ(engine(linked.html)->toPlainText().toStdString(), "before\nafter\nend");
    EXPECT_FALSE(linked.simplified());

    // A transactional mail as a project sends it: its text, links, images and
    // table layout come through, with the elements the author left open closed.
    const std::string ordinary =
        "<html><head><style>td { padding: 4px; } a > b { color: red; }</style><title>Order</title></head><body>"
        "<!-- preheader --><table width=\"100%\"><tr><td align=\"center\">"
        "<table width=\"600\"><tr><td><img src=\"cid:logo@shop\" width=\"120\" alt=\"Shop\"></td></tr>"
        "<tr><td><h1>Thanks for your order</h1><p>Hello Ada,<p>Your order <b>#1042</b> ships today."
        "<ul><li>Book<li>Lamp</ul><a href=\"https://shop.test/orders/1042?x=1&amp;y=2\">View order</a></td></tr>"
        "<tr><td>2 &lt; 3 &amp; 4</td></tr></table></td></tr></table></body></html>";
    const auto result = QMMailHTMLSimplifier::simplify(ordinary);
    EXPECT_FALSE(result.simplified());
    EXPECT_GE(nesting(result.html), 1);
    EXPECT_EQ(result.tableDepth, 2u);
    EXPECT_EQ(engine(result.html)->toPlainText().toStdString(), engine(ordinary)->toPlainText().toStdString());
    EXPECT_EQ(engine(result.html)->toHtml().count(QStringLiteral("<td")), engine(ordinary)->toHtml().count(QStringLiteral("<td")));
    EXPECT_NE(result.html.find("<img src=\"cid:logo@shop\" width=\"120\" alt=\"Shop\">"), std::string::npos);
    EXPECT_NE(result.html.find("<style>td { padding: 4px; } a > b { color: red; }</style>"), std::string::npos);
    EXPECT_NE(result.html.find("<li>Book</li><li>Lamp</li></ul>"), std::string::npos) << result.html;

    // Broken markup: stray end tags, a tag the text ends in, a lone "<".
    const auto broken = QMMailHTMLSimplifier::simplify("</div><p>one</span> <3 two<b>three</p></b><p>four<img src=\"x");
    EXPECT_GE(nesting(broken.html), 1) << broken.html;
    EXPECT_EQ(engine(broken.html)->toPlainText().toStdString(), "one <3 twothree\nfour");
}
