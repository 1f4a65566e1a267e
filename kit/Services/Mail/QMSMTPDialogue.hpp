#pragma once

// The SMTP dialogue of one catcher connection, apart from the socket: bytes in,
// replies out. Every command is accepted in any order and any number of times;
// AUTH accepts whatever is sent; STARTTLS is the one command refused. Only
// CR LF ends a line. After DATA, the message runs to the line that holds a
// single "."; its dot-stuffing is removed and it is handed to `deliver`.
//
// Bounds: a command line longer than `maxLineBytes` is answered "500 5.5.2"
// and the connection is to be closed; a message over `maxMessageBytes` is read
// to its end without being kept and answered "552 5.3.4". Memory stays within
// about the larger of the two plus one read.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

class QMSMTPDialogue {
public:
    struct Limits {
        std::size_t maxLineBytes = 1024 * 1024;
        std::size_t maxMessageBytes = 50 * 1024 * 1024;
    };
    // Takes one message (raw text, envelope sender); false when it could not be
    // kept, which is answered with a temporary failure.
    using Deliver = std::function<bool(std::string raw, std::string envelopeFrom)>;

    QMSMTPDialogue(Limits limits, Deliver deliver);

    // The greeting sent when a connection opens.
    static std::string greeting();

    // Takes bytes as they arrive and answers the replies they produce, in
    // order, each ending in CR LF (empty when nothing is complete yet).
    std::string receive(std::string_view bytes);
    // True once the connection is to be closed after the replies are sent
    // (QUIT, or a line over the bound).
    bool shouldClose() const { return shouldClose_; }
    bool isInData() const { return mode_ == Mode::data; }

    // The address of a MAIL FROM line: between the first "<" and the first
    // ">" after it; else everything after the first ":", trimmed; else "".
    static std::string extractAddress(std::string_view line);
    // Removes one leading "." from every line of message data.
    static std::string unstuffDotStuffing(std::string_view data);

private:
    enum class Mode { command, data };
    enum class AuthStep { none, plain, loginUser, loginPass };

    bool consumeData(std::string& replies);
    bool consumeLine(std::string& replies);
    void handleLine(const std::string& line, std::string& replies);
    void handleAuth(const std::string& line, const std::string& upper, std::string& replies);
    void completeMessage(std::string_view data, std::string& replies);

    Limits limits_;
    Deliver deliver_;
    Mode mode_ = Mode::command;
    AuthStep authStep_ = AuthStep::none;
    std::string buffer_;
    std::size_t start_ = 0;     // bytes of buffer_ already consumed
    std::size_t scanFrom_ = 0;  // where the search for the line end or dot line goes on
    bool discarding_ = false;   // the message passed its bound; its data are dropped
    std::string envelopeFrom_;
    bool shouldClose_ = false;
};
