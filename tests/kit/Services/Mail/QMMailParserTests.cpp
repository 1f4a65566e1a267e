#include "Services/Mail/QMMailParser.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

using P = QMMailParser;

const QMDate kCaught = QMDate(std::chrono::seconds(1'700'000'000));

QMMailMessage parse(const std::string& raw) { return P::parse(raw, "env@example.com", kCaught); }

// Joins lines with CR LF.
std::string crlf(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\r\n" : "") + lines[i];
    return out;
}

QMDate utc(int year, int month, int day, int hour, int minute, int second) {
    using namespace std::chrono;
    return QMDate(sys_days(std::chrono::year(year) / month / day) + hours(hour) + minutes(minute) + seconds(second));
}

}  // namespace

TEST(QMMailParser, PlainMessageWithCRLFOrLFLineEnds) {
    for (const std::string& raw : {std::string("Subject: Hi\r\n\r\nHello"), std::string("Subject: Hi\n\nHello")}) {
        auto m = parse(raw);
        EXPECT_EQ(m.subject, "Hi");
        EXPECT_EQ(m.textBody, std::optional<std::string>("Hello"));
        EXPECT_EQ(m.htmlBody, std::nullopt);
        EXPECT_TRUE(m.attachments.empty());
        ASSERT_EQ(m.headers.size(), 1u);
        EXPECT_EQ(m.headers[0], (QMMailHeader{"Subject", "Hi"}));
        EXPECT_EQ(m.raw, raw);
        EXPECT_EQ(m.sizeBytes, static_cast<std::int64_t>(raw.size()));
        EXPECT_EQ(m.envelopeFrom, "env@example.com");
        EXPECT_EQ(m.receivedAt, kCaught);
    }
}

// The head ends at the first empty line, whatever line break it has: a
// blank line of the other kind further down belongs to the body, in the
// message and in each of its parts.
TEST(QMMailParser, TheHeadEndsAtTheFirstEmptyLine) {
    struct Case {
        std::string name;
        std::string raw;
        std::string subject;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"LF only, a CR LF blank line in the body", "Subject: Hi\n\nfirst\r\n\r\nSubject: no\r\n", "Hi",
         "first\r\n\r\nSubject: no\r\n"},
        {"CR LF, an LF blank line in the body", "Subject: Hi\r\n\r\nfirst\n\nSubject: no", "Hi", "first\n\nSubject: no"},
        {"LF head, CR LF blank line", "Subject: Hi\n\r\nbody\n\nmore", "Hi", "body\n\nmore"},
        {"CR LF head, LF blank line", "Subject: Hi\r\n\nbody\r\n\r\nmore", "Hi", "body\r\n\r\nmore"},
    };
    for (const auto& c : cases) {
        const auto m = parse(c.raw);
        EXPECT_EQ(m.subject, c.subject) << c.name;
        EXPECT_EQ(m.textBody, std::optional<std::string>(c.body)) << c.name;
        EXPECT_EQ(P::headerValue("Subject", m.headers), std::optional<std::string>(c.subject)) << c.name;
        EXPECT_EQ(m.raw, c.raw) << c.name;
    }
    EXPECT_EQ(P::head("A: 1\nB: 2\n\nC: 3\r\n\r\n"), "A: 1\nB: 2");
    EXPECT_EQ(P::head("A: 1\r\n\nC: 3"), "A: 1");
    EXPECT_EQ(P::head("\r\nA: 1\n\n"), "");
    EXPECT_EQ(P::head("A: 1\nB: 2"), "A: 1\nB: 2");

    // A part written with LF alone whose body holds a CR LF blank line: the
    // part's head stays its own, the rest is the part's body.
    const std::string multipart = "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\n"
                                  "line one\r\n\r\nline two\n--b\nContent-Type: application/octet-stream; name=a.bin\n"
                                  "Content-Transfer-Encoding: binary\n\nbytes\r\n\r\nmore\n--b--\n";
    const auto m = parse(multipart);
    EXPECT_EQ(m.textBody, std::optional<std::string>("line one\r\n\r\nline two"));
    ASSERT_EQ(m.attachments.size(), 1u);
    EXPECT_EQ(m.attachments[0].filename, "a.bin");
    EXPECT_EQ(m.attachments[0].data.bytes, "bytes\r\n\r\nmore");
}

