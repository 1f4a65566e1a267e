#include "Services/Network/QMLoopbackListener.hpp"

#include "NetworkTestSupport.hpp"
#include "QMTestAsync.hpp"
#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <vector>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <type_traits>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// A socket that holds a loopback port the plain way (no address reuse) until it
// is closed.
struct PortBlocker {
    asio::io_context context;
    std::optional<asio::ip::tcp::acceptor> tcp;
    std::optional<asio::ip::udp::socket> udp;

    PortBlocker(QMListenerTransport transport, std::uint16_t port) {
        auto address = asio::ip::address_v4::loopback();
        if (transport == QMListenerTransport::tcp) {
            tcp.emplace(context, asio::ip::tcp::endpoint(address, port), /*reuse_addr=*/false);
        } else {
            udp.emplace(context, asio::ip::udp::endpoint(address, port));
        }
    }
    void release() {
        if (tcp) tcp->close();
        if (udp) udp->close();
    }
};

QMListenerParameters parametersFor(QMListenerTransport transport) {
    return transport == QMListenerTransport::tcp ? QMListenerParameters::tcp() : QMListenerParameters::udp();
}

std::uint16_t freePortFor(QMListenerTransport transport) {
    return transport == QMListenerTransport::tcp ? qmtest::freeTCPPort() : qmtest::freeUDPPort();
}

// Connects `count` clients while the listener's strand is held busy, so that they
// queue up, then lets it go; each client must hear one byte ("k") from its own
// connection. False when a client could not connect.
bool burstWhileBusy(const std::shared_ptr<QMListener>& listener, std::uint16_t port, std::size_t count) {
    std::promise<void> release;
    auto busy = release.get_future().share();
    asio::post(*listener->strand(), [busy] { busy.wait(); });
    std::vector<std::unique_ptr<qmtest::PlainClient>> clients;
    for (std::size_t i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<qmtest::PlainClient>(port));
        if (!clients.back()->connected()) {
            ADD_FAILURE() << "client " << i << " did not connect";
            release.set_value();
            return false;
        }
    }
    release.set_value();
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(clients[i]->read(1), "k") << "client " << i;
    return true;
}

// Whether a listener could take the port now (TCP with address reuse, as the
// listeners do, so that connections in TIME_WAIT do not count).
bool canBind(QMListenerTransport transport, std::uint16_t port) {
    try {
        asio::io_context context;
        auto address = asio::ip::address_v4::loopback();
        if (transport == QMListenerTransport::tcp)
            asio::ip::tcp::acceptor(context, asio::ip::tcp::endpoint(address, port), /*reuse_addr=*/true);
        else
            asio::ip::udp::socket(context, asio::ip::udp::endpoint(address, port));
        return true;
    } catch (const boost::system::system_error&) {
        return false;
    }
}

// Fresh parameters per attempt, counting the attempts.
std::function<QMListenerParameters()> countingParameters(int& attempts, QMListenerTransport transport) {
    return [&attempts, transport] {
        ++attempts;
        return parametersFor(transport);
    };
}

void rethrowFailure(std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
}

}  // namespace

namespace {

// Runs one coroutine on a context the test owns, until it has finished.
void runOn(asio::io_context& context, qm::async<void> task) {
    auto future = asio::co_spawn(context, std::move(task), asio::use_future);
    context.restart();
    context.run();
    future.get();
}

}  // namespace

TEST(QMLoopbackListenerTests, FreePortIsReadyAtFirstAttemptAndHandsOverConnections) {
    auto port = qmtest::freeTCPPort();
    asio::io_context context;
    int attempts = 0;
    std::atomic<int> accepted = 0;
    std::shared_ptr<QMListener> listener;
    // Named: the coroutine reads its captures through the closure, which must
    // outlive it.
    auto connectOnce = [&]() -> qm::async<void> {
        listener = co_await startLoopbackListener(
            port, context.get_executor(),
            countingParameters(attempts, QMListenerTransport::tcp),
            [&](const std::shared_ptr<QMListener>& l) {
                l->setNewConnectionHandler([&](asio::ip::tcp::socket socket) {
                    ++accepted;
                    asio::write(socket, asio::buffer(std::string("hi")));
                });
            });
        // A client on 127.0.0.1 reaches the handler.
        asio::ip::tcp::socket client(context);
        co_await client.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
        std::string reply(2, '\0');
        co_await asio::async_read(client, asio::buffer(reply), asio::use_awaitable);
        EXPECT_EQ(reply, "hi");
        co_await cancelListenerAndWait(listener, context.get_executor());
    };
    asio::co_spawn(context, connectOnce(), rethrowFailure);
    context.run();
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(listener->state(), QMListenerState::cancelled);
    EXPECT_EQ(listener->port(), port);
    EXPECT_EQ(listener->parameters().requiredLocalAddress, asio::ip::address_v4::loopback());
    EXPECT_TRUE(canBind(QMListenerTransport::tcp, port)) << "a cancelled listener releases its port";
}

