/*
 * Drives the hosting client against a fake HTTP service and checks both the requests it sends and
 * the errors it throws. A test sets a reply handler on the fixture's service, runs a client
 * coroutine to its end with runAwaitable, then looks at the recorded requests or the caught
 * QMPublishError. The counter in the fixture's token provider tells whether a call asked for a
 * token before it failed. Some later tests build their own client instead: one goes through the
 * shared token service and the global preferences, which it has to put back, and one uses raw
 * sockets to produce a connection reset.
 */
#include "Services/Hosting/API/QMHostingClient.hpp"

#include "Services/Hosting/API/QMHubTokenService.hpp"
#include "Services/Support/QMDefaults.hpp"

#include "QMFakeHostingService.hpp"
#include "QMTestAsync.hpp"
#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

// Upper case matters: the log test parses the lower-case spelling and expects this one in the
// request path.
const std::string kID = "8F0E6A52-3C1D-4E44-9B7A-0C2B1F3D4E5A";
// The smallest runtime these tests decode. The same object without flyAppName is one of the
// invalidResponse cases below.
const std::string kRuntime = R"({"id":")" + kID + R"(","flyAppName":"qm-abc","status":"active"})";

// One fake service and one token counter per test. Clients made here hold a pointer to the fixture
// through their token provider, so the fixture must outlive them.
struct Fixture {
    std::atomic<int> tokenCalls{0};
    qmtest::FakeHostingService service;
    // Returns a new client on each call, while the counter and the service stay shared. An empty
    // key stands for an account that is not connected.
    QMHostingClient client(std::string key = "key") {
        return QMHostingClient(std::move(key), boost::urls::url(service.baseURL()), QMHostingClient::makeDefaultSession(),
                               [this](std::string apiKey) -> qm::async<std::string> {
                                   // Counted when the coroutine runs, not when it is created. The
                                   // token is built from the key, so the header check can tell
                                   // that the provider's answer was sent and not the key itself.
                                   ++tokenCalls;
                                   co_return "jwt-for-" + apiKey;
                               });
    }
};

// Turns a thrown publish error into a value that can be compared. Another exception type passes
// through and fails the test, so nullopt means that the operation really returned.
template <class Op>
std::optional<QMPublishError> publishErrorOf(Op op) {
    try {
        op();
    } catch (const QMPublishError& e) {
        return e;
    }
    return std::nullopt;
}

}  // namespace

