// Outside text as tooltips, message boxes and menu items: whatever it holds
// reads back as itself, nothing in it is taken for markup or loaded, and long
// text is cut between characters.

#include "Models/Text/QMOutsideText.hpp"

#include <gtest/gtest.h>

#include <QTextBlock>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextFragment>
#include <QTextImageFormat>

namespace {

// Every image the document would load.
int images(const QString& html) {
    QTextDocument document;
    document.setHtml(html);
    int count = 0;
    for (auto block = document.begin(); block != document.end(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it)
            if (it.fragment().charFormat().isImageFormat()) ++count;
    return count;
}

TEST(QMOutsideText, RichTextShowsTheValueItselfAndLoadsNothing) {
    const QString values[] = {
        QStringLiteral("<img src=\"/dev/zero\"> shop"),
        QStringLiteral("<img src=\"&#47;dev&#47;zero\">"),
        QStringLiteral("<b>bold</b> & <i>more</i>"),
        QStringLiteral("Tom &amp; Jerry &lt;b&gt;"),
        QStringLiteral("line one\nline two"),
        QStringLiteral("  two  spaces  "),
        QStringLiteral("\"quoted\" 'single'"),
    };
    for (const auto& value : values) {
        const auto shown = qm::outside::rich(value);
        // Always read as rich text, so that the entities show as characters.
        EXPECT_TRUE(Qt::mightBeRichText(shown)) << shown.toStdString();
        EXPECT_EQ(QTextDocumentFragment::fromHtml(shown).toPlainText(), value) << shown.toStdString();
        EXPECT_EQ(images(shown), 0) << shown.toStdString();
    }
    EXPECT_TRUE(qm::outside::rich(QString()).isEmpty());
    EXPECT_EQ(qm::outside::escaped(QStringLiteral("<a href=\"x\">&</a>")),
              QStringLiteral("&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;"));
    EXPECT_EQ(qm::outside::menuText(std::string("Tom & Jerry")), QStringLiteral("Tom && Jerry"));
}

TEST(QMOutsideText, LongTextIsCutBetweenCharacters) {
    const QString ellipsis(QChar(0x2026));
    struct Case {
        QString text;
        qsizetype limit;
        QString expected;
    } cases[] = {
        {QStringLiteral("short"), 10, QStringLiteral("short")},
        {QStringLiteral("exactly"), 7, QStringLiteral("exactly")},
        {QStringLiteral("abcdef"), 3, QStringLiteral("abc") + ellipsis},
        // A surrogate pair at the limit goes whole or not at all.
        {QStringLiteral("ab\U0001F600cd"), 3, QStringLiteral("ab") + ellipsis},
        // So does a letter with its combining accent.
        {QStringLiteral("abe\u0301f"), 3, QStringLiteral("ab") + ellipsis},
    };
    for (const auto& c : cases) EXPECT_EQ(qm::outside::cut(c.text, c.limit), c.expected) << c.text.toStdString();

    // From UTF-8: a two-byte letter that straddles a byte count stays whole.
    const std::string text = std::string(1999, 'a') + "\u00e9\u00e9\u00e9" + std::string(5000, 'b');
    const auto cut = qm::outside::cut(text, 2000);
    EXPECT_EQ(cut, QString(1999, QLatin1Char('a')) + QChar(0xe9) + ellipsis);
    EXPECT_FALSE(cut.contains(QChar::ReplacementCharacter));
    // A megabyte is cut without converting it whole, and short text stays.
    EXPECT_EQ(qm::outside::cut(std::string(1 << 20, 'x'), 5), QStringLiteral("xxxxx") + ellipsis);
    EXPECT_EQ(qm::outside::cut(std::string("caf\u00e9"), 4), QStringLiteral("caf\u00e9"));
}

}  // namespace
