/*
 * Runs a real QMSMTPServer on a loopback port and talks to it through blocking sockets, and in one
 * test through curl. The fixture runs the io_context on its own thread, while the test thread
 * sends commands, compares replies and takes the caught messages from the server's stream with a
 * time limit. Bytes thus go from client to session to dialogue, and come back as a parsed
 * QMMailMessage, which the last two tests also save to a QMMailStore and load again. A server is
 * made first, started next, and only then is its bound port used for clients.
 */
#include "Protocol/QMMailTransfer.hpp"
#include "Services/Mail/QMMailParser.hpp"
#include "Services/Mail/QMMailStore.hpp"
#include "Services/Mail/QMSMTPServer.hpp"
#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

// A blocking SMTP client with a read time limit.
class Client {
public:
    explicit Client(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Five seconds without data end a read, so a reply that does not come fails the test
        // instead of hanging it.
        timeval limit{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A refused connection is only recorded, because one test expects it after the server has
        // stopped.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { close(); }
    bool connected() const { return connected_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        // Marks the socket as closed, so that the destructor does not close the same descriptor
        // number again after an explicit close().
        fd_ = -1;
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would
    // end the whole test process. ASSERT_EQ needs a function returning void, and on failure it
    // leaves only this one.
    void send(const std::string& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t)bytes.size()); }
    // Reads until `size` bytes came, the peer closed or the time limit passed.
    std::string read(std::size_t size) {
        std::string out;
        char buffer[4096];
        while (out.size() < size) {
            // Asks for no more than is still wanted, so bytes of a later reply stay in the socket
            // for the next read.
            auto n = ::recv(fd_, buffer, std::min(sizeof buffer, size - out.size()), 0);
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }
    // Only the length of `text` is used here and nothing is compared. Callers that care about the
    // content compare the result; the others just wait until that much has arrived.
    std::string expect(const std::string& text) { return read(text.size()); }
    // True when the peer closes the connection (after any bytes still coming).
    bool closedByPeer() {
        char buffer[256];
        for (;;) {
            auto n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n == 0) return true;
            // A timeout and a reset both end up here, so only an orderly close counts as closed.
            if (n < 0) return false;
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

const std::string kGreeting = "220 Quillmere ESMTP ready\r\n";

// Two threads share this fixture: thread_ runs the server's handlers and the test thread does the
// blocking calls. work_ keeps run() from returning while the context has nothing to do, such as
// before the first start.
class SMTPServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        thread_ = std::thread([this] { context_.run(); });
    }
    void TearDown() override {
        // The server is stopped while the context still runs, so its closing work can be carried
        // out. After that the work guard goes, stop() ends run() even if handlers are left, and
        // the thread is joined, since destroying a joinable std::thread terminates the process.
        if (server_) server_->stop();
        server_.reset();
        work_.reset();
        context_.stop();
        thread_.join();
    }
    std::shared_ptr<QMSMTPServer> make(QMSMTPServer::Options options = {}) {
        // Replaces the fixture's server, so a test that calls this twice should stop the earlier
        // one first. TearDown stops only the latest.
        server_ = QMSMTPServer::create(context_.get_executor(), qmtest::freeTCPPort(), options);
        return server_;
    }
    void start(std::optional<std::uint16_t> port = std::nullopt) {
        // Blocks until the coroutine has finished and rethrows what it threw. It must be called
        // from the test thread: on the context's own thread it would wait for work that only this
        // thread could do.
        boost::asio::co_spawn(context_, server_->start(port), boost::asio::use_future).get();
    }
    std::optional<QMMailMessage> nextMessage() { return server_->messages()->nextBlocking(5000ms); }
    // Sends one message on a new connection and answers what the stream yields.
    std::optional<QMMailMessage> roundTrip(const std::string& subject) {
        Client client(server_->boundPort());
        client.expect(kGreeting);
        // The empty line ends the headers and the dot line follows at once, so the message has a
        // subject and an empty body.
        client.send("DATA\r\nSubject: " + subject + "\r\n\r\n.\r\n");
        const std::string replies = "354 End data with <CR><LF>.<CR><LF>\r\n250 2.0.0 Ok: queued\r\n";
        // EXPECT and not ASSERT, because ASSERT returns without a value and this method has to
        // return one.
        EXPECT_EQ(client.expect(replies), replies);
        return nextMessage();
    }

    boost::asio::io_context context_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{context_.get_executor()};
    std::thread thread_;
    std::shared_ptr<QMSMTPServer> server_;
};

// A socket listening on 127.0.0.1 at `port`, as another program would hold it.
int holdPort(std::uint16_t port) {
    // The caller owns the returned descriptor and closes it; -1 means that the port could not be
    // taken.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

TEST_F(SMTPServerTest, DialogueOverTCPWithPipelinedData) {
    auto server = make();
    EXPECT_FALSE(server->isRunning());
    // Before a start there is no bound port yet, and boundPort() answers the preferred one.
    EXPECT_EQ(server->boundPort(), server->preferredPort());
    start();
    ASSERT_TRUE(server->isRunning());

    Client client(server->boundPort());
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.expect(kGreeting), kGreeting);
    // Sent in one write, although a strict client would wait for the 354 before the message. The
    // doubled dot before "dot" is stuffing and has to be gone from the raw message.
    client.send("EHLO me\r\nMAIL FROM:<app@shop.test>\r\nRCPT TO:<u@example.com>\r\nDATA\r\nSubject: One\r\n\r\n..dot\r\n.\r\n");
    const std::string replies =
        "250-Quillmere\r\n250-PIPELINING\r\n250-8BITMIME\r\n250-SMTPUTF8\r\n250 AUTH PLAIN LOGIN\r\n250 2.1.0 Ok\r\n"
        "250 2.1.5 Ok\r\n354 End data with <CR><LF>.<CR><LF>\r\n250 2.0.0 Ok: queued\r\n";
    EXPECT_EQ(client.expect(replies), replies);
    // No MAIL FROM here, so the second message keeps the sender of the first. QUIT follows in the
    // same write, and its 221 must still arrive before the connection closes.
    client.send("DATA\r\nSubject: Two\r\n\r\nx\r\n.\r\nQUIT\r\n");
    const std::string more = "354 End data with <CR><LF>.<CR><LF>\r\n250 2.0.0 Ok: queued\r\n221 2.0.0 Bye\r\n";
    EXPECT_EQ(client.expect(more), more);
    EXPECT_TRUE(client.closedByPeer());

    auto first = nextMessage();
    auto second = nextMessage();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->subject, "One");
    EXPECT_EQ(first->raw, "Subject: One\r\n\r\n.dot");
    EXPECT_EQ(first->envelopeFrom, "app@shop.test");
    EXPECT_EQ(second->subject, "Two");
    EXPECT_EQ(second->envelopeFrom, "app@shop.test");
}

// Pipelined commands whose replies are far more than the socket takes at once
// (the client's receive window is kept small and it reads late): every reply
// arrives, in order, and the messages between the commands are all kept.
TEST_F(SMTPServerTest, RepliesLargerThanTheSocketTakesArriveWholeAndInOrder) {
    auto server = make();
    start();
    // A plain socket instead of Client, because the small receive buffer has to be set before
    // connect() to shape the window that TCP offers.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server->boundPort());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    constexpr int kRounds = 4;
    constexpr int kNoops = 100000;
    // Four rounds of 100000 NOOPs make about 2.4 MB of commands (6 bytes each) and 5.6 MB of
    // replies (14 bytes each), far beyond the small receive buffer. The DATA in each round checks
    // that a message amid the waiting replies is not lost.
    std::string commands;
    std::string expected = kGreeting;
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kNoops; ++i) commands += "NOOP\r\n";
        commands += "DATA\r\nSubject: " + std::to_string(round) + "\r\n\r\nbody\r\n.\r\n";
        for (int i = 0; i < kNoops; ++i) expected += "250 2.0.0 Ok\r\n";
        expected += "354 End data with <CR><LF>.<CR><LF>\r\n250 2.0.0 Ok: queued\r\n";
    }
    commands += "QUIT\r\n";
    expected += "221 2.0.0 Bye\r\n";
    // Sent beside the reads: the server stops reading while its replies wait.
    std::thread sender([&] {
        // send() may take less than it was given, so `at` moves on by what was really taken. If
        // this ran on the reading thread, both sides could block for good, each waiting for the
        // other to read.
        for (std::size_t at = 0; at < commands.size();) {
            const auto n = ::send(fd, commands.data() + at, std::min<std::size_t>(8192, commands.size() - at), MSG_NOSIGNAL);
            if (n <= 0) return;
            at += static_cast<std::size_t>(n);
        }
    });
    // Replies pile up unread for a while first.
    std::this_thread::sleep_for(300ms);
    std::string replies;
    char buffer[1024];
    // Ends when the server closes after QUIT, or after 10 seconds of silence. In the second case
    // the missing bytes show up in the size check.
    for (;;) {
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        replies.append(buffer, static_cast<std::size_t>(n));
    }
    // Joined before the socket is closed, so the sender cannot write to a descriptor that is gone.
    sender.join();
    ::close(fd);
    EXPECT_EQ(replies.size(), expected.size());
    // EXPECT_TRUE on the comparison, and not EXPECT_EQ, keeps a failure from printing megabytes of
    // text.
    EXPECT_TRUE(replies == expected);
    for (int round = 0; round < kRounds; ++round) {
        auto message = nextMessage();
        ASSERT_TRUE(message) << round;
        EXPECT_EQ(message->subject, std::to_string(round));
    }
}

