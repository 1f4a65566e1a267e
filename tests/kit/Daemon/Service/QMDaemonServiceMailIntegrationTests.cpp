#include "Daemon/Service/QMDaemonService.hpp"

#include "Services/Support/QMDefaults.hpp"
#include "DaemonServiceTestSupport.hpp"
#include "QMSMTPBurst.hpp"
#include "QMScopedMailSettings.hpp"
#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

TEST(QMDaemonServiceMailTests, EveryMessageAcknowledgedBeforeAStopIsStoredAndAnnouncedOnce) {
    ServiceFixture f;  // first: the settings suite is the one of its state folder
    qmtest::ScopedMailSettings settings;
    // The connection threads of the daemon, which the catcher's connections share.
    std::vector<std::unique_ptr<boost::asio::io_context>> connections;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards;
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        connections.push_back(std::make_unique<boost::asio::io_context>(1));
        guards.push_back(boost::asio::make_work_guard(*connections.back()));
        threads.emplace_back([c = connections.back().get()] { c->run(); });
    }
    auto o = f.options();
    for (const auto& context : connections) o.proxyConnectionExecutors.push_back(context->get_executor());
    o.configuration = QMProjectConfiguration{};
    o.persistence = std::make_shared<QMPersistenceService>(f.state / "scratch/config.json");
    f.start(std::move(o));
    const auto port = qmtest::freeTCPPort();
    f.send(QMDaemonCommand::configureMail(true, port));

    // Eight senders; the daemon stops while they still send.
    std::atomic<int> acknowledged{0};
    std::vector<std::vector<std::string>> kept(8);
    std::vector<std::thread> senders;
    for (int s = 0; s < 8; ++s)
        senders.emplace_back([&, s] { kept[s] = qmtest::sendSMTPBurst(port, "s" + std::to_string(s), 60, &acknowledged); });
    for (int i = 0; i < 1000 && acknowledged < 100; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    qm::runBlocking(f.io.get_executor(), f.service->shutdown());
    for (auto& sender : senders) sender.join();

    std::map<std::string, int> announced;
    for (const auto& event : f.drainEvents())
        if (const auto* received = std::get_if<QMEvent::MailReceived>(&event.value)) {
            ++announced[received->_0.subject];
            EXPECT_TRUE(std::filesystem::exists(f.state / "mail" / QMMailStore::filename(received->_0)))
                << received->_0.subject;
        }
    std::size_t total = 0;
    for (const auto& list : kept) {
        total += list.size();
        for (const auto& subject : list) EXPECT_EQ(announced.count(subject) ? announced.at(subject) : 0, 1) << subject;
    }
    EXPECT_GE(total, 100u);
    for (const auto& [subject, times] : announced) EXPECT_EQ(times, 1) << subject;

    f.service.reset();  // shut down already
    guards.clear();
    for (auto& thread : threads) thread.join();
}
