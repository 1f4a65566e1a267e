/*
 * These tests call the proxy's request parsing, page building, route table and buffer pool
 * directly, with no socket opened and no io_context run. Page tests rebuild the expected bytes
 * with local helpers, one for the HTML and one for the response head, then compare whole
 * responses, so a changed space or line feed fails them. Host extraction is driven by a table of
 * raw requests. The pool test is the one that starts threads, and it depends on a strict order:
 * all take, all give back, the main thread counts and releases, then the threads go on.
 */
#include "Services/Network/QMProxyConnection.hpp"
#include "Services/Network/QMProxyServer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// The page frame around a heading and its body rows, as the proxy writes it.
std::string framedPage(const std::string& title, const std::string& heading, const std::string& bodyRows) {
    // The arguments go in verbatim, so a caller passes names already HTML-escaped. A line feed
    // stands on each side of the body rows; rows of just "\n" therefore leave three line feeds
    // between the heading and the footer.
    return "<!DOCTYPE html>\n"
           "<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
           "<title>" + title + "</title>\n"
           "<style>\n"
           "body { font: 15px/1.6 -apple-system, system-ui, sans-serif; color: #1d1d1f; background: #f5f5f7;\n"
           "       display: flex; justify-content: center; padding: 12vh 24px 24px; margin: 0; }\n"
           "main { max-width: 34em; }\n"
           "h1 { font-size: 1.3em; margin: 0 0 0.6em; }\n"
           "h1 strong { color: #C2410C; }\n"
           "ul { padding-left: 1.2em; } li { margin-bottom: 0.5em; }\n"
           "footer { margin-top: 2em; font-size: 0.85em; color: #86868b; }\n"
           "@media (prefers-color-scheme: dark) {\n"
           "  body { color: #f5f5f7; background: #1d1d1f; }\n"
           "  h1 strong { color: #FF7A4D; }\n"
           "  footer { color: #86868b; }\n"
           "}\n"
           "</style></head>\n"
           "<body><main>\n"
           "<h1>" + heading + "</h1>\n" +
           bodyRows +
           "\n<footer>Quillmere proxy</footer>\n"
           "</main></body></html>";
}

// The length is the body's size in bytes, taken from the finished page, so the page has to be
// built before its head.
std::string head(int status, const std::string& reason, std::size_t length) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(length) +
           "\r\nConnection: close\r\n\r\n";
}

}  // namespace