TEST_F(SMTPServerTest, DisconnectInTheMiddleOfDataKeepsNothing) {
    auto server = make();
    start();
    {
        Client client(server->boundPort());
        client.expect(kGreeting);
        client.send("DATA\r\nSubject: lost\r\n\r\nhalf a message\r\n");
        // Waits for the 354, so the server has certainly entered DATA before the client goes out
        // of scope and disconnects.
        client.expect("354 End data with <CR><LF>.<CR><LF>\r\n");
    }
    // The stream yields messages in order. If the half message had been kept, it would come out
    // here in place of "kept".
    auto message = roundTrip("kept");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->subject, "kept");
    EXPECT_EQ(server->messages()->pending(), 0u);
}

TEST_F(SMTPServerTest, AMessageTheKeeperCannotKeepIsRefusedForNowAndNotHandedOn) {
    auto server = make();
    std::vector<QMMailMessage> kept;
    bool diskFull = true;
    // The keeper decides before the reply is sent: false becomes a 452 and keeps the message out
    // of the stream. The test changes diskFull only between two exchanges, when no message is on
    // its way.
    server->setKeeper([&](const QMMailMessage& message) {
        if (diskFull) return false;
        kept.push_back(message);
        return true;
    });
    start();
    Client client(server->boundPort());
    client.expect(kGreeting);
    client.send("DATA\r\nSubject: refused\r\n\r\n.\r\n");
    const std::string refused = "354 End data with <CR><LF>.<CR><LF>\r\n452 4.3.1 Insufficient system storage\r\n";
    EXPECT_EQ(client.expect(refused), refused);
    EXPECT_FALSE(server->messages()->nextBlocking(300ms));

    // Once it keeps again, the message kept is the one handed on.
    diskFull = false;
    // Sent on the same connection, which shows that a refusal does not end the session.
    client.send("DATA\r\nSubject: kept\r\n\r\n.\r\n");
    const std::string queued = "354 End data with <CR><LF>.<CR><LF>\r\n250 2.0.0 Ok: queued\r\n";
    EXPECT_EQ(client.expect(queued), queued);
    auto message = nextMessage();
    ASSERT_TRUE(message);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(*message, kept[0]);
    EXPECT_EQ(message->subject, "kept");
}