// The no-delay setting of a listener is what its accepted connections have, with
// no setting of their own. They arrive non-blocking, and their sockets know it: a
// read with nothing to read answers at once rather than waiting.
TEST(QMLoopbackListenerTests, AcceptedConnectionsHaveTheListenersNoDelaySettingAndArriveNonBlocking) {
    for (bool noDelay : {false, true}) {
        SCOPED_TRACE(noDelay ? "without delay" : "with delay");
        auto port = qmtest::freeTCPPort();
        asio::io_context context;
        std::optional<bool> accepted;
        bool nonBlocking = false;
        std::shared_ptr<QMListener> listener;
        auto connectOnce = [&]() -> qm::async<void> {
            listener = co_await startLoopbackListener(
                port, context.get_executor(),
                [noDelay] {
                    auto parameters = QMListenerParameters::tcp();
                    parameters.noDelay = noDelay;
                    return parameters;
                },
                [&](const std::shared_ptr<QMListener>& l) {
                    l->setNewConnectionHandler([&](asio::ip::tcp::socket socket) {
                        asio::ip::tcp::no_delay option;
                        socket.get_option(option);
                        accepted = option.value();
                        char byte;
                        boost::system::error_code readError;
                        nonBlocking = socket.non_blocking() &&
                                      (::fcntl(socket.native_handle(), F_GETFL) & O_NONBLOCK) != 0;
                        if (nonBlocking) socket.read_some(asio::buffer(&byte, 1), readError);
                        nonBlocking = nonBlocking && readError == asio::error::would_block;
                        asio::write(socket, asio::buffer(std::string("k")));
                    });
                });
            asio::ip::tcp::socket client(context);
            co_await client.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
            std::string reply(1, '\0');
            co_await asio::async_read(client, asio::buffer(reply), asio::use_awaitable);
            co_await cancelListenerAndWait(listener, context.get_executor());
        };
        asio::co_spawn(context, connectOnce(), rethrowFailure);
        context.run();
        ASSERT_TRUE(accepted.has_value());
        EXPECT_EQ(*accepted, noDelay);
        EXPECT_TRUE(nonBlocking);
    }
}

// A connection handed over as a descriptor and opened on an executor belongs to
// that executor's reactor alone, which is told it is non-blocking already: it
// is served, and closing it takes it off the reactor, so that the next
// connection given the same descriptor number is watched afresh and served too.
TEST(QMLoopbackListenerTests, OpenedConnectionsAreServedAndLeaveTheReactorWhenClosed) {
    qmtest::RunningContext running{1};
    const auto port = qmtest::freeTCPPort();
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<QMAcceptedSocket> waiting;
    auto configure = [&](const std::shared_ptr<QMListener>& l) {
        l->setAcceptedBatchHandler([&](std::vector<QMAcceptedSocket> accepted, const qm::Executor*) {
            std::lock_guard lock(mutex);
            for (auto& connection : accepted) waiting.push_back(std::move(connection));
            arrived.notify_all();
        });
    };
    auto listener = running.run(startLoopbackListener(
        port, running.executor(), [] { return QMListenerParameters::tcp(); }, configure));

    asio::io_context serving;
    std::set<int> numbers;
    bool reused = false;
    int served = 0;
    for (int i = 0; i < 20; ++i) {
        qmtest::PlainClient client(port);
        ASSERT_TRUE(client.connected());
        client.send("ping");
        std::optional<QMAcceptedSocket> connection;
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(arrived.wait_for(lock, 20s, [&] { return !waiting.empty(); }));
            connection.emplace(std::move(waiting.front()));
            waiting.pop_front();
        }
        if (!numbers.insert(connection->descriptor()).second) reused = true;
        boost::system::error_code ec;
        auto socket = connection->open(serving.get_executor(), ec);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(connection->descriptor(), -1) << "the socket owns it now";
        std::string echo(4, '\0');
        asio::async_read(socket, asio::buffer(echo), [&](const boost::system::error_code& readError, std::size_t) {
            if (readError) return;
            asio::async_write(socket, asio::buffer(echo), [&](const boost::system::error_code& writeError, std::size_t) {
                if (!writeError) ++served;
                socket.close();
            });
        });
        serving.restart();
        serving.run();
        EXPECT_EQ(client.read(4), "ping");
    }
    EXPECT_EQ(served, 20);
    EXPECT_TRUE(reused) << "the descriptor numbers of closed connections came again";
    running.run(cancelListenerAndWait(listener, running.executor()));
}

