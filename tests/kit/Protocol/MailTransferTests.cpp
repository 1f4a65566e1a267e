/*
 * Checks how a mail is made smaller for the socket, either to a summary for lists or step by step
 * until it fits a given room. Sizes are those of the encoded JSON text, because escapes and Base64
 * make it longer than the stored bytes. Exact sizes and sizes one byte short probe each step, and
 * a simple reference that writes every candidate out confirms the results. The last test uses
 * extreme mails to show that a full mailbox of summaries still fits one frame.
 */
#include "Protocol/QMMailTransfer.hpp"

#include "Core/Json.hpp"
#include "Core/Text/QMText.hpp"
#include "Protocol/QMDaemonResult.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Each part that can be dropped takes a thousand bytes or more, so every step of the fitting
// changes the size clearly. The 3000 attachment bytes alone become 4000 characters of Base64.
QMMailMessage large() {
    QMMailMessage message;
    message.id = QMUUID::random();
    message.receivedAt = qm::date::fromSecondsSince1970(1'700'000'000);
    message.envelopeFrom = "app@shop.test";
    message.from = "Shop <app@shop.test>";
    message.to = {"a@example.test"};
    message.cc = {"b@example.test"};
    message.subject = "Invoice";
    message.textBody = std::string(1000, 't');
    message.htmlBody = std::string(1000, 'h');
    message.headers = {{"Subject", "Invoice"}};
    message.attachments = {{QMUUID::random(), "invoice.pdf", "application/pdf", QMData{std::string(3000, 'p')}}};
    message.raw = std::string(6000, 'r');
    message.sizeBytes = 6000;
    return message;
}

std::size_t size(const QMMailMessage& message) { return qm::json::toSocketText(message).size(); }

}  // namespace

TEST(MailTransfer, ASummaryKeepsWhatAListShowsAndTheWholeSize) {
    const auto message = large();
    const auto summary = qm::mail::summary(message);
    EXPECT_EQ(summary.id, message.id);
    EXPECT_EQ(summary.receivedAt, message.receivedAt);
    EXPECT_EQ(summary.displayFrom(), message.displayFrom());
    EXPECT_EQ(summary.displayTo(), message.displayTo());
    EXPECT_EQ(summary.cc, message.cc);
    EXPECT_EQ(summary.subject, message.subject);
    // The size stays that of the whole mail although the source is gone, so a list can still show
    // it.
    EXPECT_EQ(summary.sizeBytes, 6000);
    ASSERT_EQ(summary.attachments.size(), 1u);
    EXPECT_EQ(summary.attachments[0].id, message.attachments[0].id);
    EXPECT_EQ(summary.attachments[0].filename, "invoice.pdf");
    // The attachment keeps its id and name but loses its bytes, so its own size reads as zero.
    EXPECT_EQ(summary.attachments[0].sizeBytes(), 0);
    EXPECT_FALSE(summary.textBody);
    EXPECT_FALSE(summary.htmlBody);
    EXPECT_TRUE(summary.headers.empty());
    EXPECT_TRUE(summary.raw.empty());
    EXPECT_TRUE(qm::mail::isPartial(summary));
    EXPECT_FALSE(qm::mail::isPartial(message));
    QMMailMessage empty;
    EXPECT_FALSE(qm::mail::isPartial(empty)) << "an empty message is whole";
}

TEST(MailTransfer, AMessageGivesUpItsSourceThenItsAttachmentBytesThenItsBodiesToFit) {
    const auto message = large();
    // The room is inclusive: a message of exactly that size comes back unchanged, and one byte
    // less costs it the source.
    EXPECT_EQ(qm::mail::fitted(message, size(message)), message);

    auto withoutSource = message;
    withoutSource.raw.clear();
    EXPECT_EQ(qm::mail::fitted(message, size(message) - 1), withoutSource);

    auto withoutBytes = withoutSource;
    // The entry itself stays in the list; only its data is emptied.
    withoutBytes.attachments[0].data = {};
    EXPECT_EQ(qm::mail::fitted(message, size(withoutSource) - 1), withoutBytes);
    EXPECT_EQ(qm::mail::fitted(message, size(withoutBytes) - 1), qm::mail::summary(message));
    // Room 0 still gives the summary, so the summary is the floor and not a promise to fit.
    EXPECT_EQ(qm::mail::fitted(message, 0), qm::mail::summary(message));

    // A message handed over fits the same way at every room.
    for (const std::size_t room : {size(message), size(message) - 1, size(withoutSource) - 1, size(withoutBytes) - 1,
                                   std::size_t{0}}) {
        // A fresh copy each round, because the call may empty what is moved into it while message
        // is still needed for the comparison.
        auto handed = message;
        EXPECT_EQ(qm::mail::fitted(std::move(handed), room), qm::mail::fitted(message, room)) << room;
    }
}

