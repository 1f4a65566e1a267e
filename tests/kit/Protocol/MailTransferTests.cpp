#include "Protocol/QMMailTransfer.hpp"

#include "Core/Json.hpp"

#include <gtest/gtest.h>

namespace {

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
    EXPECT_EQ(summary.sizeBytes, 6000);
    ASSERT_EQ(summary.attachments.size(), 1u);
    EXPECT_EQ(summary.attachments[0].id, message.attachments[0].id);
    EXPECT_EQ(summary.attachments[0].filename, "invoice.pdf");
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
    EXPECT_EQ(qm::mail::fitted(message, size(message)), message);

    auto withoutSource = message;
    withoutSource.raw.clear();
    EXPECT_EQ(qm::mail::fitted(message, size(message) - 1), withoutSource);

    auto withoutBytes = withoutSource;
    withoutBytes.attachments[0].data = {};
    EXPECT_EQ(qm::mail::fitted(message, size(withoutSource) - 1), withoutBytes);
    EXPECT_EQ(qm::mail::fitted(message, size(withoutBytes) - 1), qm::mail::summary(message));
    EXPECT_EQ(qm::mail::fitted(message, 0), qm::mail::summary(message));
}
