// The real quillmered when its state folder fills up, when it is killed in the
// middle of a change, and with a mailbox of large messages: what it answered
// holds after a restart, and one client's slow command does not hold the others.

#include "Core/QMSupportDirectory.hpp"
#include "Daemon/QMDaemonClient.hpp"
#include "Protocol/QMDaemonError.hpp"
#include "Services/Support/QMPersistenceService.hpp"

#include "QMTestSupport.hpp"
#include "QuillmeredTestSupport.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

std::string failureText(const QMDaemonResult& result) {
    auto* failure = std::get_if<QMDaemonResult::Failure>(&result.value);
    return failure ? std::string(failure->_0.what()) : std::string();
}

QMDaemonResult send(const std::string& socket, QMDaemonCommand command) {
    auto client = QMDaemonClient::create(socket);
    client->connectBlocking();
    return client->callBlocking(std::move(command));
}

// The names of the database records the daemon lists.
std::vector<std::string> listedDatabases(const std::string& socket) {
    auto result = send(socket, QMDaemonCommand::listDatabases());
    std::vector<std::string> names;
    if (auto* list = std::get_if<QMDaemonResult::Databases>(&result.value))
        for (const auto& database : list->_0) names.push_back(database.name);
    std::sort(names.begin(), names.end());
    return names;
}

// Files the daemon writes past `bytes` fail (EFBIG) while `limited`, as on a full disk.
void limitFileSize(pid_t daemon, bool limited) {
    rlimit limit{};
    ASSERT_EQ(::prlimit(daemon, RLIMIT_FSIZE, nullptr, &limit), 0) << std::strerror(errno);
    limit.rlim_cur = limited ? 2048 : limit.rlim_max;
    ASSERT_EQ(::prlimit(daemon, RLIMIT_FSIZE, &limit, nullptr), 0) << std::strerror(errno);
}

// Programs started while it lives ignore SIGXFSZ, so that a write past the
// file-size limit fails instead of ending them.
struct OversizeWritesFail {
    OversizeWritesFail() { previous = ::signal(SIGXFSZ, SIG_IGN); }
    ~OversizeWritesFail() { ::signal(SIGXFSZ, previous); }
    sighandler_t previous = SIG_DFL;
};

template <class Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

}  // namespace

// On a full disk, a database file made or deleted is answered as done but not
// saved. The daemon keeps that promise: through a clean shutdown once there is
// room again, and after being killed while the disk was still full, the next
// daemon's records agree with the files.
TEST(QuillmeredRecoveryTests, SQLiteChangesAnsweredAsUnsavedAgreeWithTheFilesAfterARestart) {
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed while the disk is full" : "shut down once there is room");
        DaemonFixture f;
        const auto sqlite = QMSupportDirectory::url() / "sqlite";
        qmtest::writeFile(sqlite / "gone.sqlite", "");
        QMProjectConfiguration configuration;
        QMProject app;
        app.id = QMUUID::random();
        app.name = "app";
        app.path = f.state / "app";
        app.port = 8080;
        // A configuration larger than the disk's room.
        QMEnvironmentVariable padding;
        padding.id = QMUUID::random();
        padding.key = "PADDING";
        padding.value = std::string(4096, 'p');
        app.environmentVariables.push_back(padding);
        QMDatabase gone(QMUUID::random(), "gone", QMDatabaseType::sqlite, 0, QMDatabaseStatus::running, "127.0.0.1");
        gone.databaseName = "gone";
        app.databaseID = gone.id;
        configuration.projects.push_back(app);
        configuration.databases.push_back(gone);
        QMPersistenceService(QMPersistenceService::defaultConfigURL()).save(configuration);

        OversizeWritesFail oversize;
        auto daemon = f.startListening();
        limitFileSize(daemon->pid(), true);
        const auto made = failureText(send(f.socketPath, QMDaemonCommand::createDatabase("made", QMDatabaseType::sqlite)));
        EXPECT_TRUE(made.starts_with("The database \u201Cmade\u201D was made, but the configuration couldn't be saved"))
            << made;
        const auto deleted = failureText(send(f.socketPath, QMDaemonCommand::removeDatabase(gone.id)));
        EXPECT_TRUE(deleted.starts_with("The database \u201Cgone\u201D was deleted, but the configuration couldn't be saved"))
            << deleted;
        EXPECT_TRUE(fs::exists(sqlite / "made.sqlite"));
        EXPECT_FALSE(fs::exists(sqlite / "gone.sqlite"));
        EXPECT_EQ(listedDatabases(f.socketPath), std::vector<std::string>{"made"});

        if (killed) {
            ::kill(daemon->pid(), SIGKILL);
            EXPECT_EQ(daemon->waitExit(), -SIGKILL);
        } else {
            limitFileSize(daemon->pid(), false);
            shutDownDaemon(f.socketPath, *daemon);
            EXPECT_TRUE(daemon->log().find("shut down cleanly") != std::string::npos) << daemon->log();
        }

        auto again = f.startListening();
        EXPECT_EQ(listedDatabases(f.socketPath), std::vector<std::string>{"made"}) << again->log();
        auto stored = QMPersistenceService(QMPersistenceService::defaultConfigURL()).load();
        ASSERT_EQ(stored.databases.size(), 1u);
        EXPECT_EQ(stored.databases[0].name, "made");
        ASSERT_EQ(stored.projects.size(), 1u);
        EXPECT_FALSE(stored.projects[0].databaseID) << "the project still links the deleted database";
        EXPECT_TRUE(fs::exists(sqlite / "made.sqlite"));
        shutDownDaemon(f.socketPath, *again);
    }
}

