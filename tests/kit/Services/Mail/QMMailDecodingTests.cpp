// The body decoders and the UTF-8 check against plain reference forms of the
// same rules, over every short input of a few telling characters, and the
// list form of a parsed message against the whole one.

#include "Core/QMData.hpp"
#include "Core/Text/QMText.hpp"
#include "Protocol/QMMailTransfer.hpp"
#include "Services/Mail/QMMailParser.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace {

using P = QMMailParser;

// Base64 as a body is read: every white-space scalar left out, '=' added up
// to a whole quad, then decoded strictly (empty when that fails).
std::string referenceBase64(std::string_view body) {
    std::string compact;
    for (std::size_t i = 0; i < body.size();) {
        auto scalar = qm::text::decodeScalar(body, i);
        if (!(scalar.valid && qm::text::isWhitespace(scalar.value))) compact.append(body.substr(i, scalar.length));
        i += scalar.length;
    }
    if (compact.size() % 4 != 0) compact.append(4 - compact.size() % 4, '=');
    return qm::base64::decode(compact).value_or(std::string());
}

std::string referenceQuotedPrintable(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '=') {
            out.push_back(text[i++]);
        } else if (i + 1 < text.size() && text[i + 1] == '\n') {
            i += 2;
        } else if (i + 2 < text.size() && text[i + 1] == '\r' && text[i + 2] == '\n') {
            i += 3;
        } else if (i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
            i += 3;
        } else {
            out.push_back('=');
            i += 1;
        }
    }
    return out;
}

bool referenceIsValidUTF8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto scalar = qm::text::decodeScalar(text, i);
        if (!scalar.valid) return false;
        i += scalar.length;
    }
    return true;
}

// Calls `check` with every string of up to `length` pieces.
void everyString(const std::vector<std::string>& pieces, int length, const std::function<void(const std::string&)>& check) {
    std::vector<std::string> current = {""};
    for (int n = 0; n <= length; ++n) {
        std::vector<std::string> longer;
        for (const auto& text : current) {
            check(text);
            if (n < length)
                for (const auto& piece : pieces) longer.push_back(text + piece);
        }
        current = std::move(longer);
    }
}

// The same message with every id made equal, so that records compare by content.
QMMailMessage withoutIds(QMMailMessage message) {
    message.id = QMUUID();
    for (auto& attachment : message.attachments) attachment.id = QMUUID();
    return message;
}

}  // namespace

TEST(QMMailDecoding, Base64BodiesDecodeAsTheStrictRuleSays) {
    // Alphabet, padding, ASCII and Unicode white space (NEL, no-break space),
    // a stray character and malformed bytes.
    const std::vector<std::string> pieces = {"Q", "k", "/", "=", " ", "\r\n", "\xC2\x85", "\xC2\xA0", "!", "\xFF", "\xC3\xA9"};
    everyString(pieces, 5, [](const std::string& body) {
        ASSERT_EQ(P::decodeBody(body, "base64"), referenceBase64(body)) << body;
    });

    // Long bodies: whole quads on lines, lines of odd lengths, padding in the
    // middle, white space inside the padding, a bad byte at the end.
    std::string binary;
    for (int i = 0; i < 1000; ++i) binary.push_back(static_cast<char>(i * 37 + 11));
    const std::string encoded = qm::base64::encode(binary);
    std::string lines76, lines7, tabbed;
    for (std::size_t i = 0; i < encoded.size(); i += 76) lines76 += encoded.substr(i, 76) + "\r\n";
    for (std::size_t i = 0; i < encoded.size(); i += 7) lines7 += encoded.substr(i, 7) + "\n";
    for (char c : encoded) (tabbed += c) += "\t\xE3\x80\x80";
    const std::vector<std::string> bodies = {
        encoded, lines76, lines7, tabbed, lines76 + "!", "SGVsbG8=SGVsbG8=", "SGVsbG8\n=\n", "SGVsbA=\r\n=\r\n=",
        "SGVsbG8", "S", "SG===", encoded.substr(0, encoded.size() - 1), "\xC2\xA0" + encoded,
    };
    for (const auto& body : bodies) EXPECT_EQ(P::decodeBody(body, "base64"), referenceBase64(body)) << body;
    EXPECT_EQ(P::decodeBody(lines76, "base64"), binary);
}

TEST(QMMailDecoding, QuotedPrintableMatchesTheByteRule) {
    const std::vector<std::string> pieces = {"=", "A", "3", "d", "\r", "\n", "x", "\xC3"};
    everyString(pieces, 6, [](const std::string& text) {
        ASSERT_EQ(P::decodeQuotedPrintable(text), referenceQuotedPrintable(text)) << text;
        ASSERT_EQ(P::decodeBody(text, "quoted-printable"), referenceQuotedPrintable(text)) << text;
    });
}

