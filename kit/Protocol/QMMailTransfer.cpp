#include "Protocol/QMMailTransfer.hpp"

#include "Core/Json.hpp"

namespace qm::mail {

namespace {

std::size_t encodedSize(const QMMailMessage& message) {
    return qm::json::toSocketText(message).size();
}

void dropAttachmentBytes(QMMailMessage& message) {
    for (auto& attachment : message.attachments) attachment.data = {};
}

}  // namespace

QMMailMessage summary(const QMMailMessage& message) {
    QMMailMessage result;
    result.id = message.id;
    result.receivedAt = message.receivedAt;
    result.envelopeFrom = message.envelopeFrom;
    result.from = message.from;
    result.to = message.to;
    result.cc = message.cc;
    result.subject = message.subject;
    result.attachments.reserve(message.attachments.size());
    for (const auto& attachment : message.attachments) {
        QMMailAttachment kept;
        kept.id = attachment.id;
        kept.filename = attachment.filename;
        kept.contentType = attachment.contentType;
        result.attachments.push_back(std::move(kept));
    }
    result.sizeBytes = message.sizeBytes;
    return result;
}

QMMailMessage fitted(const QMMailMessage& message, std::size_t room) {
    if (encodedSize(message) <= room) return message;
    QMMailMessage lighter = message;
    lighter.raw.clear();
    if (encodedSize(lighter) <= room) return lighter;
    dropAttachmentBytes(lighter);
    if (encodedSize(lighter) <= room) return lighter;
    return summary(message);
}

}  // namespace qm::mail
