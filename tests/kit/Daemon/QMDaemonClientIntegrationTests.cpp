// The client against a fake daemon that the test scripts frame by frame.

#include "DaemonTestSupport.hpp"

#include "Daemon/QMDaemonClient.hpp"

#include <gtest/gtest.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <functional>
#include <set>
#include <unistd.h>
#include <thread>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Accepts one connection and hands it to the script on a thread of its own.
class FakeDaemon {
public:
    using Socket = asio::local::stream_protocol::socket;

    // The acceptor is bound and listening before the thread starts, so a client can connect as
    // soon as the constructor returns, even if the thread has not reached accept yet.
    explicit FakeDaemon(std::function<void(Socket&)> script)
        : path_((dir_ / "fake.sock").string()),
          acceptor_(io_, asio::local::stream_protocol::endpoint(path_)),
          thread_([this, script = std::move(script)] {
              // The socket belongs to the thread's lambda, so unless a script closes it earlier,
              // it closes when that lambda ends, after done_ is set.
              Socket socket(io_);
              acceptor_.accept(socket);
              script(socket);
              // Keep the connection open until the test is done with it.
              done_.get_future().wait();
          }) {}
    // Ends the thread's final wait, then joins it. The join returns only when the script is over,
    // and the script starts only after a client has connected, so what a script waits for must
    // have happened by then.
    ~FakeDaemon() {
        done_.set_value();
        thread_.join();
    }
    const std::string& path() const { return path_; }

    // Blocks until one whole frame is in: four header bytes give the body's length, then exactly
    // that many bytes are read. asio::read fills its buffer completely, so a frame arriving in
    // pieces needs no loop here.
    static QMDaemonRequest readRequest(Socket& socket) {
        std::string header(4, '\0');
        asio::read(socket, asio::buffer(header));
        std::string body(qm::frame::bodyLength(header), '\0');
        asio::read(socket, asio::buffer(body));
        return qm::frame::decodeMessage<QMDaemonRequest>(body);
    }
    // The id is the caller's choice, so a script can answer out of order, repeat an id or use one
    // that no call is waiting for.
    static void reply(Socket& socket, const QMUUID& id, const QMDaemonResult& result) {
        asio::write(socket, asio::buffer(qm::frame::encodeMessage(QMDaemonResponse{id, result})));
    }

private:
    // Declaration order matters: the path needs the directory, the acceptor needs the path and
    // io_, and the thread uses all of them as well as done_, so thread_ has to be initialised
    // last.
    qmtest::TempDir dir_;
    std::string path_;
    asio::io_context io_;
    asio::local::stream_protocol::acceptor acceptor_;
    std::promise<void> done_;
    std::thread thread_;
};

QMEvent serverChanged() {
    QMServer server;
    server.id = QMUUID::random();
    return QMEvent::serverChanged(server);
}

// Other exception types pass through to the test. When nothing is thrown, the failure is recorded
// and timeout() is returned merely to have a value; no test here expects that error, so the
// caller's comparison fails too.
template <class F>
QMDaemonError daemonErrorOf(F&& f) {
    try {
        f();
    } catch (const QMDaemonError& e) {
        return e;
    }
    ADD_FAILURE() << "no QMDaemonError thrown";
    return QMDaemonError::timeout();
}

}  // namespace

TEST(QMDaemonClientTests, CallsBeforeConnectingFailAndConnectingTwiceKeepsOneConnection) {
    qmtest::TempDir dir;
    auto client = QMDaemonClient::create((dir / "nobody.sock").string());
    EXPECT_EQ(daemonErrorOf([&] { client->callBlocking(QMDaemonCommand::status()); }), QMDaemonError::notConnected());
    EXPECT_THROW(client->connectBlocking(), boost::system::system_error);  // nobody listens

    FakeDaemon fake([](FakeDaemon::Socket& socket) {
        auto request = FakeDaemon::readRequest(socket);
        FakeDaemon::reply(socket, request.id, QMDaemonResult::pong("1.23.0", "1-2"));
    });
    auto connected = QMDaemonClient::create(fake.path());
    connected->connectBlocking();
    connected->connectBlocking();  // the fake accepts one connection only: a second would hang
    // The fake serves one request on its one connection, so this answer shows that the second
    // connect left the first connection in use.
    EXPECT_EQ(connected->pingBlocking().build, "1-2");
}

