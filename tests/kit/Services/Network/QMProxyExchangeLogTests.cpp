#include "Services/Network/QMProxyExchangeLog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Recorder {
    std::vector<QMLogEntry> entries;
    QMUUID project = QMUUID::random();
    QMProxyExchangeLog log{"app.test", project, [this](const QMLogEntry& e) { entries.push_back(e); }};
};

TEST(QMProxyExchangeLog, PairsRequestsWithFinalResponses) {
    Recorder r;
    r.log.sawRequestData("GET /search?q=1&x=2 HTTP/1.1\r\nHost: app.test\r\n\r\n");
    r.log.sawResponseData("HTTP/1.1 200 OK\r\nContent-Length:   42  \r\n\r\n" + std::string(42, 'b'));
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].path, "/search");
    EXPECT_EQ(r.entries[0].method, QMHTTPMethod::get);
    EXPECT_EQ(r.entries[0].statusCode, 200);
    EXPECT_EQ(r.entries[0].responseSize, 42);
    EXPECT_EQ(r.entries[0].projectID, r.project);
    EXPECT_EQ(r.entries[0].requestHeaders, (std::map<std::string, std::string>{{"Host", "app.test"}}));

    // 100 Continue leaves the request waiting; the final answer logs it.
    r.log.sawRequestData("POST /upload HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 8\r\n\r\n");
    r.log.sawResponseData("HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_EQ(r.entries.size(), 1u);
    r.log.sawRequestData("the body");
    r.log.sawResponseData("HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwiki\r\n0\r\n\r\n");
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[1].method, QMHTTPMethod::post);
    EXPECT_EQ(r.entries[1].statusCode, 201);
    EXPECT_EQ(r.entries[1].responseSize, std::nullopt);

    // A protocol switch is never logged; the frames after it are not requests.
    r.log.sawRequestData("GET /socket HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    r.log.sawResponseData("HTTP/1.1 101 Switching Protocols\r\n\r\n\x81\x05hello");
    r.log.sawResponseData("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    r.log.sawRequestData("\x81\x85....frame");
    r.log.sawRequestData("GET /not-a-request HTTP/1.1\r\n\r\n");
    EXPECT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.log.pendingCount(), 0u);
}

// The same exchanges give the same entries however the bytes are cut: heads in
// pieces, an interim reply written with the final one, pipelined replies in one
// chunk, a body that holds what looks like a status line, a reply to HEAD whose
// Content-Length has no body behind it.
TEST(QMProxyExchangeLog, PairsEveryReplyWithItsRequestWhateverTheChunking) {
    const std::string requests =
        "GET /a HTTP/1.1\r\nHost: app.test\r\n\r\n"
        "POST /b HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\nHTTP/"
        "HEAD /c HTTP/1.1\r\n\r\n"
        "PROPFIND /dav HTTP/1.1\r\n\r\n"
        "PUT /d?x=1 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
    const std::string lookalike = "HTTP/1.1 500 Not Really\r\n";
    const std::string responses =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(lookalike.size()) + "\r\n\r\n" + lookalike +
        "HTTP/1.1 100 Continue\r\n\r\n"
        "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n7\r\nHTTP/1.\r\n0\r\n\r\n"
        "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"
        "HTTP/1.1 207 Multi-Status\r\nContent-Length: 0\r\n\r\n"
        "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n\r\n";
    struct Expected {
        const char* path;
        QMHTTPMethod method;
        std::int64_t status;
        std::optional<std::int64_t> size;
    };
    const std::vector<Expected> expected = {{"/a", QMHTTPMethod::get, 200, static_cast<std::int64_t>(lookalike.size())},
                                            {"/b", QMHTTPMethod::post, 201, std::nullopt},
                                            {"/c", QMHTTPMethod::head, 200, 1000},
                                            {"/d", QMHTTPMethod::put, 404, 0}};
    auto check = [&](const std::vector<QMLogEntry>& entries, const std::string& cut) {
        ASSERT_EQ(entries.size(), expected.size()) << cut;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(entries[i].path, expected[i].path) << cut;
            EXPECT_EQ(entries[i].method, expected[i].method) << cut;
            EXPECT_EQ(entries[i].statusCode, expected[i].status) << cut;
            EXPECT_EQ(entries[i].responseSize, expected[i].size) << cut;
        }
    };
    // The replies cut in three at every pair of places, the requests whole.
    for (std::size_t a = 0; a <= responses.size(); ++a) {
        for (std::size_t b = a; b <= responses.size(); b += 7) {
            Recorder r;
            r.log.sawRequestData(requests);
            r.log.sawResponseData(std::string_view(responses).substr(0, a));
            r.log.sawResponseData(std::string_view(responses).substr(a, b - a));
            r.log.sawResponseData(std::string_view(responses).substr(b));
            check(r.entries, "replies cut at " + std::to_string(a) + " and " + std::to_string(b));
            if (HasFailure()) return;
        }
    }
    // The requests cut in two at every place, each reply once its request is whole.
    for (std::size_t a = 0; a <= requests.size(); ++a) {
        Recorder r;
        r.log.sawRequestData(std::string_view(requests).substr(0, a));
        r.log.sawRequestData(std::string_view(requests).substr(a));
        r.log.sawResponseData(responses);
        check(r.entries, "requests cut at " + std::to_string(a));
        if (HasFailure()) return;
    }
}

