// A server on a context made for one thread serves its connections without a
// strand. It must serve exactly as on any other context: calls from many
// connections on many client threads, pipelined, each get their own answer, and a
// subscriber gets every event in order meanwhile.

#include "Daemon/Transport/QMActorExecutor.hpp"
#include "Daemon/QMDaemonClient.hpp"
#include "Daemon/QMDaemonServer.hpp"

#include "DaemonTestSupport.hpp"
#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;

// Pins down which executors may drop their strand. The concurrency hint given to the context
// decides it, not how many threads later call run(): a default io_context counts as multi-threaded
// even if one thread runs it.
TEST(QMActorExecutorTests, OnlyAContextMadeForOneThreadGoesWithoutAStrand) {
    asio::io_context one(1);
    asio::io_context unspecified;
    asio::io_context four(4);
    asio::thread_pool pool(2);
    struct Case {
        const char* name;
        qm::Executor executor;
        bool oneThread;
    };
    // The tracked variant has a different executor type from the plain one, so it shows that the
    // check recognises both. An executor that is already a strand reports false although its
    // context was made for one thread.
    const std::vector<Case> cases = {
        {"io_context(1)", one.get_executor(), true},
        {"io_context(1), tracked", asio::prefer(one.get_executor(), asio::execution::outstanding_work.tracked), true},
        {"io_context()", unspecified.get_executor(), false},
        {"io_context(4)", four.get_executor(), false},
        {"strand of io_context(1)", asio::make_strand(one.get_executor()), false},
        {"thread_pool", pool.get_executor(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qm::runsOnOneThread(c.executor), c.oneThread);
        qm::Strand strand = asio::make_strand(c.executor);
        auto chosen = qm::actorExecutor(c.executor, strand);
        // target<qm::Strand>() gives a non-null pointer just when the chosen executor holds a
        // strand. This tells apart the two possible results of actorExecutor: the strand passed
        // in, or the bare executor.
        EXPECT_EQ(chosen.target<qm::Strand>() != nullptr, !c.oneThread);
    }
    pool.join();
}

// One server thread faces 6 clients with 4 lanes of 60 calls each, 1,440 calls in flight or
// waiting while 2,000 events are emitted. Each logs call carries a number that comes back in its
// reply, so a reply handed to the wrong caller shows up as a mismatch. Event order is checked
// afterwards from the numbers in the lines.
TEST(QMDaemonServerOneThreadTests, PipelinedCallsFromManyThreadsGetTheirOwnAnswersAndEventsKeepTheirOrder) {
    qmtest::TempDir dir;
    const std::string path = (dir / "daemon.sock").string();
    asio::io_context serverIO(1);
    // Keeps run() from returning while the server has nothing to do. It is released only at the
    // end, after the server has stopped.
    auto work = asio::make_work_guard(serverIO);
    std::thread serverThread([&] { serverIO.run(); });
    auto backend = std::make_shared<qmtest::ScriptedBackend>();
    // A `logs` call is answered with its line count, after a hop through the context.
    backend->answer = [](const QMDaemonCommand& command) -> qm::async<QMDaemonResult> {
        auto executor = co_await asio::this_coro::executor;
        // The extra post suspends the handler, so other requests and events can come between a
        // call's arrival and its answer.
        co_await asio::post(executor, asio::use_awaitable);
        const auto* logs = std::get_if<QMDaemonCommand::Logs>(&command.value);
        // Here the build field carries the line count back. A command other than logs would get
        // "?", which the ping check below would count as wrong.
        co_return QMDaemonResult::pong("1.23.0", logs ? std::to_string(logs->lines) : "?");
    };
    auto server = std::make_shared<QMDaemonServer>(serverIO.get_executor(), backend, path, "1.23.0", "7-7");
    // Waits until start() has finished, so that the clients below find the server listening. The
    // server thread must already be running, or get() would never return.
    asio::co_spawn(serverIO, server->start(), asio::use_future).get();

    asio::io_context clientIO(4);  // several threads: the clients keep their strands
    auto clientWork = asio::make_work_guard(clientIO);
    std::vector<std::thread> clientThreads;
    for (int i = 0; i < 4; ++i) clientThreads.emplace_back([&] { clientIO.run(); });

    constexpr int events = 2000;
    auto subscriber = QMDaemonClient::create(path, clientIO.get_executor());
    subscriber->connectBlocking();
    // Subscribed before the first event is emitted, since the check below expects the numbering to
    // begin at 0.
    auto stream = subscriber->eventsBlocking(QMEventKind::logs);

    constexpr int clients = 6;
    constexpr int lanes = 4;  // calls in flight together on one connection
    constexpr int callsPerLane = 60;
    std::atomic<int> wrong{0};
    std::atomic<int> answered{0};
    std::vector<std::shared_ptr<QMDaemonClient>> callers;
    std::vector<std::future<void>> done;
    for (int c = 0; c < clients; ++c) {
        auto client = QMDaemonClient::create(path, clientIO.get_executor());
        client->connectBlocking();
        callers.push_back(client);
        for (int lane = 0; lane < lanes; ++lane) {
            // The lambda captures nothing and takes what it needs as parameters, because the
            // coroutine outlives the closure, which is gone after each loop pass. The two counters
            // are references and stay valid because the futures are waited for in this function.
            auto calls = [](std::shared_ptr<QMDaemonClient> client, int base, std::atomic<int>& wrong,
                            std::atomic<int>& answered) -> qm::async<void> {
                for (int i = 0; i < callsPerLane; ++i) {
                    const int n = base + i;
                    // Pings alternate with logs calls, so replies of two kinds cross on one
                    // connection. A ping must show the version and build the server was
                    // constructed with, not what the backend would answer.
                    if (i % 2 == 0) {
                        auto pong = co_await client->ping();
                        if (pong.version != "1.23.0" || pong.build != "7-7") ++wrong;
                    } else {
                        auto result = co_await client->call(QMDaemonCommand::logs(QMServiceRef::server(QMUUID()), n, false));
                        auto* pong = std::get_if<QMDaemonResult::Pong>(&result.value);
                        if (!pong || pong->build != std::to_string(n)) ++wrong;
                    }
                    ++answered;
                }
            };
            // Each lane gets its own range of numbers: client 2, lane 3 starts at (2 * 4 + 3) *
            // 1000 = 11000 and uses up to 11059. With 60 calls a lane, ranges 1000 apart cannot
            // overlap, so no two logs calls share a number.
            done.push_back(asio::co_spawn(clientIO, calls(client, (c * lanes + lane) * 1000, wrong, answered),
                                          asio::use_future));
        }
    }
    auto service = QMServiceRef::server(QMUUID::random());
    // Emitted from the test's thread, not the server's, while the lanes are calling.
    for (int i = 0; i < events; ++i) backend->emit(QMEvent::logLine(service, std::to_string(i)));
    // get() also rethrows what a lane threw, so a failed call ends the test here instead of just
    // lowering the count.
    for (auto& f : done) f.get();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(answered.load(), clients * lanes * callsPerLane);

    int expected = 0;
    while (expected < events) {
        auto batch = qm::runBlocking(clientIO.get_executor(), stream->nextBatch(1024));
        // An empty batch ends the loop, so a stream that stops early fails the count below instead
        // of looping on.
        if (batch.empty()) break;
        for (auto& event : batch) {
            auto* line = std::get_if<QMEvent::LogLine>(&event.value);
            ASSERT_TRUE(line);
            ASSERT_EQ(line->line, std::to_string(expected));
            ++expected;
        }
    }
    EXPECT_EQ(expected, events);

    // Clients disconnect and the server stops while the threads of their contexts still run, since
    // both need those threads to finish. Only then are the work guards released, which lets run()
    // return; joining before that would wait forever.
    for (auto& client : callers) client->disconnectBlocking();
    subscriber->disconnectBlocking();
    asio::co_spawn(serverIO, server->stop(), asio::use_future).get();
    clientWork.reset();
    for (auto& t : clientThreads) t.join();
    work.reset();
    serverThread.join();
}
