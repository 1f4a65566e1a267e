#include "Protocol/QMMailTransfer.hpp"

#include "Core/Json.hpp"

#include <algorithm>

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

// The text's first `bytes` bytes or fewer, ending where a character ends.
std::string cutText(const std::string& text, std::size_t bytes) {
    if (text.size() <= bytes) return text;
    while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
    return text.substr(0, bytes);
}

void dropAttachmentBytes(QMMailMessage& message) {
    for (auto& attachment : message.attachments) attachment.data = {};
}

}  // namespace

QMMailMessage summary(const QMMailMessage& message) { return summaryWithin(message, summaryRoom); }

QMMailMessage summaryWithin(const QMMailMessage& message, std::size_t room) {
    QMMailMessage result;
    result.id = message.id;
    result.receivedAt = message.receivedAt;
    result.sizeBytes = message.sizeBytes;
    auto listed = [](const QMMailAttachment& attachment) {
        QMMailAttachment kept;
        kept.id = attachment.id;
        kept.filename = attachment.filename;
        kept.contentType = attachment.contentType;
        return kept;
    };
    result.envelopeFrom = message.envelopeFrom;
    result.from = message.from;
    result.subject = message.subject;
    auto allLists = [&] {
        result.to = message.to;
        result.cc = message.cc;
        result.attachments.reserve(message.attachments.size());
        for (const auto& attachment : message.attachments) result.attachments.push_back(listed(attachment));
    };
    // Nearly every message is far below its room: its texts, counted with
    // the longest escape for every byte and generous room for the keys and
    // ids, say so without writing anything. The texts alone are the least
    // the summary takes.
    std::size_t texts = message.envelopeFrom.size() + message.from.size() + message.subject.size();
    std::size_t keys = 512;
    for (const auto& address : message.to) texts += address.size(), keys += 4;
    for (const auto& address : message.cc) texts += address.size(), keys += 4;
    for (const auto& attachment : message.attachments)
        texts += attachment.filename.size() + attachment.contentType.size(), keys += 128;
    if (texts + keys <= room / kMostBytesPerMeasured) {
        allLists();
        return result;
    }
    if (texts <= room) {
        allLists();
        if (encodedSize(result) <= room) return result;
        result.to.clear();
        result.cc.clear();
        result.attachments.clear();
    }
    // Otherwise the texts are cut until the message without its lists takes
    // at most half the room, and the lists take their first entries while
    // the rest holds them (an entry costs its own text and a comma).
    std::size_t used = encodedSize(result);
    for (std::size_t keep = room / 4; used > room / 2; keep /= 2) {
        result.envelopeFrom = cutText(message.envelopeFrom, keep);
        result.from = cutText(message.from, keep);
        result.subject = cutText(message.subject, keep);
        used = encodedSize(result);
        if (keep == 0) break;
    }
    auto fill = [&](auto& into, const auto& from, std::size_t limit, auto&& entry) {
        for (const auto& each : from) {
            auto kept = entry(each);
            const std::size_t cost = qm::json::toSocketText(kept).size() + 1;
            if (used + cost > limit) return;
            used += cost;
            into.push_back(std::move(kept));
        }
    };
    auto address = [keep = room / 8](const std::string& text) { return cutText(text, keep); };
    fill(result.to, message.to, room * 5 / 8, address);
    fill(result.cc, message.cc, room * 6 / 8, address);
    fill(result.attachments, message.attachments, room, listed);
    return result;
}

namespace {
// A message that doesn't fit `room` as it is: without its source, then also
// without its attachments' bytes, else its summary.
QMMailMessage lightened(const QMMailMessage& message, std::size_t room) {
    QMMailMessage lighter = message;
    lighter.raw.clear();
    if (encodedSize(lighter) <= room) return lighter;
    dropAttachmentBytes(lighter);
    if (encodedSize(lighter) <= room) return lighter;
    return summaryWithin(message, std::max(room, summaryRoom));
}
}  // namespace

QMMailMessage fitted(const QMMailMessage& message, std::size_t room) {
    // Most caught mail is far below a frame: measuring it spares writing it.
    if (surelyFits(message, room) || encodedSize(message) <= room) return message;
    return lightened(message, room);
}

QMMailMessage fitted(QMMailMessage&& message, std::size_t room) {
    if (surelyFits(message, room) || encodedSize(message) <= room) return std::move(message);
    return lightened(message, room);
}

}  // namespace qm::mail
