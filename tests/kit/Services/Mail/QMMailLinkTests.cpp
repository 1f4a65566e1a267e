/*
 * Pins how a single href is classified, which links are found in a message's text and HTML, which
 * one of them is offered as the action link, and what the HTML sanitizer strips. Most tests are
 * tables or literal inputs with the exact expected output, so a change of rule shows up as a
 * changed string. The helpers turn URLs into strings and build a message from two optional bodies.
 * The tests share no state and can run in any order.
 */
#include "Services/Mail/QMHTMLUtilities.hpp"
#include "Services/Mail/QMMailActionLink.hpp"
#include "Services/Mail/QMMailLink.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using D = QMMailLink::Disposition;

// Keeps the order of the links and compares them by exact spelling; Boost.URL's own == would treat
// differently spelled URLs as equal once normalized.
std::vector<std::string> texts(const std::vector<boost::urls::url>& urls) {
    std::vector<std::string> out;
    for (const auto& url : urls) out.emplace_back(url.buffer());
    return out;
}

// A nullopt argument leaves that body out of the message altogether, while a nullopt result means
// that no action link was chosen.
std::optional<std::string> actionLink(std::optional<std::string> text, std::optional<std::string> html) {
    QMMailMessage message;
    message.textBody = std::move(text);
    message.htmlBody = std::move(html);
    auto url = QMMailActionLink::url(message);
    if (!url) return std::nullopt;
    return std::string(url->buffer());
}

}  // namespace

TEST(QMMailLink, Links) {
    struct Case {
        std::string href;
        // When false, make must return nothing, and the remaining columns of that row are not
        // looked at.
        bool exists;
        std::string trimmed;
        D disposition;
        std::optional<std::string> externalHost;
    };
    const std::vector<Case> cases = {
        {" \r\n\t ", false, "", D::blocked, std::nullopt},
        {"about:blank", false, "", D::blocked, std::nullopt},
        {"ABOUT:blank", false, "", D::blocked, std::nullopt},
        {"\n https://shop.test/orders/1 \n", true, "https://shop.test/orders/1", D::browser, std::nullopt},
        {"http://localhost:8080/", true, "http://localhost:8080/", D::browser, std::nullopt},
        {"http://[::1]:8080/", true, "http://[::1]:8080/", D::browser, std::nullopt},
        {"HTTPS://WWW.Example.COM/x", true, "HTTPS://WWW.Example.COM/x", D::browser, "www.example.com"},
        {"http://127.0.0.2/", true, "http://127.0.0.2/", D::browser, "127.0.0.2"},
        {"http:/no-host", true, "http:/no-host", D::browser, std::nullopt},
        {"mailto:someone@example.com", true, "mailto:someone@example.com", D::mailClient, std::nullopt},
        {"javascript:alert(1)", true, "javascript:alert(1)", D::blocked, std::nullopt},
        {"ftp://files.example.com/a", true, "ftp://files.example.com/a", D::blocked, std::nullopt},
        {"file:///etc/passwd", true, "file:///etc/passwd", D::blocked, std::nullopt},
        {"/relative/path", true, "/relative/path", D::blocked, std::nullopt},
        {"#top", true, "#top", D::blocked, std::nullopt},
        {"http://a b/", true, "http://a b/", D::blocked, std::nullopt},  // no URL: blocked, text kept
    };
    for (const auto& c : cases) {
        auto link = QMMailLink::make(c.href);
        // An assertion rather than an expectation, as the lines below read through the optional.
        ASSERT_EQ(link.has_value(), c.exists) << c.href;
        if (!link) continue;
        EXPECT_EQ(link->href, c.trimmed) << c.href;
        EXPECT_EQ(link->disposition, c.disposition) << c.href;
        EXPECT_EQ(link->externalHost, c.externalHost) << c.href;
    }
}

TEST(QMMailLink, DisplayTextAndEquality) {
    // Only a mail address is shown percent-decoded: %C3%B6 becomes ö, while %20 in a web link
    // stays. A mailto link with no address before the '?' shows its whole href.
    EXPECT_EQ(QMMailLink::make("mailto:J%C3%B6rg@example.com")->displayText(), "Jörg@example.com");
    EXPECT_EQ(QMMailLink::make("mailto:?subject=hi")->displayText(), "mailto:?subject=hi");
    EXPECT_EQ(QMMailLink::make("https://shop.test/a%20b")->displayText(), "https://shop.test/a%20b");
    EXPECT_EQ(QMMailLink::make("javascript:x")->displayText(), "javascript:x");

    // These two differ in externalHost alone, so equality has to take that field into account.
    QMMailLink local{"https://a", D::browser, std::nullopt};
    QMMailLink outside{"https://a", D::browser, std::string("a")};
    EXPECT_NE(local, outside);
    EXPECT_EQ(local, (QMMailLink{"https://a", D::browser, std::nullopt}));
}