TEST(QMProxyServerTests, ExtractHostFollowsTheHeadRules) {
    struct Case {
        const char* name;
        std::string request;
        // An empty optional means that no host could be determined, while an empty string means
        // that a Host header was there with nothing in it. The comparison keeps the two apart.
        std::optional<std::string> host;
    };
    // Ambiguity yields no host. In the row with a lone LF, a reader that ends lines at LF sees
    // two.test first, while one that wants CRLF sees just one.test, so neither is chosen; a head
    // that uses LF throughout is still read. Repeated Host headers pass if they differ in case
    // alone, and the first spelling is returned. A folded line matters when it continues the Host
    // value, not when it continues another header.
    const std::vector<Case> cases = {
        {"case and port kept apart", "GET / HTTP/1.1\r\nHost: MyApp.TEST:7080\r\n\r\n", "MyApp.TEST"},
        {"header name in any case", "GET / HTTP/1.1\r\nAccept: */*\r\nhOsT:\tshop.test \r\n\r\n", "shop.test"},
        {"after the end of the head", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\nHost: late.test\r\n", std::nullopt},
        {"bracketed IPv6 with port", "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", "[::1]"},
        {"no colon: whole value", "GET / HTTP/1.1\r\nHost: plain.test\r\n\r\n", "plain.test"},
        {"the same Host twice", "GET / HTTP/1.1\r\nHost: one.test\r\nHOST: One.Test\r\n\r\n", "one.test"},
        {"two Host headers that differ", "GET / HTTP/1.1\r\nHost: one.test\r\nHost: two.test\r\n\r\n", std::nullopt},
        {"a Host after a line ended by LF alone",
         "GET / HTTP/1.1\r\nX-A: 1\nHost: two.test\r\nHost: one.test\r\n\r\n", std::nullopt},
        {"a Host line folded onto the next", "GET / HTTP/1.1\r\nHost: one.test\r\n two.test\r\n\r\n", std::nullopt},
        {"another header folded", "GET / HTTP/1.1\r\nX-A: 1\r\n\t2\r\nHost: one.test\r\n\r\n", "one.test"},
        {"request line only", "GET / HTTP/1.1", std::nullopt},
        {"request line is not a header", "Host: x.test\r\n\r\n", std::nullopt},
        {"head cut before its end", "GET / HTTP/1.1\r\nHost: cut.test", "cut.test"},
        {"empty value", "GET / HTTP/1.1\r\nHost:\r\n\r\n", ""},
        {"lines ended by LF alone", "GET / HTTP/1.1\nHost: lf.test\n\n", "lf.test"},
    };
    for (const auto& c : cases) EXPECT_EQ(QMProxyServer::extractHost(c.request), c.host) << c.name;
}

TEST(QMProxyServerTests, HtmlEscapeReplacesTheFiveCharacters) {
    // Existing entities get no special treatment: the final &amp; becomes &amp;amp;. The
    // ampersands that the escaping itself adds must not be escaped again, or < would end up as
    // &amp;lt; instead of &lt;.
    EXPECT_EQ(QMProxyServer::htmlEscape("a&b<c>d\"e'f&amp;"), "a&amp;b&lt;c&gt;d&quot;e&#39;f&amp;amp;");
}

TEST(QMProxyServerTests, PagesAreByteExact) {
    auto badRequest = framedPage("400 Bad Request", "Bad Request", "\n");  // no paragraph, still a line feed
    EXPECT_EQ(QMProxyServer::errorResponse(400, "Bad Request"), head(400, "Bad Request", badRequest.size()) + badRequest);

    auto unknown = framedPage(
        "a&lt;b&amp;.test — not served by Quillmere", "<strong>a&lt;b&amp;.test</strong> isn’t served by Quillmere",
        "<p>This request reached Quillmere’s proxy, but no project is registered for this domain.</p>\n"
        "<ul><li>The domain was removed or renamed in Quillmere — check the project’s Domain tab. Your system may "
        "still have the old address cached for up to a minute.</li><li>Sites from other local web tools are served on "
        "127.0.0.1 and never reach Quillmere — if one shows this page, reload it once its DNS cache expires.</li></ul>");
    // The name goes in raw and has to come out escaped in both the title and the heading.
    EXPECT_EQ(QMProxyServer::unknownHostResponse("a<b&.test"), head(502, "Bad Gateway", unknown.size()) + unknown);

    auto down = framedPage(
        "MyApp.test — project not running", "<strong>MyApp.test</strong> isn’t running",
        "<p>The domain is registered with Quillmere, but nothing answered on localhost:8081.</p>\n"
        "<ul><li>Start the project’s server in Quillmere, then reload this page.</li><li>If the server is running, "
        "check that it listens on port 8081 — the port configured for this domain.</li></ul>");
    // The host keeps the letter case it was given, unlike the keys of the route table.
    EXPECT_EQ(QMProxyServer::backendDownResponse("MyApp.test", 8081), head(502, "Bad Gateway", down.size()) + down);

    // A listener of root: what a container runtime's published port is.
    auto root = framedPage(
        "shop.test — answered by another account", "<strong>shop.test</strong> isn’t answered by your project",
        "<p>Something listens on localhost:8080, but it runs as root, the system’s administrator account — as a "
        "container’s published port (Docker, Podman) or another system service does — so Quillmere’s proxy doesn’t "
        "pass your request to it.</p>\n"
        "<ul><li>If a container publishes port 8080, stop it or publish it on another port, then start the project’s "
        "server in Quillmere.</li><li>Or give the project another port.</li></ul>");
    EXPECT_EQ(QMProxyServer::foreignListenerResponse("shop.test", 8080, true, true),
              head(502, "Bad Gateway", root.size()) + root);
}

TEST(QMProxyServerTests, ContentLengthCountsUTF8Bytes) {
    auto response = QMProxyServer::unknownHostResponse("x.test");
    auto split = response.find("\r\n\r\n");
    auto body = response.substr(split + 4);
    // 16 is the length of "Content-Length: ", so the number starts there and runs to the next line
    // end.
    auto lengthAt = response.find("Content-Length: ") + 16;
    auto declared = std::stoul(response.substr(lengthAt, response.find("\r\n", lengthAt) - lengthAt));
    EXPECT_EQ(declared, body.size());
    // Typographic apostrophes, dashes: more bytes than characters.
    std::size_t characters = 0;
    // UTF-8 continuation bytes have 10 as their top two bits; counting the other bytes counts
    // characters. The apostrophe ’ is E2 80 99: three bytes, one character.
    for (unsigned char c : body) characters += (c & 0xC0) != 0x80;
    // Shows that the page really holds multibyte characters; with plain ASCII the check above
    // could not tell a byte count from a character count.
    EXPECT_GT(declared, characters);
}

TEST(QMProxyServerTests, RouteTableKeysAreLowerCased) {
    boost::asio::io_context context;
    auto proxy = std::make_shared<QMProxyServer>(context.get_executor(), 0, 0);
    auto a = QMUUID::random();
    auto b = QMUUID::random();
    proxy->register_("MyApp.Test", 8080, a);
    EXPECT_EQ(proxy->port("myapp.test"), 8080);
    EXPECT_EQ(proxy->port("MYAPP.TEST"), 8080);
    // The second owner makes the replacement visible in the ID as well as in the port: 8080 with a
    // becomes 8081 with b under the same key.
    proxy->register_("myapp.test", 8081, b);  // replaces
    EXPECT_EQ(proxy->route("myapp.test"), (QMProxyRoute{8081, b}));
    proxy->register_("other.test", 9000, a);
    EXPECT_EQ(proxy->registeredRoutes(), (std::map<std::string, std::int64_t>{{"myapp.test", 8081}, {"other.test", 9000}}));
    proxy->unregister("MYAPP.test");
    proxy->unregister("never.test");  // no error
    EXPECT_EQ(proxy->port("myapp.test"), std::nullopt);
    EXPECT_EQ(proxy->registeredRoutes().size(), 1u);
}

// Each relaying thread keeps one spare buffer beside it, the rest go to the shared
// list; a release (the quiet daemon's) frees them all, those beside threads that
// still run included, and those threads go on taking and giving buffers.
TEST(QMProxyBufferPoolTests, AReleaseFreesTheSparesBesideEveryThread) {
    auto& pool = qm::proxy::BufferPool::shared();
    // The pool outlives a single test, so spares left by earlier code would upset the exact counts
    // below.
    pool.releaseSpares();
    constexpr int threadCount = 3;
    std::atomic<int> taken{0}, given{0};
    std::promise<void> released;
    // A shared future lets all three threads wait on the one promise.
    std::shared_future<void> afterRelease = released.get_future().share();
    std::atomic<int> fresh{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < threadCount; ++i)
        threads.emplace_back([&] {
            auto a = pool.take();
            auto b = pool.take();
            a->front() = 'a';
            // Every thread holds two before any gives one back.
            ++taken;
            while (taken < threadCount) std::this_thread::yield();
            // The order of the two gives matters: the first fills the place beside the thread, so
            // the second has to go to the shared list. Had a thread given back before another
            // took, that buffer could be reused and the total would fall short.
            pool.give(std::move(a));  // beside this thread
            pool.give(std::move(b));  // to the shared list
            ++given;
            // Keeps the thread alive, and its spare with it, while the main thread counts and
            // releases.
            afterRelease.wait();
            auto c = pool.take();
            if (c) ++fresh;
            pool.give(std::move(c));
        });
    while (given < threadCount) std::this_thread::yield();
    // Three beside the threads and three in the shared list make 6. A failed EXPECT lets the test
    // go on to the joins; an ASSERT would return early and destroy joinable threads, which
    // terminates the program.
    EXPECT_EQ(pool.spareCount(), 2u * threadCount);
    pool.releaseSpares();
    EXPECT_EQ(pool.spareCount(), 0u);
    // Has to follow the release, or a thread could take its old spare back and the release would
    // no longer be tested against waiting threads.
    released.set_value();
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(fresh, threadCount);
    // A thread that ended took its spare with it.
    EXPECT_EQ(pool.spareCount(), 0u);
}
