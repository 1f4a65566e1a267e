#include "Services/Mail/QMMailStore.hpp"

#include "Core/QMSupportDirectory.hpp"
#include "Protocol/QMMailTransfer.hpp"
#include "Services/Mail/QMMailParser.hpp"
#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// While set, the file system refuses user extended attributes, as some tmpfs,
// NFS and FUSE mounts do.
static std::atomic<bool> attributesRefused{false};

extern "C" int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) __THROW {
    if (attributesRefused) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_fsetxattr, fd, name, value, size, flags));
}

extern "C" int setxattr(const char* path, const char* name, const void* value, size_t size, int flags) __THROW {
    if (attributesRefused) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_setxattr, path, name, value, size, flags));
}

namespace {

struct AttributesRefused {
    AttributesRefused() { attributesRefused = true; }
    ~AttributesRefused() { attributesRefused = false; }
};

QMDate atMicros(std::int64_t micros) { return QMDate(std::chrono::microseconds(micros)); }

QMMailMessage message(const std::string& raw, QMDate at) {
    auto m = QMMailParser::parse(raw, "sender@app.test", at);
    m.receivedAt = at;
    return m;
}

std::set<std::string> names(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename().string());
    return out;
}

mode_t modeOf(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

}  // namespace

TEST(QMMailStore, MissingFolderAndFirstSave) {
    qmtest::TempStateDir state;
    QMMailStore store;
    const auto folder = QMSupportDirectory::url() / "mail";
    EXPECT_EQ(store.directory(), folder);
    EXPECT_TRUE(store.loadAll().empty());
    store.prune(0);
    store.clearAll();
    store.deleteMessage(QMUUID::random());
    EXPECT_FALSE(fs::exists(folder));

    auto m = message("Subject: first\r\n\r\nbody", atMicros(1'700'000'000'123'456));
    store.save(m);
    EXPECT_EQ(modeOf(folder), 0700u);
    const auto file = folder / ("1700000000123-" + m.id.uuidString() + ".eml");
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(qmtest::readFile(file), m.raw);
}

TEST(QMMailStore, ReloadKeepsRawIdAndMillisecond) {
    qmtest::TempDir dir;
    QMMailStore store(dir.path());
    auto m = message("Subject: =?utf-8?Q?caf=C3=A9?=\r\n\r\nbody", atMicros(1'700'000'000'123'999));
    store.save(m);
    auto loaded = store.loadAll();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].id, m.id);
    EXPECT_EQ(loaded[0].receivedAt, atMicros(1'700'000'000'123'000));
    // The envelope sender is kept with the file.
    EXPECT_EQ(loaded[0].envelopeFrom, m.envelopeFrom);
    EXPECT_EQ(loaded[0].raw, m.raw);
    EXPECT_EQ(loaded[0].subject, "café");

    // A Date header's time is the stored time and wins over nothing on reload.
    auto dated = QMMailParser::parse("Date: 1 Jul 2025 10:00:00 +0000\r\n\r\nx", "", atMicros(0));
    store.save(dated);
    EXPECT_TRUE(fs::exists(dir / ("1751364000000-" + dated.id.uuidString() + ".eml")));

    // Saving again with the same id and time replaces the file.
    m.raw = "Subject: changed\r\n\r\n";
    store.save(m);
    auto again = store.loadAll();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].id, dated.id);  // newest first
    EXPECT_EQ(again[1].subject, "changed");
}

TEST(QMMailStore, NameDecoding) {
    const auto id = QMUUID::random();
    const auto text = id.uuidString();
    struct Case {
        std::string name;
        std::optional<std::int64_t> millis;
    };
    const std::vector<Case> cases = {
        {"5-" + text + ".eml", 5},
        {"+5-" + text + ".eml", 5},
        {"5-" + [&] { std::string s = text; std::transform(s.begin(), s.end(), s.begin(), ::tolower); return s; }() + ".eml", 5},
        {"-5-" + text + ".eml", -5},
        {"-+5-" + text + ".eml", std::nullopt},
        {"--5-" + text + ".eml", std::nullopt},
        {"-" + text + ".eml", std::nullopt},
        {"x-" + text + ".eml", std::nullopt},
        {"5" + text + ".eml", std::nullopt},
        {"5-" + text + ".EML", std::nullopt},
        {"5-" + text + ".txt", std::nullopt},
        {"5-not-a-uuid.eml", std::nullopt},
        {"99999999999999999999-" + text + ".eml", std::nullopt},
    };
    for (const auto& c : cases) {
        auto decoded = QMMailStore::decodeFilename(c.name);
        ASSERT_EQ(decoded.has_value(), c.millis.has_value()) << c.name;
        if (decoded) {
            EXPECT_EQ(decoded->millis, *c.millis);
            EXPECT_EQ(decoded->id, id);
        }
    }
}

TEST(QMMailStore, AMessageDatedBefore1970IsListedAfterItIsSaved) {
    qmtest::TempDir dir;
    QMMailStore store(dir.path());
    auto old = QMMailParser::parse("Date: Sun, 20 Jul 1969 20:17:40 +0000\r\nSubject: moon\r\n\r\nx", "", atMicros(5));
    ASSERT_LT(old.receivedAt.time_since_epoch().count(), 0);
    store.save(old);
    auto recent = message("Subject: recent\r\n\r\n", atMicros(1'700'000'000'000'000));
    store.save(recent);
    auto loaded = store.loadAll();
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[1].id, old.id);
    EXPECT_EQ(loaded[1].subject, "moon");
    EXPECT_EQ(loaded[1].receivedAt, old.receivedAt);
    // It is the oldest: pruning takes it first.
    store.prune(1);
    loaded = store.loadAll();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].id, recent.id);
}

TEST(QMMailStore, SkipRulesForForeignFiles) {
    qmtest::TempDir dir;
    QMMailStore store(dir.path());
    auto kept = message("Subject: kept\r\n\r\n", atMicros(2'000'000));
    store.save(kept);
    auto invalid = QMUUID::random();
    qmtest::writeFile(dir / "notes.txt", "not mail");
    qmtest::writeFile(dir / "x.eml", "Subject: undecodable name\r\n\r\n");
    qmtest::writeFile(dir / ("3000-" + QMUUID::random().uuidString() + ".EML"), "Subject: upper\r\n\r\n");
    qmtest::writeFile(dir / ("1000-" + invalid.uuidString() + ".eml"), "Subject: \xFF\xFE\r\n\r\n");

    // A message's bytes need not be UTF-8: its 8-bit header reads as ISO 8859-1.
    auto loaded = store.loadAll();
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0].id, kept.id);
    EXPECT_EQ(loaded[1].id, invalid);
    EXPECT_EQ(loaded[1].subject, "\u00FF\u00FE");
    EXPECT_EQ(loaded[1].raw, "Subject: \xFF\xFE\r\n\r\n");

    // Prune counts the 8-bit file and removes x.eml first (time 0).
    store.prune(2);
    EXPECT_FALSE(fs::exists(dir / "x.eml"));
    EXPECT_TRUE(fs::exists(dir / ("1000-" + invalid.uuidString() + ".eml")));
    EXPECT_TRUE(fs::exists(dir / "notes.txt"));

    qmtest::writeFile(dir / "x.eml", "again");
    store.clearAll();
    EXPECT_EQ(names(dir.path()).size(), 2u);  // notes.txt and the .EML file stay
    EXPECT_TRUE(fs::exists(dir / "notes.txt"));
}