TEST(QMMailActionLink, LinksInTextAndHTML) {
    EXPECT_EQ(texts(QMMailActionLink::textLinks(
                  "Open https://shop.test/orders/1. Or (see http://x.test/a_(b)) and www.example.com, "
                  "mailto:a@b.c ftp://f.test about:blank <https://angle.test/p>xhttp://no.test https://")),
              (std::vector<std::string>{"https://shop.test/orders/1", "http://x.test/a_(b)", "http://www.example.com",
                                        "https://angle.test/p"}));
    // Entities are decoded before the URL is read, so both &amp; and &#38; end up as '&'. Tag and
    // attribute names match in any case, with spaces around '=' and either kind of quote. Unquoted
    // values, link and abbr tags, mailto links and values that are no URL are passed over.
    EXPECT_EQ(texts(QMMailActionLink::htmlLinks(
                  "<a href=\"https://shop.test/?a=1&amp;b=2\">x</a> <A class=x HREF = 'http://y.test/&#38;z'>"
                  "<a href=unquoted.test> <link href=\"https://css.test/\"> <abbr href=\"https://no.test\">"
                  "<a title='>' href=\"https://after-gt.test\"> <a href=\" mailto:x@y.z \"> <a href=\"http://a b\">"
                  "<a data-href=\"https://data.test\" href=\"https://real.test\">")),
              (std::vector<std::string>{"https://shop.test/?a=1&b=2", "http://y.test/&z", "https://data.test"}));  // \bhref also matches data-href
}

TEST(QMMailActionLink, TheOneLocalLink) {
    // One local link, twice: that link. A second, different local link: none.
    EXPECT_EQ(actionLink("Confirm: https://app.test/confirm?t=1 or https://app.test/confirm?t=1", std::nullopt),
              std::optional<std::string>("https://app.test/confirm?t=1"));
    EXPECT_EQ(actionLink("https://app.test/a https://app.test/b", std::nullopt), std::nullopt);
    // The text's links take precedence over the HTML's.
    EXPECT_EQ(actionLink("See https://example.com/", "<a href=\"https://app.test/\">x</a>"), std::nullopt);
    // The HTML gets its turn only when the text holds no links. In the case above, the text's one
    // outside link is enough to keep the HTML's local link from being used.
    EXPECT_EQ(actionLink("No links here.", "<a href=\"http://localhost:8080/reset\">x</a>"),
              std::optional<std::string>("http://localhost:8080/reset"));
    EXPECT_EQ(actionLink(std::nullopt, "<a href=\"https://example.com/\">x</a>"), std::nullopt);
    EXPECT_EQ(actionLink(std::nullopt, std::nullopt), std::nullopt);
}

TEST(QMHTMLUtilities, Sanitize) {
    // A removed attribute takes the white space before it along: in the OnError row the line break
    // and space go, leaving one space before alt. The name needs only to begin with "on" after
    // white space, so one="y" goes and data-on stays. An opening without its end leaves the text
    // as it was.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a<SCRIPT type=\"x\">\nalert(1)\n</script>b", "ab"},
        {"<script>1</script>keep<script>2</script>", "keep"},
        {"<img src=x onclick=\"steal()\">", "<img src=x>"},
        {"<img src=x\n OnError = 'bad()' alt=y>", "<img src=x alt=y>"},
        {"<body onload=go()>text</body>", "<body onload=go()>text</body>"},
        {"<script>never closed", "<script>never closed"},
        {"<a href=\"javascript:x()\">", "<a href=\"javascript:x()\">"},
        {"<p data-on=\"x\" one=\"y\">", "<p data-on=\"x\">"},
        {"<p onclick=\"unterminated>", "<p onclick=\"unterminated>"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(QMHTMLUtilities::sanitizeHTML(in), out) << in;
}

TEST(QMHTMLUtilities, HostileInputStaysLinear) {
    // Many openings without an end: each rule must move forward only.
    std::string html;
    // Each round adds 24 characters, 4.8 million in all, and no '>' anywhere. A rule that searched
    // to the end again from each of the 200000 openings would take hundreds of billions of steps,
    // which shows as a test that hardly finishes.
    for (int i = 0; i < 200000; ++i) html += "<script x <a hr ef= \" on";
    // Equal size stands for unchanged text, and a failure prints two numbers instead of megabytes.
    EXPECT_EQ(QMHTMLUtilities::sanitizeHTML(html).size(), html.size());
    EXPECT_TRUE(QMMailActionLink::htmlLinks(html).empty());
    EXPECT_TRUE(QMMailActionLink::textLinks(html).empty());
}