// Pipelined requests are answered first in, first out, however many wait and
// while more arrive between the answers.
TEST(QMProxyExchangeLog, ManyWaitingRequestsArePairedInTheOrderTheyCame) {
    Recorder r;
    auto request = [](int i) { return "GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n"; };
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    int sent = 0;
    for (; sent < 100; ++sent) r.log.sawRequestData(request(sent));
    for (int answered = 0; answered < 150; ++answered) {
        r.log.sawResponseData(ok);
        if (answered % 2 == 0) r.log.sawRequestData(request(sent++));
    }
    ASSERT_EQ(r.entries.size(), 150u);
    for (int i = 0; i < 150; ++i) ASSERT_EQ(r.entries[static_cast<std::size_t>(i)].path, "/" + std::to_string(i));
    EXPECT_EQ(r.log.pendingCount(), static_cast<std::size_t>(sent - 150));
    while (r.log.pendingCount() > 0) r.log.sawResponseData("HTTP/1.1 204 No Content\r\n\r\n");
    EXPECT_EQ(r.entries.back().path, "/" + std::to_string(sent - 1));
    r.log.sawRequestData(request(sent));
    r.log.sawResponseData(ok);
    EXPECT_EQ(r.entries.back().path, "/" + std::to_string(sent));
}

// A client that leaves more requests (or more bytes of paths) unanswered than
// the log keeps is no longer followed: the list stays within its bound.
TEST(QMProxyExchangeLog, TheRequestsAwaitingRepliesAreBounded) {
    struct Case {
        const char* name;
        std::size_t pathBytes;
        std::size_t kept;
    };
    const Case cases[] = {
        {"many requests", 1, QMProxyExchangeLog::maxPendingRequests},
        {"long paths", 60 * 1024, QMProxyExchangeLog::maxPendingPathBytes / (60 * 1024 + 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        const std::string request = "GET /" + std::string(c.pathBytes, 'p') + " HTTP/1.1\r\n\r\n";
        std::size_t most = 0;
        for (std::size_t i = 0; i < c.kept + 5; ++i) {
            r.log.sawRequestData(request);
            most = std::max(most, r.log.pendingCount());
        }
        EXPECT_EQ(most, c.kept);
        EXPECT_EQ(r.log.pendingCount(), 0u);
        r.log.sawResponseData("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        EXPECT_TRUE(r.entries.empty());
    }
}

// The heads the logs of several connections hold while the rest comes draw on
// one budget: a log whose head it cannot take stops following its connection,
// and what a head held is given back once it ends.
TEST(QMProxyExchangeLog, HeadsHeldWhileTheyComeShareOneBudget) {
    auto budget = std::make_shared<QMByteBudget>(64 * 1024);
    struct Connection {
        std::vector<QMLogEntry> entries;
        QMProxyExchangeLog log;
        explicit Connection(std::shared_ptr<QMByteBudget> budget)
            : log("app.test", QMUUID::random(),
                  std::make_shared<const QMProxyExchangeLog::Sinks>(QMProxyExchangeLog::Sinks{
                      [this](const QMLogEntry& e) { entries.push_back(e); }, {}, nullptr}),
                  std::move(budget)) {}
        void exchange(const std::string& path, const std::string& filler) {
            log.sawRequestData("GET " + path + " HTTP/1.1\r\nX-Filler: " + filler);
            log.sawRequestData("\r\n\r\n");
            log.sawResponseData("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        }
    };
    const std::string filler(40 * 1024, 'f');
    Connection first(budget), second(budget);
    first.log.sawRequestData("GET /first HTTP/1.1\r\nX-Filler: " + filler);
    EXPECT_GE(budget->used(), filler.size());
    second.exchange("/second", filler);
    EXPECT_TRUE(second.entries.empty());
    EXPECT_LE(budget->used(), budget->limit());

    first.log.sawRequestData("\r\n\r\n");
    EXPECT_EQ(budget->used(), 0u);
    first.log.sawResponseData("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(first.entries.size(), 1u);
    EXPECT_EQ(first.entries[0].path, "/first");
    Connection third(budget);
    third.exchange("/third", filler);
    ASSERT_EQ(third.entries.size(), 1u);
    EXPECT_EQ(third.entries[0].path, "/third");
    // A connection that stops being followed gives back what it held.
    second.exchange("/again", filler);
    EXPECT_TRUE(second.entries.empty());
    EXPECT_EQ(budget->used(), 0u);
}

TEST(QMProxyExchangeLog, IgnoresWhatIsNoRequestLine) {
    // Each alone on a connection: none gives an entry.
    for (const char* chunk : {"get / HTTP/1.1\r\n\r\n", "BREW /pot HTTP/1.1\r\n\r\n", "GET / HTTP/1.1 extra\r\n\r\n",
                              "GET /\r\n\r\n", "GET / FTP/1.0\r\n\r\n", ""}) {
        Recorder r;
        r.log.sawRequestData(chunk);
        r.log.sawResponseData("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        EXPECT_TRUE(r.entries.empty()) << chunk;
    }
    // Nothing pending: a reply is dropped.
    {
        Recorder r;
        r.log.sawResponseData("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        EXPECT_TRUE(r.entries.empty());
    }
    for (const char* chunk : {"HTTP/1.1\r\n\r\n", "HTTP/1.1 abc\r\n\r\n", "xHTTP/1.1 200 OK\r\n\r\n",
                              "HTTP/1.1 199 Early\r\n\r\n"}) {
        Recorder r;
        r.log.sawRequestData("OPTIONS * HTTP/1.1\r\n\r\n");
        r.log.sawResponseData(chunk);
        EXPECT_TRUE(r.entries.empty()) << chunk;
    }
    Recorder r;
    r.log.sawRequestData("OPTIONS * HTTP/1.1\r\n\r\n");
    r.log.sawResponseData("HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].statusCode, 404);
    EXPECT_EQ(r.entries[0].path, "*");
}

// The reply's size is its Content-Length, whatever the name's letter case and
// the blanks around the value; without one there is none. A reply whose length
// cannot be read cannot be framed: it and what follows go unlogged.
TEST(QMProxyExchangeLog, TheReplySizeIsItsContentLength) {
    struct Case {
        const char* head;
        bool logged;
        std::optional<std::int64_t> size;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\ncontent-LENGTH: 7\r\n\r\n", true, 7},
        {"HTTP/1.1 200 OK\r\nContent-Length: \t 0 \r\n\r\n", true, 0},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", true, std::nullopt},
        {"HTTP/1.1 200 OK\r\n\r\nContent-Length: 5\r\n", true, std::nullopt},  // after the head: body
        {"HTTP/1.1 200 OK\r\nContent-Length: ten\r\n\r\n", false, std::nullopt},
        {"HTTP/1.1 200 OK\r\nContent-Length: -3\r\n\r\n", false, std::nullopt},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", false, std::nullopt},
    };
    for (const auto& c : cases) {
        Recorder r;
        r.log.sawRequestData("GET / HTTP/1.1\r\n\r\n");
        r.log.sawResponseData(c.head);
        ASSERT_EQ(r.entries.size(), c.logged ? 1u : 0u) << c.head;
        if (c.logged) {
            EXPECT_EQ(r.entries[0].responseSize, c.size) << c.head;
        }
    }
}

}  // namespace

namespace {

// While nobody wants entries none is built, yet requests and responses stay paired:
// an entry wanted later belongs to its own request.
TEST(QMProxyExchangeLog, BuildsNoEntryWhileNobodyWantsOne) {
    bool wanted = false;
    int asked = 0;
    std::vector<QMLogEntry> entries;
    QMProxyExchangeLog log(
        "app.test", QMUUID::random(), [&](const QMLogEntry& e) { entries.push_back(e); },
        [&] {
            ++asked;
            return wanted;
        });
    log.sawRequestData("GET /first HTTP/1.1\r\n\r\n");
    log.sawRequestData("GET /second HTTP/1.1\r\n\r\n");
    log.sawResponseData("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(log.pendingCount(), 1u);

    wanted = true;
    log.sawResponseData("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path, "/second");
    EXPECT_EQ(entries[0].statusCode, 404);
    EXPECT_EQ(log.pendingCount(), 0u);
}

// Looked at without decoding the whole chunk: a path with bytes that are not
// UTF-8 is still read with them replaced, and bytes after the line do not matter.
TEST(QMProxyExchangeLog, ReadsTheRequestLineOfAChunkWithInvalidBytes) {
    Recorder r;
    r.log.sawRequestData("GET /caf\xc3 HTTP/1.1\r\nX: \xff\xfe\r\n\r\n");
    r.log.sawResponseData("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n\xff\xfe");
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].path, "/caf\xef\xbf\xbd");
    EXPECT_EQ(r.entries[0].responseSize, 2);
    // A path of control characters, as a server takes it, is logged as well.
    r.log.sawRequestData("GET /\x01\x02\x7f HTTP/1.1\r\n\r\n");
    r.log.sawResponseData("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[1].path, "/\x01\x02\x7f");
}

}  // namespace

TEST(QMProxyExchangeLog, KeepsEveryExchangeInTheBacklogAndSendsAWantedOneUnderItsBacklogID) {
    bool wanted = false;
    std::vector<QMLogEntry> sent;
    const auto project = QMUUID::random();
    auto backlog = std::make_shared<QMRequestLogBacklog>();
    QMProxyExchangeLog log("app.test", project,
                           std::make_shared<const QMProxyExchangeLog::Sinks>(QMProxyExchangeLog::Sinks{
                               [&](const QMLogEntry& e) { sent.push_back(e); }, [&] { return wanted; }, backlog}));
    log.sawRequestData("GET /unwatched?q=1 HTTP/1.1\r\n\r\n");
    log.sawResponseData("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    wanted = true;
    log.sawRequestData("POST /watched HTTP/1.1\r\n\r\n");
    log.sawResponseData("HTTP/1.1 201 Created\r\n\r\n");

    const auto kept = backlog->entries(project);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].path, "/unwatched");
    EXPECT_EQ(kept[0].responseSize, 5);
    EXPECT_EQ(kept[0].requestHeaders, (std::map<std::string, std::string>{{"Host", "app.test"}}));
    EXPECT_EQ(kept[1].method, QMHTTPMethod::post);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], kept[1]);  // the same entry, id and all
}
