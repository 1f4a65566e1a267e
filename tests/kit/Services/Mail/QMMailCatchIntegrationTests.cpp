/*
 * Drives a real SMTP server with bursts from many client threads and checks what is stored,
 * announced and pruned, also when the server stops midway. A message goes from a client's
 * connection to the keeper, which saves it in the folder, and then waits in the server's stream.
 * Pruning waits until a test calls announceWaiting(), which drains that stream through a
 * QMMailAnnouncer, so a test can compare the folder before and after.
 */
#include "Services/Mail/QMMailCatch.hpp"

#include "Services/Mail/QMMailAnnouncer.hpp"
#include "Services/Mail/QMMailStore.hpp"
#include "Services/Mail/QMSMTPServer.hpp"
#include "QMSMTPBurst.hpp"
#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A catcher set up as the daemon sets it up: its own executor, and its
// connections spread over three more threads; its keeper stores each message.
class MailCatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 4; ++i) {
            contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
            // Without the guard, run() would return at once for lack of work and the thread would
            // end before the server starts.
            guards_.push_back(boost::asio::make_work_guard(*contexts_.back()));
            threads_.emplace_back([c = contexts_.back().get()] { c->run(); });
        }
        QMSMTPServer::Options options;
        // Starts at 1: context 0 is left to the server's own executor, the other three carry the
        // sessions.
        for (std::size_t i = 1; i < contexts_.size(); ++i) options.sessionExecutors.push_back(contexts_[i]->get_executor());
        server_ = QMSMTPServer::create(contexts_[0]->get_executor(), qmtest::freeTCPPort(), options);
        // Installed before start(), so that no connection can deliver a message while there is no
        // keeper.
        qm::mail::keepCaughtMail(*server_, store_, nullptr);
        // get() waits until start() has finished on context 0's thread and rethrows its exception,
        // so tests can use boundPort() right away.
        boost::asio::co_spawn(*contexts_[0], server_->start(), boost::asio::use_future).get();
    }
    void TearDown() override {
        server_->stop();
        server_.reset();
        // Releasing the guards lets each run() return once its work is done; joining before this
        // would hang.
        guards_.clear();
        for (auto& thread : threads_) thread.join();
    }

    // Sends bursts from `connections` clients at once; every subject acknowledged.
    std::vector<std::string> burst(int connections, int messages, std::atomic<int>* acknowledged = nullptr,
                                   const std::atomic<bool>* stop = nullptr) {
        // One slot for each client, sized before the threads start, so each writes only its own
        // list and no lock is needed.
        std::vector<std::vector<std::string>> kept(connections);
        std::vector<std::thread> clients;
        for (int c = 0; c < connections; ++c)
            clients.emplace_back([&, c] {
                kept[c] = qmtest::sendSMTPBurst(server_->boundPort(), "c" + std::to_string(c), messages, acknowledged, stop);
            });
        for (auto& client : clients) client.join();
        std::vector<std::string> all;
        for (auto& list : kept) all.insert(all.end(), list.begin(), list.end());
        return all;
    }

    // Every message waiting in the stream that is announced as the daemon
    // announces it, by subject.
    std::map<std::string, int> announceWaiting(std::set<std::string>* files = nullptr) {
        std::map<std::string, int> seen;
        QMMailAnnouncer announcer(store_);
        while (auto message = server_->messages()->tryNext()) {
            announcer.caught(*message);
            for (const auto& event : announcer.takeEvents()) {
                // std::get throws if the event is a whole mailbox instead of an arrival, which
                // fails the test.
                const auto& announced = std::get<QMEvent::MailReceived>(event.value)._0;
                EXPECT_EQ(announced.id, message->id);
                ++seen[announced.subject];
                if (files) files->insert(QMMailStore::filename(*message));
            }
        }
        return seen;
    }

    std::set<std::string> filesOnDisk() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder_.path()))
            names.insert(entry.path().filename().string());
        return names;
    }

    qmtest::TempDir folder_;
    // Built from folder_, so it must stay declared after it.
    QMMailStore store_{folder_.path()};
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    std::shared_ptr<QMSMTPServer> server_;
};

}  // namespace

