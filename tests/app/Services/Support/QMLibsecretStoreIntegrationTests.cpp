// The keychain's desktop form against a real Secret Service: GNOME Keyring
// in a private D-Bus session (dbus-run-session) with a fresh login keyring in
// a temporary home. Reports itself skipped where none can start.

#include "Services/Support/QMLibsecretStore.hpp"

#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>

#include <QThread>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>

namespace {

// A session bus with GNOME Keyring on it, for the life of the object.
class PrivateKeyring {
public:
    PrivateKeyring() {
        const auto runSession = QStandardPaths::findExecutable("dbus-run-session");
        const auto keyring = QStandardPaths::findExecutable("gnome-keyring-daemon");
        if (runSession.isEmpty() || keyring.isEmpty()) {
            reason_ = "dbus-run-session or gnome-keyring-daemon is not installed";
            return;
        }
        auto environment = QProcessEnvironment::systemEnvironment();
        const auto home = QString::fromStdString(dir_.path().string());
        environment.insert("HOME", home);
        environment.insert("XDG_DATA_HOME", home + "/data");
        environment.insert("XDG_CONFIG_HOME", home + "/config");
        environment.insert("XDG_RUNTIME_DIR", home + "/run");
        std::filesystem::create_directories(dir_.path() / "run");
        std::filesystem::permissions(dir_.path() / "run", std::filesystem::perms::owner_all);
        session_.setProcessEnvironment(environment);
        // Now and then (about one start in ten with a dozen beside it) the
        // keyring's Secret Service comes up without the login keyring it has
        // just made, its file there all the same: the next start on the same
        // home loads and unlocks it. Three starts, 10 s each.
        for (int attempt = 0; attempt < 3 && !ready_ && reason_.empty(); ++attempt) {
            if (attempt > 0) stop();
            start(runSession, keyring);
        }
        if (!ready_ && reason_.empty())
            reason_ = "the keyring did not unlock its login keyring in three starts of 10 s";
    }
    ~PrivateKeyring() { stop(); }
    bool isRunning() const { return ready_; }
    // Why it is not running.
    const std::string& reason() const { return reason_; }

private:
    void start(const QString& runSession, const QString& keyring) {
        // The session prints its bus address, then the keyring runs in the
        // foreground, unlocking (and first creating) the login keyring with the
        // password on its standard input.
        session_.start(runSession, {"--", "/bin/sh", "-c",
                                    "printf '%s\\n%s\\n' \"$DBUS_SESSION_BUS_ADDRESS\" \"$$\"; exec \"$0\" --foreground "
                                    "--unlock --components=secrets",
                                    keyring});
        if (!session_.waitForStarted(5000)) {
            reason_ = "dbus-run-session did not start";
            return;
        }
        session_.write("test-password");
        session_.closeWriteChannel();
        QByteArray line;
        // A busy machine (the whole suite in parallel) can take seconds to start
        // a session and a keyring.
        const auto printed = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (line.count('\n') < 2 && std::chrono::steady_clock::now() < printed) {
            session_.waitForReadyRead(100);
            line += session_.readAllStandardOutput();
        }
        const auto lines = QString::fromUtf8(line).split('\n');
        const auto address = lines.size() < 2 ? QString() : lines[0].trimmed();
        if (address.isEmpty()) {
            reason_ = "the D-Bus session printed no address within 30 s";
            return;
        }
        keyringPID_ = lines[1].trimmed().toInt();
        bus_.reset();
        bus_.emplace("DBUS_SESSION_BUS_ADDRESS", address.toStdString());
        // The keyring is ready once its login keyring is there and unlocked: it takes
        // its name on the bus before it has read the password and opened the keyring.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!ready() && std::chrono::steady_clock::now() < deadline) QThread::msleep(100);
    }

    void stop() {
        if (session_.state() != QProcess::NotRunning) {
            // The keyring first: the session ends its bus once its child is gone.
            if (keyringPID_ > 0) ::kill(keyringPID_, SIGTERM);
            if (!session_.waitForFinished(5000)) session_.terminate();
            if (!session_.waitForFinished(5000)) session_.kill();
            session_.waitForFinished(5000);
        }
        keyringPID_ = 0;
    }

    bool ready() {
        QProcess probe;
        probe.start("dbus-send",
                    {"--session", "--print-reply", "--dest=org.freedesktop.secrets",
                     "/org/freedesktop/secrets/collection/login", "org.freedesktop.DBus.Properties.Get",
                     "string:org.freedesktop.Secret.Collection", "string:Locked"});
        ready_ = probe.waitForFinished(5000) && probe.exitCode() == 0 &&
                 probe.readAllStandardOutput().contains("boolean false");
        return ready_;
    }

    qmtest::TempDir dir_;
    QProcess session_;
    pid_t keyringPID_ = 0;
    std::optional<qmtest::ScopedEnv> bus_;
    bool ready_ = false;
    std::string reason_;
};

}  // namespace

TEST(QMLibsecretStore, StoresReplacesFindsAndRemovesItemsOfTheSecretService) {
    PrivateKeyring keyring;
    if (!keyring.isRunning()) GTEST_SKIP() << "no Secret Service could be started: " << keyring.reason();
    QMLibsecretStore store;
    const std::string service = "app.glimra.quillmere.account";

    EXPECT_FALSE(store.find(service, "nimbrost-api-key"));
    EXPECT_TRUE(store.remove(service, "nimbrost-api-key")) << "no item is left when there was none";

    ASSERT_TRUE(store.store(service, "nimbrost-api-key", "Nimbrost API key", "key-one"));
    ASSERT_TRUE(store.store(service, "nimbrost-api-key", "Nimbrost API key", "key-two"));
    EXPECT_EQ(store.find(service, "nimbrost-api-key"), "key-two");
    EXPECT_EQ(QMLibsecretStore::countItems(service, "nimbrost-api-key"), 1) << "replaced in place";

    ASSERT_TRUE(store.store(service, "nimbrost-api-key@127.0.0.1", "Nimbrost API key", "local"));
    EXPECT_EQ(store.find(service, "nimbrost-api-key@127.0.0.1"), "local");
    EXPECT_EQ(store.find(service, "nimbrost-api-key"), "key-two");
    EXPECT_FALSE(store.find("another.service", "nimbrost-api-key"));

    EXPECT_TRUE(store.remove(service, "nimbrost-api-key"));
    EXPECT_FALSE(store.find(service, "nimbrost-api-key"));
    EXPECT_EQ(store.find(service, "nimbrost-api-key@127.0.0.1"), "local");
}
