/*
 * Checks that a message queued as raw text and parsed only when read equals the one a parse at the
 * time of catching would give. A message goes from unparsed, which fills in the time and size,
 * through pushUnparsed into the stream, and tryNext hands it back parsed. This runs once with the
 * default memory budget and once with a budget of one byte. A second test covers where the head
 * ends when line breaks are mixed.
 */
#include "Services/Mail/QMMailMessageStream.hpp"

#include "Services/Mail/QMMailParser.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

// The time expected when no Date can be read. Its 123 milliseconds keep it apart from header
// dates, which carry whole seconds.
const QMDate kCaught = QMDate(std::chrono::milliseconds(1'750'000'000'123LL));

// Heads that end in every way the parser knows, and Date headers it reads or not.
const std::vector<std::string> kMessages = {
    "Date: Tue, 1 Jul 2025 10:00:00 +0200\r\nSubject: crlf\r\n\r\nbody\r\n",
    "Subject: lf\nDate: 1 Jul 2025 10:00:00 -0700\n\nbody\n",
    "Subject: folded\r\nDate: Tue, 1 Jul 2025\r\n 10:00:00 +0000\r\n\r\nbody",
    "Subject: no date\r\n\r\nDate: Tue, 1 Jul 2025 10:00:00 +0200\r\n",
    "\r\nDate: Tue, 1 Jul 2025 10:00:00 +0200\r\n\r\nno head at all",
    "\nDate: Tue, 1 Jul 2025 10:00:00 +0200\n",
    "Date: Tue, 1 Jul 2025 10:00:00 +0200\r\nSubject: no blank line",
    "DATE: Wed, 2 Jul 2025 11:00:00 +0000\r\nDate: Tue, 1 Jul 2025 10:00:00 +0200\r\n\r\n",
    "Date: not a date\r\n\r\n",
    "Date: Tue, 1 Jul 2025 10:00:00 +0200\nSubject: mixed\r\n\r\nbody\n\nmore",
    "Subject: lf head\n\nDate: Tue, 1 Jul 2025 10:00:00 +0200\r\n\r\nbody",
    "",
    "Content-Type: multipart/mixed; boundary=b\r\nDate: Tue, 1 Jul 2025 10:00:00 +0200\r\n\r\n--b\r\n"
    "Content-Type: text/plain\r\n\r\npart\r\n--b--\r\n",
};

// A parse gives the record an id of its own, so the caught one is put in its place; the comparison
// then also requires the stream to keep the id. No entry of kMessages has an attachment, whose id
// would need the same care.
QMMailMessage parsedAs(const QMMailMessage& caught) {
    auto message = QMMailParser::parse(caught.raw, caught.envelopeFrom, kCaught);
    message.id = caught.id;
    return message;
}

}  // namespace

TEST(QMMailMessageStream, AMessageParsedWhenReadEqualsOneParsedWhenCaught) {
    for (const std::size_t budget : {QMMailMessageStream::defaultMemoryBudget, std::size_t{1}}) {  // in memory, spooled
        QMMailMessageStream stream(budget);
        std::vector<QMMailMessage> caught;
        for (const auto& raw : kMessages) {
            caught.push_back(QMMailMessageStream::unparsed(raw, "app@shop.test", kCaught));
            // The time the store names the file by is the one the parse gives.
            EXPECT_EQ(caught.back().receivedAt, QMMailParser::parse(raw, "", kCaught).receivedAt) << raw;
            EXPECT_EQ(caught.back().raw, raw);
            EXPECT_EQ(caught.back().sizeBytes, static_cast<std::int64_t>(raw.size()));
            ASSERT_TRUE(stream.pushUnparsed(caught.back()));
        }
        // Reading starts only after all messages are pushed, so this also checks that they come
        // out in the order they went in.
        for (const auto& sent : caught) {
            auto read = stream.tryNext();
            ASSERT_TRUE(read) << sent.raw;
            EXPECT_EQ(*read, parsedAs(sent)) << sent.raw << " (budget " << budget << ")";
        }
        // Once everything is read, no bytes may remain counted, whichever budget was used.
        EXPECT_EQ(stream.bytesInMemory(), 0u);
    }
}

// A Date line below the head's end is the body's, whichever line break the
// blank line further down uses.
TEST(QMMailMessageStream, TheTimeComesFromTheHeadAlone) {
    // Each text has a blank line in one style ending the head and one in the other style after the
    // Date. Looking for "\r\n\r\n" first would stretch the first head over its Date line and give
    // 08:00 UTC on 1 July instead of kCaught.
    for (const std::string raw : {"Subject: lf head\n\nDate: Tue, 1 Jul 2025 10:00:00 +0200\r\n\r\nbody",
                                  "Subject: crlf head\r\n\r\nDate: Tue, 1 Jul 2025 10:00:00 +0200\n\nbody"})
        EXPECT_EQ(QMMailMessageStream::unparsed(raw, "", kCaught).receivedAt, kCaught) << raw;
}