TEST(QMMailParser, EmptyAndHeadOnlyMessages) {
    // A message or part without header fields starts with its blank line; its body is kept.
    EXPECT_EQ(parse("\r\nJust a body").textBody, std::optional<std::string>("Just a body"));
    EXPECT_TRUE(parse("\nJust a body").headers.empty());

    auto empty = parse("");
    EXPECT_EQ(empty.from, "");
    EXPECT_EQ(empty.subject, "");
    EXPECT_TRUE(empty.to.empty() && empty.cc.empty() && empty.headers.empty());
    EXPECT_EQ(empty.textBody, std::optional<std::string>(""));
    EXPECT_EQ(empty.sizeBytes, 0);
    EXPECT_EQ(empty.receivedAt, kCaught);

    auto headOnly = parse("Subject: no body\r\nFrom: a@b");
    EXPECT_EQ(headOnly.subject, "no body");
    EXPECT_EQ(headOnly.from, "a@b");
    EXPECT_EQ(headOnly.textBody, std::optional<std::string>(""));
}

TEST(QMMailParser, IdsAreNewOnEveryCall) {
    EXPECT_NE(parse("Subject: x\r\n\r\ny").id, parse("Subject: x\r\n\r\ny").id);
}

TEST(QMMailParser, HeadersFoldingDuplicatesAndLookup) {
    auto headers = P::parseHeaders(crlf({"Received: first", "Received: second", "Subject: one", "\ttwo",
                                         "  three  ", "no colon here", ": empty name", "content-type: text/plain"}));
    ASSERT_EQ(headers.size(), 5u);
    EXPECT_EQ(headers[2], (QMMailHeader{"Subject", "one two three"}));
    EXPECT_EQ(headers[3], (QMMailHeader{"", "empty name"}));
    EXPECT_EQ(P::headerValue("received", headers), std::optional<std::string>("first"));
    EXPECT_EQ(P::headerValue("Content-Type", headers), std::optional<std::string>("text/plain"));
    EXPECT_EQ(P::headerValue("X-Missing", headers), std::nullopt);

    // A continuation before any header is an ordinary line.
    auto leading = P::parseHeaders(" X: y\nA: b");
    ASSERT_EQ(leading.size(), 2u);
    EXPECT_EQ(leading[0], (QMMailHeader{"X", "y"}));

    // Blanks trimmed include the Unicode space separators.
    auto nbsp = P::parseHeaders("Subject:\xC2\xA0hi\xE3\x80\x80");
    ASSERT_EQ(nbsp.size(), 1u);
    EXPECT_EQ(nbsp[0].value, "hi");
}

TEST(QMMailParser, ContentTypeParameters) {
    const std::vector<std::tuple<std::string, std::string, std::map<std::string, std::string>>> cases = {
        {"Text/HTML; Charset=\"UTF-8\"", "text/html", {{"charset", "UTF-8"}}},
        {"multipart/mixed; boundary=\"a;b\"; x", "multipart/mixed", {{"boundary", "a;b"}}},
        {"", "", {}},
        {"text/plain; name=first; NAME=second;", "text/plain", {{"name", "second"}}},
        {"text/plain; q=\"", "text/plain", {{"q", "\""}}},
        {"text/plain; e=", "text/plain", {{"e", ""}}},
    };
    for (const auto& [value, mime, params] : cases) {
        auto type = P::parseContentType(value);
        EXPECT_EQ(type.mime, mime) << value;
        EXPECT_EQ(type.params, params) << value;
    }
}

