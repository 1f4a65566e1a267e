#include "Daemon/Service/QMDaemonService.hpp"

#include "Core/QMData.hpp"
#include "Services/Mail/QMMailMessageStream.hpp"
#include "Services/Mail/QMSMTPServer.hpp"
#include "Services/Support/QMDefaults.hpp"
#include "DaemonServiceTestSupport.hpp"
#include "QMSMTPBurst.hpp"
#include "QMScopedMailSettings.hpp"
#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The connection threads of the daemon, which the catcher's connections share.
struct ConnectionThreads {
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards;
    std::vector<std::thread> threads;

    ConnectionThreads() {
        for (int i = 0; i < 2; ++i) {
            contexts.push_back(std::make_unique<boost::asio::io_context>(1));
            guards.push_back(boost::asio::make_work_guard(*contexts.back()));
            threads.emplace_back([c = contexts.back().get()] { c->run(); });
        }
    }
    ~ConnectionThreads() {
        guards.clear();
        for (auto& thread : threads) thread.join();
    }
    // The service on its own state folder, its catcher's connections on these threads.
    void start(ServiceFixture& f) {
        auto o = f.options();
        for (const auto& context : contexts) o.proxyConnectionExecutors.push_back(context->get_executor());
        o.configuration = QMProjectConfiguration{};
        o.persistence = std::make_shared<QMPersistenceService>(f.state / "scratch/config.json");
        f.start(std::move(o));
    }
};

// The ids of the messages stored in the folder.
std::set<QMUUID> storedIDs(const std::filesystem::path& folder) {
    std::set<QMUUID> ids;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (auto decoded = QMMailStore::decodeFilename(entry.path().filename().string())) ids.insert(decoded->id);
    return ids;
}

// A message of about `megabytes` MB: a note and a base64 attachment.
std::string largeMessage(const std::string& subject, std::size_t megabytes) {
    std::string bytes(megabytes * 750 * 1000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7919 % 251);
    const std::string encoded = qm::base64::encode(bytes);
    std::string raw = "From: a@example.test\r\nTo: b@example.test\r\nSubject: " + subject +
                      "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
                      "--b1\r\nContent-Type: text/plain\r\n\r\nAttached.\r\n--b1\r\nContent-Type: application/octet-stream\r\n"
                      "Content-Disposition: attachment; filename=\"export.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    for (std::size_t at = 0; at < encoded.size(); at += 76) raw += encoded.substr(at, 76) + "\r\n";
    return raw + "--b1--\r\n";
}

}  // namespace

TEST(QMDaemonServiceMailTests, EveryMessageAcknowledgedBeforeAStopIsStoredAndAnnouncedOnce) {
    ConnectionThreads connections;  // first: they outlive the service
    ServiceFixture f;  // before the settings: the settings suite is the one of its state folder
    qmtest::ScopedMailSettings settings;
    connections.start(f);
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

}

// Large messages the catcher acknowledged and nobody has read yet are parsed
// and announced by the reconfiguration, away from the other commands: a
// command sent while it has taken the first of them is answered while some
// still wait. Every one is announced once, before the new status.
TEST(QMDaemonServiceMailTests, AReconfigureWithLargeCaughtMailWaitingHoldsNoOtherCommand) {
    ServiceFixture f;
    qmtest::ScopedMailSettings settings;
    f.start(QMProjectConfiguration{});
    // As the catcher's keeper leaves them: stored, and in its stream unparsed
    // (those past its memory budget spooled).
    QMMailStore store(f.state / "mail");
    const auto messages = f.service->mailCatcher()->messages();
    constexpr std::size_t waiting = 4;
    for (std::size_t i = 0; i < waiting; ++i) {
        auto caught = QMMailMessageStream::unparsed(largeMessage("Large " + std::to_string(i), 16), "a@example.test",
                                                    qm::date::now());
        store.save(caught);
        ASSERT_TRUE(messages->pushUnparsed(std::move(caught)));
    }

    const auto port = qmtest::freeTCPPort();
    std::atomic<bool> configured = false;
    QMDaemonResult result = QMDaemonResult::ok();
    std::thread configuring([&] {
        result = f.send(QMDaemonCommand::configureMail(true, port));
        configured = true;
    });
    int answeredMeanwhile = 0;
    while (!configured) {
        // Sent once the reconfiguration has taken a message, answered while
        // another still waits.
        const bool underWay = messages->pending() < waiting;
        auto projects = f.send(QMDaemonCommand::listProjects());
        ASSERT_TRUE(std::holds_alternative<QMDaemonResult::Projects>(projects.value));
        if (underWay && messages->pending() > 0) ++answeredMeanwhile;
    }
    configuring.join();
    EXPECT_GE(answeredMeanwhile, 1) << "the other commands waited for the reconfiguration";
    auto* status = std::get_if<QMDaemonResult::MailStatus>(&result.value);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->_0.isRunning);

    std::map<std::string, int> announced;
    for (const auto& event : f.eventsUntil([](const QMEvent& e) {
             return std::holds_alternative<QMEvent::MailStatusChanged>(e.value);
         }))
        if (const auto* received = std::get_if<QMEvent::MailReceived>(&event.value)) {
            ++announced[received->_0.subject];
            EXPECT_TRUE(std::filesystem::exists(f.state / "mail" / QMMailStore::filename(received->_0)));
        }
    ASSERT_EQ(announced.size(), waiting);
    for (const auto& [subject, times] : announced) EXPECT_EQ(times, 1) << subject;
}

