/*
 * Feeds bytes to a QMSMTPDialogue without a socket and checks the exact reply text, the messages
 * it hands over and when it asks to be closed. Harness joins the two directions: calling it passes
 * bytes in and returns the replies they caused, while the callback given to the dialogue records
 * each finished message and answers whether it was accepted. State carries over between calls on
 * one Harness, so the order of the lines within a test matters, and a case that needs a fresh
 * session builds a new Harness.
 */
#include "Services/Mail/QMSMTPDialogue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

struct Caught {
    std::string raw;
    std::string envelopeFrom;
    bool operator==(const Caught&) const = default;
};

struct Harness {
    std::vector<Caught> caught;
    bool accept = true;
    // Declared last because its callback uses the two members above through `this`. For the same
    // reason a Harness must stay where it was built: a copy's callback would still write into the
    // original.
    QMSMTPDialogue dialogue;

    explicit Harness(QMSMTPDialogue::Limits limits = {})
        : dialogue(limits, [this](std::string raw, std::string from) {
              caught.push_back({std::move(raw), std::move(from)});
              return accept;
          }) {}

    // An empty result means the bytes completed nothing that calls for a reply, which is how the
    // split-read tests see that the dialogue is still waiting.
    std::string operator()(std::string_view bytes) { return dialogue.receive(bytes); }
};

}  // namespace

TEST(QMSMTPDialogue, ExactReplies) {
    EXPECT_EQ(QMSMTPDialogue::greeting(), "220 Quillmere ESMTP ready\r\n");
    Harness h;
    // One session, in order. A bare AUTH PLAIN takes the next line as its answer, so that QUIT
    // does not quit. AUTH LOGIN asks twice, even with an argument on its line. Unknown or empty
    // lines get the general 250, and DATAX is taken as DATA.
    const std::vector<std::pair<std::string, std::string>> exchange = {
        {"EHLO client.test\r\n",
         "250-Quillmere\r\n250-PIPELINING\r\n250-8BITMIME\r\n250-SMTPUTF8\r\n250 AUTH PLAIN LOGIN\r\n"},
        {"helo x\r\n", "250 Quillmere\r\n"},
        {"MAIL FROM:<a@b.test> SIZE=100\r\n", "250 2.1.0 Ok\r\n"},
        {"RCPT TO:<c@d.test>\r\n", "250 2.1.5 Ok\r\n"},
        {"STARTTLS\r\n", "502 5.5.1 STARTTLS not supported\r\n"},
        {"AUTH PLAIN AGFiAGM=\r\n", "235 2.7.0 Authentication successful\r\n"},
        {"AUTH PLAIN\r\n", "334 \r\n"},
        {"QUIT\r\n", "235 2.7.0 Authentication successful\r\n"},  // any line answers the prompt
        {"AUTH LOGIN dXNlcg==\r\n", "334 VXNlcm5hbWU6\r\n"},
        {"anything\r\n", "334 UGFzc3dvcmQ6\r\n"},
        {"secret\r\n", "235 2.7.0 Authentication successful\r\n"},
        {"AUTH CRAM-MD5\r\n", "235 2.7.0 Authentication successful\r\n"},
        {"AUTH\r\n", "235 2.7.0 Authentication successful\r\n"},
        {"NOOP\r\n", "250 2.0.0 Ok\r\n"},
        {"RSET\r\n", "250 2.0.0 Ok\r\n"},
        {"VRFY x\r\n", "250 2.0.0 Ok\r\n"},
        {"MAIL\r\n", "250 2.0.0 Ok\r\n"},
        {"\r\n", "250 2.0.0 Ok\r\n"},
        {"DATAX\r\n", "354 End data with <CR><LF>.<CR><LF>\r\n"},
        {".\r\n", "250 2.0.0 Ok: queued\r\n"},
    };
    for (const auto& [line, replies] : exchange) EXPECT_EQ(h(line), replies) << line;
    // Still open, since the QUIT in the table was used up as an AUTH answer.
    EXPECT_FALSE(h.dialogue.shouldClose());
    EXPECT_EQ(h("QUIT\r\nNOOP\r\n"), "221 2.0.0 Bye\r\n250 2.0.0 Ok\r\n");  // lines behind QUIT still answered
    EXPECT_TRUE(h.dialogue.shouldClose());
    // The message of the bare dot line is empty and has no sender after RSET.
    ASSERT_EQ(h.caught.size(), 1u);
    EXPECT_EQ(h.caught[0], (Caught{"", ""}));
}

