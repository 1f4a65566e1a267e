// The single-instance channel: which arguments are handed over, the hand-over
// itself over the local socket, a socket file left behind, and the desktop
// file that makes the program the handler of quillmere:// links.

#include "Services/Support/QMSingleInstance.hpp"

#include "QMTestSupport.hpp"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <vector>

namespace fs = std::filesystem;

TEST(QMSingleInstanceTests, OnlyFoldersAndAppLinksAreHandedOver) {
    qmtest::TempDir dir;
    fs::create_directories(dir / "my project");
    qmtest::writeFile(dir / "notes.txt", "x");
    const auto base = QString::fromStdString(dir.path().string());
    const auto got = QMSingleInstance::forwardableArguments(
        {QStringLiteral("my project"), QStringLiteral("notes.txt"), QStringLiteral("--verbose"),
         QStringLiteral("missing"), QStringLiteral("quillmere://auth/callback?code=1"),
         QStringLiteral("QUILLMERE://x"), QStringLiteral("https://example.invalid/"),
         QStringLiteral("file://") + base + QStringLiteral("/my%20project"), base + QStringLiteral("/my project/../my project/")},
        base);
    const auto folder = base + QStringLiteral("/my project");
    EXPECT_EQ(got, (QStringList{folder, QStringLiteral("quillmere://auth/callback?code=1"), QStringLiteral("QUILLMERE://x"),
                                folder, folder}));
}

