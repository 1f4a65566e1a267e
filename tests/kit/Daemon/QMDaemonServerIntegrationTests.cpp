/*
 * Starts a real server on a Unix socket in front of a scripted backend and checks what connected
 * peers observe. Raw peers send single requests and read single replies, which exposes ids, order
 * and closing. The full client adds event streams and turns failures into exceptions. Events enter
 * through the backend's emit and leave under the id of a subscription, while commands go through
 * the backend's replaceable answer. Since the server works on other threads in most tests, a test
 * either reads a reply to know that a step has taken effect or polls a counter against a deadline.
 */
#include "DaemonTestSupport.hpp"

#include "Daemon/QMDaemonClient.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/steady_timer.hpp>

#include <sys/stat.h>

#include <future>
#include <set>
#include <thread>

using namespace std::chrono_literals;
using qmtest::RawPeer;
using qmtest::RunningServer;

namespace {

QMEvent serverChanged() {
    QMServer server;
    server.id = QMUUID::random();
    server.port = 8080;
    return QMEvent::serverChanged(server);
}

QMEvent databaseChanged() {
    QMDatabase database;
    database.id = QMUUID::random();
    database.name = "app";
    return QMEvent::databaseChanged(database);
}

}  // namespace

TEST(QMDaemonServerTests, PingIsAnsweredByTheServerAlone) {
    RunningServer s({}, "1.23.0", "1700000000-4242");
    RawPeer peer(s.socketPath());
    auto id = peer.request(QMDaemonCommand{QMDaemonCommand::Ping{}});
    auto response = peer.read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->id, id);
    auto* pong = std::get_if<QMDaemonResult::Pong>(&response->result.value);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->version, "1.23.0");
    EXPECT_EQ(pong->build, "1700000000-4242");
    // Nothing was recorded by the backend, so the version and build in the reply came from the
    // values the server was constructed with.
    EXPECT_TRUE(s.backend->handled().empty());

    struct stat st {};
    ASSERT_EQ(::stat(s.socketPath().c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries and leaves the permissions. Only
    // the owner may open the socket (0600) or enter its folder (0700).
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(std::filesystem::path(s.socketPath()).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(QMDaemonServerTests, EventsArriveUnderTheIdOfTheCoveringSubscription) {
    RunningServer s;
    RawPeer peer(s.socketPath());
    // Returns the request's id because later events for this subscription carry that same id. The
    // reply is read here, so the next read in the test can only be an event or another reply.
    auto subscribe = [&](QMEventKind kind) {
        auto id = peer.request(QMDaemonCommand::subscribe(kind));
        auto ok = peer.read();
        EXPECT_TRUE(ok && ok->id == id && std::holds_alternative<QMDaemonResult::Ok>(ok->result.value));
        return id;
    };
    auto unsubscribe = [&](QMEventKind kind) {
        peer.request(QMDaemonCommand::unsubscribe(kind));
        EXPECT_TRUE(peer.read());
    };
    auto projects = subscribe(QMEventKind::projects);
    // The two subscriptions now overlap on projects. An event covered by both must be sent once,
    // so the read after the second emit below would expose a duplicate of the first event.
    auto all = subscribe(QMEventKind::all);

    s.backend->emit(QMEvent::projectsChanged({}));
    auto first = peer.read();
    ASSERT_TRUE(first);
    EXPECT_EQ(qmtest::eventName(*first), "projectsChanged");
    EXPECT_EQ(first->id, all);  // once, under the `all` subscription

    // Dropping the wider subscription must leave the narrower one in force: the next projects
    // event falls back to the id that was returned for `projects`.
    unsubscribe(QMEventKind::all);
    s.backend->emit(QMEvent::updateChecksChanged({}));  // kind projects too
    auto second = peer.read();
    ASSERT_TRUE(second);
    EXPECT_EQ(qmtest::eventName(*second), "updateChecksChanged");
    EXPECT_EQ(second->id, projects);

    // A second subscription to a kind replaces the id; other kinds stay silent.
    auto servers = subscribe(QMEventKind::servers);
    auto serversAgain = subscribe(QMEventKind::servers);
    unsubscribe(QMEventKind::projects);
    // The two events that must stay silent are emitted before the one that is wanted. Frames
    // arrive in order, so a wrongly delivered projectsChanged or databaseChanged would be the one
    // read as `third`.
    s.backend->emit(QMEvent::projectsChanged({}));
    s.backend->emit(databaseChanged());
    s.backend->emit(serverChanged());
    auto third = peer.read();
    ASSERT_TRUE(third);
    EXPECT_EQ(qmtest::eventName(*third), "serverChanged");
    EXPECT_EQ(third->id, serversAgain);
    EXPECT_NE(third->id, servers);
}

// The backend learns which kinds have subscribers, so that it can skip building
// events nobody would receive: subscribing, unsubscribing and a connection going
// each change it before the next request is answered.
TEST(QMDaemonServerTests, TheBackendKnowsWhichKindsHaveSubscribers) {
    RunningServer s;
    // A reference to the object the backend shares with the server, so each call of `wanted` sees
    // the current state and not a snapshot from the start of the test.
    const auto& interest = *s.backend->interest;
    // Collects the concrete kinds that have a subscriber. `all` is left out because it stands for
    // the others, which is why a subscription to it is expected to give the number of cases minus
    // one.
    auto wanted = [&] {
        std::set<QMEventKind> kinds;
        for (auto kind : qm::eventkind::allCases)
            if (kind != QMEventKind::all && interest.wants(kind)) kinds.insert(kind);
        return kinds;
    };
    EXPECT_EQ(wanted(), std::set<QMEventKind>{}) << "nobody has subscribed yet";

    RawPeer logs(s.socketPath());
    // Waiting for the reply is what makes the following check reliable: the interest is updated
    // before the answer goes out, so no polling is needed after a subscribe or unsubscribe.
    auto roundTrip = [](RawPeer& peer, QMDaemonCommand command) {
        peer.request(std::move(command));
        EXPECT_TRUE(peer.read());
    };
    roundTrip(logs, QMDaemonCommand::subscribe(QMEventKind::logs));
    EXPECT_EQ(wanted(), std::set<QMEventKind>{QMEventKind::logs});
    {
        // Lives only in this block, so that its destructor closes the connection while it is still
        // subscribed to mail.
        RawPeer everything(s.socketPath());
        roundTrip(everything, QMDaemonCommand::subscribe(QMEventKind::all));
        EXPECT_EQ(wanted().size(), qm::eventkind::allCases.size() - 1);
        // Interest is the union over connections: this peer gives up `all`, yet logs stays wanted
        // because the other connection still subscribes to it.
        roundTrip(everything, QMDaemonCommand::unsubscribe(QMEventKind::all));
        EXPECT_EQ(wanted(), std::set<QMEventKind>{QMEventKind::logs});
        roundTrip(everything, QMDaemonCommand::subscribe(QMEventKind::mail));
        EXPECT_EQ(wanted(), (std::set<QMEventKind>{QMEventKind::logs, QMEventKind::mail}));
    }
    // A closing connection gets no reply to wait for, so the peer count is polled, for at most 250
    // x 20 ms = 5 s. One peer, `logs`, is meant to remain.
    for (int i = 0; i < 250 && s.peerCount() > 1; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(wanted(), std::set<QMEventKind>{QMEventKind::logs}) << "the closed connection's kinds are gone";

    // The logs connection is still open here, so its interest has to be withdrawn by the stop
    // itself.
    s.run(s.server->stop());
    EXPECT_EQ(wanted(), std::set<QMEventKind>{});
}

TEST(QMDaemonServerTests, ClientStreamsReceiveTheirKindsAndEndWithTheConnection) {
    RunningServer s;
    auto client = QMDaemonClient::create(s.socketPath());
    client->connectBlocking();
    // Two streams of one client overlap on servers. The serverChanged event must come out of both,
    // the other two events out of `all` alone.
    auto all = client->eventsBlocking(QMEventKind::all);
    auto servers = client->eventsBlocking(QMEventKind::servers);

    s.backend->emit(serverChanged());
    s.backend->emit(qmtest::logLine("hello"));
    s.backend->emit(databaseChanged());

    auto names = [](const std::optional<QMEvent>& e) {
        // Each event case carries its name as a static member, so visiting the variant gives the
        // name without listing the cases. An empty optional becomes a text of its own, which keeps
        // a failed comparison readable.
        return e ? std::string(std::visit([](const auto& c) { return std::decay_t<decltype(c)>::caseName; }, e->value))
                 : std::string("(end)");
    };
    EXPECT_EQ(names(all->nextBlocking(5s)), "serverChanged");
    EXPECT_EQ(names(all->nextBlocking(5s)), "logLine");
    EXPECT_EQ(names(all->nextBlocking(5s)), "databaseChanged");
    EXPECT_EQ(names(servers->nextBlocking(5s)), "serverChanged");

    s.run(s.server->stop());
    EXPECT_EQ(all->nextBlocking(5s), std::nullopt);
    EXPECT_TRUE(all->isFinished());
    EXPECT_TRUE(servers->isFinished());
    EXPECT_EQ(servers->pending(), 0u);  // the logLine and databaseChanged never reached it
}

TEST(QMDaemonServerTests, BrokenFramesCloseOnlyTheirOwnConnection) {
    RunningServer s;
    // Stays subscribed while the other connections are broken one after another. The event and the
    // ping at the end show that neither its subscription nor its replies were disturbed.
    RawPeer bystander(s.socketPath());
    bystander.request(QMDaemonCommand::subscribe(QMEventKind::logs));
    ASSERT_TRUE(bystander.read());

    for (std::string bad : {std::string("\xff\xff\xff\xff", 4),          // length above the maximum
                            qm::frame::encode(R"({"id":"nope"})"),       // no request
                            qm::frame::encode("not json at all")}) {
        RawPeer bad_peer(s.socketPath());
        // The first input is a bare length with no body after it, so the daemon has to close on
        // the length alone and not wait for the bytes it announces. The other two are well-formed
        // frames whose content is no request.
        bad_peer.writeBytes(bad);
        EXPECT_TRUE(bad_peer.closedByDaemon());
    }
    // A command that doesn't read, under an id that does, is answered in
    // words, and its connection goes on.
    for (std::string bad : {std::string(R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","command":{"ping":{},"status":{}}})"),
                            std::string(R"({"command":{"noSuchCommand":{}},"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF"})"),
                            std::string(R"({"command":{"setEnvVar":{"key":1}},"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF"})")}) {
        SCOPED_TRACE(bad);
        RawPeer peer(s.socketPath());
        // The three inputs name two commands at once, an unknown command, and a known one with bad
        // arguments. The id comes before the command in the first and after it in the others, so
        // it must be found whatever the key order and even though the command fails to read.
        peer.writeBytes(qm::frame::encode(bad));
        auto answer = peer.read();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->id, *QMUUID::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
        auto* failure = std::get_if<QMDaemonResult::Failure>(&answer->result.value);
        ASSERT_TRUE(failure);
        // Searching backwards from position 0 can only match at position 0, so this is a test for
        // the prefix. The rest of the message may differ for each input.
        EXPECT_EQ(std::string(failure->_0.what()).rfind("The command couldn't be read: ", 0), 0u) << failure->_0.what();
        peer.request(QMDaemonCommand{QMDaemonCommand::Ping{}});
        EXPECT_TRUE(peer.read());
    }
    s.backend->emit(qmtest::logLine("still here"));
    auto event = bystander.read();
    ASSERT_TRUE(event);
    EXPECT_EQ(qmtest::eventName(*event), "logLine");
    bystander.request(QMDaemonCommand{QMDaemonCommand::Ping{}});
    EXPECT_TRUE(bystander.read());
}

TEST(QMDaemonServerTests, ReplyTooLargeForAFrameArrivesAsAFailure) {
    RunningServer s;
    s.backend->answer = [](const QMDaemonCommand&) -> qm::async<QMDaemonResult> {
        // 5000 lines of 1000 characters are at least 5,000,000 bytes before any quoting, which is
        // more than a frame may hold. The reply must then be replaced by a failure, since the
        // caller would otherwise wait for an answer that can't be sent.
        co_return QMDaemonResult::logLines(std::vector<std::string>(5000, std::string(1000, 'x')));
    };
    auto client = QMDaemonClient::create(s.socketPath());
    client->connectBlocking();
    // The two ways of asking report the same failure differently: callBlocking hands it back as a
    // result, sendBlocking throws it.
    auto result = client->callBlocking(QMDaemonCommand::logs(QMServiceRef::daemon(), 5000, false));
    auto* failure = std::get_if<QMDaemonResult::Failure>(&result.value);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->_0, QMDaemonError::operationFailed("Frame exceeds maximum size."));
    try {
        client->sendBlocking(QMDaemonCommand::logs(QMServiceRef::daemon(), 5000, false));
        ADD_FAILURE() << "send should throw the failure";
    } catch (const QMDaemonError& e) {
        EXPECT_STREQ(e.what(), "Frame exceeds maximum size.");
    }
    EXPECT_EQ(client->pingBlocking().version, "1.23.0");  // the connection goes on
}

TEST(QMDaemonServerTests, RequestsOfOneConnectionAreAnsweredInOrderWhileOthersProceed) {
    RunningServer s;
    auto gate = std::make_shared<std::promise<void>>();
    // A shared future can be copied into the handler and asked repeatedly, which a plain future's
    // single get would not suit.
    auto opened = gate->get_future().share();
    // The captured future lives in the closure and not in the coroutine's frame, so the closure
    // has to outlive a call that is suspended in the loop below.
    s.backend->answer = [opened](const QMDaemonCommand& command) -> qm::async<QMDaemonResult> {
        if (std::holds_alternative<QMDaemonCommand::ListProjects>(command.value)) {
            // Wait without blocking the strand until the test opens the gate.
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
            // Waiting for zero seconds only asks whether the gate is open. The 5 ms timer between
            // the checks suspends the coroutine, so the server can serve the other client in the
            // meantime.
            while (opened.wait_for(0s) != std::future_status::ready) {
                timer.expires_after(5ms);
                co_await timer.async_wait(boost::asio::use_awaitable);
            }
            co_return QMDaemonResult::projects({});
        }
        co_return QMDaemonResult::ok();
    };
    RawPeer slow(s.socketPath());
    auto first = slow.request(QMDaemonCommand::listProjects());
    // Sent without reading the first reply, so both requests are on their way while the first one
    // is held at the gate.
    auto second = slow.request(QMDaemonCommand::listDatabases());

    auto client = QMDaemonClient::create(s.socketPath());
    client->connectBlocking();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (s.backend->handled().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // Asked only once the backend has recorded the slow command. Before that, a quick answer would
    // prove nothing about being held up.
    EXPECT_EQ(client->pingBlocking().build, "1700000000-4242");  // not held up by the slow command
    EXPECT_EQ(s.backend->handled().size(), 1u);                   // the second request waits unread

    // Opened only after the checks above, which need the first command still pending. Both replies
    // can then be read, in the order of the requests.
    gate->set_value();
    auto a = slow.read();
    auto b = slow.read();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->id, first);
    EXPECT_EQ(b->id, second);
}

// A status the backend shares is encoded once: asked again, on the same connection
// or another, the same reply goes out under each request's id, until the backend
// shares another. Served on the server's strand (other connections being open, it
// is encoded on a reply encoder), on connection threads (each connection keeps its
// own copy; one encoded by another connection is copied), and there without the
// server's strand when the backend publishes its status.
TEST(QMDaemonServerTests, AStatusTheBackendSharesIsAnsweredUnderEachRequestsID) {
    enum class Mode { serversStrand, connectionThreads, published };
    for (const auto mode : {Mode::serversStrand, Mode::connectionThreads, Mode::published}) {
        SCOPED_TRACE(static_cast<int>(mode));
        const bool onConnectionThreads = mode != Mode::serversStrand;
        QMDaemonServer::Options options;
        auto encoderContext = std::make_shared<boost::asio::io_context>();
        // Keeps run() from returning while the context has nothing to do. Without it the encoder
        // thread could end before the first reply is handed to it.
        auto encoderWork = boost::asio::make_work_guard(*encoderContext);
        std::thread encoderThread([encoderContext] { encoderContext->run(); });
        // Reply encoders are what puts the server in the strand mode. The other two modes leave
        // the list empty and serve on connection threads.
        if (!onConnectionThreads) options.replyEncoders = {encoderContext->get_executor()};
        {
            RunningServer s(options);
            s.backend->publishes = mode == Mode::published;
            auto shared = [](std::string version) {
                auto status = std::make_shared<QMFullStatus>();
                status->daemonVersion = std::move(version);
                return std::shared_ptr<const QMFullStatus>(std::move(status));
            };
            RawPeer other(s.socketPath());
            RawPeer peer(s.socketPath());
            // One request of the sequence. `asker` is a reference, so copying steps into the
            // vector still leaves them pointing at the same two open connections.
            struct Step {
                bool shares;
                std::string expected;
                RawPeer& asker;
            };
            // Peer asks for "1" when it is new, then again, then the other connection asks, then
            // peer once more: nothing new is shared, so the text must stay "1". After "2" is
            // shared, `other` must not repeat its old "1", and in the last step neither must
            // `peer`, which last answered from "1" and hasn't asked since.
            for (const auto& [shares, expected, asker] : std::vector<Step>{{true, "1", peer},
                                                                           {false, "1", peer},
                                                                           {false, "1", other},
                                                                           {false, "1", peer},
                                                                           {true, "2", other},
                                                                           {false, "2", other},
                                                                           {false, "2", peer}}) {
                // Shared before the request goes out, so the reply has to show the new version at
                // once. Steps that share nothing must be served from the status shared earlier.
                if (shares) s.backend->shareStatus(shared(expected));
                const auto id = asker.request(QMDaemonCommand::status());
                auto reply = asker.read();
                ASSERT_TRUE(reply);
                // The id is the part of the reply that can't be reused: the same encoded status
                // goes out with a different id each time.
                EXPECT_EQ(reply->id, id);
                auto* status = std::get_if<QMDaemonResult::Status>(&reply->result.value);
                ASSERT_TRUE(status);
                EXPECT_EQ(status->_0.daemonVersion, expected);
            }
            EXPECT_TRUE(s.backend->handled().empty()) << "the status never went through handle";
            if (mode == Mode::published) {
                EXPECT_EQ(s.backend->snapshotsAsked, 0) << "nor through the server's strand";
            }
        }
        // The server has been destroyed at the end of the block above, so no more replies come.
        // Letting go of the work guard allows run() to return; joining before that would wait
        // forever.
        encoderWork.reset();
        encoderThread.join();
    }
}

// With connection threads, a connection's reads, writes and pings do not wait for
// the server's thread: while a command holds it, another connection's pings are
// answered, and the held command's reply comes once it ends.
TEST(QMDaemonServerTests, PingsOnConnectionThreadsAreAnsweredWhileACommandHoldsTheServersThread) {
    RunningServer s;
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    auto holding = std::make_shared<std::atomic<bool>>(false);
    s.backend->answer = [released, holding](const QMDaemonCommand&) -> qm::async<QMDaemonResult> {
        holding->store(true);
        // Unlike the timer loop in the ordering test, this blocks the thread itself, so nothing
        // else that needs the server's thread can run until the promise is set.
        released.wait();  // the server's thread does nothing else meanwhile
        co_return QMDaemonResult::ok();
    };
    // Opens the gate on each way out of the test, including a failed ASSERT, which returns early.
    // It is declared after the server and so destroyed before it, which frees the blocked thread
    // before the server is torn down. On the normal path the promise is already set, and the
    // second set_value throws; that has to be caught, because an exception leaving a destructor
    // ends the program.
    struct Release {
        std::shared_ptr<std::promise<void>> promise;
        ~Release() {
            try {
                promise->set_value();
            } catch (const std::future_error&) {
            }
        }
    } releaseAtTheEnd{release};
    RawPeer other(s.socketPath());
    other.request(QMDaemonCommand{QMDaemonCommand::Ping{}});
    ASSERT_TRUE(other.read());  // accepted before the server's thread is held
    RawPeer held(s.socketPath());
    const auto heldID = held.request(QMDaemonCommand::listDatabases());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!holding->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(holding->load());
    // No reply to the held command can come before release is set, so each of these rounds is
    // completed while the server's thread is blocked.
    for (int i = 0; i < 20; ++i) {
        const auto id = other.request(QMDaemonCommand{QMDaemonCommand::Ping{}});
        auto reply = other.read();
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(reply->id, id);
        EXPECT_TRUE(std::holds_alternative<QMDaemonResult::Pong>(reply->result.value));
    }
    release->set_value();
    auto reply = held.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->id, heldID);
    EXPECT_TRUE(std::holds_alternative<QMDaemonResult::Ok>(reply->result.value));
}

TEST(QMDaemonServerTests, ShutdownAnswersThenClosesEverythingAndRemovesTheSocket) {
    RunningServer s;
    auto watcher = QMDaemonClient::create(s.socketPath());
    watcher->connectBlocking();
    // An open stream on a second connection, to see that a shutdown asked for by one peer also
    // ends the streams of the others.
    auto events = watcher->eventsBlocking(QMEventKind::all);

    RawPeer peer(s.socketPath());
    auto id = peer.request(QMDaemonCommand{QMDaemonCommand::ShutdownDaemon{}});
    // The Ok has to be read before the connection closes: the daemon answers the shutdown request
    // first and only then lets go of its peers.
    auto reply = peer.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->id, id);
    EXPECT_TRUE(std::holds_alternative<QMDaemonResult::Ok>(reply->result.value));
    EXPECT_TRUE(peer.closedByDaemon());

    // The reply arrives before the server has finished stopping. Waiting here makes the check for
    // the removed socket file independent of timing.
    s.run(s.server->waitUntilStopped());
    EXPECT_FALSE(std::filesystem::exists(s.socketPath()));
    EXPECT_EQ(events->nextBlocking(5s), std::nullopt);
    EXPECT_TRUE(events->isFinished());
    try {
        watcher->callBlocking(QMDaemonCommand::status());
        ADD_FAILURE() << "a lost connection takes no calls";
    } catch (const QMDaemonError& e) {
        EXPECT_EQ(e, QMDaemonError::notConnected());
    }
}

TEST(QMDaemonServerTests, StalledSubscriberIsDroppedWhileTheOthersGetEverything) {
    QMDaemonServer::Options options;
    // 256 x 1024 = 262,144 bytes. The 5000 events below carry over 5,000,000 characters, so a
    // subscriber that never reads goes far past it.
    options.subscriberBacklogLimit = 256 * 1024;
    RunningServer s(options);
    RawPeer stalled(s.socketPath());  // subscribes, then never reads
    stalled.request(QMDaemonCommand::subscribe(QMEventKind::all));
    ASSERT_TRUE(stalled.read());

    auto client = QMDaemonClient::create(s.socketPath());
    client->connectBlocking();
    auto logs = client->eventsBlocking(QMEventKind::logs);

    constexpr int count = 5000;
    // The producer stays a few events ahead of the reading client, so that on a
    // busy machine only the stalled subscriber can fall past the limit.
    std::atomic<int> received = 0;
    std::atomic<bool> stop = false;
    std::thread producer([&] {
        // An event goes out while i is at most 64 ahead of `received`, so up to 65 are
        // outstanding. At a little over 1000 characters each that is about 65 KB, well below the
        // limit for the client that reads.
        for (int i = 0; i < count && !stop; ++i) {
            while (i - received.load() > 64 && !stop) std::this_thread::sleep_for(std::chrono::microseconds(200));
            s.backend->emit(qmtest::logLine(std::to_string(i) + std::string(1000, '.')));
        }
    });
    // Covers an early return from a failed ASSERT. Destroying a thread that is still joinable ends
    // the program, and the producer would never leave its waiting loop once `received` stops
    // moving, so `stop` is set before the join. After a normal run the thread is already joined
    // and the check skips it.
    struct Joiner {
        std::thread& thread;
        std::atomic<bool>& stop;
        ~Joiner() {
            stop = true;
            if (thread.joinable()) thread.join();
        }
    } joiner{producer, stop};
    while (received < count) {
        auto event = logs->nextBlocking(10s);
        ASSERT_TRUE(event) << "after " << received;
        auto& line = std::get<QMEvent::LogLine>(event->value).line;
        // The text before the first dot is the event's number: "42" followed by 1000 dots gives
        // "42". Comparing it with the count so far catches a lost, repeated or reordered event at
        // once.
        ASSERT_EQ(line.substr(0, line.find('.')), std::to_string(received.load()));
        ++received;
    }
    producer.join();
    int leftovers = 0;
    while (stalled.read()) ++leftovers;  // what was written before the daemon let go of it
    // Reading until the connection ends gives only what had been written to it. Fewer than 5000
    // events shows that it was dropped partway and not served in full.
    EXPECT_LT(leftovers, count);
    EXPECT_EQ(s.peerCount(), 1u);  // only the reading client is left
}

TEST(QMDaemonServerTests, ALoneStalledSubscriberIsDroppedToo) {
    QMDaemonServer::Options options;
    options.subscriberBacklogLimit = 256 * 1024;
    RunningServer s(options);
    RawPeer stalled(s.socketPath());
    stalled.request(QMDaemonCommand::subscribe(QMEventKind::logs));
    ASSERT_TRUE(stalled.read());
    // 2000 lines of 1000 characters are 2,000,000 bytes against a limit of 262,144. No other
    // subscriber reads here, so the limit has to take effect without one.
    for (int i = 0; i < 2000; ++i) s.backend->emit(qmtest::logLine(std::string(1000, '.')));
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (s.peerCount() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(s.peerCount(), 0u);
    // The server goes on serving.
    auto client = QMDaemonClient::create(s.socketPath());
    client->connectBlocking();
    EXPECT_EQ(client->pingBlocking().version, "1.23.0");
}

// A client that keeps the daemon writing (one that only pings is enough) must
// not make the pump wait for a stalled subscriber: that one reaches its own limit
// and is dropped, and a healthy subscriber of another kind gets its events.
TEST(QMDaemonServerTests, AStalledSubscriberIsDroppedWhileOtherClientsStayBusy) {
    QMDaemonServer::Options options;
    options.subscriberBacklogLimit = 1024 * 1024;
    RunningServer s(options);
    RawPeer stalled(s.socketPath());
    stalled.request(QMDaemonCommand::subscribe(QMEventKind::logs));
    ASSERT_TRUE(stalled.read());
    // Subscribed to a kind the flood doesn't touch, so its backlog stays empty and its first event
    // must be the mail.
    RawPeer mail(s.socketPath());
    mail.request(QMDaemonCommand::subscribe(QMEventKind::mail));
    ASSERT_TRUE(mail.read());

    std::atomic<bool> pinging = true;
    std::atomic<bool> pingerAnswered = false;
    // Connects inside the thread and sends a ping about every 20 ms, each one waiting for its
    // reply, which keeps the daemon writing throughout the flood.
    std::thread pinger([&] {
        RawPeer peer(s.socketPath());
        while (pinging) {
            peer.request(QMDaemonCommand{QMDaemonCommand::Ping{}});
            if (!peer.read()) return;
            pingerAnswered = true;
            std::this_thread::sleep_for(20ms);
        }
    });
    // All three connected before the flood, so that two left means the
    // stalled one was dropped (not that the pinger had not come yet).
    auto connected = std::chrono::steady_clock::now() + 10s;
    while (!pingerAnswered && std::chrono::steady_clock::now() < connected) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(s.peerCount(), 3u);
    // 3,000,000 characters against a limit of 1,048,576 bytes. The mail event is emitted after
    // these, so it arrives only if the stalled subscriber doesn't hold up what follows.
    for (int i = 0; i < 3000; ++i) s.backend->emit(qmtest::logLine(std::string(1000, '.')));
    QMMailMessage message;
    message.id = QMUUID::random();
    message.subject = "Welcome";
    s.backend->emit(QMEvent::mailReceived(message));

    std::optional<QMDaemonResponse> received;
    // The read blocks until the mail arrives, so it has a thread of its own while this one watches
    // the peer count. `received` may be looked at only after the join below.
    std::thread reader([&] { received = mail.read(); });
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (s.peerCount() != 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(s.peerCount(), 2u) << "the stalled subscriber is still connected";
    // Cleared before the join, or the pinger would go on looping. It comes after the peer count
    // was checked, because a pinger that leaves would lower that count as well.
    pinging = false;
    pinger.join();
    reader.join();
    ASSERT_TRUE(received);
    auto* event = std::get_if<QMDaemonResult::Event>(&received->result.value);
    ASSERT_NE(event, nullptr);
    auto* caught = std::get_if<QMEvent::MailReceived>(&event->_0.value);
    ASSERT_NE(caught, nullptr);
    EXPECT_EQ(caught->_0.subject, "Welcome");
}

TEST(QMDaemonServerTests, ConnectionsOfOtherUsersAreRefused) {
    QMDaemonServer::Options options;
    // The test and the server run under the same user, so allowing the next id, for example 1001
    // when running as 1000, makes the test's own connection a foreign one.
    options.allowedUID = static_cast<long>(::geteuid()) + 1;  // as if the test ran as somebody else
    RunningServer s(options);
    RawPeer peer(s.socketPath());
    try {
        peer.request(QMDaemonCommand{QMDaemonCommand::Ping{}});
    } catch (const boost::system::system_error&) {
        // The daemon may have closed the connection before the request went out.
    }
    EXPECT_TRUE(peer.closedByDaemon());
}

TEST(QMDaemonServerTests, StartReplacesAStaleSocketButNeverAnotherFile) {
    qmtest::TempDir dir;
    boost::asio::io_context io;
    auto backend = std::make_shared<qmtest::ScriptedBackend>();
    // Runs an operation to its end on the test's own thread, so the server only makes progress
    // inside this call. restart() is needed because a context that ran out of work returns at once
    // from later runs. get() rethrows what the operation threw, which is how the failing starts
    // below reach EXPECT_ANY_THROW.
    auto runOn = [&](qm::async<void> op) {
        auto f = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
        io.restart();
        while (f.wait_for(0s) != std::future_status::ready) io.run_one_for(10ms);
        f.get();
    };

    // A socket file left behind by a killed daemon.
    auto stale = (dir / "stale.sock").string();
    {
        // Constructing the acceptor binds the path and creates the socket file; closing it doesn't
        // remove the file. That leaves a path that exists with nobody listening.
        boost::asio::local::stream_protocol::acceptor leftover(io, boost::asio::local::stream_protocol::endpoint(stale));
    }
    ASSERT_TRUE(std::filesystem::exists(stale));
    auto server = std::make_shared<QMDaemonServer>(io.get_executor(), backend, stale, "1.23.0", "0-0");
    runOn(server->start());
    // Connecting succeeds only if someone listens at the path, so this shows that the stale file
    // was replaced by a live socket.
    RawPeer peer(stale);
    runOn(server->stop());
    EXPECT_FALSE(std::filesystem::exists(stale));

    // A regular file at the path is left alone and the start fails.
    auto file = dir / "precious.txt";
    qmtest::writeFile(file, "keep me");
    auto blocked = std::make_shared<QMDaemonServer>(io.get_executor(), backend, file.string(), "1.23.0", "0-0");
    EXPECT_ANY_THROW(runOn(blocked->start()));
    EXPECT_EQ(qmtest::readFile(file), "keep me");

    // A folder that cannot be created.
    auto impossible = std::make_shared<QMDaemonServer>(io.get_executor(), backend,
                                                       (file / "sub/daemon.sock").string(), "1.23.0", "0-0");
    // The folder would have to be created below precious.txt, a regular file, so creating it must
    // fail and the start with it.
    EXPECT_ANY_THROW(runOn(impossible->start()));
}

namespace {

// Threads of their own that take the server's long replies, counting the work
// they ran once they are let go.
class EncoderThread {
public:
    // With false, work handed to the executor stays queued until start() is called, which lets a
    // test hold an encoding back for as long as it likes.
    explicit EncoderThread(bool startNow = true) {
        if (startNow) start();
    }
    ~EncoderThread() { finish(); }
    void start() {
        // run() returns the number of handlers it executed, which becomes the count of encodings.
        // Call start() once at most: assigning over a thread that is still joinable ends the
        // program.
        thread_ = std::thread([this] { ran_ = io_.run(); });
    }
    // Releases the guard so that run() returns once the queued work is done, then joins. `ran_` is
    // written by the thread, and only the join makes it ready to be read. Calling this again is
    // harmless, as the destructor does after a test has asked for the count; if the thread was
    // never started the result is 0.
    std::size_t finish() {
        work_.reset();
        if (thread_.joinable()) thread_.join();
        return ran_;
    }
    qm::Executor executor() { return io_.get_executor(); }

private:
    boost::asio::io_context io_;
    // Keeps run() waiting while no reply is there to encode. It is built from io_ and so has to be
    // declared after it.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
    std::thread thread_;
    std::size_t ran_ = 0;
};

std::vector<QMProject> manyProjects(std::size_t count) {
    std::vector<QMProject> projects(count);
    for (std::size_t i = 0; i < count; ++i) {
        projects[i].id = QMUUID::random();
        projects[i].name = "app" + std::to_string(i);
        projects[i].path = "/home/me/Sites/app" + std::to_string(i);
    }
    return projects;
}

// A server whose long replies go to `encoder` and whose every command is answered
// with a list of twenty projects, a long reply.
struct ListingServer : RunningServer {
    // Static because it is called while the base class is still to be constructed. The options
    // keep only an executor of the encoder's context, so the encoder must outlive the server; the
    // tests declare it first.
    static QMDaemonServer::Options encodedOn(EncoderThread& encoder) {
        QMDaemonServer::Options options;
        options.replyEncoders = {encoder.executor()};
        return options;
    }
    explicit ListingServer(EncoderThread& encoder) : RunningServer(encodedOn(encoder)) {
        backend->answer = [](const QMDaemonCommand&) -> qm::async<QMDaemonResult> {
            co_return QMDaemonResult::projects(manyProjects(20));
        };
    }
};

}  // namespace

TEST(QMDaemonServerTests, LongRepliesAreEncodedOnTheEncoderThreadsAndKeepTheirOrder) {
    // Declared outside the server's block, so the server is gone before the handlers are counted
    // and both contexts outlive their last use by it.
    EncoderThread first, second;
    QMDaemonServer::Options options;
    options.replyEncoders = {first.executor(), second.executor()};
    {
        RunningServer s(options);
        s.backend->answer = [](const QMDaemonCommand& command) -> qm::async<QMDaemonResult> {
            if (std::holds_alternative<QMDaemonCommand::ListProjects>(command.value))
                co_return QMDaemonResult::projects(manyProjects(200));
            if (std::holds_alternative<QMDaemonCommand::Status>(command.value)) {
                QMFullStatus status;
                status.projects = manyProjects(50);
                co_return QMDaemonResult::status(std::move(status));
            }
            co_return QMDaemonResult::ok();
        };
        // Long and short replies in turn, all sent before any is read: each comes back
        // under its own id, in the order asked, whole. (Another connection is open:
        // a lone one's replies are encoded on the server's own strand.)
        RawPeer other(s.socketPath());
        other.request(QMDaemonCommand{QMDaemonCommand::Ping{}});
        ASSERT_TRUE(other.read());
        RawPeer peer(s.socketPath());
        std::vector<QMUUID> ids;
        // Six rounds of three requests give 18 replies, of which position i % 3 == 1 is the short
        // one. A short reply is ready sooner than the long one before it, and must still wait its
        // turn.
        for (int i = 0; i < 6; ++i) {
            ids.push_back(peer.request(QMDaemonCommand::listProjects()));
            ids.push_back(peer.request(QMDaemonCommand::listDatabases()));
            ids.push_back(peer.request(QMDaemonCommand::status()));
        }
        for (std::size_t i = 0; i < ids.size(); ++i) {
            auto response = peer.read();
            ASSERT_TRUE(response) << i;
            EXPECT_EQ(response->id, ids[i]);
            if (i % 3 == 0) {
                auto* projects = std::get_if<QMDaemonResult::Projects>(&response->result.value);
                ASSERT_TRUE(projects) << i;
                ASSERT_EQ(projects->_0.size(), 200u);
                // The last element's path shows that the long reply arrived whole, and not just
                // with the right length.
                EXPECT_EQ(projects->_0[199].path, "/home/me/Sites/app199");
            } else if (i % 3 == 1) {
                EXPECT_TRUE(std::holds_alternative<QMDaemonResult::Ok>(response->result.value)) << i;
            } else {
                auto* status = std::get_if<QMDaemonResult::Status>(&response->result.value);
                ASSERT_TRUE(status) << i;
                EXPECT_EQ(status->_0.projects.size(), 50u);
            }
        }
    }
    // Six rounds with two long replies each make 12. The short ones never reach the encoders, and
    // how the 12 are split between the two is left open.
    EXPECT_EQ(first.finish() + second.finish(), 12u);  // the twelve long replies, shared between the two
}

TEST(QMDaemonServerTests, ALoneConnectionsLongRepliesAreEncodedOnTheServersOwnStrand) {
    EncoderThread encoder;
    {
        ListingServer s(encoder);
        RawPeer peer(s.socketPath());
        for (int i = 0; i < 3; ++i) {
            const auto id = peer.request(QMDaemonCommand::listProjects());
            auto response = peer.read();
            ASSERT_TRUE(response);
            EXPECT_EQ(response->id, id);
            auto* projects = std::get_if<QMDaemonResult::Projects>(&response->result.value);
            ASSERT_TRUE(projects);
            EXPECT_EQ(projects->_0.size(), 20u);
        }
    }
    // The encoder was running and available the whole time, so a count of 0 means the three lists
    // were encoded elsewhere.
    EXPECT_EQ(encoder.finish(), 0u);
}

TEST(QMDaemonServerTests, AServerStoppedWhileALongReplyIsEncodedElsewhereSendsNothing) {
    EncoderThread encoder(false);  // takes nothing until told
    ListingServer s(encoder);
    // A second open connection is needed to send the long reply to the encoder; a lone peer's
    // reply would be encoded on the server's strand and the test would miss its case.
    RawPeer other(s.socketPath());
    other.request(QMDaemonCommand{QMDaemonCommand::Ping{}});
    ASSERT_TRUE(other.read());
    RawPeer peer(s.socketPath());
    peer.request(QMDaemonCommand::listProjects());
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (s.backend->handled().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // Pings aren't recorded, so the single entry is the listing. Its reply can't be completed yet,
    // because the encoder's thread hasn't been started.
    ASSERT_EQ(s.backend->handled().size(), 1u);
    s.run(s.server->stop());
    // Started only after the stop has finished, so the queued encoding runs against a server that
    // is already stopped. The count of 1 proves that it did run, and the read below that its
    // result was not sent.
    encoder.start();
    EXPECT_EQ(encoder.finish(), 1u);
    EXPECT_EQ(peer.read(), std::nullopt);  // closed, with no reply written after the stop
}