TEST(QMSMTPDialogue, PipeliningAndDataInTheSameWrite) {
    Harness h;
    EXPECT_EQ(h("EHLO x\r\nMAIL FROM:<s@app.test>\r\nRCPT TO:<r@x.test>\r\nDATA\r\nSubject: Hi\r\n\r\nBody\r\n.\r\nNOOP\r\n"),
              "250-Quillmere\r\n250-PIPELINING\r\n250-8BITMIME\r\n250-SMTPUTF8\r\n250 AUTH PLAIN LOGIN\r\n"
              "250 2.1.0 Ok\r\n250 2.1.5 Ok\r\n354 End data with <CR><LF>.<CR><LF>\r\n250 2.0.0 Ok: queued\r\n250 2.0.0 Ok\r\n");
    // A second message without MAIL FROM keeps the first one's sender.
    EXPECT_EQ(h("DATA\r\nSecond\r\n.\r\n"), "354 End data with <CR><LF>.<CR><LF>\r\n250 2.0.0 Ok: queued\r\n");
    ASSERT_EQ(h.caught.size(), 2u);
    // The CRLF before the dot line counts as part of the end mark, so the body ends at "Body".
    EXPECT_EQ(h.caught[0], (Caught{"Subject: Hi\r\n\r\nBody", "s@app.test"}));
    EXPECT_EQ(h.caught[1], (Caught{"Second", "s@app.test"}));
}

TEST(QMSMTPDialogue, OnlyCRLFEndsALineAndSplitReads) {
    Harness h;
    EXPECT_EQ(h("NOOP\n"), "");
    EXPECT_EQ(h("HELO\r"), "");
    // The CR came in the read before. A single reply shows that the bare LF after NOOP did not
    // split the line in two.
    EXPECT_EQ(h("\n"), "250 2.0.0 Ok\r\n");  // one line: "NOOP\nHELO"

    // The dot line may arrive a byte at a time, also at the very start.
    EXPECT_EQ(h("DATA\r\n"), "354 End data with <CR><LF>.<CR><LF>\r\n");
    for (char c : std::string("line\r\n.\r"))
        EXPECT_EQ(h(std::string(1, c)), "");
    EXPECT_EQ(h("\n"), "250 2.0.0 Ok: queued\r\n");
    // The dot comes right behind the DATA line, so the end mark has to be recognised without any
    // message line before it.
    EXPECT_EQ(h("DATA\r\n."), "354 End data with <CR><LF>.<CR><LF>\r\n");
    EXPECT_EQ(h("\r"), "");
    EXPECT_EQ(h("\n"), "250 2.0.0 Ok: queued\r\n");
    ASSERT_EQ(h.caught.size(), 2u);
    EXPECT_EQ(h.caught[0].raw, "line");
    EXPECT_EQ(h.caught[1].raw, "");
}

TEST(QMSMTPDialogue, DotUnstuffingKeepsEveryOtherByte) {
    Harness h;
    // One leading dot is dropped per line: "..x" gives ".x", ".." gives "." and does not end the
    // message, and ".\xFF" gives "\xFF". The dot inside "a.b" stays.
    h("DATA\r\n..x\r\n..\r\na.b\r\n.\xFF\r\n.\r\n");
    ASSERT_EQ(h.caught.size(), 1u);
    // 8-bit bytes are kept as they came, UTF-8 or not.
    EXPECT_EQ(h.caught[0].raw, ".x\r\n.\r\na.b\r\n\xFF");

    const std::vector<std::pair<std::string, std::string>> unstuff = {
        {"", ""}, {".", ""}, {"..", "."}, {"a\r\n.b", "a\r\nb"}, {"\r\n.", "\r\n"}, {"a.\r\n..\r\n", "a.\r\n.\r\n"},
    };
    for (const auto& [in, out] : unstuff) EXPECT_EQ(QMSMTPDialogue::unstuffDotStuffing(in), out) << in;
}

