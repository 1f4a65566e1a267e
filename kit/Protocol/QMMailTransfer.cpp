#include "Protocol/QMMailTransfer.hpp"

#include "Core/Json.hpp"

namespace qm::mail {

namespace {

std::size_t encodedSize(const QMMailMessage& message) {
    return qm::json::toSocketText(message).size();
}

// The writer's measuring pass counts every byte of text it would write at
// least once, and each counted byte takes at most this many once written (a
// control character's "\u0000" escape is the longest).
constexpr std::size_t kMostBytesPerMeasured = 6;

// True when the message's text surely fits in `room`, found without writing
// it; false says nothing either way.
bool surelyFits(const QMMailMessage& message, std::size_t room) {
    std::size_t measured = 0;
    qm::json::TextWriter measure(measured);
    qm::json::writeValue(measure, message, qm::json::socketContext);
    return measured <= room / kMostBytesPerMeasured;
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
    // Most caught mail is far below a frame: measuring it spares writing it.
    if (surelyFits(message, room) || encodedSize(message) <= room) return message;
    QMMailMessage lighter = message;
    lighter.raw.clear();
    if (encodedSize(lighter) <= room) return lighter;
    dropAttachmentBytes(lighter);
    if (encodedSize(lighter) <= room) return lighter;
    return summary(message);
}

}  // namespace qm::mail