TEST_F(SMTPServerTest, PortInUseMovesToTheNextPort) {
    const std::uint16_t port = qmtest::freeTCPPort();
    const int held = holdPort(port);
    ASSERT_GE(held, 0);
    // Both ways past a busy port are tried: probing before the bind, and binding straight away.
    // Each has to end on a port above the held one.
    for (bool probeFirst : {true, false}) {
        QMSMTPServer::Options options;
        options.probeFirst = probeFirst;  // off: the bind itself meets the port in use and retries
        auto server = make(options);
        start(port);
        EXPECT_TRUE(server->isRunning()) << probeFirst;
        EXPECT_GT(server->boundPort(), port) << probeFirst;
        Client client(server->boundPort());
        EXPECT_EQ(client.expect(kGreeting), kGreeting);
        // Stopped here because the next round's make() replaces the fixture's pointer, and
        // TearDown would no longer reach this server.
        server->stop();
        EXPECT_FALSE(server->isRunning());
    }
    ::close(held);
}

TEST_F(SMTPServerTest, StopClosesConnectionsAndTheStreamOutlivesIt) {
    auto server = make();
    start();
    const auto port = server->boundPort();
    start(port + 1);  // running: nothing changes
    EXPECT_EQ(server->boundPort(), port);

    Client open(port);
    open.expect(kGreeting);
    // Leaves the session in the middle of a message, so stop() has to close a connection that is
    // still waiting for input.
    open.send("DATA\r\npartial\r\n");
    open.expect("354 End data with <CR><LF>.<CR><LF>\r\n");
    server->stop();
    EXPECT_TRUE(open.closedByPeer());
    // The temporary client tries the old port, and the refusal shows that the listener is closed
    // too, not only the open sessions.
    EXPECT_FALSE(Client(port).connected());

    // A reader that went away: messages wait; after a new start they reach the same stream.
    start();
    ASSERT_TRUE(server->isRunning());
    // roundTrip() asks for the bound port again, so it works whichever port the second start took.
    auto message = roundTrip("after restart");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->subject, "after restart");
}