TEST(QMSMTPDialogue, EnvelopeSender) {
    // With angle brackets the address is what stands between them. Without them it is everything
    // after the colon, trimmed, so SIZE=12 stays in. Brackets in the wrong order or a missing
    // colon give an empty sender.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"MAIL FROM:<>", ""},
        {"MAIL FROM:<a@b.test> SIZE=12", "a@b.test"},
        {"MAIL FROM: a@b.test SIZE=12 ", "a@b.test SIZE=12"},
        {"MAIL FROM>x<", ""},
        {"MAIL FROM", ""},
        {"mail from:<Case@Kept.test>", "Case@Kept.test"},
    };
    for (const auto& [line, address] : cases) EXPECT_EQ(QMSMTPDialogue::extractAddress(line), address) << line;
}

TEST(QMSMTPDialogue, Bounds) {
    // Lines may have 16 bytes and messages 32. Sixteen bytes and a CR are not yet too long,
    // because the CR may be half of the line end; the next x makes it part of the line.
    Harness h({16, 32});
    // A line over the bound, complete or not, closes the session.
    EXPECT_EQ(h(std::string(16, 'x') + "\r"), "");
    EXPECT_EQ(h("x"), "500 5.5.2 Line too long\r\n");
    EXPECT_TRUE(h.dialogue.shouldClose());

    Harness complete({16, 32});
    EXPECT_EQ(complete(std::string(17, 'x') + "\r\n"), "500 5.5.2 Line too long\r\n");
    Harness exact({16, 32});
    EXPECT_EQ(exact(std::string(16, 'x') + "\r"), "");
    EXPECT_EQ(exact("\n"), "250 2.0.0 Ok\r\n");

    // A message over the bound is read to its end, not kept, answered 552; the
    // session goes on.
    Harness big({16, 32});
    EXPECT_EQ(big("DATA\r\n"), "354 End data with <CR><LF>.<CR><LF>\r\n");
    // 100 lines of 12 bytes are 1200 against a bound of 32, yet nothing is answered before the dot
    // line, as a client in DATA expects no reply until then.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(big("0123456789\r\n"), "");
    EXPECT_EQ(big(".\r\nNOOP\r\n"), "552 5.3.4 Message too big\r\n250 2.0.0 Ok\r\n");
    EXPECT_TRUE(big.caught.empty());
    EXPECT_EQ(big("DATA\r\nsmall\r\n.\r\n"), "354 End data with <CR><LF>.<CR><LF>\r\n250 2.0.0 Ok: queued\r\n");
    EXPECT_EQ(big.caught.size(), 1u);

    // A message of exactly the bound whose dot line arrives in two reads is kept.
    Harness edge({16, 32});
    edge("DATA\r\n");
    // 35 bytes are waiting here, but the last three may be the start of the end mark and must not
    // count against the 32.
    EXPECT_EQ(edge(std::string(32, 'm') + "\r\n."), "");
    EXPECT_EQ(edge("\r\n"), "250 2.0.0 Ok: queued\r\n");
    ASSERT_EQ(edge.caught.size(), 1u);
    EXPECT_EQ(edge.caught[0].raw, std::string(32, 'm'));

    // A message that cannot be kept is a temporary failure.
    Harness full;
    // The callback now returns false, which turns the final 250 into a 452.
    full.accept = false;
    EXPECT_EQ(full("DATA\r\nx\r\n.\r\n"), "354 End data with <CR><LF>.<CR><LF>\r\n452 4.3.1 Insufficient system storage\r\n");
}