TEST(QMDaemonClientTests, EventsGoToStreamsByKindWhateverTheirIdAndRepliesByIdOnly) {
    std::promise<void> streamsOpen;
    auto opened = streamsOpen.get_future();
    FakeDaemon fake([&](FakeDaemon::Socket& socket) {
        for (int i = 0; i < 2; ++i) {  // subscribe(all), subscribe(servers)
            auto request = FakeDaemon::readRequest(socket);
            FakeDaemon::reply(socket, request.id, QMDaemonResult::ok());
        }
        opened.wait();
        auto call = FakeDaemon::readRequest(socket);
        // An event under the waiting call's own id, a reply nobody asked for, then the answer.
        FakeDaemon::reply(socket, call.id, QMDaemonResult::event(serverChanged()));
        // No call waits under this random id, so the reply has to be dropped without completing
        // the pending call.
        FakeDaemon::reply(socket, QMUUID::random(), QMDaemonResult::ok());
        // A log line matches the stream of all kinds but not the servers stream, hence the pending
        // counts of 2 and 1 below.
        FakeDaemon::reply(socket, call.id, QMDaemonResult::event(qmtest::logLine("x")));
        FakeDaemon::reply(socket, call.id, QMDaemonResult::projects({}));
    });
    auto client = QMDaemonClient::create(fake.path());
    client->connectBlocking();
    auto all = client->eventsBlocking(QMEventKind::all);
    auto servers = client->eventsBlocking(QMEventKind::servers);
    streamsOpen.set_value();

    // Both events were written ahead of the projects reply on the same connection. Once the call
    // returns they are already in their streams, so pending() can be checked without waiting.
    auto result = client->callBlocking(QMDaemonCommand::listProjects());
    EXPECT_TRUE(std::holds_alternative<QMDaemonResult::Projects>(result.value));
    EXPECT_EQ(all->pending(), 2u);
    EXPECT_EQ(servers->pending(), 1u);
    EXPECT_TRUE(std::holds_alternative<QMEvent::ServerChanged>(servers->tryNext()->value));
}