// Runs the same call against a table of replies, so a difference in the outcome comes from the
// status and the body alone.
TEST(QMHostingClient, StatusesBecomeErrors) {
    Fixture f;
    struct Case {
        qmtest::FakeReply reply;
        std::optional<QMPublishError> error;
    };
    // A 409 without a usable text reason falls back to "conflict", whether the reason is null or
    // missing. 401 and 403 drop the service's reason altogether, while 404 and 502 keep it. A 200
    // still fails when its body is empty or lacks a required field. The last row, with nullopt,
    // shows that the helper can also report success.
    const std::vector<Case> cases = {
        {qmtest::vaporError(409, "The subdomain is taken."), QMPublishError::conflict("The subdomain is taken.")},
        {qmtest::FakeReply::json(409, R"({"reason":null})"), QMPublishError::conflict("conflict")},
        {qmtest::FakeReply::json(409, R"({"error":true})"), QMPublishError::conflict("conflict")},
        {qmtest::vaporError(404, "No runtime."), QMPublishError::notFound("No runtime.")},
        {qmtest::vaporError(401, "expired"), QMPublishError::unauthorized()},
        {qmtest::vaporError(403, "whatever"), QMPublishError::unauthorized()},
        {qmtest::FakeReply::text(500, "<html>oops</html>", "text/html"), QMPublishError::server(500, "internal server error")},
        {qmtest::vaporError(502, "upstream"), QMPublishError::server(502, "upstream")},
        {qmtest::FakeReply::json(200, R"({"id":")" + kID + R"(","status":"active"})"), QMPublishError::invalidResponse()},
        {qmtest::FakeReply::json(200, ""), QMPublishError::invalidResponse()},
        {qmtest::FakeReply::json(200, kRuntime), std::nullopt},
    };
    for (const auto& c : cases) {
        // The handler refers to the current row, so it is replaced on each pass before the request
        // is made.
        f.service.setHandler([&](const qmtest::FakeRequest&) { return c.reply; });
        auto error = publishErrorOf([&] { qmtest::runAwaitable(f.client().runtimeStatus("abc")); });
        EXPECT_EQ(error, c.error) << c.reply.status << " " << c.reply.body;
    }
    EXPECT_EQ(QMPublishError::server(500, "internal server error").what(),
              std::string("Nimbrost returned an error (500): internal server error"));

    // A reason is shown as it stands, so an endless one is cut short (never
    // inside a character).
    const std::string huge = "\u00E9" + std::string(10 * 1024 * 1024, 'x');
    // The reason is a two-byte character followed by 10 MiB of x, so a limit counted in bytes
    // gives another result than one counted in characters.
    f.service.setHandler([&](const qmtest::FakeRequest&) { return qmtest::vaporError(500, huge); });
    auto error = publishErrorOf([&] { qmtest::runAwaitable(f.client().runtimeStatus("abc")); });
    ASSERT_TRUE(error);
    // The limit counts characters: the accented letter is one, reasonLimit - 1 letters x follow,
    // and the ellipsis comes on top. Counted in bytes, one x fewer would remain.
    EXPECT_EQ(error->text(), "\u00E9" + std::string(QMPublishError::reasonLimit - 1, 'x') + "\u2026");
    // This bound is in bytes and covers the whole message, with the words in front of the reason.
    EXPECT_LT(std::string(error->what()).size(), 400u);
}

// Makes five calls in a fixed order and then checks the recorded requests by index, so a call
// added in between shifts all later checks.
TEST(QMHostingClient, RequestsCarryTheirMethodPathTokenAndBody) {
    Fixture f;
    // Answers by target. Provisioning and cancelling both end at the last line, since a runtime is
    // what those two calls decode.
    f.service.setHandler([](const qmtest::FakeRequest& r) {
        if (r.target == "/v1/sites")
            return qmtest::FakeReply::json(200, R"({"id":")" + kID +
                                                    R"(","subdomain":"abc","hostingTier":"vapor","url":"https://abc.x","isDomainVerified":true})");
        // The body is no JSON on purpose: updateOptions has to accept the 202 without decoding it,
        // or the call would throw here.
        if (r.target.ends_with("/options")) return qmtest::FakeReply::json(202, "not json at all");
        if (r.target == "/v1/sites/check-subdomain")
            return qmtest::FakeReply::json(200, R"({"subdomain":"abc","available":true})");
        return qmtest::FakeReply::json(200, kRuntime);
    });
    auto client = f.client();
    qmtest::runAwaitable(client.createSite("abc", QMHostingTier::vapor));
    qmtest::runAwaitable(client.provisionRuntime("abc", true));
    // Only the region is set, so the body checked below also pins the default of every other
    // option.
    QMServerOptions options;
    options.region = "fra";
    qmtest::runAwaitable(client.updateOptions("abc", options));
    qmtest::runAwaitable(client.cancelDeploy("abc"));
    EXPECT_TRUE(qmtest::runAwaitable(client.checkSubdomainAvailability("abc")).available);

    auto requests = f.service.requests();
    // Stops the test here if a request is missing, because the lines below index into the list.
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, R"({"subdomain":"abc","hostingTier":"vapor"})");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(requests[0].header("accept"), "application/json");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer jwt-for-key");
    EXPECT_EQ(requests[1].target, "/v1/runtimes");
    EXPECT_EQ(requests[1].body, R"({"subdomain":"abc","database":true})");
    EXPECT_EQ(requests[2].method, "PATCH");
    EXPECT_EQ(requests[2].target, "/v1/runtimes/abc/options");
    // Compared as text, so the order of the fields counts as well as their values. A field added
    // to the options changes this string.
    EXPECT_EQ(requests[2].body,
              R"({"memoryMB":512,"cpus":1,"cpuKind":"shared","region":"fra","machineCount":1,"alwaysOn":false,"dedicatedIPv4":false,"apply":false})");
    EXPECT_EQ(requests[3].method, "POST");
    EXPECT_EQ(requests[3].target, "/v1/runtimes/abc/cancel-deploy");
    EXPECT_EQ(requests[3].body, "");
    // A POST without a body carries no content type but still states a length of zero.
    EXPECT_EQ(requests[3].headers.count("content-type"), 0u);
    EXPECT_EQ(requests[3].header("content-length"), "0");
    // The availability check is an open call: it goes out without a token although the client has
    // a key. That is why five requests make four token calls.
    EXPECT_EQ(requests[4].headers.count("authorization"), 0u);
    EXPECT_EQ(f.tokenCalls, 4);
}