TEST(QMMailStore, DeleteRemovesOnlyThatFile) {
    qmtest::TempDir dir;
    QMMailStore store(dir.path());
    auto a = message("Subject: a\r\n\r\n", atMicros(1'000'000));
    auto b = message("Subject: b\r\n\r\n", atMicros(2'000'000));
    store.save(a);
    store.save(b);
    store.deleteMessage(a);
    auto left = store.loadAll();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].id, b.id);
    store.deleteMessage(QMUUID::random());
    EXPECT_EQ(store.loadAll().size(), 1u);
}

TEST(QMMailStore, PruneKeepsTheNewestAndOrderIsNewestFirst) {
    qmtest::TempDir dir;
    QMMailStore store(dir.path());
    const std::string raw = "Subject: s\r\n\r\n";
    std::vector<QMMailMessage> saved;
    for (int i = 0; i < 501; ++i) {
        // Millisecond 1000 + i, except the oldest at 5; two share a millisecond.
        auto m = message(raw, atMicros((i == 0 ? 5 : 1000 + (i == 2 ? 1 : i)) * 1000));
        store.save(m);
        saved.push_back(m);
    }
    store.prune(QMMailStore::messageCap);
    EXPECT_EQ(names(dir.path()).size(), 500u);
    EXPECT_FALSE(fs::exists(dir / QMMailStore::filename(saved[0])));
    store.prune(500);
    EXPECT_EQ(names(dir.path()).size(), 500u);

    auto loaded = store.loadAll();
    ASSERT_EQ(loaded.size(), 500u);
    EXPECT_TRUE(std::is_sorted(loaded.begin(), loaded.end(),
                               [](const QMMailMessage& x, const QMMailMessage& y) { return x.receivedAt > y.receivedAt; }));
    EXPECT_EQ(loaded.back().receivedAt, atMicros(1'001'000));
}