TEST_F(SMTPServerTest, SessionLimitAndIdleTimeout) {
    QMSMTPServer::Options options;
    options.maxSessions = 2;
    options.idleTimeout = 300ms;
    auto server = make(options);
    start();
    Client a(server->boundPort()), b(server->boundPort());
    // Both greetings are read before the third client connects, so the two places are surely taken
    // by then.
    a.expect(kGreeting);
    b.expect(kGreeting);
    Client c(server->boundPort());
    const std::string busy = "421 4.3.2 Too many connections, try again later\r\n";
    EXPECT_EQ(c.expect(busy), busy);
    EXPECT_TRUE(c.closedByPeer());

    const std::string idle = "421 4.4.2 Idle for too long, closing connection\r\n";
    // Client a has sent nothing since connecting, so the 300 ms run out. b gets no check of its
    // text: closedByPeer() reads past whatever is still coming.
    EXPECT_EQ(a.expect(idle), idle);
    EXPECT_TRUE(a.closedByPeer());
    EXPECT_TRUE(b.closedByPeer());
    // A client can see the close before the server has removed the session from its count, so this
    // polls for up to 100 times 10 ms.
    for (int i = 0; i < 100 && server->sessionCount() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server->sessionCount(), 0u);
}

TEST_F(SMTPServerTest, MessagesOverTheMemoryBudgetAreSpooled) {
    QMSMTPServer::Options options;
    options.streamMemoryBudget = 1;  // every message goes to the spool
    auto server = make(options);
    start();
    Client client(server->boundPort());
    client.expect(kGreeting);
    // The three messages are sent without waiting for replies in between. With a budget of one
    // byte, none of them fits in memory.
    for (int i = 0; i < 3; ++i) client.send("MAIL FROM:<s@x.test>\r\nDATA\r\nSubject: " + std::to_string(i) + "\r\n\r\nbody\r\n.\r\n");
    const std::string each = "250 2.1.0 Ok\r\n354 End data with <CR><LF>.<CR><LF>\r\n250 2.0.0 Ok: queued\r\n";
    EXPECT_EQ(client.expect(each + each + each), each + each + each);
    // Nothing has been taken from the stream yet, so zero bytes in memory means that the three
    // waiting messages are in the spool.
    EXPECT_EQ(server->messages()->bytesInMemory(), 0u);
    for (int i = 0; i < 3; ++i) {
        auto message = nextMessage();
        ASSERT_TRUE(message);
        // Order, parsed body and envelope sender all have to survive the way through the spool.
        EXPECT_EQ(message->subject, std::to_string(i));
        EXPECT_EQ(message->textBody, std::optional<std::string>("body"));
        EXPECT_EQ(message->envelopeFrom, "s@x.test");
    }
}