// With an empty key the two open calls work, and the others fail before they ask for a token or
// reach the service.
TEST(QMHostingClient, WithoutAKeyOnlyTheOpenCallsAreMade) {
    Fixture f;
    f.service.setHandler([](const qmtest::FakeRequest& r) {
        if (r.target == "/health") return qmtest::FakeReply::json(200, R"({"status":"ok","build":"1","sha":"abc"})");
        return qmtest::FakeReply::json(200, R"({"subdomain":"abc","available":false})");
    });
    auto client = f.client("");
    EXPECT_EQ(qmtest::runAwaitable(client.health()).status, "ok");
    EXPECT_FALSE(qmtest::runAwaitable(client.checkSubdomainAvailability("abc")).available);
    // Each entry runs one call that needs the key. The tarball path for deploy does not exist, so
    // notConfigured also shows that the key is checked before the file is read.
    const std::vector<std::function<void()>> authenticated = {
        [&] { qmtest::runAwaitable(client.createSite("abc", QMHostingTier::vapor)); },
        [&] { qmtest::runAwaitable(client.site("abc")); },
        [&] { qmtest::runAwaitable(client.provisionRuntime("abc", false)); },
        [&] { qmtest::runAwaitable(client.runtimeStatus("abc")); },
        [&] { qmtest::runAwaitable(client.updateOptions("abc", QMServerOptions{})); },
        [&] { qmtest::runAwaitable(client.cancelDeploy("abc")); },
        [&] { qmtest::runAwaitable(client.deploy("abc", "/nonexistent.tar.gz")); },
        [&] { qmtest::runAwaitable(client.deployLatestCommit("abc")); },
        [&] { qmtest::runAwaitable(client.deploymentLogs("abc", QMUUID::random(), 0)); },
        [&] { qmtest::runAwaitable(client.gitConnection("abc")); },
    };
    for (const auto& op : authenticated) EXPECT_EQ(publishErrorOf(op), QMPublishError::notConfigured());
    EXPECT_EQ(f.tokenCalls, 0);
    // These are the two open calls from the top of the test; the ten refused ones added nothing.
    EXPECT_EQ(f.service.requests().size(), 2u);
    // A key of spaces counts as present.
    f.client(" ");
    EXPECT_NO_THROW(qmtest::runAwaitable(f.client(" ").checkSubdomainAvailability("abc")));
}

// A subdomain becomes part of the request path, so the client checks it before it builds the
// request or fetches a token.
TEST(QMHostingClient, InvalidSubdomainsAreRefusedBeforeAnyRequest) {
    Fixture f;
    auto client = f.client();
    // Unchecked, "../health" would point at another path, "a/b" would add a segment and "abc?x=1"
    // would start a query. The rest break the label rules: upper case, a leading hyphen, no text
    // at all.
    for (std::string bad : {"../health", "a/b", "Abc", "abc?x=1", "-abc", ""}) {
        EXPECT_THROW(qmtest::runAwaitable(client.site(bad)), QMInvalidSubdomainError) << bad;
        // The wrong name is reported rather than a problem with the file, so the name is checked
        // before the tarball is opened.
        EXPECT_THROW(qmtest::runAwaitable(client.deploy(bad, "/tmp/x")), QMInvalidSubdomainError) << bad;
    }
    EXPECT_TRUE(f.service.requests().empty());
    EXPECT_EQ(f.tokenCalls, 0);
}