// Connections that queued up while the listener's strand was busy are taken in
// batches of at most acceptBatchLimit, one after another without waiting for
// another arrival, and each is handed over once, as a non-blocking descriptor that
// is closed on exec. Without a handler, what the listener accepts is closed.
TEST(QMLoopbackListenerTests, AQueuedBurstIsHandedOverInBoundedBatchesEachConnectionOnce) {
    qmtest::RunningContext running{1};
    const auto port = qmtest::freeTCPPort();
    std::mutex mutex;
    std::vector<std::size_t> batches;
    int wellFormed = 0;
    auto configure = [&](const std::shared_ptr<QMListener>& l) {
        l->setAcceptedBatchHandler([&](std::vector<QMAcceptedSocket> accepted, const qm::Executor*) {
            std::lock_guard lock(mutex);
            batches.push_back(accepted.size());
            for (auto& connection : accepted) {
                const int fd = connection.descriptor();
                if ((::fcntl(fd, F_GETFL) & O_NONBLOCK) && (::fcntl(fd, F_GETFD) & FD_CLOEXEC)) ++wellFormed;
                // Each client hears one byte from its own connection.
                (void)::send(fd, "k", 1, MSG_NOSIGNAL);
            }
        });
    };
    auto listener = running.run(startLoopbackListener(
        port, running.executor(), [] { return QMListenerParameters::tcp(); }, configure));

    constexpr std::size_t burst = 200;
    ASSERT_TRUE(burstWhileBusy(listener, port, burst));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(batches, (std::vector<std::size_t>{64, 64, 64, 8}));
        EXPECT_EQ(wellFormed, static_cast<int>(burst));
    }

    listener->setAcceptedBatchHandler(nullptr);
    qmtest::PlainClient unhandled(port);
    EXPECT_EQ(unhandled.readToEnd(), "");
    EXPECT_TRUE(unhandled.sawEnd());
    running.run(cancelListenerAndWait(listener, running.executor()));
}

// With accept executors the listener's strand only waits for an arrival: a turn
// of taking connections runs on the next executor, which hands each batch over
// on its own thread and says so, and goes on taking them while they keep coming;
// once they stop, the next arrival goes to the other executor. A cancel that
// comes during a turn waits for it: the socket is closed and the cancel reported
// once the turn is done, and the port is free as soon as it is reported.
TEST(QMLoopbackListenerTests, AcceptExecutorsTakeConnectionsByTurnsAndACancelWaitsForTheTurn) {
    qmtest::RunningContext running{1};
    qmtest::RunningContext first{1};
    qmtest::RunningContext second{1};
    const std::vector<qm::Executor> executors{first.executor(), second.executor()};
    const std::thread::id threads[] = {qmtest::threadOf(first), qmtest::threadOf(second)};
    const auto port = qmtest::freeTCPPort();
    std::mutex mutex;
    std::vector<std::pair<int, std::size_t>> turns;
    bool onItsThread = true;
    auto configure = [&](const std::shared_ptr<QMListener>& l) {
        l->setAcceptExecutors(executors);
        l->setAcceptedBatchHandler([&](std::vector<QMAcceptedSocket> accepted, const qm::Executor* acceptedOn) {
            int which = -1;
            for (int i = 0; i < 2; ++i)
                if (acceptedOn && *acceptedOn == executors[i]) which = i;
            std::lock_guard lock(mutex);
            turns.emplace_back(which, accepted.size());
            if (which < 0 || std::this_thread::get_id() != threads[which]) onItsThread = false;
            for (auto& connection : accepted) (void)::send(connection.descriptor(), "k", 1, MSG_NOSIGNAL);
        });
    };
    auto listener = running.run(startLoopbackListener(
        port, running.executor(), [] { return QMListenerParameters::tcp(); }, configure));

    constexpr std::size_t burst = 200;
    ASSERT_TRUE(burstWhileBusy(listener, port, burst));
    {
        std::lock_guard lock(mutex);
        using Turn = std::pair<int, std::size_t>;
        EXPECT_EQ(turns, (std::vector<Turn>{{0, 64}, {0, 64}, {0, 64}, {0, 8}}));
        EXPECT_TRUE(onItsThread);
    }
    // One connection at a time, with pauses between them longer than a turn
    // lasts without arrivals: the turn moves on.
    bool movedOn = false;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!movedOn && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(3 * QMListener::idleTick);
        qmtest::PlainClient next(port);
        ASSERT_TRUE(next.connected());
        ASSERT_EQ(next.read(1), "k");
        std::lock_guard lock(mutex);
        movedOn = turns.back().first == 1;
    }
    EXPECT_TRUE(movedOn) << "the next arrival after a pause goes to the other executor";
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(onItsThread);
    }

    // The next turn asks for the cancel itself and looks at the listener a while
    // later: still ready, its socket still open.
    std::optional<QMListenerState> stateDuringTurn;
    listener->setAcceptedBatchHandler([&](std::vector<QMAcceptedSocket> accepted, const qm::Executor*) {
        listener->cancel();
        std::this_thread::sleep_for(100ms);
        {
            std::lock_guard lock(mutex);
            stateDuringTurn = listener->state();
        }
        for (auto& connection : accepted) (void)::send(connection.descriptor(), "k", 1, MSG_NOSIGNAL);
    });
    qmtest::PlainClient last(port);
    ASSERT_TRUE(last.connected());
    EXPECT_EQ(last.read(1), "k");
    running.run(cancelListenerAndWait(listener, running.executor()));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(stateDuringTurn, QMListenerState::ready);
    }
    EXPECT_EQ(listener->state(), QMListenerState::cancelled);
    EXPECT_TRUE(canBind(QMListenerTransport::tcp, port)) << "the cancel is reported once the port is free";
}