TEST(QMMailParser, EncodedWords) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain text", "plain text"},
        {"=?UTF-8?B?SGVsbG8=?= =?UTF-8?B?V29ybGQ=?=", "HelloWorld"},
        {"Re: =?utf-8?q?caf=C3=A9?= now", "Re: café now"},
        {"=?utf-8?Q?a_b=5Fc?=", "a b_c"},
        {"=?iso-8859-1?Q?gr=FC=DFe?=", "grüße"},
        {"=?utf-8?B?!!!?=x", "x"},
        {"=?utf-8?Q?a?=\r\n =?utf-8?Q?b?=", "ab"},
        {"=?utf-8?Q?a_?= =?utf-8?Q?b?=", "ab"},  // white space at the end of the first word goes too
        {"=?broken", "=?broken"},
        {"x =?utf-8?Z?a?= y", "x =?utf-8?Z?a?= y"},
        {"=?unknown?Q?=C3=A9?=", "é"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(P::decodeEncodedWords(in), out) << in;
}

TEST(QMMailParser, Addresses) {
    EXPECT_TRUE(P::splitAddresses(std::nullopt).empty());
    EXPECT_TRUE(P::splitAddresses("").empty());
    EXPECT_EQ(P::splitAddresses("a, ,b"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(P::splitAddresses("\"Doe, Jane\" <jane@x.test>"), (std::vector<std::string>{"\"Doe", "Jane\" <jane@x.test>"}));
    EXPECT_EQ(P::splitAddresses("=?utf-8?Q?J=C3=B6rg?= <j@x.test>, b@x.test"),
              (std::vector<std::string>{"Jörg <j@x.test>", "b@x.test"}));

    auto m = parse("From: =?utf-8?B?w4RtaWx5?= <e@x.test>\r\nTo: a@x.test, b@x.test\r\nCc: c@x.test\r\n\r\n");
    EXPECT_EQ(m.from, "Ämily <e@x.test>");
    EXPECT_EQ(m.to, (std::vector<std::string>{"a@x.test", "b@x.test"}));
    EXPECT_EQ(m.cc, (std::vector<std::string>{"c@x.test"}));
}

TEST(QMMailParser, BodyDecoding) {
    // Base64 broken into lines with CR LF; padding completed; one stray character fails all.
    EXPECT_EQ(P::decodeBody("SGVs\r\nbG8g\r\nV29y\r\nbGQ=\r\n", "base64"), "Hello World");
    EXPECT_EQ(P::decodeBody("SGk", "base64"), "Hi");
    EXPECT_EQ(P::decodeBody("SGVs!bG8=", "base64"), "");
    EXPECT_EQ(P::decodeBody("caf=C3=A9", "quoted-printable"), "café");
    EXPECT_EQ(P::decodeBody("raw=41", "x-unknown"), "raw=41");
    EXPECT_EQ(P::decodeBody("raw=41", "8bit"), "raw=41");

    const std::vector<std::pair<std::string, std::string>> qp = {
        {"a=\r\nb", "ab"}, {"a=\nb", "ab"}, {"=ZZ", "=ZZ"}, {"=4", "=4"}, {"=", "="}, {"=\r", "=\r"},
        {"x=3d=3D", "x=="}, {"line \r\nnext", "line \r\nnext"}, {"é", "é"},
    };
    for (const auto& [in, out] : qp) EXPECT_EQ(P::decodeQuotedPrintable(in), out) << in;
}

// The message's bytes shown as text: read in the charset it declares, never
// a byte replaced.
TEST(QMMailParser, RawTextReadsTheDeclaredCharset) {
    const struct {
        std::string raw;
        std::string shown;
    } cases[] = {
        {"Subject: x\r\n\r\ncaf\xC3\xA9", "Subject: x\r\n\r\ncafé"},
        {"Content-Type: text/plain; charset=\"ISO-8859-1\"\r\n\r\ncaf\xE9", "Content-Type: text/plain; charset=\"ISO-8859-1\"\r\n\r\ncafé"},
        {"Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain; charset=Shift_JIS\r\n\r\n\x82\xB1\r\n--b--",
         "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain; charset=Shift_JIS\r\n\r\nこ\r\n--b--"},
        // Nothing declared, or bytes the declared charset doesn't read: ISO 8859-1.
        {"Subject: x\r\n\r\ncaf\xE9", "Subject: x\r\n\r\ncafé"},
        {"Content-Type: text/plain; charset=utf-8\r\n\r\n\xFF", "Content-Type: text/plain; charset=utf-8\r\n\r\n\u00FF"},
        // A body charset that doesn't read ASCII as ASCII would turn the
        // header into other letters: the message reads as ISO 8859-1.
        {"Content-Type: text/plain; charset=UTF-16BE\r\n\r\ncaf\xE9", "Content-Type: text/plain; charset=UTF-16BE\r\n\r\ncafé"},
        {"Content-Type: text/plain; charset=IBM037\r\n\r\ncaf\xE9", "Content-Type: text/plain; charset=IBM037\r\n\r\ncafé"},
        // A charset that reads ASCII as itself keeps reading the body.
        {"Content-Type: text/plain; charset=koi8-r\r\nSubject: a~b\r\n\r\n\xF0\xD2\xC9\xD7\xC5\xD4", "Content-Type: text/plain; charset=koi8-r\r\nSubject: a~b\r\n\r\nПривет"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(P::rawText(c.raw), c.shown) << c.raw;
        auto message = P::parse(c.raw, "", QMDate{});
        EXPECT_EQ(message.raw, c.raw);
        EXPECT_EQ(message.sizeBytes, static_cast<std::int64_t>(c.raw.size()));
        EXPECT_EQ(P::withRawText(message).raw, c.shown);
    }
}

TEST(QMMailParser, Charsets) {
    EXPECT_EQ(P::decodeText("caf\xC3\xA9", std::nullopt), "café");
    EXPECT_EQ(P::decodeText("\xB1\xE6", std::string("ISO-8859-2")), "ąć");
    EXPECT_EQ(P::decodeText("\xE9", std::string("latin1")), "é");
    EXPECT_EQ(P::decodeText("\x80", std::string("windows-1252")), "€");
    EXPECT_EQ(P::decodeText(std::string("\xFF\xFE" "h\0i\0", 6), std::string("utf-16")), "hi");
    EXPECT_EQ(P::decodeText(std::string("\0h\0i", 4), std::string("UTF-16")), "hi");
    EXPECT_EQ(P::decodeText(std::string("\0h\0i", 4), std::string("utf16")), "hi");
    // Charsets beyond the table are read by the system's converter.
    EXPECT_EQ(P::decodeText("\xF0\xD2\xC9\xD7\xC5\xD4", std::string("koi8-r")), "Привет");
    EXPECT_EQ(P::decodeText("\x82\xB1\x82\xF1", std::string("Shift_JIS")), "こん");
    // A charset nobody knows, or a name that is no charset's: read as UTF-8.
    EXPECT_EQ(P::decodeText("\xC3\xA9", std::string("x-nobody-knows")), "é");
    EXPECT_EQ(P::decodeText("\xC3\xA9", std::string("../../koi8-r")), "é");
    // Invalid in the declared charset: UTF-8, then ISO 8859-1.
    EXPECT_EQ(P::decodeText("\xC3\xA9", std::string("us-ascii")), "é");
    EXPECT_EQ(P::decodeText("\xE9t\xE9", std::string("utf-8")), "été");
}

// Windows-1252 reads every byte: the five it leaves undefined are the
// control characters of their number (as Windows and browsers read them), so
// that a text with one of them is still read as Windows-1252, not as
// ISO 8859-1 (which would turn its quotes and euro signs into controls).
TEST(QMMailParser, Windows1252ReadsEveryByte) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        // charset, bytes, text
        {"windows-1252", "\x80 \x93Hi\x94 caf\xE9", "€ “Hi” café"},
        {"windows-1252", "\x81", "\u0081"},
        {"windows-1252", "a\x8D" "b\x8F" "c\x90" "d\x9D" "e", "a\u008Db\u008Fc\u0090d\u009De"},
        {"cp1252", "\x93quoted\x94 \x81 \x80" "5", "“quoted” \u0081 €5"},
        {"Windows-1252", "\x9F\xFF\xA0\x7F", "Ÿÿ\u00A0\x7F"},
        {"windows-1252", std::string("nul\0end", 7), std::string("nul\0end", 7)},
        // Every other label of the charset reads the same.
        {"x-cp1252", "\x80 \x93Hi\x94 \x81", "€ “Hi” \u0081"},
        {"MS-ANSI", "\x80 \x9D", "€ \u009D"},
        {"csWindows1252", "\x80 \x8F", "€ \u008F"},
    };
    for (const auto& [charset, bytes, text] : cases) EXPECT_EQ(P::decodeText(bytes, charset), text) << charset << ": " << bytes;
    // Of 0x80–0x9F, the five undefined bytes are their control characters and
    // the 27 defined ones are not.
    for (int b = 0x80; b < 0xA0; ++b) {
        const auto text = P::decodeText(std::string(1, static_cast<char>(b)), std::string("windows-1252"));
        const bool undefined = b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D;
        const std::string control = std::string("\xC2") + static_cast<char>(b);
        if (undefined)
            EXPECT_EQ(text, control) << b;
        else
            EXPECT_NE(text, control) << b;
    }
    // In a message: the body and an encoded subject.
    const auto message = parse(crlf({"Subject: =?windows-1252?Q?=93Caf=E9=94_=81?=",
                                     "Content-Type: text/plain; charset=windows-1252",
                                     "Content-Transfer-Encoding: 8bit", "", "\x93" "Caf\xE9\x94 \x8D \x80" "5"}));
    EXPECT_EQ(message.subject, "“Café” \u0081");
    EXPECT_EQ(message.textBody, std::optional<std::string>("“Café” \u008D €5"));
}

TEST(QMMailParser, Dates) {
    const std::vector<std::pair<std::string, std::optional<QMDate>>> cases = {
        {"Tue, 1 Jul 2025 10:00:00 +0200", utc(2025, 7, 1, 8, 0, 0)},
        {"  1 Jul 2025 10:00:00 +0000 ", utc(2025, 7, 1, 10, 0, 0)},
        {"Wed, 31 Dec 2025 23:59:59 -0130", utc(2026, 1, 1, 1, 29, 59)},
        {"tue, 01 jul 2025 10:00:00 GMT", utc(2025, 7, 1, 10, 0, 0)},
        {"Tue, 1 Jul 2025 10:00:00 +0200 (CEST)", utc(2025, 7, 1, 8, 0, 0)},
        {"Thu, 29 Feb 2024 00:00:00 +0000", utc(2024, 2, 29, 0, 0, 0)},
        {"Thu, 29 Feb 2025 00:00:00 +0000", std::nullopt},
        {"2025-07-01T10:00:00Z", std::nullopt},
        {"Tue, 1 Jul 2025 10:00 +0200", std::nullopt},
        {"Tue, 1 Jul 2025 25:00:00 +0200", std::nullopt},
        {"Tue, 1 Jul 2025 10:00:00", std::nullopt},
        {"Tue, 1 Jul 2025 10:00:00 +0200 trailing", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(P::parseDate(text), expected) << text;
    EXPECT_EQ(P::parseDate(std::nullopt), std::nullopt);

    EXPECT_EQ(parse("Date: Tue, 1 Jul 2025 10:00:00 +0200\r\n\r\nx").receivedAt, utc(2025, 7, 1, 8, 0, 0));
    EXPECT_EQ(parse("Date: yesterday\r\n\r\nx").receivedAt, kCaught);
}

TEST(QMMailParser, NestedMultipartWithAttachment) {
    const std::string raw = crlf({
        "From: App <app@shop.test>",
        "To: user@example.com",
        "Subject: Your order",
        "Content-Type: multipart/mixed; boundary=\"outer\"",
        "",
        "This is the preamble.",
        "--outer",
        "Content-Type: multipart/alternative; boundary=inner",
        "",
        "--inner",
        "Content-Type: text/plain; charset=utf-8",
        "Content-Transfer-Encoding: quoted-printable",
        "",
        "Thanks for your order, caf=C3=A9=",
        "!",
        "--inner",
        "Content-Type: text/html; charset=\"iso-8859-1\"",
        "",
        "<p>Gr\xC3\xBC\xC3\x9F" "e</p>",
        "--inner--",
        "--outer",
        "Content-Type: application/pdf",
        "Content-Disposition: attachment; filename=\"=?utf-8?Q?Rechnung_=C3=A4.pdf?=\"",
        "Content-Transfer-Encoding: base64",
        "",
        "JVBERi0x",
        "LjQK",
        "--outer--",
        "This is the epilogue.",
    });
    auto m = parse(raw);
    EXPECT_EQ(m.subject, "Your order");
    EXPECT_EQ(m.textBody, std::optional<std::string>("Thanks for your order, café!"));
    // 7bit text is the message's own UTF-8 bytes, read in the declared charset.
    EXPECT_EQ(m.htmlBody, std::optional<std::string>("<p>Gr\xC3\x83\xC2\xBC\xC3\x83\xC2\x9F" "e</p>"));
    ASSERT_EQ(m.attachments.size(), 1u);
    EXPECT_EQ(m.attachments[0].filename, "Rechnung ä.pdf");
    EXPECT_EQ(m.attachments[0].contentType, "application/pdf");
    EXPECT_EQ(m.attachments[0].data.bytes, "%PDF-1.4\n");
    EXPECT_EQ(m.raw.find("preamble") != std::string::npos, true);
    EXPECT_EQ(m.textBody->find("preamble"), std::string::npos);
    EXPECT_EQ(m.textBody->find("epilogue"), std::string::npos);
}

TEST(QMMailParser, WhichPartsBecomeBodiesAndAttachments) {
    auto multipart = [](const std::vector<std::vector<std::string>>& parts, bool closed = true) {
        std::vector<std::string> lines = {"Content-Type: multipart/mixed; boundary=b", ""};
        for (const auto& part : parts) {
            lines.push_back("--b");
            lines.insert(lines.end(), part.begin(), part.end());
        }
        if (closed) lines.push_back("--b--");
        return crlf(lines);
    };

    // A second plain-text part is dropped, never an attachment.
    auto twoTexts = parse(multipart({{"", "first"}, {"Content-Type: text/plain", "", "second"}}));
    EXPECT_EQ(twoTexts.textBody, std::optional<std::string>("first"));
    EXPECT_TRUE(twoTexts.attachments.empty());

    // An inline image with a name parameter is an attachment.
    auto image = parse(multipart({{"Content-Type: image/png; name=logo.png", "Content-Disposition: inline",
                                   "Content-Transfer-Encoding: base64", "", "iVBORw=="}}));
    ASSERT_EQ(image.attachments.size(), 1u);
    EXPECT_EQ(image.attachments[0].filename, "logo.png");
    EXPECT_EQ(image.attachments[0].contentType, "image/png");
    EXPECT_EQ(image.attachments[0].data.bytes, "\x89PNG");

    // A named text part inline is a body (or dropped); as an attachment it is one.
    auto inlineText = parse(multipart({{"Content-Type: text/plain", "Content-Disposition: inline; filename=a.txt", "", "body"}}));
    EXPECT_EQ(inlineText.textBody, std::optional<std::string>("body"));
    EXPECT_TRUE(inlineText.attachments.empty());
    auto droppedText = parse(multipart(
        {{"", "main"}, {"Content-Type: text/plain", "Content-Disposition: inline; filename=a.txt", "", "body"}}));
    EXPECT_EQ(droppedText.textBody, std::optional<std::string>("main"));
    EXPECT_TRUE(droppedText.attachments.empty());
    auto attachedText =
        parse(multipart({{"Content-Type: text/plain", "Content-Disposition: attachment; filename=a.txt", "", "body"}}));
    EXPECT_EQ(attachedText.textBody, std::nullopt);
    ASSERT_EQ(attachedText.attachments.size(), 1u);
    EXPECT_EQ(attachedText.attachments[0].filename, "a.txt");
    EXPECT_EQ(attachedText.attachments[0].data.bytes, "body");

    // A nameless non-text part is "attachment"; with an empty body it is dropped.
    auto nameless = parse(multipart({{"Content-Type: application/octet-stream", "", "xyz"}, {"Content-Type: image/gif", ""}}));
    ASSERT_EQ(nameless.attachments.size(), 1u);
    EXPECT_EQ(nameless.attachments[0].filename, "attachment");
    EXPECT_EQ(nameless.attachments[0].contentType, "application/octet-stream");

    // A named part with invalid base64 is an attachment without bytes.
    auto badBase64 = parse(multipart({{"Content-Type: application/zip; name=z.zip", "Content-Transfer-Encoding: base64", "",
                                       "!!!"}}));
    ASSERT_EQ(badBase64.attachments.size(), 1u);
    EXPECT_EQ(badBase64.attachments[0].data.bytes, "");

    // An unterminated last part is lost; text/calendar counts as a text body.
    auto open = parse(multipart({{"Content-Type: text/calendar", "", "cal"}, {"Content-Type: text/html", "", "lost"}}, false));
    EXPECT_EQ(open.textBody, std::optional<std::string>("cal"));
    EXPECT_EQ(open.htmlBody, std::nullopt);
    auto closed = parse(multipart({{"Content-Type: text/calendar", "", "cal"}, {"Content-Type: text/html", "", "kept"}}));
    EXPECT_EQ(closed.htmlBody, std::optional<std::string>("kept"));

    // A multipart type without a boundary is a leaf: an attachment of that type.
    auto noBoundary = parse("Content-Type: multipart/mixed\r\n\r\nstuff");
    ASSERT_EQ(noBoundary.attachments.size(), 1u);
    EXPECT_EQ(noBoundary.attachments[0].contentType, "multipart/mixed");
    EXPECT_EQ(noBoundary.attachments[0].filename, "attachment");
}

// The line break before a delimiter line belongs to the delimiter: a part
// is every byte between its opening line and that break, whatever the part
// ends with (blank lines, a CR of its own), in messages that break lines with
// CR LF and in those that use LF alone.
TEST(QMMailParser, APartEndsBeforeTheLineBreakOfTheNextDelimiter) {
    struct Case {
        std::string name;
        std::string eol;
        std::string partHead;
        std::string content;  // the part's body as sent, before the break of the delimiter
    };
    const std::vector<Case> cases = {
        {"text", "\r\n", "Content-Type: text/plain", "Hello"},
        {"text, LF only", "\n", "Content-Type: text/plain", "Hello"},
        {"blank lines at the end", "\r\n", "Content-Type: text/plain", "Hello\r\n\r\n"},
        {"blank lines at the end, LF only", "\n", "Content-Type: text/plain", "Hello\n\n"},
        {"a blank line alone", "\r\n", "Content-Type: text/plain", "\r\n"},
        {"empty", "\r\n", "Content-Type: text/plain", ""},
        {"empty, LF only", "\n", "Content-Type: text/plain", ""},
        {"binary ending with CR", "\r\n",
         "Content-Type: application/octet-stream; name=b.bin\r\nContent-Transfer-Encoding: binary",
         std::string("\x00\xFF\r\n\r", 5)},
        {"binary ending with CR, LF only", "\n",
         "Content-Type: application/octet-stream; name=b.bin\nContent-Transfer-Encoding: binary",
         std::string("\x00\xFF\n\r", 4)},
        {"binary ending with CR CR", "\r\n",
         "Content-Type: application/octet-stream; name=b.bin\r\nContent-Transfer-Encoding: binary", "a\r\r"},
        {"binary ending with LF", "\r\n",
         "Content-Type: application/octet-stream; name=b.bin\r\nContent-Transfer-Encoding: binary", "a\n"},
    };
    for (const auto& c : cases) {
        const std::string& eol = c.eol;
        const std::string raw = "Content-Type: multipart/mixed; boundary=b" + eol + eol + "--b" + eol + c.partHead + eol +
                                eol + c.content + eol + "--b" + eol + "Content-Type: text/html" + eol + eol + "<p>x</p>" +
                                eol + "--b--" + eol;
        const auto m = parse(raw);
        EXPECT_EQ(m.htmlBody, std::optional<std::string>("<p>x</p>")) << c.name;
        if (c.partHead.starts_with("Content-Type: text/plain")) {
            EXPECT_EQ(m.textBody, std::optional<std::string>(c.content)) << c.name;
        } else {
            ASSERT_EQ(m.attachments.size(), 1u) << c.name;
            EXPECT_EQ(m.attachments[0].data.bytes, c.content) << c.name;
        }
        // The raw message keeps every byte.
        EXPECT_EQ(m.raw, raw) << c.name;
    }
    // A part that is its closing delimiter's last: the break before the close
    // line is the close line's too.
    EXPECT_EQ(parse("Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nlast\r\n\r\n--b--").textBody,
              std::optional<std::string>("last\r\n"));
}

TEST(QMMailParser, DeepNestingIsBounded) {
    // 40 levels of nesting: the levels below the limit are opaque.
    std::string body = "Content-Type: text/plain\r\n\r\ndeep";
    for (int level = 0; level < 40; ++level)
        body = "Content-Type: multipart/mixed; boundary=l" + std::to_string(level) + "\r\n\r\n--l" + std::to_string(level) +
               "\r\n" + body + "\r\n--l" + std::to_string(level) + "--";
    auto m = parse(body);
    EXPECT_EQ(m.textBody, std::nullopt);
    ASSERT_EQ(m.attachments.size(), 1u);
    EXPECT_EQ(m.attachments[0].contentType, "multipart/mixed");
}

TEST(QMMailParser, ContentPartsAreFoundByTheirContentID) {
    const std::string raw =
        "Content-Type: multipart/related; boundary=r\r\n\r\n"
        "--r\r\nContent-Type: text/html\r\n\r\n<img src=\"cid:logo@shop\">\r\n"
        "--r\r\nContent-Type: image/png\r\nContent-ID: < logo@shop >\r\nContent-Transfer-Encoding: base64\r\n\r\naGk=\r\n"
        "--r\r\nContent-Type: IMAGE/GIF\r\nContent-ID: bare-id\r\n\r\nGIF\r\n"
        "--r\r\nContent-Type: image/gif\r\nContent-ID: <>\r\n\r\nnameless\r\n"
        "--r\r\nContent-Type: image/gif\r\n\r\nno id\r\n"
        "--r--\r\n";
    const auto parts = QMMailParser::contentParts(raw);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0], (QMMailParser::ContentPart{"logo@shop", "image/png", "hi"}));
    EXPECT_EQ(parts[1].contentID, "bare-id");
    EXPECT_EQ(parts[1].mime, "image/gif");
    EXPECT_TRUE(QMMailParser::contentParts("Subject: plain\r\n\r\nno parts").empty());
}