// An absent cursor and a cursor of zero are different requests, so the client must test for
// presence and not for a nonzero value.
TEST(QMHostingClient, LogCursorGoesIntoTheQueryOnlyWhenGiven) {
    Fixture f;
    f.service.setHandler([](const qmtest::FakeRequest&) {
        return qmtest::FakeReply::json(200, R"({"deploymentID":")" + kID +
                                                R"(","status":"building","lines":[],"nextCursor":0,"finished":false})");
    });
    // Parsed from lower case, while the expected paths hold the upper-case kID: the client writes
    // the identifier in its canonical form.
    auto id = *QMUUID::parse("8f0e6a52-3c1d-4e44-9b7a-0c2b1f3d4e5a");
    qmtest::runAwaitable(f.client().deploymentLogs("abc", id, std::nullopt));
    qmtest::runAwaitable(f.client().deploymentLogs("abc", id, 0));
    qmtest::runAwaitable(f.client().deploymentLogs("abc", id, 1234));
    auto requests = f.service.requests();
    EXPECT_EQ(requests[0].target, "/v1/runtimes/abc/deployments/" + kID + "/logs");
    EXPECT_EQ(requests[1].target, "/v1/runtimes/abc/deployments/" + kID + "/logs?cursor=0");
    EXPECT_EQ(requests[2].target, "/v1/runtimes/abc/deployments/" + kID + "/logs?cursor=1234");
}

// Uploads a small binary file and compares the whole body, since one added or lost byte would
// damage the archive.
TEST(QMHostingClient, UploadIsAByteExactMultipartForm) {
    Fixture f;
    f.service.setHandler([](const qmtest::FakeRequest&) {
        return qmtest::FakeReply::json(200, R"({"deploymentID":")" + kID + R"(","status":"queued"})");
    });
    qmtest::TempDir dir;
    // Holds a line break followed by "--qm-", which is how a boundary line starts, and a byte that
    // is not valid UTF-8. The explicit length of 16 covers every byte of the literal.
    std::string payload("\x1f\x8b\x00binary\r\n--qm-\xff", 16);
    qmtest::writeFile(dir / "app.tar.gz", payload);
    auto accepted = qmtest::runAwaitable(f.client().deploy("my-app", dir / "app.tar.gz"));
    EXPECT_EQ(accepted.status, QMDeploymentStatus::queued);

    auto request = f.service.requests().at(0);
    EXPECT_EQ(request.target, "/v1/runtimes/my-app/deploy");
    auto contentType = request.header("content-type");
    const std::string prefix = "multipart/form-data; boundary=";
    ASSERT_TRUE(contentType.starts_with(prefix)) << contentType;
    auto boundary = contentType.substr(prefix.size());
    // 39 is the three characters of "qm-" plus the 36 of a UUID in text form.
    ASSERT_EQ(boundary.size(), 39u);
    EXPECT_TRUE(boundary.starts_with("qm-"));
    EXPECT_TRUE(QMUUID::parse(boundary.substr(3)));
    // Parsing and printing gives the same text back, so the boundary uses the canonical spelling.
    EXPECT_EQ(boundary.substr(3), QMUUID::parse(boundary.substr(3))->uuidString());
    // The line break after the payload belongs to the delimiter and not to the file. The two
    // hyphens after the last boundary end the form.
    EXPECT_EQ(request.body, "--" + boundary +
                                "\r\nContent-Disposition: form-data; name=\"tarball\"; filename=\"my-app.tar.gz\"\r\n"
                                "Content-Type: application/gzip\r\n\r\n" +
                                payload + "\r\n--" + boundary + "--\r\n");

    // A quote and a backslash in the file name get a backslash in front, and the line break
    // becomes %0D%0A. Left as they are, they could end the quoted name or the header line early.
    EXPECT_EQ(QMHostingClient::multipartBody("b", "f", "a\"b\\c\r\n.tgz", "x/y", "P"),
              "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\\\"b\\\\c%0D%0A.tgz\"\r\n"
              "Content-Type: x/y\r\n\r\nP\r\n--b--\r\n");
}