TEST_F(SMTPServerTest, CurlSendsAMessageWithAnAttachmentThatTheStoreKeeps) {
    if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    qmtest::TempDir dir;
    auto server = make();
    start();
    // A multipart/alternative inside a multipart/mixed, so the parser has to go down two levels
    // for the text and HTML bodies. The line starting with a dot checks that curl's stuffing is
    // undone on arrival.
    const std::string eml =
        "From: Shop <shop@shop.test>\r\n"
        "To: buyer@example.com\r\n"
        "Subject: Invoice\r\n"
        "Date: Tue, 1 Jul 2025 10:00:00 +0200\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
        "\r\n"
        "--b1\r\n"
        "Content-Type: multipart/alternative; boundary=\"b2\"\r\n"
        "\r\n"
        "--b2\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n"
        "\r\n"
        "Your invoice: https://shop.test/invoices/7\r\n"
        ".leading dot\r\n"
        "--b2\r\n"
        "Content-Type: text/html; charset=utf-8\r\n"
        "\r\n"
        "<p>Your invoice</p>\r\n"
        "--b2--\r\n"
        "--b1\r\n"
        "Content-Type: application/pdf; name=\"invoice.pdf\"\r\n"
        "Content-Disposition: attachment; filename=\"invoice.pdf\"\r\n"
        "Content-Transfer-Encoding: base64\r\n"
        "\r\n"
        "JVBERi0xLjQKJcOkw7zDtsOfCg==\r\n"
        "--b1--\r\n";
    qmtest::writeFile(dir / "msg.eml", eml);
    // The time limit keeps a stuck transfer from blocking the test run, and curl's output goes to
    // a log that is shown only if the command fails.
    const std::string command = "timeout 30 curl -sS --mail-from shop@shop.test --mail-rcpt buyer@example.com --upload-file " +
                                (dir / "msg.eml").string() + " smtp://127.0.0.1:" + std::to_string(server->boundPort()) +
                                " > " + (dir / "curl.log").string() + " 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << qmtest::readFile(dir / "curl.log");

    auto caught = nextMessage();
    ASSERT_TRUE(caught);
    QMMailStore store(dir / "mail");
    store.save(*caught);
    // With a single message in the store, pruning to the cap must not remove it.
    store.prune(QMMailStore::messageCap);
    const auto file = dir / "mail" / QMMailStore::filename(*caught);
    EXPECT_TRUE(std::filesystem::exists(file));
    // The name starts with the Date header in milliseconds since the epoch: 10:00 at +0200 is
    // 08:00 UTC, which gives 1751356800 seconds and so 1751356800000. Those 13 digits and the dash
    // make the 14 characters.
    EXPECT_EQ(file.filename().string().substr(0, 14), "1751356800000-");

    auto loaded = store.loadAll();
    ASSERT_EQ(loaded.size(), 1u);
    const auto& m = loaded[0];
    EXPECT_EQ(m.id, caught->id);
    EXPECT_EQ(m.subject, "Invoice");
    EXPECT_EQ(m.from, "Shop <shop@shop.test>");
    // The CRLF before the next delimiter belongs to the delimiter, so the text ends at "dot".
    EXPECT_EQ(m.textBody, std::optional<std::string>("Your invoice: https://shop.test/invoices/7\r\n.leading dot"));
    EXPECT_EQ(m.htmlBody, std::optional<std::string>("<p>Your invoice</p>"));
    ASSERT_EQ(m.attachments.size(), 1u);
    EXPECT_EQ(m.attachments[0].filename, "invoice.pdf");
    EXPECT_EQ(m.attachments[0].contentType, "application/pdf");
    EXPECT_EQ(m.attachments[0].data.bytes, "%PDF-1.4\n%\xC3\xA4\xC3\xBC\xC3\xB6\xC3\x9F\n");
    EXPECT_EQ(caught->envelopeFrom, "shop@shop.test");
}

