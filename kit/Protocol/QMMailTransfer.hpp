#pragma once

// Caught mail on the socket, where one frame holds at most 4 MiB of JSON. A
// mailbox of 500 messages is far larger than that, so lists of messages (the
// `mail` result of listMail, deleteMail and clearMail, and the mailChanged
// event) carry summaries; one message is fetched with getMail, and a
// mailReceived event carries its message whole when that fits in a frame.
//
// A summary is the message without its raw source, its bodies, its header
// list and the bytes of its attachments (their ids, names and types stay);
// `sizeBytes` stays the size of the whole message. A message whose `raw` is
// empty while its `sizeBytes` is not 0 is partial: getMail gives the rest.
//
// A summary also fits its share of a frame, so that a list of a whole
// mailbox always passes: a message with more addresses or attachments than
// that share holds keeps the first ones that fit, and texts longer than its
// share are cut (at a character's start). getMail's last resort keeps as many
// as the whole frame holds.

#include "Models/QMMailMessage.hpp"
#include "Protocol/QMDaemonFraming.hpp"

#include <cstddef>

namespace qm::mail {

// The bytes of its own JSON a message may take in one frame (the rest is the
// envelope around it).
inline constexpr std::size_t frameRoom = qm::frame::maxFrameBytes - 64 * 1024;
// The most messages a mailbox keeps (the mail store holds no more), and the
// bytes of JSON each one's summary may take in a list of them.
inline constexpr std::size_t mailboxMessagesAtMost = 500;
inline constexpr std::size_t summaryRoom = frameRoom / mailboxMessagesAtMost;

QMMailMessage summary(const QMMailMessage& message);
// The summary cut to `room` bytes of JSON.
QMMailMessage summaryWithin(const QMMailMessage& message, std::size_t room);

// The message as whole as `room` bytes of JSON carry it: whole; else without
// its raw source; else also without the bytes of its attachments; else its
// summary, as much of it as the room (or, when that is less, a list's share
// of a frame) holds.
QMMailMessage fitted(const QMMailMessage& message, std::size_t room = frameRoom);
// The same, taking the message over (no copy of one that fits whole).
QMMailMessage fitted(QMMailMessage&& message, std::size_t room = frameRoom);

// True for a message that left something out (see above).
inline bool isPartial(const QMMailMessage& message) { return message.raw.empty() && message.sizeBytes != 0; }

}  // namespace qm::mail