// A turn that runs, or is dropped unrun, after the listener's context has gone
// leaves that context alone (the sanitizer build would catch a touch); one that
// runs still hands its connection over.
TEST(QMLoopbackListenerTests, ATurnOutlivingTheListenersContextLeavesItAlone) {
    for (bool runTurn : {true, false}) {
        SCOPED_TRACE(runTurn ? "run late" : "dropped unrun");
        asio::io_context worker;
        std::atomic<int> handed = 0;
        const auto port = qmtest::freeTCPPort();
        std::optional<qmtest::PlainClient> client;
        {
            qmtest::RunningContext running{1};
            auto listener = running.run(startLoopbackListener(
                port, running.executor(), [] { return QMListenerParameters::tcp(); },
                [&](const std::shared_ptr<QMListener>& l) {
                    l->setAcceptExecutors({worker.get_executor()});
                    l->setAcceptedBatchHandler([&](std::vector<QMAcceptedSocket> accepted, const qm::Executor*) {
                        handed += static_cast<int>(accepted.size());
                    });
                }));
            client.emplace(port);
            ASSERT_TRUE(client->connected());
            // The strand hands the turn to the worker, which nobody runs yet.
            std::this_thread::sleep_for(300ms);
        }
        if (runTurn) {
            worker.run();
            EXPECT_EQ(handed, 1);
        } else {
            EXPECT_EQ(handed, 0);
        }
    }
}

namespace {

// An executor of an io_context that counts the functions handed to it, so that a
// test knows a turn waits there.
template <class Inner>
struct CountingExecutor {
    Inner inner;
    std::shared_ptr<std::atomic<int>> handed;

    template <class Function>
    void execute(Function&& function) const {
        inner.execute(std::forward<Function>(function));
        handed->fetch_add(1);
    }
    template <class Property>
    auto query(const Property& property) const -> decltype(asio::query(std::declval<const Inner&>(), property)) {
        return asio::query(inner, property);
    }
    template <class Property>
    auto require(const Property& property) const
        -> CountingExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), property))>> {
        return {asio::require(inner, property), handed};
    }
    template <class Property>
    auto prefer(const Property& property) const
        -> CountingExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), property))>> {
        return {asio::prefer(inner, property), handed};
    }
    bool operator==(const CountingExecutor& other) const noexcept { return inner == other.inner; }
    bool operator!=(const CountingExecutor& other) const noexcept { return !(*this == other); }
};

}  // namespace