TEST(QMMailStore, PruneSeesChangesMadeBesideTheStore) {
    qmtest::TempDir dir;
    QMMailStore store(dir.path());
    std::vector<QMMailMessage> saved;
    for (int i = 0; i < 4; ++i) {
        saved.push_back(message("Subject: s\r\n\r\n", atMicros((10 + i) * 1'000'000LL)));
        store.save(saved.back());
    }
    store.prune(4);  // the folder is known now
    // Another program adds a file (dated long ago, arriving last) and removes
    // one of ours.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string outside = "1000-" + QMUUID::random().uuidString() + ".eml";
    qmtest::writeFile(dir / outside, "Subject: old\r\n\r\n");
    fs::remove(dir / QMMailStore::filename(saved[3]));
    EXPECT_EQ(store.prune(3), std::vector<QMUUID>{saved[0].id});
    auto left = names(dir.path());
    EXPECT_EQ(left, (std::set<std::string>{QMMailStore::filename(saved[1]), QMMailStore::filename(saved[2]), outside}));

    // Deleting and clearing through the store, then saving again, keeps prune exact.
    store.deleteMessage(saved[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    store.save(saved[3]);
    store.prune(2);
    EXPECT_EQ(names(dir.path()), (std::set<std::string>{outside, QMMailStore::filename(saved[3])}));
    store.clearAll();
    store.save(saved[1]);
    store.prune(1);
    EXPECT_EQ(names(dir.path()), (std::set<std::string>{QMMailStore::filename(saved[1])}));
}

// The cap keeps the newest arrivals, whatever their messages' dates say: mail
// dated ahead (a wrong clock) never makes a message that arrives later the one
// that goes, and mail composed long ago and sent now stays.
TEST(QMMailStore, PruneKeepsTheNewestArrivalsWhateverTheirDates) {
    qmtest::TempDir dir;
    QMMailStore store(dir.path());
    store.prune(3);  // the folder is known to the store
    fs::create_directories(dir.path());
    std::vector<QMMailMessage> ahead;
    for (int i = 0; i < 3; ++i) {
        ahead.push_back(message("Subject: ahead\r\n\r\n", atMicros((4'000'000'000LL + i) * 1'000'000LL)));
        store.save(ahead.back());
    }
    for (int i = 0; i < 3; ++i) {
        auto late = message("Subject: composed long ago\r\n\r\n", atMicros((1'000 + i) * 1'000'000LL));
        store.save(late);
        const auto pruned = store.prune(3);
        EXPECT_EQ(pruned, std::vector<QMUUID>{ahead[static_cast<std::size_t>(i)].id}) << i;
        EXPECT_TRUE(fs::exists(dir / QMMailStore::filename(late))) << i;
    }
    // The same when the folder is read afresh (after a change beside the store).
    qmtest::TempDir fresh;
    QMMailStore again(fresh.path());
    auto first = message("Subject: ahead\r\n\r\n", atMicros(4'000'000'000LL * 1'000'000LL));
    again.save(first);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto second = message("Subject: old\r\n\r\n", atMicros(1'000'000));
    again.save(second);
    EXPECT_EQ(again.prune(1), std::vector<QMUUID>{first.id});
    EXPECT_TRUE(fs::exists(fresh / QMMailStore::filename(second)));
}

// Saves from many connections at once: each file whole under its name, a
// message saved again replaced in place, and the prune that follows keeps
// exactly the newest arrivals.
TEST(QMMailStore, SavesFromManyThreadsAreAllKeptAndPrunedByArrival) {
    qmtest::TempDir dir;
    const QMMailStore store(dir / "mail");
    // The folder is known to the store's index before the saves begin, so
    // that the prune goes by what the saves told it.
    fs::create_directory(dir / "mail");
    store.prune(1000);
    constexpr int kThreads = 8, kEach = 40;
    std::vector<std::vector<QMMailMessage>> saved(kThreads);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    const std::int64_t micros = 1'700'000'000'000'000LL + (i * kThreads + t) * 1000;
                    auto m = message("Subject: " + std::to_string(t) + "/" + std::to_string(i) + "\r\n\r\nbody",
                                     atMicros(micros));
                    store.save(m);
                    saved[t].push_back(m);
                }
            });
    }
    // Saved again with other text: the same name, replaced whole.
    auto again = saved[0][0];
    again.raw = "Subject: replaced\r\n\r\nnew body";
    store.save(again);
    EXPECT_EQ(qmtest::readFile(dir / "mail" / QMMailStore::filename(again)), again.raw);
    EXPECT_EQ(names(dir / "mail").size(), static_cast<std::size_t>(kThreads * kEach));

    // Ten more, dated before all of them, arrive last: the prune keeps them.
    std::set<std::string> newest;
    for (int i = 0; i < 10; ++i) {
        auto m = message("Subject: late " + std::to_string(i) + "\r\n\r\nbody", atMicros((i + 1) * 1000));
        store.save(m);
        newest.insert(QMMailStore::filename(m));
    }
    EXPECT_EQ(store.prune(10).size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(names(dir / "mail"), newest);
    for (const auto& m : store.loadAll()) EXPECT_EQ(m.raw.find("Subject: "), 0u);
}

// A list of summaries keeps what it read for the next one: every change of
// the folder is seen all the same.
TEST(QMMailStore, ListsOfSummariesFollowEveryChangeOfTheFolder) {
    qmtest::TempDir dir, other;
    QMMailStore store(dir.path()), otherStore(other.path());
    auto a = message("Subject: aaaa\r\n\r\n", atMicros(1'000'000));
    auto b = message("Subject: b\r\n\r\n", atMicros(2'000'000));
    store.save(a);
    store.save(b);
    otherStore.save(message("Subject: elsewhere\r\n\r\n", atMicros(3'000'000)));
    const auto subjects = [](const QMMailStore& s) {
        std::vector<std::string> out;
        for (const auto& m : s.loadAll(qm::mail::summary)) out.push_back(m.subject);
        return out;
    };
    EXPECT_EQ(subjects(otherStore), std::vector<std::string>{"elsewhere"});
    EXPECT_EQ(subjects(store), (std::vector<std::string>{"b", "aaaa"}));

    qmtest::writeFile(dir / QMMailStore::filename(a), "Subject: rewritten\r\n\r\n");
    fs::remove(dir / QMMailStore::filename(b));
    auto c = message("Subject: c\r\n\r\n", atMicros(4'000'000));
    store.save(c);
    // A file of 8-bit bytes is a message too; rewritten, it is read again.
    const auto broken = dir / ("5000-" + QMUUID::random().uuidString() + ".eml");
    qmtest::writeFile(broken, "Subject: \xFF\r\n\r\n");
    EXPECT_EQ(subjects(store), (std::vector<std::string>{"\u00FF", "c", "rewritten"}));
    qmtest::writeFile(broken, "Subject: mended\r\n\r\n");
    EXPECT_EQ(subjects(store), (std::vector<std::string>{"mended", "c", "rewritten"}));
}

// Where the file system refuses extended attributes, the envelope sender is
// kept all the same, beside the message's unchanged bytes, and goes with it.
TEST(QMMailStore, TheSenderIsKeptWhereAttributesAreRefused) {
    const AttributesRefused refused;
    qmtest::TempDir dir;
    QMMailStore store(dir / "mail");
    auto m = message("Subject: no From header\r\n\r\nbody", atMicros(1'000'000));
    m.envelopeFrom = "bounce+42@app.test";
    store.save(m);
    const auto file = dir / "mail" / QMMailStore::filename(m);
    EXPECT_EQ(qmtest::readFile(file), m.raw);
    const auto senderOf = [&](const QMUUID& id) {
        std::vector<std::string> found;
        if (auto loaded = store.load(id)) found.push_back("load " + loaded->envelopeFrom);
        for (const auto& each : store.loadAll())
            if (each.id == id) found.push_back("all " + each.envelopeFrom);
        for (const auto& each : store.loadAll(qm::mail::summary))
            if (each.id == id) found.push_back("summary " + each.envelopeFrom);
        return found;
    };
    EXPECT_EQ(senderOf(m.id), (std::vector<std::string>{"load bounce+42@app.test", "all bounce+42@app.test",
                                                        "summary bounce+42@app.test"}));
    EXPECT_EQ(store.loadAll()[0].displayFrom(), "bounce+42@app.test");

    // Saved again under the same name, with another sender and then none.
    m.envelopeFrom = "other@app.test";
    store.save(m);
    EXPECT_EQ(senderOf(m.id), (std::vector<std::string>{"load other@app.test", "all other@app.test",
                                                        "summary other@app.test"}));
    m.envelopeFrom.clear();
    store.save(m);
    EXPECT_EQ(senderOf(m.id), (std::vector<std::string>{"load ", "all ", "summary "}));
    EXPECT_EQ(names(dir / "mail"), std::set<std::string>{QMMailStore::filename(m)});

    // Deleted, pruned or cleared, a message leaves no sender behind; what is
    // not the store's stays.
    std::vector<QMMailMessage> saved;
    for (int i = 0; i < 4; ++i) {
        saved.push_back(message("Subject: " + std::to_string(i) + "\r\n\r\n", atMicros((10 + i) * 1'000'000LL)));
        store.save(saved.back());
    }
    store.deleteMessage(m);
    store.deleteMessage(saved[3]);
    EXPECT_EQ(store.prune(2), std::vector<QMUUID>{saved[0].id});
    std::set<std::string> left;
    for (const auto& kept : {saved[1], saved[2]}) {
        left.insert(QMMailStore::filename(kept));
        left.insert(QMMailStore::filename(kept) + ".envelope-from");
    }
    EXPECT_EQ(names(dir / "mail"), left);
    EXPECT_EQ(senderOf(saved[2].id), (std::vector<std::string>{"load sender@app.test", "all sender@app.test",
                                                               "summary sender@app.test"}));
    // A sender's file whose message was never named (a save cut short).
    const auto orphan = "20000-" + QMUUID::random().uuidString() + ".eml.envelope-from";
    qmtest::writeFile(dir / "mail" / orphan, "cut@app.test");
    qmtest::writeFile(dir / "mail" / "notes.envelope-from", "mine");
    store.clearAll();
    EXPECT_EQ(names(dir / "mail"), std::set<std::string>{"notes.envelope-from"});
}

// Messages saved into a folder the store knows, some with their sender in an
// attribute and some (the attribute refused) in a file beside them: each
// prune takes exactly the senders' files of the messages it removes.
TEST(QMMailStore, PruneTakesTheSendersFilesOfMessagesSavedSinceTheFolderWasRead) {
    qmtest::TempDir dir;
    QMMailStore store(dir / "mail");
    fs::create_directory(dir / "mail");
    store.prune(QMMailStore::messageCap);  // the folder is known to the store
    std::vector<QMMailMessage> saved;
    for (int i = 0; i < 6; ++i) {
        std::optional<AttributesRefused> refused;
        if (i % 3 != 0) refused.emplace();
        saved.push_back(message("Subject: " + std::to_string(i) + "\r\n\r\n", atMicros((10 + i) * 1'000'000LL)));
        store.save(saved.back());
    }
    const auto withSenderFile = [](const QMMailMessage& m) {
        return std::set<std::string>{QMMailStore::filename(m), QMMailStore::filename(m) + ".envelope-from"};
    };
    EXPECT_EQ(store.prune(3), (std::vector<QMUUID>{saved[0].id, saved[1].id, saved[2].id}));
    std::set<std::string> left = {QMMailStore::filename(saved[3])};
    left.merge(withSenderFile(saved[4]));
    left.merge(withSenderFile(saved[5]));
    EXPECT_EQ(names(dir / "mail"), left);
    EXPECT_EQ(store.prune(1), (std::vector<QMUUID>{saved[3].id, saved[4].id}));
    EXPECT_EQ(names(dir / "mail"), withSenderFile(saved[5]));
    const auto loaded = store.load(saved[5].id);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->envelopeFrom, "sender@app.test");
}

// A file the folder held when it was read, with a sender's file beside it,
// takes that file with it when a prune removes it, whether or not its name
// carries a date.
TEST(QMMailStore, APrunedFileReadWithTheFolderTakesItsSendersFile) {
    qmtest::TempDir dir;
    QMMailStore store(dir / "mail");
    fs::create_directory(dir / "mail");
    const auto dated = message("Subject: dated\r\n\r\n", atMicros(1'000'000));
    qmtest::writeFile(dir / "mail" / QMMailStore::filename(dated), dated.raw);
    qmtest::writeFile(dir / "mail" / (QMMailStore::filename(dated) + ".envelope-from"), "dated@app.test");
    qmtest::writeFile(dir / "mail" / "notes.eml", "Subject: notes\r\n\r\n");
    qmtest::writeFile(dir / "mail" / "notes.eml.envelope-from", "notes@app.test");
    const auto newest = message("Subject: newest\r\n\r\n", atMicros(9'000'000));
    store.save(newest);
    EXPECT_EQ(store.prune(1), (std::vector<QMUUID>{dated.id}));
    EXPECT_EQ(names(dir / "mail"), std::set<std::string>{QMMailStore::filename(newest)});
}

// A sender's file left without its message (the process killed between the
// two) goes when the folder is read again; a message's own sender's file and
// files that are not the store's stay.
TEST(QMMailStore, ALoneSenderFileGoesWhenTheFolderIsReadAgain) {
    const AttributesRefused refused;
    qmtest::TempDir dir;
    QMMailStore store(dir / "mail");
    auto kept = message("Subject: kept\r\n\r\n", atMicros(1'000'000));
    kept.envelopeFrom = "kept@app.test";
    store.save(kept);
    const auto keptSender = QMMailStore::filename(kept) + ".envelope-from";
    ASSERT_TRUE(fs::exists(dir / "mail" / keptSender));

    const auto cut = message("Subject: cut\r\n\r\n", atMicros(2'000'000));
    const auto before1970 = message("Subject: old\r\n\r\n", atMicros(-5'000'000));
    const std::vector<std::string> lone = {QMMailStore::filename(cut) + ".envelope-from",
                                           QMMailStore::filename(before1970) + ".envelope-from"};
    const std::vector<std::string> foreign = {"notes.eml.envelope-from", "notes.envelope-from",
                                              "3000-" + QMUUID::random().uuidString() + ".EML.envelope-from",
                                              ".eml.envelope-from"};
    for (const auto& name : lone) qmtest::writeFile(dir / "mail" / name, "cut@app.test");
    for (const auto& name : foreign) qmtest::writeFile(dir / "mail" / name, "mine");

    EXPECT_TRUE(store.prune(QMMailStore::messageCap).empty());
    std::set<std::string> left(foreign.begin(), foreign.end());
    left.insert(QMMailStore::filename(kept));
    left.insert(keptSender);
    EXPECT_EQ(names(dir / "mail"), left);
    const auto loaded = store.load(kept.id);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->envelopeFrom, "kept@app.test");
}

// The folder read again and again while messages are saved, and cleared
// meanwhile: every message listed keeps its sender.
TEST(QMMailStore, SendersSurviveReadingAndClearingTheFolderDuringSaves) {
    const AttributesRefused refused;
    qmtest::TempDir dir;
    const QMMailStore store(dir / "mail");
    fs::create_directory(dir / "mail");
    constexpr int kThreads = 4, kEach = 60;
    std::atomic<int> savers{kThreads};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    auto m = message("Subject: s\r\n\r\n", atMicros((1'000 + i * kThreads + t) * 1'000'000LL));
                    m.envelopeFrom = "from" + std::to_string(t) + "@app.test";
                    store.save(m);
                }
                --savers;
            });
        threads.emplace_back([&] {
            // A change beside the store makes each prune read the folder.
            int round = 0;
            do {
                qmtest::writeFile(dir / "mail" / "notes.txt", std::to_string(round));
                store.prune(QMMailStore::messageCap);
                if (++round % 16 == 0) store.clearAll();
            } while (savers > 0);
        });
    }
    for (const auto& m : store.loadAll()) EXPECT_EQ(m.envelopeFrom.rfind("from", 0), 0u) << m.id.uuidString();
    for (const auto& name : names(dir / "mail")) {
        if (!name.ends_with(".envelope-from")) continue;
        EXPECT_TRUE(fs::exists(dir / "mail" / name.substr(0, name.size() - std::string(".envelope-from").size())))
            << name;
    }
}
