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

#include "Models/QMMailMessage.hpp"
#include "Protocol/QMDaemonFraming.hpp"

#include <cstddef>

namespace qm::mail {

// The bytes of its own JSON a message may take in one frame (the rest is the
// envelope around it).
inline constexpr std::size_t frameRoom = qm::frame::maxFrameBytes - 64 * 1024;

QMMailMessage summary(const QMMailMessage& message);

// The message as whole as `room` bytes of JSON carry it: whole; else without
// its raw source; else also without the bytes of its attachments; else its
// summary.
QMMailMessage fitted(const QMMailMessage& message, std::size_t room = frameRoom);

// True for a message that left something out (see above).
inline bool isPartial(const QMMailMessage& message) { return message.raw.empty() && message.sizeBytes != 0; }

}  // namespace qm::mail