TEST_F(MailCatchTest, ABurstFromManyConnectionsIsStoredAndAnnouncedExactlyOnce) {
    const auto acknowledged = burst(12, 25);
    ASSERT_EQ(acknowledged.size(), 300u);
    std::set<std::string> announcedFiles;
    const auto seen = announceWaiting(&announcedFiles);
    // Subjects are the keys, so equal sizes together with the loop below also rule out an
    // announced message that was never acknowledged.
    EXPECT_EQ(seen.size(), acknowledged.size());
    for (const auto& subject : acknowledged) EXPECT_EQ(seen.count(subject) ? seen.at(subject) : 0, 1) << subject;
    // Under the cap nothing is pruned: each announced message is one file.
    EXPECT_EQ(filesOnDisk(), announcedFiles);
}

TEST_F(MailCatchTest, ABurstPastTheCapKeepsTheNewestFiles) {
    const auto acknowledged = burst(8, 80);
    ASSERT_EQ(acknowledged.size(), 640u);
    const auto saved = filesOnDisk();
    // Saving alone does not prune: all 8 * 80 = 640 files are there, more than the cap, until the
    // announcements begin.
    ASSERT_EQ(saved.size(), 640u);
    // When each arrived: when it was written.
    std::map<std::string, std::filesystem::file_time_type> arrived;
    // Read before announcing, because the pruned files are gone afterwards and their times could
    // no longer be read.
    for (const auto& name : saved) arrived[name] = std::filesystem::last_write_time(folder_.path() / name);
    std::set<std::string> announcedFiles;
    // Those pruned before their turn are not announced: the folder's files are.
    EXPECT_EQ(announceWaiting(&announcedFiles).size(), static_cast<std::size_t>(QMMailStore::messageCap));
    const auto files = filesOnDisk();
    ASSERT_EQ(files.size(), static_cast<std::size_t>(QMMailStore::messageCap));
    EXPECT_EQ(files, announcedFiles);
    // The files kept are those that arrived last: none pruned arrived after one kept.
    auto firstKept = std::filesystem::file_time_type::max();
    // The extreme start values make the first file of each kind replace them.
    auto lastPruned = std::filesystem::file_time_type::min();
    for (const auto& [name, time] : arrived) {
        if (files.contains(name))
            firstKept = std::min(firstKept, time);
        else
            lastPruned = std::max(lastPruned, time);
    }
    // Equal times are allowed, since two files may be written within one tick of the file clock.
    EXPECT_LE(lastPruned, firstKept);
}

TEST_F(MailCatchTest, StopInTheMiddleOfABurstLosesNothingAcknowledged) {
    std::atomic<int> acknowledged{0};
    std::atomic<bool> quit{false};
    std::vector<std::string> kept;
    std::thread clients([&] { kept = burst(8, 400, &acknowledged, &quit); });
    // Waits at most about 5 seconds for 150 acknowledgements, so that the stop falls within the
    // burst; if they never come, the count check below fails.
    for (int i = 0; i < 1000 && acknowledged < 150; ++i) std::this_thread::sleep_for(5ms);
    server_->stop();
    // What follows the stop is not acknowledged: the clients end by themselves.
    clients.join();
    quit = true;
    ASSERT_GE(kept.size(), 150u);
    // 8 * 400 = 3200 would mean that every client finished its whole burst.
    EXPECT_LT(kept.size(), 3200u) << "the stop did not end the connections";

    const auto seen = announceWaiting();
    for (const auto& subject : kept) EXPECT_EQ(seen.count(subject) ? seen.at(subject) : 0, 1) << subject;
    // Goes over the announced subjects, because a message may have been stored without its client
    // seeing the acknowledgement; it too may appear only once.
    for (const auto& [subject, times] : seen) EXPECT_EQ(times, 1) << subject;
    // Nothing of the stopped connections comes later.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(server_->messages()->tryNext());
    // An upper bound only, because the number stored by the time of the stop varies from run to
    // run.
    EXPECT_LE(filesOnDisk().size(), static_cast<std::size_t>(QMMailStore::messageCap));
}