// Whether a message fits is decided without writing it when it is far below
// the room; the result is the one writing it gives, also for text that grows
// most when written (escapes, repaired bytes, slashes in Base64).
TEST(MailTransfer, FittingAMessageGivesWhatWritingItOutGivesAtEveryRoomNearItsSize) {
    // The same steps in their plainest form, each candidate written out in full to learn its size.
    const auto reference = [](const QMMailMessage& message, std::size_t room) {
        if (size(message) <= room) return message;
        auto lighter = message;
        lighter.raw.clear();
        if (size(lighter) <= room) return lighter;
        for (auto& attachment : lighter.attachments) attachment.data = {};
        if (size(lighter) <= room) return lighter;
        return qm::mail::summary(message);
    };
    std::string controls;
    // 32 control characters, 64 of each, make 2048 bytes; the zero byte is included because the
    // string is built by count.
    for (int c = 0; c < 0x20; ++c) controls += std::string(64, static_cast<char>(c));
    struct Case {
        const char* name;
        std::string text;
        std::string attachmentBytes;
    };
    // The invalid text ends with a lead byte followed by a bracket and with a three-byte character
    // cut after two. In the Base64 case, 3000 bytes of FF encode as 4000 slashes.
    const std::vector<Case> cases = {
        {"control characters", controls, "x"},
        {"quotes, backslashes and slashes", std::string(2000, '"') + std::string(2000, '\\') + std::string(2000, '/'), ""},
        {"bytes that are not UTF-8", std::string(3000, '\xff') + "\xc3(\xe2\x82", ""},
        {"Base64 full of slashes", "plain", std::string(3000, '\xff')},
        {"short plain mail", "Hello", ""},
    };
    for (const auto& c : cases) {
        auto message = large();
        message.raw = c.text;
        message.textBody = c.text;
        message.subject = c.text.substr(0, 200);
        message.headers = {{"X-Text", c.text}};
        message.attachments[0].data = QMData{c.attachmentBytes};
        std::size_t measured = 0;
        // Given a number instead of text, the writer only adds up a length.
        qm::json::TextWriter measure(measured);
        qm::json::writeValue(measure, message, qm::json::socketContext);
        std::vector<std::size_t> rooms = {0, 6 * measured - 1, 6 * measured, 6 * measured + 1};
        auto withoutSource = message;
        withoutSource.raw.clear();
        auto withoutBytes = withoutSource;
        withoutBytes.attachments[0].data = {};
        // For every shape the fitting can return, both the exact size and one byte less are tried,
        // since an error of one would show only there.
        for (const auto& shape : {message, withoutSource, withoutBytes, qm::mail::summary(message)})
            for (std::size_t delta : {0, 1}) rooms.push_back(size(shape) - delta);
        for (const std::size_t room : rooms)
            EXPECT_EQ(qm::mail::fitted(message, room), reference(message, room)) << c.name << ", room " << room;
    }
}