// 8-bit mail in other charsets than UTF-8 (BODY=8BITMIME): the bytes are kept
// as received, in the caught message and in its file, and the body reads in
// the charset the message declares; the envelope sender is kept with the
// file and shows when the message has no From.
TEST_F(SMTPServerTest, EightBitMailKeepsItsBytesAndItsEnvelopeSender) {
    qmtest::TempDir dir;
    auto server = make();
    start();
    struct Case {
        const char* charset;
        std::string subject;       // as sent, 8-bit in the charset as mailers write it
        std::string subjectShown;  // as read, UTF-8
        std::string body;          // as sent
        std::string shown;         // as read, UTF-8
        bool multipart = false;    // the charset declared by the text part alone
    };
    // Some literals are split in two because a \x escape takes in all hex digits that follow: in
    // "\xDF" "e" the letter would otherwise become part of the byte.
    const Case cases[] = {
        {"iso-8859-1", "K\xF6ln", "Köln", "Gr\xFC\xDF" "e aus K\xF6ln", "Grüße aus Köln"},
        {"windows-1252", "\x93Hi\x94", "“Hi”", "\x93" "Caf\xE9" "\x94 \x80" "5", "“Café” €5"},
        {"Shift_JIS", "\x82\xB1\x82\xF1", "こん", "\x82\xB1\x82\xF1\x82\xC9\x82\xBF\x82\xCD", "こんにちは"},
        {"Shift_JIS", "Re: \x82\xB1\x82\xF1", "Re: こん", "\x82\xB1\x82\xF1\x82\xC9\x82\xBF\x82\xCD",
         "こんにちは", true},
    };
    QMMailStore store(dir / "mail");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.charset) + (c.multipart ? " in a part" : ""));
        const std::string text = "Content-Type: text/plain; charset=" + std::string(c.charset) +
                                 "\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + c.body + "\r\n";
        // In the multipart form the top headers name no charset, so the 8-bit subject can only be
        // read with the one declared by the part.
        const std::string content =
            c.multipart ? "Content-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\n" + text + "--b--\r\n" : text;
        const std::string data =
            "To: u@example.com\r\nSubject: " + c.subject + "\r\nMIME-Version: 1.0\r\n" + content;
        Client client(server->boundPort());
        ASSERT_EQ(client.expect(kGreeting), kGreeting);
        // `data` ends with CRLF, so the added dot stands on a line of its own. BODY=8BITMIME
        // follows the address and must not end up in the sender.
        client.send("EHLO me\r\nMAIL FROM:<app@shop.test> BODY=8BITMIME\r\nRCPT TO:<u@example.com>\r\nDATA\r\n" +
                    data + ".\r\nQUIT\r\n");
        EXPECT_TRUE(client.closedByPeer());

        auto caught = nextMessage();
        ASSERT_TRUE(caught);
        // The last CRLF is part of the end mark, hence two bytes less than was sent. The same two
        // are missing from sizeBytes below, which counts received bytes and not the length of the
        // UTF-8 text.
        EXPECT_EQ(caught->raw, data.substr(0, data.size() - 2));
        // A part's text keeps the CR of the line break before its delimiter.
        const std::string& body = c.shown;
        EXPECT_EQ(caught->textBody, std::optional<std::string>(body));
        EXPECT_EQ(caught->subject, c.subjectShown);
        EXPECT_EQ(caught->displayFrom(), "app@shop.test");
        EXPECT_EQ(caught->sizeBytes, static_cast<std::int64_t>(data.size() - 2));
        // As it travels as text: read in its charset, no byte replaced.
        const auto shown = QMMailParser::withRawText(*caught).raw;
        EXPECT_NE(shown.find(c.shown), std::string::npos) << shown;
        // These three bytes are U+FFFD in UTF-8, the character a decoder puts in place of bytes it
        // cannot read.
        EXPECT_EQ(shown.find("\xEF\xBF\xBD"), std::string::npos) << shown;

        store.save(*caught);
        // The file equals the raw message byte for byte, so the envelope sender is not written
        // into it and has to come back some other way, as the load below checks.
        EXPECT_EQ(qmtest::readFile(dir / "mail" / QMMailStore::filename(*caught)), caught->raw);
        auto loaded = store.load(caught->id);
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->raw, caught->raw);
        EXPECT_EQ(loaded->textBody, std::optional<std::string>(body));
        EXPECT_EQ(loaded->subject, c.subjectShown);
        EXPECT_EQ(loaded->envelopeFrom, "app@shop.test");
        EXPECT_EQ(loaded->displayFrom(), "app@shop.test");
    }
    // The list reads the same, sender and all.
    const auto listed = store.loadAll(&qm::mail::summary);
    ASSERT_EQ(listed.size(), std::size(cases));
    for (const auto& message : listed) EXPECT_EQ(message.displayFrom(), "app@shop.test");
}