// A clear of 50,000 stored messages removes them away from the other
// commands: one sent once the clear has removed the first file is answered
// before it removes the last.
TEST(QMDaemonServiceMailTests, AClearOfManyStoredMailsHoldsNoOtherCommand) {
    ServiceFixture f;
    f.start(QMProjectConfiguration{});
    const auto folder = f.state / "mail";
    QMMailStore store(folder);
    constexpr int stored = 50'000;
    for (int i = 0; i < stored; ++i) {
        QMMailMessage message;
        message.id = QMUUID::random();
        message.receivedAt = QMDate(std::chrono::milliseconds(1'700'000'000'000 + i));
        message.raw = "Subject: " + std::to_string(i) + "\r\n\r\nHi\r\n";
        store.save(message);
    }
    // The clear removes the files in the folder's listing order.
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path());
    ASSERT_EQ(files.size(), static_cast<std::size_t>(stored));
    const auto first = files.front();
    const auto last = files.back();

    std::atomic<bool> cleared = false;
    QMDaemonResult result = QMDaemonResult::ok();
    std::thread clearing([&] {
        result = f.send(QMDaemonCommand::clearMail());
        cleared = true;
    });
    int answeredMeanwhile = 0;
    while (!cleared) {
        const bool underWay = !std::filesystem::exists(first);
        auto projects = f.send(QMDaemonCommand::listProjects());
        ASSERT_TRUE(std::holds_alternative<QMDaemonResult::Projects>(projects.value));
        if (underWay && std::filesystem::exists(last)) ++answeredMeanwhile;
    }
    clearing.join();
    EXPECT_GE(answeredMeanwhile, 1) << "the other commands waited for the clear";
    auto* mail = std::get_if<QMDaemonResult::Mail>(&result.value);
    ASSERT_TRUE(mail);
    EXPECT_TRUE(mail->_0.empty());
    EXPECT_TRUE(storedIDs(folder).empty());
    auto events = f.eventsUntil([](const QMEvent& e) { return std::holds_alternative<QMEvent::MailChanged>(e.value); });
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(std::get<QMEvent::MailChanged>(events.back().value)._0.empty());
}

// A subscriber that keeps its list from the events, as a window does, holds
// what the folder holds after a storm of arrivals while another client clears
// and deletes: no message announced after the clear that removed it, none
// saved during a clear wiped from the list.
TEST(QMDaemonServiceMailTests, ASubscribersListAgreesWithTheFolderAfterAStormOfArrivalsClearsAndDeletes) {
    ConnectionThreads connections;
    ServiceFixture f;
    qmtest::ScopedMailSettings settings;
    connections.start(f);
    const auto port = qmtest::freeTCPPort();
    // The subscriber's list, kept from the events as a window keeps it.
    std::vector<QMUUID> kept;
    int received = 0;
    auto follow = [&](const std::vector<QMEvent>& events) {
        for (const auto& event : events) {
            if (auto* caught = std::get_if<QMEvent::MailReceived>(&event.value)) {
                ++received;
                if (std::find(kept.begin(), kept.end(), caught->_0.id) == kept.end())
                    kept.insert(kept.begin(), caught->_0.id);
            } else if (auto* changed = std::get_if<QMEvent::MailChanged>(&event.value)) {
                kept.clear();
                for (const auto& message : changed->_0) kept.push_back(message.id);
            }
        }
    };
    int clears = 0;
    int deletes = 0;
    for (int round = 0; round < 4; ++round) {
        f.send(QMDaemonCommand::configureMail(true, port));
        // Fewer than the folder keeps, so that nothing is pruned, in short
        // bursts spread out so that the clears fall among them; the last
        // bursts come after the last clear, which arrivals still surround.
        std::atomic<int> acknowledged{0};
        std::atomic<int> storming{8};
        std::vector<std::thread> sending;
        for (int s = 0; s < 8; ++s)
            sending.emplace_back([&, s] {
                for (int burst = 0; burst < 14; ++burst) {
                    if (burst == 12) --storming;
                    qmtest::sendSMTPBurst(port, "s" + std::to_string(s) + "-" + std::to_string(burst), 4, &acknowledged);
                    std::this_thread::sleep_for(5ms);
                }
            });
        while (storming > 0) {
            f.send(QMDaemonCommand::clearMail());
            ++clears;
            std::this_thread::sleep_for(2ms);
            auto listed = f.send(QMDaemonCommand::listMail());
            const auto& list = std::get<QMDaemonResult::Mail>(listed.value)._0;
            if (!list.empty()) {
                f.send(QMDaemonCommand::deleteMail(list[list.size() / 2].id));
                ++deletes;
            }
        }
        for (auto& sender : sending) sender.join();
        EXPECT_EQ(acknowledged, 448);
        // Everything acknowledged is announced before the catcher's stop is.
        f.send(QMDaemonCommand::configureMail(false, port));
        follow(f.eventsUntil([](const QMEvent& e) {
            auto* status = std::get_if<QMEvent::MailStatusChanged>(&e.value);
            return status && !status->_0.isEnabled;
        }));
        ASSERT_FALSE(kept.empty());
        ASSERT_EQ(std::set<QMUUID>(kept.begin(), kept.end()), storedIDs(f.state / "mail")) << "round " << round;
    }
    EXPECT_GT(clears, 4);
    EXPECT_GT(deletes, 0);
}