// Whatever a caught mail holds, a list of a whole mailbox of its summaries
// passes one frame: a summary keeps the first addresses and attachments that
// fit its share, and cuts longer texts where a character starts.
TEST(MailTransfer, ASummaryFitsItsShareOfAFrameWhateverTheMailHolds) {
    struct Case {
        const char* name;
        // The lambdas capture nothing, so they convert to a plain function pointer. They change a
        // message that already has a sender, a subject and one recipient.
        void (*fill)(QMMailMessage&);
    };
    const std::vector<Case> cases = {
        {"tens of thousands of attachments",
         [](QMMailMessage& m) {
             for (int i = 0; i < 50'000; ++i)
                 m.attachments.push_back({QMUUID::random(), "file" + std::to_string(i) + ".bin", "application/x-a", {}});
         }},
        {"a subject of a million characters", [](QMMailMessage& m) { m.subject = std::string(1 << 20, 'x') + "\u00e9"; }},
        {"a subject of two-byte characters", [](QMMailMessage& m) { for (int i = 0; i < 300'000; ++i) m.subject += "\u00e9"; }},
        {"control characters that escape six times longer",
         [](QMMailMessage& m) { m.from = std::string(200'000, '\x01'); }},
        {"a hundred thousand recipients",
         [](QMMailMessage& m) {
             for (int i = 0; i < 100'000; ++i) m.to.push_back(std::to_string(i) + "@example.test");
             m.cc = m.to;
         }},
    };
    for (const auto& c : cases) {
        QMMailMessage message;
        message.id = QMUUID::random();
        message.subject = "Hello";
        message.from = "Shop <app@shop.test>";
        message.to = {"a@example.test"};
        c.fill(message);
        // Set after the fill so every case has a source to lose and a stated size to keep,
        // whatever the fill changed.
        message.raw = "whole";
        message.sizeBytes = 40'000'000;

        const auto listed = qm::mail::summary(message);
        EXPECT_LE(qm::json::toSocketText(listed).size(), qm::mail::summaryRoom) << c.name;
        EXPECT_EQ(listed.id, message.id) << c.name;
        EXPECT_EQ(listed.sizeBytes, message.sizeBytes) << c.name;
        EXPECT_TRUE(qm::mail::isPartial(listed)) << c.name;
        for (const auto* text : {&listed.subject, &listed.from}) {
            // Two-byte characters would become invalid if cut at an odd byte, so this check and
            // the prefix checks below together show that a text is shortened only between
            // characters.
            EXPECT_TRUE(qm::text::isValidUTF8(*text)) << c.name;
            EXPECT_FALSE(text->empty()) << c.name;
        }
        EXPECT_TRUE(message.subject.starts_with(listed.subject)) << c.name;
        EXPECT_TRUE(message.from.starts_with(listed.from)) << c.name;
        // The entries kept are the first ones, whole and in order.
        ASSERT_LE(listed.attachments.size(), message.attachments.size()) << c.name;
        // The assertion above comes first because this loop indexes the original list with the
        // summary's positions.
        for (std::size_t i = 0; i < listed.attachments.size(); ++i) {
            EXPECT_EQ(listed.attachments[i].id, message.attachments[i].id) << c.name;
            EXPECT_EQ(listed.attachments[i].filename, message.attachments[i].filename) << c.name;
        }
        ASSERT_LE(listed.to.size(), message.to.size()) << c.name;
        // With three iterators std::equal trusts the second range to be long enough, which the
        // size check just before ensures.
        EXPECT_TRUE(std::equal(listed.to.begin(), listed.to.end(), message.to.begin())) << c.name;
        if (!message.attachments.empty()) {
            // A summary could meet its limit by dropping every entry; this lower bound rules that
            // out.
            EXPECT_GT(listed.attachments.size(), 20u) << c.name;
        }
        // Only the case with a hundred thousand recipients gets here, as the others keep their
        // single one.
        if (message.to.size() > 1) {
            EXPECT_GT(listed.to.size(), 20u) << c.name;
        }

        // A mailbox of 500 such summaries is one frame.
        const std::vector<QMMailMessage> mailbox(qm::mail::mailboxMessagesAtMost, listed);
        // Encoded inside the result, so the wrapper and the commas between the mails count against
        // the frame as well.
        EXPECT_LE(qm::json::toSocketText(QMDaemonResult::mail(mailbox)).size(), qm::mail::frameRoom) << c.name;

        // Asked for alone, the message brings as much as a whole frame holds.
        const auto alone = qm::mail::fitted(message);
        // With the default room even these mails fit, so here the fitting shortens lists and texts
        // as well as dropping parts.
        EXPECT_LE(qm::json::toSocketText(alone).size(), qm::mail::frameRoom) << c.name;
        EXPECT_GE(alone.attachments.size(), listed.attachments.size()) << c.name;
        EXPECT_GE(alone.subject.size(), listed.subject.size()) << c.name;
        // Picks the case with 50,000 attachments, where a whole frame must carry far more entries
        // than a summary's share.
        if (message.attachments.size() > 1000) {
            EXPECT_GT(alone.attachments.size(), 1000u) << c.name;
        }
    }
}