TEST(QMDaemonClientTests, ALostConnectionFailsEveryWaitingCallAndEndsEveryStream) {
    struct Case {
        std::string name;
        std::function<void(FakeDaemon::Socket&)> end;  // what the daemon does after reading the calls
        bool decodingError;
    };
    // The second case is a correctly framed message whose id "x" is no UUID, so the length header
    // is fine and decoding the body is what fails. The waiting calls must then see that decoding
    // error rather than notConnected.
    std::vector<Case> cases{
        {"closed", [](FakeDaemon::Socket& s) { s.close(); }, false},
        {"undecodable frame",
         [](FakeDaemon::Socket& s) { asio::write(s, asio::buffer(qm::frame::encode(R"({"id":"x","result":{}})"))); },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDaemon fake([&](FakeDaemon::Socket& socket) {
            auto subscribe = FakeDaemon::readRequest(socket);
            FakeDaemon::reply(socket, subscribe.id, QMDaemonResult::ok());
            // Both calls are read before the connection ends, so both are sure to be waiting for a
            // reply at that moment. Their order is open, since they come from two threads, and the
            // script does not depend on it.
            FakeDaemon::readRequest(socket);
            FakeDaemon::readRequest(socket);
            c.end(socket);
        });
        auto client = QMDaemonClient::create(fake.path());
        client->connectBlocking();
        auto events = client->eventsBlocking(QMEventKind::all);
        auto first = std::async(std::launch::async, [&] { return client->callBlocking(QMDaemonCommand::status()); });
        auto second = std::async(std::launch::async, [&] { return client->callBlocking(QMDaemonCommand::health()); });
        for (auto* call : {&first, &second}) {
            if (c.decodingError)
                EXPECT_THROW(call->get(), qm::json::DecodingError);
            else
                EXPECT_EQ(daemonErrorOf([&] { call->get(); }), QMDaemonError::notConnected());
        }
        EXPECT_EQ(events->nextBlocking(5s), std::nullopt);
        // nextBlocking also gives nullopt when its time runs out, so only this check proves that
        // the stream really ended.
        EXPECT_TRUE(events->isFinished());
        // Lost: later calls fail at once, connect() does not reconnect, disconnect() resets.
        EXPECT_EQ(daemonErrorOf([&] { client->callBlocking(QMDaemonCommand::status()); }),
                  QMDaemonError::notConnected());
        client->disconnectBlocking();
        // A second disconnect on a client that is already reset has to return normally.
        client->disconnectBlocking();
    }
}

TEST(QMDaemonClientTests, DisconnectFailsAWaitingCallAndAFailedSubscriptionOpensNoStream) {
    FakeDaemon fake([](FakeDaemon::Socket& socket) {
        auto subscribe = FakeDaemon::readRequest(socket);
        FakeDaemon::reply(socket, subscribe.id,
                          QMDaemonResult::failure(QMDaemonError::projectNotFound("Shop")));
        FakeDaemon::readRequest(socket);  // and never answer it
    });
    auto client = QMDaemonClient::create(fake.path());
    client->connectBlocking();
    // The failure result in the subscription's reply comes out of eventsBlocking as the exception,
    // with the project name intact.
    EXPECT_EQ(daemonErrorOf([&] { client->eventsBlocking(QMEventKind::mail); }),
              QMDaemonError::projectNotFound("Shop"));

    auto waiting = std::async(std::launch::async, [&] { return client->callBlocking(QMDaemonCommand::status()); });
    // Still unanswered after 100 ms, so the notConnected error below comes from the disconnect and
    // not from a call that failed on its own.
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    client->disconnectBlocking();
    EXPECT_EQ(daemonErrorOf([&] { waiting.get(); }), QMDaemonError::notConnected());
}

TEST(QMDaemonClientTests, WorksFromCoroutinesOnTheCallersExecutor) {
    FakeDaemon fake([](FakeDaemon::Socket& socket) {
        for (int i = 0; i < 3; ++i) {
            auto request = FakeDaemon::readRequest(socket);
            FakeDaemon::reply(socket, request.id, QMDaemonResult::pong("1.23.0", std::to_string(i)));
        }
    });
    asio::io_context io;
    auto client = QMDaemonClient::create(fake.path(), io.get_executor());
    // The client is passed as a parameter, not captured: parameters are kept in the coroutine's
    // frame, while captures would live in the temporary lambda object.
    auto builds = qmtest::runOn(io, [](std::shared_ptr<QMDaemonClient> client) -> qm::async<std::string> {
        co_await client->connect();
        std::string seen;
        for (int i = 0; i < 3; ++i) seen += (co_await client->ping()).build;
        co_await client->disconnect();
        co_return seen;
    }(client));
    // Each ping is awaited before the next is sent, so the builds "0", "1" and "2" join up in
    // order.
    EXPECT_EQ(builds, "012");
}

TEST(QMDaemonClientTests, ASocketOfAnotherUserIsNotTrusted) {
    FakeDaemon fake([](FakeDaemon::Socket&) {});
    // The owner is changed only when running as root, because the short circuit skips chown for
    // other users.
    if (::geteuid() != 0 || ::chown(fake.path().c_str(), 65534, 65534) != 0)
        GTEST_SKIP() << "needs root to hand the socket to another user";
    auto client = QMDaemonClient::create(fake.path());
    EXPECT_EQ(daemonErrorOf([&] { client->connectBlocking(); }),
              QMDaemonError::operationFailed("The daemon socket " + fake.path() + " belongs to another user."));
    ::chown(fake.path().c_str(), 0, 0);
    // The same client object is used again, so a refused attempt must leave it able to connect.
    client->connectBlocking();  // lets the fake's accept return
}

// Calls in flight together each get the reply with their own id, whatever the order
// the daemon answers in, and no two share an id.
TEST(QMDaemonClientTests, CallsInFlightTogetherGetTheirOwnRepliesInAnyOrder) {
    constexpr int calls = 20;
    std::set<QMUUID> ids;
    FakeDaemon fake([&](FakeDaemon::Socket& socket) {
        std::vector<QMDaemonRequest> requests;
        // No reply goes out until all 20 requests are in. A client that waited for each answer
        // before sending the next request would hang here.
        for (int i = 0; i < calls; ++i) requests.push_back(FakeDaemon::readRequest(socket));
        for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
            ids.insert(it->id);
            // The line count carries the caller's index and comes back as the build: call 3 asks
            // for 3 lines and must receive "3". A reply handed to the wrong call would put another
            // number in its slot.
            auto build = std::to_string(std::get<QMDaemonCommand::Logs>(it->command.value).lines);
            FakeDaemon::reply(socket, it->id, QMDaemonResult::pong("1.23.0", build));
        }
    });
    asio::io_context io;
    auto client = QMDaemonClient::create(fake.path(), io.get_executor());
    auto seen = qmtest::runOn(io, [](std::shared_ptr<QMDaemonClient> client) -> qm::async<std::vector<std::string>> {
        co_await client->connect();
        std::vector<std::string> builds(calls);
        // The results are written by reference into the outer coroutine's vector, which stays
        // alive because that coroutine waits for every future before it returns. Each call writes
        // only its own slot.
        auto one = [](std::shared_ptr<QMDaemonClient> client, int i, std::vector<std::string>& out) -> qm::async<void> {
            auto result = co_await client->call(QMDaemonCommand::logs(QMServiceRef::server(QMUUID()), i, false));
            out[i] = std::get<QMDaemonResult::Pong>(result.value).build;
        };
        auto executor = co_await asio::this_coro::executor;
        std::vector<std::future<void>> done;
        for (int i = 0; i < calls; ++i) done.push_back(asio::co_spawn(executor, one(client, i, builds), asio::use_future));
        // Polls with a short timer instead of blocking in get(), which would hold the thread that
        // has to run these very calls. Awaiting the timer hands that thread back between checks.
        while (std::any_of(done.begin(), done.end(), [](auto& f) { return f.wait_for(0s) != std::future_status::ready; })) {
            asio::steady_timer pause(executor, 1ms);
            co_await pause.async_wait(asio::use_awaitable);
        }
        // All futures are ready, so get() does not block; it is here to rethrow the error of a
        // call that failed.
        for (auto& f : done) f.get();
        co_await client->disconnect();
        co_return builds;
    }(client));
    for (int i = 0; i < calls; ++i) EXPECT_EQ(seen[i], std::to_string(i));
    // A set drops duplicates, so 20 entries mean 20 different ids.
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(calls));
}

