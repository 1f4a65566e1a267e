/*
 * Turns the bytes of an SMTP connection into replies, using one buffer and a mode that says
 * whether the next bytes are command lines or message data. receive() appends to the buffer and
 * then consumes a line or a message per turn until a step cannot go on. A DATA line switches to
 * data mode and the dot line switches back, so commands, a message and further commands may share
 * one read. The steps share start_ and scanFrom_, offsets into the buffer that receive() shifts
 * back after erasing what was consumed.
 */
#include "Services/Mail/QMSMTPDialogue.hpp"

#include "Core/Text/QMLossyUTF8.hpp"

#include <algorithm>

namespace {

constexpr std::string_view kCRLF = "\r\n";
constexpr std::string_view kDotLine = "\r\n.\r\n";

void reply(std::string& replies, std::string_view text) {
    replies.append(text);
    replies.append(kCRLF);
}

std::string uppercased(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string_view trimSpacesAndTabs(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

QMSMTPDialogue::QMSMTPDialogue(Limits limits, Deliver deliver) : limits_(limits), deliver_(std::move(deliver)) {}

std::string QMSMTPDialogue::greeting() { return "220 Quillmere ESMTP ready\r\n"; }

std::string QMSMTPDialogue::receive(std::string_view bytes) {
    std::string replies;
    buffer_.append(bytes);
    // A step that returns true has consumed at least two bytes, so the loop comes to an end.
    for (;;) {
        // Lines behind a QUIT that already arrived are still answered.
        const bool progressed = mode_ == Mode::data ? consumeData(replies) : consumeLine(replies);
        if (!progressed) break;
    }
    // Consumed bytes leave the buffer once per read, not once per line.
    buffer_.erase(0, start_);
    // Shifted by the same count as the bytes just erased, so this must run before start_ is reset;
    // the min keeps the unsigned value from wrapping.
    scanFrom_ -= std::min(scanFrom_, start_);
    start_ = 0;
    return replies;
}

bool QMSMTPDialogue::consumeData(std::string& replies) {
    const std::string_view pending = std::string_view(buffer_).substr(start_);
    std::size_t end = std::string_view::npos;  // where the data end (the dot line's CR LF, or its dot)
    std::size_t after = 0;                     // bytes of the dot line
    // An empty message has its dot line first, and the CR LF before that dot went with the DATA
    // line, so kDotLine cannot match it. While discarding, start_ may lie in the middle of a line,
    // where a leading dot proves nothing.
    if (!discarding_ && pending.starts_with(".\r\n")) {
        end = start_;
        after = 3;
    } else if (!discarding_ && pending.size() < 3 && std::string_view(".\r\n").starts_with(pending)) {
        return false;  // may still become a dot line at the very start
    } else {
        end = buffer_.find(kDotLine, std::max(start_, scanFrom_));
        after = kDotLine.size();
    }
    // The dot line is five bytes long, so up to four of them may already stand at the end of the
    // buffer. With a bound of 10, 14 pending bytes are still kept and the 15th starts the
    // discarding.
    if (end == std::string::npos) {
        // Look again only at what may begin a dot line.
        scanFrom_ = buffer_.size() >= 4 ? std::max(start_, buffer_.size() - 4) : start_;
        // The last four bytes may begin the dot line: only what comes before
        // them is surely message data.
        if (!discarding_ && buffer_.size() - start_ > limits_.maxMessageBytes + 4) discarding_ = true;
        if (discarding_ && buffer_.size() - start_ > 4) {
            buffer_.erase(start_, buffer_.size() - start_ - 4);
            scanFrom_ = start_;
        }
        return false;
    }
    // The CR LF before the dot is left out of the data: "Hi", CR LF, ".", CR LF gives "Hi" and
    // consumes seven bytes. The view stays valid because the buffer is not changed before
    // receive() erases the consumed bytes.
    const std::string_view data = std::string_view(buffer_).substr(start_, end - start_);
    start_ = end + after;
    scanFrom_ = start_;
    mode_ = Mode::command;
    // The size is tested here too, because a message that arrives whole with its dot line never
    // sets discarding_.
    if (discarding_ || data.size() > limits_.maxMessageBytes) {
        discarding_ = false;
        reply(replies, "552 5.3.4 Message too big");
    } else {
        completeMessage(data, replies);
    }
    return true;
}

bool QMSMTPDialogue::consumeLine(std::string& replies) {
    const std::size_t end = buffer_.find(kCRLF, std::max(start_, scanFrom_));
    // Without its end, a line may hold one byte more: the CR of its CR LF.
    if (end == std::string::npos ? buffer_.size() - start_ > limits_.maxLineBytes + 1 : end - start_ > limits_.maxLineBytes) {
        reply(replies, "500 5.5.2 Line too long");
        shouldClose_ = true;
        // Commands buffered behind the long line are dropped unanswered, and both offsets must go
        // back to 0 with the emptied buffer.
        buffer_.clear();
        start_ = scanFrom_ = 0;
        return false;
    }
    if (end == std::string::npos) {
        // The last byte may be a CR whose LF comes with the next read, so the search resumes on
        // it.
        scanFrom_ = buffer_.size() > start_ ? buffer_.size() - 1 : start_;
        return false;
    }
    const std::string line = qm::decodeUTF8Lossy(std::string_view(buffer_).substr(start_, end - start_));
    start_ = end + kCRLF.size();
    scanFrom_ = start_;
    handleLine(line, replies);
    return true;
}

void QMSMTPDialogue::handleLine(const std::string& line, std::string& replies) {
    // A pending AUTH step takes the next line whole, before commands are matched: even "NOOP"
    // would count as the awaited answer. LOGIN takes two such lines, PLAIN one.
    if (authStep_ == AuthStep::loginUser) {
        authStep_ = AuthStep::loginPass;
        reply(replies, "334 UGFzc3dvcmQ6");
        return;
    }
    if (authStep_ == AuthStep::plain || authStep_ == AuthStep::loginPass) {
        authStep_ = AuthStep::none;
        reply(replies, "235 2.7.0 Authentication successful");
        return;
    }
    // Commands are matched on this copy; line keeps its own letter case because the sender's
    // address is cut from it.
    const std::string upper = uppercased(line);
    if (upper.starts_with("EHLO")) {
        reply(replies, "250-Quillmere\r\n250-PIPELINING\r\n250-8BITMIME\r\n250-SMTPUTF8\r\n250 AUTH PLAIN LOGIN");
    } else if (upper.starts_with("HELO")) {
        reply(replies, "250 Quillmere");
    } else if (upper.starts_with("MAIL FROM")) {
        // Kept after a message completes, until another MAIL FROM replaces it or RSET clears it.
        envelopeFrom_ = extractAddress(line);
        reply(replies, "250 2.1.0 Ok");
    } else if (upper.starts_with("RCPT TO")) {
        reply(replies, "250 2.1.5 Ok");
    } else if (upper.starts_with("DATA")) {
        // Takes effect on the next turn of the loop in receive(): bytes behind this line, even
        // from the same read, are message data.
        mode_ = Mode::data;
        reply(replies, "354 End data with <CR><LF>.<CR><LF>");
    } else if (upper.starts_with("AUTH")) {
        handleAuth(line, upper, replies);
    } else if (upper.starts_with("RSET")) {
        envelopeFrom_.clear();
        mode_ = Mode::command;
        reply(replies, "250 2.0.0 Ok");
    } else if (upper.starts_with("NOOP")) {
        reply(replies, "250 2.0.0 Ok");
    } else if (upper.starts_with("QUIT")) {
        shouldClose_ = true;
        reply(replies, "221 2.0.0 Bye");
    } else if (upper.starts_with("STARTTLS")) {
        reply(replies, "502 5.5.1 STARTTLS not supported");
    } else {
        reply(replies, "250 2.0.0 Ok");
    }
}

void QMSMTPDialogue::handleAuth(const std::string& line, const std::string& upper, std::string& replies) {
    if (upper.starts_with("AUTH LOGIN")) {
        authStep_ = AuthStep::loginUser;
        reply(replies, "334 VXNlcm5hbWU6");
    } else if (upper.starts_with("AUTH PLAIN")) {
        // Upper-casing keeps the length, so line also has the 10 bytes of "AUTH PLAIN". With
        // nothing but blanks behind them, the next line is awaited as the answer; otherwise the
        // reply follows at once.
        if (trimSpacesAndTabs(std::string_view(line).substr(10)).empty()) {
            authStep_ = AuthStep::plain;
            reply(replies, "334 ");
        } else {
            reply(replies, "235 2.7.0 Authentication successful");
        }
    } else {
        reply(replies, "235 2.7.0 Authentication successful");
    }
}

void QMSMTPDialogue::completeMessage(std::string_view data, std::string& replies) {
    // Kept as received: an 8-bit body is in the charset its part declares.
    std::string raw = unstuffDotStuffing(data);
    if (raw.size() > limits_.maxMessageBytes) {
        reply(replies, "552 5.3.4 Message too big");
        return;
    }
    // The reply waits for the result of deliver_, so a slow one holds up the dialogue. Without a
    // deliver_, the message is acknowledged and goes nowhere.
    if (deliver_ && !deliver_(std::move(raw), envelopeFrom_)) {
        reply(replies, "452 4.3.1 Insufficient system storage");
        return;
    }
    reply(replies, "250 2.0.0 Ok: queued");
}

std::string QMSMTPDialogue::extractAddress(std::string_view line) {
    const auto open = line.find('<');
    const auto close = line.find('>');
    // "MAIL FROM:<x> SIZE=9" gives "x", and the empty sender "<>" gives an empty string.
    if (open != std::string_view::npos && close != std::string_view::npos && open < close)
        return std::string(line.substr(open + 1, close - open - 1));
    if (const auto colon = line.find(':'); colon != std::string_view::npos)
        return std::string(trimSpacesAndTabs(line.substr(colon + 1)));
    return {};
}

std::string QMSMTPDialogue::unstuffDotStuffing(std::string_view data) {
    std::string out;
    out.reserve(data.size());
    std::size_t pos = 0;
    // Data that end in CR LF bring pos to data.size(); that last turn finds no CR LF, appends
    // nothing and leaves the loop.
    while (pos <= data.size()) {
        // One dot goes, and the search starts behind it: "..a", CR LF, ".b" becomes ".a", CR LF,
        // "b".
        if (pos < data.size() && data[pos] == '.') ++pos;
        const auto end = data.find(kCRLF, pos);
        if (end == std::string_view::npos) {
            out.append(data.substr(pos));
            break;
        }
        out.append(data.substr(pos, end + kCRLF.size() - pos));
        pos = end + kCRLF.size();
    }
    return out;
}