TEST(QMSingleInstanceTests, ALaterStartHandsItsArgumentsToTheRunningOne) {
    qmtest::TempDir dir;
    const auto socket = dir / "run/sockets/app.sock";
    QMSingleInstance first(socket);
    // Nobody listens yet: nothing is handed over.
    EXPECT_FALSE(QMSingleInstance(socket).forwardToRunning({QStringLiteral("/tmp")}, 300));
    ASSERT_TRUE(first.listen());
    EXPECT_EQ(fs::status(socket.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    QSignalSpy folders(&first, &QMSingleInstance::foldersReceived);
    QSignalSpy links(&first, &QMSingleInstance::urlReceived);
    QSignalSpy activations(&first, &QMSingleInstance::activationRequested);

    auto later = std::async(std::launch::async, [&] {
        return QMSingleInstance(socket).forwardToRunning(
            {QStringLiteral("/srv/a b"), QStringLiteral("quillmere://auth?code=2"), QStringLiteral("relative")}, 3000);
    });
    while (later.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) QCoreApplication::processEvents();
    EXPECT_TRUE(later.get());
    ASSERT_EQ(folders.count(), 1);
    // A relative path cannot be resolved on this side and is dropped.
    EXPECT_EQ(folders.at(0).at(0).toStringList(), QStringList{QStringLiteral("/srv/a b")});
    ASSERT_EQ(links.count(), 1);
    EXPECT_EQ(links.at(0).at(0).toString(), QStringLiteral("quillmere://auth?code=2"));
    EXPECT_EQ(activations.count(), 1);

    // Garbage and an endless line are cut off, and the running copy goes on.
    auto garbage = std::async(std::launch::async, [&] {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
        std::string chunk(QMSingleInstance::maxMessageBytes * 2, 'x');
        [[maybe_unused]] auto written = ::write(fd, chunk.data(), chunk.size());
        ::close(fd);
        return true;
    });
    while (garbage.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) QCoreApplication::processEvents();
    EXPECT_TRUE(garbage.get());
    auto again = std::async(std::launch::async,
                            [&] { return QMSingleInstance(socket).forwardToRunning({QStringLiteral("/srv/b")}, 3000); });
    while (again.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) QCoreApplication::processEvents();
    EXPECT_TRUE(again.get());
    EXPECT_EQ(folders.count(), 2);
}

// Peers that connect and never say anything, more of them than are heard at
// once, still leave room for a later start to hand over.
TEST(QMSingleInstanceTests, PeersThatSayNothingNeverKeepALaterStartOut) {
    qmtest::TempDir dir;
    const auto socket = dir / "app.sock";
    QMSingleInstance first(socket);
    ASSERT_TRUE(first.listen());
    QSignalSpy folders(&first, &QMSingleInstance::foldersReceived);
    std::vector<int> silent;
    for (std::size_t i = 0; i < QMSingleInstance::maxPendingConnections + 4; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        silent.push_back(fd);
    }
    QCoreApplication::processEvents();
    auto later = std::async(std::launch::async,
                            [&] { return QMSingleInstance(socket).forwardToRunning({QStringLiteral("/srv/c")}, 3000); });
    while (later.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) QCoreApplication::processEvents();
    EXPECT_TRUE(later.get());
    EXPECT_EQ(folders.count(), 1);
    // The silent peers still held are let go after the time limit: each sees its end.
    for (int fd : silent) {
        char byte;
        ssize_t got = -1;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (got != 0 && std::chrono::steady_clock::now() < giveUp) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
        }
        EXPECT_EQ(got, 0);
        ::close(fd);
    }
}

TEST(QMSingleInstanceTests, ASocketLeftByAGoneCopyIsTakenOver) {
    qmtest::TempDir dir;
    const auto socket = dir / "app.sock";
    {
        // A bound socket whose owner is gone leaves its file behind.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    EXPECT_FALSE(QMSingleInstance(socket).forwardToRunning({}, 300));
    QMSingleInstance first(socket);
    EXPECT_TRUE(first.listen());
    // A copy that lost the race to a live one does not take its socket.
    QMSingleInstance racer(socket);
    EXPECT_FALSE(racer.listen());
    auto later = std::async(std::launch::async, [&] { return QMSingleInstance(socket).forwardToRunning({}, 3000); });
    while (later.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) QCoreApplication::processEvents();
    EXPECT_TRUE(later.get());
}

namespace {

// A socket listening at `path` with room for `backlog` waiting starts.
int listeningSocket(const fs::path& path, int backlog) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Connections to `path` until its queue takes no more; they stay open.
std::vector<int> fillQueue(const fs::path& path) {
    std::vector<int> waiting;
    for (int i = 0; i < 64; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            const bool full = errno == EAGAIN;
            ::close(fd);
            if (full) return waiting;
            ADD_FAILURE() << std::strerror(errno);
            return waiting;
        }
        waiting.push_back(fd);
    }
    ADD_FAILURE() << "the queue never filled";
    return waiting;
}

}  // namespace

// A copy whose queue of waiting starts is full is alive: a later start never
// takes its socket, whether that copy holds the instance lock or (an older
// program) does not.
TEST(QMSingleInstanceTests, AFullQueueIsALiveCopyWhoseSocketStays) {
    for (const bool locked : {true, false}) {
        SCOPED_TRACE(locked ? "the copy holds the lock" : "the copy holds no lock");
        qmtest::TempDir dir;
        const auto socket = dir / "app.sock";
        QMOwnerLock lock((dir / "app.lock").string());
        if (locked) {
            ASSERT_TRUE(lock.tryAcquire());
        }
        const int live = listeningSocket(socket, 0);
        ASSERT_GE(live, 0);
        const auto waiting = fillQueue(socket);
        const auto before = fs::status(socket).type();
        struct stat identity {};
        ASSERT_EQ(::stat(socket.c_str(), &identity), 0);

        QMSingleInstance later(socket);
        EXPECT_FALSE(later.listen());
        EXPECT_EQ(later.anotherCopyRuns(), locked);
        struct stat after {};
        ASSERT_EQ(::stat(socket.c_str(), &after), 0) << "the live socket was deleted";
        EXPECT_EQ(after.st_ino, identity.st_ino);
        EXPECT_EQ(fs::status(socket).type(), before);
        for (int fd : waiting) ::close(fd);
        ::close(live);
        lock.release();
    }
}

// A running copy too busy to answer for a while: the later start hands its
// arguments over once, says so once the copy keeps it waiting, and ends when
// the copy took them; a copy that ends instead leaves its place.
TEST(QMSingleInstanceTests, ALaterStartWaitsForABusyCopyAndHandsOverOnce) {
    qmtest::TempDir dir;
    const auto socket = dir / "app.sock";
    struct Case {
        const char* what;
        bool answers;
        QMSingleInstance::HandOver expected;
    };
    for (const auto& c : {Case{"the copy answers", true, QMSingleInstance::HandOver::taken},
                          Case{"the copy ends", false, QMSingleInstance::HandOver::noCopy}}) {
        SCOPED_TRACE(c.what);
        auto lock = std::make_unique<QMOwnerLock>((dir / "app.lock").string());
        ASSERT_TRUE(lock->tryAcquire());
        int listener = listeningSocket(socket, 4);
        ASSERT_GE(listener, 0);
        QMSingleInstance later(socket);
        EXPECT_FALSE(later.listen());
        ASSERT_TRUE(later.anotherCopyRuns());

        // The busy copy: it takes no connection until the later start has
        // said that it waits.
        std::atomic<bool> saidBusy = false;
        std::promise<std::string> received;
        std::thread copy([&] {
            while (!saidBusy) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (!c.answers) {
                ::close(listener);
                std::error_code error;
                fs::remove(socket, error);
                lock->release();
                received.set_value({});
                return;
            }
            const int fd = ::accept(listener, nullptr, nullptr);
            std::string line;
            char byte;
            while (::recv(fd, &byte, 1, 0) == 1 && byte != '\n') line += byte;
            [[maybe_unused]] auto sent = ::send(fd, "ok\n", 3, MSG_NOSIGNAL);
            ::close(fd);
            received.set_value(line);
        });
        int busyWords = 0;
        const auto how = later.handOver({QStringLiteral("/srv/shop")}, std::chrono::milliseconds(50), [&] {
            ++busyWords;
            saidBusy = true;
        });
        copy.join();
        EXPECT_EQ(how, c.expected);
        EXPECT_EQ(busyWords, 1);
        const auto line = received.get_future().get();
        if (c.answers) {
            EXPECT_EQ(line, R"({"arguments":["/srv/shop"]})");
            // Once: nothing else waits in the copy's queue.
            pollfd queue{listener, POLLIN, 0};
            EXPECT_EQ(::poll(&queue, 1, 0), 0);
            ::close(listener);
            std::error_code error;
            fs::remove(socket, error);
            lock->release();
        } else {
            // The place is free: this start takes it.
            EXPECT_TRUE(later.listen());
        }
    }
}

// Nothing that cannot be used is taken for a running copy: a lock file that
// cannot be opened (a read-only state folder), or a copy that holds the lock
// but cannot listen. A later start then runs at once rather than waiting for
// an answer that never comes.
TEST(QMSingleInstanceTests, ALockNobodyCanUseKeepsNoStartWaiting) {
    {
        SCOPED_TRACE("the lock file cannot be opened");
        qmtest::TempDir dir;
        const auto socket = dir / "app.sock";
        // In its place a folder no lock can be written to (as the state
        // folder of a read-only disk).
        fs::create_directories(dir / "app.lock" / "inside");
        QMSingleInstance start(socket);
        EXPECT_FALSE(start.listen());
        EXPECT_FALSE(start.anotherCopyRuns());
        // A start that would wait stops waiting when it would say so.
        int busyWords = 0;
        EXPECT_EQ(start.handOver({QStringLiteral("/srv/shop")}, std::chrono::milliseconds(50),
                                 [&] {
                                     ++busyWords;
                                     start.stopWaiting();
                                 }),
                  QMSingleInstance::HandOver::noCopy);
        EXPECT_EQ(busyWords, 0);
    }
    {
        SCOPED_TRACE("the copy that took the lock cannot listen");
        qmtest::TempDir dir;
        const auto socket = dir / "app.sock";
        // Something that is no socket and cannot be removed is in its place.
        fs::create_directories(socket / "inside");
        QMSingleInstance first(socket);
        EXPECT_FALSE(first.listen());
        QMSingleInstance later(socket);
        EXPECT_FALSE(later.anotherCopyRuns());
        EXPECT_EQ(later.handOver({}, std::chrono::milliseconds(50), [&] { later.stopWaiting(); }),
                  QMSingleInstance::HandOver::noCopy);
    }
}

TEST(QMSingleInstanceTests, TheLinkHandlerIsInstalledWhenMissingOrPointingElsewhere) {
    qmtest::TempDir home;
    qmtest::ScopedEnv homeEnv("HOME", home.path().string());
    qmtest::ScopedEnv data("XDG_DATA_HOME", (home / "data").string());
    const auto file = home / "data/applications/quillmere.desktop";
    EXPECT_EQ(QMSingleInstance::desktopFilePath(), file);

    const fs::path program = "/opt/My \"Apps\"/$(touch x)/Quillmere";
    EXPECT_EQ(QMSingleInstance::installURLHandler(program), file);
    const auto text = qmtest::readFile(file);
    EXPECT_NE(text.find("MimeType=x-scheme-handler/quillmere;\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Exec=\"/opt/My \\\\\"Apps\\\\\"/\\\\$(touch x)/Quillmere\" %u\n"), std::string::npos) << text;

    // Current: left alone, even with the user's own additions.
    qmtest::writeFile(file, text + "X-Mine=1\n");
    EXPECT_FALSE(QMSingleInstance::installURLHandler(program));
    EXPECT_NE(qmtest::readFile(file).find("X-Mine=1"), std::string::npos);

    // Another program (an earlier installation): replaced.
    EXPECT_EQ(QMSingleInstance::installURLHandler("/usr/bin/Quillmere"), file);
    EXPECT_NE(qmtest::readFile(file).find("Exec=\"/usr/bin/Quillmere\" %u"), std::string::npos);
}