// Fixes the order of the steps in deploy: one token is fetched, then reading the file fails, and
// no request is sent.
TEST(QMHostingClient, UnreadableTarballFailsAfterTheTokenAndBeforeUpload) {
    Fixture f;
    auto error = publishErrorOf([&] { qmtest::runAwaitable(f.client().deploy("abc", "/nonexistent/x.tar.gz")); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), QMPublishError::Case::unreachable);
    EXPECT_EQ(std::string(error->what()),
              "Couldn't reach Nimbrost: couldn't read the packaged tarball: No such file or directory");
    EXPECT_EQ(f.tokenCalls, 1);
    EXPECT_TRUE(f.service.requests().empty());
}

// Log pages let the transport error through as it is, while other calls wrap it as unreachable. A
// caller that follows a log depends on this difference in type.
TEST(QMHostingClient, DroppedConnectionIsRawOnlyForLogPages) {
    Fixture f;
    f.service.setHandler([](const qmtest::FakeRequest&) {
        qmtest::FakeReply reply;
        reply.drop = true;
        return reply;
    });
    EXPECT_THROW(qmtest::runAwaitable(f.client().deploymentLogs("abc", QMUUID::random(), std::nullopt)),
                 QMTransportError);
    auto error = publishErrorOf([&] { qmtest::runAwaitable(f.client().runtimeStatus("abc")); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), QMPublishError::Case::unreachable);
    // The fixture's tokens begin with "jwt", so this shows that the token does not end up in the
    // message.
    EXPECT_EQ(std::string(error->what()).find("jwt"), std::string::npos);
}

