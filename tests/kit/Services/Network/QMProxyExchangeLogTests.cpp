#include "Services/Network/QMProxyExchangeLog.hpp"

#include <gtest/gtest.h>

namespace {

struct Recorder {
    std::vector<QMLogEntry> entries;
    QMUUID project = QMUUID::random();
    QMProxyExchangeLog log{"app.test", project, [this](const QMLogEntry& e) { entries.push_back(e); }};
};

TEST(QMProxyExchangeLog, PairsRequestsWithFinalResponses) {
    Recorder r;
    r.log.sawRequestData("GET /search?q=1&x=2 HTTP/1.1\r\nHost: app.test\r\n\r\n");
    r.log.sawResponseData("HTTP/1.1 200 OK\r\nContent-Length:   42  \r\n\r\nbody");
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].path, "/search");
    EXPECT_EQ(r.entries[0].method, QMHTTPMethod::get);
    EXPECT_EQ(r.entries[0].statusCode, 200);
    EXPECT_EQ(r.entries[0].responseSize, 42);
    EXPECT_EQ(r.entries[0].projectID, r.project);
    EXPECT_EQ(r.entries[0].requestHeaders, (std::map<std::string, std::string>{{"Host", "app.test"}}));

    // 100 Continue leaves the request waiting; the final answer logs it.
    r.log.sawRequestData("POST /upload HTTP/1.1\r\nExpect: 100-continue\r\n\r\n");
    r.log.sawResponseData("HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_EQ(r.entries.size(), 1u);
    r.log.sawRequestData("the body");
    r.log.sawResponseData("HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n");
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[1].method, QMHTTPMethod::post);
    EXPECT_EQ(r.entries[1].statusCode, 201);
    EXPECT_EQ(r.entries[1].responseSize, std::nullopt);

    // A protocol switch is never logged; the frames after it are not requests.
    r.log.sawRequestData("GET /socket HTTP/1.1\r\nUpgrade: websocket\r\n\r\n");
    r.log.sawResponseData("HTTP/1.1 101 Switching Protocols\r\n\r\n");
    r.log.sawResponseData("\x81\x05hello");
    r.log.sawRequestData("\x81\x85....frame");
    EXPECT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.log.pendingCount(), 1u);
}

// Pipelined requests are answered first in, first out, however many wait and
// while more arrive between the answers.
TEST(QMProxyExchangeLog, ManyWaitingRequestsArePairedInTheOrderTheyCame) {
    Recorder r;
    auto request = [](int i) { return "GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n"; };
    int sent = 0;
    for (; sent < 100; ++sent) r.log.sawRequestData(request(sent));
    for (int answered = 0; answered < 150; ++answered) {
        r.log.sawResponseData("HTTP/1.1 200 OK\r\n\r\n");
        if (answered % 2 == 0) r.log.sawRequestData(request(sent++));
    }
    ASSERT_EQ(r.entries.size(), 150u);
    for (int i = 0; i < 150; ++i) ASSERT_EQ(r.entries[static_cast<std::size_t>(i)].path, "/" + std::to_string(i));
    EXPECT_EQ(r.log.pendingCount(), static_cast<std::size_t>(sent - 150));
    while (r.log.pendingCount() > 0) r.log.sawResponseData("HTTP/1.1 204 No Content\r\n\r\n");
    EXPECT_EQ(r.entries.back().path, "/" + std::to_string(sent - 1));
    r.log.sawRequestData(request(sent));
    r.log.sawResponseData("HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_EQ(r.entries.back().path, "/" + std::to_string(sent));
}

TEST(QMProxyExchangeLog, IgnoresWhatIsNoRequestLine) {
    Recorder r;
    for (const char* chunk : {"get / HTTP/1.1\r\n", "BREW /pot HTTP/1.1\r\n", "GET / HTTP/1.1 extra\r\n",
                              "GET /\r\n", "GET / FTP/1.0\r\n", ""})
        r.log.sawRequestData(chunk);
    EXPECT_EQ(r.log.pendingCount(), 0u);
    r.log.sawResponseData("HTTP/1.1 200 OK\r\n\r\n");  // nothing pending: dropped
    EXPECT_TRUE(r.entries.empty());
    r.log.sawRequestData("OPTIONS * HTTP/1.1\r\n\r\n");
    for (const char* chunk : {"HTTP/1.1\r\n", "HTTP/1.1 abc\r\n", "xHTTP/1.1 200 OK\r\n", "HTTP/1.1 199 Early\r\n"})
        r.log.sawResponseData(chunk);
    EXPECT_TRUE(r.entries.empty());
    // A body chunk that looks like a status line counts as a response.
    r.log.sawResponseData("HTTP/1.0 404 from a body");
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].statusCode, 404);
    EXPECT_EQ(r.entries[0].path, "*");
}

TEST(QMProxyExchangeLog, ContentLength) {
    struct Case {
        const char* head;
        std::optional<std::int64_t> length;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\ncontent-LENGTH: 7\r\n\r\n", 7},
        {"HTTP/1.1 200 OK\r\nContent-Length: \t\r\n\r\n", std::nullopt},
        {"HTTP/1.1 200 OK\r\nContent-Length: ten\r\n\r\n", std::nullopt},
        {"HTTP/1.1 200 OK\r\nContent-Length: -3\r\n\r\n", -3},
        {"HTTP/1.1 200 OK\r\nContent-Length: +3\r\n\r\n", 3},
        {"HTTP/1.1 200 OK\r\n\r\nContent-Length: 5\r\n", std::nullopt},  // after the head
        {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(QMProxyExchangeLog::contentLength(c.head), c.length) << c.head;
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
    log.sawResponseData("HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(log.pendingCount(), 1u);

    wanted = true;
    log.sawResponseData("HTTP/1.1 404 Not Found\r\n\r\n");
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