// A daemon killed after a rename moved the project's folder and before the
// rename was saved: the next daemon finds the project in its new folder.
TEST(QuillmeredRecoveryTests, ARenameInterruptedAfterItsFolderMovedIsFinishedAtTheNextStart) {
    DaemonFixture f;
    const auto project = storeFixtureProject(f.state / "projects" / "hello");
    const auto renamedFolder = f.state / "projects" / "greetings";
    const auto hold = f.state / "hold-rename";
    qmtest::writeFile(hold, "");
    std::unique_ptr<Process> daemon;
    {
        qmtest::ScopedEnv holding("QM_TEST_RENAME_HOLD", hold.string());
        daemon = f.startListening();
    }
    std::thread rename([&] {
        try {
            send(f.socketPath, QMDaemonCommand::renameProject(project.id, "greetings"));
        } catch (...) {
            // The daemon is killed before it answers.
        }
    });
    EXPECT_TRUE(waitUntil([&] { return fs::exists(renamedFolder / "Package.swift") && !fs::exists(project.path); }))
        << daemon->log();
    ::kill(daemon->pid(), SIGKILL);
    EXPECT_EQ(daemon->waitExit(), -SIGKILL);
    rename.join();
    EXPECT_EQ(QMPersistenceService(QMPersistenceService::defaultConfigURL()).load().projects.at(0).path, project.path)
        << "the rename was saved before the kill";

    auto again = f.startListening();
    auto result = send(f.socketPath, QMDaemonCommand::getProject(project.id));
    auto* found = std::get_if<QMDaemonResult::Project>(&result.value);
    ASSERT_TRUE(found) << failureText(result) << again->log();
    EXPECT_EQ(found->_0.name, "greetings");
    EXPECT_EQ(found->_0.path, renamedFolder);
    EXPECT_NE(qmtest::readFile(renamedFolder / "Package.swift").find("name: \"greetings\""), std::string::npos);
    EXPECT_EQ(QMPersistenceService(QMPersistenceService::defaultConfigURL()).load().projects.at(0).path, renamedFolder);
    shutDownDaemon(f.socketPath, *again);
}

// Listing a mailbox of large messages reads them away from the commands of
// other clients: pings on another connection are answered all along.
TEST(QuillmeredRecoveryTests, AMailboxOfLargeMessagesIsListedWhilePingsAreAnswered) {
    DaemonFixture f;
    const auto folder = QMSupportDirectory::url() / "mail";
    std::string attachment;
    attachment.reserve(40 * 1024 * 1024);
    const std::string line = std::string(76, 'A') + "\r\n";
    while (attachment.size() < 40 * 1024 * 1024) attachment += line;
    constexpr int messages = 6;
    for (int i = 0; i < messages; ++i)
        qmtest::writeFile(folder / (std::to_string(1'700'000'000'000 + i) + "-" + QMUUID::random().uuidString() + ".eml"),
                          "From: a@example.test\r\nTo: b@example.test\r\nSubject: Export " + std::to_string(i) +
                              "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
                              "--b\r\nContent-Type: text/plain\r\n\r\nAttached.\r\n--b\r\n"
                              "Content-Type: application/octet-stream; name=export.bin\r\n"
                              "Content-Transfer-Encoding: base64\r\n\r\n" +
                              attachment + "--b--\r\n");
    attachment.clear();
    auto daemon = f.startListening();
    auto pinger = QMDaemonClient::create(f.socketPath);
    pinger->connectBlocking();
    pinger->pingBlocking();

    auto lister = QMDaemonClient::create(f.socketPath);
    lister->connectBlocking();

    std::atomic<bool> listing = true;
    std::size_t listed = 0;
    std::chrono::steady_clock::duration took{};
    std::thread list([&] {
        auto began = std::chrono::steady_clock::now();
        auto result = lister->sendBlocking(QMDaemonCommand::listMail());
        took = std::chrono::steady_clock::now() - began;
        if (auto* mail = std::get_if<QMDaemonResult::Mail>(&result.value)) listed = mail->_0.size();
        listing = false;
    });
    int answered = 0;
    std::chrono::steady_clock::duration slowest{};
    while (listing) {
        auto began = std::chrono::steady_clock::now();
        pinger->pingBlocking();
        slowest = std::max(slowest, std::chrono::steady_clock::now() - began);
        if (listing) ++answered;
    }
    list.join();
    EXPECT_EQ(listed, static_cast<std::size_t>(messages));
    auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    std::printf("listing %d messages of 40 MB took %lld ms; %d pings answered meanwhile, the slowest in %lld ms\n",
                messages, static_cast<long long>(ms(took)), answered, static_cast<long long>(ms(slowest)));
    EXPECT_GE(answered, 3) << "pings waited for the list";
    EXPECT_LT(slowest, took / 2) << "a ping waited for the list";
    shutDownDaemon(f.socketPath, *daemon);
}