// Hundreds of events and a reply in one write: the events reach the stream in order,
// those before the reply before the call returns; an event whose id is not a UUID
// (after many under a valid one) still ends the connection with the decoding error.
TEST(QMDaemonClientTests, EventsReadTogetherKeepTheirOrderAndABadIdStillEndsTheConnection) {
    constexpr int before = 300;
    constexpr int after = 50;
    // Holds back the bad frame until the test has read all 350 good events, so the lost connection
    // cannot interfere with the order checks.
    std::promise<void> checked;
    auto goOn = checked.get_future();
    FakeDaemon fake([&](FakeDaemon::Socket& socket) {
        auto subscribe = FakeDaemon::readRequest(socket);
        FakeDaemon::reply(socket, subscribe.id, QMDaemonResult::ok());
        auto call = FakeDaemon::readRequest(socket);
        std::string burst;
        for (int i = 0; i < before + after; ++i) {
            // The reply goes in just before event 300, so events 0 to 299 precede it in the burst
            // and 300 to 349 follow it.
            if (i == before) burst += qm::frame::encodeMessage(QMDaemonResponse{call.id, QMDaemonResult::ok()});
            burst += qm::frame::encodeMessage(
                QMDaemonResponse{subscribe.id, QMDaemonResult::event(qmtest::logLine(std::to_string(i)))});
        }
        asio::write(socket, asio::buffer(burst));
        goOn.wait();
        auto bad = qm::frame::encodeMessage(QMDaemonResponse{subscribe.id, QMDaemonResult::event(qmtest::logLine("bad"))});
        // One character replaces one, so the length in the frame's header still holds and only the
        // id is wrong.
        bad.replace(bad.find(subscribe.id.uuidString()), 1, "G");  // no longer hexadecimal
        asio::write(socket, asio::buffer(bad));
    });
    auto client = QMDaemonClient::create(fake.path());
    client->connectBlocking();
    auto events = client->eventsBlocking(QMEventKind::logs);
    EXPECT_TRUE(std::holds_alternative<QMDaemonResult::Ok>(client->callBlocking(QMDaemonCommand::status()).value));
    // At least 300, not exactly: some of the 50 events behind the reply may have been delivered by
    // now as well.
    EXPECT_GE(events->pending(), static_cast<std::size_t>(before));
    for (int i = 0; i < before + after; ++i) {
        auto event = events->nextBlocking(5s);
        ASSERT_TRUE(event);
        EXPECT_EQ(std::get<QMEvent::LogLine>(event->value).line, std::to_string(i));
    }
    checked.set_value();
    EXPECT_EQ(events->nextBlocking(5s), std::nullopt);
    EXPECT_TRUE(events->isFinished());
    EXPECT_EQ(daemonErrorOf([&] { client->callBlocking(QMDaemonCommand::status()); }), QMDaemonError::notConnected());
}

