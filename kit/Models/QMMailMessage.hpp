#pragma once

#include "Core/Json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One header field of a caught message. Several fields may share a name.
struct QMMailHeader {
    std::string name;
    std::string value;

    bool operator==(const QMMailHeader&) const = default;
};

// One attachment of a caught message, with its decoded content.
struct QMMailAttachment {
    QMUUID id;
    std::string filename;     // decoded for display
    std::string contentType;  // media type of the attachment's part
    QMData data;

    bool operator==(const QMMailAttachment&) const = default;

    std::int64_t sizeBytes() const { return static_cast<std::int64_t>(data.bytes.size()); }
};

// One message caught by the local SMTP mail catcher.
struct QMMailMessage {
    QMUUID id;
    QMDate receivedAt;         // the Date header when readable, else when it was caught
    std::string envelopeFrom;  // the SMTP envelope sender (MAIL FROM); empty when not known
    std::string from;          // decoded for display; empty when absent
    std::vector<std::string> to;
    std::vector<std::string> cc;
    std::string subject;
    std::optional<std::string> textBody;
    std::optional<std::string> htmlBody;
    std::vector<QMMailHeader> headers;  // in order of appearance
    std::vector<QMMailAttachment> attachments;
    std::string raw;             // the whole message as received
    std::int64_t sizeBytes = 0;  // bytes of `raw` as received

    bool operator==(const QMMailMessage&) const = default;

    const std::string& displayFrom() const { return from.empty() ? envelopeFrom : from; }
    std::string displayTo() const {
        std::string out;
        for (std::size_t i = 0; i < to.size(); ++i) out += (i ? ", " : "") + to[i];
        return out;
    }
    bool hasAttachments() const { return !attachments.empty(); }
};

QM_JSON_FIELDS(QMMailHeader, QM_FIELD(QMMailHeader, name), QM_FIELD(QMMailHeader, value))
QM_JSON_FIELDS(QMMailAttachment, QM_FIELD(QMMailAttachment, id), QM_FIELD(QMMailAttachment, filename),
               QM_FIELD(QMMailAttachment, contentType), QM_FIELD(QMMailAttachment, data))
QM_JSON_FIELDS(QMMailMessage, QM_FIELD(QMMailMessage, id), QM_FIELD(QMMailMessage, receivedAt),
               QM_FIELD(QMMailMessage, envelopeFrom), QM_FIELD(QMMailMessage, from), QM_FIELD(QMMailMessage, to),
               QM_FIELD(QMMailMessage, cc), QM_FIELD(QMMailMessage, subject), QM_FIELD(QMMailMessage, textBody),
               QM_FIELD(QMMailMessage, htmlBody), QM_FIELD(QMMailMessage, headers),
               QM_FIELD(QMMailMessage, attachments), QM_FIELD(QMMailMessage, raw),
               QM_FIELD(QMMailMessage, sizeBytes))
