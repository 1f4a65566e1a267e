// Loading a whole mailbox folder: whole messages are read several at a time,
// yet the list keeps its order (newest first, ties in the folder's listing
// order), skips what cannot be read, and its summaries match the whole messages.

#include "Core/QMData.hpp"
#include "Protocol/QMMailTransfer.hpp"
#include "Services/Mail/QMMailParser.hpp"
#include "Services/Mail/QMMailStore.hpp"
#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

QMMailMessage withoutIds(QMMailMessage message) {
    message.id = QMUUID();
    for (auto& attachment : message.attachments) attachment.id = QMUUID();
    return message;
}

std::vector<QMUUID> idsOf(const std::vector<QMMailMessage>& messages) {
    std::vector<QMUUID> ids;
    for (const auto& message : messages) ids.push_back(message.id);
    return ids;
}

// Message `n`: every third with a base64 attachment, every fifth HTML only.
std::string rawMessage(int n) {
    const std::string number = std::to_string(n);
    if (n % 5 == 0)
        return "Subject: html " + number + "\r\nTo: a@x.test\r\nContent-Type: text/html\r\n\r\n<p>" + number + "</p>";
    std::string raw = "From: =?utf-8?Q?Caf=C3=A9?= <c@x.test>\r\nTo: a@x.test, b@x.test\r\nSubject: message " + number +
                      "\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nbody " +
                      number + "\r\n";
    if (n % 3 == 0)
        raw += "--b\r\nContent-Type: application/pdf; name=\"f" + number + ".pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
               qm::base64::encode("%PDF " + std::string(static_cast<std::size_t>(n), 'x')) + "\r\n";
    return raw + "--b--\r\n";
}

}  // namespace

TEST(QMMailLoading, ManyFilesKeepTheirOrderAndBadOnesAreSkipped) {
    qmtest::TempDir dir;
    QMMailStore store(dir.path());
    std::map<QMUUID, std::string> raws;
    // 100 messages at distinct times saved out of order, 30 sharing one time.
    for (int i = 0; i < 130; ++i) {
        const std::int64_t millis = i < 100 ? 1'700'000'000'000LL + (i * 37) % 100 : 1'700'000'000'050LL;
        auto message = QMMailParser::parse(rawMessage(i), "", QMDate{});
        message.receivedAt = QMDate(std::chrono::milliseconds(millis));
        store.save(message);
        raws[message.id] = message.raw;
    }
    // A message of 8-bit bytes that are not UTF-8 is read like the others.
    const auto eightBit = QMUUID::random();
    raws[eightBit] = "Subject: \xFF\r\n\r\n";
    qmtest::writeFile(dir / ("1700000000060-" + eightBit.uuidString() + ".eml"), raws[eightBit]);
    // Unreadable entries among them: too large, a folder, and a link whose
    // file went away after the folder was listed.
    const fs::path large = dir / ("1700000000061-" + QMUUID::random().uuidString() + ".eml");
    qmtest::writeFile(large, "Subject: large\r\n\r\n");
    fs::resize_file(large, QMMailStore::maxFileBytes + 1);
    fs::create_directory(dir / ("1700000000062-" + QMUUID::random().uuidString() + ".eml"));
    fs::create_symlink(dir / "gone.eml.tmp", dir / ("1700000000063-" + QMUUID::random().uuidString() + ".eml"));

    // Newest first; ties in the order the folder lists them.
    std::vector<std::pair<std::int64_t, QMUUID>> expected;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        auto decoded = QMMailStore::decodeFilename(entry.path().filename().string());
        if (decoded && raws.contains(decoded->id)) expected.emplace_back(decoded->millis, decoded->id);
    }
    std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<QMUUID> expectedIds;
    for (const auto& [millis, id] : expected) expectedIds.push_back(id);

    const auto whole = store.loadAll();
    ASSERT_EQ(idsOf(whole), expectedIds);
    for (const auto& message : whole) {
        // Each record is the file parsed on its own, with the name's id and time.
        auto alone = QMMailParser::parse(raws[message.id], "", message.receivedAt);
        alone.id = message.id;
        alone.receivedAt = message.receivedAt;
        EXPECT_EQ(withoutIds(message), withoutIds(alone)) << message.subject;
    }

    // The daemon's list: the same order, each the summary of the whole message.
    const auto summaries = store.loadAll(qm::mail::summary);
    ASSERT_EQ(idsOf(summaries), expectedIds);
    for (std::size_t i = 0; i < whole.size(); ++i)
        EXPECT_EQ(withoutIds(summaries[i]), withoutIds(qm::mail::summary(whole[i]))) << whole[i].subject;

    // Any other shape is called once for each message.
    std::set<QMUUID> shaped;
    const auto subjects = store.loadAll([&](const QMMailMessage& message) {
        shaped.insert(message.id);
        QMMailMessage kept;
        kept.id = message.id;
        kept.receivedAt = message.receivedAt;
        kept.subject = "shaped " + message.subject;
        return kept;
    });
    ASSERT_EQ(idsOf(subjects), expectedIds);
    EXPECT_EQ(shaped.size(), raws.size());
    EXPECT_EQ(subjects.back().subject, "shaped " + whole.back().subject);

    // One message by its id, whole.
    auto one = store.load(expectedIds[7]);
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(withoutIds(*one), withoutIds(whole[7]));
}