// The .invalid domain is reserved and never resolves, so a call to the default address has to end
// as unreachable.
TEST(QMHostingClient, DefaultEndpointsAreUnderTheReservedDomain) {
    EXPECT_EQ(QMHostingClient::defaultBaseURL().scheme(), "https");
    EXPECT_TRUE(QMHostingClient::defaultBaseURL().host().ends_with(".invalid"));
    QMHostingClient client("key", QMHostingClient::defaultBaseURL(), QMHostingClient::makeDefaultSession(),
                           [](std::string) -> qm::async<std::string> { co_return "t"; });
    auto error = publishErrorOf([&] { qmtest::runAwaitable(client.health()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), QMPublishError::Case::unreachable);
}

TEST(QMHostingClient, ATokenTheAPIRefusesIsNotOfferedAgain) {
    // The account host and the API in one: the API takes only the newest token.
    qmtest::TempStateDir state;
    // Both values are declared before the host, so they outlive the handler that refers to them.
    std::atomic<int> exchanges{0};
    std::atomic<bool> refuseAll{false};
    qmtest::FakeHostingService host([&](const qmtest::FakeRequest& r) {
        // Each exchange hands out a numbered token, tok-1 and then tok-2, so a token tells which
        // exchange it came from.
        if (r.target == "/auth/token")
            return qmtest::FakeReply::json(200, R"({"token":"tok-)" + std::to_string(++exchanges) + R"(","expiresIn":3600})");
        // After two exchanges only "Bearer tok-2" is accepted, which makes a client that still
        // sends tok-1 fail.
        if (refuseAll || r.header("authorization") != "Bearer tok-" + std::to_string(exchanges.load()))
            return qmtest::vaporError(401, "expired");
        return qmtest::FakeReply::json(200, kRuntime);
    });
    // The shared token service reads its address from the preferences, so it is pointed at this
    // host. The setting is global and is removed at the end of the test.
    QMDefaults::store().set(QMPreferenceStore::Value(host.baseURL()), QMHubTokenService::baseURLDefaultsKey);
    // The token cache is shared by the process; a random key keeps entries of other tests out of
    // the counts.
    const std::string key = "refused-key-" + QMUUID::random().uuidString();
    // The client of the application: tokens of the shared token service.
    QMHostingClient client(key, boost::urls::url(host.baseURL()), QMHostingClient::makeDefaultSession());

    EXPECT_EQ(qmtest::runAwaitable(client.runtimeStatus("abc")).flyAppName, "qm-abc");
    EXPECT_EQ(exchanges, 1);
    EXPECT_EQ(qmtest::runAwaitable(client.runtimeStatus("abc")).flyAppName, "qm-abc");
    EXPECT_EQ(exchanges, 1);  // kept while fresh

    // The API refuses the kept token (revoked at the host, say): the error is
    // reported once, and the next call asks the account host for a new token.
    refuseAll = true;
    // The refusal costs the client its cached token but causes no second attempt. The call after
    // it makes the second exchange, which yields tok-2.
    EXPECT_EQ(publishErrorOf([&] { qmtest::runAwaitable(client.runtimeStatus("abc")); }),
              QMPublishError::unauthorized());
    refuseAll = false;
    EXPECT_EQ(qmtest::runAwaitable(client.runtimeStatus("abc")).flyAppName, "qm-abc");
    EXPECT_EQ(exchanges, 2);

    // An open call that is refused leaves the token alone.
    host.setHandler([&](const qmtest::FakeRequest& r) {
        // An exchange would now return "new". Getting "tok-2" from the cache below therefore
        // proves that the open call did not drop it.
        if (r.target == "/auth/token") return qmtest::FakeReply::json(200, R"({"token":"new","expiresIn":3600})");
        return qmtest::vaporError(403, "Forbidden");
    });
    EXPECT_EQ(publishErrorOf([&] { qmtest::runAwaitable(client.health()); }), QMPublishError::unauthorized());
    EXPECT_EQ(qmtest::runAwaitable(QMHubTokenService::shared().jwt(key)), "tok-2");
    // Removes this key from the cache that other tests share.
    QMHubTokenService::shared().invalidate(key);
    QMDefaults::store().removeObject(QMHubTokenService::baseURLDefaultsKey);
}

// A transfer that fails is told in this program's words, never curl's.
TEST(QMHostingClient, TransportFailuresAreToldInOwnWords) {
    // A server that takes the request and resets the connection.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the system picks a free one; getsockname then reads back which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const auto resetting = ntohs(address.sin_port);
    // Serves exactly one connection, so a single row of the table may use this port.
    std::thread resetter([listener] {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        // One read is enough: the request need not be complete before the connection is reset.
        char buffer[4096];
        (void)::recv(fd, buffer, sizeof buffer, 0);
        // Lingering for zero seconds makes close send a reset instead of an orderly end. The
        // client can then tell this case from a connection closed without an answer.
        linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
    });
    Fixture dropping;
    dropping.service.setHandler([](const qmtest::FakeRequest&) {
        qmtest::FakeReply reply;
        reply.drop = true;
        return reply;
    });
    struct Case {
        const char* name;
        std::string base;
        std::string text;
    };
    // Three ways to fail before a reply arrives, each with its own wording. The last takes a free
    // port on which nothing listens.
    const Case cases[] = {
        {"connection reset", "http://127.0.0.1:" + std::to_string(resetting), "the connection to it broke off."},
        {"closed without an answer", dropping.service.baseURL(), "it closed the connection without answering."},
        {"nothing listening", "http://127.0.0.1:" + std::to_string(qmtest::freeTCPPort()), "it couldn't be connected to."},
    };
    for (const auto& c : cases) {
        QMHostingClient client("key", boost::urls::url(c.base), QMHostingClient::makeDefaultSession(),
                               [](std::string) -> qm::async<std::string> { co_return "t"; });
        auto error = publishErrorOf([&] { qmtest::runAwaitable(client.runtimeStatus("abc")); });
        ASSERT_TRUE(error) << c.name;
        // The full text is compared, so wording from the transfer library would show up as a
        // difference.
        EXPECT_EQ(std::string(error->what()), "Couldn't reach Nimbrost: " + c.text) << c.name;
    }
    // The first row has connected by now, so the thread gets past accept and can end. The listener
    // is closed after it, as the thread uses it.
    resetter.join();
    ::close(listener);
}