// A cancel during a turn that its executor does not get to (a busy or closed
// connection thread) or that is stuck handing its connections over does not wait
// for it for good: the cancel is reported, and the accept loop has ended, within
// the limit, so that nothing of the listener is left waiting when its context
// ends. The turn keeps the port until it has run; one that runs after the
// cancel takes nothing.
TEST(QMLoopbackListenerTests, ACancelEndsTheAcceptLoopEvenWhenItsTurnDoesNotComeBack) {
    for (bool stuckInHandOver : {false, true}) {
        SCOPED_TRACE(stuckInHandOver ? "stuck handing over" : "not run");
        qmtest::RunningContext running{1};
        // Run by a thread of its own when the turn gets stuck in its hand-over;
        // run only after the cancel when it waits its turn.
        std::optional<qmtest::RunningContext> connectionThread;
        asio::io_context unrun;
        if (stuckInHandOver) connectionThread.emplace(1);
        auto posted = std::make_shared<std::atomic<int>>(0);
        const qm::Executor turns = stuckInHandOver
                                       ? CountingExecutor<qm::Executor>{connectionThread->executor(), posted}
                                       : CountingExecutor<qm::Executor>{unrun.get_executor(), posted};
        // Let go before the connection thread is joined, also when a check fails.
        struct Release {
            std::promise<void> promise;
            std::shared_future<void> released = promise.get_future().share();
            void operator()() {
                if (released.wait_for(0s) != std::future_status::ready) promise.set_value();
            }
            ~Release() { (*this)(); }
        } release;
        std::atomic<int> handed = 0;
        std::promise<void> entered;
        const auto port = qmtest::freeTCPPort();
        std::weak_ptr<QMListener> weak;
        {
            auto listener = running.run(startLoopbackListener(
                port, running.executor(), [] { return QMListenerParameters::tcp(); },
                [&](const std::shared_ptr<QMListener>& l) {
                    l->setAcceptExecutors({turns});
                    l->setAcceptedBatchHandler([&, released = release.released](std::vector<QMAcceptedSocket> accepted,
                                                                                const qm::Executor*) {
                        if (handed.fetch_add(static_cast<int>(accepted.size())) == 0) entered.set_value();
                        released.wait();
                    });
                }));
            weak = listener;
            qmtest::PlainClient client(port);
            ASSERT_TRUE(client.connected());
            if (stuckInHandOver)
                ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);
            else
                ASSERT_TRUE(qmtest::eventually([&] { return posted->load() == 1; }));

            running.run(cancelListenerAndWait(listener, running.executor(), 30));
            EXPECT_EQ(listener->state(), QMListenerState::cancelled);
        }
        EXPECT_TRUE(qmtest::eventually([&] { return weak.expired(); })) << "the accept loop still holds the listener";
        EXPECT_FALSE(canBind(QMListenerTransport::tcp, port)) << "the turn still holds the port";

        release();
        if (!stuckInHandOver) unrun.run();
        EXPECT_TRUE(qmtest::eventually([&] { return canBind(QMListenerTransport::tcp, port); }));
        EXPECT_EQ(handed, stuckInHandOver ? 1 : 0) << "a turn that runs after the cancel takes nothing";
    }
}

// A port held for good is tried 21 times in all, and nothing is left listening. The
// UDP case shows that a UDP listener never reuses the address: otherwise it would
// share the port with the holder and succeed.
TEST(QMLoopbackListenerTests, PortHeldForGoodFailsWithAddressInUseAfterTwentyRetries) {
    for (auto transport : {QMListenerTransport::tcp, QMListenerTransport::udp}) {
        SCOPED_TRACE(transport == QMListenerTransport::tcp ? "tcp" : "udp");
        auto port = freePortFor(transport);
        PortBlocker blocker(transport, port);
        // Before the listeners, which keep strands of it.
        asio::io_context context;
        int attempts = 0;
        std::vector<std::shared_ptr<QMListener>> made;
        auto future = asio::co_spawn(context,
                                     startLoopbackListener(
                                         port, context.get_executor(),
                                         countingParameters(attempts, transport),
                                         [&](const std::shared_ptr<QMListener>& l) { made.push_back(l); }),
                                     asio::use_future);
        context.run();
        try {
            future.get();
            FAIL() << "expected address in use";
        } catch (const boost::system::system_error& error) {
            EXPECT_EQ(error.code(), std::errc::address_in_use);
        }
        EXPECT_EQ(attempts, 21);
        ASSERT_EQ(made.size(), 21u);
        for (auto& l : made) EXPECT_NE(l->state(), QMListenerState::ready);
        blocker.release();
        EXPECT_TRUE(canBind(transport, port));
    }
}