// Many pings in a row, with other commands between them: each request goes out as the
// encoder writes it, under an id of its own, and each call gets its own reply, also
// when the replies' results repeat word for word.
TEST(QMDaemonClientTests, RepeatedPingsGoOutAsEncodedAndGetTheirOwnReplies) {
    constexpr int calls = 60;
    // Every seventh command is a status, at 6, 13, 20 and so on, which breaks up the runs of
    // pings.
    auto commandOf = [](int i) { return i % 7 == 6 ? QMDaemonCommand::status() : QMDaemonCommand::ping(); };
    // Calls 0 and 1 get "same", call 2 gets "2", then the pattern repeats, so equal results come
    // both back to back and with a different one between them.
    auto buildOf = [](int i) { return i % 3 == 2 ? std::to_string(i) : std::string("same"); };
    std::vector<std::string> frames;
    FakeDaemon fake([&](FakeDaemon::Socket& socket) {
        for (int i = 0; i < calls; ++i) {
            // Reads the frame by hand, unlike readRequest, to keep the raw header and body for the
            // byte comparison at the end.
            std::string head(4, '\0');
            asio::read(socket, asio::buffer(head));
            std::string body(qm::frame::bodyLength(head), '\0');
            asio::read(socket, asio::buffer(body));
            frames.push_back(head + body);
            auto request = qm::frame::decodeMessage<QMDaemonRequest>(body);
            // Status requests get a pong too, so every result can be read the same way below.
            FakeDaemon::reply(socket, request.id, QMDaemonResult::pong("1.23.0", buildOf(i)));
        }
    });
    asio::io_context io;
    auto client = QMDaemonClient::create(fake.path(), io.get_executor());
    auto builds = qmtest::runOn(io, [](std::shared_ptr<QMDaemonClient> client,
                                       std::function<QMDaemonCommand(int)> commandOf) -> qm::async<std::vector<std::string>> {
        co_await client->connect();
        std::vector<std::string> builds;
        for (int i = 0; i < calls; ++i) {
            auto result = co_await client->call(commandOf(i));
            builds.push_back(std::get<QMDaemonResult::Pong>(result.value).build);
        }
        co_await client->disconnect();
        co_return builds;
    }(client, commandOf));
    // Each frame is stored before its reply is sent, so the list is complete once the client has
    // all its answers.
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(calls));
    std::set<QMUUID> ids;
    for (int i = 0; i < calls; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(builds[i], buildOf(i));
        auto request = qm::frame::decodeMessage<QMDaemonRequest>(std::string_view(frames[i]).substr(4));
        ids.insert(request.id);
        // The id is not known in advance, so it is taken from the frame itself and encoded again
        // with the expected command. The comparison covers the length header as well as the body.
        EXPECT_EQ(frames[i], qm::frame::encodeMessage(QMDaemonRequest{request.id, commandOf(i)}));
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(calls));
}