// The catcher keeps the newest arrivals and tells each prune by the ids it
// removed: mail dated ahead (a wrong clock) fills the folder, and every
// message caught after it (dated long before) is kept and listed. A list kept
// from the events as a window keeps it (a message added once, what an arrival
// tells removed dropped, a mailbox taken whole) agrees with the folder and
// never holds more than the cap; the burst past the cap is told by ids, not by
// whole mailboxes.
TEST(QMDaemonServiceMailTests, TheCapKeepsTheNewestArrivalsAndTellsEveryPrune) {
    ConnectionThreads connections;
    ServiceFixture f;
    qmtest::ScopedMailSettings settings;
    connections.start(f);
    const auto port = qmtest::freeTCPPort();
    f.send(QMDaemonCommand::configureMail(true, port));
    const auto cap = static_cast<std::size_t>(QMMailStore::messageCap);
    std::set<QMUUID> kept;
    std::set<QMUUID> toldRemoved;
    std::size_t mostKept = 0;
    int mailboxes = 0;
    auto follow = [&](const std::vector<QMEvent>& events) {
        for (const auto& event : events) {
            if (auto* caught = std::get_if<QMEvent::MailReceived>(&event.value)) {
                kept.insert(caught->_0.id);
                for (const auto& id : caught->removed.value_or(std::vector<QMUUID>{})) {
                    kept.erase(id);
                    toldRemoved.insert(id);
                }
            } else if (auto* changed = std::get_if<QMEvent::MailChanged>(&event.value)) {
                ++mailboxes;
                kept.clear();
                for (const auto& message : changed->_0) kept.insert(message.id);
            }
            mostKept = std::max(mostKept, kept.size());
        }
    };
    const auto ahead = qmtest::sendSMTPBurst(port, "ahead", static_cast<int>(cap), nullptr, nullptr,
                                             "Date: Fri, 01 Jan 2999 00:00:00 +0000\r\n");
    ASSERT_EQ(ahead.size(), cap);
    const auto late =
        qmtest::sendSMTPBurst(port, "late", 20, nullptr, nullptr, "Date: Mon, 01 Jan 2001 00:00:00 +0000\r\n");
    ASSERT_EQ(late.size(), 20u);
    f.send(QMDaemonCommand::configureMail(false, port));
    follow(f.eventsUntil([](const QMEvent& e) {
        auto* status = std::get_if<QMEvent::MailStatusChanged>(&e.value);
        return status && !status->_0.isEnabled;
    }));

    const auto stored = storedIDs(f.state / "mail");
    EXPECT_EQ(stored.size(), cap);
    EXPECT_EQ(kept, stored);
    EXPECT_LE(mostKept, cap);
    // The 20 oldest arrivals went; a mailbox is sent only for removals no
    // arrival could tell (its message pruned before its turn), never here
    // for each batch.
    for (const auto& id : toldRemoved) EXPECT_FALSE(stored.contains(id));
    if (mailboxes == 0) EXPECT_EQ(toldRemoved.size(), 20u);
    EXPECT_LE(mailboxes, 1);
    auto listed = f.send(QMDaemonCommand::listMail());
    std::set<std::string> subjects;
    for (const auto& message : std::get<QMDaemonResult::Mail>(listed.value)._0) subjects.insert(message.subject);
    for (const auto& subject : late) EXPECT_TRUE(subjects.contains(subject)) << subject;
}