TEST(QMLoopbackListenerTests, PortReleasedDuringRetriesIsTakenOnceFree) {
    for (auto transport : {QMListenerTransport::tcp, QMListenerTransport::udp}) {
        SCOPED_TRACE(transport == QMListenerTransport::tcp ? "tcp" : "udp");
        auto port = freePortFor(transport);
        asio::io_context context;
        PortBlocker blocker(transport, port);
        asio::steady_timer releaseLater(context, 350ms);
        releaseLater.async_wait([&](auto) { blocker.release(); });
        int attempts = 0;
        std::shared_ptr<QMListener> listener;
        // Named: the coroutine reads its captures through the closure, which
        // must outlive it.
        auto startOnceFree = [&]() -> qm::async<void> {
            listener = co_await startLoopbackListener(
                port, context.get_executor(),
                countingParameters(attempts, transport),
                nullptr);
            EXPECT_EQ(listener->state(), QMListenerState::ready);
            if (transport == QMListenerTransport::udp) {
                EXPECT_NE(listener->datagramSocket(), nullptr);
            }
            co_await cancelListenerAndWait(listener, context.get_executor());
        };
        asio::co_spawn(context, startOnceFree(), rethrowFailure);
        context.run();
        ASSERT_TRUE(listener);
        EXPECT_GT(attempts, 1);
        EXPECT_LT(attempts, 21);
    }
}

TEST(QMLoopbackListenerTests, OtherErrorsAreThrownAtOnceWithoutRetry) {
    // The factory's own error.
    int attempts = 0;
    asio::io_context context;
    auto future = asio::co_spawn(context,
                                 startLoopbackListener(
                                     qmtest::freeTCPPort(), context.get_executor(),
                                     [&]() -> QMListenerParameters {
                                         ++attempts;
                                         throw std::runtime_error("no identity");
                                     },
                                     nullptr),
                                 asio::use_future);
    context.run();
    EXPECT_THROW(future.get(), std::runtime_error);
    EXPECT_EQ(attempts, 1);

    // A listener that fails for another reason than address in use reports that
    // error as it came (here: an address this machine does not have).
    auto params = QMListenerParameters::tcp();
    params.requiredLocalAddress = asio::ip::make_address("192.0.2.1");
    auto listener = QMListener::create(params);
    try {
        // On `context`, which outlives the listener and the strand it holds.
        context.restart();
        auto ready = asio::co_spawn(context, awaitListenerReady(listener, context.get_executor()), asio::use_future);
        context.run();
        ready.get();
        FAIL() << "expected a bind failure";
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::address_not_available);
        EXPECT_FALSE(qm::listener::isAddressInUse(std::current_exception()));
    }
    EXPECT_EQ(listener->state(), QMListenerState::failed);
}

// A listener whose queue never runs never reports: the waits end by their timers.
TEST(QMLoopbackListenerTests, WaitsEndByTheirTimeLimitWhenTheListenerNeverReports) {
    asio::io_context stalled;  // never run
    auto listener = QMListener::create(QMListenerParameters::tcp());
    try {
        qmtest::runAwaitable(awaitListenerReady(listener, stalled.get_executor(), 0.2));
        FAIL() << "expected a time-out";
    } catch (const QMListenerError& error) {
        EXPECT_EQ(error, QMListenerError::startTimedOut());
    }
    EXPECT_EQ(listener->state(), QMListenerState::setup) << "a time-out does not cancel the listener";

    EXPECT_NO_THROW(qmtest::runAwaitable(cancelListenerAndWait(listener, stalled.get_executor(), 0.2)));
}

TEST(QMLoopbackListenerTests, CancelledDuringTheWaitEndsWithTimeOutAndCancelWaitReturnsAtOnce) {
    asio::io_context queue;  // outlives the listener, which keeps a strand of the context it starts on
    auto listener = QMListener::create(QMListenerParameters::tcp());
    listener->cancel();  // before it starts: it reports cancelled, which the ready wait ignores
    auto started = std::chrono::steady_clock::now();
    try {
        runOn(queue, [&]() -> qm::async<void> {
            co_await awaitListenerReady(listener, co_await asio::this_coro::executor, 0.2);
        }());
        FAIL() << "expected a time-out";
    } catch (const QMListenerError&) {
    }
    EXPECT_EQ(listener->state(), QMListenerState::cancelled);

    // Waiting for the end of a listener that has already ended does not wait for the timer.
    started = std::chrono::steady_clock::now();
    runOn(queue, [&]() -> qm::async<void> {
        co_await cancelListenerAndWait(listener, co_await asio::this_coro::executor, 30);
    }());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}