TEST(QMMailDecoding, UTF8CheckAgreesAtEveryOffset) {
    // A bad or good sequence at every place within and across 8-byte words.
    const std::vector<std::string> probes = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xFF", "\xC3",  "\xE2\x82",
                                             "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80", "\x7F", std::string(1, '\0')};
    for (const auto& probe : probes)
        for (std::size_t before = 0; before < 20; ++before)
            for (std::size_t after : {0, 1, 7, 8, 9}) {
                const std::string text = std::string(before, 'a') + probe + std::string(after, 'b');
                ASSERT_EQ(qm::text::isValidUTF8(text), referenceIsValidUTF8(text)) << before << " " << after;
            }
    EXPECT_TRUE(qm::text::isValidUTF8(""));
    EXPECT_TRUE(qm::text::isValidUTF8(std::string(1000, 'x') + "\xC3\xA9"));
    EXPECT_FALSE(qm::text::isValidUTF8(std::string(1000, 'x') + "\xC3"));
}

// Messages that take every road through the parser; the list form of each
// gives the same summary as the whole message, and parsing a text handed
// over gives the same record as parsing a copy.
TEST(QMMailDecoding, ListEntriesCarryEverySummaryField) {
    const std::vector<std::string> messages = {
        // Nested multiparts with QP soft breaks, HTML, and named attachments.
        "From: =?utf-8?B?w4RtaWx5?= <e@x.test>\r\nTo: a@x.test, =?iso-8859-1?Q?J=F6rg?= <j@x.test>\r\nCc: c@x.test\r\n"
        "Subject: =?utf-8?Q?Order_=E2=9C=93?= =?utf-8?Q?_now?=\r\nDate: Tue, 1 Jul 2025 10:00:00 +0200\r\n"
        "Content-Type: multipart/mixed; boundary=\"o\"\r\n\r\npreamble\r\n"
        "--o\r\nContent-Type: multipart/alternative; boundary=i\r\n\r\n"
        "--i\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\ncaf=C3=A9=\r\n!\r\n"
        "--i\r\nContent-Type: text/html; charset=iso-8859-1\r\n\r\n<p>gr\xC3\xBC\xC3\x9F</p>\r\n--i--\r\n"
        "--o\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"=?utf-8?Q?R_=C3=A4.pdf?=\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0x\r\nLjQK\r\n"
        "--o\r\nContent-Type: image/png; name=logo.png\r\nContent-Disposition: inline\r\nContent-Transfer-Encoding: base64\r\n\r\n"
        "iVBO Rw==\r\n"
        "--o\r\nContent-Type: application/zip; name=z.zip\r\nContent-Transfer-Encoding: base64\r\n\r\n!!!\r\n"
        "--o\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=a.txt\r\n\r\nbody\r\n--o--\r\nepilogue",
        // Nameless parts: with content an "attachment", empty or undecodable dropped.
        "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: application/octet-stream\n\nxyz\n"
        "--b\nContent-Type: image/gif\n\n\n--b\nContent-Type: image/gif\nContent-Transfer-Encoding: base64\n\n@@@\n"
        "--b\nContent-Type: image/gif\nContent-Transfer-Encoding: base64\n\nR0lG\n--b--\n",
        // HTML only, text only, head only, empty, a multipart without boundary.
        "Subject: html\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\nPGI+aGk8L2I+\r\n",
        "Subject: plain\nTo: \"Doe, Jane\" <j@x.test>\n\nHello",
        "Subject: no body",
        "",
        "Content-Type: multipart/mixed\r\n\r\nstuff",
        // A missing closing delimiter loses the last part; the first part stays.
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: image/png; name=a.png\r\n\r\nx\r\n"
        "--b\r\nContent-Type: image/png; name=lost.png\r\n\r\ny",
        // Charsets in names and subjects, and a date that does not parse.
        "Subject: =?windows-1252?Q?=80_price?=\r\nDate: yesterday\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
        "--b\r\nContent-Type: application/octet-stream; name=\"=?iso-8859-2?Q?=B1.bin?=\"\r\n\r\nx\r\n--b--\r\n",
    };
    const QMDate caught(std::chrono::seconds(1'700'000'000));
    for (const auto& raw : messages) {
        const auto whole = P::parse(raw, "env@x.test", caught);
        const auto entry = P::parseListEntry(raw, "env@x.test", caught);
        const auto fromWhole = withoutIds(qm::mail::summary(whole));
        const auto fromEntry = withoutIds(qm::mail::summary(entry));
        EXPECT_EQ(fromEntry.receivedAt, fromWhole.receivedAt) << raw;
        EXPECT_EQ(fromEntry.envelopeFrom, fromWhole.envelopeFrom) << raw;
        EXPECT_EQ(fromEntry.from, fromWhole.from) << raw;
        EXPECT_EQ(fromEntry.to, fromWhole.to) << raw;
        EXPECT_EQ(fromEntry.cc, fromWhole.cc) << raw;
        EXPECT_EQ(fromEntry.subject, fromWhole.subject) << raw;
        EXPECT_EQ(fromEntry.attachments, fromWhole.attachments) << raw;
        EXPECT_EQ(fromEntry.sizeBytes, fromWhole.sizeBytes) << raw;
        EXPECT_EQ(fromEntry, fromWhole) << raw;
        // The list form leaves out exactly what a summary leaves out.
        EXPECT_EQ(withoutIds(entry), fromEntry) << raw;

        std::string handedOver = raw;
        EXPECT_EQ(withoutIds(P::parse(std::move(handedOver), "env@x.test", caught)), withoutIds(whole)) << raw;
    }

    // A mail of thousands of parts: its list entry stops reading them once it
    // names more than a summary holds, and is summarised as the whole is.
    std::string many = "Subject: parts\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n";
    for (int i = 0; i < 5000; ++i)
        many += "--b\r\nContent-Type: application/x-a; name=p" + std::to_string(i) + ".bin\r\n\r\nx\r\n";
    many += "--b--\r\n";
    const auto manyWhole = P::parse(many, "", caught);
    const auto manyEntry = P::parseListEntry(many, "", caught);
    EXPECT_EQ(manyWhole.attachments.size(), 5000u);
    EXPECT_EQ(manyEntry.attachments.size(), P::listEntryAttachmentsAtMost);
    const auto manySummary = withoutIds(qm::mail::summary(manyWhole));
    EXPECT_LT(manySummary.attachments.size(), P::listEntryAttachmentsAtMost);
    EXPECT_EQ(withoutIds(qm::mail::summary(manyEntry)), manySummary);

    // The first message's whole record, pinned.
    const auto first = P::parse(messages[0], "", caught);
    EXPECT_EQ(first.from, "Ämily <e@x.test>");
    EXPECT_EQ(first.to, (std::vector<std::string>{"a@x.test", "Jörg <j@x.test>"}));
    EXPECT_EQ(first.subject, "Order ✓ now");
    EXPECT_EQ(first.textBody, std::optional<std::string>("café!"));
    EXPECT_EQ(first.htmlBody, std::optional<std::string>("<p>gr\xC3\x83\xC2\xBC\xC3\x83\xC2\x9F</p>"));
    ASSERT_EQ(first.attachments.size(), 4u);
    EXPECT_EQ(first.attachments[0].filename, "R ä.pdf");
    EXPECT_EQ(first.attachments[0].data.bytes, "%PDF-1.4\n");
    EXPECT_EQ(first.attachments[1].filename, "logo.png");
    EXPECT_EQ(first.attachments[1].data.bytes, "\x89PNG");
    EXPECT_EQ(first.attachments[2].filename, "z.zip");
    EXPECT_EQ(first.attachments[2].data.bytes, "");
    EXPECT_EQ(first.attachments[3].filename, "a.txt");
    EXPECT_EQ(first.attachments[3].data.bytes, "body");
    const auto nameless = P::parse(messages[1], "", caught);
    ASSERT_EQ(nameless.attachments.size(), 2u);
    EXPECT_EQ(nameless.attachments[0].data.bytes, "xyz");
    EXPECT_EQ(nameless.attachments[1].data.bytes, "GIF");
}

// Which lines split a multipart body: each case's parts are nameless binary
// parts, so every non-empty one comes back as an attachment in order.
TEST(QMMailDecoding, OnlyWholeDelimiterLinesSplitParts) {
    const std::string head = "Content-Type: multipart/mixed; boundary=b\n\n";
    const std::string part = "Content-Type: application/x-p\n\n";
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"--b\n" + part + "one\n--b\n" + part + "two\n--b--\n", {"one", "two"}},
        // The line break before a delimiter line is the delimiter's.
        {"--b\r\n" + part + "one\r\n--b--\r\n", {"one"}},
        {"--b\r\n" + part + "one\r\r\n--b--\r\n", {"one\r"}},
        {"--b\n" + part + "one\r\n--b--\n", {"one\r"}},
        // Lines that only look like delimiters stay in the part.
        {"--b\n" + part + "--bx\n --b\nx--b\n--b \n--b--x\n--b\r\r\nend\n--b--", {"--bx\n --b\nx--b\n--b \n--b--x\n--b\r\r\nend"}},
        // A preamble mentioning the delimiter, an empty part, the epilogue.
        {"pre--b\n--b\n--b\n" + part + "x\n--b--\n--b\n" + part + "after close\n", {"x"}},
        // Without a closing delimiter the last part is lost; a delimiter on
        // the last line without a line end still closes the part before it.
        {"--b\n" + part + "kept\n--b\n" + part + "lost", {"kept"}},
        {"--b\n" + part + "kept\n--b", {"kept"}},
        {"--b\n" + part + "kept\n--b--", {"kept"}},
        {"no delimiter at all\n", {}},
        {"--b--\n--b\n" + part + "after an early close\n--b--\n", {}},
    };
    const QMDate caught(std::chrono::seconds(1'700'000'000));
    for (const auto& [body, expected] : cases) {
        std::vector<std::string> found;
        for (const auto& attachment : P::parse(head + body, "", caught).attachments) found.push_back(attachment.data.bytes);
        EXPECT_EQ(found, expected) << body;
    }
}
