// The request log on its way to the windows: entries travel together, in
// their order; while the reader is behind they wait, bounded, and what the
// bound let go of is counted in the next event; nothing waits once nobody
// watches.

#include "Daemon/Service/QMRequestLogOutbox.hpp"
#include "Protocol/QMEvent.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

namespace {

using namespace std::chrono_literals;

struct OutboxFixture {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
    std::shared_ptr<QMEventStream> events = std::make_shared<QMEventStream>();
    std::shared_ptr<QMEventInterest> interest = std::make_shared<QMEventInterest>();
    QMUUID project = QMUUID::random();
    QMUUID other = QMUUID::random();
    std::shared_ptr<QMRequestLogOutbox> outbox;

    explicit OutboxFixture(QMRequestLogOutbox::Limits limits)
        : outbox(std::make_shared<QMRequestLogOutbox>(io.get_executor(), events, interest, limits)) {}
    ~OutboxFixture() {
        outbox->close();
        work.reset();
        thread.join();
    }

    QMLogEntry entry(int number, const QMUUID& of) const {
        QMLogEntry e;
        e.id = QMUUID::random();
        e.path = "/" + std::to_string(number);
        e.statusCode = 200;
        e.projectID = of;
        return e;
    }
    void add(int from, int to, const QMUUID& of) {
        for (int i = from; i < to; ++i) outbox->add(entry(i, of));
    }
    // The paths the next event carries, and its cut counts.
    std::pair<std::vector<std::string>, std::map<QMUUID, std::int64_t>> next() {
        auto event = events->nextBlocking(30s);
        if (!event) {
            ADD_FAILURE() << "no event came";
            return {};
        }
        const auto& logged = std::get<QMEvent::RequestLogged>(event->value);
        std::vector<std::string> paths;
        logged.forEachEntry([&](const QMLogEntry& e) { paths.push_back(e.path); });
        return {paths, logged.cut.value_or(std::map<QMUUID, std::int64_t>{})};
    }
};

std::vector<std::string> paths(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back("/" + std::to_string(i));
    return out;
}

}  // namespace

TEST(QMRequestLogOutboxTests, ABurstTravelsInFewEventsInOrderAndABehindReaderGetsTheCutCounted) {
    // A send interval far longer than the test: only full batches go.
    OutboxFixture f({.batchEntries = 4, .batchBytes = 1 << 20, .waitingEntries = 10,
                     .waitingBytes = 1 << 30, .interval = 1h});

    // A full batch goes at once, as one event.
    f.add(0, 4, f.project);
    EXPECT_EQ(f.events->pending(), 1u);
    // The reader has not taken it: what follows waits, the newest ten kept.
    f.add(4, 16, f.project);
    f.add(16, 18, f.other);
    EXPECT_EQ(f.events->pending(), 1u);
    EXPECT_EQ(f.outbox->waitingCount(), 10u);

    auto [first, firstCut] = f.next();
    EXPECT_EQ(first, paths(0, 4));
    EXPECT_TRUE(firstCut.empty());

    // Taken: the next entry sends everything waiting, in batches of four, the
    // first saying what was left out before it.
    f.add(18, 19, f.other);
    ASSERT_EQ(f.events->pending(), 3u);
    std::vector<std::string> sent;
    std::map<QMUUID, std::int64_t> cut;
    for (int i = 0; i < 3; ++i) {
        auto [batch, batchCut] = f.next();
        EXPECT_LE(batch.size(), 4u);
        if (i > 0) {
            EXPECT_TRUE(batchCut.empty());
        }
        sent.insert(sent.end(), batch.begin(), batch.end());
        cut.merge(batchCut);
    }
    EXPECT_EQ(sent, paths(9, 19));
    EXPECT_EQ(cut, (std::map<QMUUID, std::int64_t>{{f.project, 5}}));
    EXPECT_EQ(f.outbox->waitingCount(), 0u);
}

TEST(QMRequestLogOutboxTests, AFewRequestsGoWithinTheIntervalAndNothingWaitsOnceNobodyWatches) {
    OutboxFixture f({.batchEntries = 1024, .batchBytes = 1 << 20, .waitingEntries = 8192,
                     .waitingBytes = 1 << 30, .interval = 20ms});
    f.add(0, 3, f.project);
    auto [few, none] = f.next();
    EXPECT_EQ(few, paths(0, 3));
    EXPECT_TRUE(none.empty());

    // The window went: what waits is let go of, and the next window gets only
    // what is logged while it watches.
    f.interest->set(std::vector<QMEventKind>{QMEventKind::servers});
    f.add(3, 5, f.project);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (f.outbox->waitingCount() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(f.outbox->waitingCount(), 0u);
    f.interest->set(std::vector<QMEventKind>{QMEventKind::logs});
    f.add(5, 6, f.project);
    EXPECT_EQ(f.next().first, paths(5, 6));
    EXPECT_EQ(f.events->pending(), 0u);
}

// However long the paths, an event stays well inside a frame.
TEST(QMRequestLogOutboxTests, LongPathsSplitTheBatchBeforeTheFrameLimit) {
    OutboxFixture f({.interval = 1h});
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 200; ++i) {
        auto e = f.entry(i, f.project);
        e.path = "/" + std::string(60000, '\x01');
        f.outbox->add(std::move(e));
        while (auto event = f.events->tryNext()) sizes.push_back(qm::json::toSocketText(*event).size());
    }
    ASSERT_FALSE(sizes.empty());
    for (auto size : sizes) EXPECT_LT(size, 4u * 1024 * 1024);
}
