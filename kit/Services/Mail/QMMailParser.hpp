#pragma once

// Turns the raw text of one caught message into a QMMailMessage: the header
// list, sender and recipients, the subject with encoded words decoded, the
// first plain-text body, the first HTML body, the attachments, the date and
// the size.
//
// The parser never fails: malformed input gives a best-effort record with
// fixed fallbacks. Its work is bounded on hostile input: every decode is
// linear in its input, and multipart parts nested deeper than
// `maxMultipartDepth` are taken as opaque leaf parts.

#include "Core/QMDate.hpp"
#include "Models/QMMailMessage.hpp"
#include "Protocol/QMMailTransfer.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct QMMailParser {
    // A Content-Type (or Content-Disposition) value: the lower-cased type and
    // its parameters, keyed by lower-cased name.
    struct ContentType {
        std::string mime;
        std::map<std::string, std::string> params;
        bool operator==(const ContentType&) const = default;
    };

    // Multipart levels below the message that are split into their parts;
    // a multipart part deeper than this is handled like any other leaf part.
    static constexpr int maxMultipartDepth = 32;
    // Attachments a list entry names at most: more than a summary's share
    // of a frame holds (an attachment's JSON takes over 32 bytes), so the
    // summary of an entry is the summary of the whole message, and a mail
    // of hundreds of thousands of parts is not read to its end for a list.
    static constexpr std::size_t listEntryAttachmentsAtMost = qm::mail::summaryRoom / 32;

    // The record of one message. `raw` is the message text (CR LF or LF line
    // ends); the id is new on every call; `receivedAt` is used when the
    // message has no readable Date header.
    static QMMailMessage parse(const std::string& raw, const std::string& envelopeFrom, QMDate receivedAt);
    // The same, taking over the text as the message's `raw`.
    static QMMailMessage parse(std::string&& raw, const std::string& envelopeFrom, QMDate receivedAt);
    // The same, for a message whose id is known already.
    static QMMailMessage parse(std::string&& raw, const std::string& envelopeFrom, QMDate receivedAt, const QMUUID& id);
    // The fields a mailbox list shows, as parse() gives them: id, date,
    // envelope sender, sender, recipients, subject, size and the attachments'
    // names and types (the first `listEntryAttachmentsAtMost` of them).
    // Bodies, header list, raw text and the attachments' bytes stay empty and
    // are not decoded.
    static QMMailMessage parseListEntry(const std::string& raw, const std::string& envelopeFrom, QMDate receivedAt);

    // The head of a message or part: its lines up to the first empty one
    // (CR LF or LF alone), without the break of its last line; empty when the
    // text starts with its blank line, the whole text when it has none.
    static std::string_view head(std::string_view text);
    // The header fields of a head, folded lines joined with one space. A
    // value of 8-bit bytes that are not UTF-8 reads in the charset the head's
    // own Content-Type declares, else in `charset` (the message's), where that
    // charset reads the value's ASCII as ASCII; else as ISO 8859-1.
    static std::vector<QMMailHeader> parseHeaders(std::string_view head,
                                                  const std::optional<std::string>& charset = std::nullopt);
    // The value of the first field with that name, ignoring letter case.
    static std::optional<std::string> headerValue(std::string_view name, const std::vector<QMMailHeader>& headers);
    static ContentType parseContentType(std::string_view value);
    // RFC 2047 encoded words decoded; white space between adjacent words dropped.
    static std::string decodeEncodedWords(std::string_view text);
    // The bytes of a body for a lower-cased transfer encoding.
    static std::string decodeBody(std::string_view body, std::string_view transferEncoding);
    static std::string decodeQuotedPrintable(std::string_view text);
    // The bytes as UTF-8 text, read in the charset (UTF-8 when absent or
    // unknown); bytes invalid there are read as UTF-8, then as ISO 8859-1.
    static std::string decodeText(std::string_view bytes, const std::optional<std::string>& charset);
    // The message's bytes as UTF-8 text for showing: as they are when they
    // are UTF-8, else read in the charset the message declares (its own, or
    // its first part's), else as ISO 8859-1. No byte is replaced.
    static std::string rawText(std::string_view raw);
    // The message with `raw` as rawText gives it (its size stays the bytes'
    // count): the form that travels as text.
    static QMMailMessage withRawText(QMMailMessage message);
    // The first charset the message names in a Content-Type; none when it names none.
    static std::optional<std::string> declaredCharset(std::string_view raw);
    // The entries of an address header, display names kept.
    static std::vector<std::string> splitAddresses(const std::optional<std::string>& value);
    // "Tue, 1 Jul 2025 10:00:00 +0200" or "1 Jul 2025 10:00:00 +0200"; none
    // for anything else.
    static std::optional<QMDate> parseDate(const std::optional<std::string>& value);

    // A leaf part that names itself with a Content-ID, so that the message's
    // HTML can show it through a "cid:" address.
    struct ContentPart {
        std::string contentID;  // without the angle brackets
        std::string mime;       // lower-cased media type
        std::string bytes;      // the decoded content
        bool operator==(const ContentPart&) const = default;
    };
    // The parts of a message (its raw text) that carry a Content-ID, in order,
    // walked with the same limits as parse().
    static std::vector<ContentPart> contentParts(const std::string& raw);
};
